// gmc-stabilize: steadies a shaky video. The camera path is chained from
// gmc's per-pair models, smoothed, and every frame warped onto the smoothed
// path inside a crop window that no frame leaves uncovered.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Kernels.h"
#include "Stabilizer.h"
#include "gmc/version.h"

namespace {

void Usage(std::FILE* to) {
    std::fprintf(to,
                 "usage: gmc-stabilize INPUT OUTPUT [options]\n"
                 "Steadies a shaky video: INPUT and OUTPUT of any kind gmc reads and writes\n"
                 "(descriptor/picture pair, .y4m or - for standard input/output, .yuv, .mkv, .mp4, ...).\n"
                 "  --smooth S         l1 (default: L1-optimal path), gaussian:SIGMA (frames),\n"
                 "                     tripod[:FRAME] (a fixed camera) or none\n"
                 "  --crop C           auto (default: the largest window no frame leaves\n"
                 "                     uncovered), RATIO of each side (0 < RATIO <= 1) or none\n"
                 "  --border B         black (default), replicate or mirror: what fills pixels\n"
                 "                     outside the frame\n"
                 "  --estimator E      robust (default) or default: how each pair's model is chosen\n"
                 "  --motion FILE      the pair models of a gmc --csv run instead of estimating\n"
                 "  --window N         frames of one L1 programme (default 300; overlap N/5)\n"
                 "  --csv FILE         one row a frame: camera path, smoothed path, correction,\n"
                 "                     crop, reason (- for standard output)\n"
                 "  --gray             write luminance only\n"
                 "  --input-format K   pair, y4m, video or raw\n"
                 "  --raw WxH[:FMT]    geometry of a raw input\n"
                 "  --codec NAME       encoder of a video output\n"
                 "  --threads N        threads (default: all processors)\n"
                 "  --quiet            no notes on standard error\n"
                 "  --version, --help\n");
}

// What the run made before naming its output, taken away when a signal
// stops it: files first, then the folders they were in (unlink and rmdir are
// safe in a handler; a path that is the other kind just fails).
constexpr int kMaxTemporary = 16;
char temporaryPaths[kMaxTemporary][4096];
volatile std::sig_atomic_t temporaryCount = 0;

void NoteTemporary(const std::string& path) {
    const int n = temporaryCount;
    if (n >= kMaxTemporary || path.size() >= sizeof temporaryPaths[0]) return;
    std::memcpy(temporaryPaths[n], path.c_str(), path.size() + 1);
    temporaryCount = n + 1;
}

void TakeAwayAndStop(int signal) {
    for (int i = temporaryCount - 1; i >= 0; --i)
        if (unlink(temporaryPaths[i]) != 0) rmdir(temporaryPaths[i]);
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

int Bad(const std::string& what) {
    std::fprintf(stderr, "gmc-stabilize: %s\n", what.c_str());
    std::fprintf(stderr, "Run gmc-stabilize --help for the options.\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    stabilize::Options options;
    options.console = stderr;
    std::vector<std::string> names;
    int threads = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            Usage(stdout);
            return 0;
        }
        if (arg == "--version") {
            std::printf("gmc-stabilize %s\n", GMC_VERSION_STRING);
            return 0;
        }
        if (arg == "--quiet") {
            options.console = nullptr;
            continue;
        }
        if (arg == "--gray") {
            options.color = false;
            continue;
        }
        if (arg.size() < 2 || arg.compare(0, 2, "--") != 0) {
            names.push_back(arg);
            continue;
        }
        static const char* const kWithValue[] = {"--smooth", "--crop",   "--border", "--estimator",
                                                 "--motion", "--window", "--csv",    "--input-format",
                                                 "--raw",    "--codec",  "--threads"};
        bool known = false;
        for (const char* name : kWithValue) known = known || arg == name;
        if (!known) return Bad("unknown option " + arg);
        if (i + 1 >= argc) return Bad("option " + arg + " needs a value");
        const std::string value = argv[++i];
        std::string why;
        if (arg == "--smooth") {
            if (!stabilize::ParseSmooth(value, &options.smooth, &why)) return Bad("--smooth: " + why);
        } else if (arg == "--crop") {
            if (!stabilize::ParseCrop(value, &options.crop, &options.cropRatio, &why)) return Bad(why);
        } else if (arg == "--border") {
            if (!stabilize::ParseBorder(value, &options.border))
                return Bad("--border takes black, replicate or mirror, not '" + value + "'");
        } else if (arg == "--estimator") {
            if (value != "robust" && value != "default")
                return Bad("--estimator takes robust or default, not '" + value + "'");
            options.robust = value == "robust";
        } else if (arg == "--motion") {
            options.motion = value;
        } else if (arg == "--window") {
            char* end = nullptr;
            const long n = std::strtol(value.c_str(), &end, 10);
            if (value.empty() || *end != '\0' || n < 10 || n > 100000)
                return Bad("--window takes 10 to 100000 frames, not '" + value + "'");
            options.smooth.window = static_cast<int>(n);
            options.smooth.overlap = static_cast<int>(n / 5);
        } else if (arg == "--csv") {
            options.csv = value;
        } else if (arg == "--input-format") {
            if (value != "pair" && value != "y4m" && value != "video" && value != "raw")
                return Bad("--input-format takes pair, y4m, video or raw, not '" + value + "'");
            options.inputKind = value;
        } else if (arg == "--raw") {
            options.raw = value;
        } else if (arg == "--codec") {
            options.codec = value;
        } else if (arg == "--threads") {
            char* end = nullptr;
            const long n = std::strtol(value.c_str(), &end, 10);
            if (value.empty() || *end != '\0' || n < 1 || n > 1024)
                return Bad("--threads takes 1 to 1024, not '" + value + "'");
            threads = static_cast<int>(n);
        } else {
            return Bad("unknown option " + arg);
        }
    }
    if (names.size() != 2)
        return Bad(names.size() < 2 ? "INPUT and OUTPUT are needed" : "more than two names given");
    options.input = names[0];
    options.output = names[1];
    std::signal(SIGPIPE, SIG_IGN);
    options.temporary = NoteTemporary;
    for (int s : {SIGINT, SIGTERM, SIGHUP}) std::signal(s, TakeAwayAndStop);
    if (threads > 0) kernels::SetThreads(threads);
    std::string message;
    const int status = stabilize::Run(options, &message);
    if (status != 0) std::fprintf(stderr, "gmc-stabilize: %s\n", message.c_str());
    return status;
}
