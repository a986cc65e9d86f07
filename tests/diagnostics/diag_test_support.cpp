#include "diag_test_support.h"

#include "UsbDevice/diagnostics/diagnostic_paths.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QMutexLocker>
#include <QRegularExpression>

#include <cstring>

namespace diagtest {

namespace {
QMutex captureMutex;
QList<LogLine> captured;
}  // namespace

LogCapture::LogCapture()
{
    QMutexLocker lock(&captureMutex);
    captured.clear();
    previous = qInstallMessageHandler(&LogCapture::handler);
}

LogCapture::~LogCapture()
{
    qInstallMessageHandler(previous);
}

void LogCapture::handler(QtMsgType type, const QMessageLogContext& context, const QString& msg)
{
    if (context.category && std::strcmp(context.category, "zorvik.usb.diag") == 0) {
        QMutexLocker lock(&captureMutex);
        captured.append(LogLine{type, msg});
    }
}

QList<LogLine> LogCapture::lines() const
{
    QMutexLocker lock(&captureMutex);
    return captured;
}

QStringList LogCapture::texts() const
{
    QStringList out;
    for (const LogLine& l : lines())
        out << l.text;
    return out;
}

void LogCapture::clear()
{
    QMutexLocker lock(&captureMutex);
    captured.clear();
}

QString readFile(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(f.readAll());
}

void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    ASSERT_EQ(f.write(bytes), bytes.size());
}

QString spacedHex(const QByteArray& bytes)
{
    static const char digits[] = "0123456789abcdef";
    QString out;
    for (int i = 0; i < bytes.size(); ++i) {
        const unsigned char b = static_cast<unsigned char>(bytes[i]);
        if (i)
            out += ' ';
        out += QChar::fromLatin1(digits[b >> 4]);
        out += QChar::fromLatin1(digits[b & 15]);
    }
    return out;
}

DiagDirs::DiagDirs()
{
    EXPECT_TRUE(root.isValid());
    QDir().mkpath(appDir());
    QFile blocker(blockerFile());
    EXPECT_TRUE(blocker.open(QIODevice::WriteOnly));
}

void DiagFixture::TearDown()
{
    usbdiag::DiagnosticPaths::clearOverride();
}

void DiagFixture::useDirs(const QString& appDir, const QString& dataDir)
{
    usbdiag::DiagnosticPaths::setOverride(appDir, dataDir);
}

void expectRecentIsoMs(const QString& stamp)
{
    static const QRegularExpression form(
        QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}$"));
    EXPECT_TRUE(form.match(stamp).hasMatch()) << stamp.toStdString();
    const QDateTime t = QDateTime::fromString(stamp, QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz"));
    ASSERT_TRUE(t.isValid()) << stamp.toStdString();
    EXPECT_LE(qAbs(t.secsTo(QDateTime::currentDateTime())), 120) << stamp.toStdString();
}

}  // namespace diagtest
