#pragma once

#include "app/common/AXRead.h"

#include <memory>
#include <optional>

namespace Kestrune {

// Switches another application's accessibility tree on for the web-content probe, and back off
// when the last probe that needed it is done. On this desktop toolkits build their trees only
// while the session's accessibility switch (org.a11y.Status.IsEnabled) is on, so escalating one
// application means turning that session-wide switch on. The ledger keeps one entry per process
// that holds leases, turns the switch on only when it was off, and turns it off again only when
// no remaining entry relies on its own write. It never touches the switch while a screen reader
// runs. Every acquire and release runs under one process-wide lock.
namespace ChromiumEscalationLedger {

// The session's accessibility switches, behind a seam so that tests can stand in for them.
class AccessibilitySwitch {
public:
    virtual ~AccessibilitySwitch() = default;
    virtual bool screenReaderRunning() = 0;
    // Whether the session's accessibility is on; none when it could not be read.
    virtual std::optional<bool> enabled() = 0;
    virtual void setEnabled(bool on) = 0;
};

// The launcher's switches on the session bus at that D-Bus address (empty: the process's).
std::shared_ptr<AccessibilitySwitch> desktopSwitch(const QString& sessionBusAddress = {});
// Replaces the switch the ledger uses (the desktop's by default); returns the previous one.
std::shared_ptr<AccessibilitySwitch> useSwitch(std::shared_ptr<AccessibilitySwitch> accessibilitySwitch);

struct Entry {
    int count = 0;
    // The switch read on before the ledger wrote anything.
    bool enhancedBaseline = false;
    // The entry relies on the ledger's write: it turned the switch on, or found it on only
    // because the ledger had turned it on for another process.
    bool wroteEnhanced = false;
    // After the ledger's work the switch read on.
    bool active = false;
};

// What acquire granted. A held lease is given back exactly once through release().
struct Lease {
    bool held = false;
    bool active = false;

    static Lease none() { return {}; }
    static Lease granted(bool active) { return {true, active}; }
    friend bool operator==(const Lease&, const Lease&) = default;
};

Lease acquire(qint32 pid, const AXRead::Element& application, AXRead::Tally* tally);
void release(qint32 pid, const AXRead::Element& application);
// Gives back every lease still held (the application is quitting): turns the switch off when
// the ledger turned it on. Returns how many entries were dropped.
int restoreAll();
// The entry for a process, if any.
std::optional<Entry> entry(qint32 pid);

} // namespace ChromiumEscalationLedger
} // namespace Kestrune
