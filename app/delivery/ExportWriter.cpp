#include "app/delivery/ExportWriter.h"

#include "app/delivery/ExportAdmission.h"
#include "app/common/MainThread.h"
#include "app/delivery/KeptElsewhere.h"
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

// What came of one write: written, refused with the error, or dropped because the quit kept the
// picture elsewhere while this write waited on its folder.
struct Written {
    std::optional<ExportWriter::WriteError> error;
    std::optional<QString> keptAt;
};

// Writes the whole file or nothing: readers never see part of the bytes. The error on failure, with
// the error number read right after the step that failed (unbuffered, so a full volume fails the
// write itself rather than a later flush). The file is put in place only when the quit has not kept
// the picture elsewhere meanwhile.
Written writeAtomically(const QString& path, const QByteArray& bytes, KeptElsewhere::Filing& filing)
{
    QSaveFile file(path);
    const auto failed = [&file] {
        const int number = errno;
        return Written{ExportWriter::WriteError{file.errorString(), number}, std::nullopt};
    };
    errno = 0;
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
        return failed();
    }
    errno = 0;
    if (file.write(bytes) != bytes.size()) {
        return failed();
    }
    if (const auto keptAt = filing.filedAt()) {
        file.cancelWriting();
        return {std::nullopt, keptAt};
    }
    errno = 0;
    if (!file.commit()) {
        return failed();
    }
    if (const auto keptAt = filing.settle(path)) {
        // The quit kept it elsewhere just as this write ended: the file the user chose is not
        // taken away, so both are there.
        KestrunePlatform::SystemLog::write(
            u"export", QStringLiteral("%1 written late; it was also saved at %2 meanwhile").arg(path, *keptAt));
    }
    return {};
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
    // Its picture can be kept elsewhere at a quit once it is made.
    m_writes.emplace(m_lastTicket, WritesInFlight::begin(QStringLiteral("export"),
                                                         QFileInfo(destination.path).absolutePath(), true));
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
    const auto filing = std::make_shared<KeptElsewhere::Filing>();
    std::shared_ptr<WritesInFlight::Write> counted;
    if (const auto found = m_writes.find(ticket.number); found != m_writes.end()) {
        counted = found->second;
        // The picture is in hand: a quit that cannot wait for its folder keeps it elsewhere.
        const QFileInfo file(ticket.destination.path);
        counted->offerKeeper(KeptElsewhere::keeper(bytes, file.completeBaseName(), file.suffix(), file.absolutePath(),
                                                   QStringLiteral("export"), filing));
    }
    m_commits.acquire(key, [this, bytes, ticket, describe = std::move(describe), promise, key, filing, counted] {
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
        QtConcurrent::run([path, bytes, filing, counted, before = beforeWriteHook()] {
            if (before) {
                before();
            }
            std::optional<WritesInFlight::InFolder> inside;
            if (counted) {
                inside.emplace(*counted);
            }
            return writeAtomically(path, bytes, *filing);
        })
            .then(QCoreApplication::instance(), [path, describe, end](const Written& written) {
                if (written.keptAt) {
                    KestrunePlatform::SystemLog::write(
                        u"export", QStringLiteral("%1 not put in place: it was saved at %2 while its folder did not answer")
                                       .arg(path, *written.keptAt));
                    end({Outcome::Case::superseded, {}});
                    return;
                }
                if (written.error) {
                    end({Outcome::Case::failed, describe(*written.error)});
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
