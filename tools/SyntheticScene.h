// Procedural test scenes with a known camera motion, shared by the sequence
// generator, the demo scorer and the end-to-end tests.
//
// A scene is an unbounded, band-limited texture. Frame k shows it through the
// affine camera map C_k: frame pixel (x, y) sees scene point C_k(x, y). The
// true model of the pair (k-1, k) maps a pixel of frame k to its position in
// frame k-1: A_k = C_{k-1}^-1 o C_k, in the six-parameter convention
// (x', y') = (a0 + a1 x + a2 y, a3 + a4 x + a5 y).
#ifndef GMC_TOOLS_SYNTHETICSCENE_H
#define GMC_TOOLS_SYNTHETICSCENE_H

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace synth {

using Affine = std::array<double, 6>;

inline Affine Identity() {
    return {0, 1, 0, 0, 0, 1};
}

// (f o g)(p) = f(g(p)).
inline Affine Compose(const Affine& f, const Affine& g) {
    return {f[0] + f[1] * g[0] + f[2] * g[3], f[1] * g[1] + f[2] * g[4], f[1] * g[2] + f[2] * g[5],
            f[3] + f[4] * g[0] + f[5] * g[3], f[4] * g[1] + f[5] * g[4], f[4] * g[2] + f[5] * g[5]};
}

inline Affine Inverse(const Affine& m) {
    const double det = m[1] * m[5] - m[2] * m[4];
    const double i1 = m[5] / det, i2 = -m[2] / det, i4 = -m[4] / det, i5 = m[1] / det;
    return {-(i1 * m[0] + i2 * m[3]), i1, i2, -(i4 * m[0] + i5 * m[3]), i4, i5};
}

inline void Apply(const Affine& m, double x, double y, double* u, double* v) {
    *u = m[0] + m[1] * x + m[2] * y;
    *v = m[3] + m[4] * x + m[5] * y;
}

// Largest distance between the images of the four frame corners under two models.
inline double CornerDistance(const Affine& a, const Affine& b, int width, int height) {
    double worst = 0;
    const double xs[2] = {0.0, width - 1.0};
    const double ys[2] = {0.0, height - 1.0};
    for (double x : xs)
        for (double y : ys) {
            double ua, va, ub, vb;
            Apply(a, x, y, &ua, &va);
            Apply(b, x, y, &ub, &vb);
            worst = std::fmax(worst, std::hypot(ua - ub, va - vb));
        }
    return worst;
}

// Smooth value noise over several octaves plus two gratings: rich in gradients
// at every scale of a three-level pyramid, free of detail finer than ~4 pixels.
class Texture {
  public:
    explicit Texture(uint32_t seed, double contrast = 1.0) : seed_(seed), contrast_(contrast) {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        for (auto& g : gratings_) {
            const double angle = unit(rng) * 2 * M_PI;
            const double period = 9.0 + 30.0 * unit(rng);
            g = {std::cos(angle) * 2 * M_PI / period, std::sin(angle) * 2 * M_PI / period,
                 unit(rng) * 2 * M_PI};
        }
    }

    // Sample value 0..255 at scene point (u, v).
    double At(double u, double v) const {
        double value = 0;
        double amplitude = 60;
        for (double cell : {48.0, 20.0, 9.0, 4.5}) {
            value += amplitude * (Noise(u / cell, v / cell, cell) - 0.5) * 2;
            amplitude *= 0.62;
        }
        for (const auto& g : gratings_) value += 8 * std::sin(g[0] * u + g[1] * v + g[2]);
        value = 128 + contrast_ * value;
        return value < 0 ? 0 : (value > 255 ? 255 : value);
    }

  private:
    uint32_t seed_;
    double contrast_;
    std::array<std::array<double, 3>, 2> gratings_;

    static uint64_t Mix(uint64_t h) {
        h ^= h >> 31;
        h *= 0xBF58476D1CE4E5B9ULL;
        h ^= h >> 29;
        h *= 0x94D049BB133111EBULL;
        h ^= h >> 32;
        return h;
    }

    double Lattice(int64_t i, int64_t j, double salt) const {
        uint64_t h = Mix(seed_ * 0x9E3779B97F4A7C15ULL + static_cast<uint64_t>(salt * 1000));
        h = Mix(h ^ static_cast<uint64_t>(i));
        h = Mix(h ^ static_cast<uint64_t>(j));
        return static_cast<double>(h & 0xFFFFFF) / 16777215.0;
    }

    double Noise(double u, double v, double salt) const {
        const double fu = std::floor(u), fv = std::floor(v);
        const int64_t i = static_cast<int64_t>(fu), j = static_cast<int64_t>(fv);
        double tu = u - fu, tv = v - fv;
        tu = tu * tu * (3 - 2 * tu);
        tv = tv * tv * (3 - 2 * tv);
        const double a = Lattice(i, j, salt), b = Lattice(i + 1, j, salt);
        const double c = Lattice(i, j + 1, salt), d = Lattice(i + 1, j + 1, salt);
        return (a + (b - a) * tu) + ((c + (d - c) * tu) - (a + (b - a) * tu)) * tv;
    }
};

// A textured rectangle moving at a constant velocity in frame coordinates.
struct MovingObject {
    double x0, y0;  // top-left corner in frame 0
    double vx, vy;  // pixels per frame
    double width, height;
    Texture texture;

    bool Covers(int k, double x, double y) const {
        const double left = x0 + vx * k, top = y0 + vy * k;
        return x >= left && x < left + width && y >= top && y < top + height;
    }
    double At(int k, double x, double y) const { return texture.At(x - (x0 + vx * k), y - (y0 + vy * k)); }
};

struct Motion {
    std::string preset = "pan";
    double pan = 1.5;      // pixels per frame (pan, panzoom)
    double zoom = 1.004;   // scale per frame (zoom, panzoom)
    double angle = 0.004;  // radians per frame (rotate)
    double shake = 2.0;    // pixel amplitude of the jitter (shake)
};

inline const char* const kPresets[] = {"still", "pan", "zoom", "rotate", "shake", "panzoom", "handheld"};

inline bool KnownPreset(const std::string& name) {
    for (const char* p : kPresets)
        if (name == p) return true;
    return false;
}

// Handheld: every pair is an independent random step about the frame centre
// of the size a hand-held camera makes between frames (shift up to 10 px per
// axis, rotation up to 1 degree, zoom up to 2 %, shear up to 0.3 %), so that
// each true model is exactly the step: C_k = C_{k-1} o S_k.
inline std::vector<Affine> HandheldPath(int frames, int width, int height, uint32_t seed) {
    const double cx = (width - 1) / 2.0, cy = (height - 1) / 2.0;
    std::mt19937 rng(seed ^ 0x68d3c5a1u);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::vector<Affine> path{Identity()};
    for (int k = 1; k < frames; ++k) {
        const double tx = 10.0 * unit(rng), ty = 10.0 * unit(rng);
        const double theta = unit(rng) * M_PI / 180.0;
        const double scale = 1.0 + 0.02 * unit(rng);
        const double shear = 0.003 * unit(rng);
        const double c = scale * std::cos(theta), s = scale * std::sin(theta);
        // Linear part R Z (1 shear; 0 1), applied to p - centre.
        const double l1 = c, l2 = c * shear - s, l4 = s, l5 = s * shear + c;
        const Affine step = {cx + tx - l1 * cx - l2 * cy, l1, l2, cy + ty - l4 * cx - l5 * cy, l4, l5};
        path.push_back(Compose(path.back(), step));
    }
    return path;
}

// Camera maps C_0 .. C_{n-1} of a preset; the scene origin sits at the frame
// centre so that zoom and rotation act about the middle of the picture.
inline std::vector<Affine> CameraPath(const Motion& motion, int frames, int width, int height,
                                      uint32_t seed) {
    if (motion.preset == "handheld") return HandheldPath(frames, width, height, seed);
    std::vector<Affine> path;
    const double cx = (width - 1) / 2.0, cy = (height - 1) / 2.0;
    std::mt19937 rng(seed ^ 0x5bd1e995u);
    std::normal_distribution<double> jitter(0.0, motion.shake);
    double sx = 0, sy = 0;
    for (int k = 0; k < frames; ++k) {
        double scale = 1, theta = 0, tx = 0, ty = 0;
        if (motion.preset == "pan") {
            tx = motion.pan * k;
            ty = 0.4 * motion.pan * k;
        } else if (motion.preset == "zoom") {
            scale = std::pow(motion.zoom, -k);  // zooming in: the camera sees a smaller scene area
        } else if (motion.preset == "rotate") {
            theta = motion.angle * k;
        } else if (motion.preset == "shake") {
            if (k > 0) {
                sx += jitter(rng);
                sy += jitter(rng);
            }
            tx = sx;
            ty = sy;
            theta = 0.001 * std::sin(0.7 * k);
        } else if (motion.preset == "panzoom") {
            tx = motion.pan * k;
            ty = -0.3 * motion.pan * k;
            scale = std::pow(motion.zoom, -k);
        }
        const double c = scale * std::cos(theta), s = scale * std::sin(theta);
        // p_scene = R S (p - centre) + centre + t
        path.push_back({cx + tx - c * cx + s * cy, c, -s, cy + ty - s * cx - c * cy, s, c});
    }
    return path;
}

// True model of every pair (k-1, k), k = 1 .. n-1.
inline std::vector<Affine> TrueModels(const std::vector<Affine>& path) {
    std::vector<Affine> models;
    for (std::size_t k = 1; k < path.size(); ++k) models.push_back(Compose(Inverse(path[k - 1]), path[k]));
    return models;
}

// Renders the luma of frame k (row-major, width x height bytes).
inline void RenderLuma(const Texture& scene, const std::vector<MovingObject>& objects, const Affine& camera,
                       int k, int width, int height, double noise, std::mt19937* rng, unsigned char* out) {
    std::normal_distribution<double> grain(0.0, noise > 0 ? noise : 1.0);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            double value;
            const MovingObject* on = nullptr;
            for (const auto& o : objects)
                if (o.Covers(k, x, y)) on = &o;
            if (on != nullptr) {
                value = on->At(k, x, y);
            } else {
                double u, v;
                Apply(camera, x, y, &u, &v);
                value = scene.At(u, v);
            }
            if (noise > 0) value += grain(*rng);
            const long rounded = std::lround(value);
            out[static_cast<std::size_t>(y) * width + x] =
                static_cast<unsigned char>(rounded < 0 ? 0 : (rounded > 255 ? 255 : rounded));
        }
}

// The models a gmc run used, read from its console output: for every
// "processing frame: i" block the printed final parameters, or, when the
// estimate was rejected, the model of the last accepted pair.
struct UsedModel {
    int pair = 0;
    Affine estimate = Identity();  // the printed final parameters
    Affine model = Identity();     // the model that compensated the pair
    bool rejected = false;
};

inline std::vector<UsedModel> ParseRun(const std::string& log) {
    std::vector<UsedModel> used;
    Affine inForce = Identity();
    Affine printed = Identity();
    std::size_t pos = 0;
    while (pos < log.size()) {
        std::size_t end = log.find('\n', pos);
        if (end == std::string::npos) end = log.size();
        const std::string line = log.substr(pos, end - pos);
        pos = end + 1;
        int pair = 0;
        Affine a;
        if (std::sscanf(line.c_str(), "processing frame: %d", &pair) == 1) {
            used.push_back(UsedModel{pair, inForce, inForce, false});
        } else if (std::sscanf(line.c_str(),
                               "| Final parameter (a[0] a[1] a[2] a[3] a[4] a[5] ): %lf %lf %lf %lf %lf %lf",
                               &a[0], &a[1], &a[2], &a[3], &a[4], &a[5]) == 6) {
            printed = a;
            if (!used.empty()) used.back().estimate = used.back().model = printed;
            inForce = printed;
        } else if (line.rfind("Estimation failed for this frame!", 0) == 0 && !used.empty()) {
            used.back().rejected = true;
            // The rejected estimate leaves the previous model in force.
            inForce = used.size() >= 2 ? used[used.size() - 2].model : Identity();
            used.back().model = inForce;
        }
    }
    return used;
}

// Reads NAME_truth.csv as written by gmc-synth; empty on error.
inline std::vector<Affine> ReadTruth(const std::string& path) {
    std::vector<Affine> models;
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return models;
    char line[512];
    while (std::fgets(line, sizeof line, f) != nullptr) {
        int pair;
        Affine a;
        if (std::sscanf(line, "%d,%lf,%lf,%lf,%lf,%lf,%lf", &pair, &a[0], &a[1], &a[2], &a[3], &a[4],
                        &a[5]) == 7)
            models.push_back(a);
    }
    std::fclose(f);
    return models;
}

}  // namespace synth

#endif
