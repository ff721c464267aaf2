#include "RobustEstimator.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "BilinearWarp.h"
#include "BinImage.h"

using lumen::COMP_Y;
using lumen::YUVImage;

namespace {

const int kMaxSteps = 20;
const int kBlock = 8;
// Reach of the exhaustive shift search, in pixels one level below the
// coarsest: eight times that on the frame of a three-level pyramid.
const int kWideReach = 12;
// A further search level must keep at least one 8 x 8 block of samples.
const int kMinSearchSide = 8;
// Pyramid level on which candidate models are compared (0 is the frame): the
// bilinear warp smooths sensor noise, which on the frame itself lowers the
// error of any sub-pixel model below the identity's on a still camera; two
// reductions take that bias well below the cost of a misalignment.
const int kComparisonLevel = 2;

const RobustEstimator::Model kIdentity = {0, 1, 0, 0, 0, 1};

bool Usable(YUVImage& current, YUVImage& previous, BinImage& mask, int levels) {
    const int w = current.Width(COMP_Y), h = current.Height(COMP_Y);
    return BinGlobalMotionEstimator::FrameSizeUsable(w, h, levels) && previous.Width(COMP_Y) == w &&
           previous.Height(COMP_Y) == h && mask.Width() == w && mask.Height() == h;
}

void CopyModel(const RobustEstimator::Model& from, double* to) {
    for (int i = 0; i < 6; ++i) to[i] = from[i];
}

// A luma plane read directly: the comparison and the survey visit every
// pixel under several models, so they skip the checked accessors.
struct Plane {
    const unsigned char* data;
    int width, height;
    explicit Plane(const YUVImage& image)
        : data(const_cast<YUVImage&>(image).GetArray(COMP_Y)),
          width(image.Width(COMP_Y)),
          height(image.Height(COMP_Y)) {}
    int At(int x, int y) const { return data[static_cast<size_t>(y) * width + x]; }
};

// The floor (x1, y1) of the position the model a gives pixel (x, y), when
// all four bilinear samples around it lie inside a width x height plane
// (false for NaN and far positions too, as in the estimator's warp).
inline bool SampleFloor(const RobustEstimator::Model& a, int x, int y, int width, int height, double* dispX,
                        double* dispY, int* x1, int* y1) {
    *dispX = (a[0] + a[1] * x) + a[2] * y;
    *dispY = (a[3] + a[4] * x) + a[5] * y;
    const double fx = std::floor(*dispX), fy = std::floor(*dispY);
    if (!(fx >= 0 && fx < width - 1 && fy >= 0 && fy < height - 1)) return false;
    *x1 = static_cast<int>(fx);
    *y1 = static_cast<int>(fy);
    return true;
}

// The estimator's bilinear sample (BilinearLuma) on a bare plane.
inline int Bilinear(const Plane& p, double dispX, double dispY, int x1, int y1) {
    return BilinearSample([&p](int x, int y) { return p.At(x, y); }, dispX, dispY, x1, y1);
}

// The whole shift within +-reach (both axes) of the least mean absolute
// difference between current(x, y) and previous(x + dx, y + dy) over their
// overlap, which must cover half of the frame. A mean, not a sum: a sum
// favours the small overlaps of large shifts.
void ExhaustiveShift(const YUVImage& current, const YUVImage& previous, int reach, int* dx, int* dy) {
    const Plane cur(current), prev(previous);
    const int W = cur.width, H = cur.height;
    double best = INFINITY;
    *dx = *dy = 0;
    for (int sy = -reach; sy <= reach; ++sy) {
        for (int sx = -reach; sx <= reach; ++sx) {
            const int x0 = std::max(0, -sx), x1 = std::min(W, W - sx);
            const int y0 = std::max(0, -sy), y1 = std::min(H, H - sy);
            const long long count = static_cast<long long>(x1 - x0) * (y1 - y0);
            if (x1 <= x0 || y1 <= y0 || 2 * count < static_cast<long long>(W) * H) continue;
            long long sum = 0;
            for (int y = y0; y < y1; ++y)
                for (int x = x0; x < x1; ++x) sum += std::abs(prev.At(x + sx, y + sy) - cur.At(x, y));
            const double mean = static_cast<double>(sum) / count;
            if (mean < best) {
                best = mean;
                *dx = sx;
                *dy = sy;
            }
        }
    }
}

// The model of a level l steps coarser: shifts scale, linear parts do not.
RobustEstimator::Model Coarser(RobustEstimator::Model a, int l) {
    a[0] = std::ldexp(a[0], -l);
    a[3] = std::ldexp(a[3], -l);
    return a;
}

}  // namespace

RobustEstimator::RobustEstimator(BinGlobalMotionEstimator& e) : RobustEstimator(e, Settings()) {}

RobustEstimator::RobustEstimator(BinGlobalMotionEstimator& e, const Settings& s)
    : estimator(e), settings(s), held(kIdentity) {}

double RobustEstimator::CornerDistance(const Model& a, const Model& b, int width, int height) {
    double worst = 0;
    const double xs[2] = {0.0, width - 1.0};
    const double ys[2] = {0.0, height - 1.0};
    for (double x : xs)
        for (double y : ys) {
            const double du = ((a[0] + a[1] * x) + a[2] * y) - ((b[0] + b[1] * x) + b[2] * y);
            const double dv = ((a[3] + a[4] * x) + a[5] * y) - ((b[3] + b[4] * x) + b[5] * y);
            worst = std::fmax(worst, std::hypot(du, dv));
        }
    return worst;
}

std::vector<double> RobustEstimator::CompareModels(YUVImage& current, YUVImage& previous,
                                                   const YUVImage* mask, const std::vector<Model>& models,
                                                   int clip) {
    const size_t n = models.size();
    std::vector<double> sums(n, 0.0);
    const int W = previous.Width(COMP_Y), H = previous.Height(COMP_Y);
    const bool sized = current.Width(COMP_Y) == W && current.Height(COMP_Y) == H &&
                       (mask == nullptr || (mask->Width(COMP_Y) == W && mask->Height(COMP_Y) == H));
    std::vector<int> samples(n);
    const Plane cur(current), prev(previous);
    const Plane marks(mask != nullptr ? *mask : current);
    // At most 2^26 pixels: the count fits an int, and the sums (terms of at
    // most 255) stay exact in a double.
    int count = 0;
    for (int y = 0; sized && y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            bool counted = true;
            for (size_t m = 0; m < n && counted; ++m) {
                double dispX, dispY;
                int x1, y1;
                counted = SampleFloor(models[m], x, y, W, H, &dispX, &dispY, &x1, &y1) &&
                          (mask == nullptr || marks.At(x1, y1) == 0);
                if (counted) samples[m] = Bilinear(prev, dispX, dispY, x1, y1);
            }
            if (!counted) continue;
            ++count;
            const int target = cur.At(x, y);
            for (size_t m = 0; m < n; ++m) {
                const int d = std::abs(samples[m] - target);
                sums[m] += d < clip ? d : clip;
            }
        }
    }
    for (double& s : sums) s = count > 0 ? s / count : NAN;
    return sums;
}

void RobustEstimator::BuildPyramid(YUVImage& base, Pyramid* pyramid) {
    pyramid->reduced.clear();
    pyramid->levels.assign(1, &base);
    for (int l = 1; l < settings.levels; ++l) {
        YUVImage& finer = *pyramid->levels.back();
        pyramid->reduced.push_back(
            std::make_unique<YUVImage>(base.CFormat(), finer.Width(COMP_Y) / 2, finer.Height(COMP_Y) / 2));
        estimator.GaussFilter(finer, *pyramid->reduced.back());
        pyramid->levels.push_back(pyramid->reduced.back().get());
    }
}

bool RobustEstimator::StepSmall(const double* da) const {
    const double e1 = settings.shiftLimit, e2 = settings.linearLimit;
    return !(std::fabs(da[0]) > e1 || std::fabs(da[1]) > e2 || std::fabs(da[2]) > e2 ||
             std::fabs(da[3]) > e1 || std::fabs(da[4]) > e2 || std::fabs(da[5]) > e2);
}

int RobustEstimator::RefineLevel(YUVImage& current, YUVImage& previous, YUVImage& mask, Model* a) {
    double da[6];
    int steps = 0;
    do {
        estimator.MotionAadapt(current, previous, mask, a->data(), da);
        for (int i = 0; i < 6; ++i) (*a)[i] = da[i] + (*a)[i];
        ++steps;
    } while (steps < kMaxSteps && !StepSmall(da));
    return steps;
}

int RobustEstimator::RefineLevelOutliers(YUVImage& current, YUVImage& previous, int thresh, Model* a) {
    double da[6];
    int steps = 0;
    do {
        estimator.MotionAadapt(current, previous, thresh, a->data(), da);
        for (int i = 0; i < 6; ++i) (*a)[i] = da[i] + (*a)[i];
        ++steps;
    } while (steps < kMaxSteps && !StepSmall(da));
    return steps;
}

RobustEstimator::ResidualSurvey RobustEstimator::SurveyResiduals(YUVImage& current, YUVImage& previous,
                                                                 const YUVImage& mask, const Model& a) const {
    const int W = previous.Width(COMP_Y), H = previous.Height(COMP_Y);
    if (current.Width(COMP_Y) != W || current.Height(COMP_Y) != H || mask.Width(COMP_Y) != W ||
        mask.Height(COMP_Y) != H)
        return ResidualSurvey();
    const int bw = W / kBlock, bh = H / kBlock;
    std::vector<long long> blockSum(static_cast<size_t>(bw) * bh, 0);
    std::vector<int> blockCount(blockSum.size(), 0);
    long long histogram[256] = {};
    long long valid = 0;
    const Plane cur(current), prev(previous), marks(mask);
    // Every second pixel of every second row: a quarter of the work, still
    // sixteen samples in each block.
    for (int y = 0; y < H; y += 2) {
        for (int x = 0; x < W; x += 2) {
            double dispX, dispY;
            int x1, y1;
            if (!SampleFloor(a, x, y, W, H, &dispX, &dispY, &x1, &y1)) continue;
            const int d = std::abs(Bilinear(prev, dispX, dispY, x1, y1) - cur.At(x, y));
            histogram[d]++;
            ++valid;
            const int bx = x / kBlock, by = y / kBlock;
            if (bx < bw && by < bh && marks.At(x1, y1) == 0) {
                blockSum[static_cast<size_t>(by) * bw + bx] += d;
                blockCount[static_cast<size_t>(by) * bw + bx]++;
            }
        }
    }
    ResidualSurvey survey;
    // The residual of rank valid * (1 - share) among the sorted residuals.
    long long rank = static_cast<long long>(valid * (1.0 - settings.outlierShare));
    rank = std::max(0LL, std::min(valid - 1, rank));
    long long below = 0;
    for (int v = 0; v < 256; ++v) {
        below += histogram[v];
        if (below > rank) {
            survey.threshold = v;
            break;
        }
    }
    // Blocks with at least half of their samples outside the mask.
    std::vector<double> means;
    for (size_t b = 0; b < blockSum.size(); ++b)
        if (8 * blockCount[b] >= kBlock * kBlock)
            means.push_back(static_cast<double>(blockSum[b]) / blockCount[b]);
    if (means.empty()) return survey;
    std::vector<double> sorted = means;
    std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
    const double limit =
        settings.outlierBlockFactor * sorted[sorted.size() / 2] + settings.outlierBlockOffset;
    for (double m : means)
        if (m > limit) survey.outlierBlocks++;
    return survey;
}

bool RobustEstimator::WideShift(YUVImage& current, YUVImage& previous, double* dx, double* dy) {
    const int w = current.Width(COMP_Y) / 2, h = current.Height(COMP_Y) / 2;
    if (w < kMinSearchSide || h < kMinSearchSide) return false;
    YUVImage coarserC(current.CFormat(), w, h), coarserP(previous.CFormat(), w, h);
    estimator.GaussFilter(current, coarserC);
    estimator.GaussFilter(previous, coarserP);
    int wideX = 0, wideY = 0;
    ExhaustiveShift(coarserC, coarserP, kWideReach, &wideX, &wideY);
    *dx = 2 * wideX;
    *dy = 2 * wideY;
    return true;
}

RobustEstimator::Pick RobustEstimator::Decide(const Evidence& e, const Settings& s) {
    // A still camera: sensor noise pulls the estimate a little off the
    // identity, which explains the pair as well.
    if (e.estimateToIdentity <= s.stillTolerance &&
        !(e.identityError > e.estimateError * (1 + s.stillMargin)))
        return Pick::Identity;
    // Another model replaces the estimate only when it lies clearly apart
    // from it and explains the pair clearly better; NaN errors (not measured,
    // or no pixel counted) never replace it.
    Pick pick = Pick::Estimate;
    double best = e.estimateError * (1 - s.replaceMargin);
    if (e.estimateToHeld > s.replaceDistance && e.heldError < best) {
        pick = Pick::Held;
        best = e.heldError;
    }
    if (e.estimateToIdentity > s.replaceDistance && e.identityError < best) pick = Pick::Identity;
    return pick;
}

PairReason RobustEstimator::Choose(Pyramid& curr, Pyramid& prev, Pyramid* marks, const Model& estimate,
                                   bool fromSearch, Model* applied) {
    // Each distinct model once: the held model may be the identity.
    std::vector<Model> models = {estimate};
    if (held != estimate) models.push_back(held);
    if (kIdentity != estimate && kIdentity != held) models.push_back(kIdentity);
    const int l = std::min(kComparisonLevel, curr.size() - 1);
    std::vector<Model> scaled;
    for (const Model& m : models) scaled.push_back(Coarser(m, l));
    const std::vector<double> errors = CompareModels(
        curr[l], prev[l], marks != nullptr ? &(*marks)[l] : nullptr, scaled, settings.errorClip);
    auto errorOf = [&](const Model& m) {
        for (size_t i = 0; i < models.size(); ++i)
            if (models[i] == m) return errors[i];
        return static_cast<double>(NAN);
    };
    const int W = curr[0].Width(COMP_Y), H = curr[0].Height(COMP_Y);
    Evidence evidence;
    evidence.estimateError = errors[0];
    evidence.identityError = errorOf(kIdentity);
    // A held identity counts as the identity.
    evidence.heldError = held == kIdentity ? NAN : errorOf(held);
    evidence.estimateToHeld = CornerDistance(estimate, held, W, H);
    evidence.estimateToIdentity = CornerDistance(estimate, kIdentity, W, H);
    switch (Decide(evidence, settings)) {
        case Pick::Held:
            *applied = held;
            return PairReason::kHeld;
        case Pick::Identity:
            *applied = kIdentity;
            return PairReason::kIdentity;
        case Pick::Estimate:
            break;
    }
    *applied = estimate;
    return fromSearch ? PairReason::kWideSearch : PairReason::kEstimate;
}

bool RobustEstimator::FirstPair(YUVImage& current, YUVImage& previous, BinImage& mask, PairResult* r) {
    int blocks = 0;
    estimator.EstimateFirst(current, previous, mask, &blocks);
    const BinGlobalMotionEstimator::PairOutcome& outcome = estimator.LastOutcome();
    if (!outcome.valid) return false;
    Model estimate;
    for (int i = 0; i < 6; ++i) estimate[i] = outcome.estimate[i];
    // Nothing is carried into the first pair: every pixel counts.
    Pyramid curr, prev;
    BuildPyramid(current, &curr);
    BuildPyramid(previous, &prev);
    Model applied;
    r->reason = Choose(curr, prev, nullptr, estimate, false, &applied);
    if (applied != estimate) {
        double a[6];
        CopyModel(applied, a);
        estimator.Binary(current, previous, a, mask, &blocks);
    }
    CopyModel(estimate, r->estimate);
    CopyModel(applied, r->applied);
    r->accepted = applied == estimate;
    r->blocks = blocks;
    r->iterations = outcome.iterations;
    held = applied;
    started = true;
    return true;
}

bool RobustEstimator::EstimatePair(YUVImage& current, YUVImage& previous, BinImage& mask, PairResult* r) {
    if (!Usable(current, previous, mask, settings.levels)) return false;
    if (!started) return FirstPair(current, previous, mask, r);

    Pyramid curr, prev, marks;
    BuildPyramid(current, &curr);
    BuildPyramid(previous, &prev);
    YUVImage carried(current.CFormat(), mask.Width(), mask.Height());
    mask.CopyRawDataTo(carried.GetArray(COMP_Y), mask.GetSize());
    BuildPyramid(carried, &marks);

    // The start predicted by the pair before, in coarsest-level pixels.
    const int coarse = settings.levels - 1;
    Model a = Coarser(held, coarse);
    double searchX = 0, searchY = 0;
    estimator.InitialEstimate(curr[coarse], prev[coarse], &searchX, &searchY);

    std::vector<int> iterations;
    bool fromSearch = false;
    if (std::fabs(a[0] - searchX) > 1.0 || std::fabs(a[3] - searchY) > 1.0) {
        // Prediction and search disagree (a sudden jump). The three-step
        // search can stop in a false minimum or at the edge of its reach, so
        // an exhaustive search one level coarser adds a third start; all are
        // refined on the coarsest level and the best goes on.
        std::vector<Model> starts = {a, a};
        starts[1][0] = searchX;
        starts[1][3] = searchY;
        double wideX = 0, wideY = 0;
        if (WideShift(curr[coarse], prev[coarse], &wideX, &wideY) &&
            (std::fabs(wideX - searchX) > 1.0 || std::fabs(wideY - searchY) > 1.0)) {
            starts.push_back(a);
            starts.back()[0] = wideX;
            starts.back()[3] = wideY;
        }
        std::vector<int> steps;
        for (Model& start : starts)
            steps.push_back(RefineLevel(curr[coarse], prev[coarse], marks[coarse], &start));
        const std::vector<double> errors =
            CompareModels(curr[coarse], prev[coarse], &marks[coarse], starts, settings.errorClip);
        size_t best = 0;
        for (size_t i = 1; i < starts.size(); ++i)
            if (errors[i] < errors[best]) best = i;
        fromSearch = best > 0;
        a = starts[best];
        iterations.push_back(steps[best]);
    } else {
        iterations.push_back(RefineLevel(curr[coarse], prev[coarse], marks[coarse], &a));
    }
    // Blocks the mask misses that do not fit the start on the frame show
    // moving parts: the frame's own fit then leaves out the pixels of the
    // largest residuals. Else the fit over every unmasked pixel is the more
    // precise one.
    for (int l = coarse - 1; l >= 0; --l) {
        a[0] = 2 * a[0];
        a[3] = 2 * a[3];
        const ResidualSurvey survey =
            l == 0 ? SurveyResiduals(curr[0], prev[0], marks[0], a) : ResidualSurvey();
        if (survey.outlierBlocks > 0)
            iterations.push_back(RefineLevelOutliers(curr[0], prev[0], survey.threshold, &a));
        else
            iterations.push_back(RefineLevel(curr[l], prev[l], marks[l], &a));
    }

    Model applied;
    r->reason = Choose(curr, prev, &marks, a, fromSearch, &applied);
    double applyNow[6];
    CopyModel(applied, applyNow);
    int blocks = 0;
    estimator.Binary(current, previous, applyNow, mask, &blocks);

    CopyModel(a, r->estimate);
    CopyModel(applied, r->applied);
    r->accepted = applied == a;
    r->blocks = blocks;
    r->iterations = iterations;
    held = applied;
    if (console != nullptr) {
        std::fprintf(console, "| Final parameter (a[0] a[1] a[2] a[3] a[4] a[5] ): %f %f %f %f %f %f \n",
                     a[0], a[1], a[2], a[3], a[4], a[5]);
        std::fprintf(console, "Applied (%s): %f %f %f %f %f %f \n", PairReasonName(r->reason), applied[0],
                     applied[1], applied[2], applied[3], applied[4], applied[5]);
    }
    return true;
}
