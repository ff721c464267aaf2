// The command line beside `gmc INPUT OUTPUT`: per-pair results as CSV and
// JSON, the log options, --quiet, a part of the input, and wrong command lines.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "CliSupport.h"
#include "PairResult.h"
#include "SyntheticScene.h"

namespace {

// Seven frames make the six pairs that the tests below count on. The name "in" has no extension,
// so the scene is written as a pair. Changing the motion or the seed may leave no rejected pair,
// which CsvAndJsonCarryTheConsoleResults requires.
const char* const kScene = " --size 96x80 --frames 7 --motion shake --objects 1 --seed 5 in";

// A final newline adds no empty entry: "a\nb\n" gives two lines. A CSV of six pairs is therefore
// seven lines with its header.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<PairResult> ReadCsv(const std::string& text) {
    std::vector<PairResult> records;
    const std::vector<std::string> lines = Lines(text);
    // Starts at 1 to step over the header. A line that doesn't parse fails the test but still adds
    // a record, so the count stays that of the data lines.
    for (std::size_t i = 1; i < lines.size(); ++i) {
        PairResult r;
        EXPECT_TRUE(results::ParseCsvLine(lines[i], &r)) << lines[i];
        records.push_back(r);
    }
    return records;
}

class GmcOptions : public testing::Test {
  protected:
    void SetUp() override {
        dir = cli::ScratchDir("options");
        ASSERT_EQ(cli::Run(dir, cli::Tool("gmc-synth") + kScene).status, 0);
    }
    void TearDown() override { cli::RemoveTree(dir); }
    std::string dir;
};

// The CSV holds what the console printed and the log holds, exactly, and the
// applied model is the estimate or, after a rejection, the one held before.
TEST_F(GmcOptions, CsvAndJsonCarryTheConsoleResults) {
    const cli::Result r = cli::Run(dir, cli::Gmc() + " in out --csv pairs.csv --json run.json");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string csv = cli::Slurp(dir + "/pairs.csv");
    // at() throws on an empty file, which googletest reports as a failure, where an index would
    // read past the end.
    ASSERT_EQ(Lines(csv).at(0), results::CsvHeader(false));
    const std::vector<PairResult> records = ReadCsv(csv);
    const std::vector<synth::UsedModel> used = synth::ParseRun(r.out);
    ASSERT_EQ(records.size(), 6u);
    // The loop indexes both lists with the same k, so a mismatch has to stop the test here.
    ASSERT_EQ(used.size(), records.size());
    std::string log;
    int rejected = 0;
    for (std::size_t k = 0; k < records.size(); ++k) {
        const PairResult& p = records[k];
        EXPECT_EQ(p.pair, static_cast<int>(k) + 1);
        EXPECT_EQ(p.accepted, !used[k].rejected);
        rejected += !p.accepted;
        for (int i = 0; i < 6; ++i) {
            char printed[32], parsed[32];
            // The console estimate was parsed from printed text, so it has fewer digits than the
            // CSV value. Both are brought to six decimals first: 0.12345678 and 0.123457 both
            // become "0.123457".
            std::snprintf(printed, sizeof printed, "%f", used[k].estimate[i]);
            std::snprintf(parsed, sizeof parsed, "%f", p.estimate[i]);
            EXPECT_STREQ(printed, parsed) << "pair " << p.pair << " a" << i;
            // The first pair has no model before it, so its own estimate is expected even if it
            // was rejected. Later, a rejected pair repeats the applied model of the row above: if
            // pair 3 applies A and pairs 4 and 5 are rejected, both must show A.
            const double held =
                k == 0 ? p.estimate[i] : (p.accepted ? p.estimate[i] : records[k - 1].applied[i]);
            // The doubles are compared exactly, so the CSV has to carry enough digits to give back
            // the same value.
            EXPECT_EQ(p.applied[i], held) << "pair " << p.pair << " a" << i;
        }
        EXPECT_FALSE(p.iterations.empty());
        EXPECT_GE(p.maeIdentity, 0.0);
        char value[32];
        // Rebuilds the log from the CSV: each value with six decimals and one space after it, on a
        // single line without a newline.
        std::snprintf(value, sizeof value, "%f ", p.mae);
        log += value;
    }
    EXPECT_EQ(cli::Slurp(dir + "/mae_Bin.txt"), log);
    EXPECT_GT(rejected, 0) << "the shake scene should reject a pair: the applied column is then tested";

    const nlohmann::json run = nlohmann::json::parse(cli::Slurp(dir + "/run.json"));
    EXPECT_EQ(run["kind"], "pair");
    EXPECT_EQ(run["width"], 96);
    EXPECT_EQ(run["height"], 80);
    EXPECT_EQ(run["frames"], 7);
    ASSERT_EQ(run["pairs"].size(), records.size());
    for (std::size_t k = 0; k < records.size(); ++k) {
        // JSON and CSV must agree to the last bit here, which rounding in either writer would
        // break.
        EXPECT_EQ(run["pairs"][k]["mae"].get<double>(), records[k].mae);
        EXPECT_EQ(run["pairs"][k]["applied"][0].get<double>(), records[k].applied[0]);
        EXPECT_EQ(run["pairs"][k]["accepted"].get<bool>(), records[k].accepted);
    }
}

// With a result file on standard output, the console lines move to standard
// error, and --quiet drops them: the stream stays clean either way.
TEST_F(GmcOptions, StandardOutputCarriesOnlyTheResults) {
    // The second run keeps the first one's output as a backup and says so, on stderr.
    ASSERT_EQ(cli::Run(dir, cli::Gmc() + " in out --csv -").status, 0);
    const cli::Result loud = cli::Run(dir, cli::Gmc() + " in out --csv -");
    ASSERT_EQ(loud.status, 0) << loud.err;
    EXPECT_EQ(Lines(loud.out).at(0), results::CsvHeader(false));
    // ReadCsv fails on any line that isn't a record, so a console line mixed into the stream would
    // be caught here.
    EXPECT_EQ(ReadCsv(loud.out).size(), 6u);
    EXPECT_NE(loud.err.find("processing frame: 1......"), std::string::npos);
    EXPECT_NE(loud.err.find("Backup: Rename"), std::string::npos);

    // A new output name, because writing over "out" again would bring up the backup message and
    // standard error is expected to be empty.
    const cli::Result quiet = cli::Run(dir, cli::Gmc() + " --quiet in out2 --json -");
    ASSERT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_EQ(quiet.err, "");
    // The parser throws on text before or after the JSON value, so this also shows that nothing
    // else was printed.
    EXPECT_EQ(nlohmann::json::parse(quiet.out)["pairs"].size(), 6u);

    const cli::Result silent = cli::Run(dir, cli::Gmc() + " -q in out3");
    EXPECT_EQ(silent.status, 0);
    EXPECT_EQ(silent.out + silent.err, "");
}

TEST_F(GmcOptions, LogCanBeRenamedOrLeftOut) {
    // This run comes first so that the folder holds no default log yet. The second check below can
    // then tell that --log replaced the default name and did not add to it.
    ASSERT_EQ(cli::Run(dir, cli::Gmc() + " in out --no-log").status, 0);
    EXPECT_FALSE(cli::Exists(dir + "/mae_Bin.txt"));
    ASSERT_EQ(cli::Run(dir, cli::Gmc() + " in out --log maes.txt").status, 0);
    EXPECT_FALSE(cli::Exists(dir + "/mae_Bin.txt"));
    const std::string log = cli::Slurp(dir + "/maes.txt");
    // The log has one space after each value, so the spaces count the pairs.
    EXPECT_EQ(std::count(log.begin(), log.end(), ' '), 6);
}

// --start and --frames cut the run; the pair numbers count from the cut.
TEST_F(GmcOptions, PartOfTheInput) {
    // Frames count from 0, so this takes frames 2 to 5 of the seven: four frames, hence three
    // pairs numbered 1 to 3.
    const cli::Result r = cli::Run(dir, cli::Gmc() + " in part --start 2 --frames 4 --csv part.csv");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<PairResult> records = ReadCsv(cli::Slurp(dir + "/part.csv"));
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records.back().pair, 3);
    EXPECT_NE(cli::Slurp(dir + "/part.des").find("4"), std::string::npos);
    // Frame 6 is the last one, so a single frame remains, and 9 lies beyond the end. Both depend
    // on the length of the input, so they give status 1, while "--frames 1" is refused with 2 from
    // the command line alone.
    const cli::Result late = cli::Run(dir, cli::Gmc() + " in late --start 6");
    EXPECT_EQ(late.status, 1);
    EXPECT_NE(late.err.find("at least 2 are needed"), std::string::npos) << late.err;
    const cli::Result beyond = cli::Run(dir, cli::Gmc() + " in late --start 9");
    EXPECT_EQ(beyond.status, 1);
    EXPECT_FALSE(cli::Exists(dir + "/late.des"));
}

// An existing result file is kept as NAME~; a failed run leaves none.
TEST_F(GmcOptions, ResultFilesAreReplacedWholeOrNotAtAll) {
    ASSERT_EQ(cli::Run(dir, "(echo old > pairs.csv)").status, 0);
    ASSERT_EQ(cli::Run(dir, cli::Gmc() + " in out --csv pairs.csv").status, 0);
    EXPECT_EQ(cli::Slurp(dir + "/pairs.csv~"), "old\n");
    EXPECT_EQ(Lines(cli::Slurp(dir + "/pairs.csv")).size(), 7u);

    // The output folder doesn't exist, so the run fails. Searching the names for "fresh" covers
    // both result files, their backups and any temporary file named after them.
    const cli::Result r = cli::Run(dir, cli::Gmc() + " in nodir/out --csv fresh.csv --json fresh.json");
    EXPECT_EQ(r.status, 1);
    const std::vector<std::string> names = cli::Listing(dir);
    for (const std::string& n : names) EXPECT_EQ(n.find("fresh"), std::string::npos) << n;
}

// One refused command line: the arguments that follow the program name and a part of the message
// expected on standard error.
struct BadLine {
    const char* label;
    const char* args;
    const char* message;
};

void PrintTo(const BadLine& c, std::ostream* os) {
    *os << c.label;
}

class GmcCommandLine : public testing::TestWithParam<BadLine> {};

TEST_P(GmcCommandLine, IsRefusedWithStatusTwo) {
    const BadLine& c = GetParam();
    const std::string dir = cli::ScratchDir(c.label);
    // The input exists, so a refusal comes from the arguments and not from a missing file.
    ASSERT_EQ(cli::Run(dir, cli::Tool("gmc-synth") + kScene).status, 0);
    const std::vector<std::string> before = cli::Listing(dir);
    const cli::Result r = cli::Run(dir, cli::Gmc() + " " + c.args);
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(cli::Listing(dir), before);
    cli::RemoveTree(dir);
}

// In "two_standard_outputs" the video and the CSV both ask for standard output, which can carry
// just one of them. "third_name" gives three names where gmc takes two, hence "received 3".
INSTANTIATE_TEST_SUITE_P(
    Cases, GmcCommandLine,
    testing::Values(BadLine{"unknown_option", "in out --bogus", "--bogus"},
                    BadLine{"option_without_value", "in out --csv", "--csv"},
                    BadLine{"one_frame", "in out --frames 1", "--frames"},
                    BadLine{"frames_not_a_number", "in out --frames many", "--frames"},
                    BadLine{"negative_start", "in out --start -3", "--start"},
                    BadLine{"unknown_kind", "in out --input-format tiff", "--input-format"},
                    BadLine{"log_and_no_log", "in out --log a.txt --no-log", "exclude each other"},
                    BadLine{"two_standard_outputs", "in - --csv -", "only one of"},
                    BadLine{"third_name", "in out extra", "received 3"}),
    [](const testing::TestParamInfo<BadLine>& info) { return std::string(info.param.label); });

TEST(GmcHelp, ListsOptionsAndExamplesAndTheVersion) {
    const std::string dir = cli::ScratchDir("help");
    const cli::Result help = cli::Run(dir, cli::Gmc() + " --help");
    EXPECT_EQ(help.status, 0);
    for (const char* text : {"usage: ", "--csv", "--json", "--quiet", "--raw", "--color", "--input-format",
                             "yuv4mpegpipe", ".mp4", ".y4m"})
        EXPECT_NE(help.out.find(text), std::string::npos) << text;
    const cli::Result version = cli::Run(dir, cli::Gmc() + " --version");
    EXPECT_EQ(version.status, 0);
    // A match at position 0 is the one rfind can give here, so the version text must begin with
    // the program name.
    EXPECT_EQ(version.out.rfind("gmc ", 0), 0u);
    for (const char* tool : {"gmc-synth", "gmc-score"})
        EXPECT_EQ(cli::Run(dir, cli::Tool(tool) + " --help").status, 0);
    cli::RemoveTree(dir);
}

}  // namespace

namespace {

// Threads and kernel twins change the speed, never a byte of the results.
TEST_F(GmcOptions, ThreadsAndKernelsKeepEveryByte) {
    const cli::Result ref = cli::Run(dir, cli::Gmc() + " in ref");
    ASSERT_EQ(ref.status, 0) << ref.err;
    // Every run below writes the same log name, so the reference has to be read before the loop.
    const std::string refLog = cli::Slurp(dir + "/mae_Bin.txt");
    for (const char* options : {"--threads 1", "--threads 2", "--threads 8", "--kernels plain --threads 1",
                                "--kernels auto --threads 2"}) {
        // The previous pair is removed first, so that no run finds an existing "out" to rename and
        // report as a backup, which the reference run did not have to do.
        const cli::Result r = cli::Run(dir, "rm -f out.des out.pic && " + cli::Gmc() + " in out " + options);
        ASSERT_EQ(r.status, 0) << options << r.err;
        EXPECT_EQ(cli::WithoutTimingLines(r.out), cli::WithoutTimingLines(ref.out)) << options;
        EXPECT_EQ(cli::Slurp(dir + "/mae_Bin.txt"), refLog) << options;
        EXPECT_EQ(cli::Slurp(dir + "/out.pic"), cli::Slurp(dir + "/ref.pic")) << options;
    }
}

}  // namespace
