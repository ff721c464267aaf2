#include "NormalEquations.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>

#include "Rounding.h"

#define GMC_AVX2 __attribute__((target("avx2")))
#define GMC_AVX512 __attribute__((target("avx2,avx512f,avx512vl,avx512bw,avx512dq")))

namespace kernels {

namespace {

const int kDim = 6;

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

namespace fast {

namespace {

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

#if defined(__x86_64__)

// Doubles of one pixel's record (dIdx, dIdy, e, inner index) in the
// threaded walk.
const int kRecordDoubles = 4;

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
    GMC_AVX2 __attribute__((always_inline)) void Zero() {
        a0 = a1 = a2 = a3 = a4 = a5 = a6 = a7 = _mm256_setzero_pd();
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

// The sums of one line added to acc[0..31], pixel after pixel. Four pixels
// at a time: the per-pixel doubles are computed in lanes, with exactly the
// operations of AddPixel in its order (no fused multiply-add is enabled),
// then added lane after lane. The samples come from four-byte gathers at the
// floor (first two bytes) and at floor + stride - 2 (last two bytes), which
// stay inside the plane for stride >= 2.
// kRecords: instead of summing, each entering pixel is stored to rec as a
// record of four doubles (dIdx, dIdy, e, inner index), in pixel order;
// returns their number. The summer rebuilds the values from it and the
// line's outer index.
template <bool kColumn, bool kRecords>
GMC_AVX2 __attribute__((always_inline)) inline int LineValuesBody(const Walk& w, int o, double* acc,
                                                                  double* rec) {
    int n = 0;
    ProductSums sums;
    if (!kRecords)
        sums.Load(acc);
    else
        sums.Zero();
    const __m256d s1 = _mm256_set1_pd(w.S1(o)), s2 = _mm256_set1_pd(w.S2(o));
    const __m256d zero = _mm256_setzero_pd(), one = _mm256_set1_pd(1.0);
    const __m256d limX = _mm256_set1_pd(w.W - 1), limY = _mm256_set1_pd(w.H - 1);
    const __m256d outer = _mm256_set1_pd(static_cast<double>(o));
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
    for (int i = w.inner0; i < w.inner1; i += 4) {
        const __m256d dispX = _mm256_add_pd(_mm256_loadu_pd(&w.t1[i]), s1);
        const __m256d dispY = _mm256_add_pd(_mm256_loadu_pd(&w.t2[i]), s2);
        const __m256d in = _mm256_and_pd(
            _mm256_and_pd(_mm256_cmp_pd(dispX, zero, _CMP_GE_OQ), _mm256_cmp_pd(dispX, limX, _CMP_LT_OQ)),
            _mm256_and_pd(_mm256_cmp_pd(dispY, zero, _CMP_GE_OQ), _mm256_cmp_pd(dispY, limY, _CMP_LT_OQ)));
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
            up = _mm_shuffle_epi8(rowA, _mm_add_epi32(pair, _mm_set1_epi32(static_cast<int>(0x80800100u))));
            lo = _mm_shuffle_epi8(
                rowB, _mm_add_epi32(_mm_slli_epi32(pair, 16), _mm_set1_epi32(static_cast<int>(0x01008080u))));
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
        sel = _mm_movemask_ps(_mm_castsi128_ps(_mm_and_si128(lanes, pass)));
        if (sel == 0) continue;
        const __m128i i00 = _mm_and_si128(up, byteMask);
        const __m128i cA = _mm_and_si128(_mm_srli_epi32(up, 8), byteMask);
        const __m128i cB = _mm_and_si128(_mm_srli_epi32(lo, 16), byteMask);
        const __m128i i11 = _mm_srli_epi32(lo, 24);
        // Column walk: [r][c + 1] is (x1, y1 + 1); row walk: (x1 + 1, y1).
        const __m128i i10 = kColumn ? cB : cA;
        const __m128i i01 = kColumn ? cA : cB;
        const int c4 = LoadUpTo4(cur + i, valid);
        const __m128i cv = _mm_cvtepu8_epi32(_mm_cvtsi32_si128(c4));
        const __m256d fx = _mm256_cvtepi32_pd(x1), fy = _mm256_cvtepi32_pd(y1);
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
        if (kRecords) {
            __m256d records[4];
            Transpose4(dIdx, dIdy, e, inner, records);
            for (int l = 0; l < 4; l++) {
                if (!((sel >> l) & 1)) continue;
                _mm256_store_pd(rec + kRecordDoubles * n, records[l]);
                n++;
            }
            continue;
        }
        const __m256d xd = kColumn ? outer : inner, yd = kColumn ? inner : outer;
        const __m256d g0 = dIdx, g1 = _mm256_mul_pd(xd, dIdx), g2 = _mm256_mul_pd(yd, dIdx);
        const __m256d g3 = dIdy, g4 = _mm256_mul_pd(xd, dIdy), g5 = _mm256_mul_pd(yd, dIdy);
        __m256d lo4[4], hi4[4];
        Transpose4(g0, g1, g2, g3, lo4);
        Transpose4(g4, g5, e, g0, hi4);
        // The shifted windows of S from lo = S[0..3], hi = S[4..7]:
        // S[8..11] = S[1..4] and S[7..10] = lo, since S repeats after 7.
        if (sel == 0xF) {
            sums.Add(lo4[0], hi4[0]);
            sums.Add(lo4[1], hi4[1]);
            sums.Add(lo4[2], hi4[2]);
            sums.Add(lo4[3], hi4[3]);
            continue;
        }
        for (int l = 0; l < 4; l++) {
            if (!((sel >> l) & 1)) continue;
            sums.Add(lo4[l], hi4[l]);
        }
    }
    if (!kRecords) sums.Store(acc);
    return n;
}

template <bool kColumn, bool kRecords>
GMC_AVX2 int LineValuesAvx2(const Walk& w, int o, double* acc, double* rec) {
    return LineValuesBody<kColumn, kRecords>(w, o, acc, rec);
}

// Eight pixels at a time in 512-bit vectors: the same per-pixel operations,
// then the values of each pixel as one vector V = (g0 .. g5, e, g0), whose
// halves are the (lo, hi) record of the four-pixel code, and whose products
// V * V, V * S[1..8], V * S[2..9], V * S[3..10] (S[n] = V[n mod 7]) are
// exactly the products of ProductSums, lane for lane.
// GCC 12's AVX-512 intrinsics pass an undefined vector as their unused
// merge source, which -W(maybe-)uninitialized reports.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

GMC_AVX512 inline void Transpose8(const __m512d* r, __m512d* out) {
    __m512d t[8], u[8];
    for (int k = 0; k < 4; k++) {
        t[2 * k] = _mm512_unpacklo_pd(r[2 * k], r[2 * k + 1]);
        t[2 * k + 1] = _mm512_unpackhi_pd(r[2 * k], r[2 * k + 1]);
    }
    // u[0]: pixels 0, 4 of rows 0..3; u[1]: 1, 5; u[2]: 2, 6; u[3]: 3, 7;
    // u[4..7] the same of rows 4..7.
    for (int h = 0; h < 2; h++) {
        u[4 * h + 0] = _mm512_shuffle_f64x2(t[4 * h + 0], t[4 * h + 2], 0x88);
        u[4 * h + 1] = _mm512_shuffle_f64x2(t[4 * h + 1], t[4 * h + 3], 0x88);
        u[4 * h + 2] = _mm512_shuffle_f64x2(t[4 * h + 0], t[4 * h + 2], 0xDD);
        u[4 * h + 3] = _mm512_shuffle_f64x2(t[4 * h + 1], t[4 * h + 3], 0xDD);
    }
    for (int q = 0; q < 4; q++) {
        out[q] = _mm512_shuffle_f64x2(u[q], u[4 + q], 0x88);
        out[q + 4] = _mm512_shuffle_f64x2(u[q], u[4 + q], 0xDD);
    }
}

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

// Up to eight bytes from p as one 64-bit word; missing bytes are 0.
inline long long LoadUpTo8(const unsigned char* p, int valid) {
    long long word = 0;
    std::memcpy(&word, p, valid >= 8 ? 8 : valid);
    return word;
}

// The lowest c of eight lanes when all are selected, share the row r and lie
// within 14 of it with 16 bytes from it inside the row; -1 otherwise.
GMC_AVX512 inline int SharedRowBase8(__m256i r, __m256i c, int sel, int rowLength) {
    if (sel != 0xFF) return -1;
    const __m256i r0 = _mm256_broadcastd_epi32(_mm256_castsi256_si128(r));
    if (_mm256_cmpeq_epi32_mask(r, r0) != 0xFF) return -1;
    __m256i lo = _mm256_min_epi32(c, _mm256_permute2x128_si256(c, c, 1));
    lo = _mm256_min_epi32(lo, _mm256_shuffle_epi32(lo, 0x4E));
    lo = _mm256_min_epi32(lo, _mm256_shuffle_epi32(lo, 0xB1));
    __m256i hi = _mm256_max_epi32(c, _mm256_permute2x128_si256(c, c, 1));
    hi = _mm256_max_epi32(hi, _mm256_shuffle_epi32(hi, 0x4E));
    hi = _mm256_max_epi32(hi, _mm256_shuffle_epi32(hi, 0xB1));
    const int base = _mm256_cvtsi256_si32(lo), top = _mm256_cvtsi256_si32(hi);
    if (top - base > 14 || base + 16 > rowLength) return -1;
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
    __m512i p1, p3;

    GMC_AVX512 __attribute__((always_inline)) void Init(const double* acc) {
        z0 = _mm512_loadu_pd(acc), z1 = _mm512_loadu_pd(acc + 8);
        z2 = _mm512_permutexvar_pd(_mm512_setr_epi64(1, 2, 3, 4, 5, 6, 0, 1), _mm512_loadu_pd(acc + 16));
        z3 = _mm512_loadu_pd(acc + 24);
        p1 = _mm512_setr_epi64(1, 2, 3, 4, 5, 6, 0, 1);
        p3 = _mm512_setr_epi64(3, 4, 5, 6, 0, 1, 2, 3);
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
    GMC_AVX512 __attribute__((always_inline)) void Add(__m512d v) {
        AddWindows(v, _mm512_permutexvar_pd(p1, v), _mm512_permutexvar_pd(p3, v));
    }
};

template <bool kColumn, bool kRecords>
GMC_AVX512 int LineValuesWide(const Walk& w, int o, double* acc, double* rec) {
    int n = 0;
    WideSums sums;
    alignas(64) static const double kZeros[32] = {};
    sums.Init(kRecords ? kZeros : acc);
    const __m512d s1 = _mm512_set1_pd(w.S1(o)), s2 = _mm512_set1_pd(w.S2(o));
    const __m512d zero = _mm512_setzero_pd(), one = _mm512_set1_pd(1.0);
    const __m512d limX = _mm512_set1_pd(w.W - 1), limY = _mm512_set1_pd(w.H - 1);
    const __m512d outer = _mm512_set1_pd(static_cast<double>(o));
    const unsigned char* cur = w.cur + w.curStride * o;
    const unsigned char* eligible = kColumn ? nullptr : w.gate + w.gateStride * o;
    const __m256i ps = _mm256_set1_epi32(static_cast<int>(w.prevStride));
    const __m256i gs = _mm256_set1_epi32(static_cast<int>(w.gateStride));
    const __m256i byteMask = _mm256_set1_epi32(0xFF), izero = _mm256_setzero_si256();
    const int* upper = reinterpret_cast<const int*>(w.prev);
    const int* lower = reinterpret_cast<const int*>(w.prev + w.prevStride - 2);
    const int* gate = reinterpret_cast<const int*>(w.gate);
    const int rowLength = kColumn ? w.H : w.W;
    for (int i = w.inner0; i < w.inner1; i += 8) {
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
            lo =
                _mm256_shuffle_epi8(rowB, _mm256_add_epi32(_mm256_slli_epi32(pair, 16),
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
            const __m256i e8 = _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(LoadUpTo8(eligible + i, valid)));
            pass = _mm256_cmpneq_epi32_mask(e8, izero);
        }
        sel &= pass;
        if (sel == 0) continue;
        const __m256i i00 = _mm256_and_si256(up, byteMask);
        const __m256i cA = _mm256_and_si256(_mm256_srli_epi32(up, 8), byteMask);
        const __m256i cB = _mm256_and_si256(_mm256_srli_epi32(lo, 16), byteMask);
        const __m256i i11 = _mm256_srli_epi32(lo, 24);
        const __m256i i10 = kColumn ? cB : cA;
        const __m256i i01 = kColumn ? cA : cB;
        const __m256i cv = _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(LoadUpTo8(cur + i, valid)));
        const __m512d fx = _mm512_cvtepi32_pd(x1), fy = _mm512_cvtepi32_pd(y1);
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
        if (kRecords) {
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
            continue;
        }
        const __m512d xd = kColumn ? outer : inner, yd = kColumn ? inner : outer;
        const __m512d rows[8] = {dIdx,
                                 _mm512_mul_pd(xd, dIdx),
                                 _mm512_mul_pd(yd, dIdx),
                                 dIdy,
                                 _mm512_mul_pd(xd, dIdy),
                                 _mm512_mul_pd(yd, dIdy),
                                 e,
                                 dIdx};
        __m512d v[8];
        Transpose8(rows, v);
        if (sel == 0xFF) {
            for (int l = 0; l < 8; l++) sums.Add(v[l]);
            continue;
        }
        for (int l = 0; l < 8; l++) {
            if (!((sel >> l) & 1)) continue;
            sums.Add(v[l]);
        }
    }
    if (!kRecords) sums.Store(acc);
    return n;
}

template <bool kColumn, bool kRecords>
int LineValues(const Walk& w, int o, double* acc, double* rec) {
    return HasAvx512() ? LineValuesWide<kColumn, kRecords>(w, o, acc, rec)
                       : LineValuesAvx2<kColumn, kRecords>(w, o, acc, rec);
}

// The sums of the records of lines [o0, o1) made by LineValues (counts[k]
// records for line o0 + k), in record order, with the same windows and
// products as the summing LineValues. The values of a record are rebuilt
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

void SumRecords(const Walk& w, const double* rec, const int* counts, int o0, int o1, double* acc) {
    const bool wide = HasAvx512();
    if (w.column)
        wide ? SumRecordsWide<true>(rec, counts, o0, o1, acc)
             : SumRecordsAvx2<true>(rec, counts, o0, o1, acc);
    else
        wide ? SumRecordsWide<false>(rec, counts, o0, o1, acc)
             : SumRecordsAvx2<false>(rec, counts, o0, o1, acc);
}

// The records of lines [o0, o1) to rec, the count of each line to counts.
void ChunkRecords(const Walk& w, int o0, int o1, double* rec, int* counts) {
    int n = 0;
    for (int o = o0; o < o1; o++) {
        double* line = rec + kRecordDoubles * static_cast<std::ptrdiff_t>(n);
        const int made = w.column ? LineValues<true, true>(w, o, nullptr, line)
                                  : LineValues<false, true>(w, o, nullptr, line);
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
void ThreadedWalk(const Walk& w, double* acc) {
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
        ChunkRecords(w, o0, o1, ring + slotDoubles * slot, ringCounts + linesPerChunk * slot);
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
                ChunkRecords(w, o0, o1, own, ownCounts);
                *counts = ownCounts;
                return own;
            }
            SpinPause();
        }
    };
    auto produce = [&] {
        for (int spin = 0;; ++spin) {
            int c = next.load(std::memory_order_acquire);
            if (c >= chunks) return;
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
        for (int c = 0; c < chunks; c++) {
            const int* counts = nullptr;
            const double* rec = records(c, &counts);
            int o0, o1;
            lines(c, &o0, &o1);
            SumRecords(w, rec, counts, o0, o1, acc);
            consumed.store(c + 1, std::memory_order_release);
        }
    });
}

void WalkAvx2(const Walk& w, double* M, double* b) {
    const int inner = w.inner1 > w.inner0 ? w.inner1 - w.inner0 : 0;
    if (inner == 0 || w.outerCount <= 0) return;
    alignas(32) double acc[32] = {};
    const long long pixels = static_cast<long long>(inner) * w.outerCount;
    // From about four chunks on the makers repay the records' cost, even on
    // the coarsest levels of a 720x576 frame.
    if (CanSpread() && pixels >= kThreadedWalkPixels) {
        ThreadedWalk(w, acc);
    } else {
        for (int o = w.outer0; o < w.outer0 + w.outerCount; o++) {
            if (w.column)
                LineValues<true, false>(w, o, acc, nullptr);
            else
                LineValues<false, false>(w, o, acc, nullptr);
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

#endif

void RunWalk(const Walk& w, double* M, double* b) {
#if defined(__x86_64__)
    if (HasAvx2() && w.prevStride >= 2 && (!w.column || w.gateStride >= 2)) {
        WalkAvx2(w, M, b);
        return;
    }
#endif
    for (int o = w.outer0; o < w.outer0 + w.outerCount; o++) LineScalar(w, o, M, b);
}

}  // namespace

void SetWalkPatience(int stalledChunkSpins) {
    stalledChunkPatience = stalledChunkSpins < 0 ? 4000 : stalledChunkSpins;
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

void MaskedNormalEquations(const ColumnViews& level, const double* a, double* M, double* b) {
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
    RunWalk(w, M, b);
}

void MaskedNormalEquations(ConstPlane current, ConstPlane previous, ConstPlane mask, const double* a,
                           double* M, double* b) {
    const int W = previous.width, H = previous.height;
    if (W < 1 || H < 1) return;
    const size_t n = static_cast<size_t>(W) * H;
    std::vector<unsigned char> planes(3 * n);
    Plane c{planes.data(), H, H, W}, p{planes.data() + n, H, H, W}, m{planes.data() + 2 * n, H, H, W};
    Transpose(current, c);
    Transpose(previous, p);
    DilateTransposed(mask, m);
    ColumnViews level;
    level.width = W;
    level.height = H;
    level.current = c;
    level.previous = p;
    level.blocked = m;
    MaskedNormalEquations(level, a, M, b);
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

void InlierNormalEquations(ConstPlane current, ConstPlane previous, ConstPlane eligible, const double* a,
                           double* M, double* b) {
    const int W = previous.width, H = previous.height;
    if (W < 3 || H < 3) return;
    Walk w;
    w.column = false;
    w.W = W;
    w.H = H;
    w.outer0 = 1;
    w.outerCount = H - 2;
    w.inner0 = 1;
    w.inner1 = W - 1;
    w.cur = current.data;
    w.curStride = current.stride;
    w.prev = previous.data;
    w.prevStride = previous.stride;
    w.gate = eligible.data;
    w.gateStride = eligible.stride;
    w.a = a;
    w.Prepare();
    RunWalk(w, M, b);
}

void InlierNormalEquations(ConstPlane current, ConstPlane previous, ConstPlane diff, int thresh,
                           const double* a, double* M, double* b) {
    std::vector<unsigned char> eligible(static_cast<size_t>(diff.width) * diff.height);
    Plane e{eligible.data(), diff.width, diff.width, diff.height};
    EligibleInliers(diff, thresh, e);
    InlierNormalEquations(current, previous, ConstPlane(e), a, M, b);
}

}  // namespace fast

void MaskedNormalEquations(ConstPlane current, ConstPlane previous, ConstPlane mask, const double* a,
                           double* M, double* b) {
    if (GetMode() == Mode::Plain)
        plain::MaskedNormalEquations(current, previous, mask, a, M, b);
    else
        fast::MaskedNormalEquations(current, previous, mask, a, M, b);
}

void InlierNormalEquations(ConstPlane current, ConstPlane previous, ConstPlane diff, int thresh,
                           const double* a, double* M, double* b) {
    if (GetMode() == Mode::Plain)
        plain::InlierNormalEquations(current, previous, diff, thresh, a, M, b);
    else
        fast::InlierNormalEquations(current, previous, diff, thresh, a, M, b);
}

}  // namespace kernels
