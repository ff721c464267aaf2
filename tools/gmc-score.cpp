// gmc-score: compares the models a gmc run used, read from the per-pair CSV
// it wrote with --csv, with the true models written by gmc-synth, as the
// largest distance in pixels between the frame corners mapped by the two.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "PairResult.h"
#include "SyntheticScene.h"

namespace {

void PrintUsage(std::FILE* to) {
    std::fprintf(to,
                 "usage: gmc-score TRUTH.csv RESULTS.csv WIDTH HEIGHT\n"
                 "Prints, for every pair, the largest distance in pixels between the frame corners\n"
                 "mapped by the model gmc applied (RESULTS.csv, written by gmc --csv) and by the true\n"
                 "model (TRUTH.csv, written by gmc-synth), then the mean and the worst.\n"
                 "A console transcript of a gmc run is read too, in place of RESULTS.csv.\n");
}

// The CSV's reason column (robust runs) is kept per pair in *reasons.
bool ReadResults(const std::string& text, std::vector<synth::UsedModel>* used,
                 std::vector<std::string>* reasons) {
    std::istringstream in(text);
    std::string line;
    // The header decides the format: rfind at position 0 is a prefix test. On false nothing has
    // been appended yet, so main can hand the same text to ParseRun with an empty list.
    if (!std::getline(in, line) || line.rfind("pair,a0,", 0) != 0) return false;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        PairResult r;
        // A row that does not parse is passed over. used and reasons are appended together below,
        // so equal indexes refer to the same pair.
        if (!results::ParseCsvLine(line, &r)) continue;
        synth::UsedModel u;
        u.pair = r.pair;
        for (int i = 0; i < 6; ++i) {
            u.estimate[i] = r.estimate[i];
            u.model[i] = r.applied[i];
        }
        u.rejected = !r.accepted;
        used->push_back(u);
        reasons->push_back(PairReasonName(r.reason));
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
        PrintUsage(stdout);
        return 0;
    }
    if (argc != 5) {
        PrintUsage(stderr);
        return 2;
    }
    const std::vector<synth::Affine> truth = synth::ReadTruth(argv[1]);
    std::ifstream resultsFile(argv[2]);
    if (truth.empty() || !resultsFile) {
        std::fprintf(stderr, "gmc-score: cannot read %s or %s\n", argv[1], argv[2]);
        return 1;
    }
    char* end = nullptr;
    const long width = std::strtol(argv[3], &end, 10);
    // The number must fill the whole argument: 720x stops at the x and is refused, and an empty
    // argument gives 0, which fails the second test. The result is kept now because the next
    // strtol reuses end.
    const bool widthOk = *end == '\0' && width > 0;
    const long height = std::strtol(argv[4], &end, 10);
    if (!widthOk || *end != '\0' || height <= 0) {
        std::fprintf(stderr, "gmc-score: WIDTH and HEIGHT must be positive whole numbers\n");
        return 2;
    }
    std::stringstream text;
    // The whole file is held in memory because it may be read twice, first as CSV and then as a
    // transcript.
    text << resultsFile.rdbuf();
    std::vector<synth::UsedModel> used;
    std::vector<std::string> reasons;
    if (!ReadResults(text.str(), &used, &reasons)) used = synth::ParseRun(text.str());

    std::printf("pair  corner error (pixels)\n");
    double worst = 0, sum = 0;
    int count = 0;
    for (const synth::UsedModel& u : used) {
        // Pairs count from 1, so pair 1 is compared with truth[0]. Pairs with no true model are
        // neither printed nor counted in the mean.
        if (u.pair < 1 || u.pair > static_cast<int>(truth.size())) continue;
        const double d = synth::CornerDistance(u.model, truth[u.pair - 1], static_cast<int>(width),
                                               static_cast<int>(height));
        std::printf("%4d  %8.3f%s\n", u.pair, d,
                    u.rejected ? "  (estimate rejected, previous model used)" : "");
        worst = d > worst ? d : worst;
        sum += d;
        ++count;
    }
    // With no scored pair the summary is left out, which avoids dividing by zero, and the status
    // is still 0. Errors of 0.2 and 0.6 would print mean 0.400, worst 0.600.
    if (count > 0) std::printf("mean %.3f, worst %.3f pixels over %d pairs\n", sum / count, worst, count);
    return 0;
}
