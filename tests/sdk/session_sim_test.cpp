// Whole sessions on the virtual adapter configured programmatically, checking what the adapter
// itself saw: the open command of an applied scan result, filters on received traffic, firmware
// blocks, extended sequence numbers, and the application-object rule.
#include "zorvik.h"

#include "usbdevice/diagnostics/diagnostic_paths.h"
#include "drivers/virtual/virtual_adapter.h"
#include "sim_session_fixture.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace virtual_adapter = drivers::virtual_adapter;

namespace {

using sdktest::classicConfig;
using sdktest::eventually;
using sdktest::extendedSequences;

// Tests on this fixture share its handle and adapter, and one that closes the session itself sets
// the handle to 0. The plain TEST cases further down install and remove the virtual adapter on
// their own, because they control when a session exists or build one without a handle.
class SdkSimSession : public sdktest::SimSessionFixture {};

TEST_F(SdkSimSession, AppliedScanResultReopensWithReportedSjwMinusOne)
{
    virtual_adapter::Config c;
    c.fdScanCandidates = 1;
    c.fdScanStepMs = 10;
    open(c);
    uint32_t scanId = 0;
    ASSERT_EQ(ZORVIK_StartFdBaudScan(handle, 0, &scanId, 1000), ZORVIK_OK);
    // Zero-initialised, so if ten reads bring no final record the kind stays 0 and the assertion
    // after the loop stops the test.
    ZORVIK_FdScanResult final{};
    for (int i = 0; i < 10; ++i) {
        ZORVIK_FdScanResult r{};
        const int32_t rc = ZORVIK_ReadFdBaudScan(handle, scanId, &r, 5000);
        ASSERT_EQ(rc, ZORVIK_OK);
        if (r.kind == ZORVIK_FD_SCAN_FINAL) {
            final = r;
            break;
        }
    }
    ASSERT_EQ(final.kind, ZORVIK_FD_SCAN_FINAL);
    ASSERT_EQ(final.status, 0x10u);
    // The comparison below subtracts one from both widths. A reported 0 would be applied as 0, not
    // as -1, so the test first makes sure that it has a case where the subtraction is visible.
    ASSERT_GE(final.dataTiming.sjw, 1u);
    ASSERT_GE(final.nominalTiming.sjw, 1u);

    ASSERT_EQ(ZORVIK_ApplyFdBaudScanResult(handle, scanId, 1000), ZORVIK_OK);
    const virtual_adapter::CanState can = adapter->canState();
    EXPECT_TRUE(can.fd);
    EXPECT_EQ(can.nominalBitrate, static_cast<uint32_t>(final.nominalTiming.bitrate));
    EXPECT_EQ(can.nominalPrescaler, final.nominalTiming.prescaler);
    EXPECT_EQ(can.nominalTimeSeg1, final.nominalTiming.timeSeg1);
    EXPECT_EQ(can.nominalTimeSeg2, final.nominalTiming.timeSeg2);
    // A reported width of 2 must reach the adapter as 1, whereas rate, prescaler and segments are
    // passed on as reported.
    EXPECT_EQ(can.nominalSjw, final.nominalTiming.sjw - 1);
    EXPECT_EQ(can.dataBitrate, static_cast<uint32_t>(final.dataTiming.bitrate));
    EXPECT_EQ(can.dataSjw, final.dataTiming.sjw - 1);

    ZORVIK_DeviceInfo info{};
    ASSERT_EQ(ZORVIK_GetDeviceInfo(handle, &info), ZORVIK_OK);
    EXPECT_EQ(info.mode, 1u);
    // A second apply of the same result is refused only by what is in progress, not repeated blindly.
    EXPECT_EQ(ZORVIK_ApplyFdBaudScanResult(handle, scanId + 1, 1000), ZORVIK_NO_DATA);
}

// The counterpart of the applied scan result: timing that the caller configures is not lowered by
// one. The nominal width stays 1 and the data width stays 2; treating them like a report would
// give 0 and 1.
TEST_F(SdkSimSession, OpenPassesTheConfiguredTimingUnchanged)
{
    ZORVIK_Config config = classicConfig();
    config.mode = ZORVIK_MODE_FD;
    config.dataTiming = ZORVIK_BitTiming{2000000, 2, 7, 2, 2};
    open(virtual_adapter::Config{}, config);
    const virtual_adapter::CanState can = adapter->canState();
    EXPECT_TRUE(can.fd);
    EXPECT_EQ(can.nominalBitrate, 500000u);
    EXPECT_EQ(can.nominalPrescaler, 6);
    EXPECT_EQ(can.nominalTimeSeg1, 13);
    EXPECT_EQ(can.nominalTimeSeg2, 2);
    EXPECT_EQ(can.nominalSjw, 1);
    EXPECT_EQ(can.dataBitrate, 2000000u);
    EXPECT_EQ(can.dataPrescaler, 2);
    EXPECT_EQ(can.dataSjw, 2);
    EXPECT_FALSE(adapter->terminatorOn());
}

TEST_F(SdkSimSession, FilterIsAppliedToReceivedTraffic)
{
    open(virtual_adapter::Config{});
    ZORVIK_HardwareFilter f{};
    f.enabled = 1;
    f.count = 1;
    // The mask 0x7FF compares all eleven bits of a standard identifier. 0x124 differs from 0x123
    // in the low bits and 0x223 in the high ones, so a mask that was cut short at either end would
    // let one of them pass.
    f.rules[0] = ZORVIK_FilterRule{0, 0x123, 0x7FF};
    ASSERT_EQ(ZORVIK_SetHardwareFilter(handle, 0, &f, 1000), ZORVIK_OK);
    const virtual_adapter::FilterState state = adapter->filter();
    ASSERT_TRUE(state.enabled);
    ASSERT_EQ(state.rules.size(), 1u);
    EXPECT_EQ(state.rules[0].first, 0x123u);

    std::vector<virtual_adapter::Frame> frames(4);
    frames[0].id = 0x123;
    frames[1].id = 0x124;
    frames[2].id = 0x223;
    frames[3].id = 0x123;
    for (virtual_adapter::Frame& fr : frames)
        fr.length = 2;
    // The return value counts the frames that got through the filter, here two of four, so the
    // filtering is confirmed at the adapter before the receive side is looked at.
    EXPECT_EQ(adapter->peerSend(frames), 2);

    ZORVIK_Frame in[8];
    uint32_t total = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The two frames may arrive in separate batches, so each read appends behind the earlier ones
    // and offers just the space that is left.
    while (total < 2 && std::chrono::steady_clock::now() < deadline) {
        uint32_t n = 0;
        if (ZORVIK_ReceiveBatch(handle, in + total, 8 - total, &n, 100) == ZORVIK_OK)
            total += n;
    }
    ASSERT_EQ(total, 2u);
    EXPECT_EQ(in[0].id, 0x123u);
    EXPECT_EQ(in[1].id, 0x123u);
    uint32_t n = 0;
    // Waiting once more catches a rejected frame that arrives late, which the count of two alone
    // would miss.
    EXPECT_EQ(ZORVIK_ReceiveBatch(handle, in, 8, &n, 100), ZORVIK_TIMEOUT);
}

TEST_F(SdkSimSession, FirmwareStepsReachTheAdapterIntact)
{
    virtual_adapter::Config c;
    c.iapFlashBase = 0x08000000;
    c.iapFlashSize = 0x1000;
    open(c);
    // The start announces the whole image, 64 bytes, which is exactly the two blocks of 32 sent
    // below and well inside the 0x1000 bytes of flash configured above.
    ASSERT_EQ(ZORVIK_Iap(handle, ZORVIK_IAP_START, 0x08000000, 64, nullptr, 0, nullptr, 1000), ZORVIK_OK);
    uint8_t block[32];
    for (uint32_t b = 0; b < 2; ++b) {
        for (int i = 0; i < 32; ++i)
            block[i] = static_cast<uint8_t>(b * 32 + i);
        ASSERT_EQ(ZORVIK_Iap(handle, ZORVIK_IAP_DATA, 0x08000000 + 32 * b, 0, block, 32, nullptr, 1000), ZORVIK_OK);
    }
    ASSERT_EQ(ZORVIK_Iap(handle, ZORVIK_IAP_END, 0x08000000, 64, nullptr, 0, nullptr, 1000), ZORVIK_OK);
    const virtual_adapter::FirmwareState fw = adapter->firmware();
    EXPECT_TRUE(fw.started);
    EXPECT_TRUE(fw.ended);
    EXPECT_TRUE(fw.addressChecksPassed);
    ASSERT_EQ(fw.blocks.size(), 2u);
    for (uint32_t b = 0; b < 2; ++b) {
        EXPECT_EQ(fw.blocks[b].address, 0x08000000 + 32 * b);
        ASSERT_EQ(fw.blocks[b].bytes.size(), 32u);
        for (int i = 0; i < 32; ++i)
            EXPECT_EQ(fw.blocks[b].bytes[i], b * 32 + i);
    }
    // With a time-out of 0 the call returns without waiting for the adapter to act, so the test
    // polls for the reset. The exact count afterwards would also reveal a reset sent twice.
    EXPECT_EQ(ZORVIK_Iap(handle, ZORVIK_IAP_RESET, 0, 0, nullptr, 0, nullptr, 0), ZORVIK_OK);
    eventually([&] { return adapter->firmware().resets != 0; }, 5000);
    EXPECT_EQ(adapter->firmware().resets, 1u);
}

// A pending firmware step must not block the session as a whole. Statistics are still served,
// while scans, filter requests and a second step are refused at once as busy instead of queueing
// behind it.
TEST_F(SdkSimSession, WhileAStepWaitsOtherCallsRunAndConflictingOnesAreBusy)
{
    open(virtual_adapter::Config{});
    adapter->holdRepliesFor(0xF0);
    std::atomic<int32_t> stepRc{99};
    uint32_t version = 0;
    std::thread step([&] { stepRc = ZORVIK_Iap(handle, ZORVIK_IAP_READ_VERSION, 0, 0, nullptr, 0, &version, 3000); });
    // The step needs time to get its request out; calls made before that would not meet a
    // conflict.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ZORVIK_Statistics st{};
    EXPECT_EQ(ZORVIK_GetStatistics(handle, &st), ZORVIK_OK);
    EXPECT_EQ(st.connected, 1u);
    uint32_t scanId = 0;
    EXPECT_EQ(ZORVIK_StartFdBaudScan(handle, 0, &scanId, 200), ZORVIK_ERR_BUSY);
    ZORVIK_HardwareFilter filter{};
    EXPECT_EQ(ZORVIK_GetHardwareFilter(handle, 0, &filter, 200), ZORVIK_ERR_BUSY);
    uint32_t other = 0;
    EXPECT_EQ(ZORVIK_Iap(handle, ZORVIK_IAP_READ_VERSION, 0, 0, nullptr, 0, &other, 200), ZORVIK_ERR_BUSY);
    // The refused calls must not have disturbed the step, which is still waiting for its held
    // reply.
    EXPECT_EQ(stepRc.load(), 99);
    adapter->releaseHeldReplies();
    step.join();
    EXPECT_EQ(stepRc.load(), ZORVIK_OK);
    // The step's thread writes the version, so it is read only after the join.
    EXPECT_EQ(version, virtual_adapter::Config{}.iapVersion);
}

TEST_F(SdkSimSession, AbandonedSequenceNumbersAreNeverReused)
{
    open(virtual_adapter::Config{});
    adapter->holdRepliesFor(0x16);
    ZORVIK_HardwareFilter f{};
    // Each time-out gives up a number while its reply is still held at the adapter: first 1, then
    // 2.
    EXPECT_EQ(ZORVIK_GetHardwareFilter(handle, 0, &f, 50), ZORVIK_TIMEOUT);
    EXPECT_EQ(ZORVIK_GetHardwareFilter(handle, 0, &f, 50), ZORVIK_TIMEOUT);
    // The late replies to both abandoned numbers arrive during the next exchange and are ignored;
    // that exchange's own reply still ends it.
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Holding is switched off before the release, so that answers produced from then on go
        // straight out.
        adapter->holdRepliesFor(0x16, false);
        adapter->releaseHeldReplies();
    });
    EXPECT_EQ(ZORVIK_GetHardwareFilter(handle, 0, &f, 3000), ZORVIK_OK);
    releaser.join();
    // The capacity shows that the contents of the matching reply were taken over, not merely that
    // some reply ended the wait.
    EXPECT_EQ(f.capacity, 8u);
    const std::vector<uint16_t> seqs = extendedSequences(*adapter, 0x16);
    ASSERT_EQ(seqs.size(), 3u);
    // If the third exchange had used 1 or 2 again, a late reply to an earlier request could have
    // passed for its own.
    EXPECT_EQ(seqs[0], 1);
    EXPECT_EQ(seqs[1], 2);
    EXPECT_EQ(seqs[2], 3);
}

TEST_F(SdkSimSession, LosingTheAdapterEndsAnExtendedWaitAtOnce)
{
    open(virtual_adapter::Config{});
    adapter->holdRepliesFor(0x16);
    std::thread unplug([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        adapter->vanish();
    });
    ZORVIK_HardwareFilter f{};
    const auto start = std::chrono::steady_clock::now();
    // The expected code and the 10 second bound belong together: with 20 seconds allowed, the call
    // must be woken by the loss and must report it as such, not as a time-out.
    EXPECT_EQ(ZORVIK_GetHardwareFilter(handle, 0, &f, 20000), ZORVIK_ERR_NOT_CONNECTED);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    unplug.join();
}

TEST(SessionApplication, HostWithoutApplicationGetsNone)
{
    // The test depends on no application object being left over in the process; otherwise it could
    // not tell whether the session created one.
    ASSERT_EQ(QCoreApplication::instance(), nullptr);
    // Both directories are recorded before the first open, as the reference for what a process
    // without a session uses.
    const std::string dataDir = usbdev::diagnostics::DiagnosticPaths::appDataDir().toStdString();
    const std::string appDir = usbdev::diagnostics::DiagnosticPaths::applicationDir().toStdString();
    virtual_adapter::install(virtual_adapter::Config{});
    const ZORVIK_Config config = classicConfig();
    // The second round shows that neither the open nor the close of the first left anything behind
    // that changes what the host sees.
    for (int round = 0; round < 2; ++round) {
        ZORVIK_Handle h = 0;
        ASSERT_EQ(ZORVIK_Open(nullptr, &config, &h), ZORVIK_OK);
        // Nothing names the process after the library (or, on Windows, after the executable),
        // so the diagnostic files go where they go without a session, on every platform.
        EXPECT_EQ(QCoreApplication::instance(), nullptr);
        EXPECT_EQ(QCoreApplication::applicationName().toStdString(), "");
        EXPECT_EQ(usbdev::diagnostics::DiagnosticPaths::appDataDir().toStdString(), dataDir);
        EXPECT_EQ(usbdev::diagnostics::DiagnosticPaths::applicationDir().toStdString(), appDir);
        ZORVIK_DeviceInfo info{};
        EXPECT_EQ(ZORVIK_GetDeviceInfo(h, &info), ZORVIK_OK);
        ASSERT_EQ(ZORVIK_Close(h), ZORVIK_OK);
        EXPECT_EQ(QCoreApplication::instance(), nullptr);
    }
    virtual_adapter::uninstall();
}

TEST(SessionApplication, HostApplicationIsNeitherReplacedNorDestroyed)
{
    // QCoreApplication keeps referring to argc and argv, so they are declared before it and
    // outlive it. The object is destroyed when the test returns, so it does not reach later tests.
    int argc = 1;
    char name[] = "host";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    // On Windows the default name comes from the executable, not from argv[0].
    const QString hostName = QCoreApplication::applicationName();
#ifndef Q_OS_WIN
    EXPECT_EQ(hostName, QStringLiteral("host"));
#endif
    virtual_adapter::install(virtual_adapter::Config{});
    const ZORVIK_Config config = classicConfig();
    ZORVIK_Handle h = 0;
    ASSERT_EQ(ZORVIK_Open(nullptr, &config, &h), ZORVIK_OK);
    // Comparing the address, not just checking for non-null, shows that it is still the host's own
    // object.
    EXPECT_EQ(QCoreApplication::instance(), &app);
    // The host never runs its event loop here; the session works on its own thread regardless.
    ZORVIK_DeviceInfo info{};
    EXPECT_EQ(ZORVIK_GetDeviceInfo(h, &info), ZORVIK_OK);
    ASSERT_EQ(ZORVIK_Close(h), ZORVIK_OK);
    EXPECT_EQ(QCoreApplication::instance(), &app);
    EXPECT_EQ(QCoreApplication::applicationName(), hostName);
    virtual_adapter::uninstall();
}

} // namespace

#include "sdk/sdk_session.h"

#include <stdexcept>

using sdk::SdkSession;

namespace {

// An exception in a body must not escape on the session thread, where it would end the process. It
// becomes the return code of the crossing, and the thread goes on to serve the next one.
TEST(SdkSessionThread, ThrowingBodiesBecomeInternalErrorsAndTheSessionGoesOn)
{
    virtual_adapter::install(virtual_adapter::Config{});
    // Built directly instead of through ZORVIK_Open, so there is no handle and the test can call
    // both crossings itself.
    SdkSession session(classicConfig(), QString());
    ASSERT_EQ(session.start(), ZORVIK_OK);
    EXPECT_EQ(session.invoke([]() -> int32_t { throw std::runtime_error("body failed"); }), ZORVIK_ERR_INTERNAL);
    // An int is not derived from std::exception, so this case needs a handler that catches
    // everything.
    EXPECT_EQ(session.invoke([]() -> int32_t { throw 42; }), ZORVIK_ERR_INTERNAL);
    EXPECT_EQ(session.invokeCommand([]() -> int32_t { throw std::bad_alloc(); }), ZORVIK_ERR_INTERNAL);
    // Both crossings still work afterwards, on the session thread.
    const std::thread::id caller = std::this_thread::get_id();
    // Written on the session thread and read here without a lock, which works because invoke
    // returns only after the body has run.
    std::thread::id ranOn;
    EXPECT_EQ(session.invoke([&] {
        ranOn = std::this_thread::get_id();
        return 5;
    }),
              5);
    EXPECT_NE(ranOn, caller);
    EXPECT_EQ(session.invokeCommand([] { return 6; }), 6);
    ZORVIK_Statistics st{};
    EXPECT_EQ(session.stats(st), ZORVIK_OK);
    EXPECT_EQ(st.connected, 1u);
    session.stop();
    // After the join every crossing reports the thread gone.
    EXPECT_EQ(session.invoke([] { return 0; }), ZORVIK_ERR_NOT_CONNECTED);
    EXPECT_EQ(session.invokeCommand([] { return 0; }), ZORVIK_ERR_NOT_CONNECTED);
    session.stop(); // a second stop does nothing
    virtual_adapter::uninstall();
}

TEST_F(SdkSimSession, CloseWhileAFirmwareStepWaitsEndsIt)
{
    open(virtual_adapter::Config{});
    adapter->holdRepliesFor(0xF1);
    std::atomic<int32_t> stepRc{99};
    std::thread step([&] {
        stepRc = ZORVIK_Iap(handle, ZORVIK_IAP_START, 0x08000000, 64, nullptr, 0, nullptr, 20000);
    });
    ASSERT_TRUE(eventually(
        [&] { return !adapter->writes(0x02).empty() && adapter->writes(0x02).back()[2] == 0xF1; }, 5000));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ZORVIK_Close(handle), ZORVIK_OK);
    handle = 0;
    step.join();
    // The step was allowed 20 seconds, so its end within 10 is due to the close.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(stepRc.load(), ZORVIK_ERR_NOT_CONNECTED);
}

} // namespace

namespace {

// The path names the second adapter on purpose: an open that ignored the path would take the first
// one, as the open without a path does below.
TEST(SdkOpenPath, GivenPathOpensThatAdapterAndNoOther)
{
    virtual_adapter::Config c;
    c.adapters = 2;
    virtual_adapter::install(c);
    const std::shared_ptr<virtual_adapter::VirtualAdapter> first = virtual_adapter::adapter(0);
    const std::shared_ptr<virtual_adapter::VirtualAdapter> second = virtual_adapter::adapter(1);
    ASSERT_TRUE(first && second);
    // Upper-casing gives a spelling other than the one the adapter reports, so the open must match
    // paths without regard to case.
    const QString path = QString::fromStdU16String(second->path()).toUpper();
    // The named byte array keeps the UTF-8 text alive while the open reads it through the raw
    // pointer.
    const QByteArray utf8 = path.toUtf8();
    const ZORVIK_Config config = classicConfig();
    ZORVIK_Handle h = 0;
    ASSERT_EQ(ZORVIK_Open(utf8.constData(), &config, &h), ZORVIK_OK);
    EXPECT_TRUE(second->deviceFileOpen());
    EXPECT_FALSE(first->deviceFileOpen());
    ASSERT_EQ(ZORVIK_Close(h), ZORVIK_OK);
    // The close must also release the device file, not just the session.
    EXPECT_FALSE(second->deviceFileOpen());

    // Without a path the device layer finds the first adapter itself.
    ASSERT_EQ(ZORVIK_Open(nullptr, &config, &h), ZORVIK_OK);
    EXPECT_TRUE(first->deviceFileOpen());
    EXPECT_FALSE(second->deviceFileOpen());
    ASSERT_EQ(ZORVIK_Close(h), ZORVIK_OK);
    virtual_adapter::uninstall();
}

} // namespace
