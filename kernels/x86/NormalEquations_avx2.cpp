// The normal equations' AVX2 line kernels: four pixels a vector.
#if defined(__x86_64__)

#include <immintrin.h>

#include <cstring>

#include "NormalEquationsWalk.h"
#include "Tables.h"

#define GMC_AVX2 __attribute__((target("avx2")))

namespace kernels {
namespace normal {
namespace {

// Per entering pixel the seven values v = (g0 g1 g2 g3 g4 g5 e) form the
// sequence S = (v0 .. v6 v0 v1 v2 v3 ...): the products S[n] S[n + k] for
// n in 0..7 and k in 0..3 are every product the sums need (the pairs
// {n, n + k} mod 7 cover all pairs once), so eight vectors of four sums,
// acc[2 k + h] lane l summing S[4 h + l] S[4 h + l + k], hold them all.

GMC_AVX2 inline void Transpose4(__m256d r0, __m256d r1, __m256d r2, __m256d r3, __m256d* c) {
    const __m256d t0 = _mm256_unpacklo_pd(r0, r1), t1 = _mm256_unpackhi_pd(r0, r1);
    const __m256d t2 = _mm256_unpacklo_pd(r2, r3), t3 = _mm256_unpackhi_pd(r2, r3);
    c[0] = _mm256_permute2f128_pd(t0, t2, 0x20);
    c[1] = _mm256_permute2f128_pd(t1, t3, 0x20);
    c[2] = _mm256_permute2f128_pd(t0, t2, 0x31);
    c[3] = _mm256_permute2f128_pd(t1, t3, 0x31);
}

GMC_AVX2 inline __m128i LaneMask(__m256d m) {
    return _mm256_castsi256_si128(
        _mm256_permutevar8x32_epi32(_mm256_castpd_si256(m), _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6)));
}

// Four bytes from p as one int; with fewer than four valid (a line's last
// group) the missing bytes are 0 and nothing past the line is read.
GMC_AVX2 inline int LoadUpTo4(const unsigned char* p, int valid) {
    int word;
    if (valid >= 4) {
        std::memcpy(&word, p, 4);
    } else {
        unsigned char bytes[4] = {0, 0, 0, 0};
        for (int l = 0; l < valid; l++) bytes[l] = p[l];
        std::memcpy(&word, bytes, 4);
    }
    return word;
}

// The lowest c of the four lanes when every lane is selected, all share
// the row r and their c lie within 14 of it, with 16 bytes from it inside
// the row; -1 otherwise.
GMC_AVX2 inline int SharedRowBase(__m128i r, __m128i c, int sel, int rowLength) {
    if (sel != 0xF) return -1;
    const __m128i r0 = _mm_shuffle_epi32(r, 0);
    if (_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(r, r0))) != 0xF) return -1;
    __m128i lo = _mm_min_epi32(c, _mm_shuffle_epi32(c, 0x4E));
    lo = _mm_min_epi32(lo, _mm_shuffle_epi32(lo, 0xB1));
    __m128i hi = _mm_max_epi32(c, _mm_shuffle_epi32(c, 0x4E));
    hi = _mm_max_epi32(hi, _mm_shuffle_epi32(hi, 0xB1));
    const int base = _mm_cvtsi128_si32(lo), top = _mm_cvtsi128_si32(hi);
    if (top - base > 14 || base + 16 > rowLength) return -1;
    return base;
}

// The eight vectors of four sums (acc[0..31]) in registers, and the products
// of one pixel's record (lo, hi) added to them in the order of the windows
// described above.
struct ProductSums {
    __m256d a0, a1, a2, a3, a4, a5, a6, a7;

    GMC_AVX2 __attribute__((always_inline)) void Load(const double* acc) {
        a0 = _mm256_loadu_pd(acc + 0), a1 = _mm256_loadu_pd(acc + 4);
        a2 = _mm256_loadu_pd(acc + 8), a3 = _mm256_loadu_pd(acc + 12);
        a4 = _mm256_loadu_pd(acc + 16), a5 = _mm256_loadu_pd(acc + 20);
        a6 = _mm256_loadu_pd(acc + 24), a7 = _mm256_loadu_pd(acc + 28);
    }
    GMC_AVX2 __attribute__((always_inline)) void Store(double* acc) const {
        _mm256_storeu_pd(acc + 0, a0);
        _mm256_storeu_pd(acc + 4, a1);
        _mm256_storeu_pd(acc + 8, a2);
        _mm256_storeu_pd(acc + 12, a3);
        _mm256_storeu_pd(acc + 16, a4);
        _mm256_storeu_pd(acc + 20, a5);
        _mm256_storeu_pd(acc + 24, a6);
        _mm256_storeu_pd(acc + 28, a7);
    }
    GMC_AVX2 __attribute__((always_inline)) void Add(__m256d lo, __m256d hi) {
        const __m256d s2 = _mm256_permute2f128_pd(lo, hi, 0x21);  // S[2..5]
        const __m256d s1 = _mm256_shuffle_pd(lo, s2, 0x5);        // S[1..4]
        const __m256d s3 = _mm256_shuffle_pd(s2, hi, 0x5);        // S[3..6]
        const __m256d s6 = _mm256_permute2f128_pd(hi, s1, 0x21);  // S[6..9]
        const __m256d s5 = _mm256_shuffle_pd(hi, s6, 0x5);        // S[5..8]
        a0 = _mm256_add_pd(a0, _mm256_mul_pd(lo, lo));
        a1 = _mm256_add_pd(a1, _mm256_mul_pd(hi, hi));
        a2 = _mm256_add_pd(a2, _mm256_mul_pd(lo, s1));
        a3 = _mm256_add_pd(a3, _mm256_mul_pd(hi, s5));
        a4 = _mm256_add_pd(a4, _mm256_mul_pd(lo, s2));
        a5 = _mm256_add_pd(a5, _mm256_mul_pd(hi, s6));
        a6 = _mm256_add_pd(a6, _mm256_mul_pd(lo, s3));
        a7 = _mm256_add_pd(a7, _mm256_mul_pd(hi, lo));
    }
};

// The records of line o: four pixels at a time, in blocks of vectors of two
// passes as in the AVX-512 maker, the per-pixel doubles are
// computed in lanes, with exactly the operations of AddPixel in its order
// (no fused multiply-add is enabled), and each entering pixel is stored to
// rec as a record of four doubles (dIdx, dIdy, e, inner index), in pixel
// order; returns their number. The summer rebuilds the values from it and
// the line's outer index. The samples come from four-byte gathers at the
// floor (first two bytes) and at floor + stride - 2 (last two bytes), which
// stay inside the plane for stride >= 2.
template <bool kColumn>
GMC_AVX2 __attribute__((always_inline)) inline int LineRecordsBody(const Walk& w, int o, double* rec) {
    int n = 0;
    const __m256d s1 = _mm256_set1_pd(w.S1(o)), s2 = _mm256_set1_pd(w.S2(o));
    const __m256d zero = _mm256_setzero_pd(), one = _mm256_set1_pd(1.0);
    const __m256d limX = _mm256_set1_pd(w.W - 1), limY = _mm256_set1_pd(w.H - 1);
    const unsigned char* cur = w.cur + w.curStride * o;
    const unsigned char* eligible = kColumn ? nullptr : w.gate + w.gateStride * o;
    const __m128i ps = _mm_set1_epi32(static_cast<int>(w.prevStride));
    const __m128i gs = _mm_set1_epi32(static_cast<int>(w.gateStride));
    const __m128i byteMask = _mm_set1_epi32(0xFF), izero = _mm_setzero_si128();
    const int* upper = reinterpret_cast<const int*>(w.prev);
    const int* lower = reinterpret_cast<const int*>(w.prev + w.prevStride - 2);
    const int* gate = reinterpret_cast<const int*>(w.gate);
    // Length of the sample plane's rows: the frame's height in a column walk.
    const int rowLength = kColumn ? w.H : w.W;
    const int kBlock = 32;  // vectors of a block, as in the AVX-512 maker
    // Per vector of a block: the four samples of each lane and the lanes
    // that enter.
    __m128i samples[kBlock];
    int entering[kBlock];
    for (int block = w.inner0; block < w.inner1; block += 4 * kBlock) {
        const int blockEnd = block + 4 * kBlock < w.inner1 ? block + 4 * kBlock : w.inner1;
        for (int i = block, v = 0; i < blockEnd; i += 4, v++) {
            entering[v] = 0;
            const __m256d dispX = _mm256_add_pd(_mm256_loadu_pd(&w.t1[i]), s1);
            const __m256d dispY = _mm256_add_pd(_mm256_loadu_pd(&w.t2[i]), s2);
            const __m256d in = _mm256_and_pd(
                _mm256_and_pd(_mm256_cmp_pd(dispX, zero, _CMP_GE_OQ), _mm256_cmp_pd(dispX, limX, _CMP_LT_OQ)),
                _mm256_and_pd(_mm256_cmp_pd(dispY, zero, _CMP_GE_OQ),
                              _mm256_cmp_pd(dispY, limY, _CMP_LT_OQ)));
            int sel = _mm256_movemask_pd(in);
            const int valid = w.inner1 - i;
            if (valid < 4) sel &= (1 << valid) - 1;
            if (sel == 0) continue;
            const __m128i x1 = _mm256_cvttpd_epi32(_mm256_and_pd(dispX, in));
            const __m128i y1 = _mm256_cvttpd_epi32(_mm256_and_pd(dispY, in));
            const __m128i r = kColumn ? x1 : y1, c = kColumn ? y1 : x1;
            __m128i up, lo, pass, lanes;
            const int base = SharedRowBase(r, c, sel, rowLength);
            if (base >= 0) {
                // All four lanes inside, on one row r and within 15 columns of
                // its lowest c: the samples come from three 16-byte loads and
                // byte shuffles. up and lo get the same layout as the gathers'
                // below ([r][c], [r][c + 1] in bytes 0, 1 of up; [r + 1][c],
                // [r + 1][c + 1] in bytes 2, 3 of lo).
                const int r0 = _mm_cvtsi128_si32(r);
                const __m128i d = _mm_sub_epi32(c, _mm_set1_epi32(base));
                const unsigned char* row = w.prev + w.prevStride * r0 + base;
                const __m128i rowA = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row));
                const __m128i rowB = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + w.prevStride));
                // Byte shuffle controls (0x80 clears a byte): up takes row bytes
                // d, d + 1 into bytes 0, 1; lo takes them into bytes 2, 3.
                const __m128i pair = _mm_or_si128(d, _mm_slli_epi32(d, 8));  // d < 16: no overlap
                up = _mm_shuffle_epi8(rowA,
                                      _mm_add_epi32(pair, _mm_set1_epi32(static_cast<int>(0x80800100u))));
                lo = _mm_shuffle_epi8(rowB, _mm_add_epi32(_mm_slli_epi32(pair, 16),
                                                          _mm_set1_epi32(static_cast<int>(0x01008080u))));
                if (kColumn) {
                    const __m128i gateRow =
                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(w.gate + w.gateStride * r0 + base));
                    const __m128i g = _mm_shuffle_epi8(
                        gateRow, _mm_add_epi32(d, _mm_set1_epi32(static_cast<int>(0x80808000u))));
                    pass = _mm_cmpeq_epi32(g, izero);
                }
                lanes = _mm_set1_epi32(-1);
            } else {
                const __m128i idx = _mm_add_epi32(_mm_mullo_epi32(r, ps), c);
                lanes = _mm_and_si128(LaneMask(in),
                                      _mm_cmplt_epi32(_mm_setr_epi32(0, 1, 2, 3), _mm_set1_epi32(valid)));
                // The sample gathers do not wait for the gate: every inside lane
                // may be read.
                up = _mm_mask_i32gather_epi32(izero, upper, idx, lanes, 1);
                lo = _mm_mask_i32gather_epi32(izero, lower, idx, lanes, 1);
                if (kColumn) {
                    const __m128i gidx = _mm_add_epi32(_mm_mullo_epi32(r, gs), c);
                    const __m128i g = _mm_mask_i32gather_epi32(izero, gate, gidx, lanes, 1);
                    pass = _mm_cmpeq_epi32(_mm_and_si128(g, byteMask), izero);
                }
            }
            if (!kColumn) {
                const int e4 = LoadUpTo4(eligible + i, valid);
                pass = _mm_xor_si128(_mm_cmpeq_epi32(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(e4)), izero),
                                     _mm_set1_epi32(-1));
            }
            entering[v] = _mm_movemask_ps(_mm_castsi128_ps(_mm_and_si128(lanes, pass)));
            // Bytes 0, 1 of up and 2, 3 of lo.
            samples[v] = _mm_blend_epi16(up, lo, 0xAA);
        }
        for (int i = block, v = 0; i < blockEnd; i += 4, v++) {
            const int sel = entering[v];
            if (sel == 0) continue;
            const int valid = w.inner1 - i;
            const __m256d dispX = _mm256_add_pd(_mm256_loadu_pd(&w.t1[i]), s1);
            const __m256d dispY = _mm256_add_pd(_mm256_loadu_pd(&w.t2[i]), s2);
            const __m128i q = samples[v];
            const __m128i i00 = _mm_and_si128(q, byteMask);
            const __m128i cA = _mm_and_si128(_mm_srli_epi32(q, 8), byteMask);
            const __m128i cB = _mm_and_si128(_mm_srli_epi32(q, 16), byteMask);
            const __m128i i11 = _mm_srli_epi32(q, 24);
            // Column walk: [r][c + 1] is (x1, y1 + 1); row walk: (x1 + 1, y1).
            const __m128i i10 = kColumn ? cB : cA;
            const __m128i i01 = kColumn ? cA : cB;
            const int c4 = LoadUpTo4(cur + i, valid);
            const __m128i cv = _mm_cvtepu8_epi32(_mm_cvtsi32_si128(c4));
            // The floors of the entering lanes as doubles (truncation inside the plane).
            const __m256d fx = _mm256_round_pd(dispX, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
            const __m256d fy = _mm256_round_pd(dispY, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
            const __m256d dk = _mm256_sub_pd(dispX, fx);
            const __m256d dl = _mm256_sub_pd(dispY, fy);
            const __m256d p00 = _mm256_cvtepi32_pd(i00), p10 = _mm256_cvtepi32_pd(i10);
            const __m256d p01 = _mm256_cvtepi32_pd(i01), p11 = _mm256_cvtepi32_pd(i11);
            const __m256d omk = _mm256_sub_pd(one, dk), oml = _mm256_sub_pd(one, dl);
            __m256d bilin = _mm256_mul_pd(_mm256_mul_pd(p00, omk), oml);
            bilin = _mm256_add_pd(bilin, _mm256_mul_pd(_mm256_mul_pd(p10, dk), oml));
            bilin = _mm256_add_pd(bilin, _mm256_mul_pd(_mm256_mul_pd(p01, omk), dl));
            bilin = _mm256_add_pd(bilin, _mm256_mul_pd(_mm256_mul_pd(p11, dk), dl));
            const __m256d e = _mm256_sub_pd(bilin, _mm256_cvtepi32_pd(cv));
            // Differences of samples are small integers: the same doubles whether
            // taken in int or in double.
            const __m256d dIdx = _mm256_add_pd(_mm256_mul_pd(_mm256_sub_pd(p10, p00), oml),
                                               _mm256_mul_pd(_mm256_sub_pd(p11, p01), dl));
            const __m256d dIdy = _mm256_add_pd(_mm256_mul_pd(_mm256_sub_pd(p01, p00), omk),
                                               _mm256_mul_pd(_mm256_sub_pd(p11, p10), dk));
            const __m256d inner = _mm256_loadu_pd(&w.index[i]);
            __m256d records[4];
            Transpose4(dIdx, dIdy, e, inner, records);
            for (int l = 0; l < 4; l++) {
                if (!((sel >> l) & 1)) continue;
                _mm256_store_pd(rec + kRecordDoubles * n, records[l]);
                n++;
            }
        }
    }
    return n;
}

template <bool kColumn>
GMC_AVX2 int LineRecordsAvx2(const Walk& w, int o, double* rec) {
    return LineRecordsBody<kColumn>(w, o, rec);
}

// The sums of the records of lines [o0, o1) made by LineRecords (counts[k]
// records for line o0 + k), in record order, with the windows and products
// of ProductSums. The values of a record are rebuilt
// as fields * multiplier, the multiplier holding 1, x and y: products by 1
// are exact and x dIdx is dIdx x, so they are the producer's doubles.
template <bool kColumn>
GMC_AVX2 __attribute__((always_inline)) inline void SumRecordsBody(const double* rec, const int* counts,
                                                                   int o0, int o1, double* acc) {
    ProductSums sums;
    sums.Load(acc);
    // lo = (dIdx, x dIdx, y dIdx, dIdy), hi = (x dIdy, y dIdy, e, dIdx): the
    // inner index goes to lanes 2 (lo) and 1 (hi) in a column walk, to
    // lanes 1 (lo) and 0 (hi) in a row walk.
    const int innerLo = kColumn ? 0x4 : 0x2, innerHi = kColumn ? 0x2 : 0x1;
    for (int o = o0; o < o1; o++) {
        const double outer = static_cast<double>(o);
        const __m256d baseLo = kColumn ? _mm256_setr_pd(1, outer, 1, 1) : _mm256_setr_pd(1, 1, outer, 1);
        const __m256d baseHi = kColumn ? _mm256_setr_pd(outer, 1, 1, 1) : _mm256_setr_pd(1, outer, 1, 1);
        const int n = counts[o - o0];
        for (int r = 0; r < n; r++, rec += kRecordDoubles) {
            const __m256d fields = _mm256_load_pd(rec);
            const __m256d inner = _mm256_broadcast_sd(rec + 3);
            const __m256d lo = _mm256_mul_pd(_mm256_permute4x64_pd(fields, _MM_SHUFFLE(1, 0, 0, 0)),
                                             _mm256_blend_pd(baseLo, inner, innerLo));
            const __m256d hi = _mm256_mul_pd(_mm256_permute4x64_pd(fields, _MM_SHUFFLE(0, 2, 1, 1)),
                                             _mm256_blend_pd(baseHi, inner, innerHi));
            sums.Add(lo, hi);
        }
    }
    sums.Store(acc);
}
template <bool kColumn>
GMC_AVX2 void SumRecordsAvx2(const double* rec, const int* counts, int o0, int o1, double* acc) {
    SumRecordsBody<kColumn>(rec, counts, o0, o1, acc);
}

const LineKernels kAvx2Lines = {
    LineRecordsAvx2<true>,
    LineRecordsAvx2<false>,
    SumRecordsAvx2<true>,
    SumRecordsAvx2<false>,
};

void MaskedColumnsAvx2(const fast::ColumnViews& level, const double* a, double* M, double* b) {
    RunWalk(MaskedWalk(level, a), &kAvx2Lines, M, b);
}

void InlierEligibleAvx2(ConstPlane current, ConstPlane previous, ConstPlane eligible, const double* a,
                        double* M, double* b) {
    Walk w;
    if (InlierWalk(current, previous, eligible, a, &w)) RunWalk(w, &kAvx2Lines, M, b);
}

void MaskedAvx2(ConstPlane current, ConstPlane previous, ConstPlane mask, const double* a, double* M,
                double* b) {
    MaskedFromPlanes(MaskedColumnsAvx2, current, previous, mask, a, M, b);
}

void InlierAvx2(ConstPlane current, ConstPlane previous, ConstPlane diff, int thresh, const double* a,
                double* M, double* b) {
    InlierFromDiff(InlierEligibleAvx2, current, previous, diff, thresh, a, M, b);
}

}  // namespace
}  // namespace normal

void InitNormalEquationsAvx2(NormalEquationsTable* t) {
    t->masked = normal::MaskedAvx2;
    t->inlier = normal::InlierAvx2;
    t->maskedColumns = normal::MaskedColumnsAvx2;
    t->inlierEligible = normal::InlierEligibleAvx2;
}

}  // namespace kernels

#endif
