// gmc-score: compares the models a gmc run used (read from its console
// output) with the true models written by gmc-synth, as the largest distance
// in pixels between the frame corners mapped by the two.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "SyntheticScene.h"

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: gmc-score TRUTH.csv GMC_OUTPUT.txt WIDTH HEIGHT\n");
        return 2;
    }
    const std::vector<synth::Affine> truth = synth::ReadTruth(argv[1]);
    std::ifstream logFile(argv[2]);
    if (truth.empty() || !logFile) {
        std::fprintf(stderr, "gmc-score: cannot read %s or %s\n", argv[1], argv[2]);
        return 1;
    }
    std::stringstream log;
    log << logFile.rdbuf();
    const int width = std::atoi(argv[3]), height = std::atoi(argv[4]);
    const std::vector<synth::UsedModel> used = synth::ParseRun(log.str());

    std::printf("pair  corner error (pixels)\n");
    double worst = 0, sum = 0;
    int count = 0;
    for (const synth::UsedModel& u : used) {
        if (u.pair < 1 || u.pair > static_cast<int>(truth.size())) continue;
        const double d = synth::CornerDistance(u.model, truth[u.pair - 1], width, height);
        std::printf("%4d  %8.3f%s\n", u.pair, d,
                    u.rejected ? "  (estimate rejected, previous model used)" : "");
        worst = d > worst ? d : worst;
        sum += d;
        ++count;
    }
    if (count > 0) std::printf("mean %.3f, worst %.3f pixels over %d pairs\n", sum / count, worst, count);
    return 0;
}
