// First host of the library: prints the interface version and the adapters found.
#include <zorvik.h>

#include <cstdio>
#include <vector>

int main()
{
    std::printf("zorvik API version 0x%05x\n", ZORVIK_GetApiVersion());
    uint32_t count = 0;
    int32_t rc = ZORVIK_Enumerate(nullptr, 0, &count);
    if (rc < 0) {
        std::fprintf(stderr, "ZORVIK_Enumerate failed: %d\n", rc);
        return 1;
    }
    std::vector<ZORVIK_Device> devices(count);
    if (count > 0)
        rc = ZORVIK_Enumerate(devices.data(), count, &count);
    std::printf("%u adapter(s) found\n", count);
    for (uint32_t i = 0; i < count && i < devices.size(); ++i)
        std::printf("  %u  %s  %04x:%04x\n", i, devices[i].path, devices[i].vendorId, devices[i].productId);
    if (count == 0)
        std::printf("no adapter present; set ZORVIK_SIMULATOR=1 for the virtual adapter\n");
    return 0;
}
