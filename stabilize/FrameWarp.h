// The warp of a whole frame, every plane, with a choice of what fills the
// pixels that fall outside the source.
#ifndef GMC_STABILIZE_FRAMEWARP_H
#define GMC_STABILIZE_FRAMEWARP_H

#include <string>

#include "CameraPath.h"
#include "YUVImage.h"

namespace stabilize {

enum class Border {
    kBlack,      // luminance 0, chroma 128, as gmc's compensated frames
    kReplicate,  // the nearest edge sample
    kMirror,     // the frame reflected about its edge samples
};

// "black", "replicate", "mirror".
bool ParseBorder(const std::string& text, Border* border);

// Output sample (x, y) of `to` takes the bilinear sample of `from` at
// map(x, y); the chroma planes take map scaled to their lattice (chroma
// sample u covers luma sx u). Both frames share one geometry; a luminance
// only `to` gets the luminance alone. Rows are shared among the threads.
void WarpFrame(const lumen::YUVImage& from, const Affine& map, Border border, lumen::YUVImage& to);

}  // namespace stabilize

#endif
