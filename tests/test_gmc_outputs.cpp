// The outputs of a run of the tool, end to end: every case sets up a folder
// of the user's files, runs gmc there and checks its exit status, its
// message, and that the user's files are intact byte for byte with nothing
// left behind but the outputs the case names.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "CliSupport.h"

namespace {

std::string Bytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary | std::ios::ate);
    std::string bytes(f ? static_cast<std::size_t>(f.tellg()) : 0, '\0');
    f.seekg(0);
    f.read(&bytes[0], static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

// Every file and folder under `dir` (hidden ones too), with the bytes of
// each file; folders map to "/".
std::map<std::string, std::string> Snapshot(const std::string& dir) {
    std::map<std::string, std::string> files;
    const cli::Result r = cli::Run(
        dir, "find . -mindepth 1 \\( -type d -printf '%P/\\n' \\) -o \\( -printf '%P\\n' \\) | sort");
    std::istringstream names(r.out);
    for (std::string name; std::getline(names, name);) {
        if (name.rfind(".std", 0) == 0) continue;  // the capture of this run
        if (!name.empty() && name.back() == '/')
            files[name] = "/";
        else
            files[name] = Bytes(dir + "/" + name);
    }
    return files;
}

// {gmc} and {synth} in a command stand for the project's programs.
std::string Expand(std::string command) {
    for (const auto& tool : {std::make_pair(std::string("{gmc}"), cli::Gmc()),
                             std::make_pair(std::string("{synth}"), cli::Tool("gmc-synth"))}) {
        for (std::size_t at = 0; (at = command.find(tool.first, at)) != std::string::npos;) {
            command.replace(at, tool.first.size(), tool.second);
            at += tool.second.size();
        }
    }
    return command;
}

struct ToolCase {
    const char* label;
    std::string setup;    // shell commands making the user's files
    std::string command;  // the run
    int status;
    std::string message;               // expected on standard error ("" for any)
    std::vector<std::string> outputs;  // names the run may make or change; every other file stays
    std::string cleanup = "";          // after the run, before the comparison (a folder made unusable)
};

void PrintTo(const ToolCase& c, std::ostream* os) {
    *os << c.label;
}

class GmcOutputs : public testing::TestWithParam<ToolCase> {};

TEST_P(GmcOutputs, KeepTheUsersFilesAndLeaveNothingBehind) {
    const ToolCase& c = GetParam();
    const std::string dir = cli::ScratchDir(std::string("outputs-") + c.label);
    ASSERT_FALSE(dir.empty());
    const cli::Result made = cli::Run(dir, Expand(c.setup));
    ASSERT_EQ(made.status, 0) << made.err;
    const std::map<std::string, std::string> before = Snapshot(dir);
    const cli::Result r = cli::Run(dir, "ulimit -t 120; " + Expand(c.command));
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << "stderr was: " << r.err;
    if (!c.cleanup.empty()) cli::Run(dir, c.cleanup);
    std::map<std::string, std::string> after = Snapshot(dir);
    for (const std::string& name : c.outputs) {
        EXPECT_TRUE(after.count(name) != 0) << name << " was not made";
        after.erase(name);
    }
    std::map<std::string, std::string> kept = before;
    for (const std::string& name : c.outputs) kept.erase(name);
    EXPECT_EQ(after.size(), kept.size()) << "files were added or removed";
    for (const auto& file : kept) {
        const auto now = after.find(file.first);
        if (now == after.end())
            ADD_FAILURE() << file.first << " is gone";
        else
            EXPECT_TRUE(now->second == file.second) << file.first << " changed";
    }
    for (const auto& file : after)
        if (kept.count(file.first) == 0) ADD_FAILURE() << file.first << " was left behind";
    cli::RemoveTree(dir);
}

// A small stream in.y4m, and the user's earlier results: a video out.y4m
// with its backup, a pair out.des/out.pic, a CSV, a JSON and a log.
const std::string kUser =
    "{synth} --size 64x48 --frames 6 --motion pan --seed 3 in.y4m >/dev/null && "
    "{synth} --size 32x32 --frames 3 --seed 4 out.y4m >/dev/null && cp out.y4m out.y4m~ && "
    "{synth} --size 16x16 --frames 2 --seed 5 out >/dev/null && "
    "echo old csv > r.csv && echo old json > r.json && echo old log > mae_Bin.txt && rm -f *_truth.csv; ";

// Two frames of 8192 x 8192.
const std::string kBigFrames =
    "{ echo 'YUV4MPEG2 W8192 H8192 F25:1 Cmono'; for k in 0 1; do echo FRAME; head -c 67108864 /dev/urandom; "
    "done; } > big.y4m; ";

const ToolCase kCases[] = {
    // Everything is committed together or not at all: a result that cannot
    // be put in place leaves the video, the pair and the log as they were.
    {"csv_backup_is_a_folder",
     kUser + "mkdir r.csv~",
     "{gmc} in.y4m out.y4m --csv r.csv",
     1,
     "gmc: output 'r.csv': cannot keep the existing file as 'r.csv~'",
     {}},
    {"json_backup_is_a_folder_after_a_pair",
     kUser + "mkdir r.json~",
     "{gmc} in.y4m out --csv r.csv --json r.json",
     1,
     "cannot keep the existing file as 'r.json~'",
     {}},
    {"report_cannot_be_written",
     kUser + "mkdir -p rep/gmc-pair-000001-mask.png",
     "{gmc} in.y4m out.y4m --csv r.csv --json r.json --report rep",
     1,
     "gmc: cannot write the report: ",
     {}},
    {"all_committed",
     kUser,
     "{gmc} in.y4m out.y4m --csv r.csv --json r.json -q",
     0,
     "",
     {"out.y4m", "out.y4m~", "r.csv", "r.csv~", "r.json", "r.json~", "mae_Bin.txt"}},
    // Out of memory and a thread that cannot start reach the end of the run:
    // a message, the rollback and status 1.
    {"out_of_memory_one_thread",
     kUser + kBigFrames,
     "ulimit -v 500000; GMC_THREADS=1 {gmc} big.y4m out.y4m --csv r.csv",
     1,
     "gmc: out of memory while ",
     {"big.y4m"}},
    {"threads_cannot_start",
     kUser + kBigFrames,
     "ulimit -v 300000; GMC_THREADS=8 {gmc} big.y4m out --csv r.csv",
     1,
     "gmc: out of memory while ",
     {"big.y4m"}},
    {"out_of_memory_threads",
     kUser + kBigFrames,
     "ulimit -v 1000000; GMC_THREADS=8 {gmc} big.y4m out --csv r.csv",
     1,
     "gmc: out of memory while ",
     {"big.y4m"}},
};

INSTANTIATE_TEST_SUITE_P(Cases, GmcOutputs, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<ToolCase>& info) {
                             return std::string(info.param.label);
                         });

}  // namespace

namespace {

// Odd-sized colour streams of every input kind: chroma planes of
// ceil(w/2) columns (and ceil(h/2) rows for 4:2:0) are read, estimated and
// written back whole.
struct OddCase {
    const char* label;
    const char* format;  // 420 or 422
    const char* kind;    // y4m, yuv (raw), mkv
    int width, height;
};

void PrintTo(const OddCase& c, std::ostream* os) {
    *os << c.label;
}

class OddSizedColour : public testing::TestWithParam<OddCase> {};

TEST_P(OddSizedColour, RunsEndToEndWithWholeChromaPlanes) {
    const OddCase& c = GetParam();
    const std::string dir = cli::ScratchDir(std::string("odd-") + c.label);
    const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
    const std::string input = std::string("in.") + c.kind;
    std::string make =
        Expand("{synth} --size " + size + " --format " + c.format + " --frames 4 --seed 2 src.y4m");
    if (std::string(c.kind) != "y4m")
        make += " && " + cli::Gmc() + " src.y4m " + input + " --color --no-log -q";
    else
        make += " && mv src.y4m in.y4m";
    const cli::Result made = cli::Run(dir, make);
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string raw = std::string(c.kind) == "yuv" ? " --raw " + size + ":" + c.format : "";
    const cli::Result r = cli::Run(dir, cli::Gmc() + " " + input + " out.y4m --color --csv r.csv -q" + raw);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string out = cli::Slurp(dir + "/out.y4m");
    const std::size_t headerEnd = out.find('\n');
    ASSERT_NE(headerEnd, std::string::npos);
    const std::string header = out.substr(0, headerEnd);
    EXPECT_NE(header.find(" W" + std::to_string(c.width) + " H" + std::to_string(c.height)),
              std::string::npos)
        << header;
    EXPECT_NE(header.find(std::string(" C") + c.format), std::string::npos) << header;
    const long long cw = (c.width + 1) / 2,
                    ch = std::string(c.format) == "420" ? (c.height + 1) / 2 : c.height;
    const long long frameBytes = 1LL * c.width * c.height + 2 * cw * ch;
    EXPECT_EQ(static_cast<long long>(out.size()),
              static_cast<long long>(headerEnd + 1) + 4 * (6 + frameBytes));
    cli::RemoveTree(dir);
}

INSTANTIATE_TEST_SUITE_P(Kinds, OddSizedColour,
                         testing::Values(OddCase{"y4m_420_17x13", "420", "y4m", 17, 13},
                                         OddCase{"y4m_422_17x13", "422", "y4m", 17, 13},
                                         OddCase{"y4m_420_18x13", "420", "y4m", 18, 13},
                                         OddCase{"y4m_420_17x14", "420", "y4m", 17, 14},
                                         OddCase{"raw_420_17x13", "420", "yuv", 17, 13},
                                         OddCase{"raw_422_9x9", "422", "yuv", 9, 9},
                                         OddCase{"mkv_420_17x13", "420", "mkv", 17, 13},
                                         OddCase{"mkv_422_17x13", "422", "mkv", 17, 13}),
                         [](const testing::TestParamInfo<OddCase>& info) {
                             return std::string(info.param.label);
                         });

}  // namespace
