// A host started with ZORVIK_TRACE_TX=1 and no logging rules of its own (CTest sets the variable
// for this program): the variable alone brings the line of every USB write, the device's and the
// transmit path's, although the library's categories otherwise show only warnings.
#include "host_common.h"

namespace {

bool libraryLineStarts(const char* category, const std::string& prefix)
{
    std::lock_guard<std::mutex> lock(host::messageMutex());
    for (const host::Message& m : host::messageStore())
        if (m.type == QtInfoMsg && m.category == category && m.text.rfind(prefix, 0) == 0)
            return true;
    return false;
}

} // namespace

int main()
{
    testenv::unset("QT_LOGGING_RULES");
    host::recordQtMessages();
    host::check(std::getenv("ZORVIK_TRACE_TX") != nullptr, "ZORVIK_TRACE_TX was inherited");
    host::useVirtualAdapter();
    host::Watchdog dog(30);
    host::session(dog, 0x620, "session");
    host::check(libraryLineStarts("zorvik.usb.tx", "USB OUT pipe="), "a zorvik.usb.tx line of a write");
    host::check(libraryLineStarts("zorvik.transport", "TX USB batch baseSeq="), "a zorvik.transport line of the batch");
    host::checkQuietSince(0, "the program");
    return host::finish("host_trace_tx");
}
