#include "usbdevice/diagnostics/rx_length.h"

#include "usbdevice/diagnostics/diag_log.h"

#include <QString>

namespace usbdev::diagnostics {

bool RxLengthTracker::note(quint32 length, quint8 endpoint)
{
    quint32 current = maxRxLength.load();
    while (length > current) {
        if (maxRxLength.compare_exchange_weak(current, length)) {
            qCInfo(lcUsbDiag).noquote()
                << QStringLiteral("[USB RX] 最大接收长度=%1 字节，端点=0x%2（单次 USB 读取）")
                       .arg(length)
                       .arg(endpoint, 2, 16, QLatin1Char('0'));
            return true;
        }
        // `current` now holds the other thread's value; try again only while still larger.
    }
    return false;
}

} // namespace usbdev::diagnostics
