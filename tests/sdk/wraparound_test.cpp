// Counters at their wrap-around points: track ids, extended sequence numbers and handles.
#include "sim_session_fixture.h"

#include "sdk/registry.h"
#include "sdk/sdk_session.h"
#include "session_peer.h"

#include <algorithm>
#include <mutex>
#include <vector>

using sdk::SdkSession;
using sdk::lookupSession;
using sdk::nextHandle;

namespace {

using namespace sdktest;

class Wraparound : public SimSessionFixture {};

// The next ids after 0xFFFFFFFD would be 0xFFFFFFFE, 0xFFFFFFFF, 0, 1, 2, 3. Zero is never used
// and 0xFFFFFFFF and 1 have a waiting record, so the three frames must get 0xFFFFFFFE, 2 and 3.
TEST_F(Wraparound, TrackIdsSkipZeroAndIdsStillAwaited)
{
    open(drivers::virtual_adapter::Config{});
    const std::shared_ptr<SdkSession> session = lookupSession(handle);
    ASSERT_NE(session, nullptr);
    ZORVIK_TxResult waitingHigh{};
    ZORVIK_TxResult waitingOne{};
    SdkSessionTestPeer::setLastTrackId(*session, 0xFFFFFFFDu);
    SdkSessionTestPeer::setWaiting(*session, 0xFFFFFFFFu, &waitingHigh);
    SdkSessionTestPeer::setWaiting(*session, 1, &waitingOne);

    ZORVIK_Frame frames[3]{};
    for (ZORVIK_Frame& f : frames) {
        f.id = 0x12;
        f.length = 1;
    }
    uint32_t ids[3]{};
    uint32_t accepted = 0;
    ASSERT_EQ(ZORVIK_SendBatch(handle, frames, 3, ids, &accepted), ZORVIK_OK);
    EXPECT_EQ(ids[0], 0xFFFFFFFEu);
    EXPECT_EQ(ids[1], 2u);
    EXPECT_EQ(ids[2], 3u);

    // Each result is delivered under its own id, none into the records of the waiting calls.
    std::vector<uint32_t> delivered;
    // One read may return fewer than three results, so they are gathered across polls.
    ASSERT_TRUE(eventually([&] {
        ZORVIK_TxResult r[3];
        uint32_t n = 0;
        if (ZORVIK_ReadTxResults(handle, r, 3, &n, 0) == ZORVIK_OK)
            for (uint32_t i = 0; i < n; ++i)
                delivered.push_back(r[i].trackId);
        return delivered.size() >= 3;
    }));
    // Arrival order is not under test. Sorted as unsigned numbers, 0xFFFFFFFE comes last although
    // it was assigned first.
    std::sort(delivered.begin(), delivered.end());
    EXPECT_EQ(delivered, (std::vector<uint32_t>{2, 3, 0xFFFFFFFEu}));
    // Both records began zeroed, so a status still 0 fits with no result having been written
    // there.
    EXPECT_EQ(waitingHigh.status, 0);
    EXPECT_EQ(waitingOne.status, 0);
    // The session was given pointers to local records, so they are withdrawn before those go out
    // of scope.
    SdkSessionTestPeer::setWaiting(*session, 0xFFFFFFFFu, nullptr);
    SdkSessionTestPeer::setWaiting(*session, 1, nullptr);
}

TEST_F(Wraparound, SequenceNumbersWrapToOneSkippingAbandonedAndOperationIds)
{
    open(drivers::virtual_adapter::Config{});
    const std::shared_ptr<SdkSession> session = lookupSession(handle);
    ASSERT_NE(session, nullptr);
    // Counting on from 65534, the first request takes 65535. The second passes over 0 and the
    // reserved 1 and 2, and takes 3.
    SdkSessionTestPeer::setLastSeq(*session, 65534, 1, 2);

    ZORVIK_HardwareFilter f{};
    ASSERT_EQ(ZORVIK_GetHardwareFilter(handle, 0, &f, 3000), ZORVIK_OK);
    ASSERT_EQ(ZORVIK_GetHardwareFilter(handle, 0, &f, 3000), ZORVIK_OK);
    EXPECT_EQ(extendedSequences(*adapter, 0x16), (std::vector<uint16_t>{65535, 3}));
}

TEST_F(Wraparound, NoFreeSequenceNumberRefusesWithoutSending)
{
    open(quietScanConfig());
    const std::shared_ptr<SdkSession> session = lookupSession(handle);
    ASSERT_NE(session, nullptr);
    // Zero is not a usable sequence number, so leaving only it free leaves nothing to assign.
    SdkSessionTestPeer::abandonAllButZero(*session);

    ZORVIK_HardwareFilter f{};
    EXPECT_EQ(ZORVIK_GetHardwareFilter(handle, 0, &f, 100), ZORVIK_ERR_BUSY);
    // Starts nonzero so that the check for 0 below proves the refused call overwrote it.
    uint32_t scanId = 7;
    EXPECT_EQ(ZORVIK_StartFdBaudScan(handle, 0, &scanId, 100), ZORVIK_ERR_BUSY);
    EXPECT_EQ(scanId, 0u);
    EXPECT_TRUE(extendedSequences(*adapter, 0x16).empty());
    EXPECT_TRUE(extendedSequences(*adapter, 0x18).empty());
    // The refused start left no operation behind: transmit is still accepted.
    ZORVIK_Frame frame{};
    frame.length = 1;
    uint32_t id = 0;
    uint32_t accepted = 0;
    EXPECT_EQ(ZORVIK_SendBatch(handle, &frame, 1, &id, &accepted), ZORVIK_OK);
}

TEST(HandleCounter, WrapsToOneNeverZero)
{
    EXPECT_EQ(nextHandle(0), 1u);
    EXPECT_EQ(nextHandle(41), 42u);
    // Adding one to the largest 64-bit value gives 0, which is passed over for 1.
    EXPECT_EQ(nextHandle(~0ull), 1u);
}

} // namespace
