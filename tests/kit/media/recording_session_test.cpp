/*
 * Checks the recording session as a state machine, then the texts made from its times and the
 * default file name. A helper walks a new session to a wanted phase through the public moves, and
 * the tests start from there, so a broken early move shows up in many of them. The transition test
 * crosses each move with each phase and expects a refused move to leave the session as it was.
 */
#include "kit/media/RecordingName.h"
#include "kit/media/RecordingSession.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace KestruneKit {
namespace {

using Session = RecordingSession;
const QDateTime since(QDate(2026, 12, 15), QTime(9, 41, 7));
const QUrl movie = QUrl::fromLocalFile(QStringLiteral("/home/user/Desktop/Kestrune Recording.mov"));

// A session brought to a phase through the allowed moves.
Session sessionIn(const Session::Phase& phase)
{
    Session session;
    // The phases lie on one path, so each stage returns as soon as it is the one asked for;
    // everything after Recording is reached through stop().
    if (std::holds_alternative<Session::Idle>(phase)) {
        return session;
    }
    session.begin();
    if (std::holds_alternative<Session::Starting>(phase)) {
        return session;
    }
    session.markRecording(since);
    if (std::holds_alternative<Session::Recording>(phase)) {
        return session;
    }
    session.stop();
    if (std::holds_alternative<Session::Converting>(phase)) {
        session.progress(0.5);
    } else if (std::holds_alternative<Session::Finished>(phase)) {
        session.finish(movie);
    } else if (std::holds_alternative<Session::Failed>(phase)) {
        session.fail(QStringLiteral("the stream stopped"));
    } else if (std::holds_alternative<Session::Empty>(phase)) {
        session.finishEmpty();
    }
    // Only the kind of phase is compared, because the payload may differ: the list below holds an
    // empty Failed, while the session here carries a message.
    EXPECT_EQ(session.phase().index(), phase.index());
    return session;
}

// Keep this in the order of the variant's alternatives: the busy flags and the elapsed-time test
// pick phases by position.
const Session::Phase allPhases[] = {Session::Idle{},       Session::Starting{},     Session::Recording{since},
                                    Session::Stopping{},   Session::Converting{0.5}, Session::Finished{movie},
                                    Session::Failed{},     Session::Empty{}};

TEST(RecordingSessionTest, MovesOnlyAlongTheTable)
{
    using Move = bool (*)(Session&);
    struct Row {
        const char* name;
        Move move;
        // Searched as a set, so the order of the numbers has no meaning.
        std::vector<std::size_t> allowedFrom; // indices into Phase
        std::size_t to;
    };
    const Row rows[] = {
        {"begin", [](Session& s) { return s.begin(); }, {0}, 1},
        {"markRecording", [](Session& s) { return s.markRecording(since); }, {1}, 2},
        {"stop", [](Session& s) { return s.stop(); }, {2, 1}, 3},
        {"progress", [](Session& s) { return s.progress(0.7); }, {3, 4}, 4},
        {"finish", [](Session& s) { return s.finish(movie); }, {3, 4}, 5},
        {"finishEmpty", [](Session& s) { return s.finishEmpty(); }, {3}, 7},
        {"fail", [](Session& s) { return s.fail(QStringLiteral("x")); }, {2, 4, 1, 3}, 6},
    };
    for (const Row& row : rows) {
        for (const auto& phase : allPhases) {
            SCOPED_TRACE(std::string(row.name) + " from phase " + std::to_string(phase.index()));
            Session session = sessionIn(phase);
            // A refused move must change nothing, payload included, so the whole session is
            // compared with this copy and not just its phase index.
            const Session before = session;
            const bool allowed = std::ranges::find(row.allowedFrom, phase.index()) != row.allowedFrom.end();
            EXPECT_EQ(row.move(session), allowed);
            if (allowed) {
                EXPECT_EQ(session.phase().index(), row.to);
            } else {
                EXPECT_EQ(session, before);
            }
        }
    }
}

TEST(RecordingSessionTest, IsBusyWhileSomethingRuns)
{
    const bool busy[] = {false, true, true, true, true, false, false, false};
    for (std::size_t i = 0; i < std::size(allPhases); ++i) {
        EXPECT_EQ(sessionIn(allPhases[i]).isBusy(), busy[i]) << i;
    }
}

TEST(RecordingSessionTest, ProgressNeverGoesDown)
{
    Session session = sessionIn(Session::Stopping{});
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Step {
        double given, fraction;
    };
    // The steps share one session, so each expectation builds on the last: 0.3 survives 0.2 and
    // NaN, 1.7 is capped at 1.0, and -1 cannot lower that. The move still returns true when the
    // fraction stays put.
    const Step steps[] = {{0.3, 0.3}, {0.2, 0.3}, {nan, 0.3}, {1.7, 1.0}, {-1, 1.0}};
    for (const Step& step : steps) {
        EXPECT_TRUE(session.progress(step.given));
        EXPECT_EQ(std::get<Session::Converting>(session.phase()).fraction, step.fraction) << step.given;
    }
    // With no earlier fraction to hold on to, NaN and negative values start the conversion at 0.
    Session fromNan = sessionIn(Session::Stopping{});
    EXPECT_TRUE(fromNan.progress(nan));
    EXPECT_EQ(fromNan.phase(), Session::Phase(Session::Converting{0}));
    Session fromNegative = sessionIn(Session::Stopping{});
    EXPECT_TRUE(fromNegative.progress(-1));
    EXPECT_EQ(fromNegative.phase(), Session::Phase(Session::Converting{0}));
}

TEST(RecordingSessionTest, ElapsedText)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    // Seconds are cut, not rounded (59.9 gives 00:59), and 754.2 is 12 * 60 + 34. The text stops
    // at 99:59, which is 5999 seconds; negative values and NaN read as zero.
    const std::pair<double, const char*> cases[] = {
        {59.9, "00:59"}, {60, "01:00"}, {5999, "99:59"}, {10000, "99:59"}, {-3, "00:00"},
        {nan, "00:00"},  {infinity, "99:59"}, {-infinity, "00:00"}, {0, "00:00"}, {754.2, "12:34"},
    };
    for (const auto& [seconds, text] : cases) {
        EXPECT_EQ(Session::elapsedText(seconds), QString::fromLatin1(text)) << seconds;
    }
    EXPECT_EQ(sessionIn(Session::Recording{since}).elapsedText(since.addMSecs(61500)), QStringLiteral("01:01"));
    // Stopping and Converting were reached through a recording begun at the same moment, yet they
    // show zero: elapsed time counts only while recording.
    for (const auto& phase : {allPhases[0], allPhases[3], allPhases[4]}) {
        EXPECT_EQ(sessionIn(phase).elapsedText(since.addSecs(30)), QStringLiteral("00:00"));
    }
}

TEST(RecordingNameTest, RendersRecordingsFromTheTemplate)
{
    EXPECT_EQ(RecordingName::fileExtension, QStringLiteral("mov"));
    EXPECT_EQ(RecordingName::fileName(since), QStringLiteral("Kestrune Recording 2026-12-15 09.41.07"));
    // The date is passed but appears only if the template asks for it.
    EXPECT_EQ(RecordingName::fileName(QStringLiteral("{app} {kind} {width}x{height}"), since, QStringLiteral("Files"), 1280, 720),
              QStringLiteral("Files Recording 1280x720"));
    // An empty rendering falls back to the default template.
    EXPECT_EQ(RecordingName::fileName(QStringLiteral("   "), since, std::nullopt, 0, 0),
              QStringLiteral("Kestrune Recording 2026-12-15 09.41.07"));
}

} // namespace
} // namespace KestruneKit
