// The device object is destroyed at process exit: it stops its receivers and prints the close
// report even when the host's application object is gone or never existed.
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>

#include <gtest/gtest.h>

TEST(UsbDeviceExit, ProcessExitStopsTheReceiversAndReports)
{
    // "worker": the main thread first meets Qt while the process exits; under LeakSanitizer any
    // per-thread record Qt made for it then would fail the probe.
    for (const char* mode : {"none", "destroyed", "worker"}) {
        SCOPED_TRACE(mode);
        QProcess probe;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("*.debug=true;*.info=true"));
        env.remove(QStringLiteral("ZORVIK_SIMULATOR"));
        probe.setProcessEnvironment(env);
        probe.start(QStringLiteral(USBDEVICE_EXIT_PROBE), QStringList{QString::fromLatin1(mode)});
        ASSERT_TRUE(probe.waitForFinished(30000));
        const QString out = QString::fromUtf8(probe.readAllStandardError());
        EXPECT_EQ(probe.exitStatus(), QProcess::NormalExit) << out.toStdString();
        EXPECT_EQ(probe.exitCode(), 0) << out.toStdString();
        const int leaving = out.indexOf(QStringLiteral("leaving main"));
        const int closed = out.indexOf(QStringLiteral("[USB CLOSE] RX owners stopped; interface and device handles released"));
        const int report = out.indexOf(QStringLiteral("[USB关闭统计] 解析丢弃字节="));
        ASSERT_GE(leaving, 0) << out.toStdString();
        EXPECT_GT(closed, leaving) << out.toStdString();
        EXPECT_GT(report, closed) << out.toStdString();
        // Both receivers ended before the object went.
        EXPECT_TRUE(out.contains(QStringLiteral("【USB 接收链路终极核算报告】"))) << out.toStdString();
        EXPECT_FALSE(out.contains(QStringLiteral("Destroyed while thread is still running"))) << out.toStdString();
    }
}
