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

// Every file, folder and link under `dir` (hidden ones too), with the bytes
// of each file and the target of each link.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
    std::map<std::string, std::string> files;
    // One line a name: its type (f, d, l, p ...), a space, the name.
    const cli::Result r = cli::Run(dir, "find . -mindepth 1 -printf '%y %P\\n' | sort -k2");
    std::istringstream names(r.out);
    for (std::string line; std::getline(names, line);) {
        if (line.size() < 3) continue;
        const std::string name = line.substr(2);
        if (name.rfind(".std", 0) == 0) continue;  // the capture of this run
        if (line[0] == 'f')
            files[name] = Bytes(dir + "/" + name);
        else if (line[0] == 'l')
            files[name] = "link to " + cli::Run(dir, "readlink " + cli::Quote(name)).out;
        else
            files[name] = std::string("type ") + line[0];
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
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer's shadow memory needs a reservation no address-space
    // limit leaves room for: the program would die before it started.
    if (c.command.find("ulimit -v") != std::string::npos)
        GTEST_SKIP() << "an address-space limit under AddressSanitizer";
#endif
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

// A second run started while a first one (on a long input, with its own
// outputs) is stopped after its first pairs; the script ends with the
// second run's status and stops the first with SIGTERM.
std::string WhileAnotherRuns(const std::string& first, const std::string& second) {
    return "set -m; mkfifo run.pipe; {gmc} " + first +
           " >run.pipe 2>/dev/null & pid=$!; exec 3<run.pipe; while IFS= read -r line <&3; do case \"$line\" "
           "in "
           "\"processing frame: 3\"*) break;; esac; done; kill -STOP $pid; {gmc} " +
           second +
           "; st=$?; kill -TERM $pid; kill -CONT $pid; cat <&3 >/dev/null; wait $pid; rm -f run.pipe; exit "
           "$st";
}

const std::string kLong =
    "{synth} --size 176x144 --frames 200 --motion pan --seed 2 long.y4m >/dev/null; rm -f *_truth.csv; ";

// The first `bytes` bytes of `from` (-2: the first half) as `to`.
std::string Cut(const std::string& from, const std::string& to, long long bytes) {
    const std::string count = bytes == -2 ? "$(( $(stat -c %s " + from + ") / 2 ))" : std::to_string(bytes);
    return "head -c " + count + " " + from + " > " + to + "; rm -f *_truth.csv; ";
}

// The JSON of a run that did not complete says so.
const std::string kPartial = "; st=$?; grep -q '\"complete\": false' r.json || exit 99; exit $st";
const std::vector<std::string> kResults = {"out.y4m", "out.y4m~", "r.csv",      "r.csv~",
                                           "r.json",  "r.json~",  "mae_Bin.txt"};

const ToolCase kCases[] = {
    // Aliases: refused before anything is created, naming both files.
    {"log_is_the_input",
     kUser,
     "{gmc} in.y4m o.y4m --log in.y4m",
     2,
     "gmc: --log 'in.y4m' is the input 'in.y4m': it would be overwritten",
     {}},
    {"csv_is_the_input",
     kUser,
     "{gmc} in.y4m o.y4m --csv ./in.y4m",
     2,
     "--csv './in.y4m' is the input 'in.y4m'",
     {}},
    {"json_is_the_input_by_a_link",
     kUser + "ln -s in.y4m link.json",
     "{gmc} in.y4m o.y4m --json link.json",
     2,
     "--json 'link.json' is the input 'in.y4m'",
     {}},
    {"csv_and_json_are_one_file",
     kUser,
     "{gmc} in.y4m o.y4m --csv new --json new",
     2,
     "--csv 'new' and --json 'new' are the same file",
     {}},
    {"csv_is_the_output",
     kUser,
     "{gmc} in.y4m out.y4m --csv out.y4m",
     2,
     "the output 'out.y4m' and --csv 'out.y4m' are the same file",
     {}},
    {"csv_is_the_output_pairs_descriptor",
     kUser,
     "{gmc} in.y4m out --csv out.des",
     2,
     "the output 'out' and --csv 'out.des' are the same file",
     {}},
    {"json_is_the_log",
     kUser + "mkdir sub",
     "{gmc} in.y4m o.y4m --json m --log sub/../m",
     2,
     "--log 'sub/../m' and --json 'm' are the same file",
     {}},
    {"log_is_in_the_report",
     kUser + "mkdir rep",
     "{gmc} in.y4m o.y4m --report rep --log rep/index.html",
     2,
     "--log 'rep/index.html' and --report 'rep' are the same file",
     {}},
    // A stream that fails midway: its whole frames are kept, and the run
    // says so (message, "complete": false, status 1).
    {"y4m_cut_inside_a_frame", kUser + Cut("in.y4m", "cut.y4m", 15000),
     "{gmc} cut.y4m out.y4m --csv r.csv --json r.json" + kPartial, 1,
     "gmc: output kept with 3 frames: cut.y4m: frame 3 is incomplete", kResults},
    {"y4m_garbage_midway",
     kUser + "n=$(( $(head -1 in.y4m | wc -c) + 3 * 4614 )); { head -c $n in.y4m; echo GARBAGE; tail -c +$(( "
             "n + 1 )) "
             "in.y4m; } > bad.y4m",
     "{gmc} bad.y4m out.y4m --csv r.csv --json r.json" + kPartial, 1,
     "gmc: output kept with 3 frames: bad.y4m: ", kResults},
    {"raw_cut_inside_a_frame",
     kUser + "{gmc} in.y4m in.yuv --no-log -q && " + Cut("in.yuv", "cut.yuv", 10000),
     "{gmc} cut.yuv out.y4m --raw 64x48:400 --csv r.csv --json r.json" + kPartial, 1,
     "gmc: output kept with 3 frames: cut.yuv: frame 3 is incomplete", kResults},
    {"matroska_cut_in_half",
     kUser +
         "{synth} --size 64x48 --frames 20 --seed 3 long.y4m >/dev/null && {gmc} long.y4m long.mkv --no-log "
         "-q && " +
         Cut("long.mkv", "cut.mkv", -2),
     "{gmc} cut.mkv out.y4m --csv r.csv --json r.json" + kPartial, 1, "gmc: output kept with ", kResults},
    // Messages: the cause of a failed write as the call gave it, at the
    // time of the failure; the option named once; no control byte quoted.
    {"csv_write_fails_midway",
     kUser + kLong,
     "trap '' XFSZ; ulimit -f 2; {gmc} long.y4m /dev/null --csv r.csv --no-log -q",
     1,
     "gmc: cannot write r.csv: File too large\n",
     {}},
    {"raw_size_named_once",
     kUser,
     "{gmc} in.y4m o.y4m --raw 0x0 --input-format raw",
     2,
     "gmc: --raw 0x0: frames of 0 x 0 samples are empty\n",
     {}},
    {"carriage_return_in_a_y4m_header",
     kUser + "printf 'YUV4MPEG2 W64 H48 F25:1 C420\\r\\nFRAME\\n' > cr.y4m",
     "{gmc} cr.y4m o.y4m",
     1,
     "the header holds the control byte 0x0d (a carriage return) at column 29\n",
     {}},
    // One lock for every named output, taken before anything is created.
    {"second_run_on_the_csv",
     kUser + kLong,
     WhileAnotherRuns("long.y4m a.y4m --csv r.csv --no-log", "in.y4m b.y4m --csv r.csv --log other.txt"),
     1,
     "gmc: output 'r.csv' is in use by another run",
     {}},
    {"second_run_on_the_video",
     kUser + kLong,
     WhileAnotherRuns("long.y4m out.y4m --no-log", "in.y4m out.y4m --log other.txt"),
     1,
     "gmc: output 'out.y4m' is in use by another run",
     {}},
    {"second_run_on_the_log",
     kUser + kLong,
     WhileAnotherRuns("long.y4m a.y4m", "in.y4m b.y4m"),
     1,
     "gmc: output 'mae_Bin.txt' is in use by another run",
     {}},
    {"second_run_on_the_report",
     kUser + kLong,
     WhileAnotherRuns("long.y4m a.y4m --no-log --report rep", "in.y4m b.y4m --no-log --report rep/"),
     1,
     "gmc: output 'rep/' is in use by another run",
     {}},
    // A character device as OUTPUT is no video output; other special files
    // are refused.
    {"dev_null_discards_the_video",
     kUser,
     "{gmc} in.y4m /dev/null --csv r.csv -q && ! test -e /dev/null.des",
     0,
     "",
     {"r.csv", "r.csv~", "mae_Bin.txt"}},
    {"fifo_as_pair_output",
     kUser + "mkfifo fifo",
     "{gmc} in.y4m fifo",
     2,
     "output 'fifo' is neither a regular file, a folder nor a character device",
     {}},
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
