/*
 * Holds the outputs of a run and makes them final together. They are opened under records in the
 * guard and written as the run goes on. Commit then closes the contents, moves each file to its
 * name and commits the guard, while a failure on the way leaves the undoing to Rollback.
 * stop::WriteLock is held while the pair is created, while its frames and the log values are
 * written and during Commit. SpooledPairWriter keeps raw frames in an unnamed file and builds the
 * pair from them at the end.
 */
#include "RunOutputs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "StopSignals.h"

namespace {

std::string FolderOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

bool TextOutput::Open(const std::string& fileName, std::string* error) {
    name = fileName;
    if (name == "-") {
        toStdout = true;
        // Borrowed: Finish and Abort flush standard output but do not close it.
        stream = stdout;
        return true;
    }
    *error = video::OutputFile::CheckName(name);
    if (!error->empty() || !file.Create(name, error)) return false;
    stream = fdopen(file.Fd(), "w");
    if (stream == nullptr) {
        *error = "output '" + name + "': " + std::strerror(errno);
        // Without a stream the descriptor still belongs to `file`, which has to give it up
        // together with the temporary.
        file.Discard();
        return false;
    }
    file.Release();  // the stream owns the descriptor now
    return true;
}

bool TextOutput::Write(const std::string& text, std::string* error) {
    // An output that was not opened accepts writes and reports success, so callers need not test
    // for it.
    if (stream == nullptr) return true;
    // A failing stream need not set errno. Zeroing it keeps an unrelated older error out of the
    // message, and EIO fills in.
    errno = 0;
    if (std::fputs(text.c_str(), stream) >= 0 && std::fflush(stream) == 0) return true;
    const int err = errno != 0 ? errno : EIO;
    *error =
        "cannot write " + (toStdout ? std::string("to standard output") : name) + ": " + std::strerror(err);
    return false;
}

// Brings the contents to disk and closes the stream, but leaves the final name alone until Commit.
bool TextOutput::Finish(std::string* error) {
    if (stream == nullptr) return true;
    if (toStdout) {
        const bool ok = std::fflush(stream) == 0 && std::ferror(stream) == 0;
        const int err = errno;
        stream = nullptr;
        if (!ok) *error = "cannot write to standard output: " + std::string(std::strerror(err));
        return ok;
    }
    int err = 0;
    // Catches a failure in an earlier write, whose errno is long gone, hence EIO.
    bool written = std::ferror(stream) == 0;
    if (!written) err = EIO;
    if (written && std::fflush(stream) != 0) written = false, err = errno;
    // The data is synced before Commit gives the file its name, so a crash does not leave the name
    // on contents that were never stored.
    if (written && fsync(fileno(stream)) != 0) written = false, err = errno;
    // Closed whatever happened before. Its error is used only when the earlier steps succeeded, so
    // the first cause is the one reported.
    const bool closed = std::fclose(stream) == 0;
    if (written && !closed) err = errno;
    stream = nullptr;
    if (!written || !closed) {
        *error = "cannot write " + name + ": " + std::strerror(err);
        file.Discard();
        return false;
    }
    finished = true;
    return true;
}

bool TextOutput::Commit(std::string* error) {
    if (stream != nullptr && !Finish(error)) return false;
    // Standard output and unopened outputs have nothing to rename.
    if (!finished) return true;
    // Cleared first, so a later Abort does not discard a file that has been handed to the commit.
    finished = false;
    return file.Commit(error);
}

void TextOutput::Abort() {
    // A finished file has no stream any more but still waits under its temporary name.
    if (finished) file.Discard();
    finished = false;
    if (stream == nullptr) return;
    if (toStdout) {
        std::fflush(stream);
    } else {
        std::fclose(stream);
        file.Discard();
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
    std::string templ = FolderOf(name) + "/.gmc-spool.XXXXXX";
    // mkstemp writes the chosen letters into its argument, so it needs a writable, terminated
    // copy.
    std::vector<char> path(templ.begin(), templ.end());
    path.push_back('\0');
    const int fd = mkstemp(path.data());
    if (fd < 0) {
        error = "cannot create a file in " + FolderOf(name) + ": " + std::strerror(errno);
        return false;
    }
    // The data stays reachable through the descriptor and is freed when that closes.
    unlink(path.data());
    spool = fdopen(fd, "w+b");
    if (spool == nullptr) {
        close(fd);
        error = std::strerror(errno);
        return false;
    }
    return true;
}

bool SpooledPairWriter::Write(const lumen::YUVImage& frame) {
    const lumen::YUVImage& f = frame;
    // Planes are stored bare, in this order and without a header, so Finish must read them with
    // the same order and sizes. A frame with Y of 352 by 288 and U and V of 176 by 144 takes
    // 101376 + 2 * 25344 = 152064 bytes.
    for (lumen::CompType c : {lumen::COMP_Y, lumen::COMP_U, lumen::COMP_V}) {
        if (stream.format == lumen::YUV400 && c != lumen::COMP_Y) break;
        const size_t n = static_cast<size_t>(f.Width(c)) * static_cast<size_t>(f.Height(c));
        if (n > 0 && std::fwrite(f.GetArray(c), 1, n, spool) != n) {
            error = std::string("cannot write a frame: ") + std::strerror(errno);
            return false;
        }
    }
    // Counts whole frames only, since Finish reads back exactly this many.
    ++written;
    return true;
}

bool SpooledPairWriter::Finish() {
    // The spool was never opened, or an earlier call has used it up.
    if (spool == nullptr) return false;
    if (std::fflush(spool) != 0 || std::fseek(spool, 0, SEEK_SET) != 0) {
        error = std::string("cannot read back the frames: ") + std::strerror(errno);
        return false;
    }
    lumen::VidsFile out;
    // The count is set before the pair is created, and it is known only now that all frames are
    // in.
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
    // Stops at the first failure, but the pair and the spool are still closed below.
    for (long long k = 0; k < written && ok; ++k) {
        for (lumen::CompType c : {lumen::COMP_Y, lumen::COMP_U, lumen::COMP_V}) {
            if (stream.format == lumen::YUV400 && c != lumen::COMP_Y) break;
            const size_t n = static_cast<size_t>(frame.Width(c)) * static_cast<size_t>(frame.Height(c));
            if (n > 0 && std::fread(frame.GetArray(c), 1, n, spool) != n) ok = false;
        }
        if (ok && out.Write(frame, static_cast<int>(k)) != lumen::RC_TRANSFERRED) ok = false;
        if (!ok) error = "cannot write frame " + std::to_string(k) + " of output sequence '" + name + "'";
    }
    // A close error is reported only if no frame failed before it.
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

bool RunOutputs::CreatePair(const std::string& name, const std::string& des, const std::string& pic,
                            std::string* error) {
    struct stat st;
    // Noted before the creation, so that the cleanup after a failure removes only names that were
    // free before.
    const bool desExisted = lstat(des.c_str(), &st) == 0, picExisted = lstat(pic.c_str(), &st) == 0;
    std::lock_guard<std::mutex> hold(stop::WriteLock());
    guard.BeginCreate(des, pic);
    const int created = pairFile.Open(name, lumen::OPEN_NEW);
    // Runs before the result is examined, so the signals are released on the failure path too.
    guard.EndCreate();
    if (created != lumen::RC_FILE_CREATED && created != lumen::RC_OK) {
        if (!desExisted) std::remove(des.c_str());
        if (!picExisted) std::remove(pic.c_str());
        *error = "cannot create output sequence '" + name + "'";
        return false;
    }
    pairOpen = true;
    pairName = name;
    return true;
}

void RunOutputs::SetWriter(std::unique_ptr<video::FrameWriter> w, const std::string& name,
                           const std::string& des, const std::string& pic) {
    writer = std::move(w);
    videoName = name;
    spooledDes = des;
    spooledPic = pic;
    // Registered at once, so that a run stopped at any later point does not leave the temporary
    // behind.
    if (writer) guard.RemoveOnRollback(writer->TemporaryPath());
}

bool RunOutputs::OpenLog(const std::string& name, std::string* error) {
    guard.ProtectFile(name);
    log = output::OpenLogFile(name.c_str());
    if (log == nullptr) {
        *error = "cannot create " + name + ": " + std::strerror(errno);
        return false;
    }
    logName = name;
    return true;
}

bool RunOutputs::OpenText(TextOutput& text, const std::string& name, std::string* error) {
    if (!text.Open(name, error)) return false;
    // The temporary path is known only after a successful Open.
    guard.RemoveOnRollback(text.TemporaryPath());
    return true;
}

bool RunOutputs::WriteFrame(const lumen::YUVImage& frame, long long k, std::string* error) {
    if (writer) {
        if (writer->Write(frame)) return true;
        *error = writer->Error();
        return false;
    }
    if (!pairOpen) return true;
    // A rollback puts the user's pair back under its name: no write may
    // land in the middle of one.
    std::lock_guard<std::mutex> hold(stop::WriteLock());
    // On this path a failure returns false and leaves *error as the caller set it.
    return pairFile.Write(frame, static_cast<int>(k)) == lumen::RC_TRANSFERRED;
}

void RunOutputs::WriteLog(double mae) {
    if (log == nullptr) return;
    std::lock_guard<std::mutex> hold(stop::WriteLock());
    // 1.5 is written as "1.500000 ", the values following each other on one line.
    std::fprintf(log, "%f ", mae);
    std::fflush(log);
}

// Closes the log, the pair and the text outputs before Commit renames anything, so an error such
// as a full disk shows while the names still lead to the old files.
bool RunOutputs::FinishContents(std::string* error) {
    if (log != nullptr) {
        // Read before fclose, after which the stream may not be used.
        const bool failed = std::ferror(log) != 0;
        const bool closed = std::fclose(log) == 0;
        log = nullptr;
        if (failed || !closed) {
            *error = "cannot write " + logName;
            return false;
        }
    }
    if (pairOpen) {
        // Cleared before the close, so Rollback does not close the pair a second time after a
        // failure.
        pairOpen = false;
        if (pairFile.Close() != lumen::RC_OK) {
            *error = "cannot close output sequence '" + pairName + "'";
            return false;
        }
    }
    return csv.Finish(error) && json.Finish(error);
}

bool RunOutputs::Commit(const report::RunInfo& reportRun, std::string* error) {
    std::lock_guard<std::mutex> hold(stop::WriteLock());
    // A false return from here on undoes nothing by itself: Rollback does that from the guard's
    // records.
    if (!FinishContents(error)) return false;
    // From here on each file is renamed into place with a record that lets
    // the rollback undo it, the report last (its files are not kept).
    if (writer) {
        // Paths set by SetWriter mean that the writer creates a pair, which needs the journal and
        // the signal hold. Otherwise one file is replaced, and a writer without a temporary gives
        // an empty path, which BeginReplace ignores.
        if (!spooledDes.empty())
            guard.BeginCreate(spooledDes, spooledPic);
        else
            guard.BeginReplace(writer->TemporaryPath().empty() ? std::string() : videoName);
        const bool finished = writer->Finish();
        // Ends the hold of BeginCreate. After BeginReplace there is none and the call has no
        // effect.
        guard.EndCreate();
        if (!finished) {
            *error = "cannot close output sequence '" + videoName + "'" +
                     (writer->Error().empty() ? "" : ": " + writer->Error());
            return false;
        }
    }
    for (TextOutput* text : {&csv, &json}) {
        // Before the rename, because the old file's inode can be read from this name only while it
        // still stands there.
        if (!text->ToStdout()) guard.BeginReplace(text->Name());
        if (!text->Commit(error)) return false;
    }
    if (report && !report->Finish(reportRun, error)) {
        *error = "cannot write the report: " + *error;
        return false;
    }
    // Nothing that can fail may follow, since the records needed for undoing are gone after this.
    guard.Commit();
    committed = true;
    return true;
}

void RunOutputs::Rollback() {
    if (committed) return;
    // Writers and streams are shut before the guard restores anything. The log is put back by
    // rewriting the same file, so buffered text flushed later would land in the user's old
    // contents.
    if (writer) writer->Abort();
    csv.Abort();
    json.Abort();
    if (log != nullptr) std::fclose(log);
    log = nullptr;
    if (pairOpen) pairFile.Close();
    pairOpen = false;
    guard.Rollback();
    report.reset();
}
