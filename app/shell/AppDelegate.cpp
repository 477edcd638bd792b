#include "app/shell/AppDelegate.h"

#include "app/capture/CaptureFailure.h"
#include "app/capture/CaptureHistory.h"
#include "app/delivery/CaptureDragFile.h"
#include "app/scrolling/ChromiumEscalationLedger.h"
#include "app/delivery/LeftoverTemporaries.h"
#include "app/shell/HotkeyCenter.h"
#include "app/common/InstrumentTheme.h"
#include "app/common/Preferences.h"
#include "app/shell/ShellSeams.h"
#include "app/shell/SingleInstance.h"
#include "app/shell/StatusPopoverController.h"
#include "app/shell/UpdateReminder.h"
#include "kit/image/KitBuildConfiguration.h"
#include "platform/log/SystemLog.h"

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QStandardPaths>
#include <QKeyEvent>
#include <QTimer>
#include <QtConcurrent>

#include <set>

#include <qcoro/qcorotimer.h>

namespace Kestrune {
namespace {

void log(const QString& line)
{
    KestrunePlatform::SystemLog::write(line);
}

} // namespace

AppDelegate::QuitClock AppDelegate::QuitClock::steady()
{
    auto timer = std::make_shared<QElapsedTimer>();
    timer->start();
    return {
        [timer] { return std::chrono::nanoseconds(timer->nsecsElapsed()); },
        [](std::chrono::milliseconds length) -> QCoro::Task<> { co_await QCoro::sleepFor(length); },
    };
}

AppDelegate::AppDelegate(QuitClock clock, std::function<void()> terminate)
    : m_clock(std::move(clock))
    , m_terminate(terminate ? std::move(terminate) : std::function<void()>([] { QCoreApplication::exit(0); }))
{
}

AppDelegate::~AppDelegate() = default;

void AppDelegate::applicationDidFinishLaunching()
{
    CaptureDragFile::scheduleSweep(86400, 0);
    CaptureDragFile::scheduleSweep(86400, 86400);
    log(QStringLiteral("Kestrune kit: optimized scan loops %1")
            .arg(KestruneKit::KitBuildConfiguration::optimizedScanLoops ? QStringLiteral("true")
                                                                        : QStringLiteral("false")));
    QTimer::singleShot(0, this, [this] { runLaunchTask(); });
}

void AppDelegate::applyAppearance()
{
    // Views take their light or dark colours from the palette; following the system keeps the
    // desktop's palette.
    static const QPalette desktopPalette = QApplication::palette();
    const auto choice = Preferences::appearance();
    if (choice == Preferences::AppearanceChoice::system) {
        QApplication::setPalette(desktopPalette);
        return;
    }
    const bool light = choice == Preferences::AppearanceChoice::light;
    QPalette palette = QApplication::palette();
    palette.setColor(QPalette::Window, InstrumentTheme::ground.resolve(light));
    palette.setColor(QPalette::WindowText, InstrumentTheme::textPrimary.resolve(light));
    palette.setColor(QPalette::Base, InstrumentTheme::groundRaised.resolve(light));
    palette.setColor(QPalette::Text, InstrumentTheme::textPrimary.resolve(light));
    palette.setColor(QPalette::Button, InstrumentTheme::groundRaised.resolve(light));
    palette.setColor(QPalette::ButtonText, InstrumentTheme::textPrimary.resolve(light));
    // The colours above went to every group: what cannot be chosen (a menu item, a button) is
    // drawn fainter than what can, and without the desktop's light etching under it.
    const QColor faint = InstrumentTheme::textFaint.resolve(light);
    for (const QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        palette.setColor(QPalette::Disabled, role, faint);
    }
    palette.setColor(QPalette::Disabled, QPalette::Light, InstrumentTheme::ground.resolve(light));
    QApplication::setPalette(palette);
}

void AppDelegate::runLaunchTask()
{
    applyAppearance();
    shellSeams().launch.installOverlayHooks();
    // The tray item registers the global hot keys itself.
    m_shell = std::make_unique<StatusPopoverController>([this] { requestTermination(); }, HotkeyCenter::shared());
    installSettingsShortcut();
    // A capture killed between writing and publishing leaves its hidden temporary behind, a
    // recording killed while filming its movie. The folders are read on a worker so a slow or
    // remote folder never holds up the first frame; finding them (whether the chosen folder
    // exists, making the Desktop) asks the folders too, so it happens there as well. The Videos
    // folder takes a movie that neither of the others would; the Pictures folder, or else the data
    // folder, a capture whose folder did not answer at a quit.
    // While no other instance runs, the temporaries that hold nothing, made before this one
    // began, are a killed one's and go at once; the others keep their hour.
    QtConcurrent::run([nameTemplate = Preferences::captureNameTemplate(), alone = SingleInstance::aloneSince()] {
        return LeftoverTemporaries::sweep({captureDestinationFolder(), desktopFolder(),
                                           QStandardPaths::writableLocation(QStandardPaths::MoviesLocation),
                                           QStandardPaths::writableLocation(QStandardPaths::PicturesLocation),
                                           QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
                                               + QStringLiteral("/Kestrune")},
                                          nameTemplate, 3600, alone);
    }).then(this, [](const LeftoverTemporaries::Outcome& outcome) {
        for (const QString& recovered : outcome.recovered) {
            log(QStringLiteral("Kestrune recording: recovered ") + QFileInfo(recovered).fileName());
        }
        log(QStringLiteral("Kestrune: removed %1 leftover temporary file(s)").arg(outcome.removed));
    });
    KestrunePlatform::SystemLog::write(
        u"updates", QStringLiteral("automatic checks %1")
                        .arg(updaterController().automaticallyChecksForUpdates() ? QStringLiteral("on")
                                                                                 : QStringLiteral("off")));
    shellSeams().launch.presentOnboardingIfNeeded();
}

namespace {

// Ctrl+comma opens Settings wherever the application has the keyboard; the key press (and its
// repeats while held) is then consumed. Any other combination of Shift, Ctrl, Alt and Super passes through.
class SettingsShortcutMonitor final : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() != QEvent::KeyPress) {
            return QObject::eventFilter(watched, event);
        }
        const auto* key = static_cast<QKeyEvent*>(event);
        const Qt::KeyboardModifiers chordModifiers =
            key->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
        if (chordModifiers != Qt::ControlModifier || key->key() != Qt::Key_Comma) {
            return QObject::eventFilter(watched, event);
        }
        // A held chord repeats its press; Settings opens once, for the first.
        if (!key->isAutoRepeat()) {
            QTimer::singleShot(0, qApp, [] { shellSeams().settings.show(); });
        }
        return true;
    }
};

} // namespace

void AppDelegate::installSettingsShortcut()
{
    m_settingsKeyMonitor = new SettingsShortcutMonitor(this);
    QCoreApplication::instance()->installEventFilter(m_settingsKeyMonitor);
}

void AppDelegate::requestTermination()
{
    if (applicationShouldTerminate() == TerminateReply::now) {
        terminateNow();
    }
}

void AppDelegate::terminateNow()
{
    // A scrolling capture that never gave its escalation back must not leave the whole
    // session's accessibility switched on after we are gone.
    ChromiumEscalationLedger::restoreAll();
    m_terminate();
}

AppDelegate::TerminateReply AppDelegate::applicationShouldTerminate()
{
    if (m_waitingToTerminate) {
        return TerminateReply::later;
    }
    if (!m_quitBegan) {
        m_quitBegan = true;
        CaptureFailure::setQuitting(true);
        emit quitBegan();
    }
    ShellSeams& seams = shellSeams();
    const bool recordingPending = seams.recorder.prepareForQuit();
    const int exportCount = seams.exports.closeAdmission() + seams.exports.openTickets();
    seams.trims.close();
    const int trimCount = seams.trims.running();
    const int writeCount = int(seams.writes.current().size());

    if (recordingPending) {
        log(QStringLiteral("Kestrune: quit waiting for the screen recording to be saved"));
    }
    if (exportCount >= 1) {
        log(QStringLiteral("Kestrune: quit waiting for %1 export(s) still being written").arg(exportCount));
    }
    if (trimCount >= 1) {
        log(QStringLiteral("Kestrune: quit waiting for %1 trim(s) still being written").arg(trimCount));
    }
    if (writeCount >= 1) {
        log(QStringLiteral("Kestrune: quit waiting for %1 file(s) still being saved").arg(writeCount));
    }
    if (!recordingPending && exportCount < 1 && trimCount == 0 && writeCount == 0) {
        return TerminateReply::now;
    }
    m_waitingToTerminate = true;
    // The task runs on its own until it ends the process; its handle is not needed.
    finishQuit(recordingPending, exportCount, trimCount, writeCount);
    return TerminateReply::later;
}

QCoro::Task<bool> AppDelegate::waitWhile(std::function<bool()> condition, std::chrono::nanoseconds limit)
{
    const std::chrono::nanoseconds start = m_clock.now();
    while (condition() && m_clock.now() - start < limit) {
        co_await m_clock.sleep(quitPollInterval);
    }
    co_return condition();
}

int AppDelegate::poolThreadsInSilentFolders() const
{
    const ShellSeams& seams = shellSeams();
    int stuck = 0;
    for (const WritesInFlight::Entry& entry : seams.writes.current()) {
        if (entry.poolThreadsInside > 0 && seams.writes.folderSilent(entry.folder, silentFolderLimit)) {
            stuck += entry.poolThreadsInside;
        }
    }
    return stuck;
}

QCoro::Task<> AppDelegate::waitForWrites()
{
    // A write is waited for while its folder answers. One whose folder has gone silent is filed
    // elsewhere when it can be (a capture, whose file is in hand), waited for while that other
    // folder answers, and told with where it went; any other is left, and the log says where.
    ShellSeams& seams = shellSeams();
    struct Keeping {
        WritesInFlight::Entry entry;
        QFuture<WritesInFlight::Kept> kept;
        bool told = false;
    };
    std::set<QString> silent;
    std::set<QString> left;
    std::set<quint64> asked;
    std::vector<Keeping> keeping;
    const auto tell = [](const Keeping& k) {
        const WritesInFlight::Kept kept = k.kept.result();
        if (kept.path && !kept.elsewhere) {
            log(QStringLiteral("Kestrune: the %1 being saved in %2 reached its folder after all: %3")
                    .arg(k.entry.what, k.entry.folder, *kept.path));
        } else if (kept.path) {
            log(QStringLiteral("Kestrune: quitting without waiting for the %1 being saved in %2: the folder has not "
                               "answered for %3s; the %1 was saved to %4 instead")
                    .arg(k.entry.what, k.entry.folder)
                    .arg(silentFolderLimit.count())
                    .arg(*kept.path));
        } else {
            log(QStringLiteral("Kestrune: quitting without waiting for the %1 being saved in %2: the folder has not "
                               "answered for %3s, and no other folder took it (%4); what reached it is there under "
                               "a hidden .kestrune- name, which the next start removes")
                    .arg(k.entry.what, k.entry.folder)
                    .arg(silentFolderLimit.count())
                    .arg(kept.failure));
        }
    };
    const auto writing = [&] {
        bool waiting = false;
        for (const WritesInFlight::Entry& entry : seams.writes.current()) {
            if (asked.contains(entry.id)) {
                continue;
            }
            if (!silent.contains(entry.folder)) {
                if (!seams.writes.folderSilent(entry.folder, silentFolderLimit)) {
                    waiting = true;
                    continue;
                }
                silent.insert(entry.folder);
            }
            if (entry.keepable) {
                // Its file is still being made when it offers no keeper yet: that is progress. The
                // copy it starts counts itself from the next look on.
                if (auto kept = seams.writes.keepElsewhere(entry.id)) {
                    asked.insert(entry.id);
                    keeping.push_back({entry, std::move(*kept)});
                }
                waiting = true;
                continue;
            }
            if (left.insert(entry.folder).second) {
                log(QStringLiteral("Kestrune: quitting without waiting for the %1 being saved in %2: the folder has "
                                   "not answered for %3s; what reached it is there under a hidden .kestrune- name, "
                                   "which the next start removes")
                        .arg(entry.what, entry.folder)
                        .arg(silentFolderLimit.count()));
            }
        }
        // A copy being filed elsewhere counts itself as a write in its own folder, above; it is
        // told once it has ended.
        for (Keeping& k : keeping) {
            if (!k.told && k.kept.isFinished()) {
                k.told = true;
                tell(k);
            }
        }
        return waiting;
    };
    if (co_await waitWhile(writing, writeWaitLimit)) {
        log(QStringLiteral("Kestrune: quitting with %1 file(s) still being saved after %2s")
                .arg(seams.writes.current().size())
                .arg(writeWaitLimit.count()));
    }
}

QCoro::Task<> AppDelegate::finishQuit(bool recordingPending, int exportCount, int trimCount, int writeCount)
{
    ShellSeams& seams = shellSeams();
    if (recordingPending) {
        std::optional<QString> unanswered;
        const auto saving = [&seams, &unanswered] {
            if (!seams.recorder.sessionBusy()) {
                return false;
            }
            unanswered = seams.recorder.movieInASilentFolder(silentFolderLimit);
            return !unanswered;
        };
        if (co_await waitWhile(saving, recordingWaitLimit)) {
            log(QStringLiteral("Kestrune: quitting with the screen recording unsettled after %1s")
                    .arg(double(recordingWaitLimit.count()), 0, 'f', 0));
        } else if (unanswered) {
            const QFileInfo movie(*unanswered);
            log(QStringLiteral("Kestrune: quitting without waiting for the screen recording: its folder %1 has not "
                               "answered for %2s; what was filmed is in %3 there as far as the folder took it, and "
                               "the next start recovers it if the folder answers again")
                    .arg(movie.absolutePath())
                    .arg(silentFolderLimit.count())
                    .arg(movie.fileName()));
        }
    }
    if (exportCount >= 1) {
        const auto unfinished = [&seams] { return seams.exports.openTickets() + seams.exports.inFlight(); };
        // An export whose folder has stopped answering is not waited for here: the wait for writes
        // below keeps its picture elsewhere.
        const auto silentExports = [&seams] {
            int silent = 0;
            for (const WritesInFlight::Entry& entry : seams.writes.current()) {
                if (entry.what == u"export" && seams.writes.folderSilent(entry.folder, silentFolderLimit)) {
                    ++silent;
                }
            }
            return silent;
        };
        if (co_await waitWhile([&] { return unfinished() > silentExports(); }, exportWaitLimit)) {
            log(QStringLiteral("Kestrune: quitting with %1 export(s) unfinished after %2s")
                    .arg(unfinished())
                    .arg(double(exportWaitLimit.count()), 0, 'f', 0));
        }
    }
    if (trimCount >= 1) {
        const auto trimsRemain = [&seams] { return seams.trims.running() > 0; };
        if (co_await waitWhile(trimsRemain, trimWaitLimit)) {
            log(QStringLiteral("Kestrune: quitting with %1 trim(s) unfinished after %2s; cancelling them, the "
                               "recordings stay as they were")
                    .arg(seams.trims.running())
                    .arg(double(trimWaitLimit.count()), 0, 'f', 1));
            seams.trims.cancelAll();
            if (co_await waitWhile(trimsRemain, cancelledTrimWaitLimit)) {
                log(QStringLiteral("Kestrune: quitting with %1 cancelled trim(s) still ending after %2s")
                        .arg(seams.trims.running())
                        .arg(double(cancelledTrimWaitLimit.count()), 0, 'f', 0));
            }
        }
    }
    // Exports past their own wait are still writes under way, and are waited for here too.
    if (writeCount >= 1 || !seams.writes.current().empty()) {
        co_await waitForWrites();
    }
    terminateNow();
}

} // namespace Kestrune
