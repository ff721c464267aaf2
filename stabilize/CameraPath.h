// Affine maps and camera paths. A map m takes (x, y) to
// (m0 + m1 x + m2 y, m3 + m4 x + m5 y), the convention of the pair models: a
// pair model A_i takes a pixel of frame i to its position in frame i-1.
// The camera path C_i takes a pixel of frame i to its position in frame 0.
#ifndef GMC_STABILIZE_CAMERAPATH_H
#define GMC_STABILIZE_CAMERAPATH_H

#include <array>
#include <vector>

namespace stabilize {

using Affine = std::array<double, 6>;

inline Affine Identity() {
    return {0, 1, 0, 0, 0, 1};
}

// (f o g)(p) = f(g(p)).
Affine Compose(const Affine& f, const Affine& g);
// The inverse map; the identity for a singular one.
Affine Inverse(const Affine& m);
inline void Apply(const Affine& m, double x, double y, double* u, double* v) {
    *u = (m[0] + m[1] * x) + m[2] * y;
    *v = (m[3] + m[4] * x) + m[5] * y;
}

// C_0 = identity, C_i = C_{i-1} o A_i; models[i] is A_i (models[0] unused).
std::vector<Affine> ChainPath(const std::vector<Affine>& models);

// The correction of frame i, B_i = C_i^-1 o P_i: it takes a pixel of the
// steadied frame to its position in input frame i.
std::vector<Affine> Corrections(const std::vector<Affine>& camera, const std::vector<Affine>& smoothed);

// The map of a centred crop window of `scale` times the frame's sides: it
// takes an output pixel to its place in the window, (c + s (q - c)).
Affine CropMap(double scale, int width, int height);

// The largest scale in (0, 1] of a centred window whose corners every
// correction maps inside the frame's samples [0, W-1] x [0, H-1]; the window
// is convex and the maps affine, so its corners inside keep it inside. 0 when
// some correction takes the frame's centre outside.
double LargestCrop(const std::vector<Affine>& corrections, int width, int height);

// Whether `map` takes every pixel of a W x H output inside the frame.
bool CoversFrame(const Affine& map, int width, int height);

}  // namespace stabilize

#endif
