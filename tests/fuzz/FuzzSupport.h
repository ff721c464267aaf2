// What the fuzz targets share: a scratch folder on a memory file system and
// whole-file writes. On a disk file system every replaced file costs a
// write-back on close (the file system protects truncated-then-rewritten
// files), which held the file library's target to a few hundred runs a
// second.
#ifndef GMC_TESTS_FUZZ_FUZZSUPPORT_H
#define GMC_TESTS_FUZZ_FUZZSUPPORT_H

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzz {

// A fresh folder for one target, on /dev/shm when the machine has it (else
// under $TMPDIR or /tmp), removed with its files when the process exits.
inline const std::string& ScratchDir(const char* tag) {
    static std::string dir;
    if (!dir.empty()) return dir;
    struct stat st;
    const char* tmp = std::getenv("TMPDIR");
    const std::string root =
        stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && access("/dev/shm", W_OK) == 0
            ? "/dev/shm"
            : (tmp != nullptr && *tmp != '\0' ? tmp : "/tmp");
    std::string templ = root + "/gmc-fuzz-" + tag + "-XXXXXX";
    if (mkdtemp(&templ[0]) == nullptr) std::abort();
    dir = templ;
    std::atexit([] { std::system(("rm -rf '" + dir + "'").c_str()); });
    return dir;
}

inline void WriteFile(const std::string& path, const uint8_t* data, size_t size, int copies = 1) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) std::abort();
    for (int k = 0; k < copies; ++k)
        if (size > 0) std::fwrite(data, 1, size, f);
    std::fclose(f);
}

}  // namespace fuzz

#endif
