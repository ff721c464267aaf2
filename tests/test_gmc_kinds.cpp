// gmc on every input and output kind beside the pair: the same frames give the
// same results whatever carries them, streams stay clean, and bad input is
// refused with nothing left behind.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "CliSupport.h"
#include "FrameIO.h"
#include "VidsFile.h"
#include "YUVImage.h"

namespace {

// The CSV without the two time columns.
std::string WithoutTimeColumns(const std::string& csv) {
    std::string kept;
    std::istringstream in(csv);
    for (std::string line; std::getline(in, line);) {
        // Each pass moves the cut left to the previous comma, so two passes drop two columns:
        // "1,2.5,10,20" is cut at 8, then at 5, and "1,2.5" stays. The header goes through the
        // same cut. A line with no comma is kept whole.
        std::size_t cut = line.size();
        for (int k = 0; k < 2; ++k) cut = line.rfind(',', cut - 1);
        kept += line.substr(0, cut) + "\n";
    }
    return kept;
}

// Luminance planes of every frame of a sequence of any kind.
std::vector<std::vector<unsigned char>> LumaFrames(const std::string& name) {
    std::vector<std::vector<unsigned char>> frames;
    // The caller's frame is reused for the next read, so the plane has to be copied out here. The
    // copy takes width times height bytes from the start of the plane, in one run without gaps
    // between rows.
    auto keep = [&](lumen::YUVImage& f) {
        const unsigned char* y = f.GetArray(lumen::COMP_Y);
        frames.emplace_back(y, y + static_cast<size_t>(f.Width(lumen::COMP_Y)) * f.Height(lumen::COMP_Y));
    };
    video::ReaderOptions options;
    // An empty kind means that no stream reader fits the name, and it is then opened as a
    // descriptor and picture pair.
    if (video::DetectKind(name, options).empty()) {
        lumen::VidsFile file;
        // A pair that doesn't open gives an empty list and no test failure, unlike the reader
        // branch below. Callers therefore have to check the number of frames before they compare
        // two lists.
        if (file.Open(name, lumen::OPEN_OLD) != lumen::RC_OK) return frames;
        lumen::YUVImage frame(file);
        for (int k = 0; k < file.NumberOfImages(); ++k)
            if (file.Read(frame, k) == lumen::RC_TRANSFERRED) keep(frame);
        return frames;
    }
    std::string error;
    std::unique_ptr<video::FrameReader> reader = video::OpenReader(name, options, &error);
    if (!reader) {
        ADD_FAILURE() << error;
        return frames;
    }
    const video::StreamInfo& info = reader->Info();
    // The loop ends at the first result that isn't a frame, whether the stream ended or broke.
    // Damage shows up as a lower count, not as an error.
    lumen::YUVImage frame(info.format, info.width, info.height);
    while (reader->Next(frame) == video::FrameReader::kFrame) keep(frame);
    return frames;
}

// One row of the comparison. The strings are pasted into shell commands as they stand, so an
// option and its value share one string, and an empty string adds nothing.
struct Carrier {
    const char* label;
    const char* format;  // gmc-synth --format
    const char* size;
    const char* input;   // the same scene written as this name
    const char* extra;   // options for gmc
    const char* output;  // the output of the run on `input`
};

// googletest finds this overload by the argument's type and prints the label in its messages
// instead of the raw bytes of the struct.
void PrintTo(const Carrier& c, std::ostream* os) {
    *os << c.label;
}

class GmcKinds : public testing::TestWithParam<Carrier> {};

// A scene written as a pair and as another kind gives the same console lines,
// MAE log, results and compensated luminance.
TEST_P(GmcKinds, SameFramesGiveTheSameRun) {
    const Carrier& c = GetParam();
    const std::string dir = cli::ScratchDir(c.label);
    // Both gmc-synth runs get this same text, seed included, so the two files hold the same
    // frames. The trailing space separates the format from the file name added after it.
    const std::string scene = std::string(" --size ") + c.size +
                              " --frames 6 --motion panzoom --objects 1 --seed 3 --format " + c.format + " ";
    ASSERT_EQ(cli::Run(dir, cli::Tool("gmc-synth") + scene + "pair").status, 0);
    ASSERT_EQ(cli::Run(dir, cli::Tool("gmc-synth") + scene + c.input).status, 0);

    const cli::Result ref = cli::Run(dir, cli::Gmc() + " pair ref --csv ref.csv");
    ASSERT_EQ(ref.status, 0) << ref.err;
    // Both gmc runs write their log under this same name, so the first log has to be read before
    // the second run replaces it.
    const std::string refLog = cli::Slurp(dir + "/mae_Bin.txt");
    const cli::Result run =
        cli::Run(dir, cli::Gmc() + " " + c.input + " " + c.output + " --csv run.csv " + c.extra);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(cli::WithoutTimingLines(run.out), cli::WithoutTimingLines(ref.out));
    EXPECT_EQ(cli::Slurp(dir + "/mae_Bin.txt"), refLog);
    EXPECT_EQ(WithoutTimeColumns(cli::Slurp(dir + "/run.csv")),
              WithoutTimeColumns(cli::Slurp(dir + "/ref.csv")));
    const auto expected = LumaFrames(dir + "/ref");
    // This check must come before the comparison: LumaFrames returns an empty list for a pair it
    // can't open, and two empty lists would compare equal.
    ASSERT_EQ(expected.size(), 6u);
    // Comparing inside EXPECT_TRUE keeps a failure short, where EXPECT_EQ would try to print the
    // sample values of the planes.
    EXPECT_TRUE(LumaFrames(dir + "/" + c.output) == expected) << "compensated luminance differs";
    cli::RemoveTree(dir);
}

// The luminance must come back exactly, so no row writes a lossy kind such as mp4. Raw input has
// no header, which is why its row passes the frame size in the options. The labels also become
// test names, so they must be unique and hold just letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Carriers, GmcKinds,
    testing::Values(Carrier{"y4m_420", "420", "96x80", "clip.y4m", "", "out.y4m"},
                    Carrier{"y4m_422_to_pair", "422", "96x80", "clip.y4m", "", "out"},
                    Carrier{"y4m_444_odd_size", "444", "97x75", "clip.y4m", "", "out.y4m"},
                    Carrier{"y4m_mono", "400", "96x80", "clip.y4m", "", "out.mkv"},
                    Carrier{"raw_420", "420", "96x80", "clip.yuv", "--raw 96x80", "out.y4m"},
                    Carrier{"mkv_ffv1", "420", "96x80", "clip.mkv", "", "out.y4m"},
                    Carrier{"forced_kind", "420", "96x80", "clip.y4m", "--input-format y4m", "out.y4m"}),
    [](const testing::TestParamInfo<Carrier>& info) { return std::string(info.param.label); });

class GmcStreams : public testing::Test {
  protected:
    // A failed ASSERT here makes googletest skip the test body, so every test can count on
    // clip.y4m with its 5 frames. TearDown still runs and removes the folder.
    void SetUp() override {
        dir = cli::ScratchDir("streams");
        ASSERT_EQ(
            cli::Run(dir, cli::Tool("gmc-synth") + " --size 96x80 --frames 5 --motion pan --seed 2 clip.y4m")
                .status,
            0);
    }
    void TearDown() override { cli::RemoveTree(dir); }
    std::string dir;
};

// Standard input and output carry Y4M; the console lines move to stderr.
TEST_F(GmcStreams, PipesInAndOut) {
    const cli::Result file = cli::Run(dir, cli::Gmc() + " clip.y4m file.y4m");
    ASSERT_EQ(file.status, 0) << file.err;
    // A pipeline's status is by default that of its last command, so the status checked below is
    // gmc's and not cat's. The video goes to piped.y4m, which leaves standard error as the place
    // to find the console lines.
    const cli::Result piped = cli::Run(dir, "(cat clip.y4m | " + cli::Gmc() + " - - > piped.y4m)");
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(cli::WithoutTimingLines(piped.err), cli::WithoutTimingLines(file.out));
    EXPECT_EQ(cli::Slurp(dir + "/piped.y4m"), cli::Slurp(dir + "/file.y4m"));
    // With a start position of 0, rfind can match nowhere but at the very beginning, so this tests
    // a prefix.
    EXPECT_EQ(cli::Slurp(dir + "/file.y4m").rfind("YUV4MPEG2 W96 H80 ", 0), 0u);
}

// Colour outputs keep the chroma format by default (--color is still
// accepted); --no-color gives luminance only.
TEST_F(GmcStreams, ColorKeepsTheChromaFormat) {
    ASSERT_EQ(cli::Run(dir, cli::Gmc() + " clip.y4m grey.y4m --no-color --no-log").status, 0);
    ASSERT_EQ(cli::Run(dir, cli::Gmc() + " clip.y4m colour.y4m --no-log").status, 0);
    ASSERT_EQ(cli::Run(dir, cli::Gmc() + " clip.y4m explicit.y4m --color --no-log").status, 0);
    EXPECT_EQ(cli::Slurp(dir + "/explicit.y4m"), cli::Slurp(dir + "/colour.y4m"));
    const std::string grey = cli::Slurp(dir + "/grey.y4m"), colour = cli::Slurp(dir + "/colour.y4m");
    // The search stops at the first newline, the end of the Y4M header, because sample bytes
    // further on could spell the same letters by chance.
    EXPECT_NE(grey.substr(0, grey.find('\n')).find("Cmono"), std::string::npos);
    EXPECT_NE(colour.substr(0, colour.find('\n')).find("C420"), std::string::npos);
    EXPECT_TRUE(LumaFrames(dir + "/grey.y4m") == LumaFrames(dir + "/colour.y4m"));
    // The scene's chroma is flat grey: warped, it stays grey.
    std::string error;
    auto reader = video::OpenReader(dir + "/colour.y4m", video::ReaderOptions(), &error);
    ASSERT_TRUE(reader) << error;
    lumen::YUVImage frame(reader->Info().format, 96, 80);
    ASSERT_EQ(reader->Next(frame), video::FrameReader::kFrame);
    // In 4:2:0 the U plane of a 96x80 frame is 48x40, so 1920 samples are checked, in the first
    // frame. 128 is neutral chroma in 8 bits. ASSERT stops at the first wrong sample instead of
    // reporting each one.
    for (int i = 0; i < frame.Width(lumen::COMP_U) * frame.Height(lumen::COMP_U); ++i)
        ASSERT_EQ(frame.GetArray(lumen::COMP_U)[i], 128) << i;
}

// An H.264 output opens in common players; it is lossy, so only its shape is checked.
TEST_F(GmcStreams, Mp4Output) {
    const cli::Result r = cli::Run(dir, cli::Gmc() + " clip.y4m out.mp4 --quiet");
    ASSERT_EQ(r.status, 0) << r.err;
    std::string error;
    auto reader = video::OpenReader(dir + "/out.mp4", video::ReaderOptions(), &error);
    ASSERT_TRUE(reader) << error;
    EXPECT_EQ(reader->Info().width, 96);
    EXPECT_EQ(reader->Info().height, 80);
    // An H.264 encoder may hold frames back until it is flushed, so the full count also shows that
    // the last ones reached the file.
    EXPECT_EQ(LumaFrames(dir + "/out.mp4").size(), 5u);
}

// A short last frame: the complete frames are processed and written, the
// message names the frame, the status is 1.
TEST_F(GmcStreams, TruncatedStreamKeepsTheCompleteFrames) {
    const std::string clip = cli::Slurp(dir + "/clip.y4m");
    // A 96x80 frame in 4:2:0 takes 7680 + 3840 = 11520 bytes, so losing 100 bytes damages the
    // fifth frame alone. The temporary stream is destroyed at the end of this statement, which
    // flushes and closes the file before gmc reads it.
    std::ofstream(dir + "/cut.y4m", std::ios::binary) << clip.substr(0, clip.size() - 100);
    const cli::Result r = cli::Run(dir, cli::Gmc() + " cut.y4m out.y4m --csv pairs.csv");
    EXPECT_EQ(r.status, 1);
    // Frames are counted from 0 in the message, so the fifth is "frame 4".
    EXPECT_NE(r.err.find("frame 4"), std::string::npos) << r.err;
    EXPECT_EQ(LumaFrames(dir + "/out.y4m").size(), 4u);
    // Four whole frames make three pairs. The newline ties the 3 to the start of a row, where the
    // pair number stands.
    EXPECT_NE(cli::Slurp(dir + "/pairs.csv").find("\n3,"), std::string::npos);
}

struct BadInput {
    const char* label;
    // The doubled backslash in these strings leaves \n for the shell's printf, which turns it into
    // the newline.
    const char* make;  // shell commands run in the scratch folder
    const char* args;
    // A part of the expected message, searched for anywhere in standard error. Where it is just
    // the file name, the test asks that the message name the file.
    const char* message;
};

void PrintTo(const BadInput& c, std::ostream* os) {
    *os << c.label;
}

class GmcBadInput : public testing::TestWithParam<BadInput> {};

// No address-space limit under AddressSanitizer: its shadow memory needs a
// huge reservation.
#if defined(__SANITIZE_ADDRESS__)
const char* const kMemoryLimit = "";
#else
// The unit is KiB, so this is about 4.1 billion bytes. The "huge" case declares 100000 x 100000
// samples, 10 billion bytes for luminance alone, which can't be allocated under this limit.
const char* const kMemoryLimit = "ulimit -v 4000000; ";
#endif

TEST_P(GmcBadInput, IsRefusedBeforeAnythingIsCreated) {
    const BadInput& c = GetParam();
    const std::string dir = cli::ScratchDir(c.label);
    ASSERT_EQ(cli::Run(dir, std::string("(") + c.make + ")").status, 0);
    // Listed after the setup commands, so the input itself counts as present and anything gmc adds
    // shows up as a difference.
    const std::vector<std::string> before = cli::Listing(dir);
    const cli::Result r = cli::Run(dir, kMemoryLimit + cli::Gmc() + " " + c.args);
    // Status 1 stands for input or output that can't be used; a wrong command line gives 2, as the
    // option tests check.
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(cli::Listing(dir), before);
    cli::RemoveTree(dir);
}

// Each input is built to fail for one reason. "one_frame" holds exactly one whole 8x8 mono frame
// of 64 bytes, so just the count is wrong; "raw_partial_frame" has 100 bytes, one frame and 36
// bytes over; "output_folder_missing" has two good frames and lacks only the folder.
INSTANTIATE_TEST_SUITE_P(
    Cases, GmcBadInput,
    testing::Values(
        BadInput{"one_frame",
                 "printf 'YUV4MPEG2 W8 H8 F25:1 Cmono\\nFRAME\\n' > a.y4m; head -c 64 /dev/zero >> a.y4m",
                 "a.y4m out.y4m", "at least 2"},
        BadInput{"no_width", "printf 'YUV4MPEG2 H8 F25:1\\n' > a.y4m", "a.y4m out.y4m", "a.y4m"},
        BadInput{"huge", "printf 'YUV4MPEG2 W100000 H100000 F25:1\\n' > a.y4m", "a.y4m out.y4m", "a.y4m"},
        BadInput{"unknown_colour_space", "printf 'YUV4MPEG2 W8 H8 F25:1 Cfoo\\n' > a.y4m", "a.y4m out.y4m",
                 "foo"},
        BadInput{"interlaced", "printf 'YUV4MPEG2 W8 H8 F25:1 It\\n' > a.y4m", "a.y4m out.y4m", "interlaced"},
        BadInput{"too_small", "printf 'YUV4MPEG2 W4 H8 F25:1 Cmono\\n' > a.y4m", "a.y4m out.y4m", "minimum"},
        BadInput{"not_a_video", "echo 'not a video' > a.mp4", "a.mp4 out.y4m", "a.mp4"},
        BadInput{"nothing_at_all", "true", "nothing.xyz out.y4m", "nothing.xyz"},
        BadInput{"raw_without_size", "head -c 1000 /dev/zero > a.yuv", "a.yuv out.y4m", "--raw"},
        BadInput{"raw_partial_frame", "head -c 100 /dev/zero > a.yuv", "--raw 8x8:400 a.yuv out.y4m",
                 "a.yuv"},
        BadInput{"output_folder_missing",
                 "printf 'YUV4MPEG2 W8 H8 F25:1 Cmono\\n' > a.y4m; for i in 1 2; do printf 'FRAME\\n' >> "
                 "a.y4m; head -c 64 /dev/zero >> a.y4m; done",
                 "a.y4m nodir/out.y4m", "nodir"}),
    [](const testing::TestParamInfo<BadInput>& info) { return std::string(info.param.label); });

}  // namespace

namespace {

// A stop signal midway leaves no temporary file of a new kind's output or of
// the result files behind, and nothing under their names.
TEST(GmcKindsStopped, LeaveNothingBehind) {
    const std::string dir = cli::ScratchDir("stopped");
    ASSERT_EQ(
        cli::Run(dir, cli::Tool("gmc-synth") + " --size 352x288 --frames 120 --motion pan --seed 2 in.y4m")
            .status,
        0);
    const std::vector<std::string> before = cli::Listing(dir);
    // The script reads gmc's console lines through a named pipe and goes on once the third pair is
    // announced, so the signal arrives in mid-run. TERM sent to a stopped process stays pending
    // until CONT. The final cat empties the pipe, since gmc could otherwise block on a full one
    // and wait would not return.
    const std::string script =
        "set -m; mkfifo run.pipe; " + cli::Gmc() +
        " in.y4m out.mkv --csv p.csv --json r.json --no-log >run.pipe 2>/dev/null & pid=$!; exec 3<run.pipe; "
        "while IFS= read -r line <&3; do case \"$line\" in \"processing frame: 3\"*) break;; esac; done; "
        "kill -STOP $pid; kill -TERM $pid; kill -CONT $pid; cat <&3 >/dev/null; wait $pid; echo $? > "
        "run.status; rm -f run.pipe";
    ASSERT_EQ(cli::Run(dir, script).status, 0);
    // A shell reports a child ended by a signal as 128 plus the signal number, and SIGTERM is 15.
    EXPECT_EQ(cli::Slurp(dir + "/run.status"), "143\n");
    // The status file belongs to the test, not to gmc, and has to go before the listings are
    // compared. The script has already removed the pipe.
    std::remove((dir + "/run.status").c_str());
    EXPECT_EQ(cli::Listing(dir), before);
    cli::RemoveTree(dir);
}

}  // namespace
