#include "HelperFunctions.h"

#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <utility>

namespace {
thread_local FatalHandler fatalHandler = nullptr;
}

FatalHandler SetFatalHandler(FatalHandler handler) {
    const FatalHandler previous = fatalHandler;
    fatalHandler = handler;
    return previous;
}

void nrerror(const std::string& error_text) {
    if (fatalHandler != nullptr) fatalHandler(error_text.c_str());
    std::cout << "Numerical Recipes run-time error...\n" << std::endl;
    std::cout << error_text << std::endl;
    std::cout << "...now exiting to system...\n" << std::endl;
    std::exit(1);
}

namespace {

// One heap block covering the indices [min(lo, 0), max(hi, 0)], returned as
// the pointer to index 0: the caller's v[lo]..v[hi] are then inside the block
// and the pointer itself is never shifted outside it. Gives nullptr when the
// block cannot be had.
template <typename T>
T* AllocRange(int lo, int hi) {
    const long long first = lo < 0 ? lo : 0;
    const long long last = hi > 0 ? hi : 0;
    const unsigned long long count = static_cast<unsigned long long>(last - first + 1);  // 1 .. 2^32
    if (count > static_cast<unsigned long long>(PTRDIFF_MAX) / sizeof(T)) return nullptr;
    T* block = static_cast<T*>(std::malloc(static_cast<std::size_t>(count) * sizeof(T)));
    if (block == nullptr) return nullptr;
    return block + static_cast<std::ptrdiff_t>(-first);
}

// Releases a block of AllocRange given its index-0 pointer and the same lo.
template <typename T>
void FreeRange(T* zero, int lo) {
    if (zero == nullptr) return;
    const std::ptrdiff_t first = lo < 0 ? lo : 0;
    std::free(zero + first);
}

template <typename T>
T** AllocMatrix(int nrl, int nrh, int ncl, int nch, const char* fail1, const char* fail2) {
    T** m = AllocRange<T*>(nrl, nrh);
    if (m == nullptr) nrerror(fail1);
    // A long long index: a range may end at INT_MAX.
    for (long long i = nrl; i <= nrh; i++) {
        m[i] = AllocRange<T>(ncl, nch);
        if (m[i] == nullptr) nrerror(fail2);
    }
    return m;
}

template <typename T>
void FreeMatrix(T** m, int nrl, int nrh, int ncl) {
    if (m == nullptr) return;
    for (long long i = nrh; i >= nrl; i--) FreeRange(m[i], ncl);
    FreeRange(m, nrl);
}

}  // namespace

double* dvector(int nl, int nh) {
    double* v = AllocRange<double>(nl, nh);
    if (v == nullptr) nrerror("allocation failure in dvector()");
    return v;
}

void free_dvector(double* v, int nl, int /*nh*/) {
    FreeRange(v, nl);
}

double** dmatrix(int nrl, int nrh, int ncl, int nch) {
    return AllocMatrix<double>(nrl, nrh, ncl, nch, "allocation failure 1 in dmatrix()",
                               "allocation failure 2 in dmatrix()");
}

void free_dmatrix(double** m, int nrl, int nrh, int ncl, int /*nch*/) {
    FreeMatrix(m, nrl, nrh, ncl);
}

int* ivector(int nl, int nh) {
    int* v = AllocRange<int>(nl, nh);
    if (v == nullptr) nrerror("allocation failure in ivector()");
    return v;
}

void free_ivector(int* v, int nl, int /*nh*/) {
    FreeRange(v, nl);
}

float* fvector(int nl, int nh) {
    float* v = AllocRange<float>(nl, nh);
    if (v == nullptr) nrerror("allocation failure in vector()");
    return v;
}

void free_fvector(float* v, int nl, int /*nh*/) {
    FreeRange(v, nl);
}

int** imatrix(int nrl, int nrh, int ncl, int nch) {
    return AllocMatrix<int>(nrl, nrh, ncl, nch, "allocation failure 1 in imatrix()",
                            "allocation failure 2 in imatrix()");
}

void free_imatrix(int** m, int nrl, int nrh, int ncl, int /*nch*/) {
    FreeMatrix(m, nrl, nrh, ncl);
}

float** matrix(int nrl, int nrh, int ncl, int nch) {
    return AllocMatrix<float>(nrl, nrh, ncl, nch, "allocation failure 1 in matrix()",
                              "allocation failure 2 in matrix()");
}

void free_matrix(float** m, int nrl, int nrh, int ncl, int /*nch*/) {
    FreeMatrix(m, nrl, nrh, ncl);
}

float** submatrix(float** a, int oldrl, int oldrh, int oldcl, int oldch, int newrl, int newcl) {
    // The new row pointers are a's rows moved by oldcl - newcl elements; with
    // 0 <= newcl <= oldcl <= oldch that offset lies in 0..oldch, inside every
    // row block of matrix(), which always covers the columns 0..nch.
    if (a == nullptr || newcl < 0 || newcl > oldcl || oldcl > oldch)
        nrerror("bad column range in submatrix()");
    const long long newrh = static_cast<long long>(newrl) + (static_cast<long long>(oldrh) - oldrl);
    if (newrh > INT_MAX) nrerror("allocation failure in submatrix()");
    float** m = AllocRange<float*>(newrl, static_cast<int>(newrh));
    if (m == nullptr) nrerror("allocation failure in submatrix()");
    const int shift = oldcl - newcl;
    for (long long i = oldrl, j = newrl; i <= oldrh; i++, j++) m[j] = a[i] + shift;
    return m;
}

void free_submatrix(float** b, int nrl, int /*nrh*/, int /*ncl*/, int /*nch*/) {
    FreeRange(b, nrl);
}

float sele(unsigned long k, unsigned long n, float* arr) {
    if (arr == nullptr || k < 1 || k > n) return std::numeric_limits<float>::quiet_NaN();
    unsigned long lo = 1;
    unsigned long hi = n;
    // Invariant: arr[k] lies in [lo, hi], everything before lo is no larger and
    // everything after hi no smaller than any element inside.
    while (hi > lo + 1) {
        // Median of three: the smallest goes to lo and the largest to hi, so
        // both stop the scans below; the median at lo + 1 is the pivot.
        std::swap(arr[lo + (hi - lo) / 2], arr[lo + 1]);
        if (arr[lo] > arr[hi]) std::swap(arr[lo], arr[hi]);
        if (arr[lo + 1] > arr[hi]) std::swap(arr[lo + 1], arr[hi]);
        if (arr[lo] > arr[lo + 1]) std::swap(arr[lo], arr[lo + 1]);
        const float pivot = arr[lo + 1];
        unsigned long i = lo + 1;
        unsigned long j = hi;
        for (;;) {
            // The index bounds keep the scans inside even for NaN values,
            // which defeat the stops.
            do i++;
            while (i < hi && arr[i] < pivot);
            do j--;
            while (j > lo + 1 && arr[j] > pivot);
            if (i >= j) break;
            std::swap(arr[i], arr[j]);
        }
        arr[lo + 1] = arr[j];
        arr[j] = pivot;
        if (j == k) return pivot;
        if (j > k)
            hi = j - 1;
        else
            lo = j + 1;
    }
    if (hi == lo + 1 && arr[hi] < arr[lo]) std::swap(arr[lo], arr[hi]);
    return arr[k];
}

namespace {

// sqrt(a^2 + b^2) without overflow or destructive underflow.
double Hypot(double a, double b) {
    const double at = std::fabs(a);
    const double bt = std::fabs(b);
    if (at > bt) {
        const double ct = bt / at;
        return at * std::sqrt(1.0 + ct * ct);
    }
    if (bt != 0.0) {
        const double ct = at / bt;
        return bt * std::sqrt(1.0 + ct * ct);
    }
    return 0.0;
}

// |magnitude| with the sign of sign (a zero sign counts as positive).
double WithSign(double magnitude, double sign) {
    return sign >= 0.0 ? std::fabs(magnitude) : -std::fabs(magnitude);
}

// The larger of two values; a NaN second argument wins, a NaN first loses.
double Larger(double first, double second) {
    return first > second ? first : second;
}

// Applies the plane rotation (c, s) to columns p and q of rows 1..rows.
void RotateColumns(double** mat, int rows, int p, int q, double c, double s) {
    for (int r = 1; r <= rows; r++) {
        const double y = mat[r][p];
        const double z = mat[r][q];
        mat[r][p] = y * c + z * s;
        mat[r][q] = z * c - y * s;
    }
}

// Householder reduction of a[1..m][1..n] to upper bidiagonal form: diagonal in
// w, superdiagonal in e[2..n] (e[1] = 0). Each reflection is computed on its
// vector divided by the vector's sum of absolute values, which keeps the sum
// of squares from overflowing; the reflection vectors stay in a. Returns the
// largest |w[i]| + |e[i]|, the scale of the negligibility tests.
double Bidiagonalise(double** a, int m, int n, double* w, double* e) {
    double anorm = 0.0;
    double rowG = 0.0;      // result of the previous row reflection, scaled down
    double rowScale = 0.0;  // its scale
    for (int i = 1; i <= n; i++) {
        const int l = i + 1;
        e[i] = rowScale * rowG;

        // Column i, rows i..m: annihilate below the diagonal.
        double g = 0.0;
        double scale = 0.0;
        if (i <= m) {
            for (int k = i; k <= m; k++) scale += std::fabs(a[k][i]);
            if (scale != 0.0) {
                double s = 0.0;
                for (int k = i; k <= m; k++) {
                    a[k][i] /= scale;
                    s += a[k][i] * a[k][i];
                }
                const double f = a[i][i];
                g = -WithSign(std::sqrt(s), f);
                const double h = f * g - s;
                a[i][i] = f - g;
                for (int j = l; j <= n; j++) {
                    double dot = 0.0;
                    for (int k = i; k <= m; k++) dot += a[k][i] * a[k][j];
                    const double factor = dot / h;
                    for (int k = i; k <= m; k++) a[k][j] += factor * a[k][i];
                }
                for (int k = i; k <= m; k++) a[k][i] *= scale;
            }
        }
        w[i] = scale * g;

        // Row i, columns l..n: annihilate right of the superdiagonal.
        rowG = 0.0;
        rowScale = 0.0;
        if (i <= m && i != n) {
            for (int k = l; k <= n; k++) rowScale += std::fabs(a[i][k]);
            if (rowScale != 0.0) {
                double s = 0.0;
                for (int k = l; k <= n; k++) {
                    a[i][k] /= rowScale;
                    s += a[i][k] * a[i][k];
                }
                const double f = a[i][l];
                rowG = -WithSign(std::sqrt(s), f);
                const double h = f * rowG - s;
                a[i][l] = f - rowG;
                // e[l..n] serves as scratch for the reflection; e[l] is set
                // for good on the next pass.
                for (int k = l; k <= n; k++) e[k] = a[i][k] / h;
                for (int j = l; j <= m; j++) {
                    double dot = 0.0;
                    for (int k = l; k <= n; k++) dot += a[j][k] * a[i][k];
                    for (int k = l; k <= n; k++) a[j][k] += dot * e[k];
                }
                for (int k = l; k <= n; k++) a[i][k] *= rowScale;
            }
        }
        anorm = Larger(anorm, std::fabs(w[i]) + std::fabs(e[i]));
    }
    return anorm;
}

// Builds V from the row reflections stored in the rows of a, last first.
void AccumulateRight(double** a, int n, const double* e, double** v) {
    for (int i = n; i >= 1; i--) {
        const int l = i + 1;
        if (i < n) {
            const double g = e[l];
            if (g != 0.0) {
                // Two divisions rather than one by a product, which could underflow.
                for (int j = l; j <= n; j++) v[j][i] = (a[i][j] / a[i][l]) / g;
                for (int j = l; j <= n; j++) {
                    double dot = 0.0;
                    for (int k = l; k <= n; k++) dot += a[i][k] * v[k][j];
                    for (int k = l; k <= n; k++) v[k][j] += dot * v[k][i];
                }
            }
            for (int j = l; j <= n; j++) {
                v[i][j] = 0.0;
                v[j][i] = 0.0;
            }
        }
        v[i][i] = 1.0;
    }
}

// Turns a into U from the column reflections stored in its columns, last first.
void AccumulateLeft(double** a, int m, int n, const double* w) {
    for (int i = n; i >= 1; i--) {
        const int l = i + 1;
        for (int j = l; j <= n; j++) a[i][j] = 0.0;
        if (w[i] != 0.0) {
            const double inv = 1.0 / w[i];
            for (int j = l; j <= n; j++) {
                double dot = 0.0;
                for (int k = l; k <= m; k++) dot += a[k][i] * a[k][j];
                const double factor = (dot / a[i][i]) * inv;
                for (int k = i; k <= m; k++) a[k][j] += factor * a[k][i];
            }
            for (int j = i; j <= m; j++) a[j][i] *= inv;
        } else {
            for (int j = i; j <= m; j++) a[j][i] = 0.0;
        }
        a[i][i] += 1.0;
    }
}

// Implicit-shift QR iteration on the bidiagonal (w, e) until every
// superdiagonal element is negligible, rotations accumulated into a (U) and v.
void Diagonalise(double** a, int m, int n, double* w, double* e, double** v, double anorm) {
    auto negligible = [anorm](double x) { return std::fabs(x) + anorm == anorm; };
    for (int k = n; k >= 1; k--) {
        for (int its = 1;; its++) {
            // Find the top l of the unreduced block ending at k. e[1] is 0 by
            // construction, so l = 1 always splits; stopping there without a
            // test keeps a NaN anorm from running the search below index 1.
            int l = k;
            bool cancel = false;
            for (; l > 1; l--) {
                if (negligible(e[l])) break;
                if (negligible(w[l - 1])) {
                    cancel = true;
                    break;
                }
            }
            if (cancel) {
                // w[l-1] is negligible: chase e[l] out of the matrix with
                // rotations of rows l-1 and i, i = l..k.
                const int nm = l - 1;
                double c = 0.0;
                double s = 1.0;
                for (int i = l; i <= k; i++) {
                    const double f = s * e[i];
                    e[i] = c * e[i];
                    if (negligible(f)) break;
                    const double g = w[i];
                    double h = Hypot(f, g);
                    w[i] = h;
                    h = 1.0 / h;
                    c = g * h;
                    s = -f * h;
                    RotateColumns(a, m, nm, i, c, s);
                }
            }
            const double z = w[k];
            if (l == k) {
                if (z < 0.0) {
                    w[k] = -z;
                    for (int j = 1; j <= n; j++) v[j][k] = -v[j][k];
                }
                break;
            }
            if (its == 30) nrerror("No convergence in 30 SVDCMP iterations");

            // Shift from the bottom 2 x 2 minor.
            const int nm = k - 1;
            double x = w[l];
            double y = w[nm];
            double g = e[nm];
            double h = e[k];
            double f = ((y - z) * (y + z) + (g - h) * (g + h)) / (2.0 * h * y);
            g = Hypot(f, 1.0);
            f = ((x - z) * (x + z) + h * ((y / (f + WithSign(g, f))) - h)) / x;

            // Chase the bulge from l down to k.
            double c = 1.0;
            double s = 1.0;
            for (int j = l; j <= nm; j++) {
                const int i = j + 1;
                g = e[i];
                y = w[i];
                h = s * g;
                g = c * g;
                double r = Hypot(f, h);
                e[j] = r;
                c = f / r;
                s = h / r;
                f = x * c + g * s;
                g = g * c - x * s;
                h = y * s;
                y = y * c;
                RotateColumns(v, n, j, i, c, s);
                r = Hypot(f, h);
                w[j] = r;
                // With r = 0 any rotation will do: keep the last one.
                if (r != 0.0) {
                    r = 1.0 / r;
                    c = f * r;
                    s = h * r;
                }
                f = c * g + s * y;
                x = c * y - s * g;
                RotateColumns(a, m, j, i, c, s);
            }
            e[l] = 0.0;
            e[k] = f;
            w[k] = x;
        }
    }
}

}  // namespace

void svdcmp(double** a, int m, int n, double* w, double** v) {
    if (m < n) nrerror("SVDCMP: You must augment A with extra zero rows");
    double* rv1 = dvector(1, n);
    const double anorm = Bidiagonalise(a, m, n, w, rv1);
    AccumulateRight(a, n, rv1, v);
    AccumulateLeft(a, m, n, w);
    Diagonalise(a, m, n, w, rv1, v, anorm);
    free_dvector(rv1, 1, n);
}

void svbksb(double** u, double* w, double** v, int m, int n, double* b, double* x) {
    double* tmp = dvector(1, n);
    for (int j = 1; j <= n; j++) {
        double s = 0.0;
        if (w[j] != 0.0) {
            for (int i = 1; i <= m; i++) s += u[i][j] * b[i];
            s /= w[j];
        }
        tmp[j] = s;
    }
    for (int j = 1; j <= n; j++) {
        double s = 0.0;
        for (int jj = 1; jj <= n; jj++) s += v[j][jj] * tmp[jj];
        x[j] = s;
    }
    free_dvector(tmp, 1, n);
}
