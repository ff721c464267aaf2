// An estimator of one global motion model for a whole frame pair.
#ifndef GMC_MOTION_GLOBALMOTIONESTIMATOR_H
#define GMC_MOTION_GLOBALMOTIONESTIMATOR_H

#include "MotionEstimator.h"
#include "MotionModel.h"

class GlobalMotionEstimator : public MotionEstimator {
  public:
    GlobalMotionEstimator() = default;
    explicit GlobalMotionEstimator(MotionModel& m) : model(m) {}
    GlobalMotionEstimator(const GlobalMotionEstimator& other) = default;
    GlobalMotionEstimator& operator=(const GlobalMotionEstimator& other) {
        if (&other != this) model = other.model;
        return *this;
    }
    virtual ~GlobalMotionEstimator() = default;

    // The current estimate, by value.
    MotionModel GetModel() const { return model; }

  protected:
    MotionModel model;
};

#endif
