/*
 * Reads the smoothing choice from its text form and turns a camera path into the path the steadied
 * video follows. ParseSmooth fills a SmoothOptions, and SmoothPath switches on its kind to filter
 * the path, hold one frame of it, copy it or hand it to the L1 solver. Nothing is kept between
 * calls.
 */
#include "Smoothing.h"

#include <cmath>
#include <cstdlib>

#include "L1Path.h"

namespace stabilize {

namespace {

// strtod must consume the whole text, so "12x" and the empty value of "gaussian:" fail; isfinite
// refuses "inf", "nan" and an overflow such as "1e999". *v is written even on failure.
bool ParseNumber(const std::string& s, double* v) {
    char* end = nullptr;
    *v = std::strtod(s.c_str(), &end);
    return !s.empty() && end != nullptr && *end == '\0' && std::isfinite(*v);
}

}  // namespace

const char* SmoothName(SmoothKind kind) {
    switch (kind) {
        case SmoothKind::kL1:
            return "l1";
        case SmoothKind::kGaussian:
            return "gaussian";
        case SmoothKind::kTripod:
            return "tripod";
        default:
            return "none";
    }
}

// Splits at the first colon. *options is written only after the value has passed, so a failed call
// leaves it as it was.
bool ParseSmooth(const std::string& text, SmoothOptions* options, std::string* error) {
    const size_t colon = text.find(':');
    const std::string name = text.substr(0, colon);
    const bool hasValue = colon != std::string::npos;
    const std::string value = hasValue ? text.substr(colon + 1) : std::string();
    double v = 0;
    if (name == "l1" && !hasValue) {
        options->kind = SmoothKind::kL1;
        return true;
    }
    if (name == "none" && !hasValue) {
        options->kind = SmoothKind::kNone;
        return true;
    }
    if (name == "gaussian") {
        if (hasValue && (!ParseNumber(value, &v) || v <= 0 || v > 10000)) {
            *error = "gaussian:SIGMA needs a SIGMA in frames above 0 and at most 10000, not '" + value + "'";
            return false;
        }
        options->kind = SmoothKind::kGaussian;
        // Plain "gaussian" keeps the sigma already in the options, whereas plain "tripod" sets the
        // frame back to 0.
        if (hasValue) options->sigma = v;
        return true;
    }
    if (name == "tripod") {
        // The cap of 1e9 keeps the cast to int in range, and the floor test refuses a fraction
        // such as 2.5.
        if (hasValue && (!ParseNumber(value, &v) || v < 0 || v != std::floor(v) || v > 1e9)) {
            *error = "tripod:FRAME needs a frame number, not '" + value + "'";
            return false;
        }
        options->kind = SmoothKind::kTripod;
        options->reference = hasValue ? static_cast<int>(v) : 0;
        return true;
    }
    *error = "unknown smoothing '" + text + "'; l1, gaussian:SIGMA, tripod or none";
    return false;
}

std::vector<Affine> GaussianPath(const std::vector<Affine>& camera, double sigma) {
    const long n = static_cast<long>(camera.size());
    std::vector<Affine> out(camera.size(), Identity());
    if (n == 0) return out;
    // Cut at three sigma, where the weight has fallen to exp(-4.5), about 0.011: sigma 15 gives
    // radius 45 and 46 weights. Sigma must be above 0, since the weights divide by it.
    const long radius = static_cast<long>(std::ceil(3 * sigma));
    std::vector<double> weights(static_cast<size_t>(radius) + 1);
    for (long k = 0; k <= radius; ++k) weights[k] = std::exp(-0.5 * (k / sigma) * (k / sigma));
    // Beyond an end the path continues as its point reflection about that
    // end: 2 C_end - C_mirror, which a straight path matches exactly.
    auto at = [&](long j, int p) {
        if (j < 0) {
            // The clamp keeps m on the path when the radius is longer than it: with 10 frames, j =
            // -12 takes frame 9.
            const long m = std::min(-j, n - 1);
            return 2 * camera[0][p] - camera[m][p];
        }
        if (j >= n) {
            // With n = 10, j = 11 lies two past the last frame, 9, and mirrors to frame 7.
            const long m = std::max(2 * (n - 1) - j, 0L);
            return 2 * camera[n - 1][p] - camera[m][p];
        }
        return camera[j][p];
    };
    for (long i = 0; i < n; ++i) {
        for (int p = 0; p < 6; ++p) {
            double sum = weights[0] * camera[i][p], total = weights[0];
            for (long k = 1; k <= radius; ++k) {
                sum += weights[k] * (at(i - k, p) + at(i + k, p));
                total += 2 * weights[k];
            }
            out[i][p] = sum / total;
        }
    }
    return out;
}

bool SmoothPath(const std::vector<Affine>& camera, const SmoothOptions& options, int width, int height,
                std::vector<Affine>* smoothed, std::string* error) {
    switch (options.kind) {
        case SmoothKind::kGaussian:
            *smoothed = GaussianPath(camera, options.sigma);
            return true;
        case SmoothKind::kTripod: {
            // A negative reference wraps to a huge size_t and fails the same test as one past the
            // end.
            const size_t ref = static_cast<size_t>(options.reference);
            if (ref >= camera.size()) {
                *error = "tripod:" + std::to_string(options.reference) + ": the input holds " +
                         std::to_string(camera.size()) + " frames";
                return false;
            }
            smoothed->assign(camera.size(), camera[ref]);
            return true;
        }
        case SmoothKind::kNone:
            *smoothed = camera;
            return true;
        default:
            return L1SmoothPath(camera, options, width, height, smoothed, error);
    }
}

}  // namespace stabilize
