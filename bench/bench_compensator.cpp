// Per-frame cost of the global motion compensator on PAL-sized frames.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "GlobalMotionCompensator.h"
#include "MotionModel.h"
#include "YUVImage.h"

namespace {

// Both luma planes are filled from one generator with a fixed seed, so every run compensates the
// same noise. The chroma planes stay as the constructor left them.
void BM_CompensateWithMAE(benchmark::State& state) {
    lumen::YUVImage previous(lumen::YUV420, 720, 576), current(lumen::YUV420, 720, 576),
        comp(lumen::YUV420, 720, 576);
    std::mt19937 rng(1);
    for (int i = 0; i < 720 * 576; ++i) {
        previous.GetArray(lumen::COMP_Y)[i] = static_cast<unsigned char>(rng());
        current.GetArray(lumen::COMP_Y)[i] = static_cast<unsigned char>(rng());
    }
    // The vector must reach the model before the compensator is built from it.
    std::vector<double> a = {1.3, 1.002, 0.001, -0.7, -0.001, 0.998};
    MotionModel model;
    model.setParameterVector(a);
    GlobalMotionCompensator compensator(model);
    for (auto _ : state)
        benchmark::DoNotOptimize(compensator.CompensateWithMAE(previous, current, comp, 100));
    // Items are pixels: one iteration counts 720 * 576 = 414720 of them.
    state.SetItemsProcessed(state.iterations() * 720 * 576);
}
BENCHMARK(BM_CompensateWithMAE)->Unit(benchmark::kMillisecond);

}  // namespace
