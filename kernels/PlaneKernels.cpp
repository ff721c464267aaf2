/*
 * Holds twelve image kernels over 8-bit planes, each in two forms: plain nested loops, and
 * versions that walk raw row pointers, mostly with SSE2 steps, and split the rows across threads.
 * InitPlanePlain and InitPlaneScalar put one form or the other into a PlaneTable. Callers come in
 * through the wrappers at the end: those in namespace fast go through FastTable(), those directly
 * in kernels through ActiveTable(). The threaded forms let each part write its own output rows, or
 * gather private totals that are merged under a lock or in a SharedSum, so the split does not
 * alter the result. Both forms must agree to the last bit, which is why truncation, rounding and
 * the order of floating-point additions are repeated exactly.
 */
#include "PlaneKernels.h"

#include <immintrin.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "PlaneParts.h"
#include "Rounding.h"
#include "Tables.h"

namespace kernels {

// Numbers the nine cells of a 3 x 3 grid column by column: 0, 1, 2 down the left, 3, 4, 5 down the
// centre, 6, 7, 8 down the right. The tests run in order and the first match wins, so the borders
// are not symmetric. With c1 = 3 and c2 = 6, column 3 is region 3 in the top band but region 1 in
// the middle band, and column 6 counts as centre in all three bands.
int ThresholdRegion(int x, int y, int r1, int r2, int c1, int c2) {
    const bool top = y < r1;
    const bool middle = r1 <= y && y < r2;
    const bool bottom = y >= r2;
    if (top && x < c1) return 0;
    if (middle && x <= c1) return 1;
    if (bottom && x < c1) return 2;
    if (top && c1 <= x && x <= c2) return 3;
    if (middle && c1 < x && x <= c2) return 4;
    if (bottom && c1 <= x && x <= c2) return 5;
    // Column c2 itself was already taken by region 3 above, so in effect this matches x > c2.
    if (top && x >= c2) return 6;
    if (middle && x > c2) return 7;
    return 8;
}

namespace {

// Works in 64 bits so that a large displacement can be tested before its coordinates are narrowed
// to int for indexing.
bool InsideLL(long long x, long long y, int w, int h) {
    return x >= 0 && x < w && y >= 0 && y < h;
}

}  // namespace

// ---------------------------------------------------------------------------
// Plain: the written loops.

namespace plain {

// Halves both dimensions with a 1-2-1 filter, first along the rows into mid, then down the
// columns. Each pass truncates its quotient separately, so doing both in one step with a division
// by 16 would give other bytes. An odd last row or column of the input is dropped.
void GaussReduce(ConstPlane in, Plane out) {
    const int filter[3] = {1, 2, 1};
    const int W = in.width, H = in.height;
    std::vector<unsigned char> mid(static_cast<size_t>(W / 2) * H);
    for (int y = 0; y < H; y++) {
        for (int x = 0; x < W / 2; x++) {
            const int xx = 2 * x;
            // At the left edge the pixel stands in for its missing neighbour: samples 10, 20 give
            // (10 + 2 * 10 + 20) / 4 = 12. The right neighbour needs no such test, because 2 * (W
            // / 2 - 1) + 1 is at most W - 1.
            const int xxl = xx > 0 ? xx - 1 : 0;
            const int xxr = xx + 1;
            const int sum =
                filter[0] * in.Row(y)[xxl] + filter[1] * in.Row(y)[xx] + filter[2] * in.Row(y)[xxr];
            // The weights add up to 4, so the quotient is at most 255 and fits the byte.
            mid[static_cast<size_t>(W / 2) * y + x] = static_cast<unsigned char>(sum / 4);
        }
    }
    for (int y = 0; y < H / 2; y++) {
        for (int x = 0; x < W / 2; x++) {
            const int yy = 2 * y;
            // Same edge rule as in the first pass: row 0 is its own upper neighbour.
            const int yyl = yy > 0 ? yy - 1 : 0;
            const int yyr = yy + 1;
            const size_t w2 = W / 2;
            const int sum =
                filter[0] * mid[w2 * yyl + x] + filter[1] * mid[w2 * yy + x] + filter[2] * mid[w2 * yyr + x];
            out.Row(y)[x] = static_cast<unsigned char>(sum / 4);
        }
    }
}

// The size of a rules the loops; b and out must be at least as large.
void AbsDiff(ConstPlane a, ConstPlane b, Plane out) {
    for (int y = 0; y < a.height; y++)
        for (int x = 0; x < a.width; x++)
            out.Row(y)[x] = static_cast<unsigned char>(std::abs(a.Row(y)[x] - b.Row(y)[x]));
}

// Mean absolute difference of a and b over a window x window square, truncated to a byte. Only
// centres at least halfLow pixels from each edge are written; the border of out keeps what it held
// before.
void AbsDiffAverage(ConstPlane a, ConstPlane b, Plane out, int window) {
    const long halfLow = window / 2;
    // For an odd window the square is centred: 3 gives offsets -1 to 1. For an even one it reaches
    // one further to the low side: 4 gives -2 to 1.
    const long halfHigh = window - halfLow;
    for (long x = halfLow; x <= a.width - halfLow - 1; ++x) {
        for (long y = halfLow; y <= a.height - halfLow - 1; ++y) {
            double sum = 0.0;
            for (long u = -halfLow; u <= halfHigh - 1; ++u) {
                for (long v = -halfLow; v <= halfHigh - 1; ++v) {
                    const double d =
                        static_cast<double>(a.Row(y + v)[x + u]) - static_cast<double>(b.Row(y + v)[x + u]);
                    sum += std::fabs(d);
                }
            }
            // The conversion to int drops the fraction: in a 3 x 3 window a sum of 26 gives 26 / 9
            // = 2.88, stored as 2.
            out.Row(y)[x] =
                static_cast<unsigned char>(static_cast<int>(sum / (static_cast<long>(window) * window)));
        }
    }
}

// Takes the maximum of the window around a pixel, limits it to clip and multiplies it by gain.
// Window offsets and the unwritten border follow the same rule as in AbsDiffAverage.
void MaxFilter(ConstPlane in, Plane out, int window, unsigned clip, unsigned gain) {
    const long halfLow = window / 2;
    const long halfHigh = window - halfLow;
    for (long x = halfLow; x <= in.width - halfLow - 1; ++x) {
        for (long y = halfLow; y <= in.height - halfLow - 1; ++y) {
            unsigned char m = 0;
            for (long u = -halfLow; u <= halfHigh - 1; ++u)
                for (long v = -halfLow; v <= halfHigh - 1; ++v) {
                    const unsigned char p = in.Row(y + v)[x + u];
                    if (p > m) m = p;
                }
            // The product is unsigned and only its low byte is stored: a limited maximum of 20
            // with gain 20 gives 400, stored as 144. The faster version has to reproduce this wrap
            // rather than saturate.
            const unsigned int value = m > clip ? clip * gain : m * gain;
            out.Row(y)[x] = static_cast<unsigned char>(value);
        }
    }
}

// The threshold itself counts as black: with threshold 100, sample 100 becomes black and 101
// becomes white.
void Binarise(ConstPlane in, Plane out, unsigned char threshold, unsigned char black, unsigned char white) {
    for (int x = 0; x < in.width; ++x)
        for (int y = 0; y < in.height; ++y) out.Row(y)[x] = in.Row(y)[x] <= threshold ? black : white;
}

// Adds up the samples of each w x w block and stores the results row by row, block (i, j) at
// sums[j * wx + i]. The caller must make sure that w * wx columns and w * wy rows exist in the
// plane; samples beyond that grid are not read.
void BlockSums(ConstPlane in, int w, int wx, int wy, int* sums) {
    for (int j = 0; j < wy; j++) {
        for (int i = 0; i < wx; i++) {
            int s = 0;
            for (int y = 0; y < w; y++)
                for (int x = 0; x < w; x++) s += in.Row(w * j + y)[w * i + x];
            sums[j * wx + i] = s;
        }
    }
}

// Paints each w x w block in one of two values, using the same block numbering as BlockSums. Any
// non-zero entry in marked selects on, and pixels outside the block grid are left untouched.
void FillBlocks(Plane out, int w, int wx, int wy, const unsigned char* marked, unsigned char on,
                unsigned char off) {
    for (int j = 0; j < wy; j++)
        for (int i = 0; i < wx; i++)
            for (int y = 0; y < w; y++)
                for (int x = 0; x < w; x++) out.Row(w * j + y)[w * i + x] = marked[j * wx + i] ? on : off;
}

// Sorts a copy of all samples and picks one. The index k is zero-based and duplicates count
// separately, so it must lie between 0 and width * height - 1.
int KthSmallest(ConstPlane in, long long k) {
    std::vector<int> all;
    for (int y = 0; y < in.height; y++)
        for (int x = 0; x < in.width; x++) all.push_back(in.Row(y)[x]);
    std::qsort(all.data(), all.size(), sizeof(int), compare);
    return all[static_cast<size_t>(k)];
}

// Fills one histogram, sample sum and sample count for each region of ThresholdRegion. Whatever s
// held before is erased first.
void RegionHistograms(ConstPlane in, RegionStats* s) {
    std::memset(s, 0, sizeof *s);
    // The bounds come from the truncated third, so leftover rows go to the last band: height 10
    // gives r1 = 3 and r2 = 6, with rows 6 to 9 at the bottom. Columns are cut in the same way.
    const int r1 = in.height / 3, r2 = 2 * (in.height / 3);
    const int c1 = in.width / 3, c2 = 2 * (in.width / 3);
    for (int x = 0; x < in.width; ++x) {
        for (int y = 0; y < in.height; ++y) {
            const unsigned char p = in.Row(y)[x];
            const int k = ThresholdRegion(x, y, r1, r2, c1, c2);
            ++s->histogram[k][p];
            s->sum[k] += p;
            ++s->count[k];
        }
    }
}

// Sum of absolute differences between current and previous shifted by (dispx, dispy). Pixels whose
// shifted position leaves the plane add nothing, so the result is a total over the overlap, not a
// mean.
long long ShiftSad(ConstPlane current, ConstPlane previous, int dispx, int dispy) {
    const int W = current.width, H = current.height;
    long long sqrerr = 0;
    for (int y = 0; y < H; y++) {
        for (int x = 0; x < W; x++) {
            const int x1 = x + dispx, y1 = y + dispy;
            if (x1 >= 0 && x1 < W && y1 >= 0 && y1 < H) {
                const int dIdt = previous.Row(y1)[x1] - current.Row(y)[x];
                // Despite its name, sqrerr gathers absolute differences, not squares.
                sqrerr += std::abs(dIdt);
            }
        }
    }
    return sqrerr;
}

// Like ShiftSad, but a pixel counts only where the mask is zero. The mask is read at the shifted
// position, so it lies over previous, not over current.
long long MaskedShiftSad(ConstPlane current, ConstPlane previous, ConstPlane mask, long long dx,
                         long long dy) {
    const int W = current.width, H = current.height;
    long long saerr = 0;
    for (int x = 0; x < W; x++) {
        for (int y = 0; y < H; y++) {
            const long long x1 = dx + x;
            const long long y1 = dy + y;
            // The bounds test must come first: it guards the mask access and makes the narrowing
            // of y1 to int lossless.
            if (InsideLL(x1, y1, W, H) && mask.Row(static_cast<int>(y1))[x1] == 0) {
                const int err = previous.Row(static_cast<int>(y1))[x1] - current.Row(y)[x];
                saerr += std::abs(err);
            }
        }
    }
    return saerr;
}

// Sum of absolute differences under an affine mapping: each pixel (x, y) of current is compared
// with the nearest pixel to its mapped position in previous. The offsets come in as a0 and a3; of
// h only elements 1, 2, 4 and 5 are read.
long long MaskedAffineSad(ConstPlane current, ConstPlane previous, ConstPlane mask, double a0, double a3,
                          const double* h) {
    const int W = current.width, H = current.height;
    long long saerr = 0;
    for (int x = 0; x < W; x++) {
        for (int y = 0; y < H; y++) {
            // The grouping of the additions matters, since another order could round differently
            // and move a pixel that lies near a half. MaskedAffineSadScalar adds the same operands
            // in the same order.
            const int x1 = CoRound((a0 + x * h[1]) + y * h[2]);
            const int y1 = CoRound((a3 + x * h[4]) + y * h[5]);
            if (InsideLL(x1, y1, W, H) && mask.Row(y1)[x1] == 0) {
                const int err = previous.Row(y1)[x1] - current.Row(y)[x];
                saerr += std::abs(err);
            }
        }
    }
    return saerr;
}

}  // namespace plain

// ---------------------------------------------------------------------------
// Fast, scalar (baseline x86-64: SSE2 at most): rows through raw pointers,
// split across threads by rows.

namespace plane {

// Finds a 16-bit multiplier and a shift that replace the truncated division of a window sum by
// window * window. The search result is remembered per window, failures included, so the costly
// check runs once for each size.
QuotientMultiplier MultiplierFor(int window) {
    static std::mutex mutex;
    static std::vector<std::pair<int, QuotientMultiplier>> known;
    // The lock stays held during the search, so a second thread asking for the same window waits
    // and then finds the entry instead of adding it twice.
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& k : known)
        if (k.first == window) return k.second;
    QuotientMultiplier found;
    const long long area = static_cast<long long>(window) * window, maxSum = area * 255;
    // Candidates are tried only when the largest possible sum fits in 16 bits, which holds up to
    // window 16 (256 * 255 = 65280). Larger windows leave the loop at once, with no multiplier
    // found.
    for (int shift = 0; shift < 16 && !found.exact && maxSum < (1 << 16); shift++) {
        // This is 2^(16 + shift) / area rounded up. For window 3 and shift 0 it is 7282, and a sum
        // of 26 gives 26 * 7282 >> 16 = 2, the same as 26 / 9 truncated.
        const long long magic = ((1LL << (16 + shift)) + area - 1) / area;
        // Larger shifts only make the multiplier bigger, so nothing after this could fit in 16
        // bits again. Window 1 ends here at shift 0, because its multiplier would be 65536.
        if (magic > 0xFFFF) break;
        // No error bound is relied on: each sum from 0 to maxSum is compared with the truncated
        // double quotient that the plain kernel computes.
        bool exact = true;
        for (long long v = 0; v <= maxSum && exact; v++)
            exact = ((v * magic) >> (16 + shift)) ==
                    static_cast<int>(static_cast<double>(v) / static_cast<double>(area));
        if (exact) found = QuotientMultiplier{true, static_cast<unsigned short>(magic), shift};
    }
    known.emplace_back(window, found);
    return found;
}

namespace {

// CoRound, inline: halves away from zero; NaN and values out of the int
// range give INT_MIN.
inline int RoundToInt(double a) {
    // Adding half and then truncating takes 2.5 to 3 and -2.5 to -3.
    const double v = a < 0 ? a - 0.5 : a + 0.5;
    // Converting a double outside the int range is undefined in C++, so the range is tested first.
    // The limits are open because truncation still brings -2147483648.9 to INT_MIN. A NaN fails
    // both comparisons and falls through.
    if (v > -2147483649.0 && v < 2147483648.0) return static_cast<int>(v);
    return INT_MIN;
}

// First pass of the reduction for a single row: reads 2 * w2 samples and writes w2. It is the
// horizontal loop of plain::GaussReduce, with the edge case taken out of the loop; shifting by 2
// equals dividing by 4 because the sums are never negative.
void HorizontalRow(const unsigned char* in, int w2, unsigned char* out) {
    if (w2 < 1) return;
    out[0] = static_cast<unsigned char>((in[0] + 2 * in[0] + in[1]) / 4);
    for (int x = 1; x < w2; x++)
        out[x] = static_cast<unsigned char>((in[2 * x - 1] + 2 * in[2 * x] + in[2 * x + 1]) >> 2);
}

// Windows whose sums may pass the int range: running sums in 64 bits.
void AbsDiffAverageWide(ConstPlane a, ConstPlane b, Plane out, int window) {
    // Serial version for the caller's largest windows. It keeps one running sum per column over
    // the rows of the window, then slides a second sum along these columns, so the cost per pixel
    // does not grow with the window. The caller has already made sure that at least one centre
    // exists.
    const long long halfLow = window / 2, halfHigh = window - window / 2;
    const long long x0 = halfLow, x1 = a.width - halfLow;
    const long long y0 = halfLow, y1 = a.height - halfLow;
    const double area = static_cast<double>(static_cast<long long>(window) * window);
    const long long lastColumn = x1 - 1 + halfHigh - 1;
    std::vector<long long> column(static_cast<size_t>(lastColumn + 1), 0);
    // Adds the absolute differences of row r to the column sums, or takes them out again when sign
    // is -1.
    auto addRow = [&](long long r, int sign) {
        const unsigned char* p = a.Row(static_cast<int>(r));
        const unsigned char* q = b.Row(static_cast<int>(r));
        for (long long c = 0; c <= lastColumn; ++c)
            column[c] += sign * (p[c] > q[c] ? p[c] - q[c] : q[c] - p[c]);
    };
    for (long long r = y0 - halfLow; r <= y0 + halfHigh - 1; ++r) addRow(r, 1);
    for (long long y = y0; y < y1; ++y) {
        // Moves the window down one row: with window 3, going to y = 2 brings in row 3 and drops
        // row 0. The integers are exact, so repeated adding and subtracting leaves no drift.
        if (y > y0) {
            addRow(y + halfHigh - 1, 1);
            addRow(y - 1 - halfLow, -1);
        }
        long long s = 0;
        for (long long c = x0 - halfLow; c <= x0 + halfHigh - 1; ++c) s += column[c];
        unsigned char* row = out.Row(static_cast<int>(y));
        for (long long x = x0; x < x1; ++x) {
            // The same slide along the row: one column enters at the right and one leaves at the
            // left.
            if (x > x0) s += column[x + halfHigh - 1] - column[x - 1 - halfLow];
            row[x] = static_cast<unsigned char>(static_cast<int>(static_cast<double>(s) / area));
        }
    }
}

// Counts samples r[begin .. end - 1] into four interleaved histograms h,
// h + 256, h + 512, h + 768 (so that repeated values do not wait on each
// other's increments): sixteen equal samples (the plateaus of a maximum
// filter) in one step, others eight from one load.
void CountSamples(const unsigned char* r, int begin, int end, int* h) {
    // The caller provides 1024 ints and adds the four tables up afterwards; which table a sample
    // lands in has no meaning. Counts are added to what h already holds, so clearing it is the
    // caller's task too.
    int* h0 = h;
    int* h1 = h + 256;
    int* h2 = h + 512;
    int* h3 = h + 768;
    int x = begin;
    auto eight = [&](const unsigned char* p) {
        unsigned long long w;
        std::memcpy(&w, p, 8);
        h0[w & 0xFF]++;
        h1[(w >> 8) & 0xFF]++;
        h2[(w >> 16) & 0xFF]++;
        h3[(w >> 24) & 0xFF]++;
        h0[(w >> 32) & 0xFF]++;
        h1[(w >> 40) & 0xFF]++;
        h2[(w >> 48) & 0xFF]++;
        // The shift leaves only the top byte, so no mask is needed here.
        h3[w >> 56]++;
    };
    for (; x + 16 <= end; x += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r + x));
        // Compares all sixteen samples with the first one; the mask is 0xFFFF only when every byte
        // matches.
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(r[x])))) == 0xFFFF) {
            h0[r[x]] += 16;
            continue;
        }
        eight(r + x);
        eight(r + x + 8);
    }
    for (; x + 8 <= end; x += 8) eight(r + x);
    for (; x < end; x++) h0[r[x]]++;
}

}  // namespace

// Same two passes as plain::GaussReduce, but with a buffer of three filtered rows per part instead
// of a whole intermediate plane. The names left, centre and right stand for the filtered rows
// above, at and below 2 * y.
void GaussReduceScalar(ConstPlane in, Plane out) {
    const int w2 = in.width / 2, h2 = in.height / 2;
    if (w2 < 1 || h2 < 1) return;
    ParallelFor(h2, RowsPerPart(2 * in.width, kStreamingSamplesPerPart), [&](int y0, int y1) {
        std::vector<unsigned char> rows(static_cast<size_t>(w2) * 3);
        unsigned char* left = rows.data();
        unsigned char* centre = left + w2;
        unsigned char* right = centre + w2;
        // Row 2 y - 1 of the first output row; later ones reuse the last right row.
        HorizontalRow(in.Row(y0 > 0 ? 2 * y0 - 1 : 0), w2, left);
        for (int y = y0; y < y1; y++) {
            // The lower row of the previous output, 2 * (y - 1) + 1, is the upper row 2 * y - 1 of
            // this one, so it is copied rather than filtered again. The first row of a part has no
            // predecessor there, and its upper row is filtered before the loop, so parts do not
            // depend on each other.
            if (y > y0) std::memcpy(left, right, w2);
            HorizontalRow(in.Row(2 * y), w2, centre);
            HorizontalRow(in.Row(2 * y + 1), w2, right);
            unsigned char* o = out.Row(y);
            for (int x = 0; x < w2; x++)
                o[x] = static_cast<unsigned char>((left[x] + 2 * centre[x] + right[x]) >> 2);
        }
    });
}

void AbsDiffScalar(ConstPlane a, ConstPlane b, Plane out) {
    const int W = a.width;
    ParallelFor(a.height, RowsPerPart(W, kStreamingSamplesPerPart), [&](int y0, int y1) {
        for (int y = y0; y < y1; y++) {
            // The __restrict qualifiers promise the compiler that out does not overlap either
            // input; working in place would break that promise.
            const unsigned char* __restrict p = a.Row(y);
            const unsigned char* __restrict q = b.Row(y);
            unsigned char* __restrict o = out.Row(y);
            int x = 0;
            for (; x + 16 <= W; x += 16) {
                const __m128i u = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + x));
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + x));
                // The saturating subtraction stops at zero, so one of the two differences is
                // always zero and the OR yields the absolute value: 10 and 30 give 0 | 20 = 20.
                _mm_storeu_si128(reinterpret_cast<__m128i*>(o + x),
                                 _mm_or_si128(_mm_subs_epu8(u, v), _mm_subs_epu8(v, u)));
            }
            for (; x < W; x++) o[x] = static_cast<unsigned char>(p[x] > q[x] ? p[x] - q[x] : q[x] - p[x]);
        }
    });
}

// Running column sums per part of rows; the sums are exact integers, so
// their quotient by the area equals that of the plain double sum.
void AbsDiffAverageScalar(ConstPlane a, ConstPlane b, Plane out, int window) {
    if (window < 1) return;
    const long long halfLow = window / 2, halfHigh = window - window / 2;
    const long long x0 = halfLow, x1 = a.width - halfLow;
    const long long y0 = halfLow, y1 = a.height - halfLow;
    // No centre fits when the plane is smaller than the window allows; out then stays as it was.
    if (x0 >= x1 || y0 >= y1) return;
    const double area = static_cast<double>(static_cast<long long>(window) * window);
    const long long lastColumn = x1 - 1 + halfHigh - 1;
    // Number of input columns covered by some window. It equals the width for an odd window and
    // one less for an even one: width 10 and window 4 give 7 + 2 = 9.
    const int columns = static_cast<int>(lastColumn + 1);
    // A window sum s is an integer up to window^2 * 255; for small windows
    // the bytes of all of them are one table of the written quotient.
    const long long maxSum = static_cast<long long>(window) * window * 255;
    // Reached from window 2902 on, where window * window * 255 no longer fits in an int.
    if (maxSum > INT_MAX) {
        AbsDiffAverageWide(a, b, out, window);
        return;
    }
    std::vector<unsigned char> quotient;
    // The limit admits windows up to 64, whose table has 64 * 64 * 255 + 1 = 1044481 entries. It
    // is built before the threads start and only read by them.
    if (maxSum < (1 << 20)) {
        quotient.resize(static_cast<size_t>(maxSum) + 1);
        for (long long v = 0; v <= maxSum; v++)
            quotient[v] = static_cast<unsigned char>(static_cast<int>(static_cast<double>(v) / area));
    }
    // Column sums of at most window * 255 < 2^31.
    ParallelFor(static_cast<int>(y1 - y0), RowsPerPart(columns), [&](int r0, int r1) {
        // Each part owns its column sums and builds them from its own first window, so no part
        // waits for sums from the rows above it.
        std::vector<int> column(static_cast<size_t>(columns) + 16, 0);
        std::vector<int> sums(static_cast<size_t>(x1 - x0) + 4);
        int* __restrict col = column.data();
        // col += |a - b| of row `enter` - |a - b| of row `leave` (leave < 0: none).
        auto update = [&](long long enter, long long leave) {
            const unsigned char* __restrict pe = a.Row(static_cast<int>(enter));
            const unsigned char* __restrict qe = b.Row(static_cast<int>(enter));
            // Row 0 is a valid row to drop, which is why a negative number, not zero, marks the
            // case with nothing to remove.
            const unsigned char* __restrict pl = leave >= 0 ? a.Row(static_cast<int>(leave)) : nullptr;
            const unsigned char* __restrict ql = leave >= 0 ? b.Row(static_cast<int>(leave)) : nullptr;
            int c = 0;
            const __m128i zero = _mm_setzero_si128();
            for (; c + 16 <= columns; c += 16) {
                const __m128i u = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pe + c));
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(qe + c));
                const __m128i de = _mm_or_si128(_mm_subs_epu8(u, v), _mm_subs_epu8(v, u));
                __m128i lo = _mm_unpacklo_epi8(de, zero), hi = _mm_unpackhi_epi8(de, zero);
                if (pl != nullptr) {
                    const __m128i s0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pl + c));
                    const __m128i t0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ql + c));
                    const __m128i dl = _mm_or_si128(_mm_subs_epu8(s0, t0), _mm_subs_epu8(t0, s0));
                    // Entering minus leaving lies between -255 and 255. That fits a signed 16-bit
                    // lane, so both rows can be handled in a single update of the 32-bit sums.
                    lo = _mm_sub_epi16(lo, _mm_unpacklo_epi8(dl, zero));
                    hi = _mm_sub_epi16(hi, _mm_unpackhi_epi8(dl, zero));
                }
                // Sign extension of the 16-bit differences to 32 bits.
                const __m128i parts[4] = {_mm_srai_epi32(_mm_unpacklo_epi16(lo, lo), 16),
                                          _mm_srai_epi32(_mm_unpackhi_epi16(lo, lo), 16),
                                          _mm_srai_epi32(_mm_unpacklo_epi16(hi, hi), 16),
                                          _mm_srai_epi32(_mm_unpackhi_epi16(hi, hi), 16)};
                for (int k = 0; k < 4; k++) {
                    __m128i* dst = reinterpret_cast<__m128i*>(col + c + 4 * k);
                    _mm_storeu_si128(dst, _mm_add_epi32(_mm_loadu_si128(dst), parts[k]));
                }
            }
            for (; c < columns; ++c) {
                int d = pe[c] > qe[c] ? pe[c] - qe[c] : qe[c] - pe[c];
                if (pl != nullptr) d -= pl[c] > ql[c] ? pl[c] - ql[c] : ql[c] - pl[c];
                col[c] += d;
            }
        };
        const long long first = y0 + r0;
        // The first window of a part is filled row by row with nothing leaving; only later rows
        // use the combined update.
        for (long long r = first - halfLow; r <= first + halfHigh - 1; ++r) update(r, -1);
        const int centres = static_cast<int>(x1 - x0);
        for (long long y = first; y < y0 + r1; ++y) {
            // For window 3 and y = 5 this adds row 6 and removes row 3. It must run before the
            // window sums of row y are taken.
            if (y > first) update(y + halfHigh - 1, y - 1 - halfLow);
            // Window sums: centre x0 + i covers columns i .. i + window - 1.
            int* __restrict ws = sums.data();
            int i = 0;
            for (; i + 4 <= centres; i += 4) {
                __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i*>(col + i));
                // Each step loads the column sums one position further right, so lane k gathers
                // col[i + k] to col[i + k + window - 1]. The last load ends at index columns - 1
                // at most.
                for (int u = 1; u < window; u++)
                    t = _mm_add_epi32(t, _mm_loadu_si128(reinterpret_cast<const __m128i*>(col + i + u)));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(ws + i), t);
            }
            for (; i < centres; i++) {
                int t = 0;
                for (int u = 0; u < window; u++) t += col[i + u];
                ws[i] = t;
            }
            unsigned char* row = out.Row(static_cast<int>(y)) + x0;
            // An empty table means the window was too large for it; the quotient is then computed
            // per pixel, with the same truncation.
            if (quotient.empty()) {
                for (int k = 0; k < centres; k++)
                    row[k] = static_cast<unsigned char>(static_cast<int>(static_cast<double>(ws[k]) / area));
            } else {
                const unsigned char* q = quotient.data();
                for (int k = 0; k < centres; k++) row[k] = q[ws[k]];
            }
        }
    });
}

// Computes the window maximum in two steps: first down each column of the window, then across
// neighbouring column maxima. The result passes through the limit and gain of plain::MaxFilter.
void MaxFilterScalar(ConstPlane in, Plane out, int window, unsigned clip, unsigned gain) {
    if (window < 1) return;
    const long long halfLow = window / 2, halfHigh = window - window / 2;
    const long long x0 = halfLow, x1 = in.width - halfLow;
    const long long y0 = halfLow, y1 = in.height - halfLow;
    if (x0 >= x1 || y0 >= y1) return;
    const int columns = static_cast<int>(x1 - 1 + halfHigh);
    const int centres = static_cast<int>(x1 - x0);
    unsigned char level[256];
    // All 256 possible maxima are mapped in advance, including the wrap to the low byte, so the
    // gain step becomes a lookup.
    for (unsigned m = 0; m < 256; ++m)
        level[m] = static_cast<unsigned char>(m > clip ? clip * gain : m * gain);
    ParallelFor(static_cast<int>(y1 - y0), RowsPerPart(columns), [&](int r0, int r1) {
        std::vector<unsigned char> columnMax(static_cast<size_t>(columns) + 16),
            peakMax(static_cast<size_t>(centres) + 16);
        unsigned char* __restrict column = columnMax.data();
        unsigned char* __restrict peak = peakMax.data();
        for (long long y = y0 + r0; y < y0 + r1; ++y) {
            const unsigned char* top = in.Row(static_cast<int>(y - halfLow));
            // Unlike a sum, a maximum cannot give back a row that leaves the window, so the column
            // maxima are rebuilt from all window rows for each output row. The copy of the top row
            // is the start value.
            std::memcpy(column, top, static_cast<size_t>(columns));
            for (long long v = 1; v < window; ++v) {
                const unsigned char* __restrict r = top + in.stride * v;
                int k = 0;
                for (; k + 16 <= columns; k += 16) {
                    const __m128i m =
                        _mm_max_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(column + k)),
                                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(r + k)));
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(column + k), m);
                }
                for (; k < columns; ++k) column[k] = column[k] < r[k] ? r[k] : column[k];
            }
            // peak[i] is the maximum of the window of centre x0 + i.
            int i = 0;
            for (; i + 16 <= centres; i += 16) {
                __m128i m = _mm_loadu_si128(reinterpret_cast<const __m128i*>(column + i));
                // Overlapping loads shifted by one position each give the maxima of sixteen
                // windows at once.
                for (int u = 1; u < window; ++u)
                    m = _mm_max_epu8(m, _mm_loadu_si128(reinterpret_cast<const __m128i*>(column + i + u)));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(peak + i), m);
            }
            for (; i < centres; ++i) {
                unsigned char m = column[i];
                for (int u = 1; u < window; ++u) m = m < column[i + u] ? column[i + u] : m;
                peak[i] = m;
            }
            unsigned char* row = out.Row(static_cast<int>(y)) + x0;
            int c = 0;
            // Above 255 the limit cannot be held in a byte, and broadcasting its low byte would
            // clip wrongly. Such a limit never applies to a byte sample anyway, so the whole row
            // is left to the table.
            if (clip < 256) {
                // level[m] = byte of min(m, clip) * gain: the 16-bit product
                // of two bytes keeps its low byte.
                const __m128i cl = _mm_set1_epi8(static_cast<char>(clip)), zero = _mm_setzero_si128();
                // Only the low byte of the product is kept, so the low byte of gain is enough:
                // gain 300 becomes 44, and a maximum of 2 gives 88 either way (600 modulo 256).
                const __m128i g = _mm_set1_epi16(static_cast<short>(gain & 0xFF)), low = _mm_set1_epi16(0xFF);
                for (; c + 16 <= centres; c += 16) {
                    const __m128i m =
                        _mm_min_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(peak + c)), cl);
                    // The AND has to precede the pack, which saturates: 400 would otherwise be
                    // stored as 255 instead of 144.
                    const __m128i lo = _mm_and_si128(_mm_mullo_epi16(_mm_unpacklo_epi8(m, zero), g), low);
                    const __m128i hi = _mm_and_si128(_mm_mullo_epi16(_mm_unpackhi_epi8(m, zero), g), low);
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(row + c), _mm_packus_epi16(lo, hi));
                }
            }
            for (; c < centres; ++c) row[c] = level[peak[c]];
        }
    });
}

void BinariseScalar(ConstPlane in, Plane out, unsigned char threshold, unsigned char black,
                    unsigned char white) {
    const int W = in.width;
    ParallelFor(in.height, RowsPerPart(W, kStreamingSamplesPerPart), [&](int y0, int y1) {
        const __m128i t = _mm_set1_epi8(static_cast<char>(threshold));
        const __m128i bl = _mm_set1_epi8(static_cast<char>(black)),
                      wh = _mm_set1_epi8(static_cast<char>(white));
        for (int y = y0; y < y1; y++) {
            const unsigned char* __restrict p = in.Row(y);
            unsigned char* __restrict o = out.Row(y);
            int x = 0;
            for (; x + 16 <= W; x += 16) {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + x));
                // SSE2 has no unsigned byte comparison. The minimum of v and t equals v exactly
                // when v <= t, so the test yields 0xFF for black and 0 for white.
                const __m128i low = _mm_cmpeq_epi8(_mm_min_epu8(v, t), v);  // v <= threshold
                _mm_storeu_si128(reinterpret_cast<__m128i*>(o + x),
                                 _mm_or_si128(_mm_and_si128(low, bl), _mm_andnot_si128(low, wh)));
            }
            for (; x < W; x++) o[x] = p[x] <= threshold ? black : white;
        }
    });
}

// Sums are gathered row by row rather than block by block, so memory is read in order. A part
// covers whole block rows and writes only their entries of sums, so no lock is needed.
void BlockSumsScalar(ConstPlane in, int w, int wx, int wy, int* sums) {
    ParallelFor(wy, RowsPerPart(8 * in.width, kStreamingSamplesPerPart), [&](int j0, int j1) {
        for (int j = j0; j < j1; j++) {
            int* s = sums + static_cast<size_t>(j) * wx;
            // The entries are accumulated over the w rows below, so they have to start from zero.
            for (int i = 0; i < wx; i++) s[i] = 0;
            for (int y = 0; y < w; y++) {
                const unsigned char* r = in.Row(w * j + y);
                int i = 0;
                if (w == 8) {
                    // psadbw against zero sums each group of eight bytes: two blocks.
                    for (; i + 2 <= wx; i += 2) {
                        const __m128i v =
                            _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r + 8 * i)),
                                         _mm_setzero_si128());
                        s[i] += _mm_cvtsi128_si32(v);
                        // The sum of the upper eight bytes sits in the upper 64-bit half and has
                        // to be shifted down. Each half is at most 8 * 255 = 2040.
                        s[i + 1] += _mm_cvtsi128_si32(_mm_srli_si128(v, 8));
                    }
                }
                // Handles all blocks for other sizes and, for size 8, the last block when wx is
                // odd.
                for (; i < wx; i++) {
                    int t = 0;
                    for (int x = 0; x < w; x++) t += r[w * i + x];
                    s[i] += t;
                }
            }
        }
    });
}

void FillBlocksScalar(Plane out, int w, int wx, int wy, const unsigned char* marked, unsigned char on,
                      unsigned char off) {
    // Without this return a negative size would turn into a huge unsigned rowBytes.
    if (w < 1 || wx < 1 || wy < 1) return;
    const size_t rowBytes = static_cast<size_t>(w) * wx;
    // Each block row is one pattern of bytes, copied to its w rows.
    ParallelFor(wy, RowsPerPart(w * out.width, kStreamingSamplesPerPart), [&](int j0, int j1) {
        std::vector<unsigned char> pattern(rowBytes);
        for (int j = j0; j < j1; j++) {
            const unsigned char* m = marked + static_cast<size_t>(j) * wx;
            if (w == 8) {
                const unsigned long long ones = 0x0101010101010101ULL;
                for (int i = 0; i < wx; i++) {
                    // Multiplying by a one in each byte repeats the value eight times: 0x7F
                    // becomes 0x7F7F7F7F7F7F7F7F. No carry arises, because the factor is a single
                    // byte.
                    const unsigned long long v = ones * (m[i] ? on : off);
                    std::memcpy(pattern.data() + 8 * static_cast<size_t>(i), &v, 8);
                }
            } else {
                for (int i = 0; i < wx; i++)
                    std::memset(pattern.data() + static_cast<size_t>(w) * i, m[i] ? on : off, w);
            }
            for (int y = 0; y < w; y++) std::memcpy(out.Row(w * j + y), pattern.data(), rowBytes);
        }
    });
}

// Counts the samples instead of sorting them, then walks the cumulative counts. Each part counts
// privately and takes the lock only once, to merge its 256 totals.
int KthSmallestScalar(ConstPlane in, long long k) {
    long long histogram[256] = {};
    std::mutex mutex;
    ParallelFor(in.height, RowsPerPart(in.width), [&](int y0, int y1) {
        long long local[256] = {};
        std::vector<int> counts(4 * 256);
        // Rows in runs of at most 2^30 samples, so that int counts cannot overflow.
        const int rowsPerRun = in.width > 0 ? std::max(1, (1 << 30) / in.width) : 1;
        for (int y = y0; y < y1;) {
            std::fill(counts.begin(), counts.end(), 0);
            // Comparing the remaining rows with the run length avoids an overflow that y +
            // rowsPerRun could cause first. The inner loop advances y itself, so the outer loop
            // has no step of its own.
            const int last = y1 - y > rowsPerRun ? y + rowsPerRun : y1;
            for (; y < last; y++) CountSamples(in.Row(y), 0, in.width, counts.data());
            for (int v = 0; v < 256; v++)
                local[v] += counts[v] + counts[v + 256] + counts[v + 512] + counts[v + 768];
        }
        std::lock_guard<std::mutex> lock(mutex);
        for (int v = 0; v < 256; v++) histogram[v] += local[v];
    });
    long long below = 0;
    for (int v = 0; v < 256; v++) {
        below += histogram[v];
        // Here below is the number of samples not greater than v. With value 3 present twice and
        // value 7 once, k = 1 gives 3 and k = 2 gives 7.
        if (k < below) return v;
    }
    // Reached only when k is not below the number of samples, which includes an empty plane.
    return 255;
}

void RegionHistogramsScalar(ConstPlane in, RegionStats* s) {
    std::memset(s, 0, sizeof *s);
    const int W = in.width, H = in.height;
    if (W < 1 || H < 1) return;
    const int r1 = H / 3, r2 = 2 * (H / 3);
    const int c1 = W / 3, c2 = 2 * (W / 3);
    // The regions of a row depend only on its band (top, middle, bottom):
    // three runs of one region each, found once per band.
    struct Run {
        int region, begin, end;
    };
    // Classifies each column of row y with ThresholdRegion and joins equal neighbours into
    // half-open runs. Asking that function keeps its uneven borders in one place: the middle band
    // gets other run limits than the top band.
    auto runsOf = [&](int y, Run* runs) {
        int n = 0;
        for (int x = 0; x < W; x++) {
            const int k = ThresholdRegion(x, y, r1, r2, c1, c2);
            if (n > 0 && runs[n - 1].region == k) {
                runs[n - 1].end = x + 1;
            } else {
                runs[n++] = Run{k, x, x + 1};
            }
        }
        return n;
    };
    Run bands[3][9];
    int bandRuns[3];
    // One sample row stands for each band: its first row. With H = 2 both r1 and r2 are 0, so
    // every row belongs to the bottom band and the other two lists are never picked.
    const int bandRow[3] = {0, r1 < H ? r1 : H - 1, r2 < H ? r2 : H - 1};
    for (int b = 0; b < 3; b++) bandRuns[b] = runsOf(bandRow[b], bands[b]);
    std::mutex mutex;
    ParallelFor(H, RowsPerPart(W), [&](int y0, int y1) {
        // Four interleaved histograms keep repeated values from waiting on
        // each other's increments.
        thread_local std::vector<int> local;
        // The vector outlives the call and is reused by later parts on the same thread, so it must
        // be cleared here each time; its memory is kept. It holds four tables of 256 for each of
        // the nine regions.
        local.assign(4 * 9 * 256, 0);
        int count[9] = {};
        for (int y = y0; y < y1; y++) {
            const int band = y < r1 ? 0 : (y < r2 ? 1 : 2);
            const unsigned char* r = in.Row(y);
            for (int q = 0; q < bandRuns[band]; q++) {
                const Run& run = bands[band][q];
                CountSamples(r, run.begin, run.end, local.data() + (4 * run.region) * 256);
                count[run.region] += run.end - run.begin;
            }
        }
        // The sample sums are exact integers: those of the histograms.
        long long sum[9] = {};
        int merged[9][256];
        for (int k = 0; k < 9; k++)
            for (int v = 0; v < 256; v++) {
                const int* h = local.data() + 4 * k * 256 + v;
                merged[k][v] = h[0] + h[256] + h[512] + h[768];
                // Value times count replaces adding samples one by one: value 200 seen 3 times
                // adds 600.
                sum[k] += static_cast<long long>(v) * merged[k][v];
            }
        // Merging the four tables and forming the sums happens before the lock, so it is held only
        // for the final additions into s.
        std::lock_guard<std::mutex> lock(mutex);
        for (int k = 0; k < 9; k++) {
            for (int v = 0; v < 256; v++) s->histogram[k][v] += merged[k][v];
            s->sum[k] += sum[k];
            s->count[k] += count[k];
        }
    });
}

// Works out the overlapping rectangle first, so the loops need no bounds test per pixel.
// Coordinates refer to current; previous is read at (x + dx, y + dy).
long long ShiftSadScalar(ConstPlane current, ConstPlane previous, int dx, int dy) {
    const int W = current.width, H = current.height;
    // Positions x with 0 <= x + dx < W, y with 0 <= y + dy < H.
    const long long xa = dx < 0 ? -static_cast<long long>(dx) : 0,
                    xb = dx > 0 ? W - static_cast<long long>(dx) : W;
    const long long ya = dy < 0 ? -static_cast<long long>(dy) : 0,
                    yb = dy > 0 ? H - static_cast<long long>(dy) : H;
    // A shift as large as the plane or larger leaves no overlap, and the sum is then zero.
    if (xa >= xb || ya >= yb) return 0;
    SharedSum shared;
    ParallelFor(static_cast<int>(yb - ya), RowsPerPart(W, kStreamingSamplesPerPart), [&](int r0, int r1) {
        long long total = 0;
        for (long long y = ya + r0; y < ya + r1; y++) {
            const unsigned char* c = current.Row(static_cast<int>(y));
            const unsigned char* p = previous.Row(static_cast<int>(y + dy));
            long long x = xa;
            __m128i acc = _mm_setzero_si128();
            for (; x + 16 <= xb; x += 16)
                acc = _mm_add_epi64(
                    acc, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + x + dx)),
                                      _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + x))));
            // The sad instruction leaves one partial sum in each 64-bit half; both have to be
            // added.
            long long rowSum = _mm_cvtsi128_si64(acc) + _mm_cvtsi128_si64(_mm_srli_si128(acc, 8));
            for (; x < xb; x++) {
                const int q = p[x + dx];
                rowSum += q > c[x] ? q - c[x] : c[x] - q;
            }
            total += rowSum;
        }
        shared.Add(total);
    });
    return shared.total;
}

// Combines the overlap rectangle of ShiftSadScalar with a mask lookup at the shifted position.
long long MaskedShiftSadScalar(ConstPlane current, ConstPlane previous, ConstPlane mask, long long dx,
                               long long dy) {
    const int W = current.width, H = current.height;
    const long long xa = dx < 0 ? -dx : 0, xb = dx > 0 ? W - dx : W;
    const long long ya = dy < 0 ? -dy : 0, yb = dy > 0 ? H - dy : H;
    // This return also bounds the shift: past it dx and dy are smaller in size than the plane, so
    // the narrowing of y + dy to int below loses nothing.
    if (xa >= xb || ya >= yb) return 0;
    SharedSum shared;
    ParallelFor(static_cast<int>(yb - ya), RowsPerPart(W, kStreamingSamplesPerPart), [&](int r0, int r1) {
        long long total = 0;
        const __m128i zero = _mm_setzero_si128();
        for (long long y = ya + r0; y < ya + r1; y++) {
            const unsigned char* c = current.Row(static_cast<int>(y));
            const unsigned char* p = previous.Row(static_cast<int>(y + dy));
            const unsigned char* m = mask.Row(static_cast<int>(y + dy));
            long long x = xa;
            __m128i acc = zero;
            for (; x + 16 <= xb; x += 16) {
                const __m128i u = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + x + dx));
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + x));
                // Gives 0xFF where the mask is zero and 0 elsewhere. The AND below then clears the
                // differences of masked pixels, so they add nothing to the sum.
                const __m128i free =
                    _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(m + x + dx)), zero);
                const __m128i d = _mm_and_si128(_mm_or_si128(_mm_subs_epu8(u, v), _mm_subs_epu8(v, u)), free);
                // Taking the sad against zero simply adds up the sixteen difference bytes.
                acc = _mm_add_epi64(acc, _mm_sad_epu8(d, zero));
            }
            long long rowSum = _mm_cvtsi128_si64(acc) + _mm_cvtsi128_si64(_mm_srli_si128(acc, 8));
            for (; x < xb; x++) {
                const int q = p[x + dx];
                const int d = q > c[x] ? q - c[x] : c[x] - q;
                rowSum += m[x + dx] == 0 ? d : 0;
            }
            total += rowSum;
        }
        shared.Add(total);
    });
    return shared.total;
}

// Splits the affine position into a part that depends on x, tabulated once, and a part that
// depends on y, computed once per row; one addition per coordinate then remains for each pixel.
long long MaskedAffineSadScalar(ConstPlane current, ConstPlane previous, ConstPlane mask, double a0,
                                double a3, const double* h) {
    const int W = current.width, H = current.height;
    std::vector<double> bx(W), by(W);
    for (int x = 0; x < W; x++) {
        bx[x] = a0 + x * h[1];
        by[x] = a3 + x * h[4];
    }
    SharedSum shared;
    ParallelFor(H, RowsPerPart(4 * W), [&](int y0, int y1) {
        long long total = 0;
        for (int y = y0; y < y1; y++) {
            // bx[x] + sx has the same operands and grouping as (a0 + x * h[1]) + y * h[2] in the
            // plain kernel, so both give the same double before rounding.
            const double sx = y * h[2], sy = y * h[5];
            const unsigned char* c = current.Row(y);
            for (int x = 0; x < W; x++) {
                const int x1 = RoundToInt(bx[x] + sx);
                const int y1 = RoundToInt(by[x] + sy);
                // Positions that are NaN or out of range were rounded to INT_MIN and fail the
                // tests against zero. These tests must stay ahead of the mask access.
                if (x1 >= 0 && x1 < W && y1 >= 0 && y1 < H && mask.Row(y1)[x1] == 0) {
                    const int d = previous.Row(y1)[x1] - c[x];
                    total += d < 0 ? -d : d;
                }
            }
        }
        shared.Add(total);
    });
    return shared.total;
}

}  // namespace plane

// Sets all twelve plane entries of the table. A kernel added to PlaneTable needs a line here and
// in InitPlaneScalar, or its pointer is left as it was.
void InitPlanePlain(PlaneTable* t) {
    t->gaussReduce = plain::GaussReduce;
    t->absDiff = plain::AbsDiff;
    t->absDiffAverage = plain::AbsDiffAverage;
    t->maxFilter = plain::MaxFilter;
    t->binarise = plain::Binarise;
    t->blockSums = plain::BlockSums;
    t->fillBlocks = plain::FillBlocks;
    t->kthSmallest = plain::KthSmallest;
    t->regionHistograms = plain::RegionHistograms;
    t->shiftSad = plain::ShiftSad;
    t->maskedShiftSad = plain::MaskedShiftSad;
    t->maskedAffineSad = plain::MaskedAffineSad;
}

// Installs the threaded versions, overwriting any pointers set before. Calling it after
// InitPlanePlain on the same table therefore replaces that whole set.
void InitPlaneScalar(PlaneTable* t) {
    t->gaussReduce = plane::GaussReduceScalar;
    t->absDiff = plane::AbsDiffScalar;
    t->absDiffAverage = plane::AbsDiffAverageScalar;
    t->maxFilter = plane::MaxFilterScalar;
    t->binarise = plane::BinariseScalar;
    t->blockSums = plane::BlockSumsScalar;
    t->fillBlocks = plane::FillBlocksScalar;
    t->kthSmallest = plane::KthSmallestScalar;
    t->regionHistograms = plane::RegionHistogramsScalar;
    t->shiftSad = plane::ShiftSadScalar;
    t->maskedShiftSad = plane::MaskedShiftSadScalar;
    t->maskedAffineSad = plane::MaskedAffineSadScalar;
}

namespace fast {

// The wrappers in this namespace go through FastTable() and do not consult ActiveTable(), unlike
// the functions of the same names further down.
void GaussReduce(ConstPlane in, Plane out) {
    return FastTable().plane.gaussReduce(in, out);
}
void AbsDiff(ConstPlane a, ConstPlane b, Plane out) {
    return FastTable().plane.absDiff(a, b, out);
}
void AbsDiffAverage(ConstPlane a, ConstPlane b, Plane out, int window) {
    return FastTable().plane.absDiffAverage(a, b, out, window);
}
void MaxFilter(ConstPlane in, Plane out, int window, unsigned clip, unsigned gain) {
    return FastTable().plane.maxFilter(in, out, window, clip, gain);
}
void Binarise(ConstPlane in, Plane out, unsigned char threshold, unsigned char black, unsigned char white) {
    return FastTable().plane.binarise(in, out, threshold, black, white);
}
void BlockSums(ConstPlane in, int block, int wx, int wy, int* sums) {
    return FastTable().plane.blockSums(in, block, wx, wy, sums);
}
void FillBlocks(Plane out, int block, int wx, int wy, const unsigned char* marked, unsigned char on,
                unsigned char off) {
    return FastTable().plane.fillBlocks(out, block, wx, wy, marked, on, off);
}
int KthSmallest(ConstPlane in, long long k) {
    return FastTable().plane.kthSmallest(in, k);
}
void RegionHistograms(ConstPlane in, RegionStats* stats) {
    return FastTable().plane.regionHistograms(in, stats);
}
long long ShiftSad(ConstPlane current, ConstPlane previous, int dx, int dy) {
    return FastTable().plane.shiftSad(current, previous, dx, dy);
}
long long MaskedShiftSad(ConstPlane current, ConstPlane previous, ConstPlane mask, long long dx,
                         long long dy) {
    return FastTable().plane.maskedShiftSad(current, previous, mask, dx, dy);
}
long long MaskedAffineSad(ConstPlane current, ConstPlane previous, ConstPlane mask, double a0, double a3,
                          const double* h) {
    return FastTable().plane.maskedAffineSad(current, previous, mask, a0, a3, h);
}

}  // namespace fast

// From here on the calls look up ActiveTable() each time, so which implementation runs is settled
// by that table and not by the caller. Arguments are passed on unchecked; the preconditions are
// those of the kernel behind the pointer.
void GaussReduce(ConstPlane in, Plane out) {
    return ActiveTable().plane.gaussReduce(in, out);
}
void AbsDiff(ConstPlane a, ConstPlane b, Plane out) {
    return ActiveTable().plane.absDiff(a, b, out);
}
void AbsDiffAverage(ConstPlane a, ConstPlane b, Plane out, int window) {
    return ActiveTable().plane.absDiffAverage(a, b, out, window);
}
void MaxFilter(ConstPlane in, Plane out, int window, unsigned clip, unsigned gain) {
    return ActiveTable().plane.maxFilter(in, out, window, clip, gain);
}
void Binarise(ConstPlane in, Plane out, unsigned char threshold, unsigned char black, unsigned char white) {
    return ActiveTable().plane.binarise(in, out, threshold, black, white);
}
void BlockSums(ConstPlane in, int block, int wx, int wy, int* sums) {
    return ActiveTable().plane.blockSums(in, block, wx, wy, sums);
}
void FillBlocks(Plane out, int block, int wx, int wy, const unsigned char* marked, unsigned char on,
                unsigned char off) {
    return ActiveTable().plane.fillBlocks(out, block, wx, wy, marked, on, off);
}
int KthSmallest(ConstPlane in, long long k) {
    return ActiveTable().plane.kthSmallest(in, k);
}
void RegionHistograms(ConstPlane in, RegionStats* stats) {
    return ActiveTable().plane.regionHistograms(in, stats);
}
long long ShiftSad(ConstPlane current, ConstPlane previous, int dx, int dy) {
    return ActiveTable().plane.shiftSad(current, previous, dx, dy);
}
long long MaskedShiftSad(ConstPlane current, ConstPlane previous, ConstPlane mask, long long dx,
                         long long dy) {
    return ActiveTable().plane.maskedShiftSad(current, previous, mask, dx, dy);
}
long long MaskedAffineSad(ConstPlane current, ConstPlane previous, ConstPlane mask, double a0, double a3,
                          const double* h) {
    return ActiveTable().plane.maskedAffineSad(current, previous, mask, a0, a3, h);
}

}  // namespace kernels
