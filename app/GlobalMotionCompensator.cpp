/*
 * Builds a prediction of a frame by backward warping: each output pixel is mapped through the
 * model to a position in the previous frame and sampled there. Both public methods delegate to
 * Warp, which writes luma only. The error comes from the same pass, so it covers just the pixels
 * written with a sampled value.
 */
#include "GlobalMotionCompensator.h"

#include <cmath>
#include <vector>

#include "BilinearWarp.h"
#include "HelperFunctions.h"

using lumen::COMP_Y;
using lumen::YUVImage;

int GlobalMotionCompensator::Compensate(YUVImage& previous, YUVImage& compImage) {
    Warp(previous, nullptr, compImage, 0);
    return 0;
}

double GlobalMotionCompensator::CompensateWithMAE(YUVImage& previous, YUVImage& current, YUVImage& compImage,
                                                  int th) {
    return Warp(previous, &current, compImage, th);
}

// The MAE is accumulated only when `current` is given and the model is affine.
double GlobalMotionCompensator::Warp(YUVImage& previous, YUVImage* current, YUVImage& compImage, int th) {
    const std::vector<double> params = model.getParameterVector();
    const std::size_t dim = params.size();
    // Any other parameter count returns before compImage is touched, so its old contents remain.
    if (dim != 2 && dim != 6 && dim != 8) return 0.0;
    const double* a = params.data();

    // 64-bit products: th comes from the caller and may be large.
    const int thy = static_cast<int>(static_cast<long long>(compImage.Height(COMP_Y)) * th / 100);
    const int thx = static_cast<int>(static_cast<long long>(compImage.Width(COMP_Y)) * th / 100);
    const int compW = compImage.Width(COMP_Y);
    const int compH = compImage.Height(COMP_Y);
    const bool measure = current != nullptr && dim == 6;
    double mae = 0.0;
    int count = 0;

    // The loops follow the size of previous, so compImage, and current when measuring, must cover
    // at least that area.
    const int W = previous.Width(COMP_Y);
    const int H = previous.Height(COMP_Y);
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            const double xd = x;
            const double yd = y;
            double dispX;
            double dispY;
            if (dim == 6) {
                // Despite their names, these are absolute source positions: affine parameters 0,
                // 1, 0, 0, 0, 1 map every pixel to itself.
                dispX = (a[0] + xd * a[1]) + yd * a[2];
                dispY = (a[3] + xd * a[4]) + yd * a[5];
            } else if (dim == 8) {
                const double divisor = 1.0 + (a[6] * xd + a[7] * yd);
                dispX = ((a[0] + xd * a[1]) + yd * a[2]) / divisor;
                dispY = ((a[3] + xd * a[4]) + yd * a[5]) / divisor;
            } else {
                dispX = xd + a[0];
                dispY = yd + a[1];
            }
            // NaN, infinite or out-of-range positions floor to INT_MIN: outside.
            const int x1 = FloorToInt(dispX);
            const int y1 = FloorToInt(dispY);
            // Interpolation also needs the neighbours at x1 + 1 and y1 + 1, so with W = 640 the
            // largest usable x1 is 638.
            if (x1 >= 0 && x1 < W - 1 && y1 >= 0 && y1 < H - 1) {
                compImage.Y(x, y) = BilinearLuma(previous, dispX, dispY, x1, y1);
                // Both conditions must hold, which limits the error to the four corners. With
                // width 640 and th 10, thx is 64, giving columns 0 to 63 and 577 to 639.
                if (measure && (x < thx || x > compW - thx) && (y < thy || y > compH - thy)) {
                    const int co = compImage.Y(x, y);
                    const int cu = current->Y(x, y);
                    mae += std::fabs(static_cast<double>(co - cu));
                    count += 1;
                }
            } else {
                compImage.Y(x, y) = 0;
            }
        }
    }
    if (!measure) return 0.0;
    return mae / count;
}
