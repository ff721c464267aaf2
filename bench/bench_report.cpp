// Cost of the report per pair: the record alone (a pair not shown) and the
// thumbnails of a pair that becomes a candidate, on PAL and 1080p frames.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "ReportWriter.h"
#include "Thumbnail.h"

namespace {

struct Frames {
    int w, h;
    std::vector<unsigned char> current, previous, compensated, mask;
    Frames(int width, int height) : w(width), h(height) {
        const size_t n = static_cast<size_t>(w) * h;
        std::mt19937 rng(1);
        for (auto* plane : {&current, &previous, &compensated}) {
            plane->resize(n);
            for (auto& v : *plane) v = static_cast<unsigned char>(rng());
        }
        mask.assign(n, 0);
    }
};

void BM_Thumbnails(benchmark::State& state) {
    const Frames f(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    const double a[6] = {1.3, 1.002, 0.001, -0.7, -0.001, 0.998};
    for (auto _ : state) {
        report::PairThumbnails t = report::MakeThumbnails(f.current.data(), f.previous.data(),
                                                          f.compensated.data(), f.mask.data(), f.w, f.h, a);
        benchmark::DoNotOptimize(t.frame.data());
    }
}
BENCHMARK(BM_Thumbnails)->Args({720, 576})->Args({1920, 1080})->Unit(benchmark::kMillisecond);

// Pairs after the first with the same MAE: only the spaced slots take images.
void BM_AddPairOrdinary(benchmark::State& state) {
    const Frames f(720, 576);
    report::ReportWriter writer("/nonexistent", {});
    PairResult r;
    r.accepted = true;
    r.mae = 1.0;
    int pair = 0;
    for (auto _ : state) {
        r.pair = ++pair;
        writer.AddPair(r, f.current.data(), f.previous.data(), f.compensated.data(), f.mask.data(), f.w, f.h);
    }
}
BENCHMARK(BM_AddPairOrdinary)->Unit(benchmark::kMicrosecond);

}  // namespace
