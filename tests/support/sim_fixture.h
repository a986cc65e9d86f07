// Fixture of the device tests: the virtual adapter installed as the active driver, diagnostic
// files in temporary directories, the log captured, and the device object stopped afterwards.
#pragma once

#include "usbdevice/usbdevice.h"
#include "drivers/virtual/virtual_adapter.h"
#include "support/log_capture.h"
#include "support/temp_dirs.h"
#include "support/qt_events.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace testsupport {

// A configuration for fast tests: no timing of the simulated bus, no periodic reports, replies
// at once.
drivers::virtual_adapter::Config quietConfig();

class SimDeviceTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

public:

    // Replaces the adapters (only while the device is closed).
    void install(const drivers::virtual_adapter::Config& config);
    std::shared_ptr<drivers::virtual_adapter::VirtualAdapter> adapter(int index = 0) const { return drivers::virtual_adapter::adapter(index); }

    // InitInterface; then start (time-critical) when asked; then beginSynchronousTx and
    // allowDataWrites when asked. Asserts each step.
    void open(bool startReceivers = true, bool synchronousTx = false);

    // Overridden by tests that need the application directory to be unusable.
    virtual bool readOnlyAppDir() const { return false; }

    usbdev::usbdevice* dev = nullptr;
    LogCapture log;
    std::unique_ptr<DiagnosticDirs> dirs;
};

} // namespace testsupport
