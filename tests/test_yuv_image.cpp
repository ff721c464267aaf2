/*
 * Checks an image class that holds one luminance and two chrominance planes: plane sizes per
 * chroma format, pixel access, bulk fills and copies, copying, assignment and plane swapping. The
 * size checks run once per row of a table, while the other tests build small images and compare
 * known sample values or plane pointers. Out-of-range access writes its warning to standard
 * output, so those tests capture the stream and compare the text. Tests share no image; within
 * one, later expectations often rely on values left by earlier steps.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "CaseNames.h"
#include "YUVImage.h"

using namespace lumen;

namespace {

// Formats the pointer through a stream because its textual form is implementation-defined, so a
// literal in the expected message would not be portable.
std::string AddressOf(const void* p) {
    std::ostringstream s;
    s << p;
    return s.str();
}

// One row gives a format, the luminance size (w, h), and the chroma size and subsampling factors
// expected from it. Chroma sizes round up: 353 x 289 with factors 2 and 2 gives 177 x 145, and a
// width of 10 with factor 4 gives 3.
struct FormatCase {
    const char* name;
    ChromaFormat format;
    int w, h;
    int cw, ch;
    int hFactor, vFactor;
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// FormatCase; otherwise a failing case is printed as raw bytes.
void PrintTo(const FormatCase& c, std::ostream* os) {
    *os << c.name;
}

class ChromaSizes : public testing::TestWithParam<FormatCase> {};

TEST_P(ChromaSizes, FollowFormatTable) {
    const FormatCase& c = GetParam();
    YUVImage img(c.format, c.w, c.h);
    EXPECT_EQ(img.Width(COMP_Y), c.w);
    EXPECT_EQ(img.Height(COMP_Y), c.h);
    for (CompType p : {COMP_U, COMP_V}) {
        EXPECT_EQ(img.Width(p), c.cw);
        EXPECT_EQ(img.Height(p), c.ch);
    }
    EXPECT_EQ(img.HorizontalFactor(), c.hFactor);
    EXPECT_EQ(img.VerticalFactor(), c.vFactor);
    EXPECT_EQ(img.CFormat(), c.format);
    // Every plane exists (real or one-byte placeholder) and can be filled.
    EXPECT_NE(img.GetArray(COMP_U), nullptr);
    EXPECT_NE(img.GetArray(COMP_V), nullptr);
    EXPECT_EQ(img.Clear(COMP_ALL), RC_FILLED);
}

// Luminance-only expects zero for both chroma sizes and both factors. An unknown or out-of-range
// format is expected to get full-size chroma, yet CFormat() must still return the value passed in.
INSTANTIATE_TEST_SUITE_P(AllFormats, ChromaSizes,
                         testing::Values(FormatCase{"c420_odd", YUV420, 353, 289, 177, 145, 2, 2},
                                         FormatCase{"c422_odd", YUV422, 17, 13, 9, 13, 2, 1},
                                         FormatCase{"c422", YUV422, 352, 288, 176, 288, 2, 1},
                                         FormatCase{"c444", YUV444, 35, 29, 35, 29, 1, 1},
                                         FormatCase{"c411", YUV411, 10, 4, 3, 4, 4, 1},
                                         FormatCase{"mono", YUV400, 16, 8, 0, 0, 0, 0},
                                         FormatCase{"unknown", YUV_UNKNOWN, 7, 5, 7, 5, 1, 1},
                                         FormatCase{"out_of_range", static_cast<ChromaFormat>(42), 7, 5, 7, 5,
                                                    1, 1}),
                         support::ByName());

TEST(YUVImage, DefaultIs420Cif) {
    YUVImage img;
    EXPECT_EQ(img.CFormat(), YUV420);
    EXPECT_EQ(img.Width(COMP_Y), 352);
    EXPECT_EQ(img.Height(COMP_Y), 288);
    EXPECT_EQ(img.Width(COMP_U), 176);
    EXPECT_EQ(img.Height(COMP_V), 144);
}

// Two kinds of empty image differ: 0 x 0 luminance-only has null plane pointers, while 0 x 5 in
// 4:4:4 has a readable zero byte behind each plane.
TEST(YUVImage, EmptyPlanes) {
    YUVImage none(YUV400, 0, 0);
    EXPECT_EQ(none.Width(COMP_Y), 0);
    EXPECT_EQ(none.GetArray(COMP_Y), nullptr);
    EXPECT_EQ(none.GetArray(COMP_U), nullptr);
    EXPECT_EQ(none.Fill(3, COMP_ALL), RC_FILLED);  // nothing to fill, no crash

    YUVImage placeholders(YUV444, 0, 5);
    for (CompType p : {COMP_Y, COMP_U, COMP_V}) {
        ASSERT_NE(placeholders.GetArray(p), nullptr);
        EXPECT_EQ(placeholders.GetArray(p)[0], 0);
    }
}

TEST(YUVImage, OutOfRangeAccessPrintsAndClamps) {
    YUVImage img(YUV420, 352, 288);
    img.Fill(0, COMP_ALL);
    img.Y(0, 5) = 11;
    img.Y(351, 287) = 22;
    img.U(175, 10) = 33;

    testing::internal::CaptureStdout();
    // Comparing addresses shows that the clamped access refers to the real sample (0, 5), at
    // offset 352 * 5 because rows are stored without padding.
    EXPECT_EQ(&img.Y(-1, 5), img.GetArray(COMP_Y) + 352 * 5);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "YUVImage: boundary overflow or underflow\ni = -1 j = 5\n" + AddressOf(&img) + "\n");

    testing::internal::CaptureStdout();
    // Each coordinate is clamped on its own: (352, 288) lands on (351, 287), which holds 22, and
    // U(200, 10) lands on U(175, 10), which holds 33.
    EXPECT_EQ(img.Y(352, 288), 22);
    EXPECT_EQ(img.U(200, 10), 33);
    testing::internal::GetCapturedStdout();

    // The const reference selects the const accessor, which must clamp and report as well.
    const YUVImage& view = img;
    testing::internal::CaptureStdout();
    EXPECT_EQ(view.Y(-3, -3), 0);
    EXPECT_EQ(img.GetPixel(COMP_Y, 400, 0), img.Y(351, 0));
    out = testing::internal::GetCapturedStdout();
    // GetPixel leaves out the address line.
    EXPECT_EQ(out, "YUVImage: boundary overflow or underflow\ni = -3 j = -3\n" + AddressOf(&img) +
                       "\nYUVImage: boundary overflow or underflow\ni = 400 j = 0\n");
}

TEST(YUVImage, InRangeAccessIsSilent) {
    YUVImage img(YUV422, 8, 4);
    testing::internal::CaptureStdout();
    img.Y(7, 3) = 1;
    img.V(3, 3) = 2;
    *img.GetPixelAddr(COMP_U, 0, 0) = 3;
    EXPECT_EQ(img.GetPixel(COMP_V, 3, 3), 2);
    EXPECT_EQ(img.GetPixel(COMP_U, 0, 0), 3);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(img.GetArray(COMP_ALL), img.GetArray(COMP_Y));
}

TEST(YUVImage, PaintingSetsChromaPairAndLuma) {
    YUVImage img(YUV420, 352, 288);
    img.Clear(COMP_ALL);
    // Painting takes luminance coordinates; with both factors 2, pixel (5, 3) maps to chroma
    // sample (5 / 2, 3 / 2) = (2, 1).
    img(5, 3, YUVColor{77, 99}) = 200;
    EXPECT_EQ(img.Y(5, 3), 200);
    EXPECT_EQ(img.U(2, 1), 77);
    EXPECT_EQ(img.V(2, 1), 99);

    YUVImage grey(YUV400, 4, 4);
    grey.Clear(COMP_Y);
    grey(1, 1, RED) = 9;
    EXPECT_EQ(grey.Y(1, 1), 9);
    EXPECT_EQ(grey.GetArray(COMP_U)[0], 0);
}

TEST(YUVImage, BulkOperationResultCodes) {
    YUVImage img(YUV420, 6, 4);
    EXPECT_EQ(img.Clear(COMP_ALL), RC_FILLED);
    // A 6 x 4 image in 4:2:0 has 24 luminance samples and 3 x 2 = 6 per chroma plane. Clearing
    // means black, so chroma becomes the neutral 128, not 0.
    for (int i = 0; i < 24; ++i) EXPECT_EQ(img.GetArray(COMP_Y)[i], 0);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(img.GetArray(COMP_U)[i], 128);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(img.GetArray(COMP_V)[i], 128);

    EXPECT_EQ(img.Clear(static_cast<CompType>(4)), RC_BAD_FILL_COMPONENT);
    EXPECT_EQ(img.Fill(7, static_cast<CompType>(-1)), RC_BAD_FILL_COMPONENT);
    // Still 0 rather than 7, so the rejected fill left the luminance sample alone.
    EXPECT_EQ(img.GetArray(COMP_Y)[0], 0);

    std::vector<unsigned char> buf(24, 5);
    // A raw buffer transfer takes a single plane, so COMP_ALL is refused; with a null buffer as
    // well, the null code takes precedence.
    EXPECT_EQ(img.CopyFrom(buf.data(), COMP_ALL), RC_BAD_COMPONENT);
    EXPECT_EQ(img.CopyFrom(nullptr, COMP_ALL), RC_NULL_BUFFER);
    EXPECT_EQ(img.CopyTo(nullptr, COMP_Y), RC_NULL_BUFFER);
    EXPECT_EQ(img.CopyFrom(buf.data(), COMP_Y), RC_COPIED_FROM_BUFFER);
    EXPECT_EQ(img.Y(5, 3), 5);
    std::vector<unsigned char> out(6, 0);
    EXPECT_EQ(img.CopyTo(out.data(), COMP_V), RC_COPIED_TO_BUFFER);
    EXPECT_EQ(out, std::vector<unsigned char>(6, 128));

    YUVImage other(YUV420, 6, 4);
    other.Fill(1, COMP_ALL);
    EXPECT_EQ(img.CopyTo(other, COMP_ALL), RC_COPIED_TO_IMAGE);
    EXPECT_EQ(other.Y(0, 0), 5);
    EXPECT_EQ(other.U(2, 1), 128);
    // Overwrites the samples first, so that the 5 and 128 below can only come from the copy back.
    img.Fill(9, COMP_ALL);
    EXPECT_EQ(img.CopyFrom(other, COMP_ALL), RC_COPIED_FROM_IMAGE);
    EXPECT_EQ(img.Y(3, 3), 5);
    EXPECT_EQ(img.V(0, 0), 128);
    EXPECT_EQ(img.CopyTo(other, static_cast<CompType>(5)), RC_BAD_COMPONENT);
}

TEST(YUVImage, CopyConstructionGivesOwnPlanes) {
    YUVImage src(YUV422, 10, 6);
    src.Fill(50, COMP_ALL);
    YUVImage copy(src);
    EXPECT_EQ(copy.CFormat(), YUV422);
    EXPECT_EQ(copy.Width(COMP_U), 5);
    EXPECT_EQ(copy.Height(COMP_U), 6);
    // Distinct pointers, and a write to the copy that leaves the source at 50, show that the
    // planes are not shared.
    EXPECT_NE(copy.GetArray(COMP_Y), src.GetArray(COMP_Y));
    copy.Y(0, 0) = 1;
    EXPECT_EQ(src.Y(0, 0), 50);
}

TEST(YUVImage, AssignmentKeepsGeometryAndRenewsPlanes) {
    YUVImage a(YUV420, 8, 8), b(YUV420, 8, 8), c(YUV444, 4, 4);
    b.Fill(17, COMP_ALL);
    a = a;  // self-assignment changes nothing
    a = b;
    EXPECT_EQ(a.Y(7, 7), 17);
    EXPECT_EQ(a.U(3, 3), 17);
    a = c;  // a holds planes: its geometry stays
    EXPECT_EQ(a.CFormat(), YUV420);
    EXPECT_EQ(a.Width(COMP_Y), 8);
    EXPECT_EQ(a.Width(COMP_U), 4);

    // Assigns through base class references, where the static type is BaseImage; the 4 x 4 source
    // must not change the width of 8 here either.
    BaseImage& base = a;
    base = static_cast<BaseImage&>(c);
    EXPECT_EQ(a.Width(COMP_Y), 8);
}

TEST(YUVImage, SwapPlanesOnlyBetweenImagesOfOneGeometry) {
    YUVImage a(YUV420, 8, 6), b(YUV420, 8, 6);
    a.Fill(1, COMP_ALL);
    b.Fill(2, COMP_ALL);
    unsigned char* aLuma = a.GetArray(COMP_Y);
    ASSERT_TRUE(a.SwapPlanes(b));
    // Pointer identity shows that the buffers themselves change owner, so a plane pointer fetched
    // before a swap afterwards belongs to the other image.
    EXPECT_EQ(b.GetArray(COMP_Y), aLuma);
    EXPECT_EQ(a.Y(7, 5), 2);
    EXPECT_EQ(a.V(3, 2), 2);
    EXPECT_EQ(b.U(0, 0), 1);

    // Another format or size: refused, both as they were.
    YUVImage otherFormat(YUV422, 8, 6), otherSize(YUV420, 8, 8);
    otherFormat.Fill(3, COMP_ALL);
    otherSize.Fill(4, COMP_ALL);
    // Each candidate differs in one respect: the first shares the 8 x 6 size but not the format,
    // the second shares the format but is 8 x 8.
    for (YUVImage* other : {&otherFormat, &otherSize}) {
        const unsigned char* theirs = other->GetArray(COMP_Y);
        EXPECT_FALSE(a.SwapPlanes(*other));
        EXPECT_EQ(other->GetArray(COMP_Y), theirs);
        EXPECT_EQ(a.Y(0, 0), 2);
    }
}

TEST(YUVImage, LuminanceOnlyChromaAccessStaysOnPlaceholder) {
    // Sizes reported for the absent chroma of a luminance-only image are
    // never used to index the one-byte placeholder.
    YUVImage img(YUV400, 16, 16);
    // Coordinates (15, 15) must resolve to byte 0 of the placeholder; using them as an offset
    // would write outside it.
    img.U(15, 15) = 3;
    EXPECT_EQ(img.GetArray(COMP_U)[0], 3);
    EXPECT_EQ(img.Fill(1, COMP_ALL), RC_FILLED);
    EXPECT_EQ(img.Y(15, 15), 1);
}

}  // namespace
