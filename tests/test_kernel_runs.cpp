// Whole runs under every kernel mode and thread count: plain kernels on one
// thread, fast kernels on one, two and eight threads and without their AVX2
// paths, the compensator with and without the estimator's warp. Every console line, mask byte, block count,
// model, MAE and compensated byte must agree. Also through the gmc binary
// with GMC_KERNELS and GMC_THREADS, and the reuse of the previous frame's
// pyramid when the pairs do not follow each other.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "BinGlobalMotionEstimator.h"
#include "BinImage.h"
#include "CliSupport.h"
#include "GlobalMotionCompensator.h"
#include "Kernels.h"
#include "MotionModel.h"
#include "estimator_test_util.h"
#include "ref/estimator_reference.h"

using lumen::COMP_Y;
using lumen::YUVImage;

namespace {

// One synthetic sequence. The pan, zoom and rot values are the motion from each frame to the next,
// so they add up along the sequence, and a case with n frames yields n - 1 pairs. MakeFrames turns
// the case into luma planes, RunPairs feeds those planes to a new estimator and compensator under
// one kernel setting and fills a Record, and ExpectSame holds that Record against the one from
// plain kernels on one thread.
struct RunCase {
    const char* name;
    int w, h;
    double panX, panY, zoom, rot;
    bool object;
    int frames;
};

// GoogleTest finds this overload by argument-dependent lookup when it prints the parameter;
// without it a failure would show the struct as raw bytes.
void PrintTo(const RunCase& c, std::ostream* os) {
    *os << c.name;
}

// What the compensator needs to take over the estimator's last warp.
GlobalMotionCompensator::WarpReuse ReuseOf(const BinGlobalMotionEstimator::WarpRecord& w) {
    GlobalMotionCompensator::WarpReuse reuse;
    reuse.luma = w.luma;
    reuse.source = w.source;
    reuse.width = w.width;
    reuse.height = w.height;
    // The model goes over bit for bit, because the compensator accepts a warp only for an
    // identical model; a value that was rounded or recomputed on the way would turn the reuse
    // down.
    std::memcpy(reuse.model, w.model, sizeof reuse.model);
    return reuse;
}

// What one run produced, pair by pair.
struct Record {
    std::string console;
    std::vector<std::vector<unsigned char>> masks, compensated;
    std::vector<int> counts;
    std::vector<std::vector<double>> models;
    std::vector<double> maes;
    // Number of pairs whose warp was taken over. ExpectSame leaves it out, since it differs
    // between runs with and without reuse even when all results agree.
    int reused = 0;
};

// Renders the view through an affine map that starts as a plain offset of (w, h) into a texture of
// three times the frame's sides. The first frame therefore shows the middle ninth, with a whole
// frame of texture around it for the motion to move into: pan_object drifts 8 * 2 = 16 columns,
// far less than the 176 available.
std::vector<std::vector<unsigned char>> MakeFrames(const RunCase& c) {
    const esttest::Texture tex = esttest::MakeTexture(3 * c.w, 3 * c.h, 23, 2);
    const esttest::Texture obj = esttest::MakeTexture(48, 48, 5, 1);
    esttest::Affine g{{static_cast<double>(c.w), 1, 0, static_cast<double>(c.h), 0, 1}};
    YUVImage img(lumen::YUV420, c.w, c.h);
    std::vector<std::vector<unsigned char>> frames;
    for (int i = 0; i < c.frames; i++) {
        // The motion is composed onto the running map, not built anew, so frame i has moved i
        // times; frame 0 keeps the starting view.
        if (i > 0) g = esttest::Compose(g, esttest::CentredMotion(c.w, c.h, c.panX, c.panY, c.zoom, c.rot));
        esttest::Render(tex, g, img);
        // The 32 x 32 square moves 4 columns to the right per frame whatever the global motion is,
        // which gives the estimator content that contradicts its model. The loop conditions cut
        // the square off at the right and bottom borders.
        if (c.object)
            for (int y = 0; y < 32 && 20 + y < c.h; y++)
                for (int x = 0; x < 32 && 10 + 4 * i + x < c.w; x++)
                    img.Y(10 + 4 * i + x, 20 + y) = static_cast<unsigned char>(obj.At(x, y));
        const unsigned char* p = img.GetArray(COMP_Y);
        // The samples are copied here because img is drawn over for the next frame. One pointer
        // range is enough, as the luma rows follow each other without padding.
        frames.emplace_back(p, p + static_cast<size_t>(c.w) * c.h);
    }
    return frames;
}

// Runs all pairs of the sequence with one estimator, so state kept from pair to pair is part of
// what is compared. Mode and thread count are set at the start and put back to Fast and 0 at the
// end; a return added in between would leave them changed for later tests.
Record RunPairs(const RunCase& c, const std::vector<std::vector<unsigned char>>& frames, kernels::Mode mode,
                int threads, bool reuseWarp) {
    kernels::SetMode(mode);
    kernels::SetThreads(threads);
    lumen::VidsFile file;
    esttest::Describe(file, c.w, c.h);
    YUVImage cur(lumen::YUV420, c.w, c.h), prev(lumen::YUV420, c.w, c.h), comp(lumen::YUV420, c.w, c.h);
    BinImage mask(c.w, c.h, 0, 255);
    // The same mask object is handed to each estimate, so it has to begin with the same content in
    // every run.
    mask.ClearRawData(0);
    BinGlobalMotionEstimator est(3, 0.1, 0.005, 0.1, file);
    // The estimator's text goes to a temporary file of this run, which keeps it apart from
    // GoogleTest's own output.
    std::FILE* console = std::tmpfile();
    est.SetConsole(console);
    MotionModel model;
    GlobalMotionCompensator compensator(model);
    Record r;
    int err = 0;
    const size_t bytes = static_cast<size_t>(c.w) * c.h;
    // Pair i has frame i as current and frame i - 1 as previous, so the previous frame always
    // repeats the bytes that were current one pair earlier.
    for (int i = 1; i < c.frames; i++) {
        std::memcpy(cur.GetArray(COMP_Y), frames[i].data(), bytes);
        std::memcpy(prev.GetArray(COMP_Y), frames[i - 1].data(), bytes);
        if (i == 1)
            est.EstimateFirst(cur, prev, mask, &err);
        else
            est.Estimate(cur, prev, mask, &err);
        model = est.GetModel();
        // The compensator gets the model of this pair before it is called; without this it would
        // not be told of the new estimate.
        compensator.SetModel(model);
        double mae;
        if (reuseWarp) {
            // The record has to be read after this pair's estimate, since it describes the
            // estimator's last warp.
            mae = compensator.CompensateWithMAE(prev, cur, comp, 100, ReuseOf(est.LastWarp()));
            r.reused += compensator.LastReused();
        } else {
            mae = compensator.CompensateWithMAE(prev, cur, comp, 100);
        }
        const unsigned char* m = mask.GetArray(COMP_Y);
        r.masks.emplace_back(m, m + bytes);
        r.compensated.emplace_back(comp.GetArray(COMP_Y), comp.GetArray(COMP_Y) + bytes);
        r.counts.push_back(err);
        r.models.push_back(est.GetModel().getParameterVector());
        r.maes.push_back(mae);
    }
    // A stream open for update must be repositioned between writing and reading, so the rewind is
    // needed for more than going back to the start.
    std::rewind(console);
    // ch is an int so that EOF stays distinct from the byte 0xFF.
    for (int ch; (ch = std::fgetc(console)) != EOF;) r.console += static_cast<char>(ch);
    std::fclose(console);
    kernels::SetMode(kernels::Mode::Fast);
    kernels::SetThreads(0);
    return r;
}

void ExpectSame(const Record& a, const Record& b) {
    EXPECT_EQ(a.console, b.console);
    EXPECT_EQ(a.counts, b.counts);
    EXPECT_EQ(a.models, b.models);
    // The pairs fill maes, masks and compensated together, so this one size check covers the
    // indexing in both loops below; it is fatal because they would otherwise run past the shorter
    // record.
    ASSERT_EQ(a.maes.size(), b.maes.size());
    // The bytes are compared, not the values: == would let 0.0 pass for -0.0 and would reject two
    // identical NaNs.
    for (size_t i = 0; i < a.maes.size(); i++)
        EXPECT_EQ(std::memcmp(&a.maes[i], &b.maes[i], sizeof(double)), 0) << "pair " << i + 1;
    for (size_t i = 0; i < a.masks.size(); i++) {
        EXPECT_EQ(a.masks[i], b.masks[i]) << "mask of pair " << i + 1;
        EXPECT_EQ(a.compensated[i], b.compensated[i]) << "compensated frame of pair " << i + 1;
    }
}

class KernelModeRuns : public testing::TestWithParam<RunCase> {};

TEST_P(KernelModeRuns, EveryModeAndThreadCountGivesTheSameRun) {
    const RunCase& c = GetParam();
    const std::vector<std::vector<unsigned char>> frames = MakeFrames(c);
    const Record plain = RunPairs(c, frames, kernels::Mode::Plain, 1, false);
    // Without any console text the later comparisons of it would hold for two empty strings and
    // prove nothing.
    ASSERT_FALSE(plain.console.empty());
    for (int threads : {1, 2, 8}) {
        SCOPED_TRACE(testing::Message() << "fast, " << threads << " threads");
        ExpectSame(RunPairs(c, frames, kernels::Mode::Fast, threads, false), plain);
    }
    // The instruction sets are ordered, so a set above the machine's own is skipped. The limit is
    // lifted again before the comparison, which keeps it from reaching the runs that follow.
    for (kernels::Isa isa : {kernels::Isa::Avx2, kernels::Isa::Scalar}) {
        if (isa > kernels::MachineIsa()) continue;
        SCOPED_TRACE(isa == kernels::Isa::Avx2 ? "fast, AVX2 paths" : "fast, scalar paths");
        kernels::SetIsaLimit(isa);
        const Record narrower = RunPairs(c, frames, kernels::Mode::Fast, 2, false);
        kernels::SetIsaLimit(kernels::Isa::Avx512);
        ExpectSame(narrower, plain);
    }
    SCOPED_TRACE("fast, the estimator's warp reused");
    const Record reused = RunPairs(c, frames, kernels::Mode::Fast, 8, true);
    ExpectSame(reused, plain);
    // Every accepted estimate is the applied model, so its warp is taken.
    EXPECT_GT(reused.reused, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, KernelModeRuns,
    testing::Values(RunCase{"pan_object", 176, 144, 2.0, -1.0, 1, 0, true, 9},
                    RunCase{"zoom_rotate_odd", 97, 75, 0.4, 0.3, 1.01, 0.008, false, 8},
                    RunCase{"smallest", 8, 8, 0.5, 0.25, 1, 0, false, 5},
                    RunCase{"wide_object", 203, 61, -1.5, 0.5, 0.995, -0.004, true, 8},
                    // Levels large enough for the threaded normal-equation walk.
                    RunCase{"threaded_walk", 360, 288, 1.5, -0.5, 1.004, 0.002, true, 5}),
    [](const testing::TestParamInfo<RunCase>& info) { return std::string(info.param.name); });

// The compensator takes a given warp only when model and frame are bit for
// bit those it was made with; otherwise it warps itself, with the same result.
TEST(WarpReuse, IsTakenOnlyForTheSameModelAndFrame) {
    // Three frames are rendered, but only frames 0 and 1 are used, as previous and current.
    const RunCase c{"reuse", 64, 48, 1.0, 0.5, 1, 0, false, 3};
    const std::vector<std::vector<unsigned char>> frames = MakeFrames(c);
    lumen::VidsFile file;
    esttest::Describe(file, c.w, c.h);
    YUVImage cur(lumen::YUV420, c.w, c.h), prev(lumen::YUV420, c.w, c.h), comp(lumen::YUV420, c.w, c.h),
        fresh(lumen::YUV420, c.w, c.h);
    std::memcpy(cur.GetArray(COMP_Y), frames[1].data(), frames[1].size());
    std::memcpy(prev.GetArray(COMP_Y), frames[0].data(), frames[0].size());
    BinImage mask(c.w, c.h, 0, 255);
    mask.ClearRawData(0);
    BinGlobalMotionEstimator est(3, 0.1, 0.005, 0.1, file);
    est.SetConsole(nullptr);
    // A null luma is how the record says that no warp has been made yet.
    EXPECT_EQ(est.LastWarp().luma, nullptr);
    int err = 0;
    est.EstimateFirst(cur, prev, mask, &err);
    const BinGlobalMotionEstimator::WarpRecord w = est.LastWarp();
    ASSERT_NE(w.luma, nullptr);
    MotionModel model = est.GetModel();
    GlobalMotionCompensator compensator(model);
    const GlobalMotionCompensator::WarpReuse reuse = ReuseOf(w);
    // The compensator's own warp goes into fresh and the reused one into comp, so both the error
    // and the image can be compared afterwards.
    const double expected = compensator.CompensateWithMAE(prev, cur, fresh, 100);
    const double taken = compensator.CompensateWithMAE(prev, cur, comp, 100, reuse);
    EXPECT_TRUE(compensator.LastReused());
    EXPECT_EQ(taken, expected);
    EXPECT_TRUE(esttest::SameLumaBytes(comp, fresh));

    GlobalMotionCompensator::WarpReuse otherModel = reuse;
    // One representable step is the smallest change a0 can undergo, so a comparison with any
    // tolerance would still take the warp and fail here.
    otherModel.model[0] = std::nextafter(otherModel.model[0], 1e9);
    compensator.CompensateWithMAE(prev, cur, comp, 100, otherModel);
    EXPECT_FALSE(compensator.LastReused());

    // The lowest bit of one sample changes while prev remains the same object, so a check of the
    // frame's address alone would not notice it.
    prev.Y(5, 5) = static_cast<unsigned char>(prev.Y(5, 5) ^ 1);  // another frame
    compensator.CompensateWithMAE(prev, cur, comp, 100, reuse);
    EXPECT_FALSE(compensator.LastReused());
}

// Pairs out of order and a previous frame one byte away from the last
// current one: the kept pyramid may serve only the very same bytes.
TEST(PyramidReuse, ServesOnlyTheLastCurrentFrame) {
    const RunCase c{"order", 96, 80, 1.5, -0.5, 1, 0, true, 8};
    std::vector<std::vector<unsigned char>> frames = MakeFrames(c);
    // Frame 3 with one byte changed, given as the previous frame right after
    // frame 3 was the current one (the last pair).
    std::vector<unsigned char> touched = frames[3];
    // Column 50 of row 40. The literal 96 is the case's width and has to change with it.
    touched[96 * 40 + 50] ^= 0x40;
    // Each entry is {current, previous}. In {2, 1} the previous frame was current one pair before,
    // so a kept pyramid fits; in {5, 4}, right after {3, 2}, it does not. Both {4, 3} entries take
    // the touched frame, and the final one follows {3, 2}, where a single byte separates it from
    // the last current frame.
    const int order[][2] = {{1, 0}, {2, 1}, {3, 2}, {5, 4}, {4, 3}, {6, 5}, {7, 6}, {3, 2}, {4, 3}};
    lumen::VidsFile file;
    esttest::Describe(file, c.w, c.h);
    YUVImage cur(lumen::YUV420, c.w, c.h), prev(lumen::YUV420, c.w, c.h);
    BinImage mask(c.w, c.h, 0, 255);
    mask.ClearRawData(0);
    BinGlobalMotionEstimator est(3, 0.1, 0.005, 0.1, file);
    // The reference estimator gets the same parameters and the same pairs in the same order, so
    // its own state moves on in step with the tested one.
    ref::Estimator plain(3, 0.1, 0.005, 0.1);
    ref::Plane plainMask(c.w, c.h);
    int err = 0, plainErr = 0;
    bool first = true;
    for (const auto& pair : order) {
        SCOPED_TRACE(testing::Message() << "pair " << pair[0] << "," << pair[1]);
        const std::vector<unsigned char>& p =
            (pair[1] == 3 && pair[0] == 4 && !first) ? touched : frames[pair[1]];
        std::memcpy(cur.GetArray(COMP_Y), frames[pair[0]].data(), frames[pair[0]].size());
        std::memcpy(prev.GetArray(COMP_Y), p.data(), p.size());
        ref::Plane pc(c.w, c.h), pp(c.w, c.h);
        pc.s = frames[pair[0]];
        pp.s = p;
        plain.out.clear();
        // No console is set on est in this test, so its text is taken from standard output. The
        // reference collects its text in out, which is cleared for each pair to match.
        testing::internal::CaptureStdout();
        if (first) {
            est.EstimateFirst(cur, prev, mask, &err);
            plain.EstimateFirst(pc, pp, plainMask, &plainErr);
        } else {
            est.Estimate(cur, prev, mask, &err);
            plain.Estimate(pc, pp, plainMask, &plainErr);
        }
        first = false;
        ASSERT_EQ(testing::internal::GetCapturedStdout(), plain.out);
        ASSERT_EQ(err, plainErr);
        ASSERT_EQ(std::vector<unsigned char>(mask.GetArray(COMP_Y), mask.GetArray(COMP_Y) + c.w * c.h),
                  plainMask.s);
        ASSERT_EQ(est.GetModel().getParameterVector(), plain.model);
    }
}

// The same bytes from the gmc binary, whatever GMC_KERNELS and GMC_THREADS say.
struct BinaryCase {
    const char* name;
    const char* synthArgs;
};

void PrintTo(const BinaryCase& c, std::ostream* os) {
    *os << c.name;
}

class KernelModeBinary : public testing::TestWithParam<BinaryCase> {};

// Drops the lines containing " time ", whose figures vary from run to run. Each kept line ends in
// a newline, even a last one that had none.
std::string WithoutTimings(const std::string& console) {
    std::string kept;
    size_t pos = 0;
    while (pos < console.size()) {
        size_t end = console.find('\n', pos);
        if (end == std::string::npos) end = console.size();
        const std::string line = console.substr(pos, end - pos);
        // When the last line has no newline, end is the string's size and pos goes one past it,
        // which ends the loop.
        pos = end + 1;
        if (line.find(" time ") == std::string::npos) kept += line + "\n";
    }
    return kept;
}

TEST_P(KernelModeBinary, OutputDoesNotDependOnTheKernelSettings) {
    const std::string dir = cli::ScratchDir("kernel-modes");
    ASSERT_FALSE(dir.empty());
    ASSERT_EQ(cli::Run(dir, cli::Tool("gmc-synth") + " " + GetParam().synthArgs + " seq").status, 0);
    // The first setting gives the reference output. The last one leaves GMC_KERNELS out, so the
    // binary's default mode is covered too.
    const char* settings[] = {"GMC_KERNELS=plain GMC_THREADS=1", "GMC_KERNELS=fast GMC_THREADS=1",
                              "GMC_KERNELS=fast GMC_THREADS=2", "GMC_THREADS=8"};
    std::string firstConsole, firstLog, firstPic;
    for (size_t k = 0; k < sizeof settings / sizeof settings[0]; k++) {
        const char* setting = settings[k];
        SCOPED_TRACE(setting);
        const std::string sub = dir + "/run" + std::to_string(k);
        // Each run has its own directory, because the log and the picture have the same names
        // every time and would overwrite the earlier ones.
        ASSERT_EQ(cli::Run(dir, "mkdir " + cli::Quote(sub)).status, 0);
        const cli::Result r = cli::Run(sub, std::string("env ") + setting + " " + cli::Gmc() + " ../seq out");
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string console = WithoutTimings(r.out), log = cli::Slurp(sub + "/mae_Bin.txt"),
                          pic = cli::Slurp(sub + "/out.pic");
        // A run that wrote no picture must not pass by comparing empty with empty.
        ASSERT_FALSE(pic.empty());
        if (firstConsole.empty()) {
            firstConsole = console;
            firstLog = log;
            firstPic = pic;
            continue;
        }
        EXPECT_EQ(console, firstConsole);
        EXPECT_EQ(log, firstLog);
        // A plain == keeps a mismatch from printing the whole binary picture, as EXPECT_EQ would.
        EXPECT_TRUE(pic == firstPic);
    }
    cli::RemoveTree(dir);
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, KernelModeBinary,
    testing::Values(BinaryCase{"panzoom_object_422",
                               "--size 176x144 --frames 8 --motion panzoom --objects 1 --format 422"},
                    BinaryCase{"rotate_odd_400", "--size 97x75 --frames 7 --motion rotate --format 400"},
                    BinaryCase{"shake_two_objects",
                               "--size 160x120 --frames 8 --motion shake --objects 2 --seed 4"}),
    [](const testing::TestParamInfo<BinaryCase>& info) { return std::string(info.param.name); });

}  // namespace
