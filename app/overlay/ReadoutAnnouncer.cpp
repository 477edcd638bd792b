/*
 * Posts changing readout texts as accessibility value changes, at a limited rate. Each announcer
 * holds at most one waiting text, and all of them share one budget that keeps posts apart. flush
 * posts what is due and then calls schedule, which sets a single timer for the earliest text still
 * waiting; that timer leads back to flush. The shared state has no lock, so everything must run on
 * one thread, the one whose event loop drives the timer.
 */
#include "app/overlay/ReadoutAnnouncer.h"

#include "app/overlay/AccessibilityNotifications.h"

#include <QAccessible>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <limits>
#include <vector>

namespace Kestrune {

namespace {

// Shared by all announcers. The member pointers are not owned; constructor and destructor keep the
// list in step with the live objects.
struct BudgetState {
    std::vector<ReadoutAnnouncer*> members;
    double lastPostedAt = 0;
    bool isFlushing = false;
    QTimer* timer = nullptr;
    double timerFireAt = 0;
    bool firing = false;
    ReadoutAnnouncer::Clock clock;
};

BudgetState& budget()
{
    static BudgetState state;
    return state;
}

double steadySeconds()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void postValueChanged(QObject* element, const QString& text)
{
    QAccessibleValueChangeEvent event(element, text);
    AccessibilityNotifications::post(&event);
}

void dropTimer()
{
    BudgetState& b = budget();
    if (b.timer) {
        b.timer->stop();
        // The timer may be the one whose timeout is being handled right now, so it is deleted
        // later and not on the spot.
        b.timer->deleteLater();
        b.timer = nullptr;
    }
}

} // namespace

double ReadoutAnnouncer::Budget::now()
{
    return budget().clock ? budget().clock() : steadySeconds();
}

void ReadoutAnnouncer::Budget::setClock(Clock clock) { budget().clock = std::move(clock); }

bool ReadoutAnnouncer::Budget::hasScheduledFlush() { return budget().timer != nullptr; }

void ReadoutAnnouncer::Budget::fireScheduledFlush()
{
    BudgetState& b = budget();
    if (!b.timer) {
        return;
    }
    // Tells schedule that the present timer is used up and must not be kept for the next post.
    b.firing = true;
    flush();
    b.firing = false;
    // The timer that fired is spent unless the flush kept it for the next post.
    if (b.timer && !b.timer->isActive()) {
        // Reached when flush returned at once because another flush was running. The spent timer
        // would otherwise still count as a scheduled flush.
        dropTimer();
        schedule();
    }
}

ReadoutAnnouncer::ReadoutAnnouncer(QObject* element, double interval)
    : m_element(element)
    , m_interval(interval)
    , m_elementGiven(element != nullptr)
{
    Budget::prune();
    budget().members.push_back(this);
}

ReadoutAnnouncer::~ReadoutAnnouncer()
{
    auto& members = budget().members;
    members.erase(std::remove(members.begin(), members.end(), this), members.end());
    // Removing this member may have taken the last waiting text, and then the timer has to go as
    // well.
    Budget::prune();
}

void ReadoutAnnouncer::announce(const QString& text)
{
    if (m_isResetting) {
        return;
    }
    if (m_announced && *m_announced == text) {
        // The text went back to what was last announced, so a different one still waiting is out
        // of date. After A is posted, B followed by A posts nothing more.
        m_pending.reset();
        Budget::flush();
        return;
    }
    // The claim time is that of the first waiting text. Newer texts replace it without losing its
    // place, so a fast changing readout is not overtaken again and again.
    if (!m_pending) {
        m_claimedAt = Budget::now();
    }
    m_pending = text;
    Budget::flush();
}

void ReadoutAnnouncer::reset()
{
    m_pending.reset();
    m_announced.reset();
    m_lastAnnouncedAt = 0;
    const bool was = m_isResetting;
    m_isResetting = true;
    // Texts announced on this object during this flush are ignored. The old flag value is restored
    // afterwards, so a nested reset does not end the outer one early.
    Budget::flush();
    m_isResetting = was;
}

void ReadoutAnnouncer::Budget::flush()
{
    BudgetState& b = budget();
    // Posting can run code that announces again. Such a call only leaves its text waiting, and the
    // running flush or the timer picks it up.
    if (b.isFlushing) {
        return;
    }
    b.isFlushing = true;
    std::vector<ReadoutAnnouncer*> posted;
    double t = now();
    // Of the announcers whose own interval has passed, the one waiting longest goes first. Each
    // posts at most once per flush.
    while (t - b.lastPostedAt >= sharedSpacing) {
        ReadoutAnnouncer* chosen = nullptr;
        for (ReadoutAnnouncer* a : b.members) {
            if (!a->m_pending || std::find(posted.begin(), posted.end(), a) != posted.end()) {
                continue;
            }
            if (t - a->m_lastAnnouncedAt < a->m_interval) {
                continue;
            }
            if (!chosen || a->m_claimedAt < chosen->m_claimedAt) {
                chosen = a;
            }
        }
        if (!chosen) {
            break;
        }
        // The element existed and is gone, so its text is dropped without using up the shared
        // spacing. An announcer made without an element goes on and only records its text as
        // announced.
        if (chosen->m_elementGiven && !chosen->m_element) {
            chosen->m_pending.reset();
            t = now();
            continue;
        }
        const QString text = *chosen->m_pending;
        // All state is updated before the post, so code run by it already sees this text as
        // announced.
        chosen->m_announced = text;
        chosen->m_pending.reset();
        const double postedAt = now();
        chosen->m_lastAnnouncedAt = postedAt;
        b.lastPostedAt = postedAt;
        if (chosen->m_element) {
            postValueChanged(chosen->m_element, text);
        }
        posted.push_back(chosen);
        t = now();
    }
    b.isFlushing = false;
    schedule();
}

void ReadoutAnnouncer::Budget::schedule()
{
    BudgetState& b = budget();
    const double t = now();
    std::optional<double> shortest;
    for (ReadoutAnnouncer* a : b.members) {
        if (!a->m_pending) {
            continue;
        }
        // The longer of the two waits counts. With an interval of 1.0 of which 0.4 has passed, and
        // 0.15 left of the shared spacing, the wait is 0.6.
        const double wait =
            std::max({a->m_interval - (t - a->m_lastAnnouncedAt), b.lastPostedAt + sharedSpacing - t, 0.0});
        shortest = shortest ? std::min(*shortest, wait) : wait;
    }
    if (!shortest) {
        dropTimer();
        return;
    }
    const double wanted = t + std::max(0.001, *shortest);
    // A running timer that fires early enough is kept, with 5 milliseconds of tolerance, so
    // frequent announcements do not create a new timer each time. Firing too early does no harm,
    // as flush schedules again.
    if (b.timer && b.timer->isActive() && !b.firing && b.timerFireAt <= wanted + 0.005) {
        return;
    }
    dropTimer();
    b.timer = new QTimer;
    b.timer->setSingleShot(true);
    b.timer->setTimerType(Qt::PreciseTimer);
    QObject::connect(b.timer, &QTimer::timeout, [] { fireScheduledFlush(); });
    b.timer->start(std::max(1, static_cast<int>(std::ceil((wanted - t) * 1000))));
    b.timerFireAt = wanted;
}

void ReadoutAnnouncer::Budget::prune()
{
    // Members remove themselves when they go away; what is left is live.
    schedule();
}

} // namespace Kestrune
