// Discovery, interface open with its pipe configuration, start and stop of the receivers, and
// release of the handles.
#include "usbdevice/usbdevice.h"

#include "usbdevice/usb_logging.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace usbdev {

namespace {

using drivers::lastError;
using drivers::setLastError;
namespace err = drivers::err;

QString hex2(quint8 value)
{
    return QStringLiteral("%1").arg(uint(value), 2, 16, QLatin1Char('0'));
}

std::optional<QByteArray> simulatorVariable()
{
    if (!qEnvironmentVariableIsSet("ZORVIK_SIMULATOR"))
        return std::nullopt;
    return qgetenv("ZORVIK_SIMULATOR");
}

// What the variable was when the library was loaded: where the environment the process started
// with cannot be read back, the closest to it.
const std::optional<QByteArray> simulatorAtLoad = simulatorVariable();

// The value ZORVIK_SIMULATOR had in the environment the process was started with (inherited
// from whatever started it), or none. Linux keeps that environment apart from the one the
// program changes since (/proc/self/environ).
std::optional<QByteArray> inheritedSimulatorVariable()
{
#ifdef Q_OS_LINUX
    std::ifstream in("/proc/self/environ", std::ios::binary);
    if (in) {
        const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        static const char kPrefix[] = "ZORVIK_SIMULATOR=";
        size_t start = 0;
        while (start < all.size()) {
            size_t end = all.find('\0', start);
            if (end == std::string::npos)
                end = all.size();
            if (all.compare(start, sizeof kPrefix - 1, kPrefix) == 0)
                return QByteArray(all.data() + start + sizeof kPrefix - 1, int(end - start - (sizeof kPrefix - 1)));
            start = end + 1;
        }
        return std::nullopt;
    }
#endif
    return simulatorAtLoad;
}

// The value as it may appear in a log line: printable ASCII, anything else escaped, and cut.
QString shownValue(const QByteArray& value)
{
    constexpr int kShownBytes = 80;
    QString out;
    for (int i = 0; i < value.size() && i < kShownBytes; ++i) {
        const uchar c = uchar(value.at(i));
        if (c >= 0x20 && c < 0x7F && c != '\\')
            out += QLatin1Char(char(c));
        else
            out += QStringLiteral("\\x%1").arg(uint(c), 2, 16, QLatin1Char('0'));
    }
    if (value.size() > kShownBytes)
        out += QStringLiteral("... (%1 bytes)").arg(value.size());
    return out;
}

// A host started with ZORVIK_SIMULATOR in its environment (left over in a shell, set for
// another program) runs on the virtual adapter without having asked for it, and every frame is
// acknowledged there whether or not a bus would have taken it. Said once per process. A program
// that sets the variable itself (a test, the tool's --simulate) chose the adapter: nothing said.
void noteInheritedSimulator(const drivers::Driver& driver)
{
    static std::atomic<bool> said{false};
    if (said.load() || std::strcmp(driver.name, "virtual") != 0 || !drivers::simulatorRequested())
        return;
    const std::optional<QByteArray> now = simulatorVariable();
    if (!now || *now != inheritedSimulatorVariable())
        return;
    if (said.exchange(true))
        return;
    ZORVIK_LOG_WARNING(lcUsb).noquote()
        << QStringLiteral("[USB OPEN] virtual adapter in use: ZORVIK_SIMULATOR is set (\"%1\", inherited from "
                          "the environment this program was started with); it acknowledges every frame "
                          "in place of real hardware")
               .arg(shownValue(*now));
}

} // namespace

bool usbdevice::GetDeviceHandle(const drivers::Guid& guid, drivers::DeviceHandle* out)
{
    if (!out) {
        setLastError(err::InvalidParameter);
        return false;
    }
    const drivers::Driver& driver = drivers::activeDriver();
    std::vector<std::u16string> paths;
    const uint32_t listError = driver.listInterfacePaths ? driver.listInterfacePaths(guid, &paths)
                                                         : uint32_t(err::FileNotFound);
    if (listError != 0 && paths.empty()) {
        setLastError(listError);
        return false;
    }

    int matched = 0;
    uint32_t rememberedError = err::FileNotFound;
    for (const std::u16string& path : paths) {
        const QString lowered = QString::fromStdU16String(path).toLower();
        if (!lowered.contains(QLatin1String("vid_0caa&pid_1250")))
            continue;
        ++matched;
        drivers::DeviceHandle handle = nullptr;
        if (driver.openPath && driver.openPath(path, &handle) && handle) {
            *out = handle;
            qCInfo(lcUsb) << "[USB] ZORVIK 打开成功:" << lowered;
            setLastError(0);
            return true;
        }
        rememberedError = lastError();
        qCInfo(lcUsb) << "[USB] 当前ZORVIK无法打开，尝试下一台:" << lowered << "Error:" << rememberedError;
    }
    ZORVIK_LOG_WARNING(lcUsb) << "[USB OPEN] no usable device; matched=" << matched << "error=" << rememberedError;
    setLastError(rememberedError);
    return false;
}

bool usbdevice::QueryDeviceEndpoints(drivers::InterfaceHandle iface, PipeIds* out)
{
    if (!iface) {
        setLastError(err::InvalidHandle);
        return false;
    }
    if (!out) {
        setLastError(err::InvalidParameter);
        return false;
    }
    *out = PipeIds{};
    link.inMaxPacketSize.store(64);

    drivers::InterfaceDescriptor descriptor;
    if (!link.ops.queryInterfaceSettings(iface, 0, &descriptor))
        return false;

    for (uint8_t index = 0; index < descriptor.numEndpoints; ++index) {
        drivers::PipeInformation info;
        if (!link.ops.queryPipe(iface, 0, index, &info) || info.pipeType != drivers::kPipeTypeBulk)
            continue;
        switch (info.pipeId) {
        case kPipeDataOut:
            out->dataOut = info.pipeId;
            break;
        case kPipeCommandOut:
            out->commandOut = info.pipeId;
            break;
        case kPipeDataIn:
            out->dataIn = info.pipeId;
            link.inMaxPacketSize.store(info.maximumPacketSize);
            break;
        case kPipeLegacyIn:
            out->legacyIn = info.pipeId;
            break;
        default:
            break;
        }
    }

    const bool ready = out->dataIn && out->dataOut && out->commandOut;
    qCInfo(lcUsb).noquote()
        << QStringLiteral("[USB endpoints] data IN=0x%1 data OUT=0x%2 command OUT=0x%3 legacy IN=0x%4 ready=%5")
               .arg(hex2(out->dataIn), hex2(out->dataOut), hex2(out->commandOut), hex2(out->legacyIn))
               .arg(ready ? 1 : 0);
    if (!ready) {
        setLastError(err::InvalidData);
        return false;
    }
    setLastError(0);
    return true;
}

bool usbdevice::setPolicy(drivers::InterfaceHandle iface, quint8 pipe, quint32 policyType,
                          quint32 valueLength, const void* value)
{
    if (link.ops.setPipePolicy(iface, pipe, policyType, valueLength, value))
        return true;
    const uint32_t error = lastError();
    ZORVIK_LOG_WARNING(lcUsb) << "[USB OPEN] pipe policy failed, pipe=" << int(pipe) << "policy=" << policyType
                     << "error=" << error;
    setLastError(error);
    return false;
}

bool usbdevice::failOpenStage(const char* stage, drivers::InterfaceHandle iface,
                              drivers::DeviceHandle device)
{
    // Called with openMutex held; releases it.
    uint32_t error = lastError();
    if (error == 0)
        error = err::GenFailure;
    const bool findingTheDevice = std::strcmp(stage, "CreateFile/enumerate") == 0
                                  || std::strcmp(stage, "WinUsb_Initialize") == 0;
    openFoundNoDevice.store(findingTheDevice
                            && (error == err::FileNotFound || error == err::NoSuchDevice
                                || error == err::DeviceNotConnected));
    ZORVIK_LOG_WARNING(lcUsb) << "[USB OPEN] failed stage=" << QString::fromLatin1(stage) << "error=" << error;
    setLastError(error);
    if (iface)
        link.ops.freeInterface(iface);
    if (device)
        link.ops.closeHandle(device);
    openMutex.unlock();
    setLastError(error);
    return false;
}

bool usbdevice::InitInterface()
{
    openFoundNoDevice.store(false);
    if (!openMutex.tryLock()) {
        setLastError(err::Busy);
        return false;
    }
    if (isRunning() || RX81Running.load() || hasCommandWorker() || isDeviceFileOpen() || isInterfaceOpen()) {
        ZORVIK_LOG_WARNING(lcUsb) << "[USB OPEN] rejected: previous session has not been stopped";
        openMutex.unlock();
        setLastError(err::Busy);
        return false;
    }
    refreshDriverTable();
    showWriteTraceWhenAsked();
    if (!driverTableOverride)
        noteInheritedSimulator(drivers::activeDriver());

    drivers::DeviceHandle device = nullptr;
    const bool opened = link.ops.deviceOpener ? link.ops.deviceOpener(interfaceGuid, &device)
                                              : GetDeviceHandle(interfaceGuid, &device);
    if (!opened)
        return failOpenStage("CreateFile/enumerate", nullptr, device);

    drivers::InterfaceHandle iface = nullptr;
    bool initialized = false;
    if (!device)
        setLastError(err::InvalidHandle);
    else
        initialized = link.ops.initialize(device, &iface) && iface;
    if (!initialized)
        return failOpenStage("WinUsb_Initialize", iface, device);

    PipeIds ids;
    if (!QueryDeviceEndpoints(iface, &ids))
        return failOpenStage("query_endpoints", iface, device);

    quint8 speed = 2;
    uint32_t speedLength = 1;
    if (!link.ops.queryDeviceInformation(iface, drivers::kDeviceSpeedInfo, &speedLength, &speed)) {
        // Read before logging: building a log line may reset the platform's last error.
        const uint32_t error = lastError();
        speed = 2;
        ZORVIK_LOG_WARNING(lcUsb) << "[USB OPEN] device speed unavailable, error=" << error;
    }

    // One endpoint packet completes a read, short packets end it, and a stalled pipe clears
    // itself; reads are never timed out by the driver (the loops wait for them, and a stop
    // cancels them).
    const quint8 allowPartial = 1, ignoreShort = 0, autoFlush = 0, autoClearStall = 1;
    const quint32 noTimeout = 0;
    for (quint8 pipe : {ids.dataIn, ids.legacyIn}) {
        if (!pipe)
            continue;
        if (!setPolicy(iface, pipe, drivers::policy::AllowPartialReads, 1, &allowPartial)
            || !setPolicy(iface, pipe, drivers::policy::IgnoreShortPackets, 1, &ignoreShort)
            || !setPolicy(iface, pipe, drivers::policy::AutoFlush, 1, &autoFlush)
            || !setPolicy(iface, pipe, drivers::policy::AutoClearStall, 1, &autoClearStall)
            || !setPolicy(iface, pipe, drivers::policy::PipeTransferTimeout, 4, &noTimeout))
            return failOpenStage("IN_policy", iface, device);
    }

    const quint32 outTimeout = kOpenPipeTimeoutMs;
    for (quint8 pipe : {ids.dataOut, ids.commandOut}) {
        if (!setPolicy(iface, pipe, drivers::policy::PipeTransferTimeout, 4, &outTimeout))
            return failOpenStage("OUT_policy", iface, device);
    }

    if (deviceRecoveryNeeded.load()) {
        // A write timed out in an earlier session: start this one with every pipe's halt and
        // data toggle cleared. The flag stays until a data write completes.
        for (quint8 pipe : {ids.dataOut, ids.commandOut, ids.dataIn, ids.legacyIn}) {
            if (!pipe)
                continue;
            if (!link.ops.resetPipe(iface, pipe))
                return failOpenStage("reconnect_ResetPipe", iface, device);
            qCInfo(lcUsb) << "[USB OPEN] reconnect ResetPipe completed, pipe=" << int(pipe);
        }
    }

    // Commit.
    link.deviceHandle.store(device);
    link.winUsbHandle.store(iface);
    link.pipeIds.store(ids);
    link.deviceSpeed.store(speed);
    OUTPipeResetPending.store(false);
    traceEvents.reset();
    configuredPipeTimeoutMs.store(qint32(kOpenPipeTimeoutMs));
    openCanParamByte.store(0);
    hostTimeBaseUs.store(-1);
    anchorHostBase = -1;
    anchorTimeUs = 0;
    anchorValid = false;
    ackAnchor.reset();
    maxRxLength.reset();
    cancelCommandRead(false);
    link.cancelRequested.store(false);

    qCInfo(lcUsb) << "[USB OPEN] interface ready; fresh session, no MCU reset";
    openMutex.unlock();
    setLastError(0);
    return true;
}

void usbdevice::start(QThread::Priority priority)
{
    static const bool exitHookRegistered = (std::atexit(&usbdevice::stopAtExit), true);
    (void)exitHookRegistered;
    RX81Running.store(true);
    QThread::start(priority);

    // Once synchronous transmission has begun IN 0x82 belongs to the polled reader; a worker
    // started now would read the pipe beside it and share the channel's IN 0x82 bytes with it
    // unguarded.
    if (link.pipeIds.load().legacyIn && !commandWorkerRunning.load() && !link.synchronousTx.load()) {
        annotated::Locker lock(commandWorkerMutex);
        if (commandWorker) {
            // A worker stopped by beginSynchronousTx; it has already ended.
            commandWorker->wait();
            commandWorker.reset();
        }
        commandWorkerRunning.store(true);
        commandWorker.reset(QThread::create([this] { cmdReceiveWorker(); }));
        commandWorker->setObjectName(QStringLiteral("usb-in-0x82"));
        commandWorker->start();
    }
}

void usbdevice::stop()
{
    annotated::Locker open(openMutex);
    const bool wasActive = isRunning() || hasCommandWorker() || isDeviceFileOpen() || isInterfaceOpen();

    cancelDataWrites();
    emit commandsCancelled();

    const drivers::InterfaceHandle iface = link.winUsbHandle.load();
    const PipeIds ids = link.pipeIds.load();
    if (iface && ids.commandOut)
        link.ops.abortPipe(iface, ids.commandOut);

    RX81Running.store(false);
    commandWorkerRunning.store(false);
    // The loops wait for their reads without a period: cancelling the reads ends those waits
    // at once, and a loop between two reads sees its flag cleared after issuing the next one.
    cancelReadOf(kLoop81);
    cancelReadOf(kLoop82);
    wait();
    {
        annotated::Locker lock(commandWorkerMutex);
        if (commandWorker) {
            commandWorker->wait();
            commandWorker.reset();
        }
    }
    link.synchronousTx.store(false);

    UsrCloseHandle();

    const QByteArray residual = commands.takeBufferedBytes();
    if (!residual.isEmpty())
        noteRxDiscard(residual, kPipeLegacyIn, QStringLiteral("close_remaining_bytes"), true);

    link.pipeIds.store(PipeIds{});

    if (wasActive)
        qCInfo(lcUsb) << "[USB CLOSE] RX owners stopped; interface and device handles released";

    // The last time-out report of the connection reaches its file before stop returns, also at
    // process exit; written outside openMutex, which an open only tries.
    open.unlock();
    finishAckTimeoutReports();
}

void usbdevice::UsrCloseHandle()
{
    annotated::Locker write(writeMutex);
    annotated::Locker command(commandWriteMutex);
    cancelCommandRead(true);
    // Marked invalid before release so that lock-free readers stop using them first.
    if (drivers::InterfaceHandle iface = link.winUsbHandle.exchange(nullptr))
        link.ops.freeInterface(iface);
    if (drivers::DeviceHandle device = link.deviceHandle.exchange(nullptr))
        link.ops.closeHandle(device);
}

} // namespace usbdev
