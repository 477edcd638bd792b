#include "app/shell/ShellSeams.h"

#include "platform/log/SystemLog.h"

namespace Kestrune {

ShellSeams::ShellSeams()
{
    recorder.activity = [] { return RecordingActivity::idle; };
    recorder.sessionBusy = [] { return false; };
    recorder.prepareForQuit = [] { return false; };
    exports.closeAdmission = [] { return 0; };
    exports.inFlight = [] { return 0; };
    exports.openTickets = [] { return 0; };
    trims.close = [] {};
    trims.running = [] { return 0; };
    trims.cancelAll = [] {};
    dragFiles.sweepStaleFolders = [](int, int) {};
    launch.applyAppearance = [] {};
    launch.installOverlayHooks = [] {};
    launch.presentOnboardingIfNeeded = [] {};
    settings.show = [] { KestrunePlatform::SystemLog::write(u"settings", QStringLiteral("no settings window in this build")); };
}

ShellSeams& shellSeams()
{
    static ShellSeams seams;
    return seams;
}

} // namespace Kestrune
