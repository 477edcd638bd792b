#include "app/shell/KestruneApp.h"

#include "app/capture/OverlayOutcomeRouter.h"
#include "app/overlay/OverlayController.h"
#include "kit/image/KitBuildConfiguration.h"
#include "platform/log/SystemLog.h"
#include "platform/x11/DisplayProbe.h"

#include <QApplication>

#include <cstdio>

namespace Kestrune::KestruneApp {

int run(int argc, char** argv)
{
    // Screens, hot keys and windows are reached through X11, so the X11 platform plugin is the
    // only one that can serve; without a display, say so in one sentence instead of letting Qt
    // abort with a plugin dump.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        if (const auto problem = KestrunePlatform::DisplayProbe::x11Unavailable()) {
            std::fprintf(stderr, "%s\n", problem->toUtf8().constData());
            return 1;
        }
        qputenv("QT_QPA_PLATFORM", "xcb");
    }

    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Kestrune"));
    QApplication::setOrganizationName(QStringLiteral("Kestrune"));
    QApplication::setQuitOnLastWindowClosed(false);

    KestrunePlatform::SystemLog::write(
        QStringLiteral("Kestrune kit: optimized scan loops %1")
            .arg(KestruneKit::KitBuildConfiguration::optimizedScanLoops ? QStringLiteral("true")
                                                                        : QStringLiteral("false")));
    // Every outcome of the overlay, with the gate's claim, goes to the router.
    OverlayController::shared().onOutcome = OverlayOutcomeRouter::routeOverlayOutcome;
    return QApplication::exec();
}

} // namespace Kestrune::KestruneApp
