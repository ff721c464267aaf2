// The files a run reads and writes, compared before anything is created: an
// output that is the input, or two outputs that are one file, would destroy
// the user's data or one of the results.
#ifndef GMC_CLI_OUTPUTNAMES_H
#define GMC_CLI_OUTPUTNAMES_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace output {

// An existing file's device and inode; `exists` is false for a name with
// nothing behind it.
struct FileId {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
};
FileId IdentifyFile(const std::string& path);
// Both exist and are one file.
bool SameFile(const FileId& a, const FileId& b);

struct NamedFile {
    std::string role;     // "the input", "OUTPUT", "--log", ...
    std::string name;     // as the user gave it
    std::string path;     // the file it stands for (a pair has two)
    bool folder = false;  // a folder whose index.html and gmc-pair-* files the run writes
};

// The refusal text when two of `files` are one file, "" when none are: by
// device and inode where both exist, by resolved path otherwise; a file in
// a report folder under a name the report writes counts as that folder.
std::string FindAlias(const std::vector<NamedFile>& files);

// What an existing OUTPUT is: a character device (/dev/null) stands for no
// video output; other files that are neither regular nor folders are refused.
enum class OutputTarget { kFile, kDiscard, kRefused };
OutputTarget ClassifyOutput(const std::string& name, bool pairKind);

}  // namespace output

#endif
