// The video file class: geometry per chroma format, the component mapping,
// Y-only transfers, round trips and copies through real file pairs.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "CaseNames.h"
#include "CliSupport.h"
#include "Vids.h"
#include "VidsFile.h"
#include "YUVImage.h"

using namespace lumen;

namespace {

// Each test gets its own scratch directory, removed afterwards. The names from Path have no
// extension: the file class works with a pair, and the tests look for .des and .pic beside the
// given name.
class VidsFileTest : public testing::Test {
  protected:
    std::string dir;
    void SetUp() override { dir = cli::ScratchDir("vids"); }
    void TearDown() override { cli::RemoveTree(dir); }
    std::string Path(const std::string& name) const { return dir + "/" + name; }
};

// OPEN_NEW creates a file from the description the object holds at that moment, so the tests call
// this first.
void Describe(VidsFile& f, ChromaFormat format, bool interlaced, int w, int h, int n) {
    f.SetWidth(w);
    f.SetHeight(h);
    f.SetSamplingMatrices(format, interlaced);
    f.SetNumberOfImages(n);
}

// The generator yields the same sequence for the same seed, so a test can rebuild the expected
// picture later instead of keeping it. This needs the same format and size, because the planes
// draw from one sequence. For YUV400 the chroma arrays are left alone.
void FillSeeded(YUVImage& img, unsigned seed) {
    std::mt19937 rng(seed);
    for (CompType c : {COMP_Y, COMP_U, COMP_V}) {
        const long n = static_cast<long>(img.Width(c)) * img.Height(c);
        unsigned char* p = img.GetArray(c);
        for (long i = 0; i < n && img.CFormat() != YUV400; ++i) p[i] = static_cast<unsigned char>(rng());
        if (c == COMP_Y)
            for (long i = 0; i < n; ++i) p[i] = static_cast<unsigned char>(rng());
    }
}

// The length comes from a, so b must have a plane at least as large. Planes are compared as one
// contiguous run of Width * Height bytes.
bool SamePlane(YUVImage& a, YUVImage& b, CompType c) {
    const long n = static_cast<long>(a.Width(c)) * a.Height(c);
    return std::equal(a.GetArray(c), a.GetArray(c) + n, b.GetArray(c));
}

TEST(VidsFileDescription, DefaultAndGeometryPerFormat) {
    VidsFile f;
    EXPECT_EQ(f.Width(), 352);
    EXPECT_EQ(f.Height(), 288);
    EXPECT_EQ(f.CFormat(), YUV420);
    EXPECT_FALSE(f.Interlaced());
    EXPECT_EQ(f.NumberOfImages(), 1);
    EXPECT_FLOAT_EQ(f.FrameRate(), 30.0f);
    for (CompType c : {COMP_Y, COMP_U, COMP_V}) EXPECT_FALSE(f.Sign(c));
    EXPECT_EQ(f.Width(COMP_U), 176);
    EXPECT_EQ(f.Width(COMP_V), 176);
    EXPECT_EQ(f.Height(COMP_U), 144);
    // A width has no meaning for all components together, so the return code comes back in place
    // of a size. Callers have to check for it before calculating with the result.
    EXPECT_EQ(f.Width(COMP_ALL), RC_BAD_COMPONENT);

    VidsFile interlaced;
    interlaced.SetSamplingMatrices(YUV420, true);
    EXPECT_TRUE(interlaced.Interlaced());
    // With a component argument, the height of an interlaced file is that of one field: 288 / 2 =
    // 144, and 72 for 4:2:0 chroma. Without an argument it is still the whole frame, 288.
    EXPECT_EQ(interlaced.Height(COMP_Y), 144);
    EXPECT_EQ(interlaced.Height(COMP_U), 72);
    EXPECT_EQ(interlaced.Height(), 288);
    interlaced.SetFrameRate(25.0f);
    EXPECT_FLOAT_EQ(interlaced.FrameRate(), 12.5f);

    VidsFile grey;
    grey.SetSamplingMatrices(YUV400, false);
    EXPECT_EQ(grey.CFormat(), YUV400);
    // A luminance-only file reports the Y width for chroma as well, so a size query does not
    // reveal that chroma is absent; CFormat does.
    EXPECT_EQ(grey.Width(COMP_U), grey.Width(COMP_Y));
    EXPECT_EQ(grey.Height(COMP_ALL), 288);

    VidsFile f411;
    f411.SetSamplingMatrices(YUV411, false);
    EXPECT_EQ(f411.CFormat(), YUV422);  // horizontal-only subsampling classifies as 4:2:2
    // 4:1:1 takes a quarter of the width, 352 / 4 = 88. The geometry keeps the difference from
    // 4:2:2 that CFormat does not show.
    EXPECT_EQ(f411.Width(COMP_U), 88);

    VidsFile f444;
    f444.SetSamplingMatrices(YUV444, false);
    EXPECT_EQ(f444.CFormat(), YUV444);
    f444.SetSamplingMatrices(YUV_UNKNOWN, false);
    EXPECT_EQ(f444.CFormat(), YUV444);
}

TEST(VidsFileDescription, SignsFollowTheComponentMapping) {
    VidsFile f;
    f.SetSign(COMP_U, true);  // file component 2
    EXPECT_FALSE(f.Sign(COMP_U));
    EXPECT_FALSE(f.Sign(COMP_V));
    f.SetSign(COMP_V, true);  // file component 1
    EXPECT_TRUE(f.Sign(COMP_U));
    EXPECT_TRUE(f.Sign(COMP_V));
    EXPECT_FALSE(f.Sign(COMP_Y));
}

TEST(VidsFileDescription, ConstructorsAndAssignmentCopyTheDescriptionOnly) {
    YUVImage img(YUV422, 40, 20);
    VidsFile fromImage(img);
    EXPECT_EQ(fromImage.CFormat(), YUV422);
    EXPECT_EQ(fromImage.Width(), 40);
    EXPECT_EQ(fromImage.Height(), 20);

    VidsFile src;
    Describe(src, YUV444, true, 64, 32, 7);
    src.SetFrameRate(50.0f);
    src.SetOnlyYComponent(true);
    VidsFile copy(src);
    EXPECT_EQ(copy.CFormat(), YUV444);
    EXPECT_TRUE(copy.Interlaced());
    EXPECT_EQ(copy.Width(), 64);
    // The image count is not carried over: the source describes 7 images, while the copy starts
    // again at 1 and, as checked below, without a file name.
    EXPECT_EQ(copy.NumberOfImages(), 1);
    // The frame rate is stored as the temporal (field) frequency and read
    // back halved for an interlaced file, so a copy reports half the rate.
    EXPECT_FLOAT_EQ(src.FrameRate(), 25.0f);
    EXPECT_FLOAT_EQ(copy.FrameRate(), 12.5f);
    EXPECT_TRUE(copy.OnlyYComponent());
    EXPECT_EQ(copy.FileName(), "");

    VidsFile assigned;
    assigned = src;
    EXPECT_EQ(assigned.CFormat(), YUV444);
    EXPECT_EQ(assigned.Height(), 32);
    // Assigning an object to itself must leave the description as it was.
    assigned = assigned;
    EXPECT_EQ(assigned.Height(), 32);
}

TEST_F(VidsFileTest, BadOpenTypeTouchesNothing) {
    VidsFile f;
    EXPECT_EQ(f.Open(Path("x"), static_cast<OpenType>(5)), RC_BAD_OPEN_TYPE);
    // The name is stored even though the open type is rejected, but no description file is
    // created.
    EXPECT_EQ(f.FileName(), Path("x"));
    EXPECT_FALSE(cli::Exists(Path("x.des")));
    // Capturing stderr lets the test check that a missing file is reported, and keeps the message
    // out of the test output.
    testing::internal::CaptureStderr();
    EXPECT_EQ(f.Open(Path("missing"), OPEN_OLD), RC_FATAL);
    EXPECT_NE(testing::internal::GetCapturedStderr(), "");
}

struct RoundTripCase {
    const char* name;
    ChromaFormat format;
    bool interlaced;
};

void PrintTo(const RoundTripCase& c, std::ostream* os) {
    *os << c.name;
}

class VidsFileRoundTrip : public testing::TestWithParam<RoundTripCase> {};

TEST_P(VidsFileRoundTrip, FramesComeBackUnchanged) {
    const std::string dir = cli::ScratchDir("roundtrip");
    const RoundTripCase& c = GetParam();
    {
        // The block ends the life of the writing object before the files are opened again, so the
        // second half depends on what is on disk and not on shared state.
        VidsFile f;
        // 40x24 divides evenly in every format listed: 40 / 4 = 10 columns for 4:1:1, and 24 / 2 /
        // 2 = 6 chroma rows per field for interlaced 4:2:0.
        Describe(f, c.format, c.interlaced, 40, 24, 3);
        ASSERT_EQ(f.Open(dir + "/seq", OPEN_NEW), RC_FILE_CREATED);
        YUVImage frame(f);
        for (int k = 0; k < 3; ++k) {
            FillSeeded(frame, 100 + k);
            ASSERT_EQ(f.Write(frame, k), RC_TRANSFERRED);
        }
        // Writing past the end grows the sequence.
        FillSeeded(frame, 103);
        ASSERT_EQ(f.Write(frame, 3), RC_TRANSFERRED);
    }
    VidsFile f;
    ASSERT_EQ(f.Open(dir + "/seq", OPEN_OLD), RC_OK);
    // Three images were described and a fourth was written, so the stored description must have
    // been updated when the sequence grew.
    EXPECT_EQ(f.NumberOfImages(), 4);
    EXPECT_EQ(f.Interlaced(), c.interlaced);
    YUVImage expected(f), got(f);
    for (int k = 0; k < 4; ++k) {
        FillSeeded(expected, 100 + k);
        // Clearing the target first means that a Read which transferred nothing could not pass on
        // pixels left from the previous image.
        got.Fill(0, COMP_ALL);
        ASSERT_EQ(f.Read(got, k), RC_TRANSFERRED);
        EXPECT_TRUE(SamePlane(expected, got, COMP_Y)) << k;
        if (c.format != YUV400) {
            EXPECT_TRUE(SamePlane(expected, got, COMP_U)) << k;
            EXPECT_TRUE(SamePlane(expected, got, COMP_V)) << k;
        }
    }
    cli::RemoveTree(dir);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, VidsFileRoundTrip,
    testing::Values(RoundTripCase{"mono", YUV400, false}, RoundTripCase{"mono_interlaced", YUV400, true},
                    RoundTripCase{"c420", YUV420, false}, RoundTripCase{"c420_interlaced", YUV420, true},
                    RoundTripCase{"c422", YUV422, false}, RoundTripCase{"c422_interlaced", YUV422, true},
                    RoundTripCase{"c444", YUV444, false}, RoundTripCase{"c444_interlaced", YUV444, true},
                    RoundTripCase{"c411", YUV411, false}, RoundTripCase{"c411_interlaced", YUV411, true}),
    support::ByName());

TEST_F(VidsFileTest, VPlaneIsTheFirstChromaComponentOnDisk) {
    VidsFile f;
    Describe(f, YUV444, false, 16, 16, 1);
    ASSERT_EQ(f.Open(Path("map"), OPEN_NEW), RC_FILE_CREATED);
    YUVImage frame(f);
    frame.Fill(10, COMP_Y);
    frame.Fill(20, COMP_U);
    frame.Fill(30, COMP_V);
    ASSERT_EQ(f.Write(frame, 0), RC_TRANSFERRED);
    f.Close();
    // Component blocks follow in file order 0, 1, 2, each padded to 512 bytes.
    const std::string pic = cli::Slurp(Path("map.pic"));
    // A 16x16 plane is 256 bytes and fills half of its 512-byte block, so the blocks start at 0,
    // 512 and 1024. V is found at 512 and U at 1024, the reverse of their order in memory.
    ASSERT_EQ(pic.size(), 3u * 512u);
    EXPECT_EQ(pic[0], 10);
    EXPECT_EQ(pic[512], 30);
    EXPECT_EQ(pic[1024], 20);
}

TEST_F(VidsFileTest, LuminanceOnlyFilesMoveOnlyY) {
    VidsFile f;
    Describe(f, YUV400, false, 32, 16, 1);
    ASSERT_EQ(f.Open(Path("grey"), OPEN_NEW), RC_FILE_CREATED);
    YUVImage colour(YUV420, 32, 16);
    colour.Fill(77, COMP_Y);
    EXPECT_EQ(f.Write(colour, 0), RC_TRANSFERRED);   // only Y is compared and written
    EXPECT_EQ(f.Read(colour, 0), RC_SIZE_MISMATCH);  // reading compares all six sizes
    YUVImage grey(f);
    ASSERT_EQ(f.Read(grey, 0), RC_TRANSFERRED);
    EXPECT_EQ(grey.Y(31, 15), 77);
    YUVImage small(YUV400, 16, 16);
    // Here the Y plane itself differs, 16 columns against 32, so even the looser check made by
    // Write refuses it.
    EXPECT_EQ(f.Write(small, 0), RC_SIZE_MISMATCH);
}

TEST_F(VidsFileTest, OnlyYModeLeavesChromaUntouched) {
    VidsFile f;
    Describe(f, YUV420, false, 16, 16, 1);
    ASSERT_EQ(f.Open(Path("y"), OPEN_NEW), RC_FILE_CREATED);
    YUVImage frame(f);
    frame.Fill(50, COMP_ALL);
    ASSERT_EQ(f.Write(frame, 0), RC_TRANSFERRED);
    f.SetOnlyYComponent(true);
    // The file holds 50 everywhere and memory now holds 9. After the read, Y is 50 and U is still
    // 9, which shows that the mode can be switched on an open file and that chroma is skipped.
    frame.Fill(9, COMP_ALL);
    ASSERT_EQ(f.Read(frame, 0), RC_TRANSFERRED);
    EXPECT_EQ(frame.Y(0, 0), 50);
    EXPECT_EQ(frame.U(0, 0), 9);
}

TEST_F(VidsFileTest, CopyTakesARangeOfImages) {
    VidsFile src;
    Describe(src, YUV420, false, 16, 16, 10);
    ASSERT_EQ(src.Open(Path("src"), OPEN_NEW), RC_FILE_CREATED);
    YUVImage frame(src);
    for (int k = 0; k < 10; ++k) {
        frame.Fill(static_cast<unsigned char>(k), COMP_ALL);
        ASSERT_EQ(src.Write(frame, k), RC_TRANSFERRED);
    }
    VidsFile dst;
    dst.SetNumberOfImages(1);
    // The last index is limited to the end of the source: 3 to 100 becomes 3 to 9, which is 7
    // images. They are renumbered from 0, so image k of the copy is image 3 + k of the source.
    dst.Copy(src, Path("dst"), 3, 100);
    EXPECT_EQ(dst.NumberOfImages(), 7);
    for (int k = 0; k < 7; ++k) {
        // The frame was built for the source, so this read also needs the copy to have taken over
        // its 16x16 geometry in place of the default 352x288.
        ASSERT_EQ(dst.Read(frame, k), RC_TRANSFERRED);
        EXPECT_EQ(frame.Y(5, 5), 3 + k);
        EXPECT_EQ(frame.V(1, 1), 3 + k);
    }

    VidsFile none;
    // The first index lies after the last, so the range is empty, yet the file is still created.
    // The frame holds 9 from the loop above, so the 0 read below must come from the new file.
    none.Copy(src, Path("none"), 5, 4);
    EXPECT_EQ(none.NumberOfImages(), 1);  // created with one zero image, nothing copied
    ASSERT_EQ(none.Read(frame, 0), RC_TRANSFERRED);
    EXPECT_EQ(frame.Y(0, 0), 0);
}

}  // namespace
