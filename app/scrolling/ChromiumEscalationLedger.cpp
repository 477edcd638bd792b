/*
 * Counts accessibility leases per process id in one table and writes the session switch only when
 * the first lease needs it and the last one no longer does. acquire() adds or counts up an entry,
 * release() counts it down and erases it, and restoreAll() empties the table at once. They share
 * one State, and its mutex stays locked across the bus calls too, so that reading the switch,
 * deciding and writing it form one step. An AccessibilitySwitch must therefore not call back into
 * the ledger.
 */
#include "app/scrolling/ChromiumEscalationLedger.h"

#include "platform/accessibility/AccessibilityBus.h"
#include "platform/log/SystemLog.h"

#include <QHash>
#include <QMutex>
#include <QMutexLocker>

namespace Kestrune::ChromiumEscalationLedger {

namespace {

const QString isEnabledProperty = QStringLiteral("IsEnabled");
const QString screenReaderProperty = QStringLiteral("ScreenReaderEnabled");

class DesktopSwitch final : public AccessibilitySwitch {
public:
    explicit DesktopSwitch(QString sessionBusAddress)
        : m_address(std::move(sessionBusAddress))
    {
    }
    bool screenReaderRunning() override
    {
        // An answer that cannot be read counts as no screen reader, so acquire() goes on to
        // escalate.
        return KestrunePlatform::AccessibilityBus::status(screenReaderProperty, m_address).value_or(false);
    }
    std::optional<bool> enabled() override
    {
        // A failed read stays empty here instead of becoming false, so that readsOn() can tell it
        // from off and record it.
        return KestrunePlatform::AccessibilityBus::status(isEnabledProperty, m_address);
    }
    void setEnabled(bool on) override
    {
        // The result is not checked: only what the switch reads afterwards counts.
        KestrunePlatform::AccessibilityBus::setStatus(isEnabledProperty, on, m_address);
    }

private:
    const QString m_address;
};

struct State {
    QMutex lock;
    QHash<qint32, Entry> table;
    std::shared_ptr<AccessibilitySwitch> accessibilitySwitch = desktopSwitch();
};

State& state()
{
    static State s;
    return s;
}

// Treats an unreadable switch as off, and notes the missing reply in the tally when the caller
// passed one.
bool readsOn(AccessibilitySwitch& accessibilitySwitch, AXRead::Tally* tally)
{
    const auto on = accessibilitySwitch.enabled();
    if (!on && tally) {
        tally->record({KestrunePlatform::AccessibilityError::Kind::error,
                       KestrunePlatform::AccessibilityErrorNames::noReply});
    }
    return on.value_or(false);
}

bool anyReliesOnWrite(const QHash<qint32, Entry>& table)
{
    for (const Entry& e : table) {
        if (e.wroteEnhanced && !e.enhancedBaseline) {
            return true;
        }
    }
    return false;
}

void restoreSwitch(AccessibilitySwitch& accessibilitySwitch)
{
    // Only ever written on from off, so off is exactly the value read before.
    accessibilitySwitch.setEnabled(false);
    KestrunePlatform::SystemLog::write(u"capture",
                                       QStringLiteral("chromium probe restored the target's accessibility attributes"));
}

} // namespace

std::shared_ptr<AccessibilitySwitch> desktopSwitch(const QString& sessionBusAddress)
{
    // The default switch is one shared object, while an address of its own gets a new object on
    // each call.
    static const std::shared_ptr<AccessibilitySwitch> desktop = std::make_shared<DesktopSwitch>(QString());
    return sessionBusAddress.isEmpty() ? desktop : std::make_shared<DesktopSwitch>(sessionBusAddress);
}

std::shared_ptr<AccessibilitySwitch> useSwitch(std::shared_ptr<AccessibilitySwitch> accessibilitySwitch)
{
    // The pointer passed in must not be null, because acquire() dereferences it unchecked. Entries
    // already in the table stay, and a later restore goes to the new switch.
    State& s = state();
    const QMutexLocker locker(&s.lock);
    std::swap(s.accessibilitySwitch, accessibilitySwitch);
    return accessibilitySwitch;
}

// Example: with the switch off, process 10 acquires and turns it on; process 20 then finds it on
// and is marked as relying on that write. When 10 releases, 20 still relies on it and the switch
// stays on; when 20 releases, it goes off.
Lease acquire(qint32 pid, const AXRead::Element&, AXRead::Tally* tally)
{
    State& s = state();
    const QMutexLocker locker(&s.lock);
    AccessibilitySwitch& accessibilitySwitch = *s.accessibilitySwitch;
    if (accessibilitySwitch.screenReaderRunning()) {
        return Lease::none();
    }
    // A further lease neither reads nor writes the switch: it repeats the result stored by the
    // first one, even if that was inactive.
    if (const auto found = s.table.find(pid); found != s.table.end()) {
        found->count += 1;
        return Lease::granted(found->active);
    }
    // The application-specific switch some toolkits offer has no counterpart here: the
    // session's switch is the only one.
    Entry entry;
    entry.count = 1;
    const bool wasOn = readsOn(accessibilitySwitch, tally);
    if (wasOn && anyReliesOnWrite(s.table)) {
        // On only because the ledger turned it on for another process: this entry relies on that
        // write as much as the other does.
        entry.wroteEnhanced = true;
        entry.active = true;
    } else if (wasOn) {
        entry.enhancedBaseline = true;
        entry.active = true;
    } else {
        accessibilitySwitch.setEnabled(true);
        entry.wroteEnhanced = true;
        // Read back after the write, since a write that did not take effect must not be granted as
        // active.
        entry.active = readsOn(accessibilitySwitch, tally);
    }
    s.table.insert(pid, entry);
    return Lease::granted(entry.active);
}

void release(qint32 pid, const AXRead::Element&)
{
    State& s = state();
    const QMutexLocker locker(&s.lock);
    const auto found = s.table.find(pid);
    if (found == s.table.end()) {
        return;
    }
    if (found->count > 1) {
        found->count -= 1;
        return;
    }
    // Copied before the erase, which invalidates the iterator. The entry has to be out of the
    // table before anyReliesOnWrite() runs, or it would count itself and the switch would stay on.
    const Entry gone = *found;
    s.table.erase(found);
    if (gone.wroteEnhanced && !gone.enhancedBaseline && !anyReliesOnWrite(s.table)) {
        restoreSwitch(*s.accessibilitySwitch);
    }
}

int restoreAll()
{
    State& s = state();
    const QMutexLocker locker(&s.lock);
    const int dropped = static_cast<int>(s.table.size());
    // Asked before the table is cleared, as the answer comes from its entries. A release()
    // arriving afterwards finds no entry and does nothing.
    const bool wrote = anyReliesOnWrite(s.table);
    s.table.clear();
    if (wrote) {
        restoreSwitch(*s.accessibilitySwitch);
    }
    return dropped;
}

std::optional<Entry> entry(qint32 pid)
{
    State& s = state();
    const QMutexLocker locker(&s.lock);
    const auto found = s.table.constFind(pid);
    return found == s.table.constEnd() ? std::nullopt : std::optional(*found);
}

} // namespace Kestrune::ChromiumEscalationLedger
