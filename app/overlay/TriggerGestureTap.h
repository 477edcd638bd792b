#pragma once

#include "kit/overlay/CoverGestureRecord.h"

#include <QList>
#include <QPointF>
#include <QRectF>
#include <QString>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

class QObject;

namespace Kestrune {

// Catches a press of the primary button made after a capture hot key but before the overlay's
// covers can take it, records the gesture and hands it to the cover of the display where it
// began: finished, or still held (later drags and the release then reach that cover as samples).
// A press where the covers' controls already are, or outside the covered displays, is not the
// tap's: its grab, asynchronous so that a stopped process never freezes the desktop's pointer,
// cannot give the press back, so the tap lets go of the pointer there; that press is lost and the
// ones after it reach the covers or the application below. A hard stop ends the tap when the
// overlay does not take the gesture in time.
//
// One tap per presentation. Made, installed and driven on the GUI thread; events arrive on the
// port's own thread. Every field is guarded by one lock; log lines, samples and the hard stop run
// outside it, samples and the hard stop queued on the GUI thread. Times are nanoseconds of the
// X server's clock (the clock of the key timestamps a mode switch carries); points are global.
class TriggerGestureTap {
public:
    struct TapSample {
        enum class Kind { dragged, up };
        Kind kind = Kind::dragged;
        QPointF point;
        friend bool operator==(const TapSample&, const TapSample&) = default;
    };
    enum class TerminalDisposition { handoff, teardown };
    enum class EventKind { press, drag, release };
    enum class Verdict { pass, swallow };
    using Sink = std::function<void(const TapSample&)>;

    struct Handoff {
        enum class Kind { complete, held, nothingRecorded, notAvailable };
        Kind kind = Kind::notAvailable;
        std::optional<KestruneKit::CoverGestureRecord> record;
    };
    struct SweepEntry {
        QRectF displayBounds;
        Sink sink;
    };
    struct Sweep {
        enum class Kind { complete, held, notEligible, nothingRecorded, outsideEveryDisplay };
        Kind kind = Kind::notEligible;
        std::optional<KestruneKit::CoverGestureRecord> record;
        int index = -1;
    };

    // What the tap listens through: a grab of the primary button that hands each press, drag and
    // release to the handler on a thread of its own and swallows or passes each press as told.
    class Port {
    public:
        virtual ~Port() = default;
        // Ends the grab without waiting (any thread); destruction waits for the port's thread.
        virtual void stop() = 0;
        // The clock now, read after every event already sent to the port.
        virtual quint64 now() = 0;
    };
    using EventHandler = std::function<Verdict(EventKind, quint64 timestamp, QPointF point)>;
    using PortFactory = std::function<std::unique_ptr<Port>(EventHandler)>;

    // The pointer the hot-key service holds since a capture chord's press, or else a grab of the
    // primary button on the X display; none where the server refuses it. Both are asynchronous: a
    // press either is told to pass ends the tap's grab, and is lost. A gesture pressed while the
    // process was stopped never reaches the tap: the port swallows it, drags and release too.
    static PortFactory x11Port();
    static constexpr int hardStopMilliseconds = 1500;

    explicit TriggerGestureTap(PortFactory factory = x11Port());
    ~TriggerGestureTap();
    TriggerGestureTap(const TriggerGestureTap&) = delete;
    TriggerGestureTap& operator=(const TriggerGestureTap&) = delete;

    // Starts listening and arms the hard stop; true when the port exists afterwards.
    bool install();
    // One event from the port's thread: whether the press (or the drag or release) is swallowed.
    Verdict handleEvent(EventKind kind, quint64 timestamp, QPointF point);

    // The display areas the covers take and, inside them, where a fresh press goes on to the
    // cover's own controls.
    void publishOwnership(const QList<QRectF>& displayBounds, const QList<QRectF>& passThrough);
    void withdrawOwnership(const QRectF& bounds);
    // Drops an unadopted gesture that began in one of the areas and ends the tap; true when it did.
    bool releaseIfDown(const QList<QRectF>& areas, const QString& reason);
    // A gesture pressed before the switch belongs to the old mode.
    void noteModeSwitch(quint64 timestamp);
    Handoff handoff(const QRectF& displayBounds, Sink sink, bool firstInstall);
    Sweep adoptAtSweep(const QList<SweepEntry>& entries);
    void release(const QString& reason);
    void tearDown(const QString& reason);

    // What the hard stop does when it comes due; its timer calls it.
    void fireHardStop();

    bool hardStopArmed() const;
    bool isTerminated() const;
    std::optional<TerminalDisposition> terminalDisposition() const;
    std::optional<KestruneKit::CoverGestureRecord> record() const;
    bool isListening() const;

private:
    // Under the lock: ends the tap; gives whether the release is to be logged. A port let go of is
    // left in `m_retired`, to be joined on the GUI thread.
    bool releaseLocked();
    void terminateLocked(TerminalDisposition disposition);
    void finishRelease(bool logged, const QString& reason);
    // Releases, first marking the tap ended with the disposition when one is given.
    void end(std::optional<TerminalDisposition> disposition, const QString& reason);
    void armHardStop();
    bool wasOwned(quint64 timestamp, QPointF point) const;
    void post(std::function<void()> work);
    quint64 now();

    struct Ownership {
        quint64 epoch = 0;
        QList<QRectF> bounds;
    };

    PortFactory m_factory;
    std::unique_ptr<QObject> m_context;
    std::thread::id m_ownerThread;

    mutable std::mutex m_lock;
    std::unique_ptr<Port> m_port;
    std::unique_ptr<Port> m_retired;
    std::optional<KestruneKit::CoverGestureRecord> m_record;
    bool m_adopted = false;
    bool m_terminated = false;
    std::optional<TerminalDisposition> m_terminalDisposition;
    QList<QRectF> m_passThroughRects;
    quint64 m_passThroughCutoff = ~quint64(0);
    quint64 m_recordDownTimestamp = 0;
    QList<QRectF> m_ownedDisplayBounds;
    bool m_ownershipPublished = false;
    QList<Ownership> m_ownershipHistory;
    quint64 m_discardWatermark = 0;
    Sink m_sink;
    // The pending hard stop: its arming's number (a stale timer finds a newer one), whether one is
    // pending, and how many times it was armed.
    quint64 m_hardStopGeneration = 0;
    bool m_hardStopPending = false;
    int m_hardStopArmings = 0;
};

} // namespace Kestrune
