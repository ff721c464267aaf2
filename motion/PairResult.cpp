/*
 * Converts pair results and their reasons to text and back. One name table serves both directions
 * of the reason lookup. CsvHeader, CsvLine and ParseCsvLine rely on the same column order, so a
 * change to one must be made in all three. The iteration counts vary in number but share one cell,
 * which keeps the later columns at fixed positions.
 */
#include "PairResult.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace {

// A reason without an entry here is written as "" and its name cannot be parsed.
constexpr struct {
    PairReason reason;
    const char* name;
} kReasonNames[] = {
    {PairReason::kNone, ""},
    {PairReason::kFirst, "first"},
    {PairReason::kAccepted, "accepted"},
    {PairReason::kRejected, "rejected"},
    {PairReason::kEstimate, "estimate"},
    {PairReason::kWideSearch, "wide-search"},
    {PairReason::kHeld, "held"},
    {PairReason::kIdentity, "identity"},
    {PairReason::kNoFit, "no-fit"},
};

}  // namespace

const char* PairReasonName(PairReason reason) {
    for (const auto& entry : kReasonNames)
        if (entry.reason == reason) return entry.name;
    return "";
}

bool ParsePairReason(const std::string& name, PairReason* reason) {
    for (const auto& entry : kReasonNames)
        if (name == entry.name) {
            *reason = entry.reason;
            return true;
        }
    return false;
}

namespace results {

namespace {

std::string Number(double v) {
    char buffer[40];
    // 0.1 is written as 0.10000000000000001. The longest finite value takes 24 characters, so the
    // buffer has room to spare.
    std::snprintf(buffer, sizeof buffer, "%.17g", v);
    return buffer;
}

}  // namespace

std::string CsvHeader(bool reason) {
    std::string h =
        "pair,a0,a1,a2,a3,a4,a5,accepted,blocks,mae,mae_identity,applied_a0,applied_a1,applied_a2,"
        "applied_a3,applied_a4,applied_a5,iterations,est_ms,comp_ms";
    if (reason) h += ",reason";
    return h;
}

std::string IterationsText(const std::vector<int>& iterations) {
    std::string s;
    for (size_t i = 0; i < iterations.size(); ++i) {
        if (i > 0) s += '/';
        s += std::to_string(iterations[i]);
    }
    return s;
}

std::string CsvLine(const PairResult& r, bool reason) {
    std::string s = std::to_string(r.pair);
    for (double v : r.estimate) s += "," + Number(v);
    s += r.accepted ? ",1" : ",0";
    s += "," + std::to_string(r.blocks);
    s += "," + Number(r.mae) + "," + Number(r.maeIdentity);
    for (double v : r.applied) s += "," + Number(v);
    s += "," + IterationsText(r.iterations);
    char times[64];
    // Times keep three decimals only, so unlike the other numbers they may not read back exactly.
    std::snprintf(times, sizeof times, ",%.3f,%.3f", r.estMs, r.compMs);
    s += times;
    if (reason) s += std::string(",") + PairReasonName(r.reason);
    return s;
}

bool ParseCsvLine(const std::string& line, PairResult* r) {
    std::vector<std::string> f;
    std::stringstream in(line);
    // No cell is produced after a trailing comma. A line written with an empty reason therefore
    // yields 20 cells and reads back as kNone.
    for (std::string cell; std::getline(in, cell, ',');) f.push_back(cell);
    if (f.size() < 20) return false;
    auto number = [](const std::string& s, double* v) {
        char* end = nullptr;
        *v = std::strtod(s.c_str(), &end);
        // The whole cell must be a number: "1.5x" and an empty cell fail, while "nan" is accepted
        // by strtod.
        return !s.empty() && end != nullptr && *end == '\0';
    };
    double v = 0;
    if (!number(f[0], &v)) return false;
    // Fields are stored as they are parsed, so a false return can leave *r partly overwritten.
    r->pair = static_cast<int>(v);
    for (int i = 0; i < 6; ++i)
        if (!number(f[1 + i], &r->estimate[i])) return false;
    r->accepted = f[7] == "1";
    if (!number(f[8], &v)) return false;
    r->blocks = static_cast<int>(v);
    if (!number(f[9], &r->mae) || !number(f[10], &r->maeIdentity)) return false;
    for (int i = 0; i < 6; ++i)
        if (!number(f[11 + i], &r->applied[i])) return false;
    r->iterations.clear();
    std::stringstream it(f[17]);
    // "3/2/1" gives 3, 2, 1; an empty cell gives no counts.
    for (std::string n; std::getline(it, n, '/');) r->iterations.push_back(std::atoi(n.c_str()));
    if (!number(f[18], &r->estMs) || !number(f[19], &r->compMs)) return false;
    r->reason = PairReason::kNone;
    return f.size() <= 20 || ParsePairReason(f[20], &r->reason);
}

}  // namespace results
