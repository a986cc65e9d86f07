// The plugin as a QtSerialBus application sees it: loaded by QCanBus from QT_PLUGIN_PATH, on
// the virtual adapter of the library it links (ZORVIK_SIMULATOR, set per test case; every case
// runs in a process of its own).
#include "canbus_test_support.h"

#include <zorvik.h>

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QThread>

#include <cstring>

using namespace canbustest;

// A name that cannot be read as an index or a path is turned down while the device is being
// created, with a null pointer and a text. A name of the right form that matches no adapter still
// gives a device, and fails later in connectDevice().
TEST(CanbusFactory, IsFoundByItsKeyAndRefusesNamesThatAreNoAdapter)
{
    simulate("1");
    EXPECT_TRUE(QCanBus::instance()->plugins().contains(kPlugin)) << QCanBus::instance()->plugins().join(u' ').toStdString();
    auto device = createDevice();
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->deviceInfo().plugin(), kPlugin);
    EXPECT_EQ(device->state(), QCanBusDevice::UnconnectedState);
    EXPECT_TRUE(device->hasBusStatus());

    // A plain word, a negative index, an index behind a prefix, and a number in hexadecimal, which
    // a parser that guesses the base would read as 1. The text has to repeat the name, so that the
    // user sees which setting was wrong.
    for (const char* bad : {"bogus", "-1", "usb0", "0x1"}) {
        QString error;
        std::unique_ptr<QCanBusDevice> d(QCanBus::instance()->createDevice(kPlugin, QString::fromLatin1(bad), &error));
        EXPECT_EQ(d, nullptr) << bad;
        EXPECT_TRUE(error.contains(QString::fromLatin1(bad))) << bad << ": " << error.toStdString();
    }
    // A device path is taken as given; the library checks it at the connect.
    QString error;
    std::unique_ptr<QCanBusDevice> byPath(QCanBus::instance()->createDevice(
        kPlugin, QStringLiteral("\\\\?\\usb#vid_0caa&pid_1250#nothing#{x}"), &error));
    ASSERT_NE(byPath, nullptr) << error.toStdString();
    Recorder rec(byPath.get());
    // No adapter of the simulator has this path. The failure leaves the device in
    // UnconnectedState, not somewhere between connecting and connected.
    EXPECT_FALSE(byPath->connectDevice());
    EXPECT_EQ(byPath->error(), QCanBusDevice::ConnectionError) << byPath->errorString().toStdString();
    EXPECT_EQ(byPath->state(), QCanBusDevice::UnconnectedState);
}

// Each round changes the simulator's configuration within one process, so the enumeration has to
// look again on each call and must not keep its first list. With 0 adapters the empty list is a
// result and not a failure: the error text stays empty.
TEST(CanbusFactory, AvailableDevicesListsTheConfiguredAdapters)
{
    for (int adapters : {0, 1, 3}) {
        const QByteArray config = "adapters=" + QByteArray::number(adapters) + ",serial=00c0ffee0010";
        simulate(config.constData());
        QString error;
        const QList<QCanBusDeviceInfo> list = QCanBus::instance()->availableDevices(kPlugin, &error);
        EXPECT_TRUE(error.isEmpty()) << error.toStdString();
        ASSERT_EQ(list.size(), adapters) << config.constData();
        for (int i = 0; i < adapters; ++i) {
            const QCanBusDeviceInfo& d = list.at(i);
            // Serial numbers count up from the configured one: adapter 0 has 00C0FFEE0010 and
            // adapter 2 has 00C0FFEE0012. The last two digits are 10 + i written in decimal, which
            // is the same as counting in hexadecimal for these three. The configuration gives the
            // number in lower case, the plugin reports it in upper case.
            const QString serial = QStringLiteral("00C0FFEE00%1").arg(10 + i, 2, 10, QLatin1Char('0'));
            EXPECT_EQ(d.plugin(), kPlugin);
            EXPECT_EQ(d.name(), QString::number(i));
            EXPECT_EQ(d.serialNumber(), serial);
            EXPECT_TRUE(d.description().contains(serial)) << d.description().toStdString();
            // The alias holds the device path. OpensByIndexAndByDevicePathInAnyCase hands it to
            // createDevice() in place of an index.
            EXPECT_TRUE(d.alias().startsWith(QLatin1String("\\\\?\\USB#VID_0CAA&PID_1250#") + serial))
                << d.alias().toStdString();
            EXPECT_TRUE(d.hasFlexibleDataRate());
            EXPECT_TRUE(d.isVirtual()); // ZORVIK_SIMULATOR chose the virtual adapter
            EXPECT_EQ(d.channel(), 0);
        }
    }
}

// The firmware version is known only after a session with the adapter, and has to outlive that
// session. Of the two adapters just number 1 is opened, so the version turning up at number 0
// would mean that the identity is not kept per adapter.
TEST(CanbusFactory, DescriptionCarriesTheIdentityOnceTheAdapterWasOpened)
{
    simulate("adapters=2,firmware=1.2.3");
    auto device = createDevice(QStringLiteral("1"));
    ASSERT_NE(device, nullptr);
    const QString before = QCanBus::instance()->availableDevices(kPlugin).at(1).description();
    EXPECT_FALSE(before.contains(QLatin1String("V1.2.3"))) << before.toStdString();
    ASSERT_TRUE(device->connectDevice()) << device->errorString().toStdString();
    device->disconnectDevice();
    const QList<QCanBusDeviceInfo> list = QCanBus::instance()->availableDevices(kPlugin);
    ASSERT_EQ(list.size(), 2);
    EXPECT_TRUE(list.at(1).description().contains(QLatin1String("5a0000000002-V1.2.3")))
        << list.at(1).description().toStdString();
    EXPECT_FALSE(list.at(0).description().contains(QLatin1String("V1.2.3"))) << list.at(0).description().toStdString();
    // This object was created before the adapter had been opened, so its deviceInfo() cannot be a
    // copy made at creation. The description carries the identity in lower case, the serial number
    // is in upper case.
    EXPECT_TRUE(device->deviceInfo().description().contains(QLatin1String("5a0000000002-V1.2.3")));
    EXPECT_EQ(device->deviceInfo().serialNumber(), QStringLiteral("5A0000000002"));
}

// The keys are set in the order of the vector, before the connect. The name becomes part of the
// test's name, where GoogleTest takes letters, digits and underscores and no duplicates; this
// holds for the other case tables as well.
struct KeysCase {
    const char* name;
    std::vector<std::pair<QCanBusDevice::ConfigurationKey, QVariant>> keys;
    bool fd; // an FD frame can be written after the connect
};

class CanbusOpen : public ::testing::TestWithParam<KeysCase> {};

TEST_P(CanbusOpen, ConnectsWithTheKey)
{
    simulate("echo=1,realtime=0");
    auto device = createDevice();
    ASSERT_NE(device, nullptr);
    Recorder rec(device.get());
    for (const auto& [key, value] : GetParam().keys) {
        device->setConfigurationParameter(key, value);
        // setConfigurationParameter() returns nothing, so error() is the place where a refusal
        // shows. Without this check a refused key would go unnoticed and the connect would test
        // the defaults.
        ASSERT_EQ(device->error(), QCanBusDevice::NoError) << device->errorString().toStdString();
        EXPECT_EQ(device->configurationParameter(key), value);
    }
    ASSERT_TRUE(device->connectDevice()) << device->errorString().toStdString();
    EXPECT_EQ(device->state(), QCanBusDevice::ConnectedState);
    // Identifier 0x42 gets through the filter of raw_filter_passing_the_frame: 0x42 & 0x7F0 =
    // 0x40. One outside 0x40 to 0x4F would be acknowledged but its echo dropped, and the wait
    // below would time out for that case.
    const QCanBusFrame frame = GetParam().fd ? fd(0x42, 16, true) : data(0x42, 8);
    ASSERT_TRUE(device->writeFrame(frame)) << device->errorString().toStdString();
    // A classic device refuses FD frames and an FD device classic data frames.
    EXPECT_FALSE(device->writeFrame(GetParam().fd ? data(0x43, 8) : fd(0x43, 16, false)));
    EXPECT_EQ(device->error(), QCanBusDevice::WriteError);
    // The acknowledgement (written) and the echo (received) come separately, so both are awaited.
    // The refused frame 0x43 must add to neither.
    ASSERT_TRUE(waitUntil([&] { return rec.written == 1 && rec.received.size() == 1; }, 5000)) << rec.allErrors();
    expectSameFrame(rec.received.at(0), frame);
    device->disconnectDevice();
    EXPECT_EQ(device->state(), QCanBusDevice::UnconnectedState);
}

// The case without keys connects with the plugin's defaults. canfd_off gives a data bit rate to a
// classic device: the value is stored and does not stop it from connecting and sending classic
// frames. LoopbackKey and ReceiveOwnKey are taken here because they are false; CanbusRefusedKey
// shows that true is refused.
INSTANTIATE_TEST_SUITE_P(
    Keys, CanbusOpen,
    ::testing::Values(
        KeysCase{"defaults", {}, false},
        KeysCase{"bitrate_500k", {{QCanBusDevice::BitRateKey, 500000}}, false},
        KeysCase{"bitrate_1M", {{QCanBusDevice::BitRateKey, 1000000}}, false},
        KeysCase{"bitrate_125k", {{QCanBusDevice::BitRateKey, 125000}}, false},
        KeysCase{"canfd_default_data_rate", {{QCanBusDevice::CanFdKey, true}}, true},
        KeysCase{"canfd_1M_4M",
                 {{QCanBusDevice::CanFdKey, true},
                  {QCanBusDevice::BitRateKey, 1000000},
                  {QCanBusDevice::DataBitRateKey, 4000000}},
                 true},
        KeysCase{"canfd_off", {{QCanBusDevice::CanFdKey, false}, {QCanBusDevice::DataBitRateKey, 4000000}}, false},
        KeysCase{"raw_filter_passing_the_frame",
                 {{QCanBusDevice::RawFilterKey, filters({filter(0x40, 0x7F0, Filter::MatchBaseFormat)})}}, false},
        KeysCase{"error_filter", {{QCanBusDevice::ErrorFilterKey, QVariant::fromValue(QCanBusFrame::FrameErrors(QCanBusFrame::BusOffError))}}, false},
        KeysCase{"loopback_and_receive_own_off",
                 {{QCanBusDevice::LoopbackKey, false}, {QCanBusDevice::ReceiveOwnKey, false}}, false},
        KeysCase{"clock_80MHz", {{kClockKey, 80000000}, {QCanBusDevice::BitRateKey, 500000}}, false}),
    [](const ::testing::TestParamInfo<KeysCase>& info) { return std::string(info.param.name); });

// The text in because has to occur in the device's errorString(), so that a case cannot pass by
// being refused for some other reason.
struct RefusedKeyCase {
    const char* name;
    QCanBusDevice::ConfigurationKey key;
    QVariant value;
    const char* because;
};

class CanbusRefusedKey : public ::testing::TestWithParam<RefusedKeyCase> {};

TEST_P(CanbusRefusedKey, IsAConfigurationError)
{
    simulate("1");
    auto device = createDevice();
    ASSERT_NE(device, nullptr);
    const RefusedKeyCase& c = GetParam();
    // Reading the value first keeps the plugin's defaults out of the table. A key that was never
    // set gives an invalid QVariant, and has to give one again after the refusal.
    const QVariant before = device->configurationParameter(c.key);
    device->setConfigurationParameter(c.key, c.value);
    EXPECT_EQ(device->error(), QCanBusDevice::ConfigurationError);
    EXPECT_TRUE(device->errorString().contains(QLatin1String(c.because))) << device->errorString().toStdString();
    EXPECT_EQ(device->configurationParameter(c.key), before);
    // The device still connects with what it had.
    ASSERT_TRUE(device->connectDevice()) << device->errorString().toStdString();
}

// In filter_matching_nothing the mask 0xFFF demands bit 11 of the identifier 0x800, but a base
// format identifier has bits 0 to 10 and ends at 0x7FF, so no frame could ever match. A bit rate
// of 0 is refused with the same wording as a text that is no number.
INSTANTIATE_TEST_SUITE_P(
    Keys, CanbusRefusedKey,
    ::testing::Values(
        RefusedKeyCase{"loopback", QCanBusDevice::LoopbackKey, true, "LoopbackKey"},
        RefusedKeyCase{"receive_own", QCanBusDevice::ReceiveOwnKey, true, "ReceiveOwnKey"},
        RefusedKeyCase{"protocol", QCanBusDevice::ProtocolKey, 1, "not supported"},
        // The enumeration's range ends at 31: the one user key past the plugin's own.
        RefusedKeyCase{"other_user_key", QCanBusDevice::ConfigurationKey(QCanBusDevice::UserKey + 1), 1, "not supported"},
        RefusedKeyCase{"bitrate_zero", QCanBusDevice::BitRateKey, 0, "number"},
        RefusedKeyCase{"bitrate_text", QCanBusDevice::BitRateKey, QStringLiteral("fast"), "number"},
        RefusedKeyCase{"filter_not_a_list", QCanBusDevice::RawFilterKey, 5, "QList"},
        RefusedKeyCase{"filter_for_error_frames", QCanBusDevice::RawFilterKey,
                       filters({filter(0, 0, Filter::MatchBaseFormat, QCanBusFrame::ErrorFrame)}), "ErrorFilterKey"},
        RefusedKeyCase{"filter_matching_nothing", QCanBusDevice::RawFilterKey,
                       filters({filter(0x800, 0xFFF, Filter::MatchBaseFormat)}), "match no frame"},
        RefusedKeyCase{"error_filter_text", QCanBusDevice::ErrorFilterKey, QStringLiteral("all"), "FrameErrors"},
        // QVariant::toBool() calls these true; Qt's own plugins take a bool, "true"/"false" or 1/0.
        RefusedKeyCase{"can_fd_maybe", QCanBusDevice::CanFdKey, QStringLiteral("maybe"), "CanFdKey"},
        RefusedKeyCase{"can_fd_yes", QCanBusDevice::CanFdKey, QStringLiteral("yes"), "CanFdKey"},
        RefusedKeyCase{"can_fd_two", QCanBusDevice::CanFdKey, 2, "CanFdKey"}),
    [](const ::testing::TestParamInfo<RefusedKeyCase>& info) { return std::string(info.param.name); });

// Setting such a rate is accepted; whether it can be run is decided in connectDevice(), where the
// mode and the other rates are settled. The connect then fails with ConfigurationError and not
// ConnectionError: the adapter is there, the settings are what has to change.
TEST(CanbusOpenFailures, RatesTheAdapterCannotRunFailTheConnect)
{
    simulate("1");
    struct Case {
        bool fd;
        QCanBusDevice::ConfigurationKey key;
        quint32 rate;
    };
    const Case table[] = {
        {false, QCanBusDevice::BitRateKey, 2000000}, // classic CAN ends at 1 Mbit/s
        {true, QCanBusDevice::BitRateKey, 2000000},
        {true, QCanBusDevice::DataBitRateKey, 3333333}, // no timing within 1 %
        {false, QCanBusDevice::BitRateKey, 1000},       // below the slowest timing
    };
    // Each row has a device of its own, because a rate set for one row would stay with the object.
    // 2000000 is tried as the nominal rate in both modes: CAN FD raises the limit for the data
    // phase, not for this key.
    for (const Case& c : table) {
        auto device = createDevice();
        ASSERT_NE(device, nullptr);
        device->setConfigurationParameter(QCanBusDevice::CanFdKey, c.fd);
        device->setConfigurationParameter(c.key, c.rate);
        ASSERT_EQ(device->error(), QCanBusDevice::NoError);
        EXPECT_FALSE(device->connectDevice()) << c.rate;
        EXPECT_EQ(device->error(), QCanBusDevice::ConfigurationError);
        EXPECT_TRUE(device->errorString().contains(QString::number(c.rate))) << device->errorString().toStdString();
        EXPECT_EQ(device->state(), QCanBusDevice::UnconnectedState);
    }
    // Nothing was left open: a good configuration connects at once.
    auto device = createDevice();
    // The library holds one session per process, so a session left open by one of the failed
    // connects would make this one fail too.
    ASSERT_TRUE(device->connectDevice()) << device->errorString().toStdString();
}

// Each rate is a third of a round one cut to a whole number, as 250000 / 3 = 83333.3. A timing
// that runs the exact third is off from the key by a few millionths, so a test for equality would
// refuse what the tolerance of 1 % takes. GoogleTest lists the parameterized suite as
// Keys/CanbusOpen, so the shared name does not clash.
TEST(CanbusOpen, RatesTheToolTakesWithinOnePercentConnect)
{
    simulate("echo=1,realtime=0");
    for (quint32 rate : {83333u, 33333u, 333333u}) {
        auto device = createDevice();
        Recorder rec(device.get());
        device->setConfigurationParameter(QCanBusDevice::BitRateKey, rate);
        ASSERT_TRUE(device->connectDevice()) << rate << ": " << device->errorString().toStdString();
        ASSERT_TRUE(device->writeFrame(data(0x123, 8)));
        // Waiting for the acknowledgement shows that the session transmits at this rate, and not
        // just that the connect returned true.
        EXPECT_TRUE(waitUntil([&] { return rec.written == 1; }, 5000)) << rate << "\n" << rec.allErrors();
        device->disconnectDevice();
    }
}

TEST(CanbusOpenFailures, ConnectionErrorsNameTheReason)
{
    simulate("adapters=2");
    {
        // Two adapters have the indices 0 and 1, so 2 is the first one past the end. The number is
        // well formed, hence the device is created and the connect is what fails.
        auto missing = createDevice(QStringLiteral("2"));
        EXPECT_FALSE(missing->connectDevice());
        EXPECT_EQ(missing->error(), QCanBusDevice::ConnectionError);
        EXPECT_TRUE(missing->errorString().contains(QLatin1String("no adapter 2"))) << missing->errorString().toStdString();
    }
    auto first = createDevice(QStringLiteral("0"));
    ASSERT_TRUE(first->connectDevice()) << first->errorString().toStdString();
    // The library holds one session per process.
    auto second = createDevice(QStringLiteral("1"));
    EXPECT_FALSE(second->connectDevice());
    EXPECT_EQ(second->error(), QCanBusDevice::ConnectionError);
    EXPECT_TRUE(second->errorString().contains(QLatin1String("Another"))) << second->errorString().toStdString();
    // The failed connect of the second device must not touch the session the first one holds.
    EXPECT_EQ(first->state(), QCanBusDevice::ConnectedState);
    // A device that is connected refuses a second connect.
    EXPECT_FALSE(first->connectDevice());
    EXPECT_EQ(first->error(), QCanBusDevice::ConnectionError);
    EXPECT_EQ(first->state(), QCanBusDevice::ConnectedState);
    first->disconnectDevice();
    // The object that was refused above connects now without being created again: the disconnect
    // of the first device has freed the session, and the earlier error has left nothing behind
    // that blocks a retry.
    ASSERT_TRUE(second->connectDevice()) << second->errorString().toStdString();
    second->disconnectDevice();

    simulate("adapters=0");
    auto none = createDevice();
    EXPECT_FALSE(none->connectDevice());
    // No adapter at all has a message of its own, apart from the one above for an index that is
    // out of range.
    EXPECT_EQ(none->error(), QCanBusDevice::ConnectionError);
    EXPECT_TRUE(none->errorString().contains(QLatin1String("No zorvik adapter"))) << none->errorString().toStdString();
}

TEST(CanbusReconfigure, TimingKeysChangedWhileConnectedReopenTheAdapter)
{
    // Qt's canbusutil, for one, sets CanFdKey after the connect.
    simulate("echo=1,realtime=0");
    auto device = createDevice();
    Recorder rec(device.get());
    ASSERT_TRUE(device->connectDevice()) << device->errorString().toStdString();
    // One frame out and back. Both the acknowledgement and the echo are awaited, so nothing of
    // this frame can slip into the counts of the next call. The recorded errors and states are
    // left alone on purpose: the end of the test judges them over all the changes together.
    const auto roundTrip = [&](const QCanBusFrame& f) {
        rec.received.clear();
        rec.written = 0;
        return device->writeFrame(f) && waitUntil([&] { return rec.received.size() == 1 && rec.written == 1; }, 5000)
            && rec.received[0].payload() == f.payload();
    };
    // The same value again changes nothing: a frame on its way is still acknowledged.
    ASSERT_TRUE(device->writeFrame(data(0x1, 1)));
    device->setConfigurationParameter(QCanBusDevice::BitRateKey, 500000);
    // Had setting the same rate reopened the adapter, the frame on its way could have been lost.
    // Waiting for both signals also keeps them out of the first roundTrip().
    EXPECT_TRUE(waitUntil([&] { return rec.written == 1; }, 5000));
    EXPECT_TRUE(waitUntil([&] { return rec.received.size() == 1; }, 5000));

    device->setConfigurationParameter(QCanBusDevice::CanFdKey, true);
    EXPECT_EQ(device->state(), QCanBusDevice::ConnectedState);
    // A payload of 64 bytes cannot go over a classic session, whose frames end at 8, so the echo
    // proves that the adapter was really reopened for CAN FD and the key not just stored.
    EXPECT_TRUE(roundTrip(fd(0x100, 64, true))) << rec.allErrors();

    // A rate the clock cannot reach is refused; the device goes on with the old one.
    device->setConfigurationParameter(QCanBusDevice::DataBitRateKey, 3333333);
    EXPECT_EQ(device->error(), QCanBusDevice::ConfigurationError);
    // The test has not set this key successfully, so 2000000 is the plugin's default, and the
    // refused value must not show when the key is read back.
    EXPECT_EQ(device->configurationParameter(QCanBusDevice::DataBitRateKey).toUInt(), 2000000u);
    EXPECT_EQ(device->state(), QCanBusDevice::ConnectedState);
    EXPECT_TRUE(roundTrip(fd(0x101, 12, false))) << rec.allErrors();

    // A CAN FD frame still queued when the device turns classic goes out before the switch.
    rec.received.clear();
    rec.written = 0;
    ASSERT_TRUE(device->writeFrame(fd(0x1FF, 8, false)));
    device->setConfigurationParameter(QCanBusDevice::BitRateKey, 250000);
    // This test has not run the event loop since the frame was queued. The count can be 1 only if
    // changing the bit rate itself waited for the acknowledgement and passed it on before the
    // adapter was reopened.
    EXPECT_EQ(rec.written, 1);
    device->setConfigurationParameter(QCanBusDevice::CanFdKey, false);
    EXPECT_EQ(device->configurationParameter(QCanBusDevice::BitRateKey).toUInt(), 250000u);
    // The echo of that frame came through as well, once, although the adapter was reopened twice
    // since the write.
    ASSERT_EQ(rec.received.size(), 1u);
    EXPECT_EQ(rec.received[0].frameId(), 0x1FFu);
    EXPECT_TRUE(roundTrip(data(0x102, 8))) << rec.allErrors();
    // The one error is the refused data rate 3333333. The other four changes (the same bit rate,
    // CAN FD on, 250000, CAN FD off) must raise none.
    EXPECT_EQ(rec.errors.size(), 1u) << rec.allErrors();
    // A reopen that went through an ordinary disconnect would leave an UnconnectedState here, and
    // an application that reacts to it would give up the device.
    EXPECT_EQ(std::count(rec.states.begin(), rec.states.end(), QCanBusDevice::UnconnectedState), 0);
}

TEST(CanbusOpenFailures, OpensByIndexAndByDevicePathInAnyCase)
{
    simulate("adapters=3,echo=1,realtime=0");
    const QList<QCanBusDeviceInfo> list = QCanBus::instance()->availableDevices(kPlugin);
    ASSERT_EQ(list.size(), 3);
    // An index, a path and an empty name, which stands for the first adapter. The path is turned
    // to lower case although the enumeration gives its first part in upper case, so the comparison
    // has to ignore case.
    const QString names[] = {QStringLiteral("2"), list.at(1).alias().toLower(), QString()};
    const QString serials[] = {QStringLiteral("5A0000000003"), QStringLiteral("5A0000000002"),
                               QStringLiteral("5A0000000001")};
    for (int i = 0; i < 3; ++i) {
        auto device = createDevice(names[i]);
        ASSERT_NE(device, nullptr);
        Recorder rec(device.get());
        ASSERT_TRUE(device->connectDevice()) << names[i].toStdString() << ": " << device->errorString().toStdString();
        // The serial number tells which adapter was opened. A lookup that fell back to the first
        // one would still connect and echo the frame.
        EXPECT_EQ(device->deviceInfo().serialNumber(), serials[i]) << names[i].toStdString();
        ASSERT_TRUE(device->writeFrame(data(0x10 + i, 2)));
        EXPECT_TRUE(waitUntil([&] { return rec.received.size() == 1; }, 5000)) << rec.allErrors();
        device->disconnectDevice();
    }
}

struct KindsCase {
    const char* name;
    bool fd;
    std::vector<QCanBusFrame> frames;
};

// The loop gives a base data frame, an extended data frame and a remote frame for each length from
// 0 to 8; with the four at the end that makes 9 * 3 + 4 = 31. Identifiers grow with the length, so
// a failure message shows which frame it was. A remote frame's length is the one it asks for; it
// carries no payload.
std::vector<QCanBusFrame> classicKinds()
{
    std::vector<QCanBusFrame> v;
    for (int n = 0; n <= 8; ++n) {
        v.push_back(data(0x100 + n, n));
        v.push_back(data(0x1ABC0000 + n, n, true));
        v.push_back(remote(0x200 + n, n));
    }
    v.push_back(data(0x7FF, 8));
    v.push_back(data(0x001, 1, true)); // extended format with a short identifier
    v.push_back(remote(0x1FFFFFFF, 8, true));
    v.push_back(remote(0x1234567, 0, true));
    return v;
}

// The 16 lengths are those a CAN FD frame can have: above 8 the length code knows only 12, 16, 20,
// 24, 32, 48 and 64. Three frames for each and two remote ones make 50. A length in between
// belongs to CanbusUnsendable, where 10 is refused.
std::vector<QCanBusFrame> fdKinds()
{
    std::vector<QCanBusFrame> v;
    for (int n : {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64}) {
        v.push_back(fd(0x300 + n, n, false));
        v.push_back(fd(0x400 + n, n, true));
        v.push_back(fd(0x18DA0000 + n, n, n % 2 == 0, true));
    }
    // Remote frames have no FD format; an FD device sends them as they are.
    v.push_back(remote(0x500, 3));
    v.push_back(remote(0x1500000, 8, true));
    return v;
}

class CanbusKinds : public ::testing::TestWithParam<KindsCase> {};

TEST_P(CanbusKinds, EveryFrameComesBackAndIsCountedWritten)
{
    simulate("echo=1,realtime=0");
    auto device = createDevice();
    ASSERT_NE(device, nullptr);
    Recorder rec(device.get());
    device->setConfigurationParameter(QCanBusDevice::CanFdKey, GetParam().fd);
    ASSERT_TRUE(device->connectDevice()) << device->errorString().toStdString();
    const std::vector<QCanBusFrame>& frames = GetParam().frames;
    for (const QCanBusFrame& f : frames)
        ASSERT_TRUE(device->writeFrame(f)) << describe(f) << ": " << device->errorString().toStdString();
    // The event loop has not run since the first write, so no acknowledgement has been taken off
    // the count: 31 frames for the classic session, 50 for the CAN FD one.
    EXPECT_EQ(device->framesToWrite(), qint64(frames.size()));
    ASSERT_TRUE(waitUntil([&] { return rec.written >= qint64(frames.size()) && rec.received.size() >= frames.size(); },
                          10000))
        << "written " << rec.written << " received " << rec.received.size() << "\n" << rec.allErrors();
    spin(50); // nothing more may come
    // The wait above ends at "at least" the expected counts. The exact comparison comes after the
    // pause, so a frame delivered or acknowledged twice fails here and does not go unseen.
    EXPECT_EQ(rec.written, qint64(frames.size()));
    ASSERT_EQ(rec.received.size(), frames.size());
    for (size_t i = 0; i < frames.size(); ++i)
        expectSameFrame(rec.received[i], frames[i]);
    EXPECT_TRUE(rec.errors.empty()) << rec.allErrors();
    EXPECT_EQ(device->framesToWrite(), 0);
    // The adapter's time stamps, in order.
    for (size_t i = 1; i < rec.received.size(); ++i) {
        // A time stamp comes in two parts, whole seconds and the microseconds within the second;
        // they have to be joined before comparing. Equal stamps are allowed, because two frames
        // may fall into the same microsecond.
        const auto us = [](const QCanBusFrame& f) { return f.timeStamp().seconds() * 1000000 + f.timeStamp().microSeconds(); };
        EXPECT_LE(us(rec.received[i - 1]), us(rec.received[i])) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Sessions, CanbusKinds,
                         ::testing::Values(KindsCase{"classic", false, classicKinds()},
                                           KindsCase{"fd", true, fdKinds()}),
                         [](const ::testing::TestParamInfo<KindsCase>& info) { return std::string(info.param.name); });

TEST(CanbusReceive, TimeStampsAreTheHostsEpochTimeWithTheAdaptersSpacing)
{
    // The mixed profile sends 0C0 every 5 ms of the adapter's clock.
    simulate("traffic_profile=mixed,realtime=0,diag_interval_ms=0");
    auto device = createDevice();
    Recorder rec(device.get());
    // Taken before the connect, as after is taken behind the last wait, so the frames seen so far
    // must lie between the two, with a second to spare on either side. A stamp left on the
    // adapter's own clock would be far outside.
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    ASSERT_TRUE(device->connectDevice()) << device->errorString().toStdString();
    // Picks out the periodic frame from the mix. It returns a copy, so the list does not change
    // when more frames arrive.
    const auto periodic = [&] {
        std::vector<QCanBusFrame> out;
        for (const QCanBusFrame& f : rec.received)
            if (f.frameId() == 0x0C0)
                out.push_back(f);
        return out;
    };
    // Ten periodic frames give nine gaps to check.
    ASSERT_TRUE(waitUntil([&] { return periodic().size() >= 10; }, 10000)) << rec.received.size();
    const qint64 after = QDateTime::currentMSecsSinceEpoch();
    const auto us = [](const QCanBusFrame& f) { return f.timeStamp().seconds() * 1000000 + f.timeStamp().microSeconds(); };
    // The gaps must be 5000 µs to the microsecond. That holds only when the whole session uses one
    // fixed offset between the adapter's clock and the epoch; stamping frames on arrival, or
    // adjusting the offset between two frames, would let the host's scheduling into the gaps.
    const std::vector<QCanBusFrame> frames = periodic();
    for (const QCanBusFrame& f : rec.received) {
        EXPECT_GE(us(f) / 1000, before - 1000) << describe(f);
        EXPECT_LE(us(f) / 1000, after + 1000) << describe(f);
    }
    for (size_t i = 1; i < frames.size(); ++i)
        EXPECT_EQ(us(frames[i]) - us(frames[i - 1]), 5000) << i;
}

// The voluntary context switches of this process's thread named `name` (Linux), -1 when
// there is none.
static long long threadSwitches(const QByteArray& name)
{
    // Linux has a directory here for each thread of the process, with the thread's name in comm
    // and its counters in status. A voluntary switch is counted when a thread gives up the
    // processor to wait, so the number tells how often it went to sleep and thus woke again.
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString& t : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(t + QStringLiteral("/comm")));
        // A thread may end between the listing and this open; it is then passed over. The name in
        // comm ends with a line break, which trimmed() removes before the comparison.
        if (!comm.open(QIODevice::ReadOnly) || comm.readAll().trimmed() != name)
            continue;
        QFile status(tasks.filePath(t + QStringLiteral("/status")));
        if (!status.open(QIODevice::ReadOnly))
            return -1;
        // The match is on the start of the line, because status also has
        // nonvoluntary_ctxt_switches, which contains the same words and counts something else.
        for (const QByteArray& line : status.readAll().split('\n'))
            if (line.startsWith("voluntary_ctxt_switches:"))
                return line.mid(int(std::strlen("voluntary_ctxt_switches:"))).trimmed().toLongLong();
    }
    return -1;
}

TEST(CanbusReceive, TheStatusThreadSleepsWhileFramesArriveAndNothingIsSent)
{
    // The receive thread wakes for every batch of a flood; the status thread has no result to
    // wait for and wakes only for its bus polls (it used to wake with every received batch).
    simulate("realtime=0,traffic=200000,diag_interval_ms=0");
    auto device = createDevice();
    qint64 received = 0;
    QObject::connect(device.get(), &QCanBusDevice::framesReceived,
                     [&] { received += device->readAllFrames().size(); });
    ASSERT_TRUE(device->connectDevice()) << device->errorString().toStdString();
    // The counting starts only when the flood is running, so the switches made while the threads
    // start and the session opens are not part of it.
    ASSERT_TRUE(waitUntil([&] { return received > 10000; }, 20000)) << received;
    const long long rx0 = threadSwitches("zorvikcan rx");
    // Linux keeps 15 characters of a thread's name, and "zorvikcan statu" is what remains of the
    // longer one. Searching for the full name would find nothing and give -1.
    const long long status0 = threadSwitches("zorvikcan statu");
    ASSERT_GE(rx0, 0);
    ASSERT_GE(status0, 0);
    spin(1500);
    const long long rx = threadSwitches("zorvikcan rx") - rx0;
    const long long status = threadSwitches("zorvikcan statu") - status0;
    EXPECT_GT(rx, 100) << "the receive thread should have taken many batches";
    // The limit is relative, so that a slow machine, where both threads wake less often, does not
    // upset it: with 400 wake-ups of the receive thread the status thread must stay below 100. The
    // lower bound on rx above keeps the comparison from passing on an idle session.
    EXPECT_LT(status * 4, rx) << "status thread " << status << " wake-ups, receive thread " << rx;
    device->disconnectDevice();
}

TEST(CanbusWrite, ManyFramesInOnePassAreAllWrittenAndReceived)
{
    simulate("echo=1,realtime=0,ack_delay_us=0");
    auto device = createDevice();
    Recorder rec(device.get());
    ASSERT_TRUE(device->connectDevice()) << device->errorString().toStdString();
    // More than one transmit call and more than the default result queue in one go: the rest
    // waits for room and still goes out in order.
    constexpr int kFrames = 20000;
    for (int i = 0; i < kFrames; ++i) {
        // The identifiers run from 0x100 to 0x6FF and start again after 0x600 = 1536 frames, which
        // keeps them within the 11 bits of the base format.
        QCanBusFrame f = data(0x100 + (i % 0x600), 4);
        f.setPayload(QByteArray(reinterpret_cast<const char*>(&i), 4));
        // writeFrame() must take the frame although thousands are waiting: it queues, and does not
        // fail when the library has no room. The loop leaves the event loop no chance to drain the
        // queue in between.
        ASSERT_TRUE(device->writeFrame(f));
    }
    ASSERT_TRUE(waitUntil([&] { return rec.written == kFrames && rec.received.size() == size_t(kFrames); }, 60000))
        << "written " << rec.written << " received " << rec.received.size() << "\n" << rec.allErrors();
    // Identifiers repeat, so the running number in the payload is what shows the order. A lost,
    // doubled or overtaken frame shows up as the first index that differs.
    for (int i = 0; i < kFrames; ++i) {
        int v = -1;
        std::memcpy(&v, rec.received[size_t(i)].payload().constData(), 4);
        ASSERT_EQ(v, i);
    }
    EXPECT_TRUE(rec.errors.empty()) << rec.allErrors();
}

TEST(CanbusWrite, WaitForFramesWrittenReturnsOnTheAcknowledgement)
{
    simulate("realtime=0");
    auto device = createDevice();
    ASSERT_TRUE(device->connectDevice()) << device->errorString().toStdString();
    ASSERT_TRUE(device->writeFrame(data(0x1, 1)));
    // waitForFramesWritten() runs an event loop of its own until the frame is acknowledged. It
    // returns false at once when nothing is pending, so the write has to come first.
    EXPECT_TRUE(device->waitForFramesWritten(5000)) << device->errorString().toStdString();
}

struct UnsendableCase {
    const char* name;
    bool fdSession;
    QCanBusFrame frame;
};

QCanBusFrame errorFrame()
{
    QCanBusFrame f(QCanBusFrame::ErrorFrame);
    f.setError(QCanBusFrame::BusOffError);
    return f;
}

// Apart from the error state indicator this is a frame an FD session sends, so the flag alone must
// cause the refusal. In CAN FD that bit reports the state of the transmitting controller and is
// not for the application to choose.
QCanBusFrame esiFrame()
{
    QCanBusFrame f = fd(0x1, 8, false);
    f.setErrorStateIndicator(true);
    return f;
}

class CanbusUnsendable : public ::testing::TestWithParam<UnsendableCase> {};

TEST_P(CanbusUnsendable, IsRefusedAtOnceWithWriteError)
{
    simulate("echo=1,realtime=0");
    auto device = createDevice();
    Recorder rec(device.get());
    device->setConfigurationParameter(QCanBusDevice::CanFdKey, GetParam().fdSession);
    ASSERT_TRUE(device->connectDevice()) << device->errorString().toStdString();
    EXPECT_FALSE(device->writeFrame(GetParam().frame));
    EXPECT_EQ(device->error(), QCanBusDevice::WriteError);
    // The refused frame must not stay in the queue, where it would hold back or be counted with
    // the frames that follow.
    EXPECT_EQ(device->framesToWrite(), 0);
    // The refusal stops nothing: the next good frame goes out.
    const QCanBusFrame good = GetParam().fdSession ? fd(0x2, 12, true) : data(0x2, 2);
    ASSERT_TRUE(device->writeFrame(good));
    ASSERT_TRUE(waitUntil([&] { return rec.received.size() == 1 && rec.written == 1; }, 5000)) << rec.allErrors();
    expectSameFrame(rec.received[0], good);
}

// Each frame has a single thing wrong with it. fd_on_classic_device has 8 bytes, which would fit a
// classic frame, so just the format is at fault; 10 is no CAN FD length; a remote frame can ask
// for 8 bytes at most.
INSTANTIATE_TEST_SUITE_P(Frames, CanbusUnsendable,
                         ::testing::Values(UnsendableCase{"fd_on_classic_device", false, fd(0x1, 8, true)},
                                           UnsendableCase{"classic_on_fd_device", true, data(0x1, 8)},
                                           UnsendableCase{"invalid_fd_length", true, fd(0x1, 10, false)},
                                           UnsendableCase{"error_frame", false, errorFrame()},
                                           UnsendableCase{"esi_from_the_sender", true, esiFrame()},
                                           UnsendableCase{"remote_asking_9", false, remote(0x1, 9)}),
                         [](const ::testing::TestParamInfo<UnsendableCase>& info) { return std::string(info.param.name); });

TEST(CanbusWrite, WritingWhileUnconnectedIsAnOperationError)
{
    simulate("1");
    auto device = createDevice();
    EXPECT_FALSE(device->writeFrame(data(0x1, 1)));
    // Being unconnected is reported as OperationError, which tells it apart from the WriteError
    // given for a frame the open session cannot send.
    EXPECT_EQ(device->error(), QCanBusDevice::OperationError);
    EXPECT_EQ(device->framesToWrite(), 0);
}

// Three frames go out and the adapter acknowledges none. The error has to come by itself through
// the event loop, without another call from the application, and the device stays connected; what
// ends is transmission.
TEST(CanbusWrite, AFrameNeverAcknowledgedGivesWriteErrorAfterTheTimeOut)
{
    simulate("drop_ack_every=1,realtime=0");
    auto device = createDevice();
    Recorder rec(device.get());
    ASSERT_TRUE(device->connectDevice()) << device->errorString().toStdString();
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(device->writeFrame(data(0x10 + i, 1)));
    ASSERT_TRUE(waitUntil([&] { return !rec.errors.empty(); }, 15000)) << "no error within 15 s";
    const qint64 elapsed = clock.elapsed();
    EXPECT_EQ(rec.errors.front(), QCanBusDevice::WriteError) << rec.allErrors();
    const std::string text = rec.errorTexts.front().toStdString();
    EXPECT_NE(text.find("not acknowledged (4)"), std::string::npos) << text;
    EXPECT_NE(text.find("error code 121"), std::string::npos) << text;
    // The adapter's acknowledgement time-out is 5 s: an error much before it is not this one.
    EXPECT_GE(elapsed, 4500) << text;
    // Leaves time for a late framesWritten. None of the three frames may be counted as written
    // after the error has been given.
    spin(200);
    EXPECT_EQ(rec.written, 0);
    EXPECT_EQ(device->state(), QCanBusDevice::ConnectedState);

    // Transmission has stopped for this connection; the next frame says so.
    const size_t before = rec.errors.size();
    // The result is not checked: the write may be refused at once or be taken and fail afterwards.
    // Either way a new error must be recorded, and before was read after the pause, so the earlier
    // errors cannot satisfy the wait.
    device->writeFrame(data(0x20, 1));
    ASSERT_TRUE(waitUntil([&] { return rec.errors.size() > before; }, 5000));
    EXPECT_EQ(rec.errors.back(), QCanBusDevice::WriteError);
    const std::string stopped = rec.errorTexts.back().toStdString();
    EXPECT_NE(stopped.find("transmission has stopped"), std::string::npos) << stopped;
    // The new error still gives the code of the time-out that stopped transmission, so an
    // application that looks only at its latest error learns the cause.
    EXPECT_NE(stopped.find("121"), std::string::npos) << stopped;
    // Frames that can no longer go out are taken off the queue; otherwise the count would stay
    // above 0 for the rest of the connection.
    EXPECT_EQ(device->framesToWrite(), 0);
}

struct FilterCase {
    const char* name;
    QList<Filter> filters;
    std::vector<QCanBusFrame> passing;
    std::vector<QCanBusFrame> dropped;
};

class CanbusFilter : public ::testing::TestWithParam<FilterCase> {};

// Works on a connected device whose filter is already set; of the case it uses passing and
// dropped, never the filters. An ASSERT in here ends just this function, not the test that called
// it. The recorded errors are kept, so it can be called several times in one test.
void sendAndExpect(QCanBusDevice* device, Recorder& rec, const FilterCase& c)
{
    rec.received.clear();
    rec.written = 0;
    // The frames to be dropped go first. The echoes come back in order, so by the time the last
    // passing frame has arrived a wrongly passed one would have come before it and spoil the
    // count.
    std::vector<QCanBusFrame> all = c.dropped;
    all.insert(all.end(), c.passing.begin(), c.passing.end());
    for (const QCanBusFrame& f : all)
        ASSERT_TRUE(device->writeFrame(f)) << describe(f);
    // Every frame is acknowledged whether or not its echo passes the filter.
    ASSERT_TRUE(waitUntil([&] { return rec.written == qint64(all.size()) && rec.received.size() >= c.passing.size(); },
                          5000))
        << "written " << rec.written << " received " << rec.received.size() << "\n" << rec.allErrors();
    // Catches an echo that comes after the wait has ended, before the count is compared exactly.
    spin(100);
    ASSERT_EQ(rec.received.size(), c.passing.size());
    for (size_t i = 0; i < c.passing.size(); ++i)
        expectSameFrame(rec.received[i], c.passing[i]);
}

TEST_P(CanbusFilter, SetBeforeTheConnect)
{
    simulate("echo=1,realtime=0");
    auto device = createDevice();
    Recorder rec(device.get());
    device->setConfigurationParameter(QCanBusDevice::RawFilterKey, filters(GetParam().filters));
    ASSERT_EQ(device->error(), QCanBusDevice::NoError) << device->errorString().toStdString();
    ASSERT_TRUE(device->connectDevice()) << device->errorString().toStdString();
    sendAndExpect(device.get(), rec, GetParam());
}

// The same rules as before, but now the filter is changed on a running session: it must take
// effect for the next frame sent, and clearing it must do so too.
TEST_P(CanbusFilter, SetWhileConnectedAndClearedAgain)
{
    simulate("echo=1,realtime=0");
    auto device = createDevice();
    Recorder rec(device.get());
    ASSERT_TRUE(device->connectDevice()) << device->errorString().toStdString();
    device->setConfigurationParameter(QCanBusDevice::RawFilterKey, filters(GetParam().filters));
    ASSERT_EQ(device->error(), QCanBusDevice::NoError) << device->errorString().toStdString();
    sendAndExpect(device.get(), rec, GetParam());
    // An empty list lets everything through again.
    device->setConfigurationParameter(QCanBusDevice::RawFilterKey, filters({}));
    // The frames that were dropped are now expected as well. The expected order is dropped first
    // and then passing, the order in which sendAndExpect() sent them the first time.
    FilterCase open{"open", {}, GetParam().dropped, {}};
    open.passing.insert(open.passing.end(), GetParam().passing.begin(), GetParam().passing.end());
    sendAndExpect(device.get(), rec, open);
}

// A frame passes when its identifier and the filter's agree in the bits of the mask: 0x10F & 0x7F0
// = 0x100 passes, 0x110 & 0x7F0 = 0x110 does not. Base and extended frames with the same number
// are told apart by the format. In both_formats the mask covers 11 bits, so the extended 0x1000123
// passes by its low bits 0x123. With two filters it is enough to match one.
INSTANTIATE_TEST_SUITE_P(
    Rules, CanbusFilter,
    ::testing::Values(
        FilterCase{"standard_range",
                   {filter(0x100, 0x7F0, Filter::MatchBaseFormat)},
                   {data(0x100, 1), data(0x10F, 2), remote(0x105, 1)},
                   {data(0x110, 1), data(0x0FF, 1), data(0x200, 1), data(0x105, 1, true)}},
        FilterCase{"extended_pgn",
                   {filter(0x18FF0000, 0x1FFF0000, Filter::MatchExtendedFormat)},
                   {data(0x18FF1234, 8, true), data(0x18FFFFFF, 0, true)},
                   {data(0x18FE0000, 8, true), data(0x100, 1), data(0x08FF0000, 1, true)}},
        FilterCase{"both_formats",
                   {filter(0x123, 0x7FF, Filter::MatchBaseAndExtendedFormat)},
                   {data(0x123, 1), data(0x123, 1, true), data(0x1000123, 1, true)},
                   {data(0x124, 1), data(0x1000124, 1, true)}},
        FilterCase{"two_filters",
                   {filter(0x100, 0x7FF, Filter::MatchBaseFormat), filter(0x200, 0x7FF, Filter::MatchBaseFormat)},
                   {data(0x100, 1), data(0x200, 1)},
                   {data(0x300, 1), data(0x101, 1)}},
        FilterCase{"remote_frames_only",
                   {filter(0x100, 0x700, Filter::MatchBaseFormat, QCanBusFrame::RemoteRequestFrame)},
                   {remote(0x150, 2), remote(0x1FF, 0)},
                   {data(0x150, 2), data(0x1FF, 8), remote(0x250, 2)}},
        FilterCase{"data_frames_only",
                   {filter(0x100, 0x700, Filter::MatchBaseFormat, QCanBusFrame::DataFrame)},
                   {data(0x150, 2)},
                   {remote(0x150, 2), data(0x250, 2)}}),
    [](const ::testing::TestParamInfo<FilterCase>& info) { return std::string(info.param.name); });

TEST(CanbusFilterSlots, MoreRulesThanSlotsAreRefused)
{
    simulate("echo=1,realtime=0,filter_slots=1");
    // One filter for both formats takes two slots.
    const QVariant twoRules = filters({filter(0x123, 0x7FF, Filter::MatchBaseAndExtendedFormat)});
    {
        auto device = createDevice();
        device->setConfigurationParameter(QCanBusDevice::RawFilterKey, twoRules);
        // Before the connect the key is not checked here; the number of slots belongs to the
        // adapter, so the refusal is expected from connectDevice().
        EXPECT_FALSE(device->connectDevice());
        EXPECT_EQ(device->error(), QCanBusDevice::ConfigurationError);
        EXPECT_TRUE(device->errorString().contains(QLatin1String("1 slots"))) << device->errorString().toStdString();
        EXPECT_EQ(device->state(), QCanBusDevice::UnconnectedState);
    }
    // While connected the old filter stays when the new one does not fit.
    auto device = createDevice();
    Recorder rec(device.get());
    const QVariant oneRule = filters({filter(0x100, 0x7FF, Filter::MatchBaseFormat)});
    device->setConfigurationParameter(QCanBusDevice::RawFilterKey, oneRule);
    ASSERT_TRUE(device->connectDevice()) << device->errorString().toStdString();
    device->setConfigurationParameter(QCanBusDevice::RawFilterKey, twoRules);
    EXPECT_EQ(device->error(), QCanBusDevice::ConfigurationError);
    // The key must read back as the filter that is still in force, not the one that was refused.
    EXPECT_EQ(device->configurationParameter(QCanBusDevice::RawFilterKey).value<QList<Filter>>(),
              oneRule.value<QList<Filter>>());
    // 0x123 is what the refused filter would have let through, in either format, and 0x100 is what
    // the old one passes. The result therefore shows which of the two the adapter is running.
    sendAndExpect(device.get(), rec, FilterCase{"kept", {}, {data(0x100, 1)}, {data(0x123, 1), data(0x123, 1, true)}});
}

TEST(CanbusFilterReply, AnUnansweredFilterFailsTheConnectOnlyWhenOneWasAskedFor)
{
    // The adapter never answers filter requests.
    simulate("echo=1,realtime=0,no_reply=0x16");
    {
        auto device = createDevice();
        device->setConfigurationParameter(QCanBusDevice::RawFilterKey,
                                          filters({filter(0x100, 0x7FF, Filter::MatchBaseFormat)}));
        // A filter that was asked for but not confirmed cannot be relied on: the application might
        // get frames it had excluded. The connect therefore fails, and closes the session again.
        EXPECT_FALSE(device->connectDevice());
        EXPECT_EQ(device->error(), QCanBusDevice::ConfigurationError);
        EXPECT_TRUE(device->errorString().contains(QLatin1String("ZORVIK_TIMEOUT"))) << device->errorString().toStdString();
        EXPECT_EQ(device->state(), QCanBusDevice::UnconnectedState);
    }
    // Without filters the device switches the adapter's filter off at the connect; a missing
    // reply to that (it can sit behind a flood of frames) does not keep the device from working.
    auto device = createDevice();
    Recorder rec(device.get());
    ASSERT_TRUE(device->connectDevice()) << device->errorString().toStdString();
    ASSERT_TRUE(device->writeFrame(data(0x123, 2)));
    EXPECT_TRUE(waitUntil([&] { return rec.received.size() == 1 && rec.written == 1; }, 5000)) << rec.allErrors();
    // The missing reply must not even be reported, since the application asked for no filter.
    EXPECT_TRUE(rec.errors.empty()) << rec.allErrors();
}

TEST(CanbusUnplug, GivesConnectionErrorAndLeavesNothingRunning)
{
#ifndef __linux__
    GTEST_SKIP() << "counts this process's threads and files through /proc";
#else
    simulate("echo=1,realtime=0");
    {
        // Whatever the library and Qt start once per process is started here, before the count.
        auto warmUp = createDevice();
        ASSERT_TRUE(warmUp->connectDevice()) << warmUp->errorString().toStdString();
        warmUp->disconnectDevice();
    }
    // The counts are taken after a full connect and disconnect, so the threads and files that stay
    // for the life of the process are already in them. Counting earlier would make these look like
    // leaks of the session below.
    const int threads = countEntries("/proc/self/task");
    const int files = countEntries("/proc/self/fd");
    simulate("echo=1,realtime=0,unplug_after_ms=400");
    auto device = createDevice();
    Recorder rec(device.get());
    ASSERT_TRUE(device->connectDevice()) << device->errorString().toStdString();
    // A running session has two threads, one that receives and one that waits for the transmit
    // results and polls the bus state. Seeing both here gives the later check for none its
    // meaning.
    EXPECT_TRUE(waitUntil([] { return pluginThreads() == 2; }, 1000)) << pluginThreads();
    // Frames go back and forth until the adapter goes.
    int sent = 0;
    QTimer sender;
    // The state is tested first because a write after the unplug would add an OperationError to
    // the record. Just the frames that were accepted are counted, as the sum of acknowledged and
    // reported frames is compared with this number.
    QObject::connect(&sender, &QTimer::timeout, [&] {
        if (device->state() == QCanBusDevice::ConnectedState && device->writeFrame(data(0x100 + (sent % 0x100), 8)))
            ++sent;
    });
    sender.start(5);
    ASSERT_TRUE(waitUntil([&] { return device->state() == QCanBusDevice::UnconnectedState; }, 10000))
        << rec.allErrors();
    sender.stop();
    ASSERT_TRUE(rec.hasError(QCanBusDevice::ConnectionError)) << rec.allErrors();
    // The error comes once, while the device still counts as connected, and the state follows.
    EXPECT_EQ(std::count(rec.errors.begin(), rec.errors.end(), QCanBusDevice::ConnectionError), 1);
    // The recorder keeps errors and errorStates side by side, so the place of the ConnectionError
    // in one gives the device's state at that moment in the other.
    const auto at = std::find(rec.errors.begin(), rec.errors.end(), QCanBusDevice::ConnectionError) - rec.errors.begin();
    EXPECT_EQ(rec.errorStates[size_t(at)], QCanBusDevice::ConnectedState);
    EXPECT_EQ(rec.states.back(), QCanBusDevice::UnconnectedState);
    EXPECT_GT(sent, 10);
    EXPECT_GT(rec.received.size(), 0u);
    // Echoes that were on their way when the adapter went may be missing, so fewer is allowed.
    // More would mean that a frame was delivered twice.
    EXPECT_LE(rec.received.size(), size_t(sent));
    // Every frame written is acknowledged or reported.
    EXPECT_EQ(rec.written + reportedNotWritten(rec), sent) << rec.allErrors();
    // Nothing of the session is left: no thread, no open file.
    EXPECT_TRUE(waitUntil([&] { return threadsBackTo(threads); }, 2000))
        << countEntries("/proc/self/task") << " threads (" << pluginThreads() << " of the plugin), " << threads
        << " before";
    // Fewer open files than before are fine; more would mean that the session has kept one.
    EXPECT_LE(countEntries("/proc/self/fd"), files);
    EXPECT_FALSE(device->writeFrame(data(0x1, 1)));
    EXPECT_EQ(device->error(), QCanBusDevice::OperationError);
    // The adapter stays gone: a new connect fails cleanly.
    EXPECT_FALSE(device->connectDevice());
    EXPECT_EQ(device->error(), QCanBusDevice::ConnectionError);
    EXPECT_EQ(device->state(), QCanBusDevice::UnconnectedState);
#endif
}

TEST(CanbusUnplug, DisconnectingFromTheErrorHandlerIsSafe)
{
    // Qt applications commonly react to ConnectionError with disconnectDevice().
    simulate("realtime=0,unplug_after_ms=200");
    auto device = createDevice();
    int handled = 0;
    // The handler disconnects while the plugin is still in the middle of reporting the loss, so
    // the session is torn down from inside its own signal. The plugin has to find it closed when
    // the handler returns, and must neither close it again nor raise the error a second time.
    QObject::connect(device.get(), &QCanBusDevice::errorOccurred, device.get(), [&](QCanBusDevice::CanBusError e) {
        if (e == QCanBusDevice::ConnectionError) {
            ++handled;
            device->disconnectDevice();
        }
    });
    ASSERT_TRUE(device->connectDevice()) << device->errorString().toStdString();
    ASSERT_TRUE(waitUntil([&] { return device->state() == QCanBusDevice::UnconnectedState; }, 10000));
    EXPECT_EQ(handled, 1);
    // Runs whatever was still queued for the ended session. None of it may bring the state back.
    spin(50);
    EXPECT_EQ(device->state(), QCanBusDevice::UnconnectedState);
}

// The device goes out of scope connected, perhaps with a frame still unacknowledged, and nobody
// calls disconnectDevice(). As there is one session per process, the next connect can succeed only
// if the destructor has ended this one.
TEST(CanbusLifecycle, DestroyingAConnectedDeviceReleasesTheSession)
{
    simulate("echo=1,realtime=0");
    {
        auto device = createDevice();
        ASSERT_TRUE(device->connectDevice()) << device->errorString().toStdString();
        ASSERT_TRUE(device->writeFrame(data(0x1, 1)));
    }
    auto next = createDevice();
    EXPECT_TRUE(next->connectDevice()) << next->errorString().toStdString();
}

TEST(CanbusStatus, FollowsTheAdaptersBusReports)
{
    simulate("diag_interval_ms=20,realtime=0");
    auto device = createDevice();
    Recorder rec(device.get());
    // The status is Unknown until the adapter has reported, becomes Good with the first report of
    // a sound bus, and is Unknown again after the disconnect, so an old value never passes for a
    // current one.
    EXPECT_EQ(device->busStatus(), QCanBusDevice::CanBusStatus::Unknown);
    ASSERT_TRUE(device->connectDevice()) << device->errorString().toStdString();
    EXPECT_TRUE(waitUntil([&] { return device->busStatus() == QCanBusDevice::CanBusStatus::Good; }, 3000));
    // At an interval of 20 ms some 15 reports fall into this pause. They bring no news, so no
    // error frame may come of them.
    spin(300);
    // An error-active bus with no errors gives no error frame.
    EXPECT_TRUE(rec.errorFrames.empty());
    device->disconnectDevice();
    EXPECT_EQ(device->busStatus(), QCanBusDevice::CanBusStatus::Unknown);

    // With the reports switched off a connected device has nothing to go by. It must stay at
    // Unknown and not take a quiet bus for a good one.
    simulate("diag_interval_ms=0,realtime=0");
    auto silent = createDevice();
    ASSERT_TRUE(silent->connectDevice()) << silent->errorString().toStdString();
    spin(100);
    EXPECT_EQ(silent->busStatus(), QCanBusDevice::CanBusStatus::Unknown);
}

TEST(CanbusReset, KeepsTheDeviceConnectedWithItsSettings)
{
    simulate("echo=1,realtime=0");
    auto device = createDevice();
    Recorder rec(device.get());
    device->setConfigurationParameter(QCanBusDevice::CanFdKey, true);
    // After the reset 0x105 has to pass, as 0x105 & 0x7F0 = 0x100, and 0x205 has to be dropped, as
    // it gives 0x200. Both are CAN FD frames of 32 bytes, so the one exchange checks the mode and
    // the filter together.
    device->setConfigurationParameter(QCanBusDevice::RawFilterKey,
                                      filters({filter(0x100, 0x7F0, Filter::MatchBaseFormat)}));
    ASSERT_TRUE(device->connectDevice()) << device->errorString().toStdString();
    // resetController() has no result. Success is read from what is missing afterwards: no error,
    // and no UnconnectedState among the recorded states.
    device->resetController();
    EXPECT_EQ(device->state(), QCanBusDevice::ConnectedState);
    EXPECT_TRUE(rec.errors.empty()) << rec.allErrors();
    EXPECT_EQ(std::count(rec.states.begin(), rec.states.end(), QCanBusDevice::UnconnectedState), 0);
    // Still a CAN FD device with the filter on.
    sendAndExpect(device.get(), rec, FilterCase{"after_reset", {}, {fd(0x105, 32, true)}, {fd(0x205, 32, true)}});

    // Not connected: nothing happens.
    device->disconnectDevice();
    device->resetController();
    EXPECT_EQ(device->state(), QCanBusDevice::UnconnectedState);
}

TEST(CanbusOverflow, FramesTheApplicationDidNotTakeInTimeAreReportedLost)
{
    simulate("traffic=20000000,realtime=0,diag_interval_ms=0");
    auto device = createDevice();
    Recorder rec(device.get());
    ASSERT_TRUE(device->connectDevice()) << device->errorString().toStdString();
    // The device thread does not run: the hand-over fills, then the library's queue, which
    // counts what it drops. The plugin's session is the only one of this process.
    ZORVIK_Handle handle = 0;
    // QCanBusDevice does not give out the library's handle, so the loop below tries 1 to 16 and
    // takes the first one for which statistics can be read.
    ZORVIK_Statistics stats{};
    for (ZORVIK_Handle h = 1; h <= 16 && !handle; ++h)
        if (ZORVIK_GetStatistics(h, &stats) == ZORVIK_OK)
            handle = h;
    ASSERT_NE(handle, 0u);
    QElapsedTimer blocked;
    blocked.start();
    // msleep() blocks this thread without running the event loop, so framesReceived is not handled
    // and no frame is taken. Waiting with spin() or waitUntil() would drain the queue and the
    // overflow might never come.
    while (stats.rxOverflow == 0 && blocked.elapsed() < 60000) {
        QThread::msleep(50);
        ASSERT_EQ(ZORVIK_GetStatistics(handle, &stats), ZORVIK_OK);
    }
    ASSERT_GT(stats.rxOverflow, 0u) << "the library's queue never overflowed";
    // The event loop runs again only from here on. The plugin then has to notice the drops the
    // library has counted and report them by itself.
    ASSERT_TRUE(waitUntil([&] { return rec.hasError(QCanBusDevice::ReadError); }, 5000)) << rec.allErrors();
    const auto it = std::find(rec.errors.begin(), rec.errors.end(), QCanBusDevice::ReadError);
    const std::string text = rec.errorTexts[size_t(it - rec.errors.begin())].toStdString();
    EXPECT_NE(text.find("lost"), std::string::npos) << text;
    EXPECT_GT(rec.received.size(), 0u);
    // Lost frames are reported, but they do not end the connection.
    EXPECT_EQ(device->state(), QCanBusDevice::ConnectedState);
    device->disconnectDevice();
}

// The mixed traffic profile: 2.5 s after the open a burst of 16 stuff and CRC errors, 25 ms apart,
// drives the receive error counter to 128 (error passive) and the transmit counter to 64; within
// 1.6 s both fall back to 0.
constexpr const char* kErrorBurst = "traffic_profile=mixed,realtime=0,diag_interval_ms=50";
// The sum is 4.5 s, and the limit is twice that.
constexpr int kBurstOverMs = 9000; // 2.5 s + 0.4 s + 1.6 s, with room for a loaded machine

// True as soon as one of the recorded error frames matches; with none recorded it is false, so it
// can be polled from the start.
bool hasErrorFrame(const Recorder& rec, const std::function<bool(const QCanBusFrame&)>& match)
{
    return std::any_of(rec.errorFrames.begin(), rec.errorFrames.end(), match);
}

TEST(CanbusErrorFrames, EveryReportOfABusErrorBurstIsDeliveredInOrder)
{
    simulate(kErrorBurst);
    auto device = createDevice();
    Recorder rec(device.get());
    ASSERT_TRUE(device->connectDevice()) << device->errorString().toStdString();
    bool sawWarningOrWorse = false;
    // The error frames are laid out as those of SocketCAN: byte 1 has the controller's state, byte
    // 2 the kind of protocol error, byte 3 its place in the frame, and byte 7 the receive error
    // counter.
    const auto controller = [](const QCanBusFrame& f) { return quint8(f.payload().at(1)); };
    // Besides looking for the frame that ends the burst, this notes the bus status at each poll.
    // Warning and Error are gone by the time the wait is over, so they have to be caught on the
    // way. The error class is tested first, since byte 1 says something about the controller only
    // with ControllerError set.
    const auto backToActive = [&] {
        const QCanBusDevice::CanBusStatus s = device->busStatus();
        if (s == QCanBusDevice::CanBusStatus::Warning || s == QCanBusDevice::CanBusStatus::Error)
            sawWarningOrWorse = true;
        return hasErrorFrame(rec, [&](const QCanBusFrame& f) {
            return (f.error() & QCanBusFrame::ControllerError) && (controller(f) & 0x40);
        });
    };
    ASSERT_TRUE(waitUntil(backToActive, kBurstOverMs)) << rec.errorFrames.size() << " error frames";
    EXPECT_TRUE(sawWarningOrWorse);
    EXPECT_EQ(device->busStatus(), QCanBusDevice::CanBusStatus::Good);

    // The 16 errors, stuff and CRC by turns, each raising the receive counter by 8.
    std::vector<QCanBusFrame> protocol;
    std::vector<quint8> states;
    for (const QCanBusFrame& f : rec.errorFrames) {
        ASSERT_TRUE(f.isValid());
        EXPECT_FALSE(device->interpretErrorFrame(f).isEmpty());
        // Two separate tests without an else: a frame may carry a protocol error and a change of
        // state at once, and then counts in both lists.
        if (f.error() & QCanBusFrame::ProtocolViolationError)
            protocol.push_back(f);
        if (f.error() & QCanBusFrame::ControllerError)
            states.push_back(controller(f));
    }
    ASSERT_EQ(protocol.size(), 16u) << rec.errorFrames.size() << " error frames";
    for (size_t i = 0; i < protocol.size(); ++i) {
        const QByteArray p = protocol[i].payload();
        if (i % 2 == 0)
            EXPECT_EQ(quint8(p.at(2)), 0x04) << "error " << i << " should be a stuff error";
        else
            EXPECT_EQ(quint8(p.at(3)), 0x08) << "error " << i << " should be a CRC error";
        // The first error shows 8 and the sixteenth 16 * 8 = 128, the value at which the
        // controller turns error passive. A report that was skipped or merged with the next one
        // would break the row.
        EXPECT_EQ(quint8(p.at(7)), 8 * (i + 1)) << "receive counter of error " << i;
    }
    // The states as the adapter went through them: warning, passive (receive counter 128),
    // warning on the way down, active.
    EXPECT_EQ(states, (std::vector<quint8>{0x04, 0x10, 0x04, 0x40}));
    // Each frame tells something new.
    for (size_t i = 1; i < rec.errorFrames.size(); ++i)
        EXPECT_FALSE(rec.errorFrames[i].error() == rec.errorFrames[i - 1].error()
                     && rec.errorFrames[i].payload() == rec.errorFrames[i - 1].payload())
            << "frame " << i << " repeats " << device->interpretErrorFrame(rec.errorFrames[i]).toStdString();
    // The frames of the profile come as well, and nothing went wrong.
    EXPECT_GT(rec.received.size(), 100u);
    EXPECT_TRUE(rec.errors.empty()) << rec.allErrors();
}

// The key is a mask of error classes. It limits the error frames handed to the application, so the
// wait for the return to the active state has to work with ControllerError alone.
TEST(CanbusErrorFrames, TheErrorFilterKeyChoosesWhichAreDelivered)
{
    simulate(kErrorBurst);
    auto device = createDevice();
    Recorder rec(device.get());
    device->setConfigurationParameter(QCanBusDevice::ErrorFilterKey,
                                      QVariant::fromValue(QCanBusFrame::FrameErrors(QCanBusFrame::ControllerError)));
    ASSERT_TRUE(device->connectDevice()) << device->errorString().toStdString();
    const auto backToActive = [&] {
        // Byte 1 is read without testing the class first, unlike in the test above, because the
        // key should leave nothing but controller errors here. The loop after the wait checks
        // exactly that.
        return hasErrorFrame(rec, [](const QCanBusFrame& f) { return quint8(f.payload().at(1)) & 0x40; });
    };
    ASSERT_TRUE(waitUntil(backToActive, kBurstOverMs)) << rec.errorFrames.size() << " error frames";
    // The burst's protocol errors (see the test above) are not among them.
    for (const QCanBusFrame& f : rec.errorFrames)
        EXPECT_TRUE(f.error() & QCanBusFrame::ControllerError) << device->interpretErrorFrame(f).toStdString();
}

// The device is never connected: interpreting depends on the frame alone. A frame that is no error
// frame gives an empty text and not an error.
TEST(CanbusErrorFrames, OnlyErrorFramesAreInterpreted)
{
    simulate("1");
    auto device = createDevice();
    QCanBusFrame e(QCanBusFrame::ErrorFrame);
    e.setError(QCanBusFrame::BusOffError);
    EXPECT_TRUE(device->interpretErrorFrame(e).contains(QLatin1String("bus off"), Qt::CaseInsensitive));
    EXPECT_TRUE(device->interpretErrorFrame(data(0x1, 1)).isEmpty());
}
