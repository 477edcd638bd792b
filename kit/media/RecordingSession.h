#pragma once

#include <QDateTime>
#include <QString>
#include <QUrl>

#include <variant>

namespace KestruneKit {

// The state of one recording: its phase, the guarded moves between phases and the elapsed-time
// text of the recording plate. Every move returns whether it was allowed; a refused move leaves
// the session unchanged. A new recording starts from a new session.
class RecordingSession {
public:
    struct Idle {
        friend bool operator==(const Idle&, const Idle&) = default;
    };
    struct Starting {
        friend bool operator==(const Starting&, const Starting&) = default;
    };
    struct Recording {
        QDateTime since;
        friend bool operator==(const Recording&, const Recording&) = default;
    };
    struct Stopping {
        friend bool operator==(const Stopping&, const Stopping&) = default;
    };
    struct Converting {
        double fraction = 0;
        friend bool operator==(const Converting&, const Converting&) = default;
    };
    struct Finished {
        QUrl url;
        friend bool operator==(const Finished&, const Finished&) = default;
    };
    struct Failed {
        QString reason;
        friend bool operator==(const Failed&, const Failed&) = default;
    };
    struct Empty {
        friend bool operator==(const Empty&, const Empty&) = default;
    };
    using Phase = std::variant<Idle, Starting, Recording, Stopping, Converting, Finished, Failed, Empty>;

    const Phase& phase() const { return m_phase; }

    bool begin();
    bool markRecording(const QDateTime& since);
    bool stop();
    bool progress(double fraction);
    bool finish(const QUrl& url);
    bool finishEmpty();
    bool fail(const QString& reason);

    bool isBusy() const;

    // "mm:ss" since the start of filming; "00:00" in every phase but recording.
    QString elapsedText(const QDateTime& now) const;
    static QString elapsedText(double seconds);

    friend bool operator==(const RecordingSession&, const RecordingSession&) = default;

private:
    template <typename... From>
    bool isIn() const
    {
        return (std::holds_alternative<From>(m_phase) || ...);
    }

    Phase m_phase = Idle{};
};

} // namespace KestruneKit
