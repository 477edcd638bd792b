// The web-content reader and the escalation ledger against real toolkits over a private session
// bus with the real accessibility launcher: a WebKitGTK page, a GTK text that shows itself as a web
// document, the session's accessibility switch on the launcher, and the quit path's restore when
// SIGTERM arrives in the middle of a capture.
#include "app/scrolling/ChromiumEscalationLedger.h"
#include "app/scrolling/ChromiumScrollSession.h"
#include "app/scrolling/DocumentGeometrySession.h"
#include "app/scrolling/EventScrollDriver.h"
#include "app/scrolling/ScrollBarAccess.h"
#include "app/scrolling/ScrollBarPositionProbe.h"
#include "app/scrolling/ScrollProbeSession.h"
#include "app/shell/AppDelegate.h"
#include "app/shell/ShellSeams.h"
#include "app/shell/TerminationSignals.h"
#include "platform/accessibility/AccessibilityBus.h"
#include "platform/log/SystemLog.h"
#include "tests/app/scrolling/ScrollX11Suite.h"
#include "tests/support/AccessibilitySession.h"
#include "tests/support/TestWindow.h"

#include <gtest/gtest.h>

#include <csignal>
#include <vector>

using namespace Kestrune;
using KestruneKit::ScrollDirection;
using KestruneKit::ScrollTravelExtremity;
namespace Ledger = ChromiumEscalationLedger;
namespace Bus = KestrunePlatform::AccessibilityBus;

namespace {

const QString isEnabled = QStringLiteral("IsEnabled");
const QString screenReader = QStringLiteral("ScreenReaderEnabled");
const QString boundLine = QStringLiteral(
    "Kestrune capture: chromium probe bound (web content, no bar to read; document geometry route)");
const QString markerLine = QStringLiteral("Kestrune capture: chromium probe reads whole-document marker bounds");
const QString restoredLine =
    QStringLiteral("Kestrune capture: chromium probe restored the target's accessibility attributes");

// The launcher's switch on the test's bus, counting what the ledger writes to it.
class CountingSwitch final : public Ledger::AccessibilitySwitch {
public:
    explicit CountingSwitch(std::shared_ptr<Ledger::AccessibilitySwitch> desktop)
        : m_desktop(std::move(desktop))
    {
    }
    bool screenReaderRunning() override { return m_desktop->screenReaderRunning(); }
    std::optional<bool> enabled() override { return m_desktop->enabled(); }
    void setEnabled(bool on) override
    {
        writes.push_back(on);
        m_desktop->setEnabled(on);
    }
    std::vector<bool> writes;

private:
    std::shared_ptr<Ledger::AccessibilitySwitch> m_desktop;
};

struct Helper {
    QProcess* process = nullptr;
    quint32 id = 0;
    QRectF frame;
    double document = 0;
    double viewport = 0;
    QString sizes; // the helper's line that gave the two heights

    qint32 pid() const { return static_cast<qint32>(process->processId()); }
    // One command to the helper and its one-line answer.
    QString ask(const QByteArray& command) const
    {
        process->write(command + '\n');
        process->waitForBytesWritten(5000);
        return line();
    }
    // The helper's next line, waited for up to ten seconds.
    QString line() const
    {
        QElapsedTimer timer;
        timer.start();
        while (!process->canReadLine() && timer.elapsed() < 10000) {
            process->waitForReadyRead(100);
        }
        return QString::fromUtf8(process->readLine()).trimmed();
    }
};

class WebContentX11Test : public KestruneTest::ScrollX11Suite {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(session->isValid());
        ASSERT_EQ(Bus::status(isEnabled, address()), false);
        accessibility = std::make_shared<CountingSwitch>(Ledger::desktopSwitch(address()));
        previous = Ledger::useSwitch(accessibility);
    }
    void TearDown() override
    {
        Ledger::restoreAll();
        Ledger::useSwitch(previous);
        Bus::setStatus(screenReader, false, address());
        Bus::setStatus(isEnabled, false, address());
    }

    static QString address() { return session->sessionAddress(); }

    // Starts a helper program of tests/support and waits for its window in the window manager's list.
    static Helper start(const QString& script, const QStringList& arguments, bool sized = true)
    {
        Helper w;
        w.process = session->startHelper(QStringLiteral("/usr/bin/python3"),
                                         QStringList{qEnvironmentVariable("KESTRUNE_SOURCE_DIR")
                                                     + QStringLiteral("/tests/support/") + script}
                                             + arguments,
                                         &w.id);
        if (!w.process) {
            return w;
        }
        if (sized) {
            w.sizes = w.line();
            const QStringList words = w.sizes.split(' ');
            w.document = words.value(1).toDouble();
            w.viewport = words.value(3).toDouble();
        }
        w.frame = listedFrame(w.id);
        return w;
    }

    // A GTK text of 150 short rows that shows itself as a web document.
    static Helper startWebText()
    {
        return start(QStringLiteral("a11y-gtk-text-window.py"),
                     {QStringLiteral("--web"), QStringLiteral("--rows"), QStringLiteral("150"),
                      QStringLiteral("--frame"), QStringLiteral("300,100,720,700")});
    }

    static bool registered(qint64 pid)
    {
        const auto timeout = KestrunePlatform::AccessibilityReader::Timeout(2000);
        const auto apps = reader->applications(timeout);
        for (const auto& app : apps ? *apps : QList<KestrunePlatform::AccessibleElement>{}) {
            if (reader->processID(app.bus, timeout) == pid) {
                return true;
            }
        }
        return false;
    }

    static std::unique_ptr<EventScrollDriver> driverFor(const Helper& w)
    {
        return ScrollX11Suite::driverFor(w.frame, w.pid(), reader);
    }

    // The probe session a capture would make, its readers on the test's bus.
    struct Probe {
        explicit Probe(const Helper& w)
            : bar(std::make_shared<ScrollBarPositionProbe::Reader>(w.pid(), w.frame, reader))
            , session(w.pid(), [bar = bar] { return bar->read(); }, w.frame,
                      ScrollProbeSession::Backends{
                          [this](qint32 pid, QRectF frame) {
                              web = std::make_shared<ChromiumScrollSession>(pid, frame, reader);
                              return web;
                          },
                          [](qint32 pid, QRectF frame) {
                              return std::make_shared<DocumentGeometrySession>(pid, frame, reader);
                          }})
        {
        }
        // A reading taken once the page has come to rest: a reading that sees it still moving
        // says nothing, so ask again.
        std::optional<KestruneKit::ScrollPositionSample> settled()
        {
            for (int attempt = 0; attempt < 4; ++attempt) {
                if (const auto sample = session.read()) {
                    return sample;
                }
            }
            return std::nullopt;
        }
        std::shared_ptr<ScrollBarPositionProbe::Reader> bar;
        std::shared_ptr<ChromiumScrollSession> web;
        ScrollProbeSession session;
    };

    std::shared_ptr<CountingSwitch> accessibility;
    std::shared_ptr<Ledger::AccessibilitySwitch> previous;
};

// "offset <y> max <largest y>" from the WebKit helper.
std::pair<double, double> offsetOf(const QString& answer)
{
    const QStringList words = answer.split(' ');
    return {words.value(1).toDouble(), words.value(3).toDouble()};
}

} // namespace

// WebKitGTK shows its page as a document as tall as the page inside a scroll pane, and gives the
// document no text of its own: the page is web content, seen through the pane, placed by its
// topmost and bottommost text.
TEST_F(WebContentX11Test, AWebKitPageIsReadByItsTextAnchors)
{
    const Helper w = start(QStringLiteral("a11y-webkit-window.py"),
                           {QStringLiteral("--frame"), QStringLiteral("300,100,720,700")});
    ASSERT_TRUE(w.process);
    ASSERT_FALSE(w.frame.isEmpty());
    ASSERT_GT(w.document, 2 * w.viewport) << w.sizes.toStdString();
    ASSERT_TRUE(KestruneTest::applicationOf(*reader, w.pid()));
    KestrunePlatform::SystemLog::Capture log;
    Probe probe(w);
    const auto top = probe.settled();
    ASSERT_TRUE(probe.web);
    EXPECT_TRUE(probe.web->classified());
    EXPECT_EQ(probe.session.chromium(), probe.web);
    ASSERT_TRUE(top) << log.lines().join('\n').toStdString();
    EXPECT_EQ(top->source, probe.session.chromiumSource());
    EXPECT_EQ(top->extremity, ScrollTravelExtremity::start);
    EXPECT_NEAR(top->value, 0, 0.01);
    EXPECT_NEAR(*top->viewportPoints, w.viewport, 1);
    EXPECT_FALSE(probe.web->usesMarkerRoute());
    EXPECT_EQ(log.lines().count(boundLine), 1);
    EXPECT_EQ(Bus::status(isEnabled, address()), true);

    auto driver = driverFor(w);
    driver->activateTarget();
    for (int step = 1; step <= 3; ++step) {
        driver->scroll(400, ScrollDirection::down, {});
        const auto sample = probe.settled();
        const auto [offset, max] = offsetOf(w.ask("where"));
        ASSERT_GT(max, 0);
        ASSERT_GT(offset, 0) << "step " << step;
        ASSERT_TRUE(sample) << "step " << step;
        EXPECT_EQ(sample->source, probe.session.chromiumSource());
        EXPECT_NEAR(sample->value, offset / max, 0.01) << "step " << step << " at " << offset;
        EXPECT_EQ(sample->extremity, ScrollTravelExtremity::interior);
    }
    // On to the bottom of the page.
    for (int step = 0; step < 30; ++step) {
        const auto [at, last] = offsetOf(w.ask("where"));
        if (at >= last) {
            break;
        }
        driver->scroll(400, ScrollDirection::down, {});
    }
    const auto [offset, max] = offsetOf(w.ask("where"));
    ASSERT_EQ(offset, max);
    const auto end = probe.settled();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->extremity, ScrollTravelExtremity::end);
    EXPECT_NEAR(end->value, 1, 0.01);

    // The capture ends: the switch goes back off.
    probe.web->finish();
    EXPECT_FALSE(probe.web->isDead()); // waits for the queued finish
    EXPECT_EQ(Bus::status(isEnabled, address()), false);
    EXPECT_EQ(accessibility->writes, (std::vector<bool>{true, false}));
    EXPECT_EQ(log.lines().count(restoredLine), 1);
    w.process->kill();
    w.process->waitForFinished(5000);
}

// A document whose own text spans the whole page, the way browsers that draw their own page show
// it, takes the marker route within the first reading.
TEST_F(WebContentX11Test, AWebDocumentWithTextOfItsOwnIsReadByItsWholeText)
{
    const Helper w = startWebText();
    ASSERT_TRUE(w.process);
    ASSERT_FALSE(w.frame.isEmpty());
    ASSERT_GT(w.document, 2 * w.viewport);
    ASSERT_TRUE(KestruneTest::applicationOf(*reader, w.pid()));
    KestrunePlatform::SystemLog::Capture log;
    Probe probe(w);
    const auto top = probe.session.read();
    ASSERT_TRUE(probe.web);
    EXPECT_TRUE(probe.web->classified());
    EXPECT_TRUE(probe.web->usesMarkerRoute());
    EXPECT_EQ(log.lines().count(markerLine), 1);
    ASSERT_TRUE(top) << log.lines().join('\n').toStdString();
    EXPECT_EQ(top->source, probe.session.chromiumSource());
    EXPECT_EQ(top->extremity, ScrollTravelExtremity::start);
    EXPECT_NEAR(top->value, 0, 0.01);

    // Where the text stands, read apart from the reader: its first character against the view.
    const auto document = AXRead::scrollArea(*reader, w.pid(), w.frame.center(), nullptr, ScrollBarAccess::isScrollArea);
    ASSERT_TRUE(document);
    const auto view = AXRead::frame(*reader, *document, nullptr);
    ASSERT_TRUE(view);
    const auto offset = [&] {
        const auto first = AXRead::bounds(*reader, *document, 0, 1, nullptr);
        return first ? view->top() - first->top() : -1;
    };
    auto driver = driverFor(w);
    driver->activateTarget();
    driver->scroll(400, ScrollDirection::down, {});
    const auto middle = probe.settled();
    ASSERT_TRUE(middle);
    EXPECT_GT(offset(), 0);
    EXPECT_NEAR(middle->value, offset() / (w.document - w.viewport), 0.01);
    EXPECT_EQ(middle->extremity, ScrollTravelExtremity::interior);

    std::optional<KestruneKit::ScrollPositionSample> last;
    for (int step = 0; step < 20 && !(last && last->extremity == ScrollTravelExtremity::end); ++step) {
        driver->scroll(400, ScrollDirection::down, {});
        last = probe.settled();
    }
    ASSERT_TRUE(last);
    EXPECT_EQ(last->extremity, ScrollTravelExtremity::end);
    EXPECT_NEAR(last->value, 1, 0.01);
    EXPECT_NEAR(offset(), w.document - w.viewport, 2);
    probe.web->finish();
    EXPECT_FALSE(probe.web->isDead());
    EXPECT_EQ(Bus::status(isEnabled, address()), false);
    w.process->kill();
    w.process->waitForFinished(5000);
}

// With the switch off, an application that follows it joins the bus once the ledger turns it on;
// the switch stays on while any lease is held and goes off with the last, and a screen reader
// keeps the ledger's hands off it.
TEST_F(WebContentX11Test, TheLedgerTurnsTheSessionSwitchOnAndBackOff)
{
    // GTK 3 joins the bus whatever the switch says; the stand-in joins only once it is on.
    const Helper gtk = start(QStringLiteral("a11y-gtk-window.py"), {}, false);
    const Helper follower = start(QStringLiteral("a11y-gtk-switch-window.py"), {}, false);
    ASSERT_TRUE(gtk.process);
    ASSERT_TRUE(follower.process);
    const auto application = KestruneTest::applicationOf(*reader, gtk.pid());
    ASSERT_TRUE(application);
    EXPECT_FALSE(registered(follower.pid()));
    KestrunePlatform::SystemLog::Capture log;

    AXRead::Tally tally;
    EXPECT_EQ(Ledger::acquire(gtk.pid(), *application, &tally), Ledger::Lease::granted(true));
    EXPECT_TRUE(tally.failures().isEmpty());
    EXPECT_EQ(Bus::status(isEnabled, address()), true);
    EXPECT_TRUE(KestruneTest::applicationOf(*reader, follower.pid()));

    EXPECT_EQ(Ledger::acquire(gtk.pid(), *application, &tally), Ledger::Lease::granted(true));
    Ledger::release(gtk.pid(), *application);
    EXPECT_EQ(Bus::status(isEnabled, address()), true);
    EXPECT_FALSE(log.contains(restoredLine));
    Ledger::release(gtk.pid(), *application);
    EXPECT_EQ(Bus::status(isEnabled, address()), false);
    EXPECT_EQ(log.lines().count(restoredLine), 1);
    EXPECT_EQ(accessibility->writes, (std::vector<bool>{true, false}));

    // A screen reader running: nothing granted, nothing written.
    ASSERT_TRUE(Bus::setStatus(screenReader, true, address()));
    EXPECT_EQ(Ledger::acquire(gtk.pid(), *application, &tally), Ledger::Lease::none());
    EXPECT_FALSE(Ledger::entry(gtk.pid()));
    EXPECT_EQ(accessibility->writes.size(), 2U);
    for (const Helper& h : {gtk, follower}) {
        h.process->kill();
        h.process->waitForFinished(5000);
    }
}

// Quitting in the middle of a capture gives the escalation back: SIGTERM reaches the shell's quit
// path, which turns the switch the capture had turned on back off; the capture's own release
// afterwards writes nothing more.
TEST_F(WebContentX11Test, SigtermInTheMiddleOfACaptureTurnsTheSwitchBackOff)
{
    const Helper w = startWebText();
    ASSERT_TRUE(w.process);
    ASSERT_TRUE(KestruneTest::applicationOf(*reader, w.pid()));
    KestrunePlatform::SystemLog::Capture log;
    Probe probe(w);
    ASSERT_TRUE(probe.session.read());
    ASSERT_TRUE(probe.web);
    ASSERT_EQ(Bus::status(isEnabled, address()), true);

    // Nothing else is pending at this quit; the process-wide export admission stays open.
    const ShellSeams saved = shellSeams();
    shellSeams().exports.closeAdmission = [] { return 0; };
    int terminations = 0;
    AppDelegate delegate(AppDelegate::QuitClock::steady(), [&] { ++terminations; });
    TerminationSignals terminationSignals;
    ASSERT_TRUE(terminationSignals.installed());
    QObject::connect(&terminationSignals, &TerminationSignals::terminationRequested, &delegate,
                     [&delegate] { delegate.requestTermination(); });
    ::kill(::getpid(), SIGTERM);
    const bool terminated = KestruneTest::waitUntil([&] { return terminations > 0; });
    shellSeams() = saved;
    ASSERT_TRUE(terminated);
    EXPECT_EQ(Bus::status(isEnabled, address()), false);
    EXPECT_EQ(log.lines().count(restoredLine), 1);
    EXPECT_FALSE(Ledger::entry(w.pid()));

    // The capture ends after the quit began.
    probe.web->finish();
    EXPECT_FALSE(probe.web->isDead()); // waits for the queued finish
    EXPECT_EQ(accessibility->writes, (std::vector<bool>{true, false}));
    EXPECT_EQ(log.lines().count(restoredLine), 1);
    w.process->kill();
    w.process->waitForFinished(5000);
}
