// Every fast kernel against its plain twin on seeded planes of the sizes that
// break loops (8 x 8, odd sides, widths not divisible by 2, 8 or 16, views at
// an offset inside a wider buffer), with canary bytes around every output,
// for one thread and for several, at every level of the kernel tables the
// machine has (plain, scalar, AVX2, AVX-512).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "Kernels.h"
#include "NormalEquations.h"
#include "PlaneKernels.h"
#include "Tables.h"
#include "Warp.h"

namespace {

// Every byte outside a plane holds this value and must still hold it after the kernel has run, so
// a stray write shows up unless it happens to store the same value. The tests below share one
// pattern: the plain kernel runs on PaddedPlane views, its fast twin runs on the same input under
// ForThreadCounts, and the bytes, sums and canaries are checked.
const unsigned char kCanary = 0xA5;
// Writes that stray by up to 19 rows or columns still land inside the buffer, where CanariesIntact
// can find them.
const int kPad = 19;  // canary bytes left, right, above and below every plane

struct SizeCase {
    const char* name;
    int w, h;
};

void PrintTo(const SizeCase& c, std::ostream* os) {
    *os << c.name;
}

// A plane inside a buffer with canary bytes around it; the stride is wider
// than the plane, so the view starts at an offset and rows are apart.
class PaddedPlane {
  public:
    // The whole buffer starts as canaries and only the plane's own rows are then overwritten. An 8
    // x 8 plane gets a stride of 8 + 38 + 3 = 49 and a buffer of 49 * 46 = 2254 bytes, with its
    // first sample at 49 * 19 + 19 = 950.
    PaddedPlane(int w, int h, unsigned char fill = 0)
        : w_(w),
          h_(h),
          stride_(w + 2 * kPad + 3),
          buffer_(static_cast<size_t>(stride_) * (h + 2 * kPad), kCanary) {
        for (int y = 0; y < h; y++) std::memset(Row(y), fill, w);
    }
    unsigned char* Row(int y) { return buffer_.data() + static_cast<size_t>(stride_) * (y + kPad) + kPad; }
    // The view points into buffer_, so it is valid only as long as this plane lives. The buffer is
    // never resized after construction.
    kernels::Plane View() { return kernels::Plane{Row(0), stride_, w_, h_}; }
    kernels::ConstPlane CView() { return kernels::ConstPlane(View()); }
    // Spreads the levels over the byte range: 256 gives any byte, 2 gives only 0 and 255, as in a
    // mask. levels must lie between 2 and 256, since 1 would divide by zero and more than 256
    // would make the factor 0.
    void FillRandom(std::mt19937& rng, int levels = 256) {
        for (int y = 0; y < h_; y++)
            for (int x = 0; x < w_; x++)
                Row(y)[x] = static_cast<unsigned char>(rng() % levels * (255 / (levels - 1)));
    }
    // Smooth content, so that warps and gradients see structure.
    void FillSmooth(unsigned seed) {
        // The two waves add at most 110 to either side of 127.5, so the values stay between 17.5
        // and 237.5 and fit a byte without wrapping. The seed shifts the phase, which makes planes
        // with different seeds differ.
        for (int y = 0; y < h_; y++)
            for (int x = 0; x < w_; x++)
                Row(y)[x] =
                    static_cast<unsigned char>(127.5 + 60 * std::sin(0.31 * x + seed) * std::cos(0.23 * y) +
                                               50 * std::sin(0.07 * (x + 2 * y) + seed));
    }
    // Scans the buffer including the three extra bytes at the end of each row, and passes over the
    // plane itself, which may hold the canary value as ordinary content.
    bool CanariesIntact() const {
        for (int y = 0; y < h_ + 2 * kPad; y++)
            for (int x = 0; x < stride_; x++) {
                const bool inside = y >= kPad && y < kPad + h_ && x >= kPad && x < kPad + w_;
                if (!inside && buffer_[static_cast<size_t>(stride_) * y + x] != kCanary) return false;
            }
        return true;
    }
    // Only the plane's samples, row after row without the padding, so that two planes compare by
    // content alone.
    std::vector<unsigned char> Bytes() {
        std::vector<unsigned char> out;
        for (int y = 0; y < h_; y++) out.insert(out.end(), Row(y), Row(y) + w_);
        return out;
    }

  private:
    // The declaration order matters: members are initialised in this order, and buffer_ takes its
    // size from stride_.
    int w_, h_, stride_;
    std::vector<unsigned char> buffer_;
};

class KernelTwins : public testing::TestWithParam<SizeCase> {
  protected:
    // Thread count and instruction set limit outlast a test, and ForThreadCounts leaves the thread
    // count at 8, so both are put back here for whatever runs next.
    void TearDown() override {
        kernels::SetThreads(0);
        kernels::SetIsaLimit(kernels::Isa::Avx512);
    }
    // The seed depends on the size alone, 97 x 75 giving 97075, so a failure repeats with the same
    // samples. Successive fills in one test continue the sequence and therefore differ from each
    // other.
    std::mt19937 rng{static_cast<unsigned>(GetParam().w * 1000 + GetParam().h)};
    int W() const { return GetParam().w; }
    int H() const { return GetParam().h; }
};

// Runs body for several thread counts, with each instruction set of the
// fast kernels the machine has (AVX-512, AVX2, scalar).
template <typename F>
void ForThreadCounts(F body) {
    // Up to nine runs of body, three thread counts for each instruction set the machine has. A
    // failing ASSERT inside body leaves only that call, so the remaining combinations still run.
    for (kernels::Isa isa : {kernels::Isa::Avx512, kernels::Isa::Avx2, kernels::Isa::Scalar}) {
        if (isa > kernels::MachineIsa()) continue;
        kernels::SetIsaLimit(isa);
        const char* name = isa == kernels::Isa::Avx512 ? "AVX-512"
                           : isa == kernels::Isa::Avx2 ? "AVX2"
                                                       : "scalar";
        for (int threads : {1, 2, 8}) {
            SCOPED_TRACE(testing::Message() << threads << " threads, " << name << " paths");
            kernels::SetThreads(threads);
            body();
        }
    }
    kernels::SetIsaLimit(kernels::Isa::Avx512);
}

// Coefficients 0 to 2 give the sampled column as a0 + a1 * x + a2 * y, and 3 to 5 the row
// likewise. The last two models produce positions that are not a number or far outside the int
// range. Converting those to int is undefined in C++, so they test how the twins sort out samples
// without a usable position.
const std::vector<std::vector<double>>& Models() {
    static const std::vector<std::vector<double>> models = {
        {0, 1, 0, 0, 0, 1},
        {1.37, 1.003, 0.021, -0.61, -0.018, 0.995},
        {-2.5, 0.97, -0.05, 3.25, 0.04, 1.02},
        {40.2, 1, 0, -33.9, 0, 1},  // mostly outside
        {0.5, 1, 0, 0.5, 0, 1},     // exact halves
        {std::numeric_limits<double>::quiet_NaN(), 1, 0, 0, 0, 1},
        {1e300, 1, 0, -1e300, 0, 1},
    };
    return models;
}

// Models for the warp's row paths: floors of eight neighbours spanning
// more or fewer than 15 columns, falling or changing rows inside a group,
// and shifts that bring the last sampled column to the plane's right edge.
std::vector<std::vector<double>> WarpModels() {
    // The additions go behind the general models, so indices 0 to 6 are those of Models() and 7 to
    // 14 are the new ones. WarpErrorBoundsAgree picks number 11 by index, so an entry put in
    // before it would change which model that test uses.
    std::vector<std::vector<double>> models = Models();
    // Eight neighbours are seven steps apart: a factor of 1.9 spreads them over 13.3 columns, 2.0
    // over 14 and 2.2 over 15.4, which puts the models on both sides of the limit of 15.
    const std::vector<std::vector<double>> more = {
        {0.25, 1.9, 0, 0.5, 0, 1.1},        // eight floors within 15 columns
        {0.25, 2.2, 0, 0.5, 0, 0.9},        // zoom: more than 15 columns
        {-0.5, 2.0, 0, 0.25, 0, 1},         // exactly 14 to 16 columns
        {30.5, -1.0, 0, 0, 0, 1},           // mirrored: falling columns
        {0.3, 1, 0, 0.2, 0.3, 1},           // rows change inside a group
        {1.5, 0.99, 0.4, 2.5, -0.4, 0.99},  // strong rotation
        {7.999, 1, 0, 0.999, 0, 1},         // the right and bottom edges
        {-7.25, 1, 0, -1.5, 0, 1},          // entering from the left and top
    };
    models.insert(models.end(), more.begin(), more.end());
    return models;
}

TEST_P(KernelTwins, WarpAndErrorAgree) {
    PaddedPlane src(W(), H()), cur(W(), H());
    src.FillSmooth(3);
    cur.FillSmooth(4);
    for (const std::vector<double>& a : WarpModels()) {
        SCOPED_TRACE(testing::Message() << "model a0 = " << a[0]);
        // The plain output starts filled with 7 and the fast one with 9, so a sample that a twin
        // leaves unwritten shows up as a difference.
        PaddedPlane plainOut(W(), H(), 7);
        const kernels::ConstPlane c = cur.CView();
        const kernels::WarpError pe =
            kernels::plain::WarpAffine(src.CView(), a.data(), plainOut.View(), &c, W() / 3, H() / 4);
        ForThreadCounts([&] {
            PaddedPlane fastOut(W(), H(), 9);
            const kernels::WarpError fe =
                kernels::fast::WarpAffine(src.CView(), a.data(), fastOut.View(), &c, W() / 3, H() / 4);
            EXPECT_EQ(fastOut.Bytes(), plainOut.Bytes());
            EXPECT_EQ(fe.absSum, pe.absSum);
            EXPECT_EQ(fe.count, pe.count);
            EXPECT_TRUE(fastOut.CanariesIntact());
            // The error of the warp taken afterwards, as the compensator's reuse does.
            const kernels::WarpError we =
                kernels::fast::WarpedError(a.data(), fastOut.CView(), c, W() / 3, H() / 4);
            const kernels::WarpError wp =
                kernels::plain::WarpedError(a.data(), fastOut.CView(), c, W() / 3, H() / 4);
            // The error passes work on an image that is already warped, yet must arrive at the
            // same sum and count as the pass that warped and measured at once. The plain pass
            // reads the fast output too, which is valid because the bytes were just found equal.
            EXPECT_EQ(we.absSum, pe.absSum);
            EXPECT_EQ(we.count, pe.count);
            EXPECT_EQ(wp.absSum, pe.absSum);
            EXPECT_EQ(wp.count, pe.count);
        });
        EXPECT_TRUE(plainOut.CanariesIntact());
    }
}

// The chroma warp (rounded, 128 outside) on the same models.
TEST_P(KernelTwins, ChromaWarpAgrees) {
    PaddedPlane src(W(), H());
    src.FillSmooth(7);
    for (const std::vector<double>& b : WarpModels()) {
        SCOPED_TRACE(testing::Message() << "model b0 = " << b[0]);
        PaddedPlane plainOut(W(), H(), 7);
        kernels::plain::WarpChroma(src.CView(), b.data(), plainOut.View());
        EXPECT_TRUE(plainOut.CanariesIntact());
        ForThreadCounts([&] {
            PaddedPlane fastOut(W(), H(), 9);
            kernels::fast::WarpChroma(src.CView(), b.data(), fastOut.View());
            EXPECT_EQ(fastOut.Bytes(), plainOut.Bytes());
            EXPECT_TRUE(fastOut.CanariesIntact());
        });
    }
}

// The measured borders: every sample (the compensator's whole-frame error),
// none, and bounds past the plane or negative.
TEST_P(KernelTwins, WarpErrorBoundsAgree) {
    PaddedPlane src(W(), H()), cur(W(), H());
    src.FillSmooth(5);
    cur.FillSmooth(6);
    const kernels::ConstPlane c = cur.CView();
    const int bounds[][2] = {{W(), H()}, {0, 0}, {W() + 7, 2}, {1, H() + 1}, {-3, H() / 2}, {W() / 2, -1}};
    // A general model, one that lies mostly outside, and the one whose rows change inside a group
    // of neighbours.
    const std::vector<std::vector<double>> models = {Models()[1], Models()[3], WarpModels()[11]};
    for (const std::vector<double>& a : models)
        for (const auto& b : bounds) {
            SCOPED_TRACE(testing::Message() << "model a0 = " << a[0] << ", bounds " << b[0] << ", " << b[1]);
            PaddedPlane plainOut(W(), H());
            const kernels::WarpError pe =
                kernels::plain::WarpAffine(src.CView(), a.data(), plainOut.View(), &c, b[0], b[1]);
            ForThreadCounts([&] {
                PaddedPlane fastOut(W(), H());
                const kernels::WarpError fe =
                    kernels::fast::WarpAffine(src.CView(), a.data(), fastOut.View(), &c, b[0], b[1]);
                EXPECT_EQ(fastOut.Bytes(), plainOut.Bytes());
                EXPECT_EQ(fe.absSum, pe.absSum);
                EXPECT_EQ(fe.count, pe.count);
                const kernels::WarpError we =
                    kernels::fast::WarpedError(a.data(), fastOut.CView(), c, b[0], b[1]);
                EXPECT_EQ(we.absSum, pe.absSum);
                EXPECT_EQ(we.count, pe.count);
            });
        }
}

TEST_P(KernelTwins, PyramidReductionAgrees) {
    PaddedPlane in(W(), H());
    in.FillRandom(rng);
    // Sides are halved downwards: 13 x 11 becomes 6 x 5, and a side of 1 becomes 0, so both twins
    // also have to cope with an output without samples.
    PaddedPlane plainOut(W() / 2, H() / 2, 1);
    kernels::plain::GaussReduce(in.CView(), plainOut.View());
    ForThreadCounts([&] {
        PaddedPlane fastOut(W() / 2, H() / 2, 2);
        kernels::fast::GaussReduce(in.CView(), fastOut.View());
        EXPECT_EQ(fastOut.Bytes(), plainOut.Bytes());
        EXPECT_TRUE(fastOut.CanariesIntact());
    });
    EXPECT_TRUE(in.CanariesIntact());
}

TEST_P(KernelTwins, MotionStrengthChainAgrees) {
    PaddedPlane a(W(), H()), b(W(), H());
    a.FillRandom(rng);
    b.FillRandom(rng);
    // Windows up to 16 keep the window sums below 2^16; 17 passes it.
    for (int window : {1, 2, 5, 7, 8, 16, 17}) {
        // The largest sum is window * window * 255: 16 * 16 * 255 = 65280 still fits 16 bits,
        // while 17 * 17 * 255 = 73695 does not.
        SCOPED_TRACE(testing::Message() << "window " << window);
        // Here both twins start from the same fill. A kernel may leave samples alone, for instance
        // where a window does not fit, but then its twin has to leave the same ones.
        PaddedPlane plainAvg(W(), H(), 3), plainMax(W(), H(), 4), plainDiff(W(), H(), 0);
        kernels::plain::AbsDiffAverage(a.CView(), b.CView(), plainAvg.View(), window);
        // With clip 42 and gain 6 the product is 252, which fits a byte; the pairs further down go
        // beyond that.
        kernels::plain::MaxFilter(a.CView(), plainMax.View(), window, 42, 6);
        kernels::plain::AbsDiff(a.CView(), b.CView(), plainDiff.View());
        ForThreadCounts([&] {
            PaddedPlane avg(W(), H(), 3), max(W(), H(), 4), diff(W(), H(), 0);
            kernels::fast::AbsDiffAverage(a.CView(), b.CView(), avg.View(), window);
            kernels::fast::MaxFilter(a.CView(), max.View(), window, 42, 6);
            kernels::fast::AbsDiff(a.CView(), b.CView(), diff.View());
            EXPECT_EQ(avg.Bytes(), plainAvg.Bytes());
            EXPECT_EQ(max.Bytes(), plainMax.Bytes());
            EXPECT_EQ(diff.Bytes(), plainDiff.Bytes());
            EXPECT_TRUE(avg.CanariesIntact() && max.CanariesIntact() && diff.CanariesIntact());
        });
    }
    // Clips above a byte and gains whose products wrap.
    const unsigned clipGain[][2] = {{300, 7}, {200, 3}, {90, 259}, {255, 255}, {0, 5}};
    // 200 * 3 = 600 and 90 * 259 = 23310 exceed a byte, whose low eight bits would be 88 and 14.
    // These runs are outside ForThreadCounts and so use the settings it leaves behind: 8 threads
    // and no instruction set limit.
    for (const auto& cg : clipGain) {
        PaddedPlane plainMax(W(), H(), 4), fastMax(W(), H(), 4);
        kernels::plain::MaxFilter(a.CView(), plainMax.View(), 3, cg[0], cg[1]);
        kernels::fast::MaxFilter(a.CView(), fastMax.View(), 3, cg[0], cg[1]);
        EXPECT_EQ(fastMax.Bytes(), plainMax.Bytes()) << "clip " << cg[0] << " gain " << cg[1];
    }
}

TEST_P(KernelTwins, BinarisationAndRegionsAgree) {
    PaddedPlane in(W(), H());
    in.FillRandom(rng);
    // 0 and 255 are the ends of the range, where a comparison that is off by one shows. 128 is the
    // first value that turns negative as a signed byte, which matters to vector compares that know
    // only signed bytes.
    for (int t : {0, 37, 128, 255}) {
        PaddedPlane plainOut(W(), H()), fastOut(W(), H());
        kernels::plain::Binarise(in.CView(), plainOut.View(), static_cast<unsigned char>(t), 10, 200);
        kernels::fast::Binarise(in.CView(), fastOut.View(), static_cast<unsigned char>(t), 10, 200);
        EXPECT_EQ(fastOut.Bytes(), plainOut.Bytes()) << t;
        EXPECT_TRUE(fastOut.CanariesIntact());
    }
    // Random samples, and plateaus as a maximum filter leaves them (runs of
    // equal samples crossing the region borders).
    PaddedPlane plateaus(W(), H());
    // Tiles of 21 columns by 5 rows, one in three of them flat and the others random. Column 63 of
    // row 0 is in tile 3, and 3 % 3 == 0 makes it 7 * 3 = 21; column 42 is in tile 2 and keeps its
    // random sample. At the greatest width, 641, the flat value reaches 7 * 30 = 210 and still
    // fits a byte.
    for (int y = 0; y < H(); y++)
        for (int x = 0; x < W(); x++)
            plateaus.Row(y)[x] =
                static_cast<unsigned char>((x / 21 + y / 5) % 3 == 0 ? 7 * (x / 21) : in.Row(y)[x]);
    for (PaddedPlane* plane : {&in, &plateaus}) {
        kernels::RegionStats plainStats, fastStats;
        kernels::plain::RegionHistograms(plane->CView(), &plainStats);
        ForThreadCounts([&] {
            // The same fastStats is passed to every run, so the kernel has to set the statistics
            // and not add to what the previous run left.
            kernels::fast::RegionHistograms(plane->CView(), &fastStats);
            EXPECT_EQ(std::memcmp(&plainStats, &fastStats, sizeof plainStats), 0);
        });
    }
}

TEST_P(KernelTwins, BlocksAgree) {
    // The smallest block tried is 3 x 3, so a plane with a shorter side has nothing to sum.
    if (W() < 3 || H() < 3) GTEST_SKIP() << "no block";
    PaddedPlane in(W(), H());
    in.FillRandom(rng, 2);
    // The mask's 8 x 8 blocks, and other sides for the general loops.
    for (int block : {8, 3, 16}) {
        // Only whole blocks count. A 97 x 75 plane has 12 x 9 blocks of side 8, which leaves one
        // column and three rows uncovered.
        const int wx = W() / block, wy = H() / block;
        if (wx < 1 || wy < 1) continue;
        SCOPED_TRACE(testing::Message() << "block " << block);
        std::vector<int> plainSums(static_cast<size_t>(wx) * wy), fastSums(plainSums.size());
        kernels::plain::BlockSums(in.CView(), block, wx, wy, plainSums.data());
        std::vector<unsigned char> marked(plainSums.size());
        // Marks blocks whose sum is above half the maximum. For side 8 the limit is 8 * 255 * 8 /
        // 2 = 8160, or 32 samples of 255, so a block needs at least 33 of them.
        for (size_t k = 0; k < marked.size(); k++) marked[k] = plainSums[k] > block * 255 * block / 2;
        // 77 is neither of the two fill values, so in the strip beyond the whole blocks a write by
        // only one of the twins is visible.
        PaddedPlane plainBlocks(W(), H(), 77);
        kernels::plain::FillBlocks(plainBlocks.View(), block, wx, wy, marked.data(), 255, 0);
        ForThreadCounts([&] {
            kernels::fast::BlockSums(in.CView(), block, wx, wy, fastSums.data());
            EXPECT_EQ(fastSums, plainSums);
            PaddedPlane blocks(W(), H(), 77);
            kernels::fast::FillBlocks(blocks.View(), block, wx, wy, marked.data(), 255, 0);
            EXPECT_EQ(blocks.Bytes(), plainBlocks.Bytes());
            EXPECT_TRUE(blocks.CanariesIntact());
        });
    }
}

TEST_P(KernelTwins, OutlierRankAgrees) {
    PaddedPlane in(W(), H());
    in.FillRandom(rng);
    const long long n = static_cast<long long>(W()) * H();
    // Ranks count from 0, so n - 1 asks for the largest sample and is the last valid one. On the 1
    // x 1 plane all four ranks are 0.
    for (long long k : {0LL, n / 2, n * 9 / 10, n - 1}) {
        ForThreadCounts([&] {
            EXPECT_EQ(kernels::fast::KthSmallest(in.CView(), k), kernels::plain::KthSmallest(in.CView(), k))
                << k;
        });
    }
}

TEST_P(KernelTwins, ShiftSearchSumsAgree) {
    PaddedPlane cur(W(), H()), prev(W(), H()), mask(W(), H());
    cur.FillRandom(rng);
    prev.FillRandom(rng);
    mask.FillRandom(rng, 2);
    // The shift entries, 0 and 3, are zero here because the shift is passed separately as a0 and
    // -a0.
    const double hyp[6] = {0, 1.013, -0.021, 0, 0.017, 0.988};
    ForThreadCounts([&] {
        // Shifts by the full width or height leave no overlap at all, and on the narrow planes -5
        // or 4 already goes past the border, so empty ranges are covered as well.
        for (int dx : {-W(), -5, -1, 0, 2, 4, W()})
            for (int dy : {-3, 0, 1, H()}) {
                EXPECT_EQ(kernels::fast::ShiftSad(cur.CView(), prev.CView(), dx, dy),
                          kernels::plain::ShiftSad(cur.CView(), prev.CView(), dx, dy));
                EXPECT_EQ(kernels::fast::MaskedShiftSad(cur.CView(), prev.CView(), mask.CView(), dx, dy),
                          kernels::plain::MaskedShiftSad(cur.CView(), prev.CView(), mask.CView(), dx, dy));
            }
        // Shifts that reach the last samples, and ones out of the int range.
        for (double a0 :
             {0.0, 1.0, -3.0, W() - 2.5, H() + 0.5, 3e9, std::numeric_limits<double>::quiet_NaN()})
            EXPECT_EQ(kernels::fast::MaskedAffineSad(cur.CView(), prev.CView(), mask.CView(), a0, -a0, hyp),
                      kernels::plain::MaskedAffineSad(cur.CView(), prev.CView(), mask.CView(), a0, -a0, hyp));
    });
}

// The 27 sums are inexact: identical doubles prove the same products in the
// same order.
TEST_P(KernelTwins, NormalEquationSumsAreTheSameDoubles) {
    PaddedPlane cur(W(), H()), prev(W(), H()), mask(W(), H()), diff(W(), H());
    cur.FillSmooth(1);
    prev.FillSmooth(2);
    mask.FillRandom(rng, 2);
    // Clears two out of three tiles of 4 x 3 samples, so the walk meets long empty stretches next
    // to mixed ones: columns 0 to 3 of row 0 keep their random mask, columns 4 to 11 are cleared.
    for (int y = 0; y < H(); y++)
        for (int x = 0; x < W(); x++)
            if ((x / 4 + y / 3) % 3 != 0) mask.Row(y)[x] = 0;
    // The plain kernel makes the difference plane, so an error in the fast AbsDiff cannot reach
    // this test.
    kernels::plain::AbsDiff(cur.CView(), prev.CView(), diff.View());
    for (const std::vector<double>& a : Models()) {
        SCOPED_TRACE(testing::Message() << "model a0 = " << a[0]);
        // The system has six unknowns: a symmetric 6 x 6 matrix with 21 distinct entries and a
        // right side of 6 make up the 27 sums.
        double pM[36] = {}, pb[6] = {}, qM[36] = {}, qb[6] = {};
        kernels::plain::MaskedNormalEquations(cur.CView(), prev.CView(), mask.CView(), a.data(), pM, pb);
        kernels::plain::InlierNormalEquations(cur.CView(), prev.CView(), diff.CView(), 60, a.data(), qM, qb);
        ForThreadCounts([&] {
            double fM[36] = {}, fb[6] = {}, gM[36] = {}, gb[6] = {};
            kernels::fast::MaskedNormalEquations(cur.CView(), prev.CView(), mask.CView(), a.data(), fM, fb);
            kernels::fast::InlierNormalEquations(cur.CView(), prev.CView(), diff.CView(), 60, a.data(), gM,
                                                 gb);
            // Floating-point sums depend on their order: (1e16 + 1) + 1 stays 1e16, while 1e16 +
            // (1 + 1) does not. Threads adding up partial sums of their own could therefore fail
            // here. Comparing bytes also lets identical NaNs count as equal, which the NaN model
            // may need.
            EXPECT_EQ(std::memcmp(fM, pM, sizeof fM), 0);
            EXPECT_EQ(std::memcmp(fb, pb, sizeof fb), 0);
            EXPECT_EQ(std::memcmp(gM, qM, sizeof gM), 0);
            EXPECT_EQ(std::memcmp(gb, qb, sizeof gb), 0);
        });
    }
    EXPECT_TRUE(cur.CanariesIntact() && prev.CanariesIntact() && mask.CanariesIntact());
}

TEST_P(KernelTwins, TransposeAndDilationKeepTheirBounds) {
    // The outputs swap the sides: H wide and W high, so sample (x, y) of the input ends up in row
    // x, column y.
    PaddedPlane in(W(), H()), t(H(), W()), blocked(H(), W());
    in.FillRandom(rng, 2);
    ForThreadCounts([&] {
        kernels::Transpose(in.CView(), t.View());
        kernels::fast::DilateTransposed(in.CView(), blocked.View());
        for (int y = 0; y < H(); y++)
            for (int x = 0; x < W(); x++) {
                ASSERT_EQ(t.Row(x)[y], in.Row(y)[x]);
                // The expected value joins a sample with its right, lower and diagonal neighbours.
                // The last column and row lack some of these and are left out, so nothing is
                // claimed about the output there beyond the canaries.
                if (x < W() - 1 && y < H() - 1) {
                    const bool any =
                        in.Row(y)[x] | in.Row(y)[x + 1] | in.Row(y + 1)[x] | in.Row(y + 1)[x + 1];
                    // Only zero or not zero is compared, so the value stored for a set sample is
                    // not fixed by this test.
                    ASSERT_EQ(blocked.Row(x)[y] != 0, any) << x << "," << y;
                }
            }
        EXPECT_TRUE(t.CanariesIntact() && blocked.CanariesIntact());
    });
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, KernelTwins,
    testing::Values(SizeCase{"one", 1, 1}, SizeCase{"two_by_three", 2, 3}, SizeCase{"smallest_frame", 8, 8},
                    SizeCase{"odd_9x7", 9, 7}, SizeCase{"odd_13x11", 13, 11}, SizeCase{"width_17", 17, 16},
                    SizeCase{"width_31", 31, 33}, SizeCase{"width_not_2", 97, 75},
                    SizeCase{"wide_flat", 203, 9}, SizeCase{"narrow_tall", 10, 141},
                    // Widths around the vector widths, one-sample edges.
                    SizeCase{"width_15", 15, 6}, SizeCase{"width_16", 16, 5}, SizeCase{"width_33", 33, 12},
                    SizeCase{"width_63", 63, 8}, SizeCase{"width_64", 64, 9}, SizeCase{"width_65", 65, 10},
                    SizeCase{"width_129", 129, 14}, SizeCase{"one_row", 150, 1},
                    SizeCase{"one_column", 1, 40}, SizeCase{"height_two", 70, 2},
                    // Several parts even for the streaming kernels.
                    SizeCase{"parts_641x419", 641, 419},
                    // Large enough for the threaded normal-equation walk.
                    SizeCase{"odd_333x211", 333, 211},
                    // Normal-equation lines of one whole block of vectors (the
                    // rows' 256 inner pixels) and of one pixel more (the columns).
                    SizeCase{"blocks_258x257", 258, 257}),
    [](const testing::TestParamInfo<SizeCase>& info) { return std::string(info.param.name); });

// The slots of a table, in order, as untyped function pointers.
using Slot = void (*)();
template <typename... F>
std::vector<Slot> SlotsOf(F... f) {
    return {reinterpret_cast<Slot>(f)...};
}
std::vector<Slot> Slots(const kernels::KernelTable& t) {
    const kernels::PlaneTable& p = t.plane;
    const kernels::NormalEquationsTable& n = t.normal;
    return SlotsOf(t.warp.warpAffine, t.warp.warpedError, t.warp.warpChroma, p.gaussReduce, p.absDiff,
                   p.absDiffAverage, p.maxFilter, p.binarise, p.blockSums, p.fillBlocks, p.kthSmallest,
                   p.regionHistograms, p.shiftSad, p.maskedShiftSad, p.maskedAffineSad, n.masked, n.inlier,
                   n.maskedColumns, n.inlierEligible);
}

// Every level fills every slot (the walks over prepared planes from the
// scalar level on); the mode and the limit refill the tables the kernels
// call, and the plain mode leaves the fast table as the limit has it.
TEST(KernelTables, EveryLevelFillsItsSlotsAndTheSettersRefillThem) {
    using kernels::Level;
    const kernels::Mode mode = kernels::GetMode();
    kernels::SetMode(kernels::Mode::Fast);
    const Level top = kernels::FastLevel();
    for (Level level : {Level::Plain, Level::Scalar, Level::Avx2, Level::Avx512}) {
        if (level > top) continue;
        SCOPED_TRACE(static_cast<int>(level));
        const std::vector<Slot> slots = Slots(kernels::TableAt(level));
        for (size_t i = 0; i < slots.size(); i++)
            EXPECT_EQ(slots[i] == nullptr, level == Level::Plain && i >= slots.size() - 2) << "slot " << i;
    }
    EXPECT_NE(Slots(kernels::TableAt(Level::Plain)), Slots(kernels::TableAt(Level::Scalar)));
    EXPECT_EQ(Slots(kernels::FastTable()), Slots(kernels::TableAt(top)));
    kernels::SetIsaLimit(kernels::Isa::Scalar);
    EXPECT_EQ(kernels::FastLevel(), Level::Scalar);
    EXPECT_EQ(Slots(kernels::FastTable()), Slots(kernels::TableAt(Level::Scalar)));
    EXPECT_EQ(Slots(kernels::ActiveTable()), Slots(kernels::TableAt(Level::Scalar)));
    kernels::SetMode(kernels::Mode::Plain);
    EXPECT_EQ(Slots(kernels::ActiveTable()), Slots(kernels::TableAt(Level::Plain)));
    EXPECT_EQ(Slots(kernels::FastTable()), Slots(kernels::TableAt(Level::Scalar)));
    kernels::SetMode(kernels::Mode::Fast);
    kernels::SetIsaLimit(kernels::Isa::Avx512);
    EXPECT_EQ(Slots(kernels::ActiveTable()), Slots(kernels::TableAt(top)));
    kernels::SetMode(mode);
}

}  // namespace
