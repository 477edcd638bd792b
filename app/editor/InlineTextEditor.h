#pragma once

#include "app/editor/AnnotationInteraction.h"

#include <QLineEdit>

#include <functional>

namespace Kestrune {

// The single-line field in which a text mark is typed or edited again, over the canvas: no frame,
// no background, the mark's ink as its text colour and a hairline border. It reports the end of
// the edit exactly once, with the final text and whether it was cancelled: Return or Enter end it,
// Escape cancels it, losing focus ends it, and so does `finish` from outside; whatever comes next
// finds it finished. Main thread only.
class InlineTextEditor final : public QLineEdit {
    Q_OBJECT

public:
    using FinishHandler = std::function<void(InlineTextEditor* editor, const QString& text, bool cancelled)>;

    InlineTextEditor(AnnotationInteraction::TextEditRequest request, FinishHandler onFinish,
                     QWidget* parent = nullptr);

    const AnnotationInteraction::TextEditRequest& request() const { return m_request; }
    bool finished() const { return m_finished; }
    // Ends the edit with the current text unless it already ended.
    void finish(bool cancelled);

    // From the field's left edge to where its first character starts.
    double textInset() const;
    // From the field's top edge to its text's baseline.
    double firstBaselineOffsetFromTop() const;
    // The field's natural height for its font, rounded up.
    int naturalHeight() const;

    std::function<void()> onTextChanged;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QRectF textArea() const;

    AnnotationInteraction::TextEditRequest m_request;
    FinishHandler m_onFinish;
    bool m_finished = false;
};

} // namespace Kestrune
