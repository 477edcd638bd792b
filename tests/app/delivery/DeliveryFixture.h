#pragma once
// For delivery tests: HOME and the XDG folders in a fresh temporary folder, alerts recorded and
// answered at once, the shutter sound counted, and the capture gate's releases counted.
#include "app/capture/CaptureFailure.h"
#include "app/capture/CaptureGate.h"
#include "app/delivery/CaptureDelivery.h"
#include "app/delivery/IntelligenceScanQueue.h"
#include "platform/log/SystemLog.h"
#include "platform/sound/SoundPlayer.h"
#include "tests/support/Deadlines.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFuture>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QThread>

#include <qcoro/qcorotask.h>

#include <atomic>
#include <memory>
#include <vector>

namespace KestruneTest {

// A detection engine that finds nothing, for tests where an image's scan is not the matter: without
// an engine every scan is refused twice and ends in an alert of its own.
class NothingFound : public Kestrune::CaptureDelivery::IntelligenceScanQueue::Engine {
public:
    std::expected<std::vector<KestruneKit::Finding>, QString> scan(const QImage&, const KestruneKit::CancellationToken&) override
    {
        return {};
    }
};

// Answers every alert at once and keeps its texts.
class RecordedAlerts : public Kestrune::CaptureFailure::AlertPresenter {
public:
    std::vector<Kestrune::CaptureFailure> shown;
    std::vector<bool> gateBusyWhileShown;

    void runModal(QMessageBox& alert) override
    {
        shown.push_back({alert.text(), alert.informativeText()});
        gateBusyWhileShown.push_back(Kestrune::CaptureGate::isBusy());
    }
};

// Counts the sounds started; every sound ends at once.
class CountingSoundPlayer : public KestrunePlatform::SoundPlayer {
public:
    std::atomic<int> registered{0};
    std::atomic<int> played{0};
    QString registeredPath;
    int refuseRegistrationWith = 0;
    int refusePlayWith = 0;

    std::expected<SoundID, int> registerSound(const QString& path) override
    {
        if (refuseRegistrationWith != 0) {
            return std::unexpected(refuseRegistrationWith);
        }
        ++registered;
        registeredPath = path;
        return 7;
    }
    void play(SoundID, StartHandler started, std::function<void()> completion) override
    {
        ++played;
        if (refusePlayWith != 0) {
            started(refusePlayWith);
            return;
        }
        started(0);
        completion();
    }
    QString describe(int status) const override
    {
        return status == noSoundServer ? QStringLiteral("no sound server answered") : QString::number(status);
    }
};

// Runs the event loop until `done`, for at most `timeoutMs` (stretched in slow builds).
inline bool waitFor(const std::function<bool()>& done, int timeoutMs = 10000)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > deadline(timeoutMs)) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(2);
    }
    return true;
}

template <typename T>
T await(QFuture<T> future)
{
    EXPECT_TRUE(waitFor([&] { return future.isFinished(); }));
    return future.result();
}

template <typename T>
T await(QCoro::Task<T>&& task)
{
    std::optional<T> value;
    auto run = [&]() -> QCoro::Task<> { value = co_await std::move(task); };
    auto runner = run();
    EXPECT_TRUE(waitFor([&] { return value.has_value(); }));
    return std::move(*value);
}

inline void await(QCoro::Task<>&& task)
{
    bool done = false;
    auto run = [&]() -> QCoro::Task<> {
        co_await std::move(task);
        done = true;
    };
    auto runner = run();
    EXPECT_TRUE(waitFor([&] { return done; }));
}

class DeliveryFixture : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_home.isValid());
        for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) {
            m_saved.push_back({name, qgetenv(name)});
        }
        qputenv("HOME", m_home.path().toUtf8());
        qputenv("XDG_CONFIG_HOME", (m_home.path() + "/.config").toUtf8());
        qputenv("XDG_DATA_HOME", (m_home.path() + "/.local/share").toUtf8());
        qputenv("XDG_CACHE_HOME", (m_home.path() + "/.cache").toUtf8());
        QDir().mkpath(m_home.path() + "/runtime");
        QFile::setPermissions(m_home.path() + "/runtime", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("XDG_RUNTIME_DIR", (m_home.path() + "/runtime").toUtf8());

        ASSERT_FALSE(Kestrune::CaptureGate::isBusy());
        Kestrune::CaptureFailure::setAlertPresenter(&alerts);
        sound = std::make_shared<CountingSoundPlayer>();
        Kestrune::CaptureDelivery::setSoundPlayer(sound);
        countReleases();
    }

    void TearDown() override
    {
        m_counting = false;
        Kestrune::CaptureGate::release(); // lets the counting waiter go
        Kestrune::CaptureFailure::setAlertPresenter(nullptr);
        Kestrune::CaptureDelivery::setSoundPlayer(nullptr);
        Kestrune::CaptureDelivery::setFileCalls(std::nullopt);
        for (const auto& [name, value] : m_saved) {
            qputenv(name, value);
        }
    }

    // Counts every release of the gate: a waiter that queues itself again each time it runs.
    void countReleases()
    {
        m_counting = true;
        Kestrune::CaptureGate::whenReleased([this] {
            if (!m_counting) {
                return;
            }
            ++releases;
            countReleases();
        });
    }

    QString home() const { return m_home.path(); }
    QString desktop() const { return m_home.path() + "/Desktop"; }

    QStringList files(const QString& folder) const
    {
        return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
    }

    RecordedAlerts alerts;
    std::shared_ptr<CountingSoundPlayer> sound;
    int releases = 0;
    KestrunePlatform::SystemLog::Capture log;

private:
    QTemporaryDir m_home;
    std::vector<std::pair<const char*, QByteArray>> m_saved;
    bool m_counting = false;
};

} // namespace KestruneTest
