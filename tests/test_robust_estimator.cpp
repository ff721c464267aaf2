// Robust mode: a still camera gets exactly the identity, a sudden jump is
// followed instead of rejected, every pair leaves the mask of the model it
// applied, and each choice gives its reason.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "BinGlobalMotionEstimator.h"
#include "BinImage.h"
#include "GlobalMotionCompensator.h"
#include "PairResult.h"
#include "RobustEstimator.h"
#include "SyntheticScene.h"
#include "VidsFile.h"
#include "YUVImage.h"
#include "estimator_test_util.h"

namespace {

const int kW = 160, kH = 128;

// Frames 0..n of the procedural scene, frame k seen through the camera C_k =
// C_{k-1} o steps[k-1]: steps[k-1] is the true model of the pair (k-1, k).
class RobustSequence {
  public:
    RobustSequence(const std::vector<synth::Affine>& steps, double noise, int objects, double contrast = 1.0)
        : scene(11, contrast), rng(5) {
        esttest::Describe(file, kW, kH);
        if (objects > 0) movers.push_back({30, 30, 2.5, 1.5, 40, 32, synth::Texture(77, 1.6)});
        std::vector<synth::Affine> cameras = {synth::Identity()};
        for (const synth::Affine& s : steps) cameras.push_back(synth::Compose(cameras.back(), s));
        for (size_t k = 0; k < cameras.size(); ++k) {
            frames.emplace_back(new lumen::YUVImage(lumen::YUV420, kW, kH));
            synth::RenderLuma(scene, movers, cameras[k], static_cast<int>(k), kW, kH, noise, &rng,
                              frames.back()->GetArray(lumen::COMP_Y));
        }
    }
    ~RobustSequence() {
        for (lumen::YUVImage* f : frames) delete f;
    }
    lumen::YUVImage& Frame(int k) { return *frames[k]; }
    int Pairs() const { return static_cast<int>(frames.size()) - 1; }

    lumen::VidsFile file;

  private:
    synth::Texture scene;
    std::vector<synth::MovingObject> movers;
    std::mt19937 rng;
    std::vector<lumen::YUVImage*> frames;
};

synth::Affine Shift(double dx, double dy) {
    return {dx, 1, 0, dy, 0, 1};
}

synth::Affine Applied(const PairResult& r) {
    return {r.applied[0], r.applied[1], r.applied[2], r.applied[3], r.applied[4], r.applied[5]};
}

bool SameMask(BinImage& a, BinImage& b) {
    for (int y = 0; y < a.Height(); ++y)
        for (int x = 0; x < a.Width(); ++x)
            if (a.GetPixel(x, y) != b.GetPixel(x, y)) return false;
    return true;
}

struct RobustCase {
    std::string name;
    std::vector<synth::Affine> steps;
    double noise;
    int objects;
    std::string lastReason;  // reason of the last pair ("followed": estimate or wide-search)
    double maxError;         // largest corner error of any applied model (0: exact)
    double contrast = 1.0;   // of the scene (the moving object keeps its own)
};

void PrintTo(const RobustCase& c, std::ostream* os) {
    *os << c.name;
}

class RobustPairs : public testing::TestWithParam<RobustCase> {};

// Runs the sequence in robust mode; every pair must apply a model close to
// the truth and leave the mask of exactly that model.
TEST_P(RobustPairs, AppliesTheTrueModelAndItsMask) {
    const RobustCase& c = GetParam();
    RobustSequence seq(c.steps, c.noise, c.objects, c.contrast);
    BinGlobalMotionEstimator estimator(3, 0.1, 0.005, 0.1, seq.file);
    estimator.SetConsole(nullptr);
    RobustEstimator robust(estimator);
    BinImage mask(kW, kH, 0, 255);
    mask.ClearRawData(0);
    PairResult r;
    for (int i = 1; i <= seq.Pairs(); ++i) {
        r = PairResult();
        ASSERT_TRUE(robust.EstimatePair(seq.Frame(i), seq.Frame(i - 1), mask, &r)) << "pair " << i;
        EXPECT_LE(synth::CornerDistance(Applied(r), c.steps[i - 1], kW, kH), c.maxError)
            << "pair " << i << " reason " << std::string(PairReasonName(r.reason));
        BinImage expected(kW, kH, 0, 255);
        int blocks = 0;
        estimator.Binary(seq.Frame(i), seq.Frame(i - 1), r.applied, expected, &blocks);
        EXPECT_TRUE(SameMask(mask, expected)) << "pair " << i;
        EXPECT_EQ(r.blocks, blocks) << "pair " << i;
        EXPECT_EQ(r.accepted, std::string(PairReasonName(r.reason)) == "estimate" ||
                                  std::string(PairReasonName(r.reason)) == "wide-search")
            << "pair " << i;
        for (int k = 0; k < 6; ++k) EXPECT_EQ(robust.Held()[k], r.applied[k]);
    }
    // "followed": the pair's own estimate, from whichever start.
    if (c.lastReason == "followed")
        EXPECT_TRUE(r.accepted) << std::string(PairReasonName(r.reason));
    else
        EXPECT_EQ(std::string(PairReasonName(r.reason)), c.lastReason);
}

const std::vector<synth::Affine> kStill = {synth::Identity(), synth::Identity(), synth::Identity()};
// Small steps, then a sudden jump: the prediction from the pair before is
// far off, the shift search finds the jump.
const std::vector<synth::Affine> kJump = {Shift(0.4, -0.3), Shift(0.3, 0.2), Shift(14.2, -11.4)};
// A jump beyond the reach of the three-step search on the coarsest level.
const std::vector<synth::Affine> kFarJump = {Shift(0.4, -0.3), Shift(-50.5, 41.3)};
const std::vector<synth::Affine> kHandheld = {{3.1, 1.004, -0.006, -2.2, 0.005, 0.998},
                                              {-4.0, 0.995, 0.004, 5.5, -0.003, 1.003}};

// Handheld steps over a flat scene with a textured moving object: the
// levels above the frame stop a pixel and more short.
const std::vector<synth::Affine> kFlatHandheld = {{3.1, 1.004, -0.006, -2.2, 0.005, 0.998},
                                                  {-4.0, 0.995, 0.004, 5.5, -0.003, 1.003},
                                                  {2.5, 1.003, 0.005, 1.5, -0.004, 0.997},
                                                  {-1.0, 0.996, -0.004, -3.0, 0.004, 1.004}};

const std::vector<synth::Affine> kSlowPan = {Shift(0.3, 0.1), Shift(0.3, 0.1), Shift(0.3, 0.1)};
const std::vector<synth::Affine> kSlowZoom = {{-0.32, 1.004, 0, -0.26, 0, 1.004},
                                              {-0.32, 1.004, 0, -0.26, 0, 1.004}};

// Noise pulls the estimate of a still pair ~0.3 px off the identity, which
// explains the pair better; the identity is applied exactly (error 0).
INSTANTIATE_TEST_SUITE_P(
    Motions, RobustPairs,
    testing::Values(RobustCase{"StillWithNoise", kStill, 2.0, 0, "identity", 0.0},
                    RobustCase{"StillWithObject", kStill, 2.0, 1, "identity", 0.0},
                    RobustCase{"SteadyPan", {Shift(1.5, 0.6), Shift(1.5, 0.6)}, 0.0, 0, "estimate", 0.05},
                    // Slow motion is no still camera: a third of a pixel, or
                    // a slow zoom, under noise, is followed, not dropped.
                    RobustCase{"SlowPanWithNoise", kSlowPan, 1.0, 0, "estimate", 0.1},
                    RobustCase{"SlowPanWithObject", kSlowPan, 1.0, 1, "estimate", 0.15},
                    RobustCase{"SlowZoomWithNoise", kSlowZoom, 1.0, 0, "estimate", 0.1},
                    RobustCase{"Jump", kJump, 0.0, 0, "followed", 0.05},
                    RobustCase{"JumpWithObject", kJump, 0.0, 1, "followed", 0.1},
                    RobustCase{"JumpBeyondTheSearch", kFarJump, 0.0, 0, "wide-search", 0.05},
                    // Steps the refinement from the prediction still follows.
                    RobustCase{"HandheldWithObject", kHandheld, 0.0, 1, "followed", 0.1},
                    // From there a few steps on the frames themselves ended
                    // 0.9 px off, where the fit on the smoothed frames, from
                    // either start, ends near the truth.
                    RobustCase{"FlatHandheldWithObject", kFlatHandheld, 2.0, 1, "followed", 0.5, 0.15}),
    [](const testing::TestParamInfo<RobustCase>& info) { return info.param.name; });

// A jump of a third of the frame on a texture of fine detail: the
// three-step search stops in a false minimum and no refinement pulls in
// from there or from the prediction; the exhaustive search one level
// coarser finds it.
TEST(RobustSearch, JumpBeyondTheSearchRangeOnFineTexture) {
    const esttest::Texture texture = esttest::MakeTexture(400, 360, 3, 3);
    const esttest::Affine origin{{120, 1, 0, 116, 0, 1}};
    const synth::Affine steps[2] = {Shift(0.4, -0.3), Shift(-50.5, 41.3)};
    lumen::VidsFile file;
    esttest::Describe(file, kW, kH);
    lumen::YUVImage f0(lumen::YUV420, kW, kH), f1(lumen::YUV420, kW, kH), f2(lumen::YUV420, kW, kH);
    esttest::Affine camera = origin;
    esttest::Render(texture, camera, f0);
    camera = esttest::Compose(camera, esttest::Affine{{steps[0][0], 1, 0, steps[0][3], 0, 1}});
    esttest::Render(texture, camera, f1);
    camera = esttest::Compose(camera, esttest::Affine{{steps[1][0], 1, 0, steps[1][3], 0, 1}});
    esttest::Render(texture, camera, f2);
    BinGlobalMotionEstimator estimator(3, 0.1, 0.005, 0.1, file);
    estimator.SetConsole(nullptr);
    RobustEstimator robust(estimator);
    BinImage mask(kW, kH, 0, 255);
    PairResult r;
    ASSERT_TRUE(robust.EstimatePair(f1, f0, mask, &r));
    ASSERT_TRUE(robust.EstimatePair(f2, f1, mask, &r));
    EXPECT_EQ(std::string(PairReasonName(r.reason)), "wide-search");
    EXPECT_LT(synth::CornerDistance(Applied(r), steps[1], kW, kH), 0.05);
}

// Still camera: the compensated MAE equals that of no compensation.
TEST(RobustStill, CompensatedErrorEqualsNoCompensation) {
    RobustSequence seq({synth::Identity(), synth::Identity()}, 3.0, 0);
    BinGlobalMotionEstimator estimator(3, 0.1, 0.005, 0.1, seq.file);
    estimator.SetConsole(nullptr);
    RobustEstimator robust(estimator);
    BinImage mask(kW, kH, 0, 255);
    lumen::YUVImage scratch(lumen::YUV420, kW, kH);
    for (int i = 1; i <= seq.Pairs(); ++i) {
        PairResult r;
        ASSERT_TRUE(robust.EstimatePair(seq.Frame(i), seq.Frame(i - 1), mask, &r));
        std::vector<double> applied(r.applied, r.applied + 6), identity = {0, 1, 0, 0, 0, 1};
        MotionModel appliedModel(applied), identityModel(identity);
        GlobalMotionCompensator withApplied(appliedModel), withIdentity(identityModel);
        EXPECT_EQ(withApplied.CompensateWithMAE(seq.Frame(i - 1), seq.Frame(i), scratch, 100),
                  withIdentity.CompensateWithMAE(seq.Frame(i - 1), seq.Frame(i), scratch, 100));
    }
}

// Frames of another size than the mask are declined without a change.
TEST(RobustInputs, MismatchedSizesChangeNothing) {
    RobustSequence seq({Shift(1, 1)}, 0.0, 0);
    BinGlobalMotionEstimator estimator(3, 0.1, 0.005, 0.1, seq.file);
    estimator.SetConsole(nullptr);
    RobustEstimator robust(estimator);
    BinImage small(kW / 2, kH, 0, 255);
    PairResult r;
    r.reason = PairReason::kFirst;  // no robust choice gives it
    EXPECT_FALSE(robust.EstimatePair(seq.Frame(1), seq.Frame(0), small, &r));
    EXPECT_EQ(r.reason, PairReason::kFirst);
    EXPECT_EQ(robust.Held(), (RobustEstimator::Model{0, 1, 0, 0, 0, 1}));
}

// The still-camera test on its own: pure noise moves no region, a third of
// a pixel moves every one, and an object moves only the regions it covers;
// flat parts (grey with noise only) are no regions that do not move.
struct ShareCase {
    std::string name;
    synth::Affine step;
    int objects;
    double low, high;       // bounds of the moving share
    bool flatLeft = false;  // the left half of both frames flat
};

// The left half of the luma plane made flat grey with noise of deviation 2.
void FlattenLeftHalf(lumen::YUVImage& f, std::mt19937& rng) {
    std::normal_distribution<double> noise(0.0, 2.0);
    unsigned char* y = f.GetArray(lumen::COMP_Y);
    for (int row = 0; row < kH; ++row)
        for (int x = 0; x < kW / 2; ++x)
            y[row * kW + x] = static_cast<unsigned char>(std::lround(120 + noise(rng)));
}

void PrintTo(const ShareCase& c, std::ostream* os) {
    *os << c.name;
}

class RobustMovingShare : public testing::TestWithParam<ShareCase> {};

TEST_P(RobustMovingShare, CountsTheRegionsThatMove) {
    const ShareCase& c = GetParam();
    RobustSequence seq({synth::Identity(), c.step}, 2.0, c.objects);
    if (c.flatLeft) {
        std::mt19937 rng(9);
        FlattenLeftHalf(seq.Frame(1), rng);
        FlattenLeftHalf(seq.Frame(2), rng);
    }
    const RobustEstimator::Settings s;
    const double share =
        RobustEstimator::MovingShare(seq.Frame(2), seq.Frame(1), nullptr, s.errorClip, s.regionScore);
    EXPECT_GE(share, c.low);
    EXPECT_LE(share, c.high);
}

INSTANTIATE_TEST_SUITE_P(Cases, RobustMovingShare,
                         testing::Values(ShareCase{"Still", synth::Identity(), 0, 0.0, 0.2},
                                         ShareCase{"StillWithObject", synth::Identity(), 1, 0.0, 0.4},
                                         ShareCase{"ThirdOfAPixel", Shift(0.3, 0.1), 0, 0.9, 1.0},
                                         ShareCase{"ThirdOfAPixelVertically", Shift(0, 0.3), 0, 0.6, 1.0},
                                         ShareCase{"StillHalfFlat", synth::Identity(), 0, 0.0, 0.2, true},
                                         ShareCase{"ThirdOfAPixelHalfFlat", Shift(0.3, 0.1), 0, 0.9, 1.0,
                                                   true}),
                         [](const testing::TestParamInfo<ShareCase>& info) { return info.param.name; });

// The decision rules on their own, one case per rule and its limit.
struct DecideCase {
    std::string name;
    RobustEstimator::Evidence evidence;
    RobustEstimator::Pick pick;
};

void PrintTo(const DecideCase& c, std::ostream* os) {
    *os << c.name;
}

class RobustDecide : public testing::TestWithParam<DecideCase> {};

TEST_P(RobustDecide, PicksByTheRules) {
    EXPECT_EQ(RobustEstimator::Decide(GetParam().evidence, RobustEstimator::Settings()), GetParam().pick);
}

using Pick = RobustEstimator::Pick;
// Errors of the estimate, the held model and the identity, the estimate's
// corner distances to the latter two, and the share of moving regions.
RobustEstimator::Evidence Ev(double est, double held, double id, double toHeld, double toIdentity,
                             double moving = 1.0) {
    RobustEstimator::Evidence e;
    e.estimateError = est;
    e.heldError = held;
    e.identityError = id;
    e.estimateToHeld = toHeld;
    e.estimateToIdentity = toIdentity;
    e.movingShare = moving;
    return e;
}

INSTANTIATE_TEST_SUITE_P(
    Rules, RobustDecide,
    testing::Values(DecideCase{"EstimateBest", Ev(1.0, 3.0, 5.0, 4, 6), Pick::Estimate},
                    DecideCase{"HeldClearlyBetter", Ev(3.0, 1.0, 5.0, 4, 6), Pick::Held},
                    // Within the margin the estimate stays.
                    DecideCase{"HeldBarelyBetter", Ev(1.0, 0.96, 5.0, 4, 6), Pick::Estimate},
                    // Too close to the estimate for the error to tell them apart.
                    DecideCase{"HeldNearTheEstimate", Ev(3.0, 1.0, 5.0, 0.05, 6), Pick::Estimate},
                    // No candidate explains the pair better than no motion.
                    DecideCase{"NothingBeatsTheIdentity", Ev(3.0, 2.0, 1.0, 4, 6), Pick::NoFit},
                    DecideCase{"HeldBetterButNotThanTheIdentity", Ev(3.0, 1.0, 0.9, 4, 6), Pick::NoFit},
                    DecideCase{"EqualToTheIdentity", Ev(1.0, NAN, 1.0, 0, 6), Pick::NoFit},
                    DecideCase{"StillEqualError", Ev(1.0, NAN, 1.0, 0, 0.4, 0.0), Pick::Identity},
                    // The smoothing of a sub-pixel warp lowers the estimate's
                    // error on a still camera: up to the still margin.
                    DecideCase{"StillEstimateSomewhatBetter", Ev(1.0, NAN, 1.2, 0, 0.4, 0.25),
                               Pick::Identity},
                    // Moving regions decide, not the size of the motion.
                    DecideCase{"SlowMotionBarelyBetter", Ev(1.0, NAN, 1.009, 0, 0.3, 0.5), Pick::Estimate},
                    DecideCase{"LargeMotionOfAStillTest", Ev(1.0, NAN, 1.0, 0, 3.0, 0.1), Pick::Identity},
                    // A jump beyond the reach of the gradients.
                    DecideCase{"JumpTheTestDoesNotSee", Ev(1.0, NAN, 2.0, 0, 20, 0.0), Pick::Estimate},
                    DecideCase{"NoPixelCounted", Ev(NAN, NAN, NAN, 4, 6), Pick::Estimate}),
    [](const testing::TestParamInfo<DecideCase>& info) { return info.param.name; });

}  // namespace
