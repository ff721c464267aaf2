// Normal equations of one Gauss-Newton step in the six affine parameters.
// For every pixel that enters, with e the bilinear residual and g the six
// derivatives of the residual in the parameters, b[i] += g[i] e and
// M[6 i + j] += g[j] g[i] for j <= i (the caller mirrors the upper half).
// These 27 sums are inexact doubles: each receives its products in the
// written pixel order, in the plain and in the fast kernels alike.
#ifndef GMC_KERNELS_NORMALEQUATIONS_H
#define GMC_KERNELS_NORMALEQUATIONS_H

#include <vector>

#include "Kernels.h"

namespace kernels {

// Mask variant, columns outer (x), rows inner (y): a pixel enters when the
// floor of its position has its four neighbours inside previous and the mask
// is 0 at all four. current, previous and mask share one size; M and b
// must be zero on entry (the fast kernel sums from zero and adds its totals,
// which equals summing into them only from zero).
void MaskedNormalEquations(ConstPlane current, ConstPlane previous, ConstPlane mask, const double* a,
                           double* M, double* b);
// Outlier variant, rows outer (y in [1, H - 2]), columns inner (x in
// [1, W - 2]): a pixel enters when its floor is inside, diff(x, y) <= thresh
// and more than six of the nine diff samples around it are <= thresh.
void InlierNormalEquations(ConstPlane current, ConstPlane previous, ConstPlane diff, int thresh,
                           const double* a, double* M, double* b);

namespace plain {
void MaskedNormalEquations(ConstPlane current, ConstPlane previous, ConstPlane mask, const double* a,
                           double* M, double* b);
void InlierNormalEquations(ConstPlane current, ConstPlane previous, ConstPlane diff, int thresh,
                           const double* a, double* M, double* b);
}  // namespace plain

namespace fast {

// A level prepared for the mask variant: the planes transposed (row x holds
// column x, so the column-by-column order walks memory in sequence), and the
// mask dilated and transposed (blocked row x1, column y1 is non-zero when
// any of the mask samples (x1, y1) .. (x1 + 1, y1 + 1) is). width and height
// are those of the frame; each plane is height wide and width high.
struct ColumnViews {
    int width = 0, height = 0;
    ConstPlane current, previous, blocked;
};
void MaskedNormalEquations(const ColumnViews& level, const double* a, double* M, double* b);
// blocked (mask.height x mask.width) from mask; its last row and column are
// never read and are set to 1.
void DilateTransposed(ConstPlane mask, Plane blocked);
void MaskedNormalEquations(ConstPlane current, ConstPlane previous, ConstPlane mask, const double* a,
                           double* M, double* b);
// eligible(x, y) != 0 for the pixels the diff tests admit (EligibleInliers).
void InlierNormalEquations(ConstPlane current, ConstPlane previous, ConstPlane eligible, const double* a,
                           double* M, double* b);
void EligibleInliers(ConstPlane diff, int thresh, Plane eligible);
// The threaded walk's patience, in spin rounds: how long the summer waits
// for a chunk another thread is making before it makes its own copy. The
// sums do not depend on it; tests set it to reach every path (a negative
// value restores the default).
void SetWalkPatience(int stalledChunkSpins);
void InlierNormalEquations(ConstPlane current, ConstPlane previous, ConstPlane diff, int thresh,
                           const double* a, double* M, double* b);

}  // namespace fast

// Transposes in (w x h) into out (h x w).
void Transpose(ConstPlane in, Plane out);

}  // namespace kernels

#endif
