/*
 * The window connects the timeline, the picture decoder and the sound player, and hands the chosen
 * range to an export function. Once the decoder has opened the movie, scrubbing, handle moves and
 * clock ticks all pass through showFrameAt(), and the decoded pictures come back to the picture
 * view. Pressing Trim leads through keptRange() and exportKept() to the coroutine runExport(),
 * with m_exporting set until it has its result. TrimWindowCenter lists the open windows, takes
 * each off the list when it closes, and relies on deleteWhenIdle() so that a running export keeps
 * its window.
 */
#include "app/recording/TrimWindowController.h"

#include "app/capture/CaptureFailure.h"
#include "app/common/InstrumentControls.h"
#include "app/common/InstrumentTheme.h"
#include "app/recording/TrimSoundPlayer.h"
#include "platform/log/SystemLog.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QScreen>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrent>

#include <QCoro/QCoroFuture>

#include <cmath>

namespace Kestrune {

namespace Theme = InstrumentTheme;
using KestruneKit::RecordingTrim;

namespace {

void log(const QString& message)
{
    KestrunePlatform::SystemLog::write(u"trim", message);
}

QString capitalised(const QString& text)
{
    return text.isEmpty() ? text : text.at(0).toUpper() + text.mid(1);
}

// The shortest digits that read back as the same double, so 1.5 is logged as 1.5 without trailing
// zeros.
QString plainSeconds(const KestrunePlatform::MediaTime& time)
{
    return QString::number(time.seconds(), 'g', QLocale::FloatingPointShortest);
}

// Pictures are decoded at most this large; the window scales them to fit.
constexpr QSize pictureLimit{1600, 900};

} // namespace

// The movie's picture, scaled to fit and centred on a dark ground.
class TrimWindowController::PictureView final : public QWidget {
public:
    explicit PictureView(QWidget* parent) : QWidget(parent)
    {
        setAccessibleName(QStringLiteral("Movie"));
        setMinimumHeight(120);
    }

    void setPicture(QImage picture)
    {
        m_picture = std::move(picture);
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.fillRect(rect(), Theme::editorDeepGround);
        if (m_picture.isNull()) {
            return;
        }
        // A 1600x900 picture in a view of 800x600 becomes 800x450 and is drawn 75 pixels down.
        const QSizeF fitted = QSizeF(m_picture.size()).scaled(QSizeF(size()), Qt::KeepAspectRatio);
        const QRectF target(QPointF((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(target, m_picture);
    }

private:
    QImage m_picture;
};

// One line in the mono label style, cut in the middle when it does not fit.
class TrimWindowController::StatusLine final : public QWidget {
public:
    explicit StatusLine(QWidget* parent) : QWidget(parent)
    {
        setFixedHeight(14);
        setAccessibleName(QStringLiteral("Recording"));
    }

    const QString& text() const { return m_text; }
    void setText(const QString& text)
    {
        m_text = text;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        Theme::MonoText line = Theme::monoLabel(m_text, Theme::textMuted.resolve(*this), QTextOption::NoWrap);
        // The line is first built for its font and colour; the text is then cut to the width
        // measured in that same font.
        line.text = QFontMetricsF(line.font).elidedText(m_text, Qt::ElideMiddle, width());
        line.draw(painter, QPointF(0, (height() - line.size().height()) / 2));
    }

private:
    QString m_text;
};

// The object behind `trims` is held by reference, so it must outlive the window.
TrimWindowController::TrimWindowController(QString url, Export exportFunction, TrimsInFlight& trims)
    : m_url(std::move(url))
    , m_export(std::move(exportFunction))
    , m_trims(trims)
    , m_alive(std::make_shared<TrimWindowController*>(this))
{
    setWindowTitle(QFileInfo(m_url).fileName());
    // Closing a trim window as the last one open does not make Qt quit the app.
    setAttribute(Qt::WA_QuitOnClose, false);
    resize(contentSize);
    setMinimumSize(minimumContentSize);

    m_picture = new PictureView(this);
    m_timeline = new TrimTimeline(this);
    // Playback is paused first; otherwise the next clock tick would pull the play head away from
    // where the user put it.
    m_timeline->onScrub = [this](double seconds) {
        pause();
        showFrameAt(seconds);
    };
    // The play head goes along with the handle, so the picture shows the edge being set.
    m_timeline->onHandleMoved = [this](TrimTimeline::Handle, double seconds) {
        pause();
        m_timeline->setPlayhead(seconds);
        showFrameAt(seconds);
        updateStatus();
    };
    m_playButton = new InstrumentButton(QStringLiteral("Play"), InstrumentButton::Style::secondary, [this] { play(); }, this);
    m_pauseButton = new InstrumentButton(QStringLiteral("Pause"), InstrumentButton::Style::secondary, [this] { pause(); }, this);
    m_pauseButton->hide();
    // Play and Pause take turns in one place: equally wide, so the timeline never shifts.
    const QSize toggle = m_playButton->sizeHint().expandedTo(m_pauseButton->sizeHint());
    m_playButton->setFixedSize(toggle);
    m_pauseButton->setFixedSize(toggle);
    m_cancelButton = new InstrumentButton(QStringLiteral("Cancel"), InstrumentButton::Style::secondary,
                                          [this] { handleTrimResult(TrimResult::cancel); }, this);
    m_trimButton = new InstrumentButton(QStringLiteral("Trim"), InstrumentButton::Style::primary,
                                        [this] { handleTrimResult(TrimResult::ok); }, this);
    m_status = new StatusLine(this);

    auto* controls = new QHBoxLayout;
    controls->setContentsMargins(16, 12, 16, 10);
    controls->setSpacing(10);
    controls->addWidget(m_playButton);
    controls->addWidget(m_pauseButton);
    controls->addWidget(m_timeline, 1);
    controls->addWidget(m_cancelButton);
    controls->addWidget(m_trimButton);
    auto* status = new QHBoxLayout;
    status->setContentsMargins(16, 0, 16, 7);
    status->addWidget(m_status);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(m_picture, 1);
    column->addLayout(controls);
    column->addLayout(status);
    // Trimming stays off until the movie is open and its first picture has come; Play needs only
    // the open movie.
    setTrimControls(false);
    m_playButton->setButtonEnabled(false);
    updateStatus();

    // The window is centred on the screen under the mouse pointer, or on the primary screen when
    // the pointer is on none.
    if (const QScreen* screen = QGuiApplication::screenAt(QCursor::pos()) ? QGuiApplication::screenAt(QCursor::pos())
                                                                          : QGuiApplication::primaryScreen()) {
        QRect frame(QPoint(), contentSize);
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }

    m_clock.setInterval(15);
    connect(&m_clock, &QTimer::timeout, this, [this] { advance(); });

    m_sound = std::make_unique<TrimSoundPlayer>(m_url);
    // This runs on the player's thread, so it captures nothing of the window.
    m_sound->onSilent = [](const QString& reason) { log(QStringLiteral("playing without sound: ") + reason); };
    m_decoder = std::make_unique<TrimMovieDecoder>(m_url, pictureLimit);
    // Setting the callbacks after the decoder's thread has started loses nothing: results are
    // queued to this thread and handled once it is back in its event loop.
    m_decoder->onOpened = [this](const TrimMovieDecoder::Movie& movie) { onMovieOpened(movie); };
    m_decoder->onFailed = [this](const QString& reason) {
        log(QStringLiteral("could not read ") + QFileInfo(m_url).fileName() + QStringLiteral(": ") + reason);
        pause();
        m_playButton->setButtonEnabled(false);
    };
    m_decoder->onPicture = [this](double, const QImage& picture) {
        m_picture->setPicture(picture);
        if (!m_firstPictureShown) {
            m_firstPictureShown = true;
            beginTrimmingIfReady();
        }
    };
}

TrimWindowController::~TrimWindowController()
{
    // The clock is stopped and both worker threads are joined while the child widgets used by the
    // callbacks still exist; those go later, with the QWidget base.
    m_clock.stop();
    m_sound.reset();
    m_decoder.reset();
}

QString TrimWindowController::statusLine(const QString& fileName, std::optional<double> seconds)
{
    if (!seconds || !std::isfinite(*seconds)) {
        return fileName;
    }
    // Rounded to whole seconds before splitting: 59.6 becomes 60 and reads 01:00, not 00:60. There
    // is no hour field, so 3700 seconds read 61:40.
    const auto total = qint64(std::llround(*seconds));
    return fileName + QStringLiteral(" · ") + QStringLiteral("%1:%2").arg(total / 60, 2, 10, QLatin1Char('0')).arg(total % 60, 2, 10, QLatin1Char('0'));
}

QString TrimWindowController::statusText() const
{
    return m_status->text();
}

void TrimWindowController::updateStatus()
{
    // The length the movie will have: the whole of it until a handle moves, then what the
    // handles keep, so the line follows the trim being set up.
    const std::optional<double> seconds = m_duration ? std::optional(keptRange().duration.seconds()) : std::nullopt;
    const QString text = statusLine(QFileInfo(m_url).fileName(), seconds);
    m_status->setText(text);
    m_status->setAccessibleDescription(text);
}

void TrimWindowController::onMovieOpened(const TrimMovieDecoder::Movie& movie)
{
    // The length is stored first because it marks the movie as open: without it showFrameAt() asks
    // the decoder for nothing and updateStatus() shows the name alone.
    m_duration = movie.duration;
    m_frameStarts = movie.frameStarts;
    m_timeline->setFrames(movie.frameStarts, movie.seconds);
    updateStatus();
    m_playButton->setButtonEnabled(true);
    showFrameAt(0);
    beginTrimmingIfReady();
}

void TrimWindowController::setTrimControls(bool up)
{
    m_timeline->setInteractive(up);
    m_trimButton->setButtonEnabled(up);
    m_cancelButton->setButtonEnabled(up);
}

void TrimWindowController::enterTrimMode()
{
    m_trimming = true;
    setTrimControls(true);
}

void TrimWindowController::leaveTrimMode()
{
    // m_trimming stays true here, so a call of beginTrimmingIfReady() during the export does not
    // bring the controls back. It is cleared when the export is refused or fails.
    setTrimControls(false);
}

void TrimWindowController::beginTrimmingIfReady()
{
    // Called whenever one of the conditions may have come true; the flag makes repeated calls
    // harmless.
    if (canBeginTrimming() && !m_trimming) {
        enterTrimMode();
    }
}

TrimWindowController::Time TrimWindowController::boundaryTime(double seconds) const
{
    // With 600000 parts to the second, a frame at 30 a second is 20000 parts and one at 30000/1001
    // a second is 20020, so both fall on whole numbers.
    return Time::fromSeconds(seconds, 600000);
}

// The start handle is compared with the first frame's start rather than with zero: if the first
// frame starts at 0.1, a handle still at 0.1 keeps the movie from 0. Untouched ends bypass the
// conversion from seconds, which lets handleTrimResult() recognise the whole movie by plain
// equality. In a 10-second movie with only the start moved to 2, the result is a start of 2 and a
// duration of 8.
TrimWindowController::TimeRange TrimWindowController::keptRange() const
{
    const Time zero = Time::make(0, 1);
    const Time duration = m_duration.value_or(zero);
    // A handle left where it began counts as the movie's own start or end, exactly.
    const bool startMoved = !m_frameStarts.empty() && m_timeline->start() > m_frameStarts.front();
    const bool endMoved = m_timeline->end() < m_timeline->duration();
    const Time start = startMoved ? boundaryTime(m_timeline->start()) : zero;
    const Time end = endMoved ? boundaryTime(m_timeline->end()) : duration;
    return {start, end - start};
}

void TrimWindowController::handleTrimResult(TrimResult result)
{
    // Cancelling closes the window even while an export runs; the export goes on, and deletion
    // waits for it.
    if (result != TrimResult::ok) {
        close();
        return;
    }
    // A second Trim during an export is ignored.
    if (!m_trimming || m_exporting) {
        return;
    }
    const TimeRange kept = keptRange();
    if (kept.start == Time::make(0, 1) && m_duration && kept.end() == *m_duration) {
        log(QStringLiteral("the whole movie kept, nothing written"));
        close();
        return;
    }
    exportKept(kept);
}

void TrimWindowController::exportKept(TimeRange kept)
{
    if (m_exporting) {
        return;
    }
    if (m_trims.closed) {
        refuseExport();
        return;
    }
    // The window shows the trim as running before the work starts: the work may end, and
    // settle the window, before it first waits.
    m_exporting = true;
    pause();
    leaveTrimMode();
    m_status->setText(QStringLiteral("TRIMMING"));
    if (!m_trims.run([this, kept](std::stop_token cancellation) { return runExport(kept, std::move(cancellation)); })) {
        // The work was not taken on, so the state set above is undone: the flag first, then the
        // status line, then the controls.
        m_exporting = false;
        updateStatus();
        refuseExport();
    }
}

void TrimWindowController::refuseExport()
{
    log(QStringLiteral("the app is quitting, so the trim is not started; the recording is unchanged"));
    // enterTrimMode() is reached only with the flag down, so clearing it is what lets the controls
    // return.
    m_trimming = false;
    beginTrimmingIfReady();
}

QCoro::Task<> TrimWindowController::runExport(TimeRange kept, std::stop_token cancellation)
{
    // The window is not deleted while this runs (deleteWhenIdle waits for it).
    const auto result = co_await m_export(m_url, kept, std::move(cancellation));
    // Cleared before close() below, so that deleteWhenIdle(), reached through onClosed, can
    // schedule the deletion at once.
    m_exporting = false;
    if (result) {
        log(QStringLiteral("wrote ") + QFileInfo(*result).fileName() + QStringLiteral(" for ") + plainSeconds(kept.start)
            + QStringLiteral("s to ") + plainSeconds(kept.end()) + QStringLiteral("s"));
        if (onTrimmed) {
            onTrimmed(*result);
        }
        // The window may be scheduled for deletion in here, but deleteLater() acts only from the
        // event loop, so the members used below are still there.
        close();
    } else if (result.error().kind() == RecordingTrim::Failure::Kind::cancelled) {
        log(QStringLiteral("cancelled as the app quits; the recording is unchanged"));
    } else {
        log(QStringLiteral("export failed: ") + result.error().description());
        // Puts the file name and length back in place of TRIMMING.
        updateStatus();
        CaptureFailure{QStringLiteral("The recording could not be trimmed"),
                       capitalised(result.error().description()) + QStringLiteral(". Try another range, or cancel.")}
            .report();
        m_trimming = false;
        beginTrimmingIfReady();
    }
    // Set when the window was closed during the export. deleteLater() may have been called already
    // by then; Qt deletes the object once however often it is asked.
    if (m_deleteWhenIdle) {
        deleteLater();
    }
}

void TrimWindowController::deleteWhenIdle()
{
    if (m_exporting) {
        m_deleteWhenIdle = true;
    } else {
        deleteLater();
    }
}

void TrimWindowController::showFrameAt(double seconds)
{
    // The play head is clamped to the movie; the decoder gets the time as it is and takes one
    // outside the movie as the first or last frame.
    m_timeline->setPlayhead(seconds);
    if (m_decoder && m_duration) {
        m_decoder->show(seconds);
    }
}

void TrimWindowController::play()
{
    if (m_playing || !m_duration) {
        return;
    }
    double from = m_timeline->playhead();
    // Playback begins at the play head only if that lies in the kept stretch. With 2 to 5 kept, a
    // play head at 3 plays from 3, while one at 1 or 5 plays from 2.
    if (from < m_timeline->start() || from >= m_timeline->end() - 1e-6) {
        from = m_timeline->start();
    }
    m_playing = true;
    m_playFrom = from;
    swapToggle(m_playButton, m_pauseButton);
    m_sound->play(from, m_timeline->end());
    // Started after the sound, because m_sound->play() may have to wait for an earlier sound
    // thread, and that wait must not count as time played.
    m_playStarted.start();
    showFrameAt(from);
    m_clock.start();
}

void TrimWindowController::pause()
{
    // Callers need not know whether the movie is playing; when it is not, nothing here runs.
    if (!m_playing) {
        return;
    }
    m_playing = false;
    m_clock.stop();
    m_sound->stop();
    swapToggle(m_pauseButton, m_playButton);
}

void TrimWindowController::swapToggle(QWidget* shown, QWidget* next)
{
    // Focus stays on the toggle rather than moving on to the next control.
    const bool focused = shown->hasFocus();
    // The focus is read before hiding, since hiding a widget takes it away, and the other button
    // must be visible before it can receive it.
    next->show();
    shown->hide();
    if (focused) {
        next->setFocus();
    }
}

void TrimWindowController::advance()
{
    // The position comes from the time elapsed, not from counted ticks: started at 2.0, after half
    // a second it is 2.5 even if ticks came late. Slow decoding therefore skips pictures rather
    // than falling behind the sound.
    const double now = m_playFrom + double(m_playStarted.nsecsElapsed()) / 1e9;
    if (now >= m_timeline->end()) {
        // Rest on the last kept frame.
        pause();
        // The end is the first moment cut away, so the search begins just before it. With a frame
        // every 0.04 seconds and the end at 5.0, 4.999999 finds the frame at 4.96, where 5.0
        // itself could find one that is not kept.
        const auto last = TrimMovieDecoder::frameAt(m_frameStarts, m_timeline->end() - 1e-6);
        showFrameAt(last ? m_frameStarts[*last] : m_timeline->end());
        return;
    }
    showFrameAt(now);
}

void TrimWindowController::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Space) {
        m_playing ? pause() : play();
        return;
    }
    if (event->key() == Qt::Key_Escape) {
        handleTrimResult(TrimResult::cancel);
        return;
    }
    // Trim is the window's default button.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && m_trimButton->isButtonEnabled()) {
        handleTrimResult(TrimResult::ok);
        return;
    }
    QWidget::keyPressEvent(event);
}

void TrimWindowController::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), Theme::chromeGround.resolve(*this));
}

void TrimWindowController::closeEvent(QCloseEvent* event)
{
    pause();
    event->accept();
    if (onClosed) {
        // The copy stays valid while it runs, even if the call replaces or clears onClosed.
        const auto closed = onClosed;
        closed();
    }
}

TrimWindowCenter& TrimWindowCenter::shared()
{
    static TrimWindowCenter center;
    return center;
}

void TrimWindowCenter::open(const QString& url)
{
    // The trim itself runs on a thread-pool thread, so the windows stay responsive. Its arguments
    // are copied into the job rather than referred to.
    open(url, [](QString movie, TrimWindowController::TimeRange kept,
                 std::stop_token cancellation) -> QCoro::Task<std::expected<QString, RecordingTrim::Failure>> {
        // Awaited into named values: GCC 12 mishandles the temporaries of a co_await inside a
        // co_return and corrupts the heap.
        QFuture<std::expected<QString, RecordingTrim::Failure>> trimmed =
            QtConcurrent::run([movie, kept, cancellation] { return RecordingTrim::trim(movie, kept, cancellation); });
        auto result = co_await trimmed;
        co_return result;
    });
}

TrimWindowController* TrimWindowCenter::open(const QString& url, TrimWindowController::Export exportFunction)
{
    log(QStringLiteral("opening ") + QFileInfo(url).fileName());
    // Connected once for all windows, and only when an application object exists; without one, a
    // later open() tries again.
    if (!m_quitHooked && QCoreApplication::instance()) {
        m_quitHooked = true;
        QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, [this] {
            // A window whose trim is still being written is left to it.
            for (TrimWindowController* controller : std::exchange(m_controllers, {})) {
                // The loop walks a list already taken out of m_controllers, so nothing that runs
                // during a deletion can change it underneath.
                if (!controller->exporting()) {
                    delete controller;
                }
            }
        });
    }
    auto* controller = new TrimWindowController(url, std::move(exportFunction));
    controller->onTrimmed = [](const QString& trimmed) { log(QStringLiteral("trimmed to ") + QFileInfo(trimmed).fileName()); };
    // The callback is stored in the window it refers to, so it holds a guarded pointer that turns
    // null when the window is deleted.
    const QPointer<TrimWindowController> weak(controller);
    controller->onClosed = [this, weak] {
        if (!weak) {
            return;
        }
        // Taken off the list before its deletion is arranged, so the quit handler cannot meet a
        // pointer to a deleted window.
        std::erase(m_controllers, weak.data());
        weak->deleteWhenIdle();
    };
    m_controllers.push_back(controller);
    controller->show();
    controller->raise();
    controller->activateWindow();
    return controller;
}

} // namespace Kestrune
