// The overlay's own grab of the primary button, held by a process that is then stopped (a debugger,
// Ctrl+Z, a frozen cgroup): the rest of the desktop must go on getting its input.
#include "platform/x11/PrimaryButtonGrab.h"
#include "tests/support/Bystander.h"
#include "tests/support/TestWindow.h"

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <mutex>
#include <vector>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

using KestrunePlatform::PrimaryButtonGrab;
using KestruneTest::Bystander;
using KestruneTest::xdotool;

namespace {

// A process of its own that takes the grab through the real class, says so on a pipe and waits to
// be stopped; every press it is handed is swallowed, as the overlay's tap does with a drag's press.
class StandIn {
public:
    StandIn()
    {
        int ready[2] = {-1, -1};
        if (pipe(ready) != 0) {
            return;
        }
        m_pid = fork();
        if (m_pid == 0) {
            close(ready[0]);
            auto grab = PrimaryButtonGrab::create([](const PrimaryButtonGrab::Event&) { return true; });
            const char answer = grab ? 'y' : 'n';
            [[maybe_unused]] const ssize_t written = write(ready[1], &answer, 1);
            for (;;) {
                pause();
            }
        }
        close(ready[1]);
        pollfd fd{ready[0], POLLIN, 0};
        char answer = 0;
        if (m_pid > 0 && poll(&fd, 1, 5000) == 1 && read(ready[0], &answer, 1) == 1) {
            m_grabbed = answer == 'y';
        }
        close(ready[0]);
    }

    ~StandIn()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }

    StandIn(const StandIn&) = delete;
    StandIn& operator=(const StandIn&) = delete;

    bool grabbed() const { return m_grabbed; }

    bool stop()
    {
        int status = 0;
        return kill(m_pid, SIGSTOP) == 0 && waitpid(m_pid, &status, WUNTRACED) == m_pid && WIFSTOPPED(status);
    }

private:
    pid_t m_pid = -1;
    bool m_grabbed = false;
};

} // namespace

TEST(PrimaryButtonGrabTest, AStoppedHolderLeavesThePointerAndKeyboardToTheDesktopWhenTheButtonIsPressed)
{
    Bystander bystander(QRect(300, 300, 400, 300));
    ASSERT_TRUE(bystander.ready());
    StandIn holder;
    ASSERT_TRUE(holder.grabbed()) << "the grab was refused";
    ASSERT_TRUE(holder.stop());

    // The press the grab exists for, made while its holder cannot answer.
    ASSERT_TRUE(xdotool({"mousemove", "400", "400", "mousedown", "1"}));
    EXPECT_GE(bystander.millisecondsUntilPointerAt(QPoint(520, 450), 100), 0)
        << "the pointer stayed frozen while the button was down";
    EXPECT_GE(bystander.millisecondsUntilKeyTyped(100), 0) << "the keyboard stopped while the button was down";
    ASSERT_TRUE(xdotool({"mouseup", "1"}));
    EXPECT_GE(bystander.millisecondsUntilPointerAt(QPoint(600, 500), 100), 0)
        << "the pointer stayed frozen after the release";
    EXPECT_GE(bystander.millisecondsUntilKeyTyped(100), 0);
}

TEST(PrimaryButtonGrabTest, ASwallowedGestureStaysWithTheGrabAndAPassedPressEndsIt)
{
    Bystander beneath(QRect(300, 300, 400, 300));
    ASSERT_TRUE(beneath.ready());
    struct Seen {
        std::mutex lock;
        std::vector<PrimaryButtonGrab::Event> events;
        bool swallow = true;
    };
    auto seen = std::make_shared<Seen>();
    auto grab = PrimaryButtonGrab::create([seen](const PrimaryButtonGrab::Event& event) {
        std::lock_guard lock(seen->lock);
        seen->events.push_back(event);
        return seen->swallow;
    });
    ASSERT_TRUE(grab);
    const auto events = [&] {
        grab->serverTime();
        std::lock_guard lock(seen->lock);
        return seen->events;
    };

    ASSERT_TRUE(xdotool({"mousemove", "400", "400", "mousedown", "1", "mousemove", "450", "420", "mouseup", "1"}));
    const std::vector<PrimaryButtonGrab::Event> gesture = events();
    ASSERT_GE(gesture.size(), 3u);
    EXPECT_EQ(gesture.front().kind, PrimaryButtonGrab::Kind::press);
    EXPECT_EQ(gesture.front().point, QPoint(400, 400));
    EXPECT_EQ(gesture.back().kind, PrimaryButtonGrab::Kind::release);
    EXPECT_EQ(gesture.back().point, QPoint(450, 420));
    EXPECT_EQ(beneath.buttonPresses(), 0) << "a swallowed press reached the window beneath";

    // A press the handler passes cannot be given back: the grab lets go, and the next press is the
    // window's, unseen by the handler.
    {
        std::lock_guard lock(seen->lock);
        seen->swallow = false;
    }
    ASSERT_TRUE(xdotool({"click", "1"}));
    const std::size_t afterPass = events().size();
    EXPECT_EQ(afterPass, gesture.size() + 1);
    ASSERT_TRUE(xdotool({"click", "1"}));
    EXPECT_EQ(events().size(), afterPass) << "the grab went on taking presses after it passed one";
    EXPECT_EQ(beneath.buttonPresses(), 1);
}
