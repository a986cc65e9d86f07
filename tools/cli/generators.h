// Frame generators of the gen command: identifiers, lengths and data that are fixed, random or
// counting up, as cangen makes them. As in cangen, incrementing data makes every frame at least
// one byte long, fixed data without a fixed length goes out in random lengths (the bytes beyond
// the data zero), and a fixed CAN FD length between the valid ones is rounded up.
#pragma once

#include <zorvik.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace zcli {

enum class GenMode { Fixed, Random, Increment };

struct GeneratorConfig {
    GenMode idMode = GenMode::Random;
    uint32_t id = 0;
    GenMode lengthMode = GenMode::Random;
    uint32_t length = 0;
    GenMode dataMode = GenMode::Random;
    std::vector<uint8_t> data; // fixed data
    bool lengthGiven = false;  // a fixed -L was given
    bool extended = false;
    bool fd = false;
    bool brs = false;
    bool remote = false;
    // cangen -m: each frame picks standard or extended, data or remote and (mixFd) CAN FD with or
    // without bit-rate switch at random.
    bool mix = false;
    bool mixFd = false;
};

// Parses "ID|r|i", "LEN|r|i" and "DATA|r|i" into the config.
bool parseGenId(const std::string& text, GeneratorConfig& config, std::string& error);
bool parseGenLength(const std::string& text, GeneratorConfig& config, std::string& error);
bool parseGenData(const std::string& text, GeneratorConfig& config, std::string& error);
// Cross-checks once all options are in: a fixed id fits the id width, a fixed length fits the frame
// format, fixed data fits the length.
bool checkGeneratorConfig(GeneratorConfig& config, std::string& error);

// cangen -v's line of a frame: the cansend notation with dots between the bytes
// ("123#11.22", "123##1.AA.BB").
std::string formatVerboseFrame(const ZORVIK_Frame& frame);

class FrameGenerator {
public:
    explicit FrameGenerator(const GeneratorConfig& config, uint32_t seed = std::random_device{}());
    ZORVIK_Frame next();

private:
    uint32_t nextLength(bool fd);
    GeneratorConfig config_;
    std::mt19937 random_;
    uint32_t idCounter_ = 0;
    uint32_t lengthIndex_ = 0;
    uint64_t dataCounter_ = 0;
};

// The valid lengths of the frame format in ascending order (0..8, or the CAN FD set).
const std::vector<uint32_t>& validLengths(bool fd);

} // namespace zcli
