#include "kit/detection/Finding.h"

#include <gtest/gtest.h>

namespace KestruneKit {

TEST(FindingTypeTest, RawValuesAreExactAndOrdered)
{
    const auto cases = allCases<FindingType>();
    const std::array<FindingType, 6> expected{FindingType::email,  FindingType::phone, FindingType::creditCard,
                                              FindingType::apiKey, FindingType::face,  FindingType::barcode};
    EXPECT_EQ(cases, expected);
    EXPECT_EQ(fromRawValue<FindingType>(u"creditCard"), FindingType::creditCard);
    EXPECT_EQ(fromRawValue<FindingType>(u"Email"), std::nullopt);
    EXPECT_EQ(fromRawValue<FindingType>(u"creditcard"), std::nullopt);
    EXPECT_EQ(rawValue(FindingType::apiKey), QStringLiteral("apiKey"));
}

TEST(FindingTest, EqualityCoversEveryField)
{
    const Finding base{FindingType::barcode, QRectF(0.1, 0.2, 0.3, 0.4), 0.5, QStringLiteral("QR code"),
                       QString()};
    Finding same = base;
    EXPECT_EQ(base, same);

    Finding otherConfidence = base;
    otherConfidence.confidence = 0.5000001;
    EXPECT_NE(base, otherConfidence);

    Finding noPayload = base;
    noPayload.rawPayload = std::nullopt; // absent differs from empty
    EXPECT_NE(base, noPayload);

    Finding otherBox = base;
    otherBox.boundingBox.setWidth(0.31);
    EXPECT_NE(base, otherBox);

    Finding otherKind = base;
    otherKind.type = FindingType::face;
    EXPECT_NE(base, otherKind);

    Finding withRoom = base;
    withRoom.room = QRectF(0, 0, 1, 1);
    EXPECT_NE(base, withRoom);
}

} // namespace KestruneKit
