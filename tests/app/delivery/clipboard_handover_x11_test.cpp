// The clipboard hand-over against the real X clipboard, with xclip as the other application.
#include "app/delivery/ClipboardHandover.h"
#include "kit/image/ExportEncoder.h"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QPainter>
#include <QProcess>
#include <QTimer>

using namespace Kestrune;

namespace {

// Runs a program to its end while our event loop keeps serving the clipboard it may ask us for.
QByteArray run(const QString& program, const QStringList& arguments, const QByteArray& input = {})
{
    QProcess process;
    QEventLoop loop;
    // Connected before the start so that a program which ends quickly is not missed. The timer
    // below bounds the wait at ten seconds.
    QObject::connect(&process, &QProcess::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    process.start(program, arguments);
    if (!process.waitForStarted(5000)) {
        return {};
    }
    // Tests for null, not empty: the default argument leaves standard input alone, while an empty
    // but non-null input is still sent and closed, giving the program its end of file.
    if (!input.isNull()) {
        process.write(input);
        process.closeWriteChannel();
    }
    // If the program has already ended, its finished signal has passed and quit() had no running
    // loop to stop, so exec() would sit until the timer.
    if (process.state() != QProcess::NotRunning) {
        loop.exec();
    }
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    return process.readAllStandardOutput();
}

QByteArray clipboardAs(const QString& type)
{
    return run("xclip", {"-selection", "clipboard", "-t", type, "-o"});
}

// Another application takes the clipboard; waits until we have heard of it.
void foreignWrite(const QByteArray& text)
{
    // Read before xclip starts, so a change signalled while run() is still pumping events also
    // counts.
    const qint64 before = clipboardChangeCount();
    run("xclip", {"-selection", "clipboard", "-i"}, text);
    QElapsedTimer timer;
    timer.start();
    while (clipboardChangeCount() == before && timer.elapsed() < 5000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    ASSERT_NE(clipboardChangeCount(), before) << "the clipboard's change was never signalled";
}

QImage picture(QColor colour)
{
    QImage image(64, 48, QImage::Format_ARGB32_Premultiplied);
    image.fill(colour);
    // The temporary painter is destroyed at the end of this statement, so painting has ended
    // before the image is returned.
    QPainter(&image).fillRect(10, 10, 20, 5, Qt::black);
    return image;
}

QByteArray png(const QImage& image)
{
    return KestruneKit::ExportEncoder::encode(image, KestruneKit::ExportEncoder::Container::png).value();
}

// Keeps events running so that work needing this thread can complete. After a timeout the
// expectation fails, and result() then blocks until the future has a value.
ClipboardHandover await(QFuture<ClipboardHandover> future)
{
    QElapsedTimer timer;
    timer.start();
    while (!future.isFinished() && timer.elapsed() < 10000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    EXPECT_TRUE(future.isFinished());
    return future.result();
}

} // namespace

TEST(ClipboardHandoverX11Test, APlainCopyWritesThePngThatOthersReadBack)
{
    const QImage image = picture(Qt::red);
    QObject context;
    EXPECT_EQ(await(copyImageAsPNG(image, &context)), ClipboardHandover::write);
    const QByteArray read = clipboardAs("image/png");
    // Compares against a fresh encoding, so it relies on equal images encoding to equal bytes. The
    // next check compares pixels, converted back to the original format because decoding may
    // choose another.
    EXPECT_EQ(read, png(image));
    EXPECT_EQ(QImage::fromData(read, "PNG").convertToFormat(image.format()), image);
}

TEST(ClipboardHandoverX11Test, TheLaterOfTwoRacingCopiesWins)
{
    // The order of begin() decides, not the order of finish(): with generations n and n + 1, the
    // newer one writes first and the older one is then turned away.
    const auto older = ClipboardHandoverTicket::begin();
    const auto newer = ClipboardHandoverTicket::begin();
    EXPECT_EQ(newer.generation(), older.generation() + 1);
    EXPECT_EQ(newer.finish(png(picture(Qt::green)), "image/png"), ClipboardHandover::write);
    // Ours changed the clipboard too, but being superseded is what the older copy hears.
    EXPECT_EQ(older.finish(png(picture(Qt::blue)), "image/png"), ClipboardHandover::supersededByLaterCopy);
    EXPECT_EQ(clipboardAs("image/png"), png(picture(Qt::green)));
}

TEST(ClipboardHandoverX11Test, AForeignWriteDuringTheEncodingIsKept)
{
    const auto ticket = ClipboardHandoverTicket::begin();
    // The write falls between begin() and finish(), so the ticket must give way and leave the
    // other application's text and ownership in place.
    foreignWrite("from another application");
    EXPECT_EQ(ticket.finish(png(picture(Qt::yellow)), "image/png"), ClipboardHandover::clipboardChangedWhileEncoding);
    EXPECT_EQ(clipboardAs("UTF8_STRING"), "from another application");
    EXPECT_FALSE(QGuiApplication::clipboard()->ownsClipboard());
}

TEST(ClipboardHandoverX11Test, ACopyThatCannotBePreparedStillSupersedesOlderOnes)
{
    const auto older = ClipboardHandoverTicket::begin();
    QObject context;
    // A null image cannot be encoded, but the attempt still takes a later generation than the
    // older ticket, which is therefore superseded although no new image was written.
    EXPECT_EQ(await(copyImageAsPNG(QImage(), &context)), ClipboardHandover::encodeFailed);
    EXPECT_EQ(older.finish(png(picture(Qt::cyan)), "image/png"), ClipboardHandover::supersededByLaterCopy);
}

TEST(ClipboardHandoverX11Test, TextIsOfferedAsPlainText)
{
    // This foreign write comes before begin(), so unlike one made during the encoding it does not
    // stop the ticket from writing.
    foreignWrite("before");
    const auto ticket = ClipboardHandoverTicket::begin();
    EXPECT_EQ(ticket.finish(QStringLiteral("Grüße 12,34 PX").toUtf8(), "text/plain"), ClipboardHandover::write);
    // Handed over as text/plain and read back as UTF8_STRING. The umlaut and the sharp s take two
    // bytes each in UTF-8, so a wrong encoding would show.
    EXPECT_EQ(QString::fromUtf8(clipboardAs("UTF8_STRING")), "Grüße 12,34 PX");
}

TEST(ClipboardHandoverTest, EveryOutcomeButAFailedEncodingHasASentence)
{
    EXPECT_EQ(clipboardSentence(ClipboardHandover::write), "The image was copied to the clipboard.");
    // Two distinct outcomes share one sentence, so the wording alone cannot tell them apart. A
    // failed encoding yields no sentence, and callers must handle the empty optional.
    EXPECT_EQ(clipboardSentence(ClipboardHandover::foreignChangeDuringClear),
              clipboardSentence(ClipboardHandover::pasteboardRefusedIt));
    EXPECT_FALSE(clipboardSentence(ClipboardHandover::encodeFailed).has_value());
    EXPECT_EQ(KestruneKit::rawValue(ClipboardHandover::clipboardChangedWhileEncoding), "clipboardChangedWhileEncoding");
}
