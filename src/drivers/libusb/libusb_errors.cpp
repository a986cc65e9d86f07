// The one place where libusb's outcomes become the numbers the layers above already handle.
// Each row says why that number is the nearest: usbdevice treats 1167/433/6/22 as "adapter
// gone", 995 as "aborted or cancelled", 121 as "transfer time-out", 997/996 as "still running";
// everything else is logged and retried or reported as an I/O failure.
#include "drivers/libusb/libusb_errors.h"

#include "drivers/usb_platform.h"

namespace drivers::libusb {

namespace {

struct ErrorRow {
    int libusb;
    uint32_t code;
};

constexpr ErrorRow kErrors[] = {
    // Nothing went wrong.
    {LIBUSB_SUCCESS, err::Success},
    // The kernel's I/O failed without a more specific reason (EIO, EPROTO, a babble): WinUSB
    // reports these as a general failure of the device.
    {LIBUSB_ERROR_IO, err::GenFailure},
    // An argument libusb refused (a bad endpoint, a length it cannot submit): the caller's fault.
    {LIBUSB_ERROR_INVALID_PARAM, err::InvalidParameter},
    // The device node may not be opened by this process: permissions, fixed by the udev rule.
    {LIBUSB_ERROR_ACCESS, err::AccessDenied},
    // The adapter was unplugged or powered down: the disconnection code every layer knows.
    {LIBUSB_ERROR_NO_DEVICE, err::DeviceNotConnected},
    // The device, interface or endpoint is no longer known: as a path that names nothing.
    {LIBUSB_ERROR_NOT_FOUND, err::FileNotFound},
    // Another process (or a kernel driver) holds the interface: as a file opened elsewhere.
    {LIBUSB_ERROR_BUSY, err::SharingViolation},
    // A synchronous request ran out of time: the pipe time-out's number.
    {LIBUSB_ERROR_TIMEOUT, err::SemTimeout},
    // The device sent more than the buffer holds: the data is not what was asked for.
    {LIBUSB_ERROR_OVERFLOW, err::InvalidData},
    // The endpoint stalled (or a control request was refused): WinUSB's number for a stall.
    {LIBUSB_ERROR_PIPE, err::GenFailure},
    // A system call was interrupted and the request given up: as an aborted request.
    {LIBUSB_ERROR_INTERRUPTED, err::OperationAborted},
    // The system could not allocate what the request needs.
    {LIBUSB_ERROR_NO_MEM, err::NoSystemResources},
    // The platform or the device cannot do this.
    {LIBUSB_ERROR_NOT_SUPPORTED, kNotSupported},
    // Anything else libusb could not name: a general failure.
    {LIBUSB_ERROR_OTHER, err::GenFailure},
};

struct StatusRow {
    libusb_transfer_status status;
    uint32_t code;
};

constexpr StatusRow kStatuses[] = {
    // All bytes moved, or a short packet ended an IN transfer: success.
    {LIBUSB_TRANSFER_COMPLETED, err::Success},
    // The host controller reported an error on the wire (CRC, bit stuffing, no handshake).
    {LIBUSB_TRANSFER_ERROR, err::GenFailure},
    // The pipe's transfer time-out passed: the number WinUSB gives for PIPE_TRANSFER_TIMEOUT.
    {LIBUSB_TRANSFER_TIMED_OUT, err::SemTimeout},
    // Cancelled by an abort, a cancel or the interface going away.
    {LIBUSB_TRANSFER_CANCELLED, err::OperationAborted},
    // The endpoint answered with a stall.
    {LIBUSB_TRANSFER_STALL, err::GenFailure},
    // The adapter went away while the transfer ran.
    {LIBUSB_TRANSFER_NO_DEVICE, err::DeviceNotConnected},
    // The adapter sent more than the transfer's buffer.
    {LIBUSB_TRANSFER_OVERFLOW, err::InvalidData},
};

} // namespace

uint32_t errorFor(int libusbError)
{
    if (libusbError >= 0)
        return err::Success;
    for (const ErrorRow& row : kErrors)
        if (row.libusb == libusbError)
            return row.code;
    return err::GenFailure; // a number newer than this table: a general failure
}

uint32_t errorFor(libusb_transfer_status status)
{
    for (const StatusRow& row : kStatuses)
        if (row.status == status)
            return row.code;
    return err::GenFailure;
}

} // namespace drivers::libusb
