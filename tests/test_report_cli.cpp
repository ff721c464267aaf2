// gmc --report DIR end to end: the page of a real run agrees with the run's
// CSV, --report-pairs picks the pairs, --quiet keeps the report, and wrong
// report options are refused before anything exists.
#include <sstream>

#include "PairResult.h"
#include "ReportSupport.h"

namespace {

using nlohmann::json;

// Runs gmc-synth and gmc as child processes in a scratch directory and judges the report by what
// lands on disk. The fixture renders a 12-frame scene into the folder in, and the tests run gmc on
// it or on a piped clip. CheckPage turns the page into JSON, whose plots, strips and images are
// compared with the CSV or with expected pair numbers. The refusal tests reuse the scene but
// compare directory listings taken before and after the run.
const char* const kScene = " --size 128x96 --frames 12 --motion shake --objects 1 --seed 5 in";

class GmcReport : public testing::Test {
  protected:
    void SetUp() override {
        if (!reporttest::HavePython()) GTEST_SKIP() << "python3 is not installed: the page checker needs it";
        dir = cli::ScratchDir("gmc-report");
        ASSERT_EQ(cli::Run(dir, cli::Tool("gmc-synth") + kScene).status, 0);
    }
    void TearDown() override { cli::RemoveTree(dir); }
    std::string dir;
};

TEST_F(GmcReport, PageShowsEveryPairOfTheRunAndItsRejections) {
    const cli::Result r = cli::Run(dir, cli::Gmc() + " in out --quiet --csv pairs.csv --report rep");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "") << "--quiet stays quiet with a report";
    std::istringstream csv(cli::Slurp(dir + "/pairs.csv"));
    std::string line;
    std::getline(csv, line);
    std::vector<int> rejected;
    int pairs = 0;
    while (std::getline(csv, line)) {
        PairResult p;
        ASSERT_TRUE(results::ParseCsvLine(line, &p)) << line;
        ++pairs;
        // Collected in CSV order, which must be ascending for the comparison with the sorted marks
        // below.
        if (!p.accepted) rejected.push_back(p.pair);
    }
    // 12 frames form 11 neighbouring pairs; the fixed count also catches a CSV that stops early.
    ASSERT_EQ(pairs, 11);

    const json page = reporttest::CheckPage(dir + "/rep/index.html");
    ASSERT_FALSE(page.contains("error")) << page.dump();
    for (const json& plot : page["plots"]) {
        // A series value is its number of points: rejected pairs must be plotted too, so each
        // series has 11.
        for (const auto& series : plot["series"].items()) EXPECT_EQ(series.value(), pairs) << series.key();
        std::vector<int> marks = plot["marks"];
        std::sort(marks.begin(), marks.end());
        EXPECT_EQ(marks, rejected) << plot["title"];
    }
    std::set<int> shown;
    for (const json& s : page["strips"]) shown.insert(s["pair"].get<int>());
    EXPECT_EQ(shown.count(1), 1u);
    EXPECT_EQ(shown.count(pairs), 1u) << "the spaced pairs reach the last pair of a run of known length";
    // A rejected pair numbered 4 or less has at most three rejected pairs before it, so it is
    // among the first four rejected, which the selection keeps. Later ones may lose their place.
    for (int p : rejected)
        if (p <= 4) {
            EXPECT_EQ(shown.count(p), 1u) << "rejected pair " << p;
        }
    for (const json& img : page["images"]) {
        const report::Raster image = reporttest::DecodeFile(dir + "/rep/" + img["src"].get<std::string>());
        EXPECT_EQ(image.width, 128);
        EXPECT_EQ(image.height, 96);
    }
}

TEST_F(GmcReport, ReportPairsChoosesThePairsShown) {
    // The scene ends at pair 11, so 30 matches nothing and is not an error; the first pair, absent
    // from the list, gets no strip.
    const cli::Result r = cli::Run(dir, cli::Gmc() + " in out --report rep --report-pairs 2,4-5,30");
    ASSERT_EQ(r.status, 0) << r.err;
    const json page = reporttest::CheckPage(dir + "/rep/index.html");
    std::set<int> shown;
    for (const json& s : page["strips"]) shown.insert(s["pair"].get<int>());
    EXPECT_EQ(shown, (std::set<int>{2, 4, 5}));
}

// A stream on standard input does not say how long it is: the report still
// shows at most twelve pairs, spread over the whole run.
TEST_F(GmcReport, StreamOfUnknownLengthGetsSpreadPairs) {
    ASSERT_EQ(
        cli::Run(dir, cli::Tool("gmc-synth") + " --size 64x48 --frames 80 --motion pan --seed 2 clip.y4m")
            .status,
        0);
    // The pipeline's exit status is that of gmc, its last command.
    const cli::Result r =
        cli::Run(dir, "cat clip.y4m | " + cli::Gmc() + " - out.y4m --quiet --no-log --report rep");
    ASSERT_EQ(r.status, 0) << r.err;
    const json page = reporttest::CheckPage(dir + "/rep/index.html");
    ASSERT_FALSE(page.contains("error")) << page.dump();
    std::set<int> shown;
    for (const json& s : page["strips"]) shown.insert(s["pair"].get<int>());
    EXPECT_LE(shown.size(), 12u);
    // The first pair plus at least three spaced ones. The check is fatal because rbegin below
    // needs a non-empty set.
    ASSERT_GE(shown.size(), 4u);
    EXPECT_GE(*shown.rbegin(), 79 / 2) << "the spaced pairs cover the second half of the run";
    for (const json& plot : page["plots"])
        for (const auto& series : plot["series"].items()) EXPECT_EQ(series.value(), 79) << series.key();
}

struct RefusalCase {
    const char* name;
    // Shell command run in the scratch directory before the first listing; true does nothing.
    const char* setup;
    const char* arguments;  // after INPUT
    // 2 where the option text is refused, 1 where a path on disk stands in the way.
    int status;
    const char* message;
};

void PrintTo(const RefusalCase& c, std::ostream* os) {
    *os << c.name;
}

class GmcReportRefusal : public GmcReport, public testing::WithParamInterface<RefusalCase> {};

TEST_P(GmcReportRefusal, NothingIsCreated) {
    const RefusalCase c = GetParam();
    ASSERT_EQ(cli::Run(dir, c.setup).status, 0);
    // Taken after the setup command, so a rep that it made counts as present and must survive the
    // refusal.
    const std::vector<std::string> before = cli::Listing(dir);
    const cli::Result r = cli::Run(dir, cli::Gmc() + " in " + c.arguments);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(cli::Listing(dir), before) << "a refused run must leave no output behind";
}

// OutputFails names a usable report directory and an unusable output, so it shows that rep is not
// left behind when the other path fails.
INSTANTIATE_TEST_SUITE_P(
    Options, GmcReportRefusal,
    testing::Values(
        RefusalCase{"PairsWithoutReport", "true", "out --report-pairs 3", 2, "needs --report"},
        RefusalCase{"BadList", "true", "out --report rep --report-pairs 3-1", 2, "A <= B"},
        RefusalCase{"ZeroPair", "true", "out --report rep --report-pairs 0", 2, "not a pair number"},
        RefusalCase{"ReportIsAFile", "echo x > rep", "out --report rep", 1, "not a directory"},
        RefusalCase{"ForeignPage", "mkdir rep && echo '<p>mine</p>' > rep/index.html", "out --report rep", 1,
                    "gmc did not write"},
        RefusalCase{"OutputFails", "true", "no/out --report rep", 1, "cannot create output"},
        RefusalCase{"MissingParent", "true", "out --report no/rep", 1, "cannot create report directory"}),
    [](const testing::TestParamInfo<RefusalCase>& i) { return std::string(i.param.name); });

}  // namespace
