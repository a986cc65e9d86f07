/*
 * Brings the device object to a closed, known state around each test, with simulated adapters as
 * its driver. SetUp and TearDown both stop the device first, so directories and adapters change
 * only while it is closed; open() then starts as much as a test asks for.
 */
#include "support/sim_fixture.h"

#include <QThread>

namespace testsupport {

sim::Config quietConfig()
{
    sim::Config config;
    config.realtime = false;
    config.ackDelayUs = 0;
    config.diagIntervalMs = 0;
    return config;
}

void SimDeviceTest::SetUp()
{
    dev = usbdevice::instance();
    dev->stop();
    dirs = std::make_unique<DiagnosticDirs>(readOnlyAppDir());
    dev->resetDiagnosticsForTesting();
    install(quietConfig());
    log.clear();
}

void SimDeviceTest::TearDown()
{
    dev->stop();
    dev->setDriverTableOverride(std::nullopt);
    sim::uninstall();
    dirs.reset();
}

void SimDeviceTest::install(const sim::Config& config)
{
    sim::install(config);
}

void SimDeviceTest::open(bool startReceivers, bool synchronousTx)
{
    // A failed ASSERT leaves only open(); the calling test runs on.
    ASSERT_TRUE(dev->InitInterface()) << "last error " << usbplat::lastError() << "\n"
                                      << log.dump().toStdString();
    if (startReceivers)
        dev->start(QThread::TimeCriticalPriority);
    if (synchronousTx) {
        ASSERT_TRUE(dev->beginSynchronousTx()) << "last error " << usbplat::lastError();
        dev->allowDataWrites();
    }
}

} // namespace testsupport
