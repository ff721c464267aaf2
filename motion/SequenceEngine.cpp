#include "SequenceEngine.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <ctime>
#include <deque>
#include <stdexcept>
#include <utility>

#include "HelperFunctions.h"
#include "Kernels.h"
#include "Warp.h"

using lumen::COMP_U;
using lumen::COMP_V;
using lumen::COMP_Y;
using lumen::YUVImage;

namespace {

const int kLevels = 3;
const double kShiftLimit = 0.1;
const double kLinearLimit = 0.005;
const double kOutlierShare = 0.1;

double Milliseconds(std::clock_t from, std::clock_t to) {
    return 1000.0 * static_cast<double>(to - from) / CLOCKS_PER_SEC;
}

// The compensated frame: luminance only, or with the chroma planes of the
// input frames (the file lattice's sizes, which odd frame sizes round up).
YUVImage CompensatedFrame(lumen::VidsFile& geometry, bool color) {
    if (color && geometry.CFormat() != lumen::YUV400) return YUVImage(geometry);
    return YUVImage(lumen::YUV400, geometry.Width(COMP_Y), geometry.Height(COMP_Y));
}

// The buffers of a pair's frames; the ring takes them oldest first.
std::vector<std::unique_ptr<YUVImage>> TwoFrames(lumen::VidsFile& geometry) {
    std::vector<std::unique_ptr<YUVImage>> frames;
    for (int k = 0; k < 2; ++k) frames.emplace_back(new YUVImage(geometry));
    return frames;
}

}  // namespace

SequenceEngine::SequenceEngine(lumen::VidsFile& geometry, bool withColor, bool withRobust)
    : frames(TwoFrames(geometry)),
      ring{frames[1].get(), frames[0].get()},
      current(ring.back()),
      previous(ring.front()),
      next(ring.front()),
      compensated(CompensatedFrame(geometry, withColor)),
      mask(geometry.Width(COMP_Y), geometry.Height(COMP_Y), 0, 255, lumen::VERBOSE_OFF),
      model(),
      estimator(kLevels, kShiftLimit, kLinearLimit, kOutlierShare, geometry),
      robust(withRobust ? new RobustEstimator(estimator) : nullptr),
      color(withColor && geometry.CFormat() != lumen::YUV400) {
    // The mask starts clear: the pixels right and below the last whole block
    // are never marked and enter the mask pyramid as they are.
    if (mask.GetArray(COMP_Y) != nullptr)
        std::memset(mask.GetArray(COMP_Y), 0,
                    static_cast<size_t>(mask.Width(COMP_Y)) * static_cast<size_t>(mask.Height(COMP_Y)));
    // The engine owns the frames and vouches for the warp's source itself,
    // and the mask step warps straight into the compensated frame: no frame
    // is copied or compared for the reuse.
    estimator.KeepWarpSource(false);
    estimator.SetWarpTarget(compensated.GetArray(COMP_Y), compensated.Width(COMP_Y),
                            compensated.Height(COMP_Y));
}

bool SequenceEngine::TakeCompensated(YUVImage& into) {
    if (!compensated.SwapPlanes(into)) return false;
    // The mask step's warp goes to the planes the engine holds now.
    estimator.SetWarpTarget(compensated.GetArray(COMP_Y), compensated.Width(COMP_Y),
                            compensated.Height(COMP_Y));
    return true;
}

bool SequenceEngine::KeepFrames(int extra) {
    if (framesPushed > 0) return keptFrames >= extra;
    const bool planes = frames[0]->GetArray(COMP_Y) != nullptr;
    std::vector<std::unique_ptr<YUVImage>> more;
    for (int k = keptFrames; k < extra; ++k) {
        more.emplace_back(new YUVImage(*frames[0]));
        // No memory for its samples: the run goes on with the frames it has.
        if (planes && more.back()->GetArray(COMP_Y) == nullptr) return false;
    }
    for (std::unique_ptr<YUVImage>& f : more) {
        ring.push_front(f.get());
        frames.push_back(std::move(f));
        ++keptFrames;
    }
    next = ring.front();
    return true;
}

bool SequenceEngine::Push(PairResult* result) {
    return Push(result, nullptr);
}

bool SequenceEngine::Push(PairResult* result, OutputStage* later) {
    if (later != nullptr && keptFrames < 1)
        throw std::logic_error("SequenceEngine: an output stage left for later needs frames kept longer");
    // The new frame becomes current, the old current previous, and the
    // oldest frame's buffer takes the next one: with two buffers that of
    // previous, with more one that no pair from the last few uses.
    YUVImage* filled = ring.front();
    ring.pop_front();
    ring.push_back(filled);
    current = filled;
    previous = ring[ring.size() - 2];
    next = ring.front();
    ++framesPushed;
    if (framesPushed < 2) {
        // A pyramid offered for this frame would stand for the next one.
        estimator.ForgetVouches();
        return false;
    }

    PairResult r;
    r.pair = framesPushed - 1;
    const std::clock_t t0 = std::clock();
    const unsigned long long warpsBefore = estimator.LastWarp().serial;
    // Every estimation of the last pair built its current frame's pyramid
    // (the robust one need not), and the caller writes only NextFrame():
    // the previous frame is that frame, untouched.
    if (!robust && framesPushed > 2) estimator.VouchPreviousIsLastCurrent();
    if (robust)
        robust->EstimatePair(*current, *previous, mask, &r);
    else if (framesPushed == 2)
        estimator.EstimateFirst(*current, *previous, mask, &blockCount);
    else
        estimator.Estimate(*current, *previous, mask, &blockCount);
    const std::clock_t t1 = std::clock();
    // Whatever the estimation did not take was meant for this pair only.
    estimator.ForgetVouches();
    if (robust) {
        std::vector<double> chosen(r.applied, r.applied + 6);
        model.setParameterVector(chosen);
    } else {
        model = estimator.GetModel();
    }
    // The estimator's mask step warped the same frame; an accepted estimate
    // is the held model, and its warp is taken instead of made again.
    // A warp made during this pair from the previous frame's plane is a
    // warp of these very bytes: nothing else writes the engine's frames.
    OutputStage stage;
    stage.model = model;
    stage.warp = estimator.LastWarp();
    stage.warp.sameSource =
        stage.warp.serial != warpsBefore && stage.warp.plane == previous->GetArray(COMP_Y);
    stage.previous = previous;
    stage.current = current;
    stage.chroma = color && !estimationOnly;
    const std::vector<double> applied = model.getParameterVector();
    if (applied.size() == 6)
        for (int i = 0; i < 6; ++i) r.applied[i] = applied[i];
    if (!robust) {
        const BinGlobalMotionEstimator::PairOutcome& outcome = estimator.LastOutcome();
        for (int i = 0; i < 6; ++i) r.estimate[i] = outcome.estimate[i];
        r.accepted = outcome.valid && outcome.accepted;
        r.iterations = outcome.iterations;
        r.blocks = blockCount;
        r.reason = framesPushed == 2 ? PairReason::kFirst
                                     : (r.accepted ? PairReason::kAccepted : PairReason::kRejected);
    }
    r.estMs = Milliseconds(t0, t1);
    if (later != nullptr) {
        *later = std::move(stage);
    } else {
        FinishPair(stage, compensated, &r);
    }
    if (result != nullptr) *result = std::move(r);
    return true;
}

void SequenceEngine::FinishPair(OutputStage& later, YUVImage& compensated, PairResult* result) {
    if (!later.Pending()) return;
    YUVImage& previous = *later.previous;
    YUVImage& current = *later.current;
    later.previous = later.current = nullptr;
    const std::clock_t t1 = std::clock();
    GlobalMotionCompensator compensator(later.model);
    result->mae = compensator.CompensateWithMAE(previous, current, compensated, 100, later.warp);
    if (later.model.getParameterVector().size() == 6 && later.chroma)
        WarpChroma(previous, result->applied, compensated);
    const std::clock_t t2 = std::clock();
    result->maeIdentity = IdentityMAE(previous, current, result->applied);
    result->compMs = Milliseconds(t1, t2);
}

namespace {

// Whether the affine warp with a fills pixel (x, y) of a W x H frame.
bool WarpFills(const double* a, int x, int y, int W, int H) {
    const double dispX = (a[0] + x * a[1]) + y * a[2];
    const double dispY = (a[3] + x * a[4]) + y * a[5];
    const int x1 = FloorToInt(dispX), y1 = FloorToInt(dispY);
    return x1 >= 0 && x1 < W - 1 && y1 >= 0 && y1 < H - 1;
}

}  // namespace

double SequenceEngine::IdentityMAE(const YUVImage& previous, const YUVImage& current, const double* a) {
    const int W = previous.Width(COMP_Y), H = previous.Height(COMP_Y);
    if (current.Width(COMP_Y) != W || current.Height(COMP_Y) != H) return NAN;
    const unsigned char* p = previous.GetArray(COMP_Y);
    const unsigned char* c = current.GetArray(COMP_Y);
    // Along a row both source coordinates are rounded sums monotone in x, so
    // each of the conditions 0 <= floor < side - 1 holds on one run of x and
    // the filled pixels of a row are one run: found from both ends, summed
    // in between. Integers below 2^26 * 255 < 2^53: exact in any order.
    // Integer sums: the rows may be cut among the threads in any way.
    std::atomic<long long> sum(0), count(0);
    kernels::ParallelFor(H, 64, [&](int begin, int end) {
        long long partSum = 0, partCount = 0;
        for (int y = begin; y < end; ++y) {
            int left = 0;
            while (left < W && !WarpFills(a, left, y, W, H)) ++left;
            if (left == W) continue;
            int right = W - 1;
            while (right > left && !WarpFills(a, right, y, W, H)) --right;
            const unsigned char* pr = p + static_cast<size_t>(y) * W;
            const unsigned char* cr = c + static_cast<size_t>(y) * W;
            int rowSum = 0;  // at most 16384 * 255 < 2^31
            for (int x = left; x <= right; ++x)
                rowSum += std::abs(static_cast<int>(pr[x]) - static_cast<int>(cr[x]));
            partSum += rowSum;
            partCount += right - left + 1;
        }
        sum += partSum;
        count += partCount;
    });
    return static_cast<double>(sum.load()) / static_cast<double>(count.load());
}

void SequenceEngine::WarpChroma(const YUVImage& from, const double* a, YUVImage& to) {
    const YUVImage& src = from;
    const int lw = src.Width(COMP_Y), lh = src.Height(COMP_Y);
    for (lumen::CompType c : {COMP_U, COMP_V}) {
        const int W = src.Width(c), H = src.Height(c);
        if (W < 1 || H < 1 || to.Width(c) != W || to.Height(c) != H) continue;
        // Chroma sample (u, v) covers luma (sx u, sy v): the luma model
        // x' = a0 + a1 x + a2 y becomes u' = a0 / sx + a1 u + a2 (sy / sx) v.
        const double sx = static_cast<double>(lw) / W, sy = static_cast<double>(lh) / H;
        const double b0 = a[0] / sx, b1 = a[1], b2 = a[2] * (sy / sx);
        const double b3 = a[3] / sy, b4 = a[4] * (sx / sy), b5 = a[5];
        const double b[6] = {b0, b1, b2, b3, b4, b5};
        kernels::WarpChroma(kernels::ConstPlane{src.GetArray(c), W, W, H}, b,
                            kernels::Plane{to.GetArray(c), W, W, H});
    }
}
