// gmc/stabilize.h: steadies a shaky video with gmc's per-pair motion.
//
// The camera path is the chain of the per-pair applied models (frame i to
// frame 0); it is smoothed (an L1-optimal path of constant, linear and
// parabolic pieces by default, a Gaussian filter, a fixed tripod, or none),
// and every frame is warped by its correction, the map from the steadied
// frame to the input frame, inside a centred crop window that no frame
// leaves uncovered.
//
// Two levels: Stabilize runs a whole file to a file, as gmc-stabilize does;
// PlanStabilization gives the corrections for models the caller estimated
// (with a SequenceEstimator, say) and WarpStabilized applies one of them.
#ifndef GMC_GMC_STABILIZE_H
#define GMC_GMC_STABILIZE_H

#include <array>
#include <string>
#include <vector>

#include "gmc/gmc.h"

namespace gmc {

struct StabilizeOptions {
    // "l1", "gaussian:SIGMA" (frames), "tripod" or "tripod:FRAME", "none".
    std::string smooth = "l1";
    // "auto" (the largest window inside every warped frame), "none" or a
    // share of each side in (0, 1], e.g. "0.9".
    std::string crop = "auto";
    // What fills pixels outside the frame: "black", "replicate", "mirror".
    std::string border = "black";
    // The robust choice of each pair's model (gmc --robust); false: gmc's default rule.
    bool robust = true;
    // Frames of one L1 programme; windows share a fifth of it.
    int window = 300;
    // Stabilize only: the pair models from a gmc --csv file instead of
    // estimating them; a CSV of the frames ("" none); the encoder of a
    // video output ("" the container's default); colour (else luminance only).
    std::string motion;
    std::string csv;
    std::string codec;
    bool color = true;
    ReaderOptions input;
};

// One frame of the plan. Maps are six parameters as the pair models are:
// (x, y) goes to (a0 + a1 x + a2 y, a3 + a4 x + a5 y).
struct StabilizedFrame {
    double camera[6] = {0, 1, 0, 0, 0, 1};      // frame i to frame 0
    double smoothed[6] = {0, 1, 0, 0, 0, 1};    // steadied frame i to frame 0
    double correction[6] = {0, 1, 0, 0, 0, 1};  // output pixel to input frame i, the crop included
    std::string reason;                         // the estimator's reason for the pair (i-1, i)
};

struct StabilizePlan {
    std::vector<StabilizedFrame> frames;
    double crop = 1.0;  // the crop window's share of each side
};

// Reads `input` (any kind gmc reads), writes the steadied video to `output`
// (any kind gmc writes; nothing is left under its name on failure). *plan,
// when given, receives the plan.
GMC_API Status Stabilize(const std::string& input, const std::string& output, const StabilizeOptions& options,
                         StabilizePlan* plan = nullptr);

// The plan for frames of width x height from the applied models of pairs
// 1 .. n-1 (models[i - 1] for the pair (i-1, i)): n frames.
GMC_API Status PlanStabilization(const std::vector<std::array<double, 6>>& models, int width, int height,
                                 const StabilizeOptions& options, StabilizePlan* plan);

// Warps `frame` by a correction of the plan into *out (the frame's size and
// format; chroma planes too when the view has them), the border as options.border.
GMC_API Status WarpStabilized(const FrameView& frame, ChromaFormat format, const double correction[6],
                              const std::string& border, Frame* out);

}  // namespace gmc

#endif
