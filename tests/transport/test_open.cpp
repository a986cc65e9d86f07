// Opening and closing a connection against the virtual adapter, and the reports the session
// keeps for the device-control calls.
#include "session_harness.h"

#include "usbdevice/usbdevice.h"

#include <QMetaMethod>

#include <gtest/gtest.h>

namespace virtual_adapter = drivers::virtual_adapter;

using transport::TransportSession;
using usbdev::usbdevice;

using namespace transport_test;

TEST(TransportOpen, OpensWithTheCallersTimingAndClosesCleanly)
{
    Harness h;
    // Taken after the harness is built, so started() leaves out the harness's own threads and
    // counts those that the open adds.
    const ThreadCensus threads;
    // Both timings divide the same 80 MHz: 10 * (1 + 13 + 2) gives 500 kbit/s and 2 * (1 + 15 + 4)
    // gives 2 Mbit/s. Channel 0x100 has a low byte of 0x00.
    ASSERT_TRUE(h.session->open(true, 0x100, 500000, 10, 13, 2, 1, 2000000, 2, 15, 4, 3));
    EXPECT_TRUE(h.session->snapshot().connected);
    EXPECT_FALSE(h.session->snapshot().disconnecting);
    EXPECT_TRUE(h.session->snapshot().txRunning);
    EXPECT_TRUE(h.session->snapshot().canFd);
    EXPECT_EQ(h.peer().channel, 0x00) << "only the low byte of the channel is kept";
    EXPECT_FALSE(h.session->snapshot().deviceDescription.isEmpty());
    EXPECT_EQ(h.stateChanges, QList<bool>{true});

    const virtual_adapter::CanState can = h.adapter()->canState();
    EXPECT_TRUE(can.open);
    EXPECT_TRUE(can.fd);
    EXPECT_EQ(can.channel, 0x00);
    EXPECT_EQ(can.nominalBitrate, 500000u);
    EXPECT_EQ(can.nominalPrescaler, 10);
    EXPECT_EQ(can.nominalTimeSeg1, 13);
    EXPECT_EQ(can.nominalTimeSeg2, 2);
    EXPECT_EQ(can.nominalSjw, 1);
    EXPECT_EQ(can.dataBitrate, 2000000u);
    EXPECT_EQ(can.dataPrescaler, 2);
    EXPECT_EQ(can.dataTimeSeg1, 15);
    EXPECT_EQ(can.dataTimeSeg2, 4);
    EXPECT_EQ(can.dataSjw, 3);
    EXPECT_FALSE(h.adapter()->terminatorOn());
    // Other commands may go through the same pipe, so the loop looks for one write with this
    // prefix instead of expecting it at a fixed place. The size test comes first, which keeps
    // command[2] in range.
    bool terminatorOffWritten = false;
    for (const auto& command : h.adapter()->writes(0x02)) {
        if (command.size() > 2 && command[0] == 0x5A && command[1] == 0xA5 && command[2] == 0x15)
            terminatorOffWritten = true;
    }
    EXPECT_TRUE(terminatorOffWritten);

    // Without this, the later wait for zero would also pass if the census had never seen a thread.
    EXPECT_GT(threads.started(), 0);
    h.session->disconnectDevice();
    EXPECT_FALSE(h.session->snapshot().connected);
    EXPECT_TRUE(h.session->snapshot().disconnecting);
    EXPECT_FALSE(h.session->snapshot().txRunning);
    EXPECT_EQ(h.stateChanges, (QList<bool>{true, false}));
    EXPECT_FALSE(h.adapter()->interfaceOpen());
    // A joined thread may take a moment to leave the process table.
    EXPECT_TRUE(h.waitFor([&] { return threads.started() == 0; }, 2000))
        << threads.started() << " threads started by the open still run";

    h.session->disconnectDevice();
    EXPECT_EQ(h.stateChanges.size(), 2) << "a second disconnect does nothing";
}

// Each row breaks one step of the open. Whatever step fails, the session must end up as after a
// disconnect, with the interface closed and no state change signalled, since it never reported a
// connection.
TEST(TransportOpen, FailedOpensStopTheInterface)
{
    struct Row {
        const char* name;
        std::function<void(virtual_adapter::Config&)> configure;
    };
    const Row rows[] = {
        {"no_adapter", [](virtual_adapter::Config& c) { c.adapters = 0; }},
        {"no_device_reply", [](virtual_adapter::Config& c) { c.noReply = 0x12; }},
        {"malformed_device_reply", [](virtual_adapter::Config& c) { c.malformedReply = 0x12; }},
        {"no_open_can_reply", [](virtual_adapter::Config& c) { c.noReply = 0x14; }},
        {"malformed_open_can_reply", [](virtual_adapter::Config& c) { c.malformedReply = 0x14; }},
        {"no_command_pipe", [](virtual_adapter::Config& c) { c.hasCommandOut = false; }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Every row starts from a fresh configuration and harness, so one row's fault cannot carry
        // over into the next.
        virtual_adapter::Config config = fastConfig();
        row.configure(config);
        Harness h(config);
        EXPECT_FALSE(h.open());
        EXPECT_FALSE(h.session->snapshot().connected);
        EXPECT_TRUE(h.session->snapshot().disconnecting);
        EXPECT_FALSE(h.session->snapshot().txRunning);
        EXPECT_TRUE(h.stateChanges.isEmpty());
        EXPECT_FALSE(usbdevice::instance()->linkState().interfaceOpen);
        EXPECT_FALSE(usbdevice::instance()->linkState().RX81Running);
        // A disconnect after a failed open must stay silent as well: no false without an earlier
        // true.
        h.session->disconnectDevice();
        EXPECT_TRUE(h.stateChanges.isEmpty());
    }
}

TEST(TransportOpen, AdapterReportsReachTheSessionOnlyWhileConnected)
{
    LogCapture log;
    virtual_adapter::Config config = fastConfig();
    // One hour in milliseconds, so no periodic report can overwrite the values sent below during
    // the test.
    config.diagIntervalMs = 3600000; // only the reports this test sends
    Harness h(config);
    ASSERT_TRUE(h.open());
    auto adapter = h.adapter();

    // The adapter may answer the open's switch-off with a report of its own; count from here.
    h.pump(50);
    const int offLines = log.matching(QStringLiteral("[R120 UI] 已断开")).size();
    adapter->sendResistorStatus(true);
    ASSERT_TRUE(h.waitFor([&] { return h.session->snapshot().terminatorEnabled; }, 2000));
    EXPECT_EQ(log.matching(QStringLiteral("[R120 UI] 已接入")).size(), 1);

    // Four different numbers, so two swapped fields would show up in the checks below.
    adapter->sendDiagnostic(2, 3, 96, 128);
    ASSERT_TRUE(h.waitFor([&] { return !h.session->snapshot().diagnosticStatus.isEmpty(); }, 2000));
    const QVariantMap status = h.session->snapshot().diagnosticStatus;
    // Five of the six entries are compared by value; base_time_us is only checked for presence.
    EXPECT_EQ(status.size(), 6);
    EXPECT_EQ(status.value(QStringLiteral("received")), QVariant(true));
    EXPECT_EQ(status.value(QStringLiteral("bus_state")).toInt(), 2);
    EXPECT_EQ(status.value(QStringLiteral("last_error_code")).toInt(), 3);
    EXPECT_EQ(status.value(QStringLiteral("tx_error_count")).toInt(), 96);
    EXPECT_EQ(status.value(QStringLiteral("rx_error_count")).toInt(), 128);
    EXPECT_TRUE(status.contains(QStringLiteral("base_time_us")));

    adapter->sendResistorStatus(false);
    ASSERT_TRUE(h.waitFor([&] { return !h.session->snapshot().terminatorEnabled; }, 2000));
    EXPECT_EQ(log.matching(QStringLiteral("[R120 UI] 已断开")).size(), offLines + 1);

    // While the connection is being torn down, reports change nothing.
    h.peer().disconnecting.store(true);
    // The diagnostic goes first and the resistor report second, so the log line awaited below,
    // which belongs to the second, serves as the marker for both. The extra pump then gives a late
    // update time to show itself.
    adapter->sendDiagnostic(0, 0, 1, 1);
    adapter->sendResistorStatus(true);
    ASSERT_TRUE(h.waitFor(
        [&] { return !log.matching(QStringLiteral("[R120 UI] Report ignored: no active connection")).isEmpty(); },
        2000));
    h.pump(50);
    EXPECT_FALSE(h.session->snapshot().terminatorEnabled);
    EXPECT_EQ(h.session->snapshot().diagnosticStatus.value(QStringLiteral("tx_error_count")).toInt(), 96);

    // Put back first, so that the disconnect starts from the ordinary connected state and its
    // clearing of the diagnostic status can be checked.
    h.peer().disconnecting.store(false);
    h.session->disconnectDevice();
    EXPECT_TRUE(h.session->snapshot().diagnosticStatus.isEmpty());
}

TEST(TransportOpen, DestroyingAConnectedSessionRunsTheWholeDisconnect)
{
    Harness h;
    ASSERT_TRUE(h.open());
    // Nothing is pumped between sending and destroying, so the frames may still be queued or in
    // flight. Each must still get its result, and before the disconnect is reported.
    const QList<quint32> ids = h.send({dataTask(1, 8), dataTask(2, 8)});
    h.destroySession();
    EXPECT_EQ(h.stateChanges, (QList<bool>{true, false}));
    EXPECT_EQ(h.outcomes.size(), ids.size());
    for (const Outcome& outcome : h.outcomes)
        EXPECT_FALSE(outcome.afterDisconnected);
    EXPECT_FALSE(usbdevice::instance()->linkState().interfaceOpen);
}

TEST(TransportOpen, MetaObjectDeclaresOnlyTheConnectionSignal)
{
    // Everything else is connected to lambdas or member functions directly.
    const QMetaObject& meta = TransportSession::staticMetaObject;
    // methodOffset() skips what QObject declares, so a new signal, slot or invokable method in the
    // class fails here. ASSERT is used because the lookup below needs that one method to exist.
    ASSERT_EQ(meta.methodCount() - meta.methodOffset(), 1);
    const QMetaMethod method = meta.method(meta.methodOffset());
    EXPECT_EQ(method.methodType(), QMetaMethod::Signal);
    EXPECT_EQ(method.methodSignature(), QByteArray("connectionStateChanged(bool)"));
    EXPECT_EQ(meta.propertyCount() - meta.propertyOffset(), 0);
}
