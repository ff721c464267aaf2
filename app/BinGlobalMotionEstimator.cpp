/*
 * Estimates the affine motion between consecutive frames and marks the 8 x 8 blocks that do not
 * follow it. Each pair goes into luminance pyramids; a displacement search, or a prediction from
 * the last five stored models, gives a start at the coarsest level, and Gauss-Newton steps refine
 * it down to full size. The new mask's block count then decides whether the estimate replaces the
 * held model. Model, history, mask and count carry over between calls, so pairs must come in
 * order, with the same mask and count handed in again.
 */
#include "BinGlobalMotionEstimator.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "AffineMotionModel.h"
#include "BilinearWarp.h"
#include "BinImage.h"
#include "Binarization.h"
#include "HelperFunctions.h"
#include "NuboMotionDetection.h"
#include "NuboThreshold.h"
#include "VidsFile.h"

using lumen::COMP_Y;
using lumen::YUVImage;

namespace {

const int kDim = 6;
// Upper limit of Gauss-Newton steps on one pyramid level; Refine usually leaves earlier through
// its convergence test.
const int kMaxIteration = 20;
// Side of a mask block in samples. FrameSizeUsable demands at least one whole block each way.
const int kBlock = 8;

bool SameLuma(const YUVImage& a, const YUVImage& b) {
    return a.Width(COMP_Y) == b.Width(COMP_Y) && a.Height(COMP_Y) == b.Height(COMP_Y);
}

// A position given as int plus a whole offset, tested without overflow.
bool Inside(long long x, long long y, int w, int h) {
    return x >= 0 && x < w && y >= 0 && y < h;
}

// A null console silences the line; the other console output here follows the same rule.
void PrintFinalParameters(std::FILE* console, const double* a) {
    if (console == nullptr) return;
    std::fprintf(console, "| Final parameter (a[0] a[1] a[2] a[3] a[4] a[5] ): %f %f %f %f %f %f \n", a[0],
                 a[1], a[2], a[3], a[4], a[5]);
}

// Normal equations of one Gauss-Newton step in the six affine parameters,
// shared by both refinement variants (they differ only in which pixels
// enter). Only the lower triangle of M is summed; MirrorLower completes it.
struct NormalEquations {
    // M sums the products of the error's derivatives, row after row, and b the products of
    // derivative and error. Both start at zero, so an object serves a single step.
    double M[kDim * kDim] = {};
    double b[kDim] = {};

    // Adds pixel (x, y) of current, seen at (dispX, dispY) in previous; the
    // floor (x1, y1) of that position has all four neighbours inside.
    void Add(const YUVImage& current, const YUVImage& previous, int x, int y, double dispX, double dispY,
             int x1, int y1) {
        // Fractions of the position between the four neighbours, in [0, 1) because x1 and y1 are
        // floors.
        const double dk = dispX - x1;
        const double dl = dispY - y1;
        const int i00 = previous.Y(x1, y1), i10 = previous.Y(x1 + 1, y1);
        const int i01 = previous.Y(x1, y1 + 1), i11 = previous.Y(x1 + 1, y1 + 1);
        const double p00 = i00, p10 = i10, p01 = i01, p11 = i11;
        const double bilin =
            p00 * (1 - dk) * (1 - dl) + p10 * dk * (1 - dl) + p01 * (1 - dk) * dl + p11 * dk * dl;
        // The error is previous minus current. With neighbours 10 and 20 in both rows, dk = 0.25
        // and dl = 0, bilin is 12.5; a current sample of 12 gives e = 0.5, and the derivatives
        // below are dIdx = 10 and dIdy = 0.
        const double e = bilin - current.Y(x, y);
        const double dIdx = static_cast<double>(i10 - i00) * (1 - dl) + static_cast<double>(i11 - i01) * dl;
        const double dIdy = static_cast<double>(i01 - i00) * (1 - dk) + static_cast<double>(i11 - i10) * dk;
        // Chain rule through dispX = a0 + a1 x + a2 y and dispY = a3 + a4 x + a5 y. The order must
        // match a[0..5], since the solved increment is added to them index by index.
        const double dedp[kDim] = {dIdx, x * dIdx, y * dIdx, dIdy, x * dIdy, y * dIdy};
        for (int i = 0; i < kDim; i++) {
            b[i] += dedp[i] * e;
            for (int j = 0; j <= i; j++) M[kDim * i + j] += dedp[j] * dedp[i];
        }
    }

    // Must run after the last Add and before the solver, which reads the full matrix.
    void MirrorLower() {
        for (int i = 0; i < kDim; i++)
            for (int j = i + 1; j < kDim; j++) M[kDim * i + j] = M[kDim * j + i];
    }
};

}  // namespace

// The history length of 5 is tied to Predict, which reads five rows. The video file is kept by
// pointer and asked for its chroma format and size in later calls, so it must outlive the
// estimator.
BinGlobalMotionEstimator::BinGlobalMotionEstimator(int L, double E1, double E2, double P,
                                                   lumen::VidsFile& SrcVFile)
    : GlobalMotionEstimator(),
      previousParametersCount(5),
      verbose(false),
      level(L),
      er1(E1),
      er2(E2),
      percent(P),
      previousParameters(),
      srcVFile(&SrcVFile) {
    // The held model starts with the parameters of a fresh AffineMotionModel, so compensating
    // before the first estimate has something to read.
    AffineMotionModel fresh;
    std::vector<double> none = fresh.getParameterVector();
    model.setParameterVector(none);
}

BinGlobalMotionEstimator::~BinGlobalMotionEstimator() {}

// Tells whether a frame can be cut into at least one mask block and halved for the given number of
// levels. An 8 x 8 frame allows four levels (8, 4, 2, 1); a fifth would halve 1 to 0 and is
// refused.
bool BinGlobalMotionEstimator::FrameSizeUsable(int width, int height, int levels) {
    if (levels < 1 || width < kBlock || height < kBlock) return false;
    if (width > kMaxSide || height > kMaxSide) return false;
    if (static_cast<long long>(width) * height > kMaxSamples) return false;
    // The coarsest level halves the frame levels - 1 times and must keep a sample.
    int w = width, h = height;
    for (int l = 1; l < levels; ++l) {
        w /= 2;
        h /= 2;
        if (w < 1 || h < 1) return false;
    }
    return true;
}

// Gate of EstimateFirst, Estimate and Binary, run before they change the mask, the count or the
// model, so a refused pair leaves those as they were.
bool BinGlobalMotionEstimator::InputsUsable(YUVImage& current, YUVImage& previous, BinImage& mask) const {
    const int w = current.Width(COMP_Y), h = current.Height(COMP_Y);
    if (!FrameSizeUsable(w, h, level)) return false;
    if (!SameLuma(current, previous)) return false;
    if (mask.Width() != w || mask.Height() != h) return false;
    // The scratch frames of the mask step take the input file's geometry.
    return srcVFile->Width(COMP_Y) == w && srcVFile->Height(COMP_Y) == h;
}

void BinGlobalMotionEstimator::UpdateParameters(double* a) {
    std::vector<double> ttemp(a, a + AffineMotionModel::ParameterCount);
    model.setParameterVector(ttemp);
}

// Makes the estimate the held model and appends it to the history. The model is set first because
// the history entry is read back from it. The oldest entry stands in front and the newest at the
// back, the order Predict relies on.
void BinGlobalMotionEstimator::StoreEstimate(double* a) {
    UpdateParameters(a);
    // Only the newest five stay, also when EstimateFirst runs again on a full history.
    if (static_cast<int>(previousParameters.size()) >= previousParametersCount)
        previousParameters.pop_front();
    previousParameters.push_back(model.getParameterVector());
}

// ---------------------------------------------------------------------------
// Image operations and pyramids

void BinGlobalMotionEstimator::BuildPyramid(YUVImage& frame, std::vector<YUVImage*>& pyramid) {
    // Level 0 is a copy of the luminance, so filtering never writes to the caller's frame. The
    // images belong to the caller until FreePyramid.
    const int W = frame.Width(COMP_Y), H = frame.Height(COMP_Y);
    NewPyramid(W, H, pyramid);
    YUVImage& base = *pyramid[0];
    for (int x = 0; x < W; x++)
        for (int y = 0; y < H; y++) base.Y(x, y) = frame.Y(x, y);
    ReducePyramid(pyramid);
}

// The mask gets the same smoothing as the frames, which turns block edges into intermediate
// values: a 255 beside two zeros can become 63. Predict and the refinement test for nonzero, so
// such edge samples still count as marked.
void BinGlobalMotionEstimator::BuildPyramid(BinImage& mask, std::vector<YUVImage*>& pyramid) {
    const int W = mask.Width(), H = mask.Height();
    NewPyramid(W, H, pyramid);
    YUVImage& base = *pyramid[0];
    for (int x = 0; x < W; x++)
        for (int y = 0; y < H; y++) base.Y(x, y) = mask.GetPixel(x, y);
    ReducePyramid(pyramid);
}

// Allocates the levels without filling them. Sizes round down, so a level 45 samples wide is
// followed by one of 22, which is the size GaussFilter expects of its output.
void BinGlobalMotionEstimator::NewPyramid(int width, int height, std::vector<YUVImage*>& pyramid) {
    pyramid.assign(level, nullptr);
    for (int l = 0; l < level; l++) {
        pyramid[l] = new YUVImage(srcVFile->CFormat(), width, height);
        width = width / 2;
        height = height / 2;
    }
}

// Runs from fine to coarse, since each level is computed from the one before it.
void BinGlobalMotionEstimator::ReducePyramid(std::vector<YUVImage*>& pyramid) {
    for (int l = 1; l < level; l++) GaussFilter(*pyramid[l - 1], *pyramid[l]);
}

// Clearing the list leaves no pointers to the deleted images behind.
void BinGlobalMotionEstimator::FreePyramid(std::vector<YUVImage*>& pyramid) {
    for (YUVImage* image : pyramid) delete image;
    pyramid.clear();
}

// Halves an image in two passes: across into an intermediate of half width and full height, then
// down. An output of the wrong size is left untouched. The return value is 0 in either case and
// carries no outcome.
int BinGlobalMotionEstimator::GaussFilter(YUVImage& inputImage, YUVImage& outputImage) {
    const int outW = inputImage.Width(COMP_Y) / 2, outH = inputImage.Height(COMP_Y) / 2;
    if (outputImage.Width(COMP_Y) != outW || outputImage.Height(COMP_Y) != outH) return 0;
    YUVImage predictImage(srcVFile->CFormat(), outW, inputImage.Height(COMP_Y));
    HorFilter(inputImage, predictImage);
    VerFilter(predictImage, outputImage);
    return 0;
}

// Smooths with weights 1 2 1 around the even columns and keeps those. The row 10 20 30 40 gives
// (10 + 20 + 20) / 4 = 12 and (20 + 60 + 40) / 4 = 30.
int BinGlobalMotionEstimator::HorFilter(YUVImage& inputImage, YUVImage& outputImage) {
    const int filter[3] = {1, 2, 1};
    const int W = inputImage.Width(COMP_Y), H = inputImage.Height(COMP_Y);
    if (outputImage.Width(COMP_Y) != W / 2 || outputImage.Height(COMP_Y) != H) return 0;
    for (int y = 0; y < H; y++) {
        for (int x = 0; x < W / 2; x++) {
            const int xx = 2 * x;
            // At the left edge the first column stands in for its missing neighbour. The right one
            // needs no such care: 2x + 1 is at most W - 1 for x below W / 2.
            const int xxl = xx > 0 ? xx - 1 : 0;
            const int xxr = xx + 1;
            const int sum = filter[0] * inputImage.Y(xxl, y) + filter[1] * inputImage.Y(xx, y) +
                            filter[2] * inputImage.Y(xxr, y);
            // The weights add up to 4, so the quotient is at most 255 and fits the sample; the
            // remainder is dropped.
            outputImage.Y(x, y) = static_cast<unsigned char>(sum / 4);
        }
    }
    return 0;
}

// The same filter down the columns. With an odd height the last row is not read: five rows give
// two, centred on rows 0 and 2.
int BinGlobalMotionEstimator::VerFilter(YUVImage& inputImage, YUVImage& outputImage) {
    const int filter[3] = {1, 2, 1};
    const int W = inputImage.Width(COMP_Y), H = inputImage.Height(COMP_Y);
    if (outputImage.Width(COMP_Y) != W || outputImage.Height(COMP_Y) != H / 2) return 0;
    for (int y = 0; y < H / 2; y++) {
        for (int x = 0; x < W; x++) {
            const int yy = 2 * y;
            const int yyl = yy > 0 ? yy - 1 : 0;
            const int yyr = yy + 1;
            const int sum = filter[0] * inputImage.Y(x, yyl) + filter[1] * inputImage.Y(x, yy) +
                            filter[2] * inputImage.Y(x, yyr);
            outputImage.Y(x, y) = static_cast<unsigned char>(sum / 4);
        }
    }
    return 0;
}

// Walks the output and looks up where each pixel comes from in previous, so the result has no
// holes.
void BinGlobalMotionEstimator::Compensate(YUVImage& previous, double* a, YUVImage& compImage) {
    if (!SameLuma(previous, compImage)) return;
    const int W = previous.Width(COMP_Y), H = previous.Height(COMP_Y);
    for (int y = 0; y < H; y++) {
        for (int x = 0; x < W; x++) {
            // MotionAadapt evaluates the position with the same grouping. Keep them alike: another
            // order of additions can round differently and move a pixel across a sample boundary.
            const double dispX = (a[0] + a[1] * x) + a[2] * y;
            const double dispY = (a[3] + a[4] * x) + a[5] * y;
            const int x1 = FloorToInt(dispX);
            const int y1 = FloorToInt(dispY);
            // All four neighbours must exist, so a position on the last column or row counts as
            // outside. Even the identity model therefore leaves the last column and row at 0.
            if (x1 >= 0 && x1 < W - 1 && y1 >= 0 && y1 < H - 1) {
                compImage.Y(x, y) = BilinearLuma(previous, dispX, dispY, x1, y1);
            } else {
                compImage.Y(x, y) = 0;
            }
        }
    }
}

// Copies the held model into a; false, with a untouched, if it does not have six parameters.
bool BinGlobalMotionEstimator::HeldParameters(double* a) const {
    const std::vector<double> aa = model.getParameterVector();
    if (aa.size() != static_cast<size_t>(kDim)) return false;
    for (int i = 0; i < kDim; i++) a[i] = aa[i];
    return true;
}

void BinGlobalMotionEstimator::Compensate(YUVImage& previous, YUVImage& compImage) {
    double a[kDim];
    if (!HeldParameters(a)) return;
    Compensate(previous, a, compImage);
}

double BinGlobalMotionEstimator::Compensate(YUVImage& previous, YUVImage& current, YUVImage& compImage) {
    double a[kDim];
    if (!HeldParameters(a)) return 0.0;
    if (!SameLuma(previous, compImage) || !SameLuma(previous, current)) return 0.0;
    const int W = previous.Width(COMP_Y), H = previous.Height(COMP_Y);
    double mae = 0.0;
    int count = 0;
    for (int y = 0; y < H; y++) {
        for (int x = 0; x < W; x++) {
            const double dispX = (a[0] + a[1] * x) + a[2] * y;
            const double dispY = (a[3] + a[4] * x) + a[5] * y;
            const int x1 = FloorToInt(dispX);
            const int y1 = FloorToInt(dispY);
            if (x1 >= 0 && x1 < W - 1 && y1 >= 0 && y1 < H - 1) {
                compImage.Y(x, y) = BilinearLuma(previous, dispX, dispY, x1, y1);
                // The error is taken from the stored sample, not from the interpolated value
                // before it was stored.
                const int co = compImage.Y(x, y), cu = current.Y(x, y);
                mae += std::abs(co - cu);
                count += 1;
            } else {
                compImage.Y(x, y) = 0;
            }
        }
    }
    return mae / count;
}

// Writes the absolute luminance difference of each pixel, at most 255 and so within a sample.
// Images of different sizes leave diffImage unchanged.
void BinGlobalMotionEstimator::Accuracy(YUVImage& currentImage, YUVImage& compImage, YUVImage& diffImage) {
    if (!SameLuma(currentImage, compImage) || !SameLuma(currentImage, diffImage)) return;
    const int W = currentImage.Width(COMP_Y), H = currentImage.Height(COMP_Y);
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++)
            diffImage.Y(x, y) =
                static_cast<unsigned char>(std::abs(currentImage.Y(x, y) - compImage.Y(x, y)));
}

// Mean over the whole frame, so pixels the warp set to 0 count as well, unlike in the Compensate
// that returns an error. Differing sizes give NaN, which cannot be taken for a real error.
double BinGlobalMotionEstimator::CriterionFunctionMAE(YUVImage& current, YUVImage& compImage) {
    if (!SameLuma(current, compImage)) return NAN;
    const int W = compImage.Width(COMP_Y), H = compImage.Height(COMP_Y);
    double mae = 0.0;
    int count = 0;
    for (int y = 0; y < H; y++) {
        for (int x = 0; x < W; x++) {
            mae += std::abs(compImage.Y(x, y) - current.Y(x, y));
            count++;
        }
    }
    return mae / count;
}

int BinGlobalMotionEstimator::CriterionFunctionSAD(YUVImage& current, YUVImage& predict) {
    if (!SameLuma(current, predict)) return 0;
    const int W = current.Width(COMP_Y), H = current.Height(COMP_Y);
    // Wide accumulation: a full frame of 255s can pass the int range.
    long long sumAbsErr = 0;
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++) sumAbsErr += std::abs(current.Y(x, y) - predict.Y(x, y));
    return sumAbsErr > INT_MAX ? INT_MAX : static_cast<int>(sumAbsErr);
}

// Mean absolute error over the four corners of the frame: a pixel counts when it is near a side
// edge and also near the top or bottom one. th is a percentage of each side, so a height of 200
// with th = 10 gives thy = 20.
double BinGlobalMotionEstimator::CriterionFunctionCMAE(YUVImage& current, YUVImage& compImage, int th) {
    const int W = compImage.Width(COMP_Y), H = compImage.Height(COMP_Y);
    // In 64 bits: height * th may pass the int range for large th.
    const long long thy = (static_cast<long long>(H) * th) / 100;
    const long long thx = (static_cast<long long>(W) * th) / 100;
    if (console != nullptr) {
        std::fprintf(console, "threshy: %lld \n", thy);
        std::fprintf(console, "threshx: %lld \n", thx);
    }
    double mae = 0.0;
    int count = 0;
    if (SameLuma(current, compImage)) {
        for (int y = 0; y < H; y++) {
            for (int x = 0; x < W; x++) {
                if ((x < thx || x > W - thx) && (y < thy || y > H - thy)) {
                    mae += std::abs(compImage.Y(x, y) - current.Y(x, y));
                    count++;
                }
            }
        }
    }
    if (console != nullptr) std::fprintf(console, "count: %d \n", count);
    return mae / count;
}

// ---------------------------------------------------------------------------
// Starting estimate

void BinGlobalMotionEstimator::InitialEstimate(YUVImage& current, YUVImage& previous, double* dx,
                                               double* dy) {
    // Finds the whole-sample displacement with the smallest sum of absolute differences. The
    // callers pass the coarsest level, so the result is in that level's samples. Images of
    // different sizes give no displacement.
    const int W = current.Width(COMP_Y), H = current.Height(COMP_Y);
    long long minerr = 100000000;
    int step = 4;
    int dispx0 = 0, dispy0 = 0;
    int match_x = 0, match_y = 0;
    if (SameLuma(current, previous)) {
        // Three rounds with steps 4, 2 and 1, each trying nine displacements around the best so
        // far. The reach is 4 + 2 + 1 = 7 samples each way, which in a three-level pyramid is 28
        // samples of the full frame.
        while (step > 0) {
            for (int dispx = dispx0 - step; dispx <= dispx0 + step; dispx += step) {
                for (int dispy = dispy0 - step; dispy <= dispy0 + step; dispy += step) {
                    // 64-bit: a large coarse level would pass the int range.
                    long long sqrerr = 0;
                    for (int y = 0; y < H; y++) {
                        for (int x = 0; x < W; x++) {
                            const int x1 = x + dispx, y1 = y + dispy;
                            if (x1 >= 0 && x1 < W && y1 >= 0 && y1 < H) {
                                const int dIdt = previous.Y(x1, y1) - current.Y(x, y);
                                sqrerr += std::abs(dIdt);
                            }
                        }
                    }
                    // On a tie the displacement tried first stays. minerr is kept from round to
                    // round, so a finer round moves the centre only for a smaller sum.
                    if (sqrerr < minerr) {
                        minerr = sqrerr;
                        match_x = dispx;
                        match_y = dispy;
                    }
                }
            }
            dispx0 = match_x;
            dispy0 = match_y;
            step = step / 2;
        }
    }
    *dx = dispx0;
    *dy = dispy0;
}

// Chooses a start at the coarsest level from the last five models, oldest in p[0] and newest in
// p[4]. The translation is picked first, then the linear part, so the two may come from different
// candidates. Images of different sizes leave a as given.
void BinGlobalMotionEstimator::Predict(YUVImage& current, YUVImage& previous, YUVImage& binObject, double** p,
                                       double* a) {
    const int count = 5;
    const int dim = 6;
    const int W = current.Width(COMP_Y), H = current.Height(COMP_Y);
    if (!SameLuma(current, previous) || !SameLuma(current, binObject)) return;

    double hyp[4][dim];
    for (int i = 0; i < dim; i++) {
        // The candidates are no motion, the last model, the last two continued in a straight line,
        // and the mean of all five. If a0 was 4 and then 6, the third candidate has 2 * 6 - 4 = 8.
        const double zero[dim] = {0, 1, 0, 0, 0, 1};
        hyp[0][i] = zero[i];
        hyp[1][i] = p[count - 1][i];
        hyp[2][i] = (p[4][i] + p[4][i]) - p[3][i];
        hyp[3][i] = (p[0][i] + p[1][i] + p[2][i] + p[3][i] + p[4][i]) / 5.0;
    }

    // The coarse level is taken as a quarter of the frame, whatever `level` is.
    int dxk[4], dyk[4];
    for (int k = 0; k < 4; k++) {
        dxk[k] = CoRound(hyp[k][0] / 4.0);
        dyk[k] = CoRound(hyp[k][3] / 4.0);
    }

    // Sums in 64 bits, handed to CoMin capped at INT_MAX.
    long long saerr[4] = {0, 0, 0, 0};
    for (int x = 0; x < W; x++) {
        for (int y = 0; y < H; y++) {
            for (int k = 0; k < 4; k++) {
                const long long x1 = static_cast<long long>(dxk[k]) + x;
                const long long y1 = static_cast<long long>(dyk[k]) + y;
                // The mask is looked up at the position in previous because it was made for that
                // frame, when it was the current one of the last pair. Marked samples and
                // positions outside add nothing to the sum.
                if (Inside(x1, y1, W, H) && binObject.Y(static_cast<int>(x1), static_cast<int>(y1)) == 0) {
                    const int err = previous.Y(static_cast<int>(x1), static_cast<int>(y1)) - current.Y(x, y);
                    saerr[k] += std::abs(err);
                }
            }
        }
    }
    int capped[4];
    for (int k = 0; k < 4; k++) capped[k] = saerr[k] > INT_MAX ? INT_MAX : static_cast<int>(saerr[k]);
    int min = CoMin(capped, 4);
    a[0] = dxk[min];
    a[3] = dyk[min];
    if (console != nullptr) std::fprintf(console, "Initial Conditions: a[0] = %f, a[3] = %f \n", a[0], a[3]);

    // Second comparison: the translation is now fixed, and the four linear parts compete. The sums
    // must start again from zero.
    for (int k = 0; k < 4; k++) saerr[k] = 0;
    for (int x = 0; x < W; x++) {
        for (int y = 0; y < H; y++) {
            for (int k = 0; k < 4; k++) {
                int x1, y1;
                if (k == 0) {
                    x1 = CoRound(x + a[0]);
                    y1 = CoRound(y + a[3]);
                } else {
                    const double* h = hyp[k];
                    // The linear parameters are ratios and hold at any pyramid level, so unlike
                    // the translations they are used without scaling.
                    x1 = CoRound((a[0] + x * h[1]) + y * h[2]);
                    y1 = CoRound((a[3] + x * h[4]) + y * h[5]);
                }
                if (Inside(x1, y1, W, H) && binObject.Y(x1, y1) == 0) {
                    const int err = previous.Y(x1, y1) - current.Y(x, y);
                    saerr[k] += std::abs(err);
                }
            }
        }
    }
    for (int k = 0; k < 4; k++) capped[k] = saerr[k] > INT_MAX ? INT_MAX : static_cast<int>(saerr[k]);
    min = CoMin(capped, 4);
    if (min == 0) {
        a[1] = 1;
        a[2] = 0;
        a[4] = 0;
        a[5] = 1;
    } else {
        a[1] = hyp[min][1];
        a[2] = hyp[min][2];
        a[4] = hyp[min][4];
        a[5] = hyp[min][5];
    }
}

// ---------------------------------------------------------------------------
// Refinement

void BinGlobalMotionEstimator::MotionAadapt(YUVImage& current, YUVImage& previous, YUVImage& binObject,
                                            double* a, double* da) {
    // One Gauss-Newton step that leaves out marked content. a is only read; the increment goes to
    // da, and Refine adds it.
    NormalEquations equations;

    const int W = previous.Width(COMP_Y), H = previous.Height(COMP_Y);
    if (SameLuma(previous, current) && SameLuma(previous, binObject)) {
        for (int x = 0; x < W; x++) {
            for (int y = 0; y < H; y++) {
                const double dispX = (a[0] + a[1] * x) + a[2] * y;
                const double dispY = (a[3] + a[4] * x) + a[5] * y;
                const int x1 = FloorToInt(dispX);
                const int y1 = FloorToInt(dispY);
                if (!(x1 >= 0 && x1 < W - 1 && y1 >= 0 && y1 < H - 1)) continue;
                // Interpolation mixes all four neighbours, so one marked sample among them is
                // enough to drop the pixel.
                if (binObject.Y(x1, y1) != 0 || binObject.Y(x1 + 1, y1) != 0 ||
                    binObject.Y(x1, y1 + 1) != 0 || binObject.Y(x1 + 1, y1 + 1) != 0)
                    continue;
                equations.Add(current, previous, x, y, dispX, dispY, x1, y1);
            }
        }
    }
    equations.MirrorLower();
    OptimizationMethodGradientDescent(equations.M, equations.b, da);
}

void BinGlobalMotionEstimator::MotionAadapt(YUVImage& current, YUVImage& previous, int threshErr, double* a,
                                            double* da) {
    // The step used when there is no mask yet: pixels that fit badly under the current a are left
    // out instead. The warp and its differences are made anew for each step, while threshErr comes
    // from the caller.
    NormalEquations equations;

    const int W = previous.Width(COMP_Y), H = previous.Height(COMP_Y);
    if (SameLuma(previous, current)) {
        // Both copies just provide images of the right size; Compensate and Accuracy overwrite
        // their luminance.
        YUVImage compImage(previous);
        YUVImage diffImage(previous);
        Compensate(previous, a, compImage);
        Accuracy(current, compImage, diffImage);
        // The outermost pixels are skipped because the test below reads all eight neighbours.
        for (int y = 1; y < H - 1; y++) {
            for (int x = 1; x < W - 1; x++) {
                const double dispX = (a[0] + a[1] * x) + a[2] * y;
                const double dispY = (a[3] + a[4] * x) + a[5] * y;
                const int x1 = FloorToInt(dispX);
                const int y1 = FloorToInt(dispY);
                if (!(x1 >= 0 && x1 < W - 1 && y1 >= 0 && y1 < H - 1)) continue;
                if (diffImage.Y(x, y) > threshErr) continue;
                int inliers = 0;
                for (int j = -1; j <= 1; j++)
                    for (int i = -1; i <= 1; i++)
                        if (diffImage.Y(x + i, y + j) <= threshErr) inliers++;
                // At least seven of the nine pixels, the centre included, must be within the
                // threshold, so a lone good match inside a badly fitting area does not enter.
                if (inliers <= 6) continue;
                equations.Add(current, previous, x, y, dispX, dispY, x1, y1);
            }
        }
    }
    equations.MirrorLower();
    OptimizationMethodGradientDescent(equations.M, equations.b, da);
}

// Solves M da = -b by singular value decomposition. The numerical routines count from 1, hence the
// copies with shifted indices.
void BinGlobalMotionEstimator::OptimizationMethodGradientDescent(double* M, double* b, double* da) {
    double** MM = dmatrix(1, 6, 1, 6);
    for (int i = 1; i <= 6; i++)
        for (int j = 1; j <= 6; j++) MM[i][j] = M[6 * (i - 1) + (j - 1)];
    double* bb = dvector(1, 6);
    // The minus sign makes the increment reduce the error, which was summed as previous minus
    // current; Refine can then simply add it.
    for (int i = 1; i <= 6; i++) bb[i] = -b[i - 1];
    double* wsqr = dvector(1, 6);
    double** v = dmatrix(1, 6, 1, 6);
    double* x = dvector(1, 6);
    // svdcmp replaces MM by one of its factors, which svbksb needs, so the two calls belong
    // together in this order. The caller's M stays unchanged.
    svdcmp(MM, 6, 6, wsqr, v);
    svbksb(MM, wsqr, v, 6, 6, bb, x);
    for (int i = 0; i < 6; i++) da[i] = x[i + 1];
    free_dmatrix(MM, 1, 6, 1, 6);
    free_dmatrix(v, 1, 6, 1, 6);
    free_dvector(wsqr, 1, 6);
    free_dvector(x, 1, 6);
    free_dvector(bb, 1, 6);
}

// Position in the sorted residuals that serves as the outlier limit. With percent = 0.25 and 1000
// residuals it is 750; percent = 0 would give 1000 and is held to 999.
int BinGlobalMotionEstimator::OutlierRank(int size) const {
    // percent outside (0, 1] would put the rank outside the sorted residuals;
    // such a rank is held to the nearest residual.
    int k = DoubleToIntOrMin(size * (1.0 - percent));
    if (k < 0) k = 0;
    if (k > size - 1) k = size - 1;
    return k;
}

// Sets the outlier limit from the pair itself: the residuals under a are sorted and the one at
// OutlierRank is taken. Pixels the warp could not fill take part with the current frame's own
// value, since their compensated sample is 0. No pixels or differing sizes give a limit of 0.
void BinGlobalMotionEstimator::CalOutlier(YUVImage& current, YUVImage& previous, double* a, int* thresh) {
    const int W = current.Width(COMP_Y), H = current.Height(COMP_Y);
    const int size = W * H;
    if (size < 1 || !SameLuma(current, previous)) {
        *thresh = 0;
        return;
    }
    std::vector<int> err(size);
    YUVImage compImage(previous);
    YUVImage diffImage(previous);
    Compensate(previous, a, compImage);
    Accuracy(current, compImage, diffImage);
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++) err[W * y + x] = diffImage.Y(x, y);
    const int k = OutlierRank(size);
    std::qsort(err.data(), err.size(), sizeof(int), compare);
    *thresh = err[k];
}

// Refines a in place from the coarsest level to the full frame. On entry its translation is in
// samples of the coarsest level, on return in those of the frame. A null mask selects the step
// that rejects by residual.
void BinGlobalMotionEstimator::Refine(std::vector<YUVImage*>& curr, std::vector<YUVImage*>& prev,
                                      std::vector<YUVImage*>* mask, double* a) {
    const int maxIteration = kMaxIteration;
    double da[kDim];
    int thresh = 0;
    lastOutcome.iterations.clear();
    for (int l = level - 1; l >= 0; l--) {
        int iter = maxIteration;
        for (;;) {
            // The limit is computed before a level's first step and then kept, so it does not
            // shift while the steps converge.
            if (mask == nullptr && iter == maxIteration) CalOutlier(*curr[l], *prev[l], a, &thresh);
            if (mask != nullptr)
                MotionAadapt(*curr[l], *prev[l], *(*mask)[l], a, da);
            else
                MotionAadapt(*curr[l], *prev[l], thresh, a, da);
            for (int i = 0; i < kDim; i++) a[i] = da[i] + a[i];
            iter = iter - 1;
            if (iter < 1) break;
            // Translations are held against er1, the linear parameters against er2. Written as a
            // negation, the test also ends the level when all increments are NaN, since each
            // comparison is then false.
            if (!(std::fabs(da[0]) > er1 || std::fabs(da[1]) > er2 || std::fabs(da[2]) > er2 ||
                  std::fabs(da[3]) > er1 || std::fabs(da[4]) > er2 || std::fabs(da[5]) > er2))
                break;
        }
        // Steps actually taken: after three steps iter is 17 and 3 is recorded; a level that uses
        // up its limit records 20. Entries run from the coarsest level to the finest.
        lastOutcome.iterations.push_back(maxIteration - iter);
        // The next level has twice the samples per side, so a shift of 1.5 becomes 3, while the
        // linear parameters stay. Level 0 is already the full frame and must not be doubled.
        if (l > 0) {
            a[0] = 2 * a[0];
            a[3] = 2 * a[3];
        }
    }
}

// ---------------------------------------------------------------------------
// Motion mask

int BinGlobalMotionEstimator::BlockPercentileIndex(int wx, int wy) {
    // 1 - 0.33 rounds to one unit below the double nearest 0.67; the index
    // depends on it (40 x 30 blocks give 803, not 804).
    const double c = 1.0 - 0.33;
    // Keep the grouping: multiplying in another order may round differently and move the index. As
    // c is below 1, the index stays under wx * wy, and a single block gives 0.
    return DoubleToIntOrMin(wy * (wx * c));
}

// Turns a pixel mask into whole 8 x 8 blocks and returns the number of marked ones in *err. If
// there is no whole block, or blockImage is too small, the count is 0 and blockImage keeps its
// content.
void BinGlobalMotionEstimator::MakeBlock(BinImage& binImage, BinImage& blockImage, int* err) {
    const int w = kBlock;
    const int wx = binImage.Width(COMP_Y) / w;
    const int wy = binImage.Height(COMP_Y) / w;
    if (wx < 1 || wy < 1 || blockImage.Width() / w < wx || blockImage.Height() / w < wy) {
        *err = 0;
        return;
    }
    std::vector<int> sum(static_cast<size_t>(wx) * wy);
    std::vector<int> indx;
    indx.reserve(sum.size());
    // Block sums by row j and column i. The same array later holds the marks: -1 replaces the sum
    // of a marked block.
    auto at = [&](int j, int i) -> int& { return sum[static_cast<size_t>(j) * wx + i]; };
    for (int j = 0; j < wy; j++) {
        for (int i = 0; i < wx; i++) {
            int s = 0;
            for (int y = 0; y < w; y++)
                for (int x = 0; x < w; x++) s += binImage.GetPixel(w * i + x, w * j + y);
            at(j, i) = s;
            indx.push_back(s);
        }
    }
    // A second list is sorted, because the sums themselves must keep their places in the frame.
    std::qsort(indx.data(), indx.size(), sizeof(int), compare);
    // Blocks must lie strictly above this value to be marked. In a mask without any set pixel all
    // sums and the threshold are 0, so nothing is marked.
    const int thresh = indx[BlockPercentileIndex(wx, wy)];

    // Dense cores: at least five of the nine blocks around are above the
    // threshold. Marks made earlier in the scan no longer count.
    for (int j = 1; j <= wy - 2; j++) {
        // The outer blocks are left out because the count reads all neighbours. With fewer than
        // three blocks on a side neither this pass nor the next does anything, and the border rule
        // alone decides.
        for (int i = 1; i <= wx - 2; i++) {
            if (at(j, i) > thresh) {
                int n = 0;
                for (int dj = -1; dj <= 1; dj++)
                    for (int di = -1; di <= 1; di++)
                        if (at(j + dj, i + di) > thresh) n++;
                if (n > 4) at(j, i) = -1;
            }
        }
    }
    // Growth: blocks above the threshold touching a mark join it.
    for (int j = 1; j <= wy - 2; j++) {
        for (int i = 1; i <= wx - 2; i++) {
            // A mark set in this pass counts at once, so growth can run on through blocks later in
            // the scan; blocks already passed are not visited again. Border blocks get their marks
            // afterwards and so start no growth here.
            if (at(j, i) != -1 && at(j, i) > thresh) {
                bool touches = false;
                for (int dj = -1; dj <= 1; dj++)
                    for (int di = -1; di <= 1; di++)
                        if ((di != 0 || dj != 0) && at(j + dj, i + di) == -1) touches = true;
                if (touches) at(j, i) = -1;
            }
        }
    }
    // Border blocks above the threshold are always marked.
    for (int j = 0; j < wy; j++)
        for (int i = 0; i < wx; i++)
            if ((j == 0 || j == wy - 1 || i == 0 || i == wx - 1) && at(j, i) > thresh) at(j, i) = -1;

    // Each whole block is written as 255 or 0, which replaces an older mask completely; samples
    // beyond the last whole block are not touched.
    int count = 0;
    for (int j = 0; j < wy; j++) {
        for (int i = 0; i < wx; i++) {
            const bool marked = at(j, i) == -1;
            if (marked) count++;
            for (int y = 0; y < w; y++)
                for (int x = 0; x < w; x++) blockImage.SetPixel(w * i + x, w * j + y, marked ? 255 : 0);
        }
    }
    *err = count;
}

void BinGlobalMotionEstimator::Binary(YUVImage& current, YUVImage& previous, double* a, BinImage& binImage,
                                      int* err) {
    // Builds the motion mask of the pair under the model a; inputs that fail the check leave mask
    // and count alone.
    if (!InputsUsable(current, previous, binImage)) return;
    // Copied for its size: the pixel mask goes here, so that MakeBlock can read it while writing
    // the blocks to binImage.
    BinImage tempImage(binImage);
    YUVImage compImage(*srcVFile);
    Compensate(previous, a, compImage);
    YUVImage diffImage(*srcVFile);
    YUVImage maxImage(*srcVFile);
    NuboMotionDetection detector(current, 5, 42, 6, lumen::VERBOSE_OFF);
    NuboThrshold thresholder(diffImage, lumen::VERBOSE_OFF);
    Binarization binarizer(tempImage, lumen::VERBOSE_OFF);
    // The steps feed each other: the difference goes to diffImage, its maximum filter to maxImage,
    // and the thresholded result to tempImage for MakeBlock.
    detector.AbsoluteDifferenceAverager(current, compImage, diffImage);
    detector.MaxFilter(diffImage, maxImage);
    unsigned char thresh = thresholder.NuboThresholder(maxImage);
    thresh = thresholder.NuboAdaptiveThresholder(1.0, 80, 120, 200);
    binarizer.Binarizer(maxImage, tempImage, thresh);
    int blockErr = *err;
    MakeBlock(tempImage, binImage, &blockErr);
    *err = blockErr;
}

// ---------------------------------------------------------------------------
// Estimation of a frame pair

void BinGlobalMotionEstimator::RecordOutcome(const double* a, bool accepted) {
    // Keeps the estimate as it came out of the refinement, also when it was rejected, so callers
    // can tell it from the held model. The step counts were already stored by Refine.
    lastOutcome.valid = true;
    for (int i = 0; i < kDim; i++) lastOutcome.estimate[i] = a[i];
    lastOutcome.accepted = accepted;
}

void BinGlobalMotionEstimator::EstimateFirst(YUVImage& current, YUVImage& previous, BinImage& binImage,
                                             int* err) {
    // Stays false until RecordOutcome, so a refused pair does not show the outcome of the one
    // before.
    lastOutcome.valid = false;
    if (!InputsUsable(current, previous, binImage)) return;
    double a[kDim] = {0, 1, 0, 0, 0, 1};
    std::vector<YUVImage*> curr, prev;
    BuildPyramid(current, curr);
    BuildPyramid(previous, prev);

    // Only the translation is searched; the linear part starts as the identity and is left to the
    // refinement.
    InitialEstimate(*curr[level - 1], *prev[level - 1], &a[0], &a[3]);
    Refine(curr, prev, nullptr, a);
    PrintFinalParameters(console, a);
    // The first estimate is held without a block-count test, as there is no earlier count to
    // compare with.
    StoreEstimate(a);
    RecordOutcome(a, true);

    int blockErr = *err;
    Binary(current, previous, a, binImage, &blockErr);
    *err = blockErr;
    FreePyramid(curr);
    FreePyramid(prev);
}

// Accepts an estimate when the number of marked blocks changed by at most 35 %, and updates the
// reference count in *err. From 100 blocks, 130 is accepted and becomes the reference. 140 is
// rejected and moves the reference to 70 + 42 = 112; another 140 then differs by 25 % and passes,
// so a lasting change is taken up after a while.
bool BinGlobalMotionEstimator::AcceptBlockCount(int preErr, int newErr, int* err) {
    const double thresh_e = 0.35;
    // The difference in 64 bits: an unset count on entry must not overflow.
    // 0/0 is a NaN and passes; n/0 is infinite and fails.
    const long long change = std::llabs(static_cast<long long>(newErr) - preErr);
    const double diffErr = static_cast<double>(change) / preErr;
    if (diffErr > thresh_e) {
        // The reference moves 30 % of the way towards the new count.
        *err = DoubleToIntOrMin(0.7 * preErr + 0.3 * newErr);
        return false;
    }
    *err = newErr;
    return true;
}

void BinGlobalMotionEstimator::Estimate(YUVImage& current, YUVImage& previous, BinImage& binaryObject,
                                        int* err) {
    // Cleared first, as in EstimateFirst, so that it stays false if the inputs are refused.
    lastOutcome.valid = false;
    if (!InputsUsable(current, previous, binaryObject)) return;
    // Without a first estimate there is no mask or count to build on.
    if (previousParameters.empty()) {
        EstimateFirst(current, previous, binaryObject, err);
        return;
    }
    double a[kDim] = {0, 1, 0, 0, 0, 1};
    std::vector<double> rows(static_cast<size_t>(previousParametersCount) * kDim);
    std::vector<double*> p(previousParametersCount);
    // Predict takes an array of row pointers. They point into rows, which must not be resized
    // while p is in use.
    for (int r = 0; r < previousParametersCount; r++) p[r] = &rows[static_cast<size_t>(r) * kDim];

    std::vector<YUVImage*> curr, prev, prevOb;
    BuildPyramid(current, curr);
    BuildPyramid(previous, prev);
    // Built from the mask of the last pair, and so before Binary overwrites binaryObject further
    // down.
    BuildPyramid(binaryObject, prevOb);

    // Until five models are stored the start comes from the displacement search, since Predict
    // needs a full history.
    if (static_cast<int>(previousParameters.size()) < previousParametersCount) {
        InitialEstimate(*curr[level - 1], *prev[level - 1], &a[0], &a[3]);
    } else {
        for (int r = 0; r < previousParametersCount; r++)
            for (int i = 0; i < kDim; i++) p[r][i] = previousParameters[r][i];
        Predict(*curr[level - 1], *prev[level - 1], *prevOb[level - 1], p.data(), a);
    }
    Refine(curr, prev, &prevOb, a);
    PrintFinalParameters(console, a);

    // Binary writes the new mask before the block count can be judged, so the old one is saved for
    // a rejection.
    BinImage preObject(binaryObject);
    const int preErr = *err;
    int newErr = 0;
    Binary(current, previous, a, binaryObject, &newErr);

    const bool accepted = AcceptBlockCount(preErr, newErr, err);
    if (!accepted) {
        // After a rejection mask, model and history are those from before the pair; only the
        // reference count has moved.
        binaryObject = preObject;
        if (console != nullptr) std::fprintf(console, "Estimation failed for this frame!\n");
    } else {
        StoreEstimate(a);
    }
    // Recorded in both cases, with the new estimate rather than the model that stays in force.
    RecordOutcome(a, accepted);
    FreePyramid(curr);
    FreePyramid(prev);
    FreePyramid(prevOb);
}
