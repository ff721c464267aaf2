#include "Warp.h"

#include <immintrin.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "Rounding.h"

namespace kernels {

namespace {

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
            const double dispX = (a[0] + a[1] * x) + a[2] * y;
            const double dispY = (a[3] + a[4] * x) + a[5] * y;
            const int x1 = FloorToInt(dispX);
            const int y1 = FloorToInt(dispY);
            unsigned char out = 0;
            if (x1 >= 0 && x1 < W - 1 && y1 >= 0 && y1 < H - 1) {
                const double xf1 = static_cast<double>(x1 + 1) - dispX;
                const double xf2 = dispX - x1;
                const double yf1 = static_cast<double>(y1 + 1) - dispY;
                const double yf2 = dispY - y1;
                const double s1 = static_cast<double>(src.Row(y1)[x1]) * xf1 +
                                  static_cast<double>(src.Row(y1)[x1 + 1]) * xf2;
                const double s2 = static_cast<double>(src.Row(y1 + 1)[x1]) * xf1 +
                                  static_cast<double>(src.Row(y1 + 1)[x1 + 1]) * xf2;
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

}  // namespace plain

// ---------------------------------------------------------------------------
// Fast: the same doubles. (a0 + a1 x) is a per-column table and a2 y a
// per-row constant, so every position is still (a0 + a1 x) + a2 y. A
// position is inside exactly when 0 <= disp < side - 1 (NaN fails), and
// there the floor is the truncation.

namespace fast {

namespace {

struct Tables {
    std::vector<double> bx, by;
    Tables(const double* a, int w) : bx(w + 4), by(w + 4) {
        for (int x = 0; x < w + 4; x++) {
            bx[x] = a[0] + a[1] * x;
            by[x] = a[3] + a[4] * x;
        }
    }
};

// Columns from x0 to the end of one row of the warp; inside[x] tells whether
// x was sampled. The vector row code hands its tail to it.
inline void WarpRowScalar(ConstPlane src, const double* a, const Tables& t, int y, int x0, unsigned char* out,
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

#if defined(__x86_64__)
// Four int lanes from the four double lanes of a compare mask.
__attribute__((target("avx2"))) inline __m128i LaneMask(__m256d m) {
    const __m256i m64 = _mm256_castpd_si256(m);
    // The low half of each 64-bit lane, packed.
    return _mm256_castsi256_si128(
        _mm256_permutevar8x32_epi32(m64, _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6)));
}

// Four samples at a time: the two samples of the upper row come from one
// four-byte gather at the floor, the two of the lower row from one at
// floor + stride - 2, so that no gather reaches past the plane (stride >= 2;
// outside lanes gather nothing).
__attribute__((target("avx2"))) void WarpRowAvx2(ConstPlane src, const double* a, const Tables& t, int y,
                                                 unsigned char* out, unsigned char* inside) {
    const int W = src.width, H = src.height;
    const __m256d ay = _mm256_set1_pd(a[2] * y), by = _mm256_set1_pd(a[5] * y);
    const __m256d zero = _mm256_setzero_pd(), one = _mm256_set1_pd(1.0);
    const __m256d limX = _mm256_set1_pd(W - 1), limY = _mm256_set1_pd(H - 1);
    const __m128i stride = _mm_set1_epi32(static_cast<int>(src.stride));
    const __m128i byteMask = _mm_set1_epi32(0xFF), top = _mm_set1_epi32(255);
    const int* upper = reinterpret_cast<const int*>(src.data);
    const int* lower = reinterpret_cast<const int*>(src.data + src.stride - 2);
    int x = 0;
    for (; x + 4 <= W; x += 4) {
        const __m256d dispX = _mm256_add_pd(_mm256_loadu_pd(&t.bx[x]), ay);
        const __m256d dispY = _mm256_add_pd(_mm256_loadu_pd(&t.by[x]), by);
        const __m256d in = _mm256_and_pd(
            _mm256_and_pd(_mm256_cmp_pd(dispX, zero, _CMP_GE_OQ), _mm256_cmp_pd(dispX, limX, _CMP_LT_OQ)),
            _mm256_and_pd(_mm256_cmp_pd(dispY, zero, _CMP_GE_OQ), _mm256_cmp_pd(dispY, limY, _CMP_LT_OQ)));
        const int inMask = _mm256_movemask_pd(in);
        if (inMask == 0) {
            std::memset(out + x, 0, 4);
            std::memset(inside + x, 0, 4);
            continue;
        }
        const __m128i lanes = LaneMask(in);
        const __m128i x1 = _mm256_cvttpd_epi32(_mm256_and_pd(dispX, in));
        const __m128i y1 = _mm256_cvttpd_epi32(_mm256_and_pd(dispY, in));
        const __m128i idx = _mm_add_epi32(_mm_mullo_epi32(y1, stride), x1);
        const __m128i up = _mm_mask_i32gather_epi32(_mm_setzero_si128(), upper, idx, lanes, 1);
        const __m128i lo = _mm_mask_i32gather_epi32(_mm_setzero_si128(), lower, idx, lanes, 1);
        const __m128i p00 = _mm_and_si128(up, byteMask), p10 = _mm_and_si128(_mm_srli_epi32(up, 8), byteMask);
        const __m128i p01 = _mm_and_si128(_mm_srli_epi32(lo, 16), byteMask), p11 = _mm_srli_epi32(lo, 24);
        const __m256d fx = _mm256_cvtepi32_pd(x1), fy = _mm256_cvtepi32_pd(y1);
        const __m256d xf1 = _mm256_sub_pd(_mm256_add_pd(fx, one), dispX);
        const __m256d xf2 = _mm256_sub_pd(dispX, fx);
        const __m256d yf1 = _mm256_sub_pd(_mm256_add_pd(fy, one), dispY);
        const __m256d yf2 = _mm256_sub_pd(dispY, fy);
        const __m256d s1 = _mm256_add_pd(_mm256_mul_pd(_mm256_cvtepi32_pd(p00), xf1),
                                         _mm256_mul_pd(_mm256_cvtepi32_pd(p10), xf2));
        const __m256d s2 = _mm256_add_pd(_mm256_mul_pd(_mm256_cvtepi32_pd(p01), xf1),
                                         _mm256_mul_pd(_mm256_cvtepi32_pd(p11), xf2));
        const __m256d v = _mm256_add_pd(_mm256_mul_pd(yf1, s1), _mm256_mul_pd(yf2, s2));
        // Inside lanes lie in [0, 255 + rounding]; outside lanes become 0.
        __m128i s = _mm256_cvttpd_epi32(_mm256_and_pd(v, in));
        s = _mm_min_epi32(s, top);
        const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(s, s), s);
        const int word = _mm_cvtsi128_si32(bytes);
        std::memcpy(out + x, &word, 4);
        const __m128i flags = _mm_and_si128(lanes, _mm_set1_epi32(1));
        const int flagWord = _mm_cvtsi128_si32(_mm_packus_epi16(_mm_packs_epi32(flags, flags), flags));
        std::memcpy(inside + x, &flagWord, 4);
    }
    if (x < W) WarpRowScalar(src, a, t, y, x, out, inside);
}
#endif

// The vector rows address the source by 32-bit offsets and read past the
// floor by up to two bytes (stride >= 2).
bool GatherableSource(ConstPlane src) {
    return src.stride >= 2 && static_cast<long long>(src.height) * src.stride < INT_MAX;
}

void WarpRow(ConstPlane src, const double* a, const Tables& t, int y, unsigned char* out,
             unsigned char* inside) {
#if defined(__x86_64__)
    if (HasAvx2() && GatherableSource(src)) {
        WarpRowAvx2(src, a, t, y, out, inside);
        return;
    }
#endif
    WarpRowScalar(src, a, t, y, 0, out, inside);
}

#if defined(__x86_64__)
// The inside flags of a row, four at a time; returns the first x not done.
__attribute__((target("avx2"))) int InsideRowAvx2(const Tables& t, double ay, double by, double lx, double ly,
                                                  int w, unsigned char* inside) {
    const __m256d ayv = _mm256_set1_pd(ay), byv = _mm256_set1_pd(by), zero = _mm256_setzero_pd();
    const __m256d limX = _mm256_set1_pd(lx), limY = _mm256_set1_pd(ly);
    int x = 0;
    for (; x + 4 <= w; x += 4) {
        const __m256d dX = _mm256_add_pd(_mm256_loadu_pd(&t.bx[x]), ayv);
        const __m256d dY = _mm256_add_pd(_mm256_loadu_pd(&t.by[x]), byv);
        const int m = _mm256_movemask_pd(_mm256_and_pd(
            _mm256_and_pd(_mm256_cmp_pd(dX, zero, _CMP_GE_OQ), _mm256_cmp_pd(dX, limX, _CMP_LT_OQ)),
            _mm256_and_pd(_mm256_cmp_pd(dY, zero, _CMP_GE_OQ), _mm256_cmp_pd(dY, limY, _CMP_LT_OQ))));
        for (int k = 0; k < 4; k++) inside[x + k] = static_cast<unsigned char>((m >> k) & 1);
    }
    return x;
}
#endif

#if defined(__x86_64__)
#define GMC_AVX512 __attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,popcnt")))

// The inside lanes of eight positions: 0 <= disp < side - 1 on both axes.
GMC_AVX512 inline __mmask8 InsideLanes(__mmask8 valid, __m512d dispX, __m512d dispY, __m512d limX,
                                       __m512d limY) {
    // Four independent compares: a chain of masked ones would wait on each other.
    const __m512d zero = _mm512_setzero_pd();
    const __mmask8 x =
        _mm512_cmp_pd_mask(dispX, zero, _CMP_GE_OQ) & _mm512_cmp_pd_mask(dispX, limX, _CMP_LT_OQ);
    const __mmask8 y =
        _mm512_cmp_pd_mask(dispY, zero, _CMP_GE_OQ) & _mm512_cmp_pd_mask(dispY, limY, _CMP_LT_OQ);
    return valid & x & y;
}

// The lanes of columns x .. x + 7 that the error measures.
GMC_AVX512 inline __mmask8 MeasuredColumns(int x, __m256i loCol, __m256i hiCol) {
    const __m256i xs = _mm256_add_epi32(_mm256_set1_epi32(x), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    return _mm256_cmplt_epi32_mask(xs, loCol) | _mm256_cmpgt_epi32_mask(xs, hiCol);
}

// Adds |p - q| over the lanes of take to sad, their number to count.
GMC_AVX512 inline void AddTaken(__mmask8 take, __m128i p, const unsigned char* q, __m128i* sad,
                                long long* count) {
    const __m128i c = _mm_maskz_loadu_epi8(take, q);
    const __m128i o = _mm_maskz_mov_epi8(take, p);
    *sad = _mm_add_epi64(*sad, _mm_sad_epu8(o, c));
    *count += __builtin_popcount(take);
}

// The inside columns of a row form one interval [*begin, *end): each
// coordinate (a0 + a1 x) + a2 y is monotone in x (every rounding step is),
// so each of its two bounds keeps a prefix or a suffix of the columns; NaN
// keeps none. Found by testing from both ends.
GMC_AVX512 void InsideInterval(const Tables& t, double ay, double by, double lx, double ly, int W, int* begin,
                               int* end) {
    const __m512d ayv = _mm512_set1_pd(ay), byv = _mm512_set1_pd(by);
    const __m512d limX = _mm512_set1_pd(lx), limY = _mm512_set1_pd(ly);
    auto lanesIn = [&](int x, __mmask8 valid) GMC_AVX512 {
        return InsideLanes(valid, _mm512_add_pd(_mm512_maskz_loadu_pd(valid, &t.bx[x]), ayv),
                           _mm512_add_pd(_mm512_maskz_loadu_pd(valid, &t.by[x]), byv), limX, limY);
    };
    *begin = *end = 0;
    int first = -1;
    for (int x = 0; x < W && first < 0; x += 8) {
        const __mmask8 in = lanesIn(x, W - x >= 8 ? 0xFF : static_cast<__mmask8>((1u << (W - x)) - 1));
        if (in != 0) first = x + __builtin_ctz(in);
    }
    if (first < 0) return;
    for (int right = W; right > first; right -= 8) {
        const int x = right - 8 > first ? right - 8 : first;
        const __mmask8 in = lanesIn(x, static_cast<__mmask8>((1u << (right - x)) - 1));
        if (in != 0) {
            *begin = first;
            *end = x + 32 - __builtin_clz(in);
            return;
        }
    }
}

// Eight samples at a time, each with the plain twin's doubles in its order,
// over the row's inside interval (the rest is 0, no test per sample).
// When all eight floors lie in one row and within 15 columns, the four
// neighbours come from two 16-byte loads (masked to the plane) and lane
// permutes; otherwise from gathers as in the AVX2 row. With cur, adds the
// error of the measured inside samples (columns from MeasuredColumns).
GMC_AVX512 void WarpRowAvx512(ConstPlane src, const double* a, const Tables& t, int y, unsigned char* out,
                              const unsigned char* cur, int thx, WarpError* err) {
    const int W = src.width, H = src.height;
    const __m512d ay = _mm512_set1_pd(a[2] * y), by = _mm512_set1_pd(a[5] * y);
    const __m512d one = _mm512_set1_pd(1.0);
    const __m256i stride = _mm256_set1_epi32(static_cast<int>(src.stride));
    const __m256i byteMask = _mm256_set1_epi32(0xFF), top = _mm256_set1_epi32(255);
    const __m256i span = _mm256_set1_epi32(14), step = _mm256_set1_epi32(1);
    const __m256i loCol = _mm256_set1_epi32(thx), hiCol = _mm256_set1_epi32(W - thx);
    const int* upper = reinterpret_cast<const int*>(src.data);
    const int* lower = reinterpret_cast<const int*>(src.data + src.stride - 2);
    // x < thx holds for all columns, or x > W - thx does.
    const bool allColumns = thx >= W || W - thx < 0;
    __m128i sad = _mm_setzero_si128();
    long long count = 0;
    // Outside the inside interval every sample is 0.
    int begin, end;
    InsideInterval(t, a[2] * y, a[5] * y, W - 1, H - 1, W, &begin, &end);
    std::memset(out, 0, static_cast<size_t>(begin));
    std::memset(out + end, 0, static_cast<size_t>(W - end));
    for (int x = begin; x < end; x += 8) {
        const __mmask8 in = end - x >= 8 ? 0xFF : static_cast<__mmask8>((1u << (end - x)) - 1);
        const __m512d dispX = _mm512_add_pd(_mm512_maskz_loadu_pd(in, &t.bx[x]), ay);
        const __m512d dispY = _mm512_add_pd(_mm512_maskz_loadu_pd(in, &t.by[x]), by);
        const __m256i x1 = _mm512_maskz_cvttpd_epi32(in, dispX);
        const __m256i y1 = _mm512_maskz_cvttpd_epi32(in, dispY);
        __m256i p00, p10, p01, p11;
        const int row = _mm256_cvtsi256_si32(y1);
        const int first = _mm256_cvtsi256_si32(x1), last = _mm256_extract_epi32(x1, 7);
        const int base = first < last ? first : last;
        const __m256i rel = _mm256_sub_epi32(x1, _mm256_set1_epi32(base));
        if (in == 0xFF && _mm256_cmpeq_epi32_mask(y1, _mm256_set1_epi32(row)) == 0xFF &&
            _mm256_cmple_epu32_mask(rel, span) == 0xFF) {
            // Columns base .. base + 15 of rows row and row + 1, those inside the plane.
            const int n = W - base;
            const __mmask16 bytesIn = n >= 16 ? 0xFFFF : static_cast<__mmask16>((1u << n) - 1);
            const unsigned char* r0 = src.Row(row) + base;
            const __m128i b0 = _mm_maskz_loadu_epi8(bytesIn, r0);
            const __m128i b1 = _mm_maskz_loadu_epi8(bytesIn, r0 + src.stride);
            const __m256i lo0 = _mm256_cvtepu8_epi32(b0), hi0 = _mm256_cvtepu8_epi32(_mm_srli_si128(b0, 8));
            const __m256i lo1 = _mm256_cvtepu8_epi32(b1), hi1 = _mm256_cvtepu8_epi32(_mm_srli_si128(b1, 8));
            const __m256i next = _mm256_add_epi32(rel, step);
            p00 = _mm256_permutex2var_epi32(lo0, rel, hi0);
            p10 = _mm256_permutex2var_epi32(lo0, next, hi0);
            p01 = _mm256_permutex2var_epi32(lo1, rel, hi1);
            p11 = _mm256_permutex2var_epi32(lo1, next, hi1);
        } else {
            const __m256i idx = _mm256_add_epi32(_mm256_mullo_epi32(y1, stride), x1);
            const __m256i up = _mm256_mmask_i32gather_epi32(_mm256_setzero_si256(), in, idx, upper, 1);
            const __m256i lo = _mm256_mmask_i32gather_epi32(_mm256_setzero_si256(), in, idx, lower, 1);
            p00 = _mm256_and_si256(up, byteMask);
            p10 = _mm256_and_si256(_mm256_srli_epi32(up, 8), byteMask);
            p01 = _mm256_and_si256(_mm256_srli_epi32(lo, 16), byteMask);
            p11 = _mm256_srli_epi32(lo, 24);
        }
        const __m512d fx = _mm512_maskz_cvtepi32_pd(0xFF, x1), fy = _mm512_maskz_cvtepi32_pd(0xFF, y1);
        const __m512d xf1 = _mm512_sub_pd(_mm512_add_pd(fx, one), dispX);
        const __m512d xf2 = _mm512_sub_pd(dispX, fx);
        const __m512d yf1 = _mm512_sub_pd(_mm512_add_pd(fy, one), dispY);
        const __m512d yf2 = _mm512_sub_pd(dispY, fy);
        const __m512d s1 = _mm512_add_pd(_mm512_mul_pd(_mm512_maskz_cvtepi32_pd(0xFF, p00), xf1),
                                         _mm512_mul_pd(_mm512_maskz_cvtepi32_pd(0xFF, p10), xf2));
        const __m512d s2 = _mm512_add_pd(_mm512_mul_pd(_mm512_maskz_cvtepi32_pd(0xFF, p01), xf1),
                                         _mm512_mul_pd(_mm512_maskz_cvtepi32_pd(0xFF, p11), xf2));
        const __m512d v = _mm512_add_pd(_mm512_mul_pd(yf1, s1), _mm512_mul_pd(yf2, s2));
        // Inside lanes lie in [0, 255 + rounding]; outside lanes become 0.
        const __m256i s = _mm256_min_epi32(_mm512_maskz_cvttpd_epi32(in, v), top);
        const __m128i bytes = _mm256_maskz_cvtepi32_epi8(0xFF, s);
        _mm_mask_storeu_epi8(out + x, in, bytes);
        if (cur != nullptr) {
            const __mmask8 take = allColumns ? in : in & MeasuredColumns(x, loCol, hiCol);
            if (take != 0) AddTaken(take, bytes, cur + x, &sad, &count);
        }
    }
    if (cur != nullptr) {
        err->absSum += _mm_cvtsi128_si64(sad) + _mm_extract_epi64(sad, 1);
        err->count += count;
    }
}

// Sum of |p - q| over columns [begin, end).
GMC_AVX512 long long SadColumns(const unsigned char* p, const unsigned char* q, int begin, int end) {
    __m512i acc = _mm512_setzero_si512();
    for (int x = begin; x < end; x += 64) {
        const __mmask64 m = end - x >= 64 ? ~0ULL : (1ULL << (end - x)) - 1;
        acc = _mm512_add_epi64(
            acc, _mm512_sad_epu8(_mm512_maskz_loadu_epi8(m, p + x), _mm512_maskz_loadu_epi8(m, q + x)));
    }
    long long lanes[8];
    _mm512_storeu_si512(lanes, acc);
    return ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) + ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7]));
}

// The error of one measured row of an earlier warp: the inside interval
// met with the measured columns, x < thx and x > W - thx.
GMC_AVX512 void WarpedErrorRowAvx512(const Tables& t, double ay, double by, double lx, double ly, int W,
                                     const unsigned char* warped, const unsigned char* cur, int thx,
                                     WarpError* err) {
    int begin, end;
    InsideInterval(t, ay, by, lx, ly, W, &begin, &end);
    if (begin >= end) return;
    auto clamp = [W](long long v) { return static_cast<int>(v < 0 ? 0 : (v > W ? W : v)); };
    const int lowEnd = clamp(thx), highBegin = clamp(static_cast<long long>(W) - thx + 1);
    auto add = [&](int b, int e) {
        b = b > begin ? b : begin;
        e = e < end ? e : end;
        if (b >= e) return;
        err->absSum += SadColumns(warped, cur, b, e);
        err->count += e - b;
    };
    if (highBegin <= lowEnd) {
        add(0, W);
    } else {
        add(0, lowEnd);
        add(highBegin, W);
    }
}
#endif

// |out - cur| over the measured inside pixels of one row.
void RowError(const unsigned char* out, const unsigned char* cur, const unsigned char* inside, int w, int y,
              int h, int thx, int thy, WarpError* err) {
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

}  // namespace

WarpError WarpAffine(ConstPlane src, const double* a, Plane dst, const ConstPlane* current, int thx,
                     int thy) {
    const int W = src.width, H = src.height;
    if (W < 1 || H < 1) return WarpError();
    const Tables t(a, W);
#if defined(__x86_64__)
    if (HasAvx512() && GatherableSource(src))
        return SumRows(W, H, [&](int y, unsigned char*, WarpError* err) {
            const bool rowMeasured = current != nullptr && (y < thy || y > H - thy);
            WarpRowAvx512(src, a, t, y, dst.Row(y), rowMeasured ? current->Row(y) : nullptr, thx, err);
        });
#endif
    return SumRows(W, H, [&](int y, unsigned char* inside, WarpError* err) {
        WarpRow(src, a, t, y, dst.Row(y), inside);
        if (current != nullptr) RowError(dst.Row(y), current->Row(y), inside, W, y, H, thx, thy, err);
    });
}

WarpError WarpedError(const double* a, ConstPlane warped, ConstPlane current, int thx, int thy) {
    const int W = warped.width, H = warped.height;
    if (W < 1 || H < 1) return WarpError();
    const Tables t(a, W);
    const double lx = W - 1, ly = H - 1;
    return SumRows(W, H, [&](int y, unsigned char* inside, WarpError* err) {
        // Rows outside the measured bands add nothing.
        if (!(y < thy || y > H - thy)) return;
        const double ay = a[2] * y, by = a[5] * y;
#if defined(__x86_64__)
        if (HasAvx512()) {
            WarpedErrorRowAvx512(t, ay, by, lx, ly, W, warped.Row(y), current.Row(y), thx, err);
            return;
        }
#endif
        int x = 0;
#if defined(__x86_64__)
        if (HasAvx2()) x = InsideRowAvx2(t, ay, by, lx, ly, W, inside);
#endif
        for (; x < W; x++) {
            const double dX = t.bx[x] + ay, dY = t.by[x] + by;
            inside[x] = dX >= 0 && dX < lx && dY >= 0 && dY < ly;
        }
        RowError(warped.Row(y), current.Row(y), inside, W, y, H, thx, thy, err);
    });
}

}  // namespace fast

WarpError WarpAffineError(ConstPlane src, const double* a, Plane dst, ConstPlane current, int thx, int thy) {
    if (GetMode() == Mode::Plain) return plain::WarpAffine(src, a, dst, &current, thx, thy);
    return fast::WarpAffine(src, a, dst, &current, thx, thy);
}

void WarpAffine(ConstPlane src, const double* a, Plane dst) {
    if (GetMode() == Mode::Plain)
        plain::WarpAffine(src, a, dst, nullptr, 0, 0);
    else
        fast::WarpAffine(src, a, dst, nullptr, 0, 0);
}

WarpError WarpedError(const double* a, ConstPlane warped, ConstPlane current, int thx, int thy) {
    if (GetMode() == Mode::Plain) return plain::WarpedError(a, warped, current, thx, thy);
    return fast::WarpedError(a, warped, current, thx, thy);
}

}  // namespace kernels
