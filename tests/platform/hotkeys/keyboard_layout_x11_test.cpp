// The display's keyboard map as the hot-key recorder reads it, changed underneath it with xmodmap.
#include "platform/hotkeys/KeyChord.h"
#include "tests/support/Deadlines.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QThread>

#include <xkbcommon/xkbcommon-keysyms.h>
#include <xkbcommon/xkbcommon.h>

using namespace KestrunePlatform;

namespace {

// A key code no other test on the shared display presses.
constexpr quint32 spareKeycode = 200;

void xmodmap(const QString& expression)
{
    ASSERT_EQ(QProcess::execute(QStringLiteral("xmodmap"), {QStringLiteral("-e"), expression}), 0)
        << expression.toStdString();
}

QString keysymName(quint32 keysym)
{
    char buffer[64] = {};
    return xkb_keysym_get_name(keysym, buffer, sizeof buffer) > 0 ? QString::fromLatin1(buffer) : QString();
}

// The key's first-level symbol once it equals `wanted`, or the last one read after two seconds.
std::optional<quint32> waitForSymbol(quint32 wanted)
{
    QElapsedTimer timer;
    timer.start();
    auto symbol = KeyboardLayout::baseKeysym(spareKeycode);
    while (symbol != wanted && timer.elapsed() < KestruneTest::deadline(2000)) {
        QThread::msleep(20);
        symbol = KeyboardLayout::baseKeysym(spareKeycode);
    }
    return symbol;
}

} // namespace

TEST(KeyboardLayoutX11Test, ANewKeyboardMapIsSeenAtTheNextLookup)
{
    ASSERT_FALSE(qEnvironmentVariableIsEmpty("DISPLAY"));
    EXPECT_EQ(KeyboardLayout::baseKeysym(38), XKB_KEY_a);
    const auto before = KeyboardLayout::baseKeysym(spareKeycode);
    ASSERT_NE(before, std::optional<quint32>(XKB_KEY_F33));

    xmodmap(QStringLiteral("keycode %1 = F33").arg(spareKeycode));
    const auto changed = waitForSymbol(XKB_KEY_F33);
    xmodmap(QStringLiteral("keycode %1 = %2").arg(spareKeycode).arg(before ? keysymName(*before) : QString()));

    EXPECT_EQ(changed, std::optional<quint32>(XKB_KEY_F33));
    EXPECT_EQ(waitForSymbol(before.value_or(XKB_KEY_NoSymbol)), before);
    EXPECT_EQ(KeyboardLayout::baseKeysym(38), XKB_KEY_a);
}
