// Progress display: a bar redrawn in place on a terminal, plain lines (every 10 %) otherwise,
// so that logs and pipes get readable output.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace zcli {

// "[##########..........]  50%  32/64 blocks"
std::string progressBar(uint64_t done, uint64_t total, unsigned width, const std::string& unit);

class Progress {
public:
    using Sink = std::function<void(const std::string&)>;
    Progress(uint64_t total, std::string unit, bool terminal, Sink sink);
    void update(uint64_t done);
    // Ends the bar line on a terminal; prints the final state when it was not shown yet.
    void finish();
    // Clears the bar from the terminal line so other output can be printed; the next update
    // draws it again.
    void clear();

private:
    uint64_t total_;
    std::string unit_;
    bool terminal_;
    Sink sink_;
    int lastStep_ = -1;
    uint64_t done_ = 0;
    bool open_ = false;
};

} // namespace zcli
