// End-to-end tests of the gmc command line: refusals before any output
// exists, the console and log formats of a run, and the output geometry.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "CliSupport.h"
#include "SyntheticScene.h"
#include "VidsFile.h"
#include "YUVImage.h"

namespace {

// An 8-bit descriptor with the given geometry and luma lattice; luminance
// only unless a chroma lattice is given.
std::string Descriptor(int w, int h, long long t, const std::string& lumaMatrix = "1,0,1,0,0,1",
                       const std::string& chromaMatrix = "") {
    const std::string chromaName = chromaMatrix.empty() ? "" : "C1";
    const std::string chromaName2 = chromaMatrix.empty() ? "" : "C2";
    const std::string chroma = chromaMatrix.empty() ? "1,0,1,0,0,1" : chromaMatrix;
    std::string d;
    d += "01 NOM DU FICHIER = in\n02\n03 VERSION (format du Fichier) = 300\n";
    d += "04 DIMENSIONS : HORIZONTALE =   " + std::to_string(w) + ", VERTICALE =   " + std::to_string(h) +
         ", TEMPORELLE =   " + std::to_string(t) + "\n";
    d += "05 COMPOSANTE_0: NOM = Y, MATRICE_ECH = (" + lumaMatrix + "), DECALAGE = (0,0,0)\n";
    d += "06 COMPOSANTE_1: NOM = " + chromaName + ", MATRICE_ECH = (" + chroma + "), DECALAGE = (0,0,0)\n";
    d += "07 COMPOSANTE_2: NOM = " + chromaName2 + ", MATRICE_ECH = (" + chroma + "), DECALAGE = (0,0,0)\n";
    d += "08 FREQUENCES ECHANT.: HORIZ =  512.0000, VERT =  256.0000, TEMP =   25.0000\n";
    d += "09 TYPE DE DONNEES = OCTET\n10 DONNEES_SIGNEES:  COMP_1 = N,  COMP_2 = N,  COMP_3 = N\n";
    d +=
        "11 FACTEUR D'ECHELLE = 1\n12 NOMBRE DE VARIABLES USAGER =    0\n*\n" + std::string(80, '*') + "\n\n";
    return d;
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary);
    f << bytes;
}

// A pair in.des / in.pic whose picture file holds `picBytes` zero bytes.
std::function<void(const std::string&)> Pair(std::string des, long long picBytes) {
    return [des, picBytes](const std::string& dir) {
        WriteFile(dir + "/in.des", des);
        WriteFile(dir + "/in.pic", std::string(static_cast<std::size_t>(picBytes), '\0'));
    };
}

void Synth(const std::string& dir, const std::string& args, const std::string& name = "in") {
    const cli::Result r = cli::Run(dir, cli::Tool("gmc-synth") + " " + args + " " + name);
    ASSERT_EQ(r.status, 0) << r.err;
}

struct Refusal {
    const char* label;
    std::function<void(const std::string&)> setup;
    const char* args;
    int status;
    const char* message;  // expected on standard error
};

void PrintTo(const Refusal& c, std::ostream* os) {
    *os << c.label;
}

// A refused run must not hang, grow a file or allocate without bound. The
// address-space limit is left out under AddressSanitizer, whose shadow
// memory needs a huge reservation.
#if defined(__SANITIZE_ADDRESS__)
const std::string kLimits = "ulimit -t 20; ulimit -f 100000; ";
#else
const std::string kLimits = "ulimit -t 20; ulimit -f 100000; ulimit -v 4000000; ";
#endif

class GmcRefuses : public testing::TestWithParam<Refusal> {};

TEST_P(GmcRefuses, BeforeCreatingAnything) {
    const Refusal& c = GetParam();
    const std::string dir = cli::ScratchDir(c.label);
    ASSERT_FALSE(dir.empty());
    if (c.setup) c.setup(dir);
    const std::vector<std::string> before = cli::Listing(dir);
    const cli::Result r = cli::Run(dir, kLimits + cli::Gmc() + " " + c.args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << "stderr was: " << r.err;
    EXPECT_EQ(cli::Listing(dir), before) << "a refused run must leave no output behind";
    cli::RemoveTree(dir);
}

const long long kBlock = 512;  // 16 x 16 luma samples fill half a block

INSTANTIATE_TEST_SUITE_P(
    Cases, GmcRefuses,
    testing::Values(
        Refusal{"no_arguments", nullptr, "", 2, "usage: "},
        Refusal{"one_argument", nullptr, "in", 2, "usage: "},
        Refusal{"missing_input", nullptr, "in out", 1, "cannot open input sequence 'in'"},
        Refusal{"garbage_descriptor", Pair(std::string("\x7f\x01\xff garbage\n\0\0", 14), 0), "in out", 1,
                "cannot open input sequence 'in'"},
        Refusal{"short_picture", Pair(Descriptor(16, 16, 3), kBlock), "in out", 1,
                "holds 512 bytes; its descriptor announces 1536"},
        Refusal{"two_billion_frames", Pair(Descriptor(16, 16, 2000000000), kBlock), "in out", 1,
                "holds 512 bytes; its descriptor announces 1024000000000"},
        Refusal{"too_wide", Pair(Descriptor(20000, 8, 2), 0), "in out", 1, "limit of 16384 samples per side"},
        Refusal{"too_many_samples", Pair(Descriptor(9000, 9000, 2), 0), "in out", 1,
                "limit of 67108864 samples per frame"},
        Refusal{"chroma_too_wide", Pair(Descriptor(20000, 16, 2, "8,0,1,0,0,1", "1,0,1,0,0,1"), 0), "in out",
                1, "chroma planes of 20000 x 16 samples exceed the limits"},
        Refusal{"too_small", Pair(Descriptor(4, 8, 2), 2 * kBlock), "in out", 1,
                "smaller than the minimum of 8 x 8"},
        Refusal{"one_frame", Pair(Descriptor(16, 16, 1), kBlock), "in out", 1, "at least 2 are needed"},
        Refusal{"bad_lattice", Pair(Descriptor(16, 16, 2, "2,2,1,0,0,1"), 2 * kBlock), "in out", 1,
                "input sequence"},
        Refusal{"output_is_input", Pair(Descriptor(16, 16, 2), 2 * kBlock), "in in", 1,
                "output sequence 'in' is the input sequence 'in'"},
        Refusal{"output_is_input_with_suffix", Pair(Descriptor(16, 16, 2), 2 * kBlock), "in in.pic", 1,
                "is the input sequence"},
        Refusal{"output_is_input_by_other_path", Pair(Descriptor(16, 16, 2), 2 * kBlock), "in ./in", 1,
                "is the input sequence"},
        Refusal{"output_is_input_through_link",
                [](const std::string& dir) {
                    Pair(Descriptor(16, 16, 2), 2 * kBlock)(dir);
                    cli::Run(dir, "ln -s in.des link.des && ln -s in.pic link.pic");
                },
                "in link", 1, "is the input sequence"},
        Refusal{"output_directory_missing", Pair(Descriptor(16, 16, 2), 2 * kBlock), "in nodir/out", 1,
                "cannot create output sequence 'nodir/out'"},
        Refusal{"log_not_creatable",
                [](const std::string& dir) {
                    Pair(Descriptor(16, 16, 2), 2 * kBlock)(dir);
                    cli::Run(dir, "mkdir mae_Bin.txt");
                },
                "in out", 1, "cannot create mae_Bin.txt"}),
    [](const testing::TestParamInfo<Refusal>& info) { return std::string(info.param.label); });

TEST(GmcCli, HelpGoesToStandardOutput) {
    const std::string dir = cli::ScratchDir("help");
    for (const char* flag : {"-h", "--help"}) {
        const cli::Result r = cli::Run(dir, cli::Gmc() + " " + flag);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.rfind("usage: ", 0), 0u) << r.out;
        EXPECT_EQ(r.err, "");
    }
    EXPECT_TRUE(cli::Listing(dir).empty());
    cli::RemoveTree(dir);
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return lines;
}

// "%f" numbers: optional sign, digits, a point and exactly six decimals.
bool IsFixed6(const std::string& s, std::size_t* pos) {
    std::size_t i = *pos;
    if (i < s.size() && s[i] == '-') ++i;
    const std::size_t digits = i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    if (i == digits || i >= s.size() || s[i] != '.') return false;
    ++i;
    for (int d = 0; d < 6; ++d, ++i)
        if (i >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    *pos = i;
    return true;
}

// `prefix`, then `count` "%f " numbers (each followed by one blank), then nothing.
bool IsFixedList(const std::string& line, const std::string& prefix, int count) {
    if (line.compare(0, prefix.size(), prefix) != 0) return false;
    std::size_t pos = prefix.size();
    for (int k = 0; k < count; ++k) {
        if (!IsFixed6(line, &pos) || pos >= line.size() || line[pos] != ' ') return false;
        ++pos;
    }
    return pos == line.size();
}

bool IsFinal(const std::string& line) {
    return IsFixedList(line, "| Final parameter (a[0] a[1] a[2] a[3] a[4] a[5] ): ", 6);
}

bool IsInitial(const std::string& line) {
    std::size_t pos = std::strlen("Initial Conditions: a[0] = ");
    if (line.compare(0, pos, "Initial Conditions: a[0] = ") != 0 || !IsFixed6(line, &pos)) return false;
    if (line.compare(pos, 9, ", a[3] = ") != 0) return false;
    pos += 9;
    return IsFixed6(line, &pos) && line.substr(pos) == " ";
}

// A line of `prefix` and a number in the stream's default notation.
bool IsNumberLine(const std::string& line, const std::string& prefix) {
    if (line.compare(0, prefix.size(), prefix) != 0 || line.size() == prefix.size()) return false;
    const std::string number = line.substr(prefix.size());
    if (number == "nan" || number == "-nan") return true;
    char* end = nullptr;
    std::strtod(number.c_str(), &end);
    return *end == '\0';
}

// Checks the console lines of a run over n frames; returns the MAE lines.
void ExpectConsole(const std::string& out, int n) {
    const std::vector<std::string> lines = Lines(out);
    std::size_t k = 0;
    auto next = [&]() { return k < lines.size() ? lines[k++] : std::string("<missing>"); };
    for (int i = 1; i < n; ++i) {
        EXPECT_EQ(next(), "processing frame: " + std::to_string(i) + "......");
        std::string line = next();
        if (IsInitial(line)) line = next();
        EXPECT_TRUE(IsFinal(line)) << line;
        if (k < lines.size() && lines[k] == "Estimation failed for this frame!") ++k;
        if (i >= 2) {
            EXPECT_TRUE(IsNumberLine(next(), "Compensator time "));
            EXPECT_TRUE(IsNumberLine(next(), "Estimator time "));
        }
        EXPECT_TRUE(IsNumberLine(next(), "MAE: "));
    }
    EXPECT_EQ(next(), "done");
    EXPECT_EQ(k, lines.size()) << "nothing more on standard output";
}

class GmcRun : public testing::Test {
  protected:
    std::string dir;
    void SetUp() override { dir = cli::ScratchDir("run"); }
    void TearDown() override { cli::RemoveTree(dir); }
};

TEST_F(GmcRun, TwoFramesGiveTwoEqualOutputFramesAndOneValue) {
    Synth(dir, "--size 48x40 --frames 2 --motion pan --seed 3");
    const cli::Result r = cli::Run(dir, cli::Gmc() + " in out");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    ExpectConsole(r.out, 2);
    EXPECT_TRUE(IsFixedList(cli::Slurp(dir + "/mae_Bin.txt"), "", 1));

    lumen::VidsFile out;
    ASSERT_EQ(out.Open(dir + "/out", lumen::OPEN_OLD), lumen::RC_OK);
    EXPECT_EQ(out.NumberOfImages(), 2);
    EXPECT_EQ(out.CFormat(), lumen::YUV400);
    EXPECT_EQ(out.Width(), 48);
    EXPECT_EQ(out.Height(), 40);
    lumen::YUVImage f0(out), f1(out);
    ASSERT_EQ(out.Read(f0, 0), lumen::RC_TRANSFERRED);
    ASSERT_EQ(out.Read(f1, 1), lumen::RC_TRANSFERRED);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(f0.GetArray(lumen::COMP_Y)), 48 * 40),
              std::string(reinterpret_cast<char*>(f1.GetArray(lumen::COMP_Y)), 48 * 40));
}

TEST_F(GmcRun, EveryPairHasItsLinesAndLogValue) {
    const int n = 6;
    Synth(dir, "--size 64x48 --frames 6 --motion shake --format 422 --seed 5");
    const cli::Result r = cli::Run(dir, cli::Gmc() + " in out");
    ASSERT_EQ(r.status, 0) << r.err;
    ExpectConsole(r.out, n);
    const std::string log = cli::Slurp(dir + "/mae_Bin.txt");
    EXPECT_TRUE(IsFixedList(log, "", 5)) << log;

    lumen::VidsFile out;
    ASSERT_EQ(out.Open(dir + "/out", lumen::OPEN_OLD), lumen::RC_OK);
    EXPECT_EQ(out.NumberOfImages(), n);
    EXPECT_EQ(out.CFormat(), lumen::YUV400);
    EXPECT_FALSE(out.Interlaced());
}

// Each image of an interlaced sequence is a field: gmc estimates field to
// field and writes interlaced fields of the input's geometry. The output's
// temporal frequency is the frame rate the input reports (half its own).
TEST_F(GmcRun, InterlacedInputIsProcessedFieldByField) {
    Synth(dir, "--size 176x144 --frames 8 --interlaced --motion pan --seed 6");
    const cli::Result r = cli::Run(dir, cli::Gmc() + " in out");
    ASSERT_EQ(r.status, 0) << r.err;
    ExpectConsole(r.out, 8);
    const std::vector<synth::Affine> truth = synth::ReadTruth(dir + "/in_truth.csv");
    const std::vector<synth::UsedModel> used = synth::ParseRun(r.out);
    ASSERT_EQ(used.size(), 7u);
    ASSERT_EQ(truth.size(), 7u);
    for (const synth::UsedModel& u : used)
        EXPECT_LT(synth::CornerDistance(u.estimate, truth[u.pair - 1], 176, 72), 0.05) << "pair " << u.pair;

    lumen::VidsFile in, out;
    ASSERT_EQ(in.Open(dir + "/in", lumen::OPEN_OLD), lumen::RC_OK);
    ASSERT_EQ(out.Open(dir + "/out", lumen::OPEN_OLD), lumen::RC_OK);
    EXPECT_TRUE(out.Interlaced());
    EXPECT_EQ(out.NumberOfImages(), 8);
    EXPECT_EQ(out.Height(), 144);
    EXPECT_EQ(out.Height(lumen::COMP_Y), 72);
    EXPECT_FLOAT_EQ(out.FrameRate(), in.FrameRate() / 2);
}

TEST_F(GmcRun, ExistingOutputIsBackedUpNotLost) {
    Synth(dir, "--size 32x32 --frames 2 --seed 9");
    Synth(dir, "--size 16x16 --frames 2 --seed 10", "out");
    const std::string oldDes = cli::Slurp(dir + "/out.des");
    const cli::Result r = cli::Run(dir, cli::Gmc() + " in out");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(cli::Slurp(dir + "/out.des~"), oldDes);
    EXPECT_TRUE(cli::Exists(dir + "/out.pic~"));
}

}  // namespace

namespace {

struct AccuracyCase {
    const char* motion;
    int objects;
    double bound;  // pixels, largest corner distance of any printed estimate
};

void PrintTo(const AccuracyCase& c, std::ostream* os) {
    *os << c.motion << " with " << c.objects << " object(s)";
}

class GmcAccuracy : public testing::TestWithParam<AccuracyCase> {};

// The printed estimates of every pair must map the frame corners close to the
// true camera motion. Measured on these 176 x 144 sequences of 10 frames:
// at most 0.011 px without objects and 0.34 px with a moving object (which
// covers 5 % of the frame and moves 2.5 px per frame, so following it would
// be off by more than 2 px). The bounds leave room for compiler differences
// only; a rejected estimate leaves the previous model in force, which the
// shake sequence shows and which is checked separately.
TEST_P(GmcAccuracy, EstimatesFollowTheCamera) {
    const AccuracyCase& c = GetParam();
    const std::string dir = cli::ScratchDir("accuracy");
    Synth(dir, std::string("--size 176x144 --frames 10 --seed 3 --motion ") + c.motion + " --objects " +
                   std::to_string(c.objects));
    const cli::Result r = cli::Run(dir, cli::Gmc() + " in out");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<synth::Affine> truth = synth::ReadTruth(dir + "/in_truth.csv");
    const std::vector<synth::UsedModel> used = synth::ParseRun(r.out);
    ASSERT_EQ(truth.size(), 9u);
    ASSERT_EQ(used.size(), 9u);
    for (const synth::UsedModel& u : used) {
        const double d = synth::CornerDistance(u.estimate, truth[u.pair - 1], 176, 144);
        EXPECT_LT(d, c.bound) << c.motion << " pair " << u.pair;
        if (!u.rejected) {
            EXPECT_EQ(u.model, u.estimate);
        }
    }
    cli::RemoveTree(dir);
}

INSTANTIATE_TEST_SUITE_P(Presets, GmcAccuracy,
                         testing::Values(AccuracyCase{"still", 0, 0.05}, AccuracyCase{"pan", 0, 0.05},
                                         AccuracyCase{"zoom", 0, 0.05}, AccuracyCase{"rotate", 0, 0.05},
                                         AccuracyCase{"shake", 0, 0.05}, AccuracyCase{"panzoom", 0, 0.05},
                                         AccuracyCase{"pan", 1, 0.5}, AccuracyCase{"zoom", 1, 0.5},
                                         AccuracyCase{"rotate", 1, 0.5}, AccuracyCase{"panzoom", 1, 0.5}),
                         [](const testing::TestParamInfo<AccuracyCase>& info) {
                             return std::string(info.param.motion) + "_objects" +
                                    std::to_string(info.param.objects);
                         });

}  // namespace

namespace {

// A shell script that starts gmc on in/out with its standard output on a
// pipe, stops it as soon as its first line arrives (the checks of the input
// are then behind it and frames remain to be done), runs `action` (with the
// process id in $pid), lets it go on and collects run.out, run.err and
// run.status.
std::string WhileStopped(const std::string& action) {
    return "mkfifo run.pipe; " + cli::Gmc() +
           " in out >run.pipe 2>run.err & pid=$!; exec 3<run.pipe; IFS= read -r first <&3; "
           "kill -STOP $pid; " +
           action +
           "; kill -CONT $pid; { printf '%s\\n' \"$first\"; cat <&3; } > run.out; wait $pid; "
           "echo $? > run.status";
}

// A picture file that loses its frames while gmc runs: the next read fails,
// and the run stops with a message and status 1 instead of going on with
// stale frames.
TEST(GmcRunFailure, ReadFailureDuringTheRunStops) {
    const std::string dir = cli::ScratchDir("readfail");
    Synth(dir, "--size 176x144 --frames 200 --motion pan --seed 2");
    const std::string script = WhileStopped(": > in.pic");
    cli::Run(dir, "bash -c " + cli::Quote(script));
    EXPECT_EQ(cli::Slurp(dir + "/run.status"), "1\n");
    const std::string err = cli::Slurp(dir + "/run.err");
    EXPECT_NE(err.find("gmc: cannot read frames"), std::string::npos) << err;
    EXPECT_NE(err.find("of input sequence 'in'"), std::string::npos) << err;
    EXPECT_EQ(cli::Slurp(dir + "/run.out").find("done"), std::string::npos);
    cli::RemoveTree(dir);
}

// An output file that can no longer grow or be written past a small size
// (its size limit lowered while gmc runs, the limit signal ignored): the next
// frame write fails, and the run stops with a message and status 1.
TEST(GmcRunFailure, WriteFailureDuringTheRunStops) {
    const std::string dir = cli::ScratchDir("writefail");
    Synth(dir, "--size 176x144 --frames 200 --motion pan --seed 2");
    const std::string script = "trap '' XFSZ; " + WhileStopped("prlimit --pid $pid --fsize=4096");
    cli::Run(dir, "bash -c " + cli::Quote(script));
    EXPECT_EQ(cli::Slurp(dir + "/run.status"), "1\n");
    const std::string err = cli::Slurp(dir + "/run.err");
    EXPECT_NE(err.find("gmc: cannot write frame"), std::string::npos) << err;
    EXPECT_NE(err.find("of output sequence 'out'"), std::string::npos) << err;
    cli::RemoveTree(dir);
}

}  // namespace
