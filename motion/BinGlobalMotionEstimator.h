// Global motion between two consecutive frames as six affine parameters,
// estimated coarse to fine by Gauss-Newton steps, with moving objects kept out
// of the fit by a binary mask of 8x8 blocks carried from pair to pair.
//
// Parameters travel as arrays a[0..5]: the pixel (x, y) of the current frame
// corresponds to (a0 + a1 x + a2 y, a3 + a4 x + a5 y) of the previous frame.
#ifndef GMC_MOTION_BINGLOBALMOTIONESTIMATOR_H
#define GMC_MOTION_BINGLOBALMOTIONESTIMATOR_H

#include <cstdio>
#include <deque>
#include <memory>
#include <vector>

#include "GlobalMotionCompensator.h"
#include "GlobalMotionEstimator.h"
#include "YUVImage.h"

class BinImage;
namespace lumen {
class VidsFile;
}

class BinGlobalMotionEstimator : public GlobalMotionEstimator {
  public:
    // L pyramid levels; E1 and E2 the convergence limits of the shift and of
    // the linear parameters; P the share of pixels the first pair rejects as
    // outliers. The file gives the geometry of scratch frames; it must outlive
    // the estimator.
    BinGlobalMotionEstimator(int L, double E1, double E2, double P, lumen::VidsFile& SrcVFile);
    // A copy takes the settings, the model, the history and the last outcome;
    // it starts with empty scratch (no pyramid or warp to reuse).
    BinGlobalMotionEstimator(const BinGlobalMotionEstimator& other);
    BinGlobalMotionEstimator& operator=(const BinGlobalMotionEstimator& other);
    virtual ~BinGlobalMotionEstimator();

    // Frame sizes the estimator works on: at least one 8x8 block, at least one
    // sample on every pyramid level, and within the limits below, which keep
    // every sample sum and index of the estimator and its methods in an int.
    static constexpr int kMaxSide = 16384;
    static constexpr int kMaxSamples = 1 << 26;
    static bool FrameSizeUsable(int width, int height, int levels);

    // Both estimations need frames, mask and the file's frame geometry of one
    // usable size; otherwise they change nothing and print nothing.
    //
    // First pair: searched start, outlier-robust refinement, always accepted.
    // Rewrites the mask; *err receives its number of marked blocks.
    void EstimateFirst(lumen::YUVImage& current, lumen::YUVImage& previous, BinImage& binImage, int* err);
    // Every later pair: the mask and *err of the previous pair on entry. An
    // estimate whose block count moves by more than 35 % is rejected. Before
    // any estimate was stored it works as EstimateFirst.
    void Estimate(lumen::YUVImage& current, lumen::YUVImage& previous, BinImage& binaryObject, int* err);

    // Motion mask of the pair under the estimate a, and its block count.
    void Binary(lumen::YUVImage& current, lumen::YUVImage& previous, double* a, BinImage& binImage, int* err);

    // Three-step search for the best whole shift between two coarse images.
    void InitialEstimate(lumen::YUVImage& current, lumen::YUVImage& previous, double* dx, double* dy);

    // One Gauss-Newton step leaving out positions that touch the mask.
    void MotionAadapt(lumen::YUVImage& current, lumen::YUVImage& previous, lumen::YUVImage& binObject,
                      double* a, double* da);
    // One Gauss-Newton step leaving out pixels of large residual.
    void MotionAadapt(lumen::YUVImage& current, lumen::YUVImage& previous, int threshErr, double* a,
                      double* da);
    // Least-squares solution of M da = -b (M 6x6 row-major).
    void OptimizationMethodGradientDescent(double* M, double* b, double* da);

    // Bilinear affine warp of previous into compImage; positions needing a
    // sample beyond the last column or row become 0.
    void Compensate(lumen::YUVImage& previous, double* a, lumen::YUVImage& compImage);
    // The same with the held model; nothing happens unless it has six values.
    void Compensate(lumen::YUVImage& previous, lumen::YUVImage& compImage);
    // ... and the mean absolute difference to current over the warped pixels
    // (0.0 without a six-value model).
    double Compensate(lumen::YUVImage& previous, lumen::YUVImage& current, lumen::YUVImage& compImage);
    // diffImage = |currentImage - compImage| per pixel.
    void Accuracy(lumen::YUVImage& currentImage, lumen::YUVImage& compImage, lumen::YUVImage& diffImage);
    // (1, 2, 1)/4 smoothing in both directions, keeping every second sample.
    int GaussFilter(lumen::YUVImage& inputImage, lumen::YUVImage& outputImage);

    double CriterionFunctionMAE(lumen::YUVImage& current, lumen::YUVImage& compImage);
    int CriterionFunctionSAD(lumen::YUVImage& current, lumen::YUVImage& predict);
    double CriterionFunctionCMAE(lumen::YUVImage& current, lumen::YUVImage& compImage, int th);

    // The accepted estimates, oldest first, at most five.
    const std::deque<std::vector<double>>& ParameterHistory() const { return previousParameters; }

    // What the last EstimateFirst or Estimate found: the estimate before the
    // block-count test, whether it was kept, and the Gauss-Newton steps taken
    // on each pyramid level, coarsest first. `valid` is false when the last
    // call declined its inputs.
    struct PairOutcome {
        bool valid = false;
        double estimate[6] = {0, 1, 0, 0, 0, 1};
        bool accepted = false;
        std::vector<int> iterations;
    };
    const PairOutcome& LastOutcome() const { return lastOutcome; }

    // Where the estimation's console lines go (stdout by default); null
    // silences them.
    void SetConsole(std::FILE* to) { console = to; }

    // The warp of the previous frame that the last Binary call made (every
    // estimation ends with one, with the estimate), the model it was made
    // with and a copy of the frame it was made from. Valid until the next
    // call of this estimator; `luma` is null when there is none. A
    // compensator given it (GlobalMotionCompensator::CompensateWithMAE with
    // a WarpReuse) copies these bytes instead of warping again when its
    // model and frame are bit for bit the same.
    // Its `plane` is the warped frame's own luma plane and `serial` counts
    // this estimator's warps, for an owner of the frames to tell that the
    // warp is of the frame it handed over.
    using WarpRecord = GlobalMotionCompensator::WarpReuse;
    WarpRecord LastWarp() const;
    // Whether LastWarp keeps a copy of the warped frame (the default). An
    // owner of the frames that vouches for them itself (sameSource) turns
    // it off and saves a frame copy a pair.
    void KeepWarpSource(bool keep);
    // Binary's warp goes into `luma` (width x height bytes, rows packed; the
    // caller's, e.g. the luma of its compensated frame, which then needs no
    // copy of the warp) for frames of that size, else into a plane of the
    // estimator's own; null gives up the caller's plane. A copy of the
    // estimator does not take it over.
    void SetWarpTarget(unsigned char* luma, int width, int height);

    // The pyramid of a frame built away from the estimation, e.g. on a
    // reading thread while the pair before is estimated. Build reads only
    // its frame and may run beside any estimator call.
    class PrebuiltPyramid {
      public:
        PrebuiltPyramid();
        PrebuiltPyramid(PrebuiltPyramid&& other) noexcept;
        PrebuiltPyramid& operator=(PrebuiltPyramid&& other) noexcept;
        ~PrebuiltPyramid();
        // `levels` levels of the frame's luminance; frames the estimator
        // declines (FrameSizeUsable) leave it empty.
        void Build(const lumen::YUVImage& frame, int levels);
        bool Empty() const;

      private:
        friend class BinGlobalMotionEstimator;
        struct Planes;
        std::unique_ptr<Planes> planes;
    };
    // Hands over a pyramid for the next estimation, which takes it in place
    // of building its current frame's when it holds exactly that frame's
    // bytes and this estimator's level count; it is dropped either way.
    // Returns an empty pyramid holding planes the estimator no longer needs,
    // which a later Build reuses instead of allocating. With `vouched`, the
    // caller's word that the pyramid was built from the very bytes that the
    // next estimation's current frame holds: it is then taken without
    // comparing them (when its levels and size fit). For that one call.
    PrebuiltPyramid OfferPyramid(PrebuiltPyramid pyramid, bool vouched = false);
    // The caller's word that the next estimation's previous frame is the
    // current frame of the estimation before, unchanged since: its pyramid
    // is then kept without comparing the frame's bytes. For that one call.
    void VouchPreviousIsLastCurrent();
    // Takes back both words above (the estimation they were for did not
    // come).
    void ForgetVouches();
    int Levels() const { return level; }

  private:
    friend struct BinGlobalMotionEstimatorTestAccess;
    // Pyramids kept from pair to pair and the scratch planes of one run.
    struct Workspace;

    int previousParametersCount;
    bool verbose;
    int level;
    double er1;
    double er2;
    double percent;
    std::deque<std::vector<double>> previousParameters;
    lumen::VidsFile* srcVFile;
    PairOutcome lastOutcome;
    std::FILE* console = stdout;
    std::unique_ptr<Workspace> work;

    void MakeBlock(BinImage& binImage, BinImage& blockImage, int* err);
    void Predict(lumen::YUVImage& current, lumen::YUVImage& previous, lumen::YUVImage& binObject, double** p,
                 double* a);
    void CalOutlier(lumen::YUVImage& current, lumen::YUVImage& previous, double* a, int* thresh);
    int HorFilter(lumen::YUVImage& inputImage, lumen::YUVImage& outputImage);
    int VerFilter(lumen::YUVImage& inputImage, lumen::YUVImage& outputImage);
    void UpdateParameters(double* a);
    // Makes a the held model and appends it to the history.
    void StoreEstimate(double* a);
    void RecordOutcome(const double* a, bool accepted);
    // Copies the held model into a; false unless it has six values.
    bool HeldParameters(double* a) const;

    // The 35 % test of a new block count against the previous one: sets *err
    // to the count the next pair compares against; false for a rejection.
    static bool AcceptBlockCount(int preErr, int newErr, int* err);
    // Index into the sorted block sums of a wx x wy grid (67th percentile).
    static int BlockPercentileIndex(int wx, int wy);
    // Rank of the outlier threshold among size sorted residuals.
    int OutlierRank(int size) const;
    // Pyramids of `level` images, level 0 a copy of the frame.
    void BuildPyramid(lumen::YUVImage& frame, std::vector<lumen::YUVImage*>& pyramid);
    void BuildPyramid(BinImage& mask, std::vector<lumen::YUVImage*>& pyramid);
    // `level` empty images, each halving the size of the one before.
    void NewPyramid(int width, int height, std::vector<lumen::YUVImage*>& pyramid);
    void ReducePyramid(std::vector<lumen::YUVImage*>& pyramid);
    static void FreePyramid(std::vector<lumen::YUVImage*>& pyramid);
    // Coarse-to-fine refinement from the start in a (coarsest-level pixels);
    // mask selects the mask variant, else the outlier variant.
    void Refine(std::vector<lumen::YUVImage*>& curr, std::vector<lumen::YUVImage*>& prev,
                std::vector<lumen::YUVImage*>* mask, double* a);
    bool InputsUsable(lumen::YUVImage& current, lumen::YUVImage& previous, BinImage& mask) const;

    // Pyramids of the pair in the workspace; the previous frame's is taken
    // from the last pair when its bytes are those of the last current frame.
    void PreparePyramids(lumen::YUVImage& current, lumen::YUVImage& previous);
    void RefineLevels(bool masked, double* a);
    // One Gauss-Newton step of each variant on level l of the workspace.
    void MaskedStep(int l, double* a, double* da);
    void InlierStep(int l, int threshErr, double* a, double* da, bool residualKnown);
    // The residual |current - warp(previous, a)| of level l into the workspace.
    void LevelResidual(int l, const double* a);
    void Solve(double* M, double* b, double* da);
    void MakeBlockFromPlane(const unsigned char* bin, int width, int height, BinImage& blockImage, int* err);
};

#endif
