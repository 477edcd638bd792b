// Asks a real accessibility launcher on a private session bus of the test's own.
#include "platform/accessibility/AccessibilityBus.h"
#include "tests/support/AccessibilitySession.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

using namespace KestrunePlatform;

namespace {

// Runs a dbus-daemon of its own and, on request, the accessibility launcher on it. The constructor
// cannot report a failure, so a test must check that address() is not empty before using the bus.
class PrivateSessionBus {
public:
    PrivateSessionBus()
    {
        // The launcher keeps its state in the desktop settings (dconf): keep them in our folder.
        m_environment = QProcessEnvironment::systemEnvironment();
        m_environment.insert("XDG_CONFIG_HOME", m_config.path());
        m_environment.insert("XDG_RUNTIME_DIR", m_config.path());
        // A process takes its environment at start, so both folders must be set before the daemon
        // runs.
        m_daemon.setProcessEnvironment(m_environment);
        // With --nofork the daemon stays our direct child, so m_daemon can end it.
        // --print-address=1 writes the address to standard output, where readLine() finds it.
        m_daemon.start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
        // If either wait fails, m_address stays empty, which is how callers learn of it.
        if (m_daemon.waitForStarted(5000) && m_daemon.waitForReadyRead(5000)) {
            m_address = QString::fromUtf8(m_daemon.readLine()).trimmed();
        }
    }

    ~PrivateSessionBus() { KestruneTest::endBusProcesses(m_launcher, m_daemon); }

    QString address() const { return m_address; }

    // Returns true once the launcher answers a property read, not merely once its process runs: it
    // needs time to take its name on the bus, and a question sent before that fails.
    bool startLauncher()
    {
        // The address is known only after the daemon has started, so it goes into a copy of the
        // environment made for the launcher.
        QProcessEnvironment environment = m_environment;
        environment.insert("DBUS_SESSION_BUS_ADDRESS", m_address);
        m_launcher.setProcessEnvironment(environment);
        m_launcher.start("/usr/libexec/at-spi-bus-launcher", {});
        if (!m_launcher.waitForStarted(5000)) {
            return false;
        }
        QElapsedTimer timer;
        timer.start();
        // The limit is checked between questions, and one send() may itself take 5 seconds, so the
        // whole wait can pass 10 seconds.
        while (timer.elapsed() < 10000) {
            if (send({"org.freedesktop.DBus.Properties.Get", "string:org.a11y.Status", "string:IsEnabled"})) {
                return true;
            }
            QThread::msleep(50);
        }
        return false;
    }

    // True means that the launcher accepted the call. Its reported state may change later, so
    // tests follow this with becomes().
    bool setEnabled(bool enabled)
    {
        return send({"org.freedesktop.DBus.Properties.Set", "string:org.a11y.Status", "string:IsEnabled",
                     enabled ? "variant:boolean:true" : "variant:boolean:false"});
    }

private:
    // Calls a method of the launcher through the dbus-send tool, so the setup does not depend on
    // the class under test. The first item of the list is the method, the rest are its typed
    // arguments.
    bool send(const QStringList& call) const
    {
        QProcess send;
        // --print-reply makes dbus-send wait for the answer, so an error reply shows in the exit
        // code; without it the tool would exit once the message is sent.
        send.start("dbus-send", QStringList{"--bus=" + m_address, "--print-reply", "--dest=org.a11y.Bus",
                                            "/org/a11y/bus"} + call);
        return send.waitForFinished(5000) && send.exitStatus() == QProcess::NormalExit && send.exitCode() == 0;
    }

    // Declared first, so it is destroyed last: the folder outlives both processes that write to
    // it.
    QTemporaryDir m_config;
    QProcessEnvironment m_environment;
    QProcess m_daemon;
    QProcess m_launcher;
    QString m_address;
};

// The launcher hears its own setting change asynchronously: wait for it to tell the new state.
bool becomes(const QString& address, bool enabled)
{
    QElapsedTimer timer;
    timer.start();
    // The state is read before the clock, so a state that is already right returns at once.
    while (AccessibilityBus::isEnabled(address) != enabled) {
        if (timer.elapsed() > 5000) {
            return false;
        }
        QThread::msleep(20);
    }
    return true;
}

// Stands in for the accessibility launcher on a private bus and answers only when the test says.
class HeldLauncher : public QDBusVirtualObject {
public:
    // The connection name is fixed, and Qt hands back an existing connection of the same name, so
    // two of these must not be alive together.
    explicit HeldLauncher(const QString& address)
        : m_bus(QDBusConnection::connectToBus(address, QStringLiteral("held-launcher")))
    {
        // The object comes before the service name: whoever sees the name on the bus can already
        // reach the object.
        m_registered = m_bus.registerVirtualObject(QStringLiteral("/org/a11y/bus"), this)
                       && m_bus.registerService(QStringLiteral("org.a11y.Bus"));
    }
    // Frees the connection name, so the next test's launcher connects to its own bus instead of
    // getting this finished one.
    ~HeldLauncher() override
    {
        m_bus.unregisterObject(QStringLiteral("/org/a11y/bus"));
        QDBusConnection::disconnectFromBus(QStringLiteral("held-launcher"));
    }

    bool registered() const { return m_registered; }
    bool asked() const { return !m_questions.isEmpty(); }
    void answer(bool enabled)
    {
        for (const QDBusMessage& question : std::as_const(m_questions)) {
            // A property read is answered with a D-Bus variant, hence the QDBusVariant around the
            // plain bool.
            m_bus.send(question.createReply(QVariant::fromValue(QDBusVariant(enabled))));
        }
        // Each question is answered once, and asked() turns false again, so a test can wait for
        // the next question.
        m_questions.clear();
    }

    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection&) override
    {
        // Without the delayed mark Qt would send a reply of its own. Returning true tells it that
        // the message is handled.
        message.setDelayedReply(true);
        m_questions << message;
        return true;
    }

private:
    QDBusConnection m_bus;
    QList<QDBusMessage> m_questions;
    bool m_registered = false;
};

// Runs the event loop while waiting: HeldLauncher gets its questions, and the callbacks their
// answers, on this thread, so a plain sleep would hold up both.
bool waitUntil(const std::function<bool()>& done)
{
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < 5000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    // Asked once more, so a condition met in the last round still counts as met.
    return done();
}

} // namespace

TEST(AccessibilityBusTest, AsksWithoutWaitingAndAnswersWhenTheLauncherDoes)
{
    PrivateSessionBus bus;
    ASSERT_FALSE(bus.address().isEmpty());
    HeldLauncher launcher(bus.address());
    ASSERT_TRUE(launcher.registered());
    QObject context;
    // Optional, to keep "no answer yet" apart from "answered false". EXPECT_FALSE(answered) below
    // checks that no answer came, not that it was false.
    std::optional<bool> answered;
    AccessibilityBus::askIsEnabled(bus.address(), &context, [&](bool enabled) { answered = enabled; });
    // A call that waited for the answer would have given up on the silent launcher by now.
    EXPECT_FALSE(answered);
    ASSERT_TRUE(waitUntil([&] { return launcher.asked(); }));
    EXPECT_FALSE(answered);
    launcher.answer(true);
    EXPECT_TRUE(waitUntil([&] { return answered.has_value(); }));
    EXPECT_EQ(answered, std::optional<bool>(true));
}

TEST(AccessibilityBusTest, AnAnswerForAContextThatIsGoneIsDropped)
{
    PrivateSessionBus bus;
    ASSERT_FALSE(bus.address().isEmpty());
    HeldLauncher launcher(bus.address());
    ASSERT_TRUE(launcher.registered());
    bool answered = false;
    auto context = std::make_unique<QObject>();
    AccessibilityBus::askIsEnabled(bus.address(), context.get(), [&](bool) { answered = true; });
    // The question must have reached the launcher before the context goes, or the test would not
    // cover an answer already on its way.
    ASSERT_TRUE(waitUntil([&] { return launcher.asked(); }));
    context.reset();
    launcher.answer(true);
    // A second question on a live context shows when the first answer would have arrived.
    QObject live;
    bool second = false;
    AccessibilityBus::askIsEnabled(bus.address(), &live, [&](bool) { second = true; });
    // This waits for the second question because answer() has emptied the list; otherwise the
    // first would satisfy it at once.
    ASSERT_TRUE(waitUntil([&] { return launcher.asked(); }));
    launcher.answer(false);
    ASSERT_TRUE(waitUntil([&] { return second; }));
    EXPECT_FALSE(answered);
}

TEST(AccessibilityBusTest, AskingWithoutABusAnswersNotEnabledLater)
{
    QObject context;
    std::optional<bool> answered;
    AccessibilityBus::askIsEnabled(QStringLiteral("unix:path=/nonexistent/kestrune-bus"), &context,
                                   [&](bool enabled) { answered = enabled; });
    // Even a failed connection must not call back from inside askIsEnabled: the caller gets its
    // answer later, from the event loop.
    EXPECT_FALSE(answered);
    EXPECT_TRUE(waitUntil([&] { return answered.has_value(); }));
    EXPECT_EQ(answered, std::optional<bool>(false));
}

TEST(AccessibilityBusTest, FollowsTheLaunchersEnabledState)
{
    PrivateSessionBus bus;
    ASSERT_FALSE(bus.address().isEmpty());
    EXPECT_FALSE(AccessibilityBus::isEnabled(bus.address())); // no launcher on the bus
    ASSERT_TRUE(bus.startLauncher());
    EXPECT_FALSE(AccessibilityBus::isEnabled(bus.address())); // off in fresh settings
    ASSERT_TRUE(bus.setEnabled(true));
    EXPECT_TRUE(becomes(bus.address(), true));
    // Switching off again shows that the state is followed both ways, not kept from the first
    // change.
    ASSERT_TRUE(bus.setEnabled(false));
    EXPECT_TRUE(becomes(bus.address(), false));
}

TEST(AccessibilityBusTest, WithoutABusItIsNotEnabled)
{
    EXPECT_FALSE(AccessibilityBus::isEnabled("unix:path=/nonexistent/kestrune-bus"));
}
