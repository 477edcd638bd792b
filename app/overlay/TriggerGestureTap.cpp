/*
 * Runs a small state machine fed by the port's thread and driven by the overlay. A press becomes a
 * record, which drags and the release extend until handoff or adoptAtSweep takes it; a gesture
 * taken while held sends its later events to a sink instead. Ending has two steps: under the lock
 * the port is stopped and moved aside, then finishRelease logs and destroys it outside the lock.
 * Ownership times and the discard watermark decide what a press meant when it was made, since it
 * may be handled only after the covers have changed.
 */
#include "app/overlay/TriggerGestureTap.h"

#include "kit/core/RectMath.h"
#include "platform/hotkeys/GlobalHotkeys.h"
#include "platform/log/SystemLog.h"
#include "platform/x11/PrimaryButtonGrab.h"
#include "platform/x11/StoppedInput.h"

#include <QMetaObject>
#include <QObject>
#include <QTimer>

#include <algorithm>
#include <atomic>

namespace Kestrune {

using KestruneKit::CoverGestureRecord;

namespace {

void log(const QString& message) { KestrunePlatform::SystemLog::write(u"overlay", message); }

bool anyContains(const QList<QRectF>& rects, QPointF point)
{
    return std::any_of(rects.begin(), rects.end(),
                       [point](const QRectF& r) { return KestruneKit::RectMath::containsHalfOpen(r, point); });
}

constexpr quint64 nanosecondsPerMillisecond = 1000000;

class X11Port final : public TriggerGestureTap::Port {
public:
    explicit X11Port(std::unique_ptr<KestrunePlatform::PrimaryButtonGrab> grab)
        : m_grab(std::move(grab))
    {
    }
    void stop() override { m_grab->stop(); }
    // Uses the same unit as the event timestamps passed to the handler, so the two can be compared
    // directly.
    quint64 now() override { return m_grab->serverTime() * nanosecondsPerMillisecond; }

private:
    std::unique_ptr<KestrunePlatform::PrimaryButtonGrab> m_grab;
};

} // namespace

TriggerGestureTap::PortFactory TriggerGestureTap::x11Port()
{
    return [](EventHandler handler) -> std::unique_ptr<Port> {
        using Grab = KestrunePlatform::PrimaryButtonGrab;
        // A gesture pressed while Kestrune was stopped is kept from the tap, press, drags and
        // release: its user made it on a screen nothing of Kestrune was drawing or reading.
        struct Stale {
            // Kept for as long as any copy of the handler lives, alongside the flag that the press
            // sets for its own drags and release.
            KestrunePlatform::StoppedInput::Watch watch;
            std::atomic<bool> down{false};
        };
        // The state sits behind a shared pointer because an atomic cannot be copied, and so that
        // copies of the handler agree on whether a stale gesture is under way.
        const Grab::Handler translated = [handler = std::move(handler),
                                          stale = std::make_shared<Stale>()](const Grab::Event& event) {
            if (event.kind == Grab::Kind::press) {
                stale->down = KestrunePlatform::StoppedInput::madeWhileStopped(quint32(event.time));
                if (stale->down) {
                    log(QStringLiteral("trigger tap dropped down (made while Kestrune was stopped)"));
                    return true;
                }
            } else if (stale->down) {
                // Drags leave the flag set. The release clears it but is still swallowed, so the
                // tap sees no release without its press.
                stale->down = event.kind != Grab::Kind::release;
                return true;
            }
            const EventKind kind = event.kind == Grab::Kind::press  ? EventKind::press
                                   : event.kind == Grab::Kind::drag ? EventKind::drag
                                                                    : EventKind::release;
            // Milliseconds become nanoseconds here: an event at 1234 arrives at the tap as
            // 1234000000.
            return handler(kind, event.time * nanosecondsPerMillisecond, QPointF(event.point)) == Verdict::swallow;
        };
        // After a capture hot key the hot-key service already holds the pointer, with whatever
        // was pressed since the chord; otherwise the tap grabs the button itself.
        auto grab = KestrunePlatform::GlobalHotkeys::takeHeldPointer(translated);
        if (grab) {
            log(QStringLiteral("trigger tap took the pointer held since the hot key"));
        } else {
            grab = Grab::create(translated);
        }
        if (!grab) {
            return nullptr;
        }
        return std::make_unique<X11Port>(std::move(grab));
    };
}

TriggerGestureTap::TriggerGestureTap(PortFactory factory)
    : m_factory(std::move(factory))
    , m_context(std::make_unique<QObject>())
    , m_ownerThread(std::this_thread::get_id())
{
}

TriggerGestureTap::~TriggerGestureTap()
{
    // Both ports are moved out under the lock but destroyed after it is let go. Destruction waits
    // for the port's thread, which may itself be waiting for the lock in handleEvent.
    std::unique_ptr<Port> port;
    std::unique_ptr<Port> retired;
    {
        std::lock_guard lock(m_lock);
        port = std::move(m_port);
        retired = std::move(m_retired);
    }
    // The port's thread ends before anything it could reach goes.
    if (port) {
        port->stop();
    }
    port.reset();
    retired.reset();
    // Goes last: destroying the context drops the queued samples and the hard stop timer, whose
    // callback holds a bare pointer to this tap.
    m_context.reset();
}

bool TriggerGestureTap::install()
{
    {
        std::lock_guard lock(m_lock);
        if (m_port) {
            return true;
        }
        // The factory runs under the lock, so an event that arrives at once waits in handleEvent
        // until the port is stored. The factory must therefore not call the handler on this
        // thread, as the mutex is not recursive.
        m_port = m_factory([this](EventKind kind, quint64 timestamp, QPointF point) {
            return handleEvent(kind, timestamp, point);
        });
        if (!m_port) {
            return false;
        }
    }
    armHardStop();
    return true;
}

void TriggerGestureTap::armHardStop()
{
    quint64 generation = 0;
    {
        std::lock_guard lock(m_lock);
        // An earlier timer is not cancelled; it finds that its number no longer matches and does
        // nothing.
        generation = ++m_hardStopGeneration;
        m_hardStopPending = true;
        ++m_hardStopArmings;
    }
    QTimer::singleShot(hardStopMilliseconds, m_context.get(), [this, generation] {
        bool current = false;
        {
            std::lock_guard lock(m_lock);
            current = m_hardStopPending && m_hardStopGeneration == generation;
        }
        if (current) {
            fireHardStop();
        }
    });
}

void TriggerGestureTap::fireHardStop()
{
    QString reason;
    bool logged = false;
    {
        std::lock_guard lock(m_lock);
        if (!m_hardStopPending) {
            return;
        }
        m_hardStopPending = false;
        // Only the first expiry grants more time, and only to a gesture nobody has taken. With a
        // wait of 1500 ms, such a gesture is given up after about 3000 ms, while a tap with no
        // record ends at the first expiry.
        if (m_record && !m_adopted && m_hardStopArmings == 1) {
            reason.clear();
        } else {
            reason = !m_record || m_adopted ? QStringLiteral("timeout")
                                            : QStringLiteral("timeout with a recorded gesture, presentation stalled");
            terminateLocked(TerminalDisposition::handoff);
            logged = releaseLocked();
        }
    }
    // An empty reason is the signal to wait again. Arming has to happen out here because it takes
    // the lock itself.
    if (reason.isEmpty()) {
        // A gesture is waiting for its cover: one more wait, then it is given up.
        armHardStop();
        return;
    }
    finishRelease(logged, reason);
}

bool TriggerGestureTap::wasOwned(quint64 timestamp, QPointF point) const
{
    // Until ownership has a history, and for presses older than its first entry, every point
    // counts as the tap's, so a press made before the covers existed can be recorded.
    if (m_ownershipHistory.isEmpty() || timestamp < m_ownershipHistory.first().epoch) {
        return true;
    }
    const Ownership* deciding = &m_ownershipHistory.first();
    // Finds the latest entry not newer than the press; on equal times the later entry wins. With
    // entries at 10 and 20, a press at 15 is judged by the first and one at 20 by the second. The
    // caller must hold the lock.
    for (const Ownership& entry : m_ownershipHistory) {
        if (entry.epoch <= timestamp && entry.epoch >= deciding->epoch) {
            deciding = &entry;
        }
    }
    return anyContains(deciding->bounds, point);
}

void TriggerGestureTap::post(std::function<void()> work)
{
    QMetaObject::invokeMethod(m_context.get(), std::move(work), Qt::QueuedConnection);
}

TriggerGestureTap::Verdict TriggerGestureTap::handleEvent(EventKind kind, quint64 timestamp, QPointF point)
{
    QString line;
    QString released;
    bool logged = false;
    Verdict verdict = Verdict::pass;
    {
        std::lock_guard lock(m_lock);
        // True between press and release. After adoption the record is no longer updated and so
        // stays incomplete, which keeps routing events to the sink.
        const bool held = m_record && !m_record->isComplete();
        if (m_terminated) {
            // Once ended, only stray presses on what the covers took are kept from the application.
            if (kind == EventKind::press && wasOwned(timestamp, point)) {
                if (m_terminalDisposition != TerminalDisposition::handoff) {
                    line = QStringLiteral("trigger tap dropped held down (teardown)");
                } else if (m_ownershipPublished && !anyContains(m_ownedDisplayBounds, point)) {
                    line = QStringLiteral("trigger tap dropped held down (dead ground at handoff)");
                } else if (timestamp < m_discardWatermark) {
                    line = QStringLiteral("trigger tap dropped held down (stale at handoff)");
                }
                // After a handoff, a press on ground still owned and not stale has no line and
                // passes; any other end swallows every owned press.
                verdict = line.isEmpty() ? Verdict::pass : Verdict::swallow;
            }
        } else if (kind == EventKind::press) {
            // Once a cover holds the gesture, a further press is not recorded, so it cannot
            // replace the one in progress.
            if (m_adopted || !wasOwned(timestamp, point)) {
                // The history says the covers owned this point when it was pressed, but the bounds
                // published last no longer include it. Neither a cover nor the application should
                // get such a press.
                verdict = Verdict::pass;
            } else if (m_ownershipPublished && !anyContains(m_ownedDisplayBounds, point)) {
                line = QStringLiteral("trigger tap dropped down (dying ground)");
                verdict = Verdict::swallow;
            } else if (timestamp < m_discardWatermark) {
                line = QStringLiteral("trigger tap dropped down (stale against a mode switch)");
                // The cutoff is the time of the first publication. An earlier press on the same
                // spot was made before the controls were there, so it is recorded instead of
                // passed.
                verdict = Verdict::swallow;
            } else if (timestamp >= m_passThroughCutoff && anyContains(m_passThroughRects, point)) {
                verdict = Verdict::pass;
            } else {
                // A new press replaces a finished gesture that nobody has taken yet.
                m_record = CoverGestureRecord(point);
                m_recordDownTimestamp = timestamp;
                verdict = Verdict::swallow;
            }
        } else if (!held) {
            verdict = Verdict::pass;
        } else if (m_adopted && m_sink) {
            // Presses were dealt with above, so whatever is not a drag here is the release.
            const TapSample sample{kind == EventKind::drag ? TapSample::Kind::dragged : TapSample::Kind::up, point};
            // Samples go out in the order the events came, queued behind one another.
            post([sink = m_sink, sample] { sink(sample); });
            if (kind == EventKind::release) {
                // The queued call has its own copy of the sink, so the final sample is still
                // delivered although releaseLocked clears the member.
                terminateLocked(TerminalDisposition::handoff);
                released = QStringLiteral("gesture complete");
                logged = releaseLocked();
            }
            verdict = Verdict::swallow;
        } else {
            if (kind == EventKind::drag) {
                m_record->move(point);
            } else {
                // A finished record stays in place and the tap keeps listening, until a handoff, a
                // sweep or the hard stop settles it.
                m_record->end(point);
            }
            verdict = Verdict::swallow;
        }
    }
    if (!line.isEmpty()) {
        log(line);
    }
    if (!released.isEmpty()) {
        finishRelease(logged, released);
    }
    return verdict;
}

quint64 TriggerGestureTap::now()
{
    Port* port = nullptr;
    {
        std::lock_guard lock(m_lock);
        // The retired port still tells the time after a release on the port's own thread. With no
        // port left the answer is 0.
        port = m_port ? m_port.get() : m_retired.get();
    }
    // Ports are destroyed only on this thread, so the pointer stays good while it is read.
    return port ? port->now() : 0;
}

void TriggerGestureTap::publishOwnership(const QList<QRectF>& displayBounds, const QList<QRectF>& passThrough)
{
    // Read before locking, because now() takes the same lock.
    const quint64 time = now();
    std::lock_guard lock(m_lock);
    // Only the first publication enters the history. Later ones replace the current bounds and
    // controls, and the history shrinks through withdrawOwnership.
    if (!m_ownershipPublished) {
        m_ownershipHistory.append({time, displayBounds});
    }
    m_ownershipPublished = true;
    m_ownedDisplayBounds = displayBounds;
    m_passThroughRects = passThrough;
    if (m_passThroughCutoff == ~quint64(0)) {
        m_passThroughCutoff = time;
    }
}

void TriggerGestureTap::withdrawOwnership(const QRectF& bounds)
{
    const quint64 time = now();
    std::lock_guard lock(m_lock);
    // Starts from the newest entry, so withdrawals add up, and leaves the published bounds alone.
    // Presses stamped before this moment are still judged by the older entry.
    QList<QRectF> remaining = m_ownershipHistory.isEmpty() ? m_ownedDisplayBounds : m_ownershipHistory.last().bounds;
    remaining.removeAll(bounds);
    m_ownershipHistory.append({time, remaining});
}

bool TriggerGestureTap::releaseIfDown(const QList<QRectF>& areas, const QString& reason)
{
    bool logged = false;
    {
        std::lock_guard lock(m_lock);
        // The test uses the point where the gesture began, not where the pointer is now, and
        // applies to finished gestures as well as held ones.
        if (!m_record || m_adopted || !anyContains(areas, m_record->down)) {
            return false;
        }
        m_record.reset();
        terminateLocked(TerminalDisposition::handoff);
        logged = releaseLocked();
    }
    finishRelease(logged, reason);
    return true;
}

void TriggerGestureTap::noteModeSwitch(quint64 timestamp)
{
    std::lock_guard lock(m_lock);
    // The mark never moves back. It also catches presses still on their way: after a switch at
    // 500, a press stamped 499 is dropped whenever it arrives, and one stamped 500 is kept.
    m_discardWatermark = std::max(m_discardWatermark, timestamp);
    if (!m_adopted && m_record && m_recordDownTimestamp < timestamp) {
        m_record.reset();
    }
}

TriggerGestureTap::Handoff TriggerGestureTap::handoff(const QRectF& displayBounds, Sink sink, bool firstInstall)
{
    Handoff answer;
    QString reason;
    bool logged = false;
    {
        std::lock_guard lock(m_lock);
        if (m_terminated || m_adopted) {
            return answer;
        }
        // Without a record, a first install ends the tap, while a later one leaves it listening.
        if (!m_record) {
            if (!firstInstall) {
                answer.kind = Handoff::Kind::nothingRecorded;
                return answer;
            }
            terminateLocked(TerminalDisposition::handoff);
            reason = QStringLiteral("first install, nothing recorded");
            logged = releaseLocked();
            answer.kind = Handoff::Kind::nothingRecorded;
        } else if (!KestruneKit::RectMath::containsHalfOpen(displayBounds, m_record->down)) {
            // The gesture began on another display, so the record is left for that display's cover
            // and the answer stays at notAvailable.
            return answer;
        } else if (!m_record->isComplete()) {
            m_adopted = true;
            m_sink = std::move(sink);
            m_hardStopPending = false;
            // The caller gets a copy. The tap's own record must remain, since drags and the
            // release are recognised by it.
            answer = {Handoff::Kind::held, m_record};
            return answer;
        } else {
            answer = {Handoff::Kind::complete, m_record};
            m_record.reset();
            terminateLocked(TerminalDisposition::handoff);
            reason = QStringLiteral("adopted complete");
            logged = releaseLocked();
        }
    }
    finishRelease(logged, reason);
    return answer;
}

TriggerGestureTap::Sweep TriggerGestureTap::adoptAtSweep(const QList<SweepEntry>& entries)
{
    Sweep answer;
    QString reason;
    bool logged = false;
    {
        std::lock_guard lock(m_lock);
        if (m_terminated || m_adopted) {
            return answer;
        }
        int index = -1;
        // Stops at the first entry containing the start of the gesture, and does not run at all
        // without a record.
        for (int i = 0; m_record && i < entries.size() && index < 0; ++i) {
            if (KestruneKit::RectMath::containsHalfOpen(entries[i].displayBounds, m_record->down)) {
                index = i;
            }
        }
        if (!m_record) {
            answer.kind = Sweep::Kind::nothingRecorded;
            reason = QStringLiteral("sweep, nothing recorded");
        } else if (index < 0) {
            answer.kind = Sweep::Kind::outsideEveryDisplay;
            m_record.reset();
            reason = QStringLiteral("sweep, outside every display");
        } else if (!m_record->isComplete()) {
            m_adopted = true;
            m_sink = entries[index].sink;
            m_hardStopPending = false;
            // Returns before the shared ending below: a held gesture needs the port until its
            // release.
            return {Sweep::Kind::held, m_record, index};
        } else {
            answer = {Sweep::Kind::complete, m_record, index};
            m_record.reset();
            reason = QStringLiteral("adopted complete");
        }
        terminateLocked(TerminalDisposition::handoff);
        logged = releaseLocked();
    }
    finishRelease(logged, reason);
    return answer;
}

void TriggerGestureTap::terminateLocked(TerminalDisposition disposition)
{
    m_terminated = true;
    m_terminalDisposition = disposition;
}

bool TriggerGestureTap::releaseLocked()
{
    m_terminated = true;
    // A disposition set earlier is kept, so a plain release after a handoff still counts as a
    // handoff.
    if (!m_terminalDisposition) {
        m_terminalDisposition = TerminalDisposition::teardown;
    }
    m_hardStopPending = false;
    m_sink = nullptr;
    m_adopted = false;
    m_record.reset();
    if (!m_port) {
        return false;
    }
    // May run on the port's own thread, so the port is only stopped and set aside here. A repeated
    // call finds no port and returns false, which keeps the release from being logged twice.
    m_port->stop();
    m_retired = std::move(m_port);
    return true;
}

void TriggerGestureTap::finishRelease(bool logged, const QString& reason)
{
    if (logged) {
        log(QStringLiteral("trigger tap released (%1)").arg(reason));
    }
    if (std::this_thread::get_id() != m_ownerThread) {
        // On the port's own thread: it cannot wait for itself; the GUI thread joins it later.
        return;
    }
    // Taken under the lock and destroyed outside it, for the same reason as in the destructor. A
    // port retired on its own thread waits for the next call here on the owner thread, or for the
    // destructor.
    std::unique_ptr<Port> retired;
    {
        std::lock_guard lock(m_lock);
        retired = std::move(m_retired);
    }
    retired.reset();
}

void TriggerGestureTap::end(std::optional<TerminalDisposition> disposition, const QString& reason)
{
    bool logged = false;
    {
        std::lock_guard lock(m_lock);
        // Unlike a plain release, an explicit disposition overwrites the earlier one, even if the
        // port is already gone.
        if (disposition) {
            terminateLocked(*disposition);
        }
        logged = releaseLocked();
    }
    finishRelease(logged, reason);
}

void TriggerGestureTap::release(const QString& reason) { end(std::nullopt, reason); }

void TriggerGestureTap::tearDown(const QString& reason) { end(TerminalDisposition::teardown, reason); }

bool TriggerGestureTap::hardStopArmed() const
{
    std::lock_guard lock(m_lock);
    return m_hardStopPending;
}

bool TriggerGestureTap::isTerminated() const
{
    std::lock_guard lock(m_lock);
    return m_terminated;
}

std::optional<TriggerGestureTap::TerminalDisposition> TriggerGestureTap::terminalDisposition() const
{
    std::lock_guard lock(m_lock);
    return m_terminalDisposition;
}

std::optional<CoverGestureRecord> TriggerGestureTap::record() const
{
    std::lock_guard lock(m_lock);
    return m_record;
}

bool TriggerGestureTap::isListening() const
{
    std::lock_guard lock(m_lock);
    return m_port != nullptr;
}

} // namespace Kestrune
