/*
 * Maps a target point to its source as an offset plus a linear part, so {0, 1, 0, 0, 0, 1} leaves
 * (x, y) in place; also defines the families' counts and names.
 */
#include "AffineMotionModel.h"

const int AffineMotionModel::ParameterCount = 6;
const std::string AffineMotionModel::ModelName = "Affine";
const int TranslationMotionModel::ParameterCount = 2;
const std::string TranslationMotionModel::ModelName = "Translation";
const int PerspectiveMotionModel::ParameterCount = 8;
const std::string PerspectiveMotionModel::ModelName = "Perspective";

double AffineMotionModel::getX_(double x, double y) {
    if (a.size() != 6) return x;
    return (a[0] + x * a[1]) + y * a[2];
}

double AffineMotionModel::getY_(double x, double y) {
    if (a.size() != 6) return y;
    return (a[3] + x * a[4]) + y * a[5];
}
