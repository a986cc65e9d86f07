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

namespace {

// Set once, before the filter is installed; read by the filter.
QLoggingCategory::CategoryFilter hostFilter = nullptr;

// The categories of the lines ZORVIK_TRACE_TX asks for.
bool tracesWrites(const char* category)
{
    return qstrcmp(category, "zorvik.usb.tx") == 0 || qstrcmp(category, "zorvik.transport") == 0;
}

// Whatever the host's rules (or its own filter) decided first, then the trace's info lines.
void traceFilter(QLoggingCategory* category)
{
    if (hostFilter)
        hostFilter(category);
    if (tracesWrites(category->categoryName()))
        category->setEnabled(QtInfoMsg, true);
}

} // namespace

void showWriteTraceWhenAsked()
{
    if (!qEnvironmentVariableIsSet("ZORVIK_TRACE_TX"))
        return;
    // Installed once: Qt runs it at once over every category that exists and later over each
    // new one and at every change of the rules.
    static const bool installed = [] {
        hostFilter = QLoggingCategory::installFilter(traceFilter);
        return true;
    }();
    (void)installed;
}
