#include "Kernels.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kernels {

namespace {

Mode ModeFromEnvironment() {
    const char* v = std::getenv("GMC_KERNELS");
    if (v != nullptr && std::strcmp(v, "plain") == 0) return Mode::Plain;
    return Mode::Fast;
}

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

Mode& CurrentMode() {
    static Mode mode = ModeFromEnvironment();
    return mode;
}

// Workers wait for a new generation, run their part of the job and count
// down; the caller runs part 0 and spins until the count reaches zero.
class Pool {
  public:
    explicit Pool(int threads) : count(threads) {
        for (int i = 1; i < threads; ++i) workers.emplace_back([this, i] { Work(i); });
    }
    ~Pool() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
            generation.fetch_add(1);
        }
        wake.notify_all();
        for (std::thread& t : workers) t.join();
    }
    int Size() const { return count; }

    void Run(int parts, const std::function<void(int)>& part) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            job = &part;
            jobParts = parts;
            pending.store(parts - 1);
            generation.fetch_add(1);
        }
        wake.notify_all();
        part(0);
        while (pending.load(std::memory_order_acquire) != 0) std::this_thread::yield();
    }

  private:
    void Work(int index) {
        unsigned long long seen = 0;
        for (;;) {
            // A short spin catches the next job of a busy pass without a wake-up.
            for (int spin = 0; spin < 20000 && generation.load(std::memory_order_acquire) == seen; ++spin) {
            }
            std::unique_lock<std::mutex> lock(mutex);
            wake.wait(lock, [&] { return generation.load() != seen; });
            seen = generation.load();
            if (stopping) return;
            const std::function<void(int)>* todo = job;
            const int parts = jobParts;
            lock.unlock();
            if (index < parts) {
                (*todo)(index);
                pending.fetch_sub(1, std::memory_order_acq_rel);
            }
        }
    }

    int count;
    std::vector<std::thread> workers;
    std::mutex mutex;
    std::condition_variable wake;
    std::atomic<unsigned long long> generation{0};
    std::atomic<int> pending{0};
    const std::function<void(int)>* job = nullptr;
    int jobParts = 0;
    bool stopping = false;
};

struct ThreadSetting {
    int threads = ThreadsFromEnvironment();
    std::unique_ptr<Pool> pool;
    std::mutex runMutex;  // one parallel job at a time
};

ThreadSetting& Setting() {
    static ThreadSetting setting;
    return setting;
}

}  // namespace

void SetMode(Mode mode) {
    CurrentMode() = mode;
}

Mode GetMode() {
    return CurrentMode();
}

void SetThreads(int n) {
    ThreadSetting& s = Setting();
    std::lock_guard<std::mutex> lock(s.runMutex);
    s.threads = n < 1 ? DefaultThreads() : n;
    if (s.pool && s.pool->Size() != s.threads) s.pool.reset();
}

int Threads() {
    return Setting().threads;
}

bool HasAvx2() {
#if defined(__x86_64__) || defined(__i386__)
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
#else
    return false;
#endif
}

void ParallelFor(int n, int minPerPart, const std::function<void(int, int)>& body) {
    if (n <= 0) return;
    ThreadSetting& s = Setting();
    int parts = s.threads;
    if (minPerPart < 1) minPerPart = 1;
    if (parts > n / minPerPart) parts = n / minPerPart;
    if (parts <= 1) {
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
    s.pool->Run(parts, part);
}

}  // namespace kernels
