#pragma once

#include <QLabel>

namespace Kestrune {

// The first-run hint under the card's thumbnail: at most two lines, never taking clicks.
class CardHintLabel : public QLabel {
    Q_OBJECT

public:
    explicit CardHintLabel(const QString& text, QWidget* parent = nullptr);

    void applyTheme(bool lightAppearance);
};

} // namespace Kestrune
