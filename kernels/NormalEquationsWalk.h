// What the normal equations' bodies of every instruction set share: the
// walk over the pixels in summing order, and the vector line kernels that
// each instruction set hands to the one threaded walk.
#ifndef GMC_KERNELS_NORMALEQUATIONSWALK_H
#define GMC_KERNELS_NORMALEQUATIONSWALK_H

#include <vector>

#include "NormalEquations.h"

namespace kernels {
namespace normal {

const int kDim = 6;

// One walk over the pixels in their summing order: outer lines o, inner
// positions i in [inner0, inner1). In a column walk (mask variant, on
// transposed planes) o is x and i is y; in a row walk o is y and i is x. The
// sample plane is indexed [r][c] with r = x1, c = y1 in a column walk and
// r = y1, c = x1 in a row walk.
struct Walk {
    bool column = false;
    int W = 0, H = 0;
    int outerCount = 0, outer0 = 0, inner0 = 0, inner1 = 0;
    const unsigned char* cur = nullptr;  // line o at cur + o * curStride
    std::ptrdiff_t curStride = 0;
    const unsigned char* prev = nullptr;  // [r][c] at prev + r * prevStride + c
    std::ptrdiff_t prevStride = 0;
    // Column walk: blocked[r][c] (at gate + r * gateStride + c) must be 0. Row walk:
    // eligible line o at gate + o * gateStride must be non-zero.
    const unsigned char* gate = nullptr;
    std::ptrdiff_t gateStride = 0;
    const double* a = nullptr;
    // dispX = t1[i] + s1(o), dispY = t2[i] + s2(o); the same two operands as
    // (a0 + a1 x) + a2 y and (a3 + a4 x) + a5 y.
    std::vector<double> t1, t2, index;

    void Prepare() {
        const int n = inner1 + 8;  // whole vectors of eight
        t1.assign(n, 0.0);
        t2.assign(n, 0.0);
        index.assign(n, 0.0);
        for (int i = 0; i < n; i++) {
            index[i] = i;
            if (column) {
                t1[i] = a[2] * i;
                t2[i] = a[5] * i;
            } else {
                t1[i] = a[0] + a[1] * i;
                t2[i] = a[3] + a[4] * i;
            }
        }
    }
    double S1(int o) const { return column ? a[0] + a[1] * o : a[2] * o; }
    double S2(int o) const { return column ? a[3] + a[4] * o : a[5] * o; }
};

// Doubles of one pixel's record (dIdx, dIdy, e, inner index) in the
// threaded walk.
const int kRecordDoubles = 4;

// The vector kernels of one instruction set. A record maker writes the
// records of line o of a column walk (columns) or a row walk (rows) to rec,
// in pixel order, and returns their number. A record summer adds the
// products of the records of lines [o0, o1) (counts[k] for line o0 + k) to
// the 32 lane sums acc[0..31], record after record. Makers read four bytes
// from a floor: they need strides of 2 or more.
struct LineKernels {
    int (*columnRecords)(const Walk& w, int o, double* rec);
    int (*rowRecords)(const Walk& w, int o, double* rec);
    void (*sumColumnRecords)(const double* rec, const int* counts, int o0, int o1, double* acc);
    void (*sumRowRecords)(const double* rec, const int* counts, int o0, int o1, double* acc);
};

// Adds the sums of w to M and b: with the line kernels when given and the
// strides allow them, otherwise pixel by pixel.
void RunWalk(const Walk& w, const LineKernels* lines, double* M, double* b);
// The walks of the two variants over prepared planes.
Walk MaskedWalk(const fast::ColumnViews& level, const double* a);
// false when the planes have no inner pixel (nothing to walk).
bool InlierWalk(ConstPlane current, ConstPlane previous, ConstPlane eligible, const double* a, Walk* w);

// The whole kernels on plain planes, from a walk over prepared ones.
using MaskedColumnsFn = void (*)(const fast::ColumnViews&, const double*, double*, double*);
using InlierEligibleFn = void (*)(ConstPlane, ConstPlane, ConstPlane, const double*, double*, double*);
void MaskedFromPlanes(MaskedColumnsFn columns, ConstPlane current, ConstPlane previous, ConstPlane mask,
                      const double* a, double* M, double* b);
void InlierFromDiff(InlierEligibleFn walk, ConstPlane current, ConstPlane previous, ConstPlane diff,
                    int thresh, const double* a, double* M, double* b);

}  // namespace normal
}  // namespace kernels

#endif
