// Backward bilinear affine warp of a luma plane, with the mean absolute error
// against a target plane: position (x, y) of the output samples the source
// at ((a0 + a1 x) + a2 y, (a3 + a4 x) + a5 y); a position whose floor lacks
// one of its four neighbours inside the source becomes 0.
#ifndef GMC_KERNELS_WARP_H
#define GMC_KERNELS_WARP_H

#include "Kernels.h"

namespace kernels {

// Sum of |warped - current| over the measured pixels, and their count. Both
// are exact integers (at most 255 * 2^26 < 2^53), so the double mean taken
// from them equals the mean of a pixel-by-pixel double sum.
struct WarpError {
    long long absSum = 0;
    long long count = 0;
};

// The measured pixels: inside ones with (x < thx || x > W - thx) and
// (y < thy || y > H - thy); a null current measures nothing.
// dst, current and src share one size.
void WarpAffine(ConstPlane src, const double* a, Plane dst);
WarpError WarpAffineError(ConstPlane src, const double* a, Plane dst, ConstPlane current, int thx, int thy);
// The error of a plane warped earlier from a source of size w x h with a.
WarpError WarpedError(const double* a, ConstPlane warped, ConstPlane current, int thx, int thy);
// The chroma planes' warp: position (u, v) samples the source at
// ((b0 + b1 u) + b2 v, (b3 + b4 u) + b5 v) with the four weights
// (1 - dk)(1 - dl), dk (1 - dl), (1 - dk) dl and dk dl of the fractions dk,
// dl, rounded to the nearest; a position whose floor lacks one of its four
// neighbours becomes 128. dst and src share one size.
void WarpChroma(ConstPlane src, const double* b, Plane dst);

namespace plain {
WarpError WarpAffine(ConstPlane src, const double* a, Plane dst, const ConstPlane* current, int thx, int thy);
WarpError WarpedError(const double* a, ConstPlane warped, ConstPlane current, int thx, int thy);
void WarpChroma(ConstPlane src, const double* b, Plane dst);
}  // namespace plain
namespace fast {
WarpError WarpAffine(ConstPlane src, const double* a, Plane dst, const ConstPlane* current, int thx, int thy);
WarpError WarpedError(const double* a, ConstPlane warped, ConstPlane current, int thx, int thy);
void WarpChroma(ConstPlane src, const double* b, Plane dst);
}  // namespace fast

}  // namespace kernels

#endif
