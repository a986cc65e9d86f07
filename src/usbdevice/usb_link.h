// The open USB interface as every part of the device sees it: the two handles, the pipe ids, the
// driver's operations and the two switches of the data path.
//
// Read without a lock by all parts (the receivers, the writes, the command channel). The handles,
// the pipe ids, the speed and the packet size change only in an open (commit) and a close (after
// the receivers have been joined, under both write locks); the operation table changes only
// while closed, under openMutex, both write locks and the command reader's lock, so no write,
// command or polled read sees it change.
#pragma once

#include "drivers/driver_table.h"

#include <QtGlobal>

#include <atomic>

namespace usbdev {

// Pipe ids of the open interface; each byte holds the id when the interface has that bulk pipe
// and 0 when it has not. Four bytes, so it is read and written as one atomic value.
struct PipeIds {
    quint8 dataIn = 0;     // 0x81
    quint8 dataOut = 0;    // 0x01
    quint8 legacyIn = 0;   // 0x82
    quint8 commandOut = 0; // 0x02
};

struct UsbLink {
    std::atomic<drivers::DeviceHandle> deviceHandle{nullptr};
    std::atomic<drivers::InterfaceHandle> winUsbHandle{nullptr};
    std::atomic<PipeIds> pipeIds{PipeIds{}};
    std::atomic<quint8> deviceSpeed{2};
    std::atomic<quint16> inMaxPacketSize{64};
    // Every pipe-level call goes through it.
    drivers::DriverTable ops;
    // IN 0x82 belongs to the polled command reader and OUT 0x01 takes transmit batches.
    std::atomic<bool> synchronousTx{false};
    // Data writes fail with the abort code until the data path is allowed again.
    std::atomic<bool> cancelRequested{false};
};

} // namespace usbdev
