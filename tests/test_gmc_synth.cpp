// The sequence generator: deterministic output, a ground truth that really
// maps each frame onto the one before, and a clear refusal of bad options.
#include <gtest/gtest.h>

#include <cmath>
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
         {"pan", "zoom --zoom 1.03", "rotate --angle 0.03", "shake", "panzoom --zoom 1.03", "handheld"}) {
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

// Handheld: independent steps within the stated bounds (shift 10 px per
// axis, rotation 1 degree, zoom 2 %, shear 0.3 %), seeded, and of every size
// within them rather than one repeated step.
TEST_F(GmcSynth, HandheldStepsStayWithinTheirBoundsAndVary) {
    ASSERT_EQ(Synth("--size 96x72 --frames 40 --motion handheld --seed 4 a"), 0);
    ASSERT_EQ(Synth("--size 96x72 --frames 40 --motion handheld --seed 4 b"), 0);
    EXPECT_EQ(cli::Slurp(dir + "/a_truth.csv"), cli::Slurp(dir + "/b_truth.csv"));
    const std::vector<synth::Affine> truth = synth::ReadTruth(dir + "/a_truth.csv");
    ASSERT_EQ(truth.size(), 39u);
    const double cx = 47.5, cy = 35.5;
    double largestShift = 0, largestAngle = 0, largestZoom = 0;
    for (const synth::Affine& a : truth) {
        // The centre moves by the shift; the linear part is R Z (1 s; 0 1).
        double u, v;
        synth::Apply(a, cx, cy, &u, &v);
        const double shift = std::fmax(std::fabs(u - cx), std::fabs(v - cy));
        const double scale = std::hypot(a[1], a[4]);
        const double angle = std::atan2(a[4], a[1]);
        const double shear = (a[1] * a[2] + a[4] * a[5]) / (scale * scale);
        EXPECT_LE(shift, 10.0 + 1e-6);
        EXPECT_LE(std::fabs(angle), M_PI / 180 + 1e-9);
        EXPECT_LE(std::fabs(scale - 1), 0.02 + 1e-9);
        EXPECT_LE(std::fabs(shear), 0.003 + 1e-9);
        largestShift = std::fmax(largestShift, shift);
        largestAngle = std::fmax(largestAngle, std::fabs(angle));
        largestZoom = std::fmax(largestZoom, std::fabs(scale - 1));
    }
    EXPECT_GT(largestShift, 7.0);
    EXPECT_GT(largestAngle, 0.7 * M_PI / 180);
    EXPECT_GT(largestZoom, 0.014);
    EXPECT_NE(truth[0], truth[1]);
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
