// The warp's AVX2 bodies: four samples a vector.
#if defined(__x86_64__)

#include <immintrin.h>

#include <cstring>

#include "Tables.h"
#include "WarpRows.h"

namespace kernels {
namespace warp {
namespace {

// Four int lanes from the four double lanes of a compare mask.
__attribute__((target("avx2"))) inline __m128i LaneMask(__m256d m) {
    // A true compare lane is all ones and a false one all zeros, so either half carries the whole
    // answer. The packed lanes keep their sign bits, which the masked gathers and the byte blend
    // test.
    const __m256i m64 = _mm256_castpd_si256(m);
    // The low half of each 64-bit lane, packed.
    return _mm256_castsi256_si128(
        _mm256_permutevar8x32_epi32(m64, _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6)));
}

// Four samples at a time: the two samples of the upper row come from one
// four-byte gather at the floor, the two of the lower row from one at
// floor + stride - 2, so that no gather reaches past the plane (stride >= 2;
// outside lanes gather nothing).
__attribute__((target("avx2"))) void WarpRowAvx2(ConstPlane src, const double* a, const Terms& t, int y,
                                                 unsigned char* out, unsigned char* inside) {
    const int W = src.width, H = src.height;
    // The y products hold for the whole row, so they are formed once and added to the per-column
    // terms in t.
    const __m256d ay = _mm256_set1_pd(a[2] * y), by = _mm256_set1_pd(a[5] * y);
    const __m256d zero = _mm256_setzero_pd(), one = _mm256_set1_pd(1.0);
    // The compare against these limits is strict, so that the neighbour at floor + 1 exists. With
    // W = 8 the limit is 7: 6.9 passes and uses columns 6 and 7, while 7.0 is outside. With a side
    // of 1 the limit is 0 and no lane passes.
    const __m256d limX = _mm256_set1_pd(W - 1), limY = _mm256_set1_pd(H - 1);
    // Offsets are formed in 32-bit lanes, so y1 * stride + x1 has to fit an int. The entry
    // functions consult GatherableSource before any row gets here.
    const __m128i stride = _mm_set1_epi32(static_cast<int>(src.stride));
    const __m128i byteMask = _mm_set1_epi32(0xFF), top = _mm_set1_epi32(255);
    const int* upper = reinterpret_cast<const int*>(src.data);
    const int* lower = reinterpret_cast<const int*>(src.data + src.stride - 2);
    int x = 0;
    for (; x + 4 <= W; x += 4) {
        const __m256d dispX = _mm256_add_pd(_mm256_loadu_pd(&t.bx[x]), ay);
        const __m256d dispY = _mm256_add_pd(_mm256_loadu_pd(&t.by[x]), by);
        // These are ordered compares, so a NaN coordinate fails them and counts as outside.
        const __m256d in = _mm256_and_pd(
            _mm256_and_pd(_mm256_cmp_pd(dispX, zero, _CMP_GE_OQ), _mm256_cmp_pd(dispX, limX, _CMP_LT_OQ)),
            _mm256_and_pd(_mm256_cmp_pd(dispY, zero, _CMP_GE_OQ), _mm256_cmp_pd(dispY, limY, _CMP_LT_OQ)));
        const int inMask = _mm256_movemask_pd(in);
        // With no lane inside, the gathers are skipped, but samples and flags must still be
        // written: RowError reads both after the row.
        if (inMask == 0) {
            std::memset(out + x, 0, 4);
            std::memset(inside + x, 0, 4);
            continue;
        }
        const __m128i lanes = LaneMask(in);
        // Masking first turns outside lanes into 0.0, so NaN or huge coordinates never reach the
        // conversion. Inside coordinates are not negative, so truncation equals floor.
        const __m128i x1 = _mm256_cvttpd_epi32(_mm256_and_pd(dispX, in));
        const __m128i y1 = _mm256_cvttpd_epi32(_mm256_and_pd(dispY, in));
        const __m128i idx = _mm_add_epi32(_mm_mullo_epi32(y1, stride), x1);
        // The scale of 1 makes idx a byte offset. Lanes whose mask is clear read no memory and
        // keep the zero source.
        const __m128i up = _mm_mask_i32gather_epi32(_mm_setzero_si128(), upper, idx, lanes, 1);
        const __m128i lo = _mm_mask_i32gather_epi32(_mm_setzero_si128(), lower, idx, lanes, 1);
        // Example with stride 100 and floor (5, 2): idx is 205. The upper gather reads bytes 205
        // to 208 and the pair is in its two low bytes; the lower one reads 303 to 306 and the
        // pair, 305 and 306, is in its two high bytes.
        const __m128i p00 = _mm_and_si128(up, byteMask), p10 = _mm_and_si128(_mm_srli_epi32(up, 8), byteMask);
        const __m128i p01 = _mm_and_si128(_mm_srli_epi32(lo, 16), byteMask), p11 = _mm_srli_epi32(lo, 24);
        const __m256d fx = _mm256_cvtepi32_pd(x1), fy = _mm256_cvtepi32_pd(y1);
        // For dispX = 6.25 the weights are 0.75 for column 6 and 0.25 for column 7. Outside lanes
        // still use their raw position here, so their results mean nothing until the mask is
        // applied to v.
        const __m256d xf1 = _mm256_sub_pd(_mm256_add_pd(fx, one), dispX);
        const __m256d xf2 = _mm256_sub_pd(dispX, fx);
        const __m256d yf1 = _mm256_sub_pd(_mm256_add_pd(fy, one), dispY);
        const __m256d yf2 = _mm256_sub_pd(dispY, fy);
        // Products and sums are separate steps; a fused multiply-add would round once instead of
        // twice and could change a truncated sample.
        const __m256d s1 = _mm256_add_pd(_mm256_mul_pd(_mm256_cvtepi32_pd(p00), xf1),
                                         _mm256_mul_pd(_mm256_cvtepi32_pd(p10), xf2));
        const __m256d s2 = _mm256_add_pd(_mm256_mul_pd(_mm256_cvtepi32_pd(p01), xf1),
                                         _mm256_mul_pd(_mm256_cvtepi32_pd(p11), xf2));
        // With 10 and 20 above, 30 and 40 below, xf2 = 0.25 and yf2 = 0.5, s1 is 12.5, s2 is 32.5
        // and v is 22.5, which is stored as 22: luma truncates.
        const __m256d v = _mm256_add_pd(_mm256_mul_pd(yf1, s1), _mm256_mul_pd(yf2, s2));
        // Inside lanes lie in [0, 255 + rounding]; outside lanes become 0.
        __m128i s = _mm256_cvttpd_epi32(_mm256_and_pd(v, in));
        s = _mm_min_epi32(s, top);
        // Both packs keep lane order, so the low four bytes are samples x to x + 3.
        const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(s, s), s);
        const int word = _mm_cvtsi128_si32(bytes);
        std::memcpy(out + x, &word, 4);
        // The mask lanes must be cut to 1 before packing: an all-ones lane is -1, which the
        // unsigned pack would clip to 0.
        const __m128i flags = _mm_and_si128(lanes, _mm_set1_epi32(1));
        const int flagWord = _mm_cvtsi128_si32(_mm_packus_epi16(_mm_packs_epi32(flags, flags), flags));
        std::memcpy(inside + x, &flagWord, 4);
    }
    // The scalar row takes over at the first column not done: for W = 10 that is 8, and for W
    // below 4 it does the whole row.
    if (x < W) WarpRowScalar(src, a, t, y, x, out, inside);
}

// The inside flags of a row, four at a time; returns the first x not done.
__attribute__((target("avx2"))) int InsideRowAvx2(const Terms& t, double ay, double by, double lx, double ly,
                                                  int w, unsigned char* inside) {
    const __m256d ayv = _mm256_set1_pd(ay), byv = _mm256_set1_pd(by), zero = _mm256_setzero_pd();
    const __m256d limX = _mm256_set1_pd(lx), limY = _mm256_set1_pd(ly);
    int x = 0;
    // For w = 10 this fills flags 0 to 7 and returns 8; the caller must finish the rest.
    for (; x + 4 <= w; x += 4) {
        const __m256d dX = _mm256_add_pd(_mm256_loadu_pd(&t.bx[x]), ayv);
        const __m256d dY = _mm256_add_pd(_mm256_loadu_pd(&t.by[x]), byv);
        const int m = _mm256_movemask_pd(_mm256_and_pd(
            _mm256_and_pd(_mm256_cmp_pd(dX, zero, _CMP_GE_OQ), _mm256_cmp_pd(dX, limX, _CMP_LT_OQ)),
            _mm256_and_pd(_mm256_cmp_pd(dY, zero, _CMP_GE_OQ), _mm256_cmp_pd(dY, limY, _CMP_LT_OQ))));
        // Bit k of m belongs to column x + k, so m = 6 gives the flags 0, 1, 1, 0.
        for (int k = 0; k < 4; k++) inside[x + k] = static_cast<unsigned char>((m >> k) & 1);
    }
    return x;
}

// Four chroma samples at a time, gathered as the luma row's; the sample
// ((s00 (1 - dk)) (1 - dl) + (s10 dk) (1 - dl)) + (s01 (1 - dk)) dl + (s11 dk) dl
// in the plain twin's order, rounded; outside lanes become 128.
__attribute__((target("avx2"))) void ChromaRowAvx2(ConstPlane src, const double* b, const Terms& t, int v,
                                                   unsigned char* out) {
    const int W = src.width, H = src.height;
    const __m256d ay = _mm256_set1_pd(b[2] * v), by = _mm256_set1_pd(b[5] * v);
    const __m256d zero = _mm256_setzero_pd(), one = _mm256_set1_pd(1.0), half = _mm256_set1_pd(0.5);
    const __m256d limX = _mm256_set1_pd(W - 1), limY = _mm256_set1_pd(H - 1);
    const __m128i stride = _mm_set1_epi32(static_cast<int>(src.stride));
    const __m128i byteMask = _mm_set1_epi32(0xFF), top = _mm_set1_epi32(255), grey = _mm_set1_epi32(128);
    const int* upper = reinterpret_cast<const int*>(src.data);
    const int* lower = reinterpret_cast<const int*>(src.data + src.stride - 2);
    int u = 0;
    for (; u + 4 <= W; u += 4) {
        const __m256d px = _mm256_add_pd(_mm256_loadu_pd(&t.bx[u]), ay);
        const __m256d py = _mm256_add_pd(_mm256_loadu_pd(&t.by[u]), by);
        const __m256d in = _mm256_and_pd(
            _mm256_and_pd(_mm256_cmp_pd(px, zero, _CMP_GE_OQ), _mm256_cmp_pd(px, limX, _CMP_LT_OQ)),
            _mm256_and_pd(_mm256_cmp_pd(py, zero, _CMP_GE_OQ), _mm256_cmp_pd(py, limY, _CMP_LT_OQ)));
        if (_mm256_movemask_pd(in) == 0) {
            std::memset(out + u, 128, 4);
            continue;
        }
        const __m128i lanes = LaneMask(in);
        // The masked positions also feed the weights here, so outside lanes compute a plain 0 that
        // the blend later replaces.
        const __m256d pxIn = _mm256_and_pd(px, in), pyIn = _mm256_and_pd(py, in);
        const __m128i x1 = _mm256_cvttpd_epi32(pxIn);
        const __m128i y1 = _mm256_cvttpd_epi32(pyIn);
        const __m128i idx = _mm_add_epi32(_mm_mullo_epi32(y1, stride), x1);
        const __m128i up = _mm_mask_i32gather_epi32(_mm_setzero_si128(), upper, idx, lanes, 1);
        const __m128i lo = _mm_mask_i32gather_epi32(_mm_setzero_si128(), lower, idx, lanes, 1);
        const __m256d s00 = _mm256_cvtepi32_pd(_mm_and_si128(up, byteMask));
        const __m256d s10 = _mm256_cvtepi32_pd(_mm_and_si128(_mm_srli_epi32(up, 8), byteMask));
        const __m256d s01 = _mm256_cvtepi32_pd(_mm_and_si128(_mm_srli_epi32(lo, 16), byteMask));
        const __m256d s11 = _mm256_cvtepi32_pd(_mm_srli_epi32(lo, 24));
        const __m256d dk = _mm256_sub_pd(pxIn, _mm256_cvtepi32_pd(x1));
        const __m256d dl = _mm256_sub_pd(pyIn, _mm256_cvtepi32_pd(y1));
        const __m256d ok = _mm256_sub_pd(one, dk), ol = _mm256_sub_pd(one, dl);
        // The four terms are added one after another, since regrouping double additions can change
        // the last bit and so the rounded byte.
        __m256d sample = _mm256_mul_pd(_mm256_mul_pd(s00, ok), ol);
        sample = _mm256_add_pd(sample, _mm256_mul_pd(_mm256_mul_pd(s10, dk), ol));
        sample = _mm256_add_pd(sample, _mm256_mul_pd(_mm256_mul_pd(s01, ok), dl));
        sample = _mm256_add_pd(sample, _mm256_mul_pd(_mm256_mul_pd(s11, dk), dl));
        // Adding a half before truncation rounds to nearest: 22.5 becomes 23 where the luma row
        // would store 22. The minimum holds the result at 255.
        __m128i s = _mm_min_epi32(_mm256_cvttpd_epi32(_mm256_add_pd(sample, half)), top);
        // Each mask lane is uniform, so the blend picks whole lanes. It has to come before the
        // packing, while samples and mask still have the same lane width.
        s = _mm_blendv_epi8(grey, s, lanes);
        const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(s, s), s);
        const int word = _mm_cvtsi128_si32(bytes);
        std::memcpy(out + u, &word, 4);
    }
    if (u < W) ChromaRowScalar(src, b, t, v, u, out);
}

void WarpChromaAvx2(ConstPlane src, const double* b, Plane dst) {
    const int W = src.width, H = src.height;
    if (W < 1 || H < 1) return;
    // A source that cannot be gathered from goes to the scalar version as a whole, not row by row.
    if (!GatherableSource(src)) return WarpChromaScalar(src, b, dst);
    const Terms t(b, W);
    ChromaRows(W, H, [&](int v) { ChromaRowAvx2(src, b, t, v, dst.Row(v)); });
}

WarpError WarpAffineAvx2(ConstPlane src, const double* a, Plane dst, const ConstPlane* current, int thx,
                         int thy) {
    const int W = src.width, H = src.height;
    if (W < 1 || H < 1) return WarpError();
    if (!GatherableSource(src)) return WarpAffineScalar(src, a, dst, current, thx, thy);
    // The column terms are built once and shared by reference with every row, so t must outlive
    // the SumRows call.
    const Terms t(a, W);
    return SumRows(W, H, [&](int y, unsigned char* inside, WarpError* err) {
        // The warp comes first because RowError compares the finished dst row and relies on the
        // flags just written to inside.
        WarpRowAvx2(src, a, t, y, dst.Row(y), inside);
        if (current != nullptr) RowError(dst.Row(y), current->Row(y), inside, W, y, H, thx, thy, err);
    });
}

// Measures a plane that was warped earlier, with the flags recomputed from the same coefficients.
// It gathers nothing, so it needs no GatherableSource check.
WarpError WarpedErrorAvx2(const double* a, ConstPlane warped, ConstPlane current, int thx, int thy) {
    const int W = warped.width, H = warped.height;
    if (W < 1 || H < 1) return WarpError();
    const Terms t(a, W);
    const double lx = W - 1, ly = H - 1;
    return SumRows(W, H, [&](int y, unsigned char* inside, WarpError* err) {
        // Rows outside the measured bands add nothing.
        if (!(y < thy || y > H - thy)) return;
        const double ay = a[2] * y, by = a[5] * y;
        int x = InsideRowAvx2(t, ay, by, lx, ly, W, inside);
        // The last W % 4 columns get the same bounds as the vector loop, and NaN fails here too.
        for (; x < W; x++) {
            const double dX = t.bx[x] + ay, dY = t.by[x] + by;
            inside[x] = dX >= 0 && dX < lx && dY >= 0 && dY < ly;
        }
        RowError(warped.Row(y), current.Row(y), inside, W, y, H, thx, thy, err);
    });
}

}  // namespace
}  // namespace warp

// The bodies have internal linkage and are reached through this table. Storing them needs no AVX2,
// but calling them does.
void InitWarpAvx2(WarpTable* t) {
    t->warpAffine = warp::WarpAffineAvx2;
    t->warpedError = warp::WarpedErrorAvx2;
    t->warpChroma = warp::WarpChromaAvx2;
}

}  // namespace kernels

#endif
