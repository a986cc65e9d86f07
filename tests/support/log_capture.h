// Captures everything written through Qt's message logger while an instance lives, so tests can
// assert exact log lines, their level and their category. Thread-safe: receive threads log too.
#pragma once

#include <QList>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace testsupport {

struct LogEntry {
    QtMsgType type = QtDebugMsg;
    QString category;
    QString message;
};

class LogCapture {
public:
    // Captures all categories at every level (debug included) until destroyed. Set
    // ZORVIK_TEST_ECHO_LOG=1 to also print the lines.
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    QList<LogEntry> entries() const;
    QStringList messages() const;
    // Messages of one level, in order.
    QStringList messages(QtMsgType type) const;
    // Messages of one logging category, in order.
    QStringList messagesOf(const QString& category) const;
    // Messages that start with `prefix`, in order.
    QStringList startingWith(const QString& prefix) const;
    bool contains(const QString& exactMessage) const;
    int count(const QString& exactMessage) const;
    // The level of the first message equal to `exactMessage`, or -1.
    int levelOf(const QString& exactMessage) const;
    void clear();

    // Everything captured, one message per line, for failure output.
    QString dump() const;

private:
    static void handler(QtMsgType type, const QMessageLogContext& context, const QString& message);
    void append(QtMsgType type, const char* category, const QString& message);

    mutable QMutex mutex;
    QList<LogEntry> captured;
    QtMessageHandler previous = nullptr;
    bool echo = false;
};

} // namespace testsupport
