// The sequence generator: deterministic output, a ground truth that really
// maps each frame onto the one before, and a clear refusal of bad options.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CliSupport.h"
#include "GlobalMotionCompensator.h"
#include "SyntheticScene.h"
#include "VidsFile.h"
#include "YUVImage.h"

namespace {

class GmcSynth : public testing::Test {
  protected:
    std::string dir;
    void SetUp() override { dir = cli::ScratchDir("synth"); }
    void TearDown() override { cli::RemoveTree(dir); }
    int Synth(const std::string& args) { return cli::Run(dir, cli::Tool("gmc-synth") + " " + args).status; }
};

TEST_F(GmcSynth, SameSeedSameFilesOtherSeedOtherFrames) {
    ASSERT_EQ(Synth("--size 64x48 --frames 4 --motion shake --objects 2 --noise 2 --seed 8 a"), 0);
    ASSERT_EQ(Synth("--size 64x48 --frames 4 --motion shake --objects 2 --noise 2 --seed 8 b"), 0);
    ASSERT_EQ(Synth("--size 64x48 --frames 4 --motion shake --objects 2 --noise 2 --seed 9 c"), 0);
    EXPECT_EQ(cli::Slurp(dir + "/a.pic"), cli::Slurp(dir + "/b.pic"));
    EXPECT_EQ(cli::Slurp(dir + "/a_truth.csv"), cli::Slurp(dir + "/b_truth.csv"));
    EXPECT_NE(cli::Slurp(dir + "/a.pic"), cli::Slurp(dir + "/c.pic"));
}

// Warping frame k-1 with the recorded model of the pair (k-1, k) must give
// frame k up to rounding and interpolation error (measured: MAE 0.46 to 0.56);
// the inverse model, the convention's classic slip, leaves 5.5 to 21.
TEST_F(GmcSynth, TruthMapsEachFrameOntoThePreviousOne) {
    for (const char* motion :
         {"pan", "zoom --zoom 1.03", "rotate --angle 0.03", "shake", "panzoom --zoom 1.03"}) {
        ASSERT_EQ(Synth(std::string("--size 96x72 --frames 4 --seed 5 --motion ") + motion + " s"), 0);
        const std::vector<synth::Affine> truth = synth::ReadTruth(dir + "/s_truth.csv");
        ASSERT_EQ(truth.size(), 3u);
        lumen::VidsFile file;
        ASSERT_EQ(file.Open(dir + "/s", lumen::OPEN_OLD), lumen::RC_OK);
        lumen::YUVImage previous(file), current(file), warped(file);
        for (int k = 1; k < 4; ++k) {
            ASSERT_EQ(file.Read(previous, k - 1), lumen::RC_TRANSFERRED);
            ASSERT_EQ(file.Read(current, k), lumen::RC_TRANSFERRED);
            std::vector<double> a(truth[k - 1].begin(), truth[k - 1].end());
            MotionModel model(a);
            GlobalMotionCompensator compensator(model);
            const double mae = compensator.CompensateWithMAE(previous, current, warped, 100);
            EXPECT_LT(mae, 0.8) << motion << " pair " << k;
        }
        file.Close();
        cli::RemoveTree(dir);
        dir = cli::ScratchDir("synth");
    }
}

TEST_F(GmcSynth, RefusesBadOptionsWithUsage) {
    for (const char* args : {"", "--motion spin s", "--size 10 s", "--frames 0 s", "--objects 3 s",
                             "--format 421 s", "--bogus 1 s", "a b", "--size 16x15 --interlaced s"}) {
        const cli::Result r = cli::Run(dir, cli::Tool("gmc-synth") + " " + args);
        EXPECT_EQ(r.status, 2) << args;
        EXPECT_NE(r.err.find("usage: gmc-synth"), std::string::npos) << args;
    }
    EXPECT_TRUE(cli::Listing(dir).empty());
    const cli::Result help = cli::Run(dir, cli::Tool("gmc-synth") + " --help");
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("usage: gmc-synth", 0), 0u);
}

}  // namespace
