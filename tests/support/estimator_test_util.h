// Shared pieces of the estimator tests: access to the private steps, seeded
// textures, frames rendered from them under known affine motion, and the
// corner distance between two models.
#ifndef GMC_TESTS_SUPPORT_ESTIMATOR_TEST_UTIL_H
#define GMC_TESTS_SUPPORT_ESTIMATOR_TEST_UTIL_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "BinGlobalMotionEstimator.h"
#include "BinImage.h"
#include "VidsFile.h"
#include "YUVImage.h"

// Lets tests call single steps of the estimator on hand-built inputs, and provides frames whose
// true motion is known. A seed fixes a real-valued texture, and rendering samples it through an
// affine map into a frame's luma plane. Rendering one frame through G and the other through G
// composed with A makes the second show at p what the first shows at A(p), up to rounding and
// borders. A is then the truth against which the six estimated parameters are measured at the
// frame corners.
struct BinGlobalMotionEstimatorTestAccess {
    using E = BinGlobalMotionEstimator;
    static void MakeBlock(E& e, BinImage& in, BinImage& out, int* err) { e.MakeBlock(in, out, err); }
    static void Predict(E& e, lumen::YUVImage& c, lumen::YUVImage& p, lumen::YUVImage& m, double** h,
                        double* a) {
        e.Predict(c, p, m, h, a);
    }
    static void CalOutlier(E& e, lumen::YUVImage& c, lumen::YUVImage& p, double* a, int* t) {
        e.CalOutlier(c, p, a, t);
    }
    static int HorFilter(E& e, lumen::YUVImage& in, lumen::YUVImage& out) { return e.HorFilter(in, out); }
    static int VerFilter(E& e, lumen::YUVImage& in, lumen::YUVImage& out) { return e.VerFilter(in, out); }
    static void UpdateParameters(E& e, double* a) { e.UpdateParameters(a); }
    // Static in the estimator, like AcceptBlockCount and FreePyramid, so no instance is needed.
    static int BlockPercentileIndex(int wx, int wy) { return E::BlockPercentileIndex(wx, wy); }
    static bool AcceptBlockCount(int pre, int now, int* err) { return E::AcceptBlockCount(pre, now, err); }
    static void BuildPyramid(E& e, lumen::YUVImage& f, std::vector<lumen::YUVImage*>& p) {
        e.BuildPyramid(f, p);
    }
    static void BuildPyramid(E& e, BinImage& m, std::vector<lumen::YUVImage*>& p) { e.BuildPyramid(m, p); }
    static void FreePyramid(std::vector<lumen::YUVImage*>& p) { E::FreePyramid(p); }
    static void Refine(E& e, std::vector<lumen::YUVImage*>& c, std::vector<lumen::YUVImage*>& p,
                       std::vector<lumen::YUVImage*>* m, double* a) {
        e.Refine(c, p, m, a);
    }
};
using Access = BinGlobalMotionEstimatorTestAccess;

namespace esttest {

// A file object that only describes a geometry (never opened).
inline void Describe(lumen::VidsFile& file, int w, int h, lumen::ChromaFormat f = lumen::YUV420) {
    file.SetWidth(w);
    file.SetHeight(h);
    file.SetSamplingMatrices(f, false);
}

// Sets luma only; the chroma planes keep what they held.
inline void Fill(lumen::YUVImage& img, unsigned char v) {
    for (int y = 0; y < img.Height(lumen::COMP_Y); y++)
        for (int x = 0; x < img.Width(lumen::COMP_Y); x++) img.Y(x, y) = v;
}

inline void FillRandom(lumen::YUVImage& img, unsigned seed) {
    // The standard fixes this generator's sequence, and each pixel takes one draw in row order, so
    // equal seeds and sizes give equal frames.
    std::mt19937 rng(seed);
    for (int y = 0; y < img.Height(lumen::COMP_Y); y++)
        for (int x = 0; x < img.Width(lumen::COMP_Y); x++)
            img.Y(x, y) = static_cast<unsigned char>(rng() & 255);
}

inline bool SameLumaBytes(lumen::YUVImage& a, lumen::YUVImage& b) {
    // Sizes are compared first because the loops index both images with the bounds of a.
    if (a.Width(lumen::COMP_Y) != b.Width(lumen::COMP_Y) ||
        a.Height(lumen::COMP_Y) != b.Height(lumen::COMP_Y))
        return false;
    for (int y = 0; y < a.Height(lumen::COMP_Y); y++)
        for (int x = 0; x < a.Width(lumen::COMP_Y); x++)
            if (a.Y(x, y) != b.Y(x, y)) return false;
    return true;
}

// Smooth random texture: noise blurred by three box passes, stretched to
// 16..239. Features span a few pixels, so a quarter-size level keeps detail.
struct Texture {
    int w = 0, h = 0;
    // Row by row, w * h values, kept as doubles so that rounding happens only once, in Render.
    std::vector<double> v;
    // Positions outside the texture repeat the nearest border sample, so blurring and sampling
    // need no border cases of their own.
    double At(int x, int y) const {
        x = std::min(std::max(x, 0), w - 1);
        y = std::min(std::max(y, 0), h - 1);
        return v[static_cast<size_t>(y) * w + x];
    }
    // Bilinear sample at a real position.
    double Sample(double x, double y) const {
        // Floor, not a cast, which would round negative positions towards zero: x = -0.25 gives
        // column -1 and dx = 0.75, keeping both weights within 0..1.
        const double fx = std::floor(x), fy = std::floor(y);
        const int ix = static_cast<int>(fx), iy = static_cast<int>(fy);
        const double dx = x - fx, dy = y - fy;
        // The weights sum to 1, so the result stays within the range of the four neighbours. At x
        // = 2.25, column 2 counts 0.75 and column 3 counts 0.25.
        return At(ix, iy) * (1 - dx) * (1 - dy) + At(ix + 1, iy) * dx * (1 - dy) +
               At(ix, iy + 1) * (1 - dx) * dy + At(ix + 1, iy + 1) * dx * dy;
    }
};

inline Texture MakeTexture(int w, int h, unsigned seed, int radius = 2) {
    Texture t;
    t.w = w;
    t.h = h;
    t.v.resize(static_cast<size_t>(w) * h);
    std::mt19937 rng(seed);
    // Taken straight from the generator, since the output of library distributions may differ
    // between implementations.
    for (double& s : t.v) s = static_cast<double>(rng() % 256);
    std::vector<double> tmp(t.v.size());
    for (int pass = 0; pass < 3; pass++) {
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                double s = 0;
                // The window always has 2 * radius + 1 terms because At clamps, so the fixed
                // divisor holds at the borders too.
                for (int d = -radius; d <= radius; d++) s += t.At(x + d, y);
                tmp[static_cast<size_t>(y) * w + x] = s / (2 * radius + 1);
            }
        // The vertical blur must read the finished horizontal one; writing in place would mix
        // blurred and unblurred samples.
        t.v.swap(tmp);
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                double s = 0;
                for (int d = -radius; d <= radius; d++) s += t.At(x, y + d);
                tmp[static_cast<size_t>(y) * w + x] = s / (2 * radius + 1);
            }
        t.v.swap(tmp);
    }
    const auto mm = std::minmax_element(t.v.begin(), t.v.end());
    // Copied out before the loop, because the iterators point into the values it overwrites.
    const double lo = *mm.first, hi = *mm.second;
    for (double& s : t.v) s = 16 + (s - lo) * (223.0 / (hi - lo));
    return t;
}

// Affine map (x, y) -> (g0 + g1 x + g2 y, g3 + g4 x + g5 y).
struct Affine {
    double g[6];
    double X(double x, double y) const { return g[0] + g[1] * x + g[2] * y; }
    double Y(double x, double y) const { return g[3] + g[4] * x + g[5] * y; }
};

inline Affine Identity() {
    return Affine{{0, 1, 0, 0, 0, 1}};
}

// (G o A)(p) = G(A(p)): A applied first.
inline Affine Compose(const Affine& G, const Affine& A) {
    // Order matters: with G a shift by 10 and A a zoom by 2, x goes to 2x + 10, while the reverse
    // order would give 2x + 20.
    const double* g = G.g;
    const double* a = A.g;
    return Affine{{g[0] + g[1] * a[0] + g[2] * a[3], g[1] * a[1] + g[2] * a[4], g[1] * a[2] + g[2] * a[5],
                   g[3] + g[4] * a[0] + g[5] * a[3], g[4] * a[1] + g[5] * a[4], g[4] * a[2] + g[5] * a[5]}};
}

// Motion about the frame centre: zoom s, rotation r (radians), then shift.
inline Affine CentredMotion(int w, int h, double shiftX, double shiftY, double zoom, double rot) {
    // Pixel centres run from 0 to w - 1, so the middle of 5 columns is 2 and that of 4 is 1.5.
    const double cx = (w - 1) / 2.0, cy = (h - 1) / 2.0;
    const double c = zoom * std::cos(rot), s = zoom * std::sin(rot);
    // p' = C + R (p - C) + shift
    return Affine{{cx - c * cx + s * cy + shiftX, c, -s, cy - s * cx - c * cy + shiftY, s, c}};
}

// Frame pixel (x, y) shows the texture at G(x, y), rounded to the nearest level.
inline void Render(const Texture& t, const Affine& G, lumen::YUVImage& out) {
    for (int y = 0; y < out.Height(lumen::COMP_Y); y++)
        for (int x = 0; x < out.Width(lumen::COMP_Y); x++) {
            const double s = t.Sample(G.X(x, y), G.Y(x, y));
            // Clamped before the cast, as converting a double outside the range of unsigned char
            // is undefined.
            out.Y(x, y) = static_cast<unsigned char>(std::min(255.0, std::max(0.0, std::floor(s + 0.5))));
        }
}

// Largest distance in pixels between the frame corners mapped by two models.
inline double CornerError(const std::vector<double>& est, const Affine& truth, int w, int h) {
    // A model without exactly six parameters counts as infinitely far off, so it fails any upper
    // bound on the error.
    if (est.size() != 6) return INFINITY;
    // Corners suffice: the difference of two affine maps is itself affine, so its length over the
    // frame peaks at a corner.
    const double cx[4] = {0, static_cast<double>(w - 1), 0, static_cast<double>(w - 1)};
    const double cy[4] = {0, 0, static_cast<double>(h - 1), static_cast<double>(h - 1)};
    double worst = 0;
    for (int k = 0; k < 4; k++) {
        const double ex = est[0] + est[1] * cx[k] + est[2] * cy[k];
        const double ey = est[3] + est[4] * cx[k] + est[5] * cy[k];
        worst = std::max(worst, std::hypot(ex - truth.X(cx[k], cy[k]), ey - truth.Y(cx[k], cy[k])));
    }
    return worst;
}

inline std::string Format(const char* fmt, double a, double b) {
    // The format must consume exactly two doubles; longer text is cut to 127 characters.
    char buf[128];
    std::snprintf(buf, sizeof buf, fmt, a, b);
    return buf;
}

}  // namespace esttest

#endif
