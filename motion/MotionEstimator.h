// Root of the motion estimators; it holds nothing.
#ifndef GMC_MOTION_MOTIONESTIMATOR_H
#define GMC_MOTION_MOTIONESTIMATOR_H

#include "MotionModel.h"

class MotionEstimator {
  public:
    MotionEstimator() = default;
    // The model is not stored, so it need not outlive the estimator.
    explicit MotionEstimator(MotionModel&) {}
    MotionEstimator(const MotionEstimator&) = default;
    MotionEstimator& operator=(const MotionEstimator&) = default;
    virtual ~MotionEstimator() = default;

    // Not virtual: a call through this type does nothing, whatever a derived class defines.
    void CriterionFunction() {}
    void OptimizationMethod() {}
};

#endif
