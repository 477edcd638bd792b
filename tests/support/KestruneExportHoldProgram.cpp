// kestrune itself, for end-to-end tests of quitting while an export is in flight: while the file
// named by KESTRUNE_TEST_HOLD_FILE exists, a drag-out's background job waits before it encodes, so
// the test decides when the export ends instead of racing it.
#include "app/panels/CardCapturePromiseDelegate.h"
#include "app/shell/KestruneApp.h"
#include "platform/log/LeakSuppressions.h"
#include "platform/log/SystemLog.h"

#include <QFileInfo>
#include <QThread>

int main(int argc, char** argv)
{
    const QString hold = qEnvironmentVariable("KESTRUNE_TEST_HOLD_FILE");
    if (!hold.isEmpty()) {
        Kestrune::CardCapturePromiseDelegate::setBeforeEncode([hold] {
            if (!QFileInfo::exists(hold)) {
                return;
            }
            KestrunePlatform::SystemLog::write(u"card", QStringLiteral("drag-out held by the test hold file"));
            while (QFileInfo::exists(hold)) {
                QThread::msleep(10);
            }
        });
    }
    return Kestrune::KestruneApp::run(argc, argv);
}
