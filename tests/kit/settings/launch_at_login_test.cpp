/*
 * Checks how an autostart status, given alone or after the user asked for a change, becomes a row:
 * a switch position and an optional note. One test runs a table of both wishes against five
 * statuses, and another passes the same statuses without a wish. The remaining tests cover what
 * those comparisons rest on, the equality of rows, and the order and wording of the notes.
 */
#include "kit/settings/LaunchAtLogin.h"

#include <gtest/gtest.h>

using namespace KestruneKit;
using S = AutostartStatus;

namespace {

struct AskedCase {
    bool wish;
    AutostartStatus status;
    bool isOn;
    std::optional<QString> note;
};

TEST(LaunchAtLoginTest, RowAfterAskingCoversEveryWishAndStatus)
{
    // The switch position follows the status, not the wish: {true, notFound} stays off and {false,
    // enabled} stays on, each with a note on the unmet wish.
    const std::vector<AskedCase> cases{
        {true, S::notRegistered, false, LaunchAtLogin::notAddedNote},
        {true, S::enabled, true, std::nullopt},
        {true, S::requiresApproval, false, LaunchAtLogin::approvalNote},
        {true, S::notFound, false, LaunchAtLogin::notAddedNote},
        {true, S::unrecognized, false, LaunchAtLogin::unrecognizedNote},
        {false, S::notRegistered, false, std::nullopt},
        {false, S::enabled, true, LaunchAtLogin::keptNote},
        {false, S::requiresApproval, false, std::nullopt},
        {false, S::notFound, false, std::nullopt},
        {false, S::unrecognized, false, LaunchAtLogin::unrecognizedNote},
    };
    // Two wishes times five statuses. A new status needs two more rows and a new count here.
    ASSERT_EQ(cases.size(), 10u);
    for (const auto& c : cases) {
        const LaunchAtLoginRow expected{c.isOn, c.note};
        EXPECT_EQ(LaunchAtLogin::row(c.wish, c.status), expected)
            << "wish " << c.wish << " status " << static_cast<int>(c.status);
    }
}

TEST(LaunchAtLoginTest, RowForAStatusAlone)
{
    // With no wish there is nothing to have failed, so notRegistered, enabled and notFound carry
    // no note here.
    EXPECT_EQ(LaunchAtLogin::row(S::notRegistered), (LaunchAtLoginRow{false, std::nullopt}));
    EXPECT_EQ(LaunchAtLogin::row(S::enabled), (LaunchAtLoginRow{true, std::nullopt}));
    EXPECT_EQ(LaunchAtLogin::row(S::requiresApproval), (LaunchAtLoginRow{false, LaunchAtLogin::approvalNote}));
    EXPECT_EQ(LaunchAtLogin::row(S::notFound), (LaunchAtLoginRow{false, std::nullopt}));
    EXPECT_EQ(LaunchAtLogin::row(S::unrecognized), (LaunchAtLoginRow{false, LaunchAtLogin::unrecognizedNote}));
}

TEST(LaunchAtLoginTest, AnEmptyNoteDiffersFromNoNote)
{
    // If these compared equal, the tables above could not tell a missing note from a blank one.
    EXPECT_NE((LaunchAtLoginRow{false, std::nullopt}), (LaunchAtLoginRow{false, QString()}));
    EXPECT_EQ((LaunchAtLoginRow{false, QString()}), (LaunchAtLoginRow{false, QString()}));
}

TEST(LaunchAtLoginTest, NotesComeInOrderAndNameTheDesktopsTool)
{
    // Stops the test before the fixed indexes below could run past the end.
    ASSERT_EQ(LaunchAtLogin::notes().size(), 4);
    EXPECT_EQ(LaunchAtLogin::notes()[0], LaunchAtLogin::approvalNote);
    EXPECT_EQ(LaunchAtLogin::notes()[3], LaunchAtLogin::unrecognizedNote);
    for (const QString& note : LaunchAtLogin::notes()) {
        EXPECT_TRUE(note.contains(QStringLiteral("Startup Applications"))) << note.toStdString();
        EXPECT_TRUE(note.contains(QStringLiteral("autostart entry"))) << note.toStdString();
        // The match is case-sensitive: "Approve" is barred, "approve" would pass.
        for (const QString& word : {QStringLiteral("macOS"), QStringLiteral("login item"), QStringLiteral("Login Items"),
                                    QStringLiteral("holding"), QStringLiteral("Approve")}) {
            EXPECT_FALSE(note.contains(word)) << note.toStdString();
        }
    }
}

} // namespace
