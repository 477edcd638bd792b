/*
 * Tries other folders one after another for data whose own folder is silent, and settles which of
 * two competing copies stays. The callable from `keeper` registers a write, then starts a detached
 * thread that runs `fileElsewhere`; the result travels through a promise back to the main thread,
 * which ends the write. A shared `Filing` is asked before the first folder is tried and again
 * after a copy is written, since the other writer may finish in between.
 */
#include "app/delivery/KeptElsewhere.h"

#include "app/delivery/CaptureDelivery.h"
#include "platform/files/FolderAnswer.h"

#include <QCoreApplication>
#include <QDir>
#include <QPromise>
#include <QStandardPaths>
#include <QStringList>

#include <chrono>
#include <system_error>
#include <thread>

namespace Kestrune::KeptElsewhere {
namespace {

// How long a folder a file is kept in at the quit may take to answer before the next is tried.
constexpr std::chrono::milliseconds keptFolderAnswer{500};

// Where a file goes whose folder does not answer at the quit.
QStringList keepingFolders(const QString& silent)
{
    QStringList folders;
    const QString home = QDir::cleanPath(QDir::homePath());
    for (const QString& folder : {QStandardPaths::writableLocation(QStandardPaths::PicturesLocation),
                                  QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
                                      + QStringLiteral("/Kestrune")}) {
        const QString clean = QDir::cleanPath(folder);
        // Both sides are compared in clean form, so a `silent` of "/home/a/Pictures/" still rules
        // out "/home/a/Pictures".
        if (!folder.isEmpty() && QDir::isAbsolutePath(clean) && clean != home && clean != QDir::cleanPath(silent)) {
            folders << clean;
        }
    }
    return folders;
}

// Files the data, whole and under its name, in the first folder of `keepingFolders` that answers.
// Worker thread; `write` counts it while it runs, in the folder it is being filed in.
WritesInFlight::Kept fileElsewhere(const QByteArray& data, const QString& name, const QString& extension,
                                   const QString& silent, Filing& filing, WritesInFlight::Write& write)
{
    if (const auto first = filing.filedAt()) {
        return {first, false, {}}; // its folder took it meanwhile
    }
    QStringList refusals;
    for (const QString& folder : keepingFolders(silent)) {
        write.setFolder(folder);
        // Asked before anything touches the folder, since `mkpath` on a silent mount could block
        // this thread. Two silent folders cost about 2 x 500 ms.
        if (!KestrunePlatform::FolderAnswer::answersWithin(folder, keptFolderAnswer)) {
            refusals << QStringLiteral("%1 did not answer either").arg(folder);
            continue;
        }
        if (!QDir().mkpath(folder)) {
            refusals << QStringLiteral("%1 could not be made").arg(folder);
            continue;
        }
        const auto [url, error] = CaptureDelivery::writeAndPublish(data, folder, name, extension);
        if (error) {
            refusals << QStringLiteral("%1 refused it (%2)").arg(folder, error->description);
            continue;
        }
        // The copy was written without holding the lock, so the other writer may have settled
        // first; this copy is then removed and `elsewhere` stays false, which keeps `onFiled` from
        // running.
        if (const auto first = filing.settle(url)) {
            CaptureDelivery::removeTemporary(url);
            return {first, false, {}};
        }
        return {url, true, {}};
    }
    return {std::nullopt, false, refusals.isEmpty() ? QStringLiteral("there is no other folder") : refusals.join(u"; ")};
}

} // namespace

std::optional<QString> Filing::settle(const QString& path)
{
    std::lock_guard guard(m_lock);
    // Check and assignment share one hold of the lock, so two writers can't both be told they were
    // first.
    if (m_filedAt) {
        return m_filedAt;
    }
    m_filedAt = path;
    return std::nullopt;
}

std::optional<QString> Filing::filedAt() const
{
    std::lock_guard guard(m_lock);
    return m_filedAt;
}

WritesInFlight::Keeper keeper(QByteArray data, QString name, QString extension, QString silent, QString what,
                              std::shared_ptr<Filing> filing, std::function<void(const QString&)> onFiled)
{
    // Captured by value, because the detached thread may outlive the caller.
    return [=]() -> QFuture<WritesInFlight::Kept> {
        const QStringList folders = keepingFolders(silent);
        const auto write = WritesInFlight::begin(what, folders.isEmpty() ? QString() : folders.first());
        const auto promise = std::make_shared<QPromise<WritesInFlight::Kept>>();
        promise->start();
        QFuture<WritesInFlight::Kept> kept = promise->future();
        try {
            std::thread([=] {
                promise->addResult(fileElsewhere(data, name, extension, silent, *filing, *write));
                promise->finish();
            }).detach();
        } catch (const std::system_error& error) {
            // No thread could be started: the promise is finished here, or the continuation below
            // would never end the write.
            promise->addResult(WritesInFlight::Kept{std::nullopt, false, QString::fromLocal8Bit(error.what())});
            promise->finish();
        }
        return kept.then(qApp, [write, onFiled](const WritesInFlight::Kept& result) {
            if (result.path && result.elsewhere && onFiled) {
                onFiled(*result.path);
            }
            // Ended only after `onFiled` returns, so the write still counts while that runs.
            write->end();
            return result;
        });
    };
}

} // namespace Kestrune::KeptElsewhere
