// The affine, translation and perspective model families with their
// class-wide parameter counts and names.
#ifndef GMC_MOTION_AFFINEMOTIONMODEL_H
#define GMC_MOTION_AFFINEMOTIONMODEL_H

#include <string>

#include "MotionModel.h"

class AffineMotionModel : public MotionModel {
  public:
    static const int ParameterCount;
    static const std::string ModelName;

    AffineMotionModel() = default;
    AffineMotionModel(const AffineMotionModel& other) = default;
    AffineMotionModel& operator=(const AffineMotionModel& other) {
        MotionModel::operator=(other);
        return *this;
    }
    virtual ~AffineMotionModel() = default;

    static int getParameterCount() { return ParameterCount; }
    static std::string getModelName() { return ModelName; }
    // Source position of the target point (x, y); the identity when the model
    // does not hold six parameters.
    double getX_(double x, double y);
    double getY_(double x, double y);
};

class TranslationMotionModel : public MotionModel {
  public:
    static const int ParameterCount;
    static const std::string ModelName;
};

class PerspectiveMotionModel : public MotionModel {
  public:
    static const int ParameterCount;
    static const std::string ModelName;
};

#endif
