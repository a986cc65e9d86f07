// The tests run the session thread on the main thread: an application object and its event loop
// are what the transport session needs for its timer and queued handlers.
#include "session_harness.h"

#include "usbdevice/diagnostics/diagnostic_paths.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    // Diagnostic files of this process go to a private directory that the tests read back.
    QTemporaryDir dir;
    usbdev::diagnostics::DiagnosticPaths::setOverride(dir.path(), dir.path());
    transport_test::setDiagnosticDir(dir.path());
    return RUN_ALL_TESTS();
}
