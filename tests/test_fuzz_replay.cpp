// Replays the committed corpus of every fuzz target (tests/fuzz/corpus/NAME,
// seeds and every crash file found) through the target's entry point, in the
// plain and the sanitized build: a fixed finding stays fixed. The entry
// points are compiled in under the names GmcFuzz_NAME (CMakeLists.txt).
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// The target list is included twice under two meanings of this macro: here it declares the entry
// points, further down it fills the table. The initializer is weak, so a target that defines none
// links anyway and its address is null.
#define GMC_FUZZ_TARGET(name)                                        \
    extern "C" int GmcFuzz_##name(const uint8_t* data, size_t size); \
    extern "C" int GmcFuzzInit_##name(int* argc, char*** argv) __attribute__((weak));
#include "gmc_fuzz_targets.inc"
#undef GMC_FUZZ_TARGET

namespace {

struct FuzzTarget {
    const char* name;
    int (*run)(const uint8_t*, size_t);
    int (*init)(int*, char***);
};

// For an entry foo this yields {"foo", GmcFuzz_foo, GmcFuzzInit_foo}; the text also names the
// corpus folder and the test.
#define GMC_FUZZ_TARGET(name) FuzzTarget{#name, GmcFuzz_##name, GmcFuzzInit_##name},
const FuzzTarget kTargets[] = {
#include "gmc_fuzz_targets.inc"
};
#undef GMC_FUZZ_TARGET

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the raw bytes
// of the struct.
void PrintTo(const FuzzTarget& t, std::ostream* os) {
    *os << t.name;
}

// A folder that cannot be opened gives an empty list, which the test turns into a skip.
std::vector<std::string> CorpusFiles(const std::string& dir) {
    std::vector<std::string> files;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d))
            if (e->d_name[0] != '.') files.push_back(dir + "/" + e->d_name);
        closedir(d);
    }
    // readdir promises no order; sorting keeps the replay order the same on every machine.
    std::sort(files.begin(), files.end());
    return files;
}

class FuzzCorpus : public testing::TestWithParam<FuzzTarget> {};

TEST_P(FuzzCorpus, EveryFileRunsCleanly) {
    const FuzzTarget& target = GetParam();
    const std::string dir = std::string(GMC_SOURCE_DIR) + "/tests/fuzz/corpus/" + target.name;
    const std::vector<std::string> files = CorpusFiles(dir);
    if (files.empty()) GTEST_SKIP() << "no committed corpus in " << dir;
    // Runs once, ahead of the first input, with a writable and null-terminated argument list like
    // that of main.
    if (target.init != nullptr) {
        int argc = 1;
        char name[] = "gmc_tests";
        char* args[] = {name, nullptr};
        char** argv = args;
        target.init(&argc, &argv);
    }
    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        std::ifstream in(file, std::ios::binary);
        std::stringstream bytes;
        // An empty file inserts nothing and only sets the fail bit of the string stream, so the
        // target still runs, with size 0.
        bytes << in.rdbuf();
        const std::string data = bytes.str();
        // A nonzero return fails the test, but the remaining files are still replayed.
        EXPECT_EQ(target.run(reinterpret_cast<const uint8_t*>(data.data()), data.size()), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzCorpus, testing::ValuesIn(kTargets),
                         [](const testing::TestParamInfo<FuzzTarget>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
