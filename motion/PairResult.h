// The result of one frame pair, as the estimator and the driver found it: the
// one record the console, the MAE log, the CSV and JSON files, the report and
// the tools read.
#ifndef GMC_PAIRRESULT_H
#define GMC_PAIRRESULT_H

#include <string>
#include <vector>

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
    std::string reason;  // why the applied model was chosen (robust mode)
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
