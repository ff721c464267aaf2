/*
 * Checks how Binarization turns the luminance plane of a YUVImage into a two-level BinImage mask.
 * The object takes its black and white level from the mask given to its constructor, and Binarizer
 * then writes those levels to whichever target it is handed and marks that target as binarized.
 * The tests cover the threshold, the lifetime of the levels, and sources or targets of unequal
 * size.
 */
#include <gtest/gtest.h>

#include "Binarization.h"
#include "method_test_util.h"

using lumen::YUV400;
using lumen::YUVImage;
using testutil::Bytes;
using testutil::Pattern;
using testutil::SetLuma;

namespace {

Bytes Plane(BinImage& img) {
    return Bytes(img.GetArray(lumen::COMP_Y), img.GetArray(lumen::COMP_Y) + img.GetSize());
}

// Every value 0..255 once, on a 16 x 16 plane.
Bytes Ramp() {
    // The value equals the position in the plane, so after binarizing, out[v] is the result for
    // grey value v.
    return Pattern(16, 16, [](int x, int y) { return 16 * y + x; });
}

}  // namespace

TEST(BinarizationTest, ThresholdSplitsAtOrBelow) {
    struct Case {
        unsigned black, white;
        unsigned char threshold;
    };
    // Threshold 255 turns the whole ramp black, and 0 leaves only value 0 black. With 7/7 both
    // sides get the same level.
    const Case cases[] = {{0, 255, 103}, {0, 255, 133},  {0, 255, 203}, {0, 255, 255},
                          {0, 255, 0},   {10, 200, 103}, {7, 7, 50}};
    YUVImage source(YUV400, 16, 16);
    SetLuma(source, Ramp());
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.black << "/" << c.white << " at " << int(c.threshold));
        BinImage mask(16, 16, c.black, c.white);
        mask.ClearRawData(c.black);
        Binarization bin(mask, lumen::VERBOSE_OFF);
        EXPECT_FALSE(mask.GetisBinarized());
        EXPECT_EQ(bin.Binarizer(source, mask, c.threshold), 0);
        EXPECT_TRUE(mask.GetisBinarized());
        const Bytes out = Plane(mask);
        for (int v = 0; v < 256; ++v) EXPECT_EQ(out[v], v <= c.threshold ? c.black : c.white) << v;
    }
}

TEST(BinarizationTest, StrengthLevelsAroundTheLowestThreshold) {
    // Max-filter outputs are multiples of 6: 17 x 6 stays black, 18 x 6 is white.
    YUVImage source(YUV400, 3, 1);
    // With threshold 103, 102 falls on the black side and 108 on the white side.
    SetLuma(source, Bytes{102, 108, 252});
    BinImage mask(3, 1, 0, 255);
    Binarization bin(mask, lumen::VERBOSE_OFF);
    bin.Binarizer(source, mask, 103);
    EXPECT_EQ(Plane(mask), (Bytes{0, 255, 255}));
}

TEST(BinarizationTest, LevelsAreThoseOfConstruction) {
    YUVImage source(YUV400, 16, 16);
    SetLuma(source, Ramp());
    BinImage mask(16, 16, 0, 255);
    Binarization bin(mask, lumen::VERBOSE_OFF);
    // Changing the mask after construction must not matter: the output below still uses 0 and 255,
    // not 50 and 200.
    ASSERT_EQ(mask.SetWhiteLevel(200), 1);
    ASSERT_EQ(mask.SetBlackLevel(50), 1);
    bin.Binarizer(source, mask, 127);
    const Bytes out = Plane(mask);
    EXPECT_EQ(out[127], 0);
    EXPECT_EQ(out[128], 255);
    // A copy and an assigned object keep the levels they were given.
    Binarization copy(bin);
    // Built with levels 30 and 40, so the assignment has to overwrite them for the result to
    // match.
    BinImage other(16, 16, 30, 40);
    Binarization assigned(other, lumen::VERBOSE_OFF);
    assigned = bin;
    EXPECT_EQ(assigned.GetMethodName(), "Binarization");
    for (Binarization* b : {&copy, &assigned}) {
        BinImage target(16, 16, 0, 255);
        b->Binarizer(source, target, 127);
        EXPECT_EQ(Plane(target), Plane(mask));
    }
}

TEST(BinarizationTest, TargetTooSmallKeepsItsPixels) {
    YUVImage source(YUV400, 4, 4);
    SetLuma(source, Bytes(16, 200));
    BinImage mask(4, 4, 0, 255);
    Binarization bin(mask, lumen::VERBOSE_OFF);
    // The result has 16 bytes and the target 4. The copy is refused whole, yet the call returns 0
    // and the flag is still set.
    BinImage small(2, 2, 0, 255);
    small.ClearRawData(0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(bin.Binarizer(source, small, 100), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\nInvalid size!\nNothing Copied in!\n\n");
    EXPECT_EQ(Plane(small), Bytes(4, 0));
    EXPECT_TRUE(small.GetisBinarized());
}

TEST(BinarizationTest, SmallerSourceIsNeverOverrun) {
    // A source of the wrong geometry is a caller's error; the copy stays
    // within both planes.
    YUVImage source(YUV400, 2, 2);
    SetLuma(source, Bytes(4, 255));
    BinImage mask(4, 4, 0, 255);
    Binarization bin(mask, lumen::VERBOSE_OFF);
    EXPECT_EQ(bin.Binarizer(source, mask, 100), 0);
    // Only the first four bytes are checked, as the source has no pixels for the rest.
    const Bytes out = Plane(mask);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), Bytes(4, 255));
}
