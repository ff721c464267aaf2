// The normal equations' AVX-512 line kernels: eight pixels a vector.
#if defined(__x86_64__)

#include <immintrin.h>

#include <cstring>

#include "NormalEquationsWalk.h"
#include "Tables.h"

#define GMC_AVX512 __attribute__((target("avx2,avx512f,avx512vl,avx512bw,avx512dq")))

namespace kernels {
namespace normal {
namespace {

// Eight pixels at a time in 512-bit vectors: the same per-pixel operations,
// written as records (dIdx, dIdy, e, inner index). The summer rebuilds each
// pixel's values as one vector V = (g0 .. g5, e, g0) and adds the products
// V * V, V * S[1..8], V * S[2..9], V * S[3..10] (S[n] = V[n mod 7]), the
// products of the four-pixel code, lane for lane.
// GCC 12's AVX-512 intrinsics pass an undefined vector as their unused
// merge source, which -W(maybe-)uninitialized reports.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// The records of eight pixels from the four fields (dIdx, dIdy, e, inner),
// two pixels a vector: out[k] holds the records of pixels 2 k and 2 k + 1.
GMC_AVX512 inline void TransposeRecords(const __m512d* fields, __m512d* out) {
    // Pairs (dIdx, dIdy) and (e, inner) of the even and of the odd pixels.
    const __m512d gradEven = _mm512_unpacklo_pd(fields[0], fields[1]);
    const __m512d gradOdd = _mm512_unpackhi_pd(fields[0], fields[1]);
    const __m512d restEven = _mm512_unpacklo_pd(fields[2], fields[3]);
    const __m512d restOdd = _mm512_unpackhi_pd(fields[2], fields[3]);
    for (int h = 0; h < 2; h++) {
        // Pixels 4 h, 4 h + 2 (even) and 4 h + 1, 4 h + 3 (odd): gradients
        // in the low half, the rest in the high half.
        const __m512d even = h == 0 ? _mm512_shuffle_f64x2(gradEven, restEven, 0x44)
                                    : _mm512_shuffle_f64x2(gradEven, restEven, 0xEE);
        const __m512d odd = h == 0 ? _mm512_shuffle_f64x2(gradOdd, restOdd, 0x44)
                                   : _mm512_shuffle_f64x2(gradOdd, restOdd, 0xEE);
        out[2 * h] = _mm512_shuffle_f64x2(even, odd, 0x88);
        out[2 * h + 1] = _mm512_shuffle_f64x2(even, odd, 0xDD);
    }
}

// Up to eight bytes from p in the low 64 bits; missing bytes are 0.
GMC_AVX512 inline __m128i LoadUpTo8(const unsigned char* p, int valid) {
    if (valid >= 8) return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    long long word = 0;
    std::memcpy(&word, p, valid);
    return _mm_cvtsi64_si128(word);
}

// The lowest c of eight lanes when all are selected, share the row r and lie
// within 14 of it with 16 bytes from it inside the row; -1 otherwise. The
// lanes' c are floors of one affine function of the lane, so the lowest is
// that of the first or of the last lane (the test of every lane below keeps
// the bytes inside the window whatever c holds).
GMC_AVX512 inline int SharedRowBase8(__m256i r, __m256i c, int sel, int rowLength) {
    if (sel != 0xFF) return -1;
    const __m256i r0 = _mm256_broadcastd_epi32(_mm256_castsi256_si128(r));
    if (_mm256_cmpeq_epi32_mask(r, r0) != 0xFF) return -1;
    const int first = _mm256_cvtsi256_si32(c), last = _mm256_extract_epi32(c, 7);
    const int base = first < last ? first : last;
    const __m256i d = _mm256_sub_epi32(c, _mm256_set1_epi32(base));
    if (_mm256_cmple_epu32_mask(d, _mm256_set1_epi32(14)) != 0xFF || base + 16 > rowLength) return -1;
    return base;
}

// The distance-2 products come from the two windows already at hand:
// S[l + 1] S[l + 3] (l = 0..6) are the products of the pairs two apart, the
// same as S[m] S[m + 2] with m = l + 1, one lane over. z2 holds them in that
// order, rotated from and back to the slot layout at Init and Store, so one
// permute a pixel is saved and every lane still sums the same products in
// the same order.
struct WideSums {
    __m512d z0, z1, z2, z3;  // acc[0..7], [8..15], [16..23] (rotated), [24..31]

    GMC_AVX512 __attribute__((always_inline)) void Init(const double* acc) {
        z0 = _mm512_loadu_pd(acc), z1 = _mm512_loadu_pd(acc + 8);
        z2 = _mm512_permutexvar_pd(_mm512_setr_epi64(1, 2, 3, 4, 5, 6, 0, 1), _mm512_loadu_pd(acc + 16));
        z3 = _mm512_loadu_pd(acc + 24);
    }
    GMC_AVX512 __attribute__((always_inline)) void Store(double* acc) const {
        _mm512_storeu_pd(acc, z0);
        _mm512_storeu_pd(acc + 8, z1);
        // Slot lane m (pair m, m + 2) is rotated lane m - 1; lane 7 repeats lane 0.
        _mm512_storeu_pd(acc + 16, _mm512_permutexvar_pd(_mm512_setr_epi64(6, 0, 1, 2, 3, 4, 5, 6), z2));
        _mm512_storeu_pd(acc + 24, z3);
    }
    // v = S[0..7], w1 = S[1..8], w3 = S[3..10].
    GMC_AVX512 __attribute__((always_inline)) void AddWindows(__m512d v, __m512d w1, __m512d w3) {
        z0 = _mm512_add_pd(z0, _mm512_mul_pd(v, v));
        z1 = _mm512_add_pd(z1, _mm512_mul_pd(v, w1));
        z2 = _mm512_add_pd(z2, _mm512_mul_pd(w1, w3));
        z3 = _mm512_add_pd(z3, _mm512_mul_pd(v, w3));
    }
};

// The records of line o, in pixel order, to rec; returns their number.
// Blocks of vectors in two passes: the samples and the selection of every
// vector of the block first (integer work and loads), then the doubles and
// the records. Two loops of short, independent steps overlap better than
// one whose every step waits for its loads.
template <bool kColumn>
GMC_AVX512 int LineRecordsWide(const Walk& w, int o, double* rec) {
    int n = 0;
    const __m512d s1 = _mm512_set1_pd(w.S1(o)), s2 = _mm512_set1_pd(w.S2(o));
    const __m512d zero = _mm512_setzero_pd(), one = _mm512_set1_pd(1.0);
    const __m512d limX = _mm512_set1_pd(w.W - 1), limY = _mm512_set1_pd(w.H - 1);
    const unsigned char* cur = w.cur + w.curStride * o;
    const unsigned char* eligible = kColumn ? nullptr : w.gate + w.gateStride * o;
    const __m256i ps = _mm256_set1_epi32(static_cast<int>(w.prevStride));
    const __m256i gs = _mm256_set1_epi32(static_cast<int>(w.gateStride));
    const __m256i byteMask = _mm256_set1_epi32(0xFF), izero = _mm256_setzero_si256();
    const int* upper = reinterpret_cast<const int*>(w.prev);
    const int* lower = reinterpret_cast<const int*>(w.prev + w.prevStride - 2);
    const int* gate = reinterpret_cast<const int*>(w.gate);
    const int rowLength = kColumn ? w.H : w.W;
    const int kBlock = 32;  // vectors of a block
    // Per vector of a block: the four samples of each lane (bytes [r][c],
    // [r][c + 1], [r + 1][c], [r + 1][c + 1]) and the lanes that enter.
    alignas(32) __m256i samples[kBlock];
    __mmask8 entering[kBlock];
    for (int block = w.inner0; block < w.inner1; block += 8 * kBlock) {
        const int blockEnd = block + 8 * kBlock < w.inner1 ? block + 8 * kBlock : w.inner1;
        for (int i = block, v = 0; i < blockEnd; i += 8, v++) {
            entering[v] = 0;
            const __m512d dispX = _mm512_add_pd(_mm512_loadu_pd(&w.t1[i]), s1);
            const __m512d dispY = _mm512_add_pd(_mm512_loadu_pd(&w.t2[i]), s2);
            const int valid = w.inner1 - i;
            __mmask8 sel =
                _mm512_cmp_pd_mask(dispX, zero, _CMP_GE_OQ) & _mm512_cmp_pd_mask(dispX, limX, _CMP_LT_OQ) &
                _mm512_cmp_pd_mask(dispY, zero, _CMP_GE_OQ) & _mm512_cmp_pd_mask(dispY, limY, _CMP_LT_OQ);
            if (valid < 8) sel &= static_cast<__mmask8>((1 << valid) - 1);
            if (sel == 0) continue;
            const __m256i x1 = _mm512_cvttpd_epi32(_mm512_maskz_mov_pd(sel, dispX));
            const __m256i y1 = _mm512_cvttpd_epi32(_mm512_maskz_mov_pd(sel, dispY));
            const __m256i r = kColumn ? x1 : y1, c = kColumn ? y1 : x1;
            __m256i up, lo;
            __mmask8 pass = sel;
            const int base = SharedRowBase8(r, c, sel, rowLength);
            if (base >= 0) {
                // As in the four-pixel code: three 16-byte loads, byte shuffles
                // (each 128-bit half shuffles its own copy of the row).
                const int r0 = _mm256_cvtsi256_si32(r);
                const __m256i d = _mm256_sub_epi32(c, _mm256_set1_epi32(base));
                const unsigned char* row = w.prev + w.prevStride * r0 + base;
                const __m256i rowA =
                    _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row)));
                const __m256i rowB = _mm256_broadcastsi128_si256(
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + w.prevStride)));
                const __m256i pair = _mm256_or_si256(d, _mm256_slli_epi32(d, 8));
                up = _mm256_shuffle_epi8(
                    rowA, _mm256_add_epi32(pair, _mm256_set1_epi32(static_cast<int>(0x80800100u))));
                lo = _mm256_shuffle_epi8(rowB,
                                         _mm256_add_epi32(_mm256_slli_epi32(pair, 16),
                                                          _mm256_set1_epi32(static_cast<int>(0x01008080u))));
                if (kColumn) {
                    const __m256i gateRow = _mm256_broadcastsi128_si256(
                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(w.gate + w.gateStride * r0 + base)));
                    const __m256i g = _mm256_shuffle_epi8(
                        gateRow, _mm256_add_epi32(d, _mm256_set1_epi32(static_cast<int>(0x80808000u))));
                    pass = _mm256_cmpeq_epi32_mask(g, izero);
                }
            } else {
                const __m256i idx = _mm256_add_epi32(_mm256_mullo_epi32(r, ps), c);
                up = _mm256_mmask_i32gather_epi32(izero, sel, idx, upper, 1);
                lo = _mm256_mmask_i32gather_epi32(izero, sel, idx, lower, 1);
                if (kColumn) {
                    const __m256i gidx = _mm256_add_epi32(_mm256_mullo_epi32(r, gs), c);
                    const __m256i g = _mm256_mmask_i32gather_epi32(izero, sel, gidx, gate, 1);
                    pass = _mm256_cmpeq_epi32_mask(_mm256_and_si256(g, byteMask), izero);
                }
            }
            if (!kColumn) {
                const __m256i e8 = _mm256_cvtepu8_epi32(LoadUpTo8(eligible + i, valid));
                pass = _mm256_cmpneq_epi32_mask(e8, izero);
            }
            entering[v] = sel & pass;
            // Bytes 0, 1 of up and 2, 3 of lo.
            samples[v] = _mm256_blend_epi16(up, lo, 0xAA);
        }
        for (int i = block, v = 0; i < blockEnd; i += 8, v++) {
            const __mmask8 sel = entering[v];
            if (sel == 0) continue;
            const int valid = w.inner1 - i;
            const __m512d dispX = _mm512_add_pd(_mm512_loadu_pd(&w.t1[i]), s1);
            const __m512d dispY = _mm512_add_pd(_mm512_loadu_pd(&w.t2[i]), s2);
            // The floors (x1, y1) as doubles: the entering lanes lie in
            // [0, W - 1) x [0, H - 1), where truncation is the floor.
            const __m512d fx = _mm512_roundscale_pd(dispX, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
            const __m512d fy = _mm512_roundscale_pd(dispY, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
            const __m256i q = samples[v];
            const __m256i i00 = _mm256_and_si256(q, byteMask);
            const __m256i cA = _mm256_and_si256(_mm256_srli_epi32(q, 8), byteMask);
            const __m256i cB = _mm256_and_si256(_mm256_srli_epi32(q, 16), byteMask);
            const __m256i i11 = _mm256_srli_epi32(q, 24);
            const __m256i i10 = kColumn ? cB : cA;
            const __m256i i01 = kColumn ? cA : cB;
            const __m256i cv = _mm256_cvtepu8_epi32(LoadUpTo8(cur + i, valid));
            const __m512d dk = _mm512_sub_pd(dispX, fx);
            const __m512d dl = _mm512_sub_pd(dispY, fy);
            const __m512d p00 = _mm512_cvtepi32_pd(i00), p10 = _mm512_cvtepi32_pd(i10);
            const __m512d p01 = _mm512_cvtepi32_pd(i01), p11 = _mm512_cvtepi32_pd(i11);
            const __m512d omk = _mm512_sub_pd(one, dk), oml = _mm512_sub_pd(one, dl);
            __m512d bilin = _mm512_mul_pd(_mm512_mul_pd(p00, omk), oml);
            bilin = _mm512_add_pd(bilin, _mm512_mul_pd(_mm512_mul_pd(p10, dk), oml));
            bilin = _mm512_add_pd(bilin, _mm512_mul_pd(_mm512_mul_pd(p01, omk), dl));
            bilin = _mm512_add_pd(bilin, _mm512_mul_pd(_mm512_mul_pd(p11, dk), dl));
            const __m512d e = _mm512_sub_pd(bilin, _mm512_cvtepi32_pd(cv));
            const __m512d dIdx = _mm512_add_pd(_mm512_mul_pd(_mm512_sub_pd(p10, p00), oml),
                                               _mm512_mul_pd(_mm512_sub_pd(p11, p01), dl));
            const __m512d dIdy = _mm512_add_pd(_mm512_mul_pd(_mm512_sub_pd(p01, p00), omk),
                                               _mm512_mul_pd(_mm512_sub_pd(p11, p10), dk));
            const __m512d inner = _mm512_loadu_pd(&w.index[i]);
            const __m512d fields[4] = {dIdx, dIdy, e, inner};
            __m512d pairs[4];
            TransposeRecords(fields, pairs);
            if (sel == 0xFF) {
                for (int k = 0; k < 4; k++) _mm512_storeu_pd(rec + kRecordDoubles * (n + 2 * k), pairs[k]);
                n += 8;
                continue;
            }
            for (int l = 0; l < 8; l++) {
                if (!((sel >> l) & 1)) continue;
                const __m512d pair = pairs[l / 2];
                _mm256_store_pd(rec + kRecordDoubles * n,
                                l % 2 ? _mm512_extractf64x4_pd(pair, 1) : _mm512_castpd512_pd256(pair));
                n++;
            }
        }
    }
    return n;
}

// With AVX-512 the four products of a record, P = (x dIdx, x dIdy, y dIdx,
// y dIdy), come from one multiplication, and two-source permutes of the
// record R and P give every window of S directly (no products by 1).
template <bool kColumn>
GMC_AVX512 __attribute__((always_inline)) inline __m256d RecordProducts(const double* rec, __m256d outer) {
    // (x, x, y, y): the inner index is y in a column walk, x in a row walk.
    const __m256d xxyy = _mm256_blend_pd(outer, _mm256_broadcast_sd(rec + 3), kColumn ? 0xC : 0x3);
    return _mm256_mul_pd(_mm256_broadcast_pd(reinterpret_cast<const __m128d*>(rec)), xxyy);
}

template <bool kColumn>
GMC_AVX512 void SumRecordsWide(const double* rec, const int* counts, int o0, int o1, double* acc) {
    WideSums sums;
    sums.Init(acc);
    // The windows S[k..k + 7] (k = 0, 1, 3) from R (0..3) and P (8..11),
    // each straight from the two, which keeps the chains short.
    alignas(64) static const long long kWindows[3][8] = {
        {0, 8, 10, 1, 9, 11, 2, 0}, {8, 10, 1, 9, 11, 2, 0, 8}, {1, 9, 11, 2, 0, 8, 10, 1}};
    const __m512i window[3] = {_mm512_load_si512(kWindows[0]), _mm512_load_si512(kWindows[1]),
                               _mm512_load_si512(kWindows[2])};
    for (int o = o0; o < o1; o++) {
        const __m256d outer = _mm256_set1_pd(static_cast<double>(o));
        const int n = counts[o - o0];
        for (int r = 0; r < n; r++, rec += kRecordDoubles) {
            const __m512d fields = _mm512_castpd256_pd512(_mm256_load_pd(rec));
            const __m512d products = _mm512_castpd256_pd512(RecordProducts<kColumn>(rec, outer));
            sums.AddWindows(_mm512_permutex2var_pd(fields, window[0], products),
                            _mm512_permutex2var_pd(fields, window[1], products),
                            _mm512_permutex2var_pd(fields, window[2], products));
        }
    }
    sums.Store(acc);
}
#pragma GCC diagnostic pop

const LineKernels kAvx512Lines = {
    LineRecordsWide<true>,
    LineRecordsWide<false>,
    SumRecordsWide<true>,
    SumRecordsWide<false>,
};

void MaskedColumnsAvx512(const fast::ColumnViews& level, const double* a, double* M, double* b) {
    RunWalk(MaskedWalk(level, a), &kAvx512Lines, M, b);
}

void InlierEligibleAvx512(ConstPlane current, ConstPlane previous, ConstPlane eligible, const double* a,
                          double* M, double* b) {
    Walk w;
    if (InlierWalk(current, previous, eligible, a, &w)) RunWalk(w, &kAvx512Lines, M, b);
}

void MaskedAvx512(ConstPlane current, ConstPlane previous, ConstPlane mask, const double* a, double* M,
                  double* b) {
    MaskedFromPlanes(MaskedColumnsAvx512, current, previous, mask, a, M, b);
}

void InlierAvx512(ConstPlane current, ConstPlane previous, ConstPlane diff, int thresh, const double* a,
                  double* M, double* b) {
    InlierFromDiff(InlierEligibleAvx512, current, previous, diff, thresh, a, M, b);
}

}  // namespace
}  // namespace normal

void InitNormalEquationsAvx512(NormalEquationsTable* t) {
    t->masked = normal::MaskedAvx512;
    t->inlier = normal::InlierAvx512;
    t->maskedColumns = normal::MaskedColumnsAvx512;
    t->inlierEligible = normal::InlierEligibleAvx512;
}

}  // namespace kernels

#endif
