// Warps a source frame onto a target by backward mapping with a global motion
// model and bilinear interpolation of the luma plane.
#ifndef GMC_MOTION_GLOBALMOTIONCOMPENSATOR_H
#define GMC_MOTION_GLOBALMOTIONCOMPENSATOR_H

#include "MotionCompensator.h"
#include "MotionModel.h"
#include "YUVImage.h"

class GlobalMotionCompensator : public MotionCompensator {
  public:
    explicit GlobalMotionCompensator(MotionModel& Model) : model(Model) {}
    GlobalMotionCompensator(const GlobalMotionCompensator& other) = default;
    GlobalMotionCompensator& operator=(const GlobalMotionCompensator& copy) {
        if (&copy != this) model = copy.model;
        return *this;
    }
    virtual ~GlobalMotionCompensator() = default;

    void SetModel(MotionModel& Model) { model = Model; }

    // Warps the luma of `previous` into `compImage` with the held model;
    // a model of unsupported length writes nothing. Always returns 0.
    int Compensate(lumen::YUVImage& previous, lumen::YUVImage& compImage);

    // Warps as Compensate does and returns the mean absolute luma error of
    // `compImage` against `current` over the inside pixels selected by `th`
    // (100 selects all of them). Only the affine form measures; two- and
    // eight-parameter models return 0.0. No counted pixel gives NaN.
    double CompensateWithMAE(lumen::YUVImage& previous, lumen::YUVImage& current, lumen::YUVImage& compImage,
                             int th);

    // A warp made earlier (for instance the estimator's LastWarp): luma
    // bytes of width x height, warped with the affine model `model` from a
    // frame whose luma bytes `source` holds (a copy; null when none was
    // kept), or that the caller vouches for with `sameSource`.
    struct WarpReuse {
        const unsigned char* luma = nullptr;
        const unsigned char* source = nullptr;
        int width = 0;
        int height = 0;
        double model[6] = {0, 0, 0, 0, 0, 0};
        // Set by a caller that owns the frames and knows that `previous` is
        // the very frame the warp was made from, unchanged since: its bytes
        // are then taken as they are, without comparing them to `source`.
        bool sameSource = false;
        // Where the warp was made from: that frame's own luma plane, and
        // the count of warps of the maker at the time (an estimator's
        // LastWarp fills both; the compensator reads neither).
        const unsigned char* plane = nullptr;
        unsigned long long serial = 0;
    };
    // As CompensateWithMAE; when the held model is affine and bit for bit
    // reuse.model, the sizes agree and previous's luma is the warp's source
    // (reuse.sameSource, or bit for bit reuse.source), the bytes of
    // reuse.luma are taken instead of warping again (copied, unless
    // compImage's luma is reuse.luma itself). The result is the same either
    // way.
    double CompensateWithMAE(lumen::YUVImage& previous, lumen::YUVImage& current, lumen::YUVImage& compImage,
                             int th, const WarpReuse& reuse);
    // Whether the last call took a given warp (for tests and statistics).
    bool LastReused() const { return lastReused; }

  private:
    MotionModel model;
    bool lastReused = false;

    double Warp(lumen::YUVImage& previous, lumen::YUVImage* current, lumen::YUVImage& compImage, int th);
};

#endif
