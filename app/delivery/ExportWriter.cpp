#include "app/delivery/ExportWriter.h"

#include "app/delivery/ExportAdmission.h"
#include "app/common/MainThread.h"
#include "kit/core/Precondition.h"
#include "platform/log/SystemLog.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QPromise>
#include <QSaveFile>
#include <QThread>
#include <QtConcurrent>

#include <cerrno>
#include <memory>
#include <optional>

namespace Kestrune {

namespace {

std::function<void()>& beforeWriteHook()
{
    static std::function<void()> hook;
    return hook;
}

void requireMainThread()
{
    Kestrune::requireMainThread("the export writer is used on the main thread only");
}

// Writes the whole file or nothing: readers never see part of the bytes. The error on failure, with
// the error number read right after the step that failed (unbuffered, so a full volume fails the
// write itself rather than a later flush).
std::optional<ExportWriter::WriteError> writeAtomically(const QString& path, const QByteArray& bytes)
{
    QSaveFile file(path);
    const auto failed = [&file] {
        const int number = errno;
        return ExportWriter::WriteError{file.errorString(), number};
    };
    errno = 0;
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
        return failed();
    }
    errno = 0;
    if (file.write(bytes) != bytes.size()) {
        return failed();
    }
    errno = 0;
    if (!file.commit()) {
        return failed();
    }
    return std::nullopt;
}

} // namespace

ExportWriter& ExportWriter::shared()
{
    static ExportWriter* writer = new ExportWriter; // lives for the process
    return *writer;
}

ExportWriter::Ticket ExportWriter::ticket(const ExportDestination& destination)
{
    requireMainThread();
    m_lastTicket = KestruneKit::checkedAdd(m_lastTicket, 1);
    m_owed.insert(destination.key, m_lastTicket);
    m_openTickets.insert(m_lastTicket);
    m_writes.emplace(m_lastTicket,
                     WritesInFlight::begin(QStringLiteral("export"), QFileInfo(destination.path).absolutePath()));
    return {destination, m_lastTicket};
}

void ExportWriter::finish(const Ticket& ticket)
{
    requireMainThread();
    m_openTickets.remove(ticket.number);
    m_writes.erase(ticket.number);
    if (m_owed.value(ticket.destination.key, 0) == ticket.number) {
        m_owed.remove(ticket.destination.key);
    }
}

QFuture<ExportWriter::Outcome> ExportWriter::write(const QByteArray& bytes, const Ticket& ticket,
                                                   FailureDescriber describe)
{
    requireMainThread();
    auto promise = std::make_shared<QPromise<Outcome>>();
    promise->start();
    const QString key = ticket.destination.key;
    m_commits.acquire(key, [this, bytes, ticket, describe = std::move(describe), promise, key] {
        const auto end = [this, ticket, promise, key](const Outcome& outcome) {
            finish(ticket);
            m_commits.release(key);
            promise->addResult(outcome);
            promise->finish();
        };
        const QString path = ticket.destination.path;
        if (m_owed.value(key, 0) != ticket.number) {
            KestrunePlatform::SystemLog::write(u"export", path + QStringLiteral(" superseded before writing, discarded"));
            end({Outcome::Case::superseded, {}});
            return;
        }
        QtConcurrent::run([path, bytes, before = beforeWriteHook()] {
            if (before) {
                before();
            }
            return writeAtomically(path, bytes);
        })
            .then(QCoreApplication::instance(), [path, describe, end](const std::optional<WriteError>& error) {
                if (error) {
                    end({Outcome::Case::failed, describe(*error)});
                    return;
                }
                KestrunePlatform::SystemLog::write(u"export", QStringLiteral("wrote ") + path);
                end({Outcome::Case::written, {}});
            });
    });
    return promise->future();
}

void ExportWriter::setBeforeWrite(std::function<void()> hook)
{
    beforeWriteHook() = std::move(hook);
}

int ExportWriter::pendingExports()
{
    return ExportAdmission::count() + shared().openTicketCount();
}

} // namespace Kestrune
