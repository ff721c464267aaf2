/*
 * Resamples a plane through an affine map of six coefficients with bilinear interpolation, and
 * sums the absolute difference to a current plane over the corner areas. The plain bodies compute
 * each pixel on its own; the scalar ones take the column terms from a Terms object built once per
 * call and work row by row. Both kinds are entered in the kernel tables by the Init functions. The
 * public functions at the end call through the active table, those in fast through the fast table.
 */
#include "Warp.h"

#include <cstdlib>

#include "Rounding.h"
#include "Tables.h"
#include "WarpRows.h"

namespace kernels {

namespace {

// True only in the four corners, since both the column and the row must lie in a border band. With
// w = 100 and thx = 10 the columns are 0..9 and 91..99, because the right-hand test is strict.
// With both thresholds 0 no pixel is measured.
bool Measured(int x, int y, int w, int h, int thx, int thy) {
    return (x < thx || x > w - thx) && (y < thy || y > h - thy);
}

}  // namespace

// ---------------------------------------------------------------------------
// Plain: the sample formula as written, one pixel after the other.

namespace plain {

WarpError WarpAffine(ConstPlane src, const double* a, Plane dst, const ConstPlane* current, int thx,
                     int thy) {
    WarpError err;
    const int W = src.width, H = src.height;
    for (int y = 0; y < H; y++) {
        for (int x = 0; x < W; x++) {
            // The brackets matter: the part in a[0] and a[1] depends on x alone, so the scalar
            // body can take it from a table and still get the same double. Regrouping the sum
            // could change the last bit and with it a floor.
            const double dispX = (a[0] + a[1] * x) + a[2] * y;
            const double dispY = (a[3] + a[4] * x) + a[5] * y;
            const int x1 = FloorToInt(dispX);
            const int y1 = FloorToInt(dispY);
            unsigned char out = 0;
            // The sample reads column x1 + 1 and row y1 + 1, hence the bounds W - 1 and H - 1. A
            // position that is NaN or beyond int range arrives as INT_MIN and fails here too.
            // Pixels that fail are written as 0 and not counted in the error.
            if (x1 >= 0 && x1 < W - 1 && y1 >= 0 && y1 < H - 1) {
                const double xf1 = static_cast<double>(x1 + 1) - dispX;
                const double xf2 = dispX - x1;
                const double yf1 = static_cast<double>(y1 + 1) - dispY;
                const double yf2 = dispY - y1;
                const double s1 = static_cast<double>(src.Row(y1)[x1]) * xf1 +
                                  static_cast<double>(src.Row(y1)[x1 + 1]) * xf2;
                const double s2 = static_cast<double>(src.Row(y1 + 1)[x1]) * xf1 +
                                  static_cast<double>(src.Row(y1 + 1)[x1 + 1]) * xf2;
                // Truncated, not rounded. With dispX = 3.25 the weights are 0.75 and 0.25, so
                // samples 10 and 20 in both rows give 12.5 and the output 12. No weight is
                // negative, so only the upper end is clamped.
                int s = static_cast<int>(yf1 * s1 + yf2 * s2);
                if (s > 255) s = 255;
                out = static_cast<unsigned char>(s);
                if (current != nullptr && Measured(x, y, W, H, thx, thy)) {
                    err.absSum += std::abs(out - current->Row(y)[x]);
                    err.count += 1;
                }
            }
            dst.Row(y)[x] = out;
        }
    }
    return err;
}

// Measures a plane that is already warped. The map is evaluated again only to leave out pixels
// whose source position was outside, so a must be the map that produced warped for the result to
// match the error from WarpAffine.
WarpError WarpedError(const double* a, ConstPlane warped, ConstPlane current, int thx, int thy) {
    WarpError err;
    const int W = warped.width, H = warped.height;
    for (int y = 0; y < H; y++) {
        for (int x = 0; x < W; x++) {
            const int x1 = FloorToInt((a[0] + a[1] * x) + a[2] * y);
            const int y1 = FloorToInt((a[3] + a[4] * x) + a[5] * y);
            if (x1 >= 0 && x1 < W - 1 && y1 >= 0 && y1 < H - 1 && Measured(x, y, W, H, thx, thy)) {
                err.absSum += std::abs(warped.Row(y)[x] - current.Row(y)[x]);
                err.count += 1;
            }
        }
    }
    return err;
}

void WarpChroma(ConstPlane src, const double* b, Plane dst) {
    const int W = src.width, H = src.height;
    for (int v = 0; v < H; ++v) {
        for (int u = 0; u < W; ++u) {
            const double px = (b[0] + b[1] * u) + b[2] * v;
            const double py = (b[3] + b[4] * u) + b[5] * v;
            const int x1 = FloorToInt(px), y1 = FloorToInt(py);
            // Positions outside the source get 128, the neutral chroma value, where the luma warp
            // writes 0.
            unsigned char value = 128;
            if (x1 >= 0 && x1 < W - 1 && y1 >= 0 && y1 < H - 1) {
                const double dk = px - x1, dl = py - y1;
                const unsigned char* s0 = src.Row(y1) + x1;
                const unsigned char* s1 = src.Row(y1 + 1) + x1;
                const double sample = s0[0] * (1 - dk) * (1 - dl) + s0[1] * dk * (1 - dl) +
                                      s1[0] * (1 - dk) * dl + s1[1] * dk * dl;
                // Rounded: truncation would shift flat colours by one step.
                const int rounded = static_cast<int>(sample + 0.5);
                value = static_cast<unsigned char>(rounded > 255 ? 255 : rounded);
            }
            dst.Row(v)[u] = value;
        }
    }
}

}  // namespace plain

// ---------------------------------------------------------------------------
// Fast, scalar: the same doubles, from the per-column terms.

namespace warp {

WarpError WarpAffineScalar(ConstPlane src, const double* a, Plane dst, const ConstPlane* current, int thx,
                           int thy) {
    const int W = src.width, H = src.height;
    if (W < 1 || H < 1) return WarpError();
    const Terms t(a, W);
    // The lambda handles one row: the warp fills inside with the columns that had a source
    // position, and RowError reads it afterwards, so the order of the two calls is fixed. Without
    // a current plane no error is added.
    return SumRows(W, H, [&](int y, unsigned char* inside, WarpError* err) {
        WarpRowScalar(src, a, t, y, 0, dst.Row(y), inside);
        if (current != nullptr) RowError(dst.Row(y), current->Row(y), inside, W, y, H, thx, thy, err);
    });
}

WarpError WarpedErrorScalar(const double* a, ConstPlane warped, ConstPlane current, int thx, int thy) {
    const int W = warped.width, H = warped.height;
    if (W < 1 || H < 1) return WarpError();
    const Terms t(a, W);
    const double lx = W - 1, ly = H - 1;
    return SumRows(W, H, [&](int y, unsigned char* inside, WarpError* err) {
        // Rows outside the measured bands add nothing.
        if (!(y < thy || y > H - thy)) return;
        const double ay = a[2] * y, by = a[5] * y;
        for (int x = 0; x < W; x++) {
            const double dX = t.bx[x] + ay, dY = t.by[x] + by;
            // Same outcome as the floor tests of the plain body without taking a floor, because
            // the bounds are whole numbers: with W = 10, 8.99 is inside and 9.0 is not. NaN fails
            // the comparisons.
            inside[x] = dX >= 0 && dX < lx && dY >= 0 && dY < ly;
        }
        RowError(warped.Row(y), current.Row(y), inside, W, y, H, thx, thy, err);
    });
}

void WarpChromaScalar(ConstPlane src, const double* b, Plane dst) {
    const int W = src.width, H = src.height;
    if (W < 1 || H < 1) return;
    const Terms t(b, W);
    ChromaRows(W, H, [&](int v) { ChromaRowScalar(src, b, t, v, 0, dst.Row(v)); });
}

}  // namespace warp

void InitWarpPlain(WarpTable* t) {
    t->warpAffine = plain::WarpAffine;
    t->warpedError = plain::WarpedError;
    t->warpChroma = plain::WarpChroma;
}

void InitWarpScalar(WarpTable* t) {
    t->warpAffine = warp::WarpAffineScalar;
    t->warpedError = warp::WarpedErrorScalar;
    t->warpChroma = warp::WarpChromaScalar;
}

namespace fast {

// Uses the fast table whatever the mode is, so fast and plain results can be compared in one run.
WarpError WarpAffine(ConstPlane src, const double* a, Plane dst, const ConstPlane* current, int thx,
                     int thy) {
    return FastTable().warp.warpAffine(src, a, dst, current, thx, thy);
}

WarpError WarpedError(const double* a, ConstPlane warped, ConstPlane current, int thx, int thy) {
    return FastTable().warp.warpedError(a, warped, current, thx, thy);
}

void WarpChroma(ConstPlane src, const double* b, Plane dst) {
    FastTable().warp.warpChroma(src, b, dst);
}

}  // namespace fast

void WarpChroma(ConstPlane src, const double* b, Plane dst) {
    ActiveTable().warp.warpChroma(src, b, dst);
}

WarpError WarpAffineError(ConstPlane src, const double* a, Plane dst, ConstPlane current, int thx, int thy) {
    // The address of the by-value parameter is valid only during this call, so a kernel must not
    // keep it.
    return ActiveTable().warp.warpAffine(src, a, dst, &current, thx, thy);
}

void WarpAffine(ConstPlane src, const double* a, Plane dst) {
    // The null current plane turns the error measurement off, so the zero thresholds have no
    // effect and the returned error is dropped.
    ActiveTable().warp.warpAffine(src, a, dst, nullptr, 0, 0);
}

WarpError WarpedError(const double* a, ConstPlane warped, ConstPlane current, int thx, int thy) {
    return ActiveTable().warp.warpedError(a, warped, current, thx, thy);
}

}  // namespace kernels
