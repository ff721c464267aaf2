// gmc-stabilize end to end, on clips rendered from a procedural scene seen
// through a known camera: what the steadied video shows is the scene through
// the camera of each frame composed with the correction the run wrote.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "CliSupport.h"
#include "FrameIO.h"
#include "SyntheticScene.h"
#include "VideoSupport.h"
#include "YUVImage.h"

namespace {

using synth::Affine;

constexpr int kW = 192, kH = 144;
constexpr unsigned char kU = 100, kV = 160;  // flat chroma: an uncovered pixel would be 128

// Rotates about the frame centre, then shifts: x' = cx + tx + c(x - cx) - s(y - cy), with the
// constants gathered into the first and fourth coefficients. The centre therefore lands exactly at
// centre + (tx, ty) whatever the angle, which is what lets Centre() read a camera's path straight
// from its matrix.
Affine Similarity(double tx, double ty, double angle) {
    const double cx = (kW - 1) / 2.0, cy = (kH - 1) / 2.0;
    const double c = std::cos(angle), s = std::sin(angle);
    return {cx + tx - c * cx + s * cy, c, -s, cy + ty - s * cx - c * cy, s, c};
}

// A still (or panning) camera shaken by up to `shake` pixels, not accumulated.
std::vector<Affine> ShakenCamera(int frames, double shake, double pan, unsigned seed) {
    // Each frame draws its own offset from the pan line, so errors do not add up along the clip.
    // An angle of 0.003 rad moves the side edges, 95.5 pixels from the centre, by about 0.29
    // pixel.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-1, 1);
    std::vector<Affine> cameras;
    for (int k = 0; k < frames; ++k)
        cameras.push_back(Similarity(pan * k + shake * u(rng), shake * u(rng), 0.003 * u(rng)));
    return cameras;
}

// Luma is the scene seen through `camera`; chroma is constant so that the tests can tell input
// pixels from border pixels by value alone. `frame` must already be kW by kH, since the luma is
// rendered at that size into its plane.
void RenderFrame(const synth::Texture& scene, const Affine& camera, lumen::YUVImage* frame) {
    synth::RenderLuma(scene, {}, camera, 0, kW, kH, 0, nullptr, frame->GetArray(lumen::COMP_Y));
    std::memset(frame->GetArray(lumen::COMP_U), kU,
                static_cast<size_t>(frame->Width(lumen::COMP_U)) * frame->Height(lumen::COMP_U));
    std::memset(frame->GetArray(lumen::COMP_V), kV,
                static_cast<size_t>(frame->Width(lumen::COMP_V)) * frame->Height(lumen::COMP_V));
}

// Renders one frame for each camera and writes it to `name`, whose ending is how the tests choose
// the container. The scene seed 7 must stay the one used for the expected frames in
// StabilizeJitter, or the comparison would be between two different pictures.
bool WriteClip(const std::string& name, const std::vector<Affine>& cameras) {
    video::WriterOptions options;
    options.stream.width = kW;
    options.stream.height = kH;
    options.stream.format = lumen::YUV420;
    std::string why;
    std::unique_ptr<video::FrameWriter> writer = video::OpenWriter(name, options, &why);
    if (!writer) return false;
    const synth::Texture scene(7);
    lumen::YUVImage frame(lumen::YUV420, kW, kH);
    for (const Affine& c : cameras) {
        RenderFrame(scene, c, &frame);
        if (!writer->Write(frame)) return false;
    }
    // Successful writes are not enough: the clip counts as written only if closing it succeeds
    // too.
    return writer->Finish();
}

// Reads until the reader returns anything but a frame, so an error in mid-stream looks like the
// end and an unreadable file gives an empty list. Tests therefore check the number of frames
// before they look into them.
std::vector<std::unique_ptr<lumen::YUVImage>> ReadClip(const std::string& name) {
    std::vector<std::unique_ptr<lumen::YUVImage>> frames;
    std::string why;
    std::unique_ptr<video::FrameReader> reader = video::OpenReader(name, video::ReaderOptions(), &why);
    if (!reader) return frames;
    const video::StreamInfo& info = reader->Info();
    for (;;) {
        // The vector takes ownership of the image, so each pass needs a new one; the one made for
        // the failed last read is dropped.
        auto frame = std::make_unique<lumen::YUVImage>(info.format, info.width, info.height);
        if (reader->Next(*frame) != video::FrameReader::kFrame) break;
        frames.push_back(std::move(frame));
    }
    return frames;
}

// The corrections of the run's CSV, one a frame, and the crop.
std::vector<Affine> ReadCorrections(const std::string& name, double* crop = nullptr) {
    std::vector<Affine> corrections;
    std::ifstream in(name);
    std::string line;
    // The first line holds the column names.
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::vector<std::string> cells;
        std::stringstream s(line);
        for (std::string c; std::getline(s, c, ',');) cells.push_back(c);
        if (cells.size() < 20) break;  // an empty reason (frame 0) drops the last cell
        Affine a;
        // Columns 13 to 18 are the six coefficients of the correction and column 19 is the crop,
        // which is why a usable row has at least 20 cells. A shorter row ends the reading, and the
        // callers notice it as a missing correction.
        for (int j = 0; j < 6; ++j) a[j] = std::stod(cells[13 + j]);
        corrections.push_back(a);
        if (crop != nullptr) *crop = std::stod(cells[19]);
    }
    return corrections;
}

// The point of the scene, at (95.5, 71.5) in the frame, that the view `m` has in its middle.
void Centre(const Affine& m, double* x, double* y) {
    synth::Apply(m, (kW - 1) / 2.0, (kH - 1) / 2.0, x, y);
}

// RMS of the second difference of the path of the frame centre.
double Jitter(const std::vector<Affine>& path) {
    // A steady pan costs nothing: centres at 0, 2, 4 give 4 - 2 * 2 + 0 = 0, while a shake 0, 3, 0
    // gives -6. The path needs at least three frames, as the sum is divided by the size less two.
    double sum = 0;
    for (size_t k = 2; k < path.size(); ++k) {
        double x[3], y[3];
        for (int j = 0; j < 3; ++j) Centre(path[k - j], &x[j], &y[j]);
        sum += std::pow(x[0] - 2 * x[1] + x[2], 2) + std::pow(y[0] - 2 * y[1] + y[2], 2);
    }
    return std::sqrt(sum / (path.size() - 2));
}

// Gives each test a scratch folder of its own and removes it afterwards, so tests can reuse names
// such as in.y4m and can judge a run by listing the folder.
class StabilizeCli : public testing::Test {
  protected:
    std::string dir;
    void SetUp() override {
        dir = cli::ScratchDir("stabilize");
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override { cli::RemoveTree(dir); }
    std::string Path(const std::string& name) const { return dir + "/" + name; }
    // The program starts inside the scratch folder, so arguments use bare file names. They are
    // pasted into a shell command unquoted, which is what lets a test add redirections such as "-
    // - < in.y4m > piped.y4m".
    cli::Result Stabilize(const std::string& arguments) {
        return cli::Run(dir, cli::Tool("gmc-stabilize") + " " + arguments);
    }
    // The views of the steadied frames: camera o correction.
    std::vector<Affine> Steadied(const std::vector<Affine>& cameras, const std::vector<Affine>& corrections) {
        // The correction acts first, taking an output pixel to an input pixel, and the camera then
        // takes that to the scene; swapping the two would describe another view. The result is as
        // long as the shorter list, so the sizes need checking by the caller.
        std::vector<Affine> views;
        for (size_t k = 0; k < cameras.size() && k < corrections.size(); ++k)
            views.push_back(synth::Compose(cameras[k], corrections[k]));
        return views;
    }
};

// `pan` is in pixels a frame and `shake` is the largest offset in pixels; `options` goes to the
// command line as it stands, and an empty string tests the defaults.
struct JitterCase {
    const char* name;
    const char* options;
    double pan;
    double shake = 3.0;
    int frames = 48;
};
// The case by its name where gtest prints the parameter.
void PrintTo(const JitterCase& c, std::ostream* os) {
    *os << c.name;
}

class StabilizeJitter : public StabilizeCli, public testing::WithParamInterface<JitterCase> {};

// The jitter of a shaken camera is removed to a small fraction, a pan is
// kept without lag beyond the crop's margin, the frames show the scene
// where the corrections say, and the automatic crop leaves no pixel uncovered.
TEST_P(StabilizeJitter, IsRemovedAndThePanKept) {
    const JitterCase& c = GetParam();
    const std::vector<Affine> cameras = ShakenCamera(c.frames, c.shake, c.pan, 5);
    ASSERT_TRUE(WriteClip(Path("in.y4m"), cameras));
    const cli::Result r = Stabilize("in.y4m out.y4m --csv out.csv " + std::string(c.options));
    ASSERT_EQ(r.status, 0) << r.err;
    double crop = 0;
    const std::vector<Affine> corrections = ReadCorrections(Path("out.csv"), &crop);
    ASSERT_EQ(corrections.size(), cameras.size());
    EXPECT_GT(crop, 0.85);
    const std::vector<Affine> views = Steadied(cameras, corrections);
    // Only the ratio matters, so the same limit of a tenth serves cases with different shake.
    EXPECT_LT(Jitter(views), 0.1 * Jitter(cameras)) << Jitter(views) << " of " << Jitter(cameras);
    for (size_t k = 0; k < views.size(); ++k) {
        double x, y, cx, cy;
        Centre(views[k], &x, &y);
        Centre(cameras[k], &cx, &cy);
        // A window of `crop` times the frame can slide by half of what was cut before it meets the
        // edge. At a crop of 0.9 that is 0.1 * 191 / 2 = 9.55 pixels sideways, and the half pixel
        // on top is tolerance. A smoothed path that lagged behind the pan would leave this band.
        EXPECT_LE(std::fabs(x - cx), (1 - crop) * (kW - 1) / 2 + 0.5) << k;
        EXPECT_LE(std::fabs(y - cy), (1 - crop) * (kH - 1) / 2 + 0.5) << k;
    }
    if (c.pan != 0) {
        // The pace of the pan, away from the ends, where the path may settle
        // anywhere within the margin.
        const size_t from = views.size() / 4, to = views.size() - views.size() / 4;
        double x0, y0, x1, y1;
        Centre(views[from], &x0, &y0);
        Centre(views[to], &x1, &y1);
        EXPECT_NEAR((x1 - x0) / (to - from), c.pan, 0.1);
    }
    const auto frames = ReadClip(Path("out.y4m"));
    ASSERT_EQ(frames.size(), cameras.size());
    const synth::Texture scene(7);
    lumen::YUVImage expected(lumen::YUV420, kW, kH);
    for (size_t k = 0; k < frames.size(); ++k) {
        // Renders the scene directly through the corrected view. This ties the written corrections
        // to the pixels: a CSV that disagreed with the warp would fail here even if the path it
        // describes were smooth.
        RenderFrame(scene, views[k], &expected);
        double sum = 0;
        const unsigned char* a = frames[k]->GetArray(lumen::COMP_Y);
        const unsigned char* b = expected.GetArray(lumen::COMP_Y);
        for (int i = 0; i < kW * kH; ++i) sum += std::abs(a[i] - b[i]);
        // A mean difference of up to 4 grey levels leaves room for the interpolation of the warp,
        // which the direct rendering does not go through.
        EXPECT_LT(sum / (kW * kH), 4.0) << "frame " << k;
        for (lumen::CompType p : {lumen::COMP_U, lumen::COMP_V}) {
            const unsigned char* s = frames[k]->GetArray(p);
            const int n = frames[k]->Width(p) * frames[k]->Height(p);
            // Interpolating a constant plane gives the same constant, so a single differing chroma
            // value betrays a pixel that was not taken from the input.
            int uncovered = 0;
            for (int i = 0; i < n; ++i) uncovered += s[i] != (p == lumen::COMP_U ? kU : kV);
            EXPECT_EQ(uncovered, 0) << "frame " << k << " plane " << p;
        }
    }
}

// At 2 pixels a frame, L1Pan travels 238 pixels over its 120 frames, more than the frame is wide,
// so its first and last views share no scene. The default estimator gets a shake of 1 pixel
// instead of 3.
INSTANTIATE_TEST_SUITE_P(Cases, StabilizeJitter,
                         testing::Values(JitterCase{"L1Still", "", 0.0},
                                         JitterCase{"L1Pan", "", 2.0, 3.0, 120},
                                         JitterCase{"GaussianStill", "--smooth gaussian:8", 0.0},
                                         JitterCase{"GaussianPan", "--smooth gaussian:8", 2.0},
                                         JitterCase{"DefaultEstimator", "--estimator default", 0.0, 1.0}),
                         [](const testing::TestParamInfo<JitterCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(StabilizeCli, TripodHoldsAStillSceneToAFractionOfAPixel) {
    const std::vector<Affine> cameras = ShakenCamera(30, 3.0, 0.0, 9);
    ASSERT_TRUE(WriteClip(Path("in.y4m"), cameras));
    const cli::Result r = Stabilize("in.y4m out.y4m --smooth tripod --csv out.csv --quiet");
    ASSERT_EQ(r.status, 0) << r.err;
    // With --quiet a successful run must leave standard error empty.
    EXPECT_EQ(r.err, "");
    const std::vector<Affine> views = Steadied(cameras, ReadCorrections(Path("out.csv")));
    ASSERT_EQ(views.size(), cameras.size());
    // The views are compared with the first one rather than with the unshaken camera, because a
    // tripod has to hold one view but may choose which.
    for (size_t k = 1; k < views.size(); ++k)
        EXPECT_LT(synth::CornerDistance(views[k], views[0], kW, kH), 0.1) << k;
}

TEST_F(StabilizeCli, CropNoneShowsTheBorderWhereTheFrameEnds) {
    const std::vector<Affine> cameras = ShakenCamera(20, 4.0, 0.0, 3);
    ASSERT_TRUE(WriteClip(Path("in.y4m"), cameras));
    for (const char* border : {"black", "replicate", "mirror"}) {
        const cli::Result r = Stabilize(std::string("in.y4m out.y4m --crop none --border ") + border);
        ASSERT_EQ(r.status, 0) << r.err;
        const auto frames = ReadClip(Path("out.y4m"));
        ASSERT_EQ(frames.size(), cameras.size());
        // Counts chroma samples of 128, the value of a black border. Replicate and mirror fill
        // from the image itself, whose U plane is 100 throughout, so they cannot produce it; the
        // shake of up to 4 pixels without a crop is what brings the border into sight.
        int grey = 0;
        for (const auto& f : frames)
            for (int i = 0; i < f->Width(lumen::COMP_U) * f->Height(lumen::COMP_U); ++i)
                grey += f->GetArray(lumen::COMP_U)[i] == 128;
        if (std::string(border) == "black")
            EXPECT_GT(grey, 0);
        else
            EXPECT_EQ(grey, 0) << border;
    }
}

// A run estimated once and stabilised from gmc's CSV gives the same bytes.
TEST_F(StabilizeCli, MotionFileGivesTheSameOutputAsEstimating) {
    ASSERT_TRUE(WriteClip(Path("in.y4m"), ShakenCamera(40, 3.0, 1.0, 2)));
    // The --robust switch matters: the run it is compared with uses gmc-stabilize's own default,
    // and the second half of the test pairs plain gmc with --estimator default. Mixing the pairs
    // would compare two different estimates.
    const cli::Result g =
        cli::Run(dir, cli::Gmc() + " in.y4m comp.y4m --robust --csv motion.csv --quiet --no-log");
    ASSERT_EQ(g.status, 0) << g.err;
    ASSERT_EQ(Stabilize("in.y4m fresh.y4m").status, 0);
    const cli::Result m = Stabilize("in.y4m again.y4m --motion motion.csv");
    ASSERT_EQ(m.status, 0) << m.err;
    // Equality of whole files demands that the CSV carries the motion precisely enough for no
    // pixel to change.
    EXPECT_EQ(cli::Slurp(Path("fresh.y4m")), cli::Slurp(Path("again.y4m")));
    // The default estimator's CSV too.
    ASSERT_EQ(cli::Run(dir, cli::Gmc() + " in.y4m comp.y4m --csv plain.csv --quiet --no-log").status, 0);
    // The smoothing has to be the same in both runs, so that the source of the motion stays their
    // only difference.
    ASSERT_EQ(Stabilize("in.y4m fresh2.y4m --estimator default --smooth gaussian:5").status, 0);
    ASSERT_EQ(Stabilize("in.y4m again2.y4m --motion plain.csv --smooth gaussian:5").status, 0);
    EXPECT_EQ(cli::Slurp(Path("fresh2.y4m")), cli::Slurp(Path("again2.y4m")));
}

// Every input kind into every output kind, colour kept.
TEST_F(StabilizeCli, ReadsAndWritesEveryKind) {
    ASSERT_TRUE(WriteClip(Path("in.y4m"), ShakenCamera(12, 2.0, 0.0, 4)));
    ASSERT_TRUE(WriteClip(Path("in.mkv"), ShakenCamera(12, 2.0, 0.0, 4)));
    ASSERT_EQ(
        cli::Run(dir, cli::Tool("gmc-synth") + " --size 96x64 --frames 12 --motion shake pairin").status, 0);
    ASSERT_TRUE(WriteClip(Path("in.mp4"), ShakenCamera(12, 2.0, 0.0, 4)));
    ASSERT_TRUE(WriteClip(Path("in.yuv"), ShakenCamera(12, 2.0, 0.0, 4)));
    // `in` may hold options as well as a name, since raw video has no header and needs its size
    // given. A name without an ending, such as pairout, stands for a .des and .pic pair.
    struct Kind {
        const char* in;
        const char* out;
    } kinds[] = {
        {"in.y4m", "o1.mkv"}, {"in.mkv", "o2.y4m"}, {"pairin", "o3.y4m"}, {"in.y4m", "pairout"},
        {"in.y4m", "o5.yuv"}, {"in.y4m", "o6.mp4"}, {"in.mp4", "o7.y4m"}, {"--raw 192x144 in.yuv", "o8.y4m"}};
    for (const Kind& k : kinds) {
        const cli::Result r = Stabilize(std::string(k.in) + " " + k.out + " --quiet");
        EXPECT_EQ(r.status, 0) << k.in << " -> " << k.out << ": " << r.err;
    }
    EXPECT_EQ(ReadClip(Path("o1.mkv")).size(), 12u);
    EXPECT_EQ(ReadClip(Path("o3.y4m")).size(), 12u);
    EXPECT_EQ(ReadClip(Path("o7.y4m")).size(), 12u);
    EXPECT_EQ(ReadClip(Path("o8.y4m")).size(), 12u);
    EXPECT_TRUE(cli::Exists(Path("pairout.des")) && cli::Exists(Path("pairout.pic")));
    // Raw output is bare samples: 12 frames of 192 * 144 * 3 / 2 = 41472 bytes make 497664, so one
    // stray header byte would show.
    EXPECT_EQ(cli::Slurp(Path("o5.yuv")).size(), 12u * kW * kH * 3 / 2);
    const auto mkv = ReadClip(Path("o1.mkv"));
    ASSERT_FALSE(mkv.empty());
    // Compared exactly, so the colour has to come through the Matroska file unchanged.
    EXPECT_EQ(mkv[0]->GetArray(lumen::COMP_U)[0], kU);
    // Standard input to standard output.
    const cli::Result piped = Stabilize("- - --smooth gaussian:4 < in.y4m > piped.y4m");
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(ReadClip(Path("piped.y4m")).size(), 12u);
}

TEST_F(StabilizeCli, ReportPlotsBothPathsAndTheCrop) {
    ASSERT_TRUE(WriteClip(Path("in.y4m"), ShakenCamera(16, 2.0, 1.0, 6)));
    const cli::Result r = Stabilize("in.y4m out.y4m --report rep --quiet");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string page = cli::Slurp(Path("rep/index.html"));
    size_t plots = 0;
    // The search resumes one character past the last match; starting at the match itself would
    // find it forever.
    for (size_t at = page.find("<svg"); at != std::string::npos; at = page.find("<svg", at + 1)) ++plots;
    EXPECT_EQ(plots, 5u);  // x, y, rotation, zoom and the crop window
    EXPECT_NE(page.find("smoothed path"), std::string::npos);
    EXPECT_NE(page.find("data-mark=\"crop\""), std::string::npos);
    // Four frames before and after, the first and the last among them, each
    // image beside the page.
    for (const char* frame : {"frame-000000", "frame-000005", "frame-000010", "frame-000015"})
        for (const char* which : {"-before.png", "-after.png"}) {
            const std::string name = std::string(frame) + which;
            EXPECT_NE(page.find("src=\"" + name + "\""), std::string::npos) << name;
            // A PNG file opens with the byte 0x89 followed by the letters PNG, hence the offset of
            // 1.
            EXPECT_EQ(cli::Slurp(Path("rep/" + name)).substr(1, 3), "PNG") << name;
        }
    // A report folder that cannot be made is refused before anything is written.
    ASSERT_EQ(cli::Run(dir, "touch afile").status, 0);
    const cli::Result refused = Stabilize("in.y4m out2.y4m --report afile");
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("afile"), std::string::npos);
    EXPECT_FALSE(cli::Exists(Path("out2.y4m")));
}

// A run stopped while it reads its stream takes its spool and temporary
// output away.
TEST_F(StabilizeCli, StoppedRunLeavesNothingBehind) {
    ASSERT_TRUE(WriteClip(Path("in.y4m"), ShakenCamera(8, 1.0, 0.0, 1)));
    ASSERT_EQ(cli::Run(dir, "mkdir tmp").status, 0);
    // The sleep keeps the pipe open after the clip has been sent, so the program is still waiting
    // for input when the signal comes a second later. For a background pipeline $! is its last
    // process, here gmc-stabilize, and the shell reports a death by SIGTERM as 128 + 15 = 143.
    const cli::Result r =
        cli::Run(dir, "{ cat in.y4m; sleep 3; } | TMPDIR=" + cli::Quote(Path("tmp")) + " " +
                          cli::Tool("gmc-stabilize") +
                          " - out.mkv --csv out.csv & sleep 1; kill -TERM $!; wait $!; echo $?");
    EXPECT_EQ(r.out, "143\n") << r.err;
    // The listing would expose a partial out.mkv, a CSV or a lock file; the spool is looked for
    // separately, in the folder TMPDIR points to.
    EXPECT_EQ(cli::Listing(dir), (std::vector<std::string>{"in.y4m", "tmp"}));
    EXPECT_TRUE(cli::Listing(Path("tmp")).empty());
}

// An input cut short inside a frame (a recording that stopped) is
// stabilised up to its last whole frame: the outputs are kept, and the run
// says so and exits 1, as gmc does.
TEST_F(StabilizeCli, AnInputCutShortKeepsItsWholeFrames) {
    ASSERT_TRUE(WriteClip(Path("whole.y4m"), ShakenCamera(10, 2.0, 0.0, 3)));
    const std::string whole = cli::Slurp(Path("whole.y4m"));
    // Each Y4M frame is the 6 bytes of "FRAME\n" followed by 41472 bytes of samples, 41478 in all.
    // The stream header ends with the first newline of the file.
    const size_t frameBytes = 6 + kW * kH * 3 / 2;
    const size_t header = whole.find('\n') + 1;
    {
        // The inner block closes the file, and so flushes it, before the program reads it. It
        // holds eight whole frames, 0 to 7, and half of the ninth, which the message calls frame
        // 8.
        std::ofstream cut(Path("cut.y4m"), std::ios::binary);
        cut << whole.substr(0, header + 8 * frameBytes + frameBytes / 2);
    }
    for (const char* input : {"cut.y4m", "- < cut.y4m"}) {
        const cli::Result r = Stabilize(std::string(input) + " out.y4m --csv out.csv --report rep --quiet");
        EXPECT_EQ(r.status, 1) << input;
        EXPECT_NE(r.err.find("output kept with 8 frames: "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("frame 8 is incomplete"), std::string::npos) << r.err;
        EXPECT_EQ(ReadClip(Path("out.y4m")).size(), 8u) << input;
        EXPECT_EQ(ReadCorrections(Path("out.csv")).size(), 8u) << input;
        EXPECT_TRUE(cli::Exists(Path("rep/index.html"))) << input;
        // Clears the outputs so that the pass over standard input cannot succeed on files left by
        // the first.
        ASSERT_EQ(cli::Run(dir, "rm -r out.y4m out.csv rep").status, 0);
    }
    // A single whole frame is too little.
    {
        std::ofstream cut(Path("cut.y4m"), std::ios::binary);
        // One whole frame, then the 6-byte marker and a single sample of the next. One frame makes
        // no pair, so there is no motion to smooth and no output to keep.
        cut << whole.substr(0, header + frameBytes + 7);
    }
    const cli::Result r = Stabilize("cut.y4m out.y4m");
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(cli::Exists(Path("out.y4m")));
}

// One run at a time writes an output: the video, the CSV and the report
// folder are locked as gmc locks them (flock(1) holds a lock here), and the
// lock files go when the run ends.
TEST_F(StabilizeCli, AnOutputInUseIsRefused) {
    if (cli::Run(dir, "command -v flock").status != 0) GTEST_SKIP() << "flock (util-linux) is needed";
    ASSERT_TRUE(WriteClip(Path("in.y4m"), ShakenCamera(6, 1.0, 0.0, 1)));
    // `lock` is the output's name without the .gmc-lock ending. The pair's lock is named after the
    // pair, not after pair.des, and the one for the folder drops the slash of rep/, so the table
    // also pins down how names are turned into locks.
    const struct {
        const char* lock;
        const char* says;
    } held[] = {{"out.y4m", "output 'out.y4m' is in use"},
                {"out.csv", "output 'out.csv' is in use"},
                {"rep", "output 'rep/' is in use"},
                {"pair", "output 'pair.des' is in use"}};
    for (const auto& h : held) {
        const std::string output = std::string(h.lock) == "pair" ? "pair.des" : "out.y4m";
        // flock takes the lock, runs the command while holding it and passes on its exit status,
        // so the program meets a lock that is held for its whole run.
        const cli::Result r =
            cli::Run(dir, "flock " + std::string(h.lock) + ".gmc-lock " + cli::Tool("gmc-stabilize") +
                              " in.y4m " + output + " --csv out.csv --report rep/ --quiet");
        EXPECT_EQ(r.status, 1) << h.lock;
        EXPECT_NE(r.err.find(h.says), std::string::npos) << r.err;
        // The video must be absent whichever output was locked: the locks have to be taken before
        // any output appears.
        EXPECT_FALSE(cli::Exists(Path("out.y4m")) || cli::Exists(Path("pair.des"))) << h.lock;
        // flock creates the file it locks and leaves it behind, so it is removed before the next
        // case.
        ASSERT_EQ(cli::Run(dir, "rm -f *.gmc-lock").status, 0);
    }
    // The journal a killed gmc run left in its lock is gmc's to replay: kept.
    ASSERT_EQ(cli::Run(dir, "printf 'gmc-lock 1\\n' > pair.gmc-lock").status, 0);
    const cli::Result journal = Stabilize("in.y4m pair --quiet");
    EXPECT_EQ(journal.status, 1);
    EXPECT_NE(journal.err.find("left unfinished by a gmc run"), std::string::npos) << journal.err;
    EXPECT_EQ(cli::Slurp(Path("pair.gmc-lock")), "gmc-lock 1\n");
    ASSERT_EQ(cli::Run(dir, "rm pair.gmc-lock").status, 0);
    ASSERT_EQ(Stabilize("in.y4m out.y4m --csv out.csv --report rep --quiet").status, 0);
    // After a successful run the folder holds the input and the three outputs, with no lock file
    // among them.
    EXPECT_EQ(cli::Listing(dir), (std::vector<std::string>{"in.y4m", "out.csv", "out.y4m", "rep"}));
}

// `status` separates two kinds of refusal: 2 for a command line that is wrong in itself, 1 for one
// that fails on the files it names. `says` is a piece of the message expected on standard error.
struct RefusalCase {
    const char* name;
    const char* arguments;
    int status;
    const char* says;
};
// The case by its name where gtest prints the parameter.
void PrintTo(const RefusalCase& c, std::ostream* os) {
    *os << c.name;
}

class StabilizeRefusal : public StabilizeCli, public testing::WithParamInterface<RefusalCase> {};

TEST_P(StabilizeRefusal, SaysWhyAndCreatesNothing) {
    const RefusalCase& c = GetParam();
    ASSERT_TRUE(WriteClip(Path("in.y4m"), ShakenCamera(6, 1.0, 0.0, 1)));
    ASSERT_TRUE(WriteClip(Path("two.y4m"), ShakenCamera(2, 1.0, 0.0, 1)));
    {
        // short.csv is well formed but describes one pair, where the 6 frames of in.y4m need five;
        // bad.csv has a line that does not parse. The block closes both before the run reads them.
        std::ofstream m(Path("short.csv"));
        m << "pair,a0\n1,0,1,0,0,0,1,1,0,0,0,0,1,0,0,0,1,1,0,0\n";
        std::ofstream bad(Path("bad.csv"));
        bad << "pair,a0\nnot,a,line\n";
    }
    const cli::Result r = Stabilize(c.arguments);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_FALSE(cli::Exists(Path("out.y4m")));
    EXPECT_FALSE(cli::Exists(Path("out.csv")));
    // Anything beyond the prepared inputs fails the test, which also catches temporary and lock
    // files that the two checks by name would miss.
    for (const std::string& n : cli::Listing(dir))
        EXPECT_TRUE(n == "in.y4m" || n == "two.y4m" || n == "short.csv" || n == "bad.csv") << n;
}

// TripodPastTheEnd asks for frame 9 of a clip whose frames end at 5, which can only be known once
// the input is read, hence status 1 rather than 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, StabilizeRefusal,
    testing::Values(RefusalCase{"UnknownSmoothing", "in.y4m out.y4m --smooth median", 2, "unknown smoothing"},
                    RefusalCase{"BadCrop", "in.y4m out.y4m --crop 1.5", 2, "--crop"},
                    RefusalCase{"BadBorder", "in.y4m out.y4m --crop none --border wrap", 2, "--border"},
                    RefusalCase{"NoOutput", "in.y4m", 2, "INPUT and OUTPUT"},
                    RefusalCase{"MissingInput", "gone.y4m out.y4m", 1, "gone.y4m"},
                    RefusalCase{"OutputIsInput", "in.y4m in.y4m", 1, "is the input"},
                    RefusalCase{"MotionFileTooShort", "in.y4m out.y4m --motion short.csv --csv out.csv", 1,
                                "holds 1 pairs"},
                    RefusalCase{"MotionFileMalformed", "in.y4m out.y4m --motion bad.csv", 1,
                                "not a line of gmc --csv"},
                    RefusalCase{"MotionFileMissing", "in.y4m out.y4m --motion none.csv", 1, "none.csv"},
                    RefusalCase{"TripodPastTheEnd", "in.y4m out.y4m --smooth tripod:9", 1, "holds 6 frames"},
                    RefusalCase{"CsvFolderMissing", "in.y4m out.y4m --csv nodir/out.csv", 1, "nodir"}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

// What the input had is carried as gmc carries it: sound, frame times and
// the start time, the display matrix; what an output cannot hold is said
// once. The clips are made here with the ffmpeg program.
struct KeepCase {
    // Serves as the test's name and as the name of its folder, so it must be unique and keep to
    // letters, digits and underscores.
    const char* name;
    const char* arguments;  // after gmc-stabilize, in a fresh folder beside the clips
    int status;
    std::function<void(const cli::Result&, const std::string& folder)> check;
};

// Shares one set of clips among the cases, as making them is slow work for an outside program.
// `clips` and `ready` together hold three outcomes: an empty `clips` means no ffmpeg and the cases
// skip, a folder without `ready` means a step failed and they fail, and both set lets them run.
class StabilizeKeeps : public testing::TestWithParam<KeepCase> {
  public:
    static void SetUpTestSuite() {
        if (cli::Run(".", "command -v ffmpeg && command -v ffprobe").status != 0) return;
        clips = cli::ScratchDir("stabilize-keeps");
        const std::string ffmpeg = "ffmpeg -nostdin -v error -y ";
        const std::string steps[] = {
            // A gap after frame 9 (variable frame times), sound, then the
            // display matrix and a start time of 10 s on a copy.
            ffmpeg +
                "-f lavfi -i testsrc2=size=160x120:rate=25:duration=2 -f lavfi -i "
                "sine=frequency=440:duration=2 -vf \"setpts='(N+if(gte(N\\,10)\\,3\\,0))/25/TB'\" "
                "-fps_mode passthrough -c:v libx264 -pix_fmt yuv420p -c:a aac plain.mp4",
            ffmpeg + "-i plain.mp4 -c copy -metadata:s:v:0 rotate=90 -output_ts_offset 10 sound.mp4",
            ffmpeg +
                "-f lavfi -i testsrc2=size=160x120:rate=25:duration=1 -vf format=gray -f rawvideo grey.raw",
        };
        // The order counts, as sound.mp4 is made from plain.mp4. The first failing step is
        // reported with its command and ends the set-up with `ready` still false.
        for (const std::string& step : steps)
            if (cli::Run(clips, step).status != 0) {
                ADD_FAILURE() << step;
                return;
            }
        ready = true;
    }
    static void TearDownTestSuite() { cli::RemoveTree(clips); }
    void SetUp() override {
        if (clips.empty()) GTEST_SKIP() << "ffmpeg and ffprobe are needed to make the clips";
        ASSERT_TRUE(ready);
    }
    static std::string clips;
    static bool ready;
};
std::string StabilizeKeeps::clips;
bool StabilizeKeeps::ready = false;

TEST_P(StabilizeKeeps, WhatTheInputHad) {
    const KeepCase& c = GetParam();
    const std::string folder = clips + "/" + c.name;
    // mkdir fails if the folder exists, so a case cannot start among the files of another.
    ASSERT_EQ(cli::Run(clips, "mkdir " + cli::Quote(c.name)).status, 0);
    const cli::Result r = cli::Run(folder, cli::Tool("gmc-stabilize") + " " + c.arguments);
    ASSERT_EQ(r.status, c.status) << r.err;
    c.check(r, folder);
}

const KeepCase kKeepCases[] = {
    {"audio_copied_into_mkv", "../sound.mp4 out.mkv --quiet", 0,
     [](const cli::Result&, const std::string& folder) {
         const std::string packets = "stream=codec_name,nb_read_packets";
         // The expected text is probed from the input rather than written down, so the check holds
         // for any number of packets the local encoder makes. Equal codec and count show that the
         // sound was neither encoded anew nor cut.
         const std::string in =
             cli::Probe(folder, "../sound.mp4", packets, "-count_packets -select_streams a");
         EXPECT_NE(in.find("codec_name=aac"), std::string::npos) << in;
         EXPECT_EQ(cli::Probe(folder, "out.mkv", packets, "-count_packets -select_streams a"), in);
     }},
    {"no_audio_drops_it", "../sound.mp4 out.mkv --quiet --no-audio", 0,
     [](const cli::Result&, const std::string& folder) {
         EXPECT_EQ(cli::Probe(folder, "out.mkv", "stream=codec_type"), "codec_type=video\n");
     }},
    {"frame_times_and_start_kept", "../sound.mp4 out.mkv --quiet", 0,
     [](const cli::Result&, const std::string& folder) {
         const std::vector<double> in = cli::FrameTimes(folder, "../sound.mp4"),
                                   out = cli::FrameTimes(folder, "out.mkv");
         ASSERT_EQ(out.size(), in.size());
         ASSERT_GT(in.size(), 10u);
         EXPECT_NEAR(in[0], 10.0, 1e-6);
         // The clip delays frames from 10 on by three periods: frame 9 is at 9/25 = 0.36 s and
         // frame 10 at 13/25 = 0.52 s. Checking the input first makes sure there is a gap to
         // preserve.
         EXPECT_NEAR(in[10] - in[9], 0.16, 1e-3);
         // Matroska commonly stores times in whole milliseconds, so 1.5 ms allows for the rounding
         // but not for a frame shifted by a 40 ms period.
         for (size_t k = 0; k < in.size(); ++k) EXPECT_NEAR(out[k], in[k], 0.0015) << "frame " << k;
     }},
    {"display_matrix_carried_in_mp4", "../sound.mp4 out.mp4 --quiet", 0,
     [](const cli::Result&, const std::string& folder) {
         const std::string v = cli::Probe(folder, "out.mp4", "stream=width,height:stream_side_data=rotation",
                                          "-select_streams v");
         // The stored size stays 160 by 120 because the rotation is kept as a tag for the player
         // and not applied to the pixels.
         EXPECT_NE(v.find("width=160\nheight=120"), std::string::npos) << v;
         EXPECT_NE(v.find("rotation=90"), std::string::npos) << v;
     }},
    {"what_webm_cannot_hold_said_once", "../sound.mp4 out.webm", 0,
     [](const cli::Result& r, const std::string& folder) {
         EXPECT_EQ(cli::Count(r.err, "cannot hold the audio stream 1 (aac): it is re-encoded as libvorbis"),
                   1)
             << r.err;
         EXPECT_EQ(cli::Count(r.err, "the frames are turned upright"), 1) << r.err;
         // Here the quarter turn is applied to the pixels instead, so width and height change
         // places.
         EXPECT_EQ(cli::Probe(folder, "out.webm", "stream=codec_name,width,height"),
                   "codec_name=vp9\nwidth=120\nheight=160\ncodec_name=vorbis\n");
     }},
    {"what_y4m_cannot_hold_said_once", "../sound.mp4 out.y4m", 0,
     [](const cli::Result& r, const std::string&) {
         EXPECT_EQ(cli::Count(r.err, "cannot hold the start time (10.000 s)"), 1) << r.err;
         EXPECT_EQ(cli::Count(r.err, "variable frame times are not kept"), 1) << r.err;
     }},
    {"fps_for_raw_input", "--raw 160x120:400 --fps 50 ../grey.raw out.y4m --quiet", 0,
     [](const cli::Result&, const std::string& folder) {
         const std::string y4m = cli::Slurp(folder + "/out.y4m");
         // The 400 in the arguments is the 4:0:0 layout, luminance alone, which Y4M calls Cmono;
         // the rate in the header must be the one given by --fps.
         EXPECT_EQ(y4m.substr(0, y4m.find('\n')), "YUV4MPEG2 W160 H120 F50:1 Ip A1:1 Cmono");
     }},
    {"no_color_gives_luminance", "../sound.mp4 out.y4m --quiet --no-color", 0,
     [](const cli::Result&, const std::string& folder) {
         const std::string y4m = cli::Slurp(folder + "/out.y4m");
         EXPECT_NE(y4m.substr(0, y4m.find('\n')).find(" Cmono"), std::string::npos);
     }},
    {"unknown_kind_refused", "../sound.mp4 o.xyz", 2,
     [](const cli::Result& r, const std::string& folder) {
         EXPECT_NE(r.err.find("'.xyz' is no output kind"), std::string::npos) << r.err;
         // The folder was created empty for this case, so the refusal must come before any file is
         // opened for writing.
         EXPECT_TRUE(cli::Listing(folder).empty());
     }},
    {"bad_fps_refused", "--raw 160x120:400 --fps 0 ../grey.raw out.y4m", 2,
     [](const cli::Result& r, const std::string& folder) {
         EXPECT_NE(r.err.find("--fps"), std::string::npos) << r.err;
         EXPECT_TRUE(cli::Listing(folder).empty());
     }},
};

INSTANTIATE_TEST_SUITE_P(Cases, StabilizeKeeps, testing::ValuesIn(kKeepCases),
                         [](const testing::TestParamInfo<KeepCase>& i) { return std::string(i.param.name); });

// The peak memory of a run on a stream of `frames` frames on standard input.
long PeakKilobytes(const std::string& dir, int frames) {
    // getrusage reports the largest child waited for so far and never goes back down. Measuring in
    // a separate child process gives each call a fresh record; otherwise a long run would raise
    // the figure of a later short one.
    const int status = vt::InChild(
        [] {},
        [&]() {
            const std::string command = "cd " + cli::Quote(dir) + " && TMPDIR=" + cli::Quote(dir) + " " +
                                        cli::Tool("gmc-stabilize") + " - - --quiet --threads 1 > /dev/null";
            std::FILE* pipe = popen(command.c_str(), "w");
            if (pipe == nullptr) return 101;
            std::fprintf(pipe, "YUV4MPEG2 W%d H%d F25:1 Ip C420jpeg\n", kW, kH);
            const synth::Texture scene(7);
            // Sixteen rendered frames are sent round and round, so the feeder needs the same
            // memory and rendering time for 350 frames as for 2100.
            const std::vector<Affine> cameras = ShakenCamera(16, 3.0, 0.0, 8);
            std::vector<std::unique_ptr<lumen::YUVImage>> rendered;
            for (const Affine& c : cameras) {
                rendered.push_back(std::make_unique<lumen::YUVImage>(lumen::YUV420, kW, kH));
                RenderFrame(scene, c, rendered.back().get());
            }
            for (int k = 0; k < frames; ++k) {
                lumen::YUVImage& f = *rendered[k % rendered.size()];
                std::fputs("FRAME\n", pipe);
                std::fwrite(f.GetArray(lumen::COMP_Y), 1, kW * kH, pipe);
                std::fwrite(f.GetArray(lumen::COMP_U), 1, kW * kH / 4, pipe);
                std::fwrite(f.GetArray(lumen::COMP_V), 1, kW * kH / 4, pipe);
            }
            // pclose waits for the shell and gives its status. It has to come before getrusage,
            // which counts only children that have been waited for.
            if (pclose(pipe) != 0) return 102;
            // On Linux ru_maxrss is in KiB. An exit status has just 8 bits, so the peak travels as
            // MiB capped at 100, which leaves 101 and 102 free to mean a pipe that did not open
            // and a run that failed.
            struct rusage usage;
            getrusage(RUSAGE_CHILDREN, &usage);
            // The peak in MiB as the exit status.
            return static_cast<int>(std::min<long>(usage.ru_maxrss / 1024, 100));
        });
    // Turns a status of, say, 40 back into 40960 KiB. Both failure codes, and a child that gave no
    // status, become -1, which the caller rejects as not positive.
    return status < 0 || status > 100 ? -1 : status * 1024L;
}

// A long stream keeps the memory of a short one: the frames are spooled,
// not held, and the L1 programme runs window by window.
TEST_F(StabilizeCli, StreamOfManyFramesKeepsMemoryBounded) {
    const long few = PeakKilobytes(dir, 350);
    const long many = PeakKilobytes(dir, 2100);  // 87 MiB of frames
    ASSERT_GT(few, 0);
    ASSERT_GT(many, 0);
    // The longer stream has 1750 more frames of 41472 bytes, about 69 MiB. Holding them in memory
    // would go far past the 16 MiB allowed here, while ordinary variation between runs fits within
    // it.
    EXPECT_LT(many, few + 16 * 1024) << few << " KiB for 350 frames, " << many << " KiB for 2100";
}

}  // namespace
