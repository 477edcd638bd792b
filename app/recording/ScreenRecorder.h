#pragma once

#include "app/capture/CapturableDisplay.h"
#include "app/delivery/CaptureDelivery.h"
#include "app/recording/MicrophoneCapture.h"
#include "app/recording/RecordingActivity.h"
#include "app/recording/RecordingAudioPlan.h"
#include "app/recording/RecordingOutcome.h"
#include "app/recording/RecordingOutput.h"
#include "app/recording/RecordingPlan.h"
#include "app/recording/RecordingSink.h"
#include "app/recording/RecordingStream.h"
#include "kit/media/AudioMixPass.h"
#include "kit/media/GIFConversion.h"
#include "kit/media/RecordingSession.h"
#include "kit/media/VideoFileWriter.h"
#include "platform/files/Descriptor.h"
#include "platform/files/FolderAnswer.h"

#include <QDateTime>
#include <QFuture>
#include <QList>
#include <QPromise>
#include <QObject>
#include <QString>
#include <QTimer>

#include <QCoro/QCoroTask>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace Kestrune {

class RecordingHUDPanel;

// Films one recording at a time: the start opens the folder, the movie writer, the microphone and
// the screen stream and shows the plate; the stop finishes the movie; publishing gives it its
// name and shows the receipt. Main thread only: it has no lock.
//
// The generation rule: `generation` rises by one at every accepted start (acceptStart) and never
// otherwise. Every asynchronous path of a recording keeps the generation of its start and drops
// its result when the generation has moved on; the start-up also requires the phase to still be
// starting after each wait. Every wait of the start-up has a time-out, so a stop that waits for
// the start-up never waits without end. The capture gate the recording holds is released once:
// by tearDown, or earlier, once the stopped recording's movie waits for a folder that does not
// answer.
class ScreenRecorder {
public:
    using Writer = KestruneKit::VideoFileWriter;
    using FileError = CaptureDelivery::FileError;

    struct PixelSize {
        int width = 0;
        int height = 0;
        friend bool operator==(const PixelSize&, const PixelSize&) = default;
    };

    // What the stop hands to the finishing of the movie: copies of the fields of the same names.
    struct Parts {
        std::shared_ptr<Writer> writer;
        std::shared_ptr<RecordingSink> sink;
        std::shared_ptr<RecordingStream> stream;
        std::optional<QString> folder;
        QDateTime startedAt;
        RecordingOutput output;
        double scale = 1.0;
        std::optional<QString> nameApp;
        PixelSize filmedPixelSize;
        std::shared_ptr<MicrophoneCapture> microphone;
        RecordingAudioPlan audioPlan;
        // The mixed movie, marked in use from the moment it is the only copy until it is filed.
        std::shared_ptr<KestrunePlatform::Descriptor> mixHold;
    };

    // Folders that take the place of the chosen capture folder and of the Desktop at the start.
    struct FolderOverrides {
        std::optional<QString> chosen;
        std::optional<QString> desktop;
    };

    // What the recorder films and hears through; tests put in their own.
    struct Services {
        std::function<std::expected<std::shared_ptr<RecordingStream>, RecordingStreamError>(
            const RecordingPlan& plan, const QList<CapturableDisplay>& displays, int framesPerSecond, bool capturesAudio)>
            makeStream;
        std::function<MicrophoneAuthorization()> microphoneStatus;
        std::function<MicrophoneDiscovery()> discoverMicrophones;
        std::function<std::shared_ptr<MicrophoneFeed>(const QString& deviceID)> makeFeed;
        // The name of the application in front, for the {app} token when the caller names none.
        std::function<std::optional<QString>()> frontmostAppName;
        // How long each step of the start-up may take before it counts as failed; the picture
        // waits microphoneLimit for the microphone, which otherwise joins when it answers.
        std::chrono::milliseconds foldersLimit{10000};
        std::chrono::milliseconds microphoneLimit{400};
        std::chrono::milliseconds streamLimit{5000};
        // How long the movie's folder may go unanswered after the stop before the user is told
        // that the movie waits for it.
        std::chrono::milliseconds silentFolderReport{3000};
        // The receipt's stay: with the trim hint, and otherwise.
        std::chrono::milliseconds receiptWithTrim{5000};
        std::chrono::milliseconds receipt{1500};

        static Services system();
    };

    static constexpr int framesPerSecond = 60;

    // For tests that end the process at a step after filming: called on a worker thread with
    // "finishing" before the movie is finished, "mixing" once the mixed movie's file exists,
    // "converting" once the GIF is being written, "publishing" before a file is filed and "copying"
    // once part of a movie is copied to the Desktop under its temporary name.
    static void setStageHold(std::function<void(const QString& stage)> hold);

    ScreenRecorder();
    ~ScreenRecorder();
    ScreenRecorder(const ScreenRecorder&) = delete;
    ScreenRecorder& operator=(const ScreenRecorder&) = delete;

    // The one recorder of the process, made on first use and never destroyed (see shared()).
    static ScreenRecorder& shared();

    RecordingActivity activity() const;

    // Raises the generation for a start that goes ahead, taking over the caller's claim of the
    // capture gate, and returns the new one.
    int acceptStart();

    // Starts a recording of `plan`, taking over the caller's claim of the capture gate; false
    // (logged, nothing changed) while a recording is live.
    bool start(const RecordingPlan& plan, const QList<CapturableDisplay>& displays, RecordingOutput output,
               std::optional<QString> appName, FolderOverrides overrides = {});
    // Stops a recording that is starting or filming; the rest happens in the stop task.
    void stop(const QString& reason);
    // A GIF being made is cancelled and the movie saved instead; refused (logged) otherwise.
    void cancel(const QString& reason, int g);
    // Acts for a quit; true when the caller must wait for the recording to settle.
    bool prepareForQuit();
    // The movie the recording being finished was filmed into, when its folder has not answered for
    // `limit`: waiting for that recording may then be waiting for a file system that never answers
    // again. None while idle or while the folder answers. Main thread; cheap to poll.
    std::optional<QString> movieInASilentFolder(std::chrono::milliseconds limit);

    // Installs the stream with a failure handler of generation `g`.
    void adoptStream(std::shared_ptr<RecordingStream> newStream, int g);

    // The reports while filming, each with the generation its source remembered.
    void writerFailed(const Writer::Failure& failure, int g);
    void computerAudioEnded(const QString& reason, bool trackKept, int g);
    // The first buffer of the computer's sound arrived.
    void computerAudioJoined(int g);
    void microphoneEvent(const MicrophoneCapture::Event& event, int g);
    void streamFailed(const RecordingStreamError& error, int g);
    void startupFailed(const QString& text, int g);
    RecordingSourceState soundEnded(const QString& reason, bool trackKept, const QString& source);

    void startTimer();
    void refreshElapsed(int g);

    // Ends a recording that left no movie.
    void finishedEmpty(int g);

    // Releases what the recording of generation `g` held (readout timer, stream, writer, sink,
    // microphone), tells `onStateChange` and releases the capture gate; an older generation
    // releases nothing.
    void tearDown(int g);

    Parts parts() const;

    // Publishing.
    struct Filing {
        std::optional<QString> location;
        std::optional<FileError> error;
        std::optional<FileError> chosenFolderFailure;
    };
    // Publishes `temporary` as `name`.`extension` in `chosen`, else moves it to `desktop` under
    // its hidden name and publishes it there, else the same in the Videos folder; a copy whose
    // original could not be removed is filed with a mark for the start-up sweep (see
    // LeftoverTemporaries::filedMark); `beforeTheHiddenNameGoes` as for
    // CaptureDelivery::publish. Blocking; runs off the main thread.
    static Filing file(const QString& temporary, const QString& name, const QString& extension, const QString& chosen,
                       const QString& desktop, const std::function<void()>& beforeTheHiddenNameGoes = {});
    // The user's Videos folder (made when missing), where a movie goes that neither the chosen
    // folder nor the Desktop takes; empty when there is none apart from the home folder. Blocking.
    static QString moviesFolder();
    // Moves a file, else copies it whole (synced) and then removes the source; a failed copy
    // leaves no part of itself behind. Blocking.
    static std::optional<FileError> moveElseCopy(const QString& from, const QString& to);
    // Where a movie that could not be published still is: its hidden name on the Desktop or in the
    // Videos folder, else where it was written; none when none exists.
    static std::optional<QString> survivingMovie(const QString& movie, const QString& desktop);
    // A receipt on screen is kept here until its stay is up (longer while the pointer rests on
    // it); whatever receipts still show go when the recorder goes or the application quits.
    void keepReceipt(std::shared_ptr<RecordingHUDPanel> panel, std::chrono::milliseconds stay);
    void dismissReceiptWhenIdle(const std::weak_ptr<RecordingHUDPanel>& receipt);
    void closeReceipts();

    // After the stop: the sound step returns the movie to publish and why its tracks were not
    // mixed; the GIF step ends by publishing the GIF or the movie, or does nothing for a
    // recording that a newer one replaced.
    struct MixOutcome {
        QString movie;
        std::optional<QString> note;
        // A mixed movie's shared lock (see Parts::mixHold); none for the movie as recorded.
        std::shared_ptr<KestrunePlatform::Descriptor> hold;
    };
    QCoro::Task<MixOutcome> mixTracksIfNeeded(Writer::Summary summary, Parts parts);
    QCoro::Task<> convertToGIF(Writer::Summary summary, int fps, int g, Parts parts);
    QCoro::Task<> publishGIF(KestruneKit::GIFSummary gif, QString movie, int g, Parts parts);
    // Removes each file that exists, ignoring errors; on the thread pool.
    static QFuture<void> removeLeftovers(QStringList files);

    QCoro::Task<> publishMovie(QString movie, int g, Parts parts, std::optional<QString> gifNote,
                               std::optional<QString> mixNote);
    // How the receipt and the alerts name the folder a file was filed in ("your Desktop", "in your
    // Movies folder") and the folder the user chose. Naming a folder resolves its links, which a
    // folder that has stopped answering would hold: blocking, worked out on the pool with the filing.
    struct FolderPhrases {
        QString holder;
        QString inHolder;
        QString chosen;
    };
    static FolderPhrases folderPhrases(const QString& location, const QString& chosenFolder);
    void completeFiling(const QString& location, std::optional<FileError> chosenFolderFailure,
                        std::optional<QString> detail, std::optional<QString> gifNote, std::optional<QString> mixNote,
                        const FolderPhrases& phrases, int g);

    // Texts.
    static QString writerFailureReason(const Writer::Failure& failure);
    static QString mixFailureReason(const KestruneKit::AudioMixPass::Failure& failure);
    static QString gifFailureReason(const KestruneKit::GIFConversionError& error);
    static QString phaseText(const KestruneKit::RecordingSession::Phase& phase);
    static QString outputLogText(RecordingOutput output);
    static QString audioPlanLogText(const RecordingAudioPlan& plan);
    // "NO SOUND" when sound was asked for and no source delivered any.
    static std::optional<QString> noSoundNote(const RecordingAudioState& audio);

    Services services = Services::system();
    // Where the Desktop is (tests point it elsewhere); the user's Desktop when empty.
    std::optional<QString> desktopOverride;

    KestruneKit::RecordingSession session;
    std::function<void()> onStateChange;
    int generation = 0;
    QFuture<void> startupTask;
    std::shared_ptr<Writer> writer;
    std::shared_ptr<RecordingSink> sink;
    std::shared_ptr<RecordingStream> stream;
    std::shared_ptr<RecordingHUDPanel> hud;
    std::vector<std::shared_ptr<RecordingHUDPanel>> receipts;
    std::unique_ptr<QTimer> timer;
    QDateTime startedAt;
    std::optional<FileError> rescuedFrom;
    std::optional<QString> streamFailure;
    std::optional<QString> folder;
    std::optional<QString> chosenFolderResolved;
    std::optional<QString> lastPublished;
    RecordingOutput output = RecordingOutput::movie();
    double scale = 1.0;
    std::optional<StoppableTask<RecordingGIFConversion::Result>> conversionTask;
    bool conversionCancelled = false;
    bool quitRequested = false;
    std::optional<StoppableTask<RecordingAudioMix::Result>> mixTask;
    std::optional<QString> nameApp;
    PixelSize filmedPixelSize;
    RecordingAudioState audio;
    RecordingAudioPlan audioPlan;
    std::shared_ptr<MicrophoneCapture> microphone;
    // The latest recording's movie as its writer opened it, and whether its folder answers.
    std::optional<QString> filmedMovie;
    std::unique_ptr<KestrunePlatform::FolderAnswer> filmedFolderAnswer;
    // From the stop until the recording is settled: looks whether the movie's folder answers.
    std::unique_ptr<QTimer> silenceWatch;
    // The recording still holds the capture claim it took over at its start: until it is torn
    // down, or until its movie is found waiting for a folder that does not answer.
    bool holdsGate = false;

private:
    QCoro::Task<> startup(RecordingPlan plan, QList<CapturableDisplay> displays, int g, FolderOverrides overrides,
                          std::shared_ptr<QPromise<void>> settled);
    QCoro::Task<> stopTask(QFuture<void> settled, int g);
    QCoro::Task<> finish(Parts parts, int g);
    // Takes down a recording whose movie could not be finished and tells the user where what was
    // filmed is, if anywhere.
    void endUnfinished(const Writer::Failure& failure, const std::optional<QString>& kept, int g);
    QCoro::Task<bool> startStream(RecordingPlan plan, QList<CapturableDisplay> displays, int g, bool withSound);
    void recordWithoutMicrophone(const QString& reason);
    // Finds and starts the microphone, asking again while the sound server does not answer, and
    // lets it join the recording of generation `g` when it answers; `answered` is finished once
    // it has answered either way (or the recording ended first).
    QCoro::Task<> joinMicrophone(int g, std::shared_ptr<QPromise<bool>> answered);
    // Ends the microphone's part: its track is left out before the first picture, silence after.
    void leaveOutMicrophone(const QString& reason, bool opened);
    void applySoundState();
    void notify();
    // Watches the movie's folder from the stop on; one that does not answer is told to the user
    // once, and the recording is filed when it answers again.
    void watchFolderSilence(int g);
    QString desktop() const;
    // Runs `work` on the main thread later, unless this recorder is gone by then.
    void post(std::function<void()> work);

    // Lives exactly as long as the recorder: late reports and tasks check it before touching it.
    std::unique_ptr<QObject> m_context;
};

} // namespace Kestrune
