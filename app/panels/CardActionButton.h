#pragma once

#include "app/panels/CardPressable.h"

#include <QWidget>

#include <functional>

namespace Kestrune {

// A text button of the corner card (Copy, Edit, Pin): its title in the system font, accent when
// active, primary when hovered, secondary otherwise; no background. Wide enough for its widest
// title, so Copy keeps its width as "Copied".
class CardActionButton : public CardPressable {
    Q_OBJECT

public:
    CardActionButton(const QString& title, const QString& accessibilityLabel, const QStringList& extraTitles = {},
                     QWidget* parent = nullptr);

    bool isActive() const { return m_active; }
    void setActive(bool active);
    QString title() const { return m_title; }
    QString displayTitle() const { return m_displayTitle; }
    void setDisplayTitle(const QString& title);
    bool isHovered() const { return m_hovered; }

    static QFont titleFont();

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    QString m_title;
    QString m_displayTitle;
    bool m_active = false;
    bool m_hovered = false;
};

} // namespace Kestrune
