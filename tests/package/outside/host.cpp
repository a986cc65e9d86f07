// A C++ host built outside the project against the installed package: the same round trip as
// host.c (open, one frame out, the echo back, close), through the header as C++ sees it.
#include <zorvik.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

namespace {

// Closes the session on every way out of main.
class Session {
public:
    // Covers the early returns in main. A handle of 0 means nothing is open, and the result of
    // this close is dropped.
    ~Session()
    {
        if (handle != 0)
            ZORVIK_Close(handle);
    }
    // Lets main see the result of closing. The handle is zeroed even when the close fails, so the
    // destructor does not close it a second time.
    int32_t close()
    {
        const int32_t rc = ZORVIK_Close(handle);
        handle = 0;
        return rc;
    }
    ZORVIK_Handle handle = 0;
};

int failed(const char* what, int32_t rc)
{
    std::fprintf(stderr, "host_cxx: %s returned %d\n", what, static_cast<int>(rc));
    return 1;
}

} // namespace

int main()
{
    ZORVIK_Config config{};
    config.structSize = sizeof config;
    config.mode = ZORVIK_MODE_CLASSIC;
    // The values are positional: bitrate, prescaler, the two time segments, then sjw. 48 MHz / 6 /
    // (1 + 13 + 2) gives 500000.
    config.nominalTiming = ZORVIK_BitTiming{500000, 6, 13, 2, 1}; // 500 kbit/s at 48 MHz
    config.rxQueueCapacity = 256;
    config.txResultCapacity = 64;
    Session session;
    if (const int32_t rc = ZORVIK_Open(nullptr, &config, &session.handle); rc != ZORVIK_OK)
        return failed("ZORVIK_Open", rc);

    const std::array<uint8_t, 8> payload{1, 2, 3, 4, 5, 6, 7, 8};
    ZORVIK_Frame tx{};
    tx.id = 0x12345;
    // 0x12345 is above 0x7FF, the largest standard identifier, so the frame has to be marked
    // extended.
    tx.flags = ZORVIK_FLAG_EXTENDED;
    tx.length = payload.size();
    std::copy(payload.begin(), payload.end(), tx.data);
    ZORVIK_TxResult result{};
    const int32_t sent = ZORVIK_SendFrame(session.handle, &tx, 1000, 2, &result);
    // Success of the call alone is not enough: the frame must also have been acknowledged on the
    // bus.
    if (sent != ZORVIK_OK || result.status != ZORVIK_TX_ACKNOWLEDGED) {
        std::fprintf(stderr, "host_cxx: ZORVIK_SendFrame returned %d, status %d\n", static_cast<int>(sent),
                     static_cast<int>(result.status));
        return 1;
    }

    std::array<ZORVIK_Frame, 16> rx{};
    for (int attempt = 0; attempt < 50; ++attempt) {
        uint32_t count = 0;
        const int32_t rc = ZORVIK_ReceiveBatch(session.handle, rx.data(), rx.size(), &count, 100);
        if (rc == ZORVIK_TIMEOUT)
            continue;
        if (rc != ZORVIK_OK)
            return failed("ZORVIK_ReceiveBatch", rc);
        // Only the first count entries belong to this batch; those behind them may be left from an
        // earlier attempt.
        const auto end = rx.begin() + count;
        const auto echo = std::find_if(rx.begin(), end, [&](const ZORVIK_Frame& f) {
            return f.id == tx.id && (f.flags & ZORVIK_FLAG_EXTENDED) != 0 && f.length == tx.length &&
                   std::memcmp(f.data, payload.data(), payload.size()) == 0;
        });
        if (echo != end) {
            // Closed by hand rather than by the destructor, so that a failing close makes the run
            // fail.
            if (const int32_t closed = session.close(); closed != ZORVIK_OK)
                return failed("ZORVIK_Close", closed);
            std::printf("host_cxx: frame 0x%X came back\n", static_cast<unsigned>(echo->id));
            return 0;
        }
    }
    std::fprintf(stderr, "host_cxx: the frame did not come back within 5 s\n");
    return 1;
}
