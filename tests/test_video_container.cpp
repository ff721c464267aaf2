// Video containers through FFmpeg: lossless and lossy round trips, the
// detection of every input kind, and the streams that must be refused.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "VideoSupport.h"

namespace {

using VideoFile = vt::VideoDir;

using video::FrameReader;

// One row of the round trip: what is written, under which file name, and what the reader must give
// back. The written format and the one read back are separate because a lossy encoder may change
// the chroma layout.
struct ContainerCase {
    const char* name;
    const char* file;
    lumen::ChromaFormat format;
    int width, height;
    lumen::ChromaFormat readAs;  // the format the decoder gives back
    int tolerance;               // largest sample error; 0 for lossless
    const char* encoder;         // needed in this FFmpeg build
    bool chosen = false;         // named in WriterOptions.codec rather than the container's default
};

// GoogleTest finds this overload through the argument's type and prints the row's name in its
// messages instead of the bytes of the struct.
void PrintTo(const ContainerCase& c, std::ostream* os) {
    *os << c.name;
}

// VideoDir is already a test fixture, so the parameter comes in through WithParamInterface.
// TestWithParam would bring a second testing::Test base.
class ContainerRoundTrip : public vt::VideoDir, public testing::WithParamInterface<ContainerCase> {};

TEST_P(ContainerRoundTrip, FramesComeBackWithTheirSizeCountAndSamples) {
    const ContainerCase& c = GetParam();
    // Encoders are a build option of FFmpeg, so a row whose encoder is absent is skipped, not
    // failed. This holds also for rows that leave the choice to the container's default.
    if (avcodec_find_encoder_by_name(c.encoder) == nullptr) GTEST_SKIP() << c.encoder << " is not available";
    const std::string name = Path(c.file);
    const int count = 5;
    // An empty codec name leaves the choice to the container, and an empty return value means
    // success. The rate of 30000/1001 is not a whole number, so a reader that rounded it to 30
    // would fail the check below.
    ASSERT_EQ(vt::WriteFrames(name, vt::Stream(c.format, c.width, c.height, 30000, 1001), count,
                              c.chosen ? c.encoder : ""),
              "");

    std::string error;
    auto reader = video::OpenReader(name, video::ReaderOptions(), &error);
    ASSERT_TRUE(reader) << error;
    const video::StreamInfo& info = reader->Info();
    EXPECT_EQ(info.kind, "video");
    EXPECT_EQ(info.width, c.width);
    EXPECT_EQ(info.height, c.height);
    EXPECT_EQ(info.format, c.readAs);
    EXPECT_NEAR(info.FrameRate(), 30000.0 / 1001, 1e-3);
    // A container need not state its length. The reader may then report -1, but any other count
    // must be the true one; the frames actually read are counted separately below.
    EXPECT_TRUE(info.frames == count || info.frames == -1) << info.frames;
    vt::ReadResult r = vt::ReadAll(*reader);
    EXPECT_EQ(r.last, FrameReader::kEnd) << r.error;
    ASSERT_EQ(static_cast<int>(r.frames.size()), count);
    for (int k = 0; k < count; ++k) {
        // The expected picture is made again in the format that was written, not the one read
        // back. For mov_444 these are 4:4:4 and 4:2:0, so the lossy rows compare luminance only,
        // which has the same size in both.
        auto expected = vt::MakeFrame(c.format, c.width, c.height, k);
        if (c.tolerance == 0) {
            EXPECT_EQ(vt::MaxDifference(*r.frames[k], *expected), 0) << "frame " << k;
        } else {
            // Lossy rows are judged by the mean luminance error, which must stay strictly below
            // the tolerance. A single sample may be further off.
            EXPECT_LT(vt::MeanDifference(*r.frames[k], *expected, lumen::COMP_Y), c.tolerance)
                << "frame " << k;
            if (c.format == lumen::YUV400) {  // neutral chroma for luminance-only input
                EXPECT_NEAR(r.frames[k]->GetPixel(lumen::COMP_U, 3, 3), 128, 2);
            }
        }
    }
}

// The ffv1 rows must come back exactly. Their odd size of 33x17 makes 4:2:0 chroma round up to
// 17x9, and the name a.MKV shows that the case of the extension does not matter. The libx264 rows
// are read back as 4:2:0 even when written as gray or 4:4:4.
INSTANTIATE_TEST_SUITE_P(
    Containers, ContainerRoundTrip,
    testing::Values(ContainerCase{"mkv_gray", "a.mkv", lumen::YUV400, 33, 17, lumen::YUV400, 0, "ffv1"},
                    ContainerCase{"mkv_420_odd", "a.mkv", lumen::YUV420, 33, 17, lumen::YUV420, 0, "ffv1"},
                    ContainerCase{"mkv_422", "a.mkv", lumen::YUV422, 32, 16, lumen::YUV422, 0, "ffv1"},
                    ContainerCase{"mkv_444", "a.MKV", lumen::YUV444, 33, 17, lumen::YUV444, 0, "ffv1"},
                    ContainerCase{"avi_420", "a.avi", lumen::YUV420, 32, 16, lumen::YUV420, 0, "ffv1"},
                    ContainerCase{"mp4_420", "a.mp4", lumen::YUV420, 64, 48, lumen::YUV420, 3, "libx264"},
                    ContainerCase{"mp4_gray", "a.mp4", lumen::YUV400, 64, 48, lumen::YUV420, 3, "libx264"},
                    ContainerCase{"mov_444", "a.mov", lumen::YUV444, 64, 48, lumen::YUV420, 3, "libx264"},
                    ContainerCase{"webm_420", "a.webm", lumen::YUV420, 64, 48, lumen::YUV420, 4,
                                  "libvpx-vp9"},
                    // Written as RGB and read back through libswscale both ways.
                    ContainerCase{"nut_rgb", "a.nut", lumen::YUV420, 64, 48, lumen::YUV444, 4, "png", true}),
    [](const testing::TestParamInfo<ContainerCase>& i) { return std::string(i.param.name); });

// A codec named by the caller must be the one found in the file. The refusals that follow cover an
// unknown encoder, a codec asked of a Y4M file, and a picture size the encoder cannot take.
TEST_F(VideoFile, ChosenCodecAndItsRefusals) {
    ASSERT_EQ(vt::WriteFrames(Path("m.mkv"), vt::Stream(lumen::YUV420, 32, 16), 2, "mpeg4"), "");
    std::string error;
    auto reader = video::OpenReader(Path("m.mkv"), video::ReaderOptions(), &error);
    ASSERT_TRUE(reader) << error;
    EXPECT_EQ(reader->Info().codec, "mpeg4");

    EXPECT_NE(vt::WriteFrames(Path("n.mkv"), vt::Stream(lumen::YUV420, 32, 16), 1, "no-such-codec")
                  .find("no video encoder named 'no-such-codec'"),
              std::string::npos);
    EXPECT_NE(
        vt::WriteFrames(Path("n.y4m"), vt::Stream(lumen::YUV420, 32, 16), 1, "ffv1").find("video container"),
        std::string::npos);
    // 4:2:0 H.264 needs even sizes; refused before any file exists.
    EXPECT_NE(vt::WriteFrames(Path("odd.mp4"), vt::Stream(lumen::YUV420, 33, 17), 1).find("libx264"),
              std::string::npos);
    // The listing must hold the first file alone: the three refused writes may not leave an empty
    // or partial n.mkv, n.y4m or odd.mp4 behind.
    EXPECT_EQ(vt::Names(dir), (std::vector<std::string>{"m.mkv"}));
}

// Concatenated JPEG pictures of two sizes: the third frame is larger.
std::string JpegPictures() {
    // A picture that cannot be encoded adds nothing to the stream. Without an MJPEG encoder the
    // result is therefore empty, which the caller takes as its reason to skip.
    std::string stream;
    for (int width : {32, 32, 48}) {
        // Each picture gets its own encoder, since the size of a context is settled once it is
        // opened. If no encoder was found, codec is null and avcodec_open2 below fails instead of
        // the test crashing.
        const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
        AVCodecContext* ctx = avcodec_alloc_context3(codec);
        ctx->width = width, ctx->height = 16, ctx->pix_fmt = AV_PIX_FMT_YUVJ420P, ctx->time_base = {1, 25};
        AVFrame* frame = av_frame_alloc();
        AVPacket* packet = av_packet_alloc();
        // Format and size must be set before av_frame_get_buffer, which works out the planes and
        // their line sizes from them.
        frame->format = ctx->pix_fmt, frame->width = width, frame->height = 16;
        if (avcodec_open2(ctx, codec, nullptr) == 0 && av_frame_get_buffer(frame, 0) == 0) {
            // Rows are reached through linesize because FFmpeg may pad them. For a width of 32 the
            // luminance plane is 32x16 and the two chroma planes are 16x8, all filled with one
            // gray level.
            for (int p = 0; p < 3; ++p)
                for (int y = 0; y < (p ? 8 : 16); ++y)
                    std::fill_n(frame->data[p] + y * frame->linesize[p], p ? width / 2 : width, 100);
            // MJPEG codes each picture by itself, so one frame sent gives one packet at once, with
            // no flush of the encoder.
            if (avcodec_send_frame(ctx, frame) == 0 && avcodec_receive_packet(ctx, packet) == 0)
                stream.append(reinterpret_cast<const char*>(packet->data), packet->size);
        }
        av_packet_free(&packet);
        av_frame_free(&frame);
        avcodec_free_context(&ctx);
    }
    return stream;
}

TEST_F(VideoFile, FrameSizeChangeIsAnErrorAtThatFrame) {
    const std::string jpegs = JpegPictures();
    if (jpegs.empty()) GTEST_SKIP() << "no MJPEG encoder";
    vt::WriteBytes(Path("sizes.mjpeg"), jpegs);
    video::ReaderOptions options;
    // The kind is forced so that the test goes straight to the FFmpeg reader and does not depend
    // on how the name or content would be detected.
    options.kind = "video";
    std::string error;
    auto reader = video::OpenReader(Path("sizes.mjpeg"), options, &error);
    ASSERT_TRUE(reader) << error;
    vt::ReadResult r = vt::ReadAll(*reader);
    // Frames before the change must still be delivered: 0 and 1 are 32x16, and the error belongs
    // to frame 2, counted from zero. It ends the read as kError, not as a normal end of the
    // stream.
    EXPECT_EQ(r.frames.size(), 2u);
    EXPECT_EQ(r.last, FrameReader::kError);
    EXPECT_NE(r.error.find("frame 2 is 48x16, the stream began with 32x16"), std::string::npos) << r.error;
}

struct BadVideo {
    const char* name;
    const char* file;
    // A std::string and not a C string, because the bytes may contain zeros, which would end a C
    // string early.
    std::string bytes;
    const char* message;
};

void PrintTo(const BadVideo& c, std::ostream* os) {
    *os << c.name;
}

class VideoRefusal : public vt::VideoDir, public testing::WithParamInterface<BadVideo> {};

TEST_P(VideoRefusal, NamesTheFileAndTheCause) {
    const BadVideo& c = GetParam();
    vt::WriteBytes(Path(c.file), c.bytes);
    std::string error;
    // The refusal must come from OpenReader itself, not from the first read, and with the default
    // options, so that detection by name and content is part of the test.
    EXPECT_FALSE(video::OpenReader(Path(c.file), video::ReaderOptions(), &error));
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
    // The search is limited to position 0, so the message has to begin with the full path and not
    // just mention it somewhere.
    EXPECT_EQ(error.rfind(Path(c.file), 0), 0u) << error;
}

// The cut MP4 header announces a box of 0x18 = 24 bytes but holds 20: 4 of size, 8 of "ftypisom",
// 4 zeros and 4 of "isom". The length is given because of the zeros. The literal is split after
// \x18 because the f of "ftyp" is a hex digit and would be taken into the escape.
INSTANTIATE_TEST_SUITE_P(Files, VideoRefusal,
                         testing::Values(BadVideo{"garbage_mp4", "g.mp4", std::string(3000, '\x17'),
                                                  "not a video FFmpeg can read"},
                                         BadVideo{"empty_mkv", "e.mkv", "", "not a video FFmpeg can read"},
                                         BadVideo{"truncated_mp4_header", "t.mp4",
                                                  std::string("\0\0\0\x18"
                                                              "ftypisom\0\0\0\0isom",
                                                              20),
                                                  "FFmpeg"}),
                         [](const testing::TestParamInfo<BadVideo>& i) { return std::string(i.param.name); });

// What each name is taken for: content first, then the name.
struct DetectCase {
    const char* name;
    const char* file;     // the name asked about
    const char* content;  // "y4m", "mkv", "pic" (samples of a generated pair), "junk" or "" (no file)
    const char* kind;     // forced kind, "" for none
    bool rawGeometry;     // --raw given
    // An empty string is expected both for a .des/.pic pair and for a file of no known kind;
    // DetectKind alone does not tell the two apart.
    const char* expected;
};

void PrintTo(const DetectCase& c, std::ostream* os) {
    *os << c.name;
}

class KindDetection : public vt::VideoDir, public testing::WithParamInterface<DetectCase> {};

TEST_P(KindDetection, ChoosesTheKind) {
    const DetectCase& c = GetParam();
    const std::string content = c.content;
    const std::string path = Path(c.file);
    // A complete stream of one frame: 4x2 in mono needs 8 samples, here the characters 0 to 7.
    if (content == "y4m") vt::WriteBytes(path, "YUV4MPEG2 W4 H2 F25:1 Cmono\nFRAME\n01234567");
    if (content == "junk") vt::WriteBytes(path, std::string(5000, '\x01'));
    // Written under a .mkv name and then renamed, so that the file holds Matroska data while its
    // name says something else, such as clip.y4m.
    if (content == "mkv") {
        ASSERT_EQ(vt::WriteFrames(Path("made.mkv"), vt::Stream(lumen::YUV420, 16, 8), 2), "");
        ASSERT_EQ(std::rename(Path("made.mkv").c_str(), path.c_str()), 0);
    }
    // The tool writes its output under the name seq. For "pair" the files stay as they are and the
    // row asks about seq in some form; for "pic" only the samples are moved to the name asked
    // about, away from their descriptor.
    if (content == "pic" || content == "pair") {
        const cli::Result made = cli::Run(dir, cli::Tool("gmc-synth") + " --size 64x48 --frames 3 seq");
        ASSERT_EQ(made.status, 0) << made.err;
        if (content == "pic") {
            ASSERT_EQ(std::rename(Path("seq.pic").c_str(), path.c_str()), 0);
        }
    }
    video::ReaderOptions options;
    options.kind = c.kind;
    // The same size as the generated samples. Giving a raw size is enough to make any name raw, as
    // the row raw_geometry_any_name expects.
    if (c.rawGeometry) options.rawWidth = 64, options.rawHeight = 48;
    EXPECT_EQ(video::DetectKind(path, options), c.expected);
}

// The rows fix the order of precedence. A forced kind beats the content, as when clip.y4m with Y4M
// content is forced to raw. The content beats the extension, and the extension decides when there
// is no file to look into. The pair rows use the bare name and both suffixes, since all three may
// name a pair.
INSTANTIATE_TEST_SUITE_P(
    Names, KindDetection,
    testing::Values(DetectCase{"y4m_content_beats_extension", "clip.mkv", "y4m", "", false, "y4m"},
                    DetectCase{"mkv_content_beats_extension", "clip.y4m", "mkv", "", false, "video"},
                    DetectCase{"mkv_content_any_name", "clip.dat", "mkv", "", false, "video"},
                    DetectCase{"y4m_extension_without_file", "none.Y4M", "", "", false, "y4m"},
                    DetectCase{"video_extension_without_file", "none.mp4", "", "", false, "video"},
                    DetectCase{"raw_extension", "frames.yuv", "pic", "", false, "raw"},
                    DetectCase{"samples_are_no_container", "frames.dat", "pic", "", false, ""},
                    DetectCase{"junk_is_no_container", "junk.bin", "junk", "", false, ""},
                    DetectCase{"raw_geometry_any_name", "frames.dat", "pic", "", true, "raw"},
                    DetectCase{"pair_by_descriptor", "seq", "pair", "", false, ""},
                    DetectCase{"pair_by_des_suffix", "seq.des", "pair", "", false, ""},
                    DetectCase{"pair_by_pic_suffix", "seq.pic", "pair", "", false, ""},
                    DetectCase{"pair_of_nothing", "nothing", "", "", false, ""},
                    DetectCase{"forced_raw", "clip.y4m", "y4m", "raw", false, "raw"},
                    DetectCase{"forced_video", "clip.y4m", "y4m", "video", false, "video"},
                    DetectCase{"forced_pair", "clip.y4m", "y4m", "pair", false, ""}),
    [](const testing::TestParamInfo<DetectCase>& i) { return std::string(i.param.name); });

// A dash stands for standard input. It is taken as Y4M without a forced kind, and forcing another
// kind must end in a refusal that says why, not in an attempt to decode.
TEST(KindDetectionStdin, DashIsY4M) {
    EXPECT_EQ(video::DetectKind("-", video::ReaderOptions()), "y4m");
    video::ReaderOptions forced;
    forced.kind = "video";
    std::string error;
    EXPECT_FALSE(video::OpenReader("-", forced, &error));
    EXPECT_NE(error.find("standard input is read as a YUV4MPEG2 stream only"), std::string::npos) << error;
}

TEST_F(VideoFile, NameOfNoKindListsTheKindsTried) {
    vt::WriteBytes(Path("clip.xyz"), std::string(100, '\x02'));
    std::string error;
    EXPECT_FALSE(video::OpenReader(Path("clip.xyz"), video::ReaderOptions(), &error));
    const std::string name = Path("clip.xyz");
    // The whole message is compared, not a part of it, with the name in all three places. Adding a
    // kind to the detection or rewording one of the causes means changing this text as well.
    EXPECT_EQ(error, name +
                         ": not a YUV4MPEG2 stream, not a video FFmpeg can read, not a raw .yuv file (--raw "
                         "WxH[:FORMAT] reads any file as one), and " +
                         name + ".des / " + name + ".pic do not exist");
    // A file that does not exist gets its own cause, so that a mistyped name is not reported as an
    // unreadable format.
    EXPECT_FALSE(video::OpenReader(Path("gone"), video::ReaderOptions(), &error));
    EXPECT_NE(error.find("gone: no such file, and "), std::string::npos) << error;

    // With a forced kind the message must give the cause from that kind's own reader, here for the
    // same file once as Y4M and once as video.
    video::ReaderOptions forced;
    forced.kind = "y4m";
    EXPECT_FALSE(video::OpenReader(Path("clip.xyz"), forced, &error));
    EXPECT_NE(error.find("not a YUV4MPEG2 stream"), std::string::npos) << error;
    forced.kind = "video";
    EXPECT_FALSE(video::OpenReader(Path("clip.xyz"), forced, &error));
    EXPECT_NE(error.find("not a video FFmpeg can read"), std::string::npos) << error;
}

}  // namespace

namespace {

using VideoDepth = vt::VideoDir;

// FFmpeg's own YUV4MPEG2 demuxer gives 10-bit 4:2:2 frames; reduced to 8 bits
// they must equal what the Y4M reader makes of the same file.
TEST_F(VideoDepth, HighBitDepthFramesRoundLikeTheY4MReader) {
    // Each frame has 8x4 luminance samples and two chroma planes of 4x4, which makes 64 = 8 * 4 *
    // 2 samples. At 10 bits a sample takes two bytes, so a frame is 128 bytes long.
    std::string s = "YUV4MPEG2 W8 H4 F25:1 C422p10\n";
    for (int k = 0; k < 2; ++k) {
        s += "FRAME\n";
        for (int i = 0; i < 8 * 4 * 2; ++i) {
            // The step of 37 makes the two lowest bits run through all four values (0, 37, 74,
            // 111, ...), so every case of rounding from 10 to 8 bits occurs. The low byte goes
            // first: sample 27 of frame 0 is 999, written as 231 and 3.
            const int v = (i * 37 + k * 11) % 1024;
            s += static_cast<char>(v & 255);
            s += static_cast<char>(v >> 8);
        }
    }
    vt::WriteBytes(Path("ten.y4m"), s);
    std::string error;
    // The same file is opened twice. Without a forced kind its content selects the Y4M reader; the
    // second time the forced kind sends it through FFmpeg.
    auto direct = video::OpenReader(Path("ten.y4m"), video::ReaderOptions(), &error);
    ASSERT_TRUE(direct) << error;
    video::ReaderOptions forced;
    forced.kind = "video";
    auto decoded = video::OpenReader(Path("ten.y4m"), forced, &error);
    ASSERT_TRUE(decoded) << error;
    // The format and bit depth describe the source, so the depth stays 10 although the frames are
    // handed out in 8 bits; the notes must mention the reduction.
    EXPECT_EQ(decoded->Info().format, lumen::YUV422);
    EXPECT_EQ(decoded->Info().bitDepth, 10);
    EXPECT_NE(decoded->Notes().find("10-bit samples"), std::string::npos) << decoded->Notes();
    vt::ReadResult a = vt::ReadAll(*direct), b = vt::ReadAll(*decoded);
    ASSERT_EQ(a.frames.size(), 2u);
    ASSERT_EQ(b.frames.size(), 2u) << b.error;
    for (int k = 0; k < 2; ++k) EXPECT_EQ(vt::MaxDifference(*a.frames[k], *b.frames[k]), 0) << k;
}

}  // namespace

namespace {

// The same H.264 packets in another container; "" on success.
std::string Remux(const std::string& from, const std::string& to) {
    // Both contexts start as null because the cleanup at the end runs on every path, also when an
    // open failed; FFmpeg's free and close functions accept null there.
    AVFormatContext* in = nullptr;
    AVFormatContext* out = nullptr;
    AVPacket* packet = av_packet_alloc();
    std::string problem;
    // The conditions run in order and stop at the first failure, so the input is open before its
    // streams are read. Exactly one stream is required, since only stream 0 is copied.
    if (packet == nullptr || avformat_open_input(&in, from.c_str(), nullptr, nullptr) < 0 ||
        avformat_find_stream_info(in, nullptr) < 0 || in->nb_streams != 1 ||
        avformat_alloc_output_context2(&out, nullptr, nullptr, to.c_str()) < 0) {
        problem = "cannot open " + from + " or make " + to;
    } else {
        AVStream* stream = avformat_new_stream(out, nullptr);
        // The output file is opened last in this chain, so when any of these steps fails there is
        // no open file to close.
        if (stream == nullptr || avcodec_parameters_copy(stream->codecpar, in->streams[0]->codecpar) < 0 ||
            avio_open(&out->pb, to.c_str(), AVIO_FLAG_WRITE) < 0) {
            problem = "cannot start " + to;
        } else {
            // The tag copied from the MP4 or MOV belongs to that container. Zero lets the new
            // muxer pick its own; a foreign tag can make it refuse the header.
            stream->codecpar->codec_tag = 0;
            stream->time_base = in->streams[0]->time_base;
            if (avformat_write_header(out, nullptr) < 0) problem = "cannot write the header of " + to;
            while (problem.empty() && av_read_frame(in, packet) >= 0) {
                // Writing the header may replace the time base asked for above, so the stamps are
                // converted to the one the stream has now. Matroska counts in milliseconds:
                // 1001/30000 s, or 33.37 ms, becomes 33.
                av_packet_rescale_ts(packet, in->streams[0]->time_base, stream->time_base);
                packet->stream_index = 0;
                if (av_interleaved_write_frame(out, packet) < 0) problem = "cannot write " + to;
                av_packet_unref(packet);
            }
            // The trailer may only follow a header that was written, and the empty problem string
            // guarantees that here.
            if (problem.empty() && av_write_trailer(out) < 0) problem = "cannot finish " + to;
            // The file must be closed before the context is freed: avformat_free_context does not
            // close it, and the handle is stored in the context.
            avio_closep(&out->pb);
        }
    }
    avformat_free_context(out);
    avformat_close_input(&in);
    av_packet_free(&packet);
    return problem;
}

// One stream to write, with the sample aspect ratio and colour tags that both ways of opening must
// report alike.
struct HeaderCase {
    const char* name;
    const char* file;
    lumen::ChromaFormat format;
    int aspectNum, aspectDen;
    int range, primaries, transfer, matrix;
};

void PrintTo(const HeaderCase& c, std::ostream* os) {
    *os << c.name;
}

class HeaderOnlyStart : public vt::VideoDir, public testing::WithParamInterface<HeaderCase> {};

// An MP4 or MOV file of plain H.264 is started from its header, without a
// look at its first frames; what comes out must equal what the same packets
// give from a Matroska file, where the look is taken.
TEST_P(HeaderOnlyStart, GivesWhatALookAtTheFramesGives) {
    const HeaderCase& c = GetParam();
    if (avcodec_find_encoder_by_name("libx264") == nullptr) GTEST_SKIP() << "libx264 is not available";
    video::StreamInfo stream = vt::Stream(c.format, 128, 96, 30000, 1001);
    stream.aspectNum = c.aspectNum, stream.aspectDen = c.aspectDen;
    stream.colorRange = c.range, stream.colorPrimaries = c.primaries;
    stream.colorTransfer = c.transfer, stream.colorMatrix = c.matrix;
    const int count = 24;  // B-frames, so that the decoder holds frames back
    ASSERT_EQ(vt::WriteFrames(Path(c.file), stream, count), "");
    // The packets are copied, not encoded a second time. Both files then hold the same coded
    // pictures, and any difference found below comes from the container or from how the reader
    // starts.
    ASSERT_EQ(Remux(Path(c.file), Path("looked.mkv")), "");

    std::string error;
    auto header = video::OpenReader(Path(c.file), video::ReaderOptions(), &error);
    ASSERT_TRUE(header) << error;
    auto looked = video::OpenReader(Path("looked.mkv"), video::ReaderOptions(), &error);
    ASSERT_TRUE(looked) << error;
    // These are references into the readers, so both readers must outlive them; they are used
    // again after all frames have been read.
    const video::StreamInfo &a = header->Info(), &b = looked->Info();
    EXPECT_EQ(a.codec, b.codec);
    EXPECT_EQ(a.width, b.width);
    EXPECT_EQ(a.height, b.height);
    EXPECT_EQ(a.format, b.format);
    EXPECT_EQ(a.bitDepth, b.bitDepth);
    EXPECT_EQ(a.fieldOrder, b.fieldOrder);
    EXPECT_EQ(a.interlaced, b.interlaced);
    EXPECT_EQ(a.aspectNum, b.aspectNum);
    EXPECT_EQ(a.aspectDen, b.aspectDen);
    EXPECT_EQ(a.colorRange, b.colorRange);
    EXPECT_EQ(a.colorPrimaries, b.colorPrimaries);
    EXPECT_EQ(a.colorTransfer, b.colorTransfer);
    EXPECT_EQ(a.colorMatrix, b.colorMatrix);
    // The exact count and rate are asked of the header start only. The Matroska side is not held
    // to them, as its coarser stamps can shift the rate.
    EXPECT_EQ(a.frames, count);
    EXPECT_NEAR(a.FrameRate(), 30000.0 / 1001, 1e-6);  // Matroska's milliseconds make 1/33 ms
    EXPECT_EQ(header->Notes(), looked->Notes());

    vt::ReadResult ra = vt::ReadAll(*header), rb = vt::ReadAll(*looked);
    EXPECT_EQ(ra.last, FrameReader::kEnd) << ra.error;
    ASSERT_EQ(ra.frames.size(), static_cast<std::size_t>(count));
    ASSERT_EQ(rb.frames.size(), static_cast<std::size_t>(count)) << rb.error;
    // Both readers must offer a table of frame times, since the loop below looks up every frame in
    // it.
    ASSERT_TRUE(a.times && b.times);
    for (int k = 0; k < count; ++k) {
        EXPECT_EQ(vt::MaxDifference(*ra.frames[k], *rb.frames[k]), 0) << "frame " << k;
        long long pa = 0, pb = 0;
        ASSERT_TRUE(a.times->At(k, &pa) && b.times->At(k, &pb)) << k;
        // The two time bases differ, so stamps are compared in seconds. Rounding to whole
        // milliseconds moves a stamp by at most half of one, as from 33.37 to 33 ms for frame 1,
        // which stays within the bound of 1 ms.
        EXPECT_NEAR(static_cast<double>(pa) * a.timeBaseNum / a.timeBaseDen,
                    static_cast<double>(pb) * b.timeBaseNum / b.timeBaseDen, 1e-3)
            << "frame " << k;
    }
}

// The rows vary chroma format, sample aspect and colour tags, all of which the header start must
// find without decoding. They need no expected values of their own, because the Matroska copy
// supplies them.
INSTANTIATE_TEST_SUITE_P(
    Files, HeaderOnlyStart,
    testing::Values(HeaderCase{"mp4_420", "h.mp4", lumen::YUV420, 0, 0, 0, 2, 2, 2},
                    HeaderCase{"mov_444_bt709_full_range", "h.mov", lumen::YUV444, 0, 0, 2, 1, 1, 1},
                    HeaderCase{"mp4_422_wide_samples", "h.mp4", lumen::YUV422, 16, 11, 0, 2, 2, 2},
                    HeaderCase{"mp4_gray_pal_tags", "h.mp4", lumen::YUV400, 0, 0, 1, 5, 6, 5}),
    [](const testing::TestParamInfo<HeaderCase>& i) { return std::string(i.param.name); });

}  // namespace
