/*
 * Puts results on disk in two ways. TextOutput::Open gives a stream on a hidden temporary file
 * next to the target, or standard output for the name "-"; Commit then moves the temporary to its
 * final name, after an existing file has been kept under that name plus a tilde, while Abort drops
 * it. SpooledPairWriter serves frame sequences: Write appends raw planes to an unnamed spool file,
 * and Finish, when the number of frames is known, replays them into a real sequence. Open has to
 * succeed before anything is written, and failures come back as a false result.
 */
#include "RunOutputs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace {

// Used to place a temporary beside its target: "a.txt" gives ".", "out/a.txt" gives "out". The
// root case stands apart because substr(0, 0) would turn "/a.txt" into an empty folder name.
std::string FolderOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// A path ending in a slash, such as "out/", gives an empty string, which TextOutput::Open refuses.
std::string LastComponent(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A new file in `folder` under a name no one else uses, open for writing.
int CreateTemporary(const std::string& folder, const std::string& base, std::string* made) {
    std::string templ = folder + "/." + base + ".XXXXXX";
    // mkstemp replaces the six X characters in place, so it needs a writable, terminated copy.
    std::vector<char> buffer(templ.begin(), templ.end());
    buffer.push_back('\0');
    const int fd = mkstemp(buffer.data());
    if (fd < 0) return -1;
    // mkstemp makes the file private; give it the mode a created file gets.
    const mode_t mask = umask(0);
    // The mask can be read only by setting it, so the old value goes back at once.
    umask(mask);
    // With a mask of 022 this gives 0666 & ~022 = 0644.
    fchmod(fd, 0666 & ~mask);
    *made = buffer.data();
    return fd;
}

}  // namespace

// Moves an existing file to its name plus "~", replacing an earlier backup. lstat looks at a
// symbolic link itself, so the link is moved and not its target. When lstat finds nothing there is
// nothing to keep, and the result is true.
bool KeepBackup(const std::string& path, std::string* error) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return true;
    if (std::rename(path.c_str(), (path + "~").c_str()) != 0) {
        *error = "cannot keep the existing " + path + " as " + path + "~: " + std::strerror(errno);
        return false;
    }
    return true;
}

bool TextOutput::Open(const std::string& fileName, std::string* error) {
    name = fileName;
    if (name == "-") {
        toStdout = true;
        stream = stdout;
        return true;
    }
    const std::string last = LastComponent(name);
    if (last.empty() || last == "." || last == "..") {
        *error = "'" + name + "' names a folder, not a file";
        return false;
    }
    struct stat st;
    // A folder has to be refused here, since KeepBackup would later rename it like a file.
    if (stat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        *error = "'" + name + "' is a folder";
        return false;
    }
    // Being in the target's own folder keeps Commit's rename within one file system, which rename
    // requires.
    const int fd = CreateTemporary(FolderOf(name), last, &temporary);
    if (fd < 0) {
        *error = "cannot create a file in " + FolderOf(name) + ": " + std::strerror(errno);
        return false;
    }
    stream = fdopen(fd, "w");
    if (stream == nullptr) {
        // Without a stream nothing else owns the descriptor, so it is closed by hand.
        close(fd);
        unlink(temporary.c_str());
        *error = "cannot write " + name + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool TextOutput::Commit(std::string* error) {
    if (stream == nullptr) return true;
    if (toStdout) {
        const bool ok = std::fflush(stream) == 0 && std::ferror(stream) == 0;
        stream = nullptr;
        if (!ok) *error = "cannot write to standard output: " + std::string(std::strerror(errno));
        return ok;
    }
    // The data must reach the disk before the rename makes it visible under the final name.
    const bool written = std::ferror(stream) == 0 && std::fflush(stream) == 0 && fsync(fileno(stream)) == 0;
    // Closed even after a failed write, so the stream is released on both paths.
    const bool closed = std::fclose(stream) == 0;
    stream = nullptr;
    if (!written || !closed) {
        *error = "cannot write " + name + ": " + std::strerror(errno);
        unlink(temporary.c_str());
        return false;
    }
    if (!KeepBackup(name, error)) {
        unlink(temporary.c_str());
        return false;
    }
    if (std::rename(temporary.c_str(), name.c_str()) != 0) {
        *error = "cannot rename " + temporary + " to " + name + ": " + std::strerror(errno);
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

void TextOutput::Abort() {
    if (stream == nullptr) return;
    if (toStdout) {
        // Standard output belongs to the process: it is flushed but left open.
        std::fflush(stream);
    } else {
        std::fclose(stream);
        unlink(temporary.c_str());
    }
    stream = nullptr;
}

SpooledPairWriter::SpooledPairWriter(std::string pairName, const video::StreamInfo& info)
    : name(std::move(pairName)), stream(info) {}

SpooledPairWriter::~SpooledPairWriter() {
    Abort();
}

bool SpooledPairWriter::Open() {
    // The spool lives beside the output, so its size is charged where the
    // pair will be, and has no name: nothing remains after a crash.
    std::string temporary;
    const int fd = CreateTemporary(FolderOf(name), LastComponent(name), &temporary);
    if (fd < 0) {
        error = "cannot create a file in " + FolderOf(name) + ": " + std::strerror(errno);
        return false;
    }
    // The open descriptor keeps the data alive until the spool is closed.
    unlink(temporary.c_str());
    spool = fdopen(fd, "w+b");
    if (spool == nullptr) {
        close(fd);
        error = std::strerror(errno);
        return false;
    }
    return true;
}

bool SpooledPairWriter::Write(const lumen::YUVImage& frame) {
    lumen::YUVImage& f = const_cast<lumen::YUVImage&>(frame);
    size_t bytes = 0;
    for (lumen::CompType c : {lumen::COMP_Y, lumen::COMP_U, lumen::COMP_V}) {
        if (stream.format == lumen::YUV400 && c != lumen::COMP_Y) break;
        const size_t n = static_cast<size_t>(f.Width(c)) * static_cast<size_t>(f.Height(c));
        if (n > 0 && std::fwrite(f.GetArray(c), 1, n, spool) != n) {
            error = std::string("cannot write a frame: ") + std::strerror(errno);
            return false;
        }
        bytes += n;
    }
    frameBytes = bytes;
    // Counted after the planes are stored, as Finish reads back this many frames.
    ++written;
    return true;
}

bool SpooledPairWriter::Finish() {
    if (spool == nullptr) return false;
    // C requires a flush or a seek between writing and reading one stream; the seek also returns
    // to the first frame.
    if (std::fflush(spool) != 0 || std::fseek(spool, 0, SEEK_SET) != 0) {
        error = std::string("cannot read back the frames: ") + std::strerror(errno);
        return false;
    }
    lumen::VidsFile out;
    out.SetNumberOfImages(static_cast<int>(written));
    out.SetWidth(stream.width);
    out.SetHeight(stream.height);
    out.SetFrameRate(static_cast<float>(stream.FrameRate()));
    out.SetSamplingMatrices(stream.format, false);
    const int created = out.Open(name, lumen::OPEN_NEW);
    if (created != lumen::RC_FILE_CREATED && created != lumen::RC_OK) {
        error = "cannot create output sequence '" + name + "'";
        return false;
    }
    lumen::YUVImage frame(out);
    bool ok = true;
    for (long long k = 0; k < written && ok; ++k) {
        // The planes must be read in the order Write stored them, with the same stop after Y for
        // YUV400.
        for (lumen::CompType c : {lumen::COMP_Y, lumen::COMP_U, lumen::COMP_V}) {
            if (stream.format == lumen::YUV400 && c != lumen::COMP_Y) break;
            const size_t n = static_cast<size_t>(frame.Width(c)) * static_cast<size_t>(frame.Height(c));
            if (n > 0 && std::fread(frame.GetArray(c), 1, n, spool) != n) ok = false;
        }
        if (ok && out.Write(frame, static_cast<int>(k)) != lumen::RC_TRANSFERRED) ok = false;
        if (!ok) error = "cannot write frame " + std::to_string(k) + " of output sequence '" + name + "'";
    }
    // A close failure is reported only if nothing failed earlier, so the first message survives.
    if (out.Close() != lumen::RC_OK && ok) {
        ok = false;
        error = "cannot close output sequence '" + name + "'";
    }
    std::fclose(spool);
    spool = nullptr;
    return ok;
}

void SpooledPairWriter::Abort() {
    if (spool != nullptr) std::fclose(spool);
    spool = nullptr;
}
