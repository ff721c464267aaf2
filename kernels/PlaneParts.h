// What the plane kernels' bodies of every instruction set share: the
// size of the parts they are split into, the integer totals of the parts,
// and the scalar bodies the vector ones fall back on.
#ifndef GMC_KERNELS_PLANEPARTS_H
#define GMC_KERNELS_PLANEPARTS_H

#include <algorithm>
#include <mutex>

#include "PlaneKernels.h"

namespace kernels {
namespace plane {

// Samples per part: handing a part to another thread costs microseconds,
// so kernels that stream bytes at a fraction of a nanosecond a sample take
// large parts, and small planes (coarse levels) stay on the calling thread.
const int kSamplesPerPart = 1 << 15;
const int kStreamingSamplesPerPart = 1 << 17;

// Rows of the given width per part so that a part holds at least samples.
inline int RowsPerPart(int width, int samples = kSamplesPerPart) {
    return width > 0 ? std::max(1, samples / width) : 1;
}

// Integer totals of the parts, in any order.
struct SharedSum {
    std::mutex mutex;
    long long total = 0;
    void Add(long long v) {
        std::lock_guard<std::mutex> lock(mutex);
        total += v;
    }
};

// The written quotient static_cast<int>(double(s) / (window * window)) of
// every window sum s < 2^16 as (s * magic) >> (16 + shift), when some
// 16-bit magic gives all of them; found once per window, checked sum by sum.
struct QuotientMultiplier {
    bool exact = false;
    unsigned short magic = 0;
    int shift = 0;
};
QuotientMultiplier MultiplierFor(int window);

void AbsDiffAverageScalar(ConstPlane a, ConstPlane b, Plane out, int window);
void BlockSumsScalar(ConstPlane in, int block, int wx, int wy, int* sums);
long long MaskedAffineSadScalar(ConstPlane current, ConstPlane previous, ConstPlane mask, double a0,
                                double a3, const double* h);

}  // namespace plane
}  // namespace kernels

#endif
