/*
 * Checks the two window filters of NuboMotionDetection: the truncated mean of absolute luma
 * differences, and the clipped and scaled window maximum. Small hand-computed planes fix the
 * border, rounding and overflow rules; plain reference loops then confirm them on noise over many
 * sizes and windows. Both filters write a value only where the whole window fits and leave black
 * elsewhere. The detector also carries a reference plane, set at construction and replaced by the
 * second input of a three-image average, which the two-image form compares against.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "NuboMotionDetection.h"
#include "method_test_util.h"
#include "ref/motion_reference.h"

using lumen::YUV400;
using lumen::YUVImage;
using testutil::Bytes;
using testutil::Luma;
using testutil::Pattern;
using testutil::SetLuma;

namespace {

// Averages a against b with the estimator's window of 5 and returns the plane.
Bytes Averaged(int w, int h, const Bytes& a, const Bytes& b, long window = 5) {
    YUVImage first(YUV400, w, h), second(YUV400, w, h), out(YUV400, w, h);
    SetLuma(first, a);
    SetLuma(second, b);
    NuboMotionDetection nmd(first, window, 42, 6);
    EXPECT_EQ(nmd.AbsoluteDifferenceAverager(first, second, out), 1);
    return Luma(out);
}

// The defaults are the settings used in most of these tests. A return of 1 is expected even when
// no window fits; the output is then simply black.
Bytes MaxFiltered(int w, int h, const Bytes& in, long window = 5, unsigned clip = 42, unsigned gain = 6) {
    YUVImage src(YUV400, w, h), out(YUV400, w, h);
    SetLuma(src, in);
    NuboMotionDetection nmd(src, window, clip, gain);
    EXPECT_EQ(nmd.MaxFilter(src, out), 1);
    return Luma(out);
}

// Tells whether a full window fits around (x, y), where halfLow is half the window size rounded
// down. For width 11 and halfLow 2 the centres are x = 2 to 8. Even windows use the same limits,
// although they reach one pixel less to the right.
bool IsCentre(int x, int y, int w, int h, int halfLow) {
    return x >= halfLow && x < w - halfLow && y >= halfLow && y < h - halfLow;
}

}  // namespace

TEST(MotionDetectionTest, AveragerOfIdenticalPlanesIsZero) {
    const Bytes a = testutil::Noise(13, 11, 3);
    EXPECT_EQ(Averaged(13, 11, a, a), Bytes(13 * 11, 0));
}

TEST(MotionDetectionTest, AveragerOfConstantDifferenceLeavesBlackBorder) {
    const int w = 11, h = 9;
    const Bytes a = Pattern(w, h, [](int x, int y) { return 100 + x + y; });
    // b is larger than a, so a plain unsigned subtraction would wrap to 253 instead of giving 3.
    const Bytes b = Pattern(w, h, [](int x, int y) { return 103 + x + y; });
    const Bytes out = Averaged(w, h, a, b);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            EXPECT_EQ(out[w * y + x], IsCentre(x, y, w, h, 2) ? 3 : 0) << x << "," << y;
}

TEST(MotionDetectionTest, AveragerTruncatesTheWindowMean) {
    // One differing pixel reaches the 25 centres whose window holds it; near
    // the border only those that are centres.
    struct Case {
        int px, py, diff, expected;
    };
    // A lone difference is divided by the 25 pixels of the window: 250 gives 10, 49 gives 1, 24
    // gives 0 and 200 gives 8. The pixel at (1, 1) is no centre itself but still counts for
    // centres 2 and 3 in both directions; the corner (11, 9) is seen by the single centre (9, 7).
    const Case cases[] = {{6, 5, 250, 10}, {6, 5, 49, 1}, {6, 5, 24, 0}, {1, 1, 250, 10}, {11, 9, 200, 8}};
    const int w = 12, h = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.px << "," << c.py << " diff " << c.diff);
        const Bytes a(w * h, 0);
        Bytes b = a;
        b[w * c.py + c.px] = static_cast<unsigned char>(c.diff);
        const Bytes out = Averaged(w, h, a, b);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const bool reached =
                    IsCentre(x, y, w, h, 2) && std::abs(x - c.px) <= 2 && std::abs(y - c.py) <= 2;
                EXPECT_EQ(out[w * y + x], reached ? c.expected : 0) << x << "," << y;
            }
    }
    // A window sum of exactly 49 spread over several pixels gives 1 as well.
    Bytes b(w * h, 0);
    // The window around (5, 5) spans 3 to 7 both ways and holds both pixels: (40 + 9) / 25 = 1.
    b[w * 5 + 5] = 40;
    b[w * 6 + 6] = 9;
    EXPECT_EQ(Averaged(w, h, Bytes(w * h, 0), b)[w * 5 + 5], 1);
}

TEST(MotionDetectionTest, EvenWindowReachesOneLessToTheRight) {
    // Window 4: offsets -2..1, centres from 2 to size - 3.
    const int w = 12, h = 12;
    Bytes b(w * h, 0);
    b[w * 5 + 5] = 250;
    const Bytes out = Averaged(w, h, Bytes(w * h, 0), b, 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // The window of centre x covers x - 2 to x + 1, so column 5 is seen from x = 4 to 7,
            // and rows behave alike. An odd window would be centred on the pixel instead.
            const bool reached = IsCentre(x, y, w, h, 2) && x >= 4 && x <= 7 && y >= 4 && y <= 7;
            EXPECT_EQ(out[w * y + x], reached ? 15 : 0) << x << "," << y;  // 250 / 16
        }
}

TEST(MotionDetectionTest, MaxFilterClipsAndScales) {
    struct Case {
        int peak;
        unsigned clip, gain;
        int expected;
    };
    // The maximum is clipped first and multiplied afterwards: 43 becomes 42 and then 252. With
    // clip 100 and gain 3, a peak of 150 gives 300, of which the low byte is 300 - 256 = 44.
    const Case cases[] = {{0, 42, 6, 0},
                          {3, 42, 6, 18},
                          {17, 42, 6, 102},
                          {41, 42, 6, 246},
                          {42, 42, 6, 252},
                          {43, 42, 6, 252},
                          {255, 42, 6, 252},
                          // A product above 255 keeps its low byte.
                          {50, 100, 3, 150},
                          {150, 100, 3, 44}};
    const int w = 9, h = 9;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "peak " << c.peak << " clip " << c.clip << " gain " << c.gain);
        // The peak sits in the window of every centre; the rest is lower.
        const Bytes in = Pattern(w, h, [&](int x, int y) { return x == 4 && y == 4 ? c.peak : c.peak / 2; });
        const Bytes out = MaxFiltered(w, h, in, 5, c.clip, c.gain);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                EXPECT_EQ(out[w * y + x], IsCentre(x, y, w, h, 2) ? c.expected : 0) << x << "," << y;
    }
}

TEST(MotionDetectionTest, MaxFilterTakesTheLargestOfTheWindowOnly) {
    const int w = 10, h = 7;
    Bytes in(w * h, 1);
    in[w * 3 + 8] = 40;  // reaches the centres x 6..7 (x < 8), y 2..4
    const Bytes out = MaxFiltered(w, h, in);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            int expected = 0;
            // The row test 1 to 5 is the reach of the bright pixel; being a centre narrows it to
            // rows 2 to 4. Inside that reach the result is 40 * 6 = 240, elsewhere the background
            // gives 1 * 6.
            if (IsCentre(x, y, w, h, 2)) expected = (x >= 6 && y >= 1 && y <= 5) ? 240 : 6;
            EXPECT_EQ(out[w * y + x], expected) << x << "," << y;
        }
}

TEST(MotionDetectionTest, PlanesWithoutWindowCentreStayBlack) {
    // A side of 4 or less leaves no centre for window 5: x would have to be at least 2 and below 4
    // - 2. One short side is enough to keep the whole plane black.
    const int sizes[][2] = {{4, 10}, {10, 4}, {1, 1}, {2, 2}, {4, 4}};
    for (const auto& s : sizes) {
        SCOPED_TRACE(testing::Message() << s[0] << "x" << s[1]);
        const Bytes a = testutil::Noise(s[0], s[1], 1);
        const Bytes b = testutil::Noise(s[0], s[1], 2);
        EXPECT_EQ(Averaged(s[0], s[1], a, b), Bytes(a.size(), 0));
        EXPECT_EQ(MaxFiltered(s[0], s[1], a), Bytes(a.size(), 0));
    }
    // 5 x 5 has exactly one centre.
    const Bytes one = MaxFiltered(5, 5, Bytes(25, 10));
    // Index 12 is (2, 2), the only pixel with two neighbours on all sides: 10 * 6 = 60.
    EXPECT_EQ(one[12], 60);
    EXPECT_EQ(std::count(one.begin(), one.end(), 0), 24);
}

TEST(MotionDetectionTest, WindowBelowOneHasNoCentre) {
    const int w = 8, h = 8;
    const Bytes a = testutil::Noise(w, h, 5), b = testutil::Noise(w, h, 6);
    // A window of 0 covers no pixels, so its mean would divide by zero; such sizes must end in a
    // black plane before any division. The calls still report 1.
    for (long window : {0L, -1L, -4L, -7L}) {
        SCOPED_TRACE(window);
        EXPECT_EQ(Averaged(w, h, a, b, window), Bytes(w * h, 0));
        EXPECT_EQ(MaxFiltered(w, h, a, window), Bytes(w * h, 0));
    }
}

TEST(MotionDetectionTest, TwoArgumentAveragerKeepsTheReference) {
    const int w = 9, h = 9;
    YUVImage construction(YUV400, w, h), other(YUV400, w, h), input(YUV400, w, h), out(YUV400, w, h);
    SetLuma(construction, Bytes(w * h, 20));
    SetLuma(other, Bytes(w * h, 50));
    SetLuma(input, Bytes(w * h, 30));
    NuboMotionDetection nmd(construction, 5, 42, 6);
    // Changing the construction image afterwards does not matter.
    SetLuma(construction, Bytes(w * h, 0));
    EXPECT_EQ(nmd.AbsoluteDifferenceAverager(input, out), 1);
    EXPECT_EQ(Luma(out)[w * 4 + 4], 10);
    EXPECT_EQ(nmd.AbsoluteDifferenceAverager(input, other, out), 1);
    EXPECT_EQ(Luma(out)[w * 4 + 4], 20);
    // The three-image call has made its second input the new reference: the result is |30 - 50| =
    // 20, where the old reference would give 10 again. Code that mixes both forms has to allow for
    // this.
    EXPECT_EQ(nmd.AbsoluteDifferenceAverager(input, out), 1);
    EXPECT_EQ(Luma(out)[w * 4 + 4], 20);
}

TEST(MotionDetectionTest, OutputMayBeAnInputAndChromaIsUntouched) {
    const int w = 12, h = 10;
    YUVImage a(lumen::YUV420, w, h), b(lumen::YUV420, w, h);
    // Separate copies of the inputs are needed for the reference loops, because the detector
    // overwrites a with its own result.
    const Bytes pa = testutil::Noise(w, h, 11), pb = testutil::Noise(w, h, 12);
    SetLuma(a, pa);
    SetLuma(b, pb);
    a.Fill(77, lumen::COMP_U);
    a.Fill(99, lumen::COMP_V);
    NuboMotionDetection nmd(a, 5, 42, 6);
    // With the output being an input, a filter that wrote results while later windows still needed
    // the old pixels would differ from the reference.
    nmd.AbsoluteDifferenceAverager(a, b, a);
    Bytes expected(w * h, 0);
    ref::AbsoluteDifferenceAverage(pa.data(), pb.data(), expected.data(), w, h, 5);
    EXPECT_EQ(Luma(a), expected);
    nmd.MaxFilter(a, a);
    Bytes filtered(w * h, 0);
    ref::MaxFilter(expected.data(), filtered.data(), w, h, 5, 42, 6);
    EXPECT_EQ(Luma(a), filtered);
    EXPECT_EQ(a.U(3, 2), 77);
    EXPECT_EQ(a.V(5, 4), 99);
}

// The running-sum and separable versions against the plain window loops, on
// noise of awkward sizes and every small window.
TEST(MotionDetectionTest, FastLoopsMatchPlainLoops) {
    const int sizes[][2] = {{1, 1}, {2, 3},   {5, 5},  {6, 5},  {7, 9},   {8, 8},
                            {9, 7}, {13, 17}, {16, 1}, {33, 8}, {67, 35}, {64, 48}};
    // Odd and even windows, some larger than the smallest planes, so that the case without a
    // centre is covered as well.
    const long windows[] = {1, 2, 3, 4, 5, 6, 7, 9};
    // The pair 255 and 1 gives the bare maximum, 100 and 3 overflows the byte, and a clip of 0
    // makes the whole output black.
    const unsigned clipGain[][2] = {{42, 6}, {255, 1}, {100, 3}, {0, 9}};
    std::uint32_t seed = 1;
    for (const auto& s : sizes) {
        const int w = s[0], h = s[1];
        for (long window : windows) {
            SCOPED_TRACE(testing::Message() << w << "x" << h << " window " << window);
            // The seed moves on with each plane, so no two combinations share their noise, yet a
            // failing one can be repeated.
            const Bytes a = testutil::Noise(w, h, seed++);
            // Mostly small differences, as between compensated frames.
            Bytes b = testutil::Noise(w, h, seed++);
            for (std::size_t i = 0; i < b.size(); ++i)
                if (b[i] % 4 != 0) b[i] = static_cast<unsigned char>(a[i] + b[i] % 7 - 3);
            Bytes expected(a.size(), 0);
            ref::AbsoluteDifferenceAverage(a.data(), b.data(), expected.data(), w, h, window);
            // Stops at the first mismatch; the trace above names the size and window.
            ASSERT_EQ(Averaged(w, h, a, b, window), expected);
            for (const auto& cg : clipGain) {
                Bytes filtered(a.size(), 0);
                ref::MaxFilter(a.data(), filtered.data(), w, h, window, cg[0], cg[1]);
                ASSERT_EQ(MaxFiltered(w, h, a, window, cg[0], cg[1]), filtered) << "clip " << cg[0];
            }
        }
    }
}

TEST(MotionDetectionTest, CopiesKeepTheReferencePlane) {
    const int w = 9, h = 9;
    YUVImage ref20(YUV400, w, h), ref40(YUV400, w, h), input(YUV400, w, h), out(YUV400, w, h);
    SetLuma(ref20, Bytes(w * h, 20));
    SetLuma(ref40, Bytes(w * h, 40));
    SetLuma(input, Bytes(w * h, 30));
    NuboMotionDetection source(ref20, 5, 42, 6);
    // The copy must bring its own filled buffers along: the two-image average returns 1 only with
    // buffers present, and 10 only with the reference of 20.
    NuboMotionDetection copy(source);
    EXPECT_EQ(copy.GetMethodName(), "NuboMotionDetection");
    EXPECT_EQ(copy.AbsoluteDifferenceAverager(input, out), 1);
    EXPECT_EQ(Luma(out)[w * 4 + 4], 10);

    // Assignment takes the other object's geometry, window and reference.
    YUVImage small(YUV400, 3, 3);
    // Starts with everything different. Buffers for 3 x 3 pixels could not serve a 9 x 9 plane, so
    // the assignment has to replace them too.
    NuboMotionDetection target(small, 1, 1, 1);
    // The right side is a temporary that is gone after this statement, so the target must hold the
    // reference of 40 itself by then: |30 - 40| = 10.
    target = NuboMotionDetection(ref40, 3, 42, 6);
    EXPECT_EQ(target.AbsoluteDifferenceAverager(input, out), 1);
    const Bytes got = Luma(out);
    EXPECT_EQ(got[w * 1 + 1], 10);  // window 3: (1, 1) is a centre
    EXPECT_EQ(got[0], 0);
}
