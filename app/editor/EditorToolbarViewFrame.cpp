// The toolbar's frame menu and the frame-picture flow.
#include "app/editor/EditorToolbarView.h"

#include "app/capture/CaptureFailure.h"
#include "app/capture/CaptureGate.h"
#include "app/common/InstrumentControls.h"
#include "app/common/InstrumentTheme.h"
#include "app/delivery/DecodingProcess.h"
#include "app/delivery/ImageFilePanel.h"
#include "kit/core/RawValue.h"
#include "kit/image/FrameGeometry.h"
#include "platform/log/SystemLog.h"

#include <QColorSpace>
#include <QCoreApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QLinearGradient>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QUuid>

#include <cmath>
#include <mutex>

namespace Kestrune {
namespace {

using KestruneKit::FrameBackground;
using KestruneKit::FrameGradient;
using KestruneKit::FrameGround;
using KestruneKit::FramePadding;
using KestruneKit::FrameRatio;
using KestruneKit::FrameStyle;

// The side is in points. swatchIcon() multiplies it by the screen scale, so a scale of 1.5 gives a
// pixmap 18 pixels wide.
constexpr qreal swatchSide = 12;

// Shown only on padding and ratio items that frameMenu() disables because of the pixel cap. Items
// disabled for lack of a frame carry no tip.
const QString capTip = QStringLiteral("The canvas would pass the frame's pixel cap for this capture.");

void logEditor(const QString& message)
{
    KestrunePlatform::SystemLog::write(u"editor", message);
}

// Whether a frame-picture dialog is open or its picture loading, in any window.
bool picturePanelOpen = false;

// Turns a menu tag back into its enum case. The tags are positions in the same allCases() list
// that frameMenu() walks, so both sides must go on using that list unsorted and unfiltered. The
// negative test has to come before the cast, since -1 as a size_t would be a huge index.
template <typename E>
std::optional<E> caseAt(int tag)
{
    const auto cases = KestruneKit::allCases<E>();
    if (tag < 0 || static_cast<std::size_t>(tag) >= cases.size()) {
        return std::nullopt;
    }
    return cases.at(static_cast<std::size_t>(tag));
}

QColor qcolor(KestruneKit::InstrumentRender::RGB rgb)
{
    return QColor(rgb.red, rgb.green, rgb.blue);
}

// A 12-point swatch at the screen's pixel scale: a rounded chip inset half a point.
QIcon swatchIcon(qreal scale, const std::function<void(QPainter&, const QPainterPath&, const QRectF&)>& paint)
{
    // Rounded up so that a fractional scale never cuts off the chip's edge: at 1.3 the side is
    // 15.6, which becomes 16 pixels.
    QPixmap pixmap(static_cast<int>(std::ceil(swatchSide * scale)), static_cast<int>(std::ceil(swatchSide * scale)));
    // Must be set before the painter opens on the pixmap. From then on the drawing below is in
    // points from 0 to 12, whatever the scale.
    pixmap.setDevicePixelRatio(scale);
    // A new pixmap has undefined content, and the rounded corners are never painted over.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // The chip runs from 0.5 to 11.5, so a 1-point stroke centred on its edge covers 0 to 1 and 11
    // to 12 and stays inside the pixmap.
    const QRectF chip = QRectF(0, 0, swatchSide, swatchSide).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath path;
    path.addRoundedRect(chip, 3, 3);
    paint(painter, path, chip);
    // The painter has to let go of the pixmap before the icon takes its copy.
    painter.end();
    return QIcon(pixmap);
}

bool groundIsGradient(const FrameGround& ground)
{
    return std::holds_alternative<FrameGradient>(ground.value);
}

bool groundIsPicture(const FrameGround& ground)
{
    return std::holds_alternative<KestruneKit::FrameImage>(ground.value);
}

// The release that ends one frame-picture flow: it clears the process-wide flag and frees the
// capture gate, exactly once, whichever path gets there first.
struct PictureRelease {
    // One instance is shared by the dialog's handlers and the loading answer, so this flag is the
    // same for them all.
    bool done = false;
    void operator()()
    {
        // A second call stops here. Without this, a late call could free a gate claim that belongs
        // to a newer flow.
        if (std::exchange(done, true)) {
            return;
        }
        picturePanelOpen = false;
        CaptureGate::release();
    }
};

} // namespace

// The menu ---------------------------------------------------------------------------------------

std::unique_ptr<QMenu> EditorToolbarView::frameMenu()
{
    // A copy, so every check mark and cap test below is judged against the same frame.
    const std::optional<FrameStyle> s = selectedFrameStyle;
    auto menu = std::make_unique<QMenu>();
    menu->setToolTipsVisible(true);
    const qreal scale = devicePixelRatioF();
    // The colour is resolved now and painted into the icons. A change of appearance shows at the
    // next press, when the menu is built again.
    const QColor hairline = InstrumentTheme::hairlineActive.resolve(*this);
    QPointer<EditorToolbarView> weak(this);
    // Adds one checkable item. The action is the connection's context, so the handler goes with
    // its menu, and the weak pointer covers a toolbar that is destroyed first.
    const auto item = [weak](QMenu& into, const QString& title, bool on, std::function<void(EditorToolbarView&)> act) {
        QAction* action = into.addAction(title);
        action->setCheckable(true);
        action->setChecked(on);
        QObject::connect(action, &QAction::triggered, action, [weak, act = std::move(act)] {
            if (weak) {
                act(*weak);
            }
        });
        return action;
    };

    item(*menu, QStringLiteral("No frame"), !s, [](EditorToolbarView& t) { t.frameNonePicked(); });
    menu->addSeparator();
    menu->addSection(QStringLiteral("Ground"));
    const auto fills = KestruneKit::allCases<FrameBackground>();
    for (std::size_t i = 0; i < fills.size(); ++i) {
        const FrameBackground fill = fills.at(i);
        // The position in the list is the tag that caseAt() later resolves, so the handler carries
        // a plain int rather than the case.
        const int tag = static_cast<int>(i);
        QAction* action = item(*menu, KestruneKit::displayName(fill), s && s->ground == FrameGround::fill(fill),
                               [tag](EditorToolbarView& t) { t.frameFillPicked(tag); });
        const QColor colour = qcolor(KestruneKit::rgb(fill));
        // The hairline goes on after the fill, which would otherwise hide its inner half. It keeps
        // a swatch visible when its colour is close to the menu's ground.
        action->setIcon(swatchIcon(scale, [colour, hairline](QPainter& painter, const QPainterPath& path, const QRectF&) {
            painter.fillPath(path, colour);
            painter.strokePath(path, QPen(hairline, 1));
        }));
    }
    QMenu* gradients = menu->addMenu(QStringLiteral("Gradient"));
    gradients->setToolTipsVisible(true);
    const auto gradientCases = KestruneKit::allCases<FrameGradient>();
    for (std::size_t i = 0; i < gradientCases.size(); ++i) {
        const FrameGradient gradient = gradientCases.at(i);
        const int tag = static_cast<int>(i);
        QAction* action = item(*gradients, KestruneKit::displayName(gradient),
                               s && s->ground == FrameGround::gradient(gradient),
                               [tag](EditorToolbarView& t) { t.frameGradientPicked(tag); });
        // The painter below reads stops 0 and 1, so a gradient has to supply at least two colours.
        const auto stops = KestruneKit::stops(gradient);
        action->setIcon(swatchIcon(scale, [stops](QPainter& painter, const QPainterPath& path, const QRectF& chip) {
            QLinearGradient ramp(chip.topLeft(), chip.bottomRight());
            ramp.setColorAt(0, qcolor(stops.at(0)));
            ramp.setColorAt(1, qcolor(stops.at(1)));
            painter.fillPath(path, ramp);
        }));
    }
    // The submenu's own entry in the parent menu. It has no handler here; its mark tells the user
    // that the current ground is one of the gradients without opening the submenu.
    QAction* gradientItem = gradients->menuAction();
    gradientItem->setCheckable(true);
    gradientItem->setChecked(s && groundIsGradient(s->ground));
    item(*menu, QStringLiteral("Image..."), s && groundIsPicture(s->ground),
         [](EditorToolbarView& t) { t.frameImagePicked(); });
    menu->addSeparator();

    // The size on show is asked once; no canvas is sized without a frame, for an empty size or
    // for the auto ratio.
    const QSizeF visible = visibleSizeProvider ? visibleSizeProvider() : QSizeF(0, 0);
    const bool sized = s && !visible.isEmpty() && visible != QSizeF(0, 0);
    // The lambda captures by reference and is used only during this call. The test order matters:
    // passesPixelCap() is reached only with a frame, a size that is not empty and a fixed ratio.
    const auto capped = [&](FramePadding padding, FrameRatio ratio) {
        return sized && ratio != FrameRatio::automatic
            && KestruneKit::FrameGeometry::passesPixelCap(padding, ratio, visible);
    };
    // Without a frame the item is disabled and has no tip, because there is nothing to pad or
    // shape. With a frame it is disabled only when choosing it would pass the cap, and then the
    // tip gives the reason.
    const auto limit = [&](QAction* action, bool isCapped) {
        action->setEnabled(s.has_value() && !isCapped);
        if (isCapped) {
            action->setToolTip(capTip);
        } else {
            // Qt would otherwise show the title as the tip.
            action->setToolTip(QString());
        }
    };

    menu->addSection(QStringLiteral("Padding"));
    const auto paddings = KestruneKit::allCases<FramePadding>();
    for (std::size_t i = 0; i < paddings.size(); ++i) {
        const int tag = static_cast<int>(i);
        QAction* action = item(*menu, KestruneKit::displayName(paddings.at(i)), s && s->padding == paddings.at(i),
                               [tag](EditorToolbarView& t) { t.framePaddingPicked(tag); });
        // Each padding is tested with the frame's present ratio, which is the combination that
        // picking it would produce. The leading test of s also guards the read of s->ratio.
        limit(action, s && capped(paddings.at(i), s->ratio));
    }
    menu->addSeparator();
    menu->addSection(QStringLiteral("Ratio"));
    const auto ratios = KestruneKit::allCases<FrameRatio>();
    for (std::size_t i = 0; i < ratios.size(); ++i) {
        const int tag = static_cast<int>(i);
        QAction* action = item(*menu, KestruneKit::displayName(ratios.at(i)), s && s->ratio == ratios.at(i),
                               [tag](EditorToolbarView& t) { t.frameRatioPicked(tag); });
        // The mirror of the padding test: each ratio is tried with the frame's present padding.
        limit(action, s && capped(s->padding, ratios.at(i)));
    }
    return menu;
}

void EditorToolbarView::showFrameMenu()
{
    if (!m_frameButton) {
        return;
    }
    std::unique_ptr<QMenu> built = frameMenu();
    QMenu* menu = built.release();
    // The toolbar becomes the owner here, so the menu cannot outlive it. The flags are passed
    // along because setParent() with a parent alone would clear the window flag and embed the
    // popup in the strip.
    menu->setParent(this, menu->windowFlags());
    // popup() returns at once, so the menu has to live past this method and delete itself on
    // closing. m_shownMenu is a QPointer and then reads null.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    m_shownMenu = menu;
    // Just below the Frame button's bottom-left corner.
    menu->popup(m_frameButton->mapToGlobal(QPoint(0, m_frameButton->height() + 4)));
}

// Item actions -----------------------------------------------------------------------------------

void EditorToolbarView::reportStyle(const std::optional<FrameStyle>& style)
{
    // Raised even when the same style is chosen again, so any choice makes a picture still loading
    // count as stale.
    ++framePickGeneration;
    // Stored before the callback runs. syncToolbarFrame() compares with this value, so a sync set
    // off by the callback finds no difference and leaves the generation alone.
    selectedFrameStyle = style;
    if (m_onFrame) {
        m_onFrame(style);
    }
}

void EditorToolbarView::frameNonePicked()
{
    reportStyle(std::nullopt);
}

void EditorToolbarView::frameFillPicked(int tag)
{
    if (const auto fill = caseAt<FrameBackground>(tag)) {
        applyGround(FrameGround::fill(*fill));
    }
}

void EditorToolbarView::frameGradientPicked(int tag)
{
    if (const auto gradient = caseAt<FrameGradient>(tag)) {
        applyGround(FrameGround::gradient(*gradient));
    }
}

void EditorToolbarView::frameImagePicked()
{
    chooseFramePicture();
}

void EditorToolbarView::applyGround(const FrameGround& ground)
{
    // A current frame is copied with its padding and ratio, and only its ground is replaced on the
    // next line. The fallback already holds the new ground.
    FrameStyle style = selectedFrameStyle.value_or(FrameStyle(ground, FramePadding::medium, FrameRatio::automatic));
    style.ground = ground;
    reportStyle(style);
}

void EditorToolbarView::setStyleKeepingGround(const std::function<void(FrameStyle&)>& change)
{
    // Padding and ratio never start a frame by themselves, in line with the menu, which disables
    // them when there is none.
    if (!selectedFrameStyle) {
        return;
    }
    FrameStyle style = *selectedFrameStyle;
    change(style);
    reportStyle(style);
}

void EditorToolbarView::framePaddingPicked(int tag)
{
    if (const auto padding = caseAt<FramePadding>(tag)) {
        setStyleKeepingGround([&](FrameStyle& style) { style.padding = *padding; });
    }
}

void EditorToolbarView::frameRatioPicked(int tag)
{
    if (const auto ratio = caseAt<FrameRatio>(tag)) {
        setStyleKeepingGround([&](FrameStyle& style) { style.ratio = *ratio; });
    }
}

// The frame picture ------------------------------------------------------------------------------

bool EditorToolbarView::framePicturePanelOpen()
{
    return picturePanelOpen;
}

void EditorToolbarView::chooseFramePicture()
{
    // A toolbar without a parent is its own window, so there is no editor for the dialog to be
    // modal over. This is tested before the gate is claimed, so nothing needs releasing.
    if (window() == this) {
        return;
    }
    // A refused claim writes the gate's own line first.
    if (!CaptureGate::claim()) {
        logEditor(QStringLiteral("frame picture panel refused, a capture is in flight"));
        return;
    }
    if (picturePanelOpen) {
        // No PictureRelease exists yet, so the claim this call has just made is given back by
        // hand.
        CaptureGate::release();
        return;
    }
    picturePanelOpen = true;
    // From here on the flag and the gate are cleared only through this object. Every way out of
    // the flow must end in calling it, or captures stay blocked.
    auto release = std::make_shared<PictureRelease>();

    // Qt's own dialog, not the desktop's: a portal could hand back a path we cannot check.
    auto* panel = new ImageFilePanel(window(), QStringLiteral("Choose a picture for the frame's ground"),
                                     QStringLiteral("Use as ground"));
    // Only this editor's window is blocked. Other editors stay usable, which is why the open flag
    // is kept for the process and not for each toolbar.
    panel->setWindowModality(Qt::WindowModal);
    panel->setAttribute(Qt::WA_DeleteOnClose);
    m_picturePanel = panel;

    QPointer<EditorToolbarView> weak(this);
    QPointer<ImageFilePanel> weakPanel(panel);
    // A dialog destroyed with its window never finishes: the flow ends then. One that finished
    // hands the release on to its answer, which may still be loading when the dialog goes.
    auto answered = std::make_shared<bool>(false);
    // The application object is the context here and for the finished signal, so both handlers
    // still run when the toolbar has already been destroyed.
    connect(panel, &QObject::destroyed, qApp, [release, answered] {
        if (!*answered) {
            (*release)();
        }
    });
    // Marks the dialog as answered before anything else, so its later destruction does not end a
    // flow that is still loading. A cancelled dialog, an empty path or a vanished toolbar releases
    // at once.
    connect(panel, &QDialog::finished, qApp, [weak, weakPanel, release, answered](int response) {
        *answered = true;
        const QString file = weakPanel ? weakPanel->chosenFile() : QString();
        if (response == QDialog::Accepted && !file.isEmpty() && weak) {
            // The generation is read when the dialog is accepted, not when it opened. Only frame
            // changes made while the picture loads can therefore make it stale.
            weak->loadFramePicture(file, weak->framePickGeneration, [release] { (*release)(); });
            return;
        }
        (*release)();
    });
    panel->open();
}

// Reads the picture in one callable and deals with the outcome in a second one. The read result
// carries just a reason, so the undecodable flag travels beside it in Shared.
void EditorToolbarView::loadFramePicture(const QString& path, qint64 generation, std::function<void()> release)
{
    // The worker may still finish after the deadline answered: the failure is handed over under a
    // lock.
    struct Shared {
        std::mutex lock;
        std::optional<PictureFailure> failure;
    };
    auto shared = std::make_shared<Shared>();
    QPointer<EditorToolbarView> weak(this);
    const QString name = QFileInfo(path).fileName();
    // The answer comes back through the application object, so the flow ends even when the
    // toolbar went with its window.
    OpenedImageDelivery::readImage(
        [path, shared]() -> OpenedImageDelivery::ReadResult {
            PictureResult picture = decodeFramePicture(path, pictureLongestSide);
            if (picture) {
                return std::move(*picture);
            }
            const std::lock_guard guard(shared->lock);
            shared->failure = picture.error();
            return std::unexpected(OpenedImageDelivery::Unreadable{picture.error().reason});
        },
        qApp,
        [weak, generation, name, shared, release = std::move(release)](OpenedImageDelivery::ReadResult result) {
            // The order of these tests decides what the user sees: a picture whose editor closed
            // or whose pick was overtaken is only logged, even if reading it failed, so no alert
            // appears for something no longer wanted.
            if (!weak || weak->editorClosed) {
                logEditor(QStringLiteral("the frame picture arrived after its editor closed, dropped"));
            } else if (generation != weak->framePickGeneration) {
                logEditor(QStringLiteral("the frame picture arrived after a newer pick, dropped"));
            } else if (!result) {
                std::unique_lock guard(shared->lock);
                // When the deadline answered first, the worker has stored nothing. The result's
                // own reason is then used, and the file is not called undecodable.
                const PictureFailure failure = shared->failure.value_or(PictureFailure{result.error().reason, false});
                // The failure has been copied, so the lock is dropped before the alert and a late
                // worker never waits on it.
                guard.unlock();
                logEditor(QStringLiteral("the frame picture could not be read, ") + name + QStringLiteral(": ")
                          + failure.reason);
                CaptureFailure{QStringLiteral("The picture could not be read"), failureDetail(name, failure)}.report();
            } else {
                // applyGround() keeps the padding and ratio in force now, and raises the
                // generation like any other choice.
                weak->applyGround(FrameGround::image(KestruneKit::FrameImage{std::move(*result), QUuid::createUuid()}));
            }
            release();
        });
}

QString EditorToolbarView::failureDetail(const QString& fileName, const PictureFailure& failure)
{
    const QString tail = QStringLiteral(" The frame is unchanged; choose another picture.");
    if (failure.undecodable) {
        return fileName + QStringLiteral(" is not an image this computer can decode.") + tail;
    }
    QString reason = failure.reason;
    // Reasons come with or without a full stop. "That file could not be read in time." stays as it
    // is, while "the picture could not be drawn down" gains one before the tail is added.
    if (!reason.endsWith(QLatin1Char('.'))) {
        reason += QLatin1Char('.');
    }
    return fileName + QStringLiteral(" could not be used: ") + reason + tail;
}

EditorToolbarView::PictureResult EditorToolbarView::decodeFramePicture(const QString& path, int longestSide)
{
    // Decoded in a decoding process, as every picture from outside is.
    DecodingProcess process;
    auto decoded = process.decode(path);
    if (!decoded) {
        using Kind = ImageFileDecoder::Unreadable::Kind;
        if (decoded.error().kind == Kind::timedOut) {
            return std::unexpected(PictureFailure{QStringLiteral("That file could not be read in time."), false});
        }
        // A time-out has been handled above, so every kind left except tooLarge is reported as a
        // file that is no image.
        return std::unexpected(PictureFailure{decoded.error().reason, decoded.error().kind != Kind::tooLarge});
    }
    std::optional<QImage> small = drawnDown(*decoded, longestSide);
    // The file did decode, so this failure is not marked undecodable and the alert shows the
    // reason.
    if (!small) {
        return std::unexpected(PictureFailure{QStringLiteral("the picture could not be drawn down"), false});
    }
    return std::move(*small);
}

std::optional<QImage> EditorToolbarView::drawnDown(const QImage& image, int longestSide)
{
    const int longest = std::max(image.width(), image.height());
    if (image.isNull() || longest <= 0) {
        return std::nullopt;
    }
    // A picture that fits is never enlarged, and it is returned with its format and colour space
    // untouched.
    if (longestSide >= longest) {
        return image;
    }
    // For 8000 × 3000 and a limit of 4096 the factor is 0.512, which gives 4096 × 1536.
    const double f = static_cast<double>(longestSide) / longest;
    // The lower bound matters for very thin pictures: 10000 × 1 would round to a height of 0, and
    // scaling to that yields a null image.
    const auto side = [f](int length) { return std::max(1, static_cast<int>(std::round(length * f))); };
    // Premultiplied alpha keeps the hidden colour of transparent pixels from bleeding into the
    // edges during smooth scaling. Both sides are already worked out, so Qt is told not to adjust
    // them again.
    QImage scaled = image.convertToFormat(QImage::Format_RGBA8888_Premultiplied)
                        .scaled(side(image.width()), side(image.height()), Qt::IgnoreAspectRatio,
                                Qt::SmoothTransformation);
    if (scaled.isNull()) {
        return std::nullopt;
    }
    // The picture keeps its own colour space; one without is taken as sRGB.
    if (!image.colorSpace().isValid()) {
        // This only labels the pixels as sRGB and converts none of them.
        scaled.setColorSpace(QColorSpace(QColorSpace::SRgb));
    }
    return scaled;
}

} // namespace Kestrune
