// The drag-out of the flattened image from the stage's canvas and the status bar's file tag,
// offscreen: the payload and its preview, the tag's picture, waiting for the file while the button
// is held, the cancels and the end of the drag. The drag itself is run by the test's own stand-in,
// since no pointer can be held here.
#include "app/capture/CaptureSessionStore.h"
#include "app/delivery/ExportAdmission.h"
#include "app/editor/CanvasDragOut.h"
#include "app/editor/CaptureFileTagView.h"
#include "app/editor/EditorStatusBar.h"
#include "app/editor/EditorWindow.h"
#include "app/editor/EditorWindowController.h"
#include "app/editor/StageCanvasView.h"
#include "app/editor/StageView.h"
#include "kit/image/FlattenRenderer.h"
#include "tests/app/delivery/DeliveryFixture.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDrag>
#include <QFileInfo>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QRegularExpression>
#include <QThreadPool>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

using namespace Kestrune;
using KestruneKit::AnnotationColor;
using KestruneKit::AnnotationLayer;
using KestruneKit::EditorDocument;
using KestruneTest::waitFor;
using K = KestruneKit::AnnotationKind;

namespace {

// An opaque, uniform colour, so the tests can tell an untouched pixel from one that a mark or
// redaction has painted by comparing a single RGB value.
const QColor captureColor(40, 120, 200);

// The pixel format is the one decoded() converts to. Image comparisons in these tests bring both
// sides to it, so that a match depends on pixels and not on storage format.
QImage capture(QSize size, QColor color = captureColor)
{
    QImage image(size, QImage::Format_RGBA8888_Premultiplied);
    image.fill(color);
    return image;
}

// Keeps the drag file's background job from encoding until released.
class EncodeHold {
public:
    // The returned hook holds its own share of the state, so a pool thread still inside it keeps
    // the mutex and condition variable alive even after the EncodeHold is destroyed.
    std::function<void()> hook()
    {
        return [state = m_state] {
            std::unique_lock lock(state->mutex);
            // The predicate covers both orders of events: a job that arrives after release()
            // passes straight through, and a spurious wakeup goes back to waiting.
            state->changed.wait(lock, [&] { return state->released; });
        };
    }
    // Releasing is one-way, as nothing sets the flag back. One call frees the jobs already
    // waiting, hence notify_all, and lets later encodes in the same test run unheld. A test that
    // needs a waiting drag-out must therefore start it before this call.
    void release()
    {
        {
            const std::lock_guard lock(m_state->mutex);
            m_state->released = true;
        }
        m_state->changed.notify_all();
    }
    // Frees any job still blocked when the fixture goes, since a pool thread left in wait() would
    // never finish.
    ~EncodeHold() { release(); }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool released = false;
    };
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

// What the stand-in drag saw.
struct RanDrag {
    QList<QUrl> urls;
    QByteArray png;
    QSize pixmapPoints;
    QObject* source = nullptr;
};

class CanvasDragOutTest : public KestruneTest::DeliveryFixture {
protected:
    void SetUp() override
    {
        DeliveryFixture::SetUp();
        // The held drag files keep their pool threads for as long as the test likes, which no real
        // encode does; Qt's smooth scaling of the drag picture on this thread waits on the same
        // pool, so on a two-core machine two held files would leave it waiting for ever.
        poolThreads = QThreadPool::globalInstance()->maxThreadCount();
        // The larger of the two numbers is taken, so a machine that already allows more than 8
        // threads keeps its limit. The old limit is remembered in poolThreads and put back in
        // TearDown.
        QThreadPool::globalInstance()->setMaxThreadCount(std::max(poolThreads, 8));
    }

    // The order matters: held jobs are let go first so that they can end, then editors close while
    // their sessions are still listed. Deferred deletions are delivered next, before the pool
    // limit is restored and the base fixture takes its own setup down.
    void TearDown() override
    {
        hold.release();
        for (const auto& session : sessions) {
            // An editor that the test has closed itself is no longer found under its session's id,
            // so the lookup may give null and is skipped.
            if (EditorWindowController* editor = EditorWindowController::openEditor(session->id())) {
                editor->window()->close();
            }
        }
        // Widgets and objects scheduled with deleteLater go when an event loop delivers this
        // event. No such loop runs between tests, so the deletions are forced here.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QThreadPool::globalInstance()->setMaxThreadCount(poolThreads);
        DeliveryFixture::TearDown();
    }

    // A shown window holding a stage on the capture, its drag-out run by the stand-in.
    StageView* stageOn(QImage image)
    {
        window = std::make_unique<QWidget>();
        auto* layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        // The size is read before the image is moved into the stage; afterwards the moved-from
        // image could no longer supply it to the document.
        const QSize size = image.size();
        auto* stage = new StageView(std::move(image), 1);
        // The layout makes the stage a child of the window, so the returned pointer is valid until
        // the window is reset or destroyed.
        layout->addWidget(stage);
        window->resize(700, 600);
        window->show();
        stage->canvas()->setDocument(EditorDocument(QSizeF(size)));
        standIn(*stage->canvas()->dragOut());
        return stage;
    }

    // Opens a real editor through the session store and the controller, for tests that need the
    // status bar, approval or window closing. The result may be null: an ASSERT cannot be used in
    // a function that returns a value, so callers assert on it themselves.
    EditorWindowController* editorOn(QImage image)
    {
        auto session = CaptureSession::make(std::move(image), CaptureKind::still);
        CaptureSessionStore::shared().registerSession(session);
        // Keeping the session here lets TearDown find and close its editor by id.
        sessions.push_back(session);
        EditorWindowController::open(session);
        EditorWindowController* editor = EditorWindowController::openEditor(session->id());
        EXPECT_NE(editor, nullptr);
        if (editor != nullptr) {
            standIn(*editor->stage()->canvas()->dragOut());
        }
        return editor;
    }

    void standIn(CanvasDragOut& dragOut)
    {
        dragOut.beforeEncode = hold.hook();
        dragOut.leftButtonHeld = [this] { return buttonHeld; };
        dragOut.execDrag = [this](QDrag* drag) {
            // The pixmap's size is divided by its device pixel ratio, so 48 by 96 pixels at ratio
            // 2 are recorded as 24 by 48 points, and expectations do not depend on the screen's
            // scale.
            RanDrag ran{drag->mimeData()->urls(), drag->mimeData()->data(QStringLiteral("image/png")),
                        (QSizeF(drag->pixmap().size()) / drag->pixmap().devicePixelRatio()).toSize(), drag->source()};
            // Recorded before whileDragging runs, so that hook can reach the current drag as
            // drags.back().
            drags.push_back(ran);
            if (whileDragging) {
                whileDragging();
            }
            // Stands for the receiver's answer: CopyAction is an accepted drop, IgnoreAction a
            // refused one.
            return dropAction;
        };
    }

    // The buttons argument is the state after the event, so a release passes NoButton. Ctrl is the
    // default because the canvas drags with it; the file tag's tests pass NoModifier. sendEvent
    // delivers synchronously, so its direct effects can be checked on the next line.
    static void send(QWidget* widget, QEvent::Type type, QPointF at, Qt::MouseButtons buttons,
                     Qt::KeyboardModifiers modifiers = Qt::ControlModifier)
    {
        QMouseEvent event(type, at, widget->mapToGlobal(at), Qt::LeftButton, buttons, modifiers);
        QApplication::sendEvent(widget, &event);
    }

    // A Ctrl-press in the middle of the capture, moved 10 points: the canvas's drag-out.
    static void ctrlDrag(StageCanvasView& canvas)
    {
        // The centre is mapped from canvas coordinates to widget points, so the press hits the
        // capture at whatever zoom and offset the stage has chosen.
        const QPointF at = canvas.canvasTransform().map(canvas.captureRect().center());
        send(&canvas, QEvent::MouseButtonPress, at, Qt::LeftButton);
        send(&canvas, QEvent::MouseMove, at + QPointF(10, 0), Qt::LeftButton);
    }

    static void release(StageCanvasView& canvas)
    {
        const QPointF at = canvas.canvasTransform().map(canvas.captureRect().center());
        send(&canvas, QEvent::MouseButtonRelease, at, Qt::NoButton);
    }

    // Counts log lines equal to the whole text. Lines with a varying part, such as elapsed
    // milliseconds, go through matching(), whose pattern needs ^ and $ to cover the full line.
    int count(const QString& line) const { return static_cast<int>(log.lines().count(line)); }
    int matching(const QString& pattern) const
    {
        return static_cast<int>(log.lines().filter(QRegularExpression(pattern)).size());
    }

    // Waits until a drag file's job has ended (its file written, or gone with its drag), and lets
    // its callbacks run.
    static void settle(const std::shared_ptr<CaptureDragFile>& file)
    {
        // Blocks this thread, so a held job has to be released first or the wait does not end. The
        // events are processed afterwards because callbacks queued to this thread cannot run
        // during the wait.
        file->waitForReady();
        QCoreApplication::processEvents();
    }

    EncodeHold hold;
    int poolThreads = 0;
    bool buttonHeld = true;
    Qt::DropAction dropAction = Qt::CopyAction;
    std::function<void()> whileDragging;
    std::vector<RanDrag> drags;
    std::unique_ptr<QWidget> window;
    std::vector<std::shared_ptr<CaptureSession>> sessions;
};

// The PNG reader picks a pixel format of its own, so the result is converted before it is compared
// with a flattened image.
QImage decoded(const QByteArray& bytes)
{
    return QImage::fromData(bytes, "PNG").convertToFormat(QImage::Format_RGBA8888_Premultiplied);
}

// A file that cannot be opened gives a null image, which makes the caller's size or pixel
// comparison fail.
QImage readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? decoded(file.readAll()) : QImage();
}

} // namespace

TEST(CanvasDragOutPreviewTest, ThePreviewIsTheFrameAtScreenPixelsAtMost2048OnTheLargerSide)
{
    struct Case {
        QSizeF frame;
        double magnification;
        double scale;
        QSize pixels;
    };
    // The frame is multiplied by magnification and scale, then shrunk if its larger side exceeds
    // 2048. For 5000x3000 at scale 2 that is 10000x6000, and 2048/10000 turns 6000 into 1228.8,
    // rounded to 1229. For 1000x4000 the height is the limit, giving 512x2048. The 0.2 frame shows
    // that a side does not fall below one pixel.
    for (const Case& c : {Case{{5000, 3000}, 1, 2, {2048, 1229}}, Case{{300, 200}, 1, 2, {600, 400}},
                          Case{{300, 200}, 0.5, 1, {150, 100}}, Case{{1000, 4000}, 1, 1, {512, 2048}},
                          Case{{0.2, 0.2}, 1, 1, {1, 1}}}) {
        EXPECT_EQ(CanvasDragOut::previewPixelSize(c.frame, c.magnification, c.scale), c.pixels)
            << c.frame.width() << "x" << c.frame.height();
    }
}

TEST_F(CanvasDragOutTest, AnAnnotatedCaptureOf5000By3000AtScale2PreviewsAt2048By1229)
{
    // No window: magnification 1 and a backing scale of 2.
    StageCanvasView canvas(capture(QSize(5000, 3000)));
    EditorDocument document(QSizeF(5000, 3000));
    document.add(AnnotationLayer(K::Box{QRectF(100, 100, 800, 600)}, AnnotationColor::red, 8));
    canvas.setDocument(document);
    hold.release();
    const auto payload = canvas.dragOut()->makePayload();
    ASSERT_TRUE(payload.has_value());
    EXPECT_EQ(payload->previewSource.size(), QSize(2048, 1229));
    EXPECT_EQ(payload->previewFrame, canvas.captureRect());
    EXPECT_FALSE(payload->hasRedactions);
    // The picture carries the box (its top edge at y 100 × 0.4096); the file is the full image.
    EXPECT_NE(payload->previewSource.pixelColor(200, 41).rgb(), QColor(captureColor).rgb());
    // Row 100 of the preview is about y 244 in the capture, inside the box but away from its
    // edges, so the capture's colour must show through: the box is an outline and not a filled
    // area.
    EXPECT_EQ(payload->previewSource.pixelColor(200, 100).rgb(), QColor(captureColor).rgb());
    settle(payload->file);
    const QImage written = readFile(payload->file->path().value_or(QString()));
    EXPECT_EQ(written.size(), QSize(5000, 3000));
    // 17 is the length of the prefix including its trailing space. What stands between the prefix
    // and the suffix is left unchecked.
    EXPECT_EQ(payload->file->name().left(17), QStringLiteral("Kestrune Capture "));
    EXPECT_TRUE(payload->file->name().endsWith(QStringLiteral(" edited.png")));
    // A payload made directly is not followed by a drag that would decide the file's fate, so the
    // test discards it.
    payload->file->discard();
}

TEST_F(CanvasDragOutTest, ACaptureWithoutMarksDragsItsVisibleImageAndRedactionsAreBurntIntoThePreview)
{
    StageCanvasView canvas(capture(QSize(120, 80)));
    hold.release();
    auto plain = canvas.dragOut()->makePayload();
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(plain->previewSource, canvas.visibleImage());
    settle(plain->file);
    plain->file->discard();

    EditorDocument document = canvas.document();
    document.add(AnnotationLayer(K::Redaction{QRectF(20, 20, 40, 30), std::nullopt}, AnnotationColor::optic, 0));
    canvas.setDocument(document);
    const auto redacted = canvas.dragOut()->makePayload();
    ASSERT_TRUE(redacted.has_value());
    EXPECT_TRUE(redacted->hasRedactions);
    const auto flattened = KestruneKit::FlattenRenderer::flatten(canvas.image(), document);
    ASSERT_TRUE(flattened.has_value());
    EXPECT_EQ(redacted->previewSource, *flattened);
    // (40, 35) is the centre of the redacted rectangle, which spans x 20 to 60 and y 20 to 50.
    EXPECT_NE(redacted->previewSource.pixelColor(40, 35).rgb(), QColor(captureColor).rgb());
    // The file holds what the preview shows.
    settle(redacted->file);
    EXPECT_EQ(readFile(redacted->file->path().value_or(QString())), flattened->convertToFormat(QImage::Format_RGBA8888_Premultiplied));
    // The PNG bytes offered next to the file must decode to the same pixels as the file. They are
    // read after settle() has seen the job end.
    EXPECT_EQ(decoded(*redacted->png), flattened->convertToFormat(QImage::Format_RGBA8888_Premultiplied));
    redacted->file->discard();
}

TEST_F(CanvasDragOutTest, TheFileTagShowsTheTopOfATallImageAndTheMiddleOfAWideOne)
{
    struct Case {
        double width;
        double height;
        QRectF cut;
    };
    // The longer side is cut to twice the shorter. 300x1000 keeps the top 600 rows; 1000x300 keeps
    // 600 columns starting at (1000 - 600) / 2 = 200; 10x1 keeps 2 columns starting at 4. 400x300
    // is within the ratio and stays whole, and a width of 0 is treated as 1.
    for (const Case& c : {Case{300, 1000, {0, 0, 300, 600}}, Case{1000, 300, {200, 0, 600, 300}},
                          Case{400, 300, {0, 0, 400, 300}}, Case{0, 1, {0, 0, 1, 1}}, Case{10, 1, {4, 0, 2, 1}}}) {
        EXPECT_EQ(CanvasDragOut::tagCut(c.width, c.height), c.cut) << c.width << "x" << c.height;
    }

    // The picture is the cut, 48 points high, held by the pointer in its middle.
    QImage tall = capture(QSize(300, 1000), Qt::red);
    for (int y = 600; y < 1000; ++y) {
        for (int x = 0; x < 300; ++x) {
            tall.setPixelColor(x, y, Qt::blue);
        }
    }
    CanvasDragOut::Payload payload;
    payload.previewSource = tall;
    payload.previewFrame = QRectF(80, 80, 300, 1000);
    // The 300x600 cut becomes 24x48 points, which is 48x96 pixels at scale 2. The hot spot's x is
    // the middle, 12, although the press was at x 50. Its y is the middle, 24, plus the press's
    // distance from the tag's centre line, 12 - 9 = 3, which gives 27.
    CanvasDragOut::Picture picture = CanvasDragOut::tagPicture(payload, QPointF(50, 12), 9, 2);
    EXPECT_EQ(picture.pixmap.size(), QSize(48, 96));
    EXPECT_EQ(picture.pixmap.devicePixelRatio(), 2);
    EXPECT_EQ(picture.hotSpot, QPoint(12, 27));
    const QImage top = picture.pixmap.toImage();
    // Row 95 is the picture's last, so red there shows that the cut ends before the blue part
    // begins.
    EXPECT_EQ(top.pixelColor(24, 95).rgb(), QColor(Qt::red).rgb());

    QImage wide = capture(QSize(1000, 300), Qt::red);
    for (int y = 0; y < 300; ++y) {
        for (int x = 200; x < 800; ++x) {
            wide.setPixelColor(x, y, Qt::green);
        }
    }
    payload.previewSource = wide;
    payload.previewFrame = QRectF(80, 80, 1000, 300);
    // The 600x300 cut becomes 96x48 at scale 1. The press lies on the centre line at 9, so the hot
    // spot is the exact middle, (48, 24).
    picture = CanvasDragOut::tagPicture(payload, QPointF(50, 9), 9, 1);
    EXPECT_EQ(picture.pixmap.size(), QSize(96, 48));
    EXPECT_EQ(picture.hotSpot, QPoint(48, 24));
    const QImage middle = picture.pixmap.toImage();
    // Two opposite corners and the middle are sampled: green covers just columns 200 to 799, so a
    // cut shifted to either side would show red at one of the corners.
    for (const QPoint at : {QPoint(0, 0), QPoint(95, 47), QPoint(48, 24)}) {
        EXPECT_EQ(middle.pixelColor(at).rgb(), QColor(Qt::green).rgb()) << at.x();
    }
}

TEST_F(CanvasDragOutTest, AFileThatLandsWhileTheButtonIsHeldStartsTheDragWithTheFileAndItsPng)
{
    StageView* stage = stageOn(capture(QSize(200, 150)));
    StageCanvasView& canvas = *stage->canvas();
    EditorDocument document = canvas.document();
    document.add(AnnotationLayer(K::Box{QRectF(20, 20, 60, 40)}, AnnotationColor::red, 4));
    canvas.setDocument(document);

    ctrlDrag(canvas);
    EXPECT_EQ(count(QStringLiteral("Kestrune editor: drag-out waiting for the file")), 1);
    ASSERT_TRUE(canvas.hasPendingDragOut());
    // The file is fetched while the drag-out waits, because the canvas lets go of it once the drag
    // has run and activeDragFile() then gives null.
    const std::shared_ptr<CaptureDragFile> file = canvas.dragOut()->activeDragFile();
    ASSERT_NE(file, nullptr);
    EXPECT_TRUE(drags.empty());
    // A quit waits for the file being made.
    EXPECT_EQ(ExportAdmission::count(), 1);

    hold.release();
    ASSERT_TRUE(waitFor([&] { return !drags.empty(); })) << log.lines().join('\n').toStdString();
    EXPECT_FALSE(canvas.hasPendingDragOut());
    EXPECT_EQ(matching(QStringLiteral("^Kestrune editor: drag-out file landed after \\d+ ms$")), 1);
    EXPECT_EQ(count(QStringLiteral("Kestrune editor: drag-out began with ") + file->name()), 1);
    ASSERT_EQ(drags.size(), 1u);
    ASSERT_EQ(drags.front().urls.size(), 1);
    const QString path = drags.front().urls.front().toLocalFile();
    EXPECT_EQ(QFileInfo(path).fileName(), file->name());
    // The expected picture is flattened anew from the canvas's image and the document, so the file
    // and the PNG are checked against the renderer and not just against each other.
    const auto flattened = KestruneKit::FlattenRenderer::flatten(canvas.image(), document);
    ASSERT_TRUE(flattened.has_value());
    const QImage expected = flattened->convertToFormat(QImage::Format_RGBA8888_Premultiplied);
    EXPECT_EQ(readFile(path), expected);
    EXPECT_EQ(decoded(drags.front().png), expected);
    EXPECT_EQ(drags.front().source, &canvas);
    // The picture is the capture as the stage shows it.
    const QRectF shown = canvas.canvasTransform().mapRect(canvas.captureRect());
    EXPECT_EQ(drags.front().pixmapPoints, shown.size().toSize());

    // Dropped and taken: the file stays for the receiver.
    EXPECT_TRUE(QFileInfo(path).isFile());
    EXPECT_EQ(count(QStringLiteral("Kestrune editor: drag-out ended without drop")), 0);
    EXPECT_EQ(canvas.dragOut()->activeDragFile(), nullptr);
    // Waited for and not checked at once, since the admission may be given back a little after the
    // drag has run.
    EXPECT_TRUE(waitFor([] { return ExportAdmission::count() == 0; }));
    file->discard();
}

TEST_F(CanvasDragOutTest, AQuittingApplicationStartsNoDrag)
{
    // Closing admission is for good: the check runs in a process of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    StageCanvasView canvas(capture(QSize(40, 30)));
    // The threadsafe style starts the test program again and runs this test in the child, which
    // avoids forking a process that already has threads. The exit code carries the result back: 0
    // if no payload was made and the refusal was logged, otherwise 1. std::_Exit leaves without
    // destructors or exit handlers, so no teardown can alter that code.
    EXPECT_EXIT(
        {
            ExportAdmission::close();
            const bool refused = !canvas.dragOut()->makePayload()
                                 && log.contains(QStringLiteral("Kestrune editor: drag-out refused, the app is quitting"));
            std::_Exit(refused ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(CanvasDragOutTest, ReleasingBeforeTheFileLandsStartsNoDragAndTheLateFileFindsNothing)
{
    StageCanvasView& canvas = *stageOn(capture(QSize(200, 150)))->canvas();
    ctrlDrag(canvas);
    const std::shared_ptr<CaptureDragFile> first = canvas.dragOut()->activeDragFile();
    ASSERT_TRUE(canvas.hasPendingDragOut());
    release(canvas);
    EXPECT_FALSE(canvas.hasPendingDragOut());
    EXPECT_EQ(count(QStringLiteral("Kestrune editor: drag-out cancelled before the file landed")), 1);
    EXPECT_EQ(count(QStringLiteral("Kestrune editor: drag-out ended without drop")), 1);

    // Pressing again makes a new drag-out; the first one's file, landing late, starts nothing.
    ctrlDrag(canvas);
    const std::shared_ptr<CaptureDragFile> second = canvas.dragOut()->activeDragFile();
    ASSERT_NE(second, first);
    // Both files' jobs have been held until now, and this one call lets them go. The first is
    // settled explicitly, so its late callback has had its chance to start a drag before the count
    // is checked.
    hold.release();
    settle(first);
    ASSERT_TRUE(waitFor([&] { return !drags.empty(); }));
    // A further round of events lets a stray second drag show itself before the list is required
    // to hold exactly one.
    QCoreApplication::processEvents();
    ASSERT_EQ(drags.size(), 1u);
    EXPECT_EQ(drags.front().urls.value(0).toLocalFile(), second->destination());
    // The cancelled drag's file and folder are gone.
    EXPECT_FALSE(QFileInfo::exists(QFileInfo(first->destination()).path()));
    second->discard();
}

TEST_F(CanvasDragOutTest, AButtonNoLongerHeldWhenTheFileLandsStartsNoDrag)
{
    StageCanvasView& canvas = *stageOn(capture(QSize(200, 150)))->canvas();
    ctrlDrag(canvas);
    const std::shared_ptr<CaptureDragFile> file = canvas.dragOut()->activeDragFile();
    // No release event is sent to the canvas, so the drag-out is still pending. What stops it is
    // the query of the button's state when the file lands.
    buttonHeld = false;
    hold.release();
    // The wait is on the pending state, since no drag will appear to wait for.
    ASSERT_TRUE(waitFor([&] { return !canvas.hasPendingDragOut(); }));
    EXPECT_TRUE(drags.empty());
    EXPECT_EQ(matching(QStringLiteral("^Kestrune editor: drag-out cancelled, released before the file landed \\(\\d+ ms\\)$")), 1)
        << log.lines().join('\n').toStdString();
    EXPECT_EQ(count(QStringLiteral("Kestrune editor: drag-out ended without drop")), 1);
    EXPECT_FALSE(QFileInfo::exists(file->destination()));
    EXPECT_EQ(canvas.dragOut()->activeDragFile(), nullptr);
}

TEST_F(CanvasDragOutTest, EscapeTheStageAndAHiddenWindowCancelAWaitingDragOut)
{
    StageView* stage = stageOn(capture(QSize(200, 150)));
    StageCanvasView& canvas = *stage->canvas();
    // Escape on the canvas.
    ctrlDrag(canvas);
    ASSERT_TRUE(canvas.hasPendingDragOut());
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(&canvas, &escape);
    EXPECT_TRUE(escape.isAccepted());
    EXPECT_FALSE(canvas.hasPendingDragOut());
    // Ends the press that Escape left open, so the next ctrlDrag starts from a clean state. The
    // drag-out is already cancelled, so this release adds no log line, as the counts of 2 below
    // confirm.
    release(canvas);
    // The stage's cancel, as the file tag's release and the window's closing use it.
    ctrlDrag(canvas);
    ASSERT_TRUE(canvas.hasPendingDragOut());
    stage->cancelPendingDragOut();
    EXPECT_FALSE(canvas.hasPendingDragOut());
    // Without a waiting drag-out it does nothing.
    stage->cancelPendingDragOut();
    EXPECT_EQ(count(QStringLiteral("Kestrune editor: drag-out cancelled before the file landed")), 2);
    EXPECT_EQ(count(QStringLiteral("Kestrune editor: drag-out ended without drop")), 2);
    release(canvas);

    // The window goes away while the file is made.
    ctrlDrag(canvas);
    // Hiding happens while the encode is still held. The cancel is reached once the file lands and
    // the window is found hidden, which is why the expected line carries a duration.
    window->hide();
    hold.release();
    ASSERT_TRUE(waitFor([&] { return !canvas.hasPendingDragOut(); }));
    EXPECT_EQ(matching(QStringLiteral("^Kestrune editor: drag-out cancelled, the window is gone \\(\\d+ ms\\)$")), 1);
    EXPECT_TRUE(drags.empty());
}

TEST_F(CanvasDragOutTest, ACanvasGoneWhileItsDragOutWaitsDiscardsTheFile)
{
    StageCanvasView& canvas = *stageOn(capture(QSize(200, 150)))->canvas();
    ctrlDrag(canvas);
    // This share keeps the file object usable after the canvas is destroyed. The canvas reference
    // dangles once the window is reset, so the checks below go through the file.
    const std::shared_ptr<CaptureDragFile> file = canvas.dragOut()->activeDragFile();
    window.reset();
    EXPECT_EQ(count(QStringLiteral("Kestrune editor: drag-out dropped with the editor, file discarded")), 1);
    hold.release();
    settle(file);
    EXPECT_FALSE(QFileInfo::exists(QFileInfo(file->destination()).path()));
    EXPECT_TRUE(drags.empty());
}

TEST_F(CanvasDragOutTest, AFileThatCannotBeWrittenCancelsTheDrag)
{
    // A plain file where the drag folder belongs: nothing can be written there.
    const QString ours = home() + QStringLiteral("/runtime/kestrune");
    ASSERT_TRUE(QDir().mkpath(ours));
    ASSERT_TRUE(QFile::setPermissions(ours, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    QFile blocker(ours + QStringLiteral("/Kestrune Drag"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    StageCanvasView& canvas = *stageOn(capture(QSize(200, 150)))->canvas();
    ctrlDrag(canvas);
    hold.release();
    ASSERT_TRUE(waitFor([&] { return !canvas.hasPendingDragOut(); }));
    EXPECT_EQ(count(QStringLiteral("Kestrune editor: drag-out cancelled, the file could not be written")), 1);
    EXPECT_EQ(count(QStringLiteral("Kestrune editor: drag-out ended without drop")), 1);
    EXPECT_TRUE(drags.empty());
}

TEST_F(CanvasDragOutTest, TheReceiptIsOwedOnlyToAnAcceptedDropOfARedactedFileThatIsThere)
{
    StageCanvasView& canvas = *stageOn(capture(QSize(200, 150)))->canvas();
    int delivered = 0;
    // Counts receipts over the whole test: the expected totals are 0 after the plain drag, 1 after
    // the accepted redacted one, and still 1 after the refused drop and the vanished file.
    canvas.dragOut()->onRedactedOutputDelivered = [&] { ++delivered; };
    hold.release();
    const auto dragOnce = [&] {
        // Drags pile up in the list through the test, so each round waits for growth beyond the
        // number it started with.
        const std::size_t before = drags.size();
        ctrlDrag(canvas);
        EXPECT_TRUE(waitFor([&] { return drags.size() > before; }));
        release(canvas);
    };

    // No redactions: no receipt, dropped or not.
    dragOnce();
    EXPECT_EQ(delivered, 0);

    EditorDocument document = canvas.document();
    document.add(AnnotationLayer(K::Redaction{QRectF(20, 20, 40, 30), std::nullopt}, AnnotationColor::optic, 0));
    canvas.setDocument(document);
    dragOnce();
    EXPECT_EQ(delivered, 1);

    // Refused by the receiver: the file goes, no receipt.
    dropAction = Qt::IgnoreAction;
    dragOnce();
    EXPECT_EQ(delivered, 1);
    EXPECT_EQ(count(QStringLiteral("Kestrune editor: drag-out ended without drop")), 1);
    EXPECT_FALSE(QFileInfo::exists(drags.back().urls.value(0).toLocalFile()));

    // Accepted, but the file is not there any more: nothing has left.
    dropAction = Qt::CopyAction;
    whileDragging = [&] { QFile::remove(drags.back().urls.value(0).toLocalFile()); };
    dragOnce();
    EXPECT_EQ(delivered, 1);
}

TEST_F(CanvasDragOutTest, ADragOutDuringACropCommitsItAndLeavesAFreshCropSession)
{
    StageView* stage = stageOn(capture(QSize(200, 150)));
    AnnotationInteraction& interaction = *stage->interaction();
    interaction.setActiveTool(EditorTool::crop);
    ASSERT_TRUE(interaction.cropSession().has_value());
    const QPointF corner = stage->canvas()->captureRect().topLeft();
    interaction.mouseDown(1, corner, corner);
    // The top-left corner is moved by (40, 30) in two steps. The opposite corner stays, so a
    // 200x150 capture is left with 200 - 40 = 160 by 150 - 30 = 120.
    interaction.mouseDragged(corner + QPointF(20, 10), corner + QPointF(20, 10));
    interaction.mouseDragged(corner + QPointF(40, 30), corner + QPointF(40, 30));
    interaction.mouseUp(corner + QPointF(40, 30));
    ASSERT_EQ(interaction.cropSession()->geometry.rect(), QRectF(40, 30, 160, 120));

    hold.release();
    // The crop has not been confirmed by hand: making the payload commits it. The checks below
    // need the document, the preview and the file all to have the cropped size.
    const auto payload = stage->canvas()->dragOut()->makePayload();
    ASSERT_TRUE(payload.has_value());
    EXPECT_EQ(stage->canvas()->document().cropRect(), QRectF(40, 30, 160, 120));
    EXPECT_TRUE(interaction.cropSession().has_value());
    EXPECT_EQ(payload->previewSource.size(), QSize(160, 120));
    EXPECT_EQ(payload->previewFrame.size(), QSizeF(160, 120));
    settle(payload->file);
    EXPECT_EQ(readFile(payload->file->path().value_or(QString())).size(), QSize(160, 120));
    payload->file->discard();
}

TEST_F(CanvasDragOutTest, AnUnapprovedRedactionRefusesTheDragAndAsksForApprovalAfterThePress)
{
    EditorWindowController* editor = editorOn(capture(QSize(300, 200)));
    ASSERT_NE(editor, nullptr);
    std::vector<EditorWindowController::OutputAction> asked;
    // Records the requests in place of whatever would ask the user, so their number and timing can
    // be checked.
    editor->flattenApprovalRequested = [&](EditorWindowController::OutputAction action) { asked.push_back(action); };
    StageCanvasView& canvas = *editor->stage()->canvas();
    hold.release();

    // Without redactions nothing is asked and the drag runs.
    EXPECT_TRUE(editor->allowsDragOut());
    ctrlDrag(canvas);
    ASSERT_TRUE(waitFor([&] { return drags.size() == 1; }));
    release(canvas);
    QCoreApplication::processEvents();
    EXPECT_TRUE(asked.empty());

    EditorDocument document = canvas.document();
    document.add(AnnotationLayer(K::Redaction{QRectF(20, 20, 40, 30), std::nullopt}, AnnotationColor::optic, 0));
    canvas.setDocument(document);
    ctrlDrag(canvas);
    EXPECT_EQ(count(QStringLiteral("Kestrune editor: drag-out cancelled (flatten approval required)")), 1);
    EXPECT_FALSE(canvas.hasPendingDragOut());
    EXPECT_EQ(canvas.dragOut()->activeDragFile(), nullptr);
    // The request comes once the press's event is over.
    EXPECT_TRUE(asked.empty());
    release(canvas);
    // Delivers the queued approval request. It was still absent right after the press, and exactly
    // one must arrive although a press, a move and a release were sent.
    QCoreApplication::processEvents();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked.front(), EditorWindowController::OutputAction::drag);
    EXPECT_EQ(drags.size(), 1u);

    // A delivered redacted drag reaches the controller's signal.
    int signalled = 0;
    QObject::connect(editor, &EditorWindowController::dragDelivered, [&] { ++signalled; });
    // The callback is called directly, which tests the controller's wiring from canvas to signal
    // without an approved redacted drag.
    canvas.dragOut()->onRedactedOutputDelivered();
    EXPECT_EQ(signalled, 1);
}

TEST_F(CanvasDragOutTest, TheFileTagDragsFromItselfAndItsReleaseOrTheWindowsCloseCancelsAWait)
{
    EditorWindowController* editor = editorOn(capture(QSize(300, 1000)));
    ASSERT_NE(editor, nullptr);
    CaptureFileTagView* tag = editor->statusBar()->dragHandle();
    const QPointF at(20, 9);
    // The tag needs no Ctrl: a plain press and a 5 point move begin its drag-out, which then waits
    // on the same canvas state as a drag from the stage.
    const auto press = [&] {
        send(tag, QEvent::MouseButtonPress, at, Qt::LeftButton, Qt::NoModifier);
        send(tag, QEvent::MouseMove, at + QPointF(5, 0), Qt::LeftButton, Qt::NoModifier);
    };

    // Released on the tag before the file lands.
    press();
    ASSERT_TRUE(editor->stage()->canvas()->hasPendingDragOut());
    send(tag, QEvent::MouseButtonRelease, at + QPointF(5, 0), Qt::NoButton, Qt::NoModifier);
    EXPECT_FALSE(editor->stage()->canvas()->hasPendingDragOut());
    EXPECT_EQ(count(QStringLiteral("Kestrune editor: drag-out cancelled before the file landed")), 1);

    // Held until the file lands: the drag starts from the tag with the top of the tall capture.
    press();
    const std::shared_ptr<CaptureDragFile> file = editor->stage()->canvas()->dragOut()->activeDragFile();
    hold.release();
    ASSERT_TRUE(waitFor([&] { return !drags.empty(); }));
    EXPECT_EQ(drags.front().source, tag);
    // The 300x1000 capture is cut to its top 300x600 and drawn 48 points high, so its width is 300
    // × 48 / 600 = 24.
    EXPECT_EQ(drags.front().pixmapPoints, QSize(24, 48));
    EXPECT_EQ(count(QStringLiteral("Kestrune editor: drag-out began from the file tag with ") + file->name()), 1);
    EXPECT_EQ(file->name(), editor->statusBar()->dragHandle()->fileName());
    file->discard();
}

TEST_F(CanvasDragOutTest, ClosingTheWindowCancelsAWaitingDragOut)
{
    EditorWindowController* editor = editorOn(capture(QSize(300, 200)));
    ASSERT_NE(editor, nullptr);
    CaptureFileTagView* tag = editor->statusBar()->dragHandle();
    send(tag, QEvent::MouseButtonPress, QPointF(20, 9), Qt::LeftButton, Qt::NoModifier);
    send(tag, QEvent::MouseMove, QPointF(26, 9), Qt::LeftButton, Qt::NoModifier);
    const std::shared_ptr<CaptureDragFile> file = editor->stage()->canvas()->dragOut()->activeDragFile();
    ASSERT_NE(file, nullptr);
    editor->window()->close();
    EXPECT_EQ(count(QStringLiteral("Kestrune editor: drag-out cancelled before the file landed")), 1);
    EXPECT_EQ(count(QStringLiteral("Kestrune editor: drag-out ended without drop")), 1);
    // Carries out the deletions that closing has scheduled before the encode is released, so the
    // file's job ends after those objects are gone.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    hold.release();
    settle(file);
    EXPECT_FALSE(QFileInfo::exists(QFileInfo(file->destination()).path()));
    EXPECT_TRUE(drags.empty());
}
