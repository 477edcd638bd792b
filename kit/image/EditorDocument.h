#pragma once

#include "kit/image/AnnotationLayer.h"
#include "kit/image/FrameStyle.h"

#include <QList>
#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QUuid>

#include <functional>
#include <optional>

namespace KestruneKit {

// Everything the editor knows about one capture besides its pixels: the annotation layers in
// drawing order (bottom first), the crop, the backdrop frame, and one linear undo and redo
// history of all three. Every change goes through the operations below, which record the state
// before it; a change that would change nothing records nothing. Number badges always read
// 1, 2, 3, ... in layer order. Layers are found by identity; the first of equal identities wins.
class EditorDocument {
public:
    // One state of the undoable part.
    struct Snapshot {
        QList<AnnotationLayer> layers;
        std::optional<QRectF> cropRect;
        std::optional<FrameStyle> frame;
        friend bool operator==(const Snapshot& a, const Snapshot& b);
    };

    explicit EditorDocument(QSizeF imagePixelSize);

    QSizeF imagePixelSize() const { return m_imagePixelSize; }
    const QList<AnnotationLayer>& layers() const { return m_layers; }
    const std::optional<QRectF>& cropRect() const { return m_cropRect; }
    const std::optional<FrameStyle>& frame() const { return m_frame; }
    const QList<Snapshot>& undoStack() const { return m_undoStack; }
    const QList<Snapshot>& redoStack() const { return m_redoStack; }

    // Appends the layer (always recorded).
    void add(AnnotationLayer layer);
    // Removes every layer the predicate holds for, then appends the layer; recorded even when
    // nothing matched.
    void add(AnnotationLayer layer, const std::function<bool(const AnnotationLayer&)>& replacingWhere);
    // A number badge keeps its number whatever value the new number kind carries.
    void setKind(const AnnotationKind& kind, const QUuid& forLayer);
    void setColor(AnnotationColor color, const QUuid& forLayer);
    // A width that is not a finite number is refused: it would record a change on every call
    // (it equals nothing) and could never be drawn.
    void setStrokeWidth(double width, const QUuid& forLayer);
    void removeLayer(const QUuid& id);
    // Stored as given: neither standardized nor clipped to the image.
    void setCropRect(const std::optional<QRectF>& rect);
    void setFrame(const std::optional<FrameStyle>& frame);

    void undo();
    void redo();
    bool canUndo() const { return !m_undoStack.isEmpty(); }
    bool canRedo() const { return !m_redoStack.isEmpty(); }

    // The first layer with that identity.
    std::optional<AnnotationLayer> layer(const QUuid& id) const;
    QList<AnnotationLayer> numberLayers() const;
    QList<AnnotationLayer> redactionLayers() const;

    // The topmost layer at the point, within the tolerance (image pixels). Redactions are never
    // picked.
    std::optional<QUuid> layerID(QPointF at, double tolerance) const;

    // Size of the exported image: the crop (grown to whole pixels) or the image, on its frame.
    QSizeF outputPixelSize() const;
    // The framed canvas for content of that size; the content itself without a frame.
    QSizeF canvasSize(QSizeF forContent) const;

    friend bool operator==(const EditorDocument& a, const EditorDocument& b);

private:
    Snapshot snapshot() const;
    void restore(Snapshot snapshot);
    void record();
    void renumber();
    qsizetype indexOf(const QUuid& id) const;

    QSizeF m_imagePixelSize;
    QList<AnnotationLayer> m_layers;
    std::optional<QRectF> m_cropRect;
    std::optional<FrameStyle> m_frame;
    QList<Snapshot> m_undoStack;
    QList<Snapshot> m_redoStack;
};

} // namespace KestruneKit
