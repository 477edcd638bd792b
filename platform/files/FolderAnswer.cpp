#include "platform/files/FolderAnswer.h"

#include <QFile>

#include <sys/statvfs.h>

#include <atomic>
#include <system_error>
#include <thread>

namespace KestrunePlatform {

struct FolderAnswer::Question {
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
    if (!m_question || now - m_question->asked >= limit / 4) {
        ask();
    }
    return false;
}

} // namespace KestrunePlatform
