/*
 * Tests what the mode bar's audio controls show and what a pick changes: the stored preferences,
 * the log, the notifier's signal and the alerts. The fixture replaces the settings store, the
 * alert presenter and the device discovery with its own, and some tests also replace the
 * authorization. These are shared by the whole process, so TearDown takes them out again. A
 * microphone pick is applied only after it has returned, so tests call settle() before they look
 * at its effects.
 */
#include "app/recording/RecordingAudioControls.h"

#include "app/capture/CaptureFailure.h"
#include "app/common/Preferences.h"
#include "app/common/SettingsStore.h"
#include "platform/log/SystemLog.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QMessageBox>
#include <QPromise>
#include <QTemporaryDir>
#include <QThreadPool>

#include <QCoro/QCoroFuture>

using Kestrune::MicrophoneAuthorization;
using Kestrune::MicrophoneDevice;
using Kestrune::MicrophoneDiscovery;
using Kestrune::ModeBarAudioControls;
using Kestrune::RecordingAudioNotifier;
namespace Controls = Kestrune::RecordingAudioControls;
namespace Preferences = Kestrune::Preferences;

namespace {

// Notes the alert's text and returns at once, so that no modal dialog waits for a click.
class Alerts : public Kestrune::CaptureFailure::AlertPresenter {
public:
    QStringList titles;
    void runModal(QMessageBox& alert) override { titles.append(alert.text()); }
};

class RecordingAudioControlsTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_folder.isValid());
        m_store = std::make_unique<Kestrune::SettingsStore>(m_folder.filePath(QStringLiteral("settings.json")));
        Preferences::setStore(m_store.get());
        Kestrune::CaptureFailure::setAlertPresenter(&m_alerts);
        // m_devices is read anew at every discovery, so a test can change the inputs between two
        // calls.
        MicrophoneDevice::setDiscoverer([this] { return m_devices; });
    }
    // The hooks refer to members of this fixture, which are about to be destroyed, so none may
    // stay installed for the next test.
    void TearDown() override
    {
        MicrophoneDevice::setDiscoverer({});
        Kestrune::CaptureFailure::setAlertPresenter(nullptr);
        Controls::setAuthorization(std::nullopt);
        Preferences::setStore(nullptr);
    }

    // Runs what the picks queued: each pick, the inputs it asks for on the pool, and what follows
    // their answer.
    static void settle()
    {
        for (int i = 0; i < 5; ++i) {
            QCoreApplication::processEvents();
            // Waits for the pool so that its answers exist before the second processEvents
            // delivers them. What follows an answer can queue more work, hence the repeated
            // rounds.
            QThreadPool::globalInstance()->waitForDone();
            QCoreApplication::processEvents();
        }
    }

    QTemporaryDir m_folder;
    std::unique_ptr<Kestrune::SettingsStore> m_store;
    Alerts m_alerts;
    MicrophoneDiscovery m_devices{{{"usb", "USB Microphone"}, {"sine", "Sine"}}, MicrophoneDevice{"sine", "Sine"}};
    KestrunePlatform::SystemLog::Capture m_log;
};

TEST_F(RecordingAudioControlsTest, ListsTheInputsAndShowsNoMicrophoneWithoutADefaultInput)
{
    m_store->setValue(Preferences::Key::recordsMicrophone, true);
    m_store->setValue(Preferences::Key::recordsComputerAudio, true);
    ModeBarAudioControls controls = Controls::current();
    EXPECT_EQ(controls.microphone, ModeBarAudioControls::Microphone::systemDefault());
    EXPECT_EQ(controls.devices, (QList<ModeBarAudioControls::Device>{{"usb", "USB Microphone"}, {"sine", "Sine"}}));
    EXPECT_EQ(controls.systemDefaultName, QStringLiteral("Sine"));
    EXPECT_TRUE(controls.computerAudio);

    // The stored preference still says that the microphone is recorded, but without a default
    // input there is nothing to record from, so the controls show none.
    m_devices.defaultInput.reset();
    controls = Controls::current();
    EXPECT_EQ(controls.microphone, ModeBarAudioControls::Microphone::noMicrophone());
    EXPECT_FALSE(controls.systemDefaultName);
}

TEST_F(RecordingAudioControlsTest, APickStoresTheDeviceLogsItAndNotifies)
{
    int changed = 0;
    // The notifier outlives the test and the lambda refers to the local changed, so the connection
    // has to be cut before the test returns.
    const QMetaObject::Connection counting = QObject::connect(&RecordingAudioNotifier::shared(),
        &RecordingAudioNotifier::recordingAudioControlsChanged, [&changed] { ++changed; });
    Controls::pickMicrophone(ModeBarAudioControls::Microphone::device("usb"));
    settle();
    EXPECT_TRUE(Preferences::recordsMicrophone());
    EXPECT_EQ(Preferences::microphoneDeviceID(), QStringLiteral("usb"));
    EXPECT_TRUE(m_log.contains(QStringLiteral("Kestrune recording: microphone usb")));
    EXPECT_EQ(changed, 1);

    Controls::pickMicrophone(ModeBarAudioControls::Microphone::noMicrophone());
    settle();
    EXPECT_FALSE(Preferences::recordsMicrophone());
    EXPECT_TRUE(m_log.contains(QStringLiteral("Kestrune recording: microphone off")));

    Controls::setComputerAudio(true);
    // Checked without settle(): unlike a microphone pick, this setting is applied before the call
    // returns.
    EXPECT_TRUE(Preferences::recordsComputerAudio());
    EXPECT_TRUE(m_log.contains(QStringLiteral("Kestrune recording: computer audio on")));
    // One for each change: the usb pick, the microphone turned off and the computer's sound turned
    // on.
    EXPECT_EQ(changed, 3);
    QObject::disconnect(counting);
    EXPECT_TRUE(m_alerts.titles.isEmpty());
}

TEST_F(RecordingAudioControlsTest, WithoutAnyInputTurningTheMicrophoneOnAlertsAndStoresNothing)
{
    m_devices = {};
    Controls::pickMicrophone(ModeBarAudioControls::Microphone::systemDefault());
    // The pick comes from a menu item's press, which the modal alert must not run inside (the
    // overlay and its menu may be closed while the alert is up).
    EXPECT_TRUE(m_alerts.titles.isEmpty()) << "the pick returns before it is applied";
    settle();
    EXPECT_EQ(m_alerts.titles, QStringList{QStringLiteral("There is no microphone on this computer")});
    // The key must be absent, not false: a pick that fails leaves the store as it was.
    EXPECT_FALSE(m_store->value(Preferences::Key::recordsMicrophone).has_value());
}

TEST_F(RecordingAudioControlsTest, OfTwoQuickPicksTheFirstIsSupersededAndTheSecondApplied)
{
    // The system's access prompt: it grants once the test gives its answer. (Awaited as a future:
    // QCoro 0.8 hands a private signal such as QTimer::timeout to its queued slot with a null tag.)
    QPromise<void> answer;
    answer.start();
    const QFuture<void> answered = answer.future();
    // A status of notDetermined makes a pick ask for access, and that request stays open until
    // answer finishes. This holds the first pick back long enough for the second to overtake it.
    Controls::setAuthorization(Controls::Authorization{[] { return MicrophoneAuthorization::notDetermined; },
                                                       [answered]() -> QCoro::Task<bool> {
                                                           // The copy lives in the coroutine's own frame across
                                                           // the wait and shares its state with answer, so
                                                           // finishing the promise resumes it.
                                                           QFuture<void> waiting = answered;
                                                           co_await waiting;
                                                           co_return true;
                                                       }});
    int changed = 0;
    const QMetaObject::Connection counting = QObject::connect(&RecordingAudioNotifier::shared(),
        &RecordingAudioNotifier::recordingAudioControlsChanged, [&changed] { ++changed; });
    Controls::pickMicrophone(ModeBarAudioControls::Microphone::device("usb"));
    Controls::pickMicrophone(ModeBarAudioControls::Microphone::device("sine"));
    // Brings the picks as far as they get without an answer; the settle() after finish() runs what
    // was waiting for it.
    settle();
    answer.finish();
    settle();
    EXPECT_TRUE(m_log.contains(QStringLiteral("Kestrune recording: a microphone pick was superseded before the system answered")));
    EXPECT_EQ(Preferences::microphoneDeviceID(), QStringLiteral("sine"));
    EXPECT_TRUE(m_log.contains(QStringLiteral("Kestrune recording: microphone sine")));
    // The superseded pick must leave no trace of being applied, not even for a moment before the
    // second one.
    EXPECT_FALSE(m_log.contains(QStringLiteral("Kestrune recording: microphone usb")));
    EXPECT_EQ(changed, 2);
    QObject::disconnect(counting);
}

TEST_F(RecordingAudioControlsTest, ARefusedAnswerTurnsTheMicrophoneOffWithTheNotAllowedAlert)
{
    // Turned on first, so that the false expected below can only come from the refused pick.
    m_store->setValue(Preferences::Key::recordsMicrophone, true);
    // No access request is supplied, because a status of denied is already an answer and there is
    // nothing left to ask.
    Controls::setAuthorization(Controls::Authorization{[] { return MicrophoneAuthorization::denied; }, {}});
    Controls::pickMicrophone(ModeBarAudioControls::Microphone::systemDefault());
    settle();
    EXPECT_FALSE(Preferences::recordsMicrophone());
    EXPECT_EQ(m_alerts.titles, QStringList{QStringLiteral("Kestrune is not allowed to use the microphone")});
}

} // namespace

