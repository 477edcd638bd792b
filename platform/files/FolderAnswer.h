#pragma once

#include <QString>

#include <chrono>
#include <memory>

namespace KestrunePlatform {

// Whether the file system holding a folder still answers at all. A network mount whose server has
// gone, or a FUSE file system whose server is stopped, leaves every call into it waiting in the
// kernel for ever; a caller that must not wait with it asks here instead. The question (statvfs,
// which such file systems pass on to their server rather than answer from a cache) is asked on a
// thread of its own; one nobody answers leaves that thread waiting until the process ends. Not
// thread-safe: one owner asks.
class FolderAnswer {
public:
    explicit FolderAnswer(QString folder);
    ~FolderAnswer();
    FolderAnswer(const FolderAnswer&) = delete;
    FolderAnswer& operator=(const FolderAnswer&) = delete;

    const QString& folder() const { return m_folder; }

    // True when the question asked last has gone unanswered for `limit` or longer. Asks again
    // when the last question was answered and is older than a quarter of `limit` (the first call
    // asks the first), so that polling it keeps the answer fresh without a pile of threads.
    bool silentFor(std::chrono::milliseconds limit);

    // Asks the same question once and waits for its answer, `limit` at most: whether the folder's
    // file system answered in that time. A folder that does not exist answers (its parent's file
    // system said so). Any thread; the question left unanswered keeps its thread, as above.
    static bool answersWithin(const QString& folder, std::chrono::milliseconds limit);

private:
    struct Question;
    void ask();

    QString m_folder;
    std::shared_ptr<Question> m_question;
};

} // namespace KestrunePlatform
