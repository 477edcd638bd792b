/*
 * Checks what the display probe reports for a working X display, for none at all, for a Wayland
 * session without DISPLAY, and for a display number that cannot be reached. The scoped variables
 * are put back at the end of each block, so no case leaks into the next.
 */
#include "platform/x11/DisplayProbe.h"

#include <gtest/gtest.h>

using namespace KestrunePlatform;

namespace {

// Sets an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const QByteArray& value)
        : m_name(name)
        , m_had(qEnvironmentVariableIsSet(name))
        , m_old(qgetenv(name))
    {
        // A null value removes the variable; an empty but non-null one would still define it.
        if (value.isNull()) {
            qunsetenv(name);
        } else {
            qputenv(name, value);
        }
    }
    ~ScopedEnv()
    {
        // Writing m_old back for a variable that was unset would leave it defined as empty, so
        // m_had decides.
        if (m_had) {
            qputenv(m_name, m_old);
        } else {
            qunsetenv(m_name);
        }
    }

private:
    const char* m_name;
    bool m_had;
    QByteArray m_old;
};

} // namespace

TEST(DisplayProbeTest, TheFixtureDisplayAnswers)
{
    EXPECT_EQ(DisplayProbe::x11Unavailable(), std::nullopt);
}

TEST(DisplayProbeTest, ExplainsAMissingOrDeadDisplay)
{
    {
        ScopedEnv display("DISPLAY", QByteArray());
        ScopedEnv wayland("WAYLAND_DISPLAY", QByteArray());
        const auto why = DisplayProbe::x11Unavailable();
        ASSERT_TRUE(why);
        EXPECT_TRUE(why->contains("DISPLAY is not set"));
    }
    {
        ScopedEnv display("DISPLAY", QByteArray());
        ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-0");
        const auto why = DisplayProbe::x11Unavailable();
        ASSERT_TRUE(why);
        EXPECT_TRUE(why->contains("Wayland"));
    }
    {
        ScopedEnv display("DISPLAY", ":987");
        const auto why = DisplayProbe::x11Unavailable();
        ASSERT_TRUE(why);
        EXPECT_TRUE(why->contains("\":987\" cannot be reached"));
    }
}
