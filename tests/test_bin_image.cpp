/*
 * Checks BinImage, an image with a single real plane whose U and V queries answer from the
 * luminance, through its constructors, pixel access, level setters, raw copies and assignment.
 * Images are built from plain sizes, from other images, or from in-memory files that count their
 * reads, and the tests then compare the whole plane byte for byte. Refusals are reported by a
 * return value plus text on stdout, so calls expected to fail run between CaptureStdout and
 * GetCapturedStdout and the exact text is compared. The last test needs a child process, because a
 * plane too large for an int ends the program.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "BinImage.h"
#include "YUVImage.h"

using lumen::COMP_ALL;
using lumen::COMP_U;
using lumen::COMP_V;
using lumen::COMP_Y;

namespace {

// A luminance-only video file held in memory. Like the real file class it
// reports the luminance size for every component and refuses images whose
// sizes differ from it.
class FakeVFile : public lumen::BaseVFile {
  public:
    // Byte i of frame k is k * 50 + i modulo 256, so frames differ from their first byte: in a 6x4
    // file, frame 1 holds 50 to 73. A test can therefore tell which frame was read.
    FakeVFile(int w, int h, int frames) : w(w), h(h), data(frames) {
        for (int k = 0; k < frames; ++k) {
            data[k].resize(static_cast<std::size_t>(w) * h);
            for (std::size_t i = 0; i < data[k].size(); ++i)
                data[k][i] = static_cast<unsigned char>(k * 50 + i);
        }
    }
    void SetNumberOfImages(int) override {}
    int NumberOfImages() const override { return static_cast<int>(data.size()); }
    void SetFrameRate(float) override {}
    float FrameRate() const override { return 25.0f; }
    void SetWidth(int) override {}
    void SetHeight(int) override {}
    int Width() const override { return w; }
    int Height() const override { return h; }
    int Width(lumen::CompType) const override { return w; }
    int Height(lumen::CompType) const override { return h; }
    void SetSamplingMatrices(lumen::ChromaFormat, bool) override {}
    lumen::ChromaFormat CFormat() const override { return lumen::YUV400; }
    bool Interlaced() const override { return false; }
    int Open(std::string, lumen::OpenType) override { return lumen::RC_OK; }
    int Close() override { return lumen::RC_OK; }
    // The counter rises before any check, so a refused read counts as well. Sizes are tested
    // before the frame index, and a mismatch returns before anything is written to the image.
    int Read(lumen::BaseImage& img, int k) override {
        ++reads;
        // Stepping through the components by number relies on Y, U and V having consecutive
        // values.
        for (int c = COMP_Y; c <= COMP_V; ++c) {
            const auto comp = static_cast<lumen::CompType>(c);
            if (img.Width(comp) != w || img.Height(comp) != h) return lumen::RC_SIZE_MISMATCH;
        }
        if (k < 0 || k >= NumberOfImages()) return lumen::RC_FATAL;
        // Just the luminance is copied. The size test above ensures that the image reports w by h,
        // which is the number of bytes written.
        std::copy(data[k].begin(), data[k].end(), img.GetArray(COMP_Y));
        return lumen::RC_TRANSFERRED;
    }
    int Write(const lumen::BaseImage&, int) override { return lumen::RC_FATAL; }
    bool Sign(lumen::CompType) const override { return false; }
    void SetSign(lumen::CompType, bool) override {}

    int w, h;
    std::vector<std::vector<unsigned char>> data;
    int reads = 0;
};

// A file whose chroma planes are smaller than its luminance plane.
class ChromaVFile : public FakeVFile {
  public:
    using FakeVFile::FakeVFile;
    // The halves are integer divisions, so a 6x4 file reports 3x2 chroma. Read is inherited and
    // compares with the members w and h, not with these overrides.
    int Width(lumen::CompType c) const override { return c == COMP_Y ? w : w / 2; }
    int Height(lumen::CompType c) const override { return c == COMP_Y ? h : h / 2; }
};

const char* const kBadCoords = "\nInvalid image co-ordinates!!\nDefault value of NULL is returned!!\n\n";
const char* const kBadCoordsSet = "\nInvalid image co-ordinates!!\nNothing is changed!!\n\n";

// Returns a copy, so a plane saved earlier does not follow later writes, and a failed comparison
// prints the bytes rather than a pointer.
std::vector<unsigned char> Plane(BinImage& img) {
    return std::vector<unsigned char>(img.GetArray(COMP_Y), img.GetArray(COMP_Y) + img.GetSize());
}

}  // namespace

TEST(BinImageTest, GeometryOfNewImage) {
    BinImage img(4, 3, 0, 255, lumen::VERBOSE_OFF);
    EXPECT_EQ(img.Width(), 4);
    EXPECT_EQ(img.Height(), 3);
    EXPECT_EQ(img.GetSize(), 12);
    EXPECT_EQ(img.Width(COMP_U), 4);
    EXPECT_EQ(img.Height(COMP_V), 3);
    // Equal pointers, not just equal contents: V and ALL give access to the same bytes as Y.
    EXPECT_EQ(img.GetArray(COMP_V), img.GetArray(COMP_Y));
    EXPECT_EQ(img.GetArray(COMP_ALL), img.GetArray(COMP_Y));
    EXPECT_EQ(img.CFormat(), lumen::YUV400);
    EXPECT_FALSE(img.GetisDifferenced());
    EXPECT_FALSE(img.GetisBinarized());
    EXPECT_EQ(img.GetBlackLevel(), 0u);
    EXPECT_EQ(img.GetWhiteLevel(), 255u);
    EXPECT_EQ(img.GetVerbose(), lumen::VERBOSE_OFF);
    EXPECT_EQ(img.Initialize(), 0);
}

TEST(BinImageTest, PixelAccessValidatesCoordinates) {
    BinImage img(4, 3, 0, 255);
    img.ClearRawData(0);
    struct Case {
        int x, y;
        bool valid;
    };
    // The first four cases lie one step outside each edge. (4, 0) matters most: its offset 4 is
    // still inside the 12-byte plane, as the first pixel of row 1, so a check on the offset alone
    // would accept it.
    const Case cases[] = {{-1, 0, false}, {4, 0, false}, {0, -1, false}, {0, 3, false},
                          {3, 2, true},   {0, 0, true},  {2, 1, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
        testing::internal::CaptureStdout();
        EXPECT_EQ(img.SetPixel(c.x, c.y, 255), c.valid ? 1 : 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.valid ? "" : kBadCoordsSet);

        testing::internal::CaptureStdout();
        EXPECT_EQ(img.GetPixel(c.x, c.y), c.valid ? 255 : 0);
        EXPECT_EQ(img.GetPixel(COMP_V, c.x, c.y), c.valid ? 255 : 0);
        // The third query under the same capture, which is why an invalid position must print the
        // message three times.
        unsigned char* addr = img.GetPixelAddr(c.x, c.y);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out, c.valid ? std::string() : std::string(kBadCoords) + kBadCoords + kBadCoords);
        if (c.valid) {
            // Rows are stored one after another without padding: (2, 1) is at 4 * 1 + 2 = 6.
            EXPECT_EQ(addr, img.GetArray(COMP_Y) + 4 * c.y + c.x);
            EXPECT_EQ(img.GetPixelAddr(COMP_U, c.x, c.y), addr);
        } else {
            EXPECT_EQ(addr, nullptr);
        }
    }
    // Only the three valid positions were set.
    int set = 0;
    // Each comparison adds 0 or 1. The plane started at 0, so a refused write that still landed
    // somewhere would raise the count above 3.
    for (unsigned char b : Plane(img)) set += b == 255;
    EXPECT_EQ(set, 3);
}

TEST(BinImageTest, SetPixelKeepsValuesWithinLevels) {
    BinImage img(2, 2, 10, 200);
    // 50 lies within the levels and differs from every value written below, so reading it back
    // proves that the refused writes changed nothing.
    img.ClearRawData(50);
    testing::internal::CaptureStdout();
    EXPECT_EQ(img.SetPixel(0, 0, 5), 0);
    EXPECT_EQ(img.SetPixel(0, 0, 201), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\nInvalid pixel value!!\nNothing is changed!!\n\n"
              "\nInvalid pixel value!!\nNothing is changed!!\n\n");
    EXPECT_EQ(img.GetPixel(0, 0), 50);
    // Both levels are inclusive: 10 and 200 are accepted, while 5 and 201 were refused.
    EXPECT_EQ(img.SetPixel(0, 0, 10), 1);
    EXPECT_EQ(img.SetPixel(1, 1, 200), 1);
    EXPECT_EQ(img.GetPixel(0, 0), 10);
    EXPECT_EQ(img.GetPixel(1, 1), 200);
    // The coordinate test comes first.
    testing::internal::CaptureStdout();
    // Position and value are both wrong here, yet just the coordinate message may appear.
    EXPECT_EQ(img.SetPixel(9, 9, 5), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), kBadCoordsSet);
}

TEST(BinImageTest, LevelSetters) {
    BinImage img(1, 1, 10, 200);
    testing::internal::CaptureStdout();
    // 256 exceeds a byte, 9 is below the black level 10, and black 201 would pass the white level
    // 200. Each refusal must leave both levels as they were.
    EXPECT_EQ(img.SetWhiteLevel(256), 0);
    EXPECT_EQ(img.SetWhiteLevel(9), 0);
    EXPECT_EQ(img.SetBlackLevel(201), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              "\nInvalid new white level!\nNothing To do!\n\n"
              "\nInvalid new white level!\nNothing To do!\n\n"
              "\nInvalid new black level!\nNothing To do!\n\n");
    EXPECT_EQ(img.GetBlackLevel(), 10u);
    EXPECT_EQ(img.GetWhiteLevel(), 200u);
    testing::internal::CaptureStdout();
    // The order of these calls matters, since each is checked against the level left by the one
    // before. Black rises to meet white at 200, then white moves up to 255 and black down to 0.
    EXPECT_EQ(img.SetBlackLevel(200), 1);  // equal to the white level
    EXPECT_EQ(img.SetWhiteLevel(200), 1);
    EXPECT_EQ(img.SetWhiteLevel(255), 1);
    EXPECT_EQ(img.SetBlackLevel(0), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(img.GetBlackLevel(), 0u);
    EXPECT_EQ(img.GetWhiteLevel(), 255u);
}

TEST(BinImageTest, ClearRawDataFallsBackToBlack) {
    BinImage img(3, 2, 0, 255);
    EXPECT_EQ(img.ClearRawData(77), 1);
    EXPECT_EQ(Plane(img), std::vector<unsigned char>(6, 77));
    testing::internal::CaptureStdout();
    // A value outside the levels is no error here: the call still returns 1, prints nothing and
    // fills with the black level. Below, 101 is just above white 100 and gives 20.
    EXPECT_EQ(img.ClearRawData(300), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(Plane(img), std::vector<unsigned char>(6, 0));
    BinImage levels(3, 2, 20, 100);
    levels.ClearRawData(101);
    EXPECT_EQ(Plane(levels), std::vector<unsigned char>(6, 20));
}

TEST(BinImageTest, RawCopiesValidatePointerThenCount) {
    BinImage img(3, 2, 0, 255);
    img.ClearRawData(9);
    // One byte longer than the 3x2 plane, so the count of 7 is wrong for the image but still
    // within this buffer.
    unsigned char buf[7] = {1, 2, 3, 4, 5, 6, 7};
    struct Case {
        bool null;
        int count;
        const char* in;
        const char* to;
    };
    // The entry with a null pointer and count 0 is wrong in both ways and fixes the order of the
    // checks: the pointer message wins.
    const Case bad[] = {
        {true, 0, "\nInvalid pointer!\nNothing Copied in!\n\n", "\nInvalid pointer!\nNothing Copied To!\n\n"},
        {true, 6, "\nInvalid pointer!\nNothing Copied in!\n\n", "\nInvalid pointer!\nNothing Copied To!\n\n"},
        {false, 0, "\nInvalid size!\nNothing Copied in!\n\n", "\nInvalid size!\nNothing Copied To!\n\n"},
        {false, -1, "\nInvalid size!\nNothing Copied in!\n\n", "\nInvalid size!\nNothing Copied To!\n\n"},
        {false, 7, "\nInvalid size!\nNothing Copied in!\n\n", "\nInvalid size!\nNothing Copied To!\n\n"},
    };
    for (const Case& c : bad) {
        SCOPED_TRACE(c.count);
        unsigned char* p = c.null ? nullptr : buf;
        testing::internal::CaptureStdout();
        EXPECT_EQ(img.CopyRawDataFrom(p, c.count), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.in);
        testing::internal::CaptureStdout();
        EXPECT_EQ(img.CopyRawDataTo(p, c.count), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.to);
    }
    EXPECT_EQ(Plane(img), std::vector<unsigned char>(6, 9));
    // The image holds 9 throughout, so a refused CopyRawDataTo that wrote anyway would have
    // replaced this 1.
    EXPECT_EQ(buf[0], 1);

    EXPECT_EQ(img.CopyRawDataFrom(buf, 4), 1);
    // A short count replaces the start of the plane and leaves the rest: the two 9s remain from
    // ClearRawData.
    EXPECT_EQ(Plane(img), (std::vector<unsigned char>{1, 2, 3, 4, 9, 9}));
    EXPECT_EQ(img.CopyRawDataFrom(buf, 6), 1);
    unsigned char out[6] = {};
    EXPECT_EQ(img.CopyRawDataTo(out, 6), 1);
    EXPECT_EQ(std::vector<unsigned char>(out, out + 6), (std::vector<unsigned char>{1, 2, 3, 4, 5, 6}));
}

TEST(BinImageTest, CopyDuplicatesPlane) {
    BinImage src(5, 3, 0, 255);
    // Alternating 0 and 255 makes a shifted or shortened copy visible, which a uniform fill would
    // hide.
    for (int i = 0; i < 15; ++i) src.GetArray(COMP_Y)[i] = static_cast<unsigned char>(i % 2 ? 255 : 0);
    src.SetisBinarized(true);
    src.SetVerbose(lumen::VERBOSE_ON);
    BinImage copy(src);
    EXPECT_EQ(copy.GetSize(), 15);
    EXPECT_EQ(copy.Width(), 5);
    EXPECT_EQ(copy.Height(COMP_Y), 3);
    EXPECT_TRUE(copy.GetisBinarized());
    EXPECT_FALSE(copy.GetisDifferenced());
    EXPECT_EQ(copy.GetVerbose(), lumen::VERBOSE_ON);
    EXPECT_EQ(Plane(copy), Plane(src));
    EXPECT_NE(copy.GetArray(COMP_Y), src.GetArray(COMP_Y));
    // Pixel (0, 0) is 0 in the source, so writing 255 to the copy would show there if both shared
    // one plane.
    copy.SetPixel(0, 0, 255);
    EXPECT_EQ(src.GetPixel(0, 0), 0);
}

TEST(BinImageTest, AssignmentTakesSourceGeometryAndPlane) {
    BinImage src(5, 3, 10, 200);
    src.ClearRawData(100);
    src.SetisDifferenced(true);
    BinImage same(5, 3, 0, 255);
    same = src;
    EXPECT_EQ(Plane(same), Plane(src));
    EXPECT_NE(same.GetArray(COMP_Y), src.GetArray(COMP_Y));
    EXPECT_EQ(same.GetBlackLevel(), 10u);
    EXPECT_EQ(same.GetWhiteLevel(), 200u);
    EXPECT_TRUE(same.GetisDifferenced());

    // Unequal sizes: every size query reports the source's geometry.
    BinImage other(2, 2, 0, 255);
    // The target owns 4 bytes and the source 15, so the assignment has to replace the plane and
    // not just copy into it.
    other = src;
    EXPECT_EQ(other.GetSize(), 15);
    EXPECT_EQ(other.Width(), 5);
    EXPECT_EQ(other.Width(COMP_Y), 5);
    EXPECT_EQ(other.Height(COMP_V), 3);
    EXPECT_EQ(Plane(other), Plane(src));
    // Bulk base operations stay inside the plane after the placeholders went.
    EXPECT_EQ(other.Fill(200, COMP_ALL), lumen::RC_FILLED);
    EXPECT_EQ(Plane(other), std::vector<unsigned char>(15, 200));

    // Self-assignment: releasing the old plane before copying from the source would destroy the
    // data being copied.
    BinImage& alias = other;
    other = alias;
    EXPECT_EQ(Plane(other), std::vector<unsigned char>(15, 200));
}

TEST(BinImageTest, BaseBulkOperationsStayInsidePlaneAndPlaceholders) {
    // Built from a file, the base sizes of U and V are those of the file while
    // the slots hold one-byte placeholders.
    FakeVFile file(6, 4, 2);
    BinImage img(file, 0, 0, 255);
    // COMP_ALL includes U and V. Writing the 24 bytes their sizes suggest into a one-byte
    // placeholder would overrun it.
    EXPECT_EQ(img.Fill(7, COMP_ALL), lumen::RC_FILLED);
    EXPECT_EQ(Plane(img), std::vector<unsigned char>(24, 7));
    EXPECT_EQ(img.Clear(COMP_ALL), lumen::RC_FILLED);
    EXPECT_EQ(Plane(img), std::vector<unsigned char>(24, 0));
    // In 4:4:4 format all three planes are 6x4, matching the sizes the image has for its
    // components.
    lumen::YUVImage yuv(lumen::YUV444, 6, 4);
    yuv.Fill(3, COMP_ALL);
    EXPECT_EQ(img.CopyFrom(yuv, COMP_ALL), lumen::RC_COPIED_FROM_IMAGE);
    EXPECT_EQ(Plane(img), std::vector<unsigned char>(24, 3));
    yuv.Fill(0, COMP_ALL);
    EXPECT_EQ(img.CopyTo(yuv, COMP_ALL), lumen::RC_COPIED_TO_IMAGE);
    // yuv was cleared before CopyTo, so the 3 can come from img alone. (5, 3) is the last pixel,
    // which shows that the copy ran to the end.
    EXPECT_EQ(yuv.Y(5, 3), 3);
}

TEST(BinImageTest, BuiltFromFileReadsTheFrame) {
    FakeVFile file(6, 4, 3);
    BinImage img(file, 1, 0, 255);
    EXPECT_EQ(file.reads, 1);
    EXPECT_EQ(img.Width(), 6);
    EXPECT_EQ(img.Height(), 4);
    EXPECT_EQ(img.GetSize(), 24);
    EXPECT_EQ(Plane(img), file.data[1]);
    EXPECT_FALSE(img.GetisBinarized());
    EXPECT_EQ(img.CFormat(), lumen::YUV400);
}

TEST(BinImageTest, FileWithOtherChromaSizesIsNotRead) {
    ChromaVFile file(6, 4, 2);
    BinImage img(file, 1, 0, 255);
    // The constructor still asks for the frame once, and the image keeps the luminance geometry
    // for U despite the file's 3x2 chroma.
    EXPECT_EQ(file.reads, 1);
    EXPECT_EQ(img.GetSize(), 24);
    EXPECT_EQ(img.Width(COMP_U), 6);
    EXPECT_EQ(img.ClearRawData(0), 1);  // the plane is allocated whole
}

TEST(BinImageTest, EmptyImages) {
    BinImage zero(0, 5, 0, 255);
    EXPECT_EQ(zero.GetSize(), 0);
    EXPECT_EQ(zero.Height(), 5);
    EXPECT_EQ(zero.ClearRawData(0), 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(zero.GetPixel(0, 0), 0);
    // The expected text is the size message, and the pointer is checked first, so GetArray must
    // return a non-null pointer even for an empty image.
    EXPECT_EQ(zero.CopyRawDataFrom(zero.GetArray(COMP_Y), 1), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              std::string(kBadCoords) + "\nInvalid size!\nNothing Copied in!\n\n");
    BinImage copy(zero);
    EXPECT_EQ(copy.GetSize(), 0);

    FakeVFile empty(0, 0, 1);
    BinImage fromEmpty(empty, 0, 0, 255);
    EXPECT_EQ(fromEmpty.GetSize(), 0);
    EXPECT_EQ(fromEmpty.Width(COMP_Y), 0);
}

// 70000 * 70000 is 4,900,000,000, above the int maximum of 2,147,483,647. The message goes to
// stdout while death tests match stderr, so the child process redirects one to the other; the
// parent's stdout is untouched.
TEST(BinImageDeathTest, PlaneBeyondIntSizeEndsTheProcess) {
    // 70000 x 70000 bytes cannot be counted in the int size.
    EXPECT_EXIT(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);
            BinImage img(70000, 70000, 0, 255);
        },
        testing::ExitedWithCode(1),
        "\nError BinImage Initialization, failed to allocate memory for comyY array data!\n\n");
    // Widths beyond the int range are no plane at all.
    BinImage huge(0x80000000u, 2, 0, 255);
    // 0x80000000 is one more than the int maximum. Such a width is taken as 0 and leaves an empty
    // image, without ending the process.
    EXPECT_EQ(huge.GetSize(), 0);
    EXPECT_EQ(huge.Width(), 0);
    EXPECT_EQ(huge.Width(COMP_Y), 0);
}
