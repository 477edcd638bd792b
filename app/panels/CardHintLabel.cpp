/*
 * Shows a wrapped hint in small type that lets mouse events through to what lies beneath, and
 * recolours it when the appearance changes.
 */
#include "app/panels/CardHintLabel.h"

#include "app/common/InstrumentTheme.h"


namespace Kestrune {

CardHintLabel::CardHintLabel(const QString& text, QWidget* parent)
    : QLabel(parent)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setWordWrap(true);
    setAlignment(Qt::AlignLeading | Qt::AlignTop);
    setFont(InstrumentTheme::systemFont(11.5));
    // The visible text is wrapped in HTML and escaped below, so the accessible name is given the
    // plain string: "A & B" is read as such, not as markup.
    setAccessibleName(text);
    // A minimum line height of 15 points, as the design's paragraph style gives.
    setText(QStringLiteral("<div style=\"line-height: 15px\">%1</div>").arg(text.toHtmlEscaped()));
}

void CardHintLabel::applyTheme(bool lightAppearance)
{
    QPalette colours = palette();
    colours.setColor(QPalette::WindowText, InstrumentTheme::textSecondary.resolve(lightAppearance));
    setPalette(colours);
}

} // namespace Kestrune
