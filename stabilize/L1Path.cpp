#include "L1Path.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "ClpSimplex.hpp"
#include "CoinPackedMatrix.hpp"

namespace stabilize {

namespace {

// Weights of the first, second and third differences (a steady, a linear
// and a parabolic camera), and of the six parameters: the linear part moves
// the frame's corners by about a quarter of its size per unit.
constexpr double kWeight[3] = {10.0, 1.0, 100.0};
// A slight pull of every correction towards the identity: the differences
// leave a constant rotation, zoom or shift of the path free, and the solver
// would take any vertex of them.
constexpr double kIdentityWeight[6] = {0.1, 10, 10, 0.1, 10, 10};
// How far the correction's linear part may stray from a similarity.
constexpr double kSkewLimit = 0.01, kAspectLimit = 0.01;
constexpr int kFixedAtJoin = 3;
constexpr double kInf = 1e30;

// A linear expression over the programme's columns plus a constant.
struct Expr {
    std::vector<std::pair<int, double>> terms;
    double constant = 0;
    void Add(const Expr& e, double k) {
        for (const auto& t : e.terms) terms.push_back({t.first, k * t.second});
        constant += k * e.constant;
    }
};

class Programme {
  public:
    int AddColumn(double lo, double hi, double cost) {
        lower.push_back(lo);
        upper.push_back(hi);
        objective.push_back(cost);
        return static_cast<int>(lower.size()) - 1;
    }
    void AddRow(const Expr& e, double lo, double hi) {
        const int row = static_cast<int>(rowLower.size());
        for (const auto& t : e.terms) {
            rows.push_back(row);
            cols.push_back(t.first);
            values.push_back(t.second);
        }
        rowLower.push_back(lo <= -kInf ? -kInf : lo - e.constant);
        rowUpper.push_back(hi >= kInf ? kInf : hi - e.constant);
    }
    // cost |e|: e = plus - minus with both parts non-negative and costed,
    // one equality row (the solver takes it faster than two inequalities).
    void AddAbsolute(const Expr& e, double cost) {
        const int plus = AddColumn(0, kInf, cost);
        const int minus = AddColumn(0, kInf, cost);
        Expr row = e;
        row.terms.push_back({plus, -1});
        row.terms.push_back({minus, 1});
        AddRow(row, 0, 0);
    }
    bool Solve(std::vector<double>* solution, std::string* error) {
        CoinPackedMatrix matrix(false, rows.data(), cols.data(), values.data(),
                                static_cast<CoinBigIndex>(values.size()));
        matrix.setDimensions(static_cast<int>(rowLower.size()), static_cast<int>(lower.size()));
        ClpSimplex model;
        model.setLogLevel(0);
        model.loadProblem(matrix, lower.data(), upper.data(), objective.data(), rowLower.data(),
                          rowUpper.data());
        // Presolve first: the programme is banded and very sparse, and the
        // dual simplex on what is left is many times faster than on the whole.
        model.initialSolve();
        if (!model.isProvenOptimal()) {
            *error = model.isProvenPrimalInfeasible() ? "no path keeps the crop window inside every frame"
                                                      : "the linear programme solver stopped (status " +
                                                            std::to_string(model.status()) + ")";
            return false;
        }
        const double* x = model.primalColumnSolution();
        solution->assign(x, x + lower.size());
        return true;
    }

  private:
    std::vector<double> lower, upper, objective, rowLower, rowUpper, values;
    std::vector<int> rows, cols;
};

}  // namespace

bool L1Corrections(const std::vector<Affine>& models, const std::vector<Affine>& fixed, double crop,
                   int width, int height, std::vector<Affine>* corrections, std::string* error) {
    const int n = static_cast<int>(models.size());
    corrections->assign(models.size(), Identity());
    if (n < 2) return true;
    const double linearWeight = std::max(width, height) / 4.0;
    const double parameterWeight[6] = {1, linearWeight, linearWeight, 1, linearWeight, linearWeight};
    Programme lp;
    // B_t: the translation free, the linear part near the identity.
    std::vector<int> b(static_cast<size_t>(6 * n));
    for (int t = 0; t < n; ++t)
        for (int j = 0; j < 6; ++j) {
            double lo = -kInf, hi = kInf;
            if (j == 1 || j == 5) lo = 0.9, hi = 1.1;
            if (j == 2 || j == 4) lo = -0.1, hi = 0.1;
            if (t < static_cast<int>(fixed.size())) lo = hi = fixed[t][j];
            b[6 * t + j] = lp.AddColumn(lo, hi, 0);
        }
    auto param = [&](int t, int j) {
        Expr e;
        e.terms.push_back({b[6 * t + j], 1});
        return e;
    };
    // R_t = A_{t+1} o B_{t+1} - B_t: the step of the steadied path seen from
    // frame t (P_{t+1} - P_t = C_t R_t), linear in the corrections.
    std::vector<std::array<Expr, 6>> r(static_cast<size_t>(n - 1));
    for (int t = 0; t + 1 < n; ++t) {
        const Affine& a = models[t + 1];
        const int k = t + 1;
        for (int j = 0; j < 6; ++j) {
            Expr e;
            const int row = j < 3 ? 0 : 3;  // the row of A that parameter j takes
            const int col = j % 3;          // translation, x or y column of B
            if (col == 0) e.constant = a[row];
            e.terms.push_back({b[6 * k + col], a[row + 1]});
            e.terms.push_back({b[6 * k + 3 + col], a[row + 2]});
            e.Add(param(t, j), -1);
            r[t][j] = std::move(e);
        }
    }
    for (int t = 0; t + 1 < n; ++t)
        for (int j = 0; j < 6; ++j) lp.AddAbsolute(r[t][j], kWeight[0] * parameterWeight[j]);
    for (int t = 0; t + 2 < n; ++t)
        for (int j = 0; j < 6; ++j) {
            Expr e = r[t + 1][j];
            e.Add(r[t][j], -1);
            lp.AddAbsolute(e, kWeight[1] * parameterWeight[j]);
        }
    for (int t = 0; t + 3 < n; ++t)
        for (int j = 0; j < 6; ++j) {
            Expr e = r[t + 2][j];
            e.Add(r[t + 1][j], -2);
            e.Add(r[t][j], 1);
            lp.AddAbsolute(e, kWeight[2] * parameterWeight[j]);
        }
    const Affine identity = Identity();
    for (int t = 0; t < n; ++t)
        for (int j = 0; j < 6; ++j) {
            Expr e = param(t, j);
            e.constant = -identity[j];
            lp.AddAbsolute(e, kIdentityWeight[j] * parameterWeight[j]);
        }
    const double cx = (width - 1) / 2.0, cy = (height - 1) / 2.0;
    for (int t = 0; t < n; ++t) {
        // Close to a similarity: equal scales, opposite shears.
        Expr skew = param(t, 2), aspect = param(t, 1);
        skew.Add(param(t, 4), 1);
        aspect.Add(param(t, 5), -1);
        lp.AddRow(skew, -kSkewLimit, kSkewLimit);
        lp.AddRow(aspect, -kAspectLimit, kAspectLimit);
        if (crop <= 0) continue;
        // The crop window's corners land inside frame t.
        for (double sx : {-1.0, 1.0})
            for (double sy : {-1.0, 1.0}) {
                const double x = cx + sx * crop * cx, y = cy + sy * crop * cy;
                for (int row : {0, 3}) {
                    Expr e = param(t, row);
                    Expr ex = param(t, row + 1), ey = param(t, row + 2);
                    e.Add(ex, x);
                    e.Add(ey, y);
                    lp.AddRow(e, 0, row == 0 ? width - 1.0 : height - 1.0);
                }
            }
    }
    std::vector<double> x;
    if (!lp.Solve(&x, error)) return false;
    for (int t = 0; t < n; ++t)
        for (int j = 0; j < 6; ++j) (*corrections)[t][j] = x[b[6 * t + j]];
    return true;
}

bool L1SmoothPath(const std::vector<Affine>& camera, const SmoothOptions& options, int width, int height,
                  std::vector<Affine>* smoothed, std::string* error) {
    const int n = static_cast<int>(camera.size());
    std::vector<Affine> models(camera.size(), Identity());
    for (int i = 1; i < n; ++i) models[i] = Compose(Inverse(camera[i - 1]), camera[i]);
    const int window = std::max(options.window, 2 * kFixedAtJoin + 2);
    const int overlap = std::min(std::max(options.overlap, kFixedAtJoin), window - kFixedAtJoin - 1);
    const int step = window - overlap;
    std::vector<Affine> b(camera.size(), Identity());
    for (int start = 0; start < n; start += step) {
        const int end = std::min(n, start + window);
        std::vector<Affine> part(models.begin() + start, models.begin() + end);
        part[0] = Identity();
        std::vector<Affine> fixed;
        if (start > 0) fixed.assign(b.begin() + start, b.begin() + std::min(end, start + kFixedAtJoin));
        std::vector<Affine> solved;
        std::string why;
        bool ok = false;
        // A shake wider than the crop allows: a smaller window, then none.
        for (double crop = options.crop; !ok; crop -= 0.02) {
            const double tried = crop < 0.5 - 1e-9 ? 0.0 : crop;
            ok = L1Corrections(part, fixed, tried, width, height, &solved, &why);
            if (tried == 0.0) break;
        }
        if (!ok) {
            *error = "the L1 path of frames " + std::to_string(start) + " to " + std::to_string(end - 1) +
                     ": " + why;
            return false;
        }
        std::copy(solved.begin(), solved.end(), b.begin() + start);
        if (end == n) break;
    }
    smoothed->resize(camera.size());
    for (int i = 0; i < n; ++i) (*smoothed)[i] = Compose(camera[i], b[i]);
    return true;
}

}  // namespace stabilize
