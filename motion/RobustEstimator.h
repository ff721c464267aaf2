// Robust mode: drives the estimation of one frame pair with the members of
// BinGlobalMotionEstimator, but decides which model to apply by the evidence
// of the pair itself instead of the block-count rule:
//
//  - the refinement starts from the model applied to the pair before; when a
//    whole-shift search disagrees with that start by more than a coarse
//    pixel, both starts are refined on the coarsest level and the better one
//    goes on (the search reaches one level further when it hits its edge);
//  - when blocks the mask misses do not fit the start on the full-size level
//    (moving parts the mask lost), the fit there leaves out the pixels of
//    the largest residuals;
//  - on the coarsest level the pixels of the largest residuals are left out
//    (a moving part the carried mask misses can bend the fit there into a
//    basin no finer level leaves); on the frame itself the fit goes on over
//    both frames smoothed, and falls back to the frames themselves when the
//    smoothed fit drifts from its start;
//  - the estimate, the model applied to the pair before and the identity are
//    compared by their truncated compensation error over the pixels the
//    carried mask leaves free; an estimate within a tolerance of the
//    identity that explains the pair no better than the identity gives way
//    to it (a still camera stays exactly still);
//  - the motion mask is rebuilt under the applied model, so that it keeps
//    covering moving objects.
#ifndef GMC_MOTION_ROBUSTESTIMATOR_H
#define GMC_MOTION_ROBUSTESTIMATOR_H

#include <array>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "BinGlobalMotionEstimator.h"
#include "PairResult.h"
#include "YUVImage.h"

class BinImage;

class RobustEstimator {
  public:
    using Model = std::array<double, 6>;

    struct Settings {
        // Pyramid levels, and the steps on the levels between the coarsest
        // and the frame below which their refinement stops: half and two
        // fifths of the estimator's own, so that the fit on the frame starts
        // near enough to keep within finestDrift (a first pair, from the
        // identity, left the frame's fit 0.3-0.6 px to go with the
        // estimator's limits). The coarsest level keeps the estimator's
        // limits: the level below converges further anyway.
        int levels = 3;
        double shiftLimit = 0.05;
        double linearLimit = 0.002;
        double coarseShiftLimit = 0.1;
        double coarseLinearLimit = 0.005;
        // Share of the pixels left out as outliers where moving parts were
        // found (the estimator's own setting for the first pair).
        double outlierShare = 0.1;
        // A block whose mean residual passes factor * median + offset is one
        // the mask misses.
        double outlierBlockFactor = 3.0;
        double outlierBlockOffset = 3.0;
        // The identity is taken for a still camera when fewer than the share
        // stillShare of the textured regions of the frame move: a region
        // moves when the score of a shift step from the identity (the drop
        // of the squared error it promises, in units of the residual
        // variance: about 2 for pure noise) exceeds regionScore. Sensor noise
        // pulls the estimate of a still pair towards half-pixel shifts, so
        // the estimate's own error is no evidence; a 0.1 px motion of a
        // 720 x 576 frame scores in the hundreds in every region, and a
        // moving object takes only a few regions.
        double regionScore = 25;
        double stillShare = 0.5;
        // ... unless the estimate's error is lower than the identity's by
        // more than this share, as after a jump no gradient reaches (the
        // smoothing of a sub-pixel warp lowers it by far less).
        double stillMargin = 0.25;
        // On the frame itself, refinement goes on until no corner moves by
        // more than finestUpdate pixels, or finestSteps steps. It works on
        // both frames smoothed by a Gaussian of variance 3 (bilinear samples
        // of a smooth picture pull a sub-pixel fit far less towards whole
        // pixels, and the noise averages out), on every finestStride-th
        // pixel of every finestStride-th row, and its steps leave out
        // differences beyond finestOutlier robust standard deviations (fewer
        // cut into the edges a video codec blurs).
        double finestUpdate = 0.001;
        int finestSteps = 4;
        int finestStride = 3;
        double finestOutlier = 6;
        // A smoothed fit that moves a corner farther than this (pixels) from
        // its start is done again on the frames themselves, and the smoothed
        // fit from there is kept only within this distance of that fit, or
        // when it ends within finestAgree of the first smoothed fit and
        // explains the smoothed pair better than the fit on the frames: from
        // a start a pixel and more off (levels above that stop short on a
        // flat picture) a few steps on the frames themselves do not get
        // there, while both smoothed fits reach the same solution.
        double finestDrift = 0.25;
        double finestAgree = 0.02;
        // Candidates from different starts go on from the coarsest level
        // when their error there is within coarseMargin of the best one's,
        // and on to the frame when it is within finalistMargin one level
        // up; a peak
        // of the wider search must beat the best other finalist there by
        // searchMargin.
        double coarseMargin = 0.25;
        double finalistMargin = 0.1;
        double searchMargin = 0.03;
        // The held model replaces the estimate only when its corners lie
        // farther than replaceDistance (pixels) from the estimate's and its
        // error is lower by more than replaceMargin.
        double replaceDistance = 0.1;
        double replaceMargin = 0.05;
        // Differences above this count as this in the comparison: a moving
        // object the mask misses cannot outweigh the background.
        int errorClip = 32;
    };

    // The estimator must outlive this object; its frame geometry must be that
    // of the pairs given to EstimatePair.
    explicit RobustEstimator(BinGlobalMotionEstimator& estimator);
    RobustEstimator(BinGlobalMotionEstimator& estimator, const Settings& settings);

    // Estimates the pair (previous, current) and chooses the model to apply.
    // mask carries the motion mask of the pair before on entry (ignored on the
    // first pair) and leaves with the mask under the applied model. Fills
    // r->estimate, applied, accepted, blocks, iterations and reason ("estimate",
    // "wide-search", "held", "identity" or "no-fit"); false, with nothing
    // changed, when the frames and the mask are not of one usable size.
    bool EstimatePair(lumen::YUVImage& current, lumen::YUVImage& previous, BinImage& mask, PairResult* r);

    // Where the estimate and the choice of every pair after the first are
    // printed (none by default; the first pair prints through the estimator).
    void SetConsole(std::FILE* to) { console = to; }

    // The model applied to the last pair (the identity before the first).
    const Model& Held() const { return held; }

    // Truncated mean absolute difference between current and previous warped
    // by each model, over the pixels every model maps inside previous (all
    // four bilinear samples) and, with a mask, whose sample position in
    // previous is unmarked under every model; every stride-th pixel of every
    // stride-th row. NaN when no pixel counts.
    static std::vector<double> CompareModels(lumen::YUVImage& current, lumen::YUVImage& previous,
                                             const lumen::YUVImage* mask, const std::vector<Model>& models,
                                             int clip, int stride = 1);

    // What the choice of a pair rests on: the compared errors (NaN when not
    // measured) and the corner distances (pixels) of the estimate from the
    // held model and from the identity.
    struct Evidence {
        double estimateError = NAN, heldError = NAN, identityError = NAN;
        double estimateToHeld = 0, estimateToIdentity = 0;
        double movingShare = 1;  // MovingShare of the pair
    };
    // NoFit: neither the estimate nor the held model explains the pair better
    // than the identity, which is applied.
    enum class Pick { Estimate, Held, Identity, NoFit };
    static Pick Decide(const Evidence& evidence, const Settings& settings);

    // Score test of the identity, region by region: the share of the
    // textured regions (of a 4 x 4 grid) whose b' M^-1 b / s^2 exceeds
    // threshold, for the normal equations (M, b) of one Gauss-Newton shift
    // step from the identity over the region's pixels that the mask leaves
    // free (and whose difference is within clip), s^2 the mean squared
    // difference of the frame. 0 when no region has texture.
    static double MovingShare(const lumen::YUVImage& current, const lumen::YUVImage& previous,
                              const lumen::YUVImage* mask, int clip, double threshold);

    // Largest distance between the images of the four frame corners.
    static double CornerDistance(const Model& a, const Model& b, int width, int height);

  private:
    // Level 0 is the frame itself; every further level halves the one before.
    struct Pyramid {
        std::vector<std::unique_ptr<lumen::YUVImage>> reduced;
        std::vector<lumen::YUVImage*> levels;
        lumen::YUVImage& operator[](size_t l) { return *levels[l]; }
        int size() const { return static_cast<int>(levels.size()); }
    };

    // One pass over the residuals of the frame under a: the residual the
    // share outlierShare of them exceeds, and the number of 8 x 8 blocks,
    // mostly outside the mask, whose mean residual stands far above the
    // median block's.
    struct ResidualSurvey {
        int threshold = 255;
        int outlierBlocks = 0;
    };

    BinGlobalMotionEstimator& estimator;
    Settings settings;
    Model held;
    bool started = false;
    std::FILE* console = nullptr;
    // The frames of the pair smoothed for the finest refinement, and the
    // luma of the current one, which the next pair's previous frame usually
    // repeats.
    std::vector<float> smoothCur, smoothPrev, smoothRows;
    std::vector<int> smoothPad;
    std::vector<unsigned char> lastLuma;

    // A model refined from one start: the steps per level so far (coarsest
    // first), whether the start came from a search, and its compared error.
    struct Candidate {
        Model model;
        std::vector<int> steps;
        bool fromSearch = false;
        double error = NAN;
    };

    void BuildPyramid(lumen::YUVImage& base, Pyramid* pyramid);
    // Gauss-Newton steps with the mask variant on one level until the step is
    // below the limits (the coarsest level's when coarsest) or 20 steps
    // were taken; returns the steps.
    int RefineLevel(lumen::YUVImage& current, lumen::YUVImage& previous, lumen::YUVImage& mask, bool coarsest,
                    Model* a);
    // The same with the variant that leaves out pixels whose residual
    // exceeds thresh.
    int RefineLevelOutliers(lumen::YUVImage& current, lumen::YUVImage& previous, int thresh, bool coarsest,
                            Model* a);
    // RefineLevel, or on the first pair and on the coarsest level
    // RefineLevelOutliers with the survey's threshold.
    int RefineOn(lumen::YUVImage& current, lumen::YUVImage& previous, lumen::YUVImage& mask, bool coarsest,
                 Model* a);
    // Further Gauss-Newton steps on the smoothed frames, on untruncated
    // samples of every finestStride-th pixel of every finestStride-th row
    // that the mask leaves free, until the corners move by less than
    // finestUpdate or finestSteps were taken; from the start again on the
    // frames themselves when that fit drifts farther than finestDrift, and
    // then once more on the smoothed frames from where that ends, kept when
    // it stays within finestDrift, or ends within finestAgree of the first
    // smoothed fit with a lower smoothed error. Returns the steps of all.
    int RefineFinest(lumen::YUVImage& current, lumen::YUVImage& previous, lumen::YUVImage& mask, Model* a);
    bool StepSmall(const double* da, bool coarsest) const;
    ResidualSurvey SurveyResiduals(lumen::YUVImage& current, lumen::YUVImage& previous,
                                   const lumen::YUVImage& mask, const Model& a) const;
    // The two best whole shifts (in pixels of the level given) of an
    // exhaustive search one level coarser; returns how many were found (0
    // when that level would be smaller than a block).
    int WideShifts(lumen::YUVImage& current, lumen::YUVImage& previous, double peaks[2][2]);
    // The starts (the predicted model; on disagreement also the three-step
    // search and the wide peaks), each refined on the coarsest level.
    std::vector<Candidate> Starts(Pyramid& curr, Pyramid& prev, Pyramid& marks, const Model& predicted);
    // Refines c level by level down to level `to`.
    void Descend(Pyramid& curr, Pyramid& prev, Pyramid& marks, int to, Candidate* c);
    // Compares the candidates on level l, sorts them by error and keeps the
    // best and the distinct ones within margin of it.
    void KeepBest(Pyramid& curr, Pyramid& prev, Pyramid& marks, int l, double margin,
                  std::vector<Candidate>* candidates);
    Candidate BestCandidate(Pyramid& curr, Pyramid& prev, Pyramid& marks, const Model& predicted);
};

#endif
