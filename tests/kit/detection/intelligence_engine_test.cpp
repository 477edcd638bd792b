#include "kit/detection/IntelligenceEngine.h"

#include "tests/kit/detection/CodeImages.h"
#include "tests/support/Deadlines.h"

#include <QPainter>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace KestruneKit {
namespace {

using Result = std::expected<std::vector<Finding>, DetectionError>;

Finding finding(FindingType type, double confidence, QString text = {})
{
    return Finding{type, QRectF(0.1, 0.1, 0.1, 0.1), confidence, std::move(text), std::nullopt};
}

IntelligenceEngine::Producer returning(std::vector<Finding> findings)
{
    return [findings](const QImage&, const CancellationToken&) -> Result { return findings; };
}

// Blocks until its token is cancelled, counting how many such producers are running.
struct Waiter {
    std::atomic<int> running = 0;
    std::atomic<bool> sawCancellation = false;

    IntelligenceEngine::Producer producer()
    {
        return [this](const QImage&, const CancellationToken& token) -> Result {
            ++running;
            while (!token.isCancelled()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            sawCancellation = true;
            --running;
            return std::unexpected(DetectionError::cancellation());
        };
    }
};

QImage withQrCode()
{
    QImage image(600, 400, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.drawImage(QPoint(300, 50), CodeImages::code(CodeImages::Format::qr, QStringLiteral("hello"), 4));
    return image;
}

TEST(IntelligenceEngineTest, OrdersByConfidenceWithTiesInSourceOrder)
{
    const auto found = IntelligenceEngine::scan(withQrCode(), CancellationToken(),
                                                returning({finding(FindingType::email, 1.0, "mail"),
                                                           finding(FindingType::phone, 0.3, "phone")}),
                                                returning({finding(FindingType::face, 1.0), finding(FindingType::face, 0.9)}));
    ASSERT_TRUE(found);
    std::vector<std::pair<FindingType, double>> order;
    for (const Finding& f : *found) {
        order.emplace_back(f.type, f.confidence);
    }
    // The QR code's confidence is 1.0 too: text, then faces, then barcodes.
    EXPECT_EQ(order, (std::vector<std::pair<FindingType, double>>{{FindingType::email, 1.0},
                                                                  {FindingType::face, 1.0},
                                                                  {FindingType::barcode, 1.0},
                                                                  {FindingType::face, 0.9},
                                                                  {FindingType::phone, 0.3}}));
    EXPECT_EQ((*found)[2].matchedText, QStringLiteral("hello"));

    QImage blank(300, 200, QImage::Format_RGB32);
    blank.fill(Qt::white);
    const auto none = IntelligenceEngine::scan(blank, CancellationToken(), returning({}), returning({}));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

TEST(IntelligenceEngineTest, TextOrFaceFailuresFailTheScanAndStopTheOtherJob)
{
    QImage blank(300, 200, QImage::Format_RGB32);
    blank.fill(Qt::white);
    const auto broken = [](const QImage&, const CancellationToken&) -> Result {
        return std::unexpected(DetectionError::recognition(QStringLiteral("broken")));
    };

    Waiter faces;
    auto result = IntelligenceEngine::scan(blank, CancellationToken(), broken, faces.producer());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), DetectionError::recognition(QStringLiteral("broken")));
    EXPECT_TRUE(faces.sawCancellation);
    EXPECT_EQ(faces.running, 0);

    result = IntelligenceEngine::scan(blank, CancellationToken(), returning({finding(FindingType::email, 1)}), broken);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().detail, QStringLiteral("broken"));
}

TEST(IntelligenceEngineTest, CancellingTheCallerFailsTheScanWithNothingLeftRunning)
{
    QImage blank(300, 200, QImage::Format_RGB32);
    blank.fill(Qt::white);
    Waiter waiter;
    const CancellationToken token;
    std::jthread canceller([&] {
        while (waiter.running < 2) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        token.cancel();
    });
    const auto result = IntelligenceEngine::scan(blank, token, waiter.producer(), waiter.producer());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, DetectionError::Kind::cancelled);
    EXPECT_EQ(waiter.running, 0);
}

TEST(IntelligenceEngineTest, TheTextOfAVeryLargeImageIsReadOnTheCallingThreadAfterItsBarcodesBesideTheFaces)
{
    QImage small(300, 200, QImage::Format_Grayscale8);
    small.fill(255);
    // One row more than 8192 x 8192 pixels; grey keeps it at 67 MB.
    QImage large(8192, 8193, QImage::Format_Grayscale8);
    large.fill(255);
    ASSERT_FALSE(large.isNull());
    for (const auto& [image, onCallingThread] : {std::pair{small, false}, std::pair{large, true}}) {
        const std::thread::id caller = std::this_thread::get_id();
        std::atomic<bool> facesStarted = false;
        std::thread::id textThread;
        bool textSawFaces = false;
        const auto text = [&](const QImage&, const CancellationToken&) -> Result {
            textThread = std::this_thread::get_id();
            // The faces run beside the text in both cases: they have started by now, or soon.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(KestruneTest::deadline(10000));
            while (!facesStarted && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            textSawFaces = facesStarted;
            return std::vector<Finding>{finding(FindingType::email, 0.5, "mail")};
        };
        const auto faces = [&](const QImage&, const CancellationToken&) -> Result {
            facesStarted = true;
            return std::vector<Finding>{};
        };
        const auto found = IntelligenceEngine::scan(image, CancellationToken(), text, faces);
        ASSERT_TRUE(found) << image.width() << " x " << image.height();
        ASSERT_EQ(found->size(), 1u);
        EXPECT_EQ(textThread == caller, onCallingThread) << image.width() << " x " << image.height();
        EXPECT_TRUE(textSawFaces) << image.width() << " x " << image.height();
    }
}

TEST(IntelligenceEngineTest, StandardScanFindsTextAndCodes)
{
    QImage image = withQrCode();
    {
        QPainter painter(&image);
        QFont font(QStringLiteral("DejaVu Sans"));
        font.setPixelSize(24);
        painter.setFont(font);
        painter.setPen(Qt::black);
        painter.drawText(QPoint(20, 340), QStringLiteral("write to jane.doe@example.com"));
    }
    const auto found = IntelligenceEngine::scan(image, CancellationToken());
    ASSERT_TRUE(found);
    QStringList kinds;
    for (const Finding& f : *found) {
        kinds.append(rawValue(f.type) + ":" + f.matchedText.value_or(QString()));
    }
    kinds.sort();
    EXPECT_EQ(kinds, (QStringList{"barcode:hello", "email:jane.doe@example.com"}));
}

} // namespace
} // namespace KestruneKit
