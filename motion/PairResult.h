// The result of one frame pair, as the estimator and the driver found it: the
// one record the console, the MAE log, the CSV and JSON files, the report and
// the tools read.
#ifndef GMC_MOTION_PAIRRESULT_H
#define GMC_MOTION_PAIRRESULT_H

#include <string>
#include <vector>

// Why a pair's applied model was chosen. The default mode says whether the
// estimate passed the block-count rule; robust mode names the candidate it
// took. The names are the CSV's "reason" column and the JSON's "reason" key.
enum class PairReason {
    kNone,        // not set (a record read from a CSV without the column)
    kFirst,       // the first pair of a run: there is no earlier estimate
    kAccepted,    // the estimate passed the block-count rule
    kRejected,    // the estimate failed it; the last model was kept
    kEstimate,    // robust: the pair's own estimate
    kWideSearch,  // robust: the estimate refined from the wider search
    kHeld,        // robust: the model of the last pair, held
    kIdentity,    // robust: no motion
    kNoFit,       // robust: no candidate explains the pair better than no motion
};

// "first", "accepted", "rejected", "estimate", "wide-search", "held",
// "identity", "no-fit"; "" for kNone.
const char* PairReasonName(PairReason reason);
// The reason named `name` ("" gives kNone); false for an unknown name.
bool ParsePairReason(const std::string& name, PairReason* reason);

struct PairResult {
    int pair = 0;                             // index i of the later frame (1 .. N-1)
    double estimate[6] = {0, 1, 0, 0, 0, 1};  // the estimate before the acceptance test
    double applied[6] = {0, 1, 0, 0, 0, 1};   // the model the compensation used
    bool accepted = false;                    // the estimate became the applied model
    int blocks = 0;                           // marked blocks of the motion mask after the pair
    double mae = 0.0;                         // compensated MAE, as printed and logged
    double maeIdentity = 0.0;                 // MAE of no compensation over the same pixels
    std::vector<int> iterations;              // Gauss-Newton steps per level, coarsest first
    double estMs = 0.0;                       // estimator and compensator CPU time
    double compMs = 0.0;
    PairReason reason = PairReason::kNone;  // why the applied model was chosen
};

namespace results {

// "pair,a0,...,comp_ms"; with `reason` a last column "reason".
std::string CsvHeader(bool reason);
// One CSV line (no newline), doubles with %.17g so they read back exactly.
std::string CsvLine(const PairResult& r, bool reason);
// "3/2/1": the per-level counts joined by '/'.
std::string IterationsText(const std::vector<int>& iterations);
// Parses a line of CsvLine back (tools and tests); false on a malformed line.
bool ParseCsvLine(const std::string& line, PairResult* r);

}  // namespace results

#endif
