#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>

class QTimer;

namespace Kestrune {

// Tells assistive technology that a changing readout has a new value without flooding it: keeps
// only the newest text, posts at most once per interval for its element, and shares one budget
// with every other live announcer so that no two posts come closer than 0.2 s. The owner sets the
// element's value before announcing. Main thread only.
class ReadoutAnnouncer {
public:
    // Seconds of a clock that never goes backwards.
    using Clock = std::function<double()>;

    ReadoutAnnouncer(QObject* element, double interval);
    ~ReadoutAnnouncer();
    ReadoutAnnouncer(const ReadoutAnnouncer&) = delete;
    ReadoutAnnouncer& operator=(const ReadoutAnnouncer&) = delete;

    void announce(const QString& text);
    void reset();

    const std::optional<QString>& announced() const { return m_announced; }
    const std::optional<QString>& pending() const { return m_pending; }

    // The shared budget of every live announcer.
    class Budget {
    public:
        static void flush();
        static void schedule();
        static void prune();
        // The uptime clock; tests put in their own (none: the standard one). The notifications go
        // through AccessibilityNotifications.
        static void setClock(Clock clock);
        // The flush the budget's timer would run, for tests driving their own clock.
        static bool hasScheduledFlush();
        static void fireScheduledFlush();

    private:
        friend class ReadoutAnnouncer;
        static double now();
    };

    static constexpr double sharedSpacing = 0.2;

private:
    QPointer<QObject> m_element;
    double m_interval;
    std::optional<QString> m_announced;
    std::optional<QString> m_pending;
    double m_claimedAt = 0;
    double m_lastAnnouncedAt = 0;
    bool m_isResetting = false;
    bool m_elementGiven = false;
};

} // namespace Kestrune
