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

// Fixture: redirects the diagnostic directories and captures the log. Every test starts with the
// files' log budgets full.
class DiagFixture : public ::testing::Test {
protected:
    DiagFixture();
    void TearDown() override;
    void useDirs(const QString& appDir, const QString& dataDir);

    DiagDirs dirs;
    LogCapture log;
};

// The header time stamp: local ISO 8601 with milliseconds, close to now.
void expectRecentIsoMs(const QString& stamp);

// Something other than a plain file of our own, put at one of the diagnostic files' names.
enum class Planted {
    LinkToFile,     // a symbolic link to an existing file (the victim)
    DanglingLink,   // a symbolic link to a name that does not exist yet (the victim's)
    Directory,
    Fifo,
    DeviceNode,     // a character device like /dev/null
    HardLink,       // a second name of the victim
};
const char* plantedName(Planted kind);
// Creates it at `path`; `victim` is the file a link or hard link points to. Returns an empty
// string, or why this kind cannot be made here (the caller skips).
QString plant(Planted kind, const QString& path, const QString& victim);
// Whether `path` still holds what plant() made (a link is still a link, and so on).
bool stillPlanted(Planted kind, const QString& path);

// A FIFO reader that never blocks; it keeps a writer's open from waiting and shows what was
// written into the FIFO.
class FifoReader {
public:
    explicit FifoReader(const QString& path);
    ~FifoReader();
    QByteArray readAvailable();

private:
    int fd = -1;
};

}  // namespace diagtest
