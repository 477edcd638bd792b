#pragma once

#include "app/recording/TrimMovieDecoder.h"
#include "app/recording/TrimTimeline.h"
#include "app/recording/TrimsInFlight.h"
#include "kit/media/RecordingTrim.h"

#include <QCoro/QCoroTask>
#include <QElapsedTimer>
#include <QImage>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

namespace Kestrune {

class InstrumentButton;
class TrimSoundPlayer;

// A small player window over one published movie that cuts it down: the picture, a play and
// pause button, a timeline whose handles choose the kept stretch, Trim and Cancel, and a status
// line with the file name and length. The trim controls come up by themselves once the movie's
// length is known and its first picture is shown; Trim hands the kept stretch to the export
// function through the table of running trims, so quitting waits for it.
class TrimWindowController final : public QWidget {
    Q_OBJECT

public:
    using Time = KestrunePlatform::MediaTime;
    using TimeRange = KestrunePlatform::MediaTimeRange;
    // Writes the kept stretch of the movie and returns where the result is; ends soon once the
    // token is stopped.
    using Export = std::function<QCoro::Task<std::expected<QString, KestruneKit::RecordingTrim::Failure>>(
        QString url, TimeRange kept, std::stop_token cancellation)>;
    enum class TrimResult { ok, cancel };

    static constexpr QSize contentSize{800, 520};
    static constexpr QSize minimumContentSize{640, 420};

    std::function<void(const QString& trimmed)> onTrimmed;
    std::function<void()> onClosed;

    TrimWindowController(QString url, Export exportFunction, TrimsInFlight& trims = TrimsInFlight::shared());
    ~TrimWindowController() override;

    const QString& url() const { return m_url; }
    // The status line's text and whether the trim controls are up.
    QString statusText() const;
    bool trimming() const { return m_trimming; }
    bool exporting() const { return m_exporting; }
    // The movie's length and first picture are in: the trim controls can come up.
    bool canBeginTrimming() const { return m_duration.has_value() && m_firstPictureShown; }
    TrimTimeline* timeline() const { return m_timeline; }
    bool isPlaying() const { return m_playing; }

    // The status text for a file name and a length in seconds (none while it is not known).
    static QString statusLine(const QString& fileName, std::optional<double> seconds);

    void beginTrimmingIfReady();
    // Shows the file name and the length the handles keep (the whole movie until one moves).
    void updateStatus();
    void handleTrimResult(TrimResult result);
    // The stretch between the handles; the whole movie while they have not moved.
    TimeRange keptRange() const;
    void exportKept(TimeRange kept);
    // Deletes the window once no trim of it is being written (at once when none is).
    void deleteWhenIdle();

    void play();
    void pause();

protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    class PictureView;
    class StatusLine;

    void setTrimControls(bool up);
    void enterTrimMode();
    void leaveTrimMode();
    void refuseExport();
    static void swapToggle(QWidget* shown, QWidget* next);
    void onMovieOpened(const TrimMovieDecoder::Movie& movie);
    void showFrameAt(double seconds);
    void advance();
    QCoro::Task<> runExport(TimeRange kept, std::stop_token cancellation);
    Time boundaryTime(double seconds) const;

    QString m_url;
    Export m_export;
    TrimsInFlight& m_trims;
    std::shared_ptr<TrimWindowController*> m_alive;

    std::unique_ptr<TrimMovieDecoder> m_decoder;
    std::unique_ptr<TrimSoundPlayer> m_sound;
    PictureView* m_picture = nullptr;
    TrimTimeline* m_timeline = nullptr;
    InstrumentButton* m_playButton = nullptr;
    InstrumentButton* m_pauseButton = nullptr;
    InstrumentButton* m_cancelButton = nullptr;
    InstrumentButton* m_trimButton = nullptr;
    StatusLine* m_status = nullptr;

    std::optional<Time> m_duration;
    std::vector<double> m_frameStarts;
    bool m_firstPictureShown = false;
    bool m_trimming = false;
    bool m_exporting = false;
    bool m_playing = false;
    bool m_deleteWhenIdle = false;
    QTimer m_clock;
    QElapsedTimer m_playStarted;
    double m_playFrom = 0;
};

// Keeps the open trim windows alive, one per opened movie.
class TrimWindowCenter {
public:
    static TrimWindowCenter& shared();

    // Opens a window on the published movie at `url`, writing trims in place.
    void open(const QString& url);
    // As above with another export function (tests).
    TrimWindowController* open(const QString& url, TrimWindowController::Export exportFunction);

    const std::vector<TrimWindowController*>& controllers() const { return m_controllers; }

private:
    // Owned: each leaves the list and is deleted once its window closes (or as the application
    // quits), later still while its trim is being written.
    std::vector<TrimWindowController*> m_controllers;
    bool m_quitHooked = false;
};

} // namespace Kestrune
