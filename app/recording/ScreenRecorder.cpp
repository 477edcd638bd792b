/*
 * Takes one screen recording from its start to a filed movie or GIF. The path runs from start
 * through startup and startStream into filming, then from stop through stopTask and finish to
 * publishMovie, or to convertToGIF and publishGIF, and a filed recording ends in completeFiling
 * and tearDown. The recorder's state is changed on the main thread, while work that may block goes
 * to the pool and is awaited by coroutines. A start raises a generation number that callbacks and
 * coroutines compare after a wait, so leftovers of an older recording leave a newer one alone. The
 * session's phase decides which calls are accepted.
 */
#include "app/recording/ScreenRecorder.h"

#include "app/capture/CaptureFailure.h"
#include "app/capture/CaptureGate.h"
#include "app/capture/CaptureHistory.h"
#include "app/common/FolderLook.h"
#include "app/common/MainThread.h"
#include "app/common/Preferences.h"
#include "app/delivery/LeftoverTemporaries.h"
#include "app/recording/ConversionProgressGate.h"
#include "app/recording/RecordingHUDPanel.h"
#include "app/recording/TrimWindowController.h"
#include "app/recording/X11RecordingStream.h"
#include "kit/media/RecordingName.h"
#include "platform/log/SystemLog.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QMutex>
#include <QElapsedTimer>
#include <QFutureWatcher>
#include <QPointer>
#include <QPromise>
#include <QStandardPaths>
#include <QThread>
#include <QUuid>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroSignal>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>
#include <utility>

namespace Kestrune {

namespace {

using KestruneKit::RecordingAudioSource;
using Session = KestruneKit::RecordingSession;

// Called from pool work (file, moveElseCopy) as well as from the main thread, so it must not touch
// the recorder's state.
void log(const QString& message)
{
    KestrunePlatform::SystemLog::write(u"recording", message);
}

// Failure reasons are kept in lower case so that they fit after a colon; this makes one fit to
// open a sentence, so "the folder is gone" becomes "The folder is gone". The empty test comes
// first because at(0) needs a character to read.
QString capitalised(const QString& text)
{
    return text.isEmpty() ? text : text.at(0).toUpper() + text.mid(1);
}

// An error as a value, for log lines.
QString plain(const CaptureDelivery::FileError& error)
{
    return QStringLiteral("FileError(%1 %2: %3)")
        .arg(error.domain == CaptureDelivery::FileError::Domain::posix ? QStringLiteral("posix") : QStringLiteral("file"))
        .arg(error.code)
        .arg(error.description);
}

QString plain(const KestruneKit::VideoFileWriter::Failure& failure)
{
    using Kind = KestruneKit::VideoFileWriter::Failure::Kind;
    // The last kind breaks out to the return under the switch, so there is a value on every path
    // without a default case, and a compiler can still warn when a kind is added and not handled.
    // The same shape is used by the other switches over failure kinds.
    switch (failure.kind) {
    case Kind::folderMissing:
        return QStringLiteral("folderMissing(%1)").arg(failure.text);
    case Kind::invalidGeometry:
        return QStringLiteral("invalidGeometry(%1)").arg(failure.text);
    case Kind::writer:
        return QStringLiteral("writer(%1)").arg(failure.text);
    case Kind::alreadyDone:
        break;
    }
    return QStringLiteral("alreadyDone");
}

QString plain(const KestruneKit::AudioMixPass::Failure& failure)
{
    using Kind = KestruneKit::AudioMixPass::Failure::Kind;
    switch (failure.kind()) {
    case Kind::reader:
        return QStringLiteral("reader(%1)").arg(failure.message());
    case Kind::writer:
        return QStringLiteral("writer(%1)").arg(failure.message());
    case Kind::nothingToMix:
        return QStringLiteral("nothingToMix");
    case Kind::cancelled:
        break;
    }
    return QStringLiteral("cancelled");
}

QString plain(const KestruneKit::GIFConversionError& error)
{
    // Indexed by the integer value of the kind, so the names must keep the order and the number of
    // the enum's values; a kind added there needs its name here, or the index runs past the end.
    static const char* const kinds[] = {"writer", "reader", "noFrames", "rateRefused", "cancelled"};
    const QString kind = QLatin1String(kinds[static_cast<int>(error.kind)]);
    return error.text.isEmpty() ? kind : QStringLiteral("%1(%2)").arg(kind, error.text);
}

QString plain(const RecordingStreamError& error)
{
    // Also indexed by the enum's value: audioStartFailed is the fourth kind in
    // RecordingStreamError, has the value 3 and picks the fourth name. Reordering either list
    // alone would log the wrong reason.
    static const char* const kinds[] = {"displayGone", "windowGone", "contentUnavailable",
                                        "audioStartFailed", "screenFailed", "audioFailed"};
    return QStringLiteral("%1(%2)").arg(QLatin1String(kinds[static_cast<int>(error.kind)]), error.description);
}

// Waits for `future` at most `limit`; none when it has not finished by then. Woken by the end of
// the work or by the limit, whichever comes first; nothing of the wait outlives it.
template <typename T>
QCoro::Task<std::optional<T>> within(QFuture<T> future, std::chrono::milliseconds limit)
{
    if (!future.isFinished()) {
        // A future that ends before the watcher is set still reports its end to it, and only
        // through the event loop, so the end cannot slip by before the wait begins.
        QFutureWatcher<T> watcher;
        watcher.setFuture(future);
        co_await qCoro(&watcher, &QFutureWatcherBase::finished, limit);
    }
    // Asks the future itself instead of judging by how the wait ended, so work that finishes
    // together with the limit still counts as an answer. Running out of time does not stop the
    // work: it goes on in the pool, and the caller must deal with whatever it still brings.
    if (!future.isFinished()) {
        co_return std::nullopt;
    }
    co_return future.result();
}

// Finishes the start-up's promise however the start-up ends, so a stop waiting for it goes on.
struct Settle {
    std::shared_ptr<QPromise<void>> promise;
    ~Settle() { promise->finish(); }
};

// What the start learns of its folders on the pool: which folder is the chosen one, whether each
// takes a file, and how the alerts name each (naming resolves links, which asks the folder too).
struct FolderAnswers {
    QString chosenFolder;
    QString chosenPhrase;
    // A value here is the refusal of the write; none means the folder takes files. The same holds
    // for the Desktop's field below.
    std::optional<CaptureDelivery::FileError> chosen;
    QString desktopPhrase;
    // Filled in only when the chosen folder refused, so an empty field means either that the
    // Desktop takes files or that it was never asked. The start-up therefore reads it only after
    // it has seen a refusal in `chosen`.
    std::optional<CaptureDelivery::FileError> desktop;
};

// Compares with links resolved, so a chosen folder that is a link to the Desktop counts as the
// Desktop. A path that does not exist resolves to an empty string; without the first test two
// missing folders would pass for the same one. It asks the file system, so it belongs on the pool.
bool sameFolder(const QString& a, const QString& b)
{
    const QString left = QFileInfo(a).canonicalFilePath();
    return !left.isEmpty() && left == QFileInfo(b).canonicalFilePath();
}

// A panel goes with the event loop's next turn; one still held when the application has gone
// (the shared recorder at exit) is left to the process's end.
void deletePanel(RecordingHUDPanel* panel)
{
    // Serves as the deleter of the shared pointer. The deletion is deferred so that a callback of
    // the panel, such as its stop request, can run to its end even when it leads to the last
    // holder letting go.
    if (panel != nullptr && QCoreApplication::instance() != nullptr) {
        panel->deleteLater();
    }
}

// One hold for the whole process, built on first use. It is read from pool threads without a lock,
// so it has to be set before a recording is running.
std::function<void(const QString&)>& stageHold()
{
    static std::function<void(const QString&)> hold;
    return hold;
}

// Does nothing while no hold is set. The calls sit in work handed to the pool, so a hold that
// blocks pauses the named step, such as "finishing" or "copying", and leaves the interface
// running.
void holdAt(const QString& stage)
{
    if (const auto& hold = stageHold()) {
        hold(stage);
    }
}

// A writer's last holder may be the interface thread (the tear-down, a finished task's frame),
// and letting a writer go waits for its encoder; the interface never waits on a file system.
void disposeWriter(KestruneKit::VideoFileWriter* writer)
{
    // On the main thread the raw pointer passes to a thread of its own, which is then its sole
    // owner. On another thread, or when no application object exists, waiting does no harm to the
    // interface and the writer is deleted in place.
    if (QCoreApplication::instance() != nullptr && QThread::currentThread() == QCoreApplication::instance()->thread()) {
        std::thread([writer] { delete writer; }).detach();
        return;
    }
    delete writer;
}

// The name a recording's mixed movie takes beside it: the recording's own identifier, so that a
// start-up sweep knows which recording it was made from.
QString mixName(const QString& movie)
{
    // Must match the prefix that startup gives the hidden movie. ".kestrune-recording-AB12.mov"
    // has the base name ".kestrune-recording-AB12", which leaves "AB12" and gives
    // ".kestrune-mix-AB12.mov". A movie with another kind of name gets a fresh identifier.
    static const QString prefix = QStringLiteral(".kestrune-recording-");
    const QString base = QFileInfo(movie).completeBaseName();
    const QString id = base.startsWith(prefix) ? base.mid(prefix.size())
                                               : QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    return QStringLiteral(".kestrune-mix-") + id + QStringLiteral(".mov");
}

// Marks a finished file in use (as the movie writer marks its movie), so that a start-up sweep
// of another instance leaves it alone; none when it cannot be opened or marked. While its recording
// still exists no sweep takes the file for itself, so the mark is never waited for.
std::shared_ptr<KestrunePlatform::Descriptor> holdInUse(const QString& file)
{
    auto hold = std::make_shared<KestrunePlatform::Descriptor>(
        ::open(QFile::encodeName(file).constData(), O_RDONLY | O_CLOEXEC));
    // The mark is a shared flock, which lasts as long as the opened file stays open, so the caller
    // must keep the returned pointer for as long as the file is to be left alone. LOCK_NB turns a
    // conflicting lock into a null result instead of a wait, and O_CLOEXEC keeps a started program
    // from inheriting the descriptor and prolonging the mark.
    if (!*hold || ::flock(hold->get(), LOCK_SH | LOCK_NB) != 0) {
        return nullptr;
    }
    return hold;
}

} // namespace

void ScreenRecorder::setStageHold(std::function<void(const QString& stage)> hold)
{
    stageHold() = std::move(hold);
}

ScreenRecorder::Services ScreenRecorder::Services::system()
{
    Services services;
    // The result is moved into a shared pointer to the base type because the recorder and its pool
    // tasks hold the stream together: a start or stop still running on a worker keeps it alive
    // after the recorder has let go of it.
    services.makeStream = [](const RecordingPlan& plan, const QList<CapturableDisplay>& displays, int rate,
                             bool capturesAudio) -> std::expected<std::shared_ptr<RecordingStream>, RecordingStreamError> {
        auto made = X11RecordingStream::make(plan, displays, rate, capturesAudio);
        if (!made) {
            return std::unexpected(made.error());
        }
        return std::shared_ptr<RecordingStream>(std::move(*made));
    };
    // Answers at once without asking anything, so with these services it is the list of devices
    // that decides whether joinMicrophone finds an input.
    services.microphoneStatus = [] { return MicrophoneAuthorization::authorized; };
    services.discoverMicrophones = [] { return MicrophoneDevice::discover(); };
    services.makeFeed = [](const QString& deviceID) { return std::make_shared<PulseMicrophoneFeed>(deviceID); };
    // X11 has no notion of a frontmost application that the recorder could name reliably; the
    // window recording passes the filmed window's application itself.
    services.frontmostAppName = [] { return std::optional<QString>(); };
    return services;
}

// The context object has two uses. It receives posted calls and timer ticks, which Qt drops once
// it is destroyed, and the coroutines keep a QPointer to it, named `alive`, to learn after a wait
// whether the recorder still exists. Its thread is the one posted work runs on, so the recorder
// must be constructed on the main thread.
ScreenRecorder::ScreenRecorder()
    : startedAt(QDateTime::currentDateTime())
    , m_context(std::make_unique<QObject>())
{
    // The event loop's last pass after the quit deletes what is let go here.
    if (QCoreApplication* app = QCoreApplication::instance()) {
        QObject::connect(app, &QCoreApplication::aboutToQuit, m_context.get(), [this] { closeReceipts(); });
    }
}

ScreenRecorder::~ScreenRecorder()
{
    closeReceipts();
}

ScreenRecorder& ScreenRecorder::shared()
{
    // Never destroyed: the recorder holds widgets (the plate, receipts), and a process that ends
    // by exit() from inside the event loop (Qt's answer to a lost X server) runs the destructors
    // of statics while the application object still stands, after Qt's own statics are gone, so
    // deleting a widget there crashes. The process's end takes them.
    static ScreenRecorder* const recorder = new ScreenRecorder;
    return *recorder;
}

RecordingActivity ScreenRecorder::activity() const
{
    const Session::Phase& phase = session.phase();
    // Starting counts as recording, so a quit during the start-up goes through stop like one
    // during filming.
    if (std::holds_alternative<Session::Starting>(phase) || std::holds_alternative<Session::Recording>(phase)) {
        return RecordingActivity::recording;
    }
    // This phase outlasts the conversion. Between the reset of conversionTask and the filing of
    // the result the session is still Converting, but the answer here is already saving, so a
    // cancel that comes then is refused.
    if (std::holds_alternative<Session::Converting>(phase)) {
        // A cancelled conversion is still ending: the movie is being saved.
        return conversionTask && !conversionCancelled ? RecordingActivity::converting : RecordingActivity::saving;
    }
    if (std::holds_alternative<Session::Stopping>(phase)) {
        return RecordingActivity::saving;
    }
    return RecordingActivity::idle;
}

// Precondition: the caller has already claimed the capture gate, since it is only noted here and
// not taken. The new number makes callbacks and coroutines that carry an older one stale.
int ScreenRecorder::acceptStart()
{
    requireMainThread("the screen recorder is used on the main thread only");
    // The start goes ahead with the caller's claim.
    holdsGate = true;
    return ++generation;
}

void ScreenRecorder::post(std::function<void()> work)
{
    // Queued even when the caller is on the main thread, so the work runs on a later turn of the
    // event loop and never inside the writer's or a sound's callback. Work still queued when the
    // context is destroyed is dropped, which is why posted lambdas may use `this` without a check
    // of their own.
    QMetaObject::invokeMethod(m_context.get(), std::move(work), Qt::QueuedConnection);
}

void ScreenRecorder::notify()
{
    if (onStateChange) {
        onStateChange();
    }
}

QString ScreenRecorder::desktop() const
{
    // Only the name: the folder is made where a file is about to go there, on the pool, since
    // making it looks into the file system, which must never hold the interface.
    return desktopOverride.value_or(QStandardPaths::writableLocation(QStandardPaths::DesktopLocation));
}

void ScreenRecorder::applySoundState()
{
    // Nothing watches `audio`, so this has to be called after each change to it. Without a plate
    // there is nothing to show, and the state simply stays in the field.
    if (!hud) {
        return;
    }
    RecordingAudioSources dimmed;
    for (const RecordingAudioSource source : audio.dimmedSources()) {
        dimmed.bits |= source == RecordingAudioSource::microphone ? RecordingAudioSources::microphone
                                                                  : RecordingAudioSources::computerAudio;
    }
    // The plate tells as soon as it is known what the receipt will say of the sound.
    const std::optional<QString> note = noSoundNote(audio);
    // Compared first so that the plate is redrawn only when the dimming or the note has changed.
    if (hud->plate()->dimmed != dimmed || hud->plate()->soundNote != note) {
        hud->plate()->dimmed = dimmed;
        hud->plate()->soundNote = note;
        hud->plate()->refresh();
    }
}

QString ScreenRecorder::outputLogText(RecordingOutput output)
{
    return output.kind == RecordingOutput::Kind::movie ? QStringLiteral("for a movie")
                                                       : QStringLiteral("for a GIF at %1 fps").arg(output.framesPerSecond);
}

QString ScreenRecorder::audioPlanLogText(const RecordingAudioPlan& plan)
{
    // Both sounds on the default microphone, kept apart, give "microphone Default and computer
    // audio, separate tracks". The remark about tracks is added for two parts only, since a single
    // sound has nothing to mix, and an empty plan gives "off".
    QStringList parts;
    if (plan.microphone) {
        parts.append(QStringLiteral("microphone ") + plan.microphoneID.value_or(QStringLiteral("Default")));
    }
    if (plan.computer) {
        parts.append(QStringLiteral("computer audio"));
    }
    if (parts.isEmpty()) {
        return QStringLiteral("off");
    }
    QString text = parts.join(QStringLiteral(" and "));
    if (parts.size() == 2) {
        text += plan.keepsTracksSeparate ? QStringLiteral(", separate tracks") : QStringLiteral(", mixed after the stop");
    }
    return text;
}

QString ScreenRecorder::phaseText(const Session::Phase& phase)
{
    // The branch is chosen at compile time because the alternatives differ in their fields:
    // `since`, `fraction`, `url` and `reason` exist in one phase each, and an ordinary if would
    // not compile for the others.
    return std::visit(
        [](const auto& p) -> QString {
            using P = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<P, Session::Idle>) {
                return QStringLiteral("idle");
            } else if constexpr (std::is_same_v<P, Session::Starting>) {
                return QStringLiteral("starting");
            } else if constexpr (std::is_same_v<P, Session::Recording>) {
                return QStringLiteral("recording(%1)").arg(p.since.toString(Qt::ISODateWithMs));
            } else if constexpr (std::is_same_v<P, Session::Stopping>) {
                return QStringLiteral("stopping");
            } else if constexpr (std::is_same_v<P, Session::Converting>) {
                return QStringLiteral("converting(%1)").arg(p.fraction);
            } else if constexpr (std::is_same_v<P, Session::Finished>) {
                return QStringLiteral("finished(%1)").arg(p.url.toString());
            } else if constexpr (std::is_same_v<P, Session::Failed>) {
                return QStringLiteral("failed(%1)").arg(p.reason);
            } else {
                return QStringLiteral("empty");
            }
        },
        phase);
}

// The wording for the user, written to stand after a colon or to be capitalised into a sentence;
// `plain` gives the shorter form for the log. Both have to be extended when a kind is added.
QString ScreenRecorder::writerFailureReason(const Writer::Failure& failure)
{
    using Kind = Writer::Failure::Kind;
    switch (failure.kind) {
    case Kind::folderMissing:
        return QStringLiteral("the folder %1 is gone").arg(failure.text);
    case Kind::invalidGeometry:
        return QStringLiteral("the movie size was refused: ") + failure.text;
    case Kind::writer:
        return QStringLiteral("the movie writer reported: ") + failure.text;
    case Kind::alreadyDone:
        break;
    }
    return QStringLiteral("the movie was already finished");
}

// The text becomes the note shown after the movie with both tracks has been filed. A mix stopped
// by a quit returns before it gets here, so the user is not told of it.
QString ScreenRecorder::mixFailureReason(const KestruneKit::AudioMixPass::Failure& failure)
{
    using Kind = KestruneKit::AudioMixPass::Failure::Kind;
    switch (failure.kind()) {
    case Kind::reader:
        return QStringLiteral("the movie could not be read: ") + failure.message();
    case Kind::writer:
        return QStringLiteral("the mixed movie could not be written: ") + failure.message();
    case Kind::nothingToMix:
        return QStringLiteral("the movie had only one sound track");
    case Kind::cancelled:
        break;
    }
    return QStringLiteral("the mix was cancelled");
}

// The wording for a cancelled GIF is used as well: after a cancel by the user the movie is saved
// and this text explains why no GIF was made. When quitting, the caller leaves the note out.
QString ScreenRecorder::gifFailureReason(const KestruneKit::GIFConversionError& error)
{
    using Kind = KestruneKit::GIFConversionError::Kind;
    switch (error.kind) {
    case Kind::writer:
        return QStringLiteral("the GIF could not be written: ") + error.text;
    case Kind::reader:
        return QStringLiteral("the movie could not be read: ") + error.text;
    case Kind::noFrames:
        return QStringLiteral("the movie had no frames to make a GIF from");
    case Kind::rateRefused:
        return QStringLiteral("the GIF frame rate was refused");
    case Kind::cancelled:
        break;
    }
    return QStringLiteral("the GIF was cancelled");
}

std::optional<QString> ScreenRecorder::noSoundNote(const RecordingAudioState& audio)
{
    using Kind = RecordingSourceState::Kind;
    // A source that is still starting counts as delivering, so the plate does not announce missing
    // sound while a server is being waited for. A stop while filming turns such a source into
    // unavailable, and the note can then appear.
    const auto delivered = [](const RecordingSourceState& s) {
        return s.kind == Kind::ended || s.kind == Kind::starting || s.kind == Kind::live || s.kind == Kind::silent;
    };
    // A refused microphone beside live computer sound gives no note, since the movie has sound. A
    // refused microphone with the computer's sound off gives "NO SOUND". Both sources off gives
    // none, because silence was asked for.
    if (delivered(audio.microphone) || delivered(audio.computer)
        || (audio.microphone.kind == Kind::off && audio.computer.kind == Kind::off)) {
        return std::nullopt;
    }
    return QStringLiteral("NO SOUND");
}

// The start.

bool ScreenRecorder::start(const RecordingPlan& plan, const QList<CapturableDisplay>& displays, RecordingOutput newOutput,
                           std::optional<QString> appName, FolderOverrides overrides)
{
    // Clears what the last recording left, puts up the plate and launches startup. True means that
    // the recording was accepted, not that it is filming: a later failure reaches the user through
    // startupFailed.
    requireMainThread("the screen recorder is used on the main thread only");
    // Refused before acceptStart, so neither the generation nor the running recording is touched,
    // and the claim on the capture gate stays with the caller.
    if (session.isBusy()) {
        log(QStringLiteral("start refused, a recording is live"));
        return false;
    }
    const int g = acceptStart();
    session = Session();
    session.begin();
    startedAt = QDateTime::currentDateTime();
    lastPublished.reset();
    streamFailure.reset();
    output = newOutput;
    scale = plan.scale;
    nameApp = appName ? appName : services.frontmostAppName();
    filmedPixelSize = {plan.pixelWidth, plan.pixelHeight};
    // These are read as signs of work under way by activity, cancel and prepareForQuit, so values
    // left from the last recording would misreport this one.
    conversionTask.reset();
    mixTask.reset();
    conversionCancelled = false;
    quitRequested = false;
    const bool movie = output.kind == RecordingOutput::Kind::movie;
    // A GIF gets the silent plan, so the writer is made without sound tracks and the steps for the
    // microphone and the computer's sound are passed over with no test for GIFs of their own.
    audioPlan = movie ? RecordingAudioPlan::fromPreferences() : RecordingAudioPlan::silent();
    audio = RecordingAudioState::initial(audioPlan);
    microphone.reset();
    notify();
    applySoundState();
    log(QStringLiteral("starting %1x%2 at %3 fps, %4, %5")
            .arg(plan.pixelWidth)
            .arg(plan.pixelHeight)
            .arg(framesPerSecond)
            .arg(RecordingPlan::logText(plan.subject), outputLogText(output)));
    log(movie ? QStringLiteral("sound ") + audioPlanLogText(audioPlan)
              : QStringLiteral("a GIF hears nothing, no microphone and no audio stream"));

    RecordingAudioSources sources;
    sources.bits = (audioPlan.microphone ? RecordingAudioSources::microphone : 0)
                   | (audioPlan.computer ? RecordingAudioSources::computerAudio : 0);
    hud = std::shared_ptr<RecordingHUDPanel>(
        new RecordingHUDPanel(movie ? QStringLiteral("RECORDING") : QStringLiteral("RECORDING GIF"), sources, plan.frame),
        deletePanel);
    const QPointer<QObject> alive(m_context.get());
    hud->onStopRequest = [this, alive] {
        if (alive) {
            stop(QStringLiteral("plate"));
        }
    };
    // The cancel carries this recording's number because a plate stays on screen as a receipt
    // after its recording; without it a late click there could end the conversion of the next
    // recording.
    hud->onCancelRequest = [this, alive, g] {
        if (alive) {
            cancel(QStringLiteral("plate"), g);
        }
    };
    hud->show();
    log(QStringLiteral("HUD up"));

    // Emptied before startup is called, since that coroutine begins at once and fills these fields
    // again. Parts still held by an earlier finish stay alive through its own copies.
    rescuedFrom.reset();
    chosenFolderResolved.reset();
    folder.reset();
    writer.reset();
    sink.reset();
    stream.reset();
    auto settled = std::make_shared<QPromise<void>>();
    settled->start();
    // The future is stored before the start-up begins, so that a stop that comes at the
    // coroutine's first wait already finds something to wait for.
    startupTask = settled->future();
    // The returned task is dropped on purpose: the coroutine runs on by itself and reports through
    // the promise. Its parameters are taken by value because the caller's references end with this
    // call, long before the first wait is over.
    startup(plan, displays, g, std::move(overrides), std::move(settled));
    return true;
}

void ScreenRecorder::recordWithoutMicrophone(const QString& reason)
{
    log(QStringLiteral("recording without the microphone, ") + reason);
    audio.microphone = RecordingSourceState::unavailable(reason);
    applySoundState();
}

QCoro::Task<> ScreenRecorder::joinMicrophone(int g, std::shared_ptr<QPromise<bool>> answered)
{
    // Answers on every way out of the coroutine, whether the microphone joined, was left out or
    // the recording ended, so the start-up's short wait ends as soon as the matter is settled. The
    // result is always true; what startup looks at is whether it came in time.
    struct Told {
        std::shared_ptr<QPromise<bool>> promise;
        ~Told()
        {
            promise->addResult(true);
            promise->finish();
        }
    } const told{std::move(answered)};
    const QPointer<QObject> alive(m_context.get());
    // Asked after each wait, and after `alive`, since it reads members through `this`. Starting
    // and Recording both qualify because the microphone may join before or after the first
    // pictures.
    const auto filming = [this, g] {
        return generation == g
            && (std::holds_alternative<Session::Starting>(session.phase())
                || std::holds_alternative<Session::Recording>(session.phase()));
    };
    const MicrophoneAuthorization status = services.microphoneStatus();
    const std::optional<QString> chosenID = audioPlan.microphoneID;
    std::optional<MicrophoneDevice> device;
    // Goes round until a device is settled or the recording ends. There is no limit on the rounds,
    // because startup waits only microphoneLimit for the answer and then films without it.
    while (!device) {
        QFuture<MicrophoneDiscovery> discovering = QtConcurrent::run(services.discoverMicrophones);
        const MicrophoneDiscovery devices = co_await discovering;
        if (!alive || !filming()) {
            co_return;
        }
        // A server that does not answer has not said that the chosen microphone is gone, nor
        // which one is its default: the recording neither falls back nor gives up, it asks again.
        const bool unsure = status == MicrophoneAuthorization::authorized && devices.stale
            && (chosenID ? !MicrophoneDevice::lookup(*chosenID, devices) : !devices.defaultInput);
        // With a stale list, a chosen microphone that is still in it is enough to go on, and with
        // none chosen a known default input is. A list that is not stale is taken at its word,
        // even when it lacks the chosen one.
        if (!unsure) {
            // Despite its name this call returns the device to record from when it succeeds; the
            // refusal is its error. The device can differ from the chosen one, which is why the
            // identifiers are compared below.
            const auto chosen = MicrophoneCapture::authorizationRefusal(chosenID, status, devices);
            if (!chosen) {
                leaveOutMicrophone(chosen.error().reason, false);
                co_return;
            }
            device = *chosen;
            if (chosenID && device->id != *chosenID) {
                log(QStringLiteral("the chosen microphone %1 is not listed, recording the default input").arg(*chosenID));
            }
            break;
        }
        QTimer pause;
        pause.setSingleShot(true);
        pause.start(500);
        co_await qCoro(&pause, &QTimer::timeout);
        if (!alive || !filming()) {
            co_return;
        }
    }

    const auto capture = MicrophoneCapture::create(services.makeFeed(device->id), writer,
                                                   [this, g](const MicrophoneCapture::Event& event) {
                                                       post([this, g, event] { microphoneEvent(event, g); });
                                                   });
    // Held from here, so that a stop (or a failed start) closes it, which also ends a start still
    // waiting for its server.
    microphone = capture;
    // Starting may wait for the sound server, so it runs on the pool. The lambda holds its own
    // reference to the capture, which therefore outlives a tear-down that happens during the wait.
    QFuture<std::expected<void, MicrophoneRefusal>> starting =
        QtConcurrent::run([capture]() -> std::expected<void, MicrophoneRefusal> { return capture->start(); });
    const auto started = co_await starting;
    if (!alive) {
        co_return;
    }
    // The recording ended while the microphone was opening. Whoever ended it may already have
    // stopped the same capture, so its stop has to accept a second call; this one covers a start
    // that got through afterwards.
    if (!filming()) {
        (void)QtConcurrent::run([capture] { capture->stop(); });
        co_return;
    }
    if (!started) {
        leaveOutMicrophone(started.error().reason, true);
        co_return;
    }
    const std::optional<double> filmed = sink ? sink->filmedSeconds() : std::nullopt;
    log(filmed ? QStringLiteral("microphone open after %1 s of filming, joining the recording").arg(*filmed, 0, 'f', 1)
               : QStringLiteral("microphone open"));
    // Only a source still starting becomes live. An event handled during the wait may have moved
    // the state on, for instance to ended, and must not be overwritten.
    if (audio.microphone.kind == RecordingSourceState::Kind::starting) {
        audio.microphone = RecordingSourceState::live();
        applySoundState();
    }
}

void ScreenRecorder::leaveOutMicrophone(const QString& reason, bool opened)
{
    // Tells the writer to expect nothing more from the microphone. The answer silenceToTheStop
    // means that the movie keeps the track and fills it with silence; otherwise the track is left
    // out. The source ends as unavailable in both cases, and the difference shows in the log.
    const bool kept = writer && writer->endAudio(RecordingAudioSource::microphone) == Writer::AudioEnd::silenceToTheStop;
    // False when no device was settled, so that no capture of this attempt has been stored in the
    // member.
    if (opened) {
        microphone.reset();
    }
    if (kept) {
        log(QStringLiteral("the microphone never joined (%1); its track is silence").arg(reason));
        audio.microphone = RecordingSourceState::unavailable(reason);
        applySoundState();
        return;
    }
    recordWithoutMicrophone(reason);
}

QCoro::Task<> ScreenRecorder::startup(RecordingPlan plan, QList<CapturableDisplay> displays, int g,
                                      FolderOverrides overrides, std::shared_ptr<QPromise<void>> settled)
{
    // The first local of the coroutine, so it is destroyed after the other locals on each way out.
    // The stop therefore goes on only when the start-up is done with the parts it was installing.
    const Settle settle{std::move(settled)};
    const QPointer<QObject> alive(m_context.get());
    // A stop during the start-up changes the phase, a newer recording changes the generation, and
    // either ends the start-up at its next check. `alive` has to be tested before it, since the
    // lambda reads members through `this`.
    const auto stillStarting = [this, g] { return generation == g && std::holds_alternative<Session::Starting>(session.phase()); };

    // 1. The folders: the chosen one, else the Desktop. Only their names here: even which folder
    // is the chosen one is asked on the pool (whether the one chosen in Settings is still there,
    // making the Desktop), as is how to name it, since any of these may wait on a folder that has
    // stopped answering, and the interface thread never waits on a file system.
    const QString desk = overrides.desktop.value_or(desktop());
    // Shared with the worker, which notes each folder before touching it. When the limit passes,
    // the note names the folder that is holding things up, as the worker's own answers do not
    // exist yet.
    const auto asked = std::make_shared<FolderLook::Asked>();
    // Temporaries never stand in a co_await expression: the compiler mishandles their lifetime.
    QFuture<FolderAnswers> probing = QtConcurrent::run([chosenOverride = overrides.chosen, desk, asked] {
        FolderAnswers found;
        if (chosenOverride) {
            found.chosenFolder = *chosenOverride;
        } else {
            // Noted before the next call, which looks at the stored folder and may hang there;
            // noted afterwards, the alert could name the wrong place. With nothing stored the
            // Desktop stands in.
            asked->set(Preferences::storedCaptureDirectory().value_or(desk));
            const std::optional<QString> stored = Preferences::captureDirectory();
            asked->set(stored.value_or(desk));
            found.chosenFolder = stored ? *stored : desktopFolder();
        }
        asked->set(found.chosenFolder);
        found.chosen = CaptureDelivery::probeWritable(found.chosenFolder);
        found.chosenPhrase = folderPhrase(found.chosenFolder);
        // The Desktop is made and probed only when the chosen folder has refused, so an ordinary
        // start never waits for it.
        if (found.chosen) {
            asked->set(desk);
            QDir().mkpath(desk);
            found.desktop = CaptureDelivery::probeWritable(desk);
            found.desktopPhrase = folderPhrase(desk);
        }
        return found;
    });
    auto probed = within(probing, services.foldersLimit);
    const auto answers = co_await probed;
    if (!alive) {
        co_return;
    }
    if (!stillStarting()) {
        log(QStringLiteral("the folders answered after the recording ended, nothing installed"));
        co_return;
    }
    // The probe may still be running on the pool. It works on copies and on the shared note, so an
    // answer that comes later reaches nothing of the recorder.
    if (!answers) {
        startupFailed(QStringLiteral("the recording could not be written to %1: the folder did not answer")
                          .arg(folderPhraseByName(asked->get(), desk)),
                      g);
        co_return;
    }
    const QString chosen = answers->chosenFolder;
    chosenFolderResolved = chosen;
    if (answers->chosen) {
        log(QStringLiteral("chosen folder refused the write (%1), trying the Desktop").arg(plain(*answers->chosen)));
        // Kept until the file is saved, when completeFiling uses it to explain why the movie lies
        // on the Desktop and not in the chosen folder.
        rescuedFrom = answers->chosen;
        if (answers->desktop) {
            startupFailed(QStringLiteral("the recording could not be written to %1 or the Desktop: %2")
                              .arg(answers->chosenPhrase, answers->desktop->description),
                          g);
            co_return;
        }
    }
    // With /mnt/disk chosen and refusing the write, the movie goes to the Desktop; if it takes the
    // write, the movie goes to /mnt/disk. A refusal by both has already returned above.
    folder = answers->chosen ? desk : chosen;

    // 2. The writer, under a hidden name in the folder, with a track for every sound asked for: a
    // sound refused before the first picture leaves its track out, one that answers later joins
    // its track, which is silence until then.
    const QString hidden = QDir(*folder).filePath(QStringLiteral(".kestrune-recording-")
                                                  + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper()
                                                  + QStringLiteral(".mov"));
    // Made on the pool: making it asks the folder, which may have stopped answering since the
    // probe, and the interface thread never waits on a file system.
    // A plain pair: the coroutine's optional of an expected trips the compiler.
    struct Made {
        std::shared_ptr<Writer> writer;
        // Set when the writer could not be made, and `writer` is null then; exactly one of the two
        // holds something.
        std::optional<Writer::Failure> failure;
    };
    QFuture<Made> making = QtConcurrent::run([hidden, width = plan.pixelWidth, height = plan.pixelHeight,
                                              rate = framesPerSecond, sources = audioPlan.sources(true)] {
        auto made = Writer::create(hidden, width, height, rate, KestruneKit::RecordingColorSpace::sRGB, sources);
        if (!made) {
            return Made{nullptr, made.error()};
        }
        // Ownership passes from the unique pointer to a shared one with disposeWriter as its
        // deleter, so the last holder may be on any thread, the main one included.
        return Made{std::shared_ptr<Writer>(made->release(), disposeWriter), std::nullopt};
    });
    auto waitedForWriter = within(making, services.foldersLimit);
    const auto made = co_await waitedForWriter;
    if (!alive) {
        co_return;
    }
    if (!stillStarting()) {
        log(QStringLiteral("the movie file was made after the recording ended, nothing installed"));
        co_return;
    }
    // Nothing at all within the limit, unlike the case below, where the writer answered with a
    // failure. The folder named is the Desktop if the chosen one had refused, otherwise the chosen
    // one.
    if (!made) {
        startupFailed(QStringLiteral("the recording could not be written to %1: the folder did not answer")
                          .arg(answers->chosen ? answers->desktopPhrase : answers->chosenPhrase),
                      g);
        co_return;
    }
    if (made->failure) {
        startupFailed(QStringLiteral("the movie file could not be opened: ") + writerFailureReason(*made->failure), g);
        co_return;
    }
    writer = made->writer;
    // Remembered apart from the writer, so that the watch started by stop can ask after the
    // movie's folder by its path alone.
    filmedMovie = hidden;
    // Handlers are set before the stream is made, so a failure at the first picture is already
    // heard. They post instead of acting, which brings the report to the main thread whichever
    // thread it arises on.
    writer->setFailureHandler([this, g](const Writer::Failure& failure) { post([this, g, failure] { writerFailed(failure, g); }); });
    sink = std::make_shared<RecordingSink>(writer);
    sink->setOnAudioEnded([this, g](const QString& reason, bool kept) {
        post([this, g, reason, kept] { computerAudioEnded(reason, kept, g); });
    });
    sink->setOnAudioJoined([this, g] { post([this, g] { computerAudioJoined(g); }); });

    // 3. The microphone, found and started off the main thread. The picture waits for it only a
    // moment: a sound server that does not answer must not hold up the filming.
    if (audioPlan.microphone) {
        auto answered = std::make_shared<QPromise<bool>>();
        answered->start();
        QFuture<bool> answering = answered->future();
        // Started but not awaited: it carries on after startup has returned, and the microphone
        // joins whenever its server answers. Only the promise beside it is waited for, and
        // briefly.
        joinMicrophone(g, std::move(answered));
        auto waited = within(answering, services.microphoneLimit);
        const auto inTime = co_await waited;
        if (!alive) {
            co_return;
        }
        if (!stillStarting()) {
            log(QStringLiteral("the recording ended while the microphone was starting"));
            co_return;
        }
        if (!inTime) {
            log(QStringLiteral("the microphone has not answered; filming without it until it does"));
        }
    }

    // 4. The screen stream.
    auto streaming = startStream(std::move(plan), std::move(displays), g, audioPlan.computer);
    co_await streaming;
}

QCoro::Task<bool> ScreenRecorder::startStream(RecordingPlan plan, QList<CapturableDisplay> displays, int g, bool withSound)
{
    // Makes a stream, adopts it, starts it on the pool within streamLimit and moves the session to
    // Recording. True means that the stream itself started. When the computer's sound refuses, the
    // method calls itself with withSound false; that second round cannot repeat, because the retry
    // requires withSound.
    const QPointer<QObject> alive(m_context.get());
    const bool fallback = !withSound && audioPlan.computer;
    auto made = services.makeStream(plan, displays, framesPerSecond, withSound);
    if (!made) {
        startupFailed(QStringLiteral("the screen stream could not start: ") + made.error().description, g);
        co_return false;
    }
    // Nothing is running yet, so a stream that comes too late can simply be dropped. The retry
    // without sound relies on this test as well: it is where a stop during the first round is
    // noticed.
    if (generation != g || !std::holds_alternative<Session::Starting>(session.phase())) {
        log(fallback ? QStringLiteral("the stream without sound arrived after its recording ended, discarded")
                     : QStringLiteral("the stream arrived after its recording ended, discarded"));
        co_return false;
    }
    const std::shared_ptr<RecordingStream> candidate = *made;
    // Adopted before it is started, so that a failure reported during the start finds its handler
    // and a stop finds a stream to end.
    adoptStream(candidate, g);
    // Taken from the member here on the main thread, so that the worker never reads a field that a
    // tear-down may clear meanwhile. The local hides the member `output`, which holds the kind of
    // recording.
    const std::shared_ptr<RecordingSink> output = sink;
    QFuture<std::expected<void, RecordingStreamError>> starting = QtConcurrent::run(
        [candidate, output]() -> std::expected<void, RecordingStreamError> { return candidate->start(output); });
    auto answered = within(starting, services.streamLimit);
    const auto started = co_await answered;
    if (!alive) {
        co_return false;
    }
    if (!started) {
        // The stream is still starting on a worker: let it go, and stop it once it has answered.
        candidate->onFailure = nullptr;
        if (auto* x11 = dynamic_cast<X11RecordingStream*>(candidate.get())) {
            x11->delegate().setOnStop(nullptr);
        }
        // Has to happen before startupFailed. With a stream still installed that method would go
        // through stop and finish a movie, but here not one picture has been confirmed and the
        // recording should end as failed.
        if (stream == candidate) {
            stream.reset();
        }
        // The continuation holds the stream until its start has returned, because starting and
        // stopping must not overlap. Its context is the application and not the recorder, so it
        // runs even when the recorder has gone by then.
        starting.then(QCoreApplication::instance(), [candidate](const std::expected<void, RecordingStreamError>&) {
            (void)candidate->stop();
        });
        startupFailed(QStringLiteral("the screen stream could not start: the screen did not answer"), g);
        co_return false;
    }
    // Two layers are unwrapped: the empty optional above meant that the limit had passed, while
    // this is the stream's own answer, success or an error.
    if (*started) {
        // If a stop came during the start, the phase is already Stopping and must not return to
        // Recording. The stream stays installed, and finish ends it with the other parts.
        if (generation == g && std::holds_alternative<Session::Starting>(session.phase())) {
            session.markRecording(QDateTime::currentDateTime());
            // A sound that joins later stays starting until its first buffer.
            if (audio.computer.kind == RecordingSourceState::Kind::starting && !candidate->soundJoinsLater()) {
                audio.computer = RecordingSourceState::live();
                applySoundState();
            }
            log(QStringLiteral("stream started"));
            startTimer();
            notify();
        }
        co_return true;
    }
    const RecordingStreamError error = started->error();
    if (withSound && error.kind == RecordingStreamError::Kind::audioStartFailed) {
        log(QStringLiteral("the computer's audio could not be started (%1), recording without it").arg(plain(error)));
        candidate->onFailure = nullptr;
        if (auto* x11 = dynamic_cast<X11RecordingStream*>(candidate.get())) {
            x11->delegate().setOnStop(nullptr);
        }
        // Told before the second round starts the pictures, since a sound refused before the first
        // picture can still have its track left out of the movie.
        if (writer) {
            writer->endAudio(RecordingAudioSource::system);
        }
        audio.computer = RecordingSourceState::unavailable(QStringLiteral("the computer's audio could not be recorded"));
        applySoundState();
        auto silent = startStream(std::move(plan), std::move(displays), g, false);
        const bool filming = co_await silent;
        co_return filming;
    }
    startupFailed(QStringLiteral("the screen stream could not start: ") + error.description, g);
    co_return false;
}

void ScreenRecorder::adoptStream(std::shared_ptr<RecordingStream> newStream, int g)
{
    stream = std::move(newStream);
    const QPointer<QObject> alive(m_context.get());
    const auto handler = [this, alive, g](const RecordingStreamError& error) {
        if (alive) {
            streamFailed(error, g);
        }
    };
    // An X11 stream reports through the stop handler of its delegate, another kind through
    // onFailure, so both get the same function. Code that silences a stream must likewise clear
    // both, as startStream does.
    stream->onFailure = handler;
    if (auto* x11 = dynamic_cast<X11RecordingStream*>(stream.get())) {
        x11->delegate().setOnStop(handler);
    }
}

// Filming and its failures.

RecordingSourceState ScreenRecorder::soundEnded(const QString& reason, bool trackKept, const QString& source)
{
    // The result decides what the user is told: an ended source counts as having delivered, while
    // an unavailable one does not and can bring up the NO SOUND note.
    if (trackKept) {
        log(QStringLiteral("%1; the %2 track is silence from here to the stop").arg(reason, source));
        return RecordingSourceState::ended(reason);
    }
    log(QStringLiteral("%1 before the first frame; the movie has no %2 track").arg(reason, source));
    return RecordingSourceState::unavailable(reason);
}

void ScreenRecorder::writerFailed(const Writer::Failure& failure, int g)
{
    // The report was posted and may arrive after its recording is over. If the recording is still
    // busy but already stopping, the call to stop below is refused and the failure is left to
    // finish.
    if (g != generation || !session.isBusy()) {
        return;
    }
    log(QStringLiteral("the movie writer failed while recording (%1), ending the recording").arg(plain(failure)));
    stop(QStringLiteral("the movie writer failed"));
}

void ScreenRecorder::computerAudioEnded(const QString& reason, bool trackKept, int g)
{
    if (g != generation || !session.isBusy()) {
        return;
    }
    using Kind = RecordingSourceState::Kind;
    // The track exists but never got a sound. It is marked unavailable, not ended, because ended
    // would count as delivered and keep the missing sound from being noted. States other than the
    // ones named here are left as they are, so a second report changes nothing.
    if (audio.computer.kind == Kind::starting && trackKept) {
        log(QStringLiteral("%1; the computer's audio never joined, its track is silence").arg(reason));
        audio.computer = RecordingSourceState::unavailable(reason);
        applySoundState();
    } else if (audio.computer.kind == Kind::starting || audio.computer.kind == Kind::live || audio.computer.kind == Kind::silent) {
        audio.computer = soundEnded(reason, trackKept, QStringLiteral("computer's audio"));
        applySoundState();
    }
}

void ScreenRecorder::computerAudioJoined(int g)
{
    // Accepted from a source still starting only: a join that arrives behind the report of the
    // sound's end must not bring the source back to life.
    if (g != generation || !session.isBusy() || audio.computer.kind != RecordingSourceState::Kind::starting) {
        return;
    }
    const std::optional<double> filmed = sink ? sink->filmedSeconds() : std::nullopt;
    log(QStringLiteral("the computer's audio joined after %1 s of filming").arg(filmed.value_or(0), 0, 'f', 1));
    audio.computer = RecordingSourceState::live();
    applySoundState();
}

void ScreenRecorder::microphoneEvent(const MicrophoneCapture::Event& event, int g)
{
    if (g != generation || !session.isBusy()) {
        return;
    }
    using Kind = RecordingSourceState::Kind;
    const Kind state = audio.microphone.kind;
    // This kind of event reports both directions, silence setting in and sound returning, told
    // apart by event.silent. It is ignored unless the microphone is live or silent, so it cannot
    // revive one that has ended.
    if (event.kind == MicrophoneCapture::Event::Kind::silent) {
        if (state != Kind::live && state != Kind::silent) {
            return;
        }
        log(QStringLiteral("the microphone ") + (event.silent ? QStringLiteral("has heard only silence for five seconds")
                                                              : QStringLiteral("hears sound again")));
        audio.microphone = event.silent ? RecordingSourceState::silent() : RecordingSourceState::live();
        applySoundState();
        return;
    }
    // What is left is the end of the microphone. As trackKept comes with the event, the writer is
    // not asked again here.
    if (state == Kind::starting || state == Kind::live || state == Kind::silent) {
        audio.microphone = soundEnded(event.reason, event.trackKept, QStringLiteral("microphone"));
        applySoundState();
    }
}

void ScreenRecorder::streamFailed(const RecordingStreamError& error, int g)
{
    // The computer's sound ending is a lost sound source, which never ends the recording.
    if (error.kind == RecordingStreamError::Kind::audioFailed) {
        // `writer` belongs to the newest recording, so a report from an older stream must not end
        // a track in it.
        if (g == generation && writer) {
            const bool kept = writer->endAudio(RecordingAudioSource::system) == Writer::AudioEnd::silenceToTheStop;
            computerAudioEnded(error.description, kept, g);
        }
        return;
    }
    const QString text = QStringLiteral("the screen stream stopped: ") + error.description;
    if (g != generation) {
        log(QStringLiteral("a finished recording's stream reported %1, ignored").arg(error.description));
        return;
    }
    const Session::Phase& phase = session.phase();
    // While filming, the movie so far is worth saving, so the recording is stopped and not failed.
    // Once stopping or converting, the report changes nothing. Before filming it counts as a
    // failed start.
    if (std::holds_alternative<Session::Recording>(phase)) {
        log(text + QStringLiteral(", saving what was filmed"));
        // Stored before the stop, because the stop's last steps read it: completeFiling tells the
        // user that the recording ended early, and finishedEmpty tells why there is no file.
        streamFailure = text;
        stop(QStringLiteral("stream stopped"));
    } else if (std::holds_alternative<Session::Stopping>(phase) || std::holds_alternative<Session::Converting>(phase)) {
        log(QStringLiteral("the stream reported its stop while the movie was being finished"));
    } else {
        startupFailed(text, g);
    }
}

void ScreenRecorder::startTimer()
{
    timer.reset();
    timer = std::make_unique<QTimer>();
    // The readout follows what is filmed, so it looks often enough to turn within a fifth of a
    // second of each whole second filmed.
    timer->setInterval(200);
    const int g = generation;
    QObject::connect(timer.get(), &QTimer::timeout, m_context.get(), [this, g] { refreshElapsed(g); });
    timer->start();
    // Called at once so that the plate does not keep an old readout until the first tick, 200 ms
    // later.
    refreshElapsed(g);
}

void ScreenRecorder::refreshElapsed(int g)
{
    if (g != generation || !hud) {
        return;
    }
    // What is filmed, not the time since the start: a picture that starts late is not counted.
    const std::optional<double> filmed = sink && std::holds_alternative<Session::Recording>(session.phase())
        ? sink->filmedSeconds()
        : std::nullopt;
    const QString text = Session::elapsedText(filmed.value_or(0));
    // The timer looks five times a second while the text turns over about once a second, so most
    // ticks end here without a redraw.
    if (hud->plate()->readout != text) {
        hud->plate()->readout = text;
        hud->plate()->refresh();
    }
}

void ScreenRecorder::startupFailed(const QString& text, int g)
{
    // Sorts the failure by how far the recording has come: over or replaced, it is logged; already
    // stopping, it is left to the stop; with a stream installed, the recording is stopped and what
    // there is gets saved; otherwise everything is taken down and the user told.
    const Session::Phase& phase = session.phase();
    if (g != generation || !session.isBusy()) {
        log(QStringLiteral("late failure ignored in phase %1, %2").arg(phaseText(phase), text));
        return;
    }
    if (std::holds_alternative<Session::Stopping>(phase) || std::holds_alternative<Session::Converting>(phase)) {
        log(QStringLiteral("startup failed while stopping, left to the stop: ") + text);
        // The first reason is kept, so a failure that follows from it does not replace it in the
        // alert.
        if (!streamFailure) {
            streamFailure = text;
        }
        return;
    }
    if (stream) {
        log(QStringLiteral("failed with a stream installed, finishing what was filmed: ") + text);
        if (!streamFailure) {
            streamFailure = text;
        }
        stop(QStringLiteral("failed"));
        return;
    }
    log(QStringLiteral("failed, ") + text);
    timer.reset();
    // No stream was installed on this path, so there is nothing filmed to finish and the writer is
    // cancelled.
    if (writer) {
        writer->cancel();
    }
    // Closing may wait for the sound server, so it goes to the pool with a reference of its own;
    // tearDown drops the member a few lines further on. It also ends a start that is still
    // waiting.
    if (microphone) {
        (void)QtConcurrent::run([capture = microphone] { capture->stop(); });
    }
    if (hud) {
        hud->dismiss();
        hud.reset();
    }
    session.fail(text);
    tearDown(g);
    // The alert comes last because it can wait for the user; by then the plate, the parts and the
    // capture gate have been let go.
    CaptureFailure{QStringLiteral("The screen recording could not be saved"), capitalised(text) + QStringLiteral(". Try again.")}
        .report();
}

// The stop and the finishing of the movie.

void ScreenRecorder::stop(const QString& reason)
{
    const Session::Phase& phase = session.phase();
    if (!std::holds_alternative<Session::Starting>(phase) && !std::holds_alternative<Session::Recording>(phase)) {
        log(QStringLiteral("stop (%1) refused in phase %2").arg(reason, phaseText(phase)));
        return;
    }
    // Read before session.stop() moves the phase on. It decides whether sounds that never joined
    // are reported: without filming there is no movie whose tracks could be silent.
    const bool filming = std::holds_alternative<Session::Recording>(phase);
    // The phase changes at once, so a second stop from the plate, a quit or a failing writer is
    // refused above while the slow part runs in stopTask.
    session.stop();
    log(QStringLiteral("stop (%1)").arg(reason));
    if (filming) {
        // A sound whose server never answered is told now: the movie has the picture, and that
        // sound's track is silence.
        const auto neverJoined = [](RecordingSourceState& state, const QString& source) {
            if (state.kind != RecordingSourceState::Kind::starting) {
                return;
            }
            log(QStringLiteral("the %1 never joined: the sound server did not answer before the stop; its track is silence").arg(source));
            state = RecordingSourceState::unavailable(QStringLiteral("the sound server did not answer"));
        };
        neverJoined(audio.microphone, QStringLiteral("microphone"));
        neverJoined(audio.computer, QStringLiteral("computer's audio"));
        applySoundState();
    }
    timer.reset();
    if (hud && std::holds_alternative<RecordingPlateView::Filming>(hud->plate()->state)) {
        hud->plate()->state = RecordingPlateView::Stopping{};
        hud->plate()->refresh();
    }
    notify();
    watchFolderSilence(generation);
    // The finish waits for the start-up, which may still be installing a writer or a stream;
    // finishing earlier would miss parts that have to be closed.
    stopTask(startupTask, generation);
}

void ScreenRecorder::watchFolderSilence(int g)
{
    silenceWatch = std::make_unique<QTimer>();
    silenceWatch->setInterval(std::chrono::milliseconds(250));
    QObject::connect(silenceWatch.get(), &QTimer::timeout, m_context.get(), [this, g] {
        // Ends the watch when the recording is over. The timer is let go with deleteLater because
        // this code runs inside its own timeout signal.
        if (g != generation || !session.isBusy()) {
            silenceWatch.release()->deleteLater();
            return;
        }
        // Once this reports a silent folder the timer is released below, so the user is told once
        // per stop at most, however long the folder stays silent.
        const std::optional<QString> movie = movieInASilentFolder(services.silentFolderReport);
        if (!movie) {
            return;
        }
        // Let go after this call: the alert below waits for the user.
        silenceWatch.release()->deleteLater();
        // Only names here: a look into the folder would wait with everything else that looks.
        const QString movieFolder = QFileInfo(*movie).absolutePath();
        // A comparison of names alone, in which "/home/u/Desktop/" and "/home/u/Desktop" are
        // equal. A link to the Desktop is not recognised and is shown by its path, because
        // resolving it would ask the file system.
        const QString where = QDir::cleanPath(movieFolder) == QDir::cleanPath(desktop()) ? QStringLiteral("Your Desktop")
                                                                                       : QStringLiteral("The folder ") + movieFolder;
        log(QStringLiteral("the movie's folder %1 has not answered for %2 s since the stop; the movie is filed when it answers")
                .arg(movieFolder)
                .arg(double(services.silentFolderReport.count()) / 1000.0, 0, 'f', 1));
        if (hud) {
            hud->dismiss();
            hud.reset();
        }
        // Filming is over and nothing more of the screen is taken: captures go on while the movie
        // waits, which may be for as long as the folder does not answer.
        if (std::exchange(holdsGate, false)) {
            log(QStringLiteral("the capture gate is free while the movie waits for its folder"));
            CaptureGate::release();
        }
        CaptureFailure{QStringLiteral("The screen recording is waiting for its folder"),
                       where
                           + QStringLiteral(" does not answer. What was filmed is kept there as %1 and is saved under "
                                            "its own name as soon as the folder answers again.")
                                 .arg(QFileInfo(*movie).fileName())}
            .report();
    });
    silenceWatch->start();
}

QCoro::Task<> ScreenRecorder::stopTask(QFuture<void> settled, int g)
{
    const QPointer<QObject> alive(m_context.get());
    // Every wait of the start-up is bounded, so this wait is too.
    if (!settled.isFinished()) {
        co_await settled;
    }
    if (!alive || generation != g) {
        co_return;
    }
    log(QStringLiteral("startup settled, finishing"));
    // The parts are copied only now, after the start-up has settled, so they include everything it
    // installed. finish works on these copies, which stay valid when a tear-down clears the
    // members.
    auto finishing = finish(parts(), g);
    co_await finishing;
}

QCoro::Task<> ScreenRecorder::finish(Parts recording, int g)
{
    // Order matters here: the stream and the microphone are closed first, so that no sample is on
    // its way when the writer finishes the movie. `alive` is tested after each wait before a
    // member is touched.
    const QPointer<QObject> alive(m_context.get());
    std::optional<KestrunePlatform::MediaTime> stopTime;
    if (recording.stream) {
        log(QStringLiteral("stopping the stream"));
        // The stop may wait a moment for the sound still on its way, longer for a sound server
        // that does not answer: never on the main thread.
        const auto filming = recording.stream;
        QFuture<std::expected<KestrunePlatform::MediaTime, RecordingStreamError>> stopping =
            QtConcurrent::run([filming] { return filming->stop(); });
        const auto stopped = co_await stopping;
        if (!alive) {
            co_return;
        }
        // Without a stream, or when its stop reports an error, the stop time stays empty and the
        // writer finishes without one.
        if (stopped) {
            stopTime = *stopped;
        } else {
            log(QStringLiteral("stream stop reported ") + plain(stopped.error()));
        }
        log(QStringLiteral("the stream stopped"));
    }
    if (recording.microphone) {
        const auto capture = recording.microphone;
        QFuture<void> closing = QtConcurrent::run([capture] { capture->stop(); });
        co_await closing;
        if (!alive) {
            co_return;
        }
        log(QStringLiteral("the microphone closed after %1 buffers").arg(capture->delivered()));
    }
    if (recording.sink) {
        QStringList pairs;
        const QMap<int, qint64> counts = recording.sink->counts();
        for (auto it = counts.begin(); it != counts.end(); ++it) {
            pairs.append(QStringLiteral("%1: %2").arg(it.key()).arg(it.value()));
        }
        log(QStringLiteral("frames by status ") + (pairs.isEmpty() ? QStringLiteral("[:]") : QLatin1Char('[') + pairs.join(QStringLiteral(", ")) + QLatin1Char(']')));
        if (recording.audioPlan.computer) {
            log(QStringLiteral("%1 buffers of the computer's audio").arg(recording.sink->audioCount()));
        }
    }
    // The stop came before the start-up had made a writer, so there is no file to look for.
    if (!recording.writer) {
        finishedEmpty(g);
        co_return;
    }
    log(QStringLiteral("finishing the movie"));
    // This reference keeps the writer alive through the steps below, which still need it to write
    // the movie out again if its folder has gone.
    const auto movieWriter = recording.writer;
    QFuture<std::expected<Writer::Outcome, Writer::Failure>> ending = QtConcurrent::run([movieWriter, stopTime] {
        holdAt(QStringLiteral("finishing"));
        return movieWriter->finish(stopTime);
    });
    const auto finished = co_await ending;
    if (!alive) {
        co_return;
    }
    if (!finished) {
        const Writer::Failure failure = finished.error();
        // Every look at the movie's folder is made on the pool: a folder that stops answering
        // holds that work, never the interface.
        const QString movie = movieWriter->url();
        const QString desk = desktop();
        QFuture<std::optional<QString>> looking =
            QtConcurrent::run([movie]() -> std::optional<QString> { return QFileInfo::exists(movie) ? std::optional(movie) : std::nullopt; });
        std::optional<QString> kept = co_await looking;
        if (!alive) {
            co_return;
        }
        log(QStringLiteral("the finish failed (%1); what was filmed is at %2").arg(plain(failure), kept.value_or(QStringLiteral("nowhere"))));
        // Looking at the folder was another wait, so the generation and the session are checked
        // again before anything is filed or the user is told.
        if (generation != g || !session.isBusy()) {
            co_return;
        }
        if (kept) {
            // What was filmed up to the failure (a full disk) plays to its last whole second: it is
            // cut there and filed as the recording, where the folder still takes a name.
            const QString name = KestruneKit::RecordingName::fileName(
                Preferences::captureNameTemplate(), recording.startedAt, recording.nameApp,
                recording.filmedPixelSize.width, recording.filmedPixelSize.height);
            const QString chosen = recording.folder.value_or(QFileInfo(*kept).absolutePath());
            QFuture<std::optional<QString>> filing =
                QtConcurrent::run([movie, name, chosen, desk]() -> std::optional<QString> {
                    const auto cut = LeftoverTemporaries::keepWholeFragments(movie);
                    // The cut yields the number of whole fragments kept. An error and a zero are
                    // treated alike: nothing is filed, and the file's present place is looked up
                    // so that the alert can still name it.
                    if (!cut || *cut == 0) {
                        log(QStringLiteral("what was filmed holds no whole second to keep (%1)")
                                .arg(cut ? QStringLiteral("no fragment") : cut.error()));
                        return survivingMovie(movie, desk);
                    }
                    const Filing filed = file(movie, name, KestruneKit::RecordingName::fileExtension, chosen, desk);
                    // A result with neither a location nor an error is counted as a failure too,
                    // and is logged as a name that is already taken. The publish steps below use
                    // the same substitute.
                    if (filed.error || !filed.location) {
                        log(QStringLiteral("what was filmed could not be filed (%1)")
                                .arg(plain(filed.error.value_or(CaptureDelivery::fileWriteFileExists()))));
                        return survivingMovie(movie, desk);
                    }
                    log(QStringLiteral("what was filmed is saved as ") + *filed.location);
                    return filed.location;
                });
            kept = co_await filing;
            if (!alive) {
                co_return;
            }
            if (generation != g || !session.isBusy()) {
                co_return;
            }
        }
        // Reached even when the cut movie was filed: the session ends as failed and the user is
        // told that the recording is truncated, with the place of what was kept.
        endUnfinished(failure, kept, g);
        co_return;
    }
    log(QStringLiteral("the movie finished"));
    if (generation != g) {
        log(QStringLiteral("a finished recording's movie arrived late, left where it was written"));
        co_return;
    }
    if (finished->isEmpty()) {
        log(QStringLiteral("stopped before the first frame, no file"));
        finishedEmpty(g);
        co_return;
    }
    // A copy, because its url is changed below if the movie has to be written out elsewhere.
    Writer::Summary summary = *finished->movie;
    // A folder removed while recording takes the movie's name with it, but the writer still holds
    // the file: it is written out again, in its folder made again where that is the Desktop,
    // else on the Desktop.
    const QString desk = desktop();
    QFuture<std::optional<std::expected<QString, Writer::Failure>>> keeping =
        QtConcurrent::run([movieWriter, url = summary.url, desk]() -> std::optional<std::expected<QString, Writer::Failure>> {
            // The result has three forms: none when the movie is where it was written, a path when
            // it was written out again, and an error when that failed.
            if (movieWriter->movieIsInPlace()) {
                return std::nullopt;
            }
            const QString folder = QFileInfo(url).absolutePath();
            const bool onDesktop = QDir::cleanPath(folder) == QDir::cleanPath(QFileInfo(desk).absoluteFilePath());
            // The hidden file name is kept in either case. A movie in the vanished /mnt/disk goes
            // to the Desktop under that name; one whose folder was the Desktop keeps its path.
            const QString target = QDir(onDesktop ? folder : desk).filePath(QFileInfo(url).fileName());
            if (const auto failed = movieWriter->writeOut(target)) {
                return std::unexpected(*failed);
            }
            return target;
        });
    const auto kept = co_await keeping;
    if (!alive) {
        co_return;
    }
    if (kept && !*kept) {
        log(QStringLiteral("the movie's folder went while recording, and the movie could not be written out again (%1)")
                .arg(plain(kept->error())));
        if (generation == g && session.isBusy()) {
            endUnfinished(kept->error(), std::nullopt, g);
        }
        co_return;
    }
    if (kept) {
        log(QStringLiteral("the movie's folder went while recording; the movie was written out again at ") + **kept);
        // The filing takes its folder from the parts, so the folder has to follow the movie.
        // Otherwise the movie would first be filed into the folder that has just disappeared.
        if (QFileInfo(**kept).absolutePath() != QFileInfo(summary.url).absolutePath()) {
            recording.folder = QFileInfo(**kept).absolutePath();
        }
        summary.url = **kept;
    }
    log(QStringLiteral("movie %1 frames, %2 dropped, %3 skipped, %4 s")
            .arg(summary.appended)
            .arg(summary.dropped)
            .arg(summary.skipped)
            .arg(summary.duration, 0, 'f', 2));
    if (recording.output.kind == RecordingOutput::Kind::gif) {
        auto converting = convertToGIF(summary, recording.output.framesPerSecond, g, recording);
        co_await converting;
        co_return;
    }
    auto mixing = mixTracksIfNeeded(summary, recording);
    const MixOutcome mixed = co_await mixing;
    if (!alive) {
        co_return;
    }
    // The mark travels with the parts into publishMovie, which holds them until it ends, so the
    // mixed movie stays marked in use until it has been filed.
    recording.mixHold = mixed.hold;
    auto publishing = publishMovie(mixed.movie, g, std::move(recording), std::nullopt, mixed.note);
    co_await publishing;
}

void ScreenRecorder::endUnfinished(const Writer::Failure& failure, const std::optional<QString>& kept, int g)
{
    timer.reset();
    if (hud) {
        hud->dismiss();
        hud.reset();
    }
    // The session gets the short form meant for logs, while the alert below uses the wording for
    // the user. Both are done before the alert, which may wait.
    session.fail(plain(failure));
    tearDown(g);
    const QString reason = writerFailureReason(failure);
    CaptureFailure{QStringLiteral("The screen recording could not be finished"),
                   kept ? CaptureFailure::recordingTruncatedDetail(reason, *kept) : capitalised(reason) + QLatin1Char('.')}
        .report();
}

// The sound step and the GIF step. Every wait lets the quit and the cancel run in between, so
// quitRequested, conversionCancelled and the generation are read afresh after each one.

QFuture<void> ScreenRecorder::removeLeftovers(QStringList files)
{
    // A file that cannot be removed is passed over without a word and does not keep the others
    // from going, so callers must not take the end of this work as proof that the files are gone.
    return QtConcurrent::run([files] {
        for (const QString& file : files) {
            if (QFileInfo::exists(file)) {
                QFile::remove(file);
            }
        }
    });
}

QCoro::Task<ScreenRecorder::MixOutcome> ScreenRecorder::mixTracksIfNeeded(Writer::Summary summary, Parts recording)
{
    // Two tracks that are not to be kept apart are the case for mixing; with fewer there is
    // nothing to do. Every return names a movie to publish, so a mix that fails costs the mixing
    // and not the recording.
    if (summary.audio.size() < 2 || recording.audioPlan.keepsTracksSeparate) {
        co_return MixOutcome{summary.url, std::nullopt};
    }
    if (quitRequested) {
        log(QStringLiteral("quitting, so the two sound tracks are saved as recorded, not mixed"));
        co_return MixOutcome{summary.url, std::nullopt};
    }
    const QPointer<QObject> alive(m_context.get());
    // Until the mix is done the recording holds every sound, so a kill leaves the recording to be
    // recovered and the mixed movie to be swept; once the recording goes the mixed movie is held.
    const QString temporary = QFileInfo(summary.url).dir().filePath(mixName(summary.url));
    const auto mix = std::make_shared<RecordingAudioMix>(summary.url, temporary, [] { holdAt(QStringLiteral("mixing")); });
    QElapsedTimer elapsed;
    elapsed.start();
    StoppableTask<RecordingAudioMix::Result> task;
    task.future = QtConcurrent::run([mix, stop = task.stop->get_token()] { return mix->run(stop); });
    // The copy in the member lets prepareForQuit ask the running mix to stop. It is cleared right
    // after the wait, so a later quit does not try to cancel finished work.
    mixTask = task;
    QFuture<RecordingAudioMix::Result> mixing = task.future;
    const RecordingAudioMix::Result result = co_await mixing;
    if (!alive) {
        co_return MixOutcome{summary.url, std::nullopt};
    }
    mixTask.reset();
    if (result) {
        log(QStringLiteral("mixed %1 sound tracks into one in %2 seconds")
                .arg(result->audioTracksMixed)
                .arg(double(elapsed.elapsed()) / 1000.0, 0, 'f', 3));
        QFuture<std::shared_ptr<KestrunePlatform::Descriptor>> holding =
            QtConcurrent::run([url = result->url] { return holdInUse(url); });
        // The mixed movie is marked before the recording is removed. In the opposite order there
        // would be a moment when the one remaining file is unmarked and a sweep by another
        // instance could take it.
        auto hold = co_await holding;
        if (!hold) {
            log(QStringLiteral("the mixed movie could not be marked in use, so the recording stays beside it"));
            co_return MixOutcome{result->url, std::nullopt, nullptr};
        }
        QFuture<void> removing = removeLeftovers({summary.url});
        co_await removing;
        co_return MixOutcome{result->url, std::nullopt, std::move(hold)};
    }
    // A mix that failed or was stopped may have left part of a file, which is removed here. The
    // recording itself was only read, so it can still be filed with both tracks.
    QFuture<void> removing = removeLeftovers({temporary});
    co_await removing;
    if (!alive) {
        co_return MixOutcome{summary.url, std::nullopt};
    }
    // A mix stopped by the quit returns without a note, so the user is not shown an alert about
    // it.
    if (quitRequested) {
        log(QStringLiteral("quitting, so the mix was stopped (%1) and the two sound tracks are saved as recorded")
                .arg(plain(result.error())));
        co_return MixOutcome{summary.url, std::nullopt};
    }
    log(QStringLiteral("the sound could not be mixed (%1), saving the two tracks").arg(plain(result.error())));
    co_return MixOutcome{summary.url, mixFailureReason(result.error())};
}

QCoro::Task<> ScreenRecorder::convertToGIF(Writer::Summary summary, int fps, int g, Parts recording)
{
    const QPointer<QObject> alive(m_context.get());
    if (quitRequested) {
        log(QStringLiteral("quitting, so the movie is saved and no GIF is made"));
        auto publishing = publishMovie(summary.url, g, std::move(recording), std::nullopt, std::nullopt);
        co_await publishing;
        co_return;
    }
    // Moves the session to Converting as well as asking whether it may. This comes before the
    // conversion is started, so a refusal leaves no work running.
    if (!session.progress(0)) {
        // Nothing can be published from here; the recording is taken down so the plate and the
        // capture gate do not stay held, and the user learns where the movie lies.
        log(QStringLiteral("the movie finished in phase %1, not converting").arg(phaseText(session.phase())));
        timer.reset();
        if (hud) {
            hud->dismiss();
            hud.reset();
        }
        tearDown(g);
        CaptureFailure{QStringLiteral("The GIF could not be made"),
                       CaptureFailure::recordingFinishedDetail(QStringLiteral("the recording ended before the GIF could be started"),
                                                               summary.url)}
            .report();
        co_return;
    }
    if (hud) {
        hud->showConversion(0);
    }
    log(QStringLiteral("making the GIF at %1 fps").arg(fps));
    // Placed beside the movie under the same hidden base name: ".kestrune-recording-AB12.mov"
    // gives ".kestrune-recording-AB12.gif".
    const QString gifLocation = QFileInfo(summary.url).dir().filePath(QFileInfo(summary.url).completeBaseName() + QStringLiteral(".gif"));
    const auto conversion = std::make_shared<RecordingGIFConversion>(summary.url, gifLocation, fps, recording.scale);
    const auto gate = std::make_shared<ConversionProgressGate>();
    const auto channel = std::make_shared<ProgressChannel>(m_context.get(), [this, alive, g](double fraction) {
        // Fractions can still arrive after the conversion has ended or another recording has
        // begun, and those are dropped here.
        if (!alive || generation != g || !std::holds_alternative<Session::Converting>(session.phase())) {
            return;
        }
        session.progress(fraction);
        // The phase is asked again because the call above may have changed it, and the plate's own
        // state as well, so that a late fraction does not turn a plate that already shows saving
        // back to converting.
        if (hud && std::holds_alternative<Session::Converting>(session.phase())
            && std::holds_alternative<RecordingPlateView::Converting>(hud->plate()->state)) {
            hud->showConversion(fraction);
        }
    });
    StoppableTask<RecordingGIFConversion::Result> task;
    task.future = QtConcurrent::run([conversion, gate, channel, stop = task.stop->get_token()] {
        bool held = false;
        return conversion->run([&](double fraction) {
            // True on the first fraction alone, so the hold is offered once per conversion and not
            // with each report of progress.
            if (!std::exchange(held, true)) {
                holdAt(QStringLiteral("converting"));
            }
            if (gate->admit(fraction)) {
                channel->send(fraction);
            }
        }, stop);
    });
    // Set before notify, because activity answers converting only while this task exists; the
    // other way round a listener would be told saving.
    conversionTask = task;
    notify();

    QFuture<RecordingGIFConversion::Result> converting = task.future;
    RecordingGIFConversion::Result result = co_await converting;
    if (!alive) {
        co_return;
    }
    if (generation != g) {
        log(QStringLiteral("a GIF conversion ended after its recording, left where it was written"));
        co_return;
    }
    conversionTask.reset();
    QStringList leftovers{gifLocation};
    // The GIF was completed before the cancel reached it. It is thrown away all the same, so that
    // the user gets what was asked for, and the result is turned into a cancelled error that takes
    // the path of a failed conversion below.
    if (result && conversionCancelled) {
        log(QStringLiteral("the GIF was finished as the cancel landed; the cancel stands, saving the movie"));
        if (result->url != gifLocation) {
            leftovers.append(result->url);
        }
        result = std::unexpected(KestruneKit::GIFConversionError{KestruneKit::GIFConversionError::Kind::cancelled, {}});
    }
    if (hud) {
        if (const auto* plate = std::get_if<RecordingPlateView::Converting>(&hud->plate()->state)) {
            // A plate that already shows the cancelling is left as it is. Otherwise it changes to
            // saving, at 1.0 for a finished GIF or where it stood for a failed one, for example
            // 0.4.
            if (result || !plate->cancelling) {
                hud->plate()->state = RecordingPlateView::Saving{result ? 1.0 : plate->fraction};
                hud->plate()->refresh();
            }
        }
    }
    // After a cancel the state already read as saving and cancel had told the listener, so there
    // is nothing new to tell.
    if (!conversionCancelled) {
        notify();
    }
    if (!result) {
        log(QStringLiteral("the GIF was not made (%1), saving the movie").arg(plain(result.error())));
        QFuture<void> removing = removeLeftovers(leftovers);
        co_await removing;
        if (!alive) {
            co_return;
        }
        const std::optional<QString> note =
            quitRequested ? std::nullopt : std::optional<QString>(gifFailureReason(result.error()));
        auto publishing = publishMovie(summary.url, g, std::move(recording), note, std::nullopt);
        co_await publishing;
        co_return;
    }
    log(QStringLiteral("GIF %1 frames, %2x%3, %4 cs, %5 bytes")
            .arg(result->frames)
            .arg(result->width)
            .arg(result->height)
            .arg(result->durationCentiseconds)
            .arg(result->bytes));
    auto publishing = publishGIF(*result, summary.url, g, std::move(recording));
    co_await publishing;
}

QCoro::Task<> ScreenRecorder::publishGIF(KestruneKit::GIFSummary gif, QString movie, int g, Parts recording)
{
    const QPointer<QObject> alive(m_context.get());
    // Named by the GIF's own size, which can differ from the filmed size that publishMovie uses
    // for the same recording.
    const QString name = KestruneKit::RecordingName::fileName(Preferences::captureNameTemplate(), recording.startedAt,
                                                              recording.nameApp, gif.width, gif.height);
    const QString chosen = recording.folder.value_or(QFileInfo(gif.url).absolutePath());
    const QString desk = desktop();
    const QString source = gif.url;
    const QString chosenFolder = chosenFolderResolved.value_or(desk);
    QFuture<std::pair<Filing, FolderPhrases>> filed = QtConcurrent::run([source, movie, name, chosen, desk,
                                                                          chosenFolder] {
        holdAt(QStringLiteral("publishing"));
        // The movie goes while the GIF is filed under both names: a kill at any moment then leaves
        // the start-up sweep either the movie to recover (the GIF not filed) or a filed GIF that
        // marks the movie as delivered, never both a GIF and a recovered movie.
        Filing filing = file(source, name, QStringLiteral("gif"), chosen, desk, [movie] {
            holdAt(QStringLiteral("filed"));
            // Failing to remove the movie does not undo the filing: the GIF is kept and the
            // leftover is only logged.
            if (QFileInfo::exists(movie) && !QFile::remove(movie)) {
                log(QStringLiteral("the GIF is filed; the movie it was made from could not be removed: ") + movie);
            }
        });
        // Phrased on the pool too, since naming a folder resolves links and so asks the folder.
        // Without a location there is nothing to phrase.
        FolderPhrases phrases = filing.location ? folderPhrases(*filing.location, chosenFolder) : FolderPhrases{};
        return std::pair{std::move(filing), std::move(phrases)};
    });
    const std::pair<Filing, FolderPhrases> outcome = co_await filed;
    const Filing& filing = outcome.first;
    if (!alive) {
        co_return;
    }
    if (filing.location && !filing.error) {
        // Sizes count in thousands with one decimal, so 1500 bytes read "1.5 KB"; the C locale
        // keeps the decimal point the same on every system.
        const QString detail = QLocale::c().formattedDataSize(gif.bytes, 1, QLocale::DataSizeSIFormat).toUpper();
        completeFiling(*filing.location, filing.chosenFolderFailure, detail, std::nullopt, std::nullopt, outcome.second,
                       g);
        co_return;
    }
    const CaptureDelivery::FileError error = filing.error.value_or(CaptureDelivery::fileWriteFileExists());
    log(QStringLiteral("the GIF could not be filed (%1), saving the movie").arg(plain(error)));
    // The filing may have moved the GIF to the Desktop under its hidden name before it failed, so
    // that place is cleared together with the original one.
    QFuture<void> removing = removeLeftovers({source, QDir(desk).filePath(QFileInfo(source).fileName())});
    co_await removing;
    if (!alive) {
        co_return;
    }
    const std::optional<QString> note = quitRequested
        ? std::nullopt
        : std::optional<QString>(QStringLiteral("the GIF could not be filed: ") + error.description);
    auto publishing = publishMovie(movie, g, std::move(recording), note, std::nullopt);
    co_await publishing;
}

void ScreenRecorder::finishedEmpty(int g)
{
    if (g != generation) {
        return;
    }
    if (std::holds_alternative<Session::Stopping>(session.phase())) {
        session.finishEmpty();
    }
    if (hud) {
        hud->dismiss();
        hud.reset();
    }
    // A stop before the first picture ends quietly. An alert follows only when a failure was
    // noted, since then the user did not choose the end.
    const std::optional<QString> failure = streamFailure;
    tearDown(g);
    if (failure) {
        CaptureFailure{QStringLiteral("The screen recording could not be saved"),
                       capitalised(*failure) + QStringLiteral(". Try again.")}
            .report();
    }
}

void ScreenRecorder::tearDown(int g)
{
    requireMainThread("the screen recorder is used on the main thread only");
    // An older recording that ends late must not clear the parts of the one that is running now.
    if (g != generation) {
        return;
    }
    timer.reset();
    silenceWatch.reset();
    stream.reset();
    writer.reset();
    sink.reset();
    microphone.reset();
    // The caller is expected to have moved the session to its end already, since listeners read
    // the phase through activity. The plate is not touched here: callers dismiss it or keep it as
    // a receipt first.
    notify();
    if (std::exchange(holdsGate, false)) {
        CaptureGate::release();
    }
}

ScreenRecorder::Parts ScreenRecorder::parts() const
{
    // Filled in by position, so the order must follow the fields of Parts. The shared pointers are
    // copied, which keeps the objects alive for the finish after the members have been reset.
    return {writer, sink, stream, folder, startedAt, output, scale, nameApp, filmedPixelSize, microphone, audioPlan};
}

// Cancel and quit.

void ScreenRecorder::cancel(const QString& reason, int g)
{
    // Only a GIF being made can be cancelled; filming is ended by stop, and a recording being
    // saved runs to its end. The number guards against a plate left from an earlier recording.
    if (g == generation && activity() == RecordingActivity::converting) {
        log(QStringLiteral("GIF cancelled (%1)").arg(reason));
        // Set before the task is cancelled, so that activity reads as saving from here on and a
        // second cancel is refused. Cancelling only asks the worker to stop; convertToGIF then
        // wakes and saves the movie.
        conversionCancelled = true;
        if (hud) {
            hud->showCancelling();
        }
        conversionTask->cancel();
        notify();
        return;
    }
    // Indexed by the value of the activity, so the order must stay that of the enum.
    static const char* const names[] = {"idle", "recording", "converting", "saving"};
    log(QStringLiteral("cancel (%1) refused while %2, in phase %3")
            .arg(reason, QLatin1String(names[static_cast<int>(activity())]), phaseText(session.phase())));
}

bool ScreenRecorder::prepareForQuit()
{
    // False means that nothing is left to wait for. True tells the caller that a recording is
    // still on its way to being saved.
    if (!session.isBusy()) {
        return false;
    }
    // Set before the stop or the cancel, because the steps that follow read it: with it set, a
    // pending mix or GIF is skipped and the movie is saved as it was recorded.
    quitRequested = true;
    switch (activity()) {
    case RecordingActivity::recording:
        stop(QStringLiteral("quit"));
        break;
    case RecordingActivity::converting:
        log(QStringLiteral("quit while the GIF is being made, saving the movie instead"));
        cancel(QStringLiteral("quit"), generation);
        break;
    case RecordingActivity::saving:
    case RecordingActivity::idle:
        // The mix runs while the session is still stopping, which counts as saving, so it is found
        // here by its task and not by its activity.
        if (mixTask) {
            log(QStringLiteral("quit while the sound is being mixed, saving the two tracks as recorded"));
            mixTask->cancel();
        } else {
            log(QStringLiteral("quit while the recording is being saved, waiting for it"));
        }
        break;
    }
    return true;
}

std::optional<QString> ScreenRecorder::movieInASilentFolder(std::chrono::milliseconds limit)
{
    if (!session.isBusy() || !filmedMovie) {
        return std::nullopt;
    }
    const QString movieFolder = QFileInfo(*filmedMovie).absolutePath();
    // The same object is asked on each tick of the watch, so that the silence can be measured
    // across ticks. It is replaced only when the movie lies in another folder.
    if (!filmedFolderAnswer || filmedFolderAnswer->folder() != movieFolder) {
        filmedFolderAnswer = std::make_unique<KestrunePlatform::FolderAnswer>(movieFolder);
    }
    if (!filmedFolderAnswer->silentFor(limit)) {
        return std::nullopt;
    }
    return filmedMovie;
}

// Publishing and the receipt.

std::optional<CaptureDelivery::FileError> ScreenRecorder::moveElseCopy(const QString& from, const QString& to)
{
    const CaptureDelivery::FileCalls& calls = CaptureDelivery::fileCalls();
    const QByteArray source = QFile::encodeName(from);
    const QByteArray target = QFile::encodeName(to);
    // Refuses to replace an existing target, and also fails between two file systems, where a
    // rename is impossible; the copy below covers that case.
    if (calls.renameNoReplace(source.constData(), target.constData()) == 0) {
        return std::nullopt;
    }
    // Taken at once, before another call can change errno. It is used for the log if the copy
    // fails as well.
    const CaptureDelivery::FileError moveError = CaptureDelivery::posixError(errno);

    // The copy is made whole and synced under a temporary's name, which a start-up sweep never
    // takes for a movie, and only then takes the movie's name, so that a kill part-way leaves one
    // movie to recover, the source, and no truncated copy beside it. A copy that fails part-way is
    // removed, so no truncated file is left for anyone to take for the movie.
    const QByteArray copy = QFile::encodeName(QFileInfo(to).dir().filePath(
        QStringLiteral(".kestrune-") + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper() + QStringLiteral(".tmp")));
    std::optional<CaptureDelivery::FileError> copyError;
    const int in = ::open(source.constData(), O_RDONLY | O_CLOEXEC);
    int out = -1;
    bool created = false;
    if (in < 0) {
        copyError = CaptureDelivery::posixError(errno);
    } else {
        out = calls.open(copy.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (out < 0) {
            copyError = CaptureDelivery::posixError(errno);
        } else {
            // O_EXCL guarantees that the file is new, so this flag marks it as this call's own to
            // remove after a failure. A file that could not be created is not touched.
            created = true;
        }
    }
    // One mebibyte per round: a file of 2.5 MiB on a local disk typically takes reads of 1, 1 and
    // 0.5 MiB, and a fourth that returns 0 and ends the loop.
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    bool heldOnce = false;
    while (!copyError && out >= 0) {
        const ssize_t got = ::read(in, buffer.data(), std::size_t(buffer.size()));
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            copyError = CaptureDelivery::posixError(errno);
            break;
        }
        if (got == 0) {
            break;
        }
        ssize_t done = 0;
        // A write may take less than it was given. If 4096 of 1048576 bytes were taken, the next
        // one goes on at offset 4096. A call interrupted by a signal is simply repeated.
        while (done < got) {
            const ssize_t wrote = calls.write(out, buffer.constData() + done, std::size_t(got - done));
            if (wrote < 0) {
                if (errno == EINTR) {
                    continue;
                }
                copyError = CaptureDelivery::posixError(errno);
                break;
            }
            done += wrote;
        }
        if (!copyError && !std::exchange(heldOnce, true)) {
            holdAt(QStringLiteral("copying"));
        }
    }
    // Synced before the rename, so that the movie's name never leads to contents that have not
    // reached the disk.
    if (!copyError && out >= 0 && calls.fsync(out) != 0) {
        copyError = CaptureDelivery::posixError(errno);
    }
    // The result of closing counts because some file systems, network ones among them, report a
    // failed write only then. An earlier error is kept, as it is closer to the cause.
    if (out >= 0 && calls.close(out) != 0 && !copyError) {
        copyError = CaptureDelivery::posixError(errno);
    }
    if (in >= 0) {
        ::close(in);
    }
    // Within one folder: the system's own call, whatever stands in for moving across folders.
    if (!copyError && CaptureDelivery::FileCalls::system().renameNoReplace(copy.constData(), target.constData()) != 0) {
        copyError = CaptureDelivery::posixError(errno);
    }
    if (copyError) {
        if (created) {
            calls.unlink(copy.constData());
        }
        log(QStringLiteral("the move failed (%1) and so did the copy").arg(plain(moveError)));
        return copyError;
    }
    // The copy is complete and has its name, so this still counts as success. The caller finds out
    // for itself whether the original is still there.
    if (calls.unlink(source.constData()) != 0) {
        log(QStringLiteral("the file was copied out; the original could not be removed from the folder that refused it"));
    }
    return std::nullopt;
}

ScreenRecorder::Filing ScreenRecorder::file(const QString& temporary, const QString& name, const QString& extension,
                                            const QString& chosen, const QString& desktop,
                                            const std::function<void()>& beforeTheHiddenNameGoes)
{
    const auto [location, error] = CaptureDelivery::publish(temporary, name, extension, chosen, beforeTheHiddenNameGoes);
    // The chosen folder took the file, so neither error is set. When a later place takes it, the
    // third field carries the chosen folder's refusal, from which completeFiling explains the
    // change of place.
    if (!error) {
        return {location, std::nullopt, std::nullopt};
    }
    // Where the chosen folder refuses, the Desktop takes the file; where the Desktop refuses too
    // (or is the chosen folder), the Videos folder does: a file is never left under its hidden name
    // while a folder of the user's takes it.
    QStringList places;
    // With another folder chosen, both the Desktop and the Videos folder are tried, in that order;
    // with the Desktop chosen, only the Videos folder is. Leaving out equal folders avoids a
    // second try where the file was just refused.
    if (!sameFolder(chosen, desktop)) {
        places << desktop;
    }
    const QString movies = moviesFolder();
    if (!movies.isEmpty() && !sameFolder(chosen, movies) && !sameFolder(desktop, movies)) {
        places << movies;
    }
    std::optional<FileError> ending = error;
    // Follows the file from place to place. If the Desktop took the move but not the final name,
    // the next move starts from the Desktop; if a move fails, the file is still where it was.
    QString current = temporary;
    for (const QString& place : places) {
        if (place == desktop) {
            log(QStringLiteral("publish in the chosen folder failed (%1), trying the Desktop").arg(plain(*ending)));
        } else {
            log(QStringLiteral("publish failed (%1), trying %2").arg(plain(*ending), place));
        }
        const QString moved = QDir(place).filePath(QFileInfo(temporary).fileName());
        QDir().mkpath(place);
        if (const auto moveError = moveElseCopy(current, moved)) {
            log(QStringLiteral("the file could not be moved to %1: %2")
                    .arg(place == desktop ? QStringLiteral("the Desktop") : place, plain(*moveError)));
            ending = moveError;
            continue;
        }
        // A copy whose original its read-only folder keeps is filed with a mark beside it, made
        // while its hidden name still leads to it, so that a start-up sweep that finds the original
        // again removes it instead of recovering the recording a second time.
        const QString original = current;
        // After a successful move the old path still exists only when the file was copied and its
        // original could not be removed.
        const bool originalStays = QFileInfo::exists(original);
        current = moved;
        const QString mark = LeftoverTemporaries::filedMark(moved);
        const auto [rescued, rescueError] = CaptureDelivery::publish(moved, name, extension, place, [&] {
            if (originalStays && !mark.isEmpty()) {
                // The mark is an empty file whose name alone matters, so the descriptor is closed
                // at once. If it cannot be made, the filing goes on without it.
                const int fd = ::open(QFile::encodeName(mark).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
                if (fd >= 0) {
                    ::close(fd);
                }
            }
            if (beforeTheHiddenNameGoes) {
                beforeTheHiddenNameGoes();
            }
        });
        if (!rescueError) {
            return {rescued, std::nullopt, error};
        }
        ending = rescueError;
    }
    // The last error is the one reported. With no other place to try it already is the chosen
    // folder's own, so the third field stays empty instead of naming it twice.
    return {std::nullopt, ending, places.isEmpty() ? std::nullopt : error};
}

QString ScreenRecorder::moviesFolder()
{
    const QString movies = QStandardPaths::writableLocation(QStandardPaths::MoviesLocation);
    // A Videos location that is the home folder itself counts as none, so no movie is filed loose
    // in the home folder. The folder is made if it is missing, and an empty result tells the
    // caller to pass it over.
    if (movies.isEmpty() || QDir::cleanPath(movies) == QDir::cleanPath(QDir::homePath()) || !QDir().mkpath(movies)) {
        return {};
    }
    return movies;
}

std::optional<QString> ScreenRecorder::survivingMovie(const QString& movie, const QString& desktop)
{
    // Only looked in: the Videos folder is made where a movie is filed, not where one is sought.
    const QString movies = QStandardPaths::writableLocation(QStandardPaths::MoviesLocation);
    for (const QString& place : {desktop, movies}) {
        if (place.isEmpty() || QDir::cleanPath(place) == QDir::cleanPath(QDir::homePath())) {
            continue;
        }
        const QString moved = QDir(place).filePath(QFileInfo(movie).fileName());
        // The Desktop and the Videos folder come before the original place because a failed filing
        // may have moved the movie there. The comparison skips the path it was written to, which
        // is tested last, after both.
        if (moved != movie && QFileInfo::exists(moved)) {
            return moved;
        }
    }
    if (QFileInfo::exists(movie)) {
        return movie;
    }
    return std::nullopt;
}

QCoro::Task<> ScreenRecorder::publishMovie(QString movie, int g, Parts recording, std::optional<QString> gifNote,
                                           std::optional<QString> mixNote)
{
    const QPointer<QObject> alive(m_context.get());
    const QString name = KestruneKit::RecordingName::fileName(Preferences::captureNameTemplate(), recording.startedAt,
                                                              recording.nameApp, recording.filmedPixelSize.width,
                                                              recording.filmedPixelSize.height);
    const QString chosen = recording.folder.value_or(QFileInfo(movie).absolutePath());
    const QString desk = desktop();
    const QString chosenFolder = chosenFolderResolved.value_or(desk);
    // Where the movie still is after a failure is looked up there too: never on the interface.
    QFuture<std::tuple<Filing, std::optional<QString>, FolderPhrases>> filed =
        QtConcurrent::run([movie, name, chosen, desk, chosenFolder] {
            holdAt(QStringLiteral("publishing"));
            Filing filing = file(movie, name, KestruneKit::RecordingName::fileExtension, chosen, desk);
            // The search is made only after a failed filing; a filed movie needs no such answer.
            std::optional<QString> surviving =
                filing.location && !filing.error ? std::nullopt : survivingMovie(movie, desk);
            FolderPhrases phrases = filing.location ? folderPhrases(*filing.location, chosenFolder) : FolderPhrases{};
            return std::tuple{std::move(filing), std::move(surviving), std::move(phrases)};
        });
    const std::tuple<Filing, std::optional<QString>, FolderPhrases> outcome = co_await filed;
    const auto& [filing, surviving, phrases] = outcome;
    if (!alive) {
        co_return;
    }
    if (filing.location && !filing.error) {
        completeFiling(*filing.location, filing.chosenFolderFailure, std::nullopt, gifNote, mixNote, phrases, g);
        co_return;
    }
    const CaptureDelivery::FileError error = filing.error.value_or(CaptureDelivery::fileWriteFileExists());
    // The members now belong to a later recording, so its session and plate must not be failed
    // from here.
    if (generation != g) {
        log(QStringLiteral("a finished recording could not be filed, and a later one is running; nothing touched"));
        co_return;
    }
    log(QStringLiteral("could not publish (%1); the movie is at %2").arg(plain(error), surviving.value_or(QStringLiteral("nowhere"))));
    timer.reset();
    if (hud) {
        hud->dismiss();
        hud.reset();
    }
    session.fail(error.description);
    tearDown(g);
    QString reason = error.description;
    // When the GIF or the mix had failed earlier, both reasons go into one alert, the first cause
    // leading. No separate alert for the note follows on this path.
    if (gifNote) {
        reason = *gifNote + QStringLiteral(", and the movie it was made from could not be filed: ") + error.description;
    } else if (mixNote) {
        reason = *mixNote + QStringLiteral(", and the movie with both tracks could not be filed: ") + error.description;
    }
    CaptureFailure{QStringLiteral("The screen recording could not be filed"),
                   surviving ? CaptureFailure::recordingFinishedDetail(reason, *surviving) : capitalised(reason) + QLatin1Char('.')}
        .report();
}

ScreenRecorder::FolderPhrases ScreenRecorder::folderPhrases(const QString& location, const QString& chosenFolder)
{
    const QString holder = QFileInfo(location).absolutePath();
    return {folderPhrase(holder), inFolderPhrase(holder), folderPhrase(chosenFolder)};
}

void ScreenRecorder::completeFiling(const QString& location, std::optional<FileError> chosenFolderFailure,
                                    std::optional<QString> detail, std::optional<QString> gifNote,
                                    std::optional<QString> mixNote, const FolderPhrases& phrases, int g)
{
    log(QStringLiteral("saved ") + location + (rescuedFrom ? QStringLiteral(" (rescued: %1)").arg(plain(*rescuedFrom)) : QString()));
    if (g != generation) {
        log(QStringLiteral("a finished recording's file was filed while a later one runs"));
        return;
    }
    // A refusal met while filing replaces one from the start-up, since it is the later answer of
    // the chosen folder and the one that decided where the file went.
    if (chosenFolderFailure) {
        rescuedFrom = chosenFolderFailure;
    }
    lastPublished = location;
    // A session in another phase has already ended and is not finished a second time.
    if (std::holds_alternative<Session::Stopping>(session.phase()) || std::holds_alternative<Session::Converting>(session.phase())) {
        session.finish(QUrl::fromLocalFile(location));
    }
    // A movie can be trimmed: in a window that opens at once when the user asked for that, else
    // from the receipt, which then stays longer. A GIF cannot.
    const bool movie = QFileInfo(location).suffix().toLower() == QStringLiteral("mov");
    const bool trimAtOnce = movie && Preferences::opensTrimAfterRecording();
    const bool offersTrim = movie && !trimAtOnce;
    const std::chrono::milliseconds stay = offersTrim ? services.receiptWithTrim : services.receipt;
    const QString holder = QFileInfo(location).absolutePath();
    if (hud) {
        std::function<void()> onTrim;
        if (offersTrim) {
            // The panel holds this callback, so a shared pointer here would make the panel keep
            // itself alive. The weak one also copes with a receipt that has gone by the time the
            // trim window opens.
            onTrim = [location, receipt = std::weak_ptr<RecordingHUDPanel>(hud)] {
                TrimWindowCenter::shared().open(location);
                if (const auto panel = receipt.lock()) {
                    panel->dismiss();
                }
            };
        }
        hud->showSaved(phrases.holder, detail, noSoundNote(audio), std::move(onTrim));
        // Moving the plate out leaves `hud` empty, so the tear-down and the next recording do not
        // touch the receipt, which stays up on its own.
        keepReceipt(std::move(hud), stay);
    }
    if (trimAtOnce) {
        TrimWindowCenter::shared().open(location);
    }
    tearDown(g);
    const QString& inPhrase = phrases.inHolder;
    if (gifNote) {
        CaptureFailure::gifNotMade(*gifNote, inPhrase).report();
    }
    if (mixNote) {
        CaptureFailure::soundNotMixed(*mixNote, inPhrase).report();
    }
    // At most one of these three is shown. An early end of the stream outranks a change of folder;
    // a rescued movie is then described as being on the Desktop or, failing that, by the folder
    // that took it.
    if (streamFailure) {
        CaptureFailure::recordingEndedEarly(*streamFailure, inPhrase).report();
    } else if (rescuedFrom && QDir::cleanPath(holder) == QDir::cleanPath(desktop())) {
        CaptureFailure::recordingSavedToDesktop(rescuedFrom->description, phrases.chosen).report();
    } else if (rescuedFrom) {
        CaptureFailure{QStringLiteral("The screen recording was saved to ") + phrases.holder,
                       QStringLiteral("Kestrune could not write it to ") + phrases.chosen + QStringLiteral(". ")
                           + capitalised(rescuedFrom->description) + QLatin1Char('.')}
            .report();
    }
}

void ScreenRecorder::keepReceipt(std::shared_ptr<RecordingHUDPanel> panel, std::chrono::milliseconds stay)
{
    // This list is what keeps the receipt alive. The timer holds only a weak pointer, so a receipt
    // closed earlier is not kept until its time is up.
    receipts.push_back(panel);
    QTimer::singleShot(stay, m_context.get(), [this, receipt = std::weak_ptr(panel)] { dismissReceiptWhenIdle(receipt); });
}

void ScreenRecorder::dismissReceiptWhenIdle(const std::weak_ptr<RecordingHUDPanel>& receipt)
{
    const std::shared_ptr<RecordingHUDPanel> panel = receipt.lock();
    if (!panel) {
        return;
    }
    // A receipt under the pointer stays up and is looked at again every 500 ms until the pointer
    // has left. One already dismissed is not held back by this.
    if (!panel->dismissed() && panel->isReceiptHovered()) {
        QTimer::singleShot(std::chrono::milliseconds(500), m_context.get(), [this, receipt] { dismissReceiptWhenIdle(receipt); });
        return;
    }
    panel->dismiss();
    std::erase(receipts, panel);
}

void ScreenRecorder::closeReceipts()
{
    // Widgets are not touched once the application has gone: those are left to the process's end.
    if (QCoreApplication::instance() == nullptr) {
        return;
    }
    // A receipt let go is deleted on the event loop's next turn; here there may be none (the
    // recorder going, the application quitting), so each goes now unless another holder keeps it.
    QList<QPointer<RecordingHUDPanel>> closing;
    // The list is emptied by the exchange, but the taken copy keeps the panels alive until the
    // loop ends; then they are let go and marked for deletion. A second call, such as the
    // destructor's after a quit, finds an empty list.
    for (const std::shared_ptr<RecordingHUDPanel>& panel : std::exchange(receipts, {})) {
        panel->dismiss();
        closing.append(panel.get());
    }
    for (const QPointer<RecordingHUDPanel>& panel : closing) {
        if (panel) {
            // Delivers the pending deletion at once. A panel with another holder has not been
            // marked, so nothing is delivered for it and it stays.
            QCoreApplication::sendPostedEvents(panel, QEvent::DeferredDelete);
        }
    }
}

} // namespace Kestrune
