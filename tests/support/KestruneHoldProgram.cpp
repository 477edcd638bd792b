// kestrune itself, for end-to-end tests that must decide when a step ends instead of racing it:
// while the file named by KESTRUNE_TEST_HOLD_EXPORTS exists, a drag-out's background job waits
// before it encodes; while the file named by KESTRUNE_TEST_HOLD_EXPORT_WRITES exists, an export's
// worker waits before it writes the file; while the file named by KESTRUNE_TEST_HOLD_COVERS
// exists, a presentation waits after its trigger tap listens and before the covers are made;
// while the file named by KESTRUNE_TEST_HOLD_STITCH exists, a scrolling capture waits once
// stitching has begun; while the file named by KESTRUNE_TEST_HOLD_RECORDING exists, a recording
// waits at the step after filming named by KESTRUNE_TEST_HOLD_RECORDING_STAGE ("finishing",
// "mixing", "converting", "publishing", "filed", "copying"); while the file named by
// KESTRUNE_TEST_HOLD_HOTKEYS exists, the interface thread waits at every pressed hot key before
// its action; while the file named by KESTRUNE_TEST_HOLD_INTERFACE exists, the interface thread
// waits, whatever it was doing (checked every 20 ms).
#include "app/overlay/OverlayController.h"
#include "app/overlay/ScrollingCaptureStart.h"
#include "app/delivery/ExportWriter.h"
#include "app/panels/CardCapturePromiseDelegate.h"
#include "app/recording/ScreenRecorder.h"
#include "app/shell/HotkeyCenter.h"
#include "app/shell/KestruneApp.h"
#include "platform/log/SystemLog.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QThread>
#include <QTimer>

#include <functional>

namespace {

// Waits while the file named by the environment variable exists, logging once that it waited.
std::function<void()> holdWhileFileExists(const char* variable, const char16_t* category, QString line)
{
    const QString hold = qEnvironmentVariable(variable);
    if (hold.isEmpty()) {
        return {};
    }
    return [hold, category, line] {
        if (!QFileInfo::exists(hold)) {
            return;
        }
        KestrunePlatform::SystemLog::write(category, line);
        while (QFileInfo::exists(hold)) {
            QThread::msleep(10);
        }
    };
}

// The interface thread held from the moment the hold file appears, as a long task on it would keep it.
void holdInterfaceWhileFileExists()
{
    auto hold = holdWhileFileExists("KESTRUNE_TEST_HOLD_INTERFACE", u"shell",
                                    QStringLiteral("interface held by the test hold file"));
    if (!hold) {
        return;
    }
    auto* timer = new QTimer(QCoreApplication::instance());
    QObject::connect(timer, &QTimer::timeout, timer, hold);
    timer->start(20);
}

Q_COREAPP_STARTUP_FUNCTION(holdInterfaceWhileFileExists)

} // namespace

int main(int argc, char** argv)
{
    Kestrune::CardCapturePromiseDelegate::setBeforeEncode(
        holdWhileFileExists("KESTRUNE_TEST_HOLD_EXPORTS", u"card", QStringLiteral("drag-out held by the test hold file")));
    Kestrune::ExportWriter::setBeforeWrite(holdWhileFileExists("KESTRUNE_TEST_HOLD_EXPORT_WRITES", u"export",
                                                               QStringLiteral("write held by the test hold file")));
    Kestrune::OverlayController::setBeforeCovers(
        holdWhileFileExists("KESTRUNE_TEST_HOLD_COVERS", u"overlay", QStringLiteral("covers held by the test hold file")));
    Kestrune::HotkeyCenter::setBeforeDispatch(holdWhileFileExists(
        "KESTRUNE_TEST_HOLD_HOTKEYS", u"shell", QStringLiteral("hot key held by the test hold file")));
    Kestrune::setStitchingHold(holdWhileFileExists("KESTRUNE_TEST_HOLD_STITCH", u"capture",
                                                   QStringLiteral("stitching held by the test hold file")));
    const QString stage = qEnvironmentVariable("KESTRUNE_TEST_HOLD_RECORDING_STAGE");
    if (auto hold = holdWhileFileExists("KESTRUNE_TEST_HOLD_RECORDING", u"recording",
                                        QStringLiteral("held at %1 by the test hold file").arg(stage))) {
        Kestrune::ScreenRecorder::setStageHold([hold, stage](const QString& at) {
            if (at == stage) {
                hold();
            }
        });
    }
    return Kestrune::KestruneApp::run(argc, argv);
}
