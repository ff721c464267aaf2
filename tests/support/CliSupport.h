// Runs the project's executables in scratch directories for end-to-end tests.
#ifndef GMC_TESTS_SUPPORT_CLISUPPORT_H
#define GMC_TESTS_SUPPORT_CLISUPPORT_H

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ScratchDir.h"

namespace cli {

// True in a build under AddressSanitizer or ThreadSanitizer, whose shadow
// memory needs an address space no `ulimit -v` leaves.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

struct Result {
    int status = -1;  // exit status, or -1 when the program did not exit normally
    std::string out, err;
};

inline std::string Slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

inline std::string Quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += (c == '\'') ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Runs `command` (a shell command line) in `dir`, capturing both streams.
inline Result Run(const std::string& dir, const std::string& command) {
    const std::string out = dir + "/.stdout", err = dir + "/.stderr";
    // Braces: the redirections cover every command of a list or pipeline.
    const std::string line =
        "cd " + Quote(dir) + " && { " + command + "\n} >" + Quote(out) + " 2>" + Quote(err);
    const int raw = std::system(line.c_str());
    Result r;
    if (raw != -1 && WIFEXITED(raw)) r.status = WEXITSTATUS(raw);
    r.out = Slurp(out);
    r.err = Slurp(err);
    std::remove(out.c_str());
    std::remove(err.c_str());
    return r;
}

inline std::string Gmc() {
    return Quote(GMC_BINARY);
}
inline std::string Tool(const std::string& name) {
    return Quote(std::string(GMC_TOOLS_DIR) + "/" + name);
}

// Console text without gmc's timing lines, which differ from run to run.
inline std::string WithoutTimingLines(const std::string& console) {
    std::string kept;
    std::istringstream in(console);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("Compensator time ", 0) != 0 && line.rfind("Estimator time ", 0) != 0)
            kept += line + "\n";
    return kept;
}

inline bool Exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Names in `dir`, sorted, hidden capture files excluded (the braces keep
// the whole pipeline's output in the capture).
inline std::vector<std::string> Listing(const std::string& dir) {
    Result r = Run(dir, "{ ls -1A . | grep -v '^\\.std' || true; }");
    std::vector<std::string> names;
    std::istringstream s(r.out);
    for (std::string n; std::getline(s, n);) names.push_back(n);
    return names;
}

// The ffprobe "key=value" lines of `entries` for `file` (`select`: more
// ffprobe options, such as -select_streams a).
inline std::string Probe(const std::string& where, const std::string& file, const std::string& entries,
                         const std::string& select = "") {
    return Run(where, "ffprobe -v error " + select + " -show_entries " + entries + " -of default=nw=1 " +
                          Quote(file))
        .out;
}

// The presentation times of the video frames of `file`, in seconds.
inline std::vector<double> FrameTimes(const std::string& where, const std::string& file) {
    const Result r =
        Run(where,
            "ffprobe -v error -select_streams v:0 -show_entries frame=pts_time -of csv=p=0 " + Quote(file));
    std::vector<double> times;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) times.push_back(std::atof(line.c_str()));
    return times;
}

// How often `what` occurs in `text`.
inline int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

using support::RemoveTree;
using support::ScratchDir;

}  // namespace cli

#endif
