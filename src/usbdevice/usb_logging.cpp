#include "usbdevice/usb_logging.h"

Q_LOGGING_CATEGORY(lcUsb, "zorvik.usb")
Q_LOGGING_CATEGORY(lcUsbTx, "zorvik.usb.tx")
Q_LOGGING_CATEGORY(lcUsbCmd, "zorvik.usb.cmd")
Q_LOGGING_CATEGORY(lcUsbRx, "zorvik.usb.rx")

void touchUsbLoggingCategories()
{
    (void)lcUsb();
    (void)lcUsbTx();
    (void)lcUsbCmd();
    (void)lcUsbRx();
}
