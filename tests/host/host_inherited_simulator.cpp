// A host started with ZORVIK_SIMULATOR already in its environment (CTest sets it for this
// program, as a shell that kept it from an earlier run would): the virtual adapter is used, and
// the library says so once, as a warning, however many sessions the program opens. A value the
// program sets itself is its own choice and is not reported (the other host programs set theirs
// and check that nothing is said).
#include "host_common.h"

namespace {

const std::string kNotice =
    "[USB OPEN] virtual adapter in use: ZORVIK_SIMULATOR is set (\"echo=1\", inherited from the environment "
    "this program was started with); it acknowledges every frame in place of real hardware";

std::size_t noticesSince(std::size_t from)
{
    std::lock_guard<std::mutex> lock(host::messageMutex());
    std::size_t n = 0;
    const std::vector<host::Message>& all = host::messageStore();
    for (std::size_t i = from; i < all.size(); ++i)
        n += all[i].type == QtWarningMsg && all[i].category == "zorvik.usb" && all[i].text == kNotice;
    return n;
}

} // namespace

int main()
{
    host::recordQtMessages();
    const char* inherited = std::getenv("ZORVIK_SIMULATOR");
    if (!host::check(inherited && std::string(inherited) == "echo=1", "ZORVIK_SIMULATOR=echo=1 was inherited"))
        return host::finish("host_inherited_simulator");
    host::Watchdog dog(30);

    for (uint32_t id = 0x610; id < 0x613; ++id) {
        const ZORVIK_Handle handle = host::open(dog, "session " + std::to_string(id - 0x60F));
        if (handle) {
            host::sendAndReceive(dog, handle, id, "session " + std::to_string(id - 0x60F));
            host::close(dog, handle, "session " + std::to_string(id - 0x60F));
        }
        host::check(noticesSince(0) == 1, "the virtual adapter was reported once after session " +
                                              std::to_string(id - 0x60F) + " (" +
                                              std::to_string(noticesSince(0)) + " times)");
    }
    host::checkQuietSince(0, "the program", {kNotice});
    return host::finish("host_inherited_simulator");
}
