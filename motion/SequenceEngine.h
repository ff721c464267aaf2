// The pair-to-pair work of a run: frames go in one at a time; from the second
// on, every pair (previous, current) is estimated, the previous frame warped
// onto the current one and the pair's record filled. The state carried from
// pair to pair (held model, history, mask, block count) is the driver's, so a
// run through the engine prints and writes what gmc does.
#ifndef GMC_MOTION_SEQUENCEENGINE_H
#define GMC_MOTION_SEQUENCEENGINE_H

#include <cstdio>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "BinGlobalMotionEstimator.h"
#include "BinImage.h"
#include "GlobalMotionCompensator.h"
#include "PairResult.h"
#include "RobustEstimator.h"
#include "VidsFile.h"
#include "YUVImage.h"

class SequenceEngine {
  public:
    // Frames of `geometry`'s luminance size and chroma format (the file need
    // not be open; it must outlive the engine). With `color` the chroma
    // planes are warped too, with the model scaled to the chroma lattice.
    // With `robust` every pair's model is chosen by RobustEstimator.
    SequenceEngine(lumen::VidsFile& geometry, bool color, bool robust = false);

    // The estimation's console lines (null: none).
    void SetConsole(std::FILE* to) {
        estimator.SetConsole(to);
        if (robust) robust->SetConsole(to);
    }

    // Where the caller puts the next frame before calling Push.
    lumen::YUVImage& NextFrame() { return *next; }
    // Takes NextFrame() as the next frame of the sequence. From the second
    // frame on the pair is processed and *result filled; false for the first.
    bool Push(PairResult* result);

    // A pair's output stage left for later (see Push below): the warp of
    // the compensated frame and the record's MAE figures.
    class OutputStage {
      public:
        bool Pending() const { return previous != nullptr; }

      private:
        friend class SequenceEngine;
        MotionModel model;
        BinGlobalMotionEstimator::WarpRecord warp;
        lumen::YUVImage* previous = nullptr;
        lumen::YUVImage* current = nullptr;
        bool chroma = false;
    };
    // Keeps `extra` frames beyond the two of a pair, so that a pair's frames
    // stay as they are until NextFrame() is written for the (extra + 1)-th
    // Push after it. Before the first Push; false, and nothing changes,
    // when there is no memory for them.
    bool KeepFrames(int extra);
    // As Push, but with `later` (after KeepFrames) the pair's output
    // stage is left to FinishPair: the record's mae, maeIdentity and compMs
    // and the compensated frame wait for it; the rest of the record is
    // filled. The same record and frame come out as from Push.
    bool Push(PairResult* result, OutputStage* later);
    // Does what `later` holds into `compensated`, and fills those fields of
    // *result: `compensated` is Compensated(), before the next Push, or
    // the frame TakeCompensated handed it to, before the pair's frames
    // change (see KeepFrames). May run on another thread than
    // the engine's (but beside no call of it that changes that frame).
    static void FinishPair(OutputStage& later, lumen::YUVImage& compensated, PairResult* result);
    // FinishPair into Compensated().
    void FinishPair(OutputStage& later, PairResult* result) { FinishPair(later, compensated, result); }
    // A pyramid of NextFrame() made beforehand (see
    // BinGlobalMotionEstimator::PrebuiltPyramid), for the next Push to take
    // instead of building it; the output is the same either way. Returns
    // planes to build a later pyramid in. With `ofNextFrame`, the caller's
    // word that it was built from the bytes NextFrame() holds at the next
    // Push: they are then not compared.
    BinGlobalMotionEstimator::PrebuiltPyramid OfferPyramid(BinGlobalMotionEstimator::PrebuiltPyramid pyramid,
                                                           bool ofNextFrame = false) {
        return estimator.OfferPyramid(std::move(pyramid), ofNextFrame);
    }
    int PyramidLevels() const { return estimator.Levels(); }

    // Estimation only: nobody asks for the compensated frame, so no frame
    // is warped for it beyond what the estimation and the record's MAE need
    // (no chroma; Compensated() is then unspecified). The records are the
    // same either way.
    void SetEstimationOnly(bool on) { estimationOnly = on; }
    bool EstimationOnly() const { return estimationOnly; }

    // Of the last pair: the compensated frame (luminance only unless color;
    // unspecified in estimation only),
    // the frames, and the motion mask (0 or 255 per pixel, whole 8x8 blocks).
    const lumen::YUVImage& Compensated() const { return compensated; }
    // Hands the last compensated frame over without a copy: its planes and
    // those of `into` (of Compensated()'s geometry) change places. False,
    // and nothing changes, for another geometry.
    bool TakeCompensated(lumen::YUVImage& into);
    const lumen::YUVImage& Current() const { return *current; }
    const lumen::YUVImage& Previous() const { return *previous; }
    const BinImage& Mask() const { return mask; }
    int FramesPushed() const { return framesPushed; }

    // Warps the chroma planes of `from` into `to` with the luma model a
    // scaled to the chroma lattice; positions outside give 128.
    static void WarpChroma(const lumen::YUVImage& from, const double* a, lumen::YUVImage& to);
    // The mean absolute difference of `previous` and `current` over the
    // pixels the affine warp with a fills (NaN when there are none).
    static double IdentityMAE(const lumen::YUVImage& previous, const lumen::YUVImage& current,
                              const double* a);

  private:
    std::vector<std::unique_ptr<lumen::YUVImage>> frames;
    std::deque<lumen::YUVImage*> ring;  // the frames' buffers, oldest first
    int keptFrames = 0;
    lumen::YUVImage* current;
    lumen::YUVImage* previous;
    lumen::YUVImage* next;
    lumen::YUVImage compensated;
    BinImage mask;
    MotionModel model;
    BinGlobalMotionEstimator estimator;
    std::unique_ptr<RobustEstimator> robust;
    bool color;
    bool estimationOnly = false;
    int blockCount = 0;
    int framesPushed = 0;
};

#endif
