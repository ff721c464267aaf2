// The L1-optimal camera path: the correction B_t of every frame minimises
// the weighted L1 norms of the first, second and third differences of the
// steadied path P_t = C_t o B_t, so that the path is made of constant,
// linear and parabolic pieces, under the constraints that B_t keeps a crop
// window of the frame inside frame t and stays close to a similarity. The
// linear programme is solved over overlapping windows of frames with the
// first frames of a window fixed to the one before, so that time and memory
// grow with the window, not with the video.
#ifndef GMC_STABILIZE_L1PATH_H
#define GMC_STABILIZE_L1PATH_H

#include <string>
#include <vector>

#include "CameraPath.h"
#include "Smoothing.h"

namespace stabilize {

// The smoothed path for options.kind == kL1 (options.window, overlap, crop).
// When a window cannot keep options.crop, its crop is relaxed step by step
// down to half the frame and then dropped. False with *error when the
// solver fails.
bool L1SmoothPath(const std::vector<Affine>& camera, const SmoothOptions& options, int width, int height,
                  std::vector<Affine>* smoothed, std::string* error);

// The corrections themselves for pair models A_1 .. A_{n-1} (models[0]
// unused); fixed[k] (k < fixed.size()) pins B_k. False when the programme
// has no solution (*error says why).
bool L1Corrections(const std::vector<Affine>& models, const std::vector<Affine>& fixed, double crop,
                   int width, int height, std::vector<Affine>* corrections, std::string* error);

}  // namespace stabilize

#endif
