// The plane kernels' AVX-512 bodies: 64 samples a vector, masked at the
// ends of rows.
#if defined(__x86_64__)

#include <immintrin.h>

#include <climits>
#include <cstring>
#include <vector>

#include "PlaneParts.h"
#include "Tables.h"

namespace kernels {
namespace plane {
namespace {

#define GMC_AVX512 __attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,popcnt")))

// A mask of the first n lanes of 64 (all of them when n >= 64).
inline unsigned long long FirstBytes(long long n) {
    return n >= 64 ? ~0ULL : (1ULL << n) - 1;
}

// |p - q| of 64 bytes.
GMC_AVX512 inline __m512i AbsDiff64(__m512i p, __m512i q) {
    return _mm512_sub_epi8(_mm512_max_epu8(p, q), _mm512_min_epu8(p, q));
}

// The horizontal (1, 2, 1) / 4 of a row for outputs x .. x + 31 (x >= 1), in
// 16 bits; m covers the bytes of the outputs wanted.
GMC_AVX512 inline __m512i HorizontalChunk(const unsigned char* row, int x, __mmask64 m) {
    const __m512i low = _mm512_set1_epi16(0xFF);
    const __m512i before = _mm512_maskz_loadu_epi8(m, row + 2 * x - 1);  // low bytes: 2 x - 1
    const __m512i at = _mm512_maskz_loadu_epi8(m, row + 2 * x);          // low: 2 x, high: 2 x + 1
    const __m512i sum = _mm512_add_epi16(
        _mm512_add_epi16(_mm512_and_si512(before, low), _mm512_slli_epi16(_mm512_and_si512(at, low), 1)),
        _mm512_srli_epi16(at, 8));
    return _mm512_srli_epi16(sum, 2);
}

// Thirty-two outputs of the reduction from the rows left, centre and right
// (x >= 1), n of them wanted.
GMC_AVX512 inline __m256i ReduceChunk(const unsigned char* l, const unsigned char* c, const unsigned char* r,
                                      int x, int n) {
    const __mmask64 m = FirstBytes(2LL * n);
    const __m512i v = _mm512_srli_epi16(
        _mm512_add_epi16(
            _mm512_add_epi16(HorizontalChunk(l, x, m), _mm512_slli_epi16(HorizontalChunk(c, x, m), 1)),
            HorizontalChunk(r, x, m)),
        2);
    return _mm512_maskz_cvtepi16_epi8(0xFFFFFFFF, v);
}

// Output rows y0 .. y1 - 1 of the reduction; column 0 on its own (its left
// neighbour is itself), the others 32 at a time.
GMC_AVX512 void GaussReduceRowsAvx512(ConstPlane in, Plane out, int y0, int y1) {
    const int w2 = in.width / 2;
    auto h0 = [](const unsigned char* row) { return (row[0] + 2 * row[0] + row[1]) / 4; };
    for (int y = y0; y < y1; y++) {
        const unsigned char* l = in.Row(y > 0 ? 2 * y - 1 : 0);
        const unsigned char* c = in.Row(2 * y);
        const unsigned char* r = in.Row(2 * y + 1);
        unsigned char* o = out.Row(y);
        o[0] = static_cast<unsigned char>((h0(l) + 2 * h0(c) + h0(r)) >> 2);
        for (int x = 1; x < w2; x += 32) {
            const int n = w2 - x < 32 ? w2 - x : 32;
            _mm256_mask_storeu_epi8(o + x, static_cast<__mmask32>(FirstBytes(n)), ReduceChunk(l, c, r, x, n));
        }
    }
}

// col += |a - b| of row enter (and -= |a - b| of row leave when leave >= 0)
// over columns 0 .. columns - 1; col holds 32 more, kept 0.
GMC_AVX512 void ColumnUpdate(ConstPlane a, ConstPlane b, unsigned short* col, int columns, int enter,
                             int leave) {
    const unsigned char* pe = a.Row(enter);
    const unsigned char* qe = b.Row(enter);
    for (int c = 0; c < columns; c += 32) {
        const __mmask32 m = static_cast<__mmask32>(FirstBytes(columns - c));
        const __m256i s = _mm256_maskz_loadu_epi8(m, pe + c), t = _mm256_maskz_loadu_epi8(m, qe + c);
        const __m256i de = _mm256_sub_epi8(_mm256_max_epu8(s, t), _mm256_min_epu8(s, t));
        __m512i v = _mm512_add_epi16(_mm512_loadu_si512(col + c), _mm512_cvtepu8_epi16(de));
        if (leave >= 0) {
            const __m256i u = _mm256_maskz_loadu_epi8(m, a.Row(leave) + c);
            const __m256i w = _mm256_maskz_loadu_epi8(m, b.Row(leave) + c);
            v = _mm512_sub_epi16(
                v, _mm512_cvtepu8_epi16(_mm256_sub_epi8(_mm256_max_epu8(u, w), _mm256_min_epu8(u, w))));
        }
        _mm512_storeu_si512(col + c, v);
    }
}

// 16-bit running column sums: window <= 16, so that the window sums stay
// below 2^16, and the quotient by the area is the high half of the product
// with magic, shifted right by shift (checked against every sum).
GMC_AVX512 void AbsDiffAverageRowsAvx512(ConstPlane a, ConstPlane b, Plane out, int window, int first,
                                         int last, unsigned short magic, int shift) {
    const int halfLow = window / 2, halfHigh = window - window / 2;
    const int x0 = halfLow, centres = a.width - 2 * halfLow;
    const int columns = centres + window - 1;
    std::vector<unsigned short> column(static_cast<size_t>(columns) + 96, 0);
    unsigned short* __restrict col = column.data();
    for (int r = first - halfLow; r <= first + halfHigh - 1; ++r) ColumnUpdate(a, b, col, columns, r, -1);
    const __m512i mul = _mm512_set1_epi16(static_cast<short>(magic));
    const __m128i sh = _mm_cvtsi32_si128(shift);
    for (int y = first; y < last; ++y) {
        if (y > first) ColumnUpdate(a, b, col, columns, y + halfHigh - 1, y - 1 - halfLow);
        unsigned char* row = out.Row(y) + x0;
        for (int i = 0; i < centres; i += 32) {
            __m512i s = _mm512_loadu_si512(col + i);
            for (int u = 1; u < window; u++) s = _mm512_add_epi16(s, _mm512_loadu_si512(col + i + u));
            const __m512i q = _mm512_srl_epi16(_mm512_mulhi_epu16(s, mul), sh);
            _mm256_mask_storeu_epi8(row + i, static_cast<__mmask32>(FirstBytes(centres - i)),
                                    _mm512_maskz_cvtepi16_epi8(0xFFFFFFFF, q));
        }
    }
}

// Rows y0 .. y1 - 1 of |a - b|, 64 samples a time.
GMC_AVX512 void AbsDiffRowsAvx512(ConstPlane a, ConstPlane b, Plane out, int y0, int y1) {
    for (int y = y0; y < y1; y++) {
        const unsigned char* p = a.Row(y);
        const unsigned char* q = b.Row(y);
        unsigned char* o = out.Row(y);
        for (int x = 0; x < a.width; x += 64) {
            const __mmask64 m = FirstBytes(a.width - x);
            _mm512_mask_storeu_epi8(
                o + x, m, AbsDiff64(_mm512_maskz_loadu_epi8(m, p + x), _mm512_maskz_loadu_epi8(m, q + x)));
        }
    }
}

GMC_AVX512 void BinariseRowsAvx512(ConstPlane in, Plane out, unsigned char threshold, unsigned char black,
                                   unsigned char white, int y0, int y1) {
    const __m512i t = _mm512_set1_epi8(static_cast<char>(threshold));
    const __m512i bl = _mm512_set1_epi8(static_cast<char>(black)),
                  wh = _mm512_set1_epi8(static_cast<char>(white));
    for (int y = y0; y < y1; y++) {
        const unsigned char* p = in.Row(y);
        unsigned char* o = out.Row(y);
        for (int x = 0; x < in.width; x += 64) {
            const __mmask64 m = FirstBytes(in.width - x);
            const __mmask64 low = _mm512_cmple_epu8_mask(_mm512_maskz_loadu_epi8(m, p + x), t);
            _mm512_mask_storeu_epi8(o + x, m, _mm512_mask_blend_epi8(low, wh, bl));
        }
    }
}

// Sum of |p(x + dx) - c(x)| (where m(x + dx) == 0 when a mask is given)
// over x in [xa, xb) of rows y0 .. y1 - 1 (previous and mask rows y + dy).
GMC_AVX512 long long ShiftSadRowsAvx512(ConstPlane current, ConstPlane previous, const ConstPlane* mask,
                                        long long xa, long long xb, long long dx, long long dy, long long y0,
                                        long long y1) {
    __m512i acc = _mm512_setzero_si512();
    const __m512i zero = _mm512_setzero_si512();
    for (long long y = y0; y < y1; y++) {
        const unsigned char* c = current.Row(static_cast<int>(y)) + xa;
        const unsigned char* p = previous.Row(static_cast<int>(y + dy)) + xa + dx;
        const unsigned char* mr = mask != nullptr ? mask->Row(static_cast<int>(y + dy)) + xa + dx : nullptr;
        for (long long x = 0; x < xb - xa; x += 64) {
            __mmask64 m = FirstBytes(xb - xa - x);
            if (mr != nullptr) m = _mm512_mask_cmpeq_epi8_mask(m, _mm512_maskz_loadu_epi8(m, mr + x), zero);
            acc = _mm512_add_epi64(
                acc, _mm512_sad_epu8(_mm512_maskz_loadu_epi8(m, p + x), _mm512_maskz_loadu_epi8(m, c + x)));
        }
    }
    long long lanes[8];
    _mm512_storeu_si512(lanes, acc);
    return ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) + ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7]));
}

// The byte of m * gain for 64 bytes m: the low byte of a product depends
// only on the low bytes of its factors.
GMC_AVX512 inline __m512i TimesGain(__m512i m, __m512i gain16) {
    const __m512i low = _mm512_set1_epi16(0xFF);
    const __m512i even = _mm512_and_si512(_mm512_mullo_epi16(_mm512_and_si512(m, low), gain16), low);
    const __m512i odd = _mm512_slli_epi16(_mm512_mullo_epi16(_mm512_srli_epi16(m, 8), gain16), 8);
    return _mm512_or_si512(even, odd);
}

GMC_AVX512 void MaxFilterRowsAvx512(ConstPlane in, Plane out, int window, unsigned clip, unsigned gain,
                                    int first, int last) {
    const int halfLow = window / 2;
    const int x0 = halfLow, centres = in.width - 2 * halfLow;
    const int columns = centres + window - 1;
    std::vector<unsigned char> columnMax(static_cast<size_t>(columns) + 128, 0);
    unsigned char* __restrict column = columnMax.data();
    const __m512i cl = _mm512_set1_epi8(static_cast<char>(clip < 256 ? clip : 255));
    const __m512i g = _mm512_set1_epi16(static_cast<short>(gain & 0xFF));
    for (int y = first; y < last; ++y) {
        const unsigned char* top = in.Row(y - halfLow);
        for (int k = 0; k < columns; k += 64) {
            const __mmask64 m = FirstBytes(columns - k);
            __m512i v = _mm512_maskz_loadu_epi8(m, top + k);
            for (int r = 1; r < window; ++r)
                v = _mm512_max_epu8(v, _mm512_maskz_loadu_epi8(m, top + in.stride * r + k));
            _mm512_storeu_si512(column + k, v);
        }
        unsigned char* row = out.Row(y) + x0;
        for (int i = 0; i < centres; i += 64) {
            __m512i v = _mm512_loadu_si512(column + i);
            for (int u = 1; u < window; ++u) v = _mm512_max_epu8(v, _mm512_loadu_si512(column + i + u));
            // m > clip ? clip * gain : m * gain, as bytes: min(m, clip) * gain.
            _mm512_mask_storeu_epi8(row + i, FirstBytes(centres - i), TimesGain(_mm512_min_epu8(v, cl), g));
        }
    }
}

// Sums of the 8 x 8 blocks of block rows j0 .. j1 - 1, eight blocks a time.
GMC_AVX512 void BlockSums8Avx512(ConstPlane in, int wx, int j0, int j1, int* sums) {
    for (int j = j0; j < j1; j++) {
        int* s = sums + static_cast<size_t>(j) * wx;
        for (int i = 0; i < wx; i += 8) {
            const __mmask64 m = FirstBytes(8LL * (wx - i));
            __m512i acc = _mm512_setzero_si512();
            for (int y = 0; y < 8; y++)
                acc = _mm512_add_epi64(acc,
                                       _mm512_sad_epu8(_mm512_maskz_loadu_epi8(m, in.Row(8 * j + y) + 8 * i),
                                                       _mm512_setzero_si512()));
            const int n = wx - i < 8 ? wx - i : 8;
            _mm256_mask_storeu_epi32(s + i, static_cast<__mmask8>((1u << n) - 1),
                                     _mm512_maskz_cvtepi64_epi32(0xFF, acc));
        }
    }
}

// The bytes at offsets idx of the lanes k of a plane, from four-byte reads
// that start at lastStart at the latest.
GMC_AVX512 inline __m256i GatherBytes(const int* base, __m256i idx, __m256i lastStart, __mmask8 k) {
    const __m256i start = _mm256_min_epi32(idx, lastStart);
    const __m256i word = _mm256_mmask_i32gather_epi32(_mm256_setzero_si256(), k, start, base, 1);
    const __m256i bits = _mm256_slli_epi32(_mm256_sub_epi32(idx, start), 3);
    return _mm256_and_si256(_mm256_srlv_epi32(word, bits), _mm256_set1_epi32(0xFF));
}

// Eight positions of the affine search a time. The mask and previous
// samples come from 4-byte gathers that stay inside each plane: a position
// in the last three bytes reads the four bytes ending at the last one.
GMC_AVX512 long long MaskedAffineSadRowsAvx512(ConstPlane current, ConstPlane previous, ConstPlane mask,
                                               const double* bx, const double* by, const double* h, int y0,
                                               int y1) {
    const int W = current.width, H = current.height;
    const __m512d half = _mm512_set1_pd(0.5), zero = _mm512_setzero_pd();
    const __m256i wv = _mm256_set1_epi32(W), hv = _mm256_set1_epi32(H);
    const __m256i maskStride = _mm256_set1_epi32(static_cast<int>(mask.stride));
    const __m256i prevStride = _mm256_set1_epi32(static_cast<int>(previous.stride));
    const __m256i maskLast = _mm256_set1_epi32(static_cast<int>((H - 1) * mask.stride + W - 1 - 3));
    const __m256i prevLast = _mm256_set1_epi32(static_cast<int>((H - 1) * previous.stride + W - 1 - 3));
    const __m256i span = _mm256_set1_epi32(15);
    const int* maskBase = reinterpret_cast<const int*>(mask.data);
    const int* prevBase = reinterpret_cast<const int*>(previous.data);
    long long total = 0;
    for (int y = y0; y < y1; y++) {
        const __m512d sx = _mm512_set1_pd(y * h[2]), sy = _mm512_set1_pd(y * h[5]);
        const unsigned char* c = current.Row(y);
        __m256i acc = _mm256_setzero_si256();
        for (int x = 0; x < W; x += 8) {
            const __mmask8 valid = W - x >= 8 ? 0xFF : static_cast<__mmask8>((1u << (W - x)) - 1);
            const __m512d px = _mm512_add_pd(_mm512_maskz_loadu_pd(valid, bx + x), sx);
            const __m512d py = _mm512_add_pd(_mm512_maskz_loadu_pd(valid, by + x), sy);
            // Halves away from zero; NaN and values out of the int range give INT_MIN.
            const __m512d rx = _mm512_mask_sub_pd(_mm512_add_pd(px, half),
                                                  _mm512_cmp_pd_mask(px, zero, _CMP_LT_OQ), px, half);
            const __m512d ry = _mm512_mask_sub_pd(_mm512_add_pd(py, half),
                                                  _mm512_cmp_pd_mask(py, zero, _CMP_LT_OQ), py, half);
            const __m256i ix = _mm512_maskz_cvttpd_epi32(0xFF, rx), iy = _mm512_maskz_cvttpd_epi32(0xFF, ry);
            __mmask8 k = valid & _mm256_cmplt_epu32_mask(ix, wv) & _mm256_cmplt_epu32_mask(iy, hv);
            if (k == 0) continue;
            const int row = _mm256_cvtsi256_si32(iy);
            const int first = _mm256_cvtsi256_si32(ix), last = _mm256_extract_epi32(ix, 7);
            const int base = first < last ? first : last;
            const __m256i rel = _mm256_sub_epi32(ix, _mm256_set1_epi32(base));
            __m256i p;
            if (k == 0xFF && _mm256_cmpeq_epi32_mask(iy, _mm256_set1_epi32(row)) == 0xFF &&
                _mm256_cmple_epu32_mask(rel, span) == 0xFF) {
                // All eight in one row within 16 columns: two loads and permutes.
                const __mmask16 bytesIn = static_cast<__mmask16>(FirstBytes(W - base));
                const __m128i m16 = _mm_maskz_loadu_epi8(bytesIn, mask.Row(row) + base);
                const __m128i p16 = _mm_maskz_loadu_epi8(bytesIn, previous.Row(row) + base);
                const __m256i m = _mm256_permutex2var_epi32(_mm256_cvtepu8_epi32(m16), rel,
                                                            _mm256_cvtepu8_epi32(_mm_srli_si128(m16, 8)));
                p = _mm256_permutex2var_epi32(_mm256_cvtepu8_epi32(p16), rel,
                                              _mm256_cvtepu8_epi32(_mm_srli_si128(p16, 8)));
                k = _mm256_mask_cmpeq_epi32_mask(k, m, _mm256_setzero_si256());
                if (k == 0) continue;
            } else {
                const __m256i mi = _mm256_add_epi32(_mm256_mullo_epi32(iy, maskStride), ix);
                k = _mm256_mask_cmpeq_epi32_mask(k, GatherBytes(maskBase, mi, maskLast, k),
                                                 _mm256_setzero_si256());
                if (k == 0) continue;
                const __m256i pi = _mm256_add_epi32(_mm256_mullo_epi32(iy, prevStride), ix);
                p = GatherBytes(prevBase, pi, prevLast, k);
            }
            const __m256i q = _mm256_cvtepu8_epi32(_mm_maskz_loadu_epi8(valid, c + x));
            acc = _mm256_mask_add_epi32(acc, k, acc, _mm256_abs_epi32(_mm256_sub_epi32(p, q)));
        }
        // Eight lanes of at most 255 * ceil(W / 8) each.
        const __m256i wide = _mm256_add_epi64(_mm256_cvtepu32_epi64(_mm256_castsi256_si128(acc)),
                                              _mm256_cvtepu32_epi64(_mm256_extracti128_si256(acc, 1)));
        total += _mm256_extract_epi64(wide, 0) + _mm256_extract_epi64(wide, 1) +
                 _mm256_extract_epi64(wide, 2) + _mm256_extract_epi64(wide, 3);
    }
    return total;
}

void GaussReduceAvx512(ConstPlane in, Plane out) {
    const int w2 = in.width / 2, h2 = in.height / 2;
    if (w2 < 1 || h2 < 1) return;
    ParallelFor(h2, RowsPerPart(2 * in.width, kStreamingSamplesPerPart),
                [&](int y0, int y1) { GaussReduceRowsAvx512(in, out, y0, y1); });
}

void AbsDiffAvx512(ConstPlane a, ConstPlane b, Plane out) {
    ParallelFor(a.height, RowsPerPart(a.width, kStreamingSamplesPerPart),
                [&](int y0, int y1) { AbsDiffRowsAvx512(a, b, out, y0, y1); });
}

// Window sums below 2^16 whose quotients one 16-bit multiplier gives; the
// scalar body takes the others.
void AbsDiffAverageAvx512(ConstPlane a, ConstPlane b, Plane out, int window) {
    if (window < 1) return;
    const long long halfLow = window / 2, halfHigh = window - window / 2;
    const long long x0 = halfLow, x1 = a.width - halfLow;
    const long long y0 = halfLow, y1 = a.height - halfLow;
    if (x0 >= x1 || y0 >= y1) return;
    const int columns = static_cast<int>(x1 - 1 + halfHigh);
    const long long maxSum = static_cast<long long>(window) * window * 255;
    const QuotientMultiplier q = maxSum < (1 << 16) ? MultiplierFor(window) : QuotientMultiplier();
    if (!q.exact) {
        AbsDiffAverageScalar(a, b, out, window);
        return;
    }
    ParallelFor(static_cast<int>(y1 - y0), RowsPerPart(columns, 2 * kSamplesPerPart), [&](int r0, int r1) {
        AbsDiffAverageRowsAvx512(a, b, out, window, static_cast<int>(y0 + r0), static_cast<int>(y0 + r1),
                                 q.magic, q.shift);
    });
}

void MaxFilterAvx512(ConstPlane in, Plane out, int window, unsigned clip, unsigned gain) {
    if (window < 1) return;
    const long long halfLow = window / 2, halfHigh = window - window / 2;
    const long long x0 = halfLow, x1 = in.width - halfLow;
    const long long y0 = halfLow, y1 = in.height - halfLow;
    if (x0 >= x1 || y0 >= y1) return;
    const int columns = static_cast<int>(x1 - 1 + halfHigh);
    ParallelFor(static_cast<int>(y1 - y0), RowsPerPart(columns, 2 * kSamplesPerPart), [&](int r0, int r1) {
        MaxFilterRowsAvx512(in, out, window, clip, gain, static_cast<int>(y0 + r0),
                            static_cast<int>(y0 + r1));
    });
}

void BinariseAvx512(ConstPlane in, Plane out, unsigned char threshold, unsigned char black,
                    unsigned char white) {
    ParallelFor(in.height, RowsPerPart(in.width, kStreamingSamplesPerPart),
                [&](int y0, int y1) { BinariseRowsAvx512(in, out, threshold, black, white, y0, y1); });
}

// Blocks of 8 x 8; the scalar body takes other sizes.
void BlockSumsAvx512(ConstPlane in, int w, int wx, int wy, int* sums) {
    if (w != 8) {
        BlockSumsScalar(in, w, wx, wy, sums);
        return;
    }
    ParallelFor(wy, RowsPerPart(8 * in.width, kStreamingSamplesPerPart),
                [&](int j0, int j1) { BlockSums8Avx512(in, wx, j0, j1, sums); });
}

// With mask null, ShiftSad; otherwise MaskedShiftSad.
long long SadAtShiftAvx512(ConstPlane current, ConstPlane previous, const ConstPlane* mask, long long dx,
                           long long dy) {
    const int W = current.width, H = current.height;
    // Positions x with 0 <= x + dx < W, y with 0 <= y + dy < H.
    const long long xa = dx < 0 ? -dx : 0, xb = dx > 0 ? W - dx : W;
    const long long ya = dy < 0 ? -dy : 0, yb = dy > 0 ? H - dy : H;
    if (xa >= xb || ya >= yb) return 0;
    SharedSum shared;
    ParallelFor(static_cast<int>(yb - ya), RowsPerPart(W, kStreamingSamplesPerPart), [&](int r0, int r1) {
        shared.Add(ShiftSadRowsAvx512(current, previous, mask, xa, xb, dx, dy, ya + r0, ya + r1));
    });
    return shared.total;
}

long long ShiftSadAvx512(ConstPlane current, ConstPlane previous, int dx, int dy) {
    return SadAtShiftAvx512(current, previous, nullptr, dx, dy);
}

long long MaskedShiftSadAvx512(ConstPlane current, ConstPlane previous, ConstPlane mask, long long dx,
                               long long dy) {
    return SadAtShiftAvx512(current, previous, &mask, dx, dy);
}

// Gathers address a plane by 32-bit offsets and read four bytes; the scalar
// body takes planes beyond that.
long long MaskedAffineSadAvx512(ConstPlane current, ConstPlane previous, ConstPlane mask, double a0,
                                double a3, const double* h) {
    const int W = current.width, H = current.height;
    auto gatherable = [&](ConstPlane p) {
        const long long last = (H - 1LL) * p.stride + W - 1;
        return last >= 3 && last < INT_MAX && p.stride > 0;
    };
    if (!(W > 0 && H > 0 && gatherable(previous) && gatherable(mask)))
        return MaskedAffineSadScalar(current, previous, mask, a0, a3, h);
    std::vector<double> bx(W), by(W);
    for (int x = 0; x < W; x++) {
        bx[x] = a0 + x * h[1];
        by[x] = a3 + x * h[4];
    }
    SharedSum shared;
    ParallelFor(H, RowsPerPart(W), [&](int y0, int y1) {
        shared.Add(MaskedAffineSadRowsAvx512(current, previous, mask, bx.data(), by.data(), h, y0, y1));
    });
    return shared.total;
}

}  // namespace
}  // namespace plane

void InitPlaneAvx512(PlaneTable* t) {
    t->gaussReduce = plane::GaussReduceAvx512;
    t->absDiff = plane::AbsDiffAvx512;
    t->absDiffAverage = plane::AbsDiffAverageAvx512;
    t->maxFilter = plane::MaxFilterAvx512;
    t->binarise = plane::BinariseAvx512;
    t->blockSums = plane::BlockSumsAvx512;
    t->shiftSad = plane::ShiftSadAvx512;
    t->maskedShiftSad = plane::MaskedShiftSadAvx512;
    t->maskedAffineSad = plane::MaskedAffineSadAvx512;
}

}  // namespace kernels

#endif
