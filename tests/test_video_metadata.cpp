// What travels beside the frames: per-frame times, colour tags, field order,
// aspect and the display matrix, from a reader's StreamInfo through a writer
// and back; the frames turned where a container holds no display matrix.
#include <gtest/gtest.h>

#include "VideoDetail.h"
#include "VideoSupport.h"
#include "Y4M.h"

namespace {

using video::FrameReader;

// A display matrix (16.16, last entry 2.30) that shows the frames turned
// clockwise by `quarters` quarter turns, or mirrored.
std::array<std::int32_t, 9> Matrix(int quarters, bool mirrored = false) {
    // Whole-number cosines and sines of 0, 90, 180 and 270 degrees, so the entries are exact.
    // quarters must not be negative, since % would then give a negative index.
    static const int cosines[4] = {1, 0, -1, 0}, sines[4] = {0, 1, 0, -1};
    const int c = cosines[quarters % 4], s = sines[quarters % 4];
    std::array<std::int32_t, 9> m{};
    // Entries 0 and 3 make up the new x, 1 and 4 the new y. One quarter turn gives m[1] = 65536
    // and m[3] = -65536: with y pointing down, a step to the right becomes a step down, which is
    // clockwise. Mirroring flips the sign of the new x, hence of entries 0 and 3 alone.
    m[0] = c * 65536 * (mirrored ? -1 : 1);
    m[1] = s * 65536;
    m[3] = -s * 65536 * (mirrored ? -1 : 1);
    m[4] = c * 65536;
    m[8] = 1 << 30;
    return m;
}

TEST(DisplayMatrix, GivesQuarterTurnsOrNone) {
    video::StreamInfo info;
    // Without a matrix the frames count as upright, the same answer as for the identity matrix at
    // q = 0.
    EXPECT_EQ(video::detail::DisplayTurns(info), 0);
    info.hasDisplayMatrix = true;
    for (int q = 0; q < 4; ++q) {
        info.displayMatrix = Matrix(q);
        EXPECT_EQ(video::detail::DisplayTurns(info), q) << q;
    }
    // A mirrored picture cannot be reached by turning, so the answer is -1 rather than a number of
    // turns.
    info.displayMatrix = Matrix(1, true);
    EXPECT_EQ(video::detail::DisplayTurns(info), -1);
    // 4:2:2 halves the chroma across but not down. A quarter turn would swap the two and leave the
    // format; a half turn keeps them.
    EXPECT_FALSE(video::detail::CanTurn(lumen::YUV422, 1));
    EXPECT_TRUE(video::detail::CanTurn(lumen::YUV422, 2));
}

// Sample (x, y) of a 3 x 2 frame holds 10 y + x: each turn puts every
// sample where a turn of the picture puts it.
TEST(DisplayMatrix, TurnsFramesClockwise) {
    lumen::YUVImage from(lumen::YUV400, 3, 2);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x)
            from.GetArray(lumen::COMP_Y)[y * 3 + x] = static_cast<unsigned char>(10 * y + x);
    // The source rows are 0 1 2 and 10 11 12. One clockwise turn reads the columns from the bottom
    // up, so the first new row is 10 0; odd turns also swap width and height.
    const struct {
        int turns, w, h;
        std::vector<int> samples;  // row by row
    } cases[] = {
        {1, 2, 3, {10, 0, 11, 1, 12, 2}}, {2, 3, 2, {12, 11, 10, 2, 1, 0}}, {3, 2, 3, {2, 12, 1, 11, 0, 10}}};
    for (const auto& c : cases) {
        int w, h;
        video::detail::TurnedSize(c.turns, 3, 2, &w, &h);
        ASSERT_EQ(w, c.w);
        ASSERT_EQ(h, c.h);
        lumen::YUVImage to(lumen::YUV400, w, h);
        video::detail::TurnFrame(from, c.turns, to);
        const unsigned char* a = to.GetArray(lumen::COMP_Y);
        // Reads w * h samples in one run, so it relies on luma rows lying next to each other
        // without padding.
        EXPECT_EQ(std::vector<int>(a, a + w * h), c.samples) << c.turns << " turns";
    }
}

TEST(Y4MHeader, KeepsAspectFieldOrderAndRange) {
    video::StreamInfo s = vt::Stream(lumen::YUV420, 64, 48, 30000, 1001);
    EXPECT_EQ(video::Y4MHeaderLine(s), "YUV4MPEG2 W64 H48 F30000:1001 Ip A1:1 C420jpeg\n");
    s.aspectNum = 16, s.aspectDen = 11, s.fieldOrder = 'b', s.colorRange = 2;
    EXPECT_EQ(video::Y4MHeaderLine(s), "YUV4MPEG2 W64 H48 F30000:1001 Ib A16:11 C420jpeg XCOLORRANGE=FULL\n");
    video::Y4MHeader h;
    std::string error;
    ASSERT_TRUE(video::ParseY4MHeader("YUV4MPEG2 W64 H48 F25:1 A16:11 C420 XCOLORRANGE=LIMITED", &h, &error));
    EXPECT_EQ(h.aspectNum, 16);
    EXPECT_EQ(h.aspectDen, 11);
    EXPECT_EQ(h.colorRange, 1);
    // h still holds 16:11 from the line before, so the 0 has to come from this call.
    ASSERT_TRUE(video::ParseY4MHeader("YUV4MPEG2 W64 H48 A0:0", &h, &error));
    EXPECT_EQ(h.aspectNum, 0);  // unknown stays unknown
}

class Metadata : public vt::VideoDir {
  protected:
    // A stream as a container reader describes it: variable times from 10 s
    // on (a 1/1000 time base), tags, fields and aspect.
    video::StreamInfo Described() {
        video::StreamInfo s = vt::Stream(lumen::YUV420, 64, 48, 25, 1);
        // Times count milliseconds. Most steps are 40 ms, matching the nominal 25 frames per
        // second, but 10080 to 10200 is 120 ms, so no constant rate fits them.
        s.timeBaseNum = 1, s.timeBaseDen = 1000;
        // Held through a shared pointer, so the copy in the writer's options refers to the same
        // times that the tests read back afterwards.
        s.times = std::make_shared<video::FrameTimes>();
        for (long long t : {10000, 10040, 10080, 10200, 10240, 10280}) s.times->Add(t);
        s.colorRange = 1, s.colorPrimaries = 1, s.colorTransfer = 1, s.colorMatrix = 1;  // BT.709, limited
        s.fieldOrder = 't';
        s.aspectNum = 4, s.aspectDen = 3;
        return s;
    }
    // Writes count frames to a file in the scratch folder and opens it again for reading. The
    // notes from opening replace what the string held, and those from writing and finishing are
    // added, so one string can serve several calls. The result is null if the writer or the reader
    // does not open; callers must check it.
    std::unique_ptr<FrameReader> Write(const std::string& name, const video::WriterOptions& options,
                                       int count, std::string* notes) {
        std::string error;
        auto writer = video::OpenWriter(Path(name), options, &error);
        EXPECT_TRUE(writer) << error;
        // EXPECT_TRUE above does not stop the function, and ASSERT_TRUE cannot be used in one that
        // returns a value.
        if (!writer) return nullptr;
        *notes = writer->TakeNotes();
        for (int k = 0; k < count; ++k)
            EXPECT_TRUE(writer->Write(*vt::MakeFrame(lumen::YUV420, 64, 48, k))) << writer->Error();
        EXPECT_TRUE(writer->Finish()) << writer->Error();
        *notes += writer->TakeNotes();
        auto reader = video::OpenReader(Path(name), video::ReaderOptions(), &error);
        EXPECT_TRUE(reader) << error;
        return reader;
    }
};

TEST_F(Metadata, TimesTagsFieldsAndAspectComeBack) {
    video::WriterOptions options;
    options.stream = Described();
    std::string notes;
    auto reader = Write("out.mkv", options, 6, &notes);
    ASSERT_TRUE(reader);
    EXPECT_EQ(notes, "");
    const video::StreamInfo& info = reader->Info();
    EXPECT_EQ(info.fieldOrder, 't');
    // Cross-multiplied, so 4:3 passes in whatever terms the container gives it back.
    EXPECT_EQ(info.aspectNum * 3, info.aspectDen * 4);
    EXPECT_EQ(info.colorRange, 1);
    EXPECT_EQ(info.colorPrimaries, 1);
    EXPECT_EQ(info.colorTransfer, 1);
    EXPECT_EQ(info.colorMatrix, 1);
    // The whole file is read before the times are compared. info is a reference into the reader,
    // so it shows the state after reading, including that the times have ended.
    vt::ReadResult r = vt::ReadAll(*reader);
    ASSERT_EQ(r.frames.size(), 6u) << r.error;
    ASSERT_TRUE(info.times);
    for (long long k = 0; k < 6; ++k) {
        long long in, out;
        ASSERT_TRUE(options.stream.times->At(k, &in));
        ASSERT_TRUE(info.times->At(k, &out));
        // Converts the container's time base to milliseconds: 160640 at 1/16000 gives 160640 *
        // 1000 / 16000 = 10040.
        EXPECT_EQ(out * info.timeBaseNum * 1000 / info.timeBaseDen, in) << "frame " << k;
    }
    EXPECT_TRUE(info.times->Ended());
}

TEST_F(Metadata, WriterFromFrameKTakesTheTimesFromThere) {
    video::WriterOptions options;
    options.stream = Described();
    // Written frame k takes input time k + 2, so the file starts at 10080. Four frames use up the
    // six times exactly.
    options.firstFrame = 2;
    std::string notes;
    auto reader = Write("out.mp4", options, 4, &notes);
    ASSERT_TRUE(reader);
    vt::ReadResult r = vt::ReadAll(*reader);
    ASSERT_EQ(r.frames.size(), 4u) << r.error;
    const video::StreamInfo& info = reader->Info();
    for (long long k = 0; k < 4; ++k) {
        long long in, out;
        ASSERT_TRUE(options.stream.times->At(k + 2, &in));
        ASSERT_TRUE(info.times->At(k, &out));
        EXPECT_EQ(out * info.timeBaseNum * 1000 / info.timeBaseDen, in) << "frame " << k;
    }
}

TEST_F(Metadata, DisplayMatrixCarriedOrFramesTurned) {
    video::WriterOptions options;
    options.stream = vt::Stream(lumen::YUV420, 64, 48);
    options.stream.hasDisplayMatrix = true;
    options.stream.displayMatrix = Matrix(1);
    std::string notes;
    auto carried = Write("out.mp4", options, 2, &notes);
    ASSERT_TRUE(carried);
    // MP4 holds the matrix, so there is nothing to report and the frames keep their stored 64 x 48
    // size.
    EXPECT_EQ(notes, "");
    EXPECT_TRUE(carried->Info().hasDisplayMatrix);
    EXPECT_EQ(carried->Info().displayMatrix, options.stream.displayMatrix);
    EXPECT_EQ(carried->Info().width, 64);

    // The same options with another container: the matrix is applied to the samples instead, and
    // must then be gone from the file, or a player would turn the picture twice.
    auto turned = Write("out.mkv", options, 2, &notes);
    ASSERT_TRUE(turned);
    EXPECT_NE(notes.find("the frames are turned upright"), std::string::npos) << notes;
    EXPECT_FALSE(turned->Info().hasDisplayMatrix);
    ASSERT_EQ(turned->Info().width, 48);
    ASSERT_EQ(turned->Info().height, 64);
    vt::ReadResult r = vt::ReadAll(*turned);
    ASSERT_EQ(r.frames.size(), 2u);
    lumen::YUVImage expected(lumen::YUV420, 48, 64);
    // The second source frame, turned once by the same function, is what the file must hold.
    video::detail::TurnFrame(*vt::MakeFrame(lumen::YUV420, 64, 48, 1), 1, expected);
    EXPECT_EQ(vt::MaxDifference(*r.frames[1], expected), 0);  // FFV1: lossless

    auto y4m = Write("out.y4m", options, 2, &notes);
    ASSERT_TRUE(y4m);
    EXPECT_EQ(y4m->Info().width, 48);
    EXPECT_NE(notes.find("the frames are turned upright"), std::string::npos) << notes;
}

TEST_F(Metadata, Y4MSaysOnceWhatItCannotHold) {
    video::WriterOptions options;
    options.stream = Described();
    options.stream.fieldOrder = 'p';
    options.stream.otherStreams = 1;
    std::string notes;
    auto reader = Write("out.y4m", options, 6, &notes);
    ASSERT_TRUE(reader);
    // Compared as a whole, so each note must appear once and in this order although six frames
    // were written. The aspect is not among them, because the header can carry it.
    EXPECT_EQ(
        notes,
        "output '" + Path("out.y4m") +
            "': a YUV4MPEG2 stream cannot hold the input's audio and subtitle streams and colour tags\n"
            "output '" +
            Path("out.y4m") +
            "': a YUV4MPEG2 stream holds one constant rate: the input's variable frame times are not kept\n"
            "output '" +
            Path("out.y4m") + "': a YUV4MPEG2 stream cannot hold the start time (10.000 s)\n");
    EXPECT_EQ(reader->Info().colorRange, 1);  // the range it holds
    EXPECT_EQ(reader->Info().aspectNum, 4);
}

}  // namespace
