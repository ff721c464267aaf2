#include "RobustEstimator.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <numeric>
#include <vector>

#include "BilinearWarp.h"
#include "BinImage.h"
#include "Kernels.h"

using lumen::COMP_Y;
using lumen::YUVImage;

namespace {

const int kMaxSteps = 20;
const int kBlock = 8;
// Reach of the exhaustive shift search, in pixels one level below the
// coarsest: eight times that on the frame of a three-level pyramid.
const int kWideReach = 12;
// Pixels of work below which rows stay on one thread.
const int kRowsOfWork = 16384;
// Samples of the finest fit's steps below which rows stay on one thread.
const int kSamplesOfWork = 2048;
// Rows of samples made at a time by the comparisons.
const int kBandRows = 64;
// A further search level must keep at least one 8 x 8 block of samples.
const int kMinSearchSide = 8;
// Candidates refined from different starts that end closer than this
// (pixels of the level they are on) are one candidate.
const double kSameCandidate = 0.5;
// At most this many candidates go on to the frame itself.
const size_t kMaxFinalists = 3;
// Prediction and shift search disagree when they lie farther apart than
// this (pixels of the coarsest level) on either axis.
const double kDisagree = 0.5;
// The still-camera test divides the frame into kRegions x kRegions regions.
const int kRegions = 4;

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
        : data(image.GetArray(COMP_Y)), width(image.Width(COMP_Y)), height(image.Height(COMP_Y)) {}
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

// The untruncated bilinear sample at p + (wx, wy) of a plane W wide.
template <typename Sample>
inline double UntruncatedSample(const Sample* p, int W, double wx, double wy) {
    const double top = p[0] + wx * (p[1] - p[0]);
    const double bottom = p[W] + wx * (p[W + 1] - p[W]);
    return top + wy * (bottom - top);
}

// The estimator's bilinear sample (BilinearLuma) on a bare plane.
inline int Bilinear(const Plane& p, double dispX, double dispY, int x1, int y1) {
    return BilinearSample([&p](int x, int y) { return p.At(x, y); }, dispX, dispY, x1, y1);
}

// The whole shifts within +-reach (both axes) of the least mean absolute
// difference between current(x, y) and previous(x + dx, y + dy) over their
// overlap, which must cover half of the frame: the best, and the best local
// minimum more than one sample from it (the second peak). A mean, not a sum:
// a sum favours the small overlaps of large shifts. Returns the peaks found.
int ExhaustiveShifts(const YUVImage& current, const YUVImage& previous, int reach, int peaks[2][2]) {
    const Plane cur(current), prev(previous);
    const int W = cur.width, H = cur.height, side = 2 * reach + 1;
    std::vector<double> cost(static_cast<size_t>(side) * side, INFINITY);
    // Each shift's sum on its own (whole numbers): the shifts go to the
    // threads in parts.
    kernels::ParallelFor(side * side, std::max(1, kRowsOfWork / std::max(1, W * H)), [&](int begin, int end) {
        for (int shift = begin; shift < end; ++shift) {
            const int sy = shift / side - reach, sx = shift % side - reach;
            const int x0 = std::max(0, -sx), x1 = std::min(W, W - sx);
            const int y0 = std::max(0, -sy), y1 = std::min(H, H - sy);
            const long long count = static_cast<long long>(x1 - x0) * (y1 - y0);
            if (x1 <= x0 || y1 <= y0 || 2 * count < static_cast<long long>(W) * H) continue;
            long long sum = 0;
            for (int y = y0; y < y1; ++y)
                for (int x = x0; x < x1; ++x) sum += std::abs(prev.At(x + sx, y + sy) - cur.At(x, y));
            cost[static_cast<size_t>(sy + reach) * side + (sx + reach)] = static_cast<double>(sum) / count;
        }
    });
    auto at = [&](int sx, int sy) {
        if (sx < -reach || sx > reach || sy < -reach || sy > reach) return static_cast<double>(INFINITY);
        return cost[static_cast<size_t>(sy + reach) * side + (sx + reach)];
    };
    int found = 0;
    double best[2] = {INFINITY, INFINITY};
    for (int pass = 0; pass < 2; ++pass) {
        for (int sy = -reach; sy <= reach; ++sy)
            for (int sx = -reach; sx <= reach; ++sx) {
                const double c = at(sx, sy);
                if (!(c < best[pass])) continue;
                if (pass == 1) {
                    if (std::abs(sx - peaks[0][0]) <= 1 && std::abs(sy - peaks[0][1]) <= 1) continue;
                    bool minimum = true;
                    for (int ny = -1; ny <= 1; ++ny)
                        for (int nx = -1; nx <= 1; ++nx)
                            if ((nx != 0 || ny != 0) && at(sx + nx, sy + ny) < c) minimum = false;
                    if (!minimum) continue;
                }
                best[pass] = c;
                peaks[pass][0] = sx;
                peaks[pass][1] = sy;
            }
        if (!std::isfinite(best[pass])) break;
        found = pass + 1;
    }
    return found;
}

// Largest displacement of a frame corner by the update da.
double CornerUpdate(const double* da, int width, int height) {
    double worst = 0;
    for (double x : {0.0, width - 1.0})
        for (double y : {0.0, height - 1.0})
            worst = std::fmax(worst,
                              std::hypot((da[0] + da[1] * x) + da[2] * y, (da[3] + da[4] * x) + da[5] * y));
    return worst;
}

// The model of a level l steps coarser: shifts scale, linear parts do not.
RobustEstimator::Model Coarser(RobustEstimator::Model a, int l) {
    a[0] = std::ldexp(a[0], -l);
    a[3] = std::ldexp(a[3], -l);
    return a;
}

// MovingShare: a region counts as textured when the mean square of its
// gradients along their weaker direction exceeds that of the noise by this
// factor.
const double kTextureOverNoise = 2.0;

// The binomial kernel of order 12, C(12, 6 + k) / 4096 for k = 0..6: three
// passes of [1 4 6 4 1] / 16, a Gaussian of variance 3.
const int kSmoothReach = 6;
const int kSmoothWeights[kSmoothReach + 1] = {924, 792, 495, 220, 66, 12, 1};

// One row of the kernel over pad[-kSmoothReach, width + kSmoothReach).
void SmoothRow(const int* __restrict pad, float* __restrict out, int width) {
    for (int x = 0; x < width; ++x) {
        int sum = kSmoothWeights[0] * pad[x];
        for (int k = 1; k <= kSmoothReach; ++k) sum += kSmoothWeights[k] * (pad[x - k] + pad[x + k]);
        out[x] = static_cast<float>(sum);
    }
}

// out += weight * (above + below), one row.
void SmoothAdd(const float* __restrict above, const float* __restrict below, float weight,
               float* __restrict out, int width) {
    for (int x = 0; x < width; ++x) out[x] += weight * (above[x] + below[x]);
}

// The luma plane smoothed by that kernel along both axes (edges repeated), in
// floats: the finest refinement works on it. Whole numbers along the rows
// (exact in a float), then the columns.
void Smooth(const YUVImage& image, std::vector<float>* out, std::vector<float>* rows,
            std::vector<int>* padded) {
    const Plane p(image);
    const int W = p.width, H = p.height, R = kSmoothReach;
    out->resize(static_cast<size_t>(W) * H);
    rows->resize(out->size());
    padded->resize(static_cast<size_t>(W) + 2 * R);
    // Every row on its own, so the rows go to the threads in parts; a part
    // other than the first pads its rows in a buffer of its own.
    const int rowsPerPart = std::max(1, kRowsOfWork / std::max(1, W));
    kernels::ParallelFor(H, rowsPerPart, [&](int begin, int end) {
        std::vector<int> ownPad;
        int* pad = padded->data() + R;
        if (begin != 0) {
            ownPad.resize(static_cast<size_t>(W) + 2 * R);
            pad = ownPad.data() + R;
        }
        for (int y = begin; y < end; ++y) {
            const unsigned char* in = p.data + static_cast<size_t>(y) * W;
            for (int x = -R; x < W + R; ++x) pad[x] = in[std::min(W - 1, std::max(0, x))];
            SmoothRow(pad, rows->data() + static_cast<size_t>(y) * W, W);
        }
    });
    const float scale = 1.0f / (4096.0f * 4096.0f);
    auto line = [&](int y) {
        return rows->data() + static_cast<size_t>(std::min(H - 1, std::max(0, y))) * W;
    };
    kernels::ParallelFor(H, rowsPerPart, [&](int begin, int end) {
        for (int y = begin; y < end; ++y) {
            float* o = out->data() + static_cast<size_t>(y) * W;
            const float* c = line(y);
            for (int x = 0; x < W; ++x) o[x] = kSmoothWeights[0] * c[x];
            for (int k = 1; k <= R; ++k)
                SmoothAdd(line(y - k), line(y + k), static_cast<float>(kSmoothWeights[k]), o, W);
            for (int x = 0; x < W; ++x) o[x] *= scale;
        }
    });
}

// CompareModels on the smoothed planes of the pair (width W, height H): the
// truncated mean absolute difference under each model over every stride-th
// pixel of every stride-th row at least `edge` pixels inside both frames
// whose sample position in previous every model keeps off the marks. NaN
// when no pixel counts.
std::vector<double> CompareSmoothed(const float* current, const float* previous, const unsigned char* marks,
                                    int W, int H, const std::vector<RobustEstimator::Model>& models,
                                    double clip, int stride, int edge) {
    const size_t n = models.size();
    std::vector<double> sums(n, 0.0);
    long long count = 0;
    const int cols = W - 2 * edge > 0 ? (W - 2 * edge + stride - 1) / stride : 0;
    const int rowsTotal = H - 2 * edge > 0 ? (H - 2 * edge + stride - 1) / stride : 0;
    // Each sample's clipped differences under every model (NaN for the
    // first where a model does not count it) are made on the threads, a
    // band of rows at a time, and summed here in pixel order.
    const int band = std::min(rowsTotal, kBandRows);
    const size_t rowSamples = n * static_cast<size_t>(cols);
    std::vector<double> differences(rowSamples * static_cast<size_t>(band));
    for (int r0 = 0; r0 < rowsTotal; r0 += band) {
        const int r1 = std::min(rowsTotal, r0 + band);
        auto makeRows = [&](int begin, int end) {
            for (int r = begin; r < end; ++r) {
                const int y = edge + (r0 + r) * stride;
                double* rowBase = &differences[rowSamples * r];
                for (int c = 0; c < cols; ++c) {
                    const int x = edge + c * stride;
                    double* d = rowBase + n * c;
                    bool counted = true;
                    for (size_t m = 0; m < n && counted; ++m) {
                        const RobustEstimator::Model& a = models[m];
                        const double dispX = a[0] + a[1] * x + a[2] * y, dispY = a[3] + a[4] * x + a[5] * y;
                        const double fx = std::floor(dispX), fy = std::floor(dispY);
                        counted = fx >= edge - 1 && fx < W - edge && fy >= edge - 1 && fy < H - edge;
                        if (!counted) break;
                        const int x1 = static_cast<int>(fx), y1 = static_cast<int>(fy);
                        counted = marks[static_cast<size_t>(y1) * W + x1] == 0;
                        if (!counted) break;
                        const double wx = dispX - fx, wy = dispY - fy;
                        const float* p = previous + static_cast<size_t>(y1) * W + x1;
                        d[m] = UntruncatedSample(p, W, wx, wy);
                    }
                    if (!counted) {
                        d[0] = NAN;
                        continue;
                    }
                    const double target = current[static_cast<size_t>(y) * W + x];
                    for (size_t m = 0; m < n; ++m) {
                        const double e = std::fabs(d[m] - target);
                        d[m] = e < clip ? e : clip;
                    }
                }
            }
        };
        kernels::ParallelFor(
            r1 - r0, std::max(1, kSamplesOfWork / std::max<int>(1, static_cast<int>(rowSamples))), makeRows);
        for (size_t i = 0; i < rowSamples * static_cast<size_t>(r1 - r0); i += n) {
            const double* d = &differences[i];
            if (std::isnan(d[0])) continue;
            ++count;
            for (size_t m = 0; m < n; ++m) sums[m] += d[m];
        }
    }
    for (double& s : sums) s = count > 0 ? s / count : NAN;
    return sums;
}

// One row y of CompareModels' samples: for each model, every stride-th
// pixel's untruncated bilinear sample of previous, NaN where the model
// leaves the plane or (masked) meets the marks; row[m * cols + c].
void ModelSamples(const Plane& prev, const Plane& marks, bool masked,
                  const std::vector<RobustEstimator::Model>& models, int y, int stride, int cols,
                  float* rowBase) {
    const int W = prev.width, H = prev.height;
    for (size_t m = 0; m < models.size(); ++m) {
        const RobustEstimator::Model& a = models[m];
        float* row = rowBase + m * cols;
        const double baseX = a[0] + a[2] * y, baseY = a[3] + a[5] * y;
        for (int c = 0; c < cols; ++c) {
            const int x = c * stride;
            const double dispX = baseX + a[1] * x, dispY = baseY + a[4] * x;
            const double fx = std::floor(dispX), fy = std::floor(dispY);
            if (!(fx >= 0 && fx < W - 1 && fy >= 0 && fy < H - 1)) {
                row[c] = NAN;
                continue;
            }
            const int x1 = static_cast<int>(fx), y1 = static_cast<int>(fy);
            if (masked && marks.At(x1, y1) != 0) {
                row[c] = NAN;
                continue;
            }
            const double wx = dispX - fx, wy = dispY - fy;
            const unsigned char* p = prev.data + static_cast<size_t>(y1) * W + x1;
            row[c] = static_cast<float>(UntruncatedSample(p, W, wx, wy));
        }
    }
}

// One row's sums of a finest-fit step: the lower triangle of its normal
// matrix, its right-hand side and the pixels that counted.
struct RowSums {
    double m[21] = {};
    double b[6] = {};
    long long count = 0;
};

// The rows of one finest-fit pass under model a: every stride-th pixel of
// every stride-th row at least `edge` pixels inside both planes (width W,
// height H) whose sample in previous the marks leave free. Each difference's
// size goes to the histogram (the last bin holds every size beyond clip);
// those no larger than limit (none when it is negative) add their
// Gauss-Newton terms to their row's sums. Rows are made on the threads, in
// parts; the caller adds them in row order, as one thread would, and the
// histogram's counts add in any order.
template <typename Sample>
void FinestRowSums(const Sample* current, const Sample* previous, const Plane& marks, int W, int H, int edge,
                   int stride, const RobustEstimator::Model& a, double clip, double limit,
                   std::vector<RowSums>* rowSums, std::vector<long long>* histogram) {
    std::fill(histogram->begin(), histogram->end(), 0);
    const int rowCount = H - 2 * edge > 0 ? (H - 2 * edge + stride - 1) / stride : 0;
    rowSums->resize(static_cast<size_t>(rowCount));
    std::mutex histogramLock;
    const int samplesPerRow = std::max(1, (W - 2 * edge) / stride);
    kernels::ParallelFor(rowCount, std::max(1, kSamplesOfWork / samplesPerRow), [&](int begin, int end) {
        std::vector<long long> partHistogram(histogram->size());
        for (int row = begin; row < end; ++row) {
            const int y = edge + row * stride;
            RowSums& sums = (*rowSums)[static_cast<size_t>(row)];
            sums = RowSums();
            const double baseX = a[0] + a[2] * y, baseY = a[3] + a[5] * y;
            for (int x = edge; x < W - edge; x += stride) {
                const double dispX = baseX + a[1] * x, dispY = baseY + a[4] * x;
                const double fx = std::floor(dispX), fy = std::floor(dispY);
                if (!(fx >= edge - 1 && fx < W - edge && fy >= edge - 1 && fy < H - edge)) continue;
                const int x1 = static_cast<int>(fx), y1 = static_cast<int>(fy);
                if (marks.At(x1, y1) != 0) continue;
                const double wx = dispX - fx, wy = dispY - fy;
                const Sample* p = previous + static_cast<size_t>(y1) * W + x1;
                const Sample* c = current + static_cast<size_t>(y) * W + x;
                const double e = UntruncatedSample(p, W, wx, wy) - c[0];
                const double size = std::fabs(e);
                partHistogram[size < clip + 1 ? static_cast<size_t>(size) : partHistogram.size() - 1]++;
                if (!(size <= limit)) continue;
                const double gx = 0.5 * (c[1] - c[-1]);
                const double gy = 0.5 * (c[W] - c[-W]);
                const double j[6] = {gx, gx * x, gx * y, gy, gy * x, gy * y};
                int k = 0;
                for (int r = 0; r < 6; ++r) {
                    sums.b[r] += j[r] * e;
                    for (int q = 0; q <= r; ++q) sums.m[k++] += j[r] * j[q];
                }
                ++sums.count;
            }
        }
        std::lock_guard<std::mutex> hold(histogramLock);
        for (size_t i = 0; i < histogram->size(); ++i) (*histogram)[i] += partHistogram[i];
    });
}

// The outlier limit of the next step: `outlier` robust standard deviations
// from the histogram's median difference, between 2 and clip.
double OutlierLimit(const std::vector<long long>& histogram, double clip, double outlier) {
    long long seen = 0, total = 0;
    for (long long h : histogram) total += h;
    int median = 0;
    while (median + 1 < static_cast<int>(histogram.size()) && 2 * (seen + histogram[median]) <= total)
        seen += histogram[median++];
    return std::fmin(clip, std::fmax(2.0, outlier * 1.4826 * (median + 0.5)));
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
                                                   int clip, int stride) {
    const size_t n = models.size();
    std::vector<double> sums(n, 0.0);
    const int W = previous.Width(COMP_Y), H = previous.Height(COMP_Y);
    const bool sized = current.Width(COMP_Y) == W && current.Height(COMP_Y) == H &&
                       (mask == nullptr || (mask->Width(COMP_Y) == W && mask->Height(COMP_Y) == H));
    const Plane cur(current), prev(previous);
    const Plane marks(mask != nullptr ? *mask : current);
    stride = std::max(1, stride);
    // Samples without the warp's truncation: a truncated sample is half a
    // level darker on average at any sub-pixel position but exact at whole
    // ones, which would favour the identity. Row by row and model by model,
    // NaN where a model leaves the plane or meets the mask.
    const int cols = W > 0 ? (W + stride - 1) / stride : 0;
    const int rowsTotal = sized ? (H + stride - 1) / stride : 0;
    // The samples of a band of rows are made on the threads, then summed
    // here in row order.
    const int band = std::min(rowsTotal, kBandRows);
    const size_t rowSamples = n * static_cast<size_t>(cols);
    std::vector<float> samples(rowSamples * static_cast<size_t>(band));
    int count = 0;
    for (int r0 = 0; r0 < rowsTotal; r0 += band) {
        const int r1 = std::min(rowsTotal, r0 + band);
        kernels::ParallelFor(r1 - r0,
                             std::max(1, kSamplesOfWork / std::max<int>(1, static_cast<int>(rowSamples))),
                             [&](int begin, int end) {
                                 for (int r = begin; r < end; ++r)
                                     ModelSamples(prev, marks, mask != nullptr, models, (r0 + r) * stride,
                                                  stride, cols, &samples[rowSamples * r]);
                             });
        for (int r = 0; r < r1 - r0; ++r) {
            const int y = (r0 + r) * stride;
            const float* rowBase = &samples[rowSamples * r];
            for (int c = 0; c < cols; ++c) {
                bool counted = true;
                for (size_t m = 0; m < n && counted; ++m) counted = !std::isnan(rowBase[m * cols + c]);
                if (!counted) continue;
                ++count;
                const float target = static_cast<float>(cur.At(c * stride, y));
                for (size_t m = 0; m < n; ++m) {
                    const float d = std::fabs(rowBase[m * cols + c] - target);
                    sums[m] += d < clip ? d : clip;
                }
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

bool RobustEstimator::StepSmall(const double* da, bool coarsest) const {
    const double e1 = coarsest ? settings.coarseShiftLimit : settings.shiftLimit;
    const double e2 = coarsest ? settings.coarseLinearLimit : settings.linearLimit;
    return !(std::fabs(da[0]) > e1 || std::fabs(da[1]) > e2 || std::fabs(da[2]) > e2 ||
             std::fabs(da[3]) > e1 || std::fabs(da[4]) > e2 || std::fabs(da[5]) > e2);
}

int RobustEstimator::RefineLevel(YUVImage& current, YUVImage& previous, YUVImage& mask, bool coarsest,
                                 Model* a) {
    double da[6];
    int steps = 0;
    do {
        estimator.MotionAadapt(current, previous, mask, a->data(), da);
        for (int i = 0; i < 6; ++i) (*a)[i] = da[i] + (*a)[i];
        ++steps;
    } while (steps < kMaxSteps && !StepSmall(da, coarsest));
    return steps;
}

int RobustEstimator::RefineLevelOutliers(YUVImage& current, YUVImage& previous, int thresh, bool coarsest,
                                         Model* a) {
    double da[6];
    int steps = 0;
    do {
        estimator.MotionAadapt(current, previous, thresh, a->data(), da);
        for (int i = 0; i < 6; ++i) (*a)[i] = da[i] + (*a)[i];
        ++steps;
    } while (steps < kMaxSteps && !StepSmall(da, coarsest));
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

int RobustEstimator::WideShifts(YUVImage& current, YUVImage& previous, double peaks[2][2]) {
    const int w = current.Width(COMP_Y) / 2, h = current.Height(COMP_Y) / 2;
    if (w < kMinSearchSide || h < kMinSearchSide) return 0;
    YUVImage coarserC(current.CFormat(), w, h), coarserP(previous.CFormat(), w, h);
    estimator.GaussFilter(current, coarserC);
    estimator.GaussFilter(previous, coarserP);
    int found[2][2] = {};
    const int n = ExhaustiveShifts(coarserC, coarserP, kWideReach, found);
    for (int k = 0; k < n; ++k) {
        peaks[k][0] = 2 * found[k][0];
        peaks[k][1] = 2 * found[k][1];
    }
    return n;
}

int RobustEstimator::RefineOn(YUVImage& current, YUVImage& previous, YUVImage& mask, bool coarsest,
                              Model* a) {
    // Nothing carried into the first pair masks moving parts, and on the
    // coarsest level a moving part the carried mask misses by a few pixels
    // (a flat object with strong edges) can bend the linear part into a
    // false basin that no finer level leaves: there the pixels of the
    // largest residuals are left out instead.
    if (!started || coarsest)
        return RefineLevelOutliers(current, previous, SurveyResiduals(current, previous, mask, *a).threshold,
                                   coarsest, a);
    return RefineLevel(current, previous, mask, coarsest, a);
}

int RobustEstimator::RefineFinest(YUVImage& current, YUVImage& previous, YUVImage& mask, Model* a) {
    const int W = current.Width(COMP_Y), H = current.Height(COMP_Y);
    if (previous.Width(COMP_Y) != W || previous.Height(COMP_Y) != H || mask.Width(COMP_Y) != W ||
        mask.Height(COMP_Y) != H || W < 3 || H < 3)
        return 0;
    const Plane cur(current), prev(previous), marks(mask);
    // Gauss-Newton on untruncated bilinear samples, with the gradient of the
    // current frame in place of the warped one's (they agree at the
    // solution). The estimator's warp truncates its samples, which darkens
    // every sub-pixel sample by half a level on average; over a frame whose
    // gradients do not cancel (large flat parts, a few strong edges) that
    // offset pulls its fit by a tenth of a pixel and more.
    //
    // Steps leave out what the background cannot explain (moving parts the
    // mask misses): differences beyond `outlier` robust standard deviations,
    // from the median difference under the model a step starts from; on
    // the first pair (no mask carried) also the largest ones under the start
    // (the share outlierShare).
    std::vector<long long> histogram(static_cast<size_t>(settings.errorClip) + 2);
    std::vector<RowSums> rowSums;
    const double clip = settings.errorClip;
    const Model start = *a;
    // Up to finestSteps steps on the planes given (width W), on every
    // stride-th pixel of every stride-th row at least `edge` pixels inside
    // both frames; `early`: the first step has the limit too, else only the
    // clip. Returns the steps.
    auto refine = [&](const auto* curData, const auto* prevData, int edge, int stride, double outlier,
                      bool early) {
        double limit = clip;
        // One pass; with solve a step, false when too few pixels count or
        // the update is not finite.
        auto step = [&](bool solve, double* da) {
            double M[36] = {}, b[6] = {};
            long long count = 0;
            FinestRowSums(curData, prevData, marks, W, H, edge, stride, *a, clip, solve ? limit : -1.0,
                          &rowSums, &histogram);
            for (const RowSums& sums : rowSums) {
                int k = 0;
                for (int r = 0; r < 6; ++r) {
                    b[r] += sums.b[r];
                    for (int q = 0; q <= r; ++q) M[6 * r + q] += sums.m[k++];
                }
                count += sums.count;
            }
            if (solve) {
                if (count < 64) return false;
                for (int r = 0; r < 6; ++r)
                    for (int q = r + 1; q < 6; ++q) M[6 * r + q] = M[6 * q + r];
                estimator.OptimizationMethodGradientDescent(M, b, da);
                for (int i = 0; i < 6; ++i)
                    if (!std::isfinite(da[i])) return false;
                for (int i = 0; i < 6; ++i) (*a)[i] = da[i] + (*a)[i];
            }
            limit = OutlierLimit(histogram, clip, outlier);
            return true;
        };
        double da[6];
        if (early) step(false, da);
        if (!started)
            limit = std::fmin(limit, std::fmax(2.0, SurveyResiduals(current, previous, mask, *a).threshold));
        int steps = 0;
        while (steps < settings.finestSteps && step(true, da)) {
            ++steps;
            if (CornerUpdate(da, W, H) < settings.finestUpdate) break;
        }
        return steps;
    };
    // First on both frames smoothed, on a ninth of the pixels (every pixel
    // or every fourth moved the median errors of the tuning sets by a few
    // thousandths of a pixel at twice the time of the whole estimation).
    // Smoothing spreads a moving part over more pixels and lowers its
    // differences, so even the first step has the limit; smoothed values
    // within the kernel's reach of an edge repeat the edge instead of what
    // lies beyond it, so neither frame is sampled there.
    auto smoothed = [&]() {
        return refine(smoothCur.data(), smoothPrev.data(), kSmoothReach + 1, settings.finestStride,
                      settings.finestOutlier, true);
    };
    const int first = smoothed();
    const Model firstFit = *a;
    if (first > 0 && CornerDistance(start, *a, W, H) <= settings.finestDrift) return first;
    // The smoothed frames weigh strong edges more than fine texture: where a
    // moving part the mask misses has the stronger edges, the fit drifts
    // from its start. Then, or when a frame too small for the smoothed
    // samples took no step, the frames themselves decide, on a quarter of
    // the pixels, leaving out beyond three robust standard deviations.
    *a = start;
    const int raw = refine(cur.data, prev.data, 1, 2, 3.0, false);
    if (first == 0) return raw;
    // A start far from the solution drifts too (the levels above the frame
    // stop short of it on a picture with large flat parts), and there the
    // fit on the frames themselves ends several hundredths of a pixel off.
    // From its end the smoothed fit goes on, held by the same guard: a fit
    // that a moving part pulls drifts again and is dropped. From a start a
    // pixel and more off, the few steps on the frames themselves stop far
    // short too (on a flat picture with a textured moving part, 0.6-0.9 px
    // off where both smoothed fits ended within 0.2 px of the truth): a
    // second smoothed fit that ends where the first did, and explains the
    // smoothed pair over the free pixels better than the fit on the frames,
    // is kept. A fit a moving part pulls ends elsewhere from the second
    // start (the 96 x 80 shake with an object: 0.18 px), or explains the
    // background worse.
    const Model fallback = *a;
    const int again = smoothed();
    if (again > 0 && CornerDistance(fallback, *a, W, H) <= settings.finestDrift) return first + raw + again;
    bool keep = false;
    if (again > 0 && CornerDistance(firstFit, *a, W, H) <= settings.finestAgree) {
        const std::vector<double> errors =
            CompareSmoothed(smoothCur.data(), smoothPrev.data(), marks.data, W, H, {fallback, *a},
                            settings.errorClip, 4, kSmoothReach + 1);
        keep = errors[1] < errors[0];
    }
    if (!keep) *a = fallback;
    return first + raw + again;
}

double RobustEstimator::MovingShare(const YUVImage& current, const YUVImage& previous, const YUVImage* mask,
                                    int clip, double threshold) {
    const int W = previous.Width(COMP_Y), H = previous.Height(COMP_Y);
    if (current.Width(COMP_Y) != W || current.Height(COMP_Y) != H || W < 3 || H < 3) return 0;
    if (mask != nullptr && (mask->Width(COMP_Y) != W || mask->Height(COMP_Y) != H)) return 0;
    const Plane cur(current), prev(previous);
    const Plane marks(mask != nullptr ? *mask : current);
    // Per region the normal equations of one Gauss-Newton shift step from
    // the identity. The gradients are central differences, which leave out
    // the pixel whose difference they are paired with, so that the noise of
    // the two does not correlate.
    struct Region {
        double gxx = 0, gxy = 0, gyy = 0, bx = 0, by = 0;
        long long count = 0;
    };
    Region regions[kRegions * kRegions];
    double squares = 0;
    long long count = 0;
    // Every second pixel of every second row: the score of a real motion
    // stays far above that of noise, at a quarter of the work.
    for (int y = 1; y < H - 1; y += 2) {
        const int ry = std::min(kRegions - 1, y * kRegions / H);
        for (int x = 1; x < W - 1; x += 2) {
            if (mask != nullptr && marks.At(x, y) != 0) continue;
            const int r = cur.At(x, y) - prev.At(x, y);
            if (r > clip || r < -clip) continue;
            const double gx =
                0.25 * ((prev.At(x + 1, y) - prev.At(x - 1, y)) + (cur.At(x + 1, y) - cur.At(x - 1, y)));
            const double gy =
                0.25 * ((prev.At(x, y + 1) - prev.At(x, y - 1)) + (cur.At(x, y + 1) - cur.At(x, y - 1)));
            Region& g = regions[ry * kRegions + std::min(kRegions - 1, x * kRegions / W)];
            g.gxx += gx * gx;
            g.gxy += gx * gy;
            g.gyy += gy * gy;
            g.bx += gx * r;
            g.by += gy * r;
            g.count++;
            squares += static_cast<double>(r) * r;
            ++count;
        }
    }
    if (count == 0 || !(squares > 0)) return 0;
    const double variance = squares / count;
    int textured = 0, moving = 0;
    for (const Region& g : regions) {
        const double det = g.gxx * g.gyy - g.gxy * g.gxy;
        // A region without texture in both directions says nothing, nor
        // does one whose weaker gradient direction is no stronger than the
        // noise's: sensor noise alone gives the gradients (a quarter of two
        // central differences of each frame) a variance of an eighth of the
        // difference's, so that a flat part would count as a region that
        // does not move, and on a photograph with large flat parts a slow
        // motion was taken for a still camera.
        if (g.count < 16 || !(det > 1e-6 * (g.gxx + g.gyy) * (g.gxx + g.gyy))) continue;
        const double trace = g.gxx + g.gyy;
        const double weaker = 0.5 * (trace - std::sqrt(std::fmax(0.0, trace * trace - 4 * det))) / g.count;
        if (!(weaker > kTextureOverNoise * variance / 8)) continue;
        ++textured;
        // b' M^-1 b for the 2 x 2 system.
        const double score = (g.gyy * g.bx * g.bx - 2 * g.gxy * g.bx * g.by + g.gxx * g.by * g.by) / det;
        if (score / variance > threshold) ++moving;
    }
    return textured > 0 ? static_cast<double>(moving) / textured : 0;
}

RobustEstimator::Pick RobustEstimator::Decide(const Evidence& e, const Settings& s) {
    // A still camera: in most regions a shift from the identity would explain
    // no more of the pair than its noise does. The test sees only motions
    // within the reach of a gradient, so a jump shows in the estimate's
    // error, far below the identity's.
    if (e.movingShare < s.stillShare && !(e.identityError > e.estimateError * (1 + s.stillMargin)))
        return Pick::Identity;
    // NaN errors (no pixel counted) leave the estimate in place.
    if (!(e.estimateError >= 0)) return Pick::Estimate;
    Pick pick = Pick::Estimate;
    double best = e.estimateError;
    // The held model replaces the estimate only when it lies clearly apart
    // from it and explains the pair clearly better.
    if (e.estimateToHeld > s.replaceDistance && e.heldError < e.estimateError * (1 - s.replaceMargin)) {
        pick = Pick::Held;
        best = e.heldError;
    }
    // Nothing is applied that explains the pair no better than no motion.
    if (!(best < e.identityError)) return Pick::NoFit;
    return pick;
}

std::vector<RobustEstimator::Candidate> RobustEstimator::Starts(Pyramid& curr, Pyramid& prev, Pyramid& marks,
                                                                const Model& predicted) {
    const int coarse = settings.levels - 1;
    std::vector<Candidate> starts(1);
    starts[0].model = Coarser(predicted, coarse);
    double searchX = 0, searchY = 0;
    estimator.InitialEstimate(curr[coarse], prev[coarse], &searchX, &searchY);
    const Model& a = starts[0].model;
    if (std::fabs(a[0] - searchX) > kDisagree || std::fabs(a[3] - searchY) > kDisagree) {
        // Prediction and search disagree (a sudden jump). The three-step
        // search can stop in a false minimum or at the edge of its reach, so
        // an exhaustive search one level coarser adds its two best peaks.
        // The searched shifts start without the predicted linear part: the
        // prediction may be wrong in both.
        Candidate searched;
        searched.model = {searchX, 1, 0, searchY, 0, 1};
        searched.fromSearch = true;
        starts.push_back(searched);
        double peaks[2][2];
        const int found = WideShifts(curr[coarse], prev[coarse], peaks);
        for (int k = 0; k < found; ++k) {
            Candidate wide = searched;
            wide.model[0] = peaks[k][0];
            wide.model[3] = peaks[k][1];
            bool known = false;
            for (const Candidate& c : starts)
                known = known || (std::fabs(c.model[0] - wide.model[0]) <= 1.0 &&
                                  std::fabs(c.model[3] - wide.model[3]) <= 1.0);
            if (!known) starts.push_back(wide);
        }
    }
    for (Candidate& c : starts)
        c.steps.push_back(RefineOn(curr[coarse], prev[coarse], marks[coarse], true, &c.model));
    return starts;
}

void RobustEstimator::Descend(Pyramid& curr, Pyramid& prev, Pyramid& marks, int to, Candidate* c) {
    const int from = settings.levels - 1 - static_cast<int>(c->steps.size()) + 1;
    for (int l = from - 1; l >= to; --l) {
        c->model[0] = 2 * c->model[0];
        c->model[3] = 2 * c->model[3];
        if (l == 0) {
            c->steps.push_back(RefineFinest(curr[0], prev[0], marks[0], &c->model));
        } else {
            c->steps.push_back(RefineOn(curr[l], prev[l], marks[l], false, &c->model));
        }
    }
}

void RobustEstimator::KeepBest(Pyramid& curr, Pyramid& prev, Pyramid& marks, int l, double margin,
                               std::vector<Candidate>* candidates) {
    std::vector<Candidate>& c = *candidates;
    if (c.size() < 2) return;
    std::vector<Model> models;
    for (const Candidate& k : c) models.push_back(k.model);
    const std::vector<double> errors =
        CompareModels(curr[l], prev[l], &marks[l], models, settings.errorClip, l == 0 ? 2 : 1);
    for (size_t i = 0; i < c.size(); ++i) c[i].error = errors[i];
    // Starts far apart may share no pixel: each is then measured over its
    // own.
    if (std::isnan(errors[0]))
        for (Candidate& k : c)
            k.error =
                CompareModels(curr[l], prev[l], &marks[l], {k.model}, settings.errorClip, l == 0 ? 2 : 1)[0];
    std::stable_sort(c.begin(), c.end(), [](const Candidate& x, const Candidate& y) {
        return x.error < y.error || (std::isnan(y.error) && !std::isnan(x.error));
    });
    const int W = curr[l].Width(COMP_Y), H = curr[l].Height(COMP_Y);
    std::vector<Candidate> kept = {c[0]};
    for (size_t i = 1; i < c.size() && kept.size() < kMaxFinalists; ++i) {
        if (!(c[i].error <= c[0].error * (1 + margin))) continue;
        bool same = false;
        for (const Candidate& k : kept)
            same = same || CornerDistance(k.model, c[i].model, W, H) < kSameCandidate;
        if (!same) kept.push_back(c[i]);
    }
    c = kept;
}

RobustEstimator::Candidate RobustEstimator::BestCandidate(Pyramid& curr, Pyramid& prev, Pyramid& marks,
                                                          const Model& predicted) {
    std::vector<Candidate> candidates = Starts(curr, prev, marks, predicted);
    if (candidates.size() > 1) {
        // Cheap levels first: the distinct starts within reach of the best
        // on the coarsest level go down to level 1, and only those within
        // reach of the best there go on.
        KeepBest(curr, prev, marks, settings.levels - 1, settings.coarseMargin, &candidates);
        const int mid = std::min(1, settings.levels - 1);
        for (Candidate& c : candidates) Descend(curr, prev, marks, mid, &c);
        KeepBest(curr, prev, marks, mid, settings.finalistMargin, &candidates);
    }
    for (Candidate& c : candidates) Descend(curr, prev, marks, 0, &c);
    if (candidates.size() > 1) {
        // The finalists meet on the frame itself, by their error over the
        // pixels every mask leaves free. A peak of the wider search wins
        // only by a clear margin over the best other start.
        KeepBest(curr, prev, marks, 0, INFINITY, &candidates);
        if (candidates[0].fromSearch) {
            for (size_t i = 1; i < candidates.size(); ++i)
                if (!candidates[i].fromSearch &&
                    !(candidates[0].error < candidates[i].error * (1 - settings.searchMargin))) {
                    std::swap(candidates[0], candidates[i]);
                    break;
                }
        }
    }
    Candidate best = candidates[0];
    return best;
}

bool RobustEstimator::EstimatePair(YUVImage& current, YUVImage& previous, BinImage& mask, PairResult* r) {
    if (!Usable(current, previous, mask, settings.levels)) return false;

    Pyramid curr, prev, marks;
    BuildPyramid(current, &curr);
    BuildPyramid(previous, &prev);
    // Nothing is carried into the first pair: every pixel counts.
    YUVImage carried(current.CFormat(), mask.Width(), mask.Height());
    if (started)
        mask.CopyRawDataTo(carried.GetArray(COMP_Y), mask.GetSize());
    else
        std::fill_n(carried.GetArray(COMP_Y), static_cast<size_t>(mask.Width()) * mask.Height(), 0);
    BuildPyramid(carried, &marks);

    // The current frame of the pair before is usually this pair's previous
    // one: its smoothed plane is kept.
    const size_t plane = static_cast<size_t>(curr[0].Width(COMP_Y)) * curr[0].Height(COMP_Y);
    const unsigned char* previousLuma = prev[0].GetArray(COMP_Y);
    if (started && lastLuma.size() == plane && std::equal(lastLuma.begin(), lastLuma.end(), previousLuma))
        smoothPrev.swap(smoothCur);
    else
        Smooth(prev[0], &smoothPrev, &smoothRows, &smoothPad);
    Smooth(curr[0], &smoothCur, &smoothRows, &smoothPad);
    const unsigned char* currentLuma = curr[0].GetArray(COMP_Y);
    lastLuma.assign(currentLuma, currentLuma + plane);

    Evidence evidence;
    evidence.movingShare = MovingShare(curr[0], prev[0], &marks[0], settings.errorClip, settings.regionScore);
    const Candidate best = BestCandidate(curr, prev, marks, started ? held : kIdentity);
    const Model& a = best.model;

    const int W = curr[0].Width(COMP_Y), H = curr[0].Height(COMP_Y);
    const std::vector<Model> models = {a, held, kIdentity};
    // Compared on the smoothed frames: after a video codec has copied the
    // flat parts of a slowly moving frame from the one before, the bilinear
    // samples of the frames themselves under a true sub-pixel motion differ
    // more from the copy than the identity does, and the identity would win
    // pairs it does not explain (smoothed, the textured parts decide). A
    // frame too small for the smoothed samples is compared on itself.
    std::vector<double> errors =
        CompareSmoothed(smoothCur.data(), smoothPrev.data(), marks[0].GetArray(COMP_Y), W, H, models,
                        settings.errorClip, 4, kSmoothReach + 1);
    if (std::isnan(errors[0]))
        errors = CompareModels(curr[0], prev[0], &marks[0], models, settings.errorClip, 4);
    evidence.estimateError = errors[0];
    // A held identity, and the held model of the first pair, count as none.
    evidence.heldError = (!started || held == kIdentity) ? NAN : errors[1];
    evidence.identityError = errors[2];
    evidence.estimateToHeld = CornerDistance(a, held, W, H);
    evidence.estimateToIdentity = CornerDistance(a, kIdentity, W, H);
    Model applied = a;
    switch (Decide(evidence, settings)) {
        case Pick::Held:
            applied = held;
            r->reason = PairReason::kHeld;
            break;
        case Pick::Identity:
            applied = kIdentity;
            r->reason = PairReason::kIdentity;
            break;
        case Pick::NoFit:
            applied = kIdentity;
            r->reason = PairReason::kNoFit;
            break;
        case Pick::Estimate:
            r->reason = best.fromSearch ? PairReason::kWideSearch : PairReason::kEstimate;
            break;
    }
    double applyNow[6];
    CopyModel(applied, applyNow);
    int blocks = 0;
    estimator.Binary(current, previous, applyNow, mask, &blocks);

    CopyModel(a, r->estimate);
    CopyModel(applied, r->applied);
    r->accepted = r->reason == PairReason::kEstimate || r->reason == PairReason::kWideSearch;
    r->blocks = blocks;
    r->iterations = best.steps;
    held = applied;
    started = true;
    if (console != nullptr) {
        std::fprintf(console, "| Final parameter (a[0] a[1] a[2] a[3] a[4] a[5] ): %f %f %f %f %f %f \n",
                     a[0], a[1], a[2], a[3], a[4], a[5]);
        std::fprintf(console, "Applied (%s): %f %f %f %f %f %f \n", PairReasonName(r->reason), applied[0],
                     applied[1], applied[2], applied[3], applied[4], applied[5]);
    }
    return true;
}
