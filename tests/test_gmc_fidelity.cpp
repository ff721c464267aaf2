// gmc keeps what the user's video had: sound and subtitles, frame times and
// the start time, the display matrix, field order, aspect and colour tags;
// colour by default; output kinds by name; estimation alone; hints that help.
// The inputs are made here with the ffmpeg program, each case is one run.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "CliSupport.h"

namespace {

// Stays empty when the ffmpeg tools are not found, and SetUp takes an empty value as the sign to
// skip. The checks in kCases capture nothing; they read it when they run, after SetUpTestSuite has
// filled it.
std::string dir;  // the clips, shared by every case

// The arguments come last, so a caller can override the defaults: the sound level check adds -v
// info. With -v error a failed step reports only its errors, and -nostdin keeps ffmpeg from
// waiting for an answer.
std::string Ffmpeg(const std::string& args) {
    return "ffmpeg -nostdin -v error -y " + args;
}

using cli::Count;
using cli::FrameTimes;
using cli::Probe;

// A y4m file is one text line followed by binary frames, so cutting at the first newline gives its
// header. Without a newline find returns npos and the whole content comes back.
std::string FirstLine(const std::string& path) {
    const std::string s = cli::Slurp(path);
    return s.substr(0, s.find('\n'));
}

struct Outcome {
    cli::Result result;
    std::string folder;  // where the run wrote
};

// One row of the table below. The name is also the folder of the run and the gtest name, so it
// must be unique and hold only letters, digits and underscores.
struct FidelityCase {
    const char* name;
    const char* arguments;  // after gmc, in a fresh folder beside the clips
    // The exit status expected of gmc. It is asserted before check runs, so a check can rely on
    // it; the refused command lines expect 2.
    int status;
    std::function<void(const Outcome&)> check;
};
// The case by its name where gtest prints the parameter.
void PrintTo(const FidelityCase& c, std::ostream* os) {
    *os << c.name;
}

class GmcFidelity : public testing::TestWithParam<FidelityCase> {
  public:
    // Makes the clips once for all cases. It can end in three ways: tools not found leaves dir
    // empty and the cases skip; a failed step leaves ready false and the cases fail; otherwise
    // both are set.
    static void SetUpTestSuite() {
        if (cli::Run(".", "command -v ffmpeg && command -v ffprobe").status != 0) return;
        dir = cli::ScratchDir("fidelity");
        // 25 frames a second for 2 seconds make 50 frames, hence 49 pairs. The estimation_only
        // case counts CSV lines on that basis.
        const std::string video = "-f lavfi -i testsrc2=size=160x120:rate=25:duration=2 ";
        const std::string sound = "-f lavfi -i sine=frequency=440:duration=2 ";
        // A gap after frame 9: variable frame times.
        const std::string vfr = "-vf \"setpts='(N+if(gte(N\\,10)\\,3\\,0))/25/TB'\" -fps_mode passthrough ";
        // Set explicitly so that the clips have known tags to lose: one case compares all four,
        // and the y4m case expects the tv range to come out as LIMITED.
        const std::string tags = "-color_primaries bt709 -color_trc bt709 -colorspace bt709 -color_range tv ";
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before ffmpeg reads it.
        std::ofstream(dir + "/text.srt") << "1\n00:00:00,000 --> 00:00:01,000\nhello\n\n";
        // The order matters: plain.mp4 comes first because the three sound clips are copied from
        // it. Only sound.mp4 and sound.mov get the rotation and the 10 s offset; sound.mkv has
        // neither but adds subtitles. Its -map order makes video stream 0, audio 1 and subtitles
        // 2, the numbers that the expected messages quote.
        const std::vector<std::string> steps = {
            Ffmpeg(video + sound + vfr + tags + "-c:v libx264 -pix_fmt yuv420p -c:a aac plain.mp4"),
            // The display matrix and the start time are set on a copy.
            Ffmpeg("-i plain.mp4 -c copy -metadata:s:v:0 rotate=90 -output_ts_offset 10 sound.mp4"),
            Ffmpeg("-i plain.mp4 -c copy -metadata:s:v:0 rotate=90 -output_ts_offset 10 sound.mov"),
            Ffmpeg("-i plain.mp4 -i text.srt -map 0 -map 1 -c:v copy -c:a copy -c:s srt sound.mkv"),
            Ffmpeg(video + "-vf setsar=4/3 -flags +ildct+ilme -top 1 -c:v libx264 -pix_fmt yuv420p "
                           "-x264opts tff=1 fields.mkv"),
            Ffmpeg(video + "-vf format=gray -f rawvideo grey.raw"),
            cli::Tool("gmc-synth") + " --size 96x80 --frames 20 --motion handheld shaky.y4m",
            cli::Tool("gmc-synth") + " --size 96x80 --frames 6 --motion pan colour.y4m",
        };
        // Stops at the first failure, since later steps may read what an earlier one should have
        // written. The return leaves ready false.
        for (const std::string& step : steps) {
            const cli::Result r = cli::Run(dir, step);
            if (r.status != 0) {
                ADD_FAILURE() << step << ": " << r.err;
                return;
            }
        }
        ready = true;
    }
    static void TearDownTestSuite() { cli::RemoveTree(dir); }
    // The empty dir is tested first because ready is false in that case too; the other way round,
    // a machine without ffmpeg would fail instead of skip.
    void SetUp() override {
        if (dir.empty()) GTEST_SKIP() << "ffmpeg and ffprobe are needed to make the clips";
        ASSERT_TRUE(ready);
    }
    static bool ready;
};
bool GmcFidelity::ready = false;

TEST_P(GmcFidelity, KeepsWhatTheInputHad) {
    const FidelityCase& c = GetParam();
    Outcome run;
    run.folder = dir + "/" + c.name;
    // Plain mkdir fails if the folder exists, so two cases with one name stop here. A fresh folder
    // also lets the checks compare its whole listing with what the run should write.
    ASSERT_EQ(cli::Run(dir, "mkdir " + cli::Quote(c.name)).status, 0);
    // The arguments go to the shell unquoted, which is what lets a case redirect standard output
    // with "> out.y4m". The run starts inside its own folder, so "../" reaches the clips.
    run.result = cli::Run(run.folder, cli::Gmc() + " " + c.arguments);
    ASSERT_EQ(run.result.status, c.status) << run.result.err;
    c.check(run);
}

std::string In(const std::string& clip) {
    return dir + "/" + clip;
}
std::string Out(const Outcome& r, const std::string& name) {
    return r.folder + "/" + name;
}

const FidelityCase kCases[] = {
    {"audio_copied_into_mkv", "../sound.mp4 out.mkv --quiet", 0,
     [](const Outcome& r) {
         // The AAC packets as they were: the same count and codec.
         const std::string in = Probe(dir, In("sound.mp4"), "stream=codec_name,nb_read_packets",
                                      "-count_packets -select_streams a");
         // ffprobe fills nb_read_packets only when -count_packets makes it read the whole stream.
         EXPECT_EQ(Probe(dir, Out(r, "out.mkv"), "stream=codec_name,nb_read_packets",
                         "-count_packets -select_streams a"),
                   in);
         // Guards the comparison above: two empty probe results would be equal as well.
         EXPECT_NE(in.find("codec_name=aac"), std::string::npos);
     }},
    {"subtitles_copied_into_mkv", "../sound.mkv out.mkv --quiet", 0,
     [](const Outcome& r) {
         const std::string streams = Probe(dir, Out(r, "out.mkv"), "stream=codec_type,codec_name");
         EXPECT_NE(streams.find("codec_name=aac"), std::string::npos) << streams;
         EXPECT_NE(streams.find("codec_name=subrip"), std::string::npos) << streams;
     }},
    {"no_audio_drops_them", "../sound.mkv out.mkv --quiet --no-audio", 0,
     [](const Outcome& r) {
         // The exact match shows that --no-audio drops the subtitle stream along with the sound,
         // as sound.mkv has both.
         EXPECT_EQ(Probe(dir, Out(r, "out.mkv"), "stream=codec_type"), "codec_type=video\n");
     }},
    {"audio_reencoded_where_the_container_cannot_hold_it", "../sound.mp4 out.webm --quiet --no-log", 0,
     [](const Outcome& r) {
         EXPECT_EQ(Count(r.result.err, "cannot hold the audio stream 1 (aac): it is re-encoded as libvorbis"),
                   1)
             << r.result.err;
         // The whole listing is compared, so it fixes the stream order, video before audio, and
         // rules out any extra stream.
         EXPECT_EQ(Probe(dir, Out(r, "out.webm"), "stream=codec_name"),
                   "codec_name=vp9\ncodec_name=vorbis\n");
         // The same sound: its level within a fraction of a decibel.
         auto level = [&](const std::string& file) {
             // astats prints its figures at info level on standard error, so the later -v info is
             // needed to lift the -v error from Ffmpeg. The null output decodes the sound without
             // writing a file.
             const cli::Result a = cli::Run(dir, Ffmpeg("-v info -i " + cli::Quote(file) +
                                                        " -map 0:a -af astats=measure_perchannel=none:"
                                                        "measure_overall=RMS_level -f null -"));
             // Takes the last figure printed; 14 is the length of the searched text, so atof
             // starts at the number.
             const std::size_t at = a.err.rfind("RMS level dB: ");
             return at == std::string::npos ? 0.0 : std::atof(a.err.c_str() + at + 14);
         };
         const double in = level(In("sound.mp4"));
         // A failed measurement yields 0.0. Were both files to fail, they would agree within 0.5,
         // so the input level must first prove to be a real reading.
         EXPECT_LT(in, -3.0);
         EXPECT_NEAR(level(Out(r, "out.webm")), in, 0.5);
     }},
    {"audio_reencoded_for_mpg", "../sound.mp4 out.mpg --quiet --no-log", 0,
     [](const Outcome& r) {
         EXPECT_NE(r.result.err.find("re-encoded as mp2"), std::string::npos) << r.result.err;
         EXPECT_EQ(Probe(dir, Out(r, "out.mpg"), "stream=codec_name", "-select_streams a"),
                   "codec_name=mp2\n");
     }},
    {"subtitles_not_held_say_so", "../sound.mkv out.mp4 --quiet --no-log", 0,
     [](const Outcome& r) {
         // The note must appear once, even under --quiet. The exact codec list that follows shows
         // the sound kept and no subtitle stream written.
         EXPECT_EQ(Count(r.result.err, "cannot hold the subtitle stream 2 (subrip): it is not kept"), 1)
             << r.result.err;
         EXPECT_EQ(Probe(dir, Out(r, "out.mp4"), "stream=codec_name"), "codec_name=h264\ncodec_name=aac\n");
     }},
    {"frame_times_and_start_kept_in_mkv", "../sound.mp4 out.mkv --quiet", 0,
     [](const Outcome& r) {
         const std::vector<double> in = FrameTimes(dir, In("sound.mp4")),
                                   out = FrameTimes(dir, Out(r, "out.mkv"));
         // Must be an ASSERT: the loop indexes both vectors by the size of one.
         ASSERT_EQ(out.size(), in.size());
         // Matroska times are usually whole milliseconds, so a little rounding is allowed. The
         // tolerance is still far below the 0.04 s between frames, so a frame one place off would
         // fail.
         for (std::size_t k = 0; k < in.size(); ++k) EXPECT_NEAR(out[k], in[k], 0.0015) << "frame " << k;
         EXPECT_NEAR(in[0], 10.0, 1e-6);
         // Frame 9 sits at 9/25 = 0.36 s and frame 10 at (10+3)/25 = 0.52 s, both after the 10 s
         // offset. The step is 0.16 s instead of 0.04, so an output with evenly spaced frames
         // could not match.
         EXPECT_NEAR(in[10] - in[9], 0.16, 1e-3);  // the gap is there to keep
     }},
    {"frame_times_kept_from_start_k", "../sound.mp4 out.mp4 --quiet --start 5 --frames 10", 0,
     [](const Outcome& r) {
         const std::vector<double> in = FrameTimes(dir, In("sound.mp4")),
                                   out = FrameTimes(dir, Out(r, "out.mp4"));
         ASSERT_EQ(out.size(), 10u);
         // Output frame k is input frame k + 5, so the times run from 10.20 s to 10.68 s. The gap
         // lies inside the range, between output frames 4 and 5.
         for (std::size_t k = 0; k < out.size(); ++k) EXPECT_NEAR(out[k], in[k + 5], 0.0015) << "frame " << k;
         // The sound beside those frames only.
         const std::string audio =
             Probe(dir, Out(r, "out.mp4"), "stream=start_time,duration", "-select_streams a");
         // 11 and 9 are the lengths of the key texts, and atof stops at the line end.
         const double start = std::atof(audio.substr(audio.find("start_time=") + 11).c_str());
         const double length = std::atof(audio.substr(audio.find("duration=") + 9).c_str());
         // Sound cut at AAC packet edges can be off by up to a packet of 1024 samples, about 23 ms
         // at 44.1 kHz, so the limit is wider than for the frames.
         EXPECT_NEAR(start, in[5], 0.05) << audio;
         // The ten frames span 0.48 s plus the last one's 0.04 s, about 0.52 s. The full two
         // seconds of sound would exceed the limit.
         EXPECT_LT(length, 0.7) << audio;
     }},
    {"display_matrix_carried_in_mp4", "../sound.mp4 out.mp4 --quiet", 0,
     [](const Outcome& r) {
         const std::string v = Probe(dir, Out(r, "out.mp4"), "stream=width,height:stream_side_data=rotation",
                                     "-select_streams v");
         // The stored size stays 160x120: the rotation travels as metadata and the pixels are not
         // turned. Turning them as well would rotate the picture twice on display.
         EXPECT_NE(v.find("width=160\nheight=120"), std::string::npos) << v;
         EXPECT_NE(v.find("rotation=90"), std::string::npos) << v;
         EXPECT_EQ(r.result.err.find("turned"), std::string::npos);
     }},
    {"display_matrix_carried_in_mov", "../sound.mov out.mov --quiet", 0,
     [](const Outcome& r) {
         const std::string v =
             Probe(dir, Out(r, "out.mov"), "stream_side_data=rotation", "-select_streams v");
         EXPECT_NE(v.find("rotation=90"), std::string::npos) << v;
     }},
    {"frames_turned_for_mkv", "../sound.mp4 out.mkv --quiet", 0,
     [](const Outcome& r) {
         // Here the pixels themselves are turned by a quarter, so width and height change places.
         EXPECT_EQ(Probe(dir, Out(r, "out.mkv"), "stream=width,height", "-select_streams v"),
                   "width=120\nheight=160\n");
         EXPECT_EQ(Count(r.result.err, "the frames are turned upright"), 1) << r.result.err;
         // Turned as FFmpeg turns the input for display: the first frame is
         // close to FFmpeg's (compensated, so not equal), far from any other turn.
         ASSERT_EQ(cli::Run(r.folder,
                            Ffmpeg("-i ../sound.mp4 -frames:v 1 -f rawvideo -pix_fmt gray shown.y") + " && " +
                                Ffmpeg("-i out.mkv -frames:v 1 -f rawvideo -pix_fmt gray ours.y"))
                       .status,
                   0);
         // Both files are one raw grey frame, a byte per pixel, 120 x 160 = 19200 bytes. ffmpeg
         // applies the rotation of sound.mp4 itself when decoding, which makes shown.y the
         // reference.
         const std::string shown = cli::Slurp(Out(r, "shown.y")), ours = cli::Slurp(Out(r, "ours.y"));
         ASSERT_EQ(ours.size(), shown.size());
         // Reading the reference backwards turns it by 180 degrees. That is just how a quarter
         // turn in the wrong direction would look, an error the swapped size alone cannot reveal.
         double upright = 0, upsideDown = 0;
         for (std::size_t k = 0; k < ours.size(); ++k) {
             // Without the cast, grey values above 127 would turn negative where char is signed.
             const int o = static_cast<unsigned char>(ours[k]);
             upright += std::abs(o - static_cast<unsigned char>(shown[k]));
             upsideDown += std::abs(o - static_cast<unsigned char>(shown[ours.size() - 1 - k]));
         }
         // Sums become a mean difference per pixel, in grey levels of 0 to 255. The second limit
         // proves the test picture is lopsided enough to tell the two turns apart.
         EXPECT_LT(upright / ours.size(), 8.0);
         EXPECT_GT(upsideDown / ours.size(), 30.0);
     }},
    {"field_order_carried", "../fields.mkv out.mkv --quiet", 0,
     [](const Outcome& r) {
         // tt means the top field is both stored and shown first, as fields.mkv was encoded.
         EXPECT_EQ(Probe(dir, Out(r, "out.mkv"), "stream=field_order", "-select_streams v"),
                   "field_order=tt\n");
     }},
    {"colour_tags_and_aspect_kept", "../sound.mkv out.mkv --quiet", 0,
     [](const Outcome& r) {
         EXPECT_EQ(
             Probe(dir, Out(r, "out.mkv"), "stream=color_range,color_space,color_transfer,color_primaries",
                   "-select_streams v"),
             "color_range=tv\ncolor_space=bt709\ncolor_transfer=bt709\ncolor_primaries=bt709\n");
     }},
    {"y4m_keeps_rate_aspect_and_fields", "../fields.mkv out.y4m --quiet", 0,
     [](const Outcome& r) {
         // In the header F is the frame rate, It means top field first, and A is the pixel aspect,
         // 4:3 from the setsar filter.
         EXPECT_EQ(FirstLine(Out(r, "out.y4m")), "YUV4MPEG2 W160 H120 F25:1 It A4:3 C420jpeg");
     }},
    {"y4m_says_once_what_it_cannot_hold", "../sound.mp4 out.y4m --quiet", 0,
     [](const Outcome& r) {
         // sound.mp4 has sound, colour tags, uneven frame times and a late start, and a y4m stream
         // with its single rate has no place for them. Each message must come exactly once, not
         // per frame.
         EXPECT_EQ(Count(r.result.err, "cannot hold the input's audio and subtitle streams and colour tags"),
                   1)
             << r.result.err;
         EXPECT_EQ(Count(r.result.err, "variable frame times are not kept"), 1) << r.result.err;
         EXPECT_EQ(Count(r.result.err, "cannot hold the start time (10.000 s)"), 1) << r.result.err;
         const std::string header = FirstLine(Out(r, "out.y4m"));
         // rfind with position 0 can match only at the start, so this tests the prefix.
         EXPECT_EQ(header.rfind("YUV4MPEG2 W120 H160 ", 0), 0u) << header;  // turned upright
         EXPECT_NE(header.find(" XCOLORRANGE=LIMITED"), std::string::npos) << header;
     }},
    {"fps_for_raw_input", "--raw 160x120:400 --fps 50 ../grey.raw out.y4m --quiet", 0,
     [](const Outcome& r) {
         // Raw data carries no rate: the frames were made at 25 a second, and the 50 in the header
         // can only come from --fps.
         EXPECT_EQ(FirstLine(Out(r, "out.y4m")), "YUV4MPEG2 W160 H120 F50:1 Ip A1:1 Cmono");
     }},
    {"colour_by_default", "../colour.y4m out.y4m --quiet", 0,
     [](const Outcome& r) { EXPECT_NE(FirstLine(Out(r, "out.y4m")).find(" C420jpeg"), std::string::npos); }},
    {"colour_by_default_on_stdout", "../colour.y4m - --quiet > out.y4m", 0,
     [](const Outcome& r) { EXPECT_NE(FirstLine(Out(r, "out.y4m")).find(" C420jpeg"), std::string::npos); }},
    {"no_color_gives_luminance", "../colour.y4m out.y4m --quiet --no-color", 0,
     [](const Outcome& r) { EXPECT_NE(FirstLine(Out(r, "out.y4m")).find(" Cmono"), std::string::npos); }},
    {"pair_output_stays_luminance", "../colour.y4m out --quiet", 0,
     [](const Outcome& r) {
         // Six 96x80 luminance planes, no chroma.
         EXPECT_EQ(cli::Slurp(Out(r, "out.pic")).size(), 6u * 96 * 80);
     }},
    {"ts_written_as_its_container", "../colour.y4m out.ts --quiet", 0,
     [](const Outcome& r) {
         EXPECT_EQ(Probe(dir, Out(r, "out.ts"), "format=format_name"), "format_name=mpegts\n");
     }},
    {"mpg_written_as_its_container", "../colour.y4m out.mpg --quiet", 0,
     [](const Outcome& r) {
         EXPECT_EQ(Probe(dir, Out(r, "out.mpg"), "format=format_name"), "format_name=mpeg\n");
     }},
    {"unknown_kind_refused", "../colour.y4m o.xyz", 2,
     [](const Outcome& r) {
         EXPECT_NE(r.result.err.find("'.xyz' is no output kind"), std::string::npos) << r.result.err;
         EXPECT_NE(r.result.err.find(".y4m"), std::string::npos);
         // The refusal must come before any file is created, so not even a log may be left behind.
         EXPECT_TRUE(cli::Listing(r.folder).empty());
     }},
    {"image_name_refused", "../colour.y4m o.png", 2,
     [](const Outcome& r) { EXPECT_TRUE(cli::Listing(r.folder).empty()); }},
    {"estimation_only", "../sound.mp4 --csv pairs.csv --quiet", 0,
     [](const Outcome& r) {
         // The exact listing shows that no video and no log are written when only estimation is
         // asked for; the next case gets its log by naming it.
         EXPECT_EQ(cli::Listing(r.folder), std::vector<std::string>{"pairs.csv"});
         EXPECT_EQ(Count(cli::Slurp(Out(r, "pairs.csv")), "\n"), 50);  // the header and 49 pairs
     }},
    {"estimation_only_log_when_asked", "../colour.y4m --json run.json --log mae.txt --quiet", 0,
     [](const Outcome& r) {
         EXPECT_EQ(cli::Listing(r.folder), (std::vector<std::string>{"mae.txt", "run.json"}));
         EXPECT_NE(cli::Slurp(Out(r, "run.json")).find("\"output\": null"), std::string::npos);
     }},
    {"no_output_without_results_refused", "../colour.y4m", 2, [](const Outcome&) {}},
    {"rejected_pairs_give_a_hint", "../shaky.y4m --csv pairs.csv --quiet", 0,
     [](const Outcome& r) {
         // Counts one summary for the whole run, although the clip has 19 pairs that could each be
         // rejected.
         EXPECT_EQ(
             Count(r.result.err, "pairs were rejected (the last model kept): --robust follows such motion"),
             1)
             << r.result.err;
     }},
    {"rejected_pairs_hint_in_the_report", "../shaky.y4m --report rep --quiet", 0,
     [](const Outcome& r) {
         EXPECT_NE(cli::Slurp(Out(r, "rep/index.html")).find("--robust follows such motion"),
                   std::string::npos);
     }},
    {"robust_gives_no_hint", "../shaky.y4m --csv pairs.csv --quiet --robust", 0,
     [](const Outcome& r) {
         // Same clip as the two cases above, so the hint goes away because of --robust and not
         // because of the input.
         EXPECT_EQ(r.result.err.find("--robust follows"), std::string::npos) << r.result.err;
     }},
    {"per_pair_lines_unchanged_by_kind", "../colour.y4m out.y4m", 0,
     [](const Outcome& r) {
         // Six frames make five pairs, and each pair prints both lines on standard output when
         // --quiet is absent.
         EXPECT_EQ(Count(r.result.out, "processing frame: "), 5);
         EXPECT_EQ(Count(r.result.out, "MAE: "), 5);
     }},
    {"no_progress_accepted", "../colour.y4m out.y4m --quiet --no-progress", 0,
     [](const Outcome& r) { EXPECT_EQ(r.result.out, ""); }},
};

// gtest accepts only letters, digits and underscores in these names, and no duplicates; the case
// names serve as they are.
INSTANTIATE_TEST_SUITE_P(Cases, GmcFidelity, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<FidelityCase>& i) {
                             return std::string(i.param.name);
                         });

// On a terminal --quiet keeps the progress line (only the per-pair lines
// go); --no-progress drops it. `script` gives the run a terminal.
TEST(GmcProgress, QuietKeepsTheLineOnATerminal) {
    // This test needs no ffmpeg clips, so it stands outside the fixture and has its own skip
    // condition and folder.
    if (cli::Run(".", "command -v script").status != 0) GTEST_SKIP() << "script (util-linux) is needed";
    const std::string folder = cli::ScratchDir("progress");
    ASSERT_EQ(cli::Run(folder, cli::Tool("gmc-synth") + " --size 64x48 --frames 5 clip.y4m").status, 0);
    // The whole gmc command is quoted once more because script takes it as the single argument of
    // -c. The terminal merges standard output and standard error, so the returned text holds both;
    // /dev/null takes the transcript file that script would otherwise write.
    auto onTerminal = [&](const std::string& options) {
        const std::string command = cli::Gmc() + " clip.y4m out.y4m --no-log " + options;
        return cli::Run(folder, "script -qec " + cli::Quote(command) + " /dev/null").out;
    };
    const std::string quiet = onTerminal("--quiet");
    // The carriage return shows that the line is redrawn in place on the terminal.
    EXPECT_NE(quiet.find("\rgmc: frame "), std::string::npos) << quiet;
    EXPECT_EQ(quiet.find("processing frame"), std::string::npos) << quiet;
    // Searched without the carriage return, so the progress text may not appear in any form.
    EXPECT_EQ(onTerminal("--quiet --no-progress").find("gmc: frame "), std::string::npos);
    cli::RemoveTree(folder);
}

}  // namespace
