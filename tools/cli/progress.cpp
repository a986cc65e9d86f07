/*
 * Shows how far a job has come, through a sink that receives finished text. On a terminal, update
 * redraws one line, and open_ remembers whether a bar is standing there for finish and clear.
 * Elsewhere update writes a line only when lastStep_ changes.
 */
#include "progress.h"

#include <utility>

namespace zcli {

std::string progressBar(uint64_t done, uint64_t total, unsigned width, const std::string& unit)
{
    // Must come first: filled above width would make width - filled wrap to a huge length.
    if (done > total)
        done = total;
    const unsigned filled = total == 0 ? width : static_cast<unsigned>(done * width / total);
    const unsigned percent = total == 0 ? 100u : static_cast<unsigned>(done * 100 / total);
    std::string out = "[" + std::string(filled, '#') + std::string(width - filled, '.') + "] ";
    std::string pct = std::to_string(percent) + "%";
    // Right-aligns the percentage in four columns, so the text after it stays put from "5%" to
    // "100%".
    out += std::string(4 - (pct.size() < 4 ? pct.size() : 4), ' ') + pct;
    out += "  " + std::to_string(done) + "/" + std::to_string(total) + " " + unit;
    return out;
}

Progress::Progress(uint64_t total, std::string unit, bool terminal, Sink sink)
    : total_(total), unit_(std::move(unit)), terminal_(terminal), sink_(std::move(sink))
{
}

void Progress::update(uint64_t done)
{
    done_ = done;
    if (terminal_) {
        sink_("\r" + progressBar(done, total_, 30, unit_));
        open_ = true;
        return;
    }
    // Steps are tenths: 32 of 64 is step 5.
    const uint64_t shown = done > total_ ? total_ : done;
    const int step = total_ == 0 ? 10 : static_cast<int>(shown * 10 / total_);
    if (step != lastStep_) {
        lastStep_ = step;
        const uint64_t percent = total_ == 0 ? 100 : shown * 100 / total_;
        sink_("progress: " + std::to_string(done) + "/" + std::to_string(total_) + " " + unit_ + " (" +
              std::to_string(percent) + "%)\n");
    }
}

void Progress::finish()
{
    if (terminal_) {
        // No bar is standing if update never ran or clear removed it.
        if (!open_)
            sink_(progressBar(done_, total_, 30, unit_));
        sink_("\n");
        open_ = false;
    } else if (lastStep_ < 0) {
        update(done_);
    }
}

void Progress::clear()
{
    if (terminal_ && open_) {
        // Returns to the first column and erases to the end of the line.
        sink_("\r\x1b[K");
        open_ = false;
    }
}

} // namespace zcli
