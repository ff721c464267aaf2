// Stop signals (SIGINT, SIGTERM, SIGHUP) taken by one thread with sigwait:
// the signal only raises a flag, which the run checks between its steps and
// pairs; the run then rolls its outputs back on the main thread and ends
// with 128 + the signal. A run that does not reach a check in time (a read
// from a pipe that never returns, a very long pair) is rolled back by the
// signal thread itself, which first takes the write lock, so that no write
// of a file the rollback restores is cut in two.
#ifndef GMC_CLI_STOPSIGNALS_H
#define GMC_CLI_STOPSIGNALS_H

#include <mutex>

namespace stop {

// Blocks the stop signals in the calling thread (and so in every thread it
// starts later) and starts the thread that takes them. Signals ignored at
// start (nohup) stay ignored. Call once, early in main, before any thread.
void Start();

// The stop signal taken, 0 while none. The first call that sees one
// acknowledges it: the signal thread then leaves the rollback to the run.
int Requested();

// Held around every write of a file that a rollback restores in place, and
// by the commit: the signal thread's own rollback never runs inside one.
std::mutex& WriteLock();

// The run has begun its commit: a signal taken from now on lets it end.
void Finishing();

// "SIGTERM" and so on.
const char* SignalName(int sig);

// The line a stopped run leaves on standard error.
void SayStopped(int sig);

}  // namespace stop

#endif
