#include "support/log_capture.h"

#include <QLoggingCategory>
#include <QMutexLocker>

#include <cstdio>

namespace testsupport {

namespace {
// Held while a message is handed to the active capture, so that a capture being destroyed never
// has a logging thread still inside it. A basic mutex needs no destructor, so threads that log
// during the process exit still find it.
QBasicMutex activeMutex;
LogCapture* active = nullptr; // under activeMutex
}

LogCapture::LogCapture()
{
    echo = qEnvironmentVariableIntValue("ZORVIK_TEST_ECHO_LOG") != 0;
    // Every level of every category: the library's own categories show only warnings unless a
    // rule asks for more.
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=true\n*.info=true"));
    {
        QMutexLocker lock(&activeMutex);
        active = this;
    }
    previous = qInstallMessageHandler(&LogCapture::handler);
}

LogCapture::~LogCapture()
{
    qInstallMessageHandler(previous);
    QMutexLocker lock(&activeMutex);
    active = nullptr;
}

void LogCapture::handler(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    QMutexLocker lock(&activeMutex);
    if (active)
        active->append(type, context.category, message);
}

void LogCapture::append(QtMsgType type, const char* category, const QString& message)
{
    QMutexLocker lock(&mutex);
    captured.append(LogEntry{type, QString::fromLatin1(category ? category : "default"), message});
    if (echo)
        std::fprintf(stderr, "[log %d %s] %s\n", int(type), category ? category : "default",
                     message.toUtf8().constData());
}

QList<LogEntry> LogCapture::entries() const
{
    QMutexLocker lock(&mutex);
    // A private copy made under the lock: a list shared with `captured` would be copied or
    // moved from by logging threads growing `captured` while the caller still reads it.
    QList<LogEntry> copy = captured;
    copy.detach();
    return copy;
}

QStringList LogCapture::messages() const
{
    QStringList out;
    for (const LogEntry& e : entries())
        out << e.message;
    return out;
}

QStringList LogCapture::messages(QtMsgType type) const
{
    QStringList out;
    for (const LogEntry& e : entries())
        if (e.type == type)
            out << e.message;
    return out;
}

QStringList LogCapture::messagesOf(const QString& category) const
{
    QStringList out;
    for (const LogEntry& e : entries())
        if (e.category == category)
            out << e.message;
    return out;
}

QStringList LogCapture::startingWith(const QString& prefix) const
{
    QStringList out;
    for (const LogEntry& e : entries())
        if (e.message.startsWith(prefix))
            out << e.message;
    return out;
}

bool LogCapture::contains(const QString& exactMessage) const
{
    return count(exactMessage) > 0;
}

int LogCapture::count(const QString& exactMessage) const
{
    int n = 0;
    for (const LogEntry& e : entries())
        if (e.message == exactMessage)
            ++n;
    return n;
}

int LogCapture::levelOf(const QString& exactMessage) const
{
    for (const LogEntry& e : entries())
        if (e.message == exactMessage)
            return int(e.type);
    return -1;
}

void LogCapture::clear()
{
    QMutexLocker lock(&mutex);
    captured.clear();
}

QString LogCapture::dump() const
{
    QString out;
    for (const LogEntry& e : entries())
        out += QStringLiteral("  [%1 %2] %3\n").arg(int(e.type)).arg(e.category, e.message);
    return out;
}

} // namespace testsupport
