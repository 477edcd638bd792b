/*
 * Creates pins from capture sessions and takes them down again. pin() picks a screen, derives the
 * scale and the size in points, lets PinPlacement choose the frame, then retains the session and
 * shows a panel; close() undoes this by dropping the panel from the list, releasing the session
 * and deleting the panel later. Each successful pin() takes one hold on the session, and close()
 * gives it back once. Screen and compositor lookups go through replaceable functions that are
 * called anew for every pin.
 */
#include "app/panels/PinnedCaptureCenter.h"

#include "app/capture/CaptureSessionStore.h"
#include "app/panels/CornerCardCenter.h"
#include "app/panels/PinnedCapturePanel.h"
#include "kit/core/Rounding.h"
#include "kit/panels/PinPlacement.h"
#include "platform/log/SystemLog.h"
#include "platform/x11/Compositor.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QScreen>

#include <cmath>

namespace Kestrune {
namespace {

void log(const QString& message)
{
    KestrunePlatform::SystemLog::write(u"pin", message);
}

// Whether the point lies in the rectangle, its maximum edges excluded.
bool holds(const QRectF& rect, QPointF point)
{
    // With the maximum edges left out, neighbouring screens do not both claim their shared edge: x
    // = 1920 belongs to the screen that starts at 1920, not to the one that ends there.
    return point.x() >= rect.left() && point.x() < rect.right() && point.y() >= rect.top() && point.y() < rect.bottom();
}

PinnedCaptureCenter::Screen describe(const QScreen* screen)
{
    return {QRectF(screen->geometry()), screen->devicePixelRatio(), CornerCardCenter::randrOutputOf(screen)};
}

} // namespace

PinnedCaptureCenter& PinnedCaptureCenter::shared()
{
    static PinnedCaptureCenter center;
    return center;
}

PinnedCaptureCenter::PinnedCaptureCenter()
    : screens([] {
        QList<Screen> all;
        for (const QScreen* screen : QGuiApplication::screens()) {
            all.append(describe(screen));
        }
        return all;
    })
    , mainScreen([]() -> std::optional<Screen> {
        const QScreen* primary = QGuiApplication::primaryScreen();
        return primary != nullptr ? std::optional(describe(primary)) : std::nullopt;
    })
    , compositing(&KestrunePlatform::Compositor::running)
    , m_quitContext(std::make_unique<QObject>())
{
    // Every pin is closed, and its session given back, before the process ends; the shell's
    // SIGTERM path ends the event loop the same way.
    if (QCoreApplication* app = QCoreApplication::instance()) {
        // The connection lives as long as m_quitContext, a member, so the lambda cannot run on a
        // destroyed centre. It is made only if the application object already exists.
        QObject::connect(app, &QCoreApplication::aboutToQuit, m_quitContext.get(), [this] { closeAll(); });
    }
}

PinnedCaptureCenter::~PinnedCaptureCenter() = default;

QString PinnedCaptureCenter::describeRect(const QRectF& rect)
{
    const auto number = [](double v) { return QString::number(v, 'g', QLocale::FloatingPointShortest); };
    return QStringLiteral("{{%1, %2}, {%3, %4}}")
        .arg(number(rect.x()), number(rect.y()), number(rect.width()), number(rect.height()));
}

QString PinnedCaptureCenter::shortestDecimal(double value)
{
    QString text = QString::number(value, 'g', QLocale::FloatingPointShortest);
    // Whole numbers get a fraction, so 2 becomes "2.0", while 1.333 stays as it is. Text with an
    // exponent, infinities and NaN are left alone, as appending ".0" would spoil them.
    if (std::isfinite(value) && !text.contains(QLatin1Char('.')) && !text.contains(QLatin1Char('e'))) {
        text += QStringLiteral(".0");
    }
    return text;
}

std::optional<PinnedCaptureCenter::Screen> PinnedCaptureCenter::screen(std::optional<quint32> displayID) const
{
    // Two empty optionals compare equal, so without this return an absent number would match a
    // screen whose output is unknown.
    if (!displayID) {
        return std::nullopt;
    }
    for (const Screen& candidate : screens()) {
        if (candidate.displayNumber == displayID) {
            return candidate;
        }
    }
    return std::nullopt;
}

double PinnedCaptureCenter::captureScale(const CaptureSession& session, const Screen& screen)
{
    const std::optional<QRectF> source = session.sourceRect();
    if (source && source->width() > 0 && session.image().width() >= 1) {
        // A 2000-pixel image of a 1500-point source gives 1333.33, rounded to 1333, and so 1.333.
        // The floor of 0.25 on the next line also keeps the result from being zero, since pin()
        // divides by it.
        const double scale = KestruneKit::roundHalfAwayFromZero(session.image().width() / source->width() * 1000) / 1000;
        return scale <= 0.25 ? 0.25 : scale;
    }
    return screen.pixelRatio;
}

QList<PinnedCapturePanel*> PinnedCaptureCenter::pins() const
{
    QList<PinnedCapturePanel*> live;
    // The list holds QPointers, which turn null if a panel is destroyed without going through
    // close(); those entries are skipped.
    for (const auto& pin : m_pins) {
        if (pin) {
            live.append(pin);
        }
    }
    return live;
}

PinnedCapturePanel* PinnedCaptureCenter::pin(const std::shared_ptr<CaptureSession>& session)
{
    namespace WindowShadowFrame = KestruneKit::WindowShadowFrame;
    const QString id8 = session->id8();
    const QList<Screen> all = screens();

    // The screen the capture came from, and where on it: the display it names, else the screen
    // under the middle of its source, else the main screen.
    std::optional<Screen> chosen;
    std::optional<QRectF> anchor;
    // A named display that is not found leaves the anchor empty, so the source rectangle is not
    // used on the fallback screen. When no display is named, the source is kept as the anchor even
    // if its middle lies on no screen.
    if (session->displayID()) {
        chosen = screen(session->displayID());
        if (chosen) {
            anchor = session->sourceRect();
        }
    } else {
        anchor = session->sourceRect();
        if (anchor) {
            for (const Screen& candidate : all) {
                if (holds(candidate.frame, anchor->center())) {
                    chosen = candidate;
                    break;
                }
            }
        }
    }
    if (!chosen) {
        chosen = mainScreen();
        if (!chosen && !all.isEmpty()) {
            chosen = all.first();
        }
    }
    if (!chosen) {
        log(QStringLiteral("no screen to pin on (session %1)").arg(id8));
        return nullptr;
    }

    const QImage& image = session->image();
    const double scale = captureScale(*session, *chosen);
    // Pixels become points here: a 2000 by 1000 image at scale 2 has a natural size of 1000 by
    // 500.
    QSizeF natural(image.width() / scale, image.height() / scale);
    const QRectF visible = chosen->frame;

    // A tall scrolling capture shows only its top, as much as fits the screen.
    QImage presented = image;
    if (session->kind() == CaptureKind::scrolling) {
        // On a screen 1000 points high, a capture of 5000 points at scale 2 is cut to 900 points,
        // which is 1800 of its 10000 rows. A capture that fits keeps its image uncopied.
        const double presentedHeight = std::min(PinnedCaptureCenter::fitFraction * visible.height(), natural.height());
        const double rows = KestruneKit::roundHalfAwayFromZero(presentedHeight * scale);
        if (rows >= 1 && rows < image.height()) {
            presented = image.copy(0, 0, image.width(), int(rows));
            natural.setHeight(presentedHeight);
        }
    }

    const WindowShadowFrame::Margin margin = anchor ? session->shadowMargin() : WindowShadowFrame::Margin::zero();
    const QRectF frame = KestruneKit::PinPlacement::initialFrame(natural, anchor, margin, visible, fitFraction);
    if (frame.isEmpty() || presented.isNull()) {
        log(QStringLiteral("nothing to pin (session %1)").arg(id8));
        return nullptr;
    }

    // Retained only after the last early return, so a failed pin() leaves no hold behind. close()
    // makes the matching release.
    CaptureSessionStore::shared().retain(session->id());

    PinnedCapturePanel::Setup setup;
    setup.sessionID = session->id();
    setup.placedFrame = frame;
    setup.presented = presented;
    // The uncut image travels along with the presented one, because copying from the pin hands
    // over the whole capture.
    setup.fullImage = image;
    setup.naturalSize = natural;
    setup.maximumSize = QSizeF(fitFraction * visible.width(), fitFraction * visible.height());
    setup.captureShadow = margin.fits(natural) ? margin : WindowShadowFrame::Margin::zero();
    // The scale the pin starts with: a natural width of 2000 placed in a frame 1600 wide gives
    // 0.8.
    setup.pinScale = natural.width() > 0 ? frame.width() / natural.width() : 1;
    setup.captureScale = scale;
    setup.compositing = compositing();
    auto* panel = new PinnedCapturePanel(std::move(setup));
    // The panel has no parent and can outlive the centre. The weak pointer expires with the
    // centre, and the callback then does nothing instead of using a dangling this.
    const std::weak_ptr<int> alive = m_alive;
    panel->onClose = [this, alive](PinnedCapturePanel* closing) {
        if (alive.lock()) {
            close(closing);
        }
    };

    m_pins.append(panel);
    panel->show();
    panel->raise();
    log(QStringLiteral("pinned session %1 at %2 scale %3 (%4 pinned)")
            .arg(id8, describeRect(frame), shortestDecimal(scale))
            .arg(pins().size()));
    return panel;
}

void PinnedCaptureCenter::close(PinnedCapturePanel* panel)
{
    const auto found = std::find_if(m_pins.begin(), m_pins.end(), [panel](const auto& p) { return p == panel; });
    // The null test matters because a null panel compares equal to a list entry whose QPointer was
    // cleared.
    if (panel == nullptr || found == m_pins.end()) {
        return;
    }
    // Erasing the entry first makes a second close() of the same panel return early, so the
    // session is not released twice.
    m_pins.erase(found);
    panel->hide();
    const QUuid sessionID = panel->sessionID();
    CaptureSessionStore::shared().release(sessionID);
    log(QStringLiteral("closed session %1 (%2 pinned)").arg(sessionId8(sessionID)).arg(pins().size()));
    // The request can come from the panel's own key or mouse handler, which is still running;
    // deletion waits for the event loop.
    panel->deleteLater();
}

void PinnedCaptureCenter::closeAll()
{
    // pins() returns a separate list, so close() can erase from m_pins during the loop.
    for (PinnedCapturePanel* panel : pins()) {
        close(panel);
    }
}

QRectF flippedScreenRect(const QRectF& rect)
{
    const QScreen* primary = QGuiApplication::primaryScreen();
    const double height = primary != nullptr ? primary->geometry().height() : 0;
    // With a screen height of 1080, a rectangle at y = 100 and 200 high goes to 1080 - 300 = 780,
    // and applying it again gives 1080 - 980 = 100.
    return QRectF(rect.x(), height - (rect.y() + rect.height()), rect.width(), rect.height());
}

} // namespace Kestrune
