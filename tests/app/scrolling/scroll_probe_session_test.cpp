// The probe session's routing between the bar, web content and document geometry, over readers
// of the test's own making.
#include "app/scrolling/ScrollProbeSession.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>

using namespace Kestrune;
using KestruneKit::ScrollPositionSample;
using KestruneKit::ScrollSampleSource;

namespace {

using Answers = std::deque<std::optional<ScrollPositionSample>>;

// The source is left at its default, so a source found on a result must have been set by the
// session.
ScrollPositionSample at(double value)
{
    ScrollPositionSample s;
    s.value = value;
    return s;
}

// Answers its queued readings in order, none once they run out.
std::optional<ScrollPositionSample> next(Answers& answers, int& asked)
{
    // Counted before the queue is looked at, so a test can tell a reader that was asked and had
    // nothing from one that was never asked.
    asked += 1;
    if (answers.empty()) {
        return std::nullopt;
    }
    auto a = answers.front();
    answers.pop_front();
    return a;
}

// isWeb decides whether the session keeps this backend after its first reading or finishes it, and
// finishes records the giving back.
struct FakeWeb final : WebContentBackend {
    std::optional<ScrollPositionSample> read() override { return next(answers, reads); }
    bool classified() const override { return isWeb; }
    void finish() override { finishes += 1; }
    Answers answers;
    bool isWeb = false;
    int reads = 0;
    int finishes = 0;
};

// bound is switched by the test, since it changes the routing: an unbound document is asked after
// the bar, a bound one instead of it.
struct FakeDocument final : DocumentBackend {
    std::optional<ScrollPositionSample> read() override { return next(answers, reads); }
    bool isBound() const override { return bound; }
    Answers answers;
    bool bound = false;
    int reads = 0;
};

// The callbacks given to the session capture this object's address, so a Routing has to stay where
// it was built and must not be copied or moved.
struct Routing {
    Routing()
        : session(std::make_shared<ScrollProbeSession>(
              77, [this] { return next(bar, barReads); }, QRectF(0, 0, 800, 600),
              ScrollProbeSession::Backends{[this](qint32 pid, QRectF) {
                                               EXPECT_EQ(pid, 77);
                                               websMade += 1;
                                               return web;
                                           },
                                           [this](qint32, QRectF) {
                                               documentsMade += 1;
                                               return document;
                                           }}))
    {
    }

    Answers bar;
    int barReads = 0;
    std::shared_ptr<FakeWeb> web = std::make_shared<FakeWeb>();
    std::shared_ptr<FakeDocument> document = std::make_shared<FakeDocument>();
    // The session makes its backends only when it needs them, so these counts show whether a route
    // was tried at all.
    int websMade = 0;
    int documentsMade = 0;
    // Declared last and so destroyed first, while the queues and fakes that its callbacks use
    // still exist.
    std::shared_ptr<ScrollProbeSession> session;
};

quint64 id(const ScrollSampleSource& source)
{
    // 0 stands for a source without an identifier; it cannot be mistaken for a real one, as those
    // start at 1.
    return source.backendIdentifier().value_or(0);
}

} // namespace

TEST(ScrollProbeSessionTest, IdentitiesComeFromOneCounterInOrder)
{
    Routing first;
    Routing second;
    const quint64 bar = id(first.session->barSource());
    // Sessions made earlier in the same process have already advanced the counter, so only a lower
    // bound and the distances between identities can be checked.
    EXPECT_GE(bar, 1U);
    EXPECT_EQ(id(first.session->documentSource()), bar + 1);
    EXPECT_EQ(id(first.session->chromiumSource()), bar + 2);
    EXPECT_EQ(id(second.session->barSource()), bar + 3);
    EXPECT_EQ(id(second.session->documentSource()), bar + 4);
    EXPECT_EQ(id(second.session->chromiumSource()), bar + 5);
}

TEST(ScrollProbeSessionTest, ABarThatAlwaysAnswersIsTheOnlyReader)
{
    Routing r;
    r.bar = {at(0.1), at(0.2), at(0.3)};
    for (const double v : {0.1, 0.2, 0.3}) {
        const auto s = r.session->read();
        ASSERT_TRUE(s);
        EXPECT_EQ(s->value, v);
        EXPECT_EQ(s->source, r.session->barSource());
    }
    EXPECT_EQ(r.websMade + r.documentsMade, 0);
}

TEST(ScrollProbeSessionTest, NotWebContentMovesToDocumentGeometryForGood)
{
    Routing r;
    // The bar's queue is empty, so this reading passes through all three: the bar has none, the
    // web backend is made, turns out not to be web content and is finished, and the document
    // answers.
    r.document->answers = {at(0.5)};
    const auto first = r.session->read();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->value, 0.5);
    EXPECT_EQ(first->source, r.session->documentSource());
    EXPECT_EQ(r.web->reads, 1);
    EXPECT_EQ(r.web->finishes, 1);
    EXPECT_FALSE(r.session->chromium());
    EXPECT_EQ(r.session->documentGeometry(), r.document);

    // Unbound: the bar first, the document only when the bar says nothing.
    r.bar = {at(0.6)};
    const auto fromBar = r.session->read();
    ASSERT_TRUE(fromBar);
    EXPECT_EQ(fromBar->source, r.session->barSource());
    EXPECT_EQ(r.document->reads, 1);
    r.document->answers = {at(0.7)};
    EXPECT_EQ(r.session->read()->source, r.session->documentSource());
    // One bar reading for each of the three session readings so far, as an unbound document does
    // not replace the bar.
    EXPECT_EQ(r.barReads, 3);

    // Bound: the document instead of the bar, and none stays none.
    r.document->bound = true;
    r.bar = {at(0.9)};
    // The document's queue is empty by now while the bar has 0.9 waiting. None proves that a bound
    // document's silence does not fall back to the bar.
    EXPECT_FALSE(r.session->read());
    EXPECT_EQ(r.barReads, 3);
    EXPECT_EQ(r.websMade, 1);
    EXPECT_EQ(r.documentsMade, 1);
}

TEST(ScrollProbeSessionTest, WebContentIsKeptEvenWhenItSaysNothing)
{
    Routing r;
    r.web->isWeb = true;
    r.web->answers = {at(0.25)};
    const auto first = r.session->read();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->source, r.session->chromiumSource());
    EXPECT_EQ(r.session->chromium(), r.web);
    // These answers must stay unread: once content is known to be web content, the bar is not
    // asked again.
    r.bar = {at(0.9), at(0.9)};
    EXPECT_FALSE(r.session->read());
    EXPECT_FALSE(r.session->read());
    EXPECT_EQ(r.barReads, 1);
    EXPECT_EQ(r.web->reads, 3);
    EXPECT_EQ(r.web->finishes, 0); // the capture gives it back when its run ends
    EXPECT_EQ(r.documentsMade, 0);
}

TEST(ScrollProbeSessionTest, ThePositionProbeReadsNoneOnceTheSessionIsGone)
{
    Routing r;
    r.bar = {at(0.4), at(0.4)};
    const auto probe = ScrollProbeSession::positionProbe(r.session);
    ASSERT_TRUE(probe());
    // This drops the owner the test holds. If the probe kept the session alive, it would still
    // return the second queued answer and the bar would count two readings.
    r.session.reset();
    EXPECT_FALSE(probe());
    EXPECT_EQ(r.barReads, 1);
}
