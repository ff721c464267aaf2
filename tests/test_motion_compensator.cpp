/*
 * Checks how motion parameters are stored and how the compensator turns them into a warped luma
 * plane and a mean absolute error. The fixture gives each test the same three 13 x 9 images: a
 * previous frame to warp, a current one to measure against, and an output preset to 77, so that
 * samples left unwritten can be told from samples set to 0 for lying outside. The number of
 * parameters selects the model: 2 for translation, 6 for affine, 8 for perspective. The later
 * tests hand a finished warp back to the compensator and check when it may stand in for a new one.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "AffineMotionModel.h"
#include "GlobalMotionCompensator.h"
#include "GlobalMotionEstimator.h"

using namespace lumen;

namespace {

MotionModel Model(std::vector<double> a) {
    MotionModel m;
    m.setParameterVector(a);
    return m;
}

// Luma alone is filled. The samples are drawn row by row from a fixed seed, so the same seed and
// size give the same plane on each run.
void FillRandom(YUVImage& img, unsigned seed) {
    std::mt19937 rng(seed);
    for (int y = 0; y < img.Height(COMP_Y); ++y)
        for (int x = 0; x < img.Width(COMP_Y); ++x) img.Y(x, y) = static_cast<unsigned char>(rng() & 0xff);
}

TEST(MotionModel, HoldsAnyVectorByValue) {
    MotionModel empty;
    AffineMotionModel affine;
    EXPECT_TRUE(empty.getParameterVector().empty());
    EXPECT_TRUE(affine.getParameterVector().empty());
    // Lengths 0, 1 and 6: the base model keeps a vector of a length that fits no motion type,
    // without complaint.
    for (std::vector<double> v : {std::vector<double>{}, {1.5}, {0, 1, 0, 0, 0, 1}}) {
        MotionModel m;
        m.setParameterVector(v);
        EXPECT_EQ(m.getParameterVector(), v);
        // Growing the returned vector must not reach the model's own.
        std::vector<double> copy = m.getParameterVector();
        copy.push_back(9);
        EXPECT_EQ(m.getParameterVector(), v);
        m = m;
        EXPECT_EQ(m.getParameterVector(), v);
    }
    EXPECT_EQ(AffineMotionModel::ParameterCount, 6);
    EXPECT_EQ(AffineMotionModel::ModelName, "Affine");
    EXPECT_EQ(TranslationMotionModel::ParameterCount, 2);
    EXPECT_EQ(PerspectiveMotionModel::ParameterCount, 8);

    MotionModel shift = Model({2.5, 1, 0, -1, 0, 1});
    GlobalMotionEstimator est(shift);
    est = est;
    EXPECT_EQ(est.GetModel().getParameterVector(), shift.getParameterVector());
    std::vector<double> v = {2.5, 1, 0, -1, 0, 1};
    AffineMotionModel am;
    am.setParameterVector(v);
    // x' = a0 + a1 * x + a2 * y = 2.5 + 3 + 0 = 5.5, and y' = a3 + a4 * x + a5 * y = -1 + 0 + 4 =
    // 3.
    EXPECT_EQ(am.getX_(3, 4), 5.5);
    EXPECT_EQ(am.getY_(3, 4), 3.0);
}

class Compensator : public testing::Test {
  protected:
    YUVImage previous{YUV420, 13, 9}, current{YUV420, 13, 9}, comp{YUV420, 13, 9};
    void SetUp() override {
        FillRandom(previous, 1);
        FillRandom(current, 2);
        comp.Fill(77, COMP_ALL);
    }
};

// Interpolation needs the right and lower neighbours even when the fraction is 0. Column 12 would
// need column 13 and row 8 would need row 9, so both become 0 and stay out of the mean, which
// divides by 12 * 8 rather than 13 * 9.
TEST_F(Compensator, IdentityCopiesAllButLastColumnAndRow) {
    MotionModel m = Model({0, 1, 0, 0, 0, 1});
    GlobalMotionCompensator gmc(m);
    const double mae = gmc.CompensateWithMAE(previous, current, comp, 100);
    double sum = 0;
    for (int y = 0; y < 9; ++y)
        for (int x = 0; x < 13; ++x) {
            if (x == 12 || y == 8) {
                EXPECT_EQ(comp.Y(x, y), 0);
            } else {
                EXPECT_EQ(comp.Y(x, y), previous.Y(x, y));
                sum += std::fabs(double(previous.Y(x, y) - current.Y(x, y)));
            }
        }
    EXPECT_DOUBLE_EQ(mae, sum / (12 * 8));
    EXPECT_EQ(comp.U(0, 0), 77);  // chroma untouched
}

// The mean of 10 and 11 is 10.5 and must come out as 10, not 11; the integer division in the loop
// below truncates the same way.
TEST_F(Compensator, HalfPixelShiftTruncatesMean) {
    previous.Y(0, 0) = 10;
    previous.Y(1, 0) = 11;
    MotionModel m = Model({0.5, 1, 0, 0, 0, 1});
    GlobalMotionCompensator gmc(m);
    EXPECT_EQ(gmc.Compensate(previous, comp), 0);
    EXPECT_EQ(comp.Y(0, 0), 10);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 12; ++x) EXPECT_EQ(comp.Y(x, y), (previous.Y(x, y) + previous.Y(x + 1, y)) / 2);
    for (int y = 0; y < 9; ++y) EXPECT_EQ(comp.Y(12, y), 0);
    for (int x = 0; x < 13; ++x) EXPECT_EQ(comp.Y(x, 8), 0);
}

// Output column x reads column x - 1. Column 0 maps to -1 and is 0, while column 12 reads column
// 11, whose right neighbour exists, so here the last column is filled. The last row still lacks a
// lower neighbour.
TEST_F(Compensator, WholePixelShiftLeft) {
    MotionModel m = Model({-1, 1, 0, 0, 0, 1});
    GlobalMotionCompensator gmc(m);
    gmc.Compensate(previous, comp);
    for (int y = 0; y < 8; ++y) {
        EXPECT_EQ(comp.Y(0, y), 0);
        for (int x = 1; x < 13; ++x) EXPECT_EQ(comp.Y(x, y), previous.Y(x - 1, y));
    }
    for (int x = 0; x < 13; ++x) EXPECT_EQ(comp.Y(x, 8), 0);
}

TEST_F(Compensator, TranslationAndPerspectiveMatchAffineButDoNotMeasure) {
    YUVImage viaAffine(YUV420, 13, 9);
    MotionModel affine = Model({0.3, 1, 0, 1.7, 0, 1});
    GlobalMotionCompensator gmc(affine);
    gmc.Compensate(previous, viaAffine);

    // The same motion in the two other forms: the translation holds just the two offsets, and the
    // perspective ends in two zeros, which make its divisor 1 everywhere.
    for (auto v : {std::vector<double>{0.3, 1.7}, std::vector<double>{0.3, 1, 0, 1.7, 0, 1, 0, 0}}) {
        MotionModel m = Model(v);
        gmc.SetModel(m);
        // The frames differ, so 0.0 here means "not measured", not a perfect match; the warp
        // itself is still written.
        EXPECT_EQ(gmc.CompensateWithMAE(previous, current, comp, 100), 0.0);
        for (int i = 0; i < 13 * 9; ++i) EXPECT_EQ(comp.GetArray(COMP_Y)[i], viaAffine.GetArray(COMP_Y)[i]);
    }
}

// Lengths 0 and 3 match no model. The output keeps its 77s instead of being cleared, and the
// returned 0.0 says nothing about the match.
TEST_F(Compensator, UnsupportedLengthWritesNothing) {
    for (auto v : {std::vector<double>{}, std::vector<double>{1, 2, 3}}) {
        MotionModel m = Model(v);
        GlobalMotionCompensator gmc(m);
        EXPECT_EQ(gmc.Compensate(previous, comp), 0);
        EXPECT_EQ(gmc.CompensateWithMAE(previous, current, comp, 100), 0.0);
        for (int i = 0; i < 13 * 9; ++i) ASSERT_EQ(comp.GetArray(COMP_Y)[i], 77);
    }
}

// With no sample counted the mean is 0 / 0. Threshold 0 leaves no border band to measure; a shift
// of 1000 leaves no sample inside the plane, although threshold 100 admits them all.
TEST_F(Compensator, NoCountedPixelGivesNaN) {
    MotionModel m = Model({0, 1, 0, 0, 0, 1});
    GlobalMotionCompensator gmc(m);
    EXPECT_TRUE(std::isnan(gmc.CompensateWithMAE(previous, current, comp, 0)));
    MotionModel away = Model({1000, 1, 0, 0, 0, 1});
    gmc.SetModel(away);
    EXPECT_TRUE(std::isnan(gmc.CompensateWithMAE(previous, current, comp, 100)));
}

TEST_F(Compensator, NonFiniteOrHugeParametersMapOutside) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // One bad coordinate is enough to put a sample outside, whichever axis it is on. 3e9 is finite
    // but beyond the range of a 32-bit int.
    for (auto v : {std::vector<double>{nan, 1, 0, 0, 0, 1}, std::vector<double>{0, 1, 0, inf, 0, 1},
                   std::vector<double>{-1e300, 1, 0, 0, 0, 1}, std::vector<double>{0, 1, 0, 3e9, 0, 1},
                   std::vector<double>{0, 1, 0, 0, 0, 1, -1.0 / 6, 0} /* divisor 0 at x = 6 */}) {
        MotionModel m = Model(v);
        GlobalMotionCompensator gmc(m);
        gmc.Compensate(previous, comp);
        if (v.size() == 8) {
            // The last parameter is 0, so the divisor 1 - x / 6 does not depend on y and vanishes
            // down the whole of column 6.
            for (int y = 0; y < 9; ++y) EXPECT_EQ(comp.Y(6, y), 0);
        } else {
            for (int i = 0; i < 13 * 9; ++i) ASSERT_EQ(comp.GetArray(COMP_Y)[i], 0);
        }
    }
}

TEST_F(Compensator, ThresholdSelectsBorderBands) {
    // Width 12 and height 8 with th 50: only column 6 and row 4 drop out.
    YUVImage p(YUV400, 12, 8), c(YUV400, 12, 8), out(YUV400, 12, 8);
    // Both planes hold 10, so the error can come just from the 250s, each off by 240, in the
    // column and row that threshold 50 leaves out. Threshold 100 counts them and the mean rises
    // above 0.
    p.Fill(10, COMP_Y);
    c.Fill(10, COMP_Y);
    for (int y = 0; y < 8; ++y) c.Y(6, y) = 250;
    for (int x = 0; x < 12; ++x) c.Y(x, 4) = 250;
    MotionModel m = Model({0, 1, 0, 0, 0, 1});
    GlobalMotionCompensator gmc(m);
    EXPECT_EQ(gmc.CompensateWithMAE(p, c, out, 50), 0.0);
    EXPECT_GT(gmc.CompensateWithMAE(p, c, out, 100), 0.0);
}

// A warp handed over is taken on the owner's word (sameSource) or on its
// source's bytes, never on neither, and never for another model; taken, it
// gives the bytes and the MAE of warping anew, also when it already lies in
// the output plane (no copy then).
TEST_F(Compensator, GivenWarpTakenOnOwnershipOrBytesOnly) {
    MotionModel m = Model({0.75, 1.01, 0.02, -0.5, -0.01, 0.99});
    GlobalMotionCompensator gmc(m);
    YUVImage fresh(YUV420, 13, 9);
    // Warped without a reuse argument: this plane and this error are the reference for each case
    // below.
    const double expected = gmc.CompensateWithMAE(previous, current, fresh, 100);
    const std::vector<double> a = m.getParameterVector();
    GlobalMotionCompensator::WarpReuse given;
    // A plain pointer into the image, so fresh must outlive each use of it.
    given.luma = fresh.GetArray(COMP_Y);
    given.width = 13;
    given.height = 9;
    for (int i = 0; i < 6; ++i) given.model[i] = a[i];

    // sameSource and sourceCopy are the two ways to vouch for the source, otherModel alters the
    // parameters the warp claims, inPlace puts the warp in the output plane beforehand, and taken
    // is the expected LastReused().
    struct Case {
        const char* name;
        bool sameSource, sourceCopy, otherModel, inPlace, taken;
    };
    const Case cases[] = {
        {"owner_vouches", true, false, false, false, true},
        {"owner_vouches_in_place", true, false, false, true, true},
        {"source_bytes_equal", false, true, false, false, true},
        {"neither", false, false, false, false, false},
        {"owner_vouches_other_model", true, false, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        YUVImage out(YUV420, 13, 9);
        out.Fill(77, COMP_ALL);
        // Each case gets its own copy, since a warp that must be refused is overwritten with 3s
        // below and fresh has to stay intact.
        std::vector<unsigned char> warp(fresh.GetArray(COMP_Y), fresh.GetArray(COMP_Y) + 13 * 9);
        std::vector<unsigned char> source(previous.GetArray(COMP_Y), previous.GetArray(COMP_Y) + 13 * 9);
        GlobalMotionCompensator::WarpReuse r = given;
        r.luma = warp.data();
        if (c.inPlace) {
            std::memcpy(out.GetArray(COMP_Y), warp.data(), warp.size());
            r.luma = out.GetArray(COMP_Y);
        }
        r.sameSource = c.sameSource;
        r.source = c.sourceCopy ? source.data() : nullptr;
        // The next double up, the smallest possible change: the parameters must match exactly, not
        // nearly.
        if (c.otherModel) r.model[0] = std::nextafter(r.model[0], 1e9);
        // A wrong given warp shows when it is taken where it must not be.
        if (!c.taken) std::fill(warp.begin(), warp.end(), 3);
        // Plane and error must equal the reference whether the warp was taken or made anew;
        // LastReused() alone tells the two apart.
        const double mae = gmc.CompensateWithMAE(previous, current, out, 100, r);
        EXPECT_EQ(gmc.LastReused(), c.taken);
        EXPECT_EQ(mae, expected);
        EXPECT_EQ(std::memcmp(out.GetArray(COMP_Y), fresh.GetArray(COMP_Y), 13 * 9), 0);
    }
    // Source bytes that differ in one sample: warped anew.
    GlobalMotionCompensator::WarpReuse r = given;
    std::vector<unsigned char> source(previous.GetArray(COMP_Y), previous.GetArray(COMP_Y) + 13 * 9);
    // Sample 40 is column 1 of row 3 (3 * 13 + 1). Flipping its lowest bit changes it by 1, which
    // must already be enough to refuse the warp.
    source[40] ^= 1;
    r.source = source.data();
    YUVImage out(YUV420, 13, 9);
    gmc.CompensateWithMAE(previous, current, out, 100, r);
    EXPECT_FALSE(gmc.LastReused());
}

}  // namespace
