// The container reader, writer and probe of the project's programs: they
// live in libgmc-ffmpeg.so, opened on first need, so that a run on pairs,
// Y4M or raw files never loads FFmpeg's libraries.
//
// The module is looked for as $GMC_FFMPEG_MODULE when that is set, else
// beside the file holding this code (the program, libgmc.so or the Python
// module), then in the folders an install puts it relative to that file.
#include <dlfcn.h>
#include <limits.h>
#include <link.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "FfmpegModule.h"
#include "VideoDetail.h"

namespace video {
namespace detail {

namespace {

struct FfmpegModule {
    GmcFfmpegOpenReaderFunction* openReader = nullptr;
    GmcFfmpegOpenWriterFunction* openWriter = nullptr;
    GmcFfmpegProbesFunction* probes = nullptr;
    GmcFfmpegMuxesFunction* muxes = nullptr;
    std::string problem;  // why it is not loaded, when it is not
};

// The folder of the file this code was loaded from, "" when unknown.
std::string LoaderFolder() {
    Dl_info info;
    link_map* map = nullptr;
    if (dladdr1(reinterpret_cast<void*>(&LoaderFolder), &info, reinterpret_cast<void**>(&map),
                RTLD_DL_LINKMAP) == 0)
        return "";
    // The program itself has an empty name in the link map.
    const char* file =
        map != nullptr && map->l_name != nullptr && map->l_name[0] != '\0' ? map->l_name : "/proc/self/exe";
    char resolved[PATH_MAX];
    const std::string path = realpath(file, resolved) != nullptr ? resolved : file;
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::vector<std::string> Candidates() {
    const char* forced = std::getenv(kFfmpegModuleVariable);
    if (forced != nullptr && forced[0] != '\0') return {forced};
    std::vector<std::string> names;
    const std::string folder = LoaderFolder();
    if (folder.empty()) return names;
    for (const char* relative : kFfmpegModuleFolders) {
        std::string name = folder;
        if (relative[0] != '\0') name += std::string("/") + relative;
        names.push_back(name + "/" + kFfmpegModuleFile);
    }
    return names;
}

// Opens `path` and resolves its entry points; "" on success, else why not.
std::string TryModule(const std::string& path, FfmpegModule* module) {
    // RTLD_LOCAL: the module's FFmpeg and copies of our code stay its own.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* text = dlerror();
        if (text == nullptr) return path + ": cannot be loaded";
        // The loader's words when the address space is short.
        const std::string why = text;
        const bool noMemory = why.find("failed to map segment") != std::string::npos ||
                              why.find("Cannot allocate memory") != std::string::npos;
        return noMemory ? why + " (out of memory)" : why;
    }
    auto* build = reinterpret_cast<GmcFfmpegBuildFunction*>(dlsym(handle, kFfmpegBuildEntry));
    auto* openReader = reinterpret_cast<GmcFfmpegOpenReaderFunction*>(dlsym(handle, kFfmpegOpenReaderEntry));
    auto* openWriter = reinterpret_cast<GmcFfmpegOpenWriterFunction*>(dlsym(handle, kFfmpegOpenWriterEntry));
    auto* probes = reinterpret_cast<GmcFfmpegProbesFunction*>(dlsym(handle, kFfmpegProbesEntry));
    auto* muxes = reinterpret_cast<GmcFfmpegMuxesFunction*>(dlsym(handle, kFfmpegMuxesEntry));
    if (build == nullptr || openReader == nullptr || openWriter == nullptr || probes == nullptr ||
        muxes == nullptr) {
        dlclose(handle);
        return path + ": not a gmc FFmpeg module (its entry points are missing)";
    }
    const char* word = build();
    if (word == nullptr || std::strcmp(word, kFfmpegModuleBuild) != 0) {
        // The word lives in the module: copied before it is unloaded.
        const std::string problem = path + ": left from another build of gmc (build " +
                                    (word != nullptr ? word : "?") + ", this program is build " +
                                    kFfmpegModuleBuild + ")";
        dlclose(handle);
        return problem;
    }
    // Kept open for good: readers and writers run the module's code.
    module->openReader = openReader;
    module->openWriter = openWriter;
    module->probes = probes;
    module->muxes = muxes;
    return "";
}

FfmpegModule Load() {
    FfmpegModule module;
    const std::vector<std::string> candidates = Candidates();
    if (candidates.empty()) {
        module.problem =
            std::string(kFfmpegModuleFile) + " cannot be looked for: the folder of the program is unknown";
        return module;
    }
    // The first problem of a file that exists says most; else the first one.
    std::string firstProblem, problemOfExisting;
    for (const std::string& path : candidates) {
        const std::string problem = TryModule(path, &module);
        if (problem.empty()) return module;
        if (firstProblem.empty()) firstProblem = problem;
        if (problemOfExisting.empty() && access(path.c_str(), F_OK) == 0) problemOfExisting = problem;
    }
    module.problem = problemOfExisting.empty() ? firstProblem : problemOfExisting;
    return module;
}

// Loaded once per process, by the first caller (thread-safe).
const FfmpegModule& Module() {
    static const FfmpegModule module = Load();
    return module;
}

std::string Unavailable(const std::string& who) {
    return who + ": video containers need gmc's FFmpeg module " + kFfmpegModuleFile +
           ", which cannot be loaded: " + Module().problem;
}

}  // namespace

std::unique_ptr<FrameReader> OpenFfmpegFile(const std::string& name, const ReaderOptions& options,
                                            std::string* error) {
    const FfmpegModule& module = Module();
    if (module.openReader == nullptr) {
        *error = Unavailable(name);
        return nullptr;
    }
    return std::unique_ptr<FrameReader>(module.openReader(&name, &options, error));
}

std::unique_ptr<FrameWriter> OpenFfmpegWriter(const std::string& name, const WriterOptions& options,
                                              std::string* error) {
    const FfmpegModule& module = Module();
    if (module.openWriter == nullptr) {
        *error = Unavailable("output '" + name + "'");
        return nullptr;
    }
    return std::unique_ptr<FrameWriter>(module.openWriter(&name, &options, error));
}

// Without the module no content is taken for a container: the kind then
// follows the extension, and a container's reader says what is missing.
bool FfmpegProbes(const std::string& name) {
    const FfmpegModule& module = Module();
    return module.probes != nullptr && module.probes(&name);
}

}  // namespace detail
}  // namespace video

namespace video {
namespace detail {

bool FfmpegMuxes(const std::string& name) {
    const FfmpegModule& module = Module();
    return module.muxes != nullptr && module.muxes(&name);
}

}  // namespace detail
}  // namespace video
