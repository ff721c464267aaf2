// Per-plane kernels of the pyramid and of the motion mask, the shift
// searches and the outlier rank. All of them are exact (bytes, or integer
// sums), so the fast versions may split and reorder their work freely.
#ifndef GMC_KERNELS_PLANEKERNELS_H
#define GMC_KERNELS_PLANEKERNELS_H

#include "Kernels.h"

namespace kernels {

// Per region of the 3 x 3 partition of the thresholder (region index from
// ThresholdRegion): a histogram, the sample sum and the count.
struct RegionStats {
    int histogram[9][256];
    long long sum[9];
    int count[9];
};
// Region k of (x, y), with r1 = h / 3, r2 = 2 (h / 3), c1 = w / 3, c2 = 2 (w / 3).
int ThresholdRegion(int x, int y, int r1, int r2, int c1, int c2);

// The kernels, declared from one list three times: in kernels (choosing by
// mode), in kernels::plain and in kernels::fast.
// GaussReduce: (1, 2, 1) / 4 along rows keeping every second column, then
//   along columns keeping every second row, each step truncating to a byte;
//   the left and top neighbours of the first sample are the sample itself.
//   out is (in.width / 2) x (in.height / 2).
// AbsDiff: out = |a - b| per sample.
// AbsDiffAverage: at every centre of a window x window square inside the
//   plane (the square spans centre - window / 2 ..
//   centre + window - window / 2 - 1): the mean of |a - b| over the square,
//   truncated; other samples of out stay.
// MaxFilter: at every centre: m = max of in over the square, out = byte of
//   (m > clip ? clip * gain : m * gain); other samples of out stay.
// Binarise: out = in <= threshold ? black : white.
// BlockSums: sums[j * wx + i] = sum of the block x block square at (block i,
//   block j).
// FillBlocks: each block x block square at (i, j) set to
//   marked[j * wx + i] ? on : off.
// KthSmallest: the value at rank k (0 = smallest) of all samples in
//   ascending order.
// RegionHistograms: the RegionStats of in.
// ShiftSad: sum of |previous(x + dx, y + dy) - current(x, y)| over positions
//   with the shifted position inside (and, for MaskedShiftSad, mask 0 there).
// MaskedAffineSad: the same at (CoRound((a0 + x h1) + y h2),
//   CoRound((a3 + x h4) + y h5)).
#define GMC_PLANE_KERNELS                                                                                \
    void GaussReduce(ConstPlane in, Plane out);                                                          \
    void AbsDiff(ConstPlane a, ConstPlane b, Plane out);                                                 \
    void AbsDiffAverage(ConstPlane a, ConstPlane b, Plane out, int window);                              \
    void MaxFilter(ConstPlane in, Plane out, int window, unsigned clip, unsigned gain);                  \
    void Binarise(ConstPlane in, Plane out, unsigned char threshold, unsigned char black,                \
                  unsigned char white);                                                                  \
    void BlockSums(ConstPlane in, int block, int wx, int wy, int* sums);                                 \
    void FillBlocks(Plane out, int block, int wx, int wy, const unsigned char* marked, unsigned char on, \
                    unsigned char off);                                                                  \
    int KthSmallest(ConstPlane in, long long k);                                                         \
    void RegionHistograms(ConstPlane in, RegionStats* stats);                                            \
    long long ShiftSad(ConstPlane current, ConstPlane previous, int dx, int dy);                         \
    long long MaskedShiftSad(ConstPlane current, ConstPlane previous, ConstPlane mask, long long dx,     \
                             long long dy);                                                              \
    long long MaskedAffineSad(ConstPlane current, ConstPlane previous, ConstPlane mask, double a0,       \
                              double a3, const double* h);

GMC_PLANE_KERNELS

namespace plain {
GMC_PLANE_KERNELS
}  // namespace plain

namespace fast {
GMC_PLANE_KERNELS
}  // namespace fast

#undef GMC_PLANE_KERNELS

}  // namespace kernels

#endif
