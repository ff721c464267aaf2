/*
 * Finds the affine motion between two luma frames and marks, in 8 x 8 blocks, where they still
 * differ once it is taken out. Both frames are reduced to pyramids; a coarse start is refined by
 * least-squares steps up to full size, then the previous frame is warped and its difference from
 * the current one thresholded into blocks. That mask and its block count go back in with the next
 * pair, while the first pair works with a residual threshold instead. The workspace keeps pyramids
 * and the last warp between pairs, and earlier estimates predict the next start.
 */
#include "BinGlobalMotionEstimator.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "AffineMotionModel.h"
#include "BinImage.h"
#include "HelperFunctions.h"
#include "NormalEquations.h"
#include "NuboThreshold.h"
#include "PlaneKernels.h"
#include "Thresholds.h"
#include "VidsFile.h"
#include "Warp.h"

using lumen::COMP_Y;
using lumen::YUVImage;

namespace {

// Length of the parameter vector: the source column is a[0] + x * a[1] + y * a[2], the row a[3] +
// x * a[4] + y * a[5]. a[0] and a[3] are shifts in pixels and depend on the level's scale; the
// other four do not.
const int kDim = 6;
// Upper bound on the refinement steps of one pyramid level, not of the whole pyramid.
const int kMaxIteration = 20;
// Side of a mask block. It is also the smallest frame side accepted, so that at least one block
// fits.
const int kBlock = 8;
// The motion mask step: window, clip level and gain of the motion strength.
const int kMotionWindow = 5;
const unsigned kMotionClip = 42;
const unsigned kMotionGain = 6;

bool SameLuma(const YUVImage& a, const YUVImage& b) {
    return a.Width(COMP_Y) == b.Width(COMP_Y) && a.Height(COMP_Y) == b.Height(COMP_Y);
}

void PrintFinalParameters(std::FILE* console, const double* a) {
    if (console == nullptr) return;
    std::fprintf(console, "| Final parameter (a[0] a[1] a[2] a[3] a[4] a[5] ): %f %f %f %f %f %f \n", a[0],
                 a[1], a[2], a[3], a[4], a[5]);
}

// The width serves as row distance and as row length, so the luma rows must lie back to back. The
// view owns nothing and is good only while the image keeps its plane.
kernels::Plane View(YUVImage& image) {
    const int w = image.Width(COMP_Y);
    return kernels::Plane{image.GetArray(COMP_Y), w, w, image.Height(COMP_Y)};
}

// A plane owned by the workspace; it grows once and keeps its bytes.
struct Level {
    int w = 0, h = 0;
    std::vector<unsigned char> s;
    // Old samples are not cleared, so whoever resizes must write or fill the whole plane before
    // reading it. The buffer may move, which ends views taken earlier.
    void Resize(int width, int height) {
        w = width;
        h = height;
        s.resize(static_cast<size_t>(w) * h);
    }
    kernels::Plane View() { return kernels::Plane{s.data(), w, w, h}; }
    kernels::ConstPlane CView() const { return kernels::ConstPlane(s.data(), w, w, h); }
};

// Packs the rows without gaps, whatever the row distance of the source. At a width of 1920 a part
// is 262144 / 1920 = 136 rows; the inner maximum keeps an empty width from dividing by zero.
void CopyPlane(kernels::ConstPlane from, Level& to) {
    to.Resize(from.width, from.height);
    // A large plane (the mask of every pair, on the estimation's thread)
    // goes by rows on the threads, a quarter of a megabyte at least each.
    const int rowsPerPart = std::max(1, (1 << 18) / std::max(1, from.width));
    // The parts write separate rows, so they need no lock. Resize has to come first because it may
    // move the buffer they write to.
    kernels::ParallelFor(from.height, rowsPerPart, [&](int begin, int end) {
        for (int y = begin; y < end; y++)
            std::memcpy(to.s.data() + static_cast<size_t>(to.w) * y, from.Row(y),
                        static_cast<size_t>(from.width));
    });
}

// Sets the samples that are no centre of a window x window square inside the
// plane (which the window kernels leave as they are) to value.
void FillOutsideWindowCentres(Level& plane, int window, unsigned char value) {
    const int w = plane.w, h = plane.h;
    // Centres c with c - window / 2 >= 0 and c + window - window / 2 - 1 < size.
    const int first = window / 2;
    // With window 5 and width 16, first is 2 and lastX is 16 - 3 = 13: columns 2 to 13 are left
    // alone, while 0, 1, 14 and 15 are filled.
    const int lastX = w - (window - window / 2), lastY = h - (window - window / 2);
    for (int y = 0; y < h; y++) {
        unsigned char* row = plane.s.data() + static_cast<size_t>(w) * y;
        // A row without any centre is filled whole. The test on lastX catches planes narrower than
        // the window, for which the two partial fills below could reach outside the row.
        if (y < first || y > lastY || lastX < first) {
            std::memset(row, value, static_cast<size_t>(w));
            continue;
        }
        std::memset(row, value, static_cast<size_t>(first));
        std::memset(row + lastX + 1, value, static_cast<size_t>(w - lastX - 1));
    }
}

// Compares sizes before bytes, since memcmp relies on equal row lengths, and stops at the first
// row that differs, so unlike frames are usually told apart early.
bool SameBytes(kernels::ConstPlane a, const Level& b) {
    if (a.width != b.w || a.height != b.h) return false;
    for (int y = 0; y < a.height; y++)
        if (std::memcmp(a.Row(y), b.s.data() + static_cast<size_t>(b.w) * y, static_cast<size_t>(a.width)) !=
            0)
            return false;
    return true;
}

// A pyramid, level 0 the frame, each level the Gauss reduction of the one
// before, with the transposed levels the mask variant walks (made on demand).
struct Pyramid {
    std::vector<Level> levels, transposed;
    // One flag per level, telling whether the transposed copy belongs to the present level or is
    // left over from an earlier frame.
    std::vector<bool> transposedReady;
    // True while the levels belong to a frame and may stand in for building them again; cleared to
    // keep a pyramid from being reused.
    bool built = false;

    // Needs a count of at least one, as level 0 is written unconditionally. Buffers of an earlier
    // frame are reused.
    void Build(kernels::ConstPlane frame, int count) {
        levels.resize(count);
        transposed.resize(count);
        // The transposed planes still hold the frame before; without this reset Transposed would
        // hand them out as current.
        transposedReady.assign(count, false);
        CopyPlane(frame, levels[0]);
        for (int l = 1; l < count; l++) {
            // Halving drops an odd last row or column: a height of 135 goes to 67 and then 33.
            // FrameSizeUsable makes sure beforehand that no side reaches zero.
            levels[l].Resize(levels[l - 1].w / 2, levels[l - 1].h / 2);
            kernels::GaussReduce(levels[l - 1].CView(), levels[l].View());
        }
        built = true;
    }
    // Every transposed level now, for a pyramid built ahead of its use.
    void TransposeAll() {
        for (int l = 0; l < static_cast<int>(levels.size()); l++) Transposed(l);
    }
    // Makes the copy on first request and returns the same one until the next Build. Width and
    // height are swapped in the result, so a row of it is a column of the level.
    kernels::ConstPlane Transposed(int l) {
        if (!transposedReady[l]) {
            transposed[l].Resize(levels[l].h, levels[l].w);
            kernels::Transpose(levels[l].CView(), transposed[l].View());
            transposedReady[l] = true;
        }
        return transposed[l].CView();
    }
};

// Completes the symmetric matrix from its lower triangle, so the normal equations need only be
// summed on and below the diagonal. Element (0, 1) at index 1, for instance, is taken from (1, 0)
// at index 6; whatever stood above the diagonal is lost.
void MirrorLower(double* M) {
    for (int i = 0; i < kDim; i++)
        for (int j = i + 1; j < kDim; j++) M[kDim * i + j] = M[kDim * j + i];
}

// Three-step search for the whole shift of least absolute difference.
void SearchShift(kernels::ConstPlane current, kernels::ConstPlane previous, double* dx, double* dy) {
    // A shift must come in below this to be taken; if none does, the search ends at (0, 0).
    long long minerr = 100000000;
    // The steps 4, 2 and 1 reach 4 + 2 + 1 = 7 samples each way. On the coarsest of three levels
    // that is 28 pixels of the full frame, as the shift doubles twice on the way up.
    int step = 4;
    int dispx0 = 0, dispy0 = 0;
    int match_x = 0, match_y = 0;
    while (step > 0) {
        for (int dispx = dispx0 - step; dispx <= dispx0 + step; dispx += step) {
            // Tries the nine positions of a 3 x 3 grid around the centre. The centre itself moves
            // only after the whole round, so the grid stays put while it is being walked.
            for (int dispy = dispy0 - step; dispy <= dispy0 + step; dispy += step) {
                const long long sqrerr = kernels::ShiftSad(current, previous, dispx, dispy);
                // Strictly less, so among equal sums the first one visited wins, and the old
                // centre, tried again in the next round, cannot displace itself.
                if (sqrerr < minerr) {
                    minerr = sqrerr;
                    match_x = dispx;
                    match_y = dispy;
                }
            }
        }
        dispx0 = match_x;
        dispy0 = match_y;
        // Integer halving takes 1 to 0, which ends the loop.
        step = step / 2;
    }
    *dx = dispx0;
    *dy = dispy0;
}

// The start from the last five estimates: the best of four hypotheses, first
// for the shift, then for the linear part.
void PredictStart(kernels::ConstPlane current, kernels::ConstPlane previous, kernels::ConstPlane mask,
                  double** p, double* a, std::FILE* console) {
    // Must match the number of rows the caller fills. The rows run from the oldest estimate to the
    // newest, so p[4] is the last one.
    const int count = 5;
    const int dim = 6;
    // The four hypotheses: no motion, the last motion again, the last motion plus its latest
    // change, and the mean of the five.
    double hyp[4][dim];
    for (int i = 0; i < dim; i++) {
        const double zero[dim] = {0, 1, 0, 0, 0, 1};
        hyp[0][i] = zero[i];
        hyp[1][i] = p[count - 1][i];
        // Carries the latest change on by one more pair: shifts of 8 and then 12 pixels predict 12
        // + 12 - 8 = 16.
        hyp[2][i] = (p[4][i] + p[4][i]) - p[3][i];
        hyp[3][i] = (p[0][i] + p[1][i] + p[2][i] + p[3][i] + p[4][i]) / 5.0;
    }

    // The coarse level is taken as a quarter of the frame, whatever `level` is.
    int dxk[4], dyk[4];
    for (int k = 0; k < 4; k++) {
        // The history holds full-frame shifts, so they are brought to the coarse scale before
        // rounding: 12 pixels become 3.
        dxk[k] = CoRound(hyp[k][0] / 4.0);
        dyk[k] = CoRound(hyp[k][3] / 4.0);
    }

    // Sums in 64 bits, handed to CoMin capped at INT_MAX.
    long long saerr[4];
    for (int k = 0; k < 4; k++) saerr[k] = kernels::MaskedShiftSad(current, previous, mask, dxk[k], dyk[k]);
    int capped[4];
    for (int k = 0; k < 4; k++) capped[k] = saerr[k] > INT_MAX ? INT_MAX : static_cast<int>(saerr[k]);
    int min = CoMin(capped, 4);
    // The start takes the winning shift in whole coarse samples; fractions are left to the
    // refinement.
    a[0] = dxk[min];
    a[3] = dyk[min];
    if (console != nullptr) std::fprintf(console, "Initial Conditions: a[0] = %f, a[3] = %f \n", a[0], a[3]);

    // The whole shift a[0], a[3] plus x, y rounds to itself: hypothesis 0
    // is the shifted sum again.
    saerr[0] = kernels::MaskedShiftSad(current, previous, mask, dxk[min], dyk[min]);
    // The shift is now held fixed while the linear parts compete, so the start may join the shift
    // of one hypothesis to the linear part of another.
    for (int k = 1; k < 4; k++)
        saerr[k] = kernels::MaskedAffineSad(current, previous, mask, a[0], a[3], hyp[k]);
    for (int k = 0; k < 4; k++) capped[k] = saerr[k] > INT_MAX ? INT_MAX : static_cast<int>(saerr[k]);
    min = CoMin(capped, 4);
    // Hypothesis 0 stands for the identity, whose linear part is written out here.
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

}  // namespace

// Buffers and records that live from pair to pair, which spares new allocations when the frame
// size stays the same. They belong to one estimator: copies start with an empty workspace of their
// own.
struct BinGlobalMotionEstimator::Workspace {
    // After a pair, curr holds the pyramid that the next pair can take over as prev when the
    // frames follow each other.
    Pyramid curr, prev, mask;
    // Per level: the dilated, transposed mask of the mask variant.
    std::vector<Level> blocked;
    // Cleared with every new mask, since the dilated planes are made on demand and would otherwise
    // come from the mask before.
    std::vector<bool> blockedReady;
    // Scratch of the outlier variant on one level.
    Level levelWarp, residual;
    // Scratch of the mask step, frame sized.
    Level comp, diff, maxed, bin;
    // The last warp of Binary, its source (a copy, when kept) and where the
    // warp went when a caller gave its own plane for it.
    Level warpSource;
    // When false, the warp is recorded without a copy of its source, which saves one plane copy
    // per pair.
    bool keepWarpSource = true;
    // The record fields that follow describe a warp only while this is true; the serial number is
    // the exception and counts on.
    bool warpValid = false;
    double warpModel[kDim] = {};
    // Points into the workspace's own plane or the caller's target, whichever Binary wrote to; it
    // owns neither.
    const unsigned char* warpLuma = nullptr;
    const unsigned char* warpPlane = nullptr;
    int warpW = 0, warpH = 0;
    // Goes up by one with each warp and is never set back within a workspace, so a caller can tell
    // a new warp from one seen before.
    unsigned long long warpSerial = 0;
    // The caller's plane for the warp, or null. It is not owned here, so it has to stay alive
    // until another target, or null, is set.
    unsigned char* target = nullptr;
    int targetW = 0, targetH = 0;
    // Scratch of the block mask, block-grid sized.
    std::vector<int> blockSums, blockOrder;
    // One byte per block, 1 for a marked block and 0 for the others.
    std::vector<unsigned char> blockMarks;
    // The caller's word that the next previous frame is the last current
    // one, unchanged (VouchPreviousIsLastCurrent).
    bool previousVouched = false;
    // A pyramid of the next current frame built elsewhere (OfferPyramid),
    // and whether the caller vouched that it is of that frame's very bytes.
    Pyramid offered;
    // Works for one pair only: PreparePyramids clears it when it reads it.
    bool offeredVouched = false;
};

struct BinGlobalMotionEstimator::PrebuiltPyramid::Planes {
    Pyramid pyramid;
};

// The special members are defined from here on because Planes is now a complete type, which
// destroying it through a unique_ptr requires.
BinGlobalMotionEstimator::PrebuiltPyramid::PrebuiltPyramid() = default;
BinGlobalMotionEstimator::PrebuiltPyramid::PrebuiltPyramid(PrebuiltPyramid&& other) noexcept = default;
BinGlobalMotionEstimator::PrebuiltPyramid& BinGlobalMotionEstimator::PrebuiltPyramid::operator=(
    PrebuiltPyramid&& other) noexcept = default;
BinGlobalMotionEstimator::PrebuiltPyramid::~PrebuiltPyramid() = default;

// Uses nothing of an estimator, so a pyramid can be prepared ahead of its pair. The number of
// levels must be the estimator's own, or PreparePyramids passes the pyramid over.
void BinGlobalMotionEstimator::PrebuiltPyramid::Build(const YUVImage& frame, int levels) {
    const YUVImage& f = frame;
    const int w = f.Width(COMP_Y), h = f.Height(COMP_Y);
    // An unusable frame drops the planes, so Empty answers true and offering the result has no
    // effect beyond withdrawing an earlier offer.
    if (!FrameSizeUsable(w, h, levels) || f.GetArray(COMP_Y) == nullptr) {
        planes.reset();
        return;
    }
    // Planes kept from an earlier pyramid are overwritten in place.
    if (!planes) planes = std::make_unique<Planes>();
    planes->pyramid.Build(kernels::ConstPlane(f.GetArray(COMP_Y), w, w, h), levels);
    // The mask variant walks the transposed levels.
    if (kernels::GetMode() != kernels::Mode::Plain) planes->pyramid.TransposeAll();
}

// Planes that are only kept as spare memory count as empty too, because their pyramid is not
// marked as built.
bool BinGlobalMotionEstimator::PrebuiltPyramid::Empty() const {
    return !planes || !planes->pyramid.built;
}

// L is the number of pyramid levels. E1 and E2 are the step sizes below which the refinement
// stops, for the two shifts and the four linear parameters; P is the fraction of residuals above
// the outlier threshold. The file is held by pointer and must outlive the estimator.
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
      srcVFile(&SrcVFile),
      work(std::make_unique<Workspace>()) {
    // Starts the held model out as a newly made affine model would; methods that use it check for
    // six parameters first.
    AffineMotionModel fresh;
    std::vector<double> none = fresh.getParameterVector();
    model.setParameterVector(none);
}

// Copies settings, model, history and last outcome. Pyramids, vouches, the warp target and the
// warp record stay behind, so LastWarp of the copy has nothing to report until it runs a pair. The
// file and the console are shared with the source.
BinGlobalMotionEstimator::BinGlobalMotionEstimator(const BinGlobalMotionEstimator& other)
    : GlobalMotionEstimator(other),
      previousParametersCount(other.previousParametersCount),
      verbose(other.verbose),
      level(other.level),
      er1(other.er1),
      er2(other.er2),
      percent(other.percent),
      previousParameters(other.previousParameters),
      srcVFile(other.srcVFile),
      lastOutcome(other.lastOutcome),
      console(other.console),
      work(std::make_unique<Workspace>()) {}

BinGlobalMotionEstimator& BinGlobalMotionEstimator::operator=(const BinGlobalMotionEstimator& other) {
    // Self-assignment must leave at once, or the pyramids and the warp record would be thrown away
    // below.
    if (&other == this) return *this;
    GlobalMotionEstimator::operator=(other);
    previousParametersCount = other.previousParametersCount;
    verbose = other.verbose;
    level = other.level;
    er1 = other.er1;
    er2 = other.er2;
    percent = other.percent;
    previousParameters = other.previousParameters;
    srcVFile = other.srcVFile;
    lastOutcome = other.lastOutcome;
    console = other.console;
    // The old workspace goes, and with it this object's kept pyramids, offered pyramid, vouches
    // and warp target.
    work = std::make_unique<Workspace>();
    return *this;
}

BinGlobalMotionEstimator::~BinGlobalMotionEstimator() {}

// Tells whether a frame can be reduced to the given number of levels and still be covered by
// blocks. A side of 8 allows four levels, 8, 4, 2 and 1; a fifth would be empty and is refused.
bool BinGlobalMotionEstimator::FrameSizeUsable(int width, int height, int levels) {
    if (levels < 1 || width < kBlock || height < kBlock) return false;
    if (width > kMaxSide || height > kMaxSide) return false;
    // Multiplied in 64 bits, so the comparison itself cannot overflow.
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

// The gate in front of the kernels, which are called afterwards without further size checks. When
// it fails, Binary, Estimate and EstimateFirst return with the mask and the block count as they
// were.
bool BinGlobalMotionEstimator::InputsUsable(YUVImage& current, YUVImage& previous, BinImage& mask) const {
    const int w = current.Width(COMP_Y), h = current.Height(COMP_Y);
    if (!FrameSizeUsable(w, h, level)) return false;
    if (!SameLuma(current, previous)) return false;
    if (mask.Width() != w || mask.Height() != h) return false;
    // The scratch frames of the mask step take the input file's geometry.
    return srcVFile->Width(COMP_Y) == w && srcVFile->Height(COMP_Y) == h;
}

// Replaces the held model only; the history that predicts the next start is left to StoreEstimate.
void BinGlobalMotionEstimator::UpdateParameters(double* a) {
    std::vector<double> ttemp(a, a + AffineMotionModel::ParameterCount);
    model.setParameterVector(ttemp);
}

void BinGlobalMotionEstimator::StoreEstimate(double* a) {
    UpdateParameters(a);
    // Only the newest five stay, also when EstimateFirst runs again on a full history.
    if (static_cast<int>(previousParameters.size()) >= previousParametersCount)
        previousParameters.pop_front();
    // The newest estimate goes to the back and the oldest leaves from the front, which is the
    // order PredictStart counts on.
    previousParameters.push_back(model.getParameterVector());
}

// ---------------------------------------------------------------------------
// Image operations and pyramids

void BinGlobalMotionEstimator::BuildPyramid(YUVImage& frame, std::vector<YUVImage*>& pyramid) {
    const int W = frame.Width(COMP_Y), H = frame.Height(COMP_Y);
    // The images are allocated with new and belong to the caller, who gives them back through
    // FreePyramid.
    NewPyramid(W, H, pyramid);
    YUVImage& base = *pyramid[0];
    for (int y = 0; y < H; y++) std::memcpy(View(base).Row(y), View(frame).Row(y), static_cast<size_t>(W));
    ReducePyramid(pyramid);
}

void BinGlobalMotionEstimator::BuildPyramid(BinImage& mask, std::vector<YUVImage*>& pyramid) {
    const int W = mask.Width(), H = mask.Height();
    NewPyramid(W, H, pyramid);
    YUVImage& base = *pyramid[0];
    for (int x = 0; x < W; x++)
        for (int y = 0; y < H; y++) base.Y(x, y) = mask.GetPixel(x, y);
    ReducePyramid(pyramid);
}

// Overwrites the pointers in the vector without deleting them, so a pyramid still in use has to go
// through FreePyramid first. The sizes halve with rounding down, exactly as GaussFilter expects of
// its output.
void BinGlobalMotionEstimator::NewPyramid(int width, int height, std::vector<YUVImage*>& pyramid) {
    pyramid.assign(level, nullptr);
    for (int l = 0; l < level; l++) {
        pyramid[l] = new YUVImage(srcVFile->CFormat(), width, height);
        width = width / 2;
        height = height / 2;
    }
}

void BinGlobalMotionEstimator::ReducePyramid(std::vector<YUVImage*>& pyramid) {
    // Runs upwards because each level is made from the finished one before it.
    for (int l = 1; l < level; l++) GaussFilter(*pyramid[l - 1], *pyramid[l]);
}

void BinGlobalMotionEstimator::FreePyramid(std::vector<YUVImage*>& pyramid) {
    for (YUVImage* image : pyramid) delete image;
    // Clearing removes the dangling pointers, so a second call deletes nothing.
    pyramid.clear();
}

// Reduces luma to half size both ways. An output of any other size is left untouched, and the
// return value is 0 in either case.
int BinGlobalMotionEstimator::GaussFilter(YUVImage& inputImage, YUVImage& outputImage) {
    const int outW = inputImage.Width(COMP_Y) / 2, outH = inputImage.Height(COMP_Y) / 2;
    if (outputImage.Width(COMP_Y) != outW || outputImage.Height(COMP_Y) != outH) return 0;
    kernels::GaussReduce(View(inputImage), View(outputImage));
    return 0;
}

// Halves the width with weights 1, 2, 1 over 4, centred on the even columns: neighbours 10, 20 and
// 30 give (10 + 40 + 30) / 4 = 20. The height stays the same.
int BinGlobalMotionEstimator::HorFilter(YUVImage& inputImage, YUVImage& outputImage) {
    const int filter[3] = {1, 2, 1};
    const int W = inputImage.Width(COMP_Y), H = inputImage.Height(COMP_Y);
    if (outputImage.Width(COMP_Y) != W / 2 || outputImage.Height(COMP_Y) != H) return 0;
    for (int y = 0; y < H; y++) {
        for (int x = 0; x < W / 2; x++) {
            const int xx = 2 * x;
            // Column 0 has no left neighbour and uses itself, so it counts three times there. The
            // right neighbour needs no such care: 2 * x + 1 is at most W - 1.
            const int xxl = xx > 0 ? xx - 1 : 0;
            const int xxr = xx + 1;
            const int sum = filter[0] * inputImage.Y(xxl, y) + filter[1] * inputImage.Y(xx, y) +
                            filter[2] * inputImage.Y(xxr, y);
            // The weights add up to 4, so the result never exceeds 255 and the conversion loses
            // only the fraction.
            outputImage.Y(x, y) = static_cast<unsigned char>(sum / 4);
        }
    }
    return 0;
}

// The same 1, 2, 1 filter down the columns, halving the height and keeping the width.
int BinGlobalMotionEstimator::VerFilter(YUVImage& inputImage, YUVImage& outputImage) {
    const int filter[3] = {1, 2, 1};
    const int W = inputImage.Width(COMP_Y), H = inputImage.Height(COMP_Y);
    if (outputImage.Width(COMP_Y) != W || outputImage.Height(COMP_Y) != H / 2) return 0;
    for (int y = 0; y < H / 2; y++) {
        for (int x = 0; x < W; x++) {
            const int yy = 2 * y;
            // The top row stands in for the missing row above it; yy + 1 always exists because yy
            // is at most H - 2.
            const int yyl = yy > 0 ? yy - 1 : 0;
            const int yyr = yy + 1;
            const int sum = filter[0] * inputImage.Y(x, yyl) + filter[1] * inputImage.Y(x, yy) +
                            filter[2] * inputImage.Y(x, yyr);
            outputImage.Y(x, y) = static_cast<unsigned char>(sum / 4);
        }
    }
    return 0;
}

// A backward warp: the model maps a position of compImage to the place in previous from which it
// is sampled. Planes of different size leave compImage unchanged.
void BinGlobalMotionEstimator::Compensate(YUVImage& previous, double* a, YUVImage& compImage) {
    if (!SameLuma(previous, compImage)) return;
    kernels::WarpAffine(View(previous), a, View(compImage));
}

// Copies the model out only when it has exactly six parameters; otherwise a keeps its contents and
// the callers do without a warp.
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

// Warps with the held model and measures against current in the same pass, returning the mean
// absolute difference of the measured pixels. The result is also 0.0 when no model is held or the
// sizes differ.
double BinGlobalMotionEstimator::Compensate(YUVImage& previous, YUVImage& current, YUVImage& compImage) {
    double a[kDim];
    if (!HeldParameters(a)) return 0.0;
    if (!SameLuma(previous, compImage) || !SameLuma(previous, current)) return 0.0;
    const int W = previous.Width(COMP_Y), H = previous.Height(COMP_Y);
    // Every inside pixel is measured; the integer sum is the double sum.
    const kernels::WarpError e =
        kernels::WarpAffineError(View(previous), a, View(compImage), View(current), W, H);
    const double mae = static_cast<double>(e.absSum);
    const int count = static_cast<int>(e.count);
    // A floating-point division: with no measured pixel it is 0.0 / 0 and gives a NaN.
    return mae / count;
}

void BinGlobalMotionEstimator::Accuracy(YUVImage& currentImage, YUVImage& compImage, YUVImage& diffImage) {
    if (!SameLuma(currentImage, compImage) || !SameLuma(currentImage, diffImage)) return;
    kernels::AbsDiff(View(currentImage), View(compImage), View(diffImage));
}

// Differing sizes give a NaN, which compares false with any limit, so callers that test the result
// need to allow for it.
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
    // Totals beyond the int range are held at INT_MAX, so very poor matches all look alike.
    return sumAbsErr > INT_MAX ? INT_MAX : static_cast<int>(sumAbsErr);
}

// Mean absolute difference over the four corners only, th being the corner size in percent of each
// side. For 100 x 50 and th = 10, thx is 10 and thy is 5, which takes columns 0 to 9 and 91 to 99
// in rows 0 to 4 and 46 to 49.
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
    // If no pixel was counted, or the sizes differ, this is 0.0 / 0 and gives a NaN.
    return mae / count;
}

// ---------------------------------------------------------------------------
// Starting estimate

void BinGlobalMotionEstimator::InitialEstimate(YUVImage& current, YUVImage& previous, double* dx,
                                               double* dy) {
    if (!SameLuma(current, previous)) {
        *dx = 0;
        *dy = 0;
        return;
    }
    // The shift is in samples of the images passed in; no scaling to another level happens here.
    SearchShift(View(current), View(previous), dx, dy);
}

// Meant for coarse-level images, since the shifts in p are divided by four inside. p needs five
// rows of six values, oldest first; on differing sizes a stays as it was.
void BinGlobalMotionEstimator::Predict(YUVImage& current, YUVImage& previous, YUVImage& binObject, double** p,
                                       double* a) {
    if (!SameLuma(current, previous) || !SameLuma(current, binObject)) return;
    PredictStart(View(current), View(previous), View(binObject), p, a, console);
}

// ---------------------------------------------------------------------------
// Refinement

void BinGlobalMotionEstimator::Solve(double* M, double* b, double* da) {
    // The matrix is completed in place first, as the solver reads all 36 elements.
    MirrorLower(M);
    OptimizationMethodGradientDescent(M, b, da);
}

// One masked step on images of any level. da receives the correction to a, which is not applied
// here. If the sizes differ, the solver is still called, with M and b all zero.
void BinGlobalMotionEstimator::MotionAadapt(YUVImage& current, YUVImage& previous, YUVImage& binObject,
                                            double* a, double* da) {
    double M[kDim * kDim] = {}, b[kDim] = {};
    if (SameLuma(previous, current) && SameLuma(previous, binObject))
        kernels::MaskedNormalEquations(View(current), View(previous), View(binObject), a, M, b);
    Solve(M, b, da);
}

// One step guided by residuals instead of a mask. The residual is computed at the same a as the
// equations, so threshErr is judged against the present fit.
void BinGlobalMotionEstimator::MotionAadapt(YUVImage& current, YUVImage& previous, int threshErr, double* a,
                                            double* da) {
    double M[kDim * kDim] = {}, b[kDim] = {};
    if (SameLuma(previous, current)) {
        Level warped, residual;
        warped.Resize(previous.Width(COMP_Y), previous.Height(COMP_Y));
        residual.Resize(warped.w, warped.h);
        kernels::WarpAffine(View(previous), a, warped.View());
        kernels::AbsDiff(View(current), warped.CView(), residual.View());
        kernels::InlierNormalEquations(View(current), View(previous), residual.CView(), threshErr, a, M, b);
    }
    Solve(M, b, da);
}

// Solves M * da = -b by singular value decomposition. The helpers count from 1, so the matrix and
// vectors are copied over with shifted indices: MM[2][3] is M[8].
void BinGlobalMotionEstimator::OptimizationMethodGradientDescent(double* M, double* b, double* da) {
    double** MM = dmatrix(1, 6, 1, 6);
    for (int i = 1; i <= 6; i++)
        for (int j = 1; j <= 6; j++) MM[i][j] = M[6 * (i - 1) + (j - 1)];
    double* bb = dvector(1, 6);
    // The sign is turned here, so callers can simply add da to their parameters.
    for (int i = 1; i <= 6; i++) bb[i] = -b[i - 1];
    double* wsqr = dvector(1, 6);
    double** v = dmatrix(1, 6, 1, 6);
    double* x = dvector(1, 6);
    // MM is factored in place, so svbksb gets the factors and not the original matrix; the two
    // calls cannot change places.
    svdcmp(MM, 6, 6, wsqr, v);
    svbksb(MM, wsqr, v, 6, 6, bb, x);
    for (int i = 0; i < 6; i++) da[i] = x[i + 1];
    // The bounds must be the ones used for allocation, as the helpers work with offset pointers.
    free_dmatrix(MM, 1, 6, 1, 6);
    free_dmatrix(v, 1, 6, 1, 6);
    free_dvector(wsqr, 1, 6);
    free_dvector(x, 1, 6);
    free_dvector(bb, 1, 6);
}

int BinGlobalMotionEstimator::OutlierRank(int size) const {
    // percent outside (0, 1] would put the rank outside the sorted residuals;
    // such a rank is held to the nearest residual.
    int k = DoubleToIntOrMin(size * (1.0 - percent));
    if (k < 0) k = 0;
    // A percent of 0 gives the rank size itself, one past the end, and ends up at the largest
    // residual.
    if (k > size - 1) k = size - 1;
    return k;
}

// The threshold is one of the actual residuals, picked by rank, so it adapts to how well a already
// fits.
void BinGlobalMotionEstimator::CalOutlier(YUVImage& current, YUVImage& previous, double* a, int* thresh) {
    const int W = current.Width(COMP_Y), H = current.Height(COMP_Y);
    const int size = W * H;
    if (size < 1 || !SameLuma(current, previous)) {
        *thresh = 0;
        return;
    }
    Level warped, residual;
    warped.Resize(W, H);
    residual.Resize(W, H);
    kernels::WarpAffine(View(previous), a, warped.View());
    kernels::AbsDiff(View(current), warped.CView(), residual.View());
    *thresh = kernels::KthSmallest(residual.CView(), OutlierRank(size));
}

// Leaves |current - warped previous| of level l in ws.residual, where InlierStep and RefineLevels
// read it. The shifts in a must be in the scale of that level.
void BinGlobalMotionEstimator::LevelResidual(int l, const double* a) {
    Workspace& ws = *work;
    const Level& cur = ws.curr.levels[l];
    ws.levelWarp.Resize(cur.w, cur.h);
    ws.residual.Resize(cur.w, cur.h);
    kernels::WarpAffine(ws.prev.levels[l].CView(), a, ws.levelWarp.View());
    kernels::AbsDiff(cur.CView(), ws.levelWarp.CView(), ws.residual.View());
}

// One step of the mask variant. Plain mode works on the levels as they are, the other modes on
// transposed copies, so a change to one path usually needs its counterpart in the other.
void BinGlobalMotionEstimator::MaskedStep(int l, double* a, double* da) {
    Workspace& ws = *work;
    double M[kDim * kDim] = {}, b[kDim] = {};
    if (kernels::GetMode() == kernels::Mode::Plain) {
        kernels::plain::MaskedNormalEquations(ws.curr.levels[l].CView(), ws.prev.levels[l].CView(),
                                              ws.mask.levels[l].CView(), a, M, b);
    } else {
        const Level& m = ws.mask.levels[l];
        // The mask does not change while a pair is refined, so one dilation per level serves all
        // its steps.
        if (!ws.blockedReady[l]) {
            ws.blocked[l].Resize(m.h, m.w);
            kernels::fast::DilateTransposed(m.CView(), ws.blocked[l].View());
            ws.blockedReady[l] = true;
        }
        kernels::fast::ColumnViews views;
        // These are the sizes of the level before transposing, although the three planes below
        // have them swapped.
        views.width = m.w;
        views.height = m.h;
        views.current = ws.curr.Transposed(l);
        views.previous = ws.prev.Transposed(l);
        views.blocked = ws.blocked[l].CView();
        kernels::fast::MaskedNormalEquations(views, a, M, b);
    }
    Solve(M, b, da);
}

// residualKnown may be true only if LevelResidual has just run for the same l and the same a;
// after a has moved, the residual must be made again.
void BinGlobalMotionEstimator::InlierStep(int l, int threshErr, double* a, double* da, bool residualKnown) {
    Workspace& ws = *work;
    double M[kDim * kDim] = {}, b[kDim] = {};
    if (!residualKnown) LevelResidual(l, a);
    kernels::InlierNormalEquations(ws.curr.levels[l].CView(), ws.prev.levels[l].CView(), ws.residual.CView(),
                                   threshErr, a, M, b);
    Solve(M, b, da);
}

// Refines a from the coarsest level to the full frame. On entry the shifts are in the scale of the
// coarsest level, on return in pixels of the frame. masked chooses the kind of step for all
// levels.
void BinGlobalMotionEstimator::RefineLevels(bool masked, double* a) {
    Workspace& ws = *work;
    const int maxIteration = kMaxIteration;
    double da[kDim];
    int thresh = 0;
    lastOutcome.iterations.clear();
    for (int l = level - 1; l >= 0; l--) {
        int iter = maxIteration;
        for (;;) {
            bool residualKnown = false;
            // Only the first step of a level sets the threshold. It then stays fixed while a
            // moves, so the level's later steps are judged by one measure.
            if (!masked && iter == maxIteration) {
                // The threshold's residual is the first step's residual too.
                LevelResidual(l, a);
                const Level& r = ws.residual;
                thresh = kernels::KthSmallest(r.CView(), OutlierRank(r.w * r.h));
                residualKnown = true;
            }
            if (masked)
                MaskedStep(l, a, da);
            else
                InlierStep(l, thresh, a, da, residualKnown);
            // The correction is added to the parameters directly, and the next step builds its
            // equations at the new position.
            for (int i = 0; i < kDim; i++) a[i] = da[i] + a[i];
            iter = iter - 1;
            if (iter < 1) break;
            // Goes on while any correction is above its limit. Written as a negation so that NaN
            // corrections, which compare false, end the level as well.
            if (!(std::fabs(da[0]) > er1 || std::fabs(da[1]) > er2 || std::fabs(da[2]) > er2 ||
                  std::fabs(da[3]) > er1 || std::fabs(da[4]) > er2 || std::fabs(da[5]) > er2))
                break;
        }
        // Steps actually taken, coarsest level first: stopping after the first step leaves iter at
        // 19 and records 1.
        lastOutcome.iterations.push_back(maxIteration - iter);
        if (l > 0) {
            // The next level has twice the resolution, so the shifts double while the linear
            // parameters stay. A shift of 1.5 at level 2 starts level 1 as 3.
            a[0] = 2 * a[0];
            a[3] = 2 * a[3];
        }
    }
}

void BinGlobalMotionEstimator::Refine(std::vector<YUVImage*>& curr, std::vector<YUVImage*>& prev,
                                      std::vector<YUVImage*>* mask, double* a) {
    // Pyramids given from outside: copied into the workspace, which then no
    // longer holds the last current frame's pyramid.
    Workspace& ws = *work;
    // Needs an image for each of the estimator's levels in the vector.
    auto load = [&](std::vector<YUVImage*>& from, Pyramid& to) {
        to.levels.resize(level);
        to.transposed.resize(level);
        to.transposedReady.assign(level, false);
        for (int l = 0; l < level; l++) CopyPlane(View(*from[l]), to.levels[l]);
        // Keeps PreparePyramids from taking these planes for a frame's own pyramid later.
        to.built = false;
    };
    load(curr, ws.curr);
    load(prev, ws.prev);
    if (mask != nullptr) {
        load(*mask, ws.mask);
        ws.blocked.resize(level);
        ws.blockedReady.assign(level, false);
    }
    RefineLevels(mask != nullptr, a);
}

// ---------------------------------------------------------------------------
// Motion mask

int BinGlobalMotionEstimator::BlockPercentileIndex(int wx, int wy) {
    // 1 - 0.33 rounds to one unit below the double nearest 0.67; the index
    // depends on it (40 x 30 blocks give 803, not 804).
    const double c = 1.0 - 0.33;
    // The factor is below 1, so for a non-empty grid the index stays inside the array; a single
    // block gives 0.
    return DoubleToIntOrMin(wy * (wx * c));
}

void BinGlobalMotionEstimator::MakeBlock(BinImage& binImage, BinImage& blockImage, int* err) {
    const int W = binImage.Width(COMP_Y), H = binImage.Height(COMP_Y);
    if (W == binImage.Width() && H == binImage.Height()) {
        // The image's own plane can be read directly only when both pairs of size accessors agree.
        MakeBlockFromPlane(binImage.GetArray(COMP_Y), W, H, blockImage, err);
        return;
    }
    // Sizes that disagree: read through the checked accessor.
    std::vector<unsigned char> bytes(static_cast<size_t>(W > 0 ? W : 0) * (H > 0 ? H : 0));
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++) bytes[static_cast<size_t>(W) * y + x] = binImage.GetPixel(x, y);
    MakeBlockFromPlane(bytes.data(), W, H, blockImage, err);
}

// Reduces a two-level plane to marked blocks, writes them to blockImage as 255 and 0, and returns
// their number in err. The samples are summed as they are, so brighter blocks rank higher.
void BinGlobalMotionEstimator::MakeBlockFromPlane(const unsigned char* binPlane, int width, int height,
                                                  BinImage& blockImage, int* err) {
    const int w = kBlock;
    // Only whole blocks count: a width of 100 gives 12 blocks, and the last four columns belong to
    // none.
    const int wx = width / w;
    const int wy = height / w;
    // With no whole block, or a target too small for the grid, the count is 0 and the target keeps
    // its contents.
    if (wx < 1 || wy < 1 || blockImage.Width() / w < wx || blockImage.Height() / w < wy) {
        *err = 0;
        return;
    }
    std::vector<int>& sum = work->blockSums;
    sum.resize(static_cast<size_t>(wx) * wy);
    kernels::BlockSums(kernels::ConstPlane(binPlane, width, width, height), w, wx, wy, sum.data());
    std::vector<int>& indx = work->blockOrder;
    // Ranking reorders its input, so it works on a copy; the sums themselves must keep their place
    // in the grid.
    indx.assign(sum.begin(), sum.end());
    const int rank = BlockPercentileIndex(wx, wy);
    if (kernels::GetMode() == kernels::Mode::Plain)
        std::qsort(indx.data(), indx.size(), sizeof(int), compare);
    else
        std::nth_element(indx.begin(), indx.begin() + rank, indx.end());
    // Both branches put the same value at this index. In a grid of 12 x 10 the index is 80, so at
    // most 39 of the 120 blocks can lie above the threshold, and fewer when values are equal.
    const int thresh = indx[rank];
    auto at = [&](int j, int i) -> int& { return sum[static_cast<size_t>(j) * wx + i]; };

    // Dense cores: at least five of the nine blocks around are above the
    // threshold. Marks made earlier in the scan no longer count.
    for (int j = 1; j <= wy - 2; j++) {
        // The outermost blocks are left out so that the nine positions read below all exist.
        for (int i = 1; i <= wx - 2; i++) {
            if (at(j, i) > thresh) {
                int n = 0;
                for (int dj = -1; dj <= 1; dj++)
                    for (int di = -1; di <= 1; di++)
                        if (at(j + dj, i + di) > thresh) n++;
                // Sums are never negative, so -1 can mark a block in place. In a lone 3 x 3 patch
                // of strong blocks, the top middle, middle left and centre blocks are marked here;
                // the other six fall short because earlier marks stop counting, and join in the
                // growth pass.
                if (n > 4) at(j, i) = -1;
            }
        }
    }
    // Growth: blocks above the threshold touching a mark join it.
    for (int j = 1; j <= wy - 2; j++) {
        // A single scan in place: a block that joins can draw in the next one to its right or
        // those in the row below, but nothing already passed. Border blocks get their marks only
        // afterwards, so they start no growth.
        for (int i = 1; i <= wx - 2; i++) {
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

    int count = 0;
    std::vector<unsigned char>& marked = work->blockMarks;
    marked.resize(sum.size());
    // Turns the marks into bytes for the fill and counts them; from here on the sums are no longer
    // needed.
    for (size_t k = 0; k < sum.size(); k++) {
        marked[k] = sum[k] == -1;
        count += marked[k];
    }
    // Both values must be levels of the mask; otherwise SetPixel refuses
    // (and says so) pixel by pixel.
    const bool levelsHold = blockImage.GetBlackLevel() == 0 && blockImage.GetWhiteLevel() >= 255;
    // The direct fill bypasses SetPixel and its check, so it is taken only when 0 and 255 fit the
    // mask's levels and the plane is as wide as the mask says.
    if (levelsHold && blockImage.Width(COMP_Y) == blockImage.Width()) {
        const int bw = blockImage.Width();
        kernels::FillBlocks(kernels::Plane{blockImage.GetArray(COMP_Y), bw, bw, blockImage.Height()}, w, wx,
                            wy, marked.data(), 255, 0);
    } else {
        for (int j = 0; j < wy; j++)
            for (int i = 0; i < wx; i++)
                for (int y = 0; y < w; y++)
                    for (int x = 0; x < w; x++)
                        blockImage.SetPixel(w * i + x, w * j + y,
                                            marked[static_cast<size_t>(j) * wx + i] ? 255 : 0);
    }
    *err = count;
}

// Replaces the mask in binImage by the blocks that move against the warped previous frame. The
// incoming samples are not used, only size and levels, so a caller who needs the old mask must
// save it first.
void BinGlobalMotionEstimator::Binary(YUVImage& current, YUVImage& previous, double* a, BinImage& binImage,
                                      int* err) {
    if (!InputsUsable(current, previous, binImage)) return;
    Workspace& ws = *work;
    const int W = current.Width(COMP_Y), H = current.Height(COMP_Y);
    // The warp goes into the caller's plane when one of this size was given.
    kernels::Plane comp;
    // A target of another size is passed over without notice and the workspace's plane is used;
    // LastWarp tells where the warp went.
    if (ws.target != nullptr && ws.targetW == W && ws.targetH == H) {
        comp = kernels::Plane{ws.target, W, W, H};
    } else {
        ws.comp.Resize(W, H);
        comp = ws.comp.View();
    }
    kernels::WarpAffine(View(previous), a, comp);
    // The copy lets LastWarp hand out the source bytes even after the caller has reused the frame.
    if (ws.keepWarpSource) CopyPlane(View(previous), ws.warpSource);
    for (int i = 0; i < kDim; i++) ws.warpModel[i] = a[i];
    ws.warpValid = true;
    ws.warpLuma = comp.data;
    // Only the address is noted; whether the bytes there are still the same is for the reader of
    // the record to know.
    ws.warpPlane = previous.GetArray(COMP_Y);
    ws.warpW = W;
    ws.warpH = H;
    ++ws.warpSerial;

    // The motion strength: window means of |current - warp|, then clipped
    // window maxima; where no window fits both stay at the black level.
    ws.diff.Resize(W, H);
    ws.maxed.Resize(W, H);
    // The kernels write every window centre; the rest is black.
    FillOutsideWindowCentres(ws.diff, kMotionWindow, static_cast<unsigned char>(black_level));
    FillOutsideWindowCentres(ws.maxed, kMotionWindow, static_cast<unsigned char>(black_level));
    // diff must be complete before MaxFilter reads it, its border included, which is why both
    // planes were filled first.
    kernels::AbsDiffAverage(View(current), kernels::ConstPlane(comp.data, W, W, H), ws.diff.View(),
                            kMotionWindow);
    kernels::MaxFilter(ws.diff.CView(), ws.maxed.View(), kMotionWindow, kMotionClip, kMotionGain);

    kernels::RegionStats stats;
    kernels::RegionHistograms(ws.maxed.CView(), &stats);
    const unsigned char level = NuboThrshold::LevelOf(stats);
    // The 0 for the previous threshold makes each pair stand on its own: no earlier pair holds the
    // threshold up.
    const unsigned char thresh = NuboThrshold::AdaptiveThreshold(level, 0, 1.0, 80, 120, 200);

    ws.bin.Resize(W, H);
    // Goes to a scratch plane with the mask's own two levels; the mask itself is written only by
    // the block step.
    kernels::Binarise(ws.maxed.CView(), ws.bin.View(), thresh,
                      static_cast<unsigned char>(binImage.GetBlackLevel()),
                      static_cast<unsigned char>(binImage.GetWhiteLevel()));
    int blockErr = *err;
    MakeBlockFromPlane(ws.bin.s.data(), W, H, binImage, &blockErr);
    *err = blockErr;
}

// Saves the byte comparison for the next pair. The word is taken as given, with only sizes and
// levels checked, so if the frame did change, the pair is measured against the old pyramid.
void BinGlobalMotionEstimator::VouchPreviousIsLastCurrent() {
    work->previousVouched = true;
}

// Called when a pair is refused, as a vouch speaks of that pair's frames and must not carry over
// to a later one.
void BinGlobalMotionEstimator::ForgetVouches() {
    work->previousVouched = false;
    work->offeredVouched = false;
}

void BinGlobalMotionEstimator::KeepWarpSource(bool keep) {
    work->keepWarpSource = keep;
    // The record made so far followed the other setting, so it is withdrawn until the next warp.
    work->warpValid = false;
    // Assigning an empty level releases the plane, which resizing alone would keep.
    if (!keep) work->warpSource = Level();
}

// Directs later warps into the caller's plane, whose rows must lie back to back. Null returns to
// the workspace's own plane.
void BinGlobalMotionEstimator::SetWarpTarget(unsigned char* luma, int width, int height) {
    work->target = luma;
    work->targetW = luma != nullptr ? width : 0;
    work->targetH = luma != nullptr ? height : 0;
    // A warp left in the plane given before is no longer this estimator's.
    work->warpValid = false;
}

// The serial is filled in even when no warp is valid; the other fields are then as WarpRecord
// starts them. The pointers borrow planes that the next pair may overwrite or move.
BinGlobalMotionEstimator::WarpRecord BinGlobalMotionEstimator::LastWarp() const {
    WarpRecord r;
    const Workspace& ws = *work;
    r.serial = ws.warpSerial;
    if (!ws.warpValid) return r;
    r.luma = ws.warpLuma;
    r.source = ws.keepWarpSource ? ws.warpSource.s.data() : nullptr;
    r.plane = ws.warpPlane;
    r.width = ws.warpW;
    r.height = ws.warpH;
    for (int i = 0; i < kDim; i++) r.model[i] = ws.warpModel[i];
    return r;
}

// ---------------------------------------------------------------------------
// Estimation of a frame pair

void BinGlobalMotionEstimator::RecordOutcome(const double* a, bool accepted) {
    // Refused estimates are recorded too, so the outcome can show values that the model and the
    // history never took in.
    lastOutcome.valid = true;
    for (int i = 0; i < kDim; i++) lastOutcome.estimate[i] = a[i];
    lastOutcome.accepted = accepted;
}

void BinGlobalMotionEstimator::PreparePyramids(YUVImage& current, YUVImage& previous) {
    Workspace& ws = *work;
    // A pyramid built before stands in only for exactly these bytes and levels.
    auto holds = [&](const Pyramid& p, kernels::ConstPlane frame) {
        return p.built && static_cast<int>(p.levels.size()) == level && SameBytes(frame, p.levels[0]);
    };
    // The previous frame has to come first: its pyramid is usually the one left in ws.curr, which
    // building the current frame would overwrite.
    const kernels::ConstPlane prev = View(previous), curr = View(current);
    const bool vouched = ws.previousVouched;
    // Cleared as soon as it is read, so one vouch covers one pair, whichever branch is taken.
    ws.previousVouched = false;
    // For the pairs (0, 1) and (1, 2), ws.curr still holds frame 1 when the second pair begins and
    // is swapped over instead of being built again. Without a vouch this takes a full comparison
    // of the bytes.
    const bool previousKept = vouched ? ws.curr.built && static_cast<int>(ws.curr.levels.size()) == level &&
                                            ws.curr.levels[0].w == prev.width &&
                                            ws.curr.levels[0].h == prev.height
                                      : holds(ws.curr, prev);
    if (previousKept)
        std::swap(ws.prev, ws.curr);
    else
        ws.prev.Build(prev, level);
    const bool offeredVouched = ws.offeredVouched;
    ws.offeredVouched = false;
    const bool offeredKept =
        offeredVouched ? ws.offered.built && static_cast<int>(ws.offered.levels.size()) == level &&
                             ws.offered.levels[0].w == curr.width && ws.offered.levels[0].h == curr.height
                       : holds(ws.offered, curr);
    if (offeredKept)
        std::swap(ws.curr, ws.offered);
    else
        ws.curr.Build(curr, level);
    // After a swap this slot holds an older pyramid that may still be marked as built; without
    // this line it could be taken for an offer.
    ws.offered.built = false;
}

// Takes the pyramid by value and returns the planes it replaces as spare memory. With vouched set,
// the next pair skips the byte comparison for its current frame.
BinGlobalMotionEstimator::PrebuiltPyramid BinGlobalMotionEstimator::OfferPyramid(PrebuiltPyramid pyramid,
                                                                                 bool vouched) {
    work->offeredVouched = vouched && !pyramid.Empty();
    if (pyramid.Empty()) {
        // Offering an empty pyramid withdraws an earlier offer that has not been used.
        work->offered.built = false;
        return pyramid;
    }
    // The planes it replaces go back with the pyramid for the next Build.
    std::swap(work->offered, pyramid.planes->pyramid);
    // Makes the returned pyramid answer Empty, so the old planes cannot be offered again before a
    // new Build.
    pyramid.planes->pyramid.built = false;
    return pyramid;
}

void BinGlobalMotionEstimator::EstimateFirst(YUVImage& current, YUVImage& previous, BinImage& binImage,
                                             int* err) {
    // Cleared before the inputs are checked, so a refused pair does not leave the last pair's
    // outcome and warp looking like its own.
    lastOutcome.valid = false;
    work->warpValid = false;
    if (!InputsUsable(current, previous, binImage)) {
        ForgetVouches();
        return;
    }
    double a[kDim] = {0, 1, 0, 0, 0, 1};
    PreparePyramids(current, previous);
    Workspace& ws = *work;

    // The whole shift is found on the coarsest level and stays in its scale, as RefineLevels
    // expects.
    SearchShift(ws.curr.levels[level - 1].CView(), ws.prev.levels[level - 1].CView(), &a[0], &a[3]);
    RefineLevels(false, a);
    PrintFinalParameters(console, a);
    // Stored without a test, as there is no earlier block count to compare with; the count written
    // below becomes the reference for the next pair.
    StoreEstimate(a);
    RecordOutcome(a, true);

    int blockErr = *err;
    Binary(current, previous, a, binImage, &blockErr);
    *err = blockErr;
}

// Accepts the new estimate when the marked blocks changed by at most 35 %. From 100, a count of
// 130 passes; 140 fails and moves the reference to 70 + 42 = 112, so that a second 140 in a row
// gives 28 / 112 = 0.25 and passes.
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

// binaryObject and err are input as well as output: they bring in the mask and the reference count
// of the pair before, and the caller should hand them back as this call leaves them.
void BinGlobalMotionEstimator::Estimate(YUVImage& current, YUVImage& previous, BinImage& binaryObject,
                                        int* err) {
    lastOutcome.valid = false;
    work->warpValid = false;
    if (!InputsUsable(current, previous, binaryObject)) {
        ForgetVouches();
        return;
    }
    // Without a first estimate there is no mask or count to build on.
    if (previousParameters.empty()) {
        EstimateFirst(current, previous, binaryObject, err);
        return;
    }
    double a[kDim] = {0, 1, 0, 0, 0, 1};
    // One block of memory with row pointers into it, the form PredictStart takes; rows must not be
    // resized once p is set.
    std::vector<double> rows(static_cast<size_t>(previousParametersCount) * kDim);
    std::vector<double*> p(previousParametersCount);
    for (int r = 0; r < previousParametersCount; r++) p[r] = &rows[static_cast<size_t>(r) * kDim];

    PreparePyramids(current, previous);
    Workspace& ws = *work;
    const int W = binaryObject.Width(), H = binaryObject.Height();
    // Built before Binary overwrites the mask. Besides steering the refinement, level 0 is the
    // copy from which a refused pair restores it.
    ws.mask.Build(kernels::ConstPlane(binaryObject.GetArray(COMP_Y), W, W, H), level);
    ws.blocked.resize(level);
    ws.blockedReady.assign(level, false);
    ws.mask.built = false;  // never a frame's pyramid

    const int top = level - 1;
    // Prediction needs five accepted estimates. Refused pairs add none, so the search may serve
    // for more than the first few pairs.
    if (static_cast<int>(previousParameters.size()) < previousParametersCount) {
        SearchShift(ws.curr.levels[top].CView(), ws.prev.levels[top].CView(), &a[0], &a[3]);
    } else {
        // Keeps the order of the history, so the last row is the newest estimate.
        for (int r = 0; r < previousParametersCount; r++)
            for (int i = 0; i < kDim; i++) p[r][i] = previousParameters[r][i];
        PredictStart(ws.curr.levels[top].CView(), ws.prev.levels[top].CView(), ws.mask.levels[top].CView(),
                     p.data(), a, console);
    }
    RefineLevels(true, a);
    PrintFinalParameters(console, a);

    // The mask as it came in stays in the mask pyramid's first level.
    const int preErr = *err;
    int newErr = 0;
    // The count goes to a local variable, as the reference in err is still needed for the
    // comparison.
    Binary(current, previous, a, binaryObject, &newErr);

    const bool accepted = AcceptBlockCount(preErr, newErr, err);
    if (!accepted) {
        // The mask as it came in, through the assignment the mask's owner sees.
        BinImage preObject(binaryObject);
        const Level& saved = ws.mask.levels[0];
        // Overwrites the samples of a copy that has the mask's levels and flags, so the assignment
        // below brings back the old samples.
        std::memcpy(preObject.GetArray(COMP_Y), saved.s.data(), saved.s.size());
        binaryObject = preObject;
        if (console != nullptr) std::fprintf(console, "Estimation failed for this frame!\n");
    } else {
        // Only accepted estimates reach the model and the history, so a failed pair does not bend
        // later predictions. LastWarp still reports the refused model's warp in that case.
        StoreEstimate(a);
    }
    RecordOutcome(a, accepted);
}
