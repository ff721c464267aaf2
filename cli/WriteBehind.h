// The per-pair outputs of a run (compensated frame, console lines, log and
// result lines) written in pair order on a thread of their own, while the
// main thread estimates the next pair. Whatever the writes do, they happen
// in the order and with the results of a run on one thread: a pair is
// written only after every pair before it was written, and a failed write
// stops the thread, so that no later pair writes or prints anything.
#ifndef GMC_CLI_WRITEBEHIND_H
#define GMC_CLI_WRITEBEHIND_H

#include <signal.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "PairResult.h"
#include "SequenceEngine.h"
#include "YUVImage.h"

class WriteBehind {
  public:
    // What one pair leaves to be written.
    struct Pair {
        explicit Pair(const lumen::YUVImage& like) : frame(like) {}
        std::string console;    // the pair's console text up to its writes
        lumen::YUVImage frame;  // its compensated frame
        PairResult result;
        // The pair's output stage when the engine left it for later: done
        // into `frame` and `result` on the thread, before the writes.
        SequenceEngine::OutputStage later;
    };
    // Writes one pair; false when a write failed (the callee keeps why).
    using Writer = std::function<bool(Pair&)>;

    // At most `depth` pairs (at least 1) wait or are being written; their
    // frames have the geometry of `like`. `write` runs on the thread, which
    // takes no stop signals.
    WriteBehind(const lumen::YUVImage& like, int depth, Writer write);
    WriteBehind(const WriteBehind&) = delete;
    WriteBehind& operator=(const WriteBehind&) = delete;
    // Writes what is queued (unless a write failed) and ends the thread.
    ~WriteBehind();

    // A pair to fill, waiting while `depth` pairs are in flight; null once
    // a write failed (a write that threw throws here and in Drain). Give it
    // back with Submit.
    Pair* Take();
    void Submit(Pair* pair);
    // Waits until every submitted pair is written; false when one failed.
    // Nothing is written after it returns until the next Submit, so the
    // caller may use the outputs (and print) in between.
    bool Drain();
    // Waits until at most `pairs` submitted pairs wait or are being written
    // (or a write failed), so that every pair submitted before them is done.
    void WaitUntilInFlight(int pairs);

  private:
    void Run();

    Writer write;
    std::deque<std::unique_ptr<Pair>> spare, queued;
    std::mutex lock;
    std::condition_variable changed;
    bool busy = false;  // the thread writes a pair it took off the queue
    bool failed = false;
    std::exception_ptr exception;  // thrown by a write, for Take and Drain to throw
    bool stopping = false;
    std::thread worker;
};

// A stop signal's rollback gives the files it protects (the MAE log) their
// bytes from before the run; a write of such a file on another thread must
// not land after that. While a fence lives, a stop signal first waits for a
// write between Enter and Leave to end (two seconds at most) and holds off
// new ones, then goes to the handler that was installed before (the
// rollback). One fence at a time.
class StopSignalFence {
  public:
    StopSignalFence();
    StopSignalFence(const StopSignalFence&) = delete;
    StopSignalFence& operator=(const StopSignalFence&) = delete;
    ~StopSignalFence();
    // Around a short write of a protected file, on a thread that blocks the
    // stop signals; Enter waits while a stop signal is being handled.
    static void Enter();
    static void Leave();

  private:
    static void OnSignal(int sig, siginfo_t* info, void* context);
    bool installed[3] = {false, false, false};
};

#endif
