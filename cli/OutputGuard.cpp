/*
 * Locks a run's outputs, records what stood under their names and, unless the run commits, puts
 * that back. The guard's methods fill one process-wide record, g_state, and RollbackEverything
 * works from it, whether it is reached through Rollback, the destructor, the exit hook or
 * RollbackNow. Lock has to come before BeginCreate, because the journal is written through the
 * lock's descriptor. Replaced files come back by renaming backups, protected ones by rewriting
 * their old bytes. Commit disarms the rollback and empties the journal before it drops the spare
 * backups and the locks.
 */
#include "OutputGuard.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Vids.h"

namespace output {

namespace {

// Every path the rollback touches is kept in fixed buffers: the signal
// handler may only call async-signal-safe functions (no allocation).
const std::size_t kPathMax = 4200;
const int kMaxProtected = 8;
// 67108864 bytes. A larger file is recorded as existing but not restorable.
const std::size_t kMaxKeptBytes = 64u << 20;
// Lock refuses a non-empty lock file that does not start with this whole line, so a user's own
// file under that name is left alone.
const char kJournalMagic[] = "gmc-lock 1\n";

// One file of the pair: its name, its backup name (name~) and the name under
// which an older backup is kept while the run may still roll back.
struct PairFile {
    char path[kPathMax];
    char backup[kPathMax];
    char kept[kPathMax];
    bool existed;  // the user's file was there before the run
    dev_t device;  // and was this file
    ino_t inode;
    bool keptMade;  // an older backup is linked at `kept`
};

// A file whose old contents are held in memory and written back in place, where a PairFile is put
// back by renames.
struct ProtectedFile {
    char path[kPathMax];
    bool existed;
    bool restorable;
    // Allocated by ProtectFile and freed by FreeProtected. The rollback itself leaves it, since
    // free is not async-signal-safe.
    char* bytes;
    std::size_t size;
};

// A call that finds its table full records nothing and lets the run go on, so these limits must
// cover the outputs one run can have.
const int kMaxTemporaries = 8;
const int kMaxReplaced = 8;
const int kMaxOtherLocks = 8;

// In the protected, temporary and replaced tables an entry is filled before its count goes up, so
// a rollback that trusts the counts meets whole entries. lockFd has a meaning only while `locked`
// is true.
struct GuardState {
    bool locked;
    int lockFd;
    char lockPath[kPathMax];
    bool pairRecorded;  // BeginCreate was called: a rollback has a pair to undo
    PairFile files[2];
    ProtectedFile protectedFiles[kMaxProtected];
    volatile sig_atomic_t protectedCount;
    char temporaries[kMaxTemporaries][kPathMax];  // unnamed until the run succeeds
    volatile sig_atomic_t temporaryCount;
    PairFile replaced[kMaxReplaced];  // files a commit renamed into place
    volatile sig_atomic_t replacedCount;
    char otherLocks[kMaxOtherLocks][kPathMax];  // of the outputs besides the pair
    int otherLockFds[kMaxOtherLocks];
    int otherLockCount;
    volatile sig_atomic_t armed;  // a rollback would change something
    bool blocked;
    sigset_t savedMask;
};

GuardState g_state;

// The check counts the terminator: with the suffix "~" the longest source is 4198 bytes, as 4198 +
// 1 + 1 = 4200. Copying the suffix also ends the string, even when it is empty.
bool CopyPath(char* dst, const std::string& src, const char* suffix = "") {
    if (src.size() + std::strlen(suffix) + 1 > kPathMax) return false;
    std::memcpy(dst, src.data(), src.size());
    std::strcpy(dst + src.size(), suffix);
    return true;
}

// A short write moves p and n on and the loop carries on from there. Any error but an interruption
// ends it quietly, as a rollback has no caller to report to.
void WriteAll(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

// Async-signal-safe from here to RollbackEverything.
void RollbackPairFile(PairFile& f) {
    struct stat st;
    // Example: before the run path is inode 41 and path~ is 17, which gets linked at kept.
    // Creation makes path 90 and path~ 41. The rollback finds 41 at path~, renames it to path,
    // then renames kept to path~, which gives 41 and 17 again.
    if (f.existed) {
        if (lstat(f.backup, &st) == 0 && st.st_dev == f.device && st.st_ino == f.inode) {
            // The user's file is the backup: it replaces this run's file, and
            // the older backup it displaced comes back under its name.
            rename(f.backup, f.path);
            // Must follow the rename above: done first, it would overwrite the user's file while
            // that is still under the backup name.
            if (f.keptMade) rename(f.kept, f.backup);
        } else if (f.keptMade) {
            // No backup was made: the user's file and the older backup are
            // where they were, unless a rollback stopped half way put the
            // user's file back already; the older backup then returns.
            if (lstat(f.backup, &st) != 0)
                rename(f.kept, f.backup);
            else
                unlink(f.kept);
        }
    } else {
        // Nothing stood here before the run. If the run created nothing either, unlink fails
        // without effect.
        unlink(f.path);
        if (f.keptMade) unlink(f.kept);
    }
    // For a file that existed, a repeated call then sees another inode at the backup name and no
    // kept link, and changes nothing.
    f.keptMade = false;
}

void RestoreProtected(const ProtectedFile& p) {
    if (!p.existed) {
        unlink(p.path);
        return;
    }
    // The file was there but no copy of it could be taken, so it stays as the run left it.
    if (!p.restorable) return;
    // Truncating in place keeps the inode, and with it the owner, mode and other hard links. A
    // symbolic link now under the name makes the open fail.
    const int fd = open(p.path, O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    WriteAll(fd, p.bytes, p.size);
    close(fd);
}

// Each name is removed while its descriptor still holds the lock. A run that had the old file open
// and locks it after the close finds that the name no longer leads to it, and tries again.
void ReleaseLock() {
    for (int k = 0; k < g_state.otherLockCount; ++k) {
        unlink(g_state.otherLocks[k]);
        close(g_state.otherLockFds[k]);
    }
    g_state.otherLockCount = 0;
    if (!g_state.locked) return;
    unlink(g_state.lockPath);
    close(g_state.lockFd);
    g_state.locked = false;
    g_state.lockFd = -1;
}

// `armed` covers the pair, the replaced files and the protected files. Temporaries and locks are
// dealt with on every call, since they can exist before anything is armed.
void RollbackEverything() {
    if (g_state.armed) {
        // Cleared before the work, so a later call, such as the exit hook after a rollback, skips
        // the restoring.
        g_state.armed = 0;
        if (g_state.pairRecorded) {
            RollbackPairFile(g_state.files[0]);
            RollbackPairFile(g_state.files[1]);
            g_state.pairRecorded = false;
        }
        // Newest first, so a path recorded twice steps back through its states: with a count of 2
        // the loop visits entry 1, then 0.
        for (int k = g_state.replacedCount; k-- > 0;) RollbackPairFile(g_state.replaced[k]);
        g_state.replacedCount = 0;
        for (int k = 0; k < g_state.protectedCount; ++k) RestoreProtected(g_state.protectedFiles[k]);
    }
    // A temporary already renamed into place has left this name, so its unlink does nothing. Its
    // final name is undone above.
    for (int k = 0; k < g_state.temporaryCount; ++k) unlink(g_state.temporaries[k]);
    g_state.temporaryCount = 0;
    // Last, so that no other run can take the output while its files are still being put back.
    ReleaseLock();
}

// Inside a step that must not be cut (the creation and the commit) the stop
// signals are held; the thread that takes them acts when the step ends.
void AtExit() {
    // exit() does not unwind the stack, so a guard in a local variable gets no destructor call.
    // After a commit or a rollback the record is empty and this changes nothing.
    RollbackEverything();
}

const int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

void BlockSignals() {
    // Holds do not nest. A second call must not save the mask again, or savedMask would contain
    // the held signals and they would never be released.
    if (g_state.blocked) return;
    sigset_t set;
    sigemptyset(&set);
    for (int s : kSignals) sigaddset(&set, s);
    pthread_sigmask(SIG_BLOCK, &set, &g_state.savedMask);
    g_state.blocked = true;
}

void UnblockSignals() {
    if (!g_state.blocked) return;
    // Cleared first, because a pending signal can be delivered before pthread_sigmask returns.
    g_state.blocked = false;
    pthread_sigmask(SIG_SETMASK, &g_state.savedMask, nullptr);
}

// Call only after RollbackEverything or a commit: RestoreProtected reads these bytes. Entries
// without a copy hold null, which free accepts.
void FreeProtected() {
    for (int k = 0; k < g_state.protectedCount; ++k) std::free(g_state.protectedFiles[k].bytes);
    g_state.protectedCount = 0;
}

// The journal in the lock file: what existed of the pair before the run, so
// that a later run can undo a run that was killed.
void WriteJournal() {
    if (!g_state.locked) return;
    std::string text = kJournalMagic;
    for (const PairFile& f : g_state.files) {
        // The longest line takes 47 bytes: two numbers of up to 20 digits, two flags, three
        // spaces, the newline and the terminator.
        char line[128];
        std::snprintf(line, sizeof line, "%d %llu %llu %d\n", f.existed ? 1 : 0,
                      static_cast<unsigned long long>(f.device), static_cast<unsigned long long>(f.inode),
                      f.keptMade ? 1 : 0);
        text += line;
    }
    // Emptied first, so no tail of an older text remains. A failure here does not hinder a
    // rollback in this process, which works from g_state and not from the journal.
    if (ftruncate(g_state.lockFd, 0) != 0) return;
    if (pwrite(g_state.lockFd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) return;
    // Puts the record on disk before BeginCreate returns and the pair is touched.
    fsync(g_state.lockFd);
}

// An empty lock file tells a later Lock that there is nothing to undo.
void ClearJournal() {
    if (g_state.locked && ftruncate(g_state.lockFd, 0) == 0) fsync(g_state.lockFd);
}

// Fills the flags and file numbers only. The journal holds no paths, so the caller sets the names.
bool ReadJournal(const std::string& text, PairFile files[2]) {
    const std::size_t magic = std::strlen(kJournalMagic);
    if (text.compare(0, magic, kJournalMagic) != 0) return false;
    const char* p = text.c_str() + magic;
    for (int k = 0; k < 2; ++k) {
        int existed = 0, kept = 0, used = 0;
        unsigned long long device = 0, inode = 0;
        // %n stores the characters read so far and is not counted in the result, hence 4 and not
        // 5. For the line "1 2049 41 1" and its newline `used` is 12, which moves p to the second
        // file's line.
        if (std::sscanf(p, "%d %llu %llu %d\n%n", &existed, &device, &inode, &kept, &used) != 4) return false;
        files[k].existed = existed != 0;
        files[k].device = static_cast<dev_t>(device);
        files[k].inode = static_cast<ino_t>(inode);
        files[k].keptMade = kept != 0;
        p += used;
    }
    return true;
}

// "clip.pic" gives "clip.pic~" and "clip.pic~.gmc-keep". All are in one folder, which the renames
// and hard links need.
bool SetPairNames(PairFile& f, const std::string& path) {
    return CopyPath(f.path, path) && CopyPath(f.backup, path, "~") && CopyPath(f.kept, path, "~.gmc-keep");
}

// "a/b/c.pic" gives "a/b", "/c.pic" gives "/" and "c.pic" gives ".".
std::string FolderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string LastComponent(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool EmptyComponent(const std::string& c) {
    return c.empty() || c == "." || c == "..";
}

}  // namespace

std::string CheckOutputName(const std::string& name) {
    // The library takes the extension off as strpext does: "dir/.pic" names
    // the pair "dir/.des" and "dir/.pic" as well.
    std::string stripped = name;
    // The call shortens the characters in place and the string does not notice, so the resize cuts
    // it at the new terminator.
    strpext(&stripped[0]);
    stripped.resize(std::strlen(stripped.c_str()));
    if (EmptyComponent(LastComponent(name)) || EmptyComponent(LastComponent(stripped)))
        return "output name '" + name + "' has no file name in its last component";
    return "";
}

std::string CheckFreeSpace(const std::string& path, long long bytes, const std::string& outputName) {
    // The descriptor takes about a kilobyte beside the picture file.
    const long long kDescriptorBytes = 4096;
    // Checked before the addition below, which could otherwise overflow. A negative size means the
    // caller could not express it.
    if (bytes < 0 || bytes > INT64_MAX - kDescriptorBytes)
        return "output sequence '" + outputName + "' would be too large to address";
    bytes += kDescriptorBytes;
    struct rlimit limit;
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        static_cast<unsigned long long>(bytes) > static_cast<unsigned long long>(limit.rlim_cur))
        return "output sequence '" + outputName + "' needs " + std::to_string(bytes) +
               " bytes, more than the file size limit of " +
               std::to_string(static_cast<unsigned long long>(limit.rlim_cur)) + " bytes";
    struct statvfs fs;
    // Unknown space is no reason to refuse the run.
    if (statvfs(FolderOf(path).c_str(), &fs) != 0) return "";
    // f_bavail counts blocks of f_frsize bytes that an unprivileged user may take. f_bsize stands
    // in when the former is zero.
    const unsigned long long unit = fs.f_frsize != 0 ? fs.f_frsize : fs.f_bsize;
    const unsigned long long blocks = fs.f_bavail;
    // Saturates instead of wrapping. 1000 blocks of 4096 give 4096000 bytes, enough for a picture
    // file of 4000000 plus 4096. From 2^52 blocks of that size on, the largest value is used.
    const unsigned long long available = unit != 0 && blocks > ~0ULL / unit ? ~0ULL : blocks * unit;
    if (static_cast<unsigned long long>(bytes) > available)
        return "not enough free space for output sequence '" + outputName + "': it needs " +
               std::to_string(bytes) + " bytes, " + std::to_string(available) + " are free";
    return "";
}

// Looks without creating anything. lstat reports a link itself, in line with OpenLogFile, which
// does not follow one.
std::string CheckLogCreatable(const char* path) {
    struct stat st;
    if (lstat(path, &st) == 0) {
        if (S_ISLNK(st.st_mode)) return "is a symbolic link";
        if (!S_ISREG(st.st_mode)) return "exists and is not a regular file";
        if (access(path, W_OK) != 0) return std::strerror(errno);
        return "";
    }
    const std::string name = path;
    const std::size_t slash = name.find_last_of('/');
    // The slash is kept, so "/mae.txt" gives "/" and not an empty folder name.
    const std::string folder = slash == std::string::npos ? "." : name.substr(0, slash + 1);
    if (access(folder.c_str(), W_OK) != 0) {
        const std::string why = std::strerror(errno);
        if (slash == std::string::npos) return "the working directory is not writable: " + why;
        return "the folder " + folder + " is not writable: " + why;
    }
    return "";
}

std::FILE* OpenLogFile(const char* path) {
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    std::FILE* file = fdopen(fd, "w");
    if (file == nullptr) {
        // close may change errno, which the caller reads to learn why the stream could not be
        // made.
        const int err = errno;
        close(fd);
        errno = err;
    }
    return file;
}

OutputGuard::OutputGuard() = default;

OutputGuard::~OutputGuard() {
    // The record is shared by the process, so this undoes everything recorded there. After an
    // explicit Rollback nothing is left to do.
    if (!committed_) Rollback();
}

bool OutputGuard::Lock(const std::string& base, const std::string& outputName, std::string* message) {
    if (!CopyPath(g_state.lockPath, base, ".gmc-lock")) return true;  // the library refuses the name
    for (int attempt = 0; attempt < 100; ++attempt) {
        // Opened without O_TRUNC, because the file may hold the journal of a killed run.
        const int fd = open(g_state.lockPath, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) {
            if (errno == ENOENT || errno == EACCES || errno == EROFS || errno == ENOTDIR || errno == EPERM)
                return true;
            *message = "cannot lock output sequence '" + outputName + "': " + g_state.lockPath + ": " +
                       std::strerror(errno);
            return false;
        }
        struct stat held;
        if (fstat(fd, &held) != 0 || !S_ISREG(held.st_mode)) {
            close(fd);
            *message = "cannot lock output sequence '" + outputName + "': " + g_state.lockPath +
                       " is not a regular file";
            return false;
        }
        // The system drops this lock when its holder dies. A file that can be locked but has
        // contents therefore belongs to a run that did not end normally.
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int err = errno;
            close(fd);
            if (err == EWOULDBLOCK)
                *message = "output sequence '" + outputName + "' is in use by another run";
            else
                *message = "cannot lock output sequence '" + outputName + "': " + std::strerror(err);
            return false;
        }
        // The run that held the lock may have removed the file before we
        // locked it: only the file still under the name counts.
        struct stat named;
        // Example: we opened inode 41, its holder removed it and another run created inode 58
        // under the name. Our lock on 41 would then exclude nobody, so the file is opened afresh.
        if (stat(g_state.lockPath, &named) != 0 || named.st_ino != held.st_ino ||
            named.st_dev != held.st_dev) {
            close(fd);
            continue;
        }
        std::string text;
        char chunk[512];
        for (ssize_t n; (n = pread(fd, chunk, sizeof chunk, static_cast<off_t>(text.size()))) > 0;) {
            text.append(chunk, static_cast<std::size_t>(n));
            // A journal takes at most 103 bytes: 11 for the first line and 46 for each file.
            // Anything this long is foreign and need not be read to its end.
            if (text.size() > 4096) break;
        }
        PairFile files[2];
        if (!text.empty() && !ReadJournal(text, files)) {
            close(fd);
            *message = "cannot lock output sequence '" + outputName + "': " + g_state.lockPath +
                       " exists and is not a lock file of gmc";
            return false;
        }
        // Set before the recovery, since ClearJournal does nothing while `locked` is false.
        g_state.locked = true;
        g_state.lockFd = fd;
        locked_ = true;
        if (!text.empty()) {
            // A run on this output was killed: undo it before anything else.
            BlockSignals();
            // The same order as in the journal, where BeginCreate puts the descriptor first and
            // the picture file second.
            if (SetPairNames(files[0], base + ".des") && SetPairNames(files[1], base + ".pic")) {
                RollbackPairFile(files[0]);
                RollbackPairFile(files[1]);
                std::fprintf(stderr,
                             "gmc: output sequence '%s': a run that was stopped left it unfinished; the "
                             "previous pair is back\n",
                             outputName.c_str());
            }
            // Only after both files are back: a run killed before this point leaves the journal,
            // and the next one repeats the recovery.
            ClearJournal();
            UnblockSignals();
        }
        return true;
    }
    *message = "cannot lock output sequence '" + outputName + "': its lock file keeps changing";
    return false;
}

bool OutputGuard::LockFile(const std::string& path, const std::string& outputName, std::string* message) {
    if (g_state.otherLockCount >= kMaxOtherLocks) return true;
    // "out/report/" is locked as "out/report.gmc-lock", beside the folder and not inside it, so
    // both spellings share one lock.
    std::string lockPath = path;
    while (lockPath.size() > 1 && lockPath.back() == '/') lockPath.pop_back();
    // The slot is filled in place but counts only once otherLockCount goes up, so ReleaseLock
    // ignores it after a failed attempt.
    char* slot = g_state.otherLocks[g_state.otherLockCount];
    if (!CopyPath(slot, lockPath, ".gmc-lock")) return true;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int fd = open(slot, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
        // A folder without room for the lock: creating the output fails there too.
        if (fd < 0) return true;
        struct stat held, named;
        if (fstat(fd, &held) != 0 || !S_ISREG(held.st_mode)) {
            close(fd);
            *message = "cannot lock output '" + outputName + "': " + slot + " is not a regular file";
            return false;
        }
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int err = errno;
            close(fd);
            *message = err == EWOULDBLOCK ? "output '" + outputName + "' is in use by another run"
                                          : "cannot lock output '" + outputName + "': " + std::strerror(err);
            return false;
        }
        // The same test as in Lock for a file that was removed or replaced between the open and
        // the lock.
        if (stat(slot, &named) != 0 || named.st_ino != held.st_ino || named.st_dev != held.st_dev) {
            close(fd);
            continue;
        }
        g_state.otherLockFds[g_state.otherLockCount++] = fd;
        locked_ = true;
        return true;
    }
    *message = "cannot lock output '" + outputName + "': its lock file keeps changing";
    return false;
}

void OutputGuard::ProtectFile(const std::string& path) {
    if (g_state.protectedCount >= kMaxProtected) return;
    ProtectedFile& p = g_state.protectedFiles[g_state.protectedCount];
    if (!CopyPath(p.path, path)) return;
    p.existed = false;
    p.restorable = false;
    p.bytes = nullptr;
    p.size = 0;
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
        p.existed = true;
        // Other kinds are not opened, as opening a pipe could block. They stay recorded as
        // existing without a copy.
        const int fd = S_ISREG(st.st_mode) ? open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC) : -1;
        if (fd >= 0 && static_cast<unsigned long long>(st.st_size) <= kMaxKeptBytes) {
            // The extra byte keeps an empty file from asking for zero bytes, for which malloc may
            // return null.
            p.bytes = static_cast<char*>(std::malloc(static_cast<std::size_t>(st.st_size) + 1));
            std::size_t got = 0;
            if (p.bytes != nullptr) {
                for (ssize_t n;
                     got < static_cast<std::size_t>(st.st_size) &&
                     (n = read(fd, p.bytes + got, static_cast<std::size_t>(st.st_size) - got)) > 0;)
                    got += static_cast<std::size_t>(n);
                // The bytes actually read, which are fewer than st_size if the file shrank
                // meanwhile.
                p.size = got;
                p.restorable = true;
            }
        }
        if (fd >= 0) close(fd);
    }
    ++g_state.protectedCount;
    g_state.armed = 1;
}

void OutputGuard::RemoveOnRollback(const std::string& path) {
    // An empty path stands for an output without a temporary. `armed` is not needed here, since
    // temporaries are removed regardless of it.
    if (path.empty() || g_state.temporaryCount >= kMaxTemporaries) return;
    if (!CopyPath(g_state.temporaries[g_state.temporaryCount], path)) return;
    ++g_state.temporaryCount;
}

void OutputGuard::BeginCreate(const std::string& des, const std::string& pic) {
    BlockSignals();
    const std::string* names[2] = {&des, &pic};
    for (int k = 0; k < 2; ++k) {
        PairFile& f = g_state.files[k];
        f.existed = false;
        f.keptMade = false;
        f.device = 0;
        f.inode = 0;
        if (!SetPairNames(f, *names[k])) continue;
        struct stat st;
        if (lstat(f.path, &st) == 0) {
            f.existed = true;
            f.device = st.st_dev;
            f.inode = st.st_ino;
            // The backup about to be replaced stays reachable until the run
            // has finished (a hard link; without one it is lost as before).
            if (lstat(f.backup, &st) == 0 && S_ISREG(st.st_mode)) {
                // link fails when the name exists, so a leftover has to go first.
                unlink(f.kept);
                f.keptMade = link(f.backup, f.kept) == 0;
            }
        }
    }
    g_state.pairRecorded = true;
    g_state.armed = 1;
    // After the links, so the journal says which older backups were kept, and before the caller
    // creates the pair.
    WriteJournal();
}

// Works as BeginCreate does for one file, but holds no signals and writes no journal: only a
// rollback in this process can undo it.
void OutputGuard::BeginReplace(const std::string& path) {
    if (path.empty() || g_state.replacedCount >= kMaxReplaced) return;
    PairFile& f = g_state.replaced[g_state.replacedCount];
    f.existed = false;
    f.keptMade = false;
    f.device = 0;
    f.inode = 0;
    if (!SetPairNames(f, path)) return;
    struct stat st;
    if (lstat(f.path, &st) == 0) {
        // Only a regular file is replaced; anything else is written in place.
        if (!S_ISREG(st.st_mode)) return;
        f.existed = true;
        f.device = st.st_dev;
        f.inode = st.st_ino;
        if (lstat(f.backup, &st) == 0 && S_ISREG(st.st_mode)) {
            unlink(f.kept);
            f.keptMade = link(f.backup, f.kept) == 0;
        }
    }
    // The early returns above leave the count as it was, so a rollback does not touch those paths.
    ++g_state.replacedCount;
    g_state.armed = 1;
}

void OutputGuard::EndCreate() {
    // A stop signal that arrived since BeginCreate takes effect here. Without a hold the call does
    // nothing.
    UnblockSignals();
}

void OutputGuard::Commit() {
    BlockSignals();
    committed_ = true;
    // From here a rollback leaves the new files in place.
    g_state.armed = 0;
    // Removing the journal is the commit: from then on the new pair stays.
    ClearJournal();
    if (g_state.pairRecorded) {
        // Only the extra link goes, and only after the journal is empty. In the other order a
        // killed run would be undone without its older backup.
        for (PairFile& f : g_state.files)
            if (f.keptMade) unlink(f.kept);
        g_state.pairRecorded = false;
    }
    for (int k = 0; k < g_state.replacedCount; ++k)
        if (g_state.replaced[k].keptMade) unlink(g_state.replaced[k].kept);
    g_state.replacedCount = 0;
    // Forgotten and not unlinked, as the finished files have been renamed by now.
    g_state.temporaryCount = 0;
    ReleaseLock();
    FreeProtected();
    UnblockSignals();
}

void OutputGuard::Rollback() {
    BlockSignals();
    // Must come before FreeProtected, as it writes the kept bytes back.
    RollbackEverything();
    FreeProtected();
    UnblockSignals();
}

void InstallExitRollback() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    // Call before Lock: run later, this would overwrite the descriptor of a lock already held.
    g_state.lockFd = -1;
    std::atexit(AtExit);
}

void RollbackNow() {
    // Leaves the kept bytes allocated and does not hold the stop signals, unlike
    // OutputGuard::Rollback.
    RollbackEverything();
}

}  // namespace output
