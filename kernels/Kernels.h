// The kernel layer: per-row and per-plane loops of the estimator, the
// compensator and the motion mask over bare plane views. Every fast kernel
// keeps a plain twin beside it, the written formula in its written order;
// both give the same bytes and the same doubles.
//
// Selection at run time: SetMode, or the environment variable
// GMC_KERNELS=plain|auto read once at the first use (auto, the fast ones,
// by default); Tables.h holds the table of each kernel family they fill. Threads: SetThreads, or GMC_THREADS=N
// read once (default: the number of cores). Only exact work is split (integer sums, per-pixel bytes, the
// per-pixel values of the normal equations, whose sums then each take them in pixel order), so the output
// does not depend on the thread count. Plain kernels always run on the calling thread.
#ifndef GMC_KERNELS_KERNELS_H
#define GMC_KERNELS_KERNELS_H

#include <chrono>
#include <cstddef>
#include <functional>
#include <thread>

namespace kernels {

enum class Mode { Plain, Fast };

// Neither setter may be called while a kernel runs on another thread.
void SetMode(Mode mode);
Mode GetMode();
// n < 1 selects the default (the number of cores); 1 runs everything on the
// calling thread. Every call lets all n threads take part again.
void SetThreads(int n);
int Threads();
// Kernels called on the calling thread from now on run on it alone, never
// on the pool: for helper threads (reading ahead, writing behind), whose work
// must not take the pool from the estimation on the main thread.
void KeepKernelsOnThisThread();
// Whether a kernel called here may spread over several threads.
bool CanSpread();
// Starts a thread that takes no stop signals (SIGINT, SIGTERM, SIGHUP,
// SIGQUIT), so that they always reach a thread of the program's own (the
// gmc program's signal thread, or the handler of a program that embeds the
// library), never a helper of the library.
std::thread StartThreadWithoutStopSignals(std::function<void()> body);

// The widest instruction set the fast kernels may use. Each is taken when
// the machine has it and the limit allows it (the best by default);
// lowering the limit (for tests, or to compare) leaves narrower paths, which
// give the same bytes. AVX-512 means F, BW, DQ and VL together.
enum class Isa { Scalar, Avx2, Avx512 };
void SetIsaLimit(Isa limit);
Isa IsaLimit();
// The widest set this machine has, whatever the limit.
Isa MachineIsa();

// An 8-bit plane: row y starts at data + y * stride.
struct Plane {
    unsigned char* data = nullptr;
    std::ptrdiff_t stride = 0;
    int width = 0;
    int height = 0;
    unsigned char* Row(int y) const { return data + stride * y; }
};
struct ConstPlane {
    const unsigned char* data = nullptr;
    std::ptrdiff_t stride = 0;
    int width = 0;
    int height = 0;
    ConstPlane() = default;
    ConstPlane(const unsigned char* d, std::ptrdiff_t s, int w, int h)
        : data(d), stride(s), width(w), height(h) {}
    ConstPlane(const Plane& p) : data(p.data), stride(p.stride), width(p.width), height(p.height) {}
    const unsigned char* Row(int y) const { return data + stride * y; }
};

// Runs body(begin, end) over [0, n) cut into at most Threads() contiguous
// parts, the calling thread taking the first; returns when all are done.
// Parts are cut only when n reaches minPerPart per part.
// A part that throws (on any thread) ends the handing out of parts: once
// the parts already running have returned, the caller gets the first
// exception rethrown; parts never started do not run.
void ParallelFor(int n, int minPerPart, const std::function<void(int, int)>& body);
// Runs role(0) .. role(roles - 1), each once, on as many threads as take
// part: for parts that differ in kind and length (a producer and a consumer,
// say). Every role must be able to finish whatever runs beside it, for with
// one thread they run one after another, in order. Roles are handed out in
// order; an exception is handed back as by ParallelFor, so a role that
// waits on another must also stop when that one has thrown.
void ParallelRoles(int roles, const std::function<void(int)>& role);
// Starts the pool's threads now (the first job would), so that they are up
// and running by the time the first job comes.
void StartPool();
// The threads that take part in a job now: Threads(), less the workers
// parked after jobs that a descheduled thread held up (see StallWatch).
int ActiveThreads();

// How many threads should take part in the pool's next job. A thread whose
// processor the system (or the machine's host) takes away in the middle of
// a part holds its whole job up until it runs again, and on a shared
// machine that happens the more often the more threads take part. The
// pool's caller reports each job of like parts: its length and its tail,
// the wait for parts still running elsewhere after the caller's own last
// part. A tail longer than kStallTail and than the rest of the job is a
// stall, and parks one more worker, down to the caller alone; each run of
// kCleanJobsToWake jobs without one wakes a worker again. Which threads take
// part never changes a result.
class StallWatch {
  public:
    // Far beyond what a running thread's last part has left, far below the
    // milliseconds a descheduled thread is away.
    static constexpr std::chrono::microseconds kStallTail{200};
    static constexpr int kCleanJobsToWake = 64;

    explicit StallWatch(int threads);
    void AfterJob(std::chrono::nanoseconds job, std::chrono::nanoseconds tail);
    int Active() const { return active; }

  private:
    int count, active, cleanJobs = 0;
};

}  // namespace kernels

#endif
