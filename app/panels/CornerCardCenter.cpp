/*
 * Decides where and with what content a capture's corner card appears. show picks the screen,
 * slides out the cards already up, builds a new panel and presents it; each panel takes itself off
 * the list through onDismissBegan. The list holds QPointers and does not own the panels, so
 * entries can turn null at any time. The screen list and the screen-to-output lookup are
 * replaceable functions, and choosing a screen goes through both.
 */
#include "app/panels/CornerCardCenter.h"

#include "app/capture/CaptureSessionStore.h"
#include "app/panels/CornerCardPanel.h"
#include "app/common/Preferences.h"
#include "platform/log/SystemLog.h"
#include "platform/x11/X11ScreenServer.h"

#include <QGuiApplication>
#include <QLocale>
#include <QPainter>
#include <QScreen>

#include <algorithm>
#include <cmath>

namespace Kestrune {

std::optional<quint32> CornerCardCenter::randrOutputOf(const QScreen* screen)
{
    if (QGuiApplication::platformName() != u"xcb") {
        return std::nullopt;
    }
    const auto content = KestrunePlatform::X11ScreenServer::shared()->content();
    if (!content) {
        return std::nullopt;
    }
    // The output name is tried across all displays before any geometry, so a frame match is used
    // only when no name fits.
    for (const auto& display : content->displays) {
        if (display.name == screen->name()) {
            return display.id;
        }
    }
    // Qt gives the screen size in scaled units while the origin stays in native pixels, so only
    // the size is multiplied: 1280 by 720 at a ratio of 1.5 becomes 1920 by 1080.
    const QRect pixels(screen->geometry().topLeft(), screen->geometry().size() * screen->devicePixelRatio());
    for (const auto& display : content->displays) {
        if (display.frame == pixels) {
            return display.id;
        }
    }
    return std::nullopt;
}

CornerCardCenter::CornerCardCenter()
    : displayNumber(randrOutputOf)
    , screens([] { return QGuiApplication::screens(); })
{
}

CornerCardCenter& CornerCardCenter::shared()
{
    static CornerCardCenter center;
    return center;
}

QSize CornerCardCenter::thumbnailSize(QSize size)
{
    if (size.width() <= thumbnailMaxWidth && size.height() <= thumbnailMaxHeight) {
        return size;
    }
    // The tighter of the two limits sets the scale for both sides, which keeps the aspect ratio.
    const double scale = std::min(double(thumbnailMaxWidth) / size.width(), double(thumbnailMaxHeight) / size.height());
    // Truncating keeps the result within the limits, and the floor of 1 saves very thin images: at
    // a scale of 0.05 a height of 8 would give 0.4 and so 0.
    const auto width = std::max(1, int(std::trunc(size.width() * scale)));
    const auto height = std::max(1, int(std::trunc(size.height() * scale)));
    return {width, height};
}

QImage CornerCardCenter::thumbnail(const QImage& image)
{
    const QSize size = thumbnailSize(image.size());
    if (size == image.size()) {
        return image;
    }
    QImage context(size, QImage::Format_RGBA8888_Premultiplied);
    if (context.isNull()) {
        KestrunePlatform::SystemLog::write(u"card", QStringLiteral("thumbnail context creation failed, using full image"));
        return image;
    }
    context.fill(Qt::transparent);
    QPainter painter(&context);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // Source mode copies the scaled pixels with their alpha instead of blending them over the
    // transparent fill.
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.drawImage(QRect(QPoint(), size), image.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
    painter.end();
    return context;
}

QScreen* CornerCardCenter::chooseScreen(const CaptureSession& session) const
{
    const QList<QScreen*> all = screens();
    if (all.isEmpty()) {
        return nullptr;
    }
    if (session.displayID()) {
        for (QScreen* screen : all) {
            // Both sides are optional, but the session's value is known to be set here, so a
            // screen without an output number never matches.
            if (displayNumber(screen) == session.displayID()) {
                return screen;
            }
        }
    }
    QScreen* primary = QGuiApplication::primaryScreen();
    // The primary screen counts only if the screens function lists it, as that function may return
    // a different set from Qt's own.
    return all.contains(primary) ? primary : all.first();
}

std::vector<CornerCardPanel*> CornerCardCenter::cards() const
{
    std::vector<CornerCardPanel*> live;
    for (const auto& card : m_cards) {
        if (card) {
            live.push_back(card);
        }
    }
    return live;
}

void CornerCardCenter::show(std::shared_ptr<CaptureSession> session, const QImage& thumbnail, ClipboardHandover clipboard,
                            std::optional<QString> fileName, std::optional<QString> filePath, std::optional<QSizeF> pixelSize)
{
    QScreen* screen = chooseScreen(*session);
    if (screen == nullptr) {
        KestrunePlatform::SystemLog::write(u"card", QStringLiteral("no screen available, session %1 released").arg(session->id8()));
        // No card will take over the session, so it is released from the store here.
        CaptureSessionStore::shared().release(session->id());
        return;
    }

    // cards() returns a separate vector, so the loop stays valid even if slideOut leads to
    // onDismissBegan, which erases from m_cards.
    for (CornerCardPanel* card : cards()) {
        card->slideOut(QStringLiteral("replaced"));
    }

    // Zero stands for a screen whose output number could not be found.
    const quint32 key = displayNumber(screen).value_or(0);

    std::optional<QString> hint;
    if (!Preferences::boolValue(Preferences::Key::cornerCardHintShown).value_or(false)) {
        // Recorded before the card is built, so the hint is given to one card only.
        Preferences::setBool(Preferences::Key::cornerCardHintShown, true);
        hint = hintText;
    }

    // The C locale keeps the digits and separators the same whatever the user's language settings
    // are.
    static const QLocale posix(QLocale::C);
    const QString timestamp = posix.toString(session->capturedAt().toLocalTime().time(), QStringLiteral("HH:mm:ss"));

    auto* card = new CornerCardPanel(key, session, clipboard, thumbnail, timestamp, hint,
                                     CornerCardPanel::DragOut{session->image(), std::move(fileName), std::move(filePath), pixelSize},
                                     clock);
    // Set before present, so a dismissal is caught from the start. Null entries left by destroyed
    // panels are cleared in the same pass.
    card->onDismissBegan = [](CornerCardPanel* panel) {
        auto& list = CornerCardCenter::shared().m_cards;
        std::erase_if(list, [panel](const QPointer<CornerCardPanel>& entry) { return entry == panel || entry.isNull(); });
    };
    m_cards.emplace_back(card);
    card->present(screen);
}

} // namespace Kestrune
