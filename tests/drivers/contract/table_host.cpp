/*
 * Finds the adapters a driver lists, opens one of them and runs single transfers on it through the
 * driver's table. open() fills the file handle and then the interface handle, the transfers work
 * on those two, and close() gives them back in reverse order. An overlapped transfer that was
 * started is collected with a waiting call before its record and buffer go out of scope, even
 * after a time-out.
 */
#include "table_host.h"

namespace contract {

using namespace drivers;

std::vector<std::u16string> adapterPaths(const Driver& driver)
{
    std::vector<std::u16string> all;
    std::vector<std::u16string> adapters;
    if (driver.listInterfacePaths(kUsbDeviceInterfaceGuid, &all) != 0)
        return adapters;
    // The match ignores case, but the path is kept as the driver spelled it, ready for openPath().
    for (const std::u16string& p : all)
        if (lowered(p).find(u"vid_0caa&pid_1250") != std::u16string::npos)
            adapters.push_back(p);
    return adapters;
}

std::string narrow(const std::u16string& text)
{
    std::string out;
    for (char16_t c : text)
        out += c < 0x80 ? char(c) : '?';
    return out;
}

std::u16string lowered(const std::u16string& text)
{
    std::u16string out = text;
    for (char16_t& c : out)
        if (c >= u'A' && c <= u'Z')
            c = char16_t(c + (u'a' - u'A'));
    return out;
}

bool TableHost::open(int index)
{
    const std::vector<std::u16string> paths = adapterPaths(d);
    if (index < 0 || size_t(index) >= paths.size())
        return false;
    path = paths[size_t(index)];
    if (!d.openPath(path, &dev))
        return false;
    // If this fails, dev stays held and close() or the destructor releases it.
    return d.table.initialize(dev, &iface);
}

void TableHost::close()
{
    if (iface)
        d.table.freeInterface(iface);
    if (dev)
        d.table.closeHandle(dev);
    forget();
}

bool TableHost::writeBlocking(uint8_t pipe, const Bytes& bytes, uint32_t* transferred)
{
    uint32_t n = 0;
    const bool ok = d.table.writePipe(iface, pipe, bytes.data(), uint32_t(bytes.size()), &n, nullptr);
    if (transferred)
        *transferred = n;
    return ok;
}

uint32_t TableHost::writeOverlapped(uint8_t pipe, const Bytes& bytes, uint32_t* transferred)
{
    Overlapped ov;
    ov.event = createEvent();
    uint32_t n = 0;
    uint32_t error = 0;
    if (!d.table.writePipe(iface, pipe, bytes.data(), uint32_t(bytes.size()), &n, &ov)) {
        error = lastError();
        if (error == err::IoPending) {
            // The abort ends a write nobody takes, so the waiting collect below returns instead of
            // blocking.
            if (d.table.waitWrite(ov.event, 750) != kWaitObject0)
                d.table.abortPipe(iface, pipe);
            error = errorOf(d.table.getOverlappedResultWrite(iface, &ov, &n, true));
        }
    } else {
        error = errorOf(d.table.getOverlappedResultWrite(iface, &ov, &n, true));
    }
    closeEvent(ov.event);
    if (transferred)
        *transferred = n;
    return error;
}

Bytes TableHost::readOnce(uint8_t pipe, uint32_t timeoutMs, uint32_t length, uint32_t* error)
{
    Bytes buffer(length);
    Overlapped ov;
    ov.event = createEvent();
    uint32_t n = 0;
    uint32_t e = 0;
    if (!d.table.readPipe(iface, pipe, buffer.data(), length, &n, &ov)) {
        e = lastError();
        if (e == err::IoPending) {
            // Cancels this one record, where writeOverlapped() aborts the whole pipe. The result
            // comes from the collect, so a read that finished just before the cancel still yields
            // its bytes.
            if (d.table.waitRead(ov.event, timeoutMs) != kWaitObject0)
                d.table.cancelIo(dev, &ov);
            e = errorOf(d.table.getOverlappedResultRead(iface, &ov, &n, true));
        } else {
            n = 0;
        }
    } else {
        e = errorOf(d.table.getOverlappedResultRead(iface, &ov, &n, true));
    }
    closeEvent(ov.event);
    if (error)
        *error = e;
    // A failed read returns no bytes, whatever count came with the error.
    buffer.resize(e ? 0 : n);
    return buffer;
}

} // namespace contract
