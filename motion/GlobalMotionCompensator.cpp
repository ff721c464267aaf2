/*
 * Fills a compensated luma plane by computing, for each target pixel, a position in the previous
 * frame and sampling there. The public calls all go through Warp, except when a supplied earlier
 * warp passes every check; then its bytes are taken and just the error is computed. Warp hands
 * affine models on equally sized planes to the kernels and runs its own per-pixel loop for the
 * other cases. lastReused is cleared on entry to each public call, so it describes the latest one.
 */
#include "GlobalMotionCompensator.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "BilinearWarp.h"
#include "HelperFunctions.h"
#include "Warp.h"

using lumen::COMP_Y;
using lumen::YUVImage;

namespace {

// The width is passed twice because rows lie packed, with no padding between them; the whole-plane
// compares and copies of W * H bytes rely on the same layout.
kernels::Plane View(YUVImage& image) {
    const int w = image.Width(COMP_Y);
    return kernels::Plane{image.GetArray(COMP_Y), w, w, image.Height(COMP_Y)};
}

// The region bounds of the MAE, as the loop below forms them.
void RegionBounds(const YUVImage& compImage, int th, int* thx, int* thy) {
    // 64-bit products: th comes from the caller and may be large.
    *thy = static_cast<int>(static_cast<long long>(compImage.Height(COMP_Y)) * th / 100);
    *thx = static_cast<int>(static_cast<long long>(compImage.Width(COMP_Y)) * th / 100);
}

// The division is done in double, so a zero sum over a zero count yields NaN instead of an integer
// division trap.
double Mean(const kernels::WarpError& e) {
    const double mae = static_cast<double>(e.absSum);
    const int count = static_cast<int>(e.count);
    return mae / count;
}

}  // namespace

int GlobalMotionCompensator::Compensate(YUVImage& previous, YUVImage& compImage) {
    lastReused = false;
    Warp(previous, nullptr, compImage, 0);
    return 0;
}

double GlobalMotionCompensator::CompensateWithMAE(YUVImage& previous, YUVImage& current, YUVImage& compImage,
                                                  int th) {
    lastReused = false;
    return Warp(previous, &current, compImage, th);
}

double GlobalMotionCompensator::CompensateWithMAE(YUVImage& previous, YUVImage& current, YUVImage& compImage,
                                                  int th, const WarpReuse& reuse) {
    lastReused = false;
    const std::vector<double> params = model.getParameterVector();
    const int W = previous.Width(COMP_Y), H = previous.Height(COMP_Y);
    const bool sameSizes = current.Width(COMP_Y) == W && current.Height(COMP_Y) == H &&
                           compImage.Width(COMP_Y) == W && compImage.Height(COMP_Y) == H &&
                           reuse.width == W && reuse.height == H && W > 0 && H > 0;
    // The size test comes first so that memcmp reads six doubles that exist. Comparing bits is
    // stricter than ==: 0.0 against -0.0 counts as different and merely costs a new warp.
    if (params.size() != 6 || reuse.luma == nullptr || !sameSizes ||
        std::memcmp(params.data(), reuse.model, sizeof reuse.model) != 0)
        return Warp(previous, &current, compImage, th);
    // The owner's word, else the bytes themselves.
    if (!reuse.sameSource && (reuse.source == nullptr || std::memcmp(previous.GetArray(COMP_Y), reuse.source,
                                                                     static_cast<size_t>(W) * H) != 0))
        return Warp(previous, &current, compImage, th);
    lastReused = true;
    unsigned char* out = compImage.GetArray(COMP_Y);
    if (out != reuse.luma) std::memcpy(out, reuse.luma, static_cast<size_t>(W) * H);
    int thx, thy;
    RegionBounds(compImage, th, &thx, &thy);
    // A 0 in the luma may be a black pixel or an outside position, so the model goes along with
    // the planes to tell which pixels count.
    return Mean(kernels::WarpedError(params.data(), View(compImage), View(current), thx, thy));
}

// The MAE is accumulated only when `current` is given and the model is affine.
double GlobalMotionCompensator::Warp(YUVImage& previous, YUVImage* current, YUVImage& compImage, int th) {
    const std::vector<double> params = model.getParameterVector();
    const std::size_t dim = params.size();
    if (dim != 2 && dim != 6 && dim != 8) return 0.0;
    const double* a = params.data();

    int thx, thy;
    RegionBounds(compImage, th, &thx, &thy);
    const int W = previous.Width(COMP_Y);
    const int H = previous.Height(COMP_Y);
    // The affine model on planes of one size: the warp kernel.
    if (dim == 6 && compImage.Width(COMP_Y) == W && compImage.Height(COMP_Y) == H &&
        (current == nullptr || (current->Width(COMP_Y) == W && current->Height(COMP_Y) == H))) {
        // Empty frames are answered here and never reach the kernels.
        if (W < 1 || H < 1) return current == nullptr ? 0.0 : Mean(kernels::WarpError());
        if (current == nullptr) {
            kernels::WarpAffine(View(previous), a, View(compImage));
            return 0.0;
        }
        return Mean(kernels::WarpAffineError(View(previous), a, View(compImage), View(*current), thx, thy));
    }
    const int compW = compImage.Width(COMP_Y);
    const int compH = compImage.Height(COMP_Y);
    // Affine models get here when the plane sizes differ, and are still measured.
    const bool measure = current != nullptr && dim == 6;
    double mae = 0.0;
    int count = 0;

    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            const double xd = x;
            const double yd = y;
            double dispX;
            double dispY;
            if (dim == 6) {
                dispX = (a[0] + xd * a[1]) + yd * a[2];
                dispY = (a[3] + xd * a[4]) + yd * a[5];
            } else if (dim == 8) {
                // With a[6] and a[7] both 0 the divisor is 1 and this equals the affine form.
                const double divisor = 1.0 + (a[6] * xd + a[7] * yd);
                dispX = ((a[0] + xd * a[1]) + yd * a[2]) / divisor;
                dispY = ((a[3] + xd * a[4]) + yd * a[5]) / divisor;
            } else {
                // Here the parameters are an offset added to the pixel, so {0, 0} is the identity;
                // the affine form gives the position itself, with identity {0, 1, 0, 0, 0, 1}.
                dispX = xd + a[0];
                dispY = yd + a[1];
            }
            // NaN, infinite or out-of-range positions floor to INT_MIN: outside.
            const int x1 = FloorToInt(dispX);
            const int y1 = FloorToInt(dispY);
            // Interpolation also needs the neighbours at x1 + 1 and y1 + 1, hence the strict W - 1
            // and H - 1. With W = 4, x1 may be 0 to 2, and a position of exactly 3.0 is already
            // outside.
            if (x1 >= 0 && x1 < W - 1 && y1 >= 0 && y1 < H - 1) {
                compImage.Y(x, y) = BilinearLuma(previous, dispX, dispY, x1, y1);
                // Both axes must be near a border, which selects the four corners. For a 100 x 100
                // target and th = 10, columns 0..9 and 91..99 pass, and likewise rows.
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
