/*
 * Writes an output under a temporary name and moves it into place once it is complete, or writes
 * straight into an existing device or pipe. The expected order is CheckName, Create, writing
 * through the descriptor, then Commit; Discard undoes an unfinished output and also runs from the
 * destructor and before each new Create. The descriptor, the active flag and the in-place flag
 * record how far an output has come. FdSink is a separate buffer over a descriptor it does not
 * close, so its owner must call Flush before the descriptor is closed.
 */
#include "OutputFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace video {

namespace {

constexpr std::size_t kSinkBuffer = std::size_t{1} << 20;

std::string Text(int err) {
    return std::strerror(err);
}

// "/a" gives folder "/" and base "a"; "a" gives folder "."; "out/" gives an empty base, which
// CheckName refuses.
void SplitName(const std::string& name, std::string* dir, std::string* base) {
    const std::size_t slash = name.find_last_of('/');
    if (slash == std::string::npos) {
        *dir = ".";
        *base = name;
    } else {
        *dir = slash == 0 ? "/" : name.substr(0, slash);
        *base = name.substr(slash + 1);
    }
}

}  // namespace

OutputFile::~OutputFile() {
    Discard();
}

std::string OutputFile::CheckName(const std::string& name) {
    std::string dir, base;
    SplitName(name, &dir, &base);
    if (base.empty() || base == "." || base == "..")
        return "output '" + name + "': not a file name (its last component is empty, '.' or '..')";
    struct stat st;
    if (stat(dir.c_str(), &st) != 0)
        return "output '" + name + "': its folder '" + dir + "' cannot be used: " + Text(errno);
    if (!S_ISDIR(st.st_mode)) return "output '" + name + "': '" + dir + "' is not a folder";
    if (stat(name.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return "output '" + name + "': is a folder";
        // A device or pipe is written in place and needs no room in the folder.
        if (!S_ISREG(st.st_mode))
            return access(name.c_str(), W_OK) == 0 ? "" : "output '" + name + "': " + Text(errno);
    }
    // Adding a directory entry needs both write and search permission. The mode of an existing
    // regular file is not tested, since Commit renames that file instead of writing into it.
    if (access(dir.c_str(), W_OK | X_OK) != 0)
        return "output '" + name + "': cannot create files in folder '" + dir + "': " + Text(errno);
    return "";
}

bool OutputFile::Create(const std::string& outputName, std::string* error) {
    // A second Create on the same object first drops an output that was not committed.
    Discard();
    name = outputName;
    struct stat st;
    if (stat(name.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        fd = open(name.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) {
            *error = "output '" + name + "': cannot open: " + Text(errno);
            return false;
        }
        inPlace = true;
        active = true;
        return true;
    }
    const std::size_t slash = name.find_last_of('/');
    // The folder keeps its slash, so the temporary file lands beside the output. Commit relies on
    // this, because rename works only within one file system.
    const std::string folder = slash == std::string::npos ? "" : name.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    // Leaves room for the prefix and the suffix within a 255-byte file name.
    const std::string templ = folder + "." + base.substr(0, 200) + ".XXXXXX";
    // mkstemp writes the chosen name over the X's, so it needs a modifiable, null-terminated
    // buffer.
    std::vector<char> path(templ.begin(), templ.end());
    path.push_back('\0');
    fd = mkstemp(path.data());
    if (fd < 0) {
        *error = "output '" + name + "': cannot create a temporary file in its folder: " + Text(errno);
        return false;
    }
    tempPath = path.data();
    active = true;
    inPlace = false;
    // mkstemp makes the file private; an output gets the mode of any new file.
    const mode_t mask = umask(0);
    // The umask can be read only by setting it, so it is set to 0 and put back at once. With a
    // umask of 022 the file gets mode 0644.
    umask(mask);
    if (fchmod(fd, 0666 & ~mask) != 0) {
        *error = "output '" + name + "': cannot set the mode of " + tempPath + ": " + Text(errno);
        Discard();
        return false;
    }
    (void)fcntl(fd, F_SETFD, FD_CLOEXEC);
    return true;
}

bool OutputFile::Close(std::string* error) {
    // After Release there is no descriptor left, which counts as success, so Commit also works for
    // writers that closed the file through another handle.
    if (fd < 0) return true;
    const int r = close(fd);
    // Cleared before the result is examined, so that Discard cannot close the same number a second
    // time.
    fd = -1;
    if (r != 0) {
        *error = "output '" + name + "': cannot complete the file: " + Text(errno);
        return false;
    }
    return true;
}

// Forgets the descriptor without closing it; closing becomes the duty of whoever holds the other
// handle.
void OutputFile::Release() {
    fd = -1;
}

bool OutputFile::Commit(std::string* error) {
    if (!active) {
        *error = "output '" + name + "': nothing to complete";
        return false;
    }
    if (!Close(error)) {
        Discard();
        return false;
    }
    if (inPlace) {
        active = false;
        return true;
    }
    struct stat st;
    // lstat looks at the name itself, so a symbolic link is what gets moved to the backup name,
    // not the file it points to.
    const bool existed = lstat(name.c_str(), &st) == 0;
    const std::string backup = name + "~";
    // rename replaces its target, so an older NAME~ gives way to the file being backed up now.
    if (existed && std::rename(name.c_str(), backup.c_str()) != 0) {
        *error = "output '" + name + "': cannot keep the existing file as '" + backup + "': " + Text(errno);
        Discard();
        return false;
    }
    if (std::rename(tempPath.c_str(), name.c_str()) != 0) {
        *error = "output '" + name + "': cannot rename " + tempPath + " to it: " + Text(errno);
        // The old file was already moved away, so it goes back under its name before the temporary
        // file is dropped.
        if (existed) std::rename(backup.c_str(), name.c_str());
        Discard();
        return false;
    }
    // Keeps the Discard in the destructor from unlinking tempPath, which still holds the old
    // temporary name.
    active = false;
    return true;
}

void OutputFile::Discard() {
    if (fd >= 0) close(fd);
    fd = -1;
    if (active && !inPlace && !tempPath.empty()) unlink(tempPath.c_str());
    active = false;
}

bool FdSink::WriteAll(const unsigned char* data, std::size_t bytes) {
    while (bytes > 0) {
        const ssize_t n = write(fd, data, bytes);
        // A signal arrived before any byte was written, so the same write is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A return of 0 sets no errno, so EIO stands in for it; treating it as an error also
            // keeps the loop from spinning.
            const int err = n < 0 ? errno : EIO;
            error = name + ": cannot write: " +
                    (err == EPIPE ? std::string("broken pipe (the reader has gone)") : Text(err));
            return false;
        }
        data += n;
        bytes -= static_cast<std::size_t>(n);
    }
    return true;
}

bool FdSink::Put(const void* data, std::size_t bytes) {
    // The first error is final: later calls to Put and Flush fail without writing, so a caller may
    // check only at the end.
    if (!error.empty()) return false;
    const auto* p = static_cast<const unsigned char*>(data);
    if (buffer.capacity() < kSinkBuffer) buffer.reserve(kSinkBuffer);
    // With 1000000 bytes held, a Put of 100000 would pass the limit of 1048576, so the buffer is
    // flushed and the new bytes start an empty one.
    if (buffer.size() + bytes > kSinkBuffer) {
        if (!Flush()) return false;
        // The buffer is empty at this point, so a large block can go straight to the descriptor
        // without overtaking earlier data.
        if (bytes >= kSinkBuffer) return WriteAll(p, bytes);
    }
    buffer.insert(buffer.end(), p, p + bytes);
    return true;
}

bool FdSink::Flush() {
    if (!error.empty()) return false;
    const bool ok = WriteAll(buffer.data(), buffer.size());
    buffer.clear();
    return ok;
}

}  // namespace video
