// The main of every test executable: a Qt application object for the tests to share (widgets
// on the offscreen platform, or the X11 fixture's display for x11 tests) and GoogleTest.
#include <gtest/gtest.h>

#include <QApplication>

int main(int argc, char** argv)
{
#ifdef KESTRUNE_TEST_X11
    qputenv("QT_QPA_PLATFORM", "xcb");
#else
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
#endif
    if (qEnvironmentVariableIsEmpty("KESTRUNE_SOURCE_DIR")) {
        qputenv("KESTRUNE_SOURCE_DIR", KESTRUNE_SOURCE_DIR);
    }
#ifdef KESTRUNE_TEST_TIME_SCALE
    // A slow (sanitizer) build: every test's deadlines stretch by this factor (tests/support/Deadlines.h).
    if (qEnvironmentVariableIsEmpty("KESTRUNE_TEST_TIME_SCALE")) {
        qputenv("KESTRUNE_TEST_TIME_SCALE", QByteArray::number(KESTRUNE_TEST_TIME_SCALE));
    }
#endif
    // Death tests re-run the executable instead of forking a process that holds Qt's threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    testing::InitGoogleTest(&argc, argv);
    QApplication application(argc, argv);
    return RUN_ALL_TESTS();
}
