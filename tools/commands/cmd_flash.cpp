// flash: firmware update in 32-byte blocks: version, start, blocks, end, reset.
#include "commands.h"
#include "session.h"

#include "cli/echo_text.h"
#include "cli/files.h"
#include "cli/progress.h"

#include <cstdio>
#include <vector>

namespace ztool {

namespace {
constexpr uint32_t kBlockBytes = 32;
// The adapter's flash is 1 MiB: no larger image can be written, so no more is read (a device named
// by mistake, /dev/zero, would otherwise fill the memory).
constexpr uint64_t kFlashBytes = 1u << 20;

bool readImage(const std::string& path, std::vector<uint8_t>& image, std::string& error)
{
    if (!zcli::readWholeFile(path, "image", kFlashBytes, image, error, "the size of the adapter's flash"))
        return false;
    if (image.empty()) {
        error = "image '" + zcli::echoedPath(path) + "' is empty; nothing to flash";
        return false;
    }
    return true;
}
} // namespace

int runFlash(const zcli::GlobalOptions& global, const zcli::ParsedArgs& args)
{
    zcli::FlashOptions options;
    std::string error;
    if (!zcli::parseFlashOptions(args, options, error))
        return complain(error, kExitUsage);
    // The image is read and checked before the adapter is touched.
    std::vector<uint8_t> image;
    if (!readImage(options.image, image, error))
        return complain(error);
    const uint32_t size = static_cast<uint32_t>(image.size());
    if (static_cast<uint64_t>(options.address) + size > 0x100000000ull)
        return complain("the image does not fit below 4 GiB from address " + std::to_string(options.address));
    const uint32_t blocks = (size + kBlockBytes - 1) / kBlockBytes;

    Session session;
    if (int rc = session.open(global))
        return rc;
    const ZORVIK_Handle h = session.handle();

    uint32_t version = 0;
    int32_t rc = ZORVIK_Iap(h, ZORVIK_IAP_READ_VERSION, 0, 0, nullptr, 0, &version, options.timeoutMs);
    if (rc != ZORVIK_OK)
        return fail("ZORVIK_Iap (read version)", rc);
    std::printf("update version 0x%08x\n", version);
    std::printf("image %s: %u bytes, %u blocks of %u bytes, to 0x%08x\n", zcli::echoedPath(options.image).c_str(), size, blocks,
                kBlockBytes, options.address);
    std::fflush(stdout);

    rc = ZORVIK_Iap(h, ZORVIK_IAP_START, options.address, size, nullptr, 0, nullptr, options.timeoutMs);
    if (rc != ZORVIK_OK)
        return fail("ZORVIK_Iap (start)", rc);

    zcli::Progress progress(blocks, "blocks", stderrIsTerminal(), [](const std::string& s) {
        std::fputs(s.c_str(), stderr);
        std::fflush(stderr);
    });
    for (uint32_t b = 0; b < blocks; ++b) {
        if (interrupted()) {
            progress.finish();
            return complain("interrupted after " + std::to_string(b) + " of " + std::to_string(blocks) +
                            " blocks; the adapter holds an incomplete image, run flash again");
        }
        const uint32_t offset = b * kBlockBytes;
        const uint32_t length = size - offset < kBlockBytes ? size - offset : kBlockBytes;
        rc = ZORVIK_Iap(h, ZORVIK_IAP_DATA, options.address + offset, 0, image.data() + offset, length, nullptr,
                        options.timeoutMs);
        if (rc != ZORVIK_OK) {
            progress.finish();
            return fail(("ZORVIK_Iap (block " + std::to_string(b) + ")").c_str(), rc);
        }
        progress.update(b + 1);
    }
    progress.finish();

    rc = ZORVIK_Iap(h, ZORVIK_IAP_END, options.address, size, nullptr, 0, nullptr, options.timeoutMs);
    if (rc != ZORVIK_OK)
        return fail("ZORVIK_Iap (end)", rc);
    std::printf("%u blocks sent, the adapter accepted the image\n", blocks);
    if (options.reset) {
        rc = ZORVIK_Iap(h, ZORVIK_IAP_RESET, 0, 0, nullptr, 0, nullptr, 0);
        if (rc != ZORVIK_OK)
            return fail("ZORVIK_Iap (reset)", rc);
        std::printf("adapter reset; it restarts with the new firmware\n");
    }
    std::fflush(stdout);
    return kExitOk;
}

} // namespace ztool
