// What the warp's bodies of every instruction set share: the per-column
// terms of the positions, the scalar row (the vector rows' tail), the row
// error and the walk over rows in parts across the threads.
#ifndef GMC_KERNELS_WARPROWS_H
#define GMC_KERNELS_WARPROWS_H

#include <climits>
#include <mutex>
#include <vector>

#include "Warp.h"

namespace kernels {
namespace warp {

// (a0 + a1 x) and (a3 + a4 x) of every column (and four more): with a2 y
// and a5 y per row, every position is still (a0 + a1 x) + a2 y, the plain
// twin's double. A position is inside exactly when 0 <= disp < side - 1
// (NaN fails), and there the floor is the truncation.
struct Terms {
    std::vector<double> bx, by;
    Terms(const double* a, int w) : bx(w + 4), by(w + 4) {
        for (int x = 0; x < w + 4; x++) {
            bx[x] = a[0] + a[1] * x;
            by[x] = a[3] + a[4] * x;
        }
    }
};

// Columns from x0 to the end of one row of the warp; inside[x] tells whether
// x was sampled. The vector row code hands its tail to it.
inline void WarpRowScalar(ConstPlane src, const double* a, const Terms& t, int y, int x0, unsigned char* out,
                          unsigned char* inside) {
    const int W = src.width, H = src.height;
    const double ay = a[2] * y, by = a[5] * y;
    const double limX = W - 1, limY = H - 1;
    for (int x = x0; x < W; x++) {
        const double dispX = t.bx[x] + ay;
        const double dispY = t.by[x] + by;
        if (dispX >= 0 && dispX < limX && dispY >= 0 && dispY < limY) {
            const int x1 = static_cast<int>(dispX), y1 = static_cast<int>(dispY);
            const double fx = x1, fy = y1;
            const double xf1 = (fx + 1) - dispX;
            const double xf2 = dispX - fx;
            const double yf1 = (fy + 1) - dispY;
            const double yf2 = dispY - fy;
            const unsigned char* r0 = src.Row(y1) + x1;
            const unsigned char* r1 = r0 + src.stride;
            const double s1 = static_cast<double>(r0[0]) * xf1 + static_cast<double>(r0[1]) * xf2;
            const double s2 = static_cast<double>(r1[0]) * xf1 + static_cast<double>(r1[1]) * xf2;
            int s = static_cast<int>(yf1 * s1 + yf2 * s2);
            out[x] = static_cast<unsigned char>(s > 255 ? 255 : s);
            inside[x] = 1;
        } else {
            out[x] = 0;
            inside[x] = 0;
        }
    }
}

// Columns from u0 to the end of row v of the chroma warp (the plain twin's
// doubles: 0 <= p < side - 1 exactly when the floor is inside, NaN fails,
// and the floor there is the truncation). The vector rows' tail.
inline void ChromaRowScalar(ConstPlane src, const double* b, const Terms& t, int v, int u0,
                            unsigned char* out) {
    const int W = src.width, H = src.height;
    const double ay = b[2] * v, by = b[5] * v;
    const double lx = W - 1, ly = H - 1;
    for (int u = u0; u < W; ++u) {
        const double px = t.bx[u] + ay, py = t.by[u] + by;
        unsigned char value = 128;
        if (px >= 0 && px < lx && py >= 0 && py < ly) {
            const int x1 = static_cast<int>(px), y1 = static_cast<int>(py);
            const double dk = px - x1, dl = py - y1;
            const unsigned char* s0 = src.Row(y1) + x1;
            const unsigned char* s1 = s0 + src.stride;
            const double sample =
                s0[0] * (1 - dk) * (1 - dl) + s0[1] * dk * (1 - dl) + s1[0] * (1 - dk) * dl + s1[1] * dk * dl;
            const int rounded = static_cast<int>(sample + 0.5);
            value = static_cast<unsigned char>(rounded > 255 ? 255 : rounded);
        }
        out[u] = value;
    }
}

// row(v) for every row of an H-row plane of width W, in parts across the threads.
template <typename Row>
void ChromaRows(int W, int H, const Row& row) {
    ParallelFor(H, W > 0 ? 1 + 16384 / W : 1, [&](int v0, int v1) {
        for (int v = v0; v < v1; ++v) row(v);
    });
}

// The vector rows address the source by 32-bit offsets and read past the
// floor by up to two bytes (stride >= 2).
inline bool GatherableSource(ConstPlane src) {
    return src.stride >= 2 && static_cast<long long>(src.height) * src.stride < INT_MAX;
}

// |out - cur| over the measured inside pixels of one row.
inline void RowError(const unsigned char* out, const unsigned char* cur, const unsigned char* inside, int w,
                     int y, int h, int thx, int thy, WarpError* err) {
    if (!(y < thy || y > h - thy)) return;
    long long sum = 0, count = 0;
    for (int x = 0; x < w; x++) {
        const int take = inside[x] & static_cast<int>(x < thx || x > w - thx);
        const int d = out[x] - cur[x];
        sum += take * (d < 0 ? -d : d);
        count += take;
    }
    err->absSum += sum;
    err->count += count;
}

// Integer totals: the order in which the parts arrive does not matter.
struct SharedError {
    std::mutex mutex;
    WarpError total;
    void Add(const WarpError& e) {
        std::lock_guard<std::mutex> lock(mutex);
        total.absSum += e.absSum;
        total.count += e.count;
    }
};

// row(y, inside, &err) for every row of a W x H plane, in parts across the
// threads, each part with its own inside flags; the parts' errors summed.
template <typename Row>
WarpError SumRows(int W, int H, const Row& row) {
    SharedError shared;
    // At least 16k samples a part: smaller ones cost more to hand out than they save.
    ParallelFor(H, W > 0 ? 1 + 16384 / W : 1, [&](int y0, int y1) {
        WarpError err;
        std::vector<unsigned char> inside(W);
        for (int y = y0; y < y1; y++) row(y, inside.data(), &err);
        shared.Add(err);
    });
    return shared.total;
}

// The fast scalar bodies, which the vector ones fall back on.
WarpError WarpAffineScalar(ConstPlane src, const double* a, Plane dst, const ConstPlane* current, int thx,
                           int thy);
WarpError WarpedErrorScalar(const double* a, ConstPlane warped, ConstPlane current, int thx, int thy);
void WarpChromaScalar(ConstPlane src, const double* b, Plane dst);

}  // namespace warp
}  // namespace kernels

#endif
