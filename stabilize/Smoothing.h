// Smoothing of a camera path into the path the steadied video follows.
#ifndef GMC_STABILIZE_SMOOTHING_H
#define GMC_STABILIZE_SMOOTHING_H

#include <string>
#include <vector>

#include "CameraPath.h"

namespace stabilize {

enum class SmoothKind {
    kL1,        // L1-optimal path: constant, linear and parabolic pieces
    kGaussian,  // a Gaussian filter of the path
    kTripod,    // a fixed camera: the path of one reference frame
    kNone,      // the camera path itself
};

struct SmoothOptions {
    SmoothKind kind = SmoothKind::kL1;
    double sigma = 15.0;  // gaussian: in frames
    int reference = 0;    // tripod: the frame whose view is held
    // l1: the frames of one linear programme and the frames two consecutive
    // programmes share; the first frames of each after the first are fixed to
    // the previous one's solution.
    int window = 300;
    int overlap = 60;
    // l1: the crop window (share of each side) that must stay inside every
    // warped frame.
    double crop = 0.8;
};

// "l1", "gaussian:SIGMA", "gaussian" (sigma 15), "tripod", "tripod:FRAME",
// "none". False with *error for anything else.
bool ParseSmooth(const std::string& text, SmoothOptions* options, std::string* error);
const char* SmoothName(SmoothKind kind);

// The smoothed path P_i of camera path C_i for frames of width x height.
// False with *error when the L1 solver fails or is missing.
bool SmoothPath(const std::vector<Affine>& camera, const SmoothOptions& options, int width, int height,
                std::vector<Affine>* smoothed, std::string* error);

// The Gaussian filter alone; the ends are extended by point reflection, so
// that a path moving at constant speed is kept as it is.
std::vector<Affine> GaussianPath(const std::vector<Affine>& camera, double sigma);

}  // namespace stabilize

#endif
