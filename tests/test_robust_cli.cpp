// gmc --robust end to end: the CSV gains a last `reason` column (and the JSON
// a "reason" per pair), the applied models follow a shaky camera, a still
// camera keeps exactly the identity; without the option neither file changes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "CliSupport.h"
#include "PairResult.h"
#include "SyntheticScene.h"

namespace {

// Must match the --size given to gmc-synth in Synth; the corner distances are measured on this
// frame.
const int kW = 160, kH = 128;

// A newline at the end of the text adds no empty last line, so each line after the CSV header can
// be parsed as a record.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Synth writes the sequence `in` to the scratch directory, then RunGmc processes it and fills
// `json`, so a test calls them in that order. Eight frames make seven pairs.
class GmcRobust : public testing::Test {
  protected:
    void SetUp() override { dir = cli::ScratchDir("robust"); }
    void TearDown() override { cli::RemoveTree(dir); }
    // A failed ASSERT in these helpers leaves only the helper; the calling test goes on.
    void Synth(const std::string& args) {
        ASSERT_EQ(cli::Run(dir, cli::Tool("gmc-synth") + " --size 160x128 --frames 8 " + args + " in").status,
                  0);
    }
    // Runs gmc with `options` on the sequence; the CSV header and records.
    void RunGmc(const std::string& options, std::string* header, std::vector<PairResult>* records) {
        const cli::Result r =
            cli::Run(dir, cli::Gmc() + " " + options + " --csv pairs.csv --json run.json in out");
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<std::string> lines = Lines(cli::Slurp(dir + "/pairs.csv"));
        ASSERT_FALSE(lines.empty());
        *header = lines[0];
        for (std::size_t i = 1; i < lines.size(); ++i) {
            PairResult p;
            ASSERT_TRUE(results::ParseCsvLine(lines[i], &p)) << lines[i];
            // Appends, so the caller passes an empty vector.
            records->push_back(p);
        }
        // Malformed JSON makes parse throw, which fails the test.
        json = nlohmann::json::parse(cli::Slurp(dir + "/run.json"));
    }
    std::string dir;
    nlohmann::json json;
};

synth::Affine Applied(const PairResult& r) {
    return {r.applied[0], r.applied[1], r.applied[2], r.applied[3], r.applied[4], r.applied[5]};
}

TEST_F(GmcRobust, ShakeWithObjectFollowsTheCameraAndSaysWhy) {
    Synth("--motion shake --shake 3 --objects 1 --seed 2");
    const std::vector<synth::Affine> truth = synth::ReadTruth(dir + "/in_truth.csv");
    std::string header;
    std::vector<PairResult> records;
    RunGmc("--robust", &header, &records);
    EXPECT_EQ(header, results::CsvHeader(true));
    ASSERT_EQ(records.size(), truth.size());
    const std::set<std::string> reasons = {"estimate", "wide-search", "held", "identity", "no-fit"};
    ASSERT_EQ(json["pairs"].size(), records.size());
    for (std::size_t k = 0; k < records.size(); ++k) {
        const PairResult& r = records[k];
        EXPECT_EQ(reasons.count(std::string(PairReasonName(r.reason))), 1u)
            << std::string(PairReasonName(r.reason));
        EXPECT_EQ(r.accepted, std::string(PairReasonName(r.reason)) == "estimate" ||
                                  std::string(PairReasonName(r.reason)) == "wide-search")
            << "pair " << r.pair;
        EXPECT_LT(synth::CornerDistance(Applied(r), truth[k], kW, kH), 0.1) << "pair " << r.pair;
        EXPECT_EQ(json["pairs"][k]["reason"], std::string(PairReasonName(r.reason)));
    }
}

TEST_F(GmcRobust, StillCameraKeepsTheIdentity) {
    Synth("--motion still --noise 2 --objects 1");
    std::string header;
    std::vector<PairResult> records;
    RunGmc("--robust", &header, &records);
    ASSERT_EQ(records.size(), 7u);
    const double identity[6] = {0, 1, 0, 0, 0, 1};
    for (const PairResult& r : records) {
        for (int i = 0; i < 6; ++i) EXPECT_EQ(r.applied[i], identity[i]) << "pair " << r.pair;
        EXPECT_EQ(std::string(PairReasonName(r.reason)), "identity");
        EXPECT_EQ(r.mae, r.maeIdentity) << "pair " << r.pair;
    }
}

// A third of a pixel a frame under strong sensor noise is slow motion, not a
// still camera (a rule by motion size and a coarse comparison took most of
// these pairs for still): every pair applies its estimate, close to the truth.
TEST_F(GmcRobust, SlowPanIsFollowedNotTakenForStill) {
    Synth("--size 320x256 --motion pan --pan 0.3 --noise 4 --seed 3");
    const std::vector<synth::Affine> truth = synth::ReadTruth(dir + "/in_truth.csv");
    std::string header;
    std::vector<PairResult> records;
    RunGmc("--robust", &header, &records);
    ASSERT_EQ(records.size(), truth.size());
    for (std::size_t k = 0; k < records.size(); ++k) {
        EXPECT_TRUE(records[k].accepted)
            << "pair " << records[k].pair << " " << std::string(PairReasonName(records[k].reason));
        EXPECT_LT(synth::CornerDistance(Applied(records[k]), truth[k], 320, 256), 0.1)
            << "pair " << records[k].pair;
    }
}

// Without --robust the CSV keeps its columns and the JSON its keys.
TEST_F(GmcRobust, DefaultRunHasNoReasonColumn) {
    Synth("--motion shake --objects 1");
    std::string header;
    std::vector<PairResult> records;
    RunGmc("", &header, &records);
    EXPECT_EQ(header, results::CsvHeader(false));
    for (const PairResult& r : records) EXPECT_EQ(r.reason, PairReason::kNone);
    for (const auto& pair : json["pairs"]) EXPECT_FALSE(pair.contains("reason"));
}

}  // namespace
