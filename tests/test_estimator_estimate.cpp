// Estimation of whole frame pairs: the first pair, every later pair with its
// acceptance test and parameter history, and recovery of known motion.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "CaseNames.h"
#include "estimator_test_util.h"

using lumen::COMP_Y;
using lumen::YUV420;
using lumen::YUVImage;

namespace {

// The parameters are ordered shift, x factor, y factor, first for x and then for y, so the
// identity is 0 1 0 0 0 1.
const char kIdentityLine[] =
    "| Final parameter (a[0] a[1] a[2] a[3] a[4] a[5] ): 0.000000 1.000000 0.000000 0.000000 0.000000 "
    "1.000000 \n";
const char kFailed[] = "Estimation failed for this frame!\n";

// Must match the estimator's output byte for byte, including the space before the newline. Tests
// compare whole lines with it, so a change to the printed format has to be made here as well.
std::string FinalLine(const std::vector<double>& a) {
    char buf[256];
    std::snprintf(buf, sizeof buf, "| Final parameter (a[0] a[1] a[2] a[3] a[4] a[5] ): %f %f %f %f %f %f \n",
                  a[0], a[1], a[2], a[3], a[4], a[5]);
    return buf;
}

int Count(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
    return n;
}

// A sequence rendered from one texture: frame i shows it through G_i, and the
// pair (i-1, i) moves by truth[i], with G_i = G_{i-1} o truth[i].
class Sequence {
  public:
    // The texture is three frames wide and high, and G_0 shifts by (w, h), so frame 0 shows the
    // middle third. That leaves a full frame of texture on each side for the motions to move into.
    // truth_ gets an identity at index 0, which belongs to no pair, so that both vectors share the
    // index i.
    Sequence(int w, int h, unsigned seed) : w_(w), h_(h), tex_(esttest::MakeTexture(3 * w, 3 * h, seed, 2)) {
        g_.push_back(esttest::Affine{{static_cast<double>(w), 1, 0, static_cast<double>(h), 0, 1}});
        truth_.push_back(esttest::Identity());
    }
    // Both vectors grow together, which lets Frames() use g_ alone. Each call adds one frame and
    // one pair, and the motion is relative to the frame before it, not to frame 0.
    void Add(const esttest::Affine& motion) {
        truth_.push_back(motion);
        g_.push_back(esttest::Compose(g_.back(), motion));
    }
    // The index is not checked; it must lie in 0 to Frames() - 1.
    void Frame(int i, YUVImage& out) const { esttest::Render(tex_, g_[i], out); }
    const esttest::Affine& Truth(int i) const { return truth_[i]; }
    int Frames() const { return static_cast<int>(g_.size()); }
    const esttest::Texture& Tex() const { return tex_; }
    const esttest::Affine& G(int i) const { return g_[i]; }

  private:
    int w_, h_;
    esttest::Texture tex_;
    std::vector<esttest::Affine> g_;
    std::vector<esttest::Affine> truth_;
};

class EstimatorEstimate : public testing::Test {
  protected:
    // In 8x8 blocks the frame is 22 by 18, or 396 blocks. The expected counts below depend on
    // this.
    static const int W = 176, H = 144;
    lumen::VidsFile file;
    YUVImage cur{YUV420, W, H}, prev{YUV420, W, H};
    BinImage mask{W, H, 0, 255};
    void SetUp() override {
        // The file must describe the same geometry as the frames, or the estimator refuses to work
        // on them.
        esttest::Describe(file, W, H);
        mask.ClearRawData(0);
    }

    // After a rejected estimate the model is the restored earlier one, so models and errors then
    // describe that model and not the new estimate. The printed lines in out hold the estimate
    // itself.
    struct Run {
        std::vector<std::vector<double>> models;  // after each call
        std::vector<double> errors;               // corner error of each pair
        std::vector<int> counts;                  // block count after each call
        std::string out;
    };
    // EstimateFirst for (0, 1), Estimate for the rest; the driver's sequence.
    Run RunSequence(BinGlobalMotionEstimator& est, const Sequence& seq) {
        Run r;
        // err is set once, outside the loop, because each Estimate uses the count left by the
        // previous call as its reference. The mask is carried from call to call in the same way.
        int err = -777;
        testing::internal::CaptureStdout();
        for (int i = 1; i < seq.Frames(); i++) {
            seq.Frame(i, cur);
            seq.Frame(i - 1, prev);
            if (i == 1)
                est.EstimateFirst(cur, prev, mask, &err);
            else
                est.Estimate(cur, prev, mask, &err);
            r.models.push_back(est.GetModel().getParameterVector());
            // Reads the entry pushed just above, so the two lines cannot be swapped. Pair (i - 1,
            // i) is compared with truth i.
            r.errors.push_back(esttest::CornerError(r.models.back(), seq.Truth(i), W, H));
            r.counts.push_back(err);
        }
        r.out = testing::internal::GetCapturedStdout();
        return r;
    }
};

TEST_F(EstimatorEstimate, FreshEstimatorHoldsNothing) {
    BinGlobalMotionEstimator est(3, 0.1, 0.005, 0.1, file);
    // A new model has no parameters at all, not those of the identity. Later tests take an empty
    // vector as the sign that nothing was estimated.
    EXPECT_TRUE(est.GetModel().getParameterVector().empty());
    EXPECT_TRUE(est.ParameterHistory().empty());
}

TEST_F(EstimatorEstimate, FirstPairOfEqualFramesIsTheIdentity) {
    Sequence seq(W, H, 1);
    seq.Frame(0, cur);
    seq.Frame(0, prev);
    // The count on entry must not influence a first pair, nor may the mask, which starts
    // completely set. A new estimator for each value keeps the history at one entry.
    for (int entry : {-777, 0, 5000}) {
        BinGlobalMotionEstimator e(3, 0.1, 0.005, 0.1, file);
        mask.ClearRawData(255);
        int err = entry;
        testing::internal::CaptureStdout();
        e.EstimateFirst(cur, prev, mask, &err);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), kIdentityLine);
        EXPECT_EQ(e.GetModel().getParameterVector(), (std::vector<double>{0, 1, 0, 0, 0, 1}));
        ASSERT_EQ(e.ParameterHistory().size(), 1u);
        EXPECT_EQ(e.ParameterHistory().front(), e.GetModel().getParameterVector());
        // Only the warp edge differs: the last block column and row.
        EXPECT_EQ(err, W / 8 + H / 8 - 1) << entry;
    }
}

TEST_F(EstimatorEstimate, RepeatedFirstPairsKeepFiveEntries) {
    Sequence seq(W, H, 8);
    seq.Frame(0, cur);
    seq.Frame(0, prev);
    BinGlobalMotionEstimator est(3, 0.1, 0.005, 0.1, file);
    int err = 0;
    testing::internal::CaptureStdout();
    // A first pair adds to the history without clearing it: six calls would leave six entries if
    // the oldest were not dropped.
    for (int k = 0; k < 6; k++) est.EstimateFirst(cur, prev, mask, &err);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(est.ParameterHistory().size(), 5u);
}

// pre is the reference count, now the new count, and next the value that must be left for the
// following call.
struct AcceptCase {
    int pre, now;
    bool accepted;
    int next;
};

std::string Name(const AcceptCase& c) {
    // Test names may contain just letters, digits and underscores, while INT_MIN has a minus sign,
    // so the counts go through NumberName.
    return "pre_" + support::NumberName(c.pre) + "_now_" + support::NumberName(c.now);
}

// gtest finds this overload through the argument's namespace. Without it, a failure would show the
// struct as raw bytes.
void PrintTo(const AcceptCase& c, std::ostream* os) {
    *os << Name(c);
}

class EstimatorAcceptance : public testing::TestWithParam<AcceptCase> {};

TEST_P(EstimatorAcceptance, ThirtyFivePercentRule) {
    const AcceptCase c = GetParam();
    int err = -1;
    EXPECT_EQ(Access::AcceptBlockCount(c.pre, c.now, &err), c.accepted);
    EXPECT_EQ(err, c.next);
}

// A reference of 100 accepts 65 to 135, both ends included, and the new count becomes the next
// reference. Outside that range the next reference is 0.7 * pre + 0.3 * now, cut to an int: 136
// gives 70 + 40.8, so 110, and 64 gives 70 + 19.2, so 89. The INT_MIN and INT_MAX cases cover the
// ends of the range, where INT_MIN - 4000 would not fit an int.
INSTANTIATE_TEST_SUITE_P(Counts, EstimatorAcceptance,
                         testing::Values(AcceptCase{100, 135, true, 135}, AcceptCase{100, 136, false, 110},
                                         AcceptCase{100, 64, false, 89}, AcceptCase{100, 65, true, 65},
                                         AcceptCase{20, 27, true, 27}, AcceptCase{20, 28, false, 22},
                                         AcceptCase{0, 0, true, 0}, AcceptCase{0, 5, false, 1},
                                         AcceptCase{INT_MIN, 4000, true, 4000},
                                         AcceptCase{INT_MAX, 0, false, 1503238552}),
                         [](const testing::TestParamInfo<AcceptCase>& i) { return Name(i.param); });

TEST_F(EstimatorEstimate, RejectionRestoresMaskAndModel) {
    Sequence seq(W, H, 2);
    for (int i = 0; i < 3; i++) seq.Add(esttest::Affine{{1.5, 1, 0, -0.5, 0, 1}});
    BinGlobalMotionEstimator est(3, 0.1, 0.005, 0.1, file);
    int err = 0;
    seq.Frame(1, cur);
    seq.Frame(0, prev);
    testing::internal::CaptureStdout();
    est.EstimateFirst(cur, prev, mask, &err);
    testing::internal::GetCapturedStdout();
    const std::vector<double> first = est.GetModel().getParameterVector();
    const int firstCount = err;
    // The upper bound on err further down is 700 + firstCount, which no value from 700 up could
    // satisfy if this were 0.
    ASSERT_GT(firstCount, 0);
    // A copy with its own plane, taken before Estimate works on the mask.
    BinImage before(mask);

    // A reference count far above the new one rejects the estimate.
    err = 1000;
    seq.Frame(2, cur);
    seq.Frame(1, prev);
    testing::internal::CaptureStdout();
    // With a reference of 1000 the accepted range starts at 650, but the frame has just 396
    // blocks, so rejection does not depend on how good the estimate is.
    est.Estimate(cur, prev, mask, &err);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(Count(out, "| Final parameter"), 1);
    EXPECT_EQ(out.substr(out.size() - std::string(kFailed).size()), kFailed);
    EXPECT_EQ(out.find(kFailed), out.find('\n') + 1);  // right after the parameter line
    EXPECT_EQ(est.GetModel().getParameterVector(), first);
    // A rejected estimate is printed but not added to the history, which still holds just the
    // first pair.
    EXPECT_EQ(est.ParameterHistory().size(), 1u);
    std::vector<unsigned char> a(before.GetSize()), b(mask.GetSize());
    before.CopyRawDataTo(a.data(), before.GetSize());
    mask.CopyRawDataTo(b.data(), mask.GetSize());
    EXPECT_EQ(a, b);
    // 0.7 * 1000 + 0.3 * newErr, newErr being about the first pair's count.
    EXPECT_GE(err, 700);
    // Holds as long as the new count stays below about 3.3 times the first, since just 0.3 of it
    // is added.
    EXPECT_LT(err, 700 + firstCount);

    // The next call compares against the smoothed count and moves it again.
    const int smoothed = err;
    seq.Frame(3, cur);
    seq.Frame(2, prev);
    testing::internal::CaptureStdout();
    est.Estimate(cur, prev, mask, &err);
    // The reference is now at least 700, so the accepted range starts at 455 or more, still above
    // the 396 blocks. The second estimate is therefore rejected too.
    EXPECT_EQ(Count(testing::internal::GetCapturedStdout(), kFailed), 1);
    EXPECT_LT(err, smoothed);
    // The lower bound is what a new count of 0 would give: a reference of 710 could fall to 497 at
    // most.
    EXPECT_GE(err, static_cast<int>(0.7 * smoothed));
}

TEST_F(EstimatorEstimate, HistoryKeepsTheLastFiveAndPredictsOnceFull) {
    Sequence seq(W, H, 3);
    // Each pair gets its own shift, from (1.25, -0.5) to (2.75, -3.5), so a history entry in the
    // wrong place cannot pass for its neighbour.
    for (int i = 1; i < 8; i++) seq.Add(esttest::Affine{{1.0 + 0.25 * i, 1, 0, -0.5 * i, 0, 1}});
    BinGlobalMotionEstimator est(3, 0.1, 0.005, 0.1, file);
    const Run r = RunSequence(est, seq);
    // A rejection would add a line to the output and leave an entry out of the history, making
    // every index below wrong, so the test stops here.
    ASSERT_EQ(Count(r.out, kFailed), 0) << r.out;
    ASSERT_EQ(r.models.size(), 7u);
    // Seven calls: the history holds the results of calls 3..7, oldest first.
    ASSERT_EQ(est.ParameterHistory().size(), 5u);
    // models[0] belongs to the first call, so calls 3 to 7 are at indices 2 to 6.
    for (int k = 0; k < 5; k++) EXPECT_EQ(est.ParameterHistory()[k], r.models[2 + k]) << k;
    // Prediction from the fifth Estimate (pair (5, 6)) on: one line before
    // its parameter line, in each of the last two calls.
    std::istringstream lines(r.out);
    std::vector<std::string> all;
    // getline drops the newline, while the expected lines contain it, so it is put back.
    for (std::string line; std::getline(lines, line);) all.push_back(line + "\n");
    // Seven parameter lines plus two prediction lines.
    ASSERT_EQ(all.size(), 9u);
    for (int k = 0; k < 5; k++) EXPECT_EQ(all[k], FinalLine(r.models[k])) << k;
    // rfind with position 0 can match at the start alone, so this tests for a prefix without
    // searching the whole line.
    EXPECT_EQ(all[5].rfind("Initial Conditions: a[0] = ", 0), 0u);
    EXPECT_EQ(all[6], FinalLine(r.models[5]));
    EXPECT_EQ(all[7].rfind("Initial Conditions: a[0] = ", 0), 0u);
    EXPECT_EQ(all[8], FinalLine(r.models[6]));
    // The predicted start is the last motion on the quarter scale: 2.5 / 4 and
    // -3 / 4 round to 1 and -1.
    EXPECT_EQ(all[5], "Initial Conditions: a[0] = 1.000000, a[3] = -1.000000 \n");
}

// The estimates as printed, one per call, whether accepted or not.
std::vector<std::vector<double>> PrintedEstimates(const std::string& out) {
    // Gives the estimates in call order, including rejected ones that GetModel no longer returns.
    std::vector<std::vector<double>> all;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        std::vector<double> a(6);
        // Six conversions succeed just on a parameter line. Prediction and failure lines differ
        // from the format early on, yield fewer and are skipped.
        if (std::sscanf(line.c_str(),
                        "| Final parameter (a[0] a[1] a[2] a[3] a[4] a[5] ): %lf %lf %lf %lf %lf %lf", &a[0],
                        &a[1], &a[2], &a[3], &a[4], &a[5]) == 6)
            all.push_back(a);
    }
    return all;
}

// shake is the amplitude of a shift that changes from pair to pair, added to the constant one.
// allAccepted tells whether every pair must also pass the block-count test.
struct MotionCase {
    const char* name;
    double shiftX, shiftY, zoom, rot, shake;
    bool allAccepted;
};

void PrintTo(const MotionCase& c, std::ostream* os) {
    *os << c.name;
}

// WithParamInterface adds the parameter alone. TestWithParam would bring in a second testing::Test
// base beside the one from EstimatorEstimate.
class EstimatorRecovery : public EstimatorEstimate, public testing::WithParamInterface<MotionCase> {};

// Bound on the largest distance of a frame corner mapped by the estimate from
// the truth. Measured on these 176x144 sequences: at most 0.02 px for single
// motions, about 0.03 px mixed; rendering rounds samples to whole levels.
const double kCornerBound = 0.1;

TEST_P(EstimatorRecovery, FollowsKnownMotion) {
    const MotionCase c = GetParam();
    Sequence seq(W, H, 11);
    for (int i = 1; i < 9; i++) {
        // The jitter depends on i alone, so each run sees the same sequence, and it stays within
        // shake pixels on each axis. For 4.0, x and y each remain between -4 and 4.
        const double jx = c.shake * std::sin(1.7 * i), jy = c.shake * std::cos(2.3 * i);
        seq.Add(esttest::CentredMotion(W, H, c.shiftX + jx, c.shiftY + jy, c.zoom, c.rot));
    }
    BinGlobalMotionEstimator est(3, 0.1, 0.005, 0.1, file);
    const Run r = RunSequence(est, seq);
    const std::vector<std::vector<double>> printed = PrintedEstimates(r.out);
    // Each call has to print exactly one estimate. Otherwise printed[i] would not belong to pair i
    // + 1, and the loop below would compare it with the wrong truth.
    ASSERT_EQ(printed.size(), r.models.size());
    double worst = 0;
    for (size_t i = 0; i < printed.size(); i++)
        worst = std::max(worst, esttest::CornerError(printed[i], seq.Truth(static_cast<int>(i) + 1), W, H));
    // The stored models are checked just when no rejection is allowed, since a rejected pair
    // leaves the model of an earlier pair, whose motion may differ. The printed estimates are
    // checked in every case.
    if (c.allAccepted) {
        EXPECT_EQ(Count(r.out, kFailed), 0) << r.out;
        for (size_t i = 0; i < printed.size(); i++) EXPECT_LT(r.errors[i], kCornerBound) << i;
    }
    EXPECT_LT(worst, kCornerBound) << c.name;
    RecordProperty("largest_corner_error_px", std::to_string(worst));
}

// "mixed" shakes the shift across zero: the band of the warp that falls
// outside the previous frame moves between edges, its border blocks come and
// go, and some estimates fail the block-count test although they are right.
INSTANTIATE_TEST_SUITE_P(
    Motions, EstimatorRecovery,
    testing::Values(MotionCase{"still", 0, 0, 1, 0, 0, true}, MotionCase{"pan", 3.3, -1.7, 1, 0, 0, true},
                    MotionCase{"zoom", 0.5, 0.3, 1.02, 0, 0, true},
                    MotionCase{"rotate", 0, 0, 1, 0.01, 0, true}, MotionCase{"shake", 0, 0, 1, 0, 4.0, true},
                    MotionCase{"mixed", 2.0, 1.0, 0.99, -0.008, 1.5, false}),
    [](const testing::TestParamInfo<MotionCase>& info) { return std::string(info.param.name); });

TEST_F(EstimatorEstimate, MovingObjectIsMaskedAndTheCameraFollowed) {
    // The camera pans; a textured 48x48 object crosses the frame at its own
    // speed. The mask must hold it and the estimate follow the camera.
    Sequence seq(W, H, 4);
    for (int i = 1; i < 9; i++) seq.Add(esttest::Affine{{2.0, 1, 0, 1.0, 0, 1}});
    // The object is read from 4 to 51 in each direction, inside the 64x64 texture.
    const esttest::Texture obj = esttest::MakeTexture(64, 64, 99, 1);
    auto frame = [&](int i, YUVImage& out) {
        seq.Frame(i, out);
        // The left edge moves 6 pixels per frame, from 40 in frame 0 to 88 in frame 8, where the
        // object ends at 136. It thus stays inside the 176-pixel width, and the writes to the
        // plane need no clipping.
        const int ox = 40 + 6 * i, oy = 48;
        for (int y = 0; y < 48; y++)
            for (int x = 0; x < 48; x++)
                out.Y(ox + x, oy + y) = static_cast<unsigned char>(obj.At(x + 4, y + 4));
    };
    BinGlobalMotionEstimator est(3, 0.1, 0.005, 0.1, file);
    int err = 0;
    double worst = 0;
    int objectBlocksSeen = 0;
    testing::internal::CaptureStdout();
    for (int i = 1; i < seq.Frames(); i++) {
        frame(i, cur);
        frame(i - 1, prev);
        if (i == 1)
            est.EstimateFirst(cur, prev, mask, &err);
        else
            est.Estimate(cur, prev, mask, &err);
        // The model can be compared directly even after a rejection: the camera moves by the same
        // (2, 1) in every pair, so an earlier model is held to the same truth.
        worst =
            std::max(worst, esttest::CornerError(est.GetModel().getParameterVector(), seq.Truth(i), W, H));
        // Interior blocks inside the object's area in frame i.
        const int ox = 40 + 6 * i, oy = 48;
        int inside = 0;
        // The outer ring of blocks is left out, because the warp can set blocks there without any
        // moving object.
        for (int j = 1; j < H / 8 - 1; j++)
            for (int b = 1; b < W / 8 - 1; b++) {
                // The block is judged by the pixel at its centre. In frame 1 the object covers x
                // 46 to 93 and y 48 to 95, which holds the centres 52 to 92 on both axes: 6 by 6,
                // or 36 blocks.
                const int px = 8 * b + 4, py = 8 * j + 4;
                const bool inObject = px >= ox && px < ox + 48 && py >= oy && py < oy + 48;
                if (inObject && mask.GetPixel(px, py) == 255) inside++;
            }
        // 9 blocks are a quarter of those 36, so the mask has to hold a clear part of the object
        // but not its whole outline.
        if (inside >= 9) objectBlocksSeen++;
    }
    const std::string out = testing::internal::GetCapturedStdout();
    // Measured: 0.11 px, the object pulling at the first pair's fit.
    EXPECT_LT(worst, 0.25) << out;
    // Nine frames make eight pairs, and seven of them must show the object; one pair may miss it.
    EXPECT_GE(objectBlocksSeen, seq.Frames() - 2) << out;
    RecordProperty("largest_corner_error_px", std::to_string(worst));
}

TEST_F(EstimatorEstimate, EstimateWithoutFirstPairStartsAsTheFirst) {
    Sequence seq(W, H, 5);
    seq.Add(esttest::Affine{{1, 1, 0, 1, 0, 1}});
    seq.Frame(1, cur);
    seq.Frame(0, prev);
    BinGlobalMotionEstimator a(3, 0.1, 0.005, 0.1, file), b(3, 0.1, 0.005, 0.1, file);
    // Each call writes to its mask, so the second estimator needs its own copy to start from the
    // same state.
    BinImage maskB(mask);
    int errA = 0, errB = 0;
    testing::internal::CaptureStdout();
    a.EstimateFirst(cur, prev, mask, &errA);
    const std::string outA = testing::internal::GetCapturedStdout();
    testing::internal::CaptureStdout();
    // err enters as 0, a reference that would reject any positive count under the 35 percent rule.
    // Output without a failure line, identical to that of EstimateFirst, shows that the rule is
    // not applied while there is no earlier pair.
    b.Estimate(cur, prev, maskB, &errB);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), outA);
    EXPECT_EQ(errA, errB);
    EXPECT_EQ(a.GetModel().getParameterVector(), b.GetModel().getParameterVector());
    EXPECT_EQ(b.ParameterHistory().size(), 1u);
}

TEST_F(EstimatorEstimate, UnusableInputChangesNothing) {
    Sequence seq(W, H, 6);
    seq.Frame(0, cur);
    seq.Frame(0, prev);
    // The mask is one block narrower than the frames, other is one block lower, and the 7x7 frames
    // are too small to hold a single block.
    BinImage smallMask(W - 8, H, 0, 255);
    YUVImage tiny(YUV420, 7, 7), other(YUV420, W, H - 8);
    BinImage tinyMask(7, 7, 0, 255);
    BinGlobalMotionEstimator est(3, 0.1, 0.005, 0.1, file);
    // 42 is a marker: a refused call must leave the caller's count alone as well as the model, and
    // print nothing. One capture spans all the calls.
    int err = 42;
    testing::internal::CaptureStdout();
    est.EstimateFirst(cur, prev, smallMask, &err);
    est.EstimateFirst(cur, other, mask, &err);
    est.Estimate(cur, prev, smallMask, &err);
    lumen::VidsFile tinyFile;
    esttest::Describe(tinyFile, 7, 7);
    BinGlobalMotionEstimator tinyEst(3, 0.1, 0.005, 0.1, tinyFile);
    tinyEst.EstimateFirst(tiny, tiny, tinyMask, &err);
    // The file's geometry must match the frames too.
    lumen::VidsFile otherFile;
    esttest::Describe(otherFile, W, H - 8);
    BinGlobalMotionEstimator otherEst(3, 0.1, 0.005, 0.1, otherFile);
    otherEst.EstimateFirst(cur, prev, mask, &err);
    // 0 and -1 give no level at all. Nine levels mean eight halvings, which reduce 176x144 to
    // nothing.
    for (int levels : {0, -1, 9}) {
        BinGlobalMotionEstimator e(levels, 0.1, 0.005, 0.1, file);
        e.EstimateFirst(cur, prev, mask, &err);
        EXPECT_TRUE(e.GetModel().getParameterVector().empty());
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(err, 42);
    EXPECT_TRUE(est.GetModel().getParameterVector().empty());
    EXPECT_TRUE(tinyEst.GetModel().getParameterVector().empty());
    EXPECT_TRUE(otherEst.GetModel().getParameterVector().empty());
}

// Each side needs at least 8 pixels, and the coarsest level must keep at least one: 8 halved three
// times is 1, and a fourth halving gives 0. 16385 x 8 has few pixels, so its refusal comes from a
// limit on the side and not on the area. INT_MAX for both sides must be refused without an int
// product, which would overflow.
TEST(EstimatorFrameSize, Limits) {
    EXPECT_TRUE(BinGlobalMotionEstimator::FrameSizeUsable(8, 8, 3));
    EXPECT_TRUE(BinGlobalMotionEstimator::FrameSizeUsable(720, 576, 3));
    EXPECT_FALSE(BinGlobalMotionEstimator::FrameSizeUsable(7, 8, 3));
    EXPECT_FALSE(BinGlobalMotionEstimator::FrameSizeUsable(8, 7, 1));
    EXPECT_TRUE(BinGlobalMotionEstimator::FrameSizeUsable(8, 8, 4));   // 1x1 coarsest
    EXPECT_FALSE(BinGlobalMotionEstimator::FrameSizeUsable(8, 8, 5));  // 0x0 coarsest
    EXPECT_FALSE(BinGlobalMotionEstimator::FrameSizeUsable(720, 576, 0));
    EXPECT_TRUE(BinGlobalMotionEstimator::FrameSizeUsable(16384, 4096, 3));
    EXPECT_FALSE(BinGlobalMotionEstimator::FrameSizeUsable(16385, 8, 3));
    EXPECT_FALSE(BinGlobalMotionEstimator::FrameSizeUsable(16384, 4097, 3));
    EXPECT_FALSE(BinGlobalMotionEstimator::FrameSizeUsable(INT_MAX, INT_MAX, 3));
}

}  // namespace
