#pragma once

#include "app/common/EditorTool.h"
#include "app/common/InstrumentControls.h"
#include "app/delivery/OpenedImageDelivery.h"
#include "kit/image/AnnotationColor.h"
#include "kit/image/AnnotationWeight.h"
#include "kit/image/FrameStyle.h"

#include <QFileDialog>
#include <QImage>
#include <QMenu>
#include <QPointer>
#include <QRectF>
#include <QSizeF>
#include <QString>
#include <QWidget>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QAccessibleInterface;

namespace Kestrune {

// The 46-point strip across the top of the editor window: "Kestrune" and the capture's meta line
// on the left; the stroke-weight dots, the ink swatches and the Frame, Copy and Export buttons
// laid out from the right edge. It keeps no document: it reports choices through the actions it
// was built with, and the window controller brings the swatches, dots and the frame it shows in
// line with the stage. The Frame button opens a menu built afresh at every press; its "Image..."
// item lets the user pick a picture for the frame's ground, which holds the capture gate until the
// picture has been applied, dropped or reported. Main thread only, except the two static picture
// functions.
class EditorToolbarView final : public QWidget {
    Q_OBJECT

public:
    static constexpr int stripHeight = 46;
    static constexpr qreal titleX = 84;
    static constexpr int pictureLongestSide = 4096;

    using FrameAction = std::function<void(const std::optional<KestruneKit::FrameStyle>&)>;

    EditorToolbarView(const QString& captureTime, const QString& noun, KestruneKit::AnnotationColor ink,
                      KestruneKit::AnnotationWeight weight, std::function<void()> onCopy,
                      std::function<void()> onExport, std::function<void(KestruneKit::AnnotationColor)> onInk,
                      std::function<void(KestruneKit::AnnotationWeight)> onWeight, FrameAction onFrame,
                      QWidget* parent = nullptr);
    ~EditorToolbarView() override;

    // The frame the menu shows as current; written by the menu's choices and by the controller.
    std::optional<KestruneKit::FrameStyle> selectedFrameStyle;
    // The size in image pixels of the part of the capture on show.
    std::function<QSizeF()> visibleSizeProvider = [] { return QSizeF(0, 0); };
    // Goes up with every frame choice and every change of the frame made elsewhere: a picture that
    // arrives after a newer choice is dropped.
    qint64 framePickGeneration = 0;
    // Set when the window closed: a picture that arrives later is dropped.
    bool editorClosed = false;

    InstrumentButton* copyButton() const { return m_copyButton; }
    InstrumentButton* exportButton() const { return m_exportButton; }
    InstrumentButton* frameButton() const { return m_frameButton; }
    const std::vector<InkSwatchButton*>& swatches() const { return m_swatches; }
    const std::vector<WeightDotButton*>& weightDots() const { return m_weightDots; }

    // Shows the swatches or dots for the tool (hidden where it carries no ink or weight) and marks
    // the one of the given ink or weight.
    void syncSwatches(EditorTool tool, KestruneKit::AnnotationColor ink);
    void syncWeightDots(EditorTool tool, KestruneKit::AnnotationWeight weight);

    // Places the eleven controls from the right edge; moves, never resizes.
    void layoutControls();

    // The controls' own actions.
    void inkPicked(KestruneKit::AnnotationColor ink);
    void weightPicked(KestruneKit::AnnotationWeight weight);
    void showFrameMenu();

    // A new frame menu for the current state; the caller owns it.
    std::unique_ptr<QMenu> frameMenu();
    // The frame menu showing now, if any.
    QMenu* shownFrameMenu() const { return m_shownMenu; }

    // The menu's item actions, each with its item's index in its list; an index outside the list
    // does nothing.
    void frameNonePicked();
    void frameFillPicked(int tag);
    void frameGradientPicked(int tag);
    void frameImagePicked();
    void framePaddingPicked(int tag);
    void frameRatioPicked(int tag);
    // Makes the ground the current frame's, or starts a frame with it (medium padding, auto ratio).
    void applyGround(const KestruneKit::FrameGround& ground);

    // Asks for a frame picture in a window-modal file dialog over the toolbar's window.
    void chooseFramePicture();
    // The dialog asking for a picture, while it is open.
    QFileDialog* framePicturePanel() const { return m_picturePanel; }
    // A frame-picture dialog is open, or its picture is still loading, in any editor window.
    static bool framePicturePanelOpen();

    // Why a picture could not be used: the reader's reason, and whether the file is no image at
    // all (rather than too large, too slow or not drawable).
    struct PictureFailure {
        QString reason;
        bool undecodable = false;
    };
    using PictureResult = std::expected<QImage, PictureFailure>;
    // Decodes the file and draws it down to the longest side. Safe off the main thread.
    static PictureResult decodeFramePicture(const QString& path, int longestSide);
    // The image itself when it fits, else scaled so its longer side is `longestSide` (each side
    // rounded, at least 1); none when no image could be drawn.
    static std::optional<QImage> drawnDown(const QImage& image, int longestSide);
    // The alert detail for a picture that could not be used.
    static QString failureDetail(const QString& fileName, const PictureFailure& failure);

    // The meta line's text ("CAPTURE 09:04:05") and where it is drawn for a title and meta line
    // of these sizes in a strip this high.
    QString metaText() const { return m_metaText; }
    static QRectF metaFrame(QSizeF titleSize, QSizeF metaSize, qreal height);
    QRectF metaFrame() const;
    // The controls, then the meta line as a static text.
    QList<QAccessibleInterface*> accessibilityChildren();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void markSwatches(KestruneKit::AnnotationColor ink);
    void markDots(KestruneKit::AnnotationWeight weight);
    void reportStyle(const std::optional<KestruneKit::FrameStyle>& style);
    void setStyleKeepingGround(const std::function<void(KestruneKit::FrameStyle&)>& change);
    void loadFramePicture(const QString& path, qint64 generation, std::function<void()> release);
    QSizeF titleSize() const;
    QSizeF metaSize() const;

    QString m_metaText;
    std::function<void(KestruneKit::AnnotationColor)> m_onInk;
    std::function<void(KestruneKit::AnnotationWeight)> m_onWeight;
    FrameAction m_onFrame;
    QPointer<InstrumentButton> m_copyButton;
    QPointer<InstrumentButton> m_exportButton;
    QPointer<InstrumentButton> m_frameButton;
    std::vector<InkSwatchButton*> m_swatches;
    std::vector<WeightDotButton*> m_weightDots;
    QPointer<QMenu> m_shownMenu;
    QPointer<QFileDialog> m_picturePanel;
    unsigned m_metaElementId = 0;
};

} // namespace Kestrune
