/*
 * Brings the shared device object to a known closed state around each test, with the virtual
 * adapter and temporary diagnostic directories in place; open() then takes it as far as a test
 * asks.
 */
#include "support/sim_fixture.h"

#include <QThread>

namespace virtual_adapter = drivers::virtual_adapter;

using usbdev::usbdevice;

namespace testsupport {

virtual_adapter::Config quietConfig()
{
    virtual_adapter::Config config;
    config.realtime = false;
    config.ackDelayUs = 0;
    config.diagIntervalMs = 0;
    return config;
}

void SimDeviceTest::SetUp()
{
    dev = usbdevice::instance();
    dev->stop();
    // Asked here rather than in a constructor, so a derived fixture's override takes effect.
    dirs = std::make_unique<DiagnosticDirs>(readOnlyAppDir());
    dev->resetDiagnosticsForTesting();
    install(quietConfig());
    // Last, so a test sees none of the setup's messages.
    log.clear();
}

void SimDeviceTest::TearDown()
{
    // The device stops before its adapter and directories go away.
    dev->stop();
    dev->setDriverTableOverride(std::nullopt);
    virtual_adapter::uninstall();
    dirs.reset();
}

void SimDeviceTest::install(const virtual_adapter::Config& config)
{
    virtual_adapter::install(config);
}

void SimDeviceTest::open(bool startReceivers, bool synchronousTx)
{
    ASSERT_TRUE(dev->InitInterface()) << "last error " << drivers::lastError() << "\n"
                                      << log.dump().toStdString();
    if (startReceivers)
        dev->start(QThread::TimeCriticalPriority);
    if (synchronousTx) {
        ASSERT_TRUE(dev->beginSynchronousTx()) << "last error " << drivers::lastError();
        dev->allowDataWrites();
    }
}

} // namespace testsupport
