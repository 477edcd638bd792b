#pragma once

#include "app/delivery/ExportDestination.h"
#include "app/delivery/SerialByKey.h"
#include "app/delivery/WritesInFlight.h"

#include <QByteArray>
#include <QFuture>
#include <QHash>
#include <QSet>
#include <QString>

#include <functional>
#include <map>
#include <memory>

namespace Kestrune {

// Writes exported images. An export takes a ticket for its destination before its bytes exist;
// writes to one destination run one at a time in ticket order, and a write whose ticket is no
// longer the newest for its destination is dropped, so the last export to a file wins. Main
// thread; only the file write itself runs on a worker.
class ExportWriter {
public:
    struct Ticket {
        ExportDestination destination;
        qint64 number;
    };

    struct Outcome {
        enum class Case { written, failed, superseded };
        Case result = Case::written;
        QString message; // failed only: the caller's words for the error

        friend bool operator==(const Outcome&, const Outcome&) = default;
    };

    // Why a write failed: the file layer's text and the system's error number (0 when none was
    // left), so a caller can tell a full volume from a refused folder.
    struct WriteError {
        QString text;
        int errorNumber = 0;
    };

    // Turns a write error into the user-facing message.
    using FailureDescriber = std::function<QString(const WriteError& error)>;

    static ExportWriter& shared();

    Ticket ticket(const ExportDestination& destination);
    // Writes the bytes atomically when the ticket is still the newest for its destination once
    // its turn comes; finishes the ticket in every case.
    QFuture<Outcome> write(const QByteArray& bytes, const Ticket& ticket, FailureDescriber describe);
    // Ends a ticket without writing (its bytes could not be made).
    void finish(const Ticket& ticket);

    int openTicketCount() const { return static_cast<int>(m_openTickets.size()); }
    bool owes(const ExportDestination& destination) const { return m_owed.contains(destination.key); }

    // What the quit path waits on: admitted work and open tickets.
    static int pendingExports();

    // Runs on an export's worker before it touches the file's folder; none by default. Tests set it
    // (before any export starts) to decide when the write begins; none clears it.
    static void setBeforeWrite(std::function<void()> hook);

private:
    ExportWriter() = default;

    qint64 m_lastTicket = 0;
    QHash<QString, qint64> m_owed; // by destination key: the newest unfinished ticket
    QSet<qint64> m_openTickets;
    std::map<qint64, std::shared_ptr<WritesInFlight::Write>> m_writes; // by open ticket
    SerialByKey<QString> m_commits;
};

} // namespace Kestrune
