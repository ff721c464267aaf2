/*
 * Turns argv into a filled RunOptions, or into an exit status when the run should not start. CLI11
 * writes each option straight into the struct through bound references, while help, version and
 * the positional names go to locals that are dealt with after the parse. Checks that involve
 * several options follow, and only then are the input and output names stored. Help goes to
 * standard output with status 0, errors to standard error with status 2.
 */
#include "CommandLine.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>

#include "gmc/version.h"

namespace {

const char* const kDescription =
    "Estimates and compensates the global motion of the sequence INPUT and writes the\n"
    "compensated frames to OUTPUT; the mean absolute error of every frame pair goes to\n"
    "mae_Bin.txt (see --log). Without OUTPUT (with --csv, --json or --report) the run\n"
    "only estimates.\n";

// Printed only by --help, after the option list; a wrong command line gets the shorter
// kDescription alone.
const char* const kKinds =
    "\n"
    "INPUT is a .des/.pic pair (NAME, NAME.des or NAME.pic), a YUV4MPEG2 file (.y4m),\n"
    "any video FFmpeg reads (.mp4, .mkv, .avi, .mov, .webm, ...), a raw planar file\n"
    "(.yuv, see --raw), or - for a YUV4MPEG2 stream on standard input.\n"
    "OUTPUT is a pair (no extension, .des or .pic), a .y4m file, a .yuv file, a video\n"
    "container FFmpeg writes (.mkv .avi .nut: lossless FFV1, .mp4 .mov: H.264, .webm: VP9,\n"
    ".ts .mpg ...), or - for YUV4MPEG2 on standard output (console lines then go to\n"
    "standard error); any other name is refused. Colour outputs keep the input's chroma\n"
    "(--no-color: luminance only; a pair is luminance only unless --color). A container\n"
    "output keeps the input's frame times, audio and subtitles (--no-audio drops them),\n"
    "display matrix, field order and colour tags where it can hold them.\n"
    "\n"
    "Examples:\n"
    "  gmc sequence compensated                    a .des/.pic pair in and out\n"
    "  gmc clip.y4m out.y4m --csv pairs.csv        YUV4MPEG2, results as CSV\n"
    "  gmc clip.mp4 out.mkv --json run.json        any video, colour and sound kept\n"
    "  gmc clip.mp4 --csv pairs.csv                estimation only\n"
    "  ffmpeg -i clip.mp4 -f yuv4mpegpipe - | gmc - out.y4m\n"
    "  gmc --raw 352x288:420 dump.bin out.y4m      raw planar samples\n"
    "  gmc clip.mp4 - --quiet | ffplay -           watch the compensated frames\n";

// The caller picks the stream: standard output for a requested help, standard error for a wrong
// command line, so that a pipe reading frames or results never receives usage text.
void PrintUsage(std::FILE* to, const char* program) {
    std::fprintf(to, "usage: %s [OPTIONS] INPUT [OUTPUT]\n%s", program, kDescription);
}

}  // namespace

const char* GmcVersion() {
    return GMC_VERSION_STRING;
}

// Expects a freshly constructed RunOptions: an option that is absent leaves its field untouched,
// and the arguments are appended to whatever the vector holds.
int ParseCommandLine(int argc, char** argv, RunOptions* options) {
    const char* program = argc > 0 ? argv[0] : "gmc";
    for (int i = 1; i < argc; ++i) options->arguments.push_back(argv[i]);

    CLI::App app{"", "gmc"};
    // Without CLI11's own flag, --help raises no exception. The built-in one throws a type derived
    // from ParseError, which the catch below would report as an error with status 2.
    app.set_help_flag();  // help is printed by hand, with the usage line first
    bool help = false, version = false;
    std::vector<std::string> names;
    app.add_flag("-h,--help", help, "Print this help and exit");
    app.add_flag("--version", version, "Print the version and exit");
    app.add_option("--input-format", options->inputFormat, "Force the input kind")
        ->check(CLI::IsMember({"pair", "y4m", "video", "raw"}));
    // Stored as text; the size and format are not examined here.
    app.add_option("--raw", options->raw,
                   "Raw planar input of WxH samples, FORMAT 400|420|422|444 (default 420)")
        ->type_name("WxH[:FORMAT]");
    app.add_flag(
        "--color", options->color,
        "Warp the chroma planes too and keep the input's chroma format (the default for every output "
        "but a pair)");
    app.add_flag("--no-color", options->noColor, "Luminance only");
    app.add_flag("--no-audio", options->noAudio, "Copy no audio or subtitle streams into a container output");
    // The range applies only to a value that is given, so the default 0 survives the parse and
    // still means that no rate was named.
    app.add_option("--fps", options->fps, "Frame rate of a raw input (default 25)")
        ->type_name("RATE")
        ->check(CLI::Range(0.001, 1000000.0));
    // 0 is outside the range and cannot be typed, which keeps it free to mean every core.
    app.add_option("--threads", options->threads, "Threads of the estimation (default: every core; 1: one)")
        ->type_name("N")
        ->check(CLI::Range(1, 1024));
    app.add_option("--kernels", options->kernels,
                   "Kernel twins: auto (default: the fast ones, with the widest instructions the processor "
                   "has) or plain, the written loops")
        ->check(CLI::IsMember({"plain", "auto", "fast"}));
    app.add_flag("--robust", options->robust,
                 "Choose each pair's model by the pair's own evidence (adds a reason column to the CSV)");
    app.add_option("--codec", options->codec, "Encoder of a video output (default: lossless where possible)")
        ->type_name("NAME");
    app.add_option("--csv", options->csv, "Per-pair results as CSV (- for standard output)")
        ->type_name("FILE");
    app.add_option("--json", options->json, "Per-pair results and the run as JSON (- for standard output)")
        ->type_name("FILE");
    app.add_option("--log", options->log, "The MAE log (default mae_Bin.txt)")->type_name("FILE");
    app.add_flag("--no-log", options->noLog, "Write no MAE log");
    app.add_flag("-q,--quiet", options->quiet,
                 "No per-pair console lines (errors still go to standard error; the progress line stays)");
    app.add_flag("--no-progress", options->noProgress, "No progress line on a terminal");
    // The least is 2 because a pair needs two frames. The cast comes before the shift, since
    // shifting a plain int by 40 would overflow, and it gives both bounds the same type.
    app.add_option("--frames", options->frames, "Process N frames at most")
        ->type_name("N")
        ->check(CLI::Range(2LL, static_cast<long long>(1) << 40));
    app.add_option("--start", options->start, "Begin at frame K (0 = the first)")
        ->type_name("K")
        ->check(CLI::NonNegativeNumber);
    app.add_option("--report", options->report, "Write an HTML report of the run (plots, images) into DIR")
        ->type_name("DIR");
    app.add_option("--report-pairs", options->reportPairs,
                   "Pairs the report shows, e.g. 1,5,10-12 (default: chosen automatically)")
        ->type_name("LIST");
    // Zero names are allowed at this stage so that --help and --version work alone. A third name
    // is left over and refused as an extra.
    app.add_option("names", names, "INPUT [OUTPUT]")->expected(0, 2);
    app.allow_extras(false);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        std::fprintf(stderr, "gmc: %s\n", e.what());
        std::fprintf(stderr, "Run '%s --help' for the options.\n", program);
        return 2;
    }
    // Tested before the names are counted, and before --version, so help wins when both are given.
    // A bad option beside --help has already ended in the catch above.
    if (help) {
        PrintUsage(stdout, program);
        std::string list = app.help("", CLI::AppFormatMode::Normal);
        // The generated list without its own usage line.
        const std::size_t options_at = list.find("Options:");
        // When the heading is not found, the list is printed whole.
        if (options_at != std::string::npos) list = list.substr(options_at);
        std::fprintf(stdout, "\n%s%s", list.c_str(), kKinds);
        return 0;
    }
    if (version) {
        std::printf("gmc %s\n", GmcVersion());
        return 0;
    }
    // One name is enough when results go somewhere: "clip.mp4 --csv pairs.csv" passes, while
    // "clip.mp4" alone prints the usage and returns 2. --log does not count here.
    const bool resultsOnly = !options->csv.empty() || !options->json.empty() || !options->report.empty();
    if (names.empty() || (names.size() < 2 && !resultsOnly)) {
        PrintUsage(stderr, program);
        return 2;
    }
    if (options->color && options->noColor) {
        std::fprintf(stderr, "gmc: --color and --no-color exclude each other\n");
        return 2;
    }
    // Asked of the parser because the field has a default: "--log mae_Bin.txt" leaves the same
    // string as no option at all.
    options->logGiven = app.count("--log") > 0;
    if (options->noLog && app.count("--log") > 0) {
        std::fprintf(stderr, "gmc: --log and --no-log exclude each other\n");
        return 2;
    }
    options->input = names[0];
    // An empty output marks a run that only estimates.
    options->output = names.size() > 1 ? names[1] : std::string();
    // Each comparison adds 0 or 1: OUTPUT "-" with "--csv -" gives 2 and is refused, as the two
    // would mix in one stream. INPUT "-" is standard input and is not counted.
    int toStdout = (options->output == "-") + (options->csv == "-") + (options->json == "-");
    if (toStdout > 1) {
        std::fprintf(stderr, "gmc: only one of OUTPUT, --csv and --json can be - (standard output)\n");
        return 2;
    }
    return -1;
}
