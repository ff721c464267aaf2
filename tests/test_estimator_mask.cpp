// Block selection of the motion mask and the whole mask step.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <utility>

#include "estimator_test_util.h"

using lumen::COMP_Y;
using lumen::YUV420;
using lumen::YUVImage;

namespace {

using Block = std::pair<int, int>;  // (block column, block row)

class EstimatorMask : public testing::Test {
  protected:
    lumen::VidsFile file;
    BinGlobalMotionEstimator est{3, 0.1, 0.005, 0.1, file};

    static void PaintBlock(BinImage& img, int i, int j, unsigned char v) {
        for (int y = 0; y < 8; y++)
            for (int x = 0; x < 8; x++) img.SetPixel(8 * i + x, 8 * j + y, v);
    }
    // Blocks of a grid image with pixels set, after checking every block is
    // uniformly 0 or 255.
    static std::set<Block> Marked(BinImage& img, int wx, int wy) {
        std::set<Block> out;
        for (int j = 0; j < wy; j++)
            for (int i = 0; i < wx; i++) {
                const int first = img.GetPixel(8 * i, 8 * j);
                for (int y = 0; y < 8; y++)
                    for (int x = 0; x < 8; x++) EXPECT_EQ(img.GetPixel(8 * i + x, 8 * j + y), first);
                EXPECT_TRUE(first == 0 || first == 255);
                if (first == 255) out.insert({i, j});
            }
        return out;
    }
    // A binarized image of wx x wy blocks with the given blocks white.
    static BinImage Grid(int wx, int wy, const std::set<Block>& white) {
        BinImage img(8 * wx, 8 * wy, 0, 255);
        img.ClearRawData(0);
        for (const Block& b : white) PaintBlock(img, b.first, b.second, 255);
        return img;
    }
    std::set<Block> Run(int wx, int wy, const std::set<Block>& white, int* count) {
        BinImage in = Grid(wx, wy, white);
        BinImage out(8 * wx, 8 * wy, 0, 255);
        out.ClearRawData(128);
        Access::MakeBlock(est, in, out, count);
        return Marked(out, wx, wy);
    }
};

TEST_F(EstimatorMask, PercentileIndexUsesTheDoubleBelowSixtySevenHundredths) {
    const struct {
        int wx, wy, k;
    } cases[] = {{40, 30, 803}, {80, 60, 3215}, {44, 36, 1061}, {22, 18, 265}, {1, 1, 0}, {10, 10, 67}};
    for (const auto& c : cases)
        EXPECT_EQ(Access::BlockPercentileIndex(c.wx, c.wy), c.k) << c.wx << "x" << c.wy;
}

TEST_F(EstimatorMask, BlackImageMarksNothing) {
    int count = -5;
    EXPECT_TRUE(Run(10, 8, {}, &count).empty());
    EXPECT_EQ(count, 0);
}

TEST_F(EstimatorMask, LoneBlockIsMarkedOnlyOnTheBorder) {
    int count = -5;
    EXPECT_TRUE(Run(10, 8, {{4, 4}}, &count).empty());
    EXPECT_EQ(count, 0);
    const std::set<Block> border = {{0, 3}, {9, 5}, {4, 0}, {6, 7}};
    for (const Block& b : border) {
        EXPECT_EQ(Run(10, 8, {b}, &count), std::set<Block>{b});
        EXPECT_EQ(count, 1);
    }
}

TEST_F(EstimatorMask, ThreeByThreeClusterIsMarkedWhole) {
    std::set<Block> square;
    for (int j = 3; j <= 5; j++)
        for (int i = 3; i <= 5; i++) square.insert({i, j});
    int count = 0;
    EXPECT_EQ(Run(10, 10, square, &count), square);
    EXPECT_EQ(count, 9);
}

TEST_F(EstimatorMask, GrowthRunsRightAndDownInOnePass) {
    // A 3x3 cluster at 5..7 with diagonal tails: the tail down-right joins
    // block by block within the pass; of the tail up-left only the block next
    // to the cluster joins, since (3, 3) is scanned before (4, 4) is marked.
    std::set<Block> white;
    for (int j = 5; j <= 7; j++)
        for (int i = 5; i <= 7; i++) white.insert({i, j});
    std::set<Block> expect = white;
    white.insert({8, 8});
    white.insert({9, 9});
    white.insert({4, 4});
    white.insert({3, 3});
    expect.insert({8, 8});
    expect.insert({9, 9});
    expect.insert({4, 4});
    int count = 0;
    EXPECT_EQ(Run(12, 12, white, &count), expect);
    EXPECT_EQ(count, 12);
}

TEST_F(EstimatorMask, ThresholdIsABlockSumAndBorderMarksComeLast) {
    // 6x6 grid, k = 24. Twelve blocks (rows 1 and 3) hold one white pixel
    // (sum 255), a 2x2 group at columns 0..1, rows 4..5 three (765): the
    // 25th smallest sum is 255, so only the group is above it. Its interior
    // block (1, 4) sees four such blocks around it, too few for a core, and
    // border marks are made after growth: it stays unmarked.
    BinImage in(48, 48, 0, 255);
    in.ClearRawData(0);
    for (int j : {1, 3})
        for (int i = 0; i < 6; i++) in.SetPixel(8 * i, 8 * j, 255);
    for (const Block& b : std::set<Block>{{0, 4}, {1, 4}, {0, 5}, {1, 5}})
        for (int n = 0; n < 3; n++) in.SetPixel(8 * b.first + 1 + n, 8 * b.second + 2, 255);
    BinImage out(48, 48, 0, 255);
    int count = 0;
    Access::MakeBlock(est, in, out, &count);
    EXPECT_EQ(Marked(out, 6, 6), (std::set<Block>{{0, 4}, {0, 5}, {1, 5}}));
    EXPECT_EQ(count, 3);
}

TEST_F(EstimatorMask, CountMatchesTheMarkedBlocksOfRandomMasks) {
    std::mt19937 rng(3);
    for (int round = 0; round < 20; round++) {
        const int wx = 3 + static_cast<int>(rng() % 10), wy = 3 + static_cast<int>(rng() % 10);
        std::set<Block> white;
        for (int j = 0; j < wy; j++)
            for (int i = 0; i < wx; i++)
                if (rng() % 3 == 0) white.insert({i, j});
        int count = -1;
        const std::set<Block> marked = Run(wx, wy, white, &count);
        EXPECT_EQ(count, static_cast<int>(marked.size()));
        for (const Block& b : marked) EXPECT_TRUE(white.count(b));
    }
}

TEST_F(EstimatorMask, PixelsOutsideWholeBlocksKeepTheirContent) {
    // 37x29 is a 4x3 grid (k = 8) with 5 columns and 5 rows left over. White
    // blocks: (0, 0) and (3, 2) on the border, (1, 1) alone inside.
    BinImage in(37, 29, 0, 255), out(37, 29, 0, 255);
    in.ClearRawData(0);
    for (const Block& b : std::set<Block>{{0, 0}, {3, 2}, {1, 1}}) PaintBlock(in, b.first, b.second, 255);
    out.ClearRawData(77);
    int count = 0;
    Access::MakeBlock(est, in, out, &count);
    EXPECT_EQ(count, 2);
    for (int y = 0; y < 29; y++)
        for (int x = 0; x < 37; x++) {
            int expect = 0;
            if (x >= 32 || y >= 24)
                expect = 77;
            else if ((x < 8 && y < 8) || (x >= 24 && y >= 16))
                expect = 255;
            ASSERT_EQ(out.GetPixel(x, y), expect) << x << "," << y;
        }
}

class EstimatorBinary : public EstimatorMask {
  protected:
    static const int W = 96, H = 80;
    esttest::Texture tex = esttest::MakeTexture(200, 200, 5, 2);
    YUVImage cur{YUV420, W, H}, prev{YUV420, W, H};
    void SetUp() override {
        esttest::Describe(file, W, H);
        esttest::Render(tex, esttest::Affine{{40, 1, 0, 40, 0, 1}}, prev);
        esttest::Render(tex, esttest::Affine{{40, 1, 0, 40, 0, 1}}, cur);
    }
};

// The warp leaves the last column and row at 0, so even a still pair differs
// there: the right-most block column and the bottom block row are marked as
// border blocks, and nothing else.
std::set<Block> LastColumnAndRow(int wx, int wy) {
    std::set<Block> out;
    for (int j = 0; j < wy; j++) out.insert({wx - 1, j});
    for (int i = 0; i < wx; i++) out.insert({i, wy - 1});
    return out;
}

TEST_F(EstimatorBinary, StillPairMarksOnlyTheWarpEdge) {
    BinImage mask(W, H, 0, 255);
    mask.ClearRawData(255);
    double a[6] = {0, 1, 0, 0, 0, 1};
    int err = 12345;
    est.Binary(cur, prev, a, mask, &err);
    EXPECT_EQ(Marked(mask, W / 8, H / 8), LastColumnAndRow(W / 8, H / 8));
    EXPECT_EQ(err, W / 8 + H / 8 - 1);
}

TEST_F(EstimatorBinary, MovingPatchIsMarked) {
    // A textured patch of 4x4 blocks at blocks 4..7, 3..6 moves by 6 pixels.
    for (int y = 24; y < 56; y++)
        for (int x = 32; x < 64; x++) {
            prev.Y(x, y) = static_cast<unsigned char>(tex.Sample(x + 100, y + 100));
            cur.Y(x, y) = static_cast<unsigned char>(tex.Sample(x + 106, y + 100));
        }
    BinImage mask(W, H, 0, 255);
    double a[6] = {0, 1, 0, 0, 0, 1};
    int err = 0;
    est.Binary(cur, prev, a, mask, &err);
    std::set<Block> marked = Marked(mask, W / 8, H / 8);
    EXPECT_EQ(err, static_cast<int>(marked.size()));
    for (const Block& b : LastColumnAndRow(W / 8, H / 8)) marked.erase(b);
    EXPECT_GE(marked.size(), 9u);
    for (int j = 4; j <= 5; j++)
        for (int i = 5; i <= 6; i++) EXPECT_TRUE(marked.count({i, j})) << i << "," << j;
    for (const Block& b : marked) {
        EXPECT_GE(b.first, 3);
        EXPECT_LE(b.first, 8);
        EXPECT_GE(b.second, 2);
        EXPECT_LE(b.second, 7);
    }
}

}  // namespace
