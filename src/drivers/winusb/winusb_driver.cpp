// The WinUSB driver: the product's own path to the adapter on Windows. Each slot is a thin
// wrapper over the system call it names; the only translation is at the boundary (handle values,
// 32-bit counts, the overlapped record, which lies exactly like the kernel's).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <setupapi.h>
#include <winusb.h>

#include "drivers/winusb/winusb_driver.h"

#include <cstddef>
#include <vector>

namespace drivers::winusb {

// ovOf hands the caller's Overlapped to the system by pointer cast, without copying, so the size
// and every field offset must match. A mismatch would make the kernel write its completion status
// and byte count into the wrong fields, so it stops the build here instead.
static_assert(sizeof(Overlapped) == sizeof(OVERLAPPED), "Overlapped must lie like OVERLAPPED");
static_assert(offsetof(Overlapped, internal) == offsetof(OVERLAPPED, Internal), "Internal");
static_assert(offsetof(Overlapped, internalHigh) == offsetof(OVERLAPPED, InternalHigh), "InternalHigh");
static_assert(offsetof(Overlapped, offset) == offsetof(OVERLAPPED, Offset), "Offset");
static_assert(offsetof(Overlapped, offsetHigh) == offsetof(OVERLAPPED, OffsetHigh), "OffsetHigh");
static_assert(offsetof(Overlapped, event) == offsetof(OVERLAPPED, hEvent), "hEvent");
static_assert(sizeof(Guid) == sizeof(GUID), "Guid must lie like GUID");
// listPaths and openDevicePath cast path pointers between wchar_t and char16_t, which only works
// while both are 16 bits wide.
static_assert(sizeof(wchar_t) == sizeof(char16_t), "device paths are UTF-16");
static_assert(sizeof(ULONG) == sizeof(uint32_t), "ULONG is 32 bits");

namespace {

// A null DeviceHandle means "no device" in the table, while Win32 file calls use
// INVALID_HANDLE_VALUE for that. openDevicePath does the opposite mapping when an open fails.
HANDLE fileOf(DeviceHandle device)
{
    return device ? reinterpret_cast<HANDLE>(device) : INVALID_HANDLE_VALUE;
}

WINUSB_INTERFACE_HANDLE ifaceOf(InterfaceHandle iface)
{
    return reinterpret_cast<WINUSB_INTERFACE_HANDLE>(iface);
}

// The kernel completes into the caller's own record, so that record must stay alive and in place
// until the operation has ended.
LPOVERLAPPED ovOf(Overlapped* overlapped)
{
    return reinterpret_cast<LPOVERLAPPED>(overlapped);
}

GUID toGuid(const Guid& g)
{
    GUID out;
    out.Data1 = g.data1;
    out.Data2 = g.data2;
    out.Data3 = g.data3;
    for (int i = 0; i < 8; ++i)
        out.Data4[i] = g.data4[i];
    return out;
}

uint32_t waitOn(EventHandle event, uint32_t timeoutMs)
{
    return waitForEvent(event, timeoutMs);
}

// Serves both the read and the write slot. With `wait` false an operation still in flight returns
// false at once with ERROR_IO_INCOMPLETE; with `wait` true the call blocks until it ends. The
// count starts at 0, so the caller never receives an uninitialized number.
bool overlappedResult(InterfaceHandle iface, Overlapped* overlapped, uint32_t* transferred, bool wait)
{
    ULONG n = 0;
    BOOL ok = ::WinUsb_GetOverlappedResult(ifaceOf(iface), ovOf(overlapped), &n, wait ? TRUE : FALSE);
    if (transferred)
        *transferred = n;
    return ok != FALSE;
}

// Returns 0 on success, even when no adapter is found, and otherwise an error code. Paths
// collected before an enumeration error stay in the list.
uint32_t listPaths(const Guid& guid, std::vector<std::u16string>* paths)
{
    if (paths)
        paths->clear();
    GUID g = toGuid(guid);
    HDEVINFO set = ::SetupDiGetClassDevsW(&g, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) {
        DWORD e = ::GetLastError();
        // A last error of 0 would read as success to the caller, so it is replaced by a general
        // failure.
        return e ? e : err::GenFailure;
    }
    uint32_t result = 0;
    for (DWORD index = 0;; ++index) {
        SP_DEVINFO_DATA info = {};
        info.cbSize = sizeof info;
        if (!::SetupDiEnumDeviceInfo(set, index, &info)) {
            DWORD e = ::GetLastError();
            // Running out of items is the normal end of the loop and leaves the result at 0.
            if (e != ERROR_NO_MORE_ITEMS)
                result = e;
            break;
        }
        SP_DEVICE_INTERFACE_DATA ifData = {};
        ifData.cbSize = sizeof ifData;
        // Member index 0 asks for the device's first interface of this class, so a device adds at
        // most one path.
        if (!::SetupDiEnumDeviceInterfaces(set, &info, &g, 0, &ifData)) {
            if (::GetLastError() == ERROR_NO_MORE_ITEMS)
                break;
            continue;
        }
        // The detail record varies in length with the path. This first call has no buffer and is
        // expected to fail; it is made only to learn the size. If it reports none, `required`
        // stays 0 and the device is skipped.
        DWORD required = 0;
        ::SetupDiGetDeviceInterfaceDetailW(set, &ifData, nullptr, 0, &required, nullptr);
        if (required < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W))
            continue;
        std::vector<unsigned char> buffer(required, 0);
        auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(buffer.data());
        // cbSize takes the size of the fixed structure, not of the whole buffer; SetupAPI refuses
        // the call otherwise.
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        if (!::SetupDiGetDeviceInterfaceDetailW(set, &ifData, detail, required, nullptr, nullptr))
            continue;
        if (paths)
            paths->push_back(std::u16string(reinterpret_cast<const char16_t*>(detail->DevicePath)));
    }
    ::SetupDiDestroyDeviceInfoList(set);
    return result;
}

bool openDevicePath(const std::u16string& path, DeviceHandle* out)
{
    if (!out) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    // Share mode 0 makes the open exclusive: a second open fails until this handle is closed.
    // WinUSB needs FILE_FLAG_OVERLAPPED on the handle it is initialized with.
    HANDLE h = ::CreateFileW(reinterpret_cast<const wchar_t*>(path.c_str()), GENERIC_READ | GENERIC_WRITE,
                             0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
    *out = h == INVALID_HANDLE_VALUE ? nullptr : reinterpret_cast<DeviceHandle>(h);
    return *out != nullptr;
}

// The lambdas capture nothing, so all state lives in the handles passed in. Failing slots return
// false and leave the reason in the thread's last error.
Driver makeWinUsbDriver()
{
    Driver d;
    d.name = "winusb";
    d.listInterfacePaths = listPaths;
    d.openPath = openDevicePath;
    DriverTable& t = d.table;
    t.initialize = [](DeviceHandle device, InterfaceHandle* out) {
        WINUSB_INTERFACE_HANDLE h = nullptr;
        BOOL ok = ::WinUsb_Initialize(fileOf(device), &h);
        if (out)
            *out = ok ? reinterpret_cast<InterfaceHandle>(h) : nullptr;
        return ok != FALSE;
    };
    t.queryDeviceInformation = [](InterfaceHandle iface, uint32_t infoType, uint32_t* length, void* buffer) {
        // The length goes both ways: the buffer's capacity on entry, the bytes written on return.
        ULONG n = length ? *length : 0;
        BOOL ok = ::WinUsb_QueryDeviceInformation(ifaceOf(iface), infoType, &n, buffer);
        if (length)
            *length = n;
        return ok != FALSE;
    };
    t.closeHandle = [](DeviceHandle device) { return ::CloseHandle(fileOf(device)) != FALSE; };
    t.writePipe = [](InterfaceHandle iface, uint8_t pipe, const uint8_t* data, uint32_t length,
                     uint32_t* transferred, Overlapped* overlapped) {
        ULONG n = 0;
        // For an overlapped write, false with ERROR_IO_PENDING means it has started, not failed.
        // The data must then stay valid until the result is collected. The cast only satisfies
        // WinUSB's non-const parameter.
        BOOL ok = ::WinUsb_WritePipe(ifaceOf(iface), pipe, const_cast<PUCHAR>(data), length,
                                     &n, ovOf(overlapped));
        if (transferred)
            *transferred = n;
        return ok != FALSE;
    };
    t.getOverlappedResultWrite = overlappedResult;
    t.abortPipe = [](InterfaceHandle iface, uint8_t pipe) { return ::WinUsb_AbortPipe(ifaceOf(iface), pipe) != FALSE; };
    t.resetPipe = [](InterfaceHandle iface, uint8_t pipe) { return ::WinUsb_ResetPipe(ifaceOf(iface), pipe) != FALSE; };
    t.waitWrite = waitOn;
    t.freeInterface = [](InterfaceHandle iface) { return ::WinUsb_Free(ifaceOf(iface)) != FALSE; };
    t.readPipe = [](InterfaceHandle iface, uint8_t pipe, uint8_t* buffer, uint32_t length, uint32_t* transferred,
                    Overlapped* overlapped) {
        ULONG n = 0;
        // A pending read fills `buffer` after this returns, so the buffer must outlive the
        // operation.
        BOOL ok = ::WinUsb_ReadPipe(ifaceOf(iface), pipe, buffer, length, &n, ovOf(overlapped));
        if (transferred)
            *transferred = n;
        return ok != FALSE;
    };
    t.setPipePolicy = [](InterfaceHandle iface, uint8_t pipe, uint32_t policyType, uint32_t valueLength,
                         const void* value) {
        return ::WinUsb_SetPipePolicy(ifaceOf(iface), pipe, policyType, valueLength, const_cast<PVOID>(value))
            != FALSE;
    };
    t.getOverlappedResultRead = overlappedResult;
    t.waitRead = waitOn;
    t.cancelIo = [](DeviceHandle device, Overlapped* overlapped) {
        // Cancelling works on the file handle, not the WinUSB interface. A null record cancels all
        // of this process's requests on the handle. Cancellation is only requested here, so the
        // record must be kept until its operation completes.
        return ::CancelIoEx(fileOf(device), ovOf(overlapped)) != FALSE;
    };
    t.queryInterfaceSettings = [](InterfaceHandle iface, uint8_t altSetting, InterfaceDescriptor* out) {
        USB_INTERFACE_DESCRIPTOR desc = {};
        BOOL ok = ::WinUsb_QueryInterfaceSettings(ifaceOf(iface), altSetting, &desc);
        // The caller's descriptor is written only on success and otherwise keeps its old contents.
        if (ok && out) {
            out->length = desc.bLength;
            out->descriptorType = desc.bDescriptorType;
            out->interfaceNumber = desc.bInterfaceNumber;
            out->alternateSetting = desc.bAlternateSetting;
            out->numEndpoints = desc.bNumEndpoints;
            out->interfaceClass = desc.bInterfaceClass;
            out->interfaceSubClass = desc.bInterfaceSubClass;
            out->interfaceProtocol = desc.bInterfaceProtocol;
            out->interfaceString = desc.iInterface;
        }
        return ok != FALSE;
    };
    t.queryPipe = [](InterfaceHandle iface, uint8_t altSetting, uint8_t pipeIndex, PipeInformation* out) {
        WINUSB_PIPE_INFORMATION info = {};
        BOOL ok = ::WinUsb_QueryPipe(ifaceOf(iface), altSetting, pipeIndex, &info);
        if (ok && out) {
            out->pipeType = static_cast<uint32_t>(info.PipeType);
            out->pipeId = info.PipeId;
            out->maximumPacketSize = info.MaximumPacketSize;
            out->interval = info.Interval;
        }
        return ok != FALSE;
    };
    return d;
}

} // namespace

const Driver& driver()
{
    static const Driver d = makeWinUsbDriver();
    return d;
}

} // namespace drivers::winusb
