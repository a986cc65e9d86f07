// Writes the seed corpus of every fuzz target: gen_corpus <dir> makes <dir>/<target>/<seed>.
#include "seed_corpus.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus dir>\n", argv[0]);
        return 2;
    }
    const std::filesystem::path root(argv[1]);
    for (const std::string& target : zorvik_fuzz::fuzzTargets()) {
        const std::filesystem::path dir = root / target;
        // Creates missing parents as well, and a directory that already exists is no error, so the
        // generator can run again over an old corpus.
        std::filesystem::create_directories(dir);
        for (const auto& [name, bytes] : zorvik_fuzz::seedCorpus(target)) {
            // Truncation keeps a longer seed from an earlier run from leaving its end behind, and
            // binary mode keeps 0x0A bytes unchanged.
            std::ofstream out(dir / ("seed_" + name), std::ios::binary | std::ios::trunc);
            out.write(bytes.constData(), bytes.size());
            if (!out) {
                std::fprintf(stderr, "cannot write %s\n", (dir / name).c_str());
                return 1;
            }
        }
    }
    return 0;
}
