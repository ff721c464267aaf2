// The estimator against the plain-loop transcription of its algorithm: every
// console line, mask byte and block count of whole runs must agree.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "estimator_test_util.h"
#include "ref/estimator_reference.h"

using lumen::COMP_Y;
using lumen::YUVImage;

namespace {

// One synthetic clip, filled by position, so a new field shifts the value lists of the cases
// below. The motion is applied again at every frame and adds up over the clip; zoom 1 and rot 0
// leave the picture's scale and angle alone.
struct RunCase {
    const char* name;
    int w, h;
    double panX, panY, zoom, rot, shake;
    int objectFrom;  // first frame showing the object; -1 for none
    // A run estimates frames - 1 pairs: 10 frames give 9.
    int frames;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of its raw
// bytes.
void PrintTo(const RunCase& c, std::ostream* os) {
    *os << c.name;
}

class EstimatorReference : public testing::TestWithParam<RunCase> {};

// Copies luma only, so the reference never sees chroma.
ref::Plane ToPlane(YUVImage& img) {
    ref::Plane p(img.Width(COMP_Y), img.Height(COMP_Y));
    for (int y = 0; y < p.h; y++)
        for (int x = 0; x < p.w; x++) p.At(x, y) = img.Y(x, y);
    return p;
}

ref::Plane ToPlane(BinImage& img) {
    ref::Plane p(img.Width(), img.Height());
    for (int y = 0; y < p.h; y++)
        for (int x = 0; x < p.w; x++) p.At(x, y) = img.GetPixel(x, y);
    return p;
}

TEST_P(EstimatorReference, WholeRunMatchesThePlainLoops) {
    const RunCase c = GetParam();
    const int W = c.w, H = c.h;
    const esttest::Texture tex = esttest::MakeTexture(3 * W, 3 * H, 17, 2);
    const esttest::Texture obj = esttest::MakeTexture(64, 64, 99, 1);
    // Frame 0 starts at (W, H) in a 3W x 3H texture, which leaves a full frame of margin on each
    // side for the motion to drift into.
    std::vector<esttest::Affine> g{
        esttest::Affine{{static_cast<double>(W), 1, 0, static_cast<double>(H), 0, 1}}};
    for (int i = 1; i < c.frames; i++) {
        // The sign alternates and the size cycles, never exceeding shake: with shake 3, frames 1
        // to 5 get 1.5, -3, 0.75, -2.25 and 0.
        const double s = (i % 2 ? 1 : -1) * c.shake * ((i * 7) % 5) / 4.0;
        g.push_back(esttest::Compose(
            g.back(), esttest::CentredMotion(W, H, c.panX + s, c.panY - 0.5 * s, c.zoom, c.rot)));
    }
    auto frame = [&](int i, YUVImage& out) {
        esttest::Render(tex, g[i], out);
        if (c.objectFrom < 0 || i < c.objectFrom) return;
        // The object moves 5 pixels a frame on its own, against the background's motion. Nothing
        // clips it, so the frame must hold it: at frame 11 it covers columns 79 to 118.
        const int ox = 24 + 5 * i, oy = 40;
        for (int y = 0; y < 40; y++)
            for (int x = 0; x < 40; x++)
                out.Y(ox + x, oy + y) = static_cast<unsigned char>(obj.At(x + 4, y + 4));
    };

    lumen::VidsFile file;
    esttest::Describe(file, W, H);
    YUVImage cur(lumen::YUV420, W, H), prev(lumen::YUV420, W, H);
    BinImage mask(W, H, 0, 255);
    mask.ClearRawData(0);
    BinGlobalMotionEstimator est(3, 0.1, 0.005, 0.1, file);
    ref::Estimator plain(3, 0.1, 0.005, 0.1);
    // Copied after the clear, so both masks start out equal.
    ref::Plane plainMask = ToPlane(mask);
    int err = 0, plainErr = 0;
    std::string all;
    for (int i = 1; i < c.frames; i++) {
        SCOPED_TRACE(testing::Message() << "pair " << i);
        // Both frames are rendered afresh, so nothing carries over in the images between pairs.
        frame(i, cur);
        frame(i - 1, prev);
        const ref::Plane pc = ToPlane(cur), pp = ToPlane(prev);
        plain.out.clear();
        testing::internal::CaptureStdout();
        // Only the first pair starts an estimator; later pairs build on the state and mask left by
        // the earlier ones, so the order matters.
        if (i == 1) {
            est.EstimateFirst(cur, prev, mask, &err);
            plain.EstimateFirst(pc, pp, plainMask, &plainErr);
        } else {
            est.Estimate(cur, prev, mask, &err);
            plain.Estimate(pc, pp, plainMask, &plainErr);
        }
        ASSERT_EQ(testing::internal::GetCapturedStdout(), plain.out);
        all += plain.out;
        ASSERT_EQ(err, plainErr);
        ASSERT_EQ(ToPlane(mask).s, plainMask.s);
        // Compared exactly, without tolerance: even a reordered floating-point sum can fail here.
        ASSERT_EQ(est.GetModel().getParameterVector(), plain.model);
        ASSERT_EQ(
            std::vector<std::vector<double>>(est.ParameterHistory().begin(), est.ParameterHistory().end()),
            std::vector<std::vector<double>>(plain.history.begin(), plain.history.end()));
    }
}

INSTANTIATE_TEST_SUITE_P(Runs, EstimatorReference,
                         testing::Values(RunCase{"pan_object", 176, 144, 2.0, 1.0, 1, 0, 0, 0, 10},
                                         RunCase{"zoom_rotate", 176, 144, 0.5, -0.3, 1.015, 0.01, 0, -1, 9},
                                         RunCase{"shake_odd", 181, 139, 0, 0, 1, 0, 3.0, 0, 10},
                                         RunCase{"mixed", 160, 128, 1.5, -2.5, 0.99, -0.006, 1.5, 0, 10},
                                         // The object bursts in: the block count jumps, estimates fail.
                                         RunCase{"object_appears", 176, 144, -1.0, 0.5, 1, 0, 0, 7, 12}),
                         [](const testing::TestParamInfo<RunCase>& info) {
                             // GoogleTest needs these names unique and made of letters, digits and
                             // underscores.
                             return std::string(info.param.name);
                         });

}  // namespace
