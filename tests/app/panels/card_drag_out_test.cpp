// The corner card's drag-out: which file a drag offers, where it is made, and how long its
// delegate is kept.
#include "app/delivery/ExportAdmission.h"
#include "app/panels/CardDragOut.h"
#include "app/panels/CardDragPayload.h"
#include "app/panels/CardDragRetainer.h"
#include "app/panels/CardMatteView.h"
#include "platform/log/SystemLog.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDrag>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QMimeData>
#include <QSemaphore>
#include <QTemporaryDir>

using namespace Kestrune;

namespace {

QImage capture(QSize size = {64, 40})
{
    QImage image(size, QImage::Format_RGBA8888_Premultiplied);
    image.fill(QColor(10, 200, 90));
    return image;
}

// Runs the event loop while waiting, so work posted back to this thread can finish. It gives up
// silently after five seconds, so callers have to check the outcome themselves.
void waitUntil(const std::function<bool()>& done)
{
    QElapsedTimer waited;
    waited.start();
    while (!done() && waited.elapsed() < 5000) {
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    }
}

TEST(CardDragPayloadTest, SizesRoundHalvesAwayAndRefuseWhatCannotBeMade)
{
    KestrunePlatform::SystemLog::Capture log;
    const QImage image = capture({1920, 1080});
    // Both sides end in exactly .5 and go up, to 1920 and 1080. Further down, 960.4 goes down to
    // 960 and 540.6 up to 541.
    EXPECT_EQ(CardDragPayload::sizedImage(image, QSizeF(1919.5, 1079.5))->size(), QSize(1920, 1080));
    // A size that already fits returns the same pixel buffer, with no scaling and no copy.
    EXPECT_EQ(CardDragPayload::sizedImage(image, QSizeF(1920, 1080))->constBits(), image.constBits());
    EXPECT_EQ(CardDragPayload::sizedImage(image, QSizeF(960.4, 540.6))->size(), QSize(960, 541));
    EXPECT_EQ(CardDragPayload::sizedImage(image, std::nullopt)->size(), image.size());
    // One zero side is enough to refuse, even though the other is usable.
    EXPECT_FALSE(CardDragPayload::sizedImage(image, QSizeF(0, 1080)));
    EXPECT_TRUE(log.contains(QStringLiteral("Kestrune card: drag-out has no file size to make (0.0x1080.0)")));
    // Infinity has no whole pixel size, so it is refused before any rounding to an int.
    EXPECT_FALSE(CardDragPayload::sizedImage(image, QSizeF(qInf(), 10)));
}

TEST(CardDragPayloadTest, EncodesOnceAndDropsTheImage)
{
    CardDragPayload payload(capture(), QSizeF(32, 20));
    const auto first = payload.encodeIfNeeded();
    ASSERT_TRUE(first);
    // The source is 64 by 40, so this shows that the PNG has the requested size and not the
    // captured one.
    EXPECT_EQ(QImage::fromData(*first, "PNG").size(), QSize(32, 20));
    // The same address means the bytes were kept and not encoded again; first is still alive, so
    // the address cannot have been reused.
    EXPECT_EQ(payload.encodeIfNeeded()->constData(), first->constData());
    CardDragPayload failing(capture(), QSizeF(0, 0));
    EXPECT_FALSE(failing.encodeIfNeeded());
    // A failed attempt counts as done too.
    EXPECT_TRUE(failing.didEncode());
}

class CardDragOutTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_runtime.isValid());
        m_previous = qgetenv("XDG_RUNTIME_DIR");
        // Sends the made files into this test's temporary folder, which is where the path check of
        // the PNG test looks for them.
        qputenv("XDG_RUNTIME_DIR", m_runtime.path().toUtf8());
    }
    void TearDown() override { qputenv("XDG_RUNTIME_DIR", m_previous); }

    QTemporaryDir m_runtime;
    QByteArray m_previous;
    KestrunePlatform::SystemLog::Capture log;
    CardMatteView matte{capture()};
};

TEST_F(CardDragOutTest, ADeliveredFileIsOfferedAsItIs)
{
    QTemporaryDir folder;
    const QString saved = folder.filePath(QStringLiteral("Shot.jpg"));
    QFile file(saved);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // Not a real JPEG: the file is offered by its path, so its content need not decode.
    file.write("jpeg bytes");
    file.close();
    CardDragOut dragOut(&matte, {capture(), QStringLiteral("Shot.jpg"), saved, QSizeF(64, 40)});
    const auto made = dragOut.makeDragProvider();
    ASSERT_TRUE(made);
    EXPECT_EQ(made->delegate->fileName(), QStringLiteral("Shot.jpg"));
    // The caller owns the mime data, so it is wrapped at once.
    std::unique_ptr<QMimeData> mime(made->provider.makeMimeData());
    // The URL is the saved file itself, which shows that no PNG was made in its place.
    EXPECT_EQ(mime->urls(), QList<QUrl>{QUrl::fromLocalFile(saved)});
}

TEST_F(CardDragOutTest, WithoutTheDeliveredFileAPngIsWrittenToAPrivateFolderBeforeTheDrop)
{
    // The delivered path does not exist, so the drag falls back to a PNG and the offered name
    // changes from Shot.jpg to Shot.png.
    CardDragOut dragOut(&matte, {capture(), QStringLiteral("Shot.jpg"), QStringLiteral("/nonexistent/Shot.jpg"), QSizeF(32, 20)});
    int began = 0;
    int ended = 0;
    dragOut.onDragWillBegin = [&] { ++began; };
    dragOut.onDragEnded = [&] { ++ended; };
    std::shared_ptr<CaptureDragFile> offered;
    // Takes the place of the blocking drag. The code inside runs while the drag is under way, and
    // the returned action tells beginDragOut() how it ended.
    dragOut.execDrag = [&](QDrag* drag) {
        const QList<QUrl> urls = drag->mimeData()->urls();
        EXPECT_EQ(urls.size(), 1);
        EXPECT_EQ(CardDragRetainer::count(), 1);
        // The URL is offered before the file is necessarily there, so the path is known first and
        // the file is awaited.
        waitUntil([&] { return QFileInfo::exists(urls.value(0).toLocalFile()); });
        const QFileInfo written(urls.value(0).toLocalFile());
        EXPECT_EQ(written.fileName(), QStringLiteral("Shot.png"));
        EXPECT_TRUE(written.absoluteFilePath().startsWith(m_runtime.path()));
        // Checks the folder and not the file: the group cannot read it, and others can neither
        // read nor enter it.
        EXPECT_EQ(QFileInfo(written.absolutePath()).permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::ExeOther), 0);
        EXPECT_EQ(QImageReader(written.absoluteFilePath()).size(), QSize(32, 20));
        return Qt::CopyAction;
    };
    dragOut.beginDragOut();
    EXPECT_EQ(began, 1);
    EXPECT_EQ(ended, 1);
    EXPECT_TRUE(log.contains(QStringLiteral("Kestrune card: drag-out payload promise")));
    // The writer's thread logs once the file is whole, a moment after the file appears.
    waitUntil([&] { return log.contains(QStringLiteral("Kestrune card: drag-out wrote Shot.png")); });
    EXPECT_TRUE(log.contains(QStringLiteral("Kestrune card: drag-out wrote Shot.png")));
    // After a copy the delegate may stay held until its work is finished, so the count is awaited
    // here rather than expected at once.
    waitUntil([] { return CardDragRetainer::count() == 0; });
    EXPECT_EQ(CardDragRetainer::count(), 0);
    EXPECT_EQ(ExportAdmission::count(), 0);
}

TEST_F(CardDragOutTest, ADragWithoutDropReleasesAndRemovesTheMadeFile)
{
    // With neither a delivered file nor a file size, the drag has to make a PNG at the image's own
    // size.
    CardDragOut dragOut(&matte, {capture(), QStringLiteral("Shot.png"), std::nullopt, std::nullopt});
    QString path;
    dragOut.execDrag = [&](QDrag* drag) {
        path = drag->mimeData()->urls().value(0).toLocalFile();
        waitUntil([&] { return QFileInfo::exists(path); });
        // IgnoreAction is Qt's answer for a drag that nobody accepted.
        return Qt::IgnoreAction;
    };
    dragOut.beginDragOut();
    EXPECT_TRUE(log.contains(QStringLiteral("Kestrune card: drag-out ended without drop")));
    // Without a drop no receiver needs the file, so the delegate is let go at once, unlike after a
    // copy.
    EXPECT_EQ(CardDragRetainer::count(), 0);
    // A job still finishing removes its own file once it sees the discard.
    waitUntil([&] { return !QFileInfo::exists(path); });
    EXPECT_FALSE(QFileInfo::exists(path));
}

TEST_F(CardDragOutTest, TheHookBeforeEncodingHoldsTheExportInFlightUntilItReturns)
{
    // Shared with the job, which may outlive a failing test.
    const auto entered = std::make_shared<QSemaphore>();
    const auto letGo = std::make_shared<QSemaphore>();
    // The hook is static and would stay in place for later tests. It signals that the job has
    // arrived, then blocks the job until the test lets it go.
    CardCapturePromiseDelegate::setBeforeEncode([entered, letGo] {
        entered->release();
        letGo->acquire();
    });
    // Whatever fails below, the job is let go and the hook cleared.
    const std::shared_ptr<void> cleanup(nullptr, [letGo](void*) {
        letGo->release();
        CardCapturePromiseDelegate::setBeforeEncode({});
    });
    const auto delegate = std::make_shared<CardCapturePromiseDelegate>(
        QStringLiteral("Held.png"), std::make_shared<CardDragPayload>(capture(), QSizeF(32, 20)), std::nullopt);
    bool finished = false;
    delegate->onFinished = [&] { finished = true; };
    QObject context;
    ASSERT_TRUE(delegate->start(&context));
    // Blocks this thread, so the job has to be running on another one to get here.
    ASSERT_TRUE(entered->tryAcquire(1, 5000)) << "the hook never ran";
    // Gives a finish that was posted too early the chance to show before it is ruled out.
    QApplication::processEvents();
    EXPECT_FALSE(finished);
    EXPECT_FALSE(delegate->file()->isReady());
    EXPECT_EQ(ExportAdmission::count(), 1); // a quit now would wait for it

    letGo->release();
    waitUntil([&] { return finished; });
    ASSERT_TRUE(finished);
    EXPECT_EQ(QImageReader(delegate->file()->path().value_or(QString())).size(), QSize(32, 20));
    // The finish may be reported before the export is counted out, so the count gets its own wait.
    waitUntil([] { return ExportAdmission::count() == 0; });
    EXPECT_EQ(ExportAdmission::count(), 0);
}

TEST(CardDragRetainerTest, WarnsFromNineHeldAndTheFallbackReleasesAfterADrop)
{
    KestrunePlatform::SystemLog::Capture log;
    std::vector<std::shared_ptr<CardCapturePromiseDelegate>> delegates;
    for (int i = 0; i < 9; ++i) {
        // No payload is needed, because these delegates are only held and never asked to encode.
        delegates.push_back(std::make_shared<CardCapturePromiseDelegate>(QStringLiteral("a.png"), nullptr, std::nullopt));
        CardDragRetainer::hold(delegates.back());
    }
    EXPECT_FALSE(log.contains(QStringLiteral("Kestrune card: 8 drag delegates held; a promise consumer may not be resolving (holding, not dropping pending work)")));
    EXPECT_TRUE(log.contains(QStringLiteral("Kestrune card: 9 drag delegates held; a promise consumer may not be resolving (holding, not dropping pending work)")));
    // The short wait applies to the one promise started below and is put back right after, since
    // the setting is static.
    CardDragRetainer::setFallbackMilliseconds(10);
    CardDragRetainer::promiseStarted(delegates[0]);
    CardDragRetainer::setFallbackMilliseconds(CardDragRetainer::fallbackSeconds * 1000);
    // Leaves the first delegate as the only one held, so the count reaching zero can only come
    // from its fallback.
    for (int i = 1; i < 9; ++i) {
        CardDragRetainer::release(delegates[std::size_t(i)].get());
    }
    // Still held even if 10 ms have passed, because the timer cannot fire until the event loop
    // runs.
    EXPECT_TRUE(CardDragRetainer::holds(delegates[0].get()));
    waitUntil([] { return CardDragRetainer::count() == 0; });
    // The text names 600s although this timer was set to 10 ms, so the message does not follow the
    // shortened wait.
    EXPECT_TRUE(log.contains(QStringLiteral("Kestrune card: drag promise unresolved after 600s, releasing")));
}

} // namespace
