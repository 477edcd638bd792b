#pragma once

#include "app/common/EditorTool.h"
#include "kit/image/AnnotationLayer.h"
#include "kit/image/AnnotationWeight.h"
#include "kit/image/EditorDocument.h"
#include "kit/overlay/MeasureModel.h"
#include "kit/overlay/SelectionGeometry.h"

#include <QList>
#include <QPointF>
#include <QRectF>
#include <QString>
#include <QUuid>

#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <variant>

namespace Kestrune {

// What the tool logic needs of the stage's canvas. The canvas owns the document; the interaction
// reads it, changes a copy and assigns the copy back, so every change goes through the canvas's
// own relayout and redraw.
class AnnotationCanvas {
public:
    virtual ~AnnotationCanvas() = default;

    virtual const KestruneKit::EditorDocument& document() const = 0;
    virtual void setDocument(KestruneKit::EditorDocument document) = 0;
    // Where the visible image sits in canvas coordinates.
    virtual QRectF captureRect() const = 0;
    // The part of the image shown, in image pixels: the crop, or the whole image.
    virtual QRectF visibleImageRect() const = 0;
    virtual bool showsFullImage() const = 0;
    // Relays out when the value changes.
    virtual void setShowsFullImage(bool shows) = 0;
    virtual void setPreviewAnnotation(std::optional<KestruneKit::AnnotationLayer> preview) = 0;
    virtual void setHiddenLayerID(std::optional<QUuid> id) = 0;
    virtual void redrawAnnotationOverlay() = 0;
};

// The tool logic of the editor stage: the active tool, the ink and weight per tool, the selected
// mark, the pointer gesture, the crop session and the measurement. It never draws. During a
// gesture only the canvas's preview and hidden mark change; the document changes once, at the
// release, so each gesture is at most one undo step. Main thread only; the canvas must outlive
// every call.
class AnnotationInteraction {
public:
    enum class Handle {
        boxTopLeft,
        boxTopRight,
        boxBottomLeft,
        boxBottomRight,
        arrowFrom,
        arrowTo,
        lineFrom,
        lineTo,
        lensRadius,
    };

    struct Pending {
        struct Move {
            QUuid id;
            KestruneKit::AnnotationLayer original;
        };
        struct Resize {
            QUuid id;
            KestruneKit::AnnotationLayer original;
            Handle handle;
        };
        struct NoopTool {
            EditorTool tool;
        };
        struct Draw {};
        struct PlaceText {};
        struct PlaceNumber {};
        struct CropPress {};
        // A press outside the visible image.
        struct Bench {};
        using Intent = std::variant<Move, Resize, NoopTool, Draw, PlaceText, PlaceNumber, CropPress, Bench>;

        Intent intent;
        QPointF windowStart; // window points
        QPointF imageStart;  // image pixels, not rounded
    };

    struct CropDrag {
        struct Move {
            QPointF grab;
        };
        struct Resize {
            KestruneKit::SelectionGeometry::Handle handle;
        };
        struct Band {};
        using Mode = std::variant<Move, Resize, Band>;
    };

    struct Gesture {
        struct Drawing {
            QPointF start;
            std::optional<KestruneKit::AnnotationKind> kind;
        };
        struct Penning {
            QList<QPointF> points;
        };
        struct PlacingText {
            QPointF origin;
        };
        struct PlacingNumber {
            QPointF center;
        };
        struct Moving {
            QUuid id;
            KestruneKit::AnnotationLayer original;
            QPointF grab;
            KestruneKit::AnnotationKind kind;
        };
        struct Resizing {
            QUuid id;
            KestruneKit::AnnotationLayer original;
            Handle handle;
            KestruneKit::AnnotationKind kind;
        };
        struct Cropping {
            CropDrag::Mode mode;
            KestruneKit::SelectionGeometry initial;
        };
        struct Idle {};
        struct Measuring {};
        // A press ignored until its release.
        struct Swallowed {};
        using State = std::variant<Pending, Drawing, Penning, PlacingText, PlacingNumber, Moving, Resizing, Cropping,
                                   Idle, Measuring, Swallowed>;
    };

    struct TextEditRequest {
        std::optional<QUuid> layerID; // the text mark edited again; none for new text
        QString string;
        QPointF origin; // top-left of the text, image pixels
        double fontSize = 16;
        KestruneKit::AnnotationColor color = KestruneKit::AnnotationColor::optic;
    };

    struct CropSession {
        KestruneKit::SelectionGeometry geometry;
        std::optional<QRectF> baseline; // the document's crop when the session began
    };

    AnnotationInteraction(AnnotationCanvas& canvas, std::function<double()> magnification);

    EditorTool activeTool() const { return m_activeTool; }
    // Commits or begins crop sessions and clears a measurement as the tool changes.
    void setActiveTool(EditorTool tool);

    std::map<EditorTool, KestruneKit::AnnotationColor> inks;
    std::map<EditorTool, KestruneKit::AnnotationWeight> weights;

    KestruneKit::AnnotationColor currentInk() const;
    KestruneKit::AnnotationWeight currentWeight() const;
    double strokeWidth() const;
    void setInk(KestruneKit::AnnotationColor color);
    void setWeight(KestruneKit::AnnotationWeight weight);

    const std::optional<QUuid>& selectedLayerID() const { return m_selectedLayerID; }
    void select(const QUuid& id);
    void deselect();

    const Gesture::State& gesture() const { return m_gesture; }
    const std::optional<CropSession>& cropSession() const { return m_cropSession; }
    const KestruneKit::MeasureModel& measureModel() const { return m_measureModel; }
    const std::optional<QPointF>& measureAnchor() const { return m_measureAnchor; }
    const std::optional<QPointF>& measurePoint() const { return m_measurePoint; }

    std::function<void()> onInstrumentChanged;
    std::function<void()> onCropCommitRequested;
    std::function<void(const QString&)> onMeasureCopyRequested;
    std::function<void()> onChromeChanged;
    std::function<void(const TextEditRequest&)> onTextEditRequested;

    // The keys: Delete, Escape, Return. The answer says whether the key was used.
    bool deleteSelection();
    bool cancel();
    bool confirm();
    void undo();
    void redo();
    // Drops a running gesture; the document is never touched.
    void abandonGesture();

    void mouseDown(int clickCount, QPointF canvasPoint, QPointF windowPoint);
    void mouseDragged(QPointF canvasPoint, QPointF windowPoint);
    void mouseUp(QPointF canvasPoint);
    QPointF imagePoint(QPointF canvasPoint) const;
    void finishTextEdit(const TextEditRequest& request, const QString& text, bool cancelled);
    // The selected mark's handles inside the visible image, in canvas coordinates.
    QList<QPointF> selectionHandlePoints() const;

    void beginCropSession();
    void commitCrop();
    bool revertCropSession();
    void updateMeasurePoint(QPointF imagePoint);
    QRectF effectiveCropRect(const std::optional<QRectF>& crop) const;

    // "box (10,20 30x40)": the mark as log lines describe it.
    static QString logDescription(const KestruneKit::AnnotationKind& kind);
    static KestruneKit::SelectionGeometry::Handle flippedCropHandle(KestruneKit::SelectionGeometry::Handle handle,
                                                                    QPointF at, const QRectF& from);
    static QPointF lensHandlePoint(QPointF center, double radius, const QRectF& within);
    static KestruneKit::AnnotationKind resized(const KestruneKit::AnnotationKind& kind, Handle handle, QPointF to);
    static KestruneKit::AnnotationKind offset(const KestruneKit::AnnotationKind& kind, QPointF by);
    static QRectF bounds(const KestruneKit::AnnotationKind& kind);
    static bool isDegenerate(const KestruneKit::AnnotationKind& kind);
    static QList<std::pair<Handle, QPointF>> handles(const KestruneKit::AnnotationKind& kind, const QRectF& within);

private:
    double currentMagnification() const;
    double handleTolerance() const;
    double markTolerance() const;
    QPointF roundedClamped(QPointF p) const;
    QPointF toCanvas(QPointF imagePoint) const;
    QRectF imageBounds() const;
    void changeDocument(const std::function<void(KestruneKit::EditorDocument&)>& change);
    // Changes the selected mark when it still exists and its kind carries what is changed.
    void changeSelectedLayer(const std::function<bool(const KestruneKit::AnnotationKind&)>& carries,
                             const std::function<void(KestruneKit::EditorDocument&, const QUuid&)>& change);
    void setPreview(std::optional<KestruneKit::AnnotationLayer> preview);
    void chromeChanged();
    void instrumentChanged();

    void beginGesture(const Pending& pending);
    void dragStep(QPointF p);
    void endGesture();
    void addLayer(const KestruneKit::AnnotationKind& kind);
    void commitLayerEdit();
    void requestTextEditor(QPointF at);
    void releasePending(const Pending& pending);
    void dropVanishedSelection();
    void resyncCropSession();
    void undoOrRedo(bool redo);

    void cropPress(QPointF p, const Pending& pending);
    void beginCropDrag(const Pending& pending);
    void cropDragStep(Gesture::Cropping cropping, QPointF p);
    void measurePress(QPointF p);
    void placeMeasurePoint(QPointF q);
    void clearMeasurement();
    KestruneKit::SelectionGeometry geometryFrom(const QRectF& rect) const;

    AnnotationCanvas& m_canvas;
    std::function<double()> m_magnification;
    EditorTool m_activeTool = EditorTool::box;
    std::optional<QUuid> m_selectedLayerID;
    Gesture::State m_gesture = Gesture::Idle{};
    std::optional<CropSession> m_cropSession;
    KestruneKit::MeasureModel m_measureModel;
    std::optional<QPointF> m_measureAnchor;
    std::optional<QPointF> m_measurePoint;
};

} // namespace Kestrune
