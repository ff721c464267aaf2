// The gmc command line: two sequence names and the options beside them.
#ifndef GMC_CLI_COMMANDLINE_H
#define GMC_CLI_COMMANDLINE_H

#include <string>
#include <vector>

struct RunOptions {
    std::string input;
    std::string output;
    std::string inputFormat;  // "" (by content and name), pair, y4m, video, raw
    std::string raw;          // WxH[:FORMAT] of a raw planar input
    std::string codec;        // encoder of a video output, "" for the container's default
    bool color = false;       // --color: also for a pair output
    bool noColor = false;     // --no-color: luminance only
    bool noAudio = false;     // --no-audio: no audio or subtitles copied
    double fps = 0;           // --fps of a raw input, 0 for 25
    bool noProgress = false;
    bool logGiven = false;  // --log named (an estimation-only run then writes it)
    std::string csv;        // "" none, "-" standard output
    std::string json;       // "" none, "-" standard output
    std::string log = "mae_Bin.txt";
    bool noLog = false;
    bool quiet = false;
    bool robust = false;
    int threads = 0;        // 0: the number of cores
    std::string kernels;    // "" (GMC_KERNELS or fast), plain, fast
    long long frames = -1;  // -1: every frame from `start` on
    long long start = 0;
    std::string report;                  // "" none, else the folder of the HTML report
    std::string reportPairs;             // "" automatic, else the pair list of --report-pairs
    std::vector<std::string> arguments;  // as given, for the run records
};

// Parses argv into *options. Returns -1 when the run should go ahead, else
// the exit status (0 after --help or --version, 2 for a wrong command line,
// with the message or usage already printed).
int ParseCommandLine(int argc, char** argv, RunOptions* options);

// The program's version, as `gmc --version` prints it.
const char* GmcVersion();

#endif
