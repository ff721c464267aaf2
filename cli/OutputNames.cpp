/*
 * Tells whether names given to a run lead to one file, and what kind of target an output name is.
 * FindAlias identifies each file once and then compares them two by two, by device and inode or by
 * resolved path, which also works for outputs that do not exist yet. Nothing is created or
 * changed.
 */
#include "OutputNames.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>

namespace output {

FileId IdentifyFile(const std::string& path) {
    FileId id;
    struct stat st;
    // stat follows links, so a link and its target get the same identity.
    if (stat(path.c_str(), &st) == 0) {
        id.exists = true;
        id.device = st.st_dev;
        id.inode = st.st_ino;
    }
    return id;
}

bool SameFile(const FileId& a, const FileId& b) {
    return a.exists && b.exists && a.device == b.device && a.inode == b.inode;
}

namespace {

struct Identity : FileId {
    std::string resolved;      // absolute, without symbolic links in the existing part
    std::string folder, last;  // of `resolved`
};

// With out/link pointing to /data, the new name "out/link/a.csv" gives "/data/a.csv", the same
// text as any other route to it.
std::string Resolve(const std::string& path) {
    char buffer[PATH_MAX];
    if (realpath(path.c_str(), buffer) != nullptr) return buffer;
    // Not there yet: its folder resolved, and the last component as given.
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    const std::size_t slash = trimmed.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : trimmed.substr(0, slash);
    const std::string last = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
    if (realpath(folder.c_str(), buffer) == nullptr) return trimmed;
    const std::string base = buffer;
    // In the root folder this gives "/a.csv" and not "//a.csv".
    return (base == "/" ? "" : base) + "/" + last;
}

Identity Identify(const std::string& path) {
    Identity id;
    static_cast<FileId&>(id) = IdentifyFile(path);
    id.resolved = Resolve(path);
    const std::size_t slash = id.resolved.rfind('/');
    // A file directly under the root keeps "/" as its folder, which is how the root itself
    // resolves.
    id.folder = slash == std::string::npos ? "" : id.resolved.substr(0, slash == 0 ? 1 : slash);
    id.last = slash == std::string::npos ? id.resolved : id.resolved.substr(slash + 1);
    return id;
}

bool Same(const Identity& a, const Identity& b) {
    if (a.exists && b.exists) return a.device == b.device && a.inode == b.inode;
    return a.resolved == b.resolved;
}

// `file` is written by the report in `folder`.
bool InReport(const Identity& file, const Identity& folder) {
    // Only files directly in the folder count, not those in its subfolders.
    if (file.folder != folder.resolved) return false;
    return file.last == "index.html" || file.last.rfind("gmc-pair-", 0) == 0;
}

std::string Named(const NamedFile& f) {
    return f.role + " '" + f.name + "'";
}

}  // namespace

std::string FindAlias(const std::vector<NamedFile>& files) {
    std::vector<Identity> ids;
    for (const NamedFile& f : files) ids.push_back(Identify(f.path));
    for (std::size_t a = 0; a < files.size(); ++a) {
        for (std::size_t b = a + 1; b < files.size(); ++b) {
            // The two files of one pair share role and name.
            if (files[a].role == files[b].role && files[a].name == files[b].name) continue;  // one pair
            const bool same = Same(ids[a], ids[b]) || (files[a].folder && InReport(ids[b], ids[a])) ||
                              (files[b].folder && InReport(ids[a], ids[b]));
            if (!same) continue;
            // Only the earlier entry is tested, so the input has to precede the outputs in the
            // list to get this text.
            if (files[a].role == "the input")
                return Named(files[b]) + " is " + Named(files[a]) + ": it would be overwritten";
            return Named(files[a]) + " and " + Named(files[b]) + " are the same file";
        }
    }
    return "";
}

OutputTarget ClassifyOutput(const std::string& name, bool pairKind) {
    struct stat st;
    // "-" and names with nothing behind them count as files to be written.
    if (name == "-" || stat(name.c_str(), &st) != 0) return OutputTarget::kFile;
    if (S_ISCHR(st.st_mode)) return OutputTarget::kDiscard;
    if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) return OutputTarget::kFile;
    // A stream may go to a named pipe; a pair never does.
    if (S_ISFIFO(st.st_mode) && !pairKind) return OutputTarget::kFile;
    return OutputTarget::kRefused;
}

}  // namespace output
