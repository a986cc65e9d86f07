// Discovery, open with its stages and pipe policies, start, stop and the handle release of the
// device object, against the virtual adapter.
#include "support/sim_fixture.h"

#include "protocol/protocol.h"

#include <QElapsedTimer>
#include <QThread>

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

namespace virtual_adapter = drivers::virtual_adapter;

using usbdev::usbdevice;

using testsupport::SimDeviceTest;
namespace err = drivers::err;

namespace {

using PolicyCall = std::tuple<int, int, int>; // pipe, policy, value

// Keeps the calls in the order the adapter saw them and drops those that ended with an error, so a
// comparison with this list checks order and values together. A policy call that was refused is
// not in it.
std::vector<PolicyCall> policyCalls(const virtual_adapter::VirtualAdapter& adapter)
{
    std::vector<PolicyCall> out;
    for (const virtual_adapter::CallRecord& c : adapter.calls())
        if (c.op == virtual_adapter::Op::SetPipePolicy && c.error == 0)
            out.emplace_back(c.pipe, c.policy, c.value);
    return out;
}

// Unlike policyCalls, failed calls are kept too: the result says which pipes the operation was
// tried on, in call order, and an unexpected extra call shows up in an exact comparison.
std::vector<int> pipesOf(const virtual_adapter::VirtualAdapter& adapter, virtual_adapter::Op op)
{
    std::vector<int> out;
    for (const virtual_adapter::CallRecord& c : adapter.calls())
        if (c.op == op)
            out.push_back(c.pipe);
    return out;
}

QString lowered(const std::u16string& path)
{
    return QString::fromStdU16String(path).toLower();
}

// A 121 on OUT 0x01 from a synchronous write: what makes the next open reset every pipe.
void timeOutOneDataWrite(usbdevice* dev, virtual_adapter::VirtualAdapter& adapter)
{
    // With the pipe stalled the 16-byte write cannot complete, so its 5 ms limit runs out and the
    // call ends with SemTimeout. The caller must have begun synchronous transmission first;
    // without it writeTxPacket refuses with InvalidHandle and nothing times out.
    adapter.stallWrites(0x01);
    const QByteArray packet(16, '\x11');
    ASSERT_FALSE(dev->writeTxPacket(reinterpret_cast<const unsigned char*>(packet.constData()),
                                    packet.size(), 7, 5));
    ASSERT_EQ(drivers::lastError(), err::SemTimeout);
    // This flag outlives the stop, which is how the next open learns that the pipes need a reset.
    ASSERT_TRUE(dev->writeState().deviceRecoveryNeeded);
}

} // namespace

// Each row opens a differently built adapter and compares the complete policy sequence, so an
// added, missing or reordered call fails the test. The first row has high speed and no IN 0x82,
// the second has full speed and IN 0x82.
TEST_F(SimDeviceTest, OpenConfiguresPipesInOrderAndLogsReady)
{
    struct Case {
        bool legacyIn;
        bool highSpeed;
        quint8 speed;
        quint16 maxPacket;
        const char* endpointLine;
    };
    const Case cases[] = {
        {false, true, drivers::kSpeedHigh, 512,
         "[USB endpoints] data IN=0x81 data OUT=0x01 command OUT=0x02 legacy IN=0x00 ready=1"},
        {true, false, drivers::kSpeedFull, 64,
         "[USB endpoints] data IN=0x81 data OUT=0x01 command OUT=0x02 legacy IN=0x82 ready=1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.endpointLine);
        virtual_adapter::Config config = testsupport::quietConfig();
        config.legacyIn = c.legacyIn;
        config.highSpeed = c.highSpeed;
        install(config);
        log.clear();
        open(false);

        EXPECT_TRUE(log.contains(QString::fromLatin1(c.endpointLine))) << log.dump().toStdString();
        EXPECT_EQ(log.levelOf(QStringLiteral("[USB OPEN] interface ready; fresh session, no MCU reset")), QtInfoMsg);
        EXPECT_EQ(dev->linkState().deviceSpeed, c.speed);
        EXPECT_EQ(dev->linkState().inMaxPacketSize, c.maxPacket);
        EXPECT_EQ(dev->writeState().configuredPipeTimeoutMs, 500);
        EXPECT_EQ(dev->timeBase().hostTimeBaseUs, -1);

        // Five calls for each IN pipe, then one for each OUT pipe: 5 + 2 = 7 for the first row and
        // 5 + 5 + 2 = 12 for the second.
        std::vector<PolicyCall> expected;
        std::vector<int> inPipes{0x81};
        if (c.legacyIn)
            inPipes.push_back(0x82);
        for (int pipe : inPipes) {
            expected.emplace_back(pipe, 5, 1);
            expected.emplace_back(pipe, 4, 0);
            expected.emplace_back(pipe, 6, 0);
            expected.emplace_back(pipe, 2, 1);
            expected.emplace_back(pipe, 3, 0);
        }
        // Policy 3 carries the time-out in milliseconds: 500 on the OUT pipes matches
        // configuredPipeTimeoutMs above, while the IN pipes get 0 for it.
        expected.emplace_back(0x01, 3, 500);
        expected.emplace_back(0x02, 3, 500);
        EXPECT_EQ(policyCalls(*adapter()), expected);

        const usbdevice::PipeIds ids = dev->linkState().pipeIds;
        EXPECT_EQ(ids.dataIn, 0x81);
        EXPECT_EQ(ids.dataOut, 0x01);
        EXPECT_EQ(ids.commandOut, 0x02);
        EXPECT_EQ(ids.legacyIn, c.legacyIn ? 0x82 : 0x00);
        // The device object is shared by the rows, and InitInterface rejects an open while the
        // previous session has not been stopped.
        dev->stop();
    }
}

// A second open must be refused before the driver is touched: the adapter's call count stays the
// same, both sides still report the interface open and the receiver keeps running.
TEST_F(SimDeviceTest, SecondOpenIsRejectedAndLeavesTheOpenInterfaceAlone)
{
    open();
    const auto callsBefore = adapter()->calls().size();
    log.clear();
    drivers::setLastError(0);
    EXPECT_FALSE(dev->InitInterface());
    EXPECT_EQ(drivers::lastError(), err::Busy);
    const QString rejected = QStringLiteral("[USB OPEN] rejected: previous session has not been stopped");
    EXPECT_EQ(log.messagesOf(QStringLiteral("zorvik.usb")), QStringList{rejected});
    EXPECT_EQ(log.levelOf(rejected), QtWarningMsg);
    EXPECT_EQ(adapter()->calls().size(), callsBefore);
    EXPECT_TRUE(dev->linkState().interfaceOpen);
    EXPECT_TRUE(adapter()->interfaceOpen());
    EXPECT_TRUE(dev->linkState().RX81Running);
}

// Discovery reports first, with the number of matching adapters, then the open names the stage it
// failed in. Both lines carry error 2, the FileNotFound that is left in lastError.
TEST_F(SimDeviceTest, NoAdapterFailsAtEnumerationWithFileNotFound)
{
    virtual_adapter::Config config = testsupport::quietConfig();
    config.adapters = 0;
    install(config);
    EXPECT_FALSE(dev->InitInterface());
    EXPECT_EQ(drivers::lastError(), err::FileNotFound);
    EXPECT_EQ(log.messages(),
              (QStringList{QStringLiteral("[USB OPEN] no usable device; matched= 0 error= 2"),
                           QStringLiteral("[USB OPEN] failed stage= \"CreateFile/enumerate\" error= 2")}));
    EXPECT_EQ(log.messages(QtWarningMsg).size(), 2);
    EXPECT_FALSE(dev->linkState().interfaceOpen);
}

// An open that finds no adapter to open (it went after it was listed, or is not back yet after
// a replug) says so, apart from an adapter that is there and fails.
TEST_F(SimDeviceTest, AnOpenTellsAnAdapterThatIsNotThereFromOneThatFails)
{
    struct Row {
        const char* name;
        virtual_adapter::Op op;
        quint32 error;
        bool noDevice;
    };
    // The answer depends on the stage as well as on the code: DeviceNotConnected counts as no
    // device when the interface is initialised, but not when the endpoints are queried, since by
    // then an adapter had been opened.
    const Row rows[] = {
        {"path not found", virtual_adapter::Op::OpenPath, err::FileNotFound, true},
        {"path: no such device", virtual_adapter::Op::OpenPath, err::NoSuchDevice, true},
        {"interface: device gone", virtual_adapter::Op::Initialize, err::DeviceNotConnected, true},
        {"path in use elsewhere", virtual_adapter::Op::OpenPath, err::SharingViolation, false},
        {"path: access denied", virtual_adapter::Op::OpenPath, err::AccessDenied, false},
        {"interface fails", virtual_adapter::Op::Initialize, err::GenFailure, false},
        {"endpoints gone", virtual_adapter::Op::QueryInterfaceSettings, err::DeviceNotConnected, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        install(testsupport::quietConfig());
        // The fault hits one call only, so the second open on the same adapter succeeds.
        adapter()->failNext(row.op, row.error);
        EXPECT_FALSE(dev->InitInterface());
        EXPECT_EQ(drivers::lastError(), row.error);
        EXPECT_EQ(dev->lastOpenFoundNoDevice(), row.noDevice);
        // A successful open clears it.
        open(false);
        EXPECT_FALSE(dev->lastOpenFoundNoDevice());
        dev->stop();
    }
    virtual_adapter::Config none = testsupport::quietConfig();
    none.adapters = 0;
    install(none);
    EXPECT_FALSE(dev->InitInterface());
    EXPECT_TRUE(dev->lastOpenFoundNoDevice()) << "nothing listed at all";
}

// Adapter 0 is held through the driver table directly, so the device's attempt on it ends with 32,
// the sharing violation, and discovery goes on to adapter 1. A busy adapter does not fail the open
// as long as a later one opens.
TEST_F(SimDeviceTest, FirstAdapterThatOpensIsUsedAndBusyOnesAreSkipped)
{
    virtual_adapter::Config config = testsupport::quietConfig();
    config.adapters = 2;
    install(config);
    // Another process holds the first adapter (the device file is opened exclusively).
    drivers::DeviceHandle held = nullptr;
    ASSERT_TRUE(virtual_adapter::driver().openPath(adapter(0)->path(), &held));
    open(false);

    const QStringList lines = log.messages(QtInfoMsg);
    const QString skipped = QStringLiteral("[USB] 当前ZORVIK无法打开，尝试下一台:");
    const QString opened = QStringLiteral("[USB] ZORVIK 打开成功:");
    ASSERT_GE(lines.size(), 2) << log.dump().toStdString();
    EXPECT_TRUE(lines[0].startsWith(skipped)) << lines[0].toStdString();
    EXPECT_TRUE(lines[0].endsWith(QStringLiteral(" Error: 32")));
    EXPECT_TRUE(lines[0].contains(QStringLiteral("vid_0caa&pid_1250")));
    EXPECT_TRUE(lines[1].startsWith(opened)) << lines[1].toStdString();
    // The path is lower-cased and printed as a quoted text value.
    const QString serial1 = lowered(adapter(1)->path()).section(QLatin1Char('#'), 2, 2);
    // serial1 is the third of the path's fields separated by '#': section 2 to 2 of "a#b#c#d"
    // gives "c". It tells adapter 1 from adapter 0 in the message.
    EXPECT_TRUE(lines[1].contains(serial1));
    EXPECT_TRUE(lines[1].contains(QLatin1Char('"')));
    EXPECT_TRUE(adapter(1)->deviceFileOpen());
    dev->stop();
    EXPECT_TRUE(adapter(0)->deviceFileOpen()); // still the other holder's
    virtual_adapter::driver().table.closeHandle(held);
}

// Faults are placed at different stages of the open. Whatever the stage, the test expects the
// error in lastError, a warning naming the stage, both handles released, and a following open that
// succeeds.
TEST_F(SimDeviceTest, FailedStagesReleaseWhatWasObtainedAndAllowANewOpen)
{
    // configure shapes the adapter before it is installed; inject arms a fault in the installed
    // one. An empty extraLine means there is no further line to look for.
    struct Case {
        const char* name;
        std::function<void(virtual_adapter::Config&)> configure;
        std::function<void(virtual_adapter::VirtualAdapter&)> inject;
        QString stageLine;
        quint32 error;
        QString extraLine;
    };
    const auto none = [](virtual_adapter::Config&) {};
    const auto nothing = [](virtual_adapter::VirtualAdapter&) {};
    // A missing mandatory endpoint is no driver failure, so the open supplies InvalidData (13)
    // itself. A driver failure with code 0 becomes GenFailure (31), which keeps a failed open from
    // leaving 0 in lastError. Pipe numbers are printed in decimal: 0x81 appears as 129, with
    // policy 5 because that is the first policy set.
    const std::vector<Case> cases = {
        {"open path fails", none, [](virtual_adapter::VirtualAdapter& a) { a.failNext(virtual_adapter::Op::OpenPath, err::SharingViolation); },
         QStringLiteral("[USB OPEN] failed stage= \"CreateFile/enumerate\" error= 32"), err::SharingViolation,
         QStringLiteral("[USB OPEN] no usable device; matched= 1 error= 32")},
        {"initialize fails", none,
         [](virtual_adapter::VirtualAdapter& a) { a.failNext(virtual_adapter::Op::Initialize, err::DeviceNotConnected); },
         QStringLiteral("[USB OPEN] failed stage= \"WinUsb_Initialize\" error= 1167"), err::DeviceNotConnected,
         QString()},
        {"no OUT 0x02", [](virtual_adapter::Config& c) { c.hasCommandOut = false; }, nothing,
         QStringLiteral("[USB OPEN] failed stage= \"query_endpoints\" error= 13"), err::InvalidData,
         QStringLiteral("[USB endpoints] data IN=0x81 data OUT=0x01 command OUT=0x00 legacy IN=0x00 ready=0")},
        {"no IN 0x81", [](virtual_adapter::Config& c) { c.hasDataIn = false; }, nothing,
         QStringLiteral("[USB OPEN] failed stage= \"query_endpoints\" error= 13"), err::InvalidData,
         QStringLiteral("[USB endpoints] data IN=0x00 data OUT=0x01 command OUT=0x02 legacy IN=0x00 ready=0")},
        {"interface settings fail without an error code", none,
         [](virtual_adapter::VirtualAdapter& a) { a.failNext(virtual_adapter::Op::QueryInterfaceSettings, 0); },
         QStringLiteral("[USB OPEN] failed stage= \"query_endpoints\" error= 31"), err::GenFailure, QString()},
        {"IN policy fails", none,
         [](virtual_adapter::VirtualAdapter& a) { a.failNext(virtual_adapter::Op::SetPipePolicy, err::InvalidParameter); },
         QStringLiteral("[USB OPEN] failed stage= \"IN_policy\" error= 87"), err::InvalidParameter,
         QStringLiteral("[USB OPEN] pipe policy failed, pipe= 129 policy= 5 error= 87")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        virtual_adapter::Config config = testsupport::quietConfig();
        c.configure(config);
        install(config);
        c.inject(*adapter());
        log.clear();
        EXPECT_FALSE(dev->InitInterface());
        EXPECT_EQ(drivers::lastError(), c.error);
        EXPECT_TRUE(log.contains(c.stageLine)) << log.dump().toStdString();
        EXPECT_EQ(log.levelOf(c.stageLine), QtWarningMsg);
        if (!c.extraLine.isEmpty()) {
            EXPECT_TRUE(log.contains(c.extraLine)) << log.dump().toStdString();
        }
        EXPECT_FALSE(dev->linkState().interfaceOpen);
        EXPECT_FALSE(dev->linkState().deviceFileOpen);
        EXPECT_FALSE(adapter()->interfaceOpen());
        EXPECT_FALSE(adapter()->deviceFileOpen());
        // Closed again: the next open goes through.
        install(testsupport::quietConfig());
        open(false);
        dev->stop();
    }
}

// The driver table is copied and one entry wrapped: IN pipes pass through to the adapter, OUT
// pipes are refused without an error code. A failNext on SetPipePolicy would not get this far,
// since it hits the first policy call, on IN 0x81.
TEST_F(SimDeviceTest, FailingOutPolicyFailsTheOpenAfterTheInPolicies)
{
    // The IN policies succeed; the first OUT policy fails.
    std::optional<drivers::DriverTable> table = virtual_adapter::driver().table;
    // Copied before the entry is replaced; the wrapper needs the original function to forward to.
    auto inner = table->setPipePolicy;
    table->setPipePolicy = [inner](drivers::InterfaceHandle i, uint8_t pipe, uint32_t type, uint32_t len,
                                   const void* value) {
        // Bit 7 of a USB endpoint address is the direction: set for IN (0x81), clear for OUT
        // (0x01, 0x02).
        if (!(pipe & 0x80)) {
            drivers::setLastError(0);
            return false;
        }
        return inner(i, pipe, type, len, value);
    };
    ASSERT_TRUE(dev->setDriverTableOverride(table));
    EXPECT_FALSE(dev->InitInterface());
    EXPECT_EQ(drivers::lastError(), err::GenFailure);
    // The policy line shows the driver's raw code, 0, while lastError and the stage line have it
    // replaced by 31.
    EXPECT_TRUE(log.contains(QStringLiteral("[USB OPEN] pipe policy failed, pipe= 1 policy= 3 error= 0")))
        << log.dump().toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("[USB OPEN] failed stage= \"OUT_policy\" error= 31")));
    // These are the five IN 0x81 policies. The refused OUT call was answered by the wrapper, so
    // the adapter has no record of it.
    EXPECT_EQ(policyCalls(*adapter()).size(), 5u);
    EXPECT_FALSE(adapter()->interfaceOpen());
    EXPECT_FALSE(adapter()->deviceFileOpen());
}

// A failing speed query does not fail the open: it leaves deviceSpeed at 2, logs the error and
// goes on to the ready line.
TEST_F(SimDeviceTest, SpeedQueryFailureKeepsSpeedTwoAndOpens)
{
    virtual_adapter::Config config = testsupport::quietConfig();
    config.speedQueryFails = true;
    install(config);
    open(false);
    EXPECT_EQ(dev->linkState().deviceSpeed, 2);
    EXPECT_TRUE(log.contains(QStringLiteral("[USB OPEN] device speed unavailable, error= 31"))) << log.dump().toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("[USB OPEN] interface ready; fresh session, no MCU reset")));
}

// A command worker exists only for an adapter with IN 0x82 and only until synchronous transmission
// begins, because two readers on one pipe would take each other's data.
TEST_F(SimDeviceTest, SecondWorkerOnlyWithLegacyIn)
{
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy);
        virtual_adapter::Config config = testsupport::quietConfig();
        config.legacyIn = legacy;
        install(config);
        open(true);
        EXPECT_TRUE(dev->isRunning());
        EXPECT_EQ(dev->hasCommandWorker(), legacy);
        EXPECT_EQ(dev->linkState().commandWorkerRunning, legacy);
        // The worker stops when synchronous transmission begins.
        ASSERT_TRUE(dev->beginSynchronousTx());
        EXPECT_FALSE(dev->hasCommandWorker());
        // From then on IN 0x82 belongs to the polled reader: starting again adds no second
        // reader of that pipe.
        dev->start(QThread::TimeCriticalPriority);
        EXPECT_FALSE(dev->hasCommandWorker());
        EXPECT_FALSE(dev->linkState().commandWorkerRunning);
        EXPECT_TRUE(dev->isRunning());
        dev->stop();
        EXPECT_FALSE(dev->isRunning());
    }
}

// A write time-out in one session makes the next open reset the pipes. The device object carries
// the flag across the stop, so this works even though a new adapter is installed in between.
TEST_F(SimDeviceTest, ReconnectAfterWriteTimeoutResetsEveryPresentPipeInOrder)
{
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy);
        virtual_adapter::Config config = testsupport::quietConfig();
        config.legacyIn = legacy;
        install(config);
        open(true, true);
        timeOutOneDataWrite(dev, *adapter());
        dev->stop();

        install(config);
        log.clear();
        open(false);
        // Both OUT pipes come first, then the IN pipes, with IN 0x82 only where it exists. In the
        // log the numbers are decimal: 1, 2, 129 and 130.
        std::vector<int> expected{0x01, 0x02, 0x81};
        if (legacy)
            expected.push_back(0x82);
        EXPECT_EQ(pipesOf(*adapter(), virtual_adapter::Op::ResetPipe), expected);
        QStringList lines = log.startingWith(QStringLiteral("[USB OPEN] reconnect ResetPipe completed"));
        QStringList expectedLines;
        for (int pipe : expected)
            expectedLines << QStringLiteral("[USB OPEN] reconnect ResetPipe completed, pipe= %1").arg(pipe);
        EXPECT_EQ(lines, expectedLines);
        // Only a complete data write clears the flag; the open clears the pending reset.
        EXPECT_TRUE(dev->writeState().deviceRecoveryNeeded);
        EXPECT_FALSE(dev->writeState().OUTPipeResetPending);

        ASSERT_TRUE(dev->beginSynchronousTx());
        dev->allowDataWrites();
        const QByteArray packet(8, '\x22');
        EXPECT_TRUE(dev->writeTxPacket(reinterpret_cast<const unsigned char*>(packet.constData()), packet.size(), 1, 100));
        EXPECT_FALSE(dev->writeState().deviceRecoveryNeeded);
        dev->stop();
    }
}

TEST_F(SimDeviceTest, FailingReconnectResetFailsTheOpen)
{
    open(true, true);
    timeOutOneDataWrite(dev, *adapter());
    dev->stop();
    install(testsupport::quietConfig());
    adapter()->failNext(virtual_adapter::Op::ResetPipe, err::GenFailure);
    log.clear();
    EXPECT_FALSE(dev->InitInterface());
    EXPECT_EQ(drivers::lastError(), err::GenFailure);
    EXPECT_TRUE(log.contains(QStringLiteral("[USB OPEN] failed stage= \"reconnect_ResetPipe\" error= 31")));
    EXPECT_FALSE(adapter()->interfaceOpen());
    EXPECT_FALSE(adapter()->deviceFileOpen());
}

// Shows what an open resets and what it keeps: byte counts, acknowledgement counts and the last
// written sequence go on across sessions, while maxRxLength and the trace start afresh. The reset
// belongs to the open, not to the stop, so both can still be read after a session has ended.
TEST_F(SimDeviceTest, CountersSurviveStopAndOpenButMaxRxLengthDoesNot)
{
    open(true, true);
    const QByteArray packet(12, '\x33');
    ASSERT_TRUE(dev->writeTxPacket(reinterpret_cast<const unsigned char*>(packet.constData()), packet.size(), 3, 100));
    // Fed by hand, so the maximum and the trace have known content without traffic from the
    // adapter.
    dev->noteRxLength(40, 0x81);
    dev->recordTrace('E', 0, 5);
    const usbdevice::WriteStatistics before = dev->writeStatistics();
    const quint64 ack81 = dev->receiveStatistics().ACK81;
    const quint64 rxBytes = dev->receiveStatistics().RX81Bytes;
    ASSERT_GE(before.requestedBytes, 12u);
    dev->stop();
    EXPECT_EQ(dev->receiveStatistics().maxRxLength, 40u);
    EXPECT_GE(dev->traceRing().size(), 1); // a stop keeps the trace

    install(testsupport::quietConfig());
    open(false);
    const usbdevice::WriteStatistics after = dev->writeStatistics();
    EXPECT_EQ(after.requestedBytes, before.requestedBytes);
    EXPECT_EQ(after.successfulBytes, before.successfulBytes);
    EXPECT_EQ(dev->receiveStatistics().ACK81, ack81);
    EXPECT_EQ(dev->receiveStatistics().RX81Bytes, rxBytes);
    EXPECT_EQ(dev->writeState().lastSuccessfulWriteSeq, 3);
    EXPECT_EQ(dev->receiveStatistics().maxRxLength, 0u);
    EXPECT_EQ(dev->traceRing().size(), 0);
    EXPECT_EQ(dev->traceRing().droppedOldOrOverLimit(), 0u);
}

// Each row leaves different reads outstanding or removes the adapter, then requires stop to return
// within two seconds, emit commandsCancelled once, clear the link state and log one close line.
// The second stop must find nothing left to do and stay silent.
TEST_F(SimDeviceTest, StopAlwaysReturnsAndASecondStopPrintsNothing)
{
    struct Case {
        const char* name;
        bool legacy;
        bool syncTx;
        bool vanish;
    };
    const Case cases[] = {
        {"reads pending", false, false, false},
        {"reads pending on both IN pipes", true, false, false},
        {"synchronous transmission with a polled read pending", true, true, false},
        {"adapter gone", true, false, true},
        {"adapter gone during synchronous transmission", false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        virtual_adapter::Config config = testsupport::quietConfig();
        config.legacyIn = c.legacy;
        install(config);
        open(true, c.syncTx);
        if (c.syncTx) {
            EXPECT_EQ(dev->readCommandResponses(0), 0); // IN 0x82 read left pending, or no IN 0x82
        }
        QThread::msleep(30); // let both loops issue their reads
        if (c.vanish)
            adapter()->vanish();
        int cancelled = 0;
        const auto connection = QObject::connect(dev, &usbdevice::commandsCancelled, [&] { ++cancelled; });
        log.clear();
        QElapsedTimer timer;
        timer.start();
        dev->stop();
        EXPECT_LT(timer.elapsed(), 2000);
        // The lambda refers to the counter of this pass, so it must not stay connected to the
        // longer-lived device object.
        QObject::disconnect(connection);
        EXPECT_EQ(cancelled, 1);
        EXPECT_FALSE(dev->isRunning());
        EXPECT_FALSE(dev->hasCommandWorker());
        EXPECT_FALSE(dev->linkState().interfaceOpen);
        EXPECT_FALSE(dev->linkState().deviceFileOpen);
        EXPECT_FALSE(dev->linkState().synchronousTx);
        EXPECT_FALSE(dev->linkState().RX81Running);
        EXPECT_EQ(dev->linkState().pipeIds.dataIn, 0);
        EXPECT_EQ(log.count(QStringLiteral("[USB CLOSE] RX owners stopped; interface and device handles released")), 1);
        if (!c.vanish) {
            EXPECT_FALSE(adapter()->interfaceOpen());
            EXPECT_FALSE(adapter()->deviceFileOpen());
        }

        log.clear();
        dev->stop();
        EXPECT_TRUE(log.messages().isEmpty()) << log.dump().toStdString();
    }
}

// Four bytes of an unfinished packet are still buffered when the session ends. The stop has to
// count them as one discard record of 4 bytes, empty the buffer and write them to the discard log.
TEST_F(SimDeviceTest, StopRecordsLeftOverIn82BytesAsCloseResidual)
{
    virtual_adapter::Config config = testsupport::quietConfig();
    config.legacyIn = true;
    install(config);
    open(true);
    // The start of a packet that never completes.
    adapter()->injectIn(0x82, {0x5A, 0xA5, 0x12, 0x09});
    ASSERT_TRUE(testsupport::eventually([&] { return adapter()->pendingInBytes(0x82) == 0; }, 2000, testsupport::runEvents));
    // That the adapter has handed out its bytes does not yet mean they have reached the device's
    // buffer, hence this further delay.
    QThread::msleep(60);
    const auto before = dev->discardCounters();
    dev->stop();
    const auto after = dev->discardCounters();
    EXPECT_EQ(after.closeResidualBytes - before.closeResidualBytes, 4u);
    EXPECT_EQ(after.discardRecordCount - before.discardRecordCount, 1u);
    EXPECT_EQ(dev->commandReadState().bufferedBytes, 0);
    const QString saved = testsupport::DiagnosticDirs::read(dirs->appFile(QStringLiteral("usb-rx-discard.log")));
    EXPECT_TRUE(saved.contains(QStringLiteral("endpoint=0x82 reason=close_remaining_bytes kind=close_residual totalBytes=4 "
                                              "offset=0 data=5a a5 12 09")))
        << saved.toStdString();
}

// Missing arguments are refused with false rather than used. The code table separates loss of the
// device, such as 1167, from other failures, such as a time-out (121) or an aborted transfer
// (995); 0 is not a loss either.
TEST_F(SimDeviceTest, DiscoveryArgumentsAndDisconnectionCodes)
{
    drivers::setLastError(0);
    EXPECT_FALSE(dev->GetDeviceHandle(drivers::kUsbDeviceInterfaceGuid, nullptr));
    EXPECT_EQ(drivers::lastError(), err::InvalidParameter);

    usbdevice::PipeIds ids;
    EXPECT_FALSE(dev->QueryDeviceEndpoints(nullptr, &ids));

    const std::pair<unsigned long, bool> codes[] = {
        {6, true}, {22, true}, {433, true}, {1167, true}, {0, false},   {2, false},
        {31, false}, {121, false}, {995, false}, {997, false}, {1168, false}, {0xFFFFFFFFul, false},
    };
    for (const auto& [code, gone] : codes)
        EXPECT_EQ(usbdevice::isUsbDisconnectedError(code), gone) << code;
}

// Discovery would try adapter 0 first, so the opener picks adapter 1: seeing that one open and the
// other closed proves the opener was used. One open must call it exactly once.
TEST_F(SimDeviceTest, SessionOpenerIsUsedInsteadOfDiscovery)
{
    virtual_adapter::Config config = testsupport::quietConfig();
    config.adapters = 2;
    install(config);
    int calls = 0;
    const std::u16string second = adapter(1)->path();
    dev->setDeviceOpener([&](const drivers::Guid& guid, drivers::DeviceHandle* out) {
        ++calls;
        EXPECT_TRUE(guid == drivers::kUsbDeviceInterfaceGuid);
        return virtual_adapter::driver().openPath(second, out);
    });
    open(false);
    // The opener refers to locals of this test, so it is taken out before they go out of scope.
    dev->setDeviceOpener(nullptr);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(adapter(1)->deviceFileOpen());
    EXPECT_FALSE(adapter(0)->deviceFileOpen());
    // Discovery logs its success line; the session opener does not go through it.
    EXPECT_TRUE(log.startingWith(QStringLiteral("[USB] ZORVIK 打开成功:")).isEmpty());
}

// InitInterface is called from inside the stop, where waiting for the lock that the stop holds
// could not succeed. It has to give up with Busy at once, and silently, unlike an open against a
// session that was not stopped, which logs a rejection.
TEST_F(SimDeviceTest, OpenDuringAStopFailsBusyWithoutAMessage)
{
    // Starts as true so that the test also fails if the slot never ran.
    bool result = true;
    quint32 error = 0;
    QStringList logged;
    QObject receiver;
    // commandsCancelled is emitted by the stop while it holds the open lock.
    QObject::connect(dev, &usbdevice::commandsCancelled, &receiver, [&] {
        // Messages up to here belong to the stop itself; mid(before) leaves those of the attempted
        // open.
        const int before = int(log.messagesOf(QStringLiteral("zorvik.usb")).size());
        result = dev->InitInterface();
        error = drivers::lastError();
        logged = log.messagesOf(QStringLiteral("zorvik.usb")).mid(before);
    }, Qt::DirectConnection);
    // Opened after the connection is made: a connection made while the receiver thread starts
    // races with that thread's own signal emission inside Qt.
    open(true);
    dev->stop();
    EXPECT_FALSE(result);
    EXPECT_EQ(error, err::Busy);
    EXPECT_TRUE(logged.isEmpty()) << logged.join(QLatin1Char('\n')).toStdString();
    EXPECT_FALSE(dev->linkState().interfaceOpen);
}

// One device object goes from no adapter to a virtual one and back, so a driver choice kept from
// the first open would fail here. The environment has to be read anew by each of the three opens.
TEST_F(SimDeviceTest, EachOpenTakesTheDriverChosenAtThatMoment)
{
    // The environment decides once nothing is installed programmatically.
    virtual_adapter::uninstall();
    qputenv("ZORVIK_SIMULATOR", "0");
    EXPECT_FALSE(dev->InitInterface());
    EXPECT_EQ(drivers::lastError(), err::FileNotFound);

    qputenv("ZORVIK_SIMULATOR", "realtime=0,diag_interval_ms=0");
    open(true);
    ASSERT_TRUE(virtual_adapter::adapter(0));
    EXPECT_TRUE(virtual_adapter::adapter(0)->interfaceOpen());
    QByteArray reply;
    EXPECT_TRUE(dev->SendCommandSync(0x12, protocol::GetReadDeviceCmd(), reply, 2000));
    dev->stop();

    qputenv("ZORVIK_SIMULATOR", "0");
    EXPECT_FALSE(dev->InitInterface());
    EXPECT_EQ(drivers::lastError(), err::FileNotFound);
    qunsetenv("ZORVIK_SIMULATOR");
}
