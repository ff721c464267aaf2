// The safety of what a run writes: the output pair (descriptor and picture
// file) and other output files (the MAE log) either end as the run finished
// them or as they were before it. A failed or stopped run removes what it
// created and puts back what it replaced; one run at a
// time writes an output; the checks that can be made before anything is
// created are here too.
//
// Typical use by the driver, all before and around the creation:
//   why = output::CheckOutputName(name);              // refuse when not empty
//   output::OutputGuard guard;
//   if (!guard.Lock(base, name, &why)) ...            // one writer per output
//   why = output::CheckFreeSpace(des, bytes, name);   // refuse when not empty
//   guard.BeginCreate(des, pic);  ... create ...  guard.EndCreate();
//   guard.ProtectFile("mae_Bin.txt");                 // before truncating it
//   std::FILE* log = output::OpenLogFile("mae_Bin.txt");
//   ... run ...  guard.Commit();                      // or return: rolled back
#ifndef GMC_CLI_OUTPUTGUARD_H
#define GMC_CLI_OUTPUTGUARD_H

#include <sys/types.h>

#include <cstdio>
#include <string>

namespace output {

// A refusal text for an output name whose last component is empty, "." or
// "..", before or after its extension is taken off (the pair would be hidden
// files ".des" and ".pic" in that folder); "" for a usable name.
std::string CheckOutputName(const std::string& name);

// A refusal text when the file system of `path`'s folder has too little free
// space for this user for a pair whose picture file holds `bytes` bytes (-1:
// too large to address), or the process may not write a file that large
// (file size limit); "" when the pair fits or the space cannot be learnt.
std::string CheckFreeSpace(const std::string& path, long long bytes, const std::string& outputName);

// Why `path` cannot be the log the run creates or truncates ("" when it
// can): not a regular file, a symbolic link, not writable, or its folder is
// not writable.
std::string CheckLogCreatable(const char* path);

// Creates or truncates the log `path` for writing without following a
// symbolic link there (its target is never truncated): null with errno set
// when it cannot. The caller flushes after every value, so that a run that
// is killed leaves the values it computed.
std::FILE* OpenLogFile(const char* path);

// The output pair of one run and the other files it writes. Not copyable;
// one guard is armed at a time (the signal handler serves the last armed).
class OutputGuard {
  public:
    OutputGuard();
    OutputGuard(const OutputGuard&) = delete;
    OutputGuard& operator=(const OutputGuard&) = delete;
    // Rolls back unless Commit was called.
    ~OutputGuard();

    // Takes the lock of the output whose expanded base path is `base` (the
    // lock file base + ".gmc-lock", removed when the run ends). A second run
    // on the same output is refused with a message naming `outputName`. A
    // lock file left by a run that was killed holds that run's journal: its
    // output is rolled back first (a note on standard error says so), so the
    // only good copy never becomes a backup of a backup. When the folder
    // does not allow the lock file the run goes on unlocked: creating the
    // output there fails too, with the caller's message. False with the
    // refusal text in *message.
    bool Lock(const std::string& base, const std::string& outputName, std::string* message);

    // Takes the lock of another output file or folder `path` (the lock file
    // path + ".gmc-lock", removed when the run ends): a second run naming it
    // is refused with a message naming `outputName`. Unlocked as Lock when
    // the folder does not allow the lock file.
    bool LockFile(const std::string& path, const std::string& outputName, std::string* message);

    // Keeps what `path` holds now (or that it does not exist) so that a
    // rollback gives it back; call before the run creates or truncates it.
    // Files beyond 64 MiB are not kept (a rollback then leaves them).
    void ProtectFile(const std::string& path);
    // A temporary file the run writes and renames into place when it has
    // succeeded: a rollback (a failure or a stop signal) removes it.
    void RemoveOnRollback(const std::string& path);

    // Call right before creating the pair `des`, `pic` (with backups to
    // des~ and pic~ of files that exist): records what exists in the lock
    // file's journal and holds SIGINT, SIGTERM and SIGHUP until EndCreate,
    // so that an interruption finds either no new pair or a whole one.
    void BeginCreate(const std::string& des, const std::string& pic);
    // Call right after the creating call, whatever it gave.
    void EndCreate();

    // Call right before a commit renames a new file to `path` (an existing
    // regular file kept as path~): a rollback after it gives `path` back its
    // previous file, or removes it when there was none, and path~ its older
    // backup.
    void BeginReplace(const std::string& path);

    // The run succeeded: the new output stays, the backups of the previous
    // pair stay as des~ and pic~, the lock file goes.
    void Commit();
    // The run failed: the new pair is removed, the previous one put back
    // from its backups (with the older backups it replaced), the protected
    // files restored, the lock file removed. Safe to call more than once.
    void Rollback();

  private:
    bool locked_ = false;
    bool committed_ = false;
};

// Installs an exit hook that rolls back a guard still armed when the
// library ends the process. Call once, early.
void InstallExitRollback();

// Rolls back the armed guard at once, from any thread (the stop signal
// thread, when the run cannot reach a check).
void RollbackNow();

}  // namespace output

#endif
