// The engine's own arithmetic beside the estimator: the identity MAE over the
// pixels a warp fills, against the literal per-pixel test.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "HelperFunctions.h"
#include "SequenceEngine.h"

namespace {

double IdentityMaeLiteral(const lumen::YUVImage& p, const lumen::YUVImage& c, const double* a) {
    const int W = p.Width(lumen::COMP_Y), H = p.Height(lumen::COMP_Y);
    double sum = 0;
    long long count = 0;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const double dispX = (a[0] + x * a[1]) + y * a[2];
            const double dispY = (a[3] + x * a[4]) + y * a[5];
            const int x1 = FloorToInt(dispX), y1 = FloorToInt(dispY);
            if (x1 >= 0 && x1 < W - 1 && y1 >= 0 && y1 < H - 1) {
                sum += std::abs(p.GetPixel(lumen::COMP_Y, x, y) - c.GetPixel(lumen::COMP_Y, x, y));
                ++count;
            }
        }
    return sum / count;
}

struct Model {
    const char* label;
    double a[6];
};

void PrintTo(const Model& c, std::ostream* os) {
    *os << c.label;
}

class IdentityMae : public testing::TestWithParam<Model> {};

TEST_P(IdentityMae, CountsExactlyTheFilledPixels) {
    const double* a = GetParam().a;
    for (const auto& size : {std::pair<int, int>{8, 8}, {97, 75}, {160, 33}}) {
        lumen::YUVImage p(lumen::YUV400, size.first, size.second), c(lumen::YUV400, size.first, size.second);
        std::mt19937 rng(size.first);
        const size_t n = static_cast<size_t>(size.first) * size.second;
        for (size_t i = 0; i < n; ++i) {
            p.GetArray(lumen::COMP_Y)[i] = static_cast<unsigned char>(rng());
            c.GetArray(lumen::COMP_Y)[i] = static_cast<unsigned char>(rng());
        }
        const double fast = SequenceEngine::IdentityMAE(p, c, a), literal = IdentityMaeLiteral(p, c, a);
        if (std::isnan(literal))
            EXPECT_TRUE(std::isnan(fast)) << size.first << "x" << size.second;
        else
            EXPECT_EQ(fast, literal) << size.first << "x" << size.second;
    }
}

const double kNan = std::numeric_limits<double>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(
    Models, IdentityMae,
    testing::Values(Model{"identity", {0, 1, 0, 0, 0, 1}}, Model{"shift", {2.5, 1, 0, -3.25, 0, 1}},
                    Model{"rotation", {4, 0.98, 0.17, -6, -0.17, 0.98}},
                    Model{"mirror", {90, -1, 0, 70, 0, -1}}, Model{"shear", {0, 1, 0.6, 0, 0.4, 1}},
                    Model{"huge_scale", {0, 1e12, 0, 0, 0, 1}}, Model{"outside", {1e6, 1, 0, 0, 0, 1}},
                    Model{"nan", {kNan, 1, 0, 0, 0, 1}}),
    [](const testing::TestParamInfo<Model>& info) { return std::string(info.param.label); });

}  // namespace
