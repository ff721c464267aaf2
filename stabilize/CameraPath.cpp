#include "CameraPath.h"

#include <algorithm>
#include <cmath>

namespace stabilize {

namespace {

// Positions this far outside the sample box still count as inside: they come
// from rounding, and the warp clamps them onto the edge.
constexpr double kSlack = 1e-6;

}  // namespace

Affine Compose(const Affine& f, const Affine& g) {
    return {f[0] + f[1] * g[0] + f[2] * g[3], f[1] * g[1] + f[2] * g[4], f[1] * g[2] + f[2] * g[5],
            f[3] + f[4] * g[0] + f[5] * g[3], f[4] * g[1] + f[5] * g[4], f[4] * g[2] + f[5] * g[5]};
}

Affine Inverse(const Affine& m) {
    const double det = m[1] * m[5] - m[2] * m[4];
    if (!(std::fabs(det) > 1e-12) || !std::isfinite(det)) return Identity();
    const double i1 = m[5] / det, i2 = -m[2] / det, i4 = -m[4] / det, i5 = m[1] / det;
    return {-(i1 * m[0] + i2 * m[3]), i1, i2, -(i4 * m[0] + i5 * m[3]), i4, i5};
}

std::vector<Affine> ChainPath(const std::vector<Affine>& models) {
    std::vector<Affine> path(models.size(), Identity());
    for (size_t i = 1; i < models.size(); ++i) path[i] = Compose(path[i - 1], models[i]);
    return path;
}

std::vector<Affine> Corrections(const std::vector<Affine>& camera, const std::vector<Affine>& smoothed) {
    std::vector<Affine> b(camera.size(), Identity());
    for (size_t i = 0; i < camera.size() && i < smoothed.size(); ++i)
        b[i] = Compose(Inverse(camera[i]), smoothed[i]);
    return b;
}

Affine CropMap(double scale, int width, int height) {
    const double cx = (width - 1) / 2.0, cy = (height - 1) / 2.0;
    return {cx - scale * cx, scale, 0, cy - scale * cy, 0, scale};
}

double LargestCrop(const std::vector<Affine>& corrections, int width, int height) {
    const double cx = (width - 1) / 2.0, cy = (height - 1) / 2.0;
    const double xmax = width - 1.0, ymax = height - 1.0;
    double best = 1.0;
    // p(s) = p0 + s q for each corner and coordinate: each side of the box
    // bounds s from above.
    auto bound = [&](double p0, double q, double hi) {
        if (p0 < -kSlack || p0 > hi + kSlack) {
            best = 0;
            return;
        }
        p0 = std::min(std::max(p0, 0.0), hi);
        if (q > 0) best = std::min(best, (hi - p0) / q);
        if (q < 0) best = std::min(best, p0 / -q);
    };
    for (const Affine& b : corrections) {
        double ux, uy;
        Apply(b, cx, cy, &ux, &uy);
        for (double dx : {-cx, cx})
            for (double dy : {-cy, cy}) {
                bound(ux, b[1] * dx + b[2] * dy, xmax);
                bound(uy, b[4] * dx + b[5] * dy, ymax);
            }
        if (best <= 0) return 0;
    }
    // A hair inside, so that the corners' rounding cannot take them out.
    return std::max(0.0, best * (1 - 1e-12));
}

bool CoversFrame(const Affine& map, int width, int height) {
    for (double x : {0.0, width - 1.0})
        for (double y : {0.0, height - 1.0}) {
            double u, v;
            Apply(map, x, y, &u, &v);
            if (u < -kSlack || v < -kSlack || u > width - 1 + kSlack || v > height - 1 + kSlack) return false;
        }
    return true;
}

}  // namespace stabilize
