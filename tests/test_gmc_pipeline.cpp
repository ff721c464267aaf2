// With threads, the next frame's pyramid is built while a pair is estimated
// and every pair's outputs are written while the next pair is estimated.
// None of it may show: every output byte, console line, message, exit
// status and file left behind is that of a run on one thread, also when a
// write fails midway or the run is stopped.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BinImage.h"
#include "CliSupport.h"
#include "FrameIO.h"
#include "SequenceEngine.h"
#include "WriteBehind.h"
#include "estimator_test_util.h"

using lumen::COMP_Y;
using lumen::YUVImage;

namespace {

void Synth(const std::string& dir, const std::string& args, const std::string& name) {
    const cli::Result r = cli::Run(dir, cli::Tool("gmc-synth") + " " + args + " " + name);
    ASSERT_EQ(r.status, 0) << r.err;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// CSV lines without the two timing columns at the end (or before "reason").
std::string CsvWithoutTimings(const std::string& csv, bool reason) {
    std::string kept;
    for (const std::string& line : Lines(csv)) {
        std::vector<std::string> cells;
        std::stringstream in(line);
        for (std::string cell; std::getline(in, cell, ',');) cells.push_back(cell);
        const size_t first = cells.size() - (reason ? 3 : 2);
        for (size_t k = 0; k < cells.size(); ++k)
            if (k < first || k >= first + 2) kept += cells[k] + ",";
        kept += "\n";
    }
    return kept;
}

// JSON text without the lines of the timing fields.
std::string JsonWithoutTimings(const std::string& json) {
    std::string kept;
    for (const std::string& line : Lines(json))
        if (line.find("\"est_ms\"") == std::string::npos && line.find("\"comp_ms\"") == std::string::npos)
            kept += line + "\n";
    return kept;
}

// The decoded frames of a video file (whose container bytes hold a random
// identifier), or of any input gmc reads; "error: ..." when it cannot.
std::string DecodedFrames(const std::string& path) {
    std::string why;
    std::unique_ptr<video::FrameReader> reader = video::OpenReader(path, video::ReaderOptions(), &why);
    if (!reader) return "error: " + why;
    const video::StreamInfo& info = reader->Info();
    YUVImage frame(info.format, info.width, info.height);
    std::string bytes;
    for (;;) {
        const video::FrameReader::Status s = reader->Next(frame);
        if (s == video::FrameReader::kError) return "error: " + reader->Error();
        if (s == video::FrameReader::kEnd) return bytes;
        for (lumen::CompType c : {lumen::COMP_Y, lumen::COMP_U, lumen::COMP_V}) {
            if (frame.Width(c) < 1 || frame.Height(c) < 1 || frame.GetArray(c) == nullptr) continue;
            bytes.append(reinterpret_cast<const char*>(frame.GetArray(c)),
                         static_cast<size_t>(frame.Width(c)) * frame.Height(c));
        }
    }
}

// Everything a run showed and left in its folder, timings taken out.
struct Outcome {
    int status = -1;
    std::string out, err;
    std::map<std::string, std::string> files;
};

void PrintTo(const Outcome& o, std::ostream* os) {
    *os << "status " << o.status << "\nstdout:\n" << o.out << "stderr:\n" << o.err << "files:";
    for (const auto& f : o.files) *os << " " << f.first << " (" << f.second.size() << " bytes)";
}

bool operator==(const Outcome& a, const Outcome& b) {
    return a.status == b.status && a.out == b.out && a.err == b.err && a.files == b.files;
}

bool EndsWith(const std::string& s, const std::string& end) {
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// Runs `command` in a fresh copy of `source`'s files under `dir`/`tag`.
Outcome RunIn(const std::string& dir, const std::string& tag, const std::string& command, bool reason) {
    const std::string sub = dir + "/" + tag;
    EXPECT_EQ(cli::Run(dir, "mkdir " + cli::Quote(tag) + " && cp -p src/* " + cli::Quote(tag)).status, 0);
    const cli::Result r = cli::Run(sub, command);
    Outcome o;
    o.status = r.status;
    o.out = cli::WithoutTimingLines(r.out);
    o.err = cli::WithoutTimingLines(r.err);
    for (const std::string& name : cli::Listing(sub)) {
        const std::string path = sub + "/" + name;
        if (EndsWith(name, ".csv") && name.find("_truth") == std::string::npos)
            o.files[name] = CsvWithoutTimings(cli::Slurp(path), reason);
        else if (EndsWith(name, ".json"))
            o.files[name] = JsonWithoutTimings(cli::Slurp(path));
        else if (EndsWith(name, ".mkv"))
            o.files[name] = DecodedFrames(path);
        else
            o.files[name] = cli::Slurp(path);
    }
    // Results on standard output.
    if (o.out.rfind("pair,", 0) == 0) o.out = CsvWithoutTimings(o.out, reason);
    return o;
}

struct ThreadCase {
    const char* name;
    const char* synthArgs;  // of the input
    const char* input;
    const char* command;  // a shell command line; GMC runs gmc
    int status;           // of the run on one thread
    const char* message;  // on its standard error ("" for none)
};

void PrintTo(const ThreadCase& c, std::ostream* os) {
    *os << c.name;
}

std::string WithGmc(const std::string& command, int threads) {
    std::string line = command;
    const std::string gmc = "GMC_THREADS=" + std::to_string(threads) + " " + cli::Gmc();
    for (size_t at = 0; (at = line.find("GMC", at)) != std::string::npos; at += gmc.size())
        line.replace(at, 3, gmc);
    return line;
}

class ThreadedRun : public testing::TestWithParam<ThreadCase> {};

// One run per thread count from the same files: the same everything.
TEST_P(ThreadedRun, MatchesTheRunOnOneThread) {
    const ThreadCase& c = GetParam();
    const std::string dir = cli::ScratchDir(std::string("pipeline-") + c.name);
    ASSERT_FALSE(dir.empty());
    ASSERT_EQ(cli::Run(dir, "mkdir src").status, 0);
    Synth(dir + "/src", c.synthArgs, c.input);
    const bool reason = std::strstr(c.command, "--robust") != nullptr;
    const Outcome one = RunIn(dir, "threads1", WithGmc(c.command, 1), reason);
    ASSERT_EQ(one.status, c.status) << one.err;
    ASSERT_NE(one.err.find(c.message), std::string::npos) << one.err;
    for (int threads : {2, 8}) {
        SCOPED_TRACE(testing::Message() << threads << " threads");
        EXPECT_EQ(RunIn(dir, "threads" + std::to_string(threads), WithGmc(c.command, threads), reason), one);
    }
    cli::RemoveTree(dir);
}

const char* const kPanZoom = "--size 176x144 --frames 9 --motion panzoom --objects 1 --seed 3";
const char* const kLong = "--size 176x144 --frames 40 --motion panzoom --objects 1 --seed 3";
// A file may not grow beyond 150 KiB; the limit's signal is ignored, so
// that the write fails instead.
#define SMALL_FILES "trap '' XFSZ; ulimit -f 300; "

INSTANTIATE_TEST_SUITE_P(
    Runs, ThreadedRun,
    testing::Values(
        ThreadCase{"pair_with_csv_and_json", kPanZoom, "in", "GMC in out --csv pairs.csv --json run.json", 0,
                   ""},
        ThreadCase{"y4m_to_mkv_in_colour", "--size 160x120 --frames 8 --motion shake --objects 2 --seed 4",
                   "in.y4m", "GMC in.y4m out.mkv --color --csv pairs.csv", 0, ""},
        ThreadCase{"robust_part_of_a_422_pair",
                   "--size 97x75 --frames 10 --motion rotate --format 422 --seed 6", "in",
                   "GMC in out --robust --color --start 2 --frames 6 --json run.json", 0, ""},
        ThreadCase{"results_on_standard_output", kPanZoom, "in", "GMC in out.y4m --csv -", 0, ""},
        ThreadCase{"frames_on_standard_output", kPanZoom, "in.y4m", "GMC in.y4m - --json run.json", 0, ""},
        ThreadCase{"read_from_a_pipe", kPanZoom, "in.y4m", "cat in.y4m | GMC - out.y4m --csv pairs.csv", 0,
                   ""},
        ThreadCase{"quiet", kPanZoom, "in", "GMC in out --quiet --csv pairs.csv", 0, ""},
        // The spool of a pair made from a stream reaches the limit at frame
        // 6; a .y4m output finds it when it closes.
        ThreadCase{"write_fails_midway", kLong, "in.y4m",
                   SMALL_FILES "GMC in.y4m out --csv pairs.csv --json r.json", 1,
                   "gmc: cannot write frame 6 of output sequence 'out'"},
        ThreadCase{"write_fails_on_the_first_frame", kLong, "in.y4m",
                   "trap '' XFSZ; ulimit -f 40; GMC in.y4m out", 1,
                   "gmc: cannot write frame 0 of output sequence 'out'"},
        ThreadCase{"write_fails_when_the_video_closes", kLong, "in",
                   SMALL_FILES "GMC in out.y4m --no-color --csv pairs.csv", 1,
                   "gmc: cannot close output sequence 'out.y4m'"},
        ThreadCase{"read_fails_midway", kPanZoom, "in.y4m",
                   "head -c 200000 in.y4m > cut.y4m && GMC cut.y4m out --csv pairs.csv", 1, "cut.y4m"}),
    [](const testing::TestParamInfo<ThreadCase>& info) { return std::string(info.param.name); });

// A run on a pair stopped at "processing frame: 3", acted on and let go on
// ($pid is gmc's): a failed write, a failed read and a stop signal leave
// the user's files as they were, and the console shows what one thread
// would have shown up to the failure, nothing of a later pair.
struct StopCase {
    const char* name;
    const char* before;  // shell commands before gmc starts
    const char* action;
    int status;
    const char* message;  // on standard error
};

void PrintTo(const StopCase& c, std::ostream* os) {
    *os << c.name;
}

const char* const kStopLine = "processing frame: 3......";

// The script keeps gmc's console after kStopLine in run.out, its standard
// error in run.err and its status in run.status.
std::string StoppedRun(int threads, const std::string& before, const std::string& action) {
    return before + "set -m; mkfifo run.pipe; GMC_THREADS=" + std::to_string(threads) + " " + cli::Gmc() +
           " in out >run.pipe 2>run.err & pid=$!; exec 3<run.pipe; "
           "while IFS= read -r line <&3; do case \"$line\" in \"" +
           kStopLine + "\") break;; esac; done; kill -STOP $pid; " + action +
           "; kill -CONT $pid; cat <&3 > run.out; wait $pid; echo $? > run.status; rm run.pipe";
}

// The files of `dir` but the input and the script's, with a hash of each.
std::map<std::string, size_t> FilesOf(const std::string& dir) {
    std::map<std::string, size_t> files;
    for (const std::string& name : cli::Listing(dir))
        if (name.rfind("in", 0) != 0 && name.rfind("run.", 0) != 0)
            files[name] = std::hash<std::string>()(cli::Slurp(dir + "/" + name));
    return files;
}

// The part of `full` (a whole run's console) that a run
// failing with `message` prints: up to the failed pair's results for a
// write ("cannot write frame K"), up to the frame line of the pair whose
// read failed ("cannot read frames K-1 and K"), any prefix for a signal.
bool ConsoleFitsTheFailure(const std::string& full, const std::string& shown, const std::string& message) {
    if (full.compare(0, shown.size(), shown) != 0) return false;
    long long k = -1;
    std::string end;
    if (std::sscanf(message.c_str(), "gmc: cannot write frame %lld", &k) == 1) {
        // Pair K's lines up to its results ("MAE: " after the first pair).
        const std::string frameLine = "processing frame: " + std::to_string(k < 1 ? 1 : k) + "......\n";
        const size_t at = full.find(frameLine);
        if (at == std::string::npos) return false;
        return shown.size() == full.find("MAE: ", at);
    }
    if (std::sscanf(message.c_str(), "gmc: cannot read frames %*d and %lld", &k) == 1) {
        const std::string frameLine = "processing frame: " + std::to_string(k) + "......\n";
        const size_t at = full.find(frameLine);
        return at != std::string::npos && shown.size() == at + frameLine.size();
    }
    return message.empty();
}

class StoppedThreadedRun : public testing::TestWithParam<StopCase> {};

TEST_P(StoppedThreadedRun, EndsAsOnOneThread) {
    const StopCase& c = GetParam();
    const std::string dir = cli::ScratchDir(std::string("pipeline-stop-") + c.name);
    ASSERT_FALSE(dir.empty());
    ASSERT_EQ(cli::Run(dir, "mkdir full").status, 0);
    Synth(dir + "/full", "--size 176x144 --frames 200 --motion pan --seed 2", "in");
    const cli::Result full = cli::Run(dir + "/full", "GMC_THREADS=1 " + cli::Gmc() + " in out");
    ASSERT_EQ(full.status, 0) << full.err;
    const std::string fullConsole = cli::WithoutTimingLines(full.out);
    const size_t stop = fullConsole.find(std::string(kStopLine) + "\n");
    ASSERT_NE(stop, std::string::npos);
    const std::string untilStop = fullConsole.substr(0, stop + std::strlen(kStopLine) + 1);
    for (int threads : {1, 8}) {
        SCOPED_TRACE(testing::Message() << threads << " threads");
        const std::string sub = dir + "/threads" + std::to_string(threads);
        // The user's previous output pair and log.
        ASSERT_EQ(
            cli::Run(dir, "mkdir " + cli::Quote(sub) + " && cp full/in.des full/in.pic " + cli::Quote(sub))
                .status,
            0);
        Synth(sub, "--size 16x16 --frames 2 --seed 10", "out");
        ASSERT_EQ(cli::Run(sub, "echo previous log > mae_Bin.txt").status, 0);
        const std::map<std::string, size_t> before = FilesOf(sub);
        cli::Run(sub, "ulimit -t 60; bash -c " + cli::Quote(StoppedRun(threads, c.before, c.action)));
        const std::string err = cli::Slurp(sub + "/run.err");
        EXPECT_EQ(std::atoi(cli::Slurp(sub + "/run.status").c_str()), c.status) << err;
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_EQ(FilesOf(sub), before) << "the user's files as they were, nothing new";
        const std::string shown = untilStop + cli::WithoutTimingLines(cli::Slurp(sub + "/run.out"));
        std::string failure;
        const size_t at = err.find(c.message);
        if (*c.message != '\0' && at != std::string::npos) failure = err.substr(at, err.find('\n', at) - at);
        EXPECT_TRUE(ConsoleFitsTheFailure(fullConsole, shown, failure))
            << "after the stop the console showed:\n"
            << shown.substr(untilStop.size()) << "and standard error:\n"
            << err;
    }
    cli::RemoveTree(dir);
}

INSTANTIATE_TEST_SUITE_P(
    Stops, StoppedThreadedRun,
    testing::Values(StopCase{"write_fails", "trap '' XFSZ; ", "prlimit --pid $pid --fsize=4096", 1,
                             "gmc: cannot write frame"},
                    StopCase{"read_fails", "", ": > in.pic", 1, "gmc: cannot read frames"},
                    StopCase{"interrupted", "", "kill -INT $pid", 130, ""},
                    StopCase{"terminated", "", "kill -TERM $pid", 143, ""}),
    [](const testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

// A pyramid offered to the engine stands in for the one it would build only
// when it is of exactly the next frame: one of other bytes, of the frame
// before or of another level count changes nothing of the run.
enum class Offer { kNone, kExact, kRecycled, kOneByteChanged, kFrameBefore, kFewerLevels };

struct OfferCase {
    const char* name;
    Offer offer;
};

void PrintTo(const OfferCase& c, std::ostream* os) {
    *os << c.name;
}

// What a run through the engine gave, pair by pair.
struct EngineRun {
    std::string console;
    std::vector<std::vector<double>> models;
    std::vector<int> blocks;
    std::vector<double> maes;
    std::vector<std::vector<unsigned char>> compensated;
};

EngineRun RunEngine(Offer offer) {
    const int w = 120, h = 96, frames = 7;
    const esttest::Texture texture = esttest::MakeTexture(3 * w, 3 * h, 11, 2);
    esttest::Affine g{{static_cast<double>(w), 1, 0, static_cast<double>(h), 0, 1}};
    lumen::VidsFile geometry;
    esttest::Describe(geometry, w, h);
    SequenceEngine engine(geometry, false);
    std::FILE* console = std::tmpfile();
    engine.SetConsole(console);
    YUVImage before(lumen::YUV420, w, h);
    EngineRun run;
    // Planes the engine hands back, which a recycled offer is built in.
    BinGlobalMotionEstimator::PrebuiltPyramid spare;
    for (int i = 0; i < frames; ++i) {
        if (i > 0) g = esttest::Compose(g, esttest::CentredMotion(w, h, 1.5, -0.75, 1.004, 0.002));
        YUVImage& frame = engine.NextFrame();
        esttest::Render(texture, g, frame);
        BinGlobalMotionEstimator::PrebuiltPyramid pyramid;
        if (offer == Offer::kExact) pyramid.Build(frame, engine.PyramidLevels());
        if (offer == Offer::kRecycled) {
            pyramid = std::move(spare);
            pyramid.Build(frame, engine.PyramidLevels());
        }
        if (offer == Offer::kFewerLevels) pyramid.Build(frame, engine.PyramidLevels() - 1);
        if (offer == Offer::kFrameBefore && i > 0) pyramid.Build(before, engine.PyramidLevels());
        if (offer == Offer::kOneByteChanged) {
            YUVImage touched(frame);
            touched.Y(w / 2, h / 2) ^= 0x20;
            pyramid.Build(touched, engine.PyramidLevels());
        }
        if (offer != Offer::kNone) spare = engine.OfferPyramid(std::move(pyramid));
        EXPECT_TRUE(spare.Empty());
        std::memcpy(before.GetArray(COMP_Y), frame.GetArray(COMP_Y), static_cast<size_t>(w) * h);
        PairResult r;
        if (!engine.Push(&r)) continue;
        run.models.emplace_back(r.applied, r.applied + 6);
        run.blocks.push_back(r.blocks);
        run.maes.push_back(r.mae);
        const unsigned char* c = engine.Compensated().GetArray(COMP_Y);
        run.compensated.emplace_back(c, c + static_cast<size_t>(w) * h);
    }
    std::rewind(console);
    for (int ch; (ch = std::fgetc(console)) != EOF;) run.console += static_cast<char>(ch);
    std::fclose(console);
    return run;
}

class PyramidOffer : public testing::TestWithParam<OfferCase> {};

TEST_P(PyramidOffer, GivesTheRunWithoutOffers) {
    static const EngineRun plain = RunEngine(Offer::kNone);
    ASSERT_FALSE(plain.console.empty());
    const EngineRun offered = RunEngine(GetParam().offer);
    EXPECT_EQ(offered.console, plain.console);
    EXPECT_EQ(offered.models, plain.models);
    EXPECT_EQ(offered.blocks, plain.blocks);
    EXPECT_EQ(offered.maes, plain.maes);
    EXPECT_TRUE(offered.compensated == plain.compensated);
}

INSTANTIATE_TEST_SUITE_P(Offers, PyramidOffer,
                         testing::Values(OfferCase{"exact", Offer::kExact},
                                         OfferCase{"recycled", Offer::kRecycled},
                                         OfferCase{"one_byte_changed", Offer::kOneByteChanged},
                                         OfferCase{"frame_before", Offer::kFrameBefore},
                                         OfferCase{"fewer_levels", Offer::kFewerLevels}),
                         [](const testing::TestParamInfo<OfferCase>& info) {
                             return std::string(info.param.name);
                         });

// While a fence lives, the handler a stop signal had before it (here one
// that stands for the rollback) never runs while another thread is between
// Enter and Leave, and the thread's writes go on after a handler that
// returns.
std::atomic<bool> g_inside{false};
std::atomic<int> g_handled{0}, g_handledInside{0};

void StandInForTheRollback(int) {
    if (g_inside.load()) g_handledInside.fetch_add(1);
    g_handled.fetch_add(1);
}

TEST(StopSignalFence, HandlerWaitsForTheWriteInProgress) {
    struct sigaction stand, saved;
    std::memset(&stand, 0, sizeof stand);
    stand.sa_handler = StandInForTheRollback;
    sigemptyset(&stand.sa_mask);
    ASSERT_EQ(sigaction(SIGHUP, &stand, &saved), 0);
    const int kSignals = 300;
    {
        StopSignalFence fence;
        std::atomic<bool> done{false};
        std::atomic<long> writes{0};
        // The writer takes no stop signal, as the writing thread does.
        sigset_t hup, old;
        sigemptyset(&hup);
        sigaddset(&hup, SIGHUP);
        pthread_sigmask(SIG_BLOCK, &hup, &old);
        std::thread writer([&] {
            while (!done.load()) {
                StopSignalFence::Enter();
                g_inside.store(true);
                for (int k = 0; k < 200; ++k) writes.fetch_add(1);
                g_inside.store(false);
                StopSignalFence::Leave();
            }
        });
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        for (int k = 0; k < kSignals; ++k) {
            const long before = writes.load();
            raise(SIGHUP);
            while (writes.load() == before) std::this_thread::yield();
        }
        done.store(true);
        writer.join();
    }
    sigaction(SIGHUP, &saved, nullptr);
    EXPECT_EQ(g_handled.load(), kSignals);
    EXPECT_EQ(g_handledInside.load(), 0) << "the stand-in ran while a write was in progress";
}

}  // namespace
