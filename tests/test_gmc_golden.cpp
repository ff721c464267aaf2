// Golden end-to-end check: gmc on a generated sequence must print the same
// parameters and MAE values and write the same frames as the committed
// record. Change the record only on purpose: run the test with
// GMC_UPDATE_GOLDEN=1 and commit the new file in its own commit saying why.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "CliSupport.h"
#include "VidsFile.h"
#include "YUVImage.h"

namespace {

uint64_t Fnv1a(const unsigned char* p, std::size_t n) {
    uint64_t h = 0xcbf29ce484222325ULL;
    for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ULL;
    return h;
}

// The console output without its timing lines, the log, and a hash per frame.
std::string Record(const std::string& dir, const std::string& console) {
    std::string record = cli::WithoutTimingLines(console);
    record += "mae_Bin.txt: [" + cli::Slurp(dir + "/mae_Bin.txt") + "]\n";
    lumen::VidsFile out;
    if (out.Open(dir + "/out", lumen::OPEN_OLD) != lumen::RC_OK) return record + "output unreadable\n";
    lumen::YUVImage frame(out);
    const std::size_t n = static_cast<std::size_t>(frame.Width(lumen::COMP_Y)) * frame.Height(lumen::COMP_Y);
    for (int k = 0; k < out.NumberOfImages(); ++k) {
        char line[64];
        const bool ok = out.Read(frame, k) == lumen::RC_TRANSFERRED;
        std::snprintf(line, sizeof line, "frame %d: %016llx\n", k,
                      ok ? static_cast<unsigned long long>(Fnv1a(frame.GetArray(lumen::COMP_Y), n)) : 0ULL);
        record += line;
    }
    return record;
}

struct GoldenCase {
    const char* name;
    const char* synthArgs;
};

void PrintTo(const GoldenCase& c, std::ostream* os) {
    *os << c.name;
}

class GmcGolden : public testing::TestWithParam<GoldenCase> {};

TEST_P(GmcGolden, MatchesTheRecord) {
    const GoldenCase& c = GetParam();
    const std::string dir = cli::ScratchDir("golden");
    ASSERT_EQ(cli::Run(dir, cli::Tool("gmc-synth") + " " + c.synthArgs + " in").status, 0);
    const cli::Result r = cli::Run(dir, cli::Gmc() + " in out");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string actual = Record(dir, r.out);
    const std::string path = std::string(GMC_SOURCE_DIR) + "/tests/golden/" + c.name + ".txt";
    if (std::getenv("GMC_UPDATE_GOLDEN") != nullptr) {
        std::ofstream(path, std::ios::binary) << actual;
        GTEST_SKIP() << "record rewritten: " << path;
    }
    EXPECT_EQ(actual, cli::Slurp(path)) << "differs from " << path;
    cli::RemoveTree(dir);
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, GmcGolden,
    testing::Values(GoldenCase{"panzoom_object",
                               "--size 160x128 --frames 12 --motion panzoom --objects 1 --seed 11"},
                    GoldenCase{"rotate_two_objects_422",
                               "--size 96x80 --frames 9 --motion rotate --objects 2 --format 422 --seed 4"}),
    [](const testing::TestParamInfo<GoldenCase>& info) { return std::string(info.param.name); });

}  // namespace
