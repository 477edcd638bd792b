#pragma once

#include "app/common/SettingsPane.h"

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <optional>

class QLabel;

namespace Kestrune {

class SettingsView;

// The window's content: a rounded backdrop with the pane's title in a 48-point band at the top
// and the settings view below it.
class SettingsChromeView final : public QWidget {
    Q_OBJECT
public:
    static constexpr int titleBand = 48;
    SettingsChromeView(SettingsView* content, const QString& title, int width, int height, QWidget* parent = nullptr);
    QLabel* title() const { return m_title; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    SettingsView* m_content;
    QLabel* m_title;
};

// The one settings window. show() opens it, or brings the open one back (restoring it when
// minimised); it refuses while a capture is in flight. Closing drops the window and its
// controls; the next show() builds them again from the stored settings. Main thread.
class SettingsWindowController final : public QObject {
    Q_OBJECT
public:
    static void show();
    static SettingsWindowController* current();

    struct Height {
        int window = 0;  // the window's content height
        int content = 0; // what the panes ask for
        int cap = 0;
        bool capped() const { return content > cap; }
    };
    // 48 plus the tallest pane, capped to the visible height less 24 (never below 200); without a
    // screen the content height stands in for the visible height.
    static Height windowHeight(int tallestPane, std::optional<int> visibleHeight);

    QWidget* window() const { return m_window; }
    SettingsView* view() const { return m_view; }
    SettingsChromeView* chrome() const { return m_chrome; }
    void performClose();

private:
    class Window;
    SettingsWindowController();
    void closed();

    QPointer<QWidget> m_window;
    SettingsView* m_view = nullptr;
    SettingsChromeView* m_chrome = nullptr;
};

} // namespace Kestrune
