#include "usbdevice/usb_logging.h"

// Warnings and worse by default: the library lives in other people's programs, whose stderr is
// theirs. Debug and info lines appear when a host asks for them (QT_LOGGING_RULES such as
// "zorvik.*.debug=true", or QLoggingCategory::setFilterRules).
Q_LOGGING_CATEGORY(lcUsb, "zorvik.usb", QtWarningMsg)
Q_LOGGING_CATEGORY(lcUsbTx, "zorvik.usb.tx", QtWarningMsg)
Q_LOGGING_CATEGORY(lcUsbCmd, "zorvik.usb.cmd", QtWarningMsg)
Q_LOGGING_CATEGORY(lcUsbRx, "zorvik.usb.rx", QtWarningMsg)

void touchUsbLoggingCategories()
{
    (void)lcUsb();
    (void)lcUsbTx();
    (void)lcUsbCmd();
    (void)lcUsbRx();
}
