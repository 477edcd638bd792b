/*
 * Tells whether a folder's file system responds by calling statvfs on a detached thread and
 * watching for a flag that thread sets. The flag sits in a block owned jointly by asker and
 * thread, so a thread stuck in the kernel can outlive the asker without touching freed memory.
 * Polling never waits for the answer; the one-off check sleeps on a condition variable up to its
 * limit.
 */
#include "platform/files/FolderAnswer.h"

#include <QFile>

#include <sys/statvfs.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace KestrunePlatform {

struct FolderAnswer::Question {
    // Written before the thread starts; afterwards only `answered` changes across threads, hence
    // the atomic.
    std::chrono::steady_clock::time_point asked;
    std::atomic<bool> answered{false};
};

FolderAnswer::FolderAnswer(QString folder)
    : m_folder(std::move(folder))
{
}

FolderAnswer::~FolderAnswer() = default;

void FolderAnswer::ask()
{
    auto question = std::make_shared<Question>();
    question->asked = std::chrono::steady_clock::now();
    try {
        std::thread([question, path = QFile::encodeName(m_folder)] {
            struct statvfs ignored {};
            // Any answer counts, an error (the folder gone) too: only silence is silence.
            ::statvfs(path.constData(), &ignored);
            question->answered = true;
        }).detach();
    } catch (const std::system_error&) {
        // No thread to ask on: nothing is known, so nothing is claimed.
        question->answered = true;
    }
    m_question = std::move(question);
}

bool FolderAnswer::silentFor(std::chrono::milliseconds limit)
{
    const auto now = std::chrono::steady_clock::now();
    if (m_question && !m_question->answered) {
        return now - m_question->asked >= limit;
    }
    // With a limit of 2000 ms, an answered question is reused until 500 ms after it was asked.
    if (!m_question || now - m_question->asked >= limit / 4) {
        ask();
    }
    return false;
}

bool FolderAnswer::answersWithin(const QString& folder, std::chrono::milliseconds limit)
{
    struct Waited {
        std::mutex lock;
        std::condition_variable said;
        bool answered = false;
    };
    const auto waited = std::make_shared<Waited>();
    try {
        std::thread([waited, path = QFile::encodeName(folder)] {
            struct statvfs ignored {};
            ::statvfs(path.constData(), &ignored);
            std::lock_guard guard(waited->lock);
            waited->answered = true;
            waited->said.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        return false; // nothing could ask: nothing is known to answer
    }
    std::unique_lock guard(waited->lock);
    // The predicate catches an answer given before the wait began and ignores spurious wake-ups.
    return waited->said.wait_for(guard, limit, [&] { return waited->answered; });
}

} // namespace KestrunePlatform
