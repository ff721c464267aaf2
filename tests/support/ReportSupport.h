// Shared pieces of the report tests: the page checker, frames made in code
// and a run of records fed to a ReportWriter.
#ifndef GMC_TESTS_SUPPORT_REPORTSUPPORT_H
#define GMC_TESTS_SUPPORT_REPORTSUPPORT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "CliSupport.h"
#include "Png.h"
#include "ReportWriter.h"

namespace reporttest {

inline bool HavePython() {
    return std::system("command -v python3 >/dev/null 2>&1") == 0;
}

// The checker's summary of a page; {"error": ...} when it is not well-formed.
inline nlohmann::json CheckPage(const std::string& page) {
    const std::string script = std::string(GMC_SOURCE_DIR) + "/tests/report_check.py";
    // Run beside the page: the capture files of parallel tests must not meet.
    const std::string dir = page.substr(0, page.find_last_of('/'));
    const cli::Result r = cli::Run(dir, "python3 " + cli::Quote(script) + " " + cli::Quote(page));
    nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
    if (j.is_discarded()) return nlohmann::json{{"error", "checker printed no JSON: " + r.out + r.err}};
    return j;
}

inline std::vector<unsigned char> Bytes(const std::string& path) {
    const std::string s = cli::Slurp(path);
    return std::vector<unsigned char>(s.begin(), s.end());
}

inline report::Raster DecodeFile(const std::string& path) {
    report::Raster image;
    std::string error;
    EXPECT_TRUE(report::DecodePngRgb(Bytes(path), 4096, &image, &error)) << path << ": " << error;
    return image;
}

// A texture with samples in 16 .. 239 (never 0), shifted by dx columns.
inline std::vector<unsigned char> Texture(int w, int h, int dx, uint32_t seed) {
    std::vector<unsigned char> f(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint32_t v =
                static_cast<uint32_t>(x + dx) * 2654435761u ^ static_cast<uint32_t>(y) * 40503u ^ seed;
            v ^= v >> 13;
            v *= 0x5bd1e995u;
            v ^= v >> 15;
            f[static_cast<size_t>(y) * w + x] = static_cast<unsigned char>(16 + v % 224);
        }
    return f;
}

// A w x h mask with the 8x8 blocks (bx, by) set to 255.
inline std::vector<unsigned char> BlockMask(int w, int h, const std::vector<std::pair<int, int>>& blocks) {
    std::vector<unsigned char> m(static_cast<size_t>(w) * h, 0);
    for (const auto& b : blocks)
        for (int y = b.second * 8; y < b.second * 8 + 8 && y < h; ++y)
            for (int x = b.first * 8; x < b.first * 8 + 8 && x < w; ++x)
                m[static_cast<size_t>(y) * w + x] = 255;
    return m;
}

inline PairResult Record(int pair, double mae, bool accepted) {
    PairResult r;
    r.pair = pair;
    r.mae = mae;
    r.maeIdentity = mae * 3 + 1;
    r.accepted = accepted;
    r.blocks = 10 + pair % 7;
    r.applied[0] = 0.5 * pair;
    r.applied[3] = -0.25 * pair;
    r.applied[1] = r.applied[5] = 1.0 + 0.001 * pair;
    r.estMs = 4.0;
    r.compMs = 1.0;
    return r;
}

// Feeds `pairs` pairs (1 .. pairs) of w x h frames, rejecting the pairs in
// `rejected` and giving `worst` the largest MAE, with one marked block.
inline void FeedRun(report::ReportWriter& writer, int pairs, const std::set<int>& rejected, int worst, int w,
                    int h) {
    const std::vector<unsigned char> mask = BlockMask(w, h, {{1, 1}});
    for (int p = 1; p <= pairs; ++p) {
        const std::vector<unsigned char> cur = Texture(w, h, p, 7), prev = Texture(w, h, p - 1, 7);
        const double mae = p == worst ? 40.0 : 2.0 + (p % 5) * 0.5;
        writer.AddPair(Record(p, mae, rejected.count(p) == 0), cur.data(), prev.data(), prev.data(),
                       mask.data(), w, h);
    }
}

}  // namespace reporttest

#endif
