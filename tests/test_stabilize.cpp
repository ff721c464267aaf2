// The stabiliser's parts: the path algebra, the smoothers, the crop and the
// warp of a frame.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "CameraPath.h"
#include "FrameWarp.h"
#include "L1Path.h"
#include "Smoothing.h"
#include "Stabilizer.h"
#include "YUVImage.h"

namespace {

using stabilize::Affine;

// The result maps (x, y) to (a0 + a1 x + a2 y, a3 + a4 x + a5 y). The offsets are solved so that
// rotation and scale act about the frame centre, which itself lands at centre + (tx, ty). With w =
// 201, scale 1.25 and no shift, a0 = 100 - 125 = -25, so column 0 goes to -25 and column 200 to
// 225.
Affine Similarity(double tx, double ty, double angle, double scale, int w, int h) {
    const double cx = (w - 1) / 2.0, cy = (h - 1) / 2.0;
    const double c = scale * std::cos(angle), s = scale * std::sin(angle);
    return {cx + tx - c * cx + s * cy, c, -s, cy + ty - s * cx - c * cy, s, c};
}

// Testing the four corners is enough: the difference of two affine maps is itself affine, so its
// length over the rectangle is greatest at a corner.
double MaxDifference(const Affine& a, const Affine& b, int w, int h) {
    double worst = 0;
    for (double x : {0.0, w - 1.0})
        for (double y : {0.0, h - 1.0}) {
            double ua, va, ub, vb;
            stabilize::Apply(a, x, y, &ua, &va);
            stabilize::Apply(b, x, y, &ub, &vb);
            worst = std::fmax(worst, std::hypot(ua - ub, va - vb));
        }
    return worst;
}

// Pair models of a camera path (models[0] unused).
std::vector<Affine> ModelsOf(const std::vector<Affine>& camera) {
    // Entry 0 stays the identity because frame 0 has no predecessor. Each other model is
    // inverse(camera[i - 1]) o camera[i], so composing camera[i - 1] with it cancels the inverse
    // and gives camera[i] again.
    std::vector<Affine> models(camera.size(), stabilize::Identity());
    for (size_t i = 1; i < camera.size(); ++i)
        models[i] = stabilize::Compose(stabilize::Inverse(camera[i - 1]), camera[i]);
    return models;
}

// Covers the round trip from path to pair models to path, then the correction identity on the same
// path. The bound of 1e-9 pixels leaves room for rounding over 39 chained products and nothing
// more.
TEST(StabilizePath, ChainingThePairModelsGivesBackTheCameraPath) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> u(-1, 1);
    std::vector<Affine> camera;
    for (int k = 0; k < 40; ++k)
        camera.push_back(
            Similarity(k * 2.0 + 3 * u(rng), 3 * u(rng), 0.01 * u(rng), 1 + 0.01 * u(rng), 320, 240));
    // The chained path starts at the identity: it is the camera relative to frame 0.
    const std::vector<Affine> chained = stabilize::ChainPath(ModelsOf(camera));
    // The random camera does not start at the identity, so its first pose has to be taken out on
    // the left before the two paths can agree. At k = 0 both sides are then the identity.
    const Affine first = stabilize::Inverse(camera[0]);
    for (size_t k = 0; k < camera.size(); ++k)
        EXPECT_LT(MaxDifference(chained[k], stabilize::Compose(first, camera[k]), 320, 240), 1e-9) << k;
    // A correction takes the steadied frame back onto the input: C o B = P.
    const std::vector<Affine> smooth = stabilize::GaussianPath(chained, 5);
    // The correction stands on the right of the camera path: a steadied pixel goes through B into
    // the input frame, then through C. Swapping the factors would fail as soon as rotation or
    // scale is present.
    const std::vector<Affine> b = stabilize::Corrections(chained, smooth);
    for (size_t k = 0; k < camera.size(); ++k)
        EXPECT_LT(MaxDifference(stabilize::Compose(chained[k], b[k]), smooth[k], 320, 240), 1e-9) << k;
}

struct CropCase {
    const char* name;
    double tx, ty, angle, scale;
    // A negative value means no figure is given: the test then checks only that the window found
    // fits and cannot grow.
    double expected;  // the largest centred window's share of each side
};
// The case by its name where gtest prints the parameter.
void PrintTo(const CropCase& c, std::ostream* os) {
    *os << c.name;
}

class StabilizeCrop : public testing::TestWithParam<CropCase> {};

// Checks the crop from both sides: the window found must fit, and one larger by a thousandth must
// not. For a shift of 10, s = 0.9 gives a half width of 90, and 90 + 10 just reaches the edge at
// 100; at 0.9009 it is 100.09 and sticks out.
TEST_P(StabilizeCrop, LargestWindowStaysInsideAndIsTight) {
    const CropCase& c = GetParam();
    // Odd sizes make the spans w - 1 = 200 and h - 1 = 100, so the expected shares come out as
    // round fractions.
    const int w = 201, h = 101;
    // The identity holds the window to the whole frame at most, which is why the zoom-in case
    // expects 1 although its own correction would leave room for more.
    const std::vector<Affine> corrections = {stabilize::Identity(),
                                             Similarity(c.tx, c.ty, c.angle, c.scale, w, h)};
    const double s = stabilize::LargestCrop(corrections, w, h);
    if (c.expected >= 0) {
        EXPECT_NEAR(s, c.expected, 1e-6);
    }
    // Inside at s, and some corner outside at a slightly larger window.
    auto allInside = [&](double scale) {
        // The crop map is applied first and the correction second, so it is the corrected window
        // that is tested against the input frame.
        for (const Affine& b : corrections)
            if (!stabilize::CoversFrame(stabilize::Compose(b, stabilize::CropMap(scale, w, h)), w, h))
                return false;
        return true;
    };
    if (s > 0) {
        EXPECT_TRUE(allInside(s));
    }
    // The upper test has no meaning at the limits: at 1 the window is already the whole frame, and
    // at 0 there is no window to enlarge.
    if (s > 0 && s < 1) {
        EXPECT_FALSE(allInside(s * 1.001));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StabilizeCrop,
    testing::Values(CropCase{"Identity", 0, 0, 0, 1, 1.0},
                    CropCase{"ShiftRight", 10, 0, 0, 1, 1 - 20.0 / 200},
                    CropCase{"ShiftUp", 0, -5, 0, 1, 1 - 10.0 / 100}, CropCase{"ZoomIn", 0, 0, 0, 0.9, 1.0},
                    CropCase{"ZoomOut", 0, 0, 0, 1.25, 0.8}, CropCase{"Rotated", 3, 2, 0.05, 1, -1},
                    CropCase{"CentreOutside", 500, 0, 0, 1, 0.0}),
    [](const testing::TestParamInfo<CropCase>& info) { return std::string(info.param.name); });

TEST(StabilizeSmoothing, GaussianKeepsAConstantPanWithoutLag) {
    std::vector<Affine> camera;
    // A pan at constant speed is linear in k, and a symmetric average of a linear path gives the
    // path back. Near the ends this holds only if the pan is carried on past them; repeating the
    // last pose would pull the result inwards.
    for (int k = 0; k < 80; ++k) camera.push_back(Similarity(2.5 * k, -1.0 * k, 0, 1, 320, 240));
    const std::vector<Affine> smooth = stabilize::GaussianPath(camera, 15);
    // Also at the ends, where the filter reaches past the path.
    for (size_t k = 0; k < camera.size(); ++k)
        EXPECT_LT(MaxDifference(smooth[k], camera[k], 320, 240), 1e-9) << k;
}

TEST(StabilizeSmoothing, TripodHoldsTheReferenceFrame) {
    std::vector<Affine> camera;
    // The angle grows with k, so no two poses are equal and holding the wrong frame would be
    // noticed.
    for (int k = 0; k < 10; ++k) camera.push_back(Similarity(k % 3, -(k % 2), 0.001 * k, 1, 64, 48));
    stabilize::SmoothOptions options;
    std::string why;
    ASSERT_TRUE(stabilize::ParseSmooth("tripod:4", &options, &why)) << why;
    std::vector<Affine> smooth;
    ASSERT_TRUE(stabilize::SmoothPath(camera, options, 64, 48, &smooth, &why)) << why;
    // Compared exactly, without a tolerance: the reference pose has to come through with no
    // arithmetic done on it.
    for (const Affine& p : smooth) EXPECT_EQ(p, camera[4]);
    // Frames count from 0, so 10 is one past the end of this path. The parser cannot know the
    // length and accepts it; the refusal comes from the smoother.
    ASSERT_TRUE(stabilize::ParseSmooth("tripod:10", &options, &why));
    EXPECT_FALSE(stabilize::SmoothPath(camera, options, 64, 48, &smooth, &why));
}

TEST(StabilizeSmoothing, OptionsAreParsedAndBadOnesRefused) {
    stabilize::SmoothOptions o;
    std::string why;
    EXPECT_TRUE(stabilize::ParseSmooth("gaussian:7.5", &o, &why));
    EXPECT_EQ(o.kind, stabilize::SmoothKind::kGaussian);
    EXPECT_EQ(o.sigma, 7.5);
    EXPECT_TRUE(stabilize::ParseSmooth("l1", &o, &why));
    EXPECT_EQ(o.kind, stabilize::SmoothKind::kL1);
    EXPECT_TRUE(stabilize::ParseSmooth("none", &o, &why));
    EXPECT_EQ(o.kind, stabilize::SmoothKind::kNone);
    for (const char* bad : {"", "gaussian:0", "gaussian:-1", "gaussian:x", "tripod:-2", "tripod:1.5", "l1:3",
                            "median", "none:1"}) {
        // Cleared for each string, or a message left by an earlier refusal would satisfy the check
        // below.
        why.clear();
        EXPECT_FALSE(stabilize::ParseSmooth(bad, &o, &why)) << bad;
        EXPECT_FALSE(why.empty()) << bad;
    }
    stabilize::CropMode mode;
    double ratio = 0;
    EXPECT_TRUE(stabilize::ParseCrop("0.9", &mode, &ratio, &why));
    EXPECT_EQ(mode, stabilize::CropMode::kRatio);
    EXPECT_EQ(ratio, 0.9);
    // The ratio must lie above 0 and not reach 1.5. "nan" is listed because a NaN compares false
    // with both bounds and slips through a test written as "too small or too large".
    for (const char* bad : {"0", "1.5", "-0.5", "nan", "big", ""})
        EXPECT_FALSE(stabilize::ParseCrop(bad, &mode, &ratio, &why)) << bad;
}

// A still camera shaken by up to `amplitude` pixels and a little rotation.
std::vector<Affine> ShakenPath(int frames, double amplitude, double pan, unsigned seed, int w, int h) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-1, 1);
    std::vector<Affine> camera;
    for (int k = 0; k < frames; ++k)
        camera.push_back(
            Similarity(pan * k + amplitude * u(rng), amplitude * u(rng), 0.002 * u(rng), 1, w, h));
    // Going through the pair models rebases the path on frame 0, so it starts at the identity like
    // a path chained from estimates.
    return stabilize::ChainPath(ModelsOf(camera));
}

// RMS of the second difference of the path of the frame centre.
double Jitter(const std::vector<Affine>& path, int w, int h) {
    // A second difference cancels constant speed, so a pan does not count as jitter: positions 0,
    // 3, 6 give 0, while 0, 4, 0 give -8. The path needs at least three frames.
    double sum = 0;
    for (size_t k = 2; k < path.size(); ++k) {
        double x[3], y[3];
        for (int j = 0; j < 3; ++j) stabilize::Apply(path[k - j], (w - 1) / 2.0, (h - 1) / 2.0, &x[j], &y[j]);
        sum += std::pow(x[0] - 2 * x[1] + x[2], 2) + std::pow(y[0] - 2 * y[1] + y[2], 2);
    }
    return std::sqrt(sum / (path.size() - 2));
}

struct SmootherCase {
    const char* name;
    const char* smooth;
    double pan;
    int window;
};
// The case by its name where gtest prints the parameter.
void PrintTo(const SmootherCase& c, std::ostream* os) {
    *os << c.name;
}

class StabilizeSmoother : public testing::TestWithParam<SmootherCase> {};

// The path a smoother gives keeps every crop window inside its frames, takes
// most of the jitter away and follows a pan: the correction stays within the
// margin the crop leaves, however long the clip.
TEST_P(StabilizeSmoother, RemovesJitterAndFollowsThePan) {
    const SmootherCase& c = GetParam();
    // At 400 frames the clip is longer than the largest window in the cases, 300, so one window
    // cannot hold it.
    const int w = 320, h = 240, n = 400;
    const std::vector<Affine> camera = ShakenPath(n, 4.0, c.pan, 11, w, h);
    stabilize::Options options;
    std::string why;
    ASSERT_TRUE(stabilize::ParseSmooth(c.smooth, &options.smooth, &why)) << why;
    options.smooth.window = c.window;
    // A fifth of the window: 60 frames for 300, 12 for 60.
    options.smooth.overlap = c.window / 5;
    stabilize::Outcome outcome;
    ASSERT_TRUE(stabilize::PlanPath(ModelsOf(camera), {}, options, w, h, &outcome, &why)) << why;
    ASSERT_EQ(outcome.frames.size(), static_cast<size_t>(n));
    EXPECT_GT(outcome.crop, 0.9);
    std::vector<Affine> steadied;
    for (size_t k = 0; k < camera.size(); ++k) {
        const stabilize::FrameRecord& f = outcome.frames[k];
        // Tested without a crop map, unlike in the crop test: the recorded correction has to
        // contain the crop already.
        EXPECT_TRUE(stabilize::CoversFrame(f.correction, w, h)) << k;
        steadied.push_back(stabilize::Compose(camera[k], f.correction));
        // No lag: the centre of the view stays within the crop's margin.
        double x, y;
        stabilize::Apply(f.correction, (w - 1) / 2.0, (h - 1) / 2.0, &x, &y);
        // A crop of 0.9 leaves 0.1 * 319 / 2 = 15.95 pixels on each side, 16.45 with the half
        // pixel of slack. At a pan of 3 pixels a frame, trailing the camera by six frames would be
        // 18 pixels and fail.
        EXPECT_LE(std::fabs(x - (w - 1) / 2.0), (1 - outcome.crop) * (w - 1) / 2 + 0.5) << k;
        EXPECT_LE(std::fabs(y - (h - 1) / 2.0), (1 - outcome.crop) * (h - 1) / 2 + 0.5) << k;
    }
    EXPECT_LT(Jitter(steadied, w, h), 0.1 * Jitter(camera, w, h));
}

INSTANTIATE_TEST_SUITE_P(Cases, StabilizeSmoother,
                         testing::Values(SmootherCase{"L1Still", "l1", 0.0, 300},
                                         SmootherCase{"L1Pan", "l1", 3.0, 300},
                                         SmootherCase{"L1PanShortWindows", "l1", 3.0, 60},
                                         SmootherCase{"GaussianStill", "gaussian:15", 0.0, 300},
                                         SmootherCase{"GaussianPan", "gaussian:15", 3.0, 300}),
                         [](const testing::TestParamInfo<SmootherCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(StabilizeSmoothing, L1JoinsOfWindowsAreFixedToTheWindowBefore) {
    const int w = 160, h = 120;
    const std::vector<Affine> camera = ShakenPath(130, 3.0, 1.0, 5, w, h);
    stabilize::SmoothOptions options;
    // Windows of 50 sharing 10 frames advance by 40, which puts the joins where the loop below
    // expects them.
    options.window = 50;
    options.overlap = 10;
    // This leaves 0.15 * 159 / 2, about 11.9 pixels, on each side: room enough for windows solved
    // independently to disagree by more than the 6 pixels allowed per step.
    options.crop = 0.85;
    std::vector<Affine> smooth;
    std::string why;
    ASSERT_TRUE(stabilize::L1SmoothPath(camera, options, w, h, &smooth, &why)) << why;
    // Steps of the steadied path stay small across the joins (frames 40, 80, 120).
    for (size_t k = 1; k < smooth.size(); ++k)
        EXPECT_LT(MaxDifference(smooth[k], smooth[k - 1], w, h), 6.0) << k;
}

// ---------------------------------------------------------------------------

struct WarpCase {
    const char* name;
    lumen::ChromaFormat format;
    int w, h;
};
// The case by its name where gtest prints the parameter.
void PrintTo(const WarpCase& c, std::ostream* os) {
    *os << c.name;
}

class StabilizeWarp : public testing::TestWithParam<WarpCase> {};

// Neighbouring samples differ, and the component term offsets the planes from one another, so a
// wrong shift or a mixed-up plane changes the values. The factor 7 repeats only after 251 columns,
// more than any case here is wide.
lumen::YUVImage Pattern(lumen::ChromaFormat f, int w, int h) {
    lumen::YUVImage image(f, w, h);
    for (lumen::CompType c : {lumen::COMP_Y, lumen::COMP_U, lumen::COMP_V}) {
        // A luminance-only image has no usable chroma planes to fill.
        if (image.Width(c) < 1 || image.GetArray(c) == nullptr) continue;
        for (int y = 0; y < image.Height(c); ++y)
            for (int x = 0; x < image.Width(c); ++x)
                image.GetArray(c)[y * image.Width(c) + x] =
                    static_cast<unsigned char>((x * 7 + y * 13 + 50 * c) % 251);
    }
    return image;
}

// An integer shift moves every plane by its share of it, and the border
// fills what it uncovers as asked.
TEST_P(StabilizeWarp, ShiftsEveryPlaneAndFillsTheBorder) {
    const WarpCase& c = GetParam();
    lumen::YUVImage in = Pattern(c.format, c.w, c.h);
    // Copied only to get the same format and size. It is reused for all three borders without
    // being reset, so every sample must be written by each warp.
    lumen::YUVImage out(in);
    // Both are multiples of 2, so halved chroma planes move by whole samples, 2 across and 1 down
    // in 4:2:0. No interpolation comes in and values can be compared exactly.
    const int dx = 4, dy = 2;  // output (x, y) samples input (x + dx, y + dy)
    const Affine shift = {double(dx), 1, 0, double(dy), 0, 1};
    for (stabilize::Border border :
         {stabilize::Border::kBlack, stabilize::Border::kReplicate, stabilize::Border::kMirror}) {
        stabilize::WarpFrame(in, shift, border, out);
        for (lumen::CompType p : {lumen::COMP_Y, lumen::COMP_U, lumen::COMP_V}) {
            const int W = in.Width(p), H = in.Height(p);
            // Skips absent chroma before the divisions by the plane's size.
            if (W < 1) continue;
            const int sx = c.w / W, sy = c.h / H;
            const unsigned char* a = in.GetArray(p);
            const unsigned char* b = out.GetArray(p);
            for (int y = 0; y < H; ++y)
                for (int x = 0; x < W; ++x) {
                    // The shift is positive, so u and v never fall below 0 and only the right and
                    // bottom borders are uncovered.
                    int u = x + dx / sx, v = y + dy / sy;
                    int expected;
                    if (u < W && v < H) {
                        expected = a[v * W + u];
                    } else if (border == stabilize::Border::kBlack) {
                        // Black is 0 in luma but 128 in chroma, the value that carries no colour.
                        expected = p == lumen::COMP_Y ? 0 : 128;
                    } else if (border == stabilize::Border::kReplicate) {
                        expected = a[std::min(v, H - 1) * W + std::min(u, W - 1)];
                    } else {
                        // The reflection does not repeat the edge sample: with W = 64, u = 64
                        // reads column 62 and u = 67 reads 59. One reflection is enough because
                        // the shift is smaller than the plane.
                        u = u > W - 1 ? 2 * (W - 1) - u : u;
                        v = v > H - 1 ? 2 * (H - 1) - v : v;
                        expected = a[v * W + u];
                    }
                    ASSERT_EQ(b[y * W + x], expected) << "plane " << p << " at " << x << "," << y;
                }
        }
    }
}

// The odd 4:4:4 size is possible because its chroma is not subsampled. The gray case is small, yet
// a single reflection still lands inside: at W = 9, u = 12 reads column 4.
INSTANTIATE_TEST_SUITE_P(
    Cases, StabilizeWarp,
    testing::Values(WarpCase{"Yuv420", lumen::YUV420, 64, 48}, WarpCase{"Yuv422", lumen::YUV422, 40, 24},
                    WarpCase{"Yuv444", lumen::YUV444, 33, 17}, WarpCase{"Gray", lumen::YUV400, 9, 8}),
    [](const testing::TestParamInfo<WarpCase>& info) { return std::string(info.param.name); });

}  // namespace
