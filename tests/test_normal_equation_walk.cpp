// The threaded normal-equation walk hands chunks of records between threads:
// whatever the timing (the summer making its own copy of a chunk held up,
// slots of the ring reused) and whichever vector paths make and sum them,
// the 27 sums stay the plain kernel's doubles.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "Kernels.h"
#include "NormalEquations.h"
#include "PlaneKernels.h"

namespace {

struct Patience {
    const char* name;
    int stalledChunkSpins;
};

void PrintTo(const Patience& c, std::ostream* os) {
    *os << c.name;
}

class WalkTimings : public testing::TestWithParam<Patience> {
  protected:
    void TearDown() override {
        kernels::fast::SetWalkPatience(-1);
        kernels::SetThreads(0);
        kernels::SetIsaLimit(kernels::Isa::Avx512);
    }
};

TEST_P(WalkTimings, SumsAreThePlainDoubles) {
    // Wide enough for more chunks than ring slots at every thread count.
    const int W = 420, H = 230;
    std::vector<unsigned char> cur(W * H), prev(W * H), mask(W * H, 0), diff(W * H);
    std::mt19937 rng(11);
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++) {
            prev[y * W + x] = static_cast<unsigned char>(128 + 90 * std::sin(x * 0.11) * std::cos(y * 0.07));
            cur[y * W + x] = static_cast<unsigned char>(
                128 + 90 * std::sin(x * 0.11 + 0.2) * std::cos(y * 0.07 - 0.1) + rng() % 9);
            if ((x / 16 + y / 12) % 5 == 0) mask[y * W + x] = 255;
        }
    const kernels::ConstPlane c(cur.data(), W, W, H), p(prev.data(), W, W, H), m(mask.data(), W, W, H);
    kernels::plain::AbsDiff(c, p, kernels::Plane{diff.data(), W, W, H});
    const kernels::ConstPlane d(diff.data(), W, W, H);
    kernels::fast::SetWalkPatience(GetParam().stalledChunkSpins);
    const double models[][6] = {{0, 1, 0, 0, 0, 1},
                                {1.37, 1.003, 0.021, -0.61, -0.018, 0.995},
                                {-9.5, 0.97, -0.05, 6.25, 0.04, 1.02},
                                // Only the first 19 columns and 29 rows land inside: most
                                // lines and chunks have no records.
                                {400.5, 1, 0, 200.25, 0, 1}};
    for (const double* a : models) {
        double pM[36] = {}, pb[6] = {}, qM[36] = {}, qb[6] = {};
        kernels::plain::MaskedNormalEquations(c, p, m, a, pM, pb);
        kernels::plain::InlierNormalEquations(c, p, d, 40, a, qM, qb);
        for (kernels::Isa isa : {kernels::Isa::Avx512, kernels::Isa::Avx2}) {
            if (isa > kernels::MachineIsa()) continue;
            kernels::SetIsaLimit(isa);
            for (int threads : {2, 6, 8, 16}) {
                SCOPED_TRACE(testing::Message() << threads << " threads, a0 = " << a[0]
                                                << (isa == kernels::Isa::Avx512 ? ", AVX-512" : ", AVX2"));
                kernels::SetThreads(threads);
                for (int rep = 0; rep < 3; rep++) {
                    double fM[36] = {}, fb[6] = {}, gM[36] = {}, gb[6] = {};
                    kernels::fast::MaskedNormalEquations(c, p, m, a, fM, fb);
                    kernels::fast::InlierNormalEquations(c, p, d, 40, a, gM, gb);
                    EXPECT_EQ(std::memcmp(fM, pM, sizeof fM), 0);
                    EXPECT_EQ(std::memcmp(fb, pb, sizeof fb), 0);
                    EXPECT_EQ(std::memcmp(gM, qM, sizeof gM), 0);
                    EXPECT_EQ(std::memcmp(gb, qb, sizeof gb), 0);
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Patience, WalkTimings,
                         testing::Values(Patience{"default", -1},
                                         // Every wait gives up at once: private copies.
                                         Patience{"impatient", 0}, Patience{"never_copies", 1 << 30}),
                         [](const testing::TestParamInfo<Patience>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace

namespace {

// A helper thread that keeps its kernels to itself never takes the pool:
// every kernel runs on it in one piece, with the same sums.
TEST(KernelsOnAHelperThread, RunThereInOnePieceWithTheSameSums) {
    kernels::SetThreads(8);
    const int W = 300, H = 240;
    std::vector<unsigned char> cur(W * H), prev(W * H), mask(W * H, 0);
    for (int i = 0; i < W * H; i++) {
        prev[i] = static_cast<unsigned char>(i * 7 % 251);
        cur[i] = static_cast<unsigned char>((i * 7 + 3) % 251);
    }
    const kernels::ConstPlane c(cur.data(), W, W, H), p(prev.data(), W, W, H), m(mask.data(), W, W, H);
    const double a[6] = {0.7, 1.001, 0.002, -0.4, -0.001, 0.999};
    double pM[36] = {}, pb[6] = {};
    kernels::plain::MaskedNormalEquations(c, p, m, a, pM, pb);
    std::vector<std::pair<int, int>> pieces;
    bool spread = true, sameSums = false;
    std::thread helper([&] {
        kernels::KeepKernelsOnThisThread();
        spread = kernels::CanSpread();
        const std::thread::id self = std::this_thread::get_id();
        kernels::ParallelFor(1000, 1, [&](int b, int e) {
            if (std::this_thread::get_id() == self) pieces.emplace_back(b, e);
        });
        double fM[36] = {}, fb[6] = {};
        kernels::fast::MaskedNormalEquations(c, p, m, a, fM, fb);
        sameSums = std::memcmp(fM, pM, sizeof fM) == 0 && std::memcmp(fb, pb, sizeof fb) == 0;
    });
    helper.join();
    EXPECT_FALSE(spread);
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0], std::make_pair(0, 1000));
    EXPECT_TRUE(sameSums);
    EXPECT_TRUE(kernels::CanSpread());  // the main thread still spreads
    kernels::SetThreads(0);
}

}  // namespace

namespace {

// The pixels the outlier variant admits, vectorised, against the written
// test: the sample itself and more than six of the nine around it at most
// thresh, borders never; thresholds outside the bytes included.
TEST(EligibleInliers, AdmitTheWrittenPixels) {
    std::mt19937 rng(5);
    for (int W : {1, 3, 16, 17, 18, 33, 70})
        for (int H : {1, 3, 9}) {
            std::vector<unsigned char> diff(W * H), got(W * H, 0xA5);
            for (unsigned char& d : diff) d = static_cast<unsigned char>(rng() % 4 == 0 ? 255 : rng() % 80);
            for (int thresh : {-1, 0, 37, 79, 254, 255, 300}) {
                kernels::fast::EligibleInliers(kernels::ConstPlane(diff.data(), W, W, H), thresh,
                                               kernels::Plane{got.data(), W, W, H});
                for (int y = 0; y < H; y++)
                    for (int x = 0; x < W; x++) {
                        bool enters = false;
                        if (x >= 1 && x < W - 1 && y >= 1 && y < H - 1 && diff[y * W + x] <= thresh) {
                            int inliers = 0;
                            for (int j = -1; j <= 1; j++)
                                for (int i = -1; i <= 1; i++) inliers += diff[(y + j) * W + x + i] <= thresh;
                            enters = inliers > 6;
                        }
                        ASSERT_EQ(got[y * W + x], enters ? 1 : 0)
                            << W << "x" << H << " thresh " << thresh << " at " << x << "," << y;
                    }
            }
        }
}

}  // namespace
