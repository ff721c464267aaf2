// The kernels chosen once: a table of function pointers per kernel family,
// filled level by level, each level overwriting only the slots it has:
// first the plain twins, then the fast bodies of baseline x86-64 (or any
// machine), then the AVX2 bodies, then the AVX-512 ones. The top-level
// kernels call the active table (plain when the mode is plain); kernels::fast
// calls the fast table (the widest level the machine has and the limit
// allows). SetMode and SetIsaLimit refill both; neither runs beside a kernel.
#ifndef GMC_KERNELS_TABLES_H
#define GMC_KERNELS_TABLES_H

#include "NormalEquations.h"
#include "PlaneKernels.h"
#include "Warp.h"

namespace kernels {

enum class Level { Plain, Scalar, Avx2, Avx512 };

struct WarpTable {
    WarpError (*warpAffine)(ConstPlane src, const double* a, Plane dst, const ConstPlane* current, int thx,
                            int thy) = nullptr;
    WarpError (*warpedError)(const double* a, ConstPlane warped, ConstPlane current, int thx,
                             int thy) = nullptr;
    void (*warpChroma)(ConstPlane src, const double* b, Plane dst) = nullptr;
};

struct PlaneTable {
    void (*gaussReduce)(ConstPlane in, Plane out) = nullptr;
    void (*absDiff)(ConstPlane a, ConstPlane b, Plane out) = nullptr;
    void (*absDiffAverage)(ConstPlane a, ConstPlane b, Plane out, int window) = nullptr;
    void (*maxFilter)(ConstPlane in, Plane out, int window, unsigned clip, unsigned gain) = nullptr;
    void (*binarise)(ConstPlane in, Plane out, unsigned char threshold, unsigned char black,
                     unsigned char white) = nullptr;
    void (*blockSums)(ConstPlane in, int block, int wx, int wy, int* sums) = nullptr;
    void (*fillBlocks)(Plane out, int block, int wx, int wy, const unsigned char* marked, unsigned char on,
                       unsigned char off) = nullptr;
    int (*kthSmallest)(ConstPlane in, long long k) = nullptr;
    void (*regionHistograms)(ConstPlane in, RegionStats* stats) = nullptr;
    long long (*shiftSad)(ConstPlane current, ConstPlane previous, int dx, int dy) = nullptr;
    long long (*maskedShiftSad)(ConstPlane current, ConstPlane previous, ConstPlane mask, long long dx,
                                long long dy) = nullptr;
    long long (*maskedAffineSad)(ConstPlane current, ConstPlane previous, ConstPlane mask, double a0,
                                 double a3, const double* h) = nullptr;
};

// masked and inlier have plain twins; maskedColumns and inlierEligible, the
// walks over prepared planes, exist from the scalar level on (null below).
struct NormalEquationsTable {
    void (*masked)(ConstPlane current, ConstPlane previous, ConstPlane mask, const double* a, double* M,
                   double* b) = nullptr;
    void (*inlier)(ConstPlane current, ConstPlane previous, ConstPlane diff, int thresh, const double* a,
                   double* M, double* b) = nullptr;
    void (*maskedColumns)(const fast::ColumnViews& level, const double* a, double* M, double* b) = nullptr;
    void (*inlierEligible)(ConstPlane current, ConstPlane previous, ConstPlane eligible, const double* a,
                           double* M, double* b) = nullptr;
};

struct KernelTable {
    WarpTable warp;
    PlaneTable plane;
    NormalEquationsTable normal;
};

// The table of every level up to level; levels the machine lacks are left
// out, so the result may stop below level.
KernelTable TableAt(Level level);
// The level of the fast kernels now: the machine's widest within the limit.
Level FastLevel();
const KernelTable& ActiveTable();
const KernelTable& FastTable();

// Each overwrites the slots its level has.
void InitWarpPlain(WarpTable* t);
void InitPlanePlain(PlaneTable* t);
void InitNormalEquationsPlain(NormalEquationsTable* t);
void InitWarpScalar(WarpTable* t);
void InitPlaneScalar(PlaneTable* t);
void InitNormalEquationsScalar(NormalEquationsTable* t);
#if defined(__x86_64__)
void InitWarpAvx2(WarpTable* t);
void InitNormalEquationsAvx2(NormalEquationsTable* t);
void InitWarpAvx512(WarpTable* t);
void InitPlaneAvx512(PlaneTable* t);
void InitNormalEquationsAvx512(NormalEquationsTable* t);
#endif

}  // namespace kernels

#endif
