#include "usbdevice/usb_logging.h"

#include <atomic>

namespace usbdev {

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

// The filter installed before ours, set once when ours is installed; read by ours, which Qt
// also runs on other threads (for a category made there). During the pass that installing runs
// it is still unset: the categories then keep what the earlier filter gave them.
std::atomic<QLoggingCategory::CategoryFilter> hostFilter{nullptr};

// The categories of the lines ZORVIK_TRACE_TX asks for.
bool tracesWrites(const char* category)
{
    return qstrcmp(category, "zorvik.usb.tx") == 0 || qstrcmp(category, "zorvik.transport") == 0;
}

// Whatever the host's rules (or its own filter) decided first, then the trace's info lines.
void traceFilter(QLoggingCategory* category)
{
    if (const QLoggingCategory::CategoryFilter previous = hostFilter.load())
        previous(category);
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
        hostFilter.store(QLoggingCategory::installFilter(traceFilter));
        return true;
    }();
    (void)installed;
}

} // namespace usbdev
