// Uses the installed library: a textured frame moved by a known shift must
// come back as that shift, and a refused call must come back as a status.
// The version macros of the installed header must be the library's version.
#include <gmc/gmc.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#if !defined(GMC_VERSION_MAJOR) || !defined(GMC_VERSION_MINOR) || !defined(GMC_VERSION_PATCH)
#error "gmc/gmc.h gives no version macros"
#endif
#if GMC_VERSION_MAJOR < 0 || (GMC_VERSION_MAJOR == 0 && GMC_VERSION_MINOR < 2)
#error "the installed gmc is older than 0.2"
#endif

// The program's own functions of names the library also has inside.
int compare(const void*, const void*);
float** matrix(int, int, int, int);

int main() {
    const int w = 96, h = 64;
    auto frame = [&](double shift) {
        std::vector<std::uint8_t> f(static_cast<size_t>(w) * h);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const double u = x + shift;
                f[static_cast<size_t>(y) * w + x] = static_cast<std::uint8_t>(
                    128 + 50 * std::sin(u * 0.3) * std::cos(y * 0.21) + 40 * std::sin(y * 0.07));
            }
        return f;
    };
    const std::string built = std::to_string(GMC_VERSION_MAJOR) + "." + std::to_string(GMC_VERSION_MINOR) +
                              "." + std::to_string(GMC_VERSION_PATCH);
    if (built != gmc::Version()) {
        std::fprintf(stderr, "built against %s, running %s\n", built.c_str(), gmc::Version());
        return 1;
    }
    std::unique_ptr<gmc::SequenceEstimator> estimator;
    gmc::Options options;
    options.threads = 2;
    gmc::Status s = gmc::SequenceEstimator::Create(w, h, options, &estimator);
    if (!s.ok()) {
        std::fprintf(stderr, "create: %s\n", s.message.c_str());
        return 1;
    }
    gmc::PairResult record;
    bool paired = false;
    for (double shift : {0.0, 1.0}) {
        const std::vector<std::uint8_t> f = frame(shift);
        gmc::FrameView view;
        view.y = {f.data(), w, w, h};
        s = estimator->Push(view, &record, &paired);
        if (!s.ok()) {
            std::fprintf(stderr, "push: %s\n", s.message.c_str());
            return 1;
        }
    }
    // Pixel x of the later frame shows what x + 1 showed before.
    if (!paired || std::fabs(record.applied[0] - 1.0) > 0.05 || std::fabs(record.applied[3]) > 0.05) {
        std::fprintf(stderr, "unexpected estimate %g %g\n", record.applied[0], record.applied[3]);
        return 1;
    }
    gmc::FrameView wrong;
    s = estimator->Push(wrong, nullptr, nullptr);
    if (s.ok() || s.code != gmc::StatusCode::kInvalidArgument) {
        std::fprintf(stderr, "an empty frame was taken\n");
        return 1;
    }
    if (compare(nullptr, nullptr) != 7 || matrix(0, 1, 0, 1) != nullptr) {
        std::fprintf(stderr, "the program's own functions were replaced\n");
        return 1;
    }
    std::printf("gmc %s: pair %d a0 = %.3f a3 = %.3f mae = %.3f reason %s\n", gmc::Version(), record.pair,
                record.applied[0], record.applied[3], record.mae, gmc::ReasonName(record.reason));
    return 0;
}
