// The code a send gets from a pipeline that stopped, when it is asked before the session thread
// has taken in why: a write that found the adapter gone is "not connected" (-5), any other
// failure of the pipeline is an I/O error (-6).
#include "sim_session_fixture.h"

#include "sdk/registry.h"
#include "session_peer.h"

#include "drivers/usb_platform.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using sdk::SdkSession;
using sdk::lookupSession;
using transport::TransportSession;

namespace {

using namespace sdktest;

struct StoppedPipelineRow {
    const char* name;
    uint32_t writeError; // what the next data write fails with
    int32_t expected;    // the send's code while the session thread has not yet handled it
};

void PrintTo(const StoppedPipelineRow& row, std::ostream* os)
{
    *os << row.name << " (write error " << row.writeError << ", expected " << row.expected << ")";
}

class SendAfterAFailedWrite : public SimSessionFixture, public ::testing::WithParamInterface<StoppedPipelineRow> {};

TEST_P(SendAfterAFailedWrite, CodeTellsALostAdapterFromAFault)
{
    const StoppedPipelineRow& row = GetParam();
    drivers::virtual_adapter::Config c;
    c.diagIntervalMs = 0;
    open(c);
    const std::shared_ptr<SdkSession> session = lookupSession(handle);
    ASSERT_NE(session, nullptr);
    adapter->failNext(drivers::virtual_adapter::Op::WritePipe01, row.writeError);

    ZORVIK_Frame frame{};
    frame.id = 0x42;
    frame.length = 1;
    int32_t first = 99;
    bool stopped = false;
    // All on the session thread, so the loss the worker posts to it cannot be handled in between:
    // the second send sees the stopped pipeline exactly as a send racing the loss would.
    const int32_t second = session->invoke([&] {
        uint32_t id = 0;
        uint32_t accepted = 0;
        first = SdkSessionTestPeer::sendBatchBody(*session, &frame, 1, &id, accepted);
        TransportSession* transport = SdkSessionTestPeer::transport(*session);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (transport->snapshot().txRunning && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        stopped = !transport->snapshot().txRunning;
        accepted = 0;
        return SdkSessionTestPeer::sendBatchBody(*session, &frame, 1, &id, accepted);
    });
    ASSERT_EQ(first, ZORVIK_OK);
    ASSERT_TRUE(stopped) << "the failed write did not stop the pipeline";
    EXPECT_EQ(second, row.expected);

    // Once the session thread has run what was posted to it, the answer is the lasting one.
    uint32_t id = 0;
    uint32_t accepted = 0;
    EXPECT_EQ(ZORVIK_SendBatch(handle, &frame, 1, &id, &accepted), row.expected);
    if (row.expected == ZORVIK_ERR_NOT_CONNECTED)
        EXPECT_TRUE(eventually([&] { return statistics().connected == 0; }));
    else
        EXPECT_EQ(statistics().connected, 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SendAfterAFailedWrite,
    ::testing::Values(StoppedPipelineRow{"DeviceNotConnected", drivers::err::DeviceNotConnected, ZORVIK_ERR_NOT_CONNECTED},
                      StoppedPipelineRow{"NoSuchDevice", drivers::err::NoSuchDevice, ZORVIK_ERR_NOT_CONNECTED},
                      StoppedPipelineRow{"BadCommand", drivers::err::BadCommand, ZORVIK_ERR_NOT_CONNECTED},
                      StoppedPipelineRow{"InvalidHandle", drivers::err::InvalidHandle, ZORVIK_ERR_NOT_CONNECTED},
                      StoppedPipelineRow{"GenFailure", drivers::err::GenFailure, ZORVIK_ERR_IO},
                      StoppedPipelineRow{"WriteFault", drivers::err::WriteFault, ZORVIK_ERR_IO}),
    [](const ::testing::TestParamInfo<StoppedPipelineRow>& info) { return std::string(info.param.name); });

} // namespace
