/*
 * Builds the tables of kernel pointers and keeps one process-wide setting: the mode, the
 * instruction-set limit and the two tables derived from them. The setting is created by the first
 * call that needs it, and nothing is locked after that. The setters change one input and rebuild
 * both tables in place, so references handed out earlier stay valid but show the new pointers.
 */
#include "Tables.h"

#include <cstdlib>
#include <cstring>

namespace kernels {

namespace {

// Only the exact word plain selects the plain mode; an unset variable or any other text gives
// Fast.
Mode ModeFromEnvironment() {
    const char* v = std::getenv("GMC_KERNELS");
    if (v != nullptr && std::strcmp(v, "plain") == 0) return Mode::Plain;
    return Mode::Fast;
}

// Read at the first use of either, so that the environment counts.
struct Setting {
    Mode mode = ModeFromEnvironment();
    Isa limit = Isa::Avx512;
    KernelTable active, fast;
    // The initialisers of mode and limit have already run here, so Refill reads set values.
    Setting() { Refill(); }
    void Refill() {
        fast = TableAt(FastLevelOf(limit));
        active = mode == Mode::Plain ? TableAt(Level::Plain) : fast;
    }
    static Level FastLevelOf(Isa limit) {
        // The smaller of the two, which relies on Isa being ordered from narrow to wide: a limit
        // of Avx512 on an Avx2 machine gives Level::Avx2.
        const Isa isa = limit < MachineIsa() ? limit : MachineIsa();
        return isa == Isa::Avx512 ? Level::Avx512 : isa == Isa::Avx2 ? Level::Avx2 : Level::Scalar;
    }
};

Setting& Current() {
    static Setting setting;
    return setting;
}

}  // namespace

KernelTable TableAt(Level level) {
    KernelTable t;
    InitWarpPlain(&t.warp);
    InitPlanePlain(&t.plane);
    InitNormalEquationsPlain(&t.normal);
    if (level < Level::Scalar) return t;
    InitWarpScalar(&t.warp);
    InitPlaneScalar(&t.plane);
    InitNormalEquationsScalar(&t.normal);
#if defined(__x86_64__)
    if (level < Level::Avx2 || MachineIsa() < Isa::Avx2) return t;
    // This step sets no plane slots, so at Avx2 the plane kernels remain the scalar ones.
    InitWarpAvx2(&t.warp);
    InitNormalEquationsAvx2(&t.normal);
    if (level < Level::Avx512 || MachineIsa() < Isa::Avx512) return t;
    InitWarpAvx512(&t.warp);
    InitPlaneAvx512(&t.plane);
    InitNormalEquationsAvx512(&t.normal);
#endif
    return t;
}

Level FastLevel() {
    return Setting::FastLevelOf(Current().limit);
}

const KernelTable& ActiveTable() {
    return Current().active;
}

const KernelTable& FastTable() {
    return Current().fast;
}

void SetMode(Mode mode) {
    Setting& s = Current();
    s.mode = mode;
    s.Refill();
}

Mode GetMode() {
    return Current().mode;
}

void SetIsaLimit(Isa limit) {
    Setting& s = Current();
    s.limit = limit;
    s.Refill();
}

Isa IsaLimit() {
    return Current().limit;
}

Isa MachineIsa() {
#if defined(__x86_64__) || defined(__i386__)
    static const Isa machine = [] {
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
            __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl"))
            return Isa::Avx512;
        if (__builtin_cpu_supports("avx2")) return Isa::Avx2;
        return Isa::Scalar;
    }();
    return machine;
#else
    return Isa::Scalar;
#endif
}

}  // namespace kernels
