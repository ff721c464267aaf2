// Pyramid filters, the affine warp, difference images and error measures of
// the binary global motion estimator.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <random>

#include "CaseNames.h"
#include "GlobalMotionCompensator.h"
#include "estimator_test_util.h"

using lumen::COMP_Y;
using lumen::YUV400;
using lumen::YUV420;
using lumen::YUVImage;

namespace {

// Checks the estimator's image operations on small images, comparing samples with hand-worked
// numbers, with a direct call of a lower-level step, or with GlobalMotionCompensator. The filter
// tests come first, then the pyramids built from them, then the affine warp and finally the
// difference and error measures that take a warped image. Every test gets its own file and est, so
// no model parameters carry over from one test to the next. file must stay declared before est,
// because members are initialised in declaration order and est is constructed from it.
class EstimatorImageOps : public testing::Test {
  protected:
    lumen::VidsFile file;
    // The 3 is the number of pyramid levels that the pyramid tests below index.
    BinGlobalMotionEstimator est{3, 0.1, 0.005, 0.1, file};
};

struct GaussCase {
    int w, h;
    unsigned char v;
};

// Serves both as the test name suffix and as the failure text. GoogleTest accepts only unique
// suffixes of letters, digits and underscores, so every field that tells two cases apart has to
// appear here.
std::string Name(const GaussCase& c) {
    return support::NumberName(c.w) + "x" + support::NumberName(c.h) + "_at_" + support::NumberName(c.v);
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// GaussCase.
void PrintTo(const GaussCase& c, std::ostream* os) {
    *os << Name(c);
}

class EstimatorGaussConstant : public EstimatorImageOps, public testing::WithParamInterface<GaussCase> {};

// With weights 1, 2, 1 over 4 a constant survives exactly, since (v + 2v + v) / 4 = v leaves
// nothing to truncate, even where the first sample is repeated at the edge.
TEST_P(EstimatorGaussConstant, KeepsTheValueAtHalfSize) {
    const GaussCase c = GetParam();
    YUVImage in(YUV420, c.w, c.h), out(YUV420, c.w / 2, c.h / 2);
    esttest::Fill(in, c.v);
    EXPECT_EQ(est.GaussFilter(in, out), 0);
    for (int y = 0; y < c.h / 2; y++)
        for (int x = 0; x < c.w / 2; x++) ASSERT_EQ(out.Y(x, y), c.v) << x << "," << y;
}

// 7x5 covers odd sizes (3x2 out), 2x2 the reduction to one sample, and 255 a weighted sum of 1020
// that does not fit in a byte.
INSTANTIATE_TEST_SUITE_P(Sizes, EstimatorGaussConstant,
                         testing::Values(GaussCase{8, 8, 0}, GaussCase{7, 5, 77}, GaussCase{33, 17, 255},
                                         GaussCase{2, 2, 200}),
                         [](const testing::TestParamInfo<GaussCase>& i) { return Name(i.param); });

// Output x is centred on input 2x. At x = 0 the left neighbour would be column -1, so column 0
// stands in for it.
TEST_F(EstimatorImageOps, HorFilterRepeatsTheFirstSampleAndTruncates) {
    YUVImage in(YUV400, 4, 1), out(YUV400, 2, 1);
    const unsigned char row[4] = {0, 4, 8, 12};
    for (int x = 0; x < 4; x++) in.Y(x, 0) = row[x];
    Access::HorFilter(est, in, out);
    EXPECT_EQ(out.Y(0, 0), 1);  // (0 + 0 + 4) / 4
    EXPECT_EQ(out.Y(1, 0), 8);  // (4 + 16 + 12) / 4
}

TEST_F(EstimatorImageOps, VerFilterIsTheColumnForm) {
    YUVImage in(YUV400, 1, 4), out(YUV400, 1, 2);
    const unsigned char col[4] = {0, 4, 8, 12};
    for (int y = 0; y < 4; y++) in.Y(0, y) = col[y];
    Access::VerFilter(est, in, out);
    EXPECT_EQ(out.Y(0, 0), 1);
    EXPECT_EQ(out.Y(0, 1), 8);
}

TEST_F(EstimatorImageOps, OddWidthNeverReadsTheLastColumn) {
    YUVImage a(YUV400, 7, 2), b(YUV400, 7, 2), outA(YUV400, 3, 2), outB(YUV400, 3, 2);
    esttest::FillRandom(a, 5);
    esttest::FillRandom(b, 5);
    // The same seed makes both images equal, so after this loop they differ in column 6 alone. The
    // three outputs are centred on columns 0, 2 and 4 and reach no further than column 5.
    for (int y = 0; y < 2; y++) {
        a.Y(6, y) = 0;
        b.Y(6, y) = 255;
    }
    Access::HorFilter(est, a, outA);
    Access::HorFilter(est, b, outB);
    EXPECT_TRUE(esttest::SameLumaBytes(outA, outB));
}

TEST_F(EstimatorImageOps, GaussFilterTruncatesInEachPass) {
    // Rows: (0+0+3)/4 = 0 and (5+10+0)/4 = 3; column: (0+0+3)/4 = 0. The
    // untruncated 2-D kernel would give (3*3 + 3*5)/16 = 1.
    YUVImage in(YUV400, 2, 2), out(YUV400, 1, 1);
    in.Y(0, 0) = 0;
    in.Y(1, 0) = 3;
    in.Y(0, 1) = 5;
    in.Y(1, 1) = 0;
    est.GaussFilter(in, out);
    // This also pins the order of the passes: columns first would give 5/4 = 1 and 9/4 = 2, then
    // (1 + 2 + 2)/4 = 1 instead of 0.
    EXPECT_EQ(out.Y(0, 0), 0);
}

TEST_F(EstimatorImageOps, PyramidHalvesWithTruncation) {
    struct {
        int w, h, w1, h1, w2, h2;
    } cases[] = {{720, 576, 360, 288, 180, 144}, {353, 289, 176, 144, 88, 72}, {9, 8, 4, 4, 2, 2}};
    for (const auto& c : cases) {
        esttest::Describe(file, c.w, c.h);
        YUVImage frame(YUV420, c.w, c.h);
        esttest::FillRandom(frame, 11);
        std::vector<YUVImage*> p;
        Access::BuildPyramid(est, frame, p);
        // Fatal on purpose, since the checks below index p[1] and p[2].
        ASSERT_EQ(p.size(), 3u);
        EXPECT_EQ(p[0]->Width(COMP_Y), c.w);
        EXPECT_EQ(p[1]->Width(COMP_Y), c.w1);
        EXPECT_EQ(p[1]->Height(COMP_Y), c.h1);
        EXPECT_EQ(p[2]->Width(COMP_Y), c.w2);
        EXPECT_EQ(p[2]->Height(COMP_Y), c.h2);
        EXPECT_EQ(p[2]->CFormat(), YUV420);
        EXPECT_TRUE(esttest::SameLumaBytes(*p[0], frame));
        YUVImage expect(YUV420, c.w1, c.h1);
        // Level 1 has to be exactly one GaussFilter pass over level 0, with no further rounding or
        // smoothing.
        est.GaussFilter(*p[0], expect);
        EXPECT_TRUE(esttest::SameLumaBytes(*p[1], expect));
        // The vector holds raw pointers and would not release the images itself.
        Access::FreePyramid(p);
    }
}

TEST_F(EstimatorImageOps, MaskPyramidSmoothsTheBlocks) {
    esttest::Describe(file, 32, 32);
    BinImage mask(32, 32, 0, 255);
    mask.ClearRawData(0);
    for (int y = 8; y < 16; y++)
        for (int x = 8; x < 16; x++) mask.SetPixel(x, y, 255);
    std::vector<YUVImage*> p;
    Access::BuildPyramid(est, mask, p);
    EXPECT_EQ(p[0]->Y(8, 8), 255);
    EXPECT_EQ(p[0]->Y(7, 8), 0);
    // Coarsest: 8x8, block at 2..3; the smoothed edge reaches beyond it.
    EXPECT_EQ(p[2]->Y(0, 0), 0);
    EXPECT_GT(p[2]->Y(2, 2), 0);
    // Along one axis, level 1 holds 255/4 = 63 at column 8, whose centre 16 still reads column 15.
    // Level 2 at column 4 then gets (255 + 126 + 0)/4 = 95. The spread goes right and down only,
    // because centres lie on even samples.
    EXPECT_GT(p[2]->Y(4, 2), 0);
    EXPECT_EQ(p[2]->Y(6, 6), 0);
    Access::FreePyramid(p);
}

TEST_F(EstimatorImageOps, IdentityWarpClearsTheLastColumnAndRow) {
    YUVImage prev(YUV420, 13, 9), comp(YUV420, 13, 9);
    esttest::FillRandom(prev, 3);
    // The order is x' = a[0] + a[1]x + a[2]y and y' = a[3] + a[4]x + a[5]y, so this is the
    // identity.
    double a[6] = {0, 1, 0, 0, 0, 1};
    est.Compensate(prev, a, comp);
    for (int y = 0; y < 9; y++)
        for (int x = 0; x < 13; x++) {
            // Bilinear sampling needs the neighbours at x + 1 and y + 1 even when the fraction is
            // 0, so column 12 and row 8 count as outside and become 0.
            const int expect = (x == 12 || y == 8) ? 0 : prev.Y(x, y);
            ASSERT_EQ(comp.Y(x, y), expect) << x << "," << y;
        }
}

TEST_F(EstimatorImageOps, HalfPixelShiftTruncatesTheMean) {
    YUVImage prev(YUV400, 4, 3), comp(YUV400, 4, 3);
    for (int y = 0; y < 3; y++)
        for (int x = 0; x < 4; x++) prev.Y(x, y) = static_cast<unsigned char>(10 + x);
    double a[6] = {0.5, 1, 0, 0, 0, 1};
    est.Compensate(prev, a, comp);
    EXPECT_EQ(comp.Y(0, 0), 10);  // (10 + 11) / 2 = 10.5
    EXPECT_EQ(comp.Y(1, 1), 11);
    // Position 3.5 would need column 4, which does not exist; the sample below fails likewise on
    // row 3.
    EXPECT_EQ(comp.Y(3, 0), 0);
    EXPECT_EQ(comp.Y(0, 2), 0);
}

TEST_F(EstimatorImageOps, ShiftByMinusOneTakesTheLeftNeighbour) {
    YUVImage prev(YUV400, 6, 4), comp(YUV400, 6, 4);
    esttest::FillRandom(prev, 8);
    double a[6] = {-1, 1, 0, 0, 0, 1};
    est.Compensate(prev, a, comp);
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 6; x++) {
            // Column 0 maps to -1 and is outside, while the last column is now valid because it
            // reads columns 4 and 5. The last row still lacks its lower neighbour.
            const int expect = (x == 0 || y == 3) ? 0 : prev.Y(x - 1, y);
            ASSERT_EQ(comp.Y(x, y), expect) << x << "," << y;
        }
}

TEST_F(EstimatorImageOps, NonFiniteOrHugePositionsAreOutside) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Converting such values to int is undefined, so the range test has to come before the
    // conversion and must also reject NaN. The infinite a[1] gives NaN at x = 0 (infinity times 0)
    // and infinity elsewhere; -2147483649 is one below the smallest 32-bit int.
    const double cases[][6] = {{nan, 1, 0, 0, 0, 1},     {0, 1, 0, inf, 0, 1},
                               {-inf, 1, 0, 0, 0, 1},    {3e9, 1, 0, 0, 0, 1},
                               {0, inf, 0, 1e300, 0, 1}, {0, 1, 0, -2147483649.0, 0, 1}};
    YUVImage prev(YUV400, 8, 8), comp(YUV400, 8, 8), cur(YUV400, 8, 8), noMask(YUV400, 8, 8);
    esttest::Fill(prev, 200);
    esttest::Fill(cur, 100);
    esttest::Fill(noMask, 0);
    for (const auto& c : cases) {
        double a[6];
        for (int i = 0; i < 6; i++) a[i] = c[i];
        // The 9 shows that outside samples are really written as 0, not skipped.
        esttest::Fill(comp, 9);
        est.Compensate(prev, a, comp);
        for (int y = 0; y < 8; y++)
            for (int x = 0; x < 8; x++) ASSERT_EQ(comp.Y(x, y), 0);
        double da[6];
        // da is uninitialised here, so the step must store zeros itself when no pixel is admitted.
        est.MotionAadapt(cur, prev, noMask, a, da);
        for (double d : da) EXPECT_EQ(d, 0.0);
    }
}

TEST_F(EstimatorImageOps, WarpMatchesTheCompensatorOnAwkwardSizes) {
    std::mt19937 rng(42);
    std::uniform_real_distribution<double> shift(-5, 5), lin(-0.05, 0.05);
    const int sizes[][2] = {{37, 23}, {64, 48}, {17, 61}};
    for (const auto& s : sizes) {
        YUVImage prev(YUV420, s[0], s[1]), a1(YUV420, s[0], s[1]), a2(YUV420, s[0], s[1]);
        esttest::FillRandom(prev, rng());
        for (int round = 0; round < 5; round++) {
            // A braced list is evaluated left to right, which fixes the order of the draws;
            // function arguments would not guarantee that.
            double a[6] = {shift(rng), 1 + lin(rng), lin(rng), shift(rng), lin(rng), 1 + lin(rng)};
            std::vector<double> v(a, a + 6);
            MotionModel m;
            m.setParameterVector(v);
            GlobalMotionCompensator comp(m);
            comp.Compensate(prev, a1);
            est.Compensate(prev, a, a2);
            // Equality is exact, so a change to rounding or edge handling in one warp must be made
            // in the other too.
            ASSERT_TRUE(esttest::SameLumaBytes(a1, a2));
        }
    }
}

TEST_F(EstimatorImageOps, AccuracyIsTheAbsoluteDifference) {
    YUVImage cur(YUV400, 5, 4), comp(YUV400, 5, 4), diff(YUV400, 5, 4);
    esttest::Fill(cur, 100);
    esttest::Fill(comp, 100);
    // One sample below and one above cur: without the absolute value, 97 - 100 would wrap to 253
    // in a byte.
    comp.Y(1, 1) = 97;
    comp.Y(3, 2) = 103;
    est.Accuracy(cur, comp, diff);
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 5; x++) {
            const int expect = ((x == 1 && y == 1) || (x == 3 && y == 2)) ? 3 : 0;
            ASSERT_EQ(diff.Y(x, y), expect);
        }
}

TEST_F(EstimatorImageOps, CriterionFunctions) {
    YUVImage cur(YUV400, 4, 4), comp(YUV400, 4, 4);
    esttest::Fill(cur, 10);
    esttest::Fill(comp, 10);
    comp.Y(0, 0) = 26;  // |16|
    comp.Y(3, 3) = 2;   // |8|
    EXPECT_DOUBLE_EQ(est.CriterionFunctionMAE(cur, comp), 24.0 / 16);
    EXPECT_EQ(est.CriterionFunctionSAD(cur, comp), 24);

    // Capture has to start before each call, because the printed lines are compared exactly along
    // with the result.
    testing::internal::CaptureStdout();
    const double all = est.CriterionFunctionCMAE(cur, comp, 100);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "threshy: 4 \nthreshx: 4 \ncount: 16 \n");
    EXPECT_DOUBLE_EQ(all, 24.0 / 16);

    // th = 50 on 4x4: thx = thy = 2, so x = 2 and y = 2 drop out: 9 pixels.
    testing::internal::CaptureStdout();
    const double half = est.CriterionFunctionCMAE(cur, comp, 50);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "threshy: 2 \nthreshx: 2 \ncount: 9 \n");
    // Both altered samples sit in corners that stay counted, so the sum remains 24 and only the
    // divisor changes.
    EXPECT_DOUBLE_EQ(half, 24.0 / 9);

    testing::internal::CaptureStdout();
    const double none = est.CriterionFunctionCMAE(cur, comp, 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "threshy: 0 \nthreshx: 0 \ncount: 0 \n");
    // With no pixel counted the mean is 0/0, so a caller must expect NaN at threshold 0.
    EXPECT_TRUE(std::isnan(none));
}

TEST_F(EstimatorImageOps, ModelFormsNeedSixParameters) {
    YUVImage prev(YUV400, 6, 5), cur(YUV400, 6, 5), comp(YUV400, 6, 5);
    esttest::FillRandom(prev, 1);
    esttest::FillRandom(cur, 2);
    esttest::Fill(comp, 7);
    EXPECT_TRUE(est.GetModel().getParameterVector().empty());
    est.Compensate(prev, comp);
    // Without six parameters the call returns 0.0 and leaves comp alone, so this result looks the
    // same as a perfect match.
    EXPECT_EQ(est.Compensate(prev, cur, comp), 0.0);
    for (int y = 0; y < 5; y++)
        for (int x = 0; x < 6; x++) ASSERT_EQ(comp.Y(x, y), 7);

    double a[6] = {0, 1, 0, 0, 0, 1};
    Access::UpdateParameters(est, a);
    const double mae = est.Compensate(prev, cur, comp);
    double sum = 0;
    // The last column and row, which the warp sets to 0, stay out of the mean: 5 x 4 = 20 samples
    // of the 6x5 image.
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 5; x++) sum += std::abs(prev.Y(x, y) - cur.Y(x, y));
    EXPECT_DOUBLE_EQ(mae, sum / 20);
    // The earlier 7 is gone, so the edge is cleared in comp although it is not scored.
    EXPECT_EQ(comp.Y(5, 0), 0);
}

}  // namespace
