// The code of an open of any adapter that fails after the listing found one: no adapter (-3)
// when it was not there to open (unplugged in between, or not yet back after a replug), an I/O
// error (-6) when it was there and failed. (A path the caller names that cannot be opened is -6,
// tests/api's ApiOpen.PathOfAnAbsentAdapterFailsToOpen.)
#include "sim_session_fixture.h"

#include "drivers/usb_platform.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace virtual_adapter = drivers::virtual_adapter;

namespace {

using namespace sdktest;

struct OpenFailureRow {
    const char* name;
    virtual_adapter::Op op;
    uint32_t error;
    int32_t expected;
};

void PrintTo(const OpenFailureRow& row, std::ostream* os)
{
    *os << row.name;
}

class OpenAfterTheListing : public ::testing::TestWithParam<OpenFailureRow> {};

TEST_P(OpenAfterTheListing, CodeTellsAnAdapterThatIsNotThereFromOneThatFails)
{
    const OpenFailureRow& row = GetParam();
    virtual_adapter::Config c;
    c.diagIntervalMs = 0;
    virtual_adapter::install(c);
    const std::shared_ptr<virtual_adapter::VirtualAdapter> adapter = virtual_adapter::adapter(0);
    ASSERT_NE(adapter, nullptr);
    adapter->failNext(row.op, row.error);
    const ZORVIK_Config config = classicConfig();
    ZORVIK_Handle handle = 99;
    EXPECT_EQ(ZORVIK_Open(nullptr, &config, &handle), row.expected);
    EXPECT_EQ(handle, 0u);

    // The adapter is back: the next open works.
    ASSERT_EQ(ZORVIK_Open(nullptr, &config, &handle), ZORVIK_OK);
    EXPECT_EQ(ZORVIK_Close(handle), ZORVIK_OK);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, OpenAfterTheListing,
    ::testing::Values(OpenFailureRow{"PathNotFound", virtual_adapter::Op::OpenPath, drivers::err::FileNotFound, ZORVIK_ERR_NO_DEVICE},
                      OpenFailureRow{"InterfaceGone", virtual_adapter::Op::Initialize, drivers::err::DeviceNotConnected,
                                     ZORVIK_ERR_NO_DEVICE},
                      OpenFailureRow{"PathAccessDenied", virtual_adapter::Op::OpenPath, drivers::err::AccessDenied, ZORVIK_ERR_IO},
                      OpenFailureRow{"InterfaceFails", virtual_adapter::Op::Initialize, drivers::err::GenFailure, ZORVIK_ERR_IO}),
    [](const ::testing::TestParamInfo<OpenFailureRow>& info) { return std::string(info.param.name); });

} // namespace
