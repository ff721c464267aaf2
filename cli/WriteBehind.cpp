#include "WriteBehind.h"

#include <time.h>

#include <atomic>
#include <utility>

#include "Kernels.h"

WriteBehind::WriteBehind(const lumen::YUVImage& like, int depth, Writer writer) : write(std::move(writer)) {
    for (int k = 0; k < (depth < 1 ? 1 : depth); ++k) spare.emplace_back(new Pair(like));
    // No stop signals here: the rollback of a stopped run runs on the main
    // thread.
    worker = kernels::StartThreadWithoutStopSignals([this] { Run(); });
}

WriteBehind::~WriteBehind() {
    {
        std::lock_guard<std::mutex> hold(lock);
        stopping = true;
    }
    changed.notify_all();
    worker.join();
}

void WriteBehind::Run() {
    // The pool stays with the estimation on the main thread.
    kernels::KeepKernelsOnThisThread();
    for (;;) {
        std::unique_ptr<Pair> pair;
        {
            std::unique_lock<std::mutex> hold(lock);
            changed.wait(hold, [&] { return stopping || !queued.empty(); });
            if (queued.empty()) return;
            pair = std::move(queued.front());
            queued.pop_front();
            busy = true;
        }
        bool written = false;
        std::exception_ptr thrown;
        try {
            written = write(*pair);
        } catch (...) {
            thrown = std::current_exception();
        }
        {
            std::lock_guard<std::mutex> hold(lock);
            busy = false;
            spare.push_back(std::move(pair));
            if (!written) {
                // The pairs after a failed one are never written.
                failed = true;
                exception = thrown;
                while (!queued.empty()) {
                    spare.push_back(std::move(queued.front()));
                    queued.pop_front();
                }
            }
        }
        changed.notify_all();
    }
}

WriteBehind::Pair* WriteBehind::Take() {
    std::unique_lock<std::mutex> hold(lock);
    changed.wait(hold, [&] { return failed || !spare.empty(); });
    if (exception) std::rethrow_exception(exception);
    if (failed) return nullptr;
    Pair* pair = spare.front().release();
    spare.pop_front();
    return pair;
}

void WriteBehind::Submit(Pair* pair) {
    {
        std::lock_guard<std::mutex> hold(lock);
        if (failed)
            spare.emplace_back(pair);
        else
            queued.emplace_back(pair);
    }
    changed.notify_all();
}

bool WriteBehind::Drain() {
    std::unique_lock<std::mutex> hold(lock);
    changed.wait(hold, [&] { return failed || (queued.empty() && !busy); });
    if (exception) std::rethrow_exception(exception);
    return !failed;
}

void WriteBehind::WaitUntilInFlight(int pairs) {
    std::unique_lock<std::mutex> hold(lock);
    changed.wait(hold, [&] { return failed || static_cast<int>(queued.size()) + (busy ? 1 : 0) <= pairs; });
}

namespace {

const int kStopSignals[3] = {SIGINT, SIGTERM, SIGHUP};
const int kLongestWriteSeconds = 2;
struct sigaction g_previous[3];
// Lock-free, so the handler may use them.
std::atomic<int> g_stopping{0};
std::atomic<int> g_writing{0};

inline void Pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

}  // namespace

StopSignalFence::StopSignalFence() {
    for (int k = 0; k < 3; ++k) {
        struct sigaction current;
        if (sigaction(kStopSignals[k], nullptr, &current) != 0) continue;
        // Only a handler can roll back: an ignored or default signal has
        // nothing to wait for.
        const bool handled = (current.sa_flags & SA_SIGINFO) != 0 ||
                             (current.sa_handler != SIG_IGN && current.sa_handler != SIG_DFL);
        if (!handled) continue;
        g_previous[k] = current;
        struct sigaction fence = current;
        fence.sa_sigaction = OnSignal;
        fence.sa_flags = (current.sa_flags | SA_SIGINFO) & ~SA_RESETHAND;
        installed[k] = sigaction(kStopSignals[k], &fence, nullptr) == 0;
    }
}

StopSignalFence::~StopSignalFence() {
    for (int k = 0; k < 3; ++k)
        if (installed[k]) sigaction(kStopSignals[k], &g_previous[k], nullptr);
}

void StopSignalFence::OnSignal(int sig, siginfo_t* info, void* context) {
    int k = 0;
    while (k < 2 && kStopSignals[k] != sig) ++k;
    // Sequentially consistent: either the writer sees the stop before it
    // writes, or this sees the write and waits for its end.
    g_stopping.fetch_add(1);
    // A write ends in far less than the bound; the bound keeps a writer
    // that waits on something this thread holds (a lock of the allocator)
    // from holding the stop up for ever.
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (unsigned spin = 1; g_writing.load() != 0; ++spin) {
        Pause();
        if (spin % 4096 != 0) continue;
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec - start.tv_sec >= kLongestWriteSeconds) break;
    }
    const struct sigaction& previous = g_previous[k];
    if ((previous.sa_flags & SA_SIGINFO) != 0)
        previous.sa_sigaction(sig, info, context);
    else
        previous.sa_handler(sig);
    // The handler may only have noted the signal (inside a step that must
    // not be cut): writing goes on.
    g_stopping.fetch_sub(1);
}

void StopSignalFence::Enter() {
    for (;;) {
        g_writing.fetch_add(1);
        if (g_stopping.load() == 0) return;
        g_writing.fetch_sub(1);
        while (g_stopping.load() != 0) std::this_thread::yield();
    }
}

void StopSignalFence::Leave() {
    g_writing.fetch_sub(1);
}
