// Replays every saved fuzz reproducer, and the seed corpus, through the invariant checks of the
// fuzz targets, so a fixed crash stays fixed in the ordinary (gcc, no libFuzzer) build.
#include "seed_corpus.h"
#include "targets.h"

#include <QFile>
#include <gtest/gtest.h>

#include <filesystem>

namespace {

TEST(ProtocolFuzzReplay, SavedReproducersHoldTheInvariants)
{
    namespace fs = std::filesystem;
    const fs::path root = fs::path(ZORVIK_FUZZ_DIR) / "regressions";
    ASSERT_TRUE(fs::is_directory(root)) << root;
    int replayed = 0;
    for (const auto& dir : fs::directory_iterator(root)) {
        if (!dir.is_directory())
            continue;
        const std::string target = dir.path().filename().string();
        // The device-level target needs a usbdevice; the reliability tests replay its folder.
        if (target == "fuzz_dispatch")
            continue;
        // The DBC reader belongs to the host-side library; its tests replay its folder.
        if (target == "fuzz_dbc")
            continue;
        const zorvik_fuzz::Check check = zorvik_fuzz::checkFor(target);
        ASSERT_NE(check, nullptr) << "no fuzz target named " << target;
        for (const auto& file : fs::directory_iterator(dir.path())) {
            if (!file.is_regular_file())
                continue;
            QFile in(QString::fromStdString(file.path().string()));
            ASSERT_TRUE(in.open(QIODevice::ReadOnly)) << file.path();
            const QByteArray bytes = in.readAll();
            EXPECT_EQ(check(reinterpret_cast<const unsigned char*>(bytes.constData()), size_t(bytes.size())), "")
                << file.path();
            ++replayed;
        }
    }
    std::printf("replayed %d saved reproducers\n", replayed);
}

TEST(ProtocolFuzzReplay, SeedCorpusHoldsTheInvariants)
{
    for (const std::string& target : zorvik_fuzz::fuzzTargets()) {
        const zorvik_fuzz::Check check = zorvik_fuzz::checkFor(target);
        ASSERT_NE(check, nullptr) << target;
        const auto seeds = zorvik_fuzz::seedCorpus(target);
        EXPECT_FALSE(seeds.empty()) << target;
        for (const auto& [name, bytes] : seeds) {
            EXPECT_EQ(check(reinterpret_cast<const unsigned char*>(bytes.constData()), size_t(bytes.size())), "")
                << target << "/" << name;
            // Every prefix too: cut-off inputs are what the fuzzer tries first.
            for (int n = 0; n < bytes.size(); n += 1 + int(bytes.size()) / 64)
                EXPECT_EQ(check(reinterpret_cast<const unsigned char*>(bytes.constData()), size_t(n)), "")
                    << target << "/" << name << " prefix " << n;
        }
    }
}

} // namespace
