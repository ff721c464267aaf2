#include "NormalEquations.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "NormalEquationsWalk.h"
#include "Rounding.h"
#include "Tables.h"

namespace kernels {

using normal::kDim;

namespace {

// The sums of one pixel, as written: (x1, y1) is the floor of (dispX, dispY)
// and p00..p11 the samples at (x1, y1), (x1 + 1, y1), (x1, y1 + 1),
// (x1 + 1, y1 + 1).
void AddPixel(int x, int y, double dispX, double dispY, int x1, int y1, int i00, int i10, int i01, int i11,
              int cur, double* M, double* b) {
    const double dk = dispX - x1;
    const double dl = dispY - y1;
    const double p00 = i00, p10 = i10, p01 = i01, p11 = i11;
    const double bilin =
        p00 * (1 - dk) * (1 - dl) + p10 * dk * (1 - dl) + p01 * (1 - dk) * dl + p11 * dk * dl;
    const double e = bilin - cur;
    const double dIdx = static_cast<double>(i10 - i00) * (1 - dl) + static_cast<double>(i11 - i01) * dl;
    const double dIdy = static_cast<double>(i01 - i00) * (1 - dk) + static_cast<double>(i11 - i10) * dk;
    const double dedp[kDim] = {dIdx, x * dIdx, y * dIdx, dIdy, x * dIdy, y * dIdy};
    for (int i = 0; i < kDim; i++) {
        b[i] += dedp[i] * e;
        for (int j = 0; j <= i; j++) M[kDim * i + j] += dedp[j] * dedp[i];
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Plain

namespace plain {

void MaskedNormalEquations(ConstPlane current, ConstPlane previous, ConstPlane mask, const double* a,
                           double* M, double* b) {
    const int W = previous.width, H = previous.height;
    for (int x = 0; x < W; x++) {
        for (int y = 0; y < H; y++) {
            const double dispX = (a[0] + a[1] * x) + a[2] * y;
            const double dispY = (a[3] + a[4] * x) + a[5] * y;
            const int x1 = FloorToInt(dispX);
            const int y1 = FloorToInt(dispY);
            if (!(x1 >= 0 && x1 < W - 1 && y1 >= 0 && y1 < H - 1)) continue;
            if (mask.Row(y1)[x1] != 0 || mask.Row(y1)[x1 + 1] != 0 || mask.Row(y1 + 1)[x1] != 0 ||
                mask.Row(y1 + 1)[x1 + 1] != 0)
                continue;
            AddPixel(x, y, dispX, dispY, x1, y1, previous.Row(y1)[x1], previous.Row(y1)[x1 + 1],
                     previous.Row(y1 + 1)[x1], previous.Row(y1 + 1)[x1 + 1], current.Row(y)[x], M, b);
        }
    }
}

void InlierNormalEquations(ConstPlane current, ConstPlane previous, ConstPlane diff, int thresh,
                           const double* a, double* M, double* b) {
    const int W = previous.width, H = previous.height;
    for (int y = 1; y < H - 1; y++) {
        for (int x = 1; x < W - 1; x++) {
            const double dispX = (a[0] + a[1] * x) + a[2] * y;
            const double dispY = (a[3] + a[4] * x) + a[5] * y;
            const int x1 = FloorToInt(dispX);
            const int y1 = FloorToInt(dispY);
            if (!(x1 >= 0 && x1 < W - 1 && y1 >= 0 && y1 < H - 1)) continue;
            if (diff.Row(y)[x] > thresh) continue;
            int inliers = 0;
            for (int j = -1; j <= 1; j++)
                for (int i = -1; i <= 1; i++)
                    if (diff.Row(y + j)[x + i] <= thresh) inliers++;
            if (inliers <= 6) continue;
            AddPixel(x, y, dispX, dispY, x1, y1, previous.Row(y1)[x1], previous.Row(y1)[x1 + 1],
                     previous.Row(y1 + 1)[x1], previous.Row(y1 + 1)[x1 + 1], current.Row(y)[x], M, b);
        }
    }
}

}  // namespace plain

namespace {

#if defined(__SSE2__)
// out row c, bytes 0..7 = column c of the 8 x 8 block at in.
void Transpose8x8(const unsigned char* in, std::ptrdiff_t is, unsigned char* out, std::ptrdiff_t os) {
    __m128i r[8];
    for (int i = 0; i < 8; i++) r[i] = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + is * i));
    const __m128i b0 = _mm_unpacklo_epi8(r[0], r[1]), b1 = _mm_unpacklo_epi8(r[2], r[3]);
    const __m128i b2 = _mm_unpacklo_epi8(r[4], r[5]), b3 = _mm_unpacklo_epi8(r[6], r[7]);
    const __m128i c0 = _mm_unpacklo_epi16(b0, b1), c1 = _mm_unpackhi_epi16(b0, b1);
    const __m128i c2 = _mm_unpacklo_epi16(b2, b3), c3 = _mm_unpackhi_epi16(b2, b3);
    const __m128i d[4] = {_mm_unpacklo_epi32(c0, c2), _mm_unpackhi_epi32(c0, c2), _mm_unpacklo_epi32(c1, c3),
                          _mm_unpackhi_epi32(c1, c3)};
    for (int k = 0; k < 4; k++) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + os * (2 * k)), d[k]);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + os * (2 * k + 1)), _mm_srli_si128(d[k], 8));
    }
}
#endif

#if defined(__SSE2__)
// out row c, bytes 0..15 = column c of the 16 x 16 block at in.
void Transpose16x16(const unsigned char* in, std::ptrdiff_t is, unsigned char* out, std::ptrdiff_t os) {
    __m128i r[16], b[16], c[16];
    for (int i = 0; i < 16; i++) r[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + is * i));
    // b[k]: rows 2k, 2k + 1 interleaved, columns 0..7; b[k + 8]: columns 8..15.
    for (int k = 0; k < 8; k++) {
        b[k] = _mm_unpacklo_epi8(r[2 * k], r[2 * k + 1]);
        b[k + 8] = _mm_unpackhi_epi8(r[2 * k], r[2 * k + 1]);
    }
    // c[4 g + k]: rows 4k .. 4k + 3 of columns 4g .. 4g + 3.
    for (int h = 0; h < 2; h++)
        for (int k = 0; k < 4; k++) {
            c[8 * h + k] = _mm_unpacklo_epi16(b[8 * h + 2 * k], b[8 * h + 2 * k + 1]);
            c[8 * h + 4 + k] = _mm_unpackhi_epi16(b[8 * h + 2 * k], b[8 * h + 2 * k + 1]);
        }
    for (int g = 0; g < 4; g++) {
        const __m128i* q = c + 4 * g;
        const __m128i d0 = _mm_unpacklo_epi32(q[0], q[1]), d1 = _mm_unpackhi_epi32(q[0], q[1]);
        const __m128i d2 = _mm_unpacklo_epi32(q[2], q[3]), d3 = _mm_unpackhi_epi32(q[2], q[3]);
        unsigned char* o = out + os * (4 * g);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_unpacklo_epi64(d0, d2));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o + os), _mm_unpackhi_epi64(d0, d2));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 2 * os), _mm_unpacklo_epi64(d1, d3));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 3 * os), _mm_unpackhi_epi64(d1, d3));
    }
}
#endif

// Columns [x0, x1) of in into rows [x0, x1) of out.
void TransposeColumns(ConstPlane in, Plane out, int x0, int x1) {
    const int H = in.height;
    int x = x0;
#if defined(__SSE2__)
    for (; x + 16 <= x1; x += 16) {
        int y = 0;
        for (; y + 16 <= H; y += 16) Transpose16x16(in.Row(y) + x, in.stride, out.Row(x) + y, out.stride);
        for (; y < H; y++)
            for (int k = 0; k < 16; k++) out.Row(x + k)[y] = in.Row(y)[x + k];
    }
    for (; x + 8 <= x1; x += 8) {
        int y = 0;
        for (; y + 8 <= H; y += 8) Transpose8x8(in.Row(y) + x, in.stride, out.Row(x) + y, out.stride);
        for (; y < H; y++)
            for (int k = 0; k < 8; k++) out.Row(x + k)[y] = in.Row(y)[x + k];
    }
#endif
    for (; x < x1; x++)
        for (int y = 0; y < H; y++) out.Row(x)[y] = in.Row(y)[x];
}

}  // namespace

void Transpose(ConstPlane in, Plane out) {
    // Parts of whole 16-column strips.
    const int strips = (in.width + 15) / 16;
    ParallelFor(strips, in.height > 0 ? 1 + 4096 / in.height : 1,
                [&](int s0, int s1) { TransposeColumns(in, out, 16 * s0, std::min(in.width, 16 * s1)); });
}

// ---------------------------------------------------------------------------
// Fast

// ---------------------------------------------------------------------------
// Fast

namespace normal {

namespace {

// Scalar walk of one line straight into the sums (machines without AVX2).
void LineScalar(const Walk& w, int o, double* M, double* b) {
    const double s1 = w.S1(o), s2 = w.S2(o);
    const double limX = w.W - 1, limY = w.H - 1;
    const unsigned char* cur = w.cur + w.curStride * o;
    const unsigned char* eligible = w.column ? nullptr : w.gate + w.gateStride * o;
    for (int i = w.inner0; i < w.inner1; i++) {
        const double dispX = w.t1[i] + s1, dispY = w.t2[i] + s2;
        if (!(dispX >= 0 && dispX < limX && dispY >= 0 && dispY < limY)) continue;
        const int x1 = static_cast<int>(dispX), y1 = static_cast<int>(dispY);
        const int r = w.column ? x1 : y1, c = w.column ? y1 : x1;
        const std::ptrdiff_t k = w.prevStride * r + c;
        if (w.column ? w.gate[w.gateStride * r + c] != 0 : eligible[i] == 0) continue;
        const unsigned char* p = w.prev + k;
        const int q00 = p[0], q01 = p[1], q10 = p[w.prevStride], q11 = p[w.prevStride + 1];
        const int x = w.column ? o : i, y = w.column ? i : o;
        if (w.column)
            AddPixel(x, y, dispX, dispY, x1, y1, q00, q10, q01, q11, cur[i], M, b);
        else
            AddPixel(x, y, dispX, dispY, x1, y1, q00, q01, q10, q11, cur[i], M, b);
    }
}

// The records of lines [o0, o1) to rec, the count of each line to counts.
void ChunkRecords(const Walk& w, const LineKernels& lines, int o0, int o1, double* rec, int* counts) {
    int n = 0;
    for (int o = o0; o < o1; o++) {
        double* line = rec + kRecordDoubles * static_cast<std::ptrdiff_t>(n);
        const int made = (w.column ? lines.columnRecords : lines.rowRecords)(w, o, line);
        counts[o - o0] = made;
        n += made;
    }
}

// 64-byte aligned scratch of records and their line counts, kept per thread.
struct Ring {
    // Left uninitialised: a slot is read only after it is written, and
    // zeroing megabytes would cost the first pass more than its sums.
    std::unique_ptr<double[]> storage;
    size_t capacity = 0;
    std::vector<int> counts;
    double* Slots(size_t doubles) {
        if (capacity < doubles + 8) {
            storage.reset(new double[doubles + 8]);
            capacity = doubles + 8;
        }
        const std::uintptr_t p = reinterpret_cast<std::uintptr_t>(storage.get());
        return reinterpret_cast<double*>((p + 63) & ~static_cast<std::uintptr_t>(63));
    }
    int* Counts(size_t n) {
        if (counts.size() < n) counts.assign(n, 0);
        return counts.data();
    }
};

Ring& ThreadRing() {
    thread_local Ring ring;
    return ring;
}

Ring& PrivateChunk() {
    thread_local Ring chunk;
    return chunk;
}

// The smallest walk that is spread over threads.
const long long kThreadedWalkPixels = 16384;
// Makers beside the summer: enough to keep it busy.
const int kMostMakers = 4;
int stalledChunkPatience = 4000;

inline void SpinPause() {
#if defined(__x86_64__)
    _mm_pause();
#endif
}

// Several threads: the records of chunks of lines are made by whichever
// thread claims them (claimed in order, written to a ring of slots) and
// summed in chunk order by the calling thread. Every sum sees its products
// in the written pixel order. The summer makes a chunk nobody has claimed
// itself, and a private copy of one held up (its maker was descheduled)
// instead of waiting. One summer: two, each with half the sums, read every
// record twice across cores and measured slower.
void ThreadedWalk(const Walk& w, const LineKernels& simd, double* acc) {
    const int inner = w.inner1 - w.inner0;
    const int linesPerChunk = inner >= 4096 ? 1 : 4096 / inner;
    const int chunks = (w.outerCount + linesPerChunk - 1) / linesPerChunk;
    // The threads that take part now, and no more makers than the summer
    // keeps busy (the rest would only wait for free slots).
    const int roles = std::min(ActiveThreads(), 1 + kMostMakers);
    const int slots = 2 * roles + 2;
    // Whole 64-byte lines a slot; a line has at most inner records.
    const size_t slotDoubles = (static_cast<size_t>(linesPerChunk) * inner * kRecordDoubles + 7) / 8 * 8;
    double* ring = ThreadRing().Slots(slotDoubles * slots);
    int* ringCounts = ThreadRing().Counts(static_cast<size_t>(linesPerChunk) * slots);
    // ready[c]: 1 once chunk c's records and counts are in its slot.
    std::vector<std::atomic<int>> ready(chunks);
    for (std::atomic<int>& r : ready) r.store(0, std::memory_order_relaxed);
    // next: the first unclaimed chunk; consumed: the chunks summed.
    std::atomic<int> next{0}, consumed{0};
    const int lastLine = w.outer0 + w.outerCount;
    auto lines = [&](int c, int* o0, int* o1) {
        *o0 = w.outer0 + c * linesPerChunk;
        *o1 = std::min(lastLine, *o0 + linesPerChunk);
    };
    auto make = [&](int c) {
        int o0, o1;
        lines(c, &o0, &o1);
        const int slot = c % slots;
        ChunkRecords(w, simd, o0, o1, ring + slotDoubles * slot, ringCounts + linesPerChunk * slot);
        ready[c].store(1, std::memory_order_release);
    };
    // A slot is free for chunk c once chunk c - slots is written and summed.
    auto slotFree = [&](int c) {
        const int prior = c - slots;
        if (prior < 0) return true;
        return ready[prior].load(std::memory_order_acquire) != 0 &&
               consumed.load(std::memory_order_acquire) > prior;
    };
    // The records of chunk c for a summer and their line counts: from the
    // ring, or made privately.
    auto records = [&](int c, const int** counts) -> const double* {
        for (int spin = 0;; ++spin) {
            if (ready[c].load(std::memory_order_acquire) != 0) {
                *counts = ringCounts + linesPerChunk * (c % slots);
                return ring + slotDoubles * (c % slots);
            }
            // While waiting, make the next unclaimed chunk (this one, or a
            // later one whose slot is free).
            int claim = next.load(std::memory_order_acquire);
            if (claim < chunks && slotFree(claim) &&
                next.compare_exchange_strong(claim, claim + 1, std::memory_order_acq_rel)) {
                make(claim);
                continue;
            }
            if (spin >= stalledChunkPatience) {
                int o0, o1;
                lines(c, &o0, &o1);
                double* own = PrivateChunk().Slots(slotDoubles);
                int* ownCounts = PrivateChunk().Counts(linesPerChunk);
                ChunkRecords(w, simd, o0, o1, own, ownCounts);
                *counts = ownCounts;
                return own;
            }
            SpinPause();
        }
    };
    // Set when the summer throws: nobody frees slots any more.
    std::atomic<bool> summerGone{false};
    auto produce = [&] {
        for (int spin = 0;; ++spin) {
            int c = next.load(std::memory_order_acquire);
            if (c >= chunks || summerGone.load(std::memory_order_acquire)) return;
            if (!slotFree(c)) {
                // A summer held back by the system: give way to it.
                if (spin < 2000)
                    SpinPause();
                else
                    std::this_thread::yield();
                continue;
            }
            spin = 0;
            if (next.compare_exchange_weak(c, c + 1, std::memory_order_acq_rel)) make(c);
        }
    };
    ParallelRoles(roles, [&](int role) {
        if (role != 0) {
            produce();
            return;
        }
        try {
            for (int c = 0; c < chunks; c++) {
                const int* counts = nullptr;
                const double* rec = records(c, &counts);
                int o0, o1;
                lines(c, &o0, &o1);
                (w.column ? simd.sumColumnRecords : simd.sumRowRecords)(rec, counts, o0, o1, acc);
                consumed.store(c + 1, std::memory_order_release);
            }
        } catch (...) {
            // A private copy's scratch failed to allocate.
            summerGone.store(true, std::memory_order_release);
            throw;
        }
    });
}

// The walk with the line kernels of one instruction set.
void VectorWalk(const Walk& w, const LineKernels& lines, double* M, double* b) {
    const int inner = w.inner1 > w.inner0 ? w.inner1 - w.inner0 : 0;
    if (inner == 0 || w.outerCount <= 0) return;
    alignas(32) double acc[32] = {};
    const long long pixels = static_cast<long long>(inner) * w.outerCount;
    // From about four chunks on the makers repay the records' cost, even on
    // the coarsest levels of a 720x576 frame.
    if (CanSpread() && pixels >= kThreadedWalkPixels) {
        ThreadedWalk(w, lines, acc);
    } else {
        // One line's records at a time, in this thread's ring (a line's
        // records stay in the nearest caches), then their sums: two short
        // loops run faster than one that does both.
        Ring& ring = ThreadRing();
        double* rec = ring.Slots(static_cast<size_t>(inner) * kRecordDoubles);
        for (int o = w.outer0; o < w.outer0 + w.outerCount; o++) {
            const int count = (w.column ? lines.columnRecords : lines.rowRecords)(w, o, rec);
            (w.column ? lines.sumColumnRecords : lines.sumRowRecords)(rec, &count, o, o + 1, acc);
        }
    }
    // Slot lanes back to the sums: lane n of slot (k, h) holds the products
    // of the values v[m] and v[(m + k) mod 7], m = (4 h + lane) mod 7, with
    // v = (g0..g5, e). Lane 7 repeats lane 0; e e is not needed.
    for (int k = 0; k < 4; k++) {
        for (int m = 0; m < 7; m++) {
            const int p = m, q = (m + k) % 7;
            if (p == 6 && q == 6) continue;
            const double sum = acc[4 * (2 * k + m / 4) + m % 4];
            if (p == 6)
                b[q] += sum;
            else if (q == 6)
                b[p] += sum;
            else
                M[kDim * (p > q ? p : q) + (p > q ? q : p)] += sum;
        }
    }
}

}  // namespace

void RunWalk(const Walk& w, const LineKernels* lines, double* M, double* b) {
    if (lines != nullptr && w.prevStride >= 2 && (!w.column || w.gateStride >= 2)) {
        VectorWalk(w, *lines, M, b);
        return;
    }
    for (int o = w.outer0; o < w.outer0 + w.outerCount; o++) LineScalar(w, o, M, b);
}

Walk MaskedWalk(const fast::ColumnViews& level, const double* a) {
    Walk w;
    w.column = true;
    w.W = level.width;
    w.H = level.height;
    w.outerCount = level.width;
    w.inner0 = 0;
    w.inner1 = level.height;
    w.cur = level.current.data;
    w.curStride = level.current.stride;
    w.prev = level.previous.data;
    w.prevStride = level.previous.stride;
    w.gate = level.blocked.data;
    w.gateStride = level.blocked.stride;
    w.a = a;
    w.Prepare();
    return w;
}

bool InlierWalk(ConstPlane current, ConstPlane previous, ConstPlane eligible, const double* a, Walk* w) {
    const int W = previous.width, H = previous.height;
    if (W < 3 || H < 3) return false;
    w->column = false;
    w->W = W;
    w->H = H;
    w->outer0 = 1;
    w->outerCount = H - 2;
    w->inner0 = 1;
    w->inner1 = W - 1;
    w->cur = current.data;
    w->curStride = current.stride;
    w->prev = previous.data;
    w->prevStride = previous.stride;
    w->gate = eligible.data;
    w->gateStride = eligible.stride;
    w->a = a;
    w->Prepare();
    return true;
}

void MaskedFromPlanes(MaskedColumnsFn columns, ConstPlane current, ConstPlane previous, ConstPlane mask,
                      const double* a, double* M, double* b) {
    const int W = previous.width, H = previous.height;
    if (W < 1 || H < 1) return;
    const size_t n = static_cast<size_t>(W) * H;
    std::vector<unsigned char> planes(3 * n);
    Plane c{planes.data(), H, H, W}, p{planes.data() + n, H, H, W}, m{planes.data() + 2 * n, H, H, W};
    Transpose(current, c);
    Transpose(previous, p);
    fast::DilateTransposed(mask, m);
    fast::ColumnViews level;
    level.width = W;
    level.height = H;
    level.current = c;
    level.previous = p;
    level.blocked = m;
    columns(level, a, M, b);
}

void InlierFromDiff(InlierEligibleFn walk, ConstPlane current, ConstPlane previous, ConstPlane diff,
                    int thresh, const double* a, double* M, double* b) {
    std::vector<unsigned char> eligible(static_cast<size_t>(diff.width) * diff.height);
    Plane e{eligible.data(), diff.width, diff.width, diff.height};
    fast::EligibleInliers(diff, thresh, e);
    walk(current, previous, ConstPlane(e), a, M, b);
}

namespace {

void MaskedColumnsScalar(const fast::ColumnViews& level, const double* a, double* M, double* b) {
    RunWalk(MaskedWalk(level, a), nullptr, M, b);
}

void InlierEligibleScalar(ConstPlane current, ConstPlane previous, ConstPlane eligible, const double* a,
                          double* M, double* b) {
    Walk w;
    if (InlierWalk(current, previous, eligible, a, &w)) RunWalk(w, nullptr, M, b);
}

void MaskedScalar(ConstPlane current, ConstPlane previous, ConstPlane mask, const double* a, double* M,
                  double* b) {
    MaskedFromPlanes(MaskedColumnsScalar, current, previous, mask, a, M, b);
}

void InlierScalar(ConstPlane current, ConstPlane previous, ConstPlane diff, int thresh, const double* a,
                  double* M, double* b) {
    InlierFromDiff(InlierEligibleScalar, current, previous, diff, thresh, a, M, b);
}

}  // namespace

}  // namespace normal

void InitNormalEquationsPlain(NormalEquationsTable* t) {
    t->masked = plain::MaskedNormalEquations;
    t->inlier = plain::InlierNormalEquations;
}

void InitNormalEquationsScalar(NormalEquationsTable* t) {
    t->masked = normal::MaskedScalar;
    t->inlier = normal::InlierScalar;
    t->maskedColumns = normal::MaskedColumnsScalar;
    t->inlierEligible = normal::InlierEligibleScalar;
}

namespace fast {

void SetWalkPatience(int stalledChunkSpins) {
    normal::stalledChunkPatience = stalledChunkSpins < 0 ? 4000 : stalledChunkSpins;
}

void DilateTransposed(ConstPlane mask, Plane blocked) {
    const int W = mask.width, H = mask.height;
    if (W < 1 || H < 1) return;
    // Dilated in rows first, then transposed. Every byte of the scratch is
    // written, so it is kept from call to call and never cleared.
    thread_local std::unique_ptr<unsigned char[]> scratch;
    thread_local size_t scratchBytes = 0;
    const size_t bytes = static_cast<size_t>(W) * H;
    if (scratchBytes < bytes) {
        scratch.reset(new unsigned char[bytes]);
        scratchBytes = bytes;
    }
    unsigned char* rows = scratch.get();
    ParallelFor(H, 1 + 32768 / W, [&](int y0, int y1) {
        for (int y = y0; y < y1; y++) {
            unsigned char* __restrict out = rows + static_cast<size_t>(W) * y;
            if (y == H - 1) {
                std::memset(out, 1, W);
                continue;
            }
            const unsigned char* __restrict r0 = mask.Row(y);
            const unsigned char* __restrict r1 = mask.Row(y + 1);
            int x = 0;
#if defined(__SSE2__)
            const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi8(1);
            for (; x + 17 <= W; x += 16) {
                const __m128i v =
                    _mm_or_si128(_mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r0 + x)),
                                              _mm_loadu_si128(reinterpret_cast<const __m128i*>(r0 + x + 1))),
                                 _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r1 + x)),
                                              _mm_loadu_si128(reinterpret_cast<const __m128i*>(r1 + x + 1))));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x),
                                 _mm_andnot_si128(_mm_cmpeq_epi8(v, zero), one));
            }
#endif
            for (; x < W - 1; x++) out[x] = (r0[x] | r0[x + 1] | r1[x] | r1[x + 1]) != 0;
            out[W - 1] = 1;
        }
    });
    Transpose(ConstPlane(rows, W, W, H), blocked);
}

void EligibleInliers(ConstPlane diff, int thresh, Plane eligible) {
    const int W = diff.width, H = diff.height;
    ParallelFor(H, W > 0 ? 1 + 32768 / (8 * W) : 1, [&](int y0, int y1) {
        // Kept per thread: every byte that is read is written first.
        thread_local std::vector<unsigned char> below;
        if (below.size() < static_cast<size_t>(W)) below.resize(W);
        for (int y = y0; y < y1; y++) {
            unsigned char* out = eligible.Row(y);
            std::memset(out, 0, W);
            if (y < 1 || y >= H - 1) continue;
            const unsigned char* r[3] = {diff.Row(y - 1), diff.Row(y), diff.Row(y + 1)};
            // Column counts of samples <= thresh over the three rows.
            int x = 0;
#if defined(__SSE2__)
            // Sixteen columns a step; a threshold outside the bytes is all
            // or nothing.
            const bool none = thresh < 0;
            const __m128i limit = _mm_set1_epi8(static_cast<char>(thresh > 255 ? 255 : (none ? 0 : thresh)));
            const __m128i one = _mm_set1_epi8(1), six = _mm_set1_epi8(6);
            auto atMost = [&](const unsigned char* p) {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
                return none ? _mm_setzero_si128() : _mm_cmpeq_epi8(_mm_min_epu8(v, limit), v);
            };
            for (; x + 16 <= W; x += 16) {
                const __m128i count = _mm_add_epi8(
                    _mm_add_epi8(_mm_and_si128(atMost(r[0] + x), one), _mm_and_si128(atMost(r[1] + x), one)),
                    _mm_and_si128(atMost(r[2] + x), one));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(below.data() + x), count);
            }
#endif
            for (; x < W; x++)
                below[x] = static_cast<unsigned char>((r[0][x] <= thresh) + (r[1][x] <= thresh) +
                                                      (r[2][x] <= thresh));
            x = 1;
#if defined(__SSE2__)
            for (; x + 17 <= W; x += 16) {
                const unsigned char* c = below.data() + x;
                const __m128i inliers =
                    _mm_add_epi8(_mm_add_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c - 1)),
                                              _mm_loadu_si128(reinterpret_cast<const __m128i*>(c))),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + 1)));
                const __m128i enters = _mm_and_si128(atMost(r[1] + x), _mm_cmpgt_epi8(inliers, six));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm_and_si128(enters, one));
            }
#endif
            for (; x < W - 1; x++) {
                const int inliers = below[x - 1] + below[x] + below[x + 1];
                out[x] = r[1][x] <= thresh && inliers > 6;
            }
        }
    });
}

void MaskedNormalEquations(const ColumnViews& level, const double* a, double* M, double* b) {
    FastTable().normal.maskedColumns(level, a, M, b);
}

void MaskedNormalEquations(ConstPlane current, ConstPlane previous, ConstPlane mask, const double* a,
                           double* M, double* b) {
    FastTable().normal.masked(current, previous, mask, a, M, b);
}

void InlierNormalEquations(ConstPlane current, ConstPlane previous, ConstPlane eligible, const double* a,
                           double* M, double* b) {
    FastTable().normal.inlierEligible(current, previous, eligible, a, M, b);
}

void InlierNormalEquations(ConstPlane current, ConstPlane previous, ConstPlane diff, int thresh,
                           const double* a, double* M, double* b) {
    FastTable().normal.inlier(current, previous, diff, thresh, a, M, b);
}

}  // namespace fast

void MaskedNormalEquations(ConstPlane current, ConstPlane previous, ConstPlane mask, const double* a,
                           double* M, double* b) {
    ActiveTable().normal.masked(current, previous, mask, a, M, b);
}

void InlierNormalEquations(ConstPlane current, ConstPlane previous, ConstPlane diff, int thresh,
                           const double* a, double* M, double* b) {
    ActiveTable().normal.inlier(current, previous, diff, thresh, a, M, b);
}

}  // namespace kernels
