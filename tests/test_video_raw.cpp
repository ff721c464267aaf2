// Raw planar files: the --raw text, geometry from the name, round trips and
// the partial last frame.
#include <gtest/gtest.h>

#include "VideoSupport.h"

namespace {

using RawFile = vt::VideoDir;

using video::FrameReader;

// Exercises headerless planar files, whose geometry has to come from the --raw text or from the
// file name. Parsing is tested alone first, through ParseRawSpec and RawGeometryFromName, and then
// through whole files that are written, measured in bytes and read back. The frame count follows
// from the file size divided by the frame size, so the tests work out plane sizes by hand,
// including odd dimensions and a file that ends inside a frame.
struct SpecCase {
    const char* name;
    const char* text;
    bool ok;
    int width, height;
    lumen::ChromaFormat format;
    const char* message;
};

void PrintTo(const SpecCase& c, std::ostream* os) {
    *os << c.name;
}

class RawSpec : public testing::TestWithParam<SpecCase> {};

TEST_P(RawSpec, ParsesOrExplains) {
    const SpecCase& c = GetParam();
    video::ReaderOptions options;
    std::string error;
    // Fatal, since the checks below depend on whether parsing succeeded.
    ASSERT_EQ(video::ParseRawSpec(c.text, &options, &error), c.ok) << error;
    if (c.ok) {
        EXPECT_EQ(options.rawWidth, c.width);
        EXPECT_EQ(options.rawHeight, c.height);
        EXPECT_EQ(options.rawFormat, c.format);
    } else {
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        // "352x288:411" has a valid size and fails only at the format, so the parser may store
        // nothing until the whole text is accepted.
        EXPECT_EQ(options.rawWidth, 0);  // untouched
    }
}

// A side may be 16384 but not 16385, and the area has a limit of its own: 16384x16384 passes the
// side check yet is four times 67108864. Ten digits do not fit a 32-bit int and are reported as
// malformed, not as too wide.
INSTANTIATE_TEST_SUITE_P(
    Texts, RawSpec,
    testing::Values(
        SpecCase{"size_only_is_420", "352x288", true, 352, 288, lumen::YUV420, ""},
        SpecCase{"mono", "17x9:400", true, 17, 9, lumen::YUV400, ""},
        SpecCase{"c422", "16x8:422", true, 16, 8, lumen::YUV422, ""},
        SpecCase{"c444", "1x1:444", true, 1, 1, lumen::YUV444, ""},
        SpecCase{"no_x", "352", false, 0, 0, lumen::YUV420, "expected WIDTHxHEIGHT"},
        SpecCase{"no_height", "352x", false, 0, 0, lumen::YUV420, "expected WIDTHxHEIGHT"},
        SpecCase{"letters", "axb", false, 0, 0, lumen::YUV420, "expected WIDTHxHEIGHT"},
        SpecCase{"zero", "0x288", false, 0, 0, lumen::YUV420, "empty"},
        SpecCase{"too_wide", "16385x2", false, 0, 0, lumen::YUV420, "16384 samples per side"},
        SpecCase{"too_large", "16384x16384", false, 0, 0, lumen::YUV420, "67108864 samples"},
        SpecCase{"huge_digits", "9999999999x2", false, 0, 0, lumen::YUV420, "expected WIDTHxHEIGHT"},
        SpecCase{"bad_format", "352x288:411", false, 0, 0, lumen::YUV420, "unknown format '411'"}),
    [](const testing::TestParamInfo<SpecCase>& i) { return std::string(i.param.name); });

TEST(RawName, TakesTheLastSizeOfTheLastComponent) {
    int w = 0, h = 0;
    EXPECT_TRUE(video::RawGeometryFromName("dir_9x9/clip_352x288.yuv", &w, &h));
    EXPECT_EQ(w, 352);
    EXPECT_EQ(h, 288);
    // Two sizes in one name: the later one wins, and a capital X separates as well.
    EXPECT_TRUE(video::RawGeometryFromName("a_16x8_then_32X24.yuv", &w, &h));
    EXPECT_EQ(w, 32);
    EXPECT_EQ(h, 24);
    // A size in a directory name is not used, even when the file name has none.
    EXPECT_FALSE(video::RawGeometryFromName("dir_9x9/clip.yuv", &w, &h));
    // A number after the x alone is not a size, as the width is missing.
    EXPECT_FALSE(video::RawGeometryFromName("x352.yuv", &w, &h));
}

struct RawCase {
    const char* name;
    lumen::ChromaFormat format;
    int width, height;
};

void PrintTo(const RawCase& c, std::ostream* os) {
    *os << c.name;
}

class RawRoundTrip : public vt::VideoDir, public testing::WithParamInterface<RawCase> {};

// Written by the raw writer, read with --raw: same samples, the count from
// the size, and exactly the planes' bytes in the file.
TEST_P(RawRoundTrip, FramesComeBackIdentical) {
    const RawCase& c = GetParam();
    const std::string name = Path("seq.yuv");
    ASSERT_EQ(vt::WriteFrames(name, vt::Stream(c.format, c.width, c.height), 3), "");
    // Chroma width is halved, rounding up, for all but 4:4:4, and the height only for 4:2:0. A 9x5
    // picture has 5x3 chroma planes in 4:2:0 and 5x5 in 4:2:2.
    int cw = c.format == lumen::YUV444 ? c.width : (c.width + 1) / 2;
    int ch = c.format == lumen::YUV420 ? (c.height + 1) / 2 : c.height;
    if (c.format == lumen::YUV400) cw = ch = 0;
    // For 9x5 in 4:2:0 a frame is 45 + 2 * 15 = 75 bytes, so three take 225. Any header or padding
    // would show up here.
    EXPECT_EQ(cli::Slurp(name).size(), 3u * (c.width * c.height + 2 * cw * ch));

    video::ReaderOptions options;
    options.rawWidth = c.width, options.rawHeight = c.height, options.rawFormat = c.format;
    // A decimal rate must come back as the exact broadcast fraction 30000/1001, not as 2997/100.
    options.rawRate = 29.97;
    std::string error;
    auto reader = video::OpenReader(name, options, &error);
    ASSERT_TRUE(reader) << error;
    EXPECT_EQ(reader->Info().kind, "raw");
    EXPECT_EQ(reader->Info().frames, 3);
    EXPECT_EQ(reader->Info().rateNum, 30000);
    EXPECT_EQ(reader->Info().rateDen, 1001);
    vt::ReadResult r = vt::ReadAll(*reader);
    EXPECT_EQ(r.last, FrameReader::kEnd) << r.error;
    ASSERT_EQ(r.frames.size(), 3u);
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(vt::MaxDifference(*r.frames[k], *vt::MakeFrame(c.format, c.width, c.height, k)), 0) << k;
}

// The 9x5 rows test the rounding up of chroma sizes, which 16x8 would not show.
INSTANTIATE_TEST_SUITE_P(Formats, RawRoundTrip,
                         testing::Values(RawCase{"mono", lumen::YUV400, 9, 5},
                                         RawCase{"c420", lumen::YUV420, 16, 8},
                                         RawCase{"c420_odd", lumen::YUV420, 9, 5},
                                         RawCase{"c422_odd", lumen::YUV422, 9, 5},
                                         RawCase{"c444", lumen::YUV444, 9, 5}),
                         [](const testing::TestParamInfo<RawCase>& i) { return std::string(i.param.name); });

TEST_F(RawFile, RawGeometryFromTheNameOrARefusal) {
    // With no format given the reader takes 4:2:0, so a 4x2 frame is 8 + 2 + 2 = 12 bytes and the
    // file holds two.
    vt::WriteBytes(Path("clip_4x2.yuv"), std::string(12 * 2, 'a'));
    std::string error;
    auto reader = video::OpenReader(Path("clip_4x2.yuv"), video::ReaderOptions(), &error);
    ASSERT_TRUE(reader) << error;
    EXPECT_EQ(reader->Info().width, 4);
    EXPECT_EQ(reader->Info().height, 2);
    EXPECT_EQ(reader->Info().frames, 2);

    // The same 24 bytes under a name without a size: nothing tells the geometry, so the error must
    // point to the option that does.
    vt::WriteBytes(Path("clip.yuv"), std::string(24, 'a'));
    EXPECT_FALSE(video::OpenReader(Path("clip.yuv"), video::ReaderOptions(), &error));
    EXPECT_NE(error.find("--raw WxH[:FORMAT]"), std::string::npos) << error;
}

TEST_F(RawFile, PartialLastRawFrameIsAnErrorAfterTheCompleteOnes) {
    vt::WriteBytes(Path("part.yuv"), std::string(2 * 6 + 4, 'a'));  // 2x2 420 frames are 6 bytes
    video::ReaderOptions options;
    // rawFormat keeps its default, 4:2:0, which the 6-byte frame size relies on.
    options.rawWidth = 2, options.rawHeight = 2;
    std::string error;
    auto reader = video::OpenReader(Path("part.yuv"), options, &error);
    ASSERT_TRUE(reader) << error;
    // 16 bytes divided by 6 gives 2 with 4 left over. The count covers complete frames only, and
    // opening succeeds despite the remainder.
    EXPECT_EQ(reader->Info().frames, 2);
    vt::ReadResult r = vt::ReadAll(*reader);
    EXPECT_EQ(r.frames.size(), 2u);
    // The leftover bytes must end the read as an error and not as a normal end, so a cut file is
    // not taken for a shorter one.
    EXPECT_EQ(r.last, FrameReader::kError);
    EXPECT_NE(r.error.find("frame 2 is incomplete: the file ends after 4 of its 6 bytes"), std::string::npos)
        << r.error;
}

}  // namespace
