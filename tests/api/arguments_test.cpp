// Argument checks of every export, called as a host would with no session open: checks that need
// no session come first (-1, even with a bad handle), outputs are cleared as soon as their pointer
// is known to be valid, and arguments that pass reach the handle lookup (-2).
#include "zorvik.h"
#include "../support/test_env.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// No session is open here, so 0 and the made-up value below must both be refused as invalid
// handles. The rows use both, which shows that the lookup does more than compare with 0.
constexpr ZORVIK_Handle kNoHandle = 0;
constexpr ZORVIK_Handle kStaleHandle = 0xDEAD;

// The arguments follow the field order of the record, because the braces fill it by position.
// timing(500000, 6, 13, 2, 1) means prescaler 6, segments of 13 and 2, and jump width 1.
ZORVIK_BitTiming timing(int32_t bitrate, uint32_t prescaler, uint32_t seg1, uint32_t seg2, uint32_t sjw)
{
    return ZORVIK_BitTiming{bitrate, prescaler, seg1, seg2, sjw};
}

// The baseline that passes the checks of ZORVIK_Open. The braces zero the rest: mode 0, channel 0,
// both queue capacities 0 and an all-zero data timing, which is accepted because classic mode does
// not look at it. A row for the other mode must set mode to 1 and supply a data timing.
ZORVIK_Config classicConfig()
{
    ZORVIK_Config c{};
    c.structSize = sizeof(ZORVIK_Config);
    c.nominalTiming = timing(500000, 6, 13, 2, 1);
    return c;
}

// Applies one change to a fresh baseline, so a refused row has a single cause and no row inherits
// the change of another.
ZORVIK_Config with(std::function<void(ZORVIK_Config&)> change)
{
    ZORVIK_Config c = classicConfig();
    change(c);
    return c;
}

// Opens with the given configuration and also checks the handle output, so the rows built on it
// test two things: the code they return and that no handle is left behind. EXPECT is needed here,
// since the ASSERT macros work only in functions returning void.
int32_t openWith(const ZORVIK_Config& config, const char* path = nullptr)
{
    // Starts with a value other than 0; otherwise an open that never wrote to the handle would
    // pass the check below.
    ZORVIK_Handle h = 0x1234;
    const int32_t rc = ZORVIK_Open(path, &config, &h);
    // The handle output is cleared once its pointer is known; a refused open never issues one.
    EXPECT_EQ(h, 0u);
    return rc;
}

// One call and the code it must return. The call is stored and runs later, inside the test, so an
// expectation that fails within it is reported for that row.
struct Row {
    // Becomes part of the test name, so it must be unique in the table and made of letters, digits
    // and underscores.
    std::string name;
    std::function<int32_t()> call;
    int32_t expected;
};

// A failing row is named, with the code it should give, instead of dumped as bytes.
void PrintTo(const Row& row, std::ostream* out)
{
    *out << row.name << " (expects " << row.expected << ")";
}

// Valid targets for the rows that need a non-null pointer. They have static storage, so the
// lambdas can use them without capturing and they still exist when the tests run. The rows share
// them and compare only return codes, so what an earlier row left in an output does not matter.
ZORVIK_Frame frame0{};
ZORVIK_TxResult txResult{};
// Four entries match the largest count or capacity that the rows pass with the small arrays. A row
// with a higher count needs a larger array, as the batch limit rows have.
ZORVIK_Frame frames[4]{};
uint32_t trackIds[4]{};
uint32_t count32 = 0;
ZORVIK_TxResult results[4]{};
ZORVIK_DetailedFrame detailed[4]{};
ZORVIK_DeviceInfo info{};
ZORVIK_BusStatus busStatus{};
ZORVIK_Statistics statistics{};
ZORVIK_HardwareFilter filter{};
ZORVIK_BaudScanResult baudResults[4]{};
ZORVIK_FdScanResult fdResult{};
// Two entries, for the capacity of 2 passed by the row without a count pointer.
ZORVIK_Device devices[2]{};
// One byte more than the longest accepted block, so the row with length 33 is backed by real
// memory and can be refused only for its length.
uint8_t block[33]{};
uint32_t version = 0;

// Builds the table of calls. A row that expects A together with a handle of 0 has two faults at
// once, so it also fixes the order: with the lookup first it would give H. SendFrame_ack_199 must
// give A, whereas SendFrame_ack_5000_passes has good arguments and the same handle and gives H.
// Where a limit is tested from both sides, the rows differ by one step, such as 65536 and 65537
// frames.
std::vector<Row> rows()
{
    // Short names to keep the rows readable. They are used only as expected values outside the
    // lambdas, which capture nothing.
    const int32_t A = ZORVIK_ERR_INVALID_ARG;
    const int32_t H = ZORVIK_ERR_INVALID_HANDLE;
    const int32_t N = ZORVIK_ERR_NO_DEVICE; // passed every check; no adapter in this process
    // Static because the lambdas run long after this function has returned, and because a static
    // can be used without a capture. It holds 65537 frames so that the count just over the limit
    // still describes real memory.
    static std::vector<ZORVIK_Frame> many(65537);
    // For a bit timing the rows fix these bounds: prescaler 1 to 1024, first segment 1 to 16,
    // second segment 1 to 8, bit rate above 0. The jump width may be 0 but exceed neither 4 nor
    // the second segment: 3 with a segment of 2 fails, 5 with 8 fails, 4 with 8 passes. Reads of
    // queued results take a timeout of 0 or -1, while the control calls with a timeout refuse 0.
    // In Open_null_config the 99 matches no expected code, so a handle left uncleared fails the
    // row.
    return {
        // ---- ZORVIK_Enumerate
        {"Enumerate_null_count", [] { return ZORVIK_Enumerate(devices, 2, nullptr); }, A},
        {"Enumerate_capacity_without_list", [] { return ZORVIK_Enumerate(nullptr, 3, &count32); }, A},
        {"Enumerate_count_only", [] { return ZORVIK_Enumerate(nullptr, 0, &count32); }, ZORVIK_OK},
        // ---- ZORVIK_Open
        {"Open_null_handle", [] { ZORVIK_Config c = classicConfig(); return ZORVIK_Open(nullptr, &c, nullptr); }, A},
        {"Open_null_config", [] { ZORVIK_Handle h = 7; int32_t rc = ZORVIK_Open(nullptr, nullptr, &h); return h == 0 ? rc : 99; }, A},
        {"Open_structSize_56", [] { return openWith(with([](ZORVIK_Config& c) { c.structSize = 56; })); }, A},
        {"Open_structSize_64", [] { return openWith(with([](ZORVIK_Config& c) { c.structSize = 64; })); }, A},
        {"Open_mode_2", [] { return openWith(with([](ZORVIK_Config& c) { c.mode = 2; })); }, A},
        {"Open_channel_1", [] { return openWith(with([](ZORVIK_Config& c) { c.channel = 1; })); }, A},
        {"Open_sjw_0_passes", [] { return openWith(with([](ZORVIK_Config& c) { c.nominalTiming.sjw = 0; })); }, N},
        {"Open_sjw_3_seg2_2", [] { return openWith(with([](ZORVIK_Config& c) { c.nominalTiming = timing(500000, 6, 13, 2, 3); })); }, A},
        {"Open_sjw_5_seg2_8", [] { return openWith(with([](ZORVIK_Config& c) { c.nominalTiming = timing(500000, 6, 8, 8, 5); })); }, A},
        {"Open_sjw_4_seg2_8_passes", [] { return openWith(with([](ZORVIK_Config& c) { c.nominalTiming = timing(500000, 6, 8, 8, 4); })); }, N},
        {"Open_prescaler_1024_passes", [] { return openWith(with([](ZORVIK_Config& c) { c.nominalTiming.prescaler = 1024; })); }, N},
        {"Open_prescaler_1025", [] { return openWith(with([](ZORVIK_Config& c) { c.nominalTiming.prescaler = 1025; })); }, A},
        {"Open_prescaler_0", [] { return openWith(with([](ZORVIK_Config& c) { c.nominalTiming.prescaler = 0; })); }, A},
        {"Open_bitrate_0", [] { return openWith(with([](ZORVIK_Config& c) { c.nominalTiming.bitrate = 0; })); }, A},
        {"Open_bitrate_negative", [] { return openWith(with([](ZORVIK_Config& c) { c.nominalTiming.bitrate = -500000; })); }, A},
        {"Open_seg1_0", [] { return openWith(with([](ZORVIK_Config& c) { c.nominalTiming.timeSeg1 = 0; })); }, A},
        {"Open_seg1_17", [] { return openWith(with([](ZORVIK_Config& c) { c.nominalTiming.timeSeg1 = 17; })); }, A},
        {"Open_seg1_16_passes", [] { return openWith(with([](ZORVIK_Config& c) { c.nominalTiming.timeSeg1 = 16; })); }, N},
        {"Open_seg2_0", [] { return openWith(with([](ZORVIK_Config& c) { c.nominalTiming = timing(500000, 6, 13, 0, 0); })); }, A},
        {"Open_seg2_9", [] { return openWith(with([](ZORVIK_Config& c) { c.nominalTiming = timing(500000, 6, 13, 9, 1); })); }, A},
        {"Open_seg2_negative_as_unsigned", [] { return openWith(with([](ZORVIK_Config& c) { c.nominalTiming.timeSeg2 = static_cast<uint32_t>(-1); })); }, A},
        {"Open_classic_ignores_garbage_data_timing", [] { return openWith(with([](ZORVIK_Config& c) { c.dataTiming = timing(-7, 5000, 99, 99, 99); })); }, N},
        {"Open_fd_bad_data_timing", [] { return openWith(with([](ZORVIK_Config& c) { c.mode = 1; c.dataTiming = timing(2000000, 1, 8, 8, 5); })); }, A},
        {"Open_fd_good_data_timing_passes", [] { return openWith(with([](ZORVIK_Config& c) { c.mode = 1; c.dataTiming = timing(2000000, 1, 8, 8, 4); })); }, N},
        {"Open_rx_capacity_262144_passes", [] { return openWith(with([](ZORVIK_Config& c) { c.rxQueueCapacity = 262144; })); }, N},
        {"Open_rx_capacity_262145", [] { return openWith(with([](ZORVIK_Config& c) { c.rxQueueCapacity = 262145; })); }, A},
        {"Open_tx_capacity_262145", [] { return openWith(with([](ZORVIK_Config& c) { c.txResultCapacity = 262145; })); }, A},
        {"Open_serial_port_path", [] { return openWith(classicConfig(), "COM3"); }, A},
        {"Open_other_usb_device_path", [] { return openWith(classicConfig(), "\\\\?\\USB#VID_1234&PID_5678#1#{a5dcbf10-6530-11d2-901f-00c04fb951ed}"); }, A},
        {"Open_adapter_id_without_prefix", [] { return openWith(classicConfig(), "vid_0caa&pid_1250"); }, A},
        {"Open_empty_path_is_any_adapter", [] { return openWith(classicConfig(), ""); }, N},
        {"Open_adapter_path_any_case", [] { return openWith(classicConfig(), "\\\\?\\usb#VID_0CAA&PID_1250#5A0000000001#{a5dcbf10-6530-11d2-901f-00c04fb951ed}"); }, N},
        // ---- ZORVIK_Close / ZORVIK_Disconnect
        {"Close_handle_0", [] { return ZORVIK_Close(kNoHandle); }, H},
        {"Close_unknown_handle", [] { return ZORVIK_Close(kStaleHandle); }, H},
        {"Disconnect_handle_0", [] { return ZORVIK_Disconnect(kNoHandle); }, H},
        // ---- ZORVIK_SendFrame
        {"SendFrame_null_result", [] { return ZORVIK_SendFrame(kNoHandle, &frame0, 1000, 0, nullptr); }, A},
        {"SendFrame_null_frame", [] { return ZORVIK_SendFrame(kNoHandle, nullptr, 1000, 0, &txResult); }, A},
        {"SendFrame_ack_199", [] { return ZORVIK_SendFrame(kNoHandle, &frame0, 199, 0, &txResult); }, A},
        {"SendFrame_ack_5001", [] { return ZORVIK_SendFrame(kNoHandle, &frame0, 5001, 0, &txResult); }, A},
        {"SendFrame_retries_5", [] { return ZORVIK_SendFrame(kNoHandle, &frame0, 1000, 5, &txResult); }, A},
        {"SendFrame_limits_pass", [] { return ZORVIK_SendFrame(kStaleHandle, &frame0, 200, 4, &txResult); }, H},
        {"SendFrame_ack_5000_passes", [] { return ZORVIK_SendFrame(kNoHandle, &frame0, 5000, 0, &txResult); }, H},
        // ---- ZORVIK_SendBatch and ZORVIK_SendBatchContinuingOnTimeout
        {"SendBatch_null_accepted", [] { return ZORVIK_SendBatch(kNoHandle, frames, 1, trackIds, nullptr); }, A},
        {"SendBatch_null_frames", [] { return ZORVIK_SendBatch(kNoHandle, nullptr, 1, trackIds, &count32); }, A},
        {"SendBatch_null_track_ids", [] { return ZORVIK_SendBatch(kNoHandle, frames, 1, nullptr, &count32); }, A},
        {"SendBatch_count_0", [] { return ZORVIK_SendBatch(kNoHandle, frames, 0, trackIds, &count32); }, A},
        {"SendBatch_count_65537", [] { std::vector<uint32_t> ids(65537); return ZORVIK_SendBatch(kNoHandle, many.data(), 65537, ids.data(), &count32); }, A},
        {"SendBatch_count_65536_passes", [] { std::vector<uint32_t> ids(65536); return ZORVIK_SendBatch(kNoHandle, many.data(), 65536, ids.data(), &count32); }, H},
        {"SendBatchCont_null_accepted", [] { return ZORVIK_SendBatchContinuingOnTimeout(kNoHandle, frames, 1, trackIds, nullptr); }, A},
        {"SendBatchCont_null_frames", [] { return ZORVIK_SendBatchContinuingOnTimeout(kNoHandle, nullptr, 1, trackIds, &count32); }, A},
        {"SendBatchCont_null_track_ids", [] { return ZORVIK_SendBatchContinuingOnTimeout(kNoHandle, frames, 1, nullptr, &count32); }, A},
        {"SendBatchCont_count_0", [] { return ZORVIK_SendBatchContinuingOnTimeout(kNoHandle, frames, 0, trackIds, &count32); }, A},
        {"SendBatchCont_valid", [] { return ZORVIK_SendBatchContinuingOnTimeout(kStaleHandle, frames, 4, trackIds, &count32); }, H},
        // ---- ZORVIK_ReadTxResults
        {"ReadTxResults_null_count", [] { return ZORVIK_ReadTxResults(kNoHandle, results, 4, nullptr, 0); }, A},
        {"ReadTxResults_null_results", [] { return ZORVIK_ReadTxResults(kNoHandle, nullptr, 4, &count32, 0); }, A},
        {"ReadTxResults_capacity_0", [] { return ZORVIK_ReadTxResults(kNoHandle, results, 0, &count32, 0); }, A},
        {"ReadTxResults_valid", [] { return ZORVIK_ReadTxResults(kNoHandle, results, 4, &count32, -1); }, H},
        // ---- ZORVIK_CancelTx / ZORVIK_AbortTx / ZORVIK_GetLastTxError
        {"CancelTx_handle_0", [] { return ZORVIK_CancelTx(kNoHandle); }, H},
        {"AbortTx_handle_0", [] { return ZORVIK_AbortTx(kStaleHandle); }, H},
        {"GetLastTxError_null", [] { return ZORVIK_GetLastTxError(kNoHandle, nullptr); }, A},
        {"GetLastTxError_valid", [] { return ZORVIK_GetLastTxError(kNoHandle, &count32); }, H},
        // ---- ZORVIK_ReceiveBatch / ZORVIK_ReceiveDetailed
        {"ReceiveBatch_null_count", [] { return ZORVIK_ReceiveBatch(kNoHandle, frames, 4, nullptr, 0); }, A},
        {"ReceiveBatch_null_frames", [] { return ZORVIK_ReceiveBatch(kNoHandle, nullptr, 4, &count32, 0); }, A},
        {"ReceiveBatch_capacity_0", [] { return ZORVIK_ReceiveBatch(kNoHandle, frames, 0, &count32, 0); }, A},
        {"ReceiveBatch_valid", [] { return ZORVIK_ReceiveBatch(kStaleHandle, frames, 4, &count32, -1); }, H},
        {"ReceiveDetailed_null_count", [] { return ZORVIK_ReceiveDetailed(kNoHandle, detailed, 4, nullptr, 0); }, A},
        {"ReceiveDetailed_null_frames", [] { return ZORVIK_ReceiveDetailed(kNoHandle, nullptr, 4, &count32, 0); }, A},
        {"ReceiveDetailed_capacity_0", [] { return ZORVIK_ReceiveDetailed(kNoHandle, detailed, 0, &count32, 0); }, A},
        {"ReceiveDetailed_valid", [] { return ZORVIK_ReceiveDetailed(kNoHandle, detailed, 4, &count32, 10); }, H},
        // ---- Device control
        {"GetDeviceInfo_null", [] { return ZORVIK_GetDeviceInfo(kNoHandle, nullptr); }, A},
        {"GetDeviceInfo_valid", [] { return ZORVIK_GetDeviceInfo(kNoHandle, &info); }, H},
        {"GetBusStatus_null", [] { return ZORVIK_GetBusStatus(kNoHandle, nullptr); }, A},
        {"GetBusStatus_valid", [] { return ZORVIK_GetBusStatus(kStaleHandle, &busStatus); }, H},
        {"GetStatistics_null", [] { return ZORVIK_GetStatistics(kNoHandle, nullptr); }, A},
        {"GetStatistics_valid", [] { return ZORVIK_GetStatistics(kNoHandle, &statistics); }, H},
        {"SetTermination_2", [] { return ZORVIK_SetTermination(kNoHandle, 2); }, A},
        {"SetTermination_1", [] { return ZORVIK_SetTermination(kNoHandle, 1); }, H},
        {"SetTermination_0", [] { return ZORVIK_SetTermination(kStaleHandle, 0); }, H},
        {"SetHardwareFilter_null", [] { return ZORVIK_SetHardwareFilter(kNoHandle, 0, nullptr, 100); }, A},
        {"SetHardwareFilter_channel_1", [] { return ZORVIK_SetHardwareFilter(kNoHandle, 1, &filter, 100); }, A},
        {"SetHardwareFilter_timeout_0", [] { return ZORVIK_SetHardwareFilter(kNoHandle, 0, &filter, 0); }, A},
        {"SetHardwareFilter_timeout_infinite", [] { return ZORVIK_SetHardwareFilter(kNoHandle, 0, &filter, -1); }, A},
        // enabled/count are session-side checks: the handle is looked at first.
        {"SetHardwareFilter_bad_count_after_handle", [] { ZORVIK_HardwareFilter f{}; f.enabled = 1; f.count = 9; return ZORVIK_SetHardwareFilter(kNoHandle, 0, &f, 100); }, H},
        {"GetHardwareFilter_null", [] { return ZORVIK_GetHardwareFilter(kNoHandle, 0, nullptr, 100); }, A},
        {"GetHardwareFilter_channel_1", [] { return ZORVIK_GetHardwareFilter(kNoHandle, 1, &filter, 100); }, A},
        {"GetHardwareFilter_timeout_0", [] { return ZORVIK_GetHardwareFilter(kNoHandle, 0, &filter, 0); }, A},
        {"GetHardwareFilter_valid", [] { return ZORVIK_GetHardwareFilter(kNoHandle, 0, &filter, 1); }, H},
        // ---- Scans
        {"StartBaudScan_handle_0", [] { return ZORVIK_StartBaudScan(kNoHandle); }, H},
        {"ReadBaudScan_null_count", [] { return ZORVIK_ReadBaudScan(kNoHandle, baudResults, 4, nullptr, 0); }, A},
        {"ReadBaudScan_null_results", [] { return ZORVIK_ReadBaudScan(kNoHandle, nullptr, 4, &count32, 0); }, A},
        {"ReadBaudScan_capacity_0", [] { return ZORVIK_ReadBaudScan(kNoHandle, baudResults, 0, &count32, 0); }, A},
        {"ReadBaudScan_valid", [] { return ZORVIK_ReadBaudScan(kNoHandle, baudResults, 4, &count32, 0); }, H},
        {"StartFdBaudScan_null_id", [] { return ZORVIK_StartFdBaudScan(kNoHandle, 0, nullptr, 100); }, A},
        {"StartFdBaudScan_channel_1", [] { return ZORVIK_StartFdBaudScan(kNoHandle, 1, &count32, 100); }, A},
        {"StartFdBaudScan_timeout_0", [] { return ZORVIK_StartFdBaudScan(kNoHandle, 0, &count32, 0); }, A},
        {"StartFdBaudScan_valid", [] { return ZORVIK_StartFdBaudScan(kNoHandle, 0, &count32, 1); }, H},
        {"ReadFdBaudScan_null", [] { return ZORVIK_ReadFdBaudScan(kNoHandle, 1, nullptr, 0); }, A},
        {"ReadFdBaudScan_id_0", [] { return ZORVIK_ReadFdBaudScan(kNoHandle, 0, &fdResult, 0); }, A},
        {"ReadFdBaudScan_id_65536", [] { return ZORVIK_ReadFdBaudScan(kNoHandle, 65536, &fdResult, 0); }, A},
        {"ReadFdBaudScan_id_65535", [] { return ZORVIK_ReadFdBaudScan(kNoHandle, 65535, &fdResult, -1); }, H},
        {"CancelFdBaudScan_id_0", [] { return ZORVIK_CancelFdBaudScan(kNoHandle, 0, 100); }, A},
        {"CancelFdBaudScan_id_65536", [] { return ZORVIK_CancelFdBaudScan(kNoHandle, 65536, 100); }, A},
        {"CancelFdBaudScan_timeout_0", [] { return ZORVIK_CancelFdBaudScan(kNoHandle, 1, 0); }, A},
        {"CancelFdBaudScan_valid", [] { return ZORVIK_CancelFdBaudScan(kNoHandle, 1, 1); }, H},
        {"ApplyFdBaudScanResult_id_0", [] { return ZORVIK_ApplyFdBaudScanResult(kNoHandle, 0, 100); }, A},
        {"ApplyFdBaudScanResult_id_65536", [] { return ZORVIK_ApplyFdBaudScanResult(kNoHandle, 65536, 100); }, A},
        {"ApplyFdBaudScanResult_timeout_negative", [] { return ZORVIK_ApplyFdBaudScanResult(kNoHandle, 1, -1); }, A},
        {"ApplyFdBaudScanResult_valid", [] { return ZORVIK_ApplyFdBaudScanResult(kStaleHandle, 65535, 100); }, H},
        // ---- ZORVIK_Iap
        {"Iap_op_5", [] { return ZORVIK_Iap(kNoHandle, 5, 0, 0, block, 1, &version, 100); }, A},
        {"Iap_version_timeout_0", [] { return ZORVIK_Iap(kNoHandle, 0, 0, 0, nullptr, 0, &version, 0); }, A},
        {"Iap_version_null_output", [] { return ZORVIK_Iap(kNoHandle, 0, 0, 0, nullptr, 0, nullptr, 100); }, A},
        {"Iap_version_valid", [] { return ZORVIK_Iap(kNoHandle, 0, 0, 0, nullptr, 0, &version, 100); }, H},
        {"Iap_start_timeout_0", [] { return ZORVIK_Iap(kNoHandle, 1, 0, 0, nullptr, 0, nullptr, 0); }, A},
        {"Iap_start_valid", [] { return ZORVIK_Iap(kNoHandle, 1, 0x08000000, 1024, nullptr, 0, nullptr, 100); }, H},
        {"Iap_data_null", [] { return ZORVIK_Iap(kNoHandle, 2, 0, 0, nullptr, 8, nullptr, 100); }, A},
        {"Iap_data_length_0", [] { return ZORVIK_Iap(kNoHandle, 2, 0, 0, block, 0, nullptr, 100); }, A},
        {"Iap_data_length_33", [] { return ZORVIK_Iap(kNoHandle, 2, 0, 0, block, 33, nullptr, 100); }, A},
        {"Iap_data_length_32", [] { return ZORVIK_Iap(kNoHandle, 2, 0, 0, block, 32, nullptr, 100); }, H},
        {"Iap_end_timeout_negative", [] { return ZORVIK_Iap(kNoHandle, 3, 0, 0, nullptr, 0, nullptr, -1); }, A},
        {"Iap_reset_needs_nothing", [] { return ZORVIK_Iap(kNoHandle, 4, 0, 0, nullptr, 0, nullptr, 0); }, H},
    };
}

// Runs each row of the table as a test of its own, so one wrong code does not hide the rows after
// it.
class ApiArgs : public ::testing::TestWithParam<Row> {
protected:
    // Runs before each row. The variable may come from the surrounding environment or from another
    // test in the same process. With it set, a row such as Open_sjw_0_passes could find a virtual
    // adapter and open it instead of returning ZORVIK_ERR_NO_DEVICE.
    void SetUp() override
    {
        // No virtual adapter and, on this platform, no real one: a call that passes its checks
        // reaches the handle lookup or finds no adapter.
        testenv::unset("ZORVIK_SIMULATOR");
    }
};

// The call is made here, after SetUp, not while the table is built. One comparison is enough: the
// expected code tells whether an argument check, the handle lookup or the adapter search ended the
// call.
TEST_P(ApiArgs, FirstFailingCheck)
{
    EXPECT_EQ(GetParam().call(), GetParam().expected);
}

// The table is built once, when the tests are registered. The lambda puts the row's name in place
// of an index, giving names such as Exports/ApiArgs.FirstFailingCheck/Open_seg1_17, which can be
// picked with a test filter.
INSTANTIATE_TEST_SUITE_P(Exports, ApiArgs, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

// Outputs are cleared as soon as their pointer is known valid, even when a later argument fails
// or the handle is bad; Enumerate with a bad list leaves its count alone; Iap never clears.
struct ClearRow {
    // Used as the test name, under the same limits as the name in Row, and also the only text
    // printed for a failing row.
    std::string name;
    // True only if both the return code and the state of the output are as the row demands. A
    // failure does not tell which of the two was wrong.
    std::function<bool()> clearedAsExpected;
};

// The test library finds this overload through the type's namespace and uses it instead of dumping
// the bytes of the record. There is no code to add, since the expected one is inside the lambda.
void PrintTo(const ClearRow& row, std::ostream* out)
{
    *out << row.name;
}

// Sets each byte, padding included, to a value other than 0, so a record that was never written
// cannot pass as cleared. It overwrites raw memory and is therefore meant for plain records like
// those of this interface, not for types with constructors or owned memory.
template <typename T>
void fill(T& value)
{
    std::memset(&value, 0xA5, sizeof value);
}

// Looks at the raw bytes rather than the fields, so padding counts too and a new field is covered
// without a change here. Its negation says only that at least one byte is not 0; the rows that
// expect a record to be kept rely on no more than that.
template <typename T>
bool allZero(const T& value)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(&value);
    for (std::size_t i = 0; i < sizeof value; ++i)
        if (p[i] != 0)
            return false;
    return true;
}

// Each row gives the output a value other than 0, either 77 or the fill pattern, makes a call that
// must be refused, and then inspects the output. The code stands to the left of &&, so the call
// has finished before the output is read, and a wrong code fails the row at once.
std::vector<ClearRow> clearRows()
{
    // The rows also fix where the clearing happens. SendFrame with a timeout of 199 returns -1
    // with its result already zeroed, so it clears before it checks the timeout. GetHardwareFilter
    // with a timeout of 0 returns -1 with its record kept, and zeroes it only once the arguments
    // have passed. ReadFdBaudScan behaves alike: id 0 keeps the record, id 9 gets as far as the
    // lookup, returns -2 and zeroes it.
    return {
        {"SendFrame_zeroes_result_on_bad_timeout", [] { ZORVIK_TxResult r; fill(r); return ZORVIK_SendFrame(0, &frame0, 199, 0, &r) == -1 && allZero(r); }},
        {"SendFrame_zeroes_result_on_bad_handle", [] { ZORVIK_TxResult r; fill(r); return ZORVIK_SendFrame(0, &frame0, 300, 0, &r) == -2 && allZero(r); }},
        {"SendBatch_clears_accepted_on_null_frames", [] { uint32_t n = 77; return ZORVIK_SendBatch(0, nullptr, 1, trackIds, &n) == -1 && n == 0; }},
        {"SendBatchCont_clears_accepted_on_bad_handle", [] { uint32_t n = 77; return ZORVIK_SendBatchContinuingOnTimeout(0, frames, 1, trackIds, &n) == -2 && n == 0; }},
        {"ReadTxResults_clears_count_on_capacity_0", [] { uint32_t n = 77; return ZORVIK_ReadTxResults(0, results, 0, &n, 0) == -1 && n == 0; }},
        {"ReceiveBatch_clears_count_on_null_frames", [] { uint32_t n = 77; return ZORVIK_ReceiveBatch(0, nullptr, 1, &n, 0) == -1 && n == 0; }},
        {"ReceiveDetailed_clears_count_on_bad_handle", [] { uint32_t n = 77; return ZORVIK_ReceiveDetailed(0, detailed, 1, &n, 0) == -2 && n == 0; }},
        {"ReadBaudScan_clears_count_on_capacity_0", [] { uint32_t n = 77; return ZORVIK_ReadBaudScan(0, baudResults, 0, &n, 0) == -1 && n == 0; }},
        {"GetLastTxError_clears_error_on_bad_handle", [] { uint32_t e = 77; return ZORVIK_GetLastTxError(0, &e) == -2 && e == 0; }},
        {"StartFdBaudScan_clears_id_on_bad_channel", [] { uint32_t id = 77; return ZORVIK_StartFdBaudScan(0, 1, &id, 100) == -1 && id == 0; }},
        {"GetDeviceInfo_zeroes_record", [] { ZORVIK_DeviceInfo r; fill(r); return ZORVIK_GetDeviceInfo(0, &r) == -2 && allZero(r); }},
        {"GetBusStatus_zeroes_record", [] { ZORVIK_BusStatus r; fill(r); return ZORVIK_GetBusStatus(0, &r) == -2 && allZero(r); }},
        {"GetStatistics_zeroes_record", [] { ZORVIK_Statistics r; fill(r); return ZORVIK_GetStatistics(0, &r) == -2 && allZero(r); }},
        {"ReadFdBaudScan_zeroes_record", [] { ZORVIK_FdScanResult r; fill(r); return ZORVIK_ReadFdBaudScan(0, 9, &r, 0) == -2 && allZero(r); }},
        {"ReadFdBaudScan_keeps_record_on_bad_id", [] { ZORVIK_FdScanResult r; fill(r); return ZORVIK_ReadFdBaudScan(0, 0, &r, 0) == -1 && !allZero(r); }},
        {"GetHardwareFilter_zeroes_record", [] { ZORVIK_HardwareFilter r; fill(r); return ZORVIK_GetHardwareFilter(0, 0, &r, 10) == -2 && allZero(r); }},
        {"GetHardwareFilter_keeps_record_on_bad_timeout", [] { ZORVIK_HardwareFilter r; fill(r); return ZORVIK_GetHardwareFilter(0, 0, &r, 0) == -1 && !allZero(r); }},
        {"Enumerate_keeps_count_on_null_list", [] { uint32_t n = 77; return ZORVIK_Enumerate(nullptr, 3, &n) == -1 && n == 77; }},
        {"Open_clears_handle_on_bad_config", [] { ZORVIK_Handle h = 77; return ZORVIK_Open(nullptr, nullptr, &h) == -1 && h == 0; }},
        {"Iap_keeps_version", [] { uint32_t v = 77; return ZORVIK_Iap(0, 0, 0, 0, nullptr, 0, &v, 100) == -2 && v == 77; }},
    };
}

// Needs no SetUp, unlike ApiArgs: the rows are all refused for an argument or a handle, before the
// presence of an adapter could matter.
class ApiClears : public ::testing::TestWithParam<ClearRow> {};

// The pointers handed out are locals of each lambda, so these rows share no output and can run in
// any order.
TEST_P(ApiClears, AsDocumented)
{
    EXPECT_TRUE(GetParam().clearedAsExpected());
}

// The prefix Exports may be used again because the fixture differs; the full names begin with
// Exports/ApiClears.AsDocumented.
INSTANTIATE_TEST_SUITE_P(Exports, ApiClears, ::testing::ValuesIn(clearRows()),
                         [](const ::testing::TestParamInfo<ClearRow>& info) { return info.param.name; });

// Uses no fixture and opens nothing beforehand. The number is written out, so a change of the
// interface version fails here until this line is changed too.
TEST(ApiBasics, VersionNeedsNoInitialisation)
{
    // First call of the process: nothing has been set up.
    EXPECT_EQ(ZORVIK_GetApiVersion(), 0x10000u);
}

// Covers the null handle, the smallest other value and the largest 64-bit one. The last would show
// a lookup that uses the handle as an index or shortens it before comparing.
TEST(ApiBasics, CloseWithoutSessionIsInvalidHandle)
{
    EXPECT_EQ(ZORVIK_Close(0), ZORVIK_ERR_INVALID_HANDLE);
    EXPECT_EQ(ZORVIK_Close(1), ZORVIK_ERR_INVALID_HANDLE);
    EXPECT_EQ(ZORVIK_Close(~0ull), ZORVIK_ERR_INVALID_HANDLE);
}

// Callers compile these records into their own programs, so a changed size breaks them even if the
// names stay the same. A failure here means that the binary interface has changed; adapting the
// number alone does not help callers already built. The sizes say nothing about the order of the
// fields, so two swapped fields of equal size would go unnoticed.
TEST(ApiBasics, RecordSizes)
{
    EXPECT_EQ(sizeof(ZORVIK_BitTiming), 20u);
    // This is the size classicConfig puts into structSize: two timings of 20 bytes each and 20
    // bytes for the other fields. The rows with 56 and 64 lie one 4-byte field below and above it,
    // and ZORVIK_Open must refuse both.
    EXPECT_EQ(sizeof(ZORVIK_Config), 60u);
    EXPECT_EQ(sizeof(ZORVIK_Frame), 80u);
    EXPECT_EQ(sizeof(ZORVIK_DetailedFrame), 96u);
    EXPECT_EQ(sizeof(ZORVIK_TxResult), 24u);
    EXPECT_EQ(sizeof(ZORVIK_BusStatus), 20u);
    EXPECT_EQ(sizeof(ZORVIK_DeviceInfo), 76u);
    EXPECT_EQ(sizeof(ZORVIK_Statistics), 104u);
    EXPECT_EQ(sizeof(ZORVIK_Device), 1028u);
    EXPECT_EQ(sizeof(ZORVIK_FilterRule), 12u);
    EXPECT_EQ(sizeof(ZORVIK_HardwareFilter), 108u);
    EXPECT_EQ(sizeof(ZORVIK_BaudScanResult), 8u);
    EXPECT_EQ(sizeof(ZORVIK_FdScanResult), 60u);
}

} // namespace
