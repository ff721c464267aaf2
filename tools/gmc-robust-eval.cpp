// gmc-robust-eval: measures the default estimation and the robust mode on
// sequences made by gmc-synth, against their ground truth. For every preset it
// prints the median, 90th percentile and maximum corner error (pixels) of the
// model each mode applied, the estimation time per pair and, in robust mode,
// how often each reason was given. Both modes run in this process on the same
// frames read back through the file library.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "BinGlobalMotionEstimator.h"
#include "BinImage.h"
#include "GlobalMotionCompensator.h"
#include "PairResult.h"
#include "RobustEstimator.h"
#include "SyntheticScene.h"
#include "VidsFile.h"
#include "YUVImage.h"

namespace {

struct Case {
    std::string name;  // shown in the table
    std::string args;  // gmc-synth options
    int width, height;
};

// RunMode adds to one of these for each mode of a preset, and main keeps the same pair of tallies
// over every seed, so the figures printed describe all pairs of all seeds together, not an average
// of separate runs.
struct Tally {
    std::vector<double> errors;     // corner error of the applied model, every pair
    std::vector<double> estimates;  // corner error of the estimate before the choice
    double seconds = 0;             // estimation CPU time
    int pairs = 0;
    // Can end up negative: the first pair replaces the initial 0, whatever its sign.
    double maeExcess = 0;  // largest compensated MAE minus the MAE of no compensation
    std::map<std::string, int> reasons;
};

// Nearest-rank percentile, with no interpolation: 5 values at q 0.5 give ceil(2.5) - 1 = 2, the
// middle one, and 4 values give index 1, the lower of the middle two. q must be above 0, as the
// rank is reduced by one. The vector is taken by value so that sorting leaves the tally's pair
// order alone. No values give NAN, which shows in the table as such.
double Percentile(std::vector<double> v, double q) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    const size_t i = static_cast<size_t>(std::ceil(q * v.size())) - 1;
    return v[std::min(i, v.size() - 1)];
}

// Makes one shell word of s for std::system. Inside single quotes only the quote itself is
// special, so each one closes the word, adds an escaped quote and opens it again: it's becomes
// 'it'\''s'.
std::string Quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += (c == '\'') ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Mean absolute error of the pair under the six coefficients at a. scratch is handed to every call
// in turn, so nothing may count on its content between calls.
double Mae(lumen::YUVImage& previous, lumen::YUVImage& current, const double* a, lumen::YUVImage& scratch) {
    std::vector<double> v(a, a + 6);
    MotionModel model(v);
    GlobalMotionCompensator compensator(model);
    return compensator.CompensateWithMAE(previous, current, scratch, 100);
}

// Runs one mode over the sequence; false when the sequence cannot be read.
bool RunMode(const std::string& base, bool robust, Tally* tally) {
    lumen::VidsFile file;
    if (file.Open(base, lumen::OPEN_OLD) != lumen::RC_OK) return false;
    const std::vector<synth::Affine> truth = synth::ReadTruth(base + "_truth.csv");
    const int n = file.NumberOfImages();
    // n frames make n - 1 pairs, and the loop below reads truth[i - 1] for the pair of frames i -
    // 1 and i. A truth file of another length would index wrongly or score against the wrong pair,
    // so the sequence is refused.
    if (static_cast<int>(truth.size()) != n - 1) return false;
    const int w = file.Width(lumen::COMP_Y), h = file.Height(lumen::COMP_Y);
    lumen::YUVImage current(file), previous(file), scratch(file);
    BinImage mask(w, h, 0, 255);
    mask.ClearRawData(0);
    // Built afresh in each call, so that neither the other mode nor an earlier seed passes its
    // state on to this run.
    BinGlobalMotionEstimator estimator(3, 0.1, 0.005, 0.1, file);
    estimator.SetConsole(nullptr);
    RobustEstimator chooser(estimator);
    int blocks = 0;
    for (int i = 1; i < n; ++i) {
        if (file.Read(current, i) != lumen::RC_TRANSFERRED ||
            file.Read(previous, i - 1) != lumen::RC_TRANSFERRED)
            return false;
        PairResult r;
        // clock() counts the processor time of the process, not elapsed time. The reads above and
        // the error measurements below stay outside the interval, so the two modes are compared on
        // estimation alone.
        const std::clock_t t0 = std::clock();
        if (robust) {
            chooser.EstimatePair(current, previous, mask, &r);
        } else {
            // The first pair has an entry point of its own, so the pairs have to be walked in
            // order from i = 1.
            if (i == 1)
                estimator.EstimateFirst(current, previous, mask, &blocks);
            else
                estimator.Estimate(current, previous, mask, &blocks);
            // Default mode fills the same two fields that EstimatePair is given r for: the model
            // the estimator holds after the call counts as applied, the last outcome as the
            // estimate. The scoring below then needs no case for the mode.
            const std::vector<double> held = estimator.GetModel().getParameterVector();
            for (int k = 0; k < 6; ++k) r.applied[k] = held[k];
            for (int k = 0; k < 6; ++k) r.estimate[k] = estimator.LastOutcome().estimate[k];
        }
        tally->seconds += static_cast<double>(std::clock() - t0) / CLOCKS_PER_SEC;
        synth::Affine applied, estimate;
        for (int k = 0; k < 6; ++k) applied[k] = r.applied[k];
        for (int k = 0; k < 6; ++k) estimate[k] = r.estimate[k];
        tally->errors.push_back(synth::CornerDistance(applied, truth[i - 1], w, h));
        tally->estimates.push_back(synth::CornerDistance(estimate, truth[i - 1], w, h));
        // Coefficients run offset, x factor, y factor, first for x and then for y, so the ones
        // stand at places 1 and 5.
        const double identity[6] = {0, 1, 0, 0, 0, 1};
        const double excess =
            Mae(previous, current, r.applied, scratch) - Mae(previous, current, identity, scratch);
        // Testing pairs == 0 lets the first pair set the maximum. Excesses of -3 and -1 thus
        // report -1, where a comparison with the initial 0 would report 0. The counter must
        // therefore be raised after this line.
        if (tally->pairs == 0 || excess > tally->maeExcess) tally->maeExcess = excess;
        // In default mode nothing sets r.reason, so counting it there would mean nothing.
        if (robust) tally->reasons[PairReasonName(r.reason)]++;
        tally->pairs++;
    }
    file.Close();
    return true;
}

// Cuts the program path at its last slash: bin/gmc-robust-eval gives bin, and a bare name gives
// the current directory.
std::string ToolDir(const char* argv0) {
    const std::string self = argv0;
    const size_t slash = self.rfind('/');
    return slash == std::string::npos ? std::string(".") : self.substr(0, slash);
}

}  // namespace

int main(int argc, char** argv) {
    int seeds = 3;
    bool quick = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--seeds" && i + 1 < argc) {
            seeds = std::atoi(argv[++i]);
        } else if (arg == "--quick") {
            quick = true;
        } else {
            std::fprintf(stderr,
                         "usage: gmc-robust-eval [--seeds N] [--quick]\n"
                         "Runs gmc-synth (beside this program) for every preset and N seeds (default 3),\n"
                         "estimates each sequence in default and robust mode and prints the corner error\n"
                         "of the applied models; --quick uses fewer, smaller sequences.\n");
            return 2;
        }
    }
    // atoi gives 0 for text that is no number, so that case, like zero or a negative count, runs a
    // single seed.
    if (seeds < 1) seeds = 1;
    const std::string synthTool = ToolDir(argv[0]) + "/gmc-synth";
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char dirTemplate[] = "/tmp/gmc-robust-eval-XXXXXX";
    if (mkdtemp(dirTemplate) == nullptr) {
        std::fprintf(stderr, "gmc-robust-eval: cannot create a scratch directory\n");
        return 1;
    }
    const std::string dir = dirTemplate;

    // 30 frames make 29 pairs, so the default 3 seeds put 87 errors behind each figure; a quick
    // run has 11 pairs a seed, or 33.
    const int frames = quick ? 12 : 30;
    std::vector<Case> cases;
    // Four motions with 0, 1 and 2 objects each: twelve presets.
    for (const char* motion : {"pan", "zoom", "rotate", "panzoom"})
        for (int objects = 0; objects <= 2; ++objects)
            cases.push_back({std::string(motion) + " obj" + std::to_string(objects),
                             std::string("--motion ") + motion + " --objects " + std::to_string(objects), 352,
                             288});
    cases.push_back({"still noise2", "--motion still --noise 2", 352, 288});
    cases.push_back({"still noise2 obj1", "--motion still --noise 2 --objects 1", 352, 288});
    cases.push_back({"shake obj0", "--motion shake", 352, 288});
    cases.push_back({"shake obj1", "--motion shake --objects 1", 352, 288});
    const int hw = quick ? 352 : 720, hh = quick ? 288 : 576;
    cases.push_back({"handheld obj0", "--motion handheld", hw, hh});
    cases.push_back({"handheld obj1", "--motion handheld --objects 1", hw, hh});

    std::printf(
        "corner error (pixels) of the applied model; of the estimate before the choice in brackets;\n"
        "maeExcess: largest compensated MAE minus the MAE of no compensation\n");
    std::printf("%-18s %-8s %9s %9s %9s %9s %9s %9s %10s  %s\n", "preset", "mode", "median", "p90", "max",
                "[median]", "[p90]", "ms/pair", "maeExcess", "reasons (robust)");
    int status = 0;
    double totalSeconds[2] = {0, 0};
    for (const Case& c : cases) {
        Tally modes[2];
        for (int seed = 1; seed <= seeds; ++seed) {
            const std::string base = dir + "/s";
            // A fresh pair each time: the file library would keep backups.
            std::remove((base + ".des").c_str());
            std::remove((base + ".pic").c_str());
            // The program path and the base name are quoted, but c.args is left bare so that the
            // shell splits it into separate options.
            const std::string command = Quote(synthTool) + " --size " + std::to_string(c.width) + "x" +
                                        std::to_string(c.height) + " --frames " + std::to_string(frames) +
                                        " --seed " + std::to_string(seed) + " " + c.args + " " + Quote(base);
            if (std::system(command.c_str()) != 0) {
                std::fprintf(stderr, "gmc-robust-eval: gmc-synth failed: %s\n", command.c_str());
                // One failed sequence costs its own seed alone: the rest still run and the table
                // is printed, while the exit status records the failure.
                status = 1;
                continue;
            }
            for (int m = 0; m < 2; ++m)
                if (!RunMode(base, m == 1, &modes[m])) {
                    std::fprintf(stderr, "gmc-robust-eval: cannot read %s\n", base.c_str());
                    status = 1;
                }
        }
        for (int m = 0; m < 2; ++m) totalSeconds[m] += modes[m].seconds;
        for (int m = 0; m < 2; ++m) {
            const Tally& t = modes[m];
            std::string reasons;
            for (const auto& kv : t.reasons) reasons += kv.first + ":" + std::to_string(kv.second) + " ";
            // The maximum is the percentile at 1.0, whose rank is the last sorted value. If every
            // seed of a preset failed, the errors print as nan and the time as 0.
            std::printf("%-18s %-8s %9.4f %9.4f %9.4f %9.4f %9.4f %9.2f %10.4f  %s\n", c.name.c_str(),
                        m == 0 ? "default" : "robust", Percentile(t.errors, 0.5), Percentile(t.errors, 0.9),
                        Percentile(t.errors, 1.0), Percentile(t.estimates, 0.5), Percentile(t.estimates, 0.9),
                        t.pairs > 0 ? 1000 * t.seconds / t.pairs : 0.0, t.maeExcess, reasons.c_str());
        }
        // A preset can take long, so its rows are pushed out at once even when standard output is
        // a pipe or a file.
        std::fflush(stdout);
    }
    // No ratio is printed when default mode recorded no time, which would make it a division by
    // zero.
    if (totalSeconds[0] > 0)
        std::printf("estimation time, robust / default, all presets: %.2f\n",
                    totalSeconds[1] / totalSeconds[0]);
    // Reached after failed seeds too, so their files go as well; the result of the removal does
    // not alter the exit status.
    std::system(("rm -rf " + Quote(dir)).c_str());
    return status;
}
