// The starting estimate: the three-step shift search and the prediction from
// the parameter history.
#include <gtest/gtest.h>

#include "CaseNames.h"
#include "estimator_test_util.h"

using lumen::COMP_Y;
using lumen::YUV400;
using lumen::YUVImage;

namespace {

class EstimatorStart : public testing::Test {
  protected:
    lumen::VidsFile file;
    BinGlobalMotionEstimator est{3, 0.1, 0.005, 0.1, file};
    esttest::Texture tex = esttest::MakeTexture(120, 100, 7, 1);

    // prev shows the texture from (20, 20) on; cur(x, y) = prev(x + dx, y + dy).
    void Shifted(YUVImage& cur, YUVImage& prev, double dx, double dy) {
        esttest::Render(tex, esttest::Affine{{20, 1, 0, 20, 0, 1}}, prev);
        esttest::Render(tex, esttest::Affine{{20 + dx, 1, 0, 20 + dy, 0, 1}}, cur);
    }

    // Five history rows, all equal to v.
    struct History {
        double rows[5][6];
        double* p[5];
        explicit History(const double* v) {
            for (int r = 0; r < 5; r++) {
                for (int i = 0; i < 6; i++) rows[r][i] = v[i];
                p[r] = rows[r];
            }
        }
    };
};

TEST_F(EstimatorStart, ConstantImagesKeepTheFirstCandidate) {
    YUVImage cur(YUV400, 40, 30), prev(YUV400, 40, 30);
    esttest::Fill(cur, 90);
    esttest::Fill(prev, 90);
    double dx = 99, dy = 99;
    est.InitialEstimate(cur, prev, &dx, &dy);
    EXPECT_EQ(dx, -4);
    EXPECT_EQ(dy, -4);
}

struct ShiftCase {
    int dx, dy;
};

std::string Name(const ShiftCase& c) {
    return "by_" + support::NumberName(c.dx) + "_" + support::NumberName(c.dy);
}

void PrintTo(const ShiftCase& c, std::ostream* os) {
    *os << Name(c);
}

class EstimatorSearch : public EstimatorStart, public testing::WithParamInterface<ShiftCase> {};

TEST_P(EstimatorSearch, FindsWholeShifts) {
    const ShiftCase c = GetParam();
    YUVImage cur(YUV400, 48, 40), prev(YUV400, 48, 40);
    Shifted(cur, prev, c.dx, c.dy);
    double dx = 99, dy = 99;
    est.InitialEstimate(cur, prev, &dx, &dy);
    EXPECT_EQ(dx, c.dx);
    EXPECT_EQ(dy, c.dy);
}

INSTANTIATE_TEST_SUITE_P(Reachable, EstimatorSearch,
                         testing::Values(ShiftCase{0, 0}, ShiftCase{3, -2}, ShiftCase{-1, 5},
                                         ShiftCase{6, -3}, ShiftCase{-7, 6}),
                         [](const testing::TestParamInfo<ShiftCase>& i) { return Name(i.param); });

TEST_F(EstimatorStart, SearchStaysWithinSevenPixels) {
    YUVImage cur(YUV400, 48, 40), prev(YUV400, 48, 40);
    Shifted(cur, prev, 10, -11);
    double dx = 0, dy = 0;
    est.InitialEstimate(cur, prev, &dx, &dy);
    EXPECT_LE(std::abs(dx), 7);
    EXPECT_LE(std::abs(dy), 7);
}

TEST_F(EstimatorStart, PredictWithoutBackgroundFallsBackToNoMotion) {
    YUVImage cur(YUV400, 30, 20), prev(YUV400, 30, 20), mask(YUV400, 30, 20);
    Shifted(cur, prev, 2, 1);
    esttest::Fill(mask, 1);
    const double v[6] = {8, 1.01, 0.002, 4, -0.003, 0.99};
    History h(v);
    double a[6] = {7, 7, 7, 7, 7, 7};
    testing::internal::CaptureStdout();
    Access::Predict(est, cur, prev, mask, h.p, a);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Initial Conditions: a[0] = 0.000000, a[3] = 0.000000 \n");
    const double identity[6] = {0, 1, 0, 0, 0, 1};
    for (int i = 0; i < 6; i++) EXPECT_EQ(a[i], identity[i]) << i;
}

TEST_F(EstimatorStart, PredictTieGoesToNoMotion) {
    // Uniform images: every hypothesis scores 0, so no motion wins both passes.
    YUVImage cur(YUV400, 30, 20), prev(YUV400, 30, 20), mask(YUV400, 30, 20);
    esttest::Fill(cur, 50);
    esttest::Fill(prev, 50);
    esttest::Fill(mask, 0);
    const double v[6] = {8, 1.01, 0.0, 4, 0.0, 1.0};
    History h(v);
    double a[6];
    testing::internal::CaptureStdout();
    Access::Predict(est, cur, prev, mask, h.p, a);
    testing::internal::GetCapturedStdout();
    const double identity[6] = {0, 1, 0, 0, 0, 1};
    for (int i = 0; i < 6; i++) EXPECT_EQ(a[i], identity[i]) << i;
}

TEST_F(EstimatorStart, PredictPicksTheHistoryShiftOnTheQuarterScale) {
    // The history moves 8 and 4 frame pixels; the coarse images 2 and 1.
    YUVImage cur(YUV400, 40, 30), prev(YUV400, 40, 30), mask(YUV400, 40, 30);
    Shifted(cur, prev, 2, 1);
    esttest::Fill(mask, 0);
    const double v[6] = {8, 1, 0, 4, 0, 1};
    History h(v);
    double a[6];
    testing::internal::CaptureStdout();
    Access::Predict(est, cur, prev, mask, h.p, a);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Initial Conditions: a[0] = 2.000000, a[3] = 1.000000 \n");
    // The linear hypotheses equal the identity, so the tie keeps no motion.
    EXPECT_EQ(a[1], 1);
    EXPECT_EQ(a[2], 0);
    EXPECT_EQ(a[4], 0);
    EXPECT_EQ(a[5], 1);
}

TEST_F(EstimatorStart, PredictRoundsHalvesAwayFromZero) {
    // -6 / 4 = -1.5 rounds to -2; the images move by -2 coarse pixels.
    YUVImage cur(YUV400, 40, 30), prev(YUV400, 40, 30), mask(YUV400, 40, 30);
    Shifted(cur, prev, -2, 0);
    esttest::Fill(mask, 0);
    const double v[6] = {-6, 1, 0, 0, 0, 1};
    History h(v);
    double a[6];
    testing::internal::CaptureStdout();
    Access::Predict(est, cur, prev, mask, h.p, a);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Initial Conditions: a[0] = -2.000000, a[3] = 0.000000 \n");
}

TEST_F(EstimatorStart, PredictExtrapolatesAndAverages) {
    // Rows 0..4 move 0, 0, 0, 4, 8 pixels in x: the last motion is 8 (2 coarse),
    // its extrapolation 12 (3 coarse), the mean 2.4 (1 coarse). The images
    // move by 3 coarse pixels, so the extrapolated hypothesis wins.
    YUVImage cur(YUV400, 40, 30), prev(YUV400, 40, 30), mask(YUV400, 40, 30);
    Shifted(cur, prev, 3, 0);
    esttest::Fill(mask, 0);
    double rows[5][6] = {
        {0, 1, 0, 0, 0, 1}, {0, 1, 0, 0, 0, 1}, {0, 1, 0, 0, 0, 1}, {4, 1, 0, 0, 0, 1}, {8, 1, 0, 0, 0, 1}};
    double* p[5] = {rows[0], rows[1], rows[2], rows[3], rows[4]};
    double a[6];
    testing::internal::CaptureStdout();
    Access::Predict(est, cur, prev, mask, p, a);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Initial Conditions: a[0] = 3.000000, a[3] = 0.000000 \n");
}

TEST_F(EstimatorStart, PredictLeavesMaskedSamplesOut) {
    // The background (x < 14) moves by 2 coarse pixels; a larger static
    // object covers the rest and would make "no motion" win. Masked in the
    // previous frame from column 12 on, it no longer counts.
    YUVImage cur(YUV400, 40, 30), prev(YUV400, 40, 30), mask(YUV400, 40, 30);
    Shifted(cur, prev, 2, 0);
    for (int y = 0; y < 30; y++)
        for (int x = 14; x < 40; x++) cur.Y(x, y) = prev.Y(x, y);
    const double v[6] = {8, 1, 0, 0, 0, 1};
    History h(v);
    double a[6];
    esttest::Fill(mask, 0);
    testing::internal::CaptureStdout();
    Access::Predict(est, cur, prev, mask, h.p, a);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Initial Conditions: a[0] = 0.000000, a[3] = 0.000000 \n");
    for (int y = 0; y < 30; y++)
        for (int x = 12; x < 40; x++) mask.Y(x, y) = 128;
    testing::internal::CaptureStdout();
    Access::Predict(est, cur, prev, mask, h.p, a);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Initial Conditions: a[0] = 2.000000, a[3] = 0.000000 \n");
}

}  // namespace
