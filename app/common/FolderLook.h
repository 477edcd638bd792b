#pragma once

#include <QCoreApplication>
#include <QMetaObject>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace Kestrune::FolderLook {

// How long the interface waits for a look into the user's folders before it goes on without the
// answer, as the recording's start does.
constexpr std::chrono::milliseconds limit{10000};

// The looks whose thread is still inside its folders (answered or not). Any thread.
int running();

// Which folder a look is asking now, so that the one that does not answer is the one named. Any
// thread.
class Asked {
public:
    void set(const QString& folder);
    QString get() const;

private:
    mutable QMutex m_mutex;
    QString m_folder;
};

namespace detail {
// Runs `work` on a thread of its own, counted in running() meanwhile; false when no thread could
// be made.
bool runDetached(std::function<void()> work);
} // namespace detail

// Runs `look` (calls into folders that may not answer) on a thread of its own, never the pool's:
// a look that never returns keeps its thread and no other work's. `answered` runs once on the main
// thread with the look's result, or with none once `within` has passed without it; never after
// `context` has gone. Main thread.
template <typename T>
void ask(QObject* context, std::function<T()> look, std::chrono::milliseconds within,
         std::function<void(std::optional<T>)> answered)
{
    struct Pending {
        std::function<void(std::optional<T>)> answered;
        void settle(std::optional<T> result)
        {
            if (answered) {
                // Cleared first: whichever of the answer and the limit comes second finds nothing.
                const auto once = std::exchange(answered, {});
                once(std::move(result));
            }
        }
    };
    const auto pending = std::make_shared<Pending>(Pending{std::move(answered)});
    const QPointer<QObject> guard(context);
    QTimer::singleShot(within, context, [pending] { pending->settle(std::nullopt); });
    const bool started = detail::runDetached([look = std::move(look), pending, guard] {
        T result = look();
        // The answer goes to the main thread, where `pending` and `guard` are read.
        if (QCoreApplication* application = QCoreApplication::instance()) {
            QMetaObject::invokeMethod(
                application,
                [pending, guard, result = std::move(result)]() mutable {
                    if (guard) {
                        pending->settle(std::move(result));
                    }
                },
                Qt::QueuedConnection);
        }
    });
    if (!started) {
        QTimer::singleShot(0, context, [pending] { pending->settle(std::nullopt); });
    }
}

} // namespace Kestrune::FolderLook
