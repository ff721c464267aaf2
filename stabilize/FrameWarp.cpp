#include "FrameWarp.h"

#include <algorithm>
#include <cmath>

#include "Kernels.h"

namespace stabilize {

namespace {

using lumen::COMP_U;
using lumen::COMP_V;
using lumen::COMP_Y;

// Positions within this of the sample box are taken onto its edge: rounding
// on the luminance; on chroma, the part of the last luma samples' footprint
// that lies past the last chroma sample.
constexpr double kLumaSlack = 1e-6;

// x reflected into [0, last] about the edge samples (period 2 last).
double Mirror(double x, double last) {
    if (last <= 0) return 0;
    const double period = 2 * last;
    double m = std::fmod(x, period);
    if (m < 0) m += period;
    return m > last ? period - m : m;
}

void WarpPlane(const unsigned char* in, int W, int H, const double* m, Border border, unsigned char fill,
               double slack, unsigned char* out) {
    const double xmax = W - 1.0, ymax = H - 1.0;
    kernels::ParallelFor(H, 16, [&](int begin, int end) {
        for (int y = begin; y < end; ++y) {
            unsigned char* row = out + static_cast<size_t>(y) * W;
            const double rowX = m[0] + m[2] * y, rowY = m[3] + m[5] * y;
            for (int x = 0; x < W; ++x) {
                double px = rowX + m[1] * x, py = rowY + m[4] * x;
                if (!(px >= -slack && px <= xmax + slack && py >= -slack && py <= ymax + slack)) {
                    if (border == Border::kBlack || !std::isfinite(px) || !std::isfinite(py)) {
                        row[x] = fill;
                        continue;
                    }
                    if (border == Border::kMirror) {
                        px = Mirror(px, xmax);
                        py = Mirror(py, ymax);
                    }
                }
                px = std::min(std::max(px, 0.0), xmax);
                py = std::min(std::max(py, 0.0), ymax);
                // The floor is kept one short of the last sample, whose
                // weight is then 1: four neighbours always exist.
                const int x1 = std::min(static_cast<int>(px), std::max(W - 2, 0));
                const int y1 = std::min(static_cast<int>(py), std::max(H - 2, 0));
                const double fx = px - x1, fy = py - y1;
                const unsigned char* s = in + static_cast<size_t>(y1) * W + x1;
                const int dx = W > 1 ? 1 : 0;
                const size_t dy = H > 1 ? static_cast<size_t>(W) : 0;
                const double top = s[0] + fx * (s[dx] - s[0]);
                const double bottom = s[dy] + fx * (s[dy + dx] - s[dy]);
                const int v = static_cast<int>(top + fy * (bottom - top) + 0.5);
                row[x] = static_cast<unsigned char>(v < 0 ? 0 : (v > 255 ? 255 : v));
            }
        }
    });
}

}  // namespace

bool ParseBorder(const std::string& text, Border* border) {
    if (text == "black")
        *border = Border::kBlack;
    else if (text == "replicate")
        *border = Border::kReplicate;
    else if (text == "mirror")
        *border = Border::kMirror;
    else
        return false;
    return true;
}

void WarpFrame(const lumen::YUVImage& fromImage, const Affine& m, Border border, lumen::YUVImage& to) {
    const lumen::YUVImage& from = fromImage;
    const int lw = from.Width(COMP_Y), lh = from.Height(COMP_Y);
    if (lw < 1 || lh < 1 || to.Width(COMP_Y) != lw || to.Height(COMP_Y) != lh) return;
    WarpPlane(from.GetArray(COMP_Y), lw, lh, m.data(), border, 0, kLumaSlack, to.GetArray(COMP_Y));
    for (lumen::CompType c : {COMP_U, COMP_V}) {
        const int W = from.Width(c), H = from.Height(c);
        if (W < 1 || H < 1 || to.Width(c) != W || to.Height(c) != H) continue;
        if (from.GetArray(c) == nullptr || to.GetArray(c) == nullptr) continue;
        // Luma x' = m0 + m1 x + m2 y on chroma u = x / sx, v = y / sy.
        const double sx = static_cast<double>(lw) / W, sy = static_cast<double>(lh) / H;
        const double b[6] = {m[0] / sx, m[1], m[2] * (sy / sx), m[3] / sy, m[4] * (sx / sy), m[5]};
        const double slack = std::max(kLumaSlack, 1 - 1 / std::max(sx, sy));
        WarpPlane(from.GetArray(c), W, H, b, border, 128, slack, to.GetArray(c));
    }
}

}  // namespace stabilize
