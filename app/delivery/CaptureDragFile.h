#pragma once

#include <QByteArray>
#include <QFuture>
#include <QMutex>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QObject;

namespace Kestrune {

// The file behind one drag-out: a capture file that is already on disk, or a file encoded and
// written in the background into its own folder inside the private "Kestrune Drag" folder, so the
// drag can start at once. Stale drag folders are swept after a day. Shared between the main thread
// and the background job.
class CaptureDragFile : public std::enable_shared_from_this<CaptureDragFile> {
public:
    using Encoder = std::function<std::optional<QByteArray>()>;
    using Writer = std::function<bool(const QByteArray& bytes, const QString& path)>;

    static constexpr qint64 staleAfterSeconds = 86'400;

    // A drag of a file that exists: ready at once, never deleted here.
    static std::shared_ptr<CaptureDragFile> existing(const QString& path);
    // Starts producing the file in the background and returns at once.
    static std::shared_ptr<CaptureDragFile> produce(const QString& name, Encoder encode, Writer write = writeFile);

    QString name() const { return m_name; }
    // Where the file is or will be.
    QString destination() const { return m_destination; }
    bool produced() const { return m_produced; }

    // Calls back on the main thread, while `context` lives, once the file is made (on the next turn
    // of the event loop for an existing file), with its path, or none when it failed or was
    // discarded.
    void whenReady(QObject* context, std::function<void(std::optional<QString>)> ready) const;
    // Without waiting: the job has ended and the file is there.
    bool isReady() const;
    // Blocks until the background job has ended.
    void waitForReady() const;
    std::optional<QString> path() const;
    // The bytes that could be encoded but not written.
    std::optional<QByteArray> encoded() const;

    // The drag is over: a produced file and its folder go (now, or when the job ends).
    void discard();

    // Writes the bytes atomically, creating the file's folder first.
    static bool writeFile(const QByteArray& bytes, const QString& path);
    // Deletes the folder that holds the file, ignoring errors.
    static void removeFolder(const QString& filePath);
    // The private "Kestrune Drag" folder.
    static std::optional<QString> dragFolder(bool create = true);
    // Removes every entry of the drag folder last modified more than `ageSeconds` ago. Symbolic
    // links are removed as links, never followed.
    static void sweepStaleFolders(qint64 ageSeconds);
    // One sweep on a worker thread after the delay.
    static void scheduleSweep(qint64 ageSeconds, qint64 delaySeconds);

private:
    CaptureDragFile() = default;
    void runJob(const Encoder& encode, const Writer& write);

    QString m_name;
    QString m_destination;
    bool m_produced = false;
    QFuture<void> m_job;

    mutable QMutex m_lock; // guards the three below
    std::optional<QString> m_path;
    std::optional<QByteArray> m_encoded;
    bool m_discarded = false;
};

} // namespace Kestrune
