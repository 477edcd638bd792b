/*
 * Cancels single links in a chain of tokens and checks that the cancellation reaches those below
 * but not the parent above.
 */
#include "kit/core/CancellationToken.h"

#include <gtest/gtest.h>

namespace KestruneKit {

TEST(CancellationTokenTest, ChildrenFollowTheirParentButNotTheOtherWay)
{
    const CancellationToken parent;
    const CancellationToken child = parent.child();
    const CancellationToken grandchild = child.child();
    const CancellationToken copy = child;
    EXPECT_FALSE(grandchild.isCancelled());

    copy.cancel(); // copies share one flag
    EXPECT_TRUE(child.isCancelled());
    EXPECT_TRUE(grandchild.isCancelled());
    EXPECT_FALSE(parent.isCancelled());

    // Made before the parent is cancelled: a child already handed out must still follow.
    const CancellationToken other = parent.child();
    parent.cancel();
    EXPECT_TRUE(other.isCancelled());
}

} // namespace KestruneKit
