#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "CaseNames.h"
#include "HelperFunctions.h"

#if defined(__SANITIZE_ADDRESS__)
#define HF_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HF_UNDER_ASAN 1
#endif
#endif

namespace {

const double kEps = std::numeric_limits<double>::epsilon();
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

std::string Banner(const std::string& text) {
    return "Numerical Recipes run-time error...\n\n" + text + "\n...now exiting to system...\n\n";
}

// Inside a death-test child: what the code writes to standard output goes to
// the stream the death test inspects.
void StdoutToStderr() {
    std::cout.flush();
    std::fflush(stdout);
    dup2(2, 1);
}

// ---------------------------------------------------------------------------
// Vectors and matrices with arbitrary index ranges. Every element of the
// range is written and read back; the sanitizer build turns any access or
// pointer outside the block into a failure.

struct Range {
    int lo;
    int hi;
};

std::string Name(const Range& r) {
    return support::NumberName(r.lo) + "_to_" + support::NumberName(r.hi);
}

void PrintTo(const Range& r, std::ostream* os) {
    *os << Name(r);
}

class HelperIndexRangeTest : public testing::TestWithParam<Range> {};

TEST_P(HelperIndexRangeTest, VectorsHoldEveryIndexOfTheirRange) {
    const Range r = GetParam();
    double* d = dvector(r.lo, r.hi);
    int* iv = ivector(r.lo, r.hi);
    float* f = fvector(r.lo, r.hi);
    ASSERT_NE(d, nullptr);
    ASSERT_NE(iv, nullptr);
    ASSERT_NE(f, nullptr);
    for (int i = r.lo; i <= r.hi; i++) {
        d[i] = i + 0.25;
        iv[i] = -i;
        f[i] = static_cast<float>(i) * 2.0f;
    }
    for (int i = r.lo; i <= r.hi; i++) {
        EXPECT_EQ(d[i], i + 0.25);
        EXPECT_EQ(iv[i], -i);
        EXPECT_EQ(f[i], static_cast<float>(i) * 2.0f);
    }
    free_dvector(d, r.lo, r.hi);
    free_ivector(iv, r.lo, r.hi);
    free_fvector(f, r.lo, r.hi);
}

TEST_P(HelperIndexRangeTest, MatricesHoldEveryIndexPairOfTheirRanges) {
    const Range r = GetParam();
    // Rows take the parameter's range, columns a fixed 1-based one and the
    // other way round.
    const Range shapes[2][2] = {{r, {1, 3}}, {{0, 2}, r}};
    for (const auto& shape : shapes) {
        const Range rows = shape[0];
        const Range cols = shape[1];
        double** d = dmatrix(rows.lo, rows.hi, cols.lo, cols.hi);
        int** im = imatrix(rows.lo, rows.hi, cols.lo, cols.hi);
        float** fm = matrix(rows.lo, rows.hi, cols.lo, cols.hi);
        for (int i = rows.lo; i <= rows.hi; i++) {
            for (int j = cols.lo; j <= cols.hi; j++) {
                d[i][j] = 100.0 * i + j;
                im[i][j] = 100 * i + j;
                fm[i][j] = static_cast<float>(100 * i + j);
            }
        }
        for (int i = rows.lo; i <= rows.hi; i++) {
            for (int j = cols.lo; j <= cols.hi; j++) {
                EXPECT_EQ(d[i][j], 100.0 * i + j);
                EXPECT_EQ(im[i][j], 100 * i + j);
                EXPECT_EQ(fm[i][j], static_cast<float>(100 * i + j));
            }
        }
        free_dmatrix(d, rows.lo, rows.hi, cols.lo, cols.hi);
        free_imatrix(im, rows.lo, rows.hi, cols.lo, cols.hi);
        free_matrix(fm, rows.lo, rows.hi, cols.lo, cols.hi);
    }
}

// 1-based and 0-based as the estimator uses them, a single element, ranges
// across, below and above 0, and an empty one.
INSTANTIATE_TEST_SUITE_P(Ranges, HelperIndexRangeTest,
                         testing::Values(Range{1, 6}, Range{0, 5}, Range{1, 1}, Range{0, 0}, Range{-3, 2},
                                         Range{-5, -3}, Range{-1, -1}, Range{5, 9}, Range{1000, 1002},
                                         Range{1, 0}),
                         [](const testing::TestParamInfo<Range>& i) { return Name(i.param); });

TEST(HelperAllocation, SubmatrixAliasesAPartOfAMatrixUnderNewOrigins) {
    float** a = matrix(1, 4, 1, 5);
    for (int i = 1; i <= 4; i++)
        for (int j = 1; j <= 5; j++) a[i][j] = static_cast<float>(10 * i + j);

    // Rows 2..3, columns 2..4 seen 0-based.
    float** b = submatrix(a, 2, 3, 2, 4, 0, 0);
    for (int r = 0; r <= 1; r++)
        for (int c = 0; c <= 2; c++) EXPECT_EQ(b[r][c], static_cast<float>(10 * (r + 2) + (c + 2)));
    b[1][2] = -1.0f;
    EXPECT_EQ(a[3][4], -1.0f);
    free_submatrix(b, 0, 1, 0, 2);

    // Same column origin, rows moved far from the original ones.
    float** c = submatrix(a, 1, 4, 3, 5, 7, 3);
    EXPECT_EQ(c[7][3], a[1][3]);
    EXPECT_EQ(c[10][5], a[4][5]);
    free_submatrix(c, 7, 10, 3, 5);
    free_matrix(a, 1, 4, 1, 5);
}

// Reachable from a global, so that the leak checker of the sanitizer build
// stays quiet when the death-test child exits.
float** volatile keptMatrix = nullptr;

TEST(HelperAllocationDeathTest, SubmatrixRefusesAColumnOriginItCannotReach) {
    // A new column origin above the old one would shift the row pointers in
    // front of the rows.
    EXPECT_EXIT(
        {
            StdoutToStderr();
            keptMatrix = matrix(1, 3, 1, 3);
            submatrix(keptMatrix, 1, 3, 1, 3, 1, 2);
        },
        testing::ExitedWithCode(1), testing::Eq(Banner("bad column range in submatrix()")));
}

// Exhausted memory ends the process with the routine's own message. The
// request is valid but far beyond the address-space limit of the child.
void LimitAddressSpace() {
    const rlim_t limit = rlim_t{1} << 30;
    struct rlimit rl;
    rl.rlim_cur = limit;
    rl.rlim_max = limit;
    setrlimit(RLIMIT_AS, &rl);
}

struct AllocFailure {
    const char* message;
    void (*call)();
};

std::string Name(const AllocFailure& c) {
    return support::CaseName(c.message);
}

void PrintTo(const AllocFailure& c, std::ostream* os) {
    *os << '"' << c.message << '"';
}

class HelperAllocFailureDeathTest : public testing::TestWithParam<AllocFailure> {};

TEST_P(HelperAllocFailureDeathTest, EndsWithItsMessage) {
#if defined(HF_UNDER_ASAN)
    GTEST_SKIP() << "the sanitizer's allocator cannot run under an address-space limit";
#endif
    const AllocFailure& p = GetParam();
    EXPECT_EXIT(
        {
            StdoutToStderr();
            LimitAddressSpace();
            p.call();
        },
        testing::ExitedWithCode(1), testing::Eq(Banner(p.message)));
}

INSTANTIATE_TEST_SUITE_P(
    Functions, HelperAllocFailureDeathTest,
    testing::Values(AllocFailure{"allocation failure in dvector()", [] { dvector(0, INT_MAX); }},
                    AllocFailure{"allocation failure in ivector()", [] { ivector(INT_MIN, -2); }},
                    AllocFailure{"allocation failure in vector()", [] { fvector(1, INT_MAX); }},
                    AllocFailure{"allocation failure 1 in dmatrix()", [] { dmatrix(1, INT_MAX, 1, 1); }},
                    AllocFailure{"allocation failure 2 in dmatrix()", [] { dmatrix(1, 2, 1, INT_MAX); }},
                    AllocFailure{"allocation failure 1 in imatrix()", [] { imatrix(0, INT_MAX, 0, 0); }},
                    AllocFailure{"allocation failure 2 in imatrix()", [] { imatrix(1, 1, 0, INT_MAX); }},
                    AllocFailure{"allocation failure 1 in matrix()", [] { matrix(1, INT_MAX, 1, 1); }},
                    AllocFailure{"allocation failure 2 in matrix()", [] { matrix(1, 1, INT_MIN, 0); }}),
    [](const testing::TestParamInfo<AllocFailure>& i) { return Name(i.param); });

// ---------------------------------------------------------------------------
// nrerror

TEST(HelperNrerrorDeathTest, PrintsTheBannerOnStdoutAndExitsWithStatusOne) {
    EXPECT_EXIT(
        {
            StdoutToStderr();
            nrerror("x");
        },
        testing::ExitedWithCode(1), testing::Eq(Banner("x")));
}

TEST(HelperNrerrorDeathTest, FlushesPendingStandardOutput) {
    // Earlier unflushed output (the driver's log lines, say) still appears.
    EXPECT_EXIT(
        {
            StdoutToStderr();
            std::printf("pending ");
            std::cout << "line ";
            nrerror("x");
        },
        testing::ExitedWithCode(1), testing::Eq("pending line " + Banner("x")));
}

// ---------------------------------------------------------------------------
// Singular value decomposition

// A dense row-major m x n matrix used by the tests.
struct Dense {
    int m;
    int n;
    std::vector<double> v;
    double operator()(int i, int j) const { return v[static_cast<size_t>(i * n + j)]; }
    double& operator()(int i, int j) { return v[static_cast<size_t>(i * n + j)]; }
};

Dense RandomDense(int m, int n, unsigned seed, double scale) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    Dense a{m, n, std::vector<double>(static_cast<size_t>(m * n))};
    for (double& x : a.v) x = dist(gen) * scale;
    return a;
}

double MaxAbs(const Dense& a) {
    double r = 0.0;
    for (double x : a.v) r = std::max(r, std::fabs(x));
    return r;
}

// The decomposition of a copy of A, returned 0-based.
struct Svd {
    Dense u;
    std::vector<double> w;
    Dense v;
};

Svd Decompose(const Dense& a) {
    double** nu = dmatrix(1, a.m, 1, a.n);
    double** nv = dmatrix(1, a.n, 1, a.n);
    double* nw = dvector(1, a.n);
    for (int i = 0; i < a.m; i++)
        for (int j = 0; j < a.n; j++) nu[i + 1][j + 1] = a(i, j);
    svdcmp(nu, a.m, a.n, nw, nv);
    Svd r{{a.m, a.n, std::vector<double>(static_cast<size_t>(a.m * a.n))},
          std::vector<double>(static_cast<size_t>(a.n)),
          {a.n, a.n, std::vector<double>(static_cast<size_t>(a.n * a.n))}};
    for (int i = 0; i < a.m; i++)
        for (int j = 0; j < a.n; j++) r.u(i, j) = nu[i + 1][j + 1];
    for (int j = 0; j < a.n; j++) {
        r.w[static_cast<size_t>(j)] = nw[j + 1];
        for (int i = 0; i < a.n; i++) r.v(i, j) = nv[i + 1][j + 1];
    }
    free_dmatrix(nu, 1, a.m, 1, a.n);
    free_dmatrix(nv, 1, a.n, 1, a.n);
    free_dvector(nw, 1, a.n);
    return r;
}

// Largest |(X^T X - I)(i, j)| over the columns of X.
double ColumnOrthogonalityError(const Dense& x) {
    double err = 0.0;
    for (int p = 0; p < x.n; p++) {
        for (int q = 0; q < x.n; q++) {
            double s = 0.0;
            for (int i = 0; i < x.m; i++) s += x(i, p) * x(i, q);
            err = std::max(err, std::fabs(s - (p == q ? 1.0 : 0.0)));
        }
    }
    return err;
}

// Checks A = U diag(w) V^T, w >= 0 and the orthogonality of U and V, with
// tolerances of a small multiple of epsilon (times the size of A).
void ExpectValidSvd(const Dense& a, const Svd& s) {
    const int m = a.m;
    const int n = a.n;
    const double size = std::max(MaxAbs(a), std::numeric_limits<double>::min());
    const double tol = 16.0 * (m + n) * kEps;
    double recon = 0.0;
    for (int i = 0; i < m; i++) {
        for (int j = 0; j < n; j++) {
            double sum = 0.0;
            for (int k = 0; k < n; k++) sum += s.u(i, k) * s.w[static_cast<size_t>(k)] * s.v(j, k);
            recon = std::max(recon, std::fabs(sum - a(i, j)));
        }
    }
    EXPECT_LE(recon, tol * size * std::sqrt(static_cast<double>(m * n))) << m << "x" << n;
    for (double x : s.w) EXPECT_GE(x, 0.0);
    EXPECT_LE(ColumnOrthogonalityError(s.v), tol) << "V^T V";
    // V is square: its rows are orthonormal too.
    Dense vt{n, n, std::vector<double>(static_cast<size_t>(n * n))};
    for (int i = 0; i < n; i++)
        for (int j = 0; j < n; j++) vt(i, j) = s.v(j, i);
    EXPECT_LE(ColumnOrthogonalityError(vt), tol) << "V V^T";
    EXPECT_LE(ColumnOrthogonalityError(s.u), tol) << "U^T U";
}

struct Shape {
    int m;
    int n;
};

std::string Name(const Shape& s) {
    return support::NumberName(s.m) + "x" + support::NumberName(s.n);
}

void PrintTo(const Shape& s, std::ostream* os) {
    *os << Name(s);
}

class HelperSvdRandomTest : public testing::TestWithParam<Shape> {};

TEST_P(HelperSvdRandomTest, ReconstructsWithOrthogonalFactorsAndNonNegativeValues) {
    const Shape sh = GetParam();
    for (unsigned seed = 1; seed <= 20; seed++) {
        // Plain entries and entries far from 1. The shift of the QR steps
        // squares singular values, so magnitudes must stay within about
        // 1e+-150.
        for (double scale : {1.0, 1e120, 1e-120}) {
            SCOPED_TRACE(testing::Message() << "seed " << seed << " scale " << scale);
            const Dense a = RandomDense(sh.m, sh.n, seed, scale);
            ExpectValidSvd(a, Decompose(a));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, HelperSvdRandomTest,
                         testing::Values(Shape{1, 1}, Shape{2, 2}, Shape{3, 3}, Shape{6, 6}, Shape{7, 7},
                                         Shape{8, 5}, Shape{10, 3}, Shape{6, 1}, Shape{20, 20}),
                         [](const testing::TestParamInfo<Shape>& i) { return Name(i.param); });

TEST(HelperSvd, RankDeficientMatricesStillDecompose) {
    // A zero first column gives an exactly zero w[1] above a non-zero
    // superdiagonal element, which must be chased out before the QR steps.
    for (unsigned seed = 1; seed <= 20; seed++) {
        SCOPED_TRACE(seed);
        Dense zeroCol = RandomDense(6, 6, seed, 1.0);
        for (int i = 0; i < 6; i++) zeroCol(i, 0) = 0.0;
        Svd s = Decompose(zeroCol);
        ExpectValidSvd(zeroCol, s);
        EXPECT_EQ(std::count(s.w.begin(), s.w.end(), 0.0), 1);

        // Two equal columns and a zero row: rank 4 of 6.
        Dense twin = RandomDense(7, 6, seed + 100, 1.0);
        for (int i = 0; i < 7; i++) twin(i, 4) = twin(i, 1);
        for (int j = 0; j < 6; j++) twin(3, j) = 0.0;
        ExpectValidSvd(twin, Decompose(twin));
    }
}

TEST(HelperSvd, NormalEquationsOfTheEstimatorShape) {
    // 6 x 6 symmetric positive semi-definite sums of outer products, as the
    // refinement builds them, with widely different parameter scales.
    std::mt19937 gen(7);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    for (int trial = 0; trial < 20; trial++) {
        Dense mm{6, 6, std::vector<double>(36, 0.0)};
        for (int p = 0; p < 50; p++) {
            const double gx = dist(gen) * 40.0;
            const double gy = dist(gen) * 40.0;
            const double x = dist(gen) * 176.0;
            const double y = dist(gen) * 144.0;
            const double row[6] = {gx, gx * x, gx * y, gy, gy * x, gy * y};
            for (int i = 0; i < 6; i++)
                for (int j = 0; j < 6; j++) mm(i, j) += row[i] * row[j];
        }
        ExpectValidSvd(mm, Decompose(mm));
    }
}

TEST(HelperSvd, DiagonalGivesAbsoluteValuesInColumnOrder) {
    const double diag[6] = {3.0, -1.0, 0.5, -7.0, 2.0, 0.0};
    Dense a{6, 6, std::vector<double>(36, 0.0)};
    for (int i = 0; i < 6; i++) a(i, i) = diag[i];
    const Svd s = Decompose(a);
    for (int i = 0; i < 6; i++) EXPECT_EQ(s.w[static_cast<size_t>(i)], std::fabs(diag[i])) << i;
    ExpectValidSvd(a, s);
}

TEST(HelperSvd, ZeroMatrixGivesZeroValues) {
    const Dense a{6, 6, std::vector<double>(36, 0.0)};
    const Svd s = Decompose(a);
    for (double x : s.w) EXPECT_EQ(x, 0.0);
    ExpectValidSvd(a, s);
}

TEST(HelperSvd, IdentityDecomposesAndSolvesToTheRightHandSide) {
    double** a = dmatrix(1, 6, 1, 6);
    double** v = dmatrix(1, 6, 1, 6);
    double* w = dvector(1, 6);
    double* b = dvector(1, 6);
    double* x = dvector(1, 6);
    for (int i = 1; i <= 6; i++) {
        for (int j = 1; j <= 6; j++) a[i][j] = i == j ? 1.0 : 0.0;
        b[i] = i * 1.5 - 4.0;
    }
    svdcmp(a, 6, 6, w, v);
    svbksb(a, w, v, 6, 6, b, x);
    for (int i = 1; i <= 6; i++) {
        EXPECT_NEAR(w[i], 1.0, 4 * kEps);
        EXPECT_NEAR(x[i], b[i], 4 * kEps * std::fabs(b[i]));
        EXPECT_EQ(b[i], i * 1.5 - 4.0);  // b is only read
    }
    free_dmatrix(a, 1, 6, 1, 6);
    free_dmatrix(v, 1, 6, 1, 6);
    free_dvector(w, 1, 6);
    free_dvector(b, 1, 6);
    free_dvector(x, 1, 6);
}

TEST(HelperSvdDeathTest, MoreColumnsThanRowsEndsTheProcess) {
    EXPECT_EXIT(
        {
            StdoutToStderr();
            double** a = dmatrix(1, 2, 1, 3);
            double** v = dmatrix(1, 3, 1, 3);
            double* w = dvector(1, 3);
            svdcmp(a, 2, 3, w, v);
        },
        testing::ExitedWithCode(1), testing::Eq(Banner("SVDCMP: You must augment A with extra zero rows")));
}

// A NaN or an infinity defeats the negligibility tests (or turns into NaN on
// the way); the iteration limit ends the process instead of a run past the
// vectors.
class HelperSvdNonFiniteDeathTest : public testing::TestWithParam<double> {};

TEST_P(HelperSvdNonFiniteDeathTest, EndsWithNoConvergence) {
    EXPECT_EXIT(
        {
            StdoutToStderr();
            Dense a = RandomDense(6, 6, 3, 1.0);
            a(5, 5) = GetParam();
            Decompose(a);
        },
        testing::ExitedWithCode(1), testing::Eq(Banner("No convergence in 30 SVDCMP iterations")));
    EXPECT_EXIT(
        {
            StdoutToStderr();
            Dense a = RandomDense(6, 6, 4, 1.0);
            a(0, 2) = GetParam();
            Decompose(a);
        },
        testing::ExitedWithCode(1), testing::Eq(Banner("No convergence in 30 SVDCMP iterations")));
}

INSTANTIATE_TEST_SUITE_P(Values, HelperSvdNonFiniteDeathTest, testing::Values(kNaN, kInf, -kInf),
                         [](const testing::TestParamInfo<double>& i) {
                             return support::NumberName(i.param);
                         });

// ---------------------------------------------------------------------------
// Back-substitution, on a decomposition with chosen factors: U and V are
// Householder reflections I - 2 h h^T / (h^T h) of fixed vectors.

class HelperSvbksbTest : public testing::Test {
  protected:
    static const int kN = 5;
    double** u = nullptr;
    double** v = nullptr;
    double* w = nullptr;
    double* b = nullptr;
    double* x = nullptr;

    static void Reflection(double** q, const double* h) {
        double hh = 0.0;
        for (int i = 0; i < kN; i++) hh += h[i] * h[i];
        for (int i = 1; i <= kN; i++)
            for (int j = 1; j <= kN; j++) q[i][j] = (i == j ? 1.0 : 0.0) - 2.0 * h[i - 1] * h[j - 1] / hh;
    }

    void SetUp() override {
        u = dmatrix(1, kN, 1, kN);
        v = dmatrix(1, kN, 1, kN);
        w = dvector(1, kN);
        b = dvector(1, kN);
        x = dvector(1, kN);
        const double hu[kN] = {1.0, -2.0, 0.5, 3.0, 1.5};
        const double hv[kN] = {-0.3, 1.0, 2.0, -1.0, 0.7};
        Reflection(u, hu);
        Reflection(v, hv);
        const double ws[kN] = {4.0, 0.25, 1.0, 2.0, 9.0};
        const double bs[kN] = {1.0, -2.0, 3.0, 0.5, -1.5};
        for (int i = 1; i <= kN; i++) {
            w[i] = ws[i - 1];
            b[i] = bs[i - 1];
        }
    }

    void TearDown() override {
        free_dmatrix(u, 1, kN, 1, kN);
        free_dmatrix(v, 1, kN, 1, kN);
        free_dvector(w, 1, kN);
        free_dvector(b, 1, kN);
        free_dvector(x, 1, kN);
    }

    // (A y)[i] with A = U diag(w) V^T, 1-based.
    double Apply(const double* y, int i) const {
        double r = 0.0;
        for (int k = 1; k <= kN; k++) {
            double vy = 0.0;
            for (int j = 1; j <= kN; j++) vy += v[j][k] * y[j];
            r += u[i][k] * w[k] * vy;
        }
        return r;
    }

    // Component of y along column k of V.
    double AlongV(const double* y, int k) const {
        double r = 0.0;
        for (int j = 1; j <= kN; j++) r += v[j][k] * y[j];
        return r;
    }
};

TEST_F(HelperSvbksbTest, SolvesANonSingularSystem) {
    svbksb(u, w, v, kN, kN, b, x);
    for (int i = 1; i <= kN; i++) EXPECT_NEAR(Apply(x, i), b[i], 64 * kEps);
}

TEST_F(HelperSvbksbTest, ExactlyZeroSingularValueGivesTheMinimumNormSolution) {
    w[3] = 0.0;
    svbksb(u, w, v, kN, kN, b, x);
    for (int i = 1; i <= kN; i++) EXPECT_TRUE(std::isfinite(x[i]));
    // No component in the null space of A ...
    EXPECT_NEAR(AlongV(x, 3), 0.0, 64 * kEps);
    // ... and a least-squares solution: the residual is orthogonal to the
    // range of A (A^T r = V diag(w) U^T r = 0).
    double r[kN + 1];
    for (int i = 1; i <= kN; i++) r[i] = Apply(x, i) - b[i];
    for (int k = 1; k <= kN; k++) {
        double ur = 0.0;
        for (int i = 1; i <= kN; i++) ur += u[i][k] * r[i];
        EXPECT_NEAR(w[k] * ur, 0.0, 256 * kEps) << k;
    }
    // b does have a part along the dropped direction, so the residual is not 0.
    double ub = 0.0;
    for (int i = 1; i <= kN; i++) ub += u[i][3] * b[i];
    ASSERT_GT(std::fabs(ub), 0.1);
}

TEST_F(HelperSvbksbTest, TinyButNonZeroSingularValueIsDividedBy) {
    w[3] = 1e-300;
    double ub = 0.0;
    for (int i = 1; i <= kN; i++) ub += u[i][3] * b[i];
    svbksb(u, w, v, kN, kN, b, x);
    for (int i = 1; i <= kN; i++) EXPECT_TRUE(std::isfinite(x[i]));
    EXPECT_NEAR(AlongV(x, 3) / (ub * 1e300), 1.0, 64 * kEps);
}

TEST(HelperSvd, SolvesThroughAZeroColumnWithMinimumNorm) {
    // A decomposed singular system: the unknown of the zero column has no
    // influence and the minimum-norm solution leaves it at 0. (A zero first
    // column gives an exactly zero singular value; elsewhere the rotations
    // leave one of rounding size, which is divided by.)
    Dense a = RandomDense(6, 6, 11, 1.0);
    for (int i = 0; i < 6; i++) a(i, 0) = 0.0;
    double** u = dmatrix(1, 6, 1, 6);
    double** v = dmatrix(1, 6, 1, 6);
    double* w = dvector(1, 6);
    double* b = dvector(1, 6);
    double* x = dvector(1, 6);
    for (int i = 1; i <= 6; i++) {
        for (int j = 1; j <= 6; j++) u[i][j] = a(i - 1, j - 1);
        b[i] = 0.5 * i - 1.0;
    }
    svdcmp(u, 6, 6, w, v);
    svbksb(u, w, v, 6, 6, b, x);
    EXPECT_NEAR(x[1], 0.0, 1e3 * kEps);
    // Normal equations A^T (A x - b) = 0.
    for (int j = 0; j < 6; j++) {
        double g = 0.0;
        for (int i = 0; i < 6; i++) {
            double ax = 0.0;
            for (int k = 0; k < 6; k++) ax += a(i, k) * x[k + 1];
            g += a(i, j) * (ax - b[i + 1]);
        }
        EXPECT_NEAR(g, 0.0, 1e3 * kEps) << j;
    }
    free_dmatrix(u, 1, 6, 1, 6);
    free_dmatrix(v, 1, 6, 1, 6);
    free_dvector(w, 1, 6);
    free_dvector(b, 1, 6);
    free_dvector(x, 1, 6);
}

// ---------------------------------------------------------------------------
// Conversions, rounding, minimum, comparison

struct Conversion {
    double in;
    int out;
};

// Named after the input: it is unique within each table.
std::string Name(const Conversion& c) {
    return "of_" + support::NumberName(c.in);
}

void PrintTo(const Conversion& c, std::ostream* os) {
    *os << support::NumberText(c.in) << " gives " << c.out;
}

class HelperDoubleToIntOrMinTest : public testing::TestWithParam<Conversion> {};
TEST_P(HelperDoubleToIntOrMinTest, TruncatesTowardZeroOrGivesIntMin) {
    EXPECT_EQ(DoubleToIntOrMin(GetParam().in), GetParam().out) << GetParam().in;
}
INSTANTIATE_TEST_SUITE_P(
    Cases, HelperDoubleToIntOrMinTest,
    testing::Values(Conversion{0.9, 0}, Conversion{-0.9, 0}, Conversion{-0.0, 0}, Conversion{5e-324, 0},
                    Conversion{-5e-324, 0}, Conversion{7.99, 7}, Conversion{-7.99, -7},
                    Conversion{2147483647.0, INT_MAX}, Conversion{2147483647.99, INT_MAX},
                    Conversion{2147483648.0, INT_MIN}, Conversion{-2147483648.0, INT_MIN},
                    Conversion{-2147483648.99, INT_MIN}, Conversion{-2147483649.0, INT_MIN},
                    Conversion{1e300, INT_MIN}, Conversion{-1e300, INT_MIN}, Conversion{kInf, INT_MIN},
                    Conversion{-kInf, INT_MIN}, Conversion{kNaN, INT_MIN}, Conversion{-kNaN, INT_MIN}),
    [](const testing::TestParamInfo<Conversion>& i) { return Name(i.param); });

class HelperFloorToIntTest : public testing::TestWithParam<Conversion> {};
TEST_P(HelperFloorToIntTest, FloorsOrGivesIntMin) {
    EXPECT_EQ(FloorToInt(GetParam().in), GetParam().out) << GetParam().in;
}
INSTANTIATE_TEST_SUITE_P(
    Cases, HelperFloorToIntTest,
    testing::Values(Conversion{0.5, 0}, Conversion{-0.5, -1}, Conversion{-1.0, -1}, Conversion{-0.0, 0},
                    Conversion{-5e-324, -1}, Conversion{3.0, 3}, Conversion{2147483647.99, INT_MAX},
                    Conversion{2147483648.0, INT_MIN}, Conversion{-2147483647.5, INT_MIN},
                    Conversion{-2147483647.0, -2147483647}, Conversion{-2147483648.5, INT_MIN},
                    Conversion{kInf, INT_MIN}, Conversion{-kInf, INT_MIN}, Conversion{kNaN, INT_MIN}),
    [](const testing::TestParamInfo<Conversion>& i) { return Name(i.param); });

class HelperCoRoundTest : public testing::TestWithParam<Conversion> {};
TEST_P(HelperCoRoundTest, RoundsHalvesAwayFromZero) {
    EXPECT_EQ(CoRound(GetParam().in), GetParam().out) << GetParam().in;
}
INSTANTIATE_TEST_SUITE_P(
    Cases, HelperCoRoundTest,
    testing::Values(Conversion{0.5, 1}, Conversion{-0.5, -1}, Conversion{2.5, 3}, Conversion{-2.5, -3},
                    Conversion{2.49, 2}, Conversion{-2.49, -2}, Conversion{-0.4, 0}, Conversion{0.4, 0},
                    Conversion{0.0, 0}, Conversion{-0.0, 0},
                    // a + 0.5 is rounded before the truncation: the largest
                    // double below 0.5 comes out as 1.
                    Conversion{0.49999999999999994, 1}, Conversion{2147483646.6, INT_MAX},
                    Conversion{2147483647.5, INT_MIN}, Conversion{-2147483647.6, INT_MIN},
                    Conversion{-2147483648.0, INT_MIN}, Conversion{1e19, INT_MIN}, Conversion{kInf, INT_MIN},
                    Conversion{-kInf, INT_MIN}, Conversion{kNaN, INT_MIN}),
    [](const testing::TestParamInfo<Conversion>& i) { return Name(i.param); });

TEST(HelperUtilities, CoMinTakesTheFirstOfEqualMinima) {
    struct Case {
        std::vector<int> v;
        int expected;
    };
    const Case cases[] = {{{5, 3, 3, 7}, 1}, {{2}, 0},          {{7, 7, 7}, 0},
                          {{4, 2, 1, 1}, 2}, {{9, 8, 7, 6}, 3}, {{INT_MIN, 0, INT_MIN}, 0}};
    for (const Case& c : cases) {
        std::vector<int> v = c.v;
        EXPECT_EQ(CoMin(v.data(), static_cast<int>(v.size())), c.expected);
    }
    // No element: index 0 without reading anything.
    EXPECT_EQ(CoMin(nullptr, 0), 0);
    EXPECT_EQ(CoMin(nullptr, -3), 0);
}

TEST(HelperUtilities, CompareSortsAscendingWithQsort) {
    std::vector<int> v = {5, -3, 16320, 0, 255, -3, 7, INT_MAX, INT_MIN, 1, INT_MIN + 1, -1};
    std::qsort(v.data(), v.size(), sizeof(int), compare);
    EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
    EXPECT_EQ(v.front(), INT_MIN);
    EXPECT_EQ(v.back(), INT_MAX);

    const int five = 5, three = 3, big = INT_MAX, small = INT_MIN;
    EXPECT_EQ(compare(&five, &three), 2);  // the plain difference where it fits
    EXPECT_EQ(compare(&three, &five), -2);
    EXPECT_EQ(compare(&five, &five), 0);
    EXPECT_GT(compare(&big, &small), 0);  // no overflow at the extremes
    EXPECT_LT(compare(&small, &big), 0);
}

// ---------------------------------------------------------------------------
// sele

TEST(HelperSele, FindsEveryOrderStatisticAndPartitionsAroundIt) {
    std::mt19937 gen(5);
    for (unsigned long n : {1ul, 2ul, 3ul, 4ul, 7ul, 10ul, 33ul}) {
        // Distinct values, many duplicates, sorted and reversed input.
        for (int kind = 0; kind < 4; kind++) {
            std::vector<float> base(n);
            std::uniform_int_distribution<int> dist(0, kind == 1 ? 3 : 1000);
            for (float& x : base) x = static_cast<float>(dist(gen));
            if (kind == 2) std::sort(base.begin(), base.end());
            if (kind == 3) std::sort(base.rbegin(), base.rend());
            std::vector<float> sorted = base;
            std::sort(sorted.begin(), sorted.end());
            for (unsigned long k = 1; k <= n; k++) {
                float* arr = fvector(1, static_cast<int>(n));
                for (unsigned long i = 1; i <= n; i++) arr[i] = base[i - 1];
                const float r = sele(k, n, arr);
                EXPECT_EQ(r, sorted[k - 1]) << "n " << n << " k " << k << " kind " << kind;
                EXPECT_EQ(arr[k], r);
                for (unsigned long i = 1; i < k; i++) EXPECT_LE(arr[i], r);
                for (unsigned long i = k + 1; i <= n; i++) EXPECT_GE(arr[i], r);
                std::vector<float> after(arr + 1, arr + n + 1);
                std::sort(after.begin(), after.end());
                EXPECT_EQ(after, sorted);  // a permutation of the input
                free_fvector(arr, 1, static_cast<int>(n));
            }
        }
    }
}

TEST(HelperSele, RejectsAnOrderOutsideTheArray) {
    float* arr = fvector(1, 3);
    arr[1] = 3.0f;
    arr[2] = 1.0f;
    arr[3] = 2.0f;
    EXPECT_TRUE(std::isnan(sele(0, 3, arr)));
    EXPECT_TRUE(std::isnan(sele(4, 3, arr)));
    EXPECT_TRUE(std::isnan(sele(1, 0, arr)));
    EXPECT_TRUE(std::isnan(sele(1, 3, nullptr)));
    EXPECT_EQ(arr[1], 3.0f);
    EXPECT_EQ(arr[2], 1.0f);
    EXPECT_EQ(arr[3], 2.0f);
    free_fvector(arr, 1, 3);
}

TEST(HelperSele, NotANumberStaysInsideTheArray) {
    // NaN defeats the comparisons the scans stop on; the result is then
    // unspecified but every access stays in arr[1..n].
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const unsigned long n = 9;
    for (unsigned long k = 1; k <= n; k++) {
        float* arr = fvector(1, static_cast<int>(n));
        for (unsigned long i = 1; i <= n; i++) arr[i] = (i % 3 == 0) ? nan : static_cast<float>(i);
        sele(k, n, arr);
        free_fvector(arr, 1, static_cast<int>(n));
    }
}

}  // namespace
