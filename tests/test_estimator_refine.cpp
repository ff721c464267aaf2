// Gauss-Newton refinement: both step variants, the solver wrapper, the
// outlier threshold and the coarse-to-fine loop.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "estimator_test_util.h"

using lumen::COMP_Y;
using lumen::YUV400;
using lumen::YUVImage;

namespace {

class EstimatorRefine : public testing::Test {
  protected:
    lumen::VidsFile file;
    BinGlobalMotionEstimator est{3, 0.1, 0.005, 0.1, file};
    esttest::Texture tex = esttest::MakeTexture(160, 120, 21, 3);

    // cur(x, y) = prev(A(x, y)) for the model A, both rendered from the texture.
    void Pair(YUVImage& cur, YUVImage& prev, const esttest::Affine& A) {
        const esttest::Affine base{{30, 1, 0, 25, 0, 1}};
        esttest::Render(tex, base, prev);
        esttest::Render(tex, esttest::Compose(base, A), cur);
    }
};

TEST_F(EstimatorRefine, EqualImagesGiveNoIncrement) {
    YUVImage img(YUV400, 40, 30), mask(YUV400, 40, 30);
    esttest::Render(tex, esttest::Identity(), img);
    esttest::Fill(mask, 0);
    double a[6] = {0, 1, 0, 0, 0, 1}, da[6] = {9, 9, 9, 9, 9, 9};
    est.MotionAadapt(img, img, mask, a, da);
    for (double d : da) EXPECT_EQ(d, 0.0);
    for (double& d : da) d = 9;
    est.MotionAadapt(img, img, 0, a, da);
    for (double d : da) EXPECT_EQ(d, 0.0);
}

TEST_F(EstimatorRefine, FractionalShiftIsFoundInOneStep) {
    YUVImage cur(YUV400, 64, 48), prev(YUV400, 64, 48), mask(YUV400, 64, 48);
    Pair(cur, prev, esttest::Affine{{0.4, 1, 0, -0.3, 0, 1}});
    esttest::Fill(mask, 0);
    double a[6] = {0, 1, 0, 0, 0, 1}, da[6];
    est.MotionAadapt(cur, prev, mask, a, da);
    EXPECT_NEAR(da[0], 0.4, 0.08);
    EXPECT_NEAR(da[3], -0.3, 0.08);
    for (int i : {1, 2, 4, 5}) EXPECT_NEAR(da[i], 0.0, 0.003) << i;
    est.MotionAadapt(cur, prev, 255, a, da);
    EXPECT_NEAR(da[0], 0.4, 0.08);
    EXPECT_NEAR(da[3], -0.3, 0.08);
}

TEST_F(EstimatorRefine, FullMaskAdmitsNothing) {
    YUVImage cur(YUV400, 32, 24), prev(YUV400, 32, 24), mask(YUV400, 32, 24);
    Pair(cur, prev, esttest::Affine{{0.5, 1, 0, 0.5, 0, 1}});
    esttest::Fill(mask, 1);
    double a[6] = {0, 1, 0, 0, 0, 1}, da[6] = {9, 9, 9, 9, 9, 9};
    est.MotionAadapt(cur, prev, mask, a, da);
    for (double d : da) EXPECT_EQ(d, 0.0);
}

TEST_F(EstimatorRefine, MaskTouchingAnyBilinearNeighbourExcludes) {
    // A mask sample at one neighbour of every warped position: with the shift
    // (0.5, 0.5) the four neighbours of pixel (x, y) are (x..x+1, y..y+1), so
    // a mask on every odd column and row still excludes every pixel.
    YUVImage cur(YUV400, 32, 24), prev(YUV400, 32, 24), mask(YUV400, 32, 24);
    Pair(cur, prev, esttest::Affine{{0.5, 1, 0, 0.5, 0, 1}});
    esttest::Fill(mask, 0);
    for (int y = 0; y < 24; y++)
        for (int x = 0; x < 32; x++)
            if (x % 2 == 1 && y % 2 == 1) mask.Y(x, y) = 255;
    double a[6] = {0.5, 1, 0, 0.5, 0, 1}, da[6] = {9, 9, 9, 9, 9, 9};
    est.MotionAadapt(cur, prev, mask, a, da);
    for (double d : da) EXPECT_EQ(d, 0.0);
}

TEST_F(EstimatorRefine, OutlierThresholdBelowEveryResidualAdmitsNothing) {
    YUVImage cur(YUV400, 32, 24), prev(YUV400, 32, 24);
    esttest::Fill(prev, 0);
    esttest::Fill(cur, 10);
    double a[6] = {0, 1, 0, 0, 0, 1}, da[6] = {9, 9, 9, 9, 9, 9};
    est.MotionAadapt(cur, prev, 9, a, da);
    for (double d : da) EXPECT_EQ(d, 0.0);
}

TEST_F(EstimatorRefine, OutlierVariantNeedsSevenInliersAround) {
    // Residuals are 0 except on a checkerboard of 20s: every pixel sees at
    // most 5 inliers among its nine, so nothing is admitted at threshold 10;
    // at threshold 20 the increment is that of a fully admitted step.
    YUVImage cur(YUV400, 24, 20), prev(YUV400, 24, 20);
    esttest::Render(tex, esttest::Identity(), prev);
    for (int y = 0; y < 20; y++)
        for (int x = 0; x < 24; x++) {
            const int p = prev.Y(x, y);
            cur.Y(x, y) = static_cast<unsigned char>((x + y) % 2 ? (p > 127 ? p - 20 : p + 20) : p);
        }
    double a[6] = {0, 1, 0, 0, 0, 1}, da[6] = {9, 9, 9, 9, 9, 9};
    est.MotionAadapt(cur, prev, 10, a, da);
    for (double d : da) EXPECT_EQ(d, 0.0);
    est.MotionAadapt(cur, prev, 20, a, da);
    EXPECT_NE(da[0], 0.0);
}

TEST_F(EstimatorRefine, SolverSolvesTheNegatedSystem) {
    double M[36] = {0};
    double b[6] = {2, -4, 6, 1, 0.5, -3};
    const double diag[6] = {2, 4, 3, 1, 0.25, 6};
    for (int i = 0; i < 6; i++) M[7 * i] = diag[i];
    M[1] = M[6] = 0.5;  // symmetric coupling of the first two
    double da[6];
    est.OptimizationMethodGradientDescent(M, b, da);
    for (int i = 0; i < 6; i++) {
        double r = b[i];
        for (int j = 0; j < 6; j++) r += M[6 * i + j] * da[j];
        EXPECT_NEAR(r, 0.0, 1e-12) << i;
    }
    double Z[36] = {0};
    est.OptimizationMethodGradientDescent(Z, b, da);
    for (double d : da) EXPECT_EQ(d, 0.0);
}

TEST_F(EstimatorRefine, OutlierRankIsTheNinetiethPercentile) {
    // prev all 0 warps to 0 everywhere, so the residuals are cur itself: 0..99.
    YUVImage cur(YUV400, 10, 10), prev(YUV400, 10, 10);
    esttest::Fill(prev, 0);
    for (int y = 0; y < 10; y++)
        for (int x = 0; x < 10; x++) cur.Y(x, y) = static_cast<unsigned char>(99 - (10 * y + x));
    double a[6] = {0, 1, 0, 0, 0, 1};
    const struct {
        double percent;
        int thresh;
    } cases[] = {{0.1, 90},
                 {0.25, 75},
                 {1.0, 0},
                 // Outside (0, 1] the rank is held to the residuals.
                 {0.0, 99},
                 {-0.5, 99},
                 {1.5, 0},
                 {std::numeric_limits<double>::quiet_NaN(), 0}};
    for (const auto& c : cases) {
        BinGlobalMotionEstimator e(3, 0.1, 0.005, c.percent, file);
        int thresh = -1;
        Access::CalOutlier(e, cur, prev, a, &thresh);
        EXPECT_EQ(thresh, c.thresh) << c.percent;
    }
}

// The loop of one level, written out step by step.
void ManualLevel(BinGlobalMotionEstimator& e, YUVImage& cur, YUVImage& prev, YUVImage& mask, double* a,
                 double er1, double er2, int* steps) {
    double da[6];
    *steps = 0;
    for (int iter = 20; iter >= 1;) {
        e.MotionAadapt(cur, prev, mask, a, da);
        for (int i = 0; i < 6; i++) a[i] = da[i] + a[i];
        ++*steps;
        if (--iter < 1) break;
        bool big = false;
        for (int i = 0; i < 6; i++) big = big || std::fabs(da[i]) > ((i == 0 || i == 3) ? er1 : er2);
        if (!big) break;
    }
}

TEST_F(EstimatorRefine, OneLevelRunsToConvergenceOrTwentySteps) {
    file.SetWidth(48);
    file.SetHeight(40);
    YUVImage cur(YUV400, 48, 40), prev(YUV400, 48, 40), mask(YUV400, 48, 40);
    Pair(cur, prev, esttest::CentredMotion(48, 40, 1.3, -0.8, 1.01, 0.01));
    esttest::Fill(mask, 0);
    // Negative limits never converge: exactly 20 steps, every one applied.
    for (double lim : {-1.0, 0.1}) {
        BinGlobalMotionEstimator e(1, lim, lim == 0.1 ? 0.005 : lim, 0.1, file);
        std::vector<YUVImage*> c{&cur}, p{&prev}, m{&mask};
        double a[6] = {0, 1, 0, 0, 0, 1}, manual[6] = {0, 1, 0, 0, 0, 1};
        Access::Refine(e, c, p, &m, a);
        int steps = 0;
        ManualLevel(e, cur, prev, mask, manual, lim, lim == 0.1 ? 0.005 : lim, &steps);
        for (int i = 0; i < 6; i++) EXPECT_EQ(a[i], manual[i]) << lim << " " << i;
        if (lim < 0)
            EXPECT_EQ(steps, 20);
        else
            EXPECT_LT(steps, 20);
    }
}

TEST_F(EstimatorRefine, LevelsDoubleTheShift) {
    // Equal images: each level converges at once and a[0], a[3] double on the
    // way down, the linear part staying as it is.
    file.SetWidth(64);
    file.SetHeight(48);
    YUVImage img(YUV400, 64, 48);
    esttest::Fill(img, 128);
    BinImage mask(64, 48, 0, 255);
    mask.ClearRawData(0);
    std::vector<YUVImage*> c, p, m;
    Access::BuildPyramid(est, img, c);
    Access::BuildPyramid(est, img, p);
    Access::BuildPyramid(est, mask, m);
    double a[6] = {1.5, 1, 0, -2, 0, 1};
    Access::Refine(est, c, p, &m, a);
    EXPECT_EQ(a[0], 6);
    EXPECT_EQ(a[3], -8);
    EXPECT_EQ(a[1], 1);
    EXPECT_EQ(a[5], 1);
    Access::FreePyramid(c);
    Access::FreePyramid(p);
    Access::FreePyramid(m);
}

TEST_F(EstimatorRefine, NonNumberIncrementEndsTheLevel) {
    // A start that is not a number admits nothing: da = 0, and the level ends
    // after one step with a still not a number; no conversion misbehaves.
    file.SetWidth(32);
    file.SetHeight(32);
    YUVImage img(YUV400, 32, 32);
    esttest::Render(tex, esttest::Identity(), img);
    BinGlobalMotionEstimator e(2, 0.1, 0.005, 0.1, file);
    std::vector<YUVImage*> c, p;
    Access::BuildPyramid(e, img, c);
    Access::BuildPyramid(e, img, p);
    double a[6] = {std::numeric_limits<double>::quiet_NaN(), 1, 0, 0, 0, 1};
    Access::Refine(e, c, p, nullptr, a);
    EXPECT_TRUE(std::isnan(a[0]));
    Access::FreePyramid(c);
    Access::FreePyramid(p);
}

}  // namespace
