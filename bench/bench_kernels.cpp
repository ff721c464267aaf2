// Kernel families, fast against plain, on PAL-sized planes (one thread), and
// the estimator plus compensator per pair over a generated sequence. Every
// kernel benchmark times its fast kernel and reports the counter fast/plain,
// the ratio of the fast kernel's time to its plain twin's.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <random>
#include <vector>
#if defined(__x86_64__)
#include <x86intrin.h>
#endif

#include "../tools/SyntheticScene.h"
#include "BinGlobalMotionEstimator.h"
#include "BinImage.h"
#include "GlobalMotionCompensator.h"
#include "Kernels.h"
#include "MotionModel.h"
#include "NormalEquations.h"
#include "PlaneKernels.h"
#include "VidsFile.h"
#include "Warp.h"
#include "YUVImage.h"

namespace {

// Both sides divide by 8 without remainder, giving 90 x 72 = 6480 blocks, and by 4 for the 180 x
// 144 views.
const int kW = 720, kH = 576;
// The same six numbers render plane b in Frames and in SceneLevel. Change them together, or the
// model given to the kernels no longer belongs to the planes they work on.
const double kModel[6] = {1.3, 1.002, 0.001, -0.7, -0.001, 0.998};

// Input shared by the kernel benchmarks: a is the scene at the identity, b the same scene under
// the affine numbers of kModel, mask holds one marked rectangle and blank marks nothing. The fixed
// texture seed makes runs comparable.
struct Frames {
    std::vector<unsigned char> a, b, mask, blank;
    Frames() : a(kW * kH), b(kW * kH), mask(kW * kH, 0), blank(kW * kH, 0) {
        const synth::Texture scene(3);
        synth::RenderLuma(scene, {}, synth::Identity(), 0, kW, kH, 0.0, nullptr, a.data());
        synth::RenderLuma(scene, {}, {1.3, 1.002, 0.001, -0.7, -0.001, 0.998}, 1, kW, kH, 0.0, nullptr,
                          b.data());
        // Marks 120 x 100 = 12000 samples, about 3 percent of the plane.
        for (int y = 200; y < 300; y++)
            for (int x = 300; x < 420; x++) mask[y * kW + x] = 255;
    }
    // A smaller size reinterprets the start of the buffer as a packed plane and does not scale the
    // picture. A(180, 144) covers the first 25920 bytes, which are 36 full lines of 720 cut into
    // quarters. The product w * h must not exceed kW * kH.
    kernels::ConstPlane A(int w = kW, int h = kH) const { return kernels::ConstPlane(a.data(), w, w, h); }
    kernels::ConstPlane B(int w = kW, int h = kH) const { return kernels::ConstPlane(b.data(), w, w, h); }
    kernels::ConstPlane Mask() const { return kernels::ConstPlane(mask.data(), kW, kW, kH); }
};

const Frames& TestFrames() {
    // Rendered at the first call and then shared. Handing it out as const keeps one benchmark from
    // changing another's input.
    static const Frames frames;
    return frames;
}

// Mean wall time of one call in seconds; reps must be at least 1. The steady clock is unaffected
// by changes to the system time.
double SecondsOf(const std::function<void()>& f, int reps) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < reps; i++) f();
    const auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double>(t1 - t0).count() / reps;
}

// Time-stamp counter ticks a pixel of f over a plane of `pixels` (the best
// of a few rounds); the counter runs at the nominal clock, which turbo and
// power states move the cores away from. 0 without one.
double CyclesPerPixel(const std::function<void()>& f, long long pixels) {
#if defined(__x86_64__)
    double best = 0;
    for (int round = 0; round < 5; round++) {
        const unsigned long long t0 = __rdtsc();
        for (int i = 0; i < 4; i++) f();
        // Four calls make one round. On 414720 pixels, 3317760 ticks give 3317760 / 4 / 414720 = 2
        // ticks a pixel. The smallest round is kept because interruptions only add time.
        const double ticks = static_cast<double>(__rdtsc() - t0) / 4 / static_cast<double>(pixels);
        // The first round sets the value, since no measurement could get below the initial 0.
        if (round == 0 || ticks < best) best = ticks;
    }
    return best;
#else
    (void)f;
    (void)pixels;
    return 0;
#endif
}

// Times fast in the benchmark loop; the ratio counter from separate runs.
void Compare(benchmark::State& state, const std::function<void()>& plain, const std::function<void()>& fast) {
    // Stays at 1 afterwards, so a benchmark that wants another count sets it itself.
    kernels::SetThreads(1);
    for (auto _ : state) fast();
    // Separate wall-clock runs, because the library's loop above times the fast kernel alone. The
    // plain kernel gets fewer repetitions, 3 against 10.
    const double tPlain = SecondsOf(plain, 3), tFast = SecondsOf(fast, 10);
    state.counters["plain_ms"] = tPlain * 1e3;
    // Below 1 the fast kernel wins: 3 ms against 12 ms reports 0.25.
    state.counters["fast/plain"] = tFast / tPlain;
}

// The same for twins of one signature: run(kernel) calls either of them.
template <typename Kernel, typename Run>
void CompareTwins(benchmark::State& state, Kernel plain, Kernel fast, const Run& run) {
    Compare(
        state, [&] { run(plain); }, [&] { run(fast); });
}

// An output plane of w x h bytes.
struct OutputPlane {
    // Must stay declared ahead of plane: members are initialised in declaration order, and plane
    // takes its pointer from this buffer.
    std::vector<unsigned char> bytes;
    kernels::Plane plane;
    OutputPlane(int w, int h) : bytes(static_cast<size_t>(w) * h), plane{bytes.data(), w, w, h} {}
    // A copy's plane would still point into the source's bytes, so copying is ruled out.
    OutputPlane(const OutputPlane&) = delete;
    OutputPlane& operator=(const OutputPlane&) = delete;
};

void BM_WarpWithError(benchmark::State& state) {
    const Frames& f = TestFrames();
    std::vector<unsigned char> out(kW * kH);
    kernels::Plane dst{out.data(), kW, kW, kH};
    const kernels::ConstPlane cur = f.B();
    // The pointer to cur asks for the error along with the warp; BM_Warp passes a null pointer
    // there and times the warp without it. DoNotOptimize keeps the compiler from treating the
    // returned value as unused.
    Compare(
        state, [&] { kernels::plain::WarpAffine(f.A(), kModel, dst, &cur, kW, kH); },
        [&] { benchmark::DoNotOptimize(kernels::fast::WarpAffine(f.A(), kModel, dst, &cur, kW, kH)); });
}
BENCHMARK(BM_WarpWithError)->Unit(benchmark::kMillisecond);

void BM_Warp(benchmark::State& state) {
    const Frames& f = TestFrames();
    OutputPlane out(kW, kH);
    Compare(
        state, [&] { kernels::plain::WarpAffine(f.A(), kModel, out.plane, nullptr, 0, 0); },
        [&] { kernels::fast::WarpAffine(f.A(), kModel, out.plane, nullptr, 0, 0); });
}
BENCHMARK(BM_Warp)->Unit(benchmark::kMillisecond);

// The error of a warp made earlier, as the compensator takes it.
void BM_WarpedError(benchmark::State& state) {
    const Frames& f = TestFrames();
    OutputPlane out(kW, kH);
    // Made once, ahead of the timing, so the error pass is measured without the cost of the warp.
    // Both twins read this same plane.
    kernels::plain::WarpAffine(f.A(), kModel, out.plane, nullptr, 0, 0);
    const kernels::ConstPlane warped(out.plane);
    CompareTwins(state, kernels::plain::WarpedError, kernels::fast::WarpedError,
                 [&](auto kernel) { benchmark::DoNotOptimize(kernel(kModel, warped, f.B(), kW, kH)); });
}
BENCHMARK(BM_WarpedError)->Unit(benchmark::kMillisecond);

// The chroma planes' warp, on a luma-sized plane.
void BM_ChromaWarp(benchmark::State& state) {
    const Frames& f = TestFrames();
    OutputPlane out(kW, kH);
    Compare(
        state, [&] { kernels::plain::WarpChroma(f.A(), kModel, out.plane); },
        [&] {
            kernels::fast::WarpChroma(f.A(), kModel, out.plane);
            benchmark::DoNotOptimize(out.bytes.data());
        });
    // Measured in further runs of the fast kernel, on top of those made by Compare.
    state.counters["cycles/px"] = CyclesPerPixel(
        [&] {
            kernels::fast::WarpChroma(f.A(), kModel, out.plane);
            benchmark::DoNotOptimize(out.bytes.data());
        },
        static_cast<long long>(kW) * kH);
}
BENCHMARK(BM_ChromaWarp)->Unit(benchmark::kMillisecond);

void BM_GaussReduce(benchmark::State& state) {
    const Frames& f = TestFrames();
    // The reduced plane has half the size on each side: 360 x 288 for a 720 x 576 input.
    OutputPlane out(kW / 2, kH / 2);
    CompareTwins(state, kernels::plain::GaussReduce, kernels::fast::GaussReduce,
                 [&](auto kernel) { kernel(f.A(), out.plane); });
}
BENCHMARK(BM_GaussReduce)->Unit(benchmark::kMillisecond);

void BM_AbsDiff(benchmark::State& state) {
    const Frames& f = TestFrames();
    OutputPlane out(kW, kH);
    CompareTwins(state, kernels::plain::AbsDiff, kernels::fast::AbsDiff,
                 [&](auto kernel) { kernel(f.A(), f.B(), out.plane); });
}
BENCHMARK(BM_AbsDiff)->Unit(benchmark::kMillisecond);

void BM_AbsDiffAverage(benchmark::State& state) {
    const Frames& f = TestFrames();
    OutputPlane out(kW, kH);
    CompareTwins(state, kernels::plain::AbsDiffAverage, kernels::fast::AbsDiffAverage,
                 [&](auto kernel) { kernel(f.A(), f.B(), out.plane, 5); });
}
BENCHMARK(BM_AbsDiffAverage)->Unit(benchmark::kMillisecond);

void BM_MaxFilter(benchmark::State& state) {
    const Frames& f = TestFrames();
    OutputPlane out(kW, kH);
    // BM_RegionHistogramsOfMaxima prepares its plane with the same 5, 42, 6; keep the two in step
    // if this benchmark is to stand for that step.
    CompareTwins(state, kernels::plain::MaxFilter, kernels::fast::MaxFilter,
                 [&](auto kernel) { kernel(f.A(), out.plane, 5, 42, 6); });
}
BENCHMARK(BM_MaxFilter)->Unit(benchmark::kMillisecond);

void BM_Binarise(benchmark::State& state) {
    const Frames& f = TestFrames();
    OutputPlane out(kW, kH);
    CompareTwins(state, kernels::plain::Binarise, kernels::fast::Binarise,
                 [&](auto kernel) { kernel(f.A(), out.plane, 128, 0, 255); });
}
BENCHMARK(BM_Binarise)->Unit(benchmark::kMillisecond);

void BM_RegionHistograms(benchmark::State& state) {
    const Frames& f = TestFrames();
    kernels::RegionStats stats;
    // Runs on an ordinary frame, while the next benchmark feeds the same kernels a max-filtered
    // plane, so the two show how the time depends on the content.
    CompareTwins(state, kernels::plain::RegionHistograms, kernels::fast::RegionHistograms,
                 [&](auto kernel) { kernel(f.A(), &stats); });
}
BENCHMARK(BM_RegionHistograms)->Unit(benchmark::kMillisecond);

// On the maxima of the motion strength, as the estimator hands them over.
void BM_RegionHistogramsOfMaxima(benchmark::State& state) {
    const Frames& f = TestFrames();
    OutputPlane diff(kW, kH), maxed(kW, kH);
    // Set here as well as in Compare, because the preparation below runs kernels before Compare is
    // reached.
    kernels::SetThreads(1);
    // The averaged difference feeds the max filter, and its result is the input being timed. Both
    // steps are done once, outside the measurement.
    kernels::fast::AbsDiffAverage(f.A(), f.B(), diff.plane, 5);
    kernels::fast::MaxFilter(diff.plane, maxed.plane, 5, 42, 6);
    kernels::RegionStats stats;
    CompareTwins(state, kernels::plain::RegionHistograms, kernels::fast::RegionHistograms,
                 [&](auto kernel) { kernel(maxed.plane, &stats); });
}
BENCHMARK(BM_RegionHistogramsOfMaxima)->Unit(benchmark::kMillisecond);

void BM_BlockSums(benchmark::State& state) {
    const Frames& f = TestFrames();
    // One int for each of the 90 x 72 = 6480 blocks, matching the grid passed to the kernel.
    std::vector<int> sums((kW / 8) * (kH / 8));
    CompareTwins(state, kernels::plain::BlockSums, kernels::fast::BlockSums,
                 [&](auto kernel) { kernel(f.A(), 8, kW / 8, kH / 8, sums.data()); });
}
BENCHMARK(BM_BlockSums)->Unit(benchmark::kMillisecond);

void BM_FillBlocks(benchmark::State& state) {
    OutputPlane out(kW, kH);
    std::vector<unsigned char> marked((kW / 8) * (kH / 8));
    // A fixed scattered pattern. 7919 leaves 2 when divided by 13, so block k is marked when 2k
    // mod 13 is below 3, that is for k mod 13 equal to 0, 1 or 7. That marks 1496 of the 6480
    // blocks, about 23 percent, the same ones in every run.
    for (size_t k = 0; k < marked.size(); k++) marked[k] = (k * 7919 % 13) < 3;
    CompareTwins(state, kernels::plain::FillBlocks, kernels::fast::FillBlocks,
                 [&](auto kernel) { kernel(out.plane, 8, kW / 8, kH / 8, marked.data(), 255, 0); });
}
BENCHMARK(BM_FillBlocks)->Unit(benchmark::kMillisecond);

void BM_OutlierSelect(benchmark::State& state) {
    const Frames& f = TestFrames();
    // The rank is nine tenths of the plane, 373248 of 414720. The multiplication comes first and
    // its 3732480 still fits an int.
    CompareTwins(state, kernels::plain::KthSmallest, kernels::fast::KthSmallest,
                 [&](auto kernel) { benchmark::DoNotOptimize(kernel(f.A(), kW * kH * 9 / 10)); });
}
BENCHMARK(BM_OutlierSelect)->Unit(benchmark::kMillisecond);

void BM_ShiftSearchSads(benchmark::State& state) {
    const Frames& f = TestFrames();
    const double h[6] = {0, 1.001, 0.002, 0, -0.001, 0.999};
    // A quarter-size view of the all-zero plane, so the affine sum runs with a mask that marks
    // nothing.
    const kernels::ConstPlane m(f.blank.data(), kW / 4, kW / 4, kH / 4);
    Compare(
        state,
        [&] {
            // One timed call covers two sums, a shift and a masked affine one, so the ratio is
            // that of the two together. The following two benchmarks time masked sums one by one.
            benchmark::DoNotOptimize(
                kernels::plain::ShiftSad(f.A(kW / 4, kH / 4), f.B(kW / 4, kH / 4), 2, -1));
            benchmark::DoNotOptimize(
                kernels::plain::MaskedAffineSad(f.A(kW / 4, kH / 4), f.B(kW / 4, kH / 4), m, 1, -1, h));
        },
        [&] {
            benchmark::DoNotOptimize(
                kernels::fast::ShiftSad(f.A(kW / 4, kH / 4), f.B(kW / 4, kH / 4), 2, -1));
            benchmark::DoNotOptimize(
                kernels::fast::MaskedAffineSad(f.A(kW / 4, kH / 4), f.B(kW / 4, kH / 4), m, 1, -1, h));
        });
}
BENCHMARK(BM_ShiftSearchSads)->Unit(benchmark::kMillisecond);

// The sums of the search's shift and affine hypotheses apart, on the quarter
// level with a mask.
void BM_MaskedShiftSad(benchmark::State& state) {
    const Frames& f = TestFrames();
    const kernels::ConstPlane m(f.mask.data(), kW / 4, kW / 4, kH / 4);
    // The generic lambda fixes the arguments, so both twins get the same planes, mask and shift.
    CompareTwins(state, kernels::plain::MaskedShiftSad, kernels::fast::MaskedShiftSad, [&](auto kernel) {
        benchmark::DoNotOptimize(kernel(f.A(kW / 4, kH / 4), f.B(kW / 4, kH / 4), m, 2, -1));
    });
}
BENCHMARK(BM_MaskedShiftSad)->Unit(benchmark::kMillisecond);

void BM_MaskedAffineSad(benchmark::State& state) {
    const Frames& f = TestFrames();
    const double h[6] = {0, 1.001, 0.002, 0, -0.001, 0.999};
    const kernels::ConstPlane m(f.mask.data(), kW / 4, kW / 4, kH / 4);
    CompareTwins(state, kernels::plain::MaskedAffineSad, kernels::fast::MaskedAffineSad, [&](auto kernel) {
        benchmark::DoNotOptimize(kernel(f.A(kW / 4, kH / 4), f.B(kW / 4, kH / 4), m, 1, -1, h));
    });
}
BENCHMARK(BM_MaskedAffineSad)->Unit(benchmark::kMillisecond);

// The transposed planes the mask variant walks, as the estimator keeps them.
struct ColumnLevel {
    // One buffer for three transposed planes, in the order current, previous, mask. The views
    // point into it, so a level has to stay alive and in place while a kernel walks it.
    std::vector<unsigned char> planes = std::vector<unsigned char>(3 * kW * kH);
    kernels::fast::ColumnViews views;
    explicit ColumnLevel(const Frames& f) {
        // Width and height are swapped: a frame column becomes a line of kH bytes. Sample x = 2, y
        // = 5 therefore lies at 2 * 576 + 5 = 1157 within its plane.
        const kernels::Plane c{planes.data(), kH, kH, kW}, p{planes.data() + kW * kH, kH, kH, kW},
            m{planes.data() + 2 * kW * kH, kH, kH, kW};
        kernels::Transpose(f.B(), c);
        kernels::Transpose(f.A(), p);
        kernels::fast::DilateTransposed(f.Mask(), m);
        // These are the sizes of the upright frame, not of the transposed planes.
        views.width = kW;
        views.height = kH;
        views.current = c;
        views.previous = p;
        views.blocked = m;
    }
};

// The mask variant on a level prepared once (as the estimator keeps it).
void BM_MaskedNormalEquations(benchmark::State& state) {
    const Frames& f = TestFrames();
    // Building the level already runs kernels, so the thread count is set before it.
    kernels::SetThreads(1);
    const ColumnLevel level(f);
    const kernels::fast::ColumnViews& v = level.views;
    double M[36], b[6];
    // The twins take different input: the plain one gets the upright frames and the mask, the fast
    // one the prepared columns. The cost of the transposition is therefore not part of the ratio.
    Compare(
        state,
        [&] {
            // Each call starts from cleared sums, a 6 x 6 matrix and a vector of six. Both sides
            // clear them, so the small cost falls on both.
            std::memset(M, 0, sizeof M);
            std::memset(b, 0, sizeof b);
            kernels::plain::MaskedNormalEquations(f.B(), f.A(), f.Mask(), kModel, M, b);
        },
        [&] {
            std::memset(M, 0, sizeof M);
            std::memset(b, 0, sizeof b);
            kernels::fast::MaskedNormalEquations(v, kModel, M, b);
            benchmark::DoNotOptimize(M);
        });
    // The full-resolution pass of a pair, in cycles a pixel.
    state.counters["cycles/px"] = CyclesPerPixel(
        [&] {
            std::memset(M, 0, sizeof M);
            std::memset(b, 0, sizeof b);
            kernels::fast::MaskedNormalEquations(v, kModel, M, b);
            benchmark::DoNotOptimize(M);
        },
        static_cast<long long>(kW) * kH);
}
BENCHMARK(BM_MaskedNormalEquations)->Unit(benchmark::kMillisecond);

void BM_InlierNormalEquations(benchmark::State& state) {
    const Frames& f = TestFrames();
    std::vector<unsigned char> diff(kW * kH), eligible(kW * kH);
    kernels::Plane d{diff.data(), kW, kW, kH}, e{eligible.data(), kW, kW, kH};
    kernels::SetThreads(1);
    kernels::fast::AbsDiff(f.A(), f.B(), d);
    // The fast twin reads this prepared plane, while the plain one gets the differences and the
    // limit 40 directly. Both places must use the same limit for the twins to do the same work,
    // and this step is not timed.
    kernels::fast::EligibleInliers(d, 40, e);
    double M[36], b[6];
    Compare(
        state,
        [&] {
            std::memset(M, 0, sizeof M);
            std::memset(b, 0, sizeof b);
            kernels::plain::InlierNormalEquations(f.B(), f.A(), d, 40, kModel, M, b);
        },
        [&] {
            std::memset(M, 0, sizeof M);
            std::memset(b, 0, sizeof b);
            kernels::fast::InlierNormalEquations(f.B(), f.A(), e, kModel, M, b);
            benchmark::DoNotOptimize(M);
        });
}
BENCHMARK(BM_InlierNormalEquations)->Unit(benchmark::kMillisecond);

// Both variants on several threads, where producers make the records of
// chunks of lines and the calling thread adds them up.
void BM_ThreadedNormalEquations(benchmark::State& state) {
    // The first argument picks the variant and the second the thread count. The input of both
    // variants is prepared either way, before the timed loop.
    const bool inlier = state.range(0) != 0;
    const Frames& f = TestFrames();
    std::vector<unsigned char> diff(kW * kH), eligible(kW * kH);
    kernels::Plane d{diff.data(), kW, kW, kH}, e{eligible.data(), kW, kW, kH};
    // Applies to the preparation below as well as to the timed passes. Compare is not used here,
    // as it would set the count back to 1.
    kernels::SetThreads(static_cast<int>(state.range(1)));
    const ColumnLevel level(f);
    const kernels::fast::ColumnViews& v = level.views;
    kernels::fast::AbsDiff(f.A(), f.B(), d);
    kernels::fast::EligibleInliers(d, 40, e);
    double M[36], b[6];
    for (auto _ : state) {
        std::memset(M, 0, sizeof M);
        std::memset(b, 0, sizeof b);
        if (inlier)
            kernels::fast::InlierNormalEquations(f.B(), f.A(), e, kModel, M, b);
        else
            kernels::fast::MaskedNormalEquations(v, kModel, M, b);
        benchmark::DoNotOptimize(M);
    }
    // Leaves the setting at 0 instead of this run's count for whatever benchmark comes next.
    kernels::SetThreads(0);
}
// Two variants times three thread counts make six runs.
BENCHMARK(BM_ThreadedNormalEquations)
    ->ArgNames({"inlier", "threads"})
    ->ArgsProduct({{0, 1}, {2, 4, 8}})
    ->Unit(benchmark::kMillisecond);

// The mask variant's full-resolution pass of a 1920x1080 pair on 1, 2, 4
// and 8 threads, in cycles a pixel: one thread makes and sums each line's
// records, more hand the records to one summer.
struct SceneLevel {
    int width, height;
    std::vector<unsigned char> a, b, mask, planes;
    kernels::fast::ColumnViews views;
    // The buffers take their sizes from the parameters; planes holds three transposed planes one
    // after another, 6220800 bytes for 1920 x 1080. The products are ints, which is ample for the
    // sizes used here.
    SceneLevel(int w, int h) : width(w), height(h), a(w * h), b(w * h), mask(w * h, 0), planes(3 * w * h) {
        const synth::Texture scene(3);
        synth::RenderLuma(scene, {}, synth::Identity(), 0, w, h, 0.0, nullptr, a.data());
        synth::RenderLuma(scene, {}, {1.3, 1.002, 0.001, -0.7, -0.001, 0.998}, 1, w, h, 0.0, nullptr,
                          b.data());
        // The rectangle scales with the frame, a sixth of each side and so 1/36 of the area: 320 x
        // 180 samples at 1920 x 1080. The masked share thus stays the same across sizes, which
        // keeps cycles a pixel comparable.
        for (int y = h / 3; y < h / 2; y++)
            for (int x = w / 2; x < w * 2 / 3; x++) mask[y * w + x] = 255;
        const int n = w * h;
        // The same layout as in ColumnLevel, with the planes at offsets 0, n and 2n.
        const kernels::Plane c{planes.data(), h, h, w}, p{planes.data() + n, h, h, w},
            m{planes.data() + 2 * n, h, h, w};
        kernels::Transpose(kernels::ConstPlane(b.data(), w, w, h), c);
        kernels::Transpose(kernels::ConstPlane(a.data(), w, w, h), p);
        kernels::fast::DilateTransposed(kernels::ConstPlane(mask.data(), w, w, h), m);
        views.width = w;
        views.height = h;
        views.current = c;
        views.previous = p;
        views.blocked = m;
    }
};

// One masked pass on a level, on the given threads, with its cycles a pixel.
void TimeMaskedPass(benchmark::State& state, const SceneLevel& level, int threads) {
    kernels::SetThreads(threads);
    double M[36], b[6];
    // One lambda serves the timed loop and the cycle count, so both figures describe the same
    // work, clearing included.
    auto pass = [&] {
        std::memset(M, 0, sizeof M);
        std::memset(b, 0, sizeof b);
        kernels::fast::MaskedNormalEquations(level.views, kModel, M, b);
        benchmark::DoNotOptimize(M);
    };
    for (auto _ : state) pass();
    // The counter follows elapsed time and does not add up over threads, so the figure falls when
    // more threads shorten the pass.
    state.counters["cycles/px"] = CyclesPerPixel(pass, static_cast<long long>(level.width) * level.height);
    kernels::SetThreads(0);
}

void BM_FullHdNormalEquations(benchmark::State& state) {
    // Static, so the costly rendering happens once and the runs with different thread counts share
    // one level.
    static const SceneLevel level(1920, 1080);
    TimeMaskedPass(state, level, static_cast<int>(state.range(0)));
}
BENCHMARK(BM_FullHdNormalEquations)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond);

// The mask variant on one pyramid level's size (720x576 and 1080p frames'
// levels), on 1 to 8 threads, in cycles a pixel: where more threads pay.
void BM_LevelNormalEquations(benchmark::State& state) {
    // Built anew at each call since the size varies between runs; this happens before the timed
    // loop starts.
    const SceneLevel level(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    TimeMaskedPass(state, level, static_cast<int>(state.range(2)));
}
// Each line pairs one size with six thread counts, 42 runs over seven sizes. A single product of
// the widths and heights would also produce mismatched shapes such as 90 x 576.
BENCHMARK(BM_LevelNormalEquations)
    ->ArgNames({"w", "h", "threads"})
    ->ArgsProduct({{90}, {72}, {1, 2, 3, 4, 5, 8}})
    ->ArgsProduct({{180}, {144}, {1, 2, 3, 4, 5, 8}})
    ->ArgsProduct({{240}, {135}, {1, 2, 3, 4, 5, 8}})
    ->ArgsProduct({{360}, {288}, {1, 2, 3, 4, 5, 8}})
    ->ArgsProduct({{480}, {270}, {1, 2, 3, 4, 5, 8}})
    ->ArgsProduct({{720}, {576}, {1, 2, 3, 4, 5, 8}})
    ->ArgsProduct({{960}, {540}, {1, 2, 3, 4, 5, 8}})
    ->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------------------
// Whole runs: the frames of gmc-synth --size 720x576 --frames 10 --motion
// panzoom --objects 1 --seed 3, rendered in memory; per pair the estimator
// (EstimateFirst, then Estimate) and the compensator with its MAE, taking
// the estimator's warp when the model is the one it was made with.

struct Sequence {
    // Ten frames make nine pairs. RunSequence divides by n - 2, so n has to be at least 3.
    int w = 720, h = 576, n = 10;
    std::vector<std::vector<unsigned char>> frames;
    Sequence() {
        // The scene, the object's texture, the camera path and the generator derive from this one
        // seed, so the frames repeat from run to run.
        const uint32_t s = 3;
        const synth::Texture scene(s);
        std::vector<synth::MovingObject> movers;
        movers.push_back(
            {w * 0.15, h * 0.2, 2.2, 1.1, w / 5.0, h / 4.0, synth::Texture(s * 7919u + 17u, 1.6)});
        synth::Motion motion;
        motion.preset = "panzoom";
        // Holds one affine per frame; path[k] places frame k.
        const std::vector<synth::Affine> path = synth::CameraPath(motion, n, w, h, s);
        std::mt19937 grain(s ^ 0x2545F491u);
        frames.assign(n, std::vector<unsigned char>(static_cast<size_t>(w) * h));
        for (int k = 0; k < n; k++)
            synth::RenderLuma(scene, movers, path[k], k, w, h, 0.0, &grain, frames[k].data());
    }
};

const Sequence& TestSequence() {
    // Built at the first call and reused. BM_WholeRunPerPair asks for it ahead of its loop, so
    // rendering is not timed.
    static const Sequence seq;
    return seq;
}

// Returns the wall seconds of the first pair; *later gets those of the others.
double RunSequence(const Sequence& seq, double* later = nullptr) {
    // Never opened: it only carries the frame size and format from which the images and the
    // estimator are built, so no disk access enters the timing.
    lumen::VidsFile file;
    file.SetWidth(seq.w);
    file.SetHeight(seq.h);
    file.SetSamplingMatrices(lumen::YUV420, false);
    // Images, mask, estimator and compensator are made afresh for each run, so no state from an
    // earlier run carries over.
    lumen::YUVImage cur(file), prev(file), comp(file);
    BinImage mask(seq.w, seq.h, 0, 255);
    mask.ClearRawData(0);
    BinGlobalMotionEstimator est(3, 0.1, 0.005, 0.1, file);
    est.SetConsole(nullptr);
    MotionModel model;
    GlobalMotionCompensator compensator(model);
    int err = 0;
    const size_t bytes = static_cast<size_t>(seq.w) * seq.h;
    double first = 0, rest = 0;
    // Starts at 1 because a pair needs the frame before it.
    for (int i = 1; i < seq.n; i++) {
        const auto t0 = std::chrono::steady_clock::now();
        // Copying the two luminance planes is inside the timed span and counts toward the pair.
        // The chroma planes are not filled.
        std::memcpy(cur.GetArray(lumen::COMP_Y), seq.frames[i].data(), bytes);
        std::memcpy(prev.GetArray(lumen::COMP_Y), seq.frames[i - 1].data(), bytes);
        if (i == 1)
            est.EstimateFirst(cur, prev, mask, &err);
        else
            est.Estimate(cur, prev, mask, &err);
        // The order matters: the model is passed on to the compensator before it runs, and
        // LastWarp then belongs to the same estimate as that model.
        model = est.GetModel();
        compensator.SetModel(model);
        benchmark::DoNotOptimize(compensator.CompensateWithMAE(prev, cur, comp, 100, est.LastWarp()));
        const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (i == 1)
            first = t;
        else
            rest += t;
    }
    // The first pair is excluded, leaving n - 2 others, eight of the nine here.
    if (later != nullptr) *later = rest / (seq.n - 2);
    return first;
}

void BM_WholeRunPerPair(benchmark::State& state) {
    const Sequence& seq = TestSequence();
    // Set explicitly, since the comparison at the end switches the mode.
    kernels::SetMode(kernels::Mode::Fast);
    kernels::SetThreads(static_cast<int>(state.range(0)));
    // The reported time is the wall time per pair.
    double first = 0, later = 0;
    for (auto _ : state) {
        double l = 0;
        const double f = RunSequence(seq, &l);
        // Weights the mean of the later pairs by their number. A first pair of 27 ms and later
        // ones of 18 ms give (27 + 8 * 18) / 9 = 19 ms per pair. The library expects seconds.
        state.SetIterationTime((f + l * (seq.n - 2)) / (seq.n - 1));
        first += f;
        later += l;
    }
    // The sums are in seconds over the iterations, hence the factor 1e3 and the division.
    state.counters["first_pair_ms"] = first * 1e3 / state.iterations();
    state.counters["later_pair_ms"] = later * 1e3 / state.iterations();
    // The comparison with the plain kernels is made once, in the single-threaded run. Both times
    // cover a whole sequence, one plain run against the mean of two fast ones, so the pair count
    // cancels out.
    if (state.range(0) == 1) {
        kernels::SetMode(kernels::Mode::Plain);
        const double tPlain = SecondsOf([&] { RunSequence(seq); }, 1);
        // Back to the fast kernels before their timing, which also leaves that mode in place for
        // later runs.
        kernels::SetMode(kernels::Mode::Fast);
        const double tFast = SecondsOf([&] { RunSequence(seq); }, 2);
        state.counters["fast/plain"] = tFast / tPlain;
    }
    kernels::SetThreads(0);
}
// The argument is the thread count. UseManualTime makes the library report the values given to
// SetIterationTime, and the fixed five iterations keep it from repeating these long runs as often
// as it would choose.
BENCHMARK(BM_WholeRunPerPair)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

}  // namespace
