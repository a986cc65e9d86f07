// Log capture and temporary diagnostic directories for the diagnostics tests.
#pragma once

#include <QByteArray>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QtGlobal>

#include <gtest/gtest.h>

namespace diagtest {

struct LogLine {
    QtMsgType type;
    QString text;
};

// Collects the messages of "zorvik.usb.diag" while alive; other categories pass through.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    QList<LogLine> lines() const;
    QStringList texts() const;
    void clear();

private:
    static void handler(QtMsgType type, const QMessageLogContext& context, const QString& msg);
    QtMessageHandler previous = nullptr;
};

QString readFile(const QString& path);
void writeFile(const QString& path, const QByteArray& bytes);

// Hexadecimal pairs separated by spaces, built by hand so the tests do not restate toHex.
QString spacedHex(const QByteArray& bytes);

// A temporary tree with a usable application directory and a data directory whose parents do
// not exist yet. Tests run as root, where a mode of 0555 does not stop writes, so an unusable
// directory is a path below a regular file instead.
class DiagDirs {
public:
    DiagDirs();
    QString appDir() const { return root.path() + "/app"; }
    QString dataDir() const { return root.path() + "/data/nested/zorvik"; }
    QString unusableDir() const { return root.path() + "/blocker/app"; }
    QString blockerFile() const { return root.path() + "/blocker"; }
    QString path(const QString& rel) const { return root.path() + "/" + rel; }

private:
    QTemporaryDir root;
};

// Fixture: redirects the diagnostic directories and captures the log.
class DiagFixture : public ::testing::Test {
protected:
    void TearDown() override;
    void useDirs(const QString& appDir, const QString& dataDir);

    DiagDirs dirs;
    LogCapture log;
};

// The header time stamp: local ISO 8601 with milliseconds, close to now.
void expectRecentIsoMs(const QString& stamp);

}  // namespace diagtest
