#pragma once

#include <QFuture>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace Kestrune {

// Work that writes a file of the user's (a capture's file, an export) counts itself in here for as
// long as it runs, so that the quit knows what it would cut off, waits for it, and can say what it
// left and where. A write that can be filed elsewhere (a capture, whose whole file is in memory)
// offers a keeper, which the quit uses for a write whose folder does not answer. Any thread.
namespace WritesInFlight {

// What came of filing a write elsewhere.
struct Kept {
    // Where the file is: the other folder's copy, or, when the write's own folder took it first
    // after all, the write's own file. None when neither holds it.
    std::optional<QString> path;
    // The path is the copy filed elsewhere.
    bool elsewhere = false;
    // Why no folder took it, when none did.
    QString failure;
};
// Files a write's content elsewhere; the future ends once it is filed or refused. Main thread.
using Keeper = std::function<QFuture<Kept>()>;

// One write under way; it counts out when the last copy of its handle goes, on whatever thread.
class Write {
public:
    Write(QString what, QString folder, bool keepable);
    ~Write();
    Write(const Write&) = delete;
    Write& operator=(const Write&) = delete;

    // The folder became known, or the write moved to another one (the Desktop's rescue).
    void setFolder(const QString& folder);
    QString folder() const;
    // The write's content is made: from now on the quit may file it elsewhere through `keeper`.
    void offerKeeper(Keeper keeper);
    // Counts the write out now, before its handle goes.
    void end();

private:
    friend class InFolder;
    quint64 m_id;
};

// While it lives, a thread of the shared pool is inside calls into the write's folder, which do not
// return while that folder does not answer: a process whose quit is over ends without waiting for
// such a thread. Meanwhile the thread gives its place in the pool back, so that threads stuck in
// silent folders never leave the pool without threads for other work. Any thread.
class InFolder {
public:
    explicit InFolder(const Write& write);
    ~InFolder();
    InFolder(const InFolder&) = delete;
    InFolder& operator=(const InFolder&) = delete;

private:
    quint64 m_id;
    bool m_gaveBack = false;
};

// The threads of the shared pool inside a write's folder now: the pool does not count them as
// active.
int poolThreadsInFolders();

// Starts counting one write: `what` names it in the log ("capture", "export"), `folder` is where
// its file lands. A `keepable` write offers a keeper once its content is made.
std::shared_ptr<Write> begin(const QString& what, const QString& folder, bool keepable = false);

struct Entry {
    QString what;
    QString folder;
    quint64 id = 0;
    bool keepable = false;
    // Threads of the shared pool inside calls into `folder` for this write now.
    int poolThreadsInside = 0;
};
// The writes under way, oldest first.
std::vector<Entry> current();

// Files write `id` elsewhere through its keeper, once: none when it offers none (yet), has gone, or
// was asked already. Main thread.
std::optional<QFuture<Kept>> keepElsewhere(quint64 id);

} // namespace WritesInFlight
} // namespace Kestrune
