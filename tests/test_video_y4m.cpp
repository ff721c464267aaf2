// YUV4MPEG2: every colour space read from hand-made streams, the writer's
// exact layout, round trips, and the streams that must be refused.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <fstream>

#include "VideoSupport.h"
#include "Y4M.h"

namespace {

using Y4MStream = vt::VideoDir;

using video::FrameReader;

// Chroma size as stored in a stream (rounded up).
void StoredChroma(lumen::ChromaFormat f, int w, int h, int* cw, int* ch) {
    *cw = f == lumen::YUV444 ? w : f == lumen::YUV400 ? 0 : (w + 1) / 2;
    *ch = f == lumen::YUV420 ? (h + 1) / 2 : f == lumen::YUV400 ? 0 : h;
}

// A stream of `frames` frames whose sample (x, y) of plane p in frame k is
// value(x, y, p, k), stored in one or two bytes as `depth` asks.
std::string MakeY4M(const std::string& tags, lumen::ChromaFormat f, int w, int h, int depth, bool alpha,
                    int frames, const std::function<int(int, int, int, int)>& value) {
    // The caller supplies the tags as raw text, so a test decides what the header says
    // independently of the format and size the planes are built with.
    std::string s = "YUV4MPEG2 " + tags + "\n";
    int cw, ch;
    // The sizes round up: 7x5 gives chroma of 4x3 in 4:2:0, 4x5 in 4:2:2 and 7x5 in 4:4:4. Mono
    // gets 0x0, so planes 1 and 2 below add no bytes without needing a special case.
    StoredChroma(f, w, h, &cw, &ch);
    for (int k = 0; k < frames; ++k) {
        s += "FRAME\n";
        for (int p = 0; p < 4; ++p) {
            // Planes 0 and 3 are luminance and alpha, both at full size; planes 1 and 2 use the
            // chroma size. Alpha comes last in the frame, after both chroma planes.
            const int pw = p == 0 || p == 3 ? w : cw, ph = p == 0 || p == 3 ? h : ch;
            if (p == 3 && !alpha) continue;
            for (int y = 0; y < ph; ++y)
                for (int x = 0; x < pw; ++x) {
                    const int v = value(x, y, p, k);
                    // Deep samples are stored low byte first: 1023 becomes FF 03. Nothing is
                    // masked to the depth, so a caller can store a value that is too large for it,
                    // as the ten-bit test does with 0xFFFF.
                    s += static_cast<char>(v & 255);
                    if (depth > 8) s += static_cast<char>(v >> 8);
                }
        }
    }
    return s;
}

// One row of the colour test: the tag to put in the header, and the format and depth the reader
// has to report for it. With alpha set, the stream carries a fourth plane that the reader must
// step over between frames.
struct ColourCase {
    const char* name;
    const char* colourTag;  // "" for no C tag
    lumen::ChromaFormat format;
    int depth;
    bool alpha;
};

// GoogleTest finds this overload through the namespace of the argument and uses it in failure
// messages; without it the parameter would be printed as raw bytes. It must therefore stay in the
// namespace of the struct.
void PrintTo(const ColourCase& c, std::ostream* os) {
    *os << c.name;
}

// VideoDir is already a test fixture, so the parameter comes in through WithParamInterface;
// TestWithParam would bring a second testing::Test base.
class Y4MColourSpace : public vt::VideoDir, public testing::WithParamInterface<ColourCase> {};

// Odd sizes show the rounded-up chroma planes of the stream being read
// without shifting the rows of the next plane.
TEST_P(Y4MColourSpace, ReadsEverySampleOfAnOddSizedStream) {
    const ColourCase& c = GetParam();
    const int w = 7, h = 5, max = (1 << c.depth) - 1;
    // The multiplier is odd and the modulus a power of two, so two sums give the same sample just
    // when they differ by a multiple of max + 1. Neighbouring columns, rows, planes and frames
    // therefore differ, and a shifted read shows up. The largest sum is 222 + 44 + 15 + 6 = 287,
    // and 287 * 2654435 = 761822845 still fits an int.
    auto value = [&](int x, int y, int p, int k) {
        return (x * 37 + y * 11 + p * 5 + k * 3) * 2654435 % (max + 1);
    };
    // The colour tag sits between known tags and an X tag, so the reader must also get past the
    // extension. A row without a C tag leaves two spaces in a row in the header.
    const std::string tags = std::string("W7 H5 F30000:1001 Ip A1:1 ") +
                             (*c.colourTag ? std::string("C") + c.colourTag : std::string()) + " XYSCSS=ANY";
    vt::WriteBytes(Path("in.y4m"), MakeY4M(tags, c.format, w, h, c.depth, c.alpha, 3, value));

    std::string error;
    auto reader = video::OpenReader(Path("in.y4m"), video::ReaderOptions(), &error);
    ASSERT_TRUE(reader) << error;
    const video::StreamInfo& info = reader->Info();
    EXPECT_EQ(info.kind, "y4m");
    EXPECT_EQ(info.width, w);
    EXPECT_EQ(info.height, h);
    EXPECT_EQ(info.format, c.format);
    EXPECT_EQ(info.rateNum, 30000);
    EXPECT_EQ(info.rateDen, 1001);
    EXPECT_EQ(info.frames, 3);
    EXPECT_EQ(info.bitDepth, c.depth);
    // Notes are expected exactly when something is lost: the depth is reduced or an alpha plane is
    // dropped. A plain 8-bit stream has to open without one.
    EXPECT_EQ(reader->Notes().empty(), c.depth == 8 && !c.alpha) << reader->Notes();

    vt::ReadResult r = vt::ReadAll(*reader);
    EXPECT_EQ(r.last, FrameReader::kEnd) << r.error;
    ASSERT_EQ(r.frames.size(), 3u);
    const int shift = c.depth - 8;
    for (int k = 0; k < 3; ++k) {
        lumen::YUVImage& frame = *r.frames[k];
        // A mono image has no chroma to compare. Alpha is not compared either, but a reader that
        // failed to skip it would take the next frame from the wrong offset.
        for (int p = 0; p < (c.format == lumen::YUV400 ? 1 : 3); ++p) {
            const auto comp = static_cast<lumen::CompType>(p);
            // The bounds are those of the image, not of the stream. A stored chroma column or row
            // beyond them is not compared, yet it must be consumed, or the rows and planes after
            // it would be displaced.
            for (int y = 0; y < frame.Height(comp); ++y)
                for (int x = 0; x < frame.Width(comp); ++x) {
                    const int v = value(x, y, p, k);
                    // Adding half a step before the shift rounds to nearest. At 10 bits the shift
                    // is 2, so 1023 gives 1025 >> 2 = 256, which min brings back to 255. Depth 8
                    // is handled apart because it would shift by -1, which is undefined.
                    const int expected = shift == 0 ? v : std::min(255, (v + (1 << (shift - 1))) >> shift);
                    ASSERT_EQ(frame.GetPixel(comp, x, y), expected)
                        << "frame " << k << " plane " << p << " at " << x << "," << y;
                }
        }
    }
}

// The first field becomes part of the test name, so it must be unique and made of letters, digits
// and underscores. The 420 variants share one format here: the reader is not expected to report a
// different chroma siting for them.
INSTANTIATE_TEST_SUITE_P(Tags, Y4MColourSpace,
                         testing::Values(ColourCase{"mono", "mono", lumen::YUV400, 8, false},
                                         ColourCase{"c420jpeg", "420jpeg", lumen::YUV420, 8, false},
                                         ColourCase{"c420paldv", "420paldv", lumen::YUV420, 8, false},
                                         ColourCase{"c420mpeg2", "420mpeg2", lumen::YUV420, 8, false},
                                         ColourCase{"c420", "420", lumen::YUV420, 8, false},
                                         ColourCase{"no_c_tag_is_420", "", lumen::YUV420, 8, false},
                                         ColourCase{"c422", "422", lumen::YUV422, 8, false},
                                         ColourCase{"c444", "444", lumen::YUV444, 8, false},
                                         ColourCase{"c444alpha", "444alpha", lumen::YUV444, 8, true},
                                         ColourCase{"mono10", "mono10", lumen::YUV400, 10, false},
                                         ColourCase{"mono16", "mono16", lumen::YUV400, 16, false},
                                         ColourCase{"c420p10", "420p10", lumen::YUV420, 10, false},
                                         ColourCase{"c420p12", "420p12", lumen::YUV420, 12, false},
                                         ColourCase{"c422p10", "422p10", lumen::YUV422, 10, false},
                                         ColourCase{"c444p9", "444p9", lumen::YUV444, 9, false},
                                         ColourCase{"c444p16", "444p16", lumen::YUV444, 16, false}),
                         [](const testing::TestParamInfo<ColourCase>& i) {
                             return std::string(i.param.name);
                         });

// Known 10-bit samples: rounding to nearest, and samples beyond 10 bits
// clamped rather than wrapped.
TEST_F(Y4MStream, TenBitSamplesRoundToEightBits) {
    // Each result is (v + 2) >> 2, limited to 255: 5 gives 7 >> 2 = 1, while 6 gives 8 >> 2 = 2.
    // For 1023 and 0xFFFF the shifted values are 256 and 16384, whose low bytes are both 0, so a
    // wrapping conversion would show black instead of white.
    const int in[8] = {0, 1, 2, 5, 6, 1021, 1023, 0xFFFF};
    const int out[8] = {0, 0, 1, 1, 2, 255, 255, 255};
    vt::WriteBytes(Path("ten.y4m"), MakeY4M("W8 H1 Cmono10", lumen::YUV400, 8, 1, 10, false, 1,
                                            [&](int x, int, int, int) { return in[x]; }));
    std::string error;
    auto reader = video::OpenReader(Path("ten.y4m"), video::ReaderOptions(), &error);
    ASSERT_TRUE(reader) << error;
    EXPECT_NE(reader->Notes().find("10-bit samples are reduced to 8 bits"), std::string::npos);
    lumen::YUVImage frame(lumen::YUV400, 8, 1);
    ASSERT_EQ(reader->Next(frame), FrameReader::kFrame) << reader->Error();
    for (int x = 0; x < 8; ++x) EXPECT_EQ(frame.GetPixel(lumen::COMP_Y, x, 0), out[x]) << "sample " << in[x];
}

// The tag is the one the writer has to choose for the format; the test compares it as part of the
// header.
struct WriterCase {
    const char* name;
    lumen::ChromaFormat format;
    int width, height;
    const char* colourTag;
};

void PrintTo(const WriterCase& c, std::ostream* os) {
    *os << c.name;
}

class Y4MWriterLayout : public vt::VideoDir, public testing::WithParamInterface<WriterCase> {};

// The written bytes are pinned by hand (header text, plain frame headers,
// rounded-up chroma with the last column repeated), then read back.
TEST_P(Y4MWriterLayout, WritesTheStreamByteForByteAndReadsItBack) {
    const WriterCase& c = GetParam();
    const std::string name = Path("out.y4m");
    // The comparison below relies on WriteFrames writing the same pictures that MakeFrame returns
    // for indexes 0 and 1. The rate given here must reappear unreduced as F30000:1001.
    ASSERT_EQ(vt::WriteFrames(name, vt::Stream(c.format, c.width, c.height, 30000, 1001), 2), "");

    std::string expected = "YUV4MPEG2 W" + std::to_string(c.width) + " H" + std::to_string(c.height) +
                           " F30000:1001 Ip A1:1 C" + c.colourTag + "\n";
    int cw, ch;
    StoredChroma(c.format, c.width, c.height, &cw, &ch);
    for (int k = 0; k < 2; ++k) {
        auto frame = vt::MakeFrame(c.format, c.width, c.height, k);
        expected += "FRAME\n";
        for (int p = 0; p < (c.format == lumen::YUV400 ? 1 : 3); ++p) {
            const auto comp = static_cast<lumen::CompType>(p);
            // The stored plane can be larger than the image's own. For a 9-wide 4:2:0 frame five
            // chroma columns are stored; if the image holds four, x = 4 is clamped to 3 and
            // repeats the last column. Rows are clamped in the same way.
            const int pw = p == 0 ? c.width : cw, ph = p == 0 ? c.height : ch;
            for (int y = 0; y < ph; ++y)
                for (int x = 0; x < pw; ++x)
                    expected += static_cast<char>(frame->GetPixel(comp, std::min(x, frame->Width(comp) - 1),
                                                                  std::min(y, frame->Height(comp) - 1)));
        }
    }
    // The whole file is compared, so an extra tag, a tag in another order or a trailing byte fails
    // the test too.
    EXPECT_EQ(cli::Slurp(name), expected);

    std::string error;
    auto reader = video::OpenReader(name, video::ReaderOptions(), &error);
    ASSERT_TRUE(reader) << error;
    EXPECT_EQ(reader->Info().frames, 2);
    vt::ReadResult r = vt::ReadAll(*reader);
    ASSERT_EQ(r.frames.size(), 2u) << r.error;
    // A difference of 0 also shows that the reader discards the repeated column and row instead of
    // letting them move later samples.
    for (int k = 0; k < 2; ++k)
        EXPECT_EQ(vt::MaxDifference(*r.frames[k], *vt::MakeFrame(c.format, c.width, c.height, k)), 0);
}

INSTANTIATE_TEST_SUITE_P(Formats, Y4MWriterLayout,
                         testing::Values(WriterCase{"mono", lumen::YUV400, 9, 5, "mono"},
                                         WriterCase{"c420_even", lumen::YUV420, 8, 4, "420jpeg"},
                                         WriterCase{"c420_odd", lumen::YUV420, 9, 5, "420jpeg"},
                                         WriterCase{"c422_odd", lumen::YUV422, 9, 5, "422"},
                                         WriterCase{"c444_odd", lumen::YUV444, 9, 5, "444"}),
                         [](const testing::TestParamInfo<WriterCase>& i) {
                             return std::string(i.param.name);
                         });

// Luminance-only frames into a colour stream get neutral chroma.
TEST_F(Y4MStream, ColourWriterTakesLuminanceFramesWithNeutralChroma) {
    video::WriterOptions options;
    options.stream = vt::Stream(lumen::YUV420, 4, 2);
    std::string error;
    auto writer = video::OpenWriter(Path("o.y4m"), options, &error);
    ASSERT_TRUE(writer) << error;
    ASSERT_TRUE(writer->Write(*vt::MakeFrame(lumen::YUV400, 4, 2, 0))) << writer->Error();
    // The file is read back after Finish has succeeded, since the checks concern the completed
    // stream.
    ASSERT_TRUE(writer->Finish()) << writer->Error();
    const std::string bytes = cli::Slurp(Path("o.y4m"));
    // A 4x2 frame in 4:2:0 has two chroma planes of 2x1, so the last four bytes of the file are
    // all of its chroma. The value 0x80 is 128, the midpoint that means no colour.
    EXPECT_EQ(bytes.substr(bytes.size() - 4), std::string(4, '\x80'));
}

// Frame headers with tags, a count that a pipe cannot give.
TEST_F(Y4MStream, FrameTagsAndPipes) {
    // A 2x2 mono frame is four bytes, and the next FRAME follows them with no separator. The first
    // header carries a tag and the second does not, so the header length has to be found anew for
    // each frame.
    std::string s = "YUV4MPEG2 W2 H2 Cmono\nFRAME Ixyz\nabcdFRAME\nefgh";
    vt::WriteBytes(Path("tags.y4m"), s);
    std::string error;
    auto reader = video::OpenReader(Path("tags.y4m"), video::ReaderOptions(), &error);
    ASSERT_TRUE(reader) << error;
    EXPECT_EQ(reader->Info().frames, -1);  // the first frame header is not plain
    vt::ReadResult r = vt::ReadAll(*reader);
    EXPECT_EQ(r.last, FrameReader::kEnd) << r.error;
    ASSERT_EQ(r.frames.size(), 2u);
    // Sample (1, 1) is the fourth byte of the second frame, so it is 'h' just when both headers
    // were skipped by their real length.
    EXPECT_EQ(r.frames[1]->GetPixel(lumen::COMP_Y, 1, 1), 'h');

    std::FILE* pipe = popen(("cat " + cli::Quote(Path("tags.y4m"))).c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    {
        // A pipe cannot be measured by seeking, so the frame count stays -1 while the frames
        // themselves remain readable. The inner block destroys the reader before pclose, so that
        // it does not outlive the stream it reads from.
        auto piped = video::Y4MReader::Open(pipe, "pipe", false, &error);
        ASSERT_TRUE(piped) << error;
        EXPECT_EQ(piped->Info().frames, -1);
        EXPECT_EQ(vt::ReadAll(*piped).frames.size(), 2u);
    }
    pclose(pipe);
}

// The message is a fragment to look for in the error text, not the full text. Frames are numbered
// from 0 in the messages, so in the read-error rows framesBefore equals the number of the frame
// that fails.
struct BadStream {
    const char* name;
    std::string bytes;
    const char* message;
    int framesBefore;  // frames delivered before the error; -1 when opening fails
};

void PrintTo(const BadStream& c, std::ostream* os) {
    *os << c.name;
}

// The caller works out bytesPerFrame to match the header: 4x4 in 4:2:0 is 16 + 4 + 4 = 24 bytes,
// or 48 at two bytes per sample. Rows that need a damaged end append it to the result.
std::string Frames(const std::string& header, int count, int bytesPerFrame) {
    std::string s = header + "\n";
    for (int k = 0; k < count; ++k) s += "FRAME\n" + std::string(bytesPerFrame, 'x');
    return s;
}

class Y4MRefusal : public vt::VideoDir, public testing::WithParamInterface<BadStream> {};

TEST_P(Y4MRefusal, NamesTheFileAndTheCause) {
    const BadStream& c = GetParam();
    const std::string name = Path("bad.y4m");
    vt::WriteBytes(name, c.bytes);
    std::string error;
    video::ReaderOptions forced;
    // The kind is forced so that input without the signature, such as the empty and RIFF rows, is
    // still judged as Y4M and gets that message.
    forced.kind = "y4m";
    auto reader = video::OpenReader(name, forced, &error);
    if (c.framesBefore < 0) {
        ASSERT_FALSE(reader);
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        // Searching backwards from position 0 can match just at the start, so this checks that the
        // error begins with the file name.
        EXPECT_EQ(error.rfind(name, 0), 0u) << error;
        return;
    }
    ASSERT_TRUE(reader) << error;
    vt::ReadResult r = vt::ReadAll(*reader);
    EXPECT_EQ(r.last, FrameReader::kError);
    // Whole frames ahead of the damage must still be delivered; the error belongs to the frame
    // that cannot be completed.
    EXPECT_EQ(static_cast<int>(r.frames.size()), c.framesBefore);
    EXPECT_NE(r.error.find(c.message), std::string::npos) << r.error;
    EXPECT_EQ(r.error.rfind(name, 0), 0u) << r.error;
    lumen::YUVImage again(reader->Info().format, reader->Info().width, reader->Info().height);
    EXPECT_EQ(reader->Next(again), FrameReader::kError);  // an error is final
}

// Several rows sit on one side of a limit. Width 16385 is one above the side limit, while
// 16384x16384 respects it but has 268435456 samples, above the area limit. The twenty-digit width
// exceeds 64 bits, so it must be rejected and not wrapped. The 16-bit row stops after 47 bytes, in
// the middle of its last sample. A truncated frame header and a wrong one have different messages.
INSTANTIATE_TEST_SUITE_P(
    Streams, Y4MRefusal,
    testing::Values(
        BadStream{"empty", "", "not a YUV4MPEG2 stream", -1},
        BadStream{"other_signature", "RIFF....AVI LIST", "not a YUV4MPEG2 stream", -1},
        BadStream{"no_width", Frames("YUV4MPEG2 H4 F25:1", 1, 24), "no width (W)", -1},
        BadStream{"no_height", Frames("YUV4MPEG2 W4 F25:1", 1, 24), "no height (H)", -1},
        BadStream{"zero_width", Frames("YUV4MPEG2 W0 H4", 1, 0), "empty", -1},
        BadStream{"zero_height", Frames("YUV4MPEG2 W4 H0", 1, 0), "empty", -1},
        BadStream{"width_above_limit", "YUV4MPEG2 W16385 H2\n", "exceed 16384 samples per side", -1},
        BadStream{"area_above_limit", "YUV4MPEG2 W16384 H16384\n", "exceed 67108864 samples", -1},
        BadStream{"twenty_digit_width", "YUV4MPEG2 W99999999999999999999 H2\n", "malformed width", -1},
        BadStream{"signed_width", "YUV4MPEG2 W-4 H2\n", "malformed width", -1},
        BadStream{"unknown_colour", "YUV4MPEG2 W4 H4 C411\n", "unknown colour space 'C411'", -1},
        BadStream{"unknown_depth", "YUV4MPEG2 W4 H4 C420p7\n", "unknown colour space", -1},
        BadStream{"top_field_first", "YUV4MPEG2 W4 H4 It\n", "interlaced Y4M ('It') is not supported", -1},
        BadStream{"bottom_field_first", "YUV4MPEG2 W4 H4 Ib\n", "yadif", -1},
        BadStream{"mixed_fields", "YUV4MPEG2 W4 H4 Im\n", "interlaced", -1},
        BadStream{"bad_interlace", "YUV4MPEG2 W4 H4 Ix\n", "invalid interlace tag 'Ix'", -1},
        BadStream{"rate_no_colon", "YUV4MPEG2 W4 H4 F25\n", "malformed frame rate 'F25'", -1},
        BadStream{"rate_letters", "YUV4MPEG2 W4 H4 Fa:b\n", "malformed frame rate", -1},
        BadStream{"rate_zero_den", "YUV4MPEG2 W4 H4 F25:0\n", "malformed frame rate", -1},
        BadStream{"header_without_end", "YUV4MPEG2 W4 H4", "ends inside the YUV4MPEG2 header", -1},
        BadStream{"header_too_long", "YUV4MPEG2 W4 H4 X" + std::string(5000, 'a') + "\n", "longer than 4096",
                  -1},
        BadStream{"short_last_frame", Frames("YUV4MPEG2 W4 H4", 2, 24) + "FRAME\n" + std::string(20, 'x'),
                  "frame 2 is incomplete: the stream ends after 20 of its 24 bytes", 2},
        BadStream{"short_last_frame_16bit",
                  Frames("YUV4MPEG2 W4 H4 C420p10", 1, 48) + "FRAME\n" + std::string(47, 'x'),
                  "frame 1 is incomplete: the stream ends after 47 of its 48 bytes", 1},
        BadStream{"ends_in_frame_header", Frames("YUV4MPEG2 W4 H4", 1, 24) + "FRA",
                  "ends inside the header of frame 1", 1},
        BadStream{"not_a_frame_header", Frames("YUV4MPEG2 W4 H4", 1, 24) + "FRAMX\n",
                  "frame 1 does not begin with \"FRAME\"", 1},
        BadStream{"frame_header_glued", Frames("YUV4MPEG2 W4 H4", 1, 24) + "FRAMEX\n", "does not begin", 1},
        BadStream{"frame_header_too_long", "YUV4MPEG2 W4 H4\nFRAME " + std::string(5000, 'x'),
                  "header of frame 0 is longer than 4096", 0}),
    [](const testing::TestParamInfo<BadStream>& i) { return std::string(i.param.name); });

// A header announcing the largest frames over a stream of a few bytes costs
// the caller's frame and little more: run with the address space capped at
// what the process holds plus the frame and 64 MiB (not under ASan, whose
// shadow memory a cap would break).
TEST_F(Y4MStream, LargestFramesOverAShortStreamAllocateLittle) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "address-space limits do not combine with AddressSanitizer";
#else
    // 16384 * 4096 is 67108864 samples, exactly the permitted area, so the header is accepted. At
    // two bytes per sample a stored frame is 134217728 bytes, of which 1000 are present.
    vt::WriteBytes(Path("big.y4m"), "YUV4MPEG2 W16384 H4096 Cmono16\nFRAME\n" + std::string(1000, 'x'));
    // The limit is set in a child process because it would otherwise stay in force for the tests
    // that follow. The second function reports through its return value: 2, 3 and 4 tell a failed
    // open, a wrong result from Next and a wrong message apart.
    const int status = vt::InChild(
        [] {
            long pages = 0;
            std::ifstream("/proc/self/statm") >> pages;
            // The first number in statm is the size of the address space in pages. The cap adds 64
            // MiB of slack and 64 MiB for the 8-bit image, so a reader that allocated the full 128
            // MiB stored frame beside that image would not fit.
            const rlim_t cap = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (rlim_t{64} << 20) +
                               (rlim_t{16384} * 4096);
            struct rlimit lim = {cap, cap};
            setrlimit(RLIMIT_AS, &lim);
        },
        [&] {
            std::string error;
            auto reader = video::OpenReader(Path("big.y4m"), video::ReaderOptions(), &error);
            if (!reader) return 2;
            lumen::YUVImage frame(lumen::YUV400, 16384, 4096);
            if (reader->Next(frame) != FrameReader::kError) return 3;
            return reader->Error().find(
                       "frame 0 is incomplete: the stream ends after 1000 of its 134217728") !=
                           std::string::npos
                       ? 0
                       : 4;
        });
    EXPECT_EQ(status, 0);
#endif
}

}  // namespace

namespace {

// "-" reads standard input, here a pipe fed by the parent.
TEST(Y4MStdin, ReadsFramesFromAPipe) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Three frames of 8 bytes with their headers come to 70 bytes, which a pipe takes in one
    // write, so the parent does not block even if the child has not started reading.
    const std::string stream = Frames("YUV4MPEG2 W4 H2 F25:1 Cmono", 3, 8);
    // fork copies unwritten stdio buffers, so they are emptied first to keep pending output from
    // appearing twice.
    std::fflush(stdout);
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        // The child must drop its own copy of the write end; while that is open, the pipe would
        // not report end of file and ReadAll would wait forever.
        close(fds[1]);
        dup2(fds[0], STDIN_FILENO);
        close(fds[0]);
        std::string error;
        auto reader = video::OpenReader("-", video::ReaderOptions(), &error);
        if (!reader || reader->Info().frames != -1) _exit(2);
        vt::ReadResult r = vt::ReadAll(*reader);
        // _exit ends the child without running the exit handlers or the rest of the test program.
        // Code 2 means opening or the frame count went wrong, 3 that the frames did.
        _exit(r.last == FrameReader::kEnd && r.frames.size() == 3 ? 0 : 3);
    }
    close(fds[0]);
    EXPECT_EQ(write(fds[1], stream.data(), stream.size()), static_cast<ssize_t>(stream.size()));
    // Closing the last write end gives the child its end of file. It has to happen before waitpid,
    // or parent and child would wait for each other.
    close(fds[1]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
