// The warp's AVX-512 bodies: eight samples a vector, over each row's
// inside interval.
#if defined(__x86_64__)

#include <immintrin.h>

#include <cstring>

#include "Tables.h"
#include "WarpRows.h"

namespace kernels {
namespace warp {
namespace {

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
GMC_AVX512 void InsideInterval(const Terms& t, double ay, double by, double lx, double ly, int W, int* begin,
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

// The four neighbours (x1, y1), (x1 + 1, y1), (x1, y1 + 1) and (x1 + 1, y1 + 1)
// of the lanes in `in`. When all eight floors lie in one row and within 15
// columns they come from two 16-byte loads (masked to the plane) and lane
// permutes; otherwise from gathers as in the AVX2 row.
GMC_AVX512 inline void Neighbours(ConstPlane src, __mmask8 in, __m256i x1, __m256i y1, __m256i* p00,
                                  __m256i* p10, __m256i* p01, __m256i* p11) {
    const int W = src.width;
    const __m256i span = _mm256_set1_epi32(14);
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
        const __m256i next = _mm256_add_epi32(rel, _mm256_set1_epi32(1));
        *p00 = _mm256_permutex2var_epi32(lo0, rel, hi0);
        *p10 = _mm256_permutex2var_epi32(lo0, next, hi0);
        *p01 = _mm256_permutex2var_epi32(lo1, rel, hi1);
        *p11 = _mm256_permutex2var_epi32(lo1, next, hi1);
    } else {
        const __m256i byteMask = _mm256_set1_epi32(0xFF);
        const int* upper = reinterpret_cast<const int*>(src.data);
        const int* lower = reinterpret_cast<const int*>(src.data + src.stride - 2);
        const __m256i idx =
            _mm256_add_epi32(_mm256_mullo_epi32(y1, _mm256_set1_epi32(static_cast<int>(src.stride))), x1);
        const __m256i up = _mm256_mmask_i32gather_epi32(_mm256_setzero_si256(), in, idx, upper, 1);
        const __m256i lo = _mm256_mmask_i32gather_epi32(_mm256_setzero_si256(), in, idx, lower, 1);
        *p00 = _mm256_and_si256(up, byteMask);
        *p10 = _mm256_and_si256(_mm256_srli_epi32(up, 8), byteMask);
        *p01 = _mm256_and_si256(_mm256_srli_epi32(lo, 16), byteMask);
        *p11 = _mm256_srli_epi32(lo, 24);
    }
}

// Eight samples at a time, each with the plain twin's doubles in its order,
// over the row's inside interval (the rest is 0, no test per sample), the
// neighbours from Neighbours. With cur, adds the
// error of the measured inside samples (columns from MeasuredColumns).
GMC_AVX512 void WarpRowAvx512(ConstPlane src, const double* a, const Terms& t, int y, unsigned char* out,
                              const unsigned char* cur, int thx, WarpError* err) {
    const int W = src.width, H = src.height;
    const __m512d ay = _mm512_set1_pd(a[2] * y), by = _mm512_set1_pd(a[5] * y);
    const __m512d one = _mm512_set1_pd(1.0);
    const __m256i top = _mm256_set1_epi32(255);
    const __m256i loCol = _mm256_set1_epi32(thx), hiCol = _mm256_set1_epi32(W - thx);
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
        Neighbours(src, in, x1, y1, &p00, &p10, &p01, &p11);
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

// The chroma warp's row: eight samples at a time over the inside interval
// (the rest is 128), the neighbours fetched as in WarpRowAvx512, the sample
// ((s00 (1 - dk)) (1 - dl) + (s10 dk) (1 - dl)) + (s01 (1 - dk)) dl + (s11 dk) dl
// in the plain twin's order, rounded.
GMC_AVX512 void ChromaRowAvx512(ConstPlane src, const double* b, const Terms& t, int v, unsigned char* out) {
    const int W = src.width, H = src.height;
    const __m512d ay = _mm512_set1_pd(b[2] * v), by = _mm512_set1_pd(b[5] * v);
    const __m512d one = _mm512_set1_pd(1.0), half = _mm512_set1_pd(0.5);
    const __m256i top = _mm256_set1_epi32(255);
    int begin, end;
    InsideInterval(t, b[2] * v, b[5] * v, W - 1, H - 1, W, &begin, &end);
    std::memset(out, 128, static_cast<size_t>(begin));
    std::memset(out + end, 128, static_cast<size_t>(W - end));
    for (int x = begin; x < end; x += 8) {
        const __mmask8 in = end - x >= 8 ? 0xFF : static_cast<__mmask8>((1u << (end - x)) - 1);
        const __m512d px = _mm512_add_pd(_mm512_maskz_loadu_pd(in, &t.bx[x]), ay);
        const __m512d py = _mm512_add_pd(_mm512_maskz_loadu_pd(in, &t.by[x]), by);
        const __m256i x1 = _mm512_maskz_cvttpd_epi32(in, px);
        const __m256i y1 = _mm512_maskz_cvttpd_epi32(in, py);
        __m256i p00, p10, p01, p11;
        Neighbours(src, in, x1, y1, &p00, &p10, &p01, &p11);
        const __m512d dk = _mm512_sub_pd(px, _mm512_maskz_cvtepi32_pd(0xFF, x1));
        const __m512d dl = _mm512_sub_pd(py, _mm512_maskz_cvtepi32_pd(0xFF, y1));
        const __m512d ok = _mm512_sub_pd(one, dk), ol = _mm512_sub_pd(one, dl);
        __m512d sample = _mm512_mul_pd(_mm512_mul_pd(_mm512_maskz_cvtepi32_pd(0xFF, p00), ok), ol);
        sample =
            _mm512_add_pd(sample, _mm512_mul_pd(_mm512_mul_pd(_mm512_maskz_cvtepi32_pd(0xFF, p10), dk), ol));
        sample =
            _mm512_add_pd(sample, _mm512_mul_pd(_mm512_mul_pd(_mm512_maskz_cvtepi32_pd(0xFF, p01), ok), dl));
        sample =
            _mm512_add_pd(sample, _mm512_mul_pd(_mm512_mul_pd(_mm512_maskz_cvtepi32_pd(0xFF, p11), dk), dl));
        const __m256i rounded =
            _mm256_min_epi32(_mm512_maskz_cvttpd_epi32(in, _mm512_add_pd(sample, half)), top);
        _mm_mask_storeu_epi8(out + x, in, _mm256_maskz_cvtepi32_epi8(0xFF, rounded));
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
GMC_AVX512 void WarpedErrorRowAvx512(const Terms& t, double ay, double by, double lx, double ly, int W,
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

WarpError WarpAffineAvx512(ConstPlane src, const double* a, Plane dst, const ConstPlane* current, int thx,
                           int thy) {
    const int W = src.width, H = src.height;
    if (W < 1 || H < 1) return WarpError();
    if (!GatherableSource(src)) return WarpAffineScalar(src, a, dst, current, thx, thy);
    const Terms t(a, W);
    return SumRows(W, H, [&](int y, unsigned char*, WarpError* err) {
        const bool rowMeasured = current != nullptr && (y < thy || y > H - thy);
        WarpRowAvx512(src, a, t, y, dst.Row(y), rowMeasured ? current->Row(y) : nullptr, thx, err);
    });
}

WarpError WarpedErrorAvx512(const double* a, ConstPlane warped, ConstPlane current, int thx, int thy) {
    const int W = warped.width, H = warped.height;
    if (W < 1 || H < 1) return WarpError();
    const Terms t(a, W);
    const double lx = W - 1, ly = H - 1;
    return SumRows(W, H, [&](int y, unsigned char*, WarpError* err) {
        // Rows outside the measured bands add nothing.
        if (!(y < thy || y > H - thy)) return;
        WarpedErrorRowAvx512(t, a[2] * y, a[5] * y, lx, ly, W, warped.Row(y), current.Row(y), thx, err);
    });
}

void WarpChromaAvx512(ConstPlane src, const double* b, Plane dst) {
    const int W = src.width, H = src.height;
    if (W < 1 || H < 1) return;
    if (!GatherableSource(src)) return WarpChromaScalar(src, b, dst);
    const Terms t(b, W);
    ChromaRows(W, H, [&](int v) { ChromaRowAvx512(src, b, t, v, dst.Row(v)); });
}

}  // namespace
}  // namespace warp

void InitWarpAvx512(WarpTable* t) {
    t->warpAffine = warp::WarpAffineAvx512;
    t->warpedError = warp::WarpedErrorAvx512;
    t->warpChroma = warp::WarpChromaAvx512;
}

}  // namespace kernels

#endif
