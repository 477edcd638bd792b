#pragma once

#include "app/settings/HotkeyRecorderView.h"
#include "app/settings/HotkeyRegistrations.h"
#include "app/settings/PendingRebind.h"
#include "app/shell/HotkeyCenter.h"
#include "tests/app/common/PreferencesFixture.h"
#include "tests/app/shell/FakeGlobalHotkeys.h"

#include <QApplication>
#include <QKeyEvent>
#include <QWidget>

#include <memory>

// X key codes of a PC keyboard (evdev), as the recorder reads them from key events.
namespace XKey {
inline constexpr quint32 a = 38, w = 25, k = 45, two = 11, seven = 16, comma = 59, backspace = 22, del = 119,
                         escape = 9, returnKey = 36, space = 65, keypadEnter = 104, print = 107, controlLeft = 37,
                         pause = 127;
}

// A hot-key centre over a fake service, reached by the recorder as the shell wires it, and a
// window for the recorders. The modifiers the recorder sees held are the test's to set.
class RecorderFixture : public PreferencesFixture {
protected:
    void SetUp() override
    {
        PreferencesFixture::SetUp();
        // The key codes above are the evdev ones of the default keyboard map, which the recorder
        // reads when no display is named; a display's own map may number its keys otherwise.
        qunsetenv("DISPLAY");
        m_registrations = HotkeyRegistrations::shared();
        Kestrune::PendingRebind::resetForTesting();
        center = std::make_unique<Kestrune::HotkeyCenter>([this] {
            auto service = std::make_unique<FakeGlobalHotkeys>();
            fake = service.get();
            fake->grabStatus = grabStatus;
            return service;
        });
        Kestrune::wireHotkeyRegistrations(*center);
        center->start([this](const Kestrune::HotkeyAction& action) { fired.push_back(action); });
        Kestrune::HotkeyRecorderView::setModifierQuery([this] { return held; });
        window = std::make_unique<QWidget>();
        window->resize(400, 120);
    }

    void TearDown() override
    {
        window.reset();
        Kestrune::HotkeyRecorderView::setModifierQuery({});
        HotkeyRegistrations::shared() = m_registrations;
        center.reset();
        Kestrune::PendingRebind::resetForTesting();
        PreferencesFixture::TearDown();
    }

    Kestrune::HotkeyRecorderView* recorder(const Kestrune::HotkeyAction& action, int y = 0)
    {
        auto* view = new Kestrune::HotkeyRecorderView(action, window.get());
        view->setGeometry(10, 10 + y, 195, 26);
        window->show();
        return view;
    }

    // A key press as the display delivers it, sent where the focus would take it.
    static void key(QObject* target, quint32 keycode, Qt::KeyboardModifiers modifiers = Qt::NoModifier,
                    bool autoRepeat = false, int qtKey = 0)
    {
        QKeyEvent event(QEvent::KeyPress, qtKey, modifiers, keycode, 0, 0, QString(), autoRepeat);
        QApplication::sendEvent(target, &event);
    }

    using HotkeyRegistrations = Kestrune::HotkeyRegistrations;

    std::unique_ptr<Kestrune::HotkeyCenter> center;
    FakeGlobalHotkeys* fake = nullptr;
    std::map<quint32, int> grabStatus;
    std::vector<Kestrune::HotkeyAction> fired;
    Qt::KeyboardModifiers held = Qt::NoModifier;
    std::unique_ptr<QWidget> window;

private:
    HotkeyRegistrations m_registrations;
};
