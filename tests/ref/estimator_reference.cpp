/*
 * Estimates the six-parameter affine motion between two luma planes and marks the 8 x 8 blocks
 * that do not follow it. Each pair passes through image pyramids, a starting guess at the coarsest
 * level, Gauss-Newton refinement down to full size, and a warp whose residual is thresholded into
 * the block mask. The first pair rejects outliers by the size of their residual, while later pairs
 * skip the pixels marked by the mask so far. EstimateFirst therefore comes before Estimate, and
 * the caller carries mask and err from call to call. Accepted models collect in history, and once
 * there are five they replace the search by a prediction.
 */
#include "estimator_reference.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "HelperFunctions.h"
#include "motion_reference.h"

namespace ref {

namespace {

// Rounds halves away from zero, since the cast cuts toward zero: 2.5 gives 3, -2.5 gives -3 and
// -0.4 gives 0.
int Round(double a) {
    if (a < 0) return static_cast<int>(a - 0.5);
    return static_cast<int>(a + 0.5);
}

// On a tie the lowest index wins, so in Predict the identity, which is hypothesis 0, beats an
// equally good one.
int FirstMin(const int* v, int n) {
    int best = 0;
    for (int i = 1; i < n; i++)
        if (v[i] < v[best]) best = i;
    return best;
}

// Passes six doubles whatever fmt says, so fmt must hold six floating-point conversions. Text
// beyond 511 characters is cut.
void Print(std::string& out, const char* fmt, const double* a) {
    char buf[512];
    std::snprintf(buf, sizeof buf, fmt, a[0], a[1], a[2], a[3], a[4], a[5]);
    out += buf;
}

const char kFinal[] = "| Final parameter (a[0] a[1] a[2] a[3] a[4] a[5] ): %f %f %f %f %f %f \n";

// Halves both sides with a 1 2 1 filter, across first and then down. Each pass drops its own
// fraction, so swapping the passes or merging them into one division by 16 would change some
// bytes. An odd last column or row is dropped: a width of 77 gives 38.
Plane Gauss(const Plane& in) {
    Plane hor(in.w / 2, in.h);
    for (int y = 0; y < in.h; y++)
        for (int x = 0; x < in.w / 2; x++) {
            // Column 0 stands in for its missing left neighbour. The right neighbour needs no
            // clamp, because xx + 1 is at most in.w - 1.
            const int xx = 2 * x, xxl = xx > 0 ? xx - 1 : 0, xxr = xx + 1;
            hor.At(x, y) =
                static_cast<unsigned char>((1 * in.At(xxl, y) + 2 * in.At(xx, y) + 1 * in.At(xxr, y)) / 4);
        }
    Plane out(in.w / 2, in.h / 2);
    for (int y = 0; y < hor.h / 2; y++)
        for (int x = 0; x < hor.w; x++) {
            const int yy = 2 * y, yyl = yy > 0 ? yy - 1 : 0, yyr = yy + 1;
            out.At(x, y) =
                static_cast<unsigned char>((hor.At(x, yyl) + 2 * hor.At(x, yy) + hor.At(x, yyr)) / 4);
        }
    return out;
}

// Fills each output pixel from the position in prev that the model gives for it, so a maps current
// coordinates to previous ones and {0, 1, 0, 0, 0, 1} is the identity. A pixel whose four source
// samples are not all inside prev becomes 0, which leaves the last column and row black even under
// the identity.
Plane Warp(const Plane& prev, const double* a) {
    const int W = prev.w, H = prev.h;
    Plane comp(W, H);
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++) {
            const double dispX = (a[0] + a[1] * x) + a[2] * y;
            const double dispY = (a[3] + a[4] * x) + a[5] * y;
            // A plain cast would turn -0.3 into 0 and let the position pass the range test below.
            // The floor gives -1, which fails it.
            const int x1 = static_cast<int>(std::floor(dispX)), y1 = static_cast<int>(std::floor(dispY));
            // The weights of the two neighbours add up to 1: a position of 5.25 gives x1 = 5, xf1
            // = 0.75 and xf2 = 0.25.
            const double xf1 = (x1 + 1) - dispX, xf2 = dispX - x1;
            const double yf1 = (y1 + 1) - dispY, yf2 = dispY - y1;
            if (0 <= x1 && x1 < W - 1 && 0 <= y1 && y1 < H - 1) {
                const double s1 = static_cast<double>(prev.At(x1, y1)) * xf1 +
                                  static_cast<double>(prev.At(x1 + 1, y1)) * xf2;
                const double s2 = static_cast<double>(prev.At(x1, y1 + 1)) * xf1 +
                                  static_cast<double>(prev.At(x1 + 1, y1 + 1)) * xf2;
                int s = static_cast<int>(yf1 * s1 + yf2 * s2);
                if (s > 255) s = 255;
                comp.At(x, y) = static_cast<unsigned char>(s);
            } else {
                comp.At(x, y) = 0;
            }
        }
    return comp;
}

// Pixels that Warp left at 0 show up here with the full value of cur, so areas without a source
// usually look like large residuals.
Plane Difference(const Plane& cur, const Plane& comp) {
    Plane d(cur.w, cur.h);
    for (int y = 0; y < cur.h; y++)
        for (int x = 0; x < cur.w; x++)
            d.At(x, y) = static_cast<unsigned char>(std::abs(cur.At(x, y) - comp.At(x, y)));
    return d;
}

// Solves M * da = -b through a singular value decomposition. The helper routines count from 1, so
// M[0][0] is copied to MM[1][1] and x[1] comes back as da[0].
void Solve(double M[6][6], double* b, double* da) {
    double** MM = dmatrix(1, 6, 1, 6);
    for (int i = 1; i <= 6; i++)
        for (int j = 1; j <= 6; j++) MM[i][j] = M[i - 1][j - 1];
    double* bb = dvector(1, 6);
    // Accumulate sums gradient times residual, so the sign is turned here to make the step reduce
    // the error.
    for (int i = 1; i <= 6; i++) bb[i] = -b[i - 1];
    double* w = dvector(1, 6);
    double** v = dmatrix(1, 6, 1, 6);
    double* x = dvector(1, 6);
    // The decomposition leaves its first factor in MM, which svbksb reads together with w and v,
    // so this order is fixed.
    svdcmp(MM, 6, 6, w, v);
    svbksb(MM, w, v, 6, 6, bb, x);
    for (int i = 0; i < 6; i++) da[i] = x[i + 1];
    free_dmatrix(MM, 1, 6, 1, 6);
    free_dmatrix(v, 1, 6, 1, 6);
    free_dvector(w, 1, 6);
    free_dvector(x, 1, 6);
    free_dvector(bb, 1, 6);
}

// Steps 2.1 to 2.8 of one Gauss-Newton step for an admitted pixel.
void Accumulate(const Plane& cur, const Plane& prev, int x, int y, double dispX, double dispY, int x1, int y1,
                double M[6][6], double* b) {
    // The caller must have checked that x1 + 1 and y1 + 1 lie inside prev, since At does no range
    // check.
    const double dk = dispX - x1, dl = dispY - y1;
    const int p00 = prev.At(x1, y1), p10 = prev.At(x1 + 1, y1), p01 = prev.At(x1, y1 + 1),
              p11 = prev.At(x1 + 1, y1 + 1);
    const double bilin =
        p00 * (1 - dk) * (1 - dl) + p10 * dk * (1 - dl) + p01 * (1 - dk) * dl + p11 * dk * dl;
    const double e = bilin - cur.At(x, y);
    // This is the slope of the bilinear surface at the exact position: the differences of the
    // upper and lower sample pairs, blended by dl. With p00 = 10, p10 = 20, p01 = 30, p11 = 50 and
    // dl = 0.5 it is 5 + 10 = 15.
    const double dIdx = (p10 - p00) * (1 - dl) + (p11 - p01) * dl;
    const double dIdy = (p01 - p00) * (1 - dk) + (p11 - p10) * dk;
    // By the chain rule, the horizontal position a[0] + a[1] * x + a[2] * y has the derivatives 1,
    // x and y, and the vertical one has the same for a[3] to a[5].
    const double dedp[6] = {dIdx, x * dIdx, y * dIdx, dIdy, x * dIdy, y * dIdy};
    for (int i = 0; i < 6; i++) b[i] += dedp[i] * e;
    // The matrix is symmetric, so just the lower triangle is summed. The callers must mirror it
    // before Solve.
    for (int i = 0; i < 6; i++)
        for (int j = 0; j <= i; j++) M[i][j] += dedp[j] * dedp[i];
}

// One refinement step for the pairs after the first. It computes the change da, which Refine adds
// to a. The column-by-column order fixes the order of the floating-point additions, and with it
// the last bits of the result.
void MaskStep(const Plane& cur, const Plane& prev, const Plane& mask, const double* a, double* da) {
    double M[6][6] = {}, b[6] = {};
    const int W = prev.w, H = prev.h;
    for (int x = 0; x < W; x++)
        for (int y = 0; y < H; y++) {
            const double dispX = (a[0] + a[1] * x) + a[2] * y;
            const double dispY = (a[3] + a[4] * x) + a[5] * y;
            const int x1 = static_cast<int>(std::floor(dispX)), y1 = static_cast<int>(std::floor(dispY));
            if (!(x1 >= 0 && x1 + 1 < W && y1 >= 0 && y1 + 1 < H)) continue;
            // The mask levels come out of Gauss, so object edges hold values between 0 and 255,
            // such as 255 / 4 = 63. Any nonzero value under the four samples rules the pixel out.
            if (mask.At(x1, y1) != 0 || mask.At(x1 + 1, y1) != 0 || mask.At(x1, y1 + 1) != 0 ||
                mask.At(x1 + 1, y1 + 1) != 0)
                continue;
            Accumulate(cur, prev, x, y, dispX, dispY, x1, y1, M, b);
        }
    for (int i = 0; i < 6; i++)
        for (int j = i + 1; j < 6; j++) M[i][j] = M[j][i];
    Solve(M, b, da);
}

// One refinement step for the first pair, which has no mask yet. The warp is redone with the
// current a at each step, while threshErr stays the same within a level.
void OutlierStep(const Plane& cur, const Plane& prev, int threshErr, const double* a, double* da) {
    double M[6][6] = {}, b[6] = {};
    const int W = prev.w, H = prev.h;
    const Plane diff = Difference(cur, Warp(prev, a));
    // The outer ring is left out so that the 3 x 3 neighbourhood below stays inside diff.
    for (int y = 1; y <= H - 2; y++)
        for (int x = 1; x <= W - 2; x++) {
            const double dispX = (a[0] + a[1] * x) + a[2] * y;
            const double dispY = (a[3] + a[4] * x) + a[5] * y;
            const int x1 = static_cast<int>(std::floor(dispX)), y1 = static_cast<int>(std::floor(dispY));
            if (!(x1 >= 0 && x1 + 1 < W && y1 >= 0 && y1 + 1 < H)) continue;
            if (diff.At(x, y) > threshErr) continue;
            int n = 0;
            for (int i = -1; i <= 1; i++)
                for (int j = -1; j <= 1; j++)
                    if (diff.At(x + i, y + j) <= threshErr) n++;
            // The centre counts too, so at least seven of the nine residuals must be within the
            // threshold: two bad neighbours are tolerated, three are not.
            if (!(n > 6)) continue;
            Accumulate(cur, prev, x, y, dispX, dispY, x1, y1, M, b);
        }
    for (int i = 0; i < 6; i++)
        for (int j = i + 1; j < 6; j++) M[i][j] = M[j][i];
    Solve(M, b, da);
}

// Searches whole-pixel shifts in three rounds with steps 4, 2 and 1, trying nine shifts around the
// best one so far. The result can thus reach 4 + 2 + 1 = 7 pixels in each direction.
void InitialEstimate(const Plane& cur, const Plane& prev, double* dx, double* dy) {
    const int W = cur.w, H = cur.h;
    // minerr lives across the rounds, so a finer round moves the centre only when it beats the
    // best sum found before.
    int minerr = 100000000, step = 4, dispx0 = 0, dispy0 = 0, match_x = 0, match_y = 0;
    while (step > 0) {
        const int xs[3] = {dispx0 - step, dispx0, dispx0 + step};
        const int ys[3] = {dispy0 - step, dispy0, dispy0 + step};
        for (int dispx : xs)
            for (int dispy : ys) {
                int sqrerr = 0;
                for (int y = 0; y < H; y++)
                    for (int x = 0; x < W; x++) {
                        const int x1 = x + dispx, y1 = y + dispy;
                        // Pixels shifted outside prev add nothing, and the sum is not scaled by
                        // the size of the overlap.
                        if (0 <= x1 && x1 < W && 0 <= y1 && y1 < H)
                            sqrerr += std::abs(prev.At(x1, y1) - cur.At(x, y));
                    }
                // Among equal sums the shift tried first wins, so the loop order is part of the
                // result.
                if (sqrerr < minerr) {
                    minerr = sqrerr;
                    match_x = dispx;
                    match_y = dispy;
                }
            }
        dispx0 = match_x;
        dispy0 = match_y;
        step = step / 2;
    }
    *dx = dispx0;
    *dy = dispy0;
}

// The strength level of the 3 x 3 grid of regions.
int Level(const Plane& img) {
    const int width = img.w, height = img.h;
    // The last third takes the remainder: a width of 77 gives c1 = 25 and c2 = 50, so the
    // right-hand regions are the widest.
    const int r1 = height / 3, r2 = 2 * (height / 3), c1 = width / 3, c2 = 2 * (width / 3);
    std::vector<std::vector<int>> hist(9, std::vector<int>(256, 0));
    int sum[9] = {}, count[9] = {};
    for (int x = 0; x < width; x++)
        for (int y = 0; y < height; y++) {
            // Regions are numbered down the columns. The comparisons differ on the dividing lines:
            // a pixel at x == c1 belongs to the left column in the middle row, but to the centre
            // column in the top and bottom rows.
            const int p = img.At(x, y);
            int k;
            if (y < r1 && x < c1)
                k = 0;
            else if (r1 <= y && y < r2 && x <= c1)
                k = 1;
            else if (y >= r2 && x < c1)
                k = 2;
            else if (y < r1 && c1 <= x && x <= c2)
                k = 3;
            else if (r1 <= y && y < r2 && c1 < x && x <= c2)
                k = 4;
            else if (y >= r2 && c1 <= x && x <= c2)
                k = 5;
            else if (y < r1 && x >= c2)
                k = 6;
            else if (r1 <= y && y < r2 && x > c2)
                k = 7;
            else
                k = 8;
            hist[k][p]++;
            sum[k] += p;
            count[k]++;
        }
    int total = 0;
    for (int k = 0; k < 9; k++) {
        // A region without pixels counts as mean 0 instead of dividing by zero.
        const int mean = count[k] ? sum[k] / count[k] : 0;
        int modeSum = 0, best = 0, bin = 0;
        for (int b = 0; b <= 255; b++) {
            if (hist[k][b] > best) {
                best = hist[k][b];
                bin = b;
            }
            // These bins close five ranges, 0-51, 52-102, 103-153, 154-204 and 205-255. The most
            // frequent value of each is added, the lowest one on a tie, and an empty range adds 0.
            if (b == 51 || b == 102 || b == 153 || b == 204 || b == 255) {
                modeSum += bin;
                best = 0;
                bin = 0;
            }
        }
        total += mean + modeSum;
    }
    // Nine regions with one mean and five modes each make 54 values, so this is their average. A
    // region adds at most 255 + 765 = 1020, which bounds the result at 170 and fits the byte.
    return static_cast<unsigned char>(total / 54);
}

// Turns the binary plane into whole blocks of 0 or 255 and counts the marked ones. In sum, -1
// means marked. bin needs at least one whole block, or indx is empty when thresh is read, and
// samples of block beyond the last whole block are not written.
void MakeBlock(const Plane& bin, Plane& block, int* err) {
    const int wx = bin.w / 8, wy = bin.h / 8;
    std::vector<std::vector<int>> sum(wy, std::vector<int>(wx));
    std::vector<int> indx;
    for (int j = 0; j < wy; j++)
        for (int i = 0; i < wx; i++) {
            int s = 0;
            for (int y = 0; y < 8; y++)
                for (int x = 0; x < 8; x++) s += bin.At(8 * i + x, 8 * j + y);
            sum[j][i] = s;
            indx.push_back(s);
        }
    std::sort(indx.begin(), indx.end());
    const double c = 0.6699999999999999;
    // For 12 x 10 blocks the index is 80 of 120 sorted sums, so at most 39 blocks can lie above
    // the threshold.
    const int thresh = indx[static_cast<int>(wy * (wx * c))];
    for (int j = 1; j <= wy - 2; j++)
        for (int i = 1; i <= wx - 2; i++)
            if (sum[j][i] > thresh) {
                int n = 0;
                for (int dj = -1; dj <= 1; dj++)
                    for (int di = -1; di <= 1; di++)
                        if (sum[j + dj][i + di] > thresh) n++;
                // The mark is written in place, and -1 is not above thresh, so blocks scanned
                // later no longer count this one. The scan order therefore affects the result.
                if (n > 4) sum[j][i] = -1;
            }
    // The second pass adds strong inner blocks that touch a marked one. It also writes in place,
    // so a mark can spread along the scan within this single pass.
    for (int j = 1; j <= wy - 2; j++)
        for (int i = 1; i <= wx - 2; i++) {
            if (sum[j][i] == -1 || !(sum[j][i] > thresh)) continue;
            bool touch = false;
            for (int dj = -1; dj <= 1; dj++)
                for (int di = -1; di <= 1; di++)
                    if ((dj || di) && sum[j + dj][i + di] == -1) touch = true;
            if (touch) sum[j][i] = -1;
        }
    // Border blocks lack a full neighbourhood and are marked on their sum alone. In an 8 x 8 frame
    // the single block equals thresh, so it stays unmarked.
    for (int j = 0; j < wy; j++)
        for (int i = 0; i < wx; i++)
            if ((j == 0 || j == wy - 1 || i == 0 || i == wx - 1) && sum[j][i] > thresh) sum[j][i] = -1;
    int count = 0;
    for (int j = 0; j < wy; j++)
        for (int i = 0; i < wx; i++) {
            if (sum[j][i] == -1) count++;
            for (int y = 0; y < 8; y++)
                for (int x = 0; x < 8; x++) block.At(8 * i + x, 8 * j + y) = sum[j][i] == -1 ? 255 : 0;
        }
    *err = count;
}

}  // namespace

// Entry 0 is the full-size frame and entry level - 1 the coarsest.
std::vector<Plane> Estimator::Pyramid(const Plane& frame) const {
    std::vector<Plane> p;
    p.push_back(frame);
    for (int l = 1; l < level; l++) p.push_back(Gauss(p.back()));
    return p;
}

// Returns the residual below which the share 1 - percent of the pixels falls: with 100 pixels and
// percent 0.25 it is err[75] of the sorted list. percent must be above 0, because 0 would index
// one past the end.
int Estimator::CalOutlier(const Plane& cur, const Plane& prev, const double* a) const {
    const int size = cur.w * cur.h;
    const Plane diff = Difference(cur, Warp(prev, a));
    std::vector<int> err(size);
    for (int y = 0; y < cur.h; y++)
        for (int x = 0; x < cur.w; x++) err[cur.w * y + x] = diff.At(x, y);
    const int k = static_cast<int>(size * (1.0 - percent));
    std::sort(err.begin(), err.end());
    return err[k];
}

// Refines a from the coarsest level to full size. On entry a[0] and a[3] are in pixels of the
// coarsest level, on return in full-size pixels. A null mask selects OutlierStep, any other
// MaskStep.
void Estimator::Refine(const std::vector<Plane>& curr, const std::vector<Plane>& prev,
                       const std::vector<Plane>* mask, double* a) {
    const int maxIteration = 20;
    int thresh = 0;
    double da[6];
    for (int l = level - 1; l >= 0; l--) {
        int iter = maxIteration;
        for (;;) {
            // The threshold is taken once per level, from the model as it enters that level, and
            // then held while the model moves.
            if (!mask && iter == maxIteration) thresh = CalOutlier(curr[l], prev[l], a);
            if (mask)
                MaskStep(curr[l], prev[l], (*mask)[l], a, da);
            else
                OutlierStep(curr[l], prev[l], thresh, a, da);
            for (int i = 0; i < 6; i++) a[i] = da[i] + a[i];
            iter = iter - 1;
            if (iter < 1) break;
            // Another step follows while any parameter still moves by more than its limit, er1 for
            // the two offsets and er2 for the other four, up to 20 steps per level.
            if (std::fabs(da[0]) > er1 || std::fabs(da[1]) > er2 || std::fabs(da[2]) > er2 ||
                std::fabs(da[3]) > er1 || std::fabs(da[4]) > er2 || std::fabs(da[5]) > er2)
                continue;
            break;
        }
        // Offsets are distances in pixels and double on the next finer level, so 1.5 becomes 3.
        // The other four are ratios and keep their values.
        if (l > 0) {
            a[0] = 2 * a[0];
            a[3] = 2 * a[3];
        }
    }
}

// Warps prev by a, averages the residual over 5 x 5 windows, spreads it by a maximum filter and
// thresholds it into blocks. The filters leave a border of two pixels untouched, and it stays 0
// because a new Plane starts at 0.
void Estimator::Binary(const Plane& cur, const Plane& prev, const double* a, Plane& mask, int* err) {
    const Plane comp = Warp(prev, a);
    Plane diff(cur.w, cur.h), strength(cur.w, cur.h);
    AbsoluteDifferenceAverage(cur.s.data(), comp.s.data(), diff.s.data(), cur.w, cur.h, 5);
    MaxFilter(diff.s.data(), strength.s.data(), cur.w, cur.h, 5, 42, 6);
    const unsigned Ts = static_cast<unsigned>(Level(strength));
    unsigned char base;
    if (Ts < 80u)
        base = 100;
    else if (Ts < 120u)
        base = 130;
    else
        base = 200;
    // The offset comes to 3, so the thresholds are 103, 133 and 203. Since strength is a multiple
    // of 6, passing 103 takes a window maximum of at least 18.
    const int offset = static_cast<int>(static_cast<double>(3.4f * 1.0f) + 0.5);
    const unsigned char thresh = static_cast<unsigned char>(base + offset);
    Plane bin(cur.w, cur.h);
    for (int x = 0; x < cur.w; x++)
        for (int y = 0; y < cur.h; y++) bin.At(x, y) = strength.At(x, y) <= thresh ? 0 : 255;
    MakeBlock(bin, mask, err);
}

// Chooses a starting model for the coarsest level from the last five, p[4] being the newest. It
// picks the offsets first and then, with these fixed, the other four parameters, so the two parts
// may come from different hypotheses.
void Estimator::Predict(const Plane& cur, const Plane& prev, const Plane& mask, double p[5][6], double* a) {
    const int W = cur.w, H = cur.h;
    double hyp[4][6];
    for (int i = 0; i < 6; i++) {
        const double zero[6] = {0, 1, 0, 0, 0, 1};
        hyp[0][i] = zero[i];
        hyp[1][i] = p[4][i];
        // Continues the last change in a straight line: 3 followed by 5 predicts 7.
        hyp[2][i] = (p[4][i] + p[4][i]) - p[3][i];
        hyp[3][i] = (p[0][i] + p[1][i] + p[2][i] + p[3][i] + p[4][i]) / 5.0;
    }
    int dx[4], dy[4], saerr[4] = {};
    for (int k = 0; k < 4; k++) {
        // History holds full-size offsets. Dividing by 4 brings them to the coarsest of three
        // levels.
        dx[k] = Round(hyp[k][0] / 4.0);
        dy[k] = Round(hyp[k][3] / 4.0);
    }
    for (int x = 0; x < W; x++)
        for (int y = 0; y < H; y++)
            for (int k = 0; k < 4; k++) {
                const int x1 = dx[k] + x, y1 = dy[k] + y;
                if (0 <= x1 && x1 < W && 0 <= y1 && y1 < H && mask.At(x1, y1) == 0)
                    saerr[k] += std::abs(prev.At(x1, y1) - cur.At(x, y));
            }
    int min = FirstMin(saerr, 4);
    a[0] = dx[min];
    a[3] = dy[min];
    char buf[256];
    std::snprintf(buf, sizeof buf, "Initial Conditions: a[0] = %f, a[3] = %f \n", a[0], a[3]);
    out += buf;
    // The second round starts from zero, or the sums of the offset round would leak into it.
    for (int k = 0; k < 4; k++) saerr[k] = 0;
    for (int x = 0; x < W; x++)
        for (int y = 0; y < H; y++)
            for (int k = 0; k < 4; k++) {
                int x1, y1;
                if (k == 0) {
                    x1 = Round(x + a[0]);
                    y1 = Round(y + a[3]);
                } else {
                    const double* h = hyp[k];
                    x1 = Round((a[0] + x * h[1]) + y * h[2]);
                    y1 = Round((a[3] + x * h[4]) + y * h[5]);
                }
                if (0 <= x1 && x1 < W && 0 <= y1 && y1 < H && mask.At(x1, y1) == 0)
                    saerr[k] += std::abs(prev.At(x1, y1) - cur.At(x, y));
            }
    min = FirstMin(saerr, 4);
    if (min == 0) {
        a[1] = 1;
        a[2] = 0;
        a[4] = 0;
        a[5] = 1;
    } else {
        a[1] = hyp[min][1];
        a[2] = hyp[min][2];
        a[4] = hyp[min][4];
        a[5] = hyp[min][5];
    }
}

void Estimator::EstimateFirst(const Plane& current, const Plane& previous, Plane& mask, int* err) {
    const std::vector<Plane> curr = Pyramid(current), prev = Pyramid(previous);
    double a[6] = {0, 1, 0, 0, 0, 1};
    InitialEstimate(curr[level - 1], prev[level - 1], &a[0], &a[3]);
    Refine(curr, prev, nullptr, a);
    Print(out, kFinal, a);
    model.assign(a, a + 6);
    history.push_back(model);
    Binary(current, previous, a, mask, err);
}

// Handles a later pair. mask and *err enter with the result of the previous pair and leave with
// that of this one, so both must be valid on entry.
void Estimator::Estimate(const Plane& current, const Plane& previous, Plane& mask, int* err) {
    // The mask pyramid must be built before Binary overwrites mask with the new blocks.
    const std::vector<Plane> curr = Pyramid(current), prev = Pyramid(previous), prevOb = Pyramid(mask);
    double a[6] = {0, 1, 0, 0, 0, 1};
    if (history.size() < 5) {
        InitialEstimate(curr[level - 1], prev[level - 1], &a[0], &a[3]);
    } else {
        double p[5][6];
        for (int r = 0; r < 5; r++)
            for (int i = 0; i < 6; i++) p[r][i] = history[r][i];
        Predict(curr[level - 1], prev[level - 1], prevOb[level - 1], p, a);
    }
    Refine(curr, prev, &prevOb, a);
    Print(out, kFinal, a);
    const Plane preObject = mask;
    const int preErr = *err;
    int newErr = 0;
    Binary(current, previous, a, mask, &newErr);
    // Relative change of the block count. With preErr 0, a new count of 0 gives NaN, which is not
    // above 0.35 and passes, while any other count gives infinity and fails.
    const double diffErr = static_cast<double>(std::abs(newErr - preErr)) / preErr;
    if (diffErr > 0.35) {
        // A failed pair keeps the old mask, model and history, but its count moves toward the new
        // one: 20 and 28 give a change of 0.4 and a stored count of 22. A lasting change can so be
        // accepted after some frames.
        mask = preObject;
        *err = static_cast<int>(0.7 * preErr + 0.3 * newErr);
        out += "Estimation failed for this frame!\n";
    } else {
        *err = newErr;
        model.assign(a, a + 6);
        // Dropping the oldest first keeps five models, in the order Predict expects.
        if (history.size() >= 5) history.pop_front();
        history.push_back(model);
    }
}

}  // namespace ref
