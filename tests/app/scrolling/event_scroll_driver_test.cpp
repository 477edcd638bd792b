// The scroll driver's gate, deadline, preflight, raise matching and pauses, over a desktop of the
// test's own making (event_scroll_driver_x11_test scrolls real windows).
#include "app/scrolling/EventScrollDriver.h"
#include "kit/core/Cancellation.h"
#include "platform/log/SystemLog.h"
#include "tests/support/FakeAccessibilityReader.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <thread>

using namespace Kestrune;
using KestruneKit::ScrollDirection;
using KestruneKit::ScrollScanInterrupt;
using KestruneTest::FakeAccessibilityReader;
using Step = EventScrollDriver::DesktopStep;

namespace {

// Records what the driver asks of the desktop.
class FakeDesktop final : public KestrunePlatform::DesktopControl {
public:
    bool offersSyntheticInput() override { return true; }
    // Answers `window` whatever frame is asked for, so in these tests a raise depends on the
    // accessibility match alone; the arguments are kept in the call text, where a test can check
    // them.
    std::optional<std::uint32_t> windowOf(std::int32_t pid, const QRect& frame, int tolerance) override
    {
        calls << QStringLiteral("windowOf %1 %2,%3 %4x%5 ±%6")
                     .arg(pid)
                     .arg(frame.x())
                     .arg(frame.y())
                     .arg(frame.width())
                     .arg(frame.height())
                     .arg(tolerance);
        return window;
    }
    void activate(std::uint32_t w) override { calls << QStringLiteral("activate %1").arg(w); }
    void raise(std::uint32_t w) override { calls << QStringLiteral("raise %1").arg(w); }
    bool movePointer(QPoint at) override
    {
        calls << QStringLiteral("pointer %1,%2").arg(at.x()).arg(at.y());
        return true;
    }
    bool turnWheel(Wheel wheel, int clicks) override
    {
        // Noted even when `wheelWorks` is false: a refused turn still appears in `calls`.
        calls << QStringLiteral("wheel %1 %2").arg(wheel == Wheel::down ? "down" : "up").arg(clicks);
        return wheelWorks;
    }

    std::optional<std::uint32_t> window = 77;
    bool wheelWorks = true;
    QStringList calls;
};

struct Fixture {
    Fixture()
    {
        // Added ahead of the matching window, so with the default frame the driver has to pass
        // over a window that does not fit before it finds the one to raise.
        reader.add("/other", FakeAccessibilityReader::applicationPath, QStringLiteral("frame"), QRect(0, 0, 300, 200));
        reader.add("/window", FakeAccessibilityReader::applicationPath, QStringLiteral("frame"), QRect(100, 50, 800, 600));
    }

    // With an empty recorder the driver acts on the fake desktop; with one set, the steps go to
    // the recorder instead and the desktop sees nothing.
    std::unique_ptr<EventScrollDriver> driver(QRectF frame = QRectF(100, 50, 800, 600),
                                              EventScrollDriver::DesktopRecorder recorder = {},
                                              EventScrollDriver::Preflight preflight = [] { return true; },
                                              bool mayRequest = true)
    {
        // The 0 leaves no settle pause after a post. The reader is a plain member of the fixture,
        // hence the deleter that does nothing; the driver must therefore not outlive its fixture.
        return std::make_unique<EventScrollDriver>(
            frame, FakeAccessibilityReader::pid, 0, mayRequest, deadline, std::move(recorder), std::move(preflight),
            EventScrollDriver::Desktop{std::shared_ptr<AXRead::Reader>(&reader, [](AXRead::Reader*) {}), desktop});
    }

    FakeAccessibilityReader reader;
    std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
    // Shared with the driver, so a test can trip it after the driver is built or even from inside
    // a step.
    std::shared_ptr<KestruneKit::ScrollDeadlineToken> deadline = std::make_shared<KestruneKit::ScrollDeadlineToken>();
};

// Runs the work and returns the error it fails with. If nothing is thrown, ADD_FAILURE marks the
// test as failed, so the `abandoned` returned then cannot pass for a real one. Other exception
// types go through to the caller.
ScrollDriverError errorOf(const std::function<void()>& work)
{
    try {
        work();
    } catch (const ScrollDriverFailure& failure) {
        return failure.error();
    }
    ADD_FAILURE() << "no ScrollDriverFailure";
    return ScrollDriverError::abandoned;
}

} // namespace

TEST(EventScrollDriverTest, ErrorTexts)
{
    EXPECT_EQ(localizedDescription(ScrollDriverError::eventSynthesisDenied),
              QStringLiteral("Kestrune cannot scroll other windows: the X server offers no XTEST extension."));
    EXPECT_EQ(localizedDescription(ScrollDriverError::eventCreationFailed),
              QStringLiteral("The system would not let Kestrune scroll the window. Try the capture again, or capture "
                             "the visible area instead."));
    EXPECT_EQ(localizedDescription(ScrollDriverError::abandoned),
              QStringLiteral("The scrolling capture stopped before this step ran. Try the capture again."));
    EXPECT_STREQ(ScrollDriverFailure(ScrollDriverError::abandoned).what(),
                 "The scrolling capture stopped before this step ran. Try the capture again.");
}

TEST(EventScrollDriverTest, ClicksPerStep)
{
    // The clicks are the distance over 60, rounded to nearest with halves up and held between 1
    // and 1000: 400 / 60 = 6.67 gives 7, 89 / 60 = 1.48 gives 1, 90 / 60 = 1.5 gives 2. Zero and
    // negative distances still give one click, and the largest qint64 must reach the cap without
    // overflowing on the way.
    const std::pair<qint64, int> cases[] = {{400, 7}, {60, 1}, {89, 1}, {90, 2}, {1, 1}, {0, 1}, {-400, 1},
                                            {std::numeric_limits<qint64>::max(), 1000}};
    for (const auto& [units, clicks] : cases) {
        EXPECT_EQ(EventScrollDriver::clicksFor(units), clicks) << units;
    }
}

TEST(EventScrollDriverTest, TheRecorderSeesEveryStepAndNothingReachesTheDesktop)
{
    Fixture f;
    QList<Step> steps;
    auto driver = f.driver(QRectF(100, 50, 800, 600), [&](Step s) { steps << s; });
    driver->activateTarget();
    EXPECT_TRUE(driver->activated());
    EXPECT_EQ(steps, (QList<Step>{Step::activate, Step::raise, Step::warp}));
    // Activation warps the pointer but posts no wheel event, so there is no post time yet.
    EXPECT_FALSE(driver->lastPostUptime());
    steps.clear();
    driver->scroll(400, ScrollDirection::down, {});
    const auto firstPost = driver->lastPostUptime();
    ASSERT_TRUE(firstPost);
    driver->scroll(400, ScrollDirection::up, {});
    EXPECT_EQ(steps, (QList<Step>{Step::warp, Step::post, Step::warp, Step::post}));
    // Not strictly greater, because two quick posts may read the same clock value.
    EXPECT_GE(*driver->lastPostUptime(), *firstPost);
    EXPECT_TRUE(f.desktop->calls.isEmpty());
    // With a recorder even the accessibility search behind the raise is skipped, so the reader is
    // asked nothing.
    EXPECT_TRUE(f.reader.questions.empty());
}

TEST(EventScrollDriverTest, ActivationWarpsToTheCentreAndStepsTurnTheWheel)
{
    Fixture f;
    KestrunePlatform::SystemLog::Capture log;
    auto driver = f.driver();
    driver->scroll(400, ScrollDirection::down, {}); // activates first
    driver->scroll(120, ScrollDirection::up, {});
    // The window is looked up twice during activation, once to activate and once to raise. The
    // pointer goes to the frame's centre, 100 + 800 / 2 = 500 and 50 + 600 / 2 = 350, and is put
    // there again before each turn in case it has moved since. 400 pixels make 7 clicks, 120 make
    // 2.
    EXPECT_EQ(f.desktop->calls, (QStringList{"windowOf 4242 100,50 800x600 ±2", "activate 77",
                                             "windowOf 4242 100,50 800x600 ±2", "raise 77", "pointer 500,350",
                                             "pointer 500,350", "wheel down 7", "pointer 500,350", "wheel up 2"}));
    EXPECT_TRUE(log.contains(QStringLiteral("Kestrune capture: scrolled 400 pixels down as 7 wheel clicks")));
    // Activated once: further calls do nothing.
    f.desktop->calls.clear();
    driver->activateTarget();
    EXPECT_TRUE(f.desktop->calls.isEmpty());
}

TEST(EventScrollDriverTest, RaisesTheFirstWindowWithinTwoPoints)
{
    struct Case {
        QRectF frame;
        bool raised;
    };
    // The accessibility window lies at 100, 50, 800 x 600.
    const Case cases[] = {
        {QRectF(102, 48, 802, 598), true},
        {QRectF(98, 52, 798, 602), true},
        {QRectF(102.5, 50, 800, 600), false},
        {QRectF(100, 50, 800, 597.9), false},
        {QRectF(100, 50, 800, std::numeric_limits<double>::quiet_NaN()), false},
    };
    for (const Case& c : cases) {
        Fixture f;
        KestrunePlatform::SystemLog::Capture log;
        auto driver = f.driver(c.frame);
        driver->activateTarget();
        EXPECT_EQ(f.desktop->calls.contains(QStringLiteral("raise 77")), c.raised) << c.frame.x() << " " << c.frame.height();
        // A miss costs one log line and the raise, no more; the activation still completes.
        EXPECT_EQ(log.lines().size(), c.raised ? 0 : 1);
        EXPECT_TRUE(driver->activated());
    }
    Fixture f;
    KestrunePlatform::SystemLog::Capture log;
    // "/other" also starts at 0, 0, but it measures 300 x 200, so a shared corner does not make a
    // match.
    f.driver(QRectF(0, 0, 1, 1))->activateTarget();
    EXPECT_EQ(log.lines(), QStringList{"EventScrollDriver: no accessibility window matched frame {{0, 0}, {1, 1}} for pid 4242; "
                                       "relying on app activation"});
}

TEST(EventScrollDriverTest, OfTwoMatchingWindowsTheFirstIsRaisedAndOtherRolesAreSkipped)
{
    Fixture f;
    // A panel in front with the same frame is no window; then two frames that match.
    f.reader.nodes[FakeAccessibilityReader::applicationPath].children.clear();
    f.reader.add("/panel", FakeAccessibilityReader::applicationPath, QStringLiteral("panel"), QRect(100, 50, 800, 600));
    f.reader.add("/first", FakeAccessibilityReader::applicationPath, QStringLiteral("dialog"), QRect(101, 50, 800, 600));
    f.reader.add("/second", FakeAccessibilityReader::applicationPath, QStringLiteral("frame"), QRect(100, 50, 800, 600));
    f.driver()->activateTarget();
    EXPECT_TRUE(f.desktop->calls.contains(QStringLiteral("raise 77")));
    // One question for three children: the panel is dropped by its role before its extents are
    // read, and "/second" is not reached.
    EXPECT_EQ(f.reader.count(QStringLiteral("extents")), 1); // the search ended at the first match
}

TEST(EventScrollDriverTest, UnreadableWindowsStillActivate)
{
    Fixture f;
    KestrunePlatform::SystemLog::Capture log;
    // The failure sits on the application itself, so its list of windows cannot be read at all.
    // The raise is then left out, while the pointer still goes to the centre and the activation
    // counts as done.
    f.reader.nodes[FakeAccessibilityReader::applicationPath].failure =
        KestrunePlatform::AccessibilityError{KestrunePlatform::AccessibilityError::Kind::error,
                                             KestrunePlatform::AccessibilityErrorNames::noReply};
    auto driver = f.driver();
    driver->activateTarget();
    EXPECT_EQ(log.lines(), QStringList{"EventScrollDriver: could not read accessibility windows for pid 4242; relying on app "
                                       "activation"});
    EXPECT_TRUE(f.desktop->calls.contains(QStringLiteral("pointer 500,350")));
    EXPECT_TRUE(driver->activated());
}

TEST(EventScrollDriverTest, ATrippedDeadlineAbandonsWithoutActing)
{
    Fixture f;
    QList<Step> steps;
    auto driver = f.driver(QRectF(100, 50, 800, 600), [&](Step s) { steps << s; });
    f.deadline->trip(ScrollScanInterrupt::deadline);
    // Activation has no error to give: it returns quietly and leaves `activated` false. It is
    // scroll that turns the tripped deadline into a failure.
    driver->activateTarget();
    EXPECT_FALSE(driver->activated());
    EXPECT_EQ(errorOf([&] { driver->scroll(400, ScrollDirection::down, {}); }), ScrollDriverError::abandoned);
    EXPECT_TRUE(steps.isEmpty());
    EXPECT_FALSE(driver->lastPostUptime());
}

TEST(EventScrollDriverTest, ADeadlineTrippedDuringActivationAbandonsTheStep)
{
    Fixture f;
    QList<Step> steps;
    // Tripping the deadline from inside the raise step shows that it is checked again between
    // steps: the warp that would follow does not come, and the scroll that started the activation
    // is abandoned.
    auto driver = f.driver(QRectF(100, 50, 800, 600), [&](Step s) {
        steps << s;
        if (s == Step::raise) {
            f.deadline->trip(ScrollScanInterrupt::cancelled);
        }
    });
    EXPECT_EQ(errorOf([&] { driver->scroll(400, ScrollDirection::down, {}); }), ScrollDriverError::abandoned);
    EXPECT_EQ(steps, (QList<Step>{Step::activate, Step::raise}));
    EXPECT_FALSE(driver->activated());
}

TEST(EventScrollDriverTest, Preflight)
{
    // `answers` are the preflight's replies in order, and `asked` is how often it is called. A
    // second call comes only after a first no, and only if the driver may request permission.
    struct Case {
        QList<bool> answers;
        bool mayRequest;
        bool proceeds;
        int asked;
    };
    const Case cases[] = {
        {{true}, true, true, 1},
        {{false, true}, true, true, 2},  // yes after the request
        {{false, false}, true, false, 2}, // no twice: denied
        {{false, true}, false, false, 1}, // may not request: denied at once
    };
    for (const Case& c : cases) {
        Fixture f;
        int asked = 0;
        // Calls beyond the list get false, so one call too many shows up in the count checked
        // below instead of reading out of range.
        auto driver = f.driver(QRectF(100, 50, 800, 600), {}, [&] { return c.answers.value(asked++, false); },
                               c.mayRequest);
        if (c.proceeds) {
            driver->scroll(400, ScrollDirection::down, {});
            EXPECT_TRUE(f.desktop->calls.contains(QStringLiteral("wheel down 7")));
        } else {
            EXPECT_EQ(errorOf([&] { driver->scroll(400, ScrollDirection::down, {}); }),
                      ScrollDriverError::eventSynthesisDenied);
            EXPECT_TRUE(f.desktop->calls.isEmpty()); // no pointer warp, nothing posted
        }
        EXPECT_EQ(asked, c.asked);
    }
}

TEST(EventScrollDriverTest, ARefusedWheelFailsTheStepWithItsLogLine)
{
    Fixture f;
    KestrunePlatform::SystemLog::Capture log;
    f.desktop->wheelWorks = false;
    auto driver = f.driver();
    // Activation turns no wheel, so it succeeds even here, and the failure belongs to the scroll
    // step alone.
    driver->activateTarget();
    EXPECT_EQ(errorOf([&] { driver->scroll(400, ScrollDirection::up, {}); }), ScrollDriverError::eventCreationFailed);
    EXPECT_TRUE(log.contains(QStringLiteral("Kestrune capture: scroll wheel creation failed for step 400 pixels up")));
}

TEST(EventScrollDriverTest, CancellationEndsTheSettlePauseAfterThePost)
{
    Fixture f;
    QList<Step> steps;
    // Built by hand because the fixture's helper fixes the settle pause at 0; this test needs a
    // long one to interrupt. The null deadline leaves the stop token as the only thing that can
    // end the step early.
    auto driver = std::make_unique<EventScrollDriver>(
        QRectF(100, 50, 800, 600), FakeAccessibilityReader::pid, 10000, true, nullptr, [&](Step s) { steps << s; },
        [] { return true; },
        EventScrollDriver::Desktop{std::shared_ptr<AXRead::Reader>(&f.reader, [](AXRead::Reader*) {}), f.desktop});
    driver->activateTarget();
    std::stop_source stop;
    // Declared after `stop`, so it is destroyed first: the jthread joins before the stop source it
    // refers to goes away.
    std::jthread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        stop.request_stop();
    });
    QElapsedTimer timer;
    timer.start();
    EXPECT_THROW(driver->scroll(400, ScrollDirection::down, stop.get_token()), KestruneKit::CancellationError);
    // Half of the 10000 pause: finishing below it shows that the pause was cut short and not
    // waited out.
    EXPECT_LT(timer.elapsed(), 5000);
    // The cancellation arrives after the wheel has turned, so the post stays on record although
    // the step throws.
    EXPECT_EQ(steps.back(), Step::post);
    EXPECT_TRUE(driver->lastPostUptime());
}

TEST(EventScrollDriverTest, CancellationOnlyShortensActivation)
{
    Fixture f;
    QList<Step> steps;
    auto driver = f.driver(QRectF(100, 50, 800, 600), [&](Step s) { steps << s; });
    std::stop_source stop;
    stop.request_stop();
    QElapsedTimer timer;
    timer.start();
    // The token is already stopped, yet activation neither throws nor leaves out a step; it only
    // gives up its pauses.
    driver->activateTarget(stop.get_token());
    EXPECT_LT(timer.elapsed(), 150); // both pauses cut short
    EXPECT_EQ(steps, (QList<Step>{Step::activate, Step::raise, Step::warp}));
    EXPECT_TRUE(driver->activated());
}

namespace {

enum class Mark { none, side, top };

// A 40 x 40 frame: white with a dark band across the middle at `bandTop`, and one dark pixel in
// the right-hand side columns (where a scroll indicator would fade in) or in the middle of the
// top rows (where a page painted from the top shows its new rows first).
KestruneKit::Bitmap page(int bandTop, Mark marked = Mark::none)
{
    // The band covers four rows from `bandTop`. The bands used below start at row 10 or lower, so
    // the top mark at row 2 stays clear of them.
    return KestruneKit::Bitmap(40, 40, [=](qint64 x, qint64 y) -> std::uint32_t {
        const bool band = y >= bandTop && y < bandTop + 4;
        const bool mark = (marked == Mark::side && x == 39 && y == 20) || (marked == Mark::top && x == 20 && y == 2);
        return band || mark ? 0xff202020u : 0xffffffffu;
    });
}

} // namespace

// After the wheel turns, the step waits until the content has moved away from what the window
// showed before the turn and two looks in a row agree; a change confined to the side columns is
// no movement, and a window that never comes to rest is given up after the most looks allowed.
TEST(EventScrollDriverTest, TheStepWaitsUntilTheContentHasMovedAndComeToRest)
{
    struct Case {
        const char* name;
        QList<int> bands;       // the band's row in each look: the look before the turn first; -1: unreadable
        QList<Mark> marks;      // a mark in the same look (missing: none)
        int looks;              // how many looks the step takes
        const char* logged;     // the line the step leaves, or none
    };
    // Follow "glides then rests": 10 is the look before the turn, then come 14, 18, 20 and 20,
    // where two looks agree, so 5 in all. In "starts late" the looks at 10 agree with each other
    // too, but they equal the look before the turn and do not count as rest. In the top rows case
    // the mark comes and goes, so looks 2, 3 and 4 differ and only look 5 agrees with the one
    // before it. An unreadable look ends the waiting at once, without an error or a log line.
    const Case cases[] = {
        {"glides then rests", {10, 14, 18, 20, 20, 20}, {}, 5, nullptr},
        {"starts late", {10, 10, 10, 10, 16, 16, 16}, {}, 6, nullptr},
        {"rests at once after the pause", {10, 20, 20, 20}, {}, 3, nullptr},
        {"never moves", {10, 10, 10, 10, 10, 10, 10, 10, 10}, {}, 7,
         "Kestrune capture: content did not move in 6 looks"},
        {"only the side columns change", {10, 10, 10, 10, 10, 10, 10, 10},
         {Mark::none, Mark::side, Mark::none, Mark::side, Mark::side, Mark::side, Mark::side}, 7,
         "Kestrune capture: content did not move in 6 looks"},
        {"the top rows change after the band has moved", {10, 20, 20, 20, 20, 20}, {Mark::none, Mark::none, Mark::top},
         5, nullptr},
        {"moves on and on", {10, 12, 14, 16, 18, 20, 22, 24, 26}, {}, 7,
         "Kestrune capture: content still moving after 6 looks; going on with the next frame"},
        {"the window cannot be read", {10, 14, -1, 18, 18}, {}, 3, nullptr},
        {"the window cannot be read before the turn", {-1, 14, 14}, {}, 1, nullptr},
    };
    for (const Case& c : cases) {
        Fixture f;
        KestrunePlatform::SystemLog::Capture log;
        int looked = 0;
        const auto look = [&]() -> std::optional<KestruneKit::Bitmap> {
            const int at = looked++;
            // Looks beyond the end of the list repeat the last band, as if the content had stayed
            // there.
            const int band = c.bands.value(at, c.bands.last());
            if (band < 0) {
                return std::nullopt;
            }
            return page(band, c.marks.value(at, Mark::none));
        };
        // The limit of 6 counts the looks after the turn; with the one taken before it, a step
        // that gives up has looked 7 times.
        EventScrollDriver driver(QRectF(100, 50, 800, 600), FakeAccessibilityReader::pid, 0, true, nullptr, {},
                                 [] { return true; },
                                 EventScrollDriver::Desktop{std::shared_ptr<AXRead::Reader>(&f.reader, [](AXRead::Reader*) {}),
                                                            f.desktop},
                                 EventScrollDriver::Settling{look, std::chrono::milliseconds(0), 6});
        driver.scroll(400, ScrollDirection::down, {});
        EXPECT_EQ(looked, c.looks) << c.name;
        // The wheel turns even when the look before it fails; in that case there is nothing to
        // compare with, and the step goes on without waiting.
        EXPECT_TRUE(f.desktop->calls.contains(QStringLiteral("wheel down 7"))) << c.name;
        // Keeps only the lines about waiting, since the step also logs how far it scrolled.
        const QStringList waits = log.lines().filter(QStringLiteral("content "));
        EXPECT_EQ(waits, c.logged ? QStringList{QString::fromUtf8(c.logged)} : QStringList{}) << c.name;
    }
}

// The first look is taken before the wheel turns, the others after it.
TEST(EventScrollDriverTest, TheFirstLookIsTakenBeforeTheWheelTurns)
{
    Fixture f;
    QStringList seen;
    int band = 10;
    const auto look = [&]() -> std::optional<KestruneKit::Bitmap> {
        // Notes the wheel calls made so far, so an empty string means that the wheel had not
        // turned yet.
        seen << f.desktop->calls.filter(QStringLiteral("wheel")).join(QLatin1Char(' '));
        return page(band);
    };
    f.desktop->calls.clear();
    EventScrollDriver driver(QRectF(100, 50, 800, 600), FakeAccessibilityReader::pid, 0, true, nullptr, {},
                             [] { return true; },
                             EventScrollDriver::Desktop{std::shared_ptr<AXRead::Reader>(&f.reader, [](AXRead::Reader*) {}),
                                                        f.desktop},
                             EventScrollDriver::Settling{[&]() {
                                                             // The frame is made before `band` changes, so the
                                                             // first look shows row 10 and the later ones row 20.
                                                             // The second and third looks then agree, which ends
                                                             // the wait after three.
                                                             auto frame = look();
                                                             band = 20; // the wheel moved the content
                                                             return frame;
                                                         },
                                                         std::chrono::milliseconds(0), 6});
    driver.scroll(400, ScrollDirection::down, {});
    EXPECT_EQ(seen, (QStringList{"", "wheel down 7", "wheel down 7"}));
}

// Cancelling the capture while the step waits for the content ends the step with the cancellation.
TEST(EventScrollDriverTest, CancellationEndsTheWaitForRest)
{
    Fixture f;
    std::stop_source stop;
    int looked = 0;
    const auto look = [&]() -> std::optional<KestruneKit::Bitmap> {
        // The stop is requested inside the third look, while the page is still moving (rows 12,
        // 14, 16), so neither rest nor the limit of 30 can be what ends the wait.
        if (++looked == 3) {
            stop.request_stop();
        }
        return page(10 + looked * 2); // always moving
    };
    EventScrollDriver driver(QRectF(100, 50, 800, 600), FakeAccessibilityReader::pid, 0, true, nullptr, {},
                             [] { return true; },
                             EventScrollDriver::Desktop{std::shared_ptr<AXRead::Reader>(&f.reader, [](AXRead::Reader*) {}),
                                                        f.desktop},
                             EventScrollDriver::Settling{look, std::chrono::milliseconds(0), 30});
    EXPECT_THROW(driver.scroll(400, ScrollDirection::down, stop.get_token()), KestruneKit::CancellationError);
    // No fourth look is taken: the token is honoured before the next one.
    EXPECT_EQ(looked, 3);
}
