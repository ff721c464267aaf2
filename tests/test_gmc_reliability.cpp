// What a run leaves behind when it cannot finish: refused before anything
// is created, or rolled back after a failure or a signal, the user's
// previous output pair (with the older backup beside it) and log are as they
// were and nothing new is left; inputs the frame loop could not process are
// refused, those it can are processed from real samples only.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "CliSupport.h"
#include "VidsFile.h"
#include "YUVImage.h"

namespace {

std::string Descriptor(int w, int h, long long t, const std::string& type = "OCTET",
                       const std::string& lumaMatrix = "1,0,1,0,0,1", const std::string& chromaMatrix = "",
                       bool secondChromaNamed = true) {
    const bool chroma = !chromaMatrix.empty();
    const std::string m = chroma ? chromaMatrix : "1,0,1,0,0,1";
    std::string d = "01 NOM DU FICHIER = in\n02\n03 VERSION (format du Fichier) = 300\n";
    d += "04 DIMENSIONS : HORIZONTALE =   " + std::to_string(w) + ", VERTICALE =   " + std::to_string(h) +
         ", TEMPORELLE =   " + std::to_string(t) + "\n";
    d += "05 COMPOSANTE_0: NOM = Y, MATRICE_ECH = (" + lumaMatrix + "), DECALAGE = (0,0,0)\n";
    d += "06 COMPOSANTE_1: NOM = " + std::string(chroma ? "C1" : "") + ", MATRICE_ECH = (" + m +
         "), DECALAGE = (0,0,0)\n";
    d += "07 COMPOSANTE_2: NOM = " + std::string(chroma && secondChromaNamed ? "C2" : "") +
         ", MATRICE_ECH = (" + m + "), DECALAGE = (0,0,0)\n";
    d += "08 FREQUENCES ECHANT.: HORIZ =  512.0000, VERT =  256.0000, TEMP =   25.0000\n";
    d += "09 TYPE DE DONNEES = " + type + "\n10 DONNEES_SIGNEES:  COMP_1 = N,  COMP_2 = N,  COMP_3 = N\n";
    d +=
        "11 FACTEUR D'ECHELLE = 1\n12 NOMBRE DE VARIABLES USAGER =    0\n*\n" + std::string(80, '*') + "\n\n";
    return d;
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

// Bytes that look like samples: a seeded sequence, no long runs.
std::string Noise(std::size_t n, uint32_t seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) {
        seed = seed * 1664525u + 1013904223u;
        s[i] = static_cast<char>(seed >> 24);
    }
    return s;
}

void Synth(const std::string& dir, const std::string& args, const std::string& name) {
    const cli::Result r = cli::Run(dir, cli::Tool("gmc-synth") + " " + args + " " + name);
    ASSERT_EQ(r.status, 0) << r.err;
}

// The user's state before the run: a previous output pair, the older backup
// it replaced, and a previous log.
void UserState(const std::string& dir) {
    Synth(dir, "--size 16x16 --frames 2 --seed 10", "out");
    WriteFile(dir + "/out.des~", "older backup of the descriptor\n");
    WriteFile(dir + "/out.pic~", "older backup of the pictures\n");
    WriteFile(dir + "/mae_Bin.txt", "previous log\n");
}

uint64_t Fnv1a(const std::string& s) {
    uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ULL;
    return h;
}

// Every file of the folder but the input pair and the script's own files,
// by content (large files by size only).
std::map<std::string, std::string> Snapshot(const std::string& dir) {
    std::map<std::string, std::string> files;
    for (const std::string& name : cli::Listing(dir)) {
        if (name.rfind("in.", 0) == 0 || name.rfind("in_", 0) == 0 || name.rfind("run.", 0) == 0 ||
            name.rfind("second.", 0) == 0)
            continue;
        struct stat st;
        lstat((dir + "/" + name).c_str(), &st);
        if (S_ISLNK(st.st_mode) || st.st_size > (64 << 20)) {
            files[name] = "size " + std::to_string(st.st_size);
            continue;
        }
        files[name] = std::to_string(Fnv1a(cli::Slurp(dir + "/" + name)));
    }
    return files;
}

// A script that starts gmc on in/out with job control (so that SIGINT
// reaches it), stops it once it has printed the line `until`, runs `action`
// (gmc's process id in $pid), lets it go on and keeps run.out, run.err and
// run.status (gmc appends to run.err, so that `action` may add to it).
std::string WhileStopped(const std::string& until, const std::string& action) {
    return "set -m; mkfifo run.pipe; " + cli::Gmc() +
           " in out >run.pipe 2>>run.err & pid=$!; exec 3<run.pipe; "
           "while IFS= read -r line <&3; do case \"$line\" in \"" +
           until + "\"*) break;; esac; done; kill -STOP $pid; " + action +
           "; kill -CONT $pid; cat <&3 > run.out; wait $pid; echo $? > run.status";
}

enum class After {
    kUntouched,  // the user's files as they were, nothing new
    kProcessed,  // exit 0: a new pair of real samples, the previous one as backup
};

struct ReliabilityCase {
    const char* label;
    std::function<void(const std::string&)> setup;  // the input in/in.des + in.pic
    std::string script;                             // run in the folder; "" runs `gmc in out`
    int status;
    const char* message;  // expected on standard error ("" for none)
    After after;
    int maxSample;  // kProcessed: no output sample above it (bit-packed inputs)
};

void PrintTo(const ReliabilityCase& c, std::ostream* os) {
    *os << c.label;
}

class GmcReliability : public testing::TestWithParam<ReliabilityCase> {};

TEST_P(GmcReliability, LeavesTheUsersFilesWholeOrProcessed) {
    const ReliabilityCase& c = GetParam();
    const std::string dir = cli::ScratchDir(std::string("rel-") + c.label);
    ASSERT_FALSE(dir.empty());
    c.setup(dir);
    UserState(dir);
    const std::map<std::string, std::string> before = Snapshot(dir);
    ASSERT_EQ(before.size(), 6u) << "the pair, its older backup, its truth file and the log";
    const std::string previousDes = cli::Slurp(dir + "/out.des");
    cli::Result r;
    if (c.script.empty()) {
        r = cli::Run(dir, "ulimit -t 60; " + cli::Gmc() + " in out");
    } else {
        cli::Run(dir, "ulimit -t 60; bash -c " + cli::Quote(c.script));
        r.status = std::atoi(cli::Slurp(dir + "/run.status").c_str());
        r.err = cli::Slurp(dir + "/run.err");
    }
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << "stderr was: " << r.err;
    if (c.after == After::kUntouched) {
        EXPECT_EQ(Snapshot(dir), before) << "the user's files must be as they were, with nothing new";
    } else {
        EXPECT_EQ(cli::Slurp(dir + "/out.des~"), previousDes) << "the previous pair is the backup";
        EXPECT_FALSE(cli::Exists(dir + "/out.gmc-lock"));
        lumen::VidsFile in, out;
        ASSERT_EQ(in.Open(dir + "/in", lumen::OPEN_OLD), lumen::RC_OK);
        ASSERT_EQ(out.Open(dir + "/out", lumen::OPEN_OLD), lumen::RC_OK);
        EXPECT_EQ(out.NumberOfImages(), in.NumberOfImages());
        lumen::YUVImage frame(out);
        for (int k = 0; k < out.NumberOfImages(); ++k) {
            ASSERT_EQ(out.Read(frame, k), lumen::RC_TRANSFERRED);
            const unsigned char* y = frame.GetArray(lumen::COMP_Y);
            int largest = 0;
            for (int i = 0; i < frame.Width(lumen::COMP_Y) * frame.Height(lumen::COMP_Y); ++i)
                largest = std::max(largest, static_cast<int>(y[i]));
            EXPECT_LE(largest, c.maxSample) << "frame " << k;
        }
    }
    cli::RemoveTree(dir);
}

std::function<void(const std::string&)> Input(std::string des, std::string pic) {
    return [des, pic](const std::string& dir) {
        WriteFile(dir + "/in.des", des);
        WriteFile(dir + "/in.pic", pic);
    };
}

std::function<void(const std::string&)> LongInput() {
    return
        [](const std::string& dir) { Synth(dir, "--size 176x144 --frames 200 --motion pan --seed 2", "in"); };
}

// 16 x 16 frames of bit-packed samples: at most 128 bytes each, in blocks of
// 512.
std::function<void(const std::string&)> PackedInput(const char* type) {
    return Input(Descriptor(16, 16, 4, type), Noise(4 * 512, 5));
}

// 2^31 - 1 frames of 8 x 8 in a sparse picture file of 1 TiB.
void SparseTebibyteInput(const std::string& dir) {
    WriteFile(dir + "/in.des", Descriptor(8, 8, 2147483647LL));
    const int fd = open((dir + "/in.pic").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ftruncate(fd, 2147483647LL * 512), 0);
    close(fd);
}

// gmc run by a script that keeps its status and standard error.
std::string Script(const std::string& before, const std::string& arguments, const std::string& after = "") {
    return before + cli::Gmc() + " " + arguments + " 2> run.err; echo $? > run.status; " + after;
}

const std::string kRun = "";
const std::string kStopAt = "processing frame: 3";

const ReliabilityCase kCases[] = {
    {"one_bit_samples", PackedInput("1_BIT"), kRun, 0, "", After::kProcessed, 1},
    {"two_bit_samples", PackedInput("2_BITS"), kRun, 0, "", After::kProcessed, 3},
    {"four_bit_samples", PackedInput("4_BITS"), kRun, 0, "", After::kProcessed, 15},
    {"half_resolution_luma", Input(Descriptor(32, 32, 3, "OCTET", "2,0,2,0,0,1"), Noise(3 * 512, 6)), kRun, 1,
     "luma lattice (2,0,2,0,0,1)", After::kUntouched, 0},
    {"two_images_per_field", Input(Descriptor(16, 16, 6, "OCTET", "1,0,1,0,0,2"), Noise(3 * 512, 7)), kRun, 1,
     "holds 3 field(s) for 6 images", After::kUntouched, 0},
    {"missing_chroma_component",
     Input(Descriptor(16, 16, 2, "OCTET", "1,0,1,0,0,1", "2,0,2,0,0,1", false), Noise(2 * 1024, 8)), kRun, 1,
     "component 2 has no name", After::kUntouched, 0},
    {"input_truncated_while_running", LongInput(), WhileStopped(kStopAt, ": > in.pic"), 1,
     "gmc: cannot read frames", After::kUntouched, 0},
    {"interrupted", LongInput(), WhileStopped(kStopAt, "kill -INT $pid"), 130,
     "gmc: stopped by SIGINT; outputs rolled back\n", After::kUntouched, 0},
    {"terminated", LongInput(), WhileStopped(kStopAt, "kill -TERM $pid"), 143,
     "gmc: stopped by SIGTERM; outputs rolled back\n", After::kUntouched, 0},
    {"hung_up", LongInput(), WhileStopped(kStopAt, "kill -HUP $pid"), 129,
     "gmc: stopped by SIGHUP; outputs rolled back\n", After::kUntouched, 0},
    // The second run, started while the first is stopped, names the output
    // in use and touches nothing; the first is then stopped too.
    {"second_writer_refused", LongInput(),
     WhileStopped(kStopAt, cli::Gmc() +
                               " in out > second.out 2> second.err; echo \"second status $?\" >> run.err; "
                               "cat second.err >> run.err; kill -TERM $pid"),
     143, "second status 1\ngmc: output sequence 'out' is in use by another run\n", After::kUntouched, 0},
    {"output_name_without_file_name", Input(Descriptor(16, 16, 2), Noise(1024, 9)), Script("", "in ./.pic"),
     1, "output name './.pic' has no file name in its last component", After::kUntouched, 0},
    {"log_is_a_symbolic_link", Input(Descriptor(16, 16, 2), Noise(1024, 9)),
     Script("mv mae_Bin.txt target.txt; ln -s target.txt mae_Bin.txt; ", "in out",
            "rm mae_Bin.txt; mv target.txt mae_Bin.txt"),
     1, "cannot create mae_Bin.txt: is a symbolic link", After::kUntouched, 0},
    // The comment is the text after the two closing lines: its first byte
    // is the blank line's newline.
    {"comment_one_byte_over_the_cap",
     Input(Descriptor(16, 16, 2) + std::string(8388607, 'c'), Noise(1024, 9)), kRun, 1,
     "Comment text longer than 8388607", After::kUntouched, 0},
    {"comment_at_the_cap", Input(Descriptor(16, 16, 2) + std::string(8388606, 'c'), Noise(1024, 9)), kRun, 0,
     "", After::kProcessed, 255},
    // The output would need 1 TiB too: more than the disk or the file size
    // limit allows.
    {"output_larger_than_the_disk", SparseTebibyteInput, Script("ulimit -f 500000000; ", "in out"), 1,
     "output sequence 'out'", After::kUntouched, 0},
};

INSTANTIATE_TEST_SUITE_P(Cases, GmcReliability, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<ReliabilityCase>& info) {
                             return std::string(info.param.label);
                         });

// A run killed outright (no rollback possible) leaves its unfinished pair and
// its journal; the values it computed are in the log. The next run on that
// output first puts the user's pair back, so that the only good copy becomes
// the backup, not the unfinished one.
TEST(GmcReliabilityAfterKill, NextRunRestoresThePreviousPairFirst) {
    const std::string dir = cli::ScratchDir("rel-kill");
    LongInput()(dir);
    UserState(dir);
    const std::string previousDes = cli::Slurp(dir + "/out.des");
    const std::string previousPic = cli::Slurp(dir + "/out.pic");
    cli::Run(dir, "bash -c " + cli::Quote(WhileStopped("processing frame: 3", "kill -KILL $pid")));
    EXPECT_EQ(cli::Slurp(dir + "/run.status"), "137\n");
    EXPECT_EQ(cli::Slurp(dir + "/out.des~"), previousDes);
    EXPECT_TRUE(cli::Exists(dir + "/out.gmc-lock"));
    const std::string log = cli::Slurp(dir + "/mae_Bin.txt");
    EXPECT_NE(log, "previous log\n");
    EXPECT_FALSE(log.empty()) << "every value is flushed as it is computed";

    // A refused run changes nothing yet; a run that goes on restores first.
    Synth(dir, "--size 32x32 --frames 3 --seed 4", "small");
    const cli::Result r = cli::Run(dir, cli::Gmc() + " small out");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("the previous pair is back"), std::string::npos) << r.err;
    EXPECT_EQ(cli::Slurp(dir + "/out.des~"), previousDes);
    EXPECT_EQ(cli::Slurp(dir + "/out.pic~"), previousPic);
    EXPECT_FALSE(cli::Exists(dir + "/out.gmc-lock"));
    EXPECT_FALSE(cli::Exists(dir + "/out.des~.gmc-keep"));
    cli::RemoveTree(dir);
}

}  // namespace
