// A minute of the bridge both ways at 10 000 frames/s each (bridge_fixture.h), under the
// reliability label.
#if defined(__linux__)

#include "bridge_fixture.h"

TEST_F(BridgeBothWays, AMinuteAtTenThousandFramesPerSecondEachWay)
{
    run(60);
}

#else

#include <gtest/gtest.h>

TEST(BridgeBothWays, NeedsLinux)
{
    GTEST_SKIP() << "the bridge joins the adapter to SocketCAN, which only Linux has";
}

#endif
