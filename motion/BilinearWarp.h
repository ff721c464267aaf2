// One sample of a backward bilinear warp of a luma plane, shared by the
// compensator and the estimator so that both write the same bytes for the
// same position.
#ifndef GMC_MOTION_BILINEARWARP_H
#define GMC_MOTION_BILINEARWARP_H

#include "YUVImage.h"

// The sample at (dispX, dispY), interpolated between the four samples
// around it; at(x, y) gives a sample. The caller has checked that the floor
// (x1, y1) of the position has all four of them inside the plane.
template <class SampleAt>
inline unsigned char BilinearSample(const SampleAt& at, double dispX, double dispY, int x1, int y1) {
    const double xf1 = static_cast<double>(x1 + 1) - dispX;
    const double xf2 = dispX - x1;
    const double yf1 = static_cast<double>(y1 + 1) - dispY;
    const double yf2 = dispY - y1;
    const double s1 = static_cast<double>(at(x1, y1)) * xf1 + static_cast<double>(at(x1 + 1, y1)) * xf2;
    const double s2 =
        static_cast<double>(at(x1, y1 + 1)) * xf1 + static_cast<double>(at(x1 + 1, y1 + 1)) * xf2;
    // With the floor inside, the position is finite and the weights lie in
    // [0, 1]: the sum stays within [0, 255 + rounding], so the plain
    // conversion is defined and only the top needs a clamp.
    int s = static_cast<int>(yf1 * s1 + yf2 * s2);
    if (s > 255) s = 255;
    return static_cast<unsigned char>(s);
}

// Luma of src at (dispX, dispY), as BilinearSample.
inline unsigned char BilinearLuma(const lumen::YUVImage& src, double dispX, double dispY, int x1, int y1) {
    return BilinearSample([&src](int x, int y) { return src.Y(x, y); }, dispX, dispY, x1, y1);
}

#endif
