#include "Kernels.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace kernels {

namespace {

int DefaultThreads() {
    const unsigned n = std::thread::hardware_concurrency();
    return n < 1 ? 1 : static_cast<int>(n);
}

int ThreadsFromEnvironment() {
    const char* v = std::getenv("GMC_THREADS");
    if (v == nullptr) return DefaultThreads();
    char* end = nullptr;
    const long n = std::strtol(v, &end, 10);
    if (end == v || *end != '\0' || n < 1 || n > 256) return DefaultThreads();
    return static_cast<int>(n);
}

inline void Pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// A job is a number of parts that every thread claims one at a time. The
// claim word packs the job's generation (24 bits), its part count and the
// next unclaimed part (20 bits each), so that a thread that wakes late can
// only claim parts of the job that is still running: the caller returns once
// all parts are done, and it claims parts itself, so it never waits for a
// thread that has not started. Workers beyond the number a StallWatch
// allows are parked.
class Pool {
  public:
    static constexpr int kMaxParts = (1 << 20) - 1;

    explicit Pool(int threads) : count(threads), watch(threads), active(threads) {
        try {
            for (int i = 1; i < threads; ++i)
                workers.push_back(StartThreadWithoutStopSignals([this, i] { Work(i); }));
        } catch (...) {
            // A thread that cannot start (no memory for its stack): the
            // ones started end before the caller hears of it.
            Stop();
            throw;
        }
    }
    ~Pool() { Stop(); }
    void Stop() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        wake.notify_all();
        unpark.notify_all();
        for (std::thread& t : workers) t.join();
        workers.clear();
    }
    int Size() const { return count; }
    int Active() const { return active.load(std::memory_order_acquire); }
    // Every worker takes part again; not while a job runs.
    void WakeAll() {
        watch = StallWatch(count);
        {
            std::lock_guard<std::mutex> lock(mutex);
            active.store(count, std::memory_order_release);
        }
        unpark.notify_all();
    }

    // watchStalls: the parts are alike, so a long tail means a held-back
    // thread (not a part that rightly takes longer).
    // Rethrows the first exception a part threw, once every part that was
    // claimed has returned; no part is claimed after it.
    void Run(int parts, const std::function<void(int)>& part, bool watchStalls) {
        const Clock::time_point start = Clock::now();
        job = &part;
        done.store(0, std::memory_order_relaxed);
        failed.store(false, std::memory_order_relaxed);
        generation = (generation + 1) & 0xFFFFFF;
        const unsigned long long word = Pack(generation, static_cast<unsigned>(parts), 0);
        {
            std::lock_guard<std::mutex> lock(mutex);
            claim.store(word, std::memory_order_release);
        }
        // One sleeper is woken here and each woken worker wakes the next:
        // waking them all at once would hold the caller in the system call
        // for every one of them (tens of microseconds on a virtual machine)
        // before it takes its first part.
        if (sleepers.load(std::memory_order_acquire) > 0) wake.notify_one();
        while (ClaimAndRun()) {
        }
        const Clock::time_point ownPartsDone = Clock::now();
        // Parts still running elsewhere are short: spin, and yield only
        // when one takes long (its thread was held back).
        for (int spin = 0; done.load(std::memory_order_acquire) != parts; ++spin) {
            if (spin < 2000)
                Pause();
            else
                std::this_thread::yield();
        }
        if (failed.load(std::memory_order_acquire)) {
            std::exception_ptr first;
            {
                std::lock_guard<std::mutex> lock(failureMutex);
                first.swap(failure);
            }
            std::rethrow_exception(first);
        }
        if (watchStalls) Adapt(start, ownPartsDone, Clock::now());
    }

  private:
    using Clock = std::chrono::steady_clock;

    // Called by the job's caller only (one job at a time).
    void Adapt(Clock::time_point start, Clock::time_point ownPartsDone, Clock::time_point end) {
        const int before = watch.Active();
        watch.AfterJob(end - start, end - ownPartsDone);
        if (watch.Active() < before) {
            active.store(watch.Active(), std::memory_order_release);
        } else if (watch.Active() > before) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                active.store(watch.Active(), std::memory_order_release);
            }
            unpark.notify_all();
        }
    }

    static unsigned long long Pack(unsigned gen, unsigned parts, unsigned next) {
        return (static_cast<unsigned long long>(gen) << 40) | (static_cast<unsigned long long>(parts) << 20) |
               next;
    }

    static unsigned PartsOf(unsigned long long word) { return static_cast<unsigned>((word >> 20) & 0xFFFFF); }
    static unsigned NextOf(unsigned long long word) { return static_cast<unsigned>(word & 0xFFFFF); }

    bool HasUnclaimedParts() const {
        const unsigned long long word = claim.load(std::memory_order_acquire);
        return NextOf(word) < PartsOf(word);
    }

    // Claims one part of the running job and runs it; false when none is left.
    bool ClaimAndRun() {
        unsigned long long word = claim.load(std::memory_order_acquire);
        for (;;) {
            const unsigned next = NextOf(word);
            if (next >= PartsOf(word)) return false;
            if (claim.compare_exchange_weak(word, word + 1, std::memory_order_acq_rel,
                                            std::memory_order_acquire)) {
                try {
                    (*job)(static_cast<int>(next));
                } catch (...) {
                    Fail(std::current_exception());
                }
                done.fetch_add(1, std::memory_order_acq_rel);
                return true;
            }
        }
    }

    // Keeps the first exception of the job and hands out no further part:
    // the unclaimed ones count as done. Called from inside a part, so the
    // claim word still belongs to this job.
    void Fail(std::exception_ptr e) {
        {
            std::lock_guard<std::mutex> lock(failureMutex);
            if (!failure) failure = std::move(e);
        }
        failed.store(true, std::memory_order_release);
        unsigned long long word = claim.load(std::memory_order_acquire);
        for (;;) {
            const unsigned next = NextOf(word), parts = PartsOf(word);
            if (next >= parts) return;
            if (claim.compare_exchange_weak(word, word - next + parts, std::memory_order_acq_rel,
                                            std::memory_order_acquire)) {
                done.fetch_add(static_cast<int>(parts - next), std::memory_order_acq_rel);
                return;
            }
        }
    }

    // Worker `index` (1 .. count - 1) takes parts while index < active.
    void Work(int index) {
        // The generation before the first job: a worker that starts after
        // the first job was posted still takes part in it.
        unsigned long long seen = 0;
        for (;;) {
            if (index >= active.load(std::memory_order_acquire)) {
                // Parked: asleep, so that it takes no processor from the
                // threads that run the jobs.
                std::unique_lock<std::mutex> lock(mutex);
                unpark.wait(lock, [&] { return stopping || index < active.load(std::memory_order_acquire); });
                if (stopping) return;
                seen = claim.load(std::memory_order_acquire) >> 40;
                continue;
            }
            // A spin of a few hundred microseconds catches the next job of a
            // busy pass without a wake-up, which costs more than the spin.
            // It gives way every 64 rounds: a thread waiting for this
            // processor (a video decoder's, when the cores are pinned) runs
            // in time that would be spun away, and with none waiting the
            // spin goes straight on.
            bool fresh = false;
            for (int spin = 0; spin < 10000; ++spin) {
                if ((claim.load(std::memory_order_acquire) >> 40) != seen) {
                    fresh = true;
                    break;
                }
                if (spin % 64 == 63)
                    std::this_thread::yield();
                else
                    Pause();
            }
            if (!fresh) {
                {
                    std::unique_lock<std::mutex> lock(mutex);
                    sleepers.fetch_add(1, std::memory_order_acq_rel);
                    wake.wait(lock, [&] { return stopping || (claim.load() >> 40) != seen; });
                    sleepers.fetch_sub(1, std::memory_order_acq_rel);
                    if (stopping) return;
                }
                // Passes the wake-up on while the job has parts to claim.
                if (sleepers.load(std::memory_order_acquire) > 0 && HasUnclaimedParts()) wake.notify_one();
            }
            seen = claim.load(std::memory_order_acquire) >> 40;
            if (index >= active.load(std::memory_order_acquire)) continue;
            while (ClaimAndRun()) {
            }
        }
    }

    int count;
    StallWatch watch;
    std::atomic<int> active;
    std::vector<std::thread> workers;
    std::mutex mutex;
    std::condition_variable wake, unpark;
    std::atomic<unsigned long long> claim{0};
    std::atomic<int> done{0};
    std::atomic<int> sleepers{0};
    std::atomic<bool> failed{false};
    std::mutex failureMutex;
    std::exception_ptr failure;
    const std::function<void(int)>* job = nullptr;
    unsigned generation = 0;
    bool stopping = false;
};

}  // namespace

StallWatch::StallWatch(int threads) : count(threads < 1 ? 1 : threads), active(count) {}

void StallWatch::AfterJob(std::chrono::nanoseconds job, std::chrono::nanoseconds tail) {
    if (tail > kStallTail && 2 * tail > job) {
        cleanJobs = 0;
        if (active > 1) active--;
        return;
    }
    if (++cleanJobs < kCleanJobsToWake || active >= count) return;
    cleanJobs = 0;
    active++;
}

namespace {

struct ThreadSetting {
    ThreadSetting();
    int threads = ThreadsFromEnvironment();
    std::unique_ptr<Pool> pool;
    std::mutex runMutex;  // one parallel job at a time
};

ThreadSetting& Setting() {
    static ThreadSetting setting;
    return setting;
}

// A forked child has none of the pool's threads: it must neither wait for
// them nor join them at exit, so it forgets the pool (and makes a new one
// when it needs one).
void ForgetPoolInChild() {
    static_cast<void>(Setting().pool.release());
}

ThreadSetting::ThreadSetting() {
    pthread_atfork(nullptr, nullptr, ForgetPoolInChild);
}

}  // namespace

void SetThreads(int n) {
    ThreadSetting& s = Setting();
    std::lock_guard<std::mutex> lock(s.runMutex);
    s.threads = n < 1 ? DefaultThreads() : n;
    if (s.pool && s.pool->Size() != s.threads)
        s.pool.reset();
    else if (s.pool)
        s.pool->WakeAll();
}

int Threads() {
    return Setting().threads;
}

namespace {
thread_local bool kernelsOnThisThread = false;
}  // namespace

void KeepKernelsOnThisThread() {
    kernelsOnThisThread = true;
}

bool CanSpread() {
    return Setting().threads > 1 && !kernelsOnThisThread;
}

std::thread StartThreadWithoutStopSignals(std::function<void()> body) {
    sigset_t stops, saved;
    sigemptyset(&stops);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&stops, sig);
    pthread_sigmask(SIG_BLOCK, &stops, &saved);
    std::thread thread(std::move(body));
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    return thread;
}

void StartPool() {
    ThreadSetting& s = Setting();
    if (s.threads <= 1 || kernelsOnThisThread) return;
    std::lock_guard<std::mutex> lock(s.runMutex);
    if (!s.pool || s.pool->Size() != s.threads) s.pool = std::make_unique<Pool>(s.threads);
}

int ActiveThreads() {
    // No lock: a kernel may ask from inside a job; the pool changes only
    // in SetThreads, which never runs beside a kernel.
    ThreadSetting& s = Setting();
    return s.pool && s.pool->Size() == s.threads ? s.pool->Active() : s.threads;
}

void ParallelFor(int n, int minPerPart, const std::function<void(int, int)>& body) {
    if (n <= 0) return;
    ThreadSetting& s = Setting();
    if (minPerPart < 1) minPerPart = 1;
    // A few parts per thread: a thread that the system holds back then
    // delays the job by one small part at most.
    long long parts = static_cast<long long>(s.threads) * 4;
    if (parts > n / minPerPart) parts = n / minPerPart;
    if (parts > Pool::kMaxParts) parts = Pool::kMaxParts;
    if (s.threads <= 1 || parts <= 1 || kernelsOnThisThread) {
        body(0, n);
        return;
    }
    std::unique_lock<std::mutex> lock(s.runMutex, std::try_to_lock);
    // A nested or concurrent call runs on its own thread.
    if (!lock.owns_lock()) {
        body(0, n);
        return;
    }
    if (!s.pool || s.pool->Size() != s.threads) s.pool = std::make_unique<Pool>(s.threads);
    const std::function<void(int)> part = [&](int i) {
        const long long begin = static_cast<long long>(n) * i / parts;
        const long long end = static_cast<long long>(n) * (i + 1) / parts;
        if (begin < end) body(static_cast<int>(begin), static_cast<int>(end));
    };
    s.pool->Run(static_cast<int>(parts), part, true);
}

void ParallelRoles(int roles, const std::function<void(int)>& role) {
    if (roles <= 0) return;
    ThreadSetting& s = Setting();
    std::unique_lock<std::mutex> lock(s.runMutex, std::defer_lock);
    if (s.threads <= 1 || roles == 1 || roles > Pool::kMaxParts || kernelsOnThisThread || !lock.try_lock()) {
        for (int r = 0; r < roles; r++) role(r);
        return;
    }
    if (!s.pool || s.pool->Size() != s.threads) s.pool = std::make_unique<Pool>(s.threads);
    s.pool->Run(roles, role, false);
}

}  // namespace kernels
