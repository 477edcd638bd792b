// Display identities from EDID blocks.
#include "platform/x11/DisplayUuid.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

using KestrunePlatform::displayUuidFromEdid;

namespace {

// A minimal 128-byte EDID base block: the fixed header, a maker byte and a serial byte, with the
// rest zero. Blocks for different serials differ only in byte 12.
QByteArray edid(char serial)
{
    QByteArray block(128, '\0');
    const char header[8] = {'\x00', '\xff', '\xff', '\xff', '\xff', '\xff', '\xff', '\x00'};
    // The length is given because the header begins with a zero byte, which would end a C string
    // at once.
    block.replace(0, 8, QByteArray(header, 8));
    block[8] = '\x10'; // maker
    block[12] = serial;
    return block;
}

} // namespace

TEST(DisplayUuidTest, IsAStableUpperCaseUuidOfTheBaseBlock)
{
    const auto uuid = displayUuidFromEdid(edid(1));
    ASSERT_TRUE(uuid);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9A-F]{8}-[0-9A-F]{4}-5[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$"))
                    .match(*uuid)
                    .hasMatch())
        << uuid->toStdString();
    EXPECT_EQ(displayUuidFromEdid(edid(1)), uuid);
    EXPECT_NE(displayUuidFromEdid(edid(2)), uuid);
    // Extension blocks, read whole or in part, do not change the identity.
    EXPECT_EQ(displayUuidFromEdid(edid(1) + QByteArray(40, '\x7f')), uuid);
}

TEST(DisplayUuidTest, NoneWithoutACompleteEdid)
{
    EXPECT_FALSE(displayUuidFromEdid({}));
    // One byte short of the base block, with the header intact.
    EXPECT_FALSE(displayUuidFromEdid(edid(1).left(127)));
    QByteArray wrongHeader = edid(1);
    // The length stays 128 here, so only the header can cause the refusal.
    wrongHeader[1] = '\0';
    EXPECT_FALSE(displayUuidFromEdid(wrongHeader));
}
