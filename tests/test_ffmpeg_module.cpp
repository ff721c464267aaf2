// FFmpeg comes in a module the programs open only for a container: runs on
// pairs, Y4M and raw files neither load FFmpeg's libraries nor need the
// module, and a container without a usable module is refused with a message
// that says why, leaving every file as it was.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "CliSupport.h"
#include "FfmpegModuleBuild.h"

namespace {

class FfmpegModuleRuns : public testing::Test {
  protected:
    void SetUp() override {
        dir = cli::ScratchDir("module");
        ASSERT_FALSE(dir.empty());
        const std::string scene = " --size 64x48 --frames 3 --motion pan --seed 2 ";
        for (const char* name : {"clip", "clip.y4m", "clip.yuv", "clip.mkv"})
            ASSERT_EQ(cli::Run(dir, cli::Tool("gmc-synth") + scene + name).status, 0) << name;
        // A container under a name of no known kind: only its content tells.
        ASSERT_EQ(cli::Run(dir, "cp clip.mkv movie.dat").status, 0);
    }
    void TearDown() override { cli::RemoveTree(dir); }

    // gmc with GMC_FFMPEG_MODULE set to `module` ("" leaves the search alone).
    cli::Result Gmc(const std::string& module, const std::string& arguments, const std::string& env = "") {
        const std::string setting = module.empty() ? "env -u GMC_FFMPEG_MODULE "
                                                   : "env GMC_FFMPEG_MODULE=" + cli::Quote(module) + " ";
        return cli::Run(dir, setting + env + " " + cli::Gmc() + " " + arguments);
    }

    std::string dir;
};

struct KindRun {
    const char* label;
    const char* arguments;  // gmc's command line
    const char* made;       // a file the run creates
};

void PrintTo(const KindRun& c, std::ostream* os) {
    *os << c.label;
}

class WithoutModule : public FfmpegModuleRuns, public testing::WithParamInterface<KindRun> {};

// Pairs, Y4M and raw files need nothing of FFmpeg, even where no module is.
TEST_P(WithoutModule, KindsBesideContainersRun) {
    const KindRun& k = GetParam();
    const cli::Result r = Gmc(dir + "/missing/libgmc-ffmpeg.so", k.arguments);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(cli::Exists(dir + "/" + k.made)) << k.made;
}

INSTANTIATE_TEST_SUITE_P(Kinds, WithoutModule,
                         testing::Values(KindRun{"pair", "clip out", "out.pic"},
                                         KindRun{"y4m_to_pair", "clip.y4m out", "out.pic"},
                                         KindRun{"pair_to_y4m", "clip out.y4m", "out.y4m"},
                                         KindRun{"raw", "clip.yuv out.yuv --raw 64x48", "out.yuv"}),
                         [](const testing::TestParamInfo<KindRun>& info) {
                             return std::string(info.param.label);
                         });

struct LoadCase {
    const char* label;
    const char* arguments;
    bool loadsFfmpeg;
};

void PrintTo(const LoadCase& c, std::ostream* os) {
    *os << c.label;
}

class FfmpegLibraries : public FfmpegModuleRuns, public testing::WithParamInterface<LoadCase> {};

// The dynamic loader's own account of what it loaded: FFmpeg and the module
// for containers only.
TEST_P(FfmpegLibraries, LoadOnlyForContainers) {
    const LoadCase& c = GetParam();
    const cli::Result r = Gmc("", c.arguments, "LD_DEBUG=libs");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("libavcodec") != std::string::npos, c.loadsFfmpeg) << r.err.substr(0, 4000);
    EXPECT_EQ(r.err.find("libgmc-ffmpeg.so") != std::string::npos, c.loadsFfmpeg);
}

INSTANTIATE_TEST_SUITE_P(Runs, FfmpegLibraries,
                         testing::Values(LoadCase{"version", "--version", false},
                                         LoadCase{"pair", "clip out", false},
                                         LoadCase{"y4m", "clip.y4m out.y4m", false},
                                         LoadCase{"raw", "clip.yuv out.yuv --raw 64x48", false},
                                         LoadCase{"mkv_input", "clip.mkv out.y4m", true},
                                         LoadCase{"mkv_output", "clip out.mkv", true},
                                         LoadCase{"probed_container", "movie.dat out.y4m", true}),
                         [](const testing::TestParamInfo<LoadCase>& info) {
                             return std::string(info.param.label);
                         });

enum class Module { kMissing, kNotElf, kOtherBuild };

struct RefusalCase {
    const char* label;
    Module module;
    const char* arguments;
    const char* output;  // exists before the run and must keep its bytes; "" for none
    std::vector<const char*> message;
};

void PrintTo(const RefusalCase& c, std::ostream* os) {
    *os << c.label;
}

class UnusableModule : public FfmpegModuleRuns, public testing::WithParamInterface<RefusalCase> {
  protected:
    // A module of the given fault, in the scratch folder's "modules/".
    std::string MakeModule(Module m) {
        const std::string path = dir + "/modules/libgmc-ffmpeg.so";
        if (m == Module::kMissing) return path;
        EXPECT_EQ(cli::Run(dir, "mkdir modules").status, 0);
        if (m == Module::kNotElf) {
            EXPECT_EQ(cli::Run(dir, "printf 'not a shared object' > modules/libgmc-ffmpeg.so").status, 0);
            return path;
        }
        // This build's module with another build word in place of its own.
        std::string bytes = cli::Slurp(GMC_FFMPEG_MODULE_FILE);
        const std::string word = video::detail::kFfmpegModuleBuild;
        const std::size_t at = bytes.find(word);
        EXPECT_NE(at, std::string::npos);
        EXPECT_EQ(bytes.find(word, at + 1), std::string::npos);
        if (at != std::string::npos) bytes.replace(at, word.size(), std::string(word.size(), '0'));
        std::FILE* f = std::fopen(path.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        if (f != nullptr) {
            std::fwrite(bytes.data(), 1, bytes.size(), f);
            std::fclose(f);
        }
        return path;
    }
};

// A container without a usable module: a message naming the file and the
// module's fault, a failed run, nothing created and nothing replaced.
TEST_P(UnusableModule, ContainersAreRefusedAndNothingChanges) {
    const RefusalCase& c = GetParam();
    const std::string module = MakeModule(c.module);
    const std::string kept = "an earlier output\n";
    if (c.output[0] != '\0') {
        std::FILE* f = std::fopen((dir + "/" + c.output).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs(kept.c_str(), f);
        std::fclose(f);
    }
    const std::vector<std::string> before = cli::Listing(dir);
    const cli::Result r = Gmc(module, c.arguments);
    EXPECT_GT(r.status, 0) << "a failed run with an exit status expected";
    for (const char* piece : c.message)
        EXPECT_NE(r.err.find(piece), std::string::npos) << piece << "\n" << r.err;
    EXPECT_EQ(cli::Listing(dir), before);
    if (c.output[0] != '\0') {
        EXPECT_EQ(cli::Slurp(dir + "/" + c.output), kept);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, UnusableModule,
    testing::Values(
        RefusalCase{"missing_input",
                    Module::kMissing,
                    "clip.mkv out.y4m",
                    "out.y4m",
                    {"clip.mkv: video containers need gmc's FFmpeg module", "No such file or directory"}},
        RefusalCase{
            "missing_output",
            Module::kMissing,
            "clip out.mkv",
            "out.mkv",
            {"output 'out.mkv': video containers need gmc's FFmpeg module", "No such file or directory"}},
        RefusalCase{"not_elf_input",
                    Module::kNotElf,
                    "clip.mkv out.y4m",
                    "",
                    {"clip.mkv: video containers need", "modules/libgmc-ffmpeg.so"}},
        RefusalCase{"other_build_input",
                    Module::kOtherBuild,
                    "clip.mkv out.y4m",
                    "",
                    {"clip.mkv: video containers need", "left from another build of gmc"}},
        RefusalCase{"other_build_output",
                    Module::kOtherBuild,
                    "clip.y4m out.webm",
                    "out.webm",
                    {"output 'out.webm'", "left from another build of gmc"}},
        // Without the module no content is probed: a container of no known
        // extension is then a name of no kind at all.
        RefusalCase{"probed_container", Module::kMissing, "movie.dat out.y4m", "", {"movie.dat"}}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.label); });

}  // namespace
