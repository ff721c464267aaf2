// gmc-stabilize end to end, on clips rendered from a procedural scene seen
// through a known camera: what the steadied video shows is the scene through
// the camera of each frame composed with the correction the run wrote.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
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

Affine Similarity(double tx, double ty, double angle) {
    const double cx = (kW - 1) / 2.0, cy = (kH - 1) / 2.0;
    const double c = std::cos(angle), s = std::sin(angle);
    return {cx + tx - c * cx + s * cy, c, -s, cy + ty - s * cx - c * cy, s, c};
}

// A still (or panning) camera shaken by up to `shake` pixels, not accumulated.
std::vector<Affine> ShakenCamera(int frames, double shake, double pan, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-1, 1);
    std::vector<Affine> cameras;
    for (int k = 0; k < frames; ++k)
        cameras.push_back(Similarity(pan * k + shake * u(rng), shake * u(rng), 0.003 * u(rng)));
    return cameras;
}

void RenderFrame(const synth::Texture& scene, const Affine& camera, lumen::YUVImage* frame) {
    synth::RenderLuma(scene, {}, camera, 0, kW, kH, 0, nullptr, frame->GetArray(lumen::COMP_Y));
    std::memset(frame->GetArray(lumen::COMP_U), kU,
                static_cast<size_t>(frame->Width(lumen::COMP_U)) * frame->Height(lumen::COMP_U));
    std::memset(frame->GetArray(lumen::COMP_V), kV,
                static_cast<size_t>(frame->Width(lumen::COMP_V)) * frame->Height(lumen::COMP_V));
}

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
    return writer->Finish();
}

std::vector<std::unique_ptr<lumen::YUVImage>> ReadClip(const std::string& name) {
    std::vector<std::unique_ptr<lumen::YUVImage>> frames;
    std::string why;
    std::unique_ptr<video::FrameReader> reader = video::OpenReader(name, video::ReaderOptions(), &why);
    if (!reader) return frames;
    const video::StreamInfo& info = reader->Info();
    for (;;) {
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
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::vector<std::string> cells;
        std::stringstream s(line);
        for (std::string c; std::getline(s, c, ',');) cells.push_back(c);
        if (cells.size() < 20) break;  // an empty reason (frame 0) drops the last cell
        Affine a;
        for (int j = 0; j < 6; ++j) a[j] = std::stod(cells[13 + j]);
        corrections.push_back(a);
        if (crop != nullptr) *crop = std::stod(cells[19]);
    }
    return corrections;
}

void Centre(const Affine& m, double* x, double* y) {
    synth::Apply(m, (kW - 1) / 2.0, (kH - 1) / 2.0, x, y);
}

// RMS of the second difference of the path of the frame centre.
double Jitter(const std::vector<Affine>& path) {
    double sum = 0;
    for (size_t k = 2; k < path.size(); ++k) {
        double x[3], y[3];
        for (int j = 0; j < 3; ++j) Centre(path[k - j], &x[j], &y[j]);
        sum += std::pow(x[0] - 2 * x[1] + x[2], 2) + std::pow(y[0] - 2 * y[1] + y[2], 2);
    }
    return std::sqrt(sum / (path.size() - 2));
}

class StabilizeCli : public testing::Test {
  protected:
    std::string dir;
    void SetUp() override {
        dir = cli::ScratchDir("stabilize");
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override { cli::RemoveTree(dir); }
    std::string Path(const std::string& name) const { return dir + "/" + name; }
    cli::Result Stabilize(const std::string& arguments) {
        return cli::Run(dir, cli::Tool("gmc-stabilize") + " " + arguments);
    }
    // The views of the steadied frames: camera o correction.
    std::vector<Affine> Steadied(const std::vector<Affine>& cameras, const std::vector<Affine>& corrections) {
        std::vector<Affine> views;
        for (size_t k = 0; k < cameras.size() && k < corrections.size(); ++k)
            views.push_back(synth::Compose(cameras[k], corrections[k]));
        return views;
    }
};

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
    EXPECT_LT(Jitter(views), 0.1 * Jitter(cameras)) << Jitter(views) << " of " << Jitter(cameras);
    for (size_t k = 0; k < views.size(); ++k) {
        double x, y, cx, cy;
        Centre(views[k], &x, &y);
        Centre(cameras[k], &cx, &cy);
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
        RenderFrame(scene, views[k], &expected);
        double sum = 0;
        const unsigned char* a = frames[k]->GetArray(lumen::COMP_Y);
        const unsigned char* b = expected.GetArray(lumen::COMP_Y);
        for (int i = 0; i < kW * kH; ++i) sum += std::abs(a[i] - b[i]);
        EXPECT_LT(sum / (kW * kH), 4.0) << "frame " << k;
        for (lumen::CompType p : {lumen::COMP_U, lumen::COMP_V}) {
            const unsigned char* s = frames[k]->GetArray(p);
            const int n = frames[k]->Width(p) * frames[k]->Height(p);
            int uncovered = 0;
            for (int i = 0; i < n; ++i) uncovered += s[i] != (p == lumen::COMP_U ? kU : kV);
            EXPECT_EQ(uncovered, 0) << "frame " << k << " plane " << p;
        }
    }
}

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
    EXPECT_EQ(r.err, "");
    const std::vector<Affine> views = Steadied(cameras, ReadCorrections(Path("out.csv")));
    ASSERT_EQ(views.size(), cameras.size());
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
    const cli::Result g =
        cli::Run(dir, cli::Gmc() + " in.y4m comp.y4m --robust --csv motion.csv --quiet --no-log");
    ASSERT_EQ(g.status, 0) << g.err;
    ASSERT_EQ(Stabilize("in.y4m fresh.y4m").status, 0);
    const cli::Result m = Stabilize("in.y4m again.y4m --motion motion.csv");
    ASSERT_EQ(m.status, 0) << m.err;
    EXPECT_EQ(cli::Slurp(Path("fresh.y4m")), cli::Slurp(Path("again.y4m")));
    // The default estimator's CSV too.
    ASSERT_EQ(cli::Run(dir, cli::Gmc() + " in.y4m comp.y4m --csv plain.csv --quiet --no-log").status, 0);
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
    struct Kind {
        const char* in;
        const char* out;
    } kinds[] = {{"in.y4m", "o1.mkv"},  {"in.mkv", "o2.y4m"}, {"pairin", "o3.y4m"},
                 {"in.y4m", "pairout"}, {"in.y4m", "o5.yuv"}, {"in.y4m", "o6.mp4"}};
    for (const Kind& k : kinds) {
        const cli::Result r = Stabilize(std::string(k.in) + " " + k.out + " --quiet");
        EXPECT_EQ(r.status, 0) << k.in << " -> " << k.out << ": " << r.err;
    }
    EXPECT_EQ(ReadClip(Path("o1.mkv")).size(), 12u);
    EXPECT_EQ(ReadClip(Path("o3.y4m")).size(), 12u);
    EXPECT_TRUE(cli::Exists(Path("pairout.des")) && cli::Exists(Path("pairout.pic")));
    EXPECT_EQ(cli::Slurp(Path("o5.yuv")).size(), 12u * kW * kH * 3 / 2);
    const auto mkv = ReadClip(Path("o1.mkv"));
    ASSERT_FALSE(mkv.empty());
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
    for (size_t at = page.find("<svg"); at != std::string::npos; at = page.find("<svg", at + 1)) ++plots;
    EXPECT_EQ(plots, 5u);  // x, y, rotation, zoom and the crop window
    EXPECT_NE(page.find("smoothed path"), std::string::npos);
    EXPECT_NE(page.find("data-mark=\"crop\""), std::string::npos);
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
    const cli::Result r =
        cli::Run(dir, "{ cat in.y4m; sleep 3; } | TMPDIR=" + cli::Quote(Path("tmp")) + " " +
                          cli::Tool("gmc-stabilize") +
                          " - out.mkv --csv out.csv & sleep 1; kill -TERM $!; wait $!; echo $?");
    EXPECT_EQ(r.out, "143\n") << r.err;
    EXPECT_EQ(cli::Listing(dir), (std::vector<std::string>{"in.y4m", "tmp"}));
    EXPECT_TRUE(cli::Listing(Path("tmp")).empty());
}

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
    for (const std::string& n : cli::Listing(dir))
        EXPECT_TRUE(n == "in.y4m" || n == "two.y4m" || n == "short.csv" || n == "bad.csv") << n;
}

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

// The peak memory of a run on a stream of `frames` frames on standard input.
long PeakKilobytes(const std::string& dir, int frames) {
    const int status = vt::InChild(
        [] {},
        [&]() {
            const std::string command = "cd " + cli::Quote(dir) + " && TMPDIR=" + cli::Quote(dir) + " " +
                                        cli::Tool("gmc-stabilize") + " - - --quiet --threads 1 > /dev/null";
            std::FILE* pipe = popen(command.c_str(), "w");
            if (pipe == nullptr) return 101;
            std::fprintf(pipe, "YUV4MPEG2 W%d H%d F25:1 Ip C420jpeg\n", kW, kH);
            const synth::Texture scene(7);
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
            if (pclose(pipe) != 0) return 102;
            struct rusage usage;
            getrusage(RUSAGE_CHILDREN, &usage);
            // The peak in MiB as the exit status.
            return static_cast<int>(std::min<long>(usage.ru_maxrss / 1024, 100));
        });
    return status < 0 || status > 100 ? -1 : status * 1024L;
}

// A long stream keeps the memory of a short one: the frames are spooled,
// not held, and the L1 programme runs window by window.
TEST_F(StabilizeCli, StreamOfManyFramesKeepsMemoryBounded) {
    const long few = PeakKilobytes(dir, 350);
    const long many = PeakKilobytes(dir, 2100);  // 87 MiB of frames
    ASSERT_GT(few, 0);
    ASSERT_GT(many, 0);
    EXPECT_LT(many, few + 16 * 1024) << few << " KiB for 350 frames, " << many << " KiB for 2100";
}

}  // namespace
