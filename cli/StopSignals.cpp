#include "StopSignals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <thread>

#include "OutputGuard.h"

namespace stop {

namespace {

const int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
// How long the run may take to reach a check before the signal thread rolls
// back on its own.
const auto kGrace = std::chrono::seconds(3);

std::atomic<int> g_signal{0};
std::atomic<bool> g_acknowledged{false};
std::atomic<bool> g_finishing{false};
std::mutex g_ackLock;
std::condition_variable g_ackChanged;

std::mutex& TheWriteLock() {
    static std::mutex lock;
    return lock;
}

void Take(sigset_t set) {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    g_signal.store(sig);
    {
        std::unique_lock<std::mutex> hold(g_ackLock);
        if (g_ackChanged.wait_for(hold, kGrace, [] { return g_acknowledged.load() || g_finishing.load(); }))
            return;
    }
    // The run is stuck where it cannot see the flag: roll back from here,
    // between two writes, and end the process as the run would have.
    std::lock_guard<std::mutex> writes(TheWriteLock());
    if (g_finishing.load() || g_acknowledged.load()) return;
    output::RollbackNow();
    SayStopped(sig);
    _exit(128 + sig);
}

}  // namespace

void Start() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : kSignals) {
        struct sigaction previous;
        if (sigaction(s, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
        sigaddset(&set, s);
    }
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread(Take, set).detach();
}

int Requested() {
    const int sig = g_signal.load();
    if (sig != 0 && !g_acknowledged.exchange(true)) {
        std::lock_guard<std::mutex> hold(g_ackLock);
        g_ackChanged.notify_all();
    }
    return sig;
}

std::mutex& WriteLock() {
    return TheWriteLock();
}

void Finishing() {
    g_finishing.store(true);
    std::lock_guard<std::mutex> hold(g_ackLock);
    g_ackChanged.notify_all();
}

const char* SignalName(int sig) {
    switch (sig) {
        case SIGINT:
            return "SIGINT";
        case SIGTERM:
            return "SIGTERM";
        case SIGHUP:
            return "SIGHUP";
        default:
            return "a signal";
    }
}

void SayStopped(int sig) {
    std::fflush(stdout);
    std::fprintf(stderr, "gmc: stopped by %s; outputs rolled back\n", SignalName(sig));
}

}  // namespace stop
