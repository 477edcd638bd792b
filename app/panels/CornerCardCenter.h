#pragma once

#include "app/capture/CaptureSession.h"
#include "app/delivery/ClipboardHandover.h"
#include "app/panels/CardClock.h"

#include <QImage>
#include <QPointer>
#include <QSize>
#include <QSizeF>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QScreen;

namespace Kestrune {

class CornerCardPanel;

// Shows each still capture on a corner card at the lower right of the screen it came from. At
// most one card is live: a new card replaces the one showing. Main thread, except thumbnail().
class CornerCardCenter {
public:
    static constexpr int thumbnailMaxWidth = 372;
    static constexpr int thumbnailMaxHeight = 216;
    static inline const QString hintText = QStringLiteral("Click the thumbnail to edit. Pin keeps it on screen.");

    static CornerCardCenter& shared();

    // The image the card shows: the capture scaled down to fit 372 x 216. Any thread.
    static QImage thumbnail(const QImage& image);
    static QSize thumbnailSize(QSize size);

    // Takes over the session's holder; gives it back when the card ends (or at once when there is
    // no screen to show it on).
    void show(std::shared_ptr<CaptureSession> session, const QImage& thumbnail, ClipboardHandover clipboard,
              std::optional<QString> fileName, std::optional<QString> filePath, std::optional<QSizeF> pixelSize);

    // The live cards, in the order shown.
    std::vector<CornerCardPanel*> cards() const;

    // The RandR output showing a screen, asked of the X server; none off X11 or when unlisted.
    static std::optional<quint32> randrOutputOf(const QScreen* screen);

    // The display number of a screen (its RandR output); the X server is asked unless replaced.
    std::function<std::optional<quint32>(const QScreen*)> displayNumber;
    // The screens to choose from; the application's unless replaced.
    std::function<QList<QScreen*>()> screens;
    std::shared_ptr<CardClock> clock = CardClock::system();

private:
    CornerCardCenter();
    QScreen* chooseScreen(const CaptureSession& session) const;

    std::vector<QPointer<CornerCardPanel>> m_cards;
};

} // namespace Kestrune
