// The permission steps' status plates, as assistive technology reads them: static text named by
// what the plate says, never an unnamed container.
#include "app/common/StatusPlateView.h"
#include "app/settings/OnboardingView.h"
#include "tests/app/common/PreferencesFixture.h"

#include <QAccessible>

using namespace Kestrune;

namespace {

class OnboardingStatusTextTest : public PreferencesFixture {
protected:
    void SetUp() override
    {
        PreferencesFixture::SetUp();
        OnboardingView::setPermissionReader(
            [](QObject*, auto done) { done(std::pair{PermissionState::granted, PermissionState::denied}); });
    }
    void TearDown() override
    {
        OnboardingView::setPermissionReader({});
        PreferencesFixture::TearDown();
    }
};

} // namespace

TEST_F(OnboardingStatusTextTest, EveryStatusPlateIsStaticTextNamedByItsText)
{
    int plates = 0;
    for (const OnboardingStep step : {OnboardingStep::screenRecording, OnboardingStep::accessibility}) {
        OnboardingView guide(step);
        for (StatusPlateView* plate : guide.findChildren<StatusPlateView*>()) {
            if (plate->isHidden()) {
                continue;
            }
            ++plates;
            SCOPED_TRACE(plate->text().text.toStdString());
            QAccessibleInterface* face = QAccessible::queryAccessibleInterface(plate);
            ASSERT_NE(face, nullptr);
            EXPECT_EQ(face->role(), QAccessible::StaticText);
            EXPECT_FALSE(plate->text().text.isEmpty());
            EXPECT_EQ(face->text(QAccessible::Name), plate->text().text);
            // Among the guide's parts, where a screen reader walking the window finds it.
            QAccessibleInterface* parent = QAccessible::queryAccessibleInterface(&guide);
            ASSERT_NE(parent, nullptr);
            EXPECT_GE(parent->indexOfChild(face), 0);
        }
    }
    EXPECT_GE(plates, 1);
}
