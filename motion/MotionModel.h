// A motion model is a vector of double parameters; its length selects the
// form: 2 translation, 6 affine, 8 perspective. For a target pixel (x, y) the
// source position of the affine form is (a0 + a1 x + a2 y, a3 + a4 x + a5 y);
// in this system the target is frame i and the source frame i-1.
#ifndef GMC_MOTION_MOTIONMODEL_H
#define GMC_MOTION_MOTIONMODEL_H

#include <vector>

class MotionModel {
  public:
    MotionModel() = default;
    explicit MotionModel(std::vector<double>& parameters) : a(parameters) {}
    MotionModel(const MotionModel& other) = default;
    MotionModel& operator=(const MotionModel& other) {
        if (&other != this) a = other.a;
        return *this;
    }
    ~MotionModel() = default;

    std::vector<double> getParameterVector() const { return a; }
    void setParameterVector(std::vector<double>& parameters) { a = parameters; }

  protected:
    std::vector<double> a;
};

#endif
