/*
 * Places and paints the magnifier and gives its readout to assistive technology. The owner fills
 * the public block and tagText, and the next paint draws the pixels as cells with the text below
 * them; setting these fields does not itself ask for a repaint. Painting works with y growing
 * downwards, while placement() works in a space where y grows upwards. Showing and hiding go
 * through setLoupeHidden(), which also keeps the announcer and the accessibility side informed.
 */
#include "app/overlay/LoupeView.h"

#include "app/overlay/AccessibilityNotifications.h"
#include "app/overlay/OverlayPalette.h"
#include "app/common/AccessibleFactory.h"
#include "kit/overlay/ReadoutFormatter.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QFontMetricsF>
#include <QGraphicsDropShadowEffect>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace Kestrune {

namespace {

// Halves go away from zero on both sides: 2.5 gives 3 and -2.5 gives -3.
double roundHalfAway(double v) { return v < 0 ? -std::floor(-v + 0.5) : std::floor(v + 0.5); }

constexpr double readoutKern = 0.8;

QFont readoutFont()
{
    QFont font = OverlayPalette::mono(10);
    font.setLetterSpacing(QFont::AbsoluteSpacing, readoutKern);
    return font;
}

// The loupe as assistive technology sees it: a static text whose value is the readout, none while
// the readout is empty.
class LoupeAccessible final : public QAccessibleWidget {
public:
    explicit LoupeAccessible(LoupeView* loupe)
        : QAccessibleWidget(loupe, QAccessible::StaticText)
    {
    }

    QString text(QAccessible::Text kind) const override
    {
        if (kind == QAccessible::Value) {
            return static_cast<const LoupeView*>(widget())->tagText;
        }
        return QAccessibleWidget::text(kind);
    }
};

} // namespace

LoupeView::LoupeView(QWidget* parent)
    : QWidget(parent)
{
    installAccessibleInterface<LoupeView, LoupeAccessible>();
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAccessibleName(QStringLiteral("Pixel sample"));
    resize(static_cast<int>(squareSide), static_cast<int>(plateHeight));
    // Lifts the loupe off the frozen screen it magnifies: a soft shadow falling below it.
    auto* shadow = new QGraphicsDropShadowEffect(this);
    shadow->setColor(QColor(0, 0, 0, 140)); // black at 0.55
    shadow->setOffset(0, 16);
    shadow->setBlurRadius(20);
    setGraphicsEffect(shadow);
}

QString LoupeView::readoutText(const QString& hex, qint64 x, qint64 y)
{
    return KestruneKit::ReadoutFormatter::color(hex, x, y);
}

// Measures with the font paintEvent uses, letter spacing included, so a loupe sized from this fits
// its text.
double LoupeView::readoutWidth(const QString& text) { return QFontMetricsF(readoutFont()).horizontalAdvance(text); }

QPointF LoupeView::placement(QPointF p, const QRectF& b, const QRectF& a, QSizeF size)
{
    const double w = size.width();
    const double h = size.height();
    // First choice is right of and below the pointer, the other side kept as the alternative. In
    // bounds from (0, 0) to (1000, 800), a 120 x 149 loupe for a pointer at (100, 100) gets x =
    // 124; y would be 100 - 24 - 149 = -73, under the lower edge, so it swaps to 124, above the
    // pointer.
    double x = p.x() + 24;
    double otherX = p.x() - 24 - w;
    if (p.x() + 24 + w > b.right()) {
        std::swap(x, otherX);
    }
    double y = p.y() - 24 - h;
    double otherY = p.y() + 24;
    if (y < b.top()) {
        std::swap(y, otherY);
    }
    const auto clamp = [&](QPointF c) {
        // The minimum is taken last, so a loupe larger than the bounds lines up with their right
        // and bottom() edges and sticks out on the other side.
        return QPointF(std::min(std::max(c.x(), b.left()), b.right() - w),
                       std::min(std::max(c.y(), b.top()), b.bottom() - h));
    };
    // Tried in order of preference: the chosen corner, then the other y, the other x, and both.
    // Clamping comes before the test because it can push a corner back onto the avoided area. An
    // empty area intersects nothing, so the first corner wins.
    for (const QPointF c : {QPointF(x, y), QPointF(x, otherY), QPointF(otherX, y), QPointF(otherX, otherY)}) {
        const QPointF clamped = clamp(c);
        if (!QRectF(clamped, size).intersects(a)) {
            return clamped;
        }
    }
    return clamp(QPointF(x, a.bottom() + 24));
}

ReadoutAnnouncer& LoupeView::announcer()
{
    // Made on first use, so a loupe that is never read out or hidden has none.
    if (!m_announcer) {
        m_announcer = std::make_unique<ReadoutAnnouncer>(this, 0.2);
    }
    return *m_announcer;
}

void LoupeView::setLoupeHidden(bool hidden)
{
    // isHidden() tells the widget's own state, not its parent's, and must be read before
    // setVisible() changes it.
    const bool wasHidden = isHidden();
    setVisible(!hidden);
    if (wasHidden == hidden) {
        return;
    }
    if (hidden) {
        announcer().reset();
    }
    QAccessibleEvent event(parentWidget() ? static_cast<QObject*>(parentWidget()) : this,
                           QAccessible::LocationChanged);
    AccessibilityNotifications::post(&event);
}

void LoupeView::paintEvent(QPaintEvent*)
{
    // Drawn in y-down coordinates: the square on top, the strip below it.
    QPainter p(this);
    const double W = width();
    // The view can be wider than the square when the readout needs it; the square is then centred
    // over the strip. A width of 151 gives (151 - 120) / 2 = 15.5, rounded to 16, which keeps the
    // cell edges on whole points.
    const double gx = roundHalfAway((W - squareSide) / 2);
    const QRectF square(gx, 0, squareSide, squareSide);
    const QRectF strip(0, squareSide, W, stripHeight);
    p.fillRect(square, OverlayPalette::plate());
    p.fillRect(strip, OverlayPalette::plate());
    if (block) {
        if (const auto image = block->makeImage()) {
            p.save();
            // Without smoothing the enlarged pixels keep hard edges and their true colours.
            p.setRenderHint(QPainter::SmoothPixmapTransform, false);
            p.drawImage(square, *image);
            p.restore();
            // The lines lie on the far side of each cell boundary with y growing upwards: columns
            // 8k from the left, rows 8k from the bottom, so the row just above each boundary here.
            for (int k = 1; k <= 14; ++k) {
                // For k = 1 the column is at 8 and the row at 120 - 8 - 1 = 111; for k = 14 they
                // are at 112 and 7.
                p.fillRect(QRectF(gx + 8 * k, 0, 1, squareSide), OverlayPalette::well());
                p.fillRect(QRectF(gx, squareSide - 8 * k - 1, squareSide, 1), OverlayPalette::well());
            }
            // The cross runs through the middle of the centre cell, which spans 56 to 64: a 1-wide
            // line from 59.5 to 60.5.
            p.fillRect(QRectF(gx + 59.5, 0, 1, squareSide), OverlayPalette::optic(0.7));
            p.fillRect(QRectF(gx, 59.5, squareSide, 1), OverlayPalette::optic(0.7));
        }
    }
    const QFont font = readoutFont();
    const QFontMetricsF metrics(font);
    const double textWidth = metrics.horizontalAdvance(tagText);
    const double x = roundHalfAway(W / 2 - textWidth / 2);
    // 14.5 is half the strip's height of 29, so the text is centred in it from top to bottom.
    const double top = squareSide + 14.5 - metrics.height() / 2;
    p.setFont(font);
    // Splits at the first space so the colour code gets the accent colour. The space stays with
    // the tail, and a text without one is drawn wholly as tail.
    const qsizetype space = tagText.indexOf(QLatin1Char(' '));
    const QString head = space >= 0 ? tagText.left(space) : QString();
    const QString tail = space >= 0 ? tagText.mid(space) : tagText;
    p.setPen(OverlayPalette::optic());
    p.drawText(QPointF(x, top + metrics.ascent()), head);
    p.setPen(OverlayPalette::textReadout());
    p.drawText(QPointF(x + metrics.horizontalAdvance(head), top + metrics.ascent()), tail);
    const QColor line = OverlayPalette::hairline();
    // The strip gets all four edges, the square just three: the strip's top line also closes the
    // square from below.
    p.fillRect(QRectF(0, squareSide + stripHeight - 1, W, 1), line);
    p.fillRect(QRectF(0, squareSide, W, 1), line);
    p.fillRect(QRectF(0, squareSide, 1, stripHeight), line);
    p.fillRect(QRectF(W - 1, squareSide, 1, stripHeight), line);
    p.fillRect(QRectF(gx, 0, squareSide, 1), line);
    p.fillRect(QRectF(gx, 0, 1, squareSide), line);
    p.fillRect(QRectF(gx + squareSide - 1, 0, 1, squareSide), line);
}

} // namespace Kestrune
