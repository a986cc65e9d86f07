// Helpers of the plugin's device tests: the plugin loaded through QCanBus as an application
// loads it, the virtual adapter configured through ZORVIK_SIMULATOR, a recorder of the device's
// signals, frames and filters in a line each, and this process's threads and files (Linux).
#pragma once

#include "test_env.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QEventLoop>
#include <QtCore/QFile>
#include <QtCore/QRegularExpression>
#include <QtCore/QTimer>
#include <QtCore/QVariant>
#include <QtSerialBus/QCanBus>
#include <QtSerialBus/QCanBusDevice>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace canbustest {

inline const QString kPlugin = QStringLiteral("zorvikcan");
// The plugin's own key for the controller clock.
inline constexpr auto kClockKey = QCanBusDevice::UserKey;

using Filter = QCanBusDevice::Filter;

inline void simulate(const char* config)
{
    testenv::set("ZORVIK_SIMULATOR", config);
}

// Runs the event loop until done() holds or the time is up; returns done().
inline bool waitUntil(const std::function<bool()>& done, int timeoutMs)
{
    if (done())
        return true;
    QEventLoop loop;
    QTimer poll;
    poll.setInterval(2);
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    poll.start();
    loop.exec();
    return done();
}

inline void spin(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

inline std::unique_ptr<QCanBusDevice> createDevice(const QString& name = QStringLiteral("0"))
{
    QString error;
    std::unique_ptr<QCanBusDevice> d(QCanBus::instance()->createDevice(kPlugin, name, &error));
    EXPECT_NE(d, nullptr) << error.toStdString();
    return d;
}

// Everything a device reports through its signals.
struct Recorder {
    explicit Recorder(QCanBusDevice* d) : device(d)
    {
        QObject::connect(d, &QCanBusDevice::errorOccurred, d, [this](QCanBusDevice::CanBusError e) {
            errors.push_back(e);
            errorTexts.push_back(device->errorString());
            errorStates.push_back(device->state());
        });
        QObject::connect(d, &QCanBusDevice::framesWritten, d, [this](qint64 n) { written += n; });
        QObject::connect(d, &QCanBusDevice::framesReceived, d, [this] {
            for (const QCanBusFrame& f : device->readAllFrames()) {
                if (f.frameType() == QCanBusFrame::ErrorFrame)
                    errorFrames.push_back(f);
                else
                    received.push_back(f);
            }
        });
        QObject::connect(d, &QCanBusDevice::stateChanged, d,
                         [this](QCanBusDevice::CanBusDeviceState s) { states.push_back(s); });
    }
    bool hasError(QCanBusDevice::CanBusError e) const
    {
        return std::find(errors.begin(), errors.end(), e) != errors.end();
    }
    // Forgets everything recorded so far.
    void clear()
    {
        errors.clear();
        errorTexts.clear();
        errorStates.clear();
        states.clear();
        received.clear();
        errorFrames.clear();
        written = 0;
    }
    std::string allErrors() const
    {
        std::string s;
        for (const QString& t : errorTexts)
            s += t.toStdString() + "\n";
        return s;
    }

    QCanBusDevice* device;
    std::vector<QCanBusDevice::CanBusError> errors;
    std::vector<QString> errorTexts;
    std::vector<QCanBusDevice::CanBusDeviceState> errorStates;
    std::vector<QCanBusDevice::CanBusDeviceState> states;
    std::vector<QCanBusFrame> received;
    std::vector<QCanBusFrame> errorFrames;
    qint64 written = 0;
};

// The frames the device's WriteErrors say were not written ("N frame(s) not written ...").
inline qint64 reportedNotWritten(const Recorder& rec)
{
    static const QRegularExpression count(QStringLiteral("^(\\d+) frame\\(s\\) not written"));
    qint64 n = 0;
    for (size_t i = 0; i < rec.errors.size(); ++i) {
        if (rec.errors[i] != QCanBusDevice::WriteError)
            continue;
        const QRegularExpressionMatch m = count.match(rec.errorTexts[i]);
        EXPECT_TRUE(m.hasMatch()) << rec.errorTexts[i].toStdString();
        n += m.captured(1).toLongLong();
    }
    return n;
}

inline QCanBusFrame data(quint32 id, int length, bool extended = false)
{
    QByteArray payload(length, '\0');
    for (int i = 0; i < length; ++i)
        payload[i] = char(id + 7 * i);
    QCanBusFrame f(QCanBusFrame::DataFrame);
    f.setExtendedFrameFormat(extended);
    f.setFrameId(id);
    f.setPayload(payload);
    return f;
}

inline QCanBusFrame fd(quint32 id, int length, bool brs, bool extended = false)
{
    QCanBusFrame f = data(id, length, extended);
    f.setFlexibleDataRateFormat(true);
    f.setBitrateSwitch(brs);
    return f;
}

inline QCanBusFrame remote(quint32 id, int length, bool extended = false)
{
    QCanBusFrame f(QCanBusFrame::RemoteRequestFrame);
    f.setExtendedFrameFormat(extended);
    f.setFrameId(id);
    f.setPayload(QByteArray(length, '\0'));
    return f;
}

inline Filter filter(quint32 id, quint32 mask, Filter::FormatFilter format,
              QCanBusFrame::FrameType type = QCanBusFrame::InvalidFrame)
{
    Filter f;
    f.frameId = id;
    f.frameIdMask = mask;
    f.format = format;
    f.type = type;
    return f;
}

inline QVariant filters(const QList<Filter>& list)
{
    return QVariant::fromValue(list);
}

inline std::string describe(const QCanBusFrame& f)
{
    return f.toString().toStdString() + (f.hasFlexibleDataRateFormat() ? " fd" : "")
        + (f.hasBitrateSwitch() ? " brs" : "") + (f.hasExtendedFrameFormat() ? " ext" : "");
}

inline void expectSameFrame(const QCanBusFrame& got, const QCanBusFrame& sent)
{
    EXPECT_EQ(got.frameType(), sent.frameType()) << describe(sent);
    EXPECT_EQ(got.frameId(), sent.frameId()) << describe(sent);
    EXPECT_EQ(got.hasExtendedFrameFormat(), sent.hasExtendedFrameFormat()) << describe(sent);
    EXPECT_EQ(got.hasFlexibleDataRateFormat(), sent.hasFlexibleDataRateFormat()) << describe(sent);
    EXPECT_EQ(got.hasBitrateSwitch(), sent.hasBitrateSwitch()) << describe(sent);
    EXPECT_EQ(got.payload(), sent.payload()) << describe(sent) << " came back as " << describe(got);
}

// Threads and open files of this process (Linux), to see that nothing stays behind.
inline int countEntries(const char* dir)
{
    return int(QDir(QString::fromLatin1(dir)).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System).size());
}

// Threads of this process whose name begins with "zorvikcan" (the plugin's workers).
inline int pluginThreads()
{
    int n = 0;
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString& t : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(t + QStringLiteral("/comm")));
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().startsWith("zorvikcan"))
            ++n;
    }
    return n;
}

// No thread more than `before` and none of the plugin's: threads that Qt or the library started
// once may end on their own, so fewer is fine.
inline bool threadsBackTo(int before)
{
    return countEntries("/proc/self/task") <= before && pluginThreads() == 0;
}

} // namespace canbustest
