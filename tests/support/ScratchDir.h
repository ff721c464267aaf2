// Fresh temporary folders for tests: one way to make them and one to remove
// them, for every test that writes files.
#ifndef GMC_TESTS_SUPPORT_SCRATCHDIR_H
#define GMC_TESTS_SUPPORT_SCRATCHDIR_H

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace support {

// A fresh empty folder under the test temporary folder ("" when it cannot
// be made), named after `tag` for whoever looks at a leftover.
inline std::string ScratchDir(const std::string& tag) {
    std::string templ = testing::TempDir() + "gmc-" + tag + "-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    const char* made = mkdtemp(buf.data());
    return made != nullptr ? std::string(made) : std::string();
}

// Removes `dir` and everything below it; "" is left alone.
inline void RemoveTree(const std::string& dir) {
    if (dir.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

// A scratch folder that lives as long as the object.
class ScratchFolder {
  public:
    explicit ScratchFolder(const std::string& tag) : path(ScratchDir(tag)) {}
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    ~ScratchFolder() { RemoveTree(path); }
    bool Made() const { return !path.empty(); }
    const std::string& Path() const { return path; }
    std::string Path(const std::string& name) const { return path + "/" + name; }

  private:
    std::string path;
};

}  // namespace support

#endif
