#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "NuboThreshold.h"
#include "method_test_util.h"

using lumen::YUV400;
using lumen::YUVImage;
using testutil::Bytes;
using testutil::Pattern;
using testutil::SetLuma;

namespace {

unsigned char LevelOf(int w, int h, const Bytes& plane, NuboThrshold* keep = nullptr) {
    YUVImage img(YUV400, w, h);
    SetLuma(img, plane);
    NuboThrshold local(img, lumen::VERBOSE_OFF);
    NuboThrshold& t = keep != nullptr ? *keep : local;
    return t.NuboThresholder(img);
}

// Rows repeat the values of `period`; with region heights a multiple of the
// period every region holds each value equally often.
Bytes RowPeriodic(int w, int h, const std::vector<int>& period) {
    return Pattern(w, h, [&](int, int y) { return period[y % period.size()]; });
}

}  // namespace

TEST(NuboThresholdTest, RegionsOfTheNineBySixPlane) {
    struct Case {
        int x, y, region;
    };
    const Case cases[] = {{3, 0, 3}, {3, 2, 1}, {6, 2, 4}, {6, 0, 3}, {7, 5, 8}, {2, 0, 0}, {2, 3, 1},
                          {2, 4, 2}, {3, 4, 5}, {6, 4, 5}, {7, 0, 6}, {7, 3, 7}, {4, 3, 4}, {0, 5, 2}};
    for (const Case& c : cases)
        EXPECT_EQ(NuboThrshold::Region(c.x, c.y, 9, 6), c.region) << c.x << "," << c.y;
    int count[9] = {};
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 9; ++x) ++count[NuboThrshold::Region(x, y, 9, 6)];
    const int expected[9] = {6, 8, 6, 8, 6, 8, 4, 4, 4};
    for (int k = 0; k < 9; ++k) EXPECT_EQ(count[k], expected[k]) << "region " << k;
}

TEST(NuboThresholdTest, GridColumnsBelongWhereTheRegionsSay) {
    // Column c1 = 3 white on black: it falls in regions 3, 1, 5 (8 pixels
    // each: 63 + 255 apiece), 954 / 54 = 17. Had its middle part gone to
    // region 4 (6 pixels) the level would be 18.
    EXPECT_EQ(LevelOf(9, 6, Pattern(9, 6, [](int x, int) { return x == 3 ? 255 : 0; })), 17);
    // Column c2 = 6: regions 3, 4, 5: 318 + 340 + 318 = 976, 18.
    EXPECT_EQ(LevelOf(9, 6, Pattern(9, 6, [](int x, int) { return x == 6 ? 255 : 0; })), 18);
}

TEST(NuboThresholdTest, UniformPlanesGiveAThird) {
    const int sizes[][2] = {{4, 3}, {9, 6}, {10, 7}, {64, 48}};
    for (const auto& s : sizes)
        for (int v : {0, 1, 60, 100, 252, 255}) {
            SCOPED_TRACE(testing::Message() << s[0] << "x" << s[1] << " value " << v);
            EXPECT_EQ(LevelOf(s[0], s[1], Bytes(s[0] * s[1], static_cast<unsigned char>(v))), v / 3);
        }
    // Three columns leave the right regions empty (c2 = 2 is the last column):
    // six regions of 2 v, 12 v / 54.
    for (int v : {60, 100, 252})
        EXPECT_EQ(LevelOf(3, 3, Bytes(9, static_cast<unsigned char>(v))), 12 * v / 54) << v;
}

TEST(NuboThresholdTest, BandModesAndTies) {
    struct Case {
        std::vector<int> rows;
        int level;
    };
    const Case cases[] = {
        // 5 x 12 and 5 x 30 in one band: the tie goes to 12 (21 + 12 per region).
        {{12, 30}, 5},
        {{30, 12}, 5},
        // Neighbours across a band edge are modes of two bands.
        {{51, 52}, 25},     // 51 + 51 + 52
        {{102, 103}, 51},   // 102 + 102 + 103
        {{153, 154}, 76},   // 153 + 153 + 154
        {{204, 205}, 102},  // 204 + 204 + 205
        {{0, 255}, 63},     // 127 + 0 + 255
        // One value per band: S + S / 5 per region.
        {{20, 60, 110, 170, 240, 20, 60, 110, 170, 240}, 120},
        {{20, 60, 110, 170, 235, 20, 60, 110, 170, 235}, 119},
        {{51, 102, 153, 204, 255, 51, 102, 153, 204, 255}, 153},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "first row " << c.rows[0] << " level " << c.level);
        // Height 30: every region band is 10 rows, a whole number of periods.
        EXPECT_EQ(LevelOf(9, 30, RowPeriodic(9, 30, c.rows)), c.level);
    }
    // The tie rule within one region: 6 x 6, rows alternating.
    EXPECT_EQ(LevelOf(6, 6, RowPeriodic(6, 6, {30, 12})), 5);
}

TEST(NuboThresholdTest, EmptyRegionsContributeNothing) {
    // Width 2: c1 = c2 = 0, regions 0, 2 and 4 are empty: 6 x 120 / 54.
    EXPECT_EQ(LevelOf(2, 6, Bytes(12, 60)), 13);
    // A single pixel lands in region 5 alone.
    EXPECT_EQ(LevelOf(1, 1, Bytes(1, 255)), 9);
    EXPECT_EQ(NuboThrshold::Region(0, 0, 1, 1), 5);
    // No plane at all.
    YUVImage none(YUV400, 0, 0);
    NuboThrshold t(none, lumen::VERBOSE_OFF);
    EXPECT_EQ(t.NuboThresholder(none), 0);
}

TEST(NuboThresholdTest, AdaptiveThresholdBases) {
    struct Case {
        std::vector<int> rows;
        int level, threshold;
    };
    const Case cases[] = {
        {{60}, 20, 103},
        {{237}, 79, 103},
        {{240}, 80, 133},
        {{252}, 84, 133},
        {{20, 60, 110, 170, 235, 20, 60, 110, 170, 235}, 119, 133},
        {{20, 60, 110, 170, 240, 20, 60, 110, 170, 240}, 120, 203},
        {{51, 102, 153, 204, 255, 51, 102, 153, 204, 255}, 153, 203},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        YUVImage img(YUV400, 9, 30);
        SetLuma(img, RowPeriodic(9, 30, c.rows));
        NuboThrshold t(img, lumen::VERBOSE_OFF);
        EXPECT_EQ(t.NuboThresholder(img), c.level);
        EXPECT_EQ(t.NuboAdaptiveThresholder(1.0f, 80, 120, 200), c.threshold);
    }
}

TEST(NuboThresholdTest, ThresholdNeverFallsBelowThePreviousOne) {
    YUVImage img(YUV400, 9, 6);
    NuboThrshold t(img, lumen::VERBOSE_OFF);
    SetLuma(img, Bytes(54, 252));
    t.NuboThresholder(img);
    EXPECT_EQ(t.NuboAdaptiveThresholder(1.0f, 80, 120, 200), 133);
    SetLuma(img, Bytes(54, 60));
    EXPECT_EQ(t.NuboThresholder(img), 20);
    EXPECT_EQ(t.NuboAdaptiveThresholder(1.0f, 80, 120, 200), 133);
    // A copy carries the level and the threshold memory.
    NuboThrshold copy(t);
    EXPECT_EQ(copy.GetMethodName(), "NuboThrshold");
    EXPECT_EQ(copy.NuboAdaptiveThresholder(1.0f, 80, 120, 200), 133);
    NuboThrshold assigned(img, lumen::VERBOSE_OFF);
    assigned = t;
    EXPECT_EQ(assigned.NuboAdaptiveThresholder(1.0f, 80, 120, 200), 133);
    // A fresh object starts from 0.
    NuboThrshold fresh(img, lumen::VERBOSE_OFF);
    fresh.NuboThresholder(img);
    EXPECT_EQ(fresh.NuboAdaptiveThresholder(1.0f, 80, 120, 200), 103);
}

TEST(NuboThresholdTest, WeightedOffset) {
    YUVImage img(YUV400, 9, 6);
    SetLuma(img, Bytes(54, 60));  // level 20
    struct Case {
        float weight;
        int threshold;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const Case cases[] = {
        {1.0f, 103},
        {0.0f, 100},
        {10.0f, 134},  // 34.5 truncated
        {-1.0f, 98},   // -2.9 truncated toward zero
        {60.0f, 48},   // 100 + 204 keeps its low byte
        // Not a number, infinite or beyond int: the offset counts as INT_MIN,
        // whose low byte is 0.
        {nan, 100},
        {inf, 100},
        {-inf, 100},
        {1e12f, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.weight);
        NuboThrshold t(img, lumen::VERBOSE_OFF);
        t.NuboThresholder(img);
        EXPECT_EQ(t.NuboAdaptiveThresholder(c.weight, 80, 120, 200), c.threshold);
    }
    // Other limits and bases.
    NuboThrshold t(img, lumen::VERBOSE_OFF);
    t.NuboThresholder(img);
    EXPECT_EQ(t.NuboAdaptiveThresholder(1.0f, 20, 120, 200), 133);  // 20 is not below 20
    NuboThrshold u(img, lumen::VERBOSE_OFF);
    u.NuboThresholder(img);
    EXPECT_EQ(u.NuboAdaptiveThresholder(1.0f, 10, 20, 250), 253);
}

TEST(NuboThresholdTest, VerboseWritesTheLevelAsACharacter) {
    YUVImage img(YUV400, 9, 6);
    SetLuma(img, Bytes(54, 195));  // level 65, 'A'
    NuboThrshold quiet(img, lumen::VERBOSE_OFF);
    NuboThrshold loud(img, lumen::VERBOSE_ON);
    testing::internal::CaptureStdout();
    EXPECT_EQ(quiet.NuboThresholder(img), 65);
    quiet.NuboAdaptiveThresholder(1.0f, 80, 120, 200);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    testing::internal::CaptureStdout();
    EXPECT_EQ(loud.NuboThresholder(img), 65);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Ts: A\n");
    SetLuma(img, Bytes(54, 60));  // level 20, a control character
    testing::internal::CaptureStdout();
    loud.NuboThresholder(img);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string("Ts: \x14\n"));
}
