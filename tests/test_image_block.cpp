/*
 * Checks rectangular blocks laid over one plane of an image, first in memory and then in transfers
 * to and from numbered images of a video file. Most tests follow one path: fill planes with a
 * computed pattern, snapshot a plane, move a block's origin and window, run an operation, then
 * compare the samples inside the window with their source and those outside with the snapshot.
 * Blocks work directly on the samples of their image, so a test that reuses an image must refill
 * it or take a new snapshot. Bounds are inclusive at both ends, and block coordinates count from
 * the window's origin. The file tests build their files through one fixture, which recomputes a
 * frame's expected samples from its number.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "CliSupport.h"
#include "ImageBlock.h"
#include "VidsFile.h"
#include "YUVImage.h"

using namespace lumen;

namespace {

// Exposes the bounds a block keeps, so the partial updates can be seen.
struct Probe : ImageBlock {
    using ImageBlock::ImageBlock;
    // Inherited constructors leave out the base's copy constructor, so building a Probe from a
    // plain block needs this one.
    explicit Probe(const ImageBlock& b) : ImageBlock(b) {}
    // Both lists run first column, last column, first row, last row, with the last ones included:
    // a full 352 x 288 plane gives {0, 351, 0, 287}.
    std::vector<int> Frame() const { return {frameMinI, frameMaxI, frameMinJ, frameMaxJ}; }
    std::vector<int> Window() const { return {winMinI, winMaxI, winMinJ, winMaxJ}; }
};

// Distinct values per position, so a misplaced row or column shows.
void Pattern(YUVImage& img, int seed) {
    // The loop relies on the three planes having consecutive enumerator values. The plane number
    // enters the sum, so equal positions in different planes differ too.
    for (int c = COMP_Y; c <= COMP_V; ++c) {
        unsigned char* p = img.GetArray(static_cast<CompType>(c));
        const int w = img.Width(static_cast<CompType>(c));
        const int h = img.Height(static_cast<CompType>(c));
        // Rows follow each other without padding, so the plane width is also the row stride. The
        // sum is cut to a byte: column 40 of row 0 adds 280 to the plane and seed terms, which
        // counts as 24.
        for (int j = 0; j < h; ++j)
            for (int i = 0; i < w; ++i)
                p[w * j + i] = static_cast<unsigned char>(i * 7 + j * 13 + c * 31 + seed);
    }
}

// Returns an independent copy in row order, so a snapshot keeps its values while a block writes to
// the image.
std::vector<unsigned char> PlaneCopy(YUVImage& img, CompType c) {
    const unsigned char* p = img.GetArray(c);
    return std::vector<unsigned char>(p, p + img.Width(c) * img.Height(c));
}

// Counts plane samples outside the rectangle [i0, i1] x [j0, j1] that differ.
int ChangedOutside(YUVImage& img, CompType c, const std::vector<unsigned char>& before, int i0, int i1,
                   int j0, int j1) {
    // Both snapshot and plane are indexed with the full plane width, so the snapshot must come
    // from a plane of the same size.
    const int w = img.Width(c);
    int n = 0;
    for (int j = 0; j < img.Height(c); ++j)
        for (int i = 0; i < w; ++i)
            if ((i < i0 || i > i1 || j < j0 || j > j1) && img.GetArray(c)[w * j + i] != before[w * j + i])
                ++n;
    // Zero means that nothing outside the rectangle changed. Samples inside are not looked at, so
    // callers check those separately.
    return n;
}

// The image is built and patterned anew for each test, so a test may overwrite it without
// affecting the next one.
class ImageBlockTest : public ::testing::Test {
  protected:
    ImageBlockTest() : img(YUV420, 352, 288) { Pattern(img, 0); }
    YUVImage img;
};

}  // namespace

// A new block starts with frame and window equal to its own plane. For 4:2:0 the chroma plane is
// half as wide and high, 176 x 144, hence last indices 175 and 143.
TEST_F(ImageBlockTest, NewBlockCoversWholePlane) {
    Probe y(img, COMP_Y);
    EXPECT_EQ(y.Frame(), (std::vector<int>{0, 351, 0, 287}));
    EXPECT_EQ(y.Window(), (std::vector<int>{0, 351, 0, 287}));
    EXPECT_EQ(y.Width(), 352);
    EXPECT_EQ(y.Height(), 288);
    Probe u(img, COMP_U);
    EXPECT_EQ(u.ComponentType(), COMP_U);
    EXPECT_EQ(u.Window(), (std::vector<int>{0, 175, 0, 143}));
}

TEST_F(ImageBlockTest, OriginWindowAndClears) {
    Probe b(img, COMP_Y);
    // Moving the origin leaves the far corner in place, so the window shrinks: columns 10 to 351
    // are 351 - 10 + 1 = 342 wide.
    ASSERT_TRUE(b.SetOrigin(10, 20));
    EXPECT_EQ(b.Window(), (std::vector<int>{10, 351, 20, 287}));
    EXPECT_EQ(b.Width(), 342);
    EXPECT_EQ(b.get_horizontal_min_extent(), 10);
    EXPECT_EQ(b.get_vertical_min_extent(), 20);
    // Converts a block coordinate to a plane coordinate by adding the origin: 10 + 3 = 13 for
    // columns, 20 + 3 = 23 for rows.
    EXPECT_EQ(b.hightolow_i(3), 13);
    EXPECT_EQ(b.hightolow_j(3), 23);
    EXPECT_EQ(&b(0, 0), img.GetPixelAddr(COMP_Y, 10, 20));
    // The cast selects the const accessor, which is compared by value; the line above checks the
    // address given by the writable one.
    EXPECT_EQ(static_cast<const Probe&>(b)(2, 1), img.GetPixel(COMP_Y, 12, 21));

    // The size counts from the current origin: columns end at 10 + 16 - 1 = 25 and rows at 20 + 16
    // - 1 = 35.
    b.SetWindow(16, 16);
    EXPECT_EQ(b.Window(), (std::vector<int>{10, 25, 20, 35}));
    b.ClearWindow();  // far corner back to the frame's, origin kept
    EXPECT_EQ(b.Window(), (std::vector<int>{10, 351, 20, 287}));
    b.SetWindow(16, 16);
    b.ClearOrigin();  // origin back to the frame's, far corner kept
    EXPECT_EQ(b.Window(), (std::vector<int>{0, 25, 0, 35}));
    // Together the two calls restore the whole frame, since each one resets just one corner.
    b.ClearOrigin();
    b.ClearWindow();
    EXPECT_EQ(b.Width(), 352);
}

TEST_F(ImageBlockTest, SetOriginRefusals) {
    Probe b(img, COMP_Y);
    // Column 400 lies beyond the last column, 351. The column is refused first, so the window
    // stays as it was.
    EXPECT_FALSE(b.SetOrigin(400, 0));
    EXPECT_EQ(b.Window(), (std::vector<int>{0, 351, 0, 287}));
    EXPECT_FALSE(b.SetOrigin(5, 400));  // the column move stays
    EXPECT_EQ(b.Window(), (std::vector<int>{5, 351, 0, 287}));
    // Offsets count from the current origin. The target would be column 5 - 1 = 4, which is inside
    // the frame but left of the window, and that is enough for a refusal.
    EXPECT_FALSE(b.SetOrigin(-1, 0));  // the origin never leaves the window leftwards
    EXPECT_EQ(b.Window(), (std::vector<int>{5, 351, 0, 287}));
    // Relative to origin (5, 0) this reaches column 5 + 346 = 351 and row 287, the last position
    // that is still accepted.
    EXPECT_TRUE(b.SetOrigin(346, 287));  // onto the far corner: a 1 x 1 window
    EXPECT_EQ(b.Width(), 1);
    EXPECT_EQ(b.Height(), 1);
    // With the origin at column 351, adding INT_MAX does not fit in an int. Such offsets must be
    // refused like any other that is too large.
    EXPECT_FALSE(b.SetOrigin(INT_MAX, INT_MAX));
    EXPECT_FALSE(b.SetOrigin(INT_MIN, 0));
}

TEST_F(ImageBlockTest, SetFrameIsRelativeToOriginAndStopsAtFirstBadBound) {
    Probe b(img, COMP_Y);
    EXPECT_FALSE(b.SetFrame(-1, 10, 0, 10));
    EXPECT_EQ(b.Frame(), (std::vector<int>{0, 351, 0, 287}));
    EXPECT_EQ(b.Window(), (std::vector<int>{0, 351, 0, 287}));

    ASSERT_TRUE(b.SetOrigin(10, 20));
    // Bounds are handled in the order left, right, top, bottom. Left becomes 10 + 0 = 10, right
    // would be 10 + 400 = 410 and fails, so top and bottom keep their old values. The window is
    // not touched by a failed call.
    EXPECT_FALSE(b.SetFrame(0, 400, 0, 10));
    EXPECT_EQ(b.Frame(), (std::vector<int>{10, 351, 0, 287}));
    EXPECT_EQ(b.Window(), (std::vector<int>{10, 351, 20, 287}));

    // Left 10, right 15 and top 20 are stored before bottom, 20 + 300 = 320, exceeds 287. The
    // window still ends at column 351, so after a failure it can reach beyond the frame.
    EXPECT_FALSE(b.SetFrame(0, 5, 0, 300));  // bottom fails after three bounds were set
    EXPECT_EQ(b.Frame(), (std::vector<int>{10, 15, 20, 287}));
    EXPECT_EQ(b.Window(), (std::vector<int>{10, 351, 20, 287}));

    // The right bound 10 + 99 = 109 is accepted although the failed call left the frame ending at
    // 15: new bounds are checked against the plane, not the old frame. Success also makes the
    // window equal to the frame.
    ASSERT_TRUE(b.SetFrame(0, 99, 0, 49));
    EXPECT_EQ(b.Frame(), (std::vector<int>{10, 109, 20, 69}));
    EXPECT_EQ(b.Window(), b.Frame());
    b.SetWindow(1000);  // clipped to the frame
    EXPECT_EQ(b.Window(), b.Frame());
    // After this move to (15, 25), clearing the origin returns to the frame's corner (10, 20) and
    // not to the plane's corner (0, 0).
    ASSERT_TRUE(b.SetOrigin(5, 5));
    b.ClearOrigin();
    EXPECT_EQ(b.Window(), b.Frame());

    // Bounds beyond the int range are out of the plane, not a wrap-around.
    EXPECT_FALSE(b.SetFrame(INT_MAX, INT_MAX, 0, 0));
    EXPECT_FALSE(b.SetFrame(0, INT_MAX, 0, 0));

    // Unlike the two window resets, this one widens the frame itself back to the plane, and the
    // window with it.
    b.ClearFrame();
    EXPECT_EQ(b.Frame(), (std::vector<int>{0, 351, 0, 287}));
    EXPECT_EQ(b.Window(), (std::vector<int>{0, 351, 0, 287}));
}

// The cleared value depends on the plane: 0 for luminance and 128, neutral chroma, for the other
// two.
TEST_F(ImageBlockTest, ClearTouchesOnlyTheWindow) {
    struct Case {
        CompType c;
        unsigned char value;
    };
    for (Case k : {Case{COMP_Y, 0}, Case{COMP_U, 128}, Case{COMP_V, 128}}) {
        SCOPED_TRACE(k.c);
        // Refills the planes so that each case starts from the same samples, whatever an earlier
        // case cleared.
        Pattern(img, 1);
        const std::vector<unsigned char> before = PlaneCopy(img, k.c);
        ImageBlock b(img, k.c);
        ASSERT_TRUE(b.SetOrigin(3, 4));
        b.SetWindow(5, 6);
        EXPECT_EQ(b.Clear(), RC_BLOCK_CLEARED);
        for (int j = 0; j < 6; ++j)
            for (int i = 0; i < 5; ++i) EXPECT_EQ(img.GetPixel(k.c, 3 + i, 4 + j), k.value);
        // The inclusive rectangle follows from origin and size: columns 3 to 3 + 5 - 1 = 7, rows 4
        // to 4 + 6 - 1 = 9.
        EXPECT_EQ(ChangedOutside(img, k.c, before, 3, 7, 4, 9), 0);
    }
}

// A window with no columns counts as done, not as an error: the calls return their normal success
// codes without moving a sample. A negative size is treated like zero.
TEST_F(ImageBlockTest, EmptyWindowDoesNothing) {
    const std::vector<unsigned char> before = PlaneCopy(img, COMP_Y);
    ImageBlock b(img, COMP_Y);
    unsigned char buffer[4] = {1, 2, 3, 4};
    for (int w : {0, -5}) {
        b.SetWindow(w);
        EXPECT_LE(b.Width(), 0);
        EXPECT_EQ(b.Clear(), RC_BLOCK_CLEARED);
        EXPECT_EQ(b.CopyFrom(buffer), RC_BLOCK_COPIED_FROM);
        EXPECT_EQ(b.CopyTo(buffer), RC_BLOCK_COPIED_TO);
    }
    EXPECT_EQ(PlaneCopy(img, COMP_Y), before);
    EXPECT_EQ(buffer[0], 1);
}

TEST_F(ImageBlockTest, PackedBufferRoundTrip) {
    ImageBlock b(img, COMP_U);
    ASSERT_TRUE(b.SetOrigin(100, 50));
    b.SetWindow(7, 3);
    // The buffer holds just the window, row after row, so its stride is 7 and not the plane's 176.
    // Sample (i, r) sits at 7 * r + i.
    std::vector<unsigned char> packed(7 * 3);
    EXPECT_EQ(b.CopyTo(packed.data()), RC_BLOCK_COPIED_TO);
    for (int r = 0; r < 3; ++r)
        for (int i = 0; i < 7; ++i) EXPECT_EQ(packed[7 * r + i], img.GetPixel(COMP_U, 100 + i, 50 + r));

    const std::vector<unsigned char> before = PlaneCopy(img, COMP_U);
    // New values 200 to 220 fit in a byte and differ from each other, so a sample written to the
    // wrong place shows up.
    for (size_t k = 0; k < packed.size(); ++k) packed[k] = static_cast<unsigned char>(200 + k);
    EXPECT_EQ(b.CopyFrom(packed.data()), RC_BLOCK_COPIED_FROM);
    for (int r = 0; r < 3; ++r)
        for (int i = 0; i < 7; ++i) EXPECT_EQ(b(i, r), 200 + 7 * r + i);
    EXPECT_EQ(ChangedOutside(img, COMP_U, before, 100, 106, 50, 52), 0);

    // The window is not empty and fits its plane here, so the missing buffer is the sole reason
    // for the refusal.
    EXPECT_EQ(b.CopyTo(nullptr), RC_NULL_BUFFER);
    EXPECT_EQ(b.CopyFrom(nullptr), RC_NULL_BUFFER);
}

// The target window sets how much is copied. The source window is 152 x 188, yet 10 x 5 samples
// are taken from its origin, across different planes and chroma formats.
TEST_F(ImageBlockTest, CopyBetweenImagesUsesTargetWindowSize) {
    YUVImage other(YUV444, 40, 30);
    Pattern(other, 9);
    const std::vector<unsigned char> before = PlaneCopy(other, COMP_V);
    ImageBlock src(img, COMP_Y);
    ASSERT_TRUE(src.SetOrigin(200, 100));  // a large source window
    ImageBlock dst(other, COMP_V);
    ASSERT_TRUE(dst.SetOrigin(4, 6));
    dst.SetWindow(10, 5);
    EXPECT_EQ(dst.Copy(src), RC_BLOCK_COPIED);
    for (int j = 0; j < 5; ++j)
        for (int i = 0; i < 10; ++i)
            EXPECT_EQ(other.GetPixel(COMP_V, 4 + i, 6 + j), img.GetPixel(COMP_Y, 200 + i, 100 + j));
    EXPECT_EQ(ChangedOutside(other, COMP_V, before, 4, 13, 6, 10), 0);

    // A source window narrower or shorter than the target's is refused.
    Pattern(other, 9);
    // The source is now one column short, and below one row short. Each dimension must be checked
    // on its own, and before the first sample is written, as the final comparison requires.
    src.SetWindow(9, 5);
    EXPECT_EQ(dst.Copy(src), RC_SIZE_MISMATCH);
    src.SetWindow(10, 4);
    EXPECT_EQ(dst.Copy(src), RC_SIZE_MISMATCH);
    EXPECT_EQ(PlaneCopy(other, COMP_V), before);
}

// The target starts one column right of the source in the same row, so each copied sample is read
// again as the next source. The first value, 10, spreads over the row; a copy through a temporary
// would give 10, 10, 11, 12.
TEST_F(ImageBlockTest, CopyOfOverlappingWindowsRunsTopDownLeftToRight) {
    YUVImage small(YUV444, 4, 1);
    for (int i = 0; i < 4; ++i) small.Y(i, 0) = static_cast<unsigned char>(10 + i);
    ImageBlock src(small, COMP_Y);
    src.SetWindow(3, 1);
    ImageBlock dst(small, COMP_Y);
    ASSERT_TRUE(dst.SetOrigin(1, 0));
    EXPECT_EQ(dst.Copy(src), RC_BLOCK_COPIED);
    EXPECT_EQ(PlaneCopy(small, COMP_Y), (std::vector<unsigned char>{10, 10, 10, 10}));
}

TEST_F(ImageBlockTest, CopiesAndAssignment) {
    ImageBlock a(img, COMP_Y);
    ASSERT_TRUE(a.SetOrigin(10, 20));
    a.SetWindow(4, 4);
    // Copy construction binds the new block to the same image, which the address comparison shows.
    // Assignment further down behaves differently.
    Probe copy(a);  // same image, same bounds
    EXPECT_EQ(copy.Window(), (std::vector<int>{10, 13, 20, 23}));
    EXPECT_EQ(&copy(0, 0), img.GetPixelAddr(COMP_Y, 10, 20));

    YUVImage other(YUV420, 352, 288);
    Probe target(other, COMP_U);
    // The cast invokes the base class assignment. The target changes from the U to the Y plane and
    // takes over the bounds, but its samples are still those of its own image.
    static_cast<ImageBlock&>(target) = a;  // bounds and plane of a, own image
    EXPECT_EQ(target.ComponentType(), COMP_Y);
    EXPECT_EQ(target.Window(), (std::vector<int>{10, 13, 20, 23}));
    EXPECT_EQ(&target(0, 0), other.GetPixelAddr(COMP_Y, 10, 20));
    // Self-assignment through a reference must leave the bounds intact.
    ImageBlock& same = target;
    static_cast<ImageBlock&>(target) = same;
    EXPECT_EQ(target.Window(), (std::vector<int>{10, 13, 20, 23}));
}

TEST_F(ImageBlockTest, BlockAssignedFromLargerImageIsRefusedNotOverrun) {
    YUVImage tiny(YUV420, 16, 16);
    ImageBlock onTiny(tiny, COMP_Y);
    ImageBlock big(img, COMP_Y);
    ASSERT_TRUE(big.SetOrigin(300, 200));
    onTiny = big;  // window 300..351 x 200..287 of a 16 x 16 plane
    // The window is 52 x 88, so the buffer gets 4576 bytes. It is large enough for the transfer,
    // which leaves the 16 x 16 plane as the reason for the refusals.
    std::vector<unsigned char> buffer(static_cast<size_t>(onTiny.Width()) * onTiny.Height(), 1);
    EXPECT_EQ(onTiny.Clear(), RC_SIZE_MISMATCH);
    EXPECT_EQ(onTiny.CopyFrom(buffer.data()), RC_SIZE_MISMATCH);
    EXPECT_EQ(onTiny.CopyTo(buffer.data()), RC_SIZE_MISMATCH);
    EXPECT_EQ(onTiny.Copy(big), RC_SIZE_MISMATCH);
    // The source is checked against its own plane as well: both windows have equal size here, so a
    // comparison of sizes alone would let this through.
    EXPECT_EQ(big.Copy(onTiny), RC_SIZE_MISMATCH);
    onTiny.CopyDimensions();  // the block takes its own image's sizes again
    // Assignment also brought over the larger image's sizes, so the bounds are reset after the
    // sizes have been refreshed. In the other order the window would be rebuilt from the old ones.
    onTiny.ClearFrame();
    EXPECT_EQ(onTiny.Width(), 16);
    EXPECT_EQ(onTiny.Clear(), RC_BLOCK_CLEARED);
}

// The block is zero wide, yet it does not get the success codes of an empty window: the component
// check takes precedence. A block of this kind is refused as a copy source too.
TEST_F(ImageBlockTest, ComponentOtherThanAPlaneGivesAnEmptyRefusingBlock) {
    const std::vector<unsigned char> before = PlaneCopy(img, COMP_Y);
    ImageBlock b(img, COMP_ALL);
    EXPECT_EQ(b.Width(), 0);
    EXPECT_EQ(b.Height(), 0);
    unsigned char buffer[1] = {0};
    EXPECT_EQ(b.Clear(), RC_BAD_COMPONENT);
    EXPECT_EQ(b.CopyTo(buffer), RC_BAD_COMPONENT);
    EXPECT_EQ(b.CopyFrom(buffer), RC_BAD_COMPONENT);
    ImageBlock y(img, COMP_Y);
    EXPECT_EQ(y.Copy(b), RC_BAD_COMPONENT);
    EXPECT_EQ(b(5, 6), img.GetPixel(COMP_Y, 5, 6));  // the accessor reaches luminance
    EXPECT_EQ(PlaneCopy(img, COMP_Y), before);
}

namespace {

// A luminance-only frame that reports chroma sizes equal to its luminance
// sizes, as frames sized from a luminance-only file do, over one-byte
// chroma placeholders.
struct LumaOnlyFrame : YUVImage {
    LumaOnlyFrame() : YUVImage(YUV400, 8, 8) {
        // Just the reported sizes change here. The base constructor has already allocated the
        // planes, so size and storage now disagree.
        cWidth[COMP_U] = cWidth[COMP_V] = 8;
        cHeight[COMP_U] = cHeight[COMP_V] = 8;
    }
};

// An image that gives no address for a position outside its plane.
struct NoAddressOutside : YUVImage {
    NoAddressOutside() : YUVImage(YUV444, 4, 4) {}
    // Overriding the virtual call lets the test see what the block's accessor does when the image
    // returns a null address.
    unsigned char* GetPixelAddr(CompType c, int i, int j) override {
        if (i < 0 || j < 0 || i >= Width(c) || j >= Height(c)) return nullptr;
        return YUVImage::GetPixelAddr(c, i, j);
    }
};

}  // namespace

// The block reports a width of 8 although the plane has no such storage, so its window fits the
// reported sizes. The operations must be refused all the same, while luminance of the same frame
// works.
TEST(ImageBlockPlaceholders, ChromaBlockOfLumaOnlyFrameIsRefused) {
    LumaOnlyFrame frame;
    ImageBlock u(frame, COMP_U);
    EXPECT_EQ(u.Width(), 8);
    std::vector<unsigned char> buffer(64, 7);
    EXPECT_EQ(u.Clear(), RC_SIZE_MISMATCH);
    EXPECT_EQ(u.CopyFrom(buffer.data()), RC_SIZE_MISMATCH);
    EXPECT_EQ(u.CopyTo(buffer.data()), RC_SIZE_MISMATCH);
    ImageBlock y(frame, COMP_Y);
    EXPECT_EQ(y.CopyFrom(buffer.data()), RC_BLOCK_COPIED_FROM);
    EXPECT_EQ(frame.Y(7, 7), 7);
}

TEST(ImageBlockPlaceholders, AccessWithoutAddressGoesToScratch) {
    NoAddressOutside image;
    ImageBlock b(image, COMP_Y);
    b(9, 9) = 42;  // nothing in the image changes
    // The accessor returns a reference and so needs some writable place. Comparing with all 16
    // sample addresses shows that this place is outside the plane.
    for (int j = 0; j < 4; ++j)
        for (int i = 0; i < 4; ++i) EXPECT_NE(&b(9, 9), image.GetPixelAddr(COMP_Y, i, j));
}

TEST_F(ImageBlockTest, OutOfPlaneAccessIsClampedByTheImage) {
    ImageBlock b(img, COMP_Y);
    ASSERT_TRUE(b.SetOrigin(10, 20));
    testing::internal::CaptureStdout();
    // Block column -20 is plane column 10 - 20 = -10, which the image moves to column 0; row 20 is
    // valid and stays. The image reports this on standard output, hence the capture around the
    // access.
    unsigned char* p = &b(-20, 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(p, img.GetPixelAddr(COMP_Y, 0, 20));
    // A match at position 0 means that the output begins with this text; whatever follows it is
    // left open.
    EXPECT_EQ(out.rfind("YUVImage: boundary overflow or underflow\ni = -10 j = 20\n", 0), 0u) << out;
}

// ---------------------------------------------------------------------------
// Transfers between blocks and images of a video file
// ---------------------------------------------------------------------------

namespace {

// Frames of a 32 x 16 4:2:0 file (chroma 16 x 8), each with its own pattern.
class BlockFileTest : public ::testing::Test {
  protected:
    void SetUp() override { dir = cli::ScratchDir("blocks"); }
    void TearDown() override { cli::RemoveTree(dir); }
    std::string Path(const std::string& name) const { return dir + "/" + name; }

    // Creates the file `name` holding n patterned frames; it stays open in f.
    void Create(VidsFile& f, const std::string& name, ChromaFormat format, int n) {
        // Size, format and image count are set before the file is created, and the frame built
        // from the file below takes its layout from them.
        f.SetWidth(32);
        f.SetHeight(16);
        f.SetSamplingMatrices(format, false);
        f.SetNumberOfImages(n);
        // A fatal assertion inside a helper returns from the helper alone, so the calling test
        // continues after a failure here.
        ASSERT_EQ(f.Open(Path(name), OPEN_NEW), RC_FILE_CREATED);
        YUVImage frame(f);
        for (int k = 0; k < n; ++k) {
            Frame(frame, k);
            ASSERT_EQ(f.Write(frame, k), RC_TRANSFERRED);
        }
    }
    static void Frame(YUVImage& frame, int k) {
        // Luminance-only frames are filled through the Y plane alone, since the general pattern
        // writes to both chroma planes as well.
        if (frame.CFormat() == YUV400) {
            for (int j = 0; j < frame.Height(COMP_Y); ++j)
                for (int i = 0; i < frame.Width(COMP_Y); ++i)
                    frame.Y(i, j) = static_cast<unsigned char>(i + 3 * j + k);
        } else {
            // The seed moves by 50 per image, so reading the wrong image number gives different
            // samples.
            Pattern(frame, 50 * k);
        }
    }
    std::string dir;
};

}  // namespace

TEST_F(BlockFileTest, WholeComponentReadAddressesFileComponentOfSameNumber) {
    VidsFile f;
    Create(f, "whole", YUV420, 3);
    YUVImage frame(f);
    ASSERT_EQ(f.Read(frame, 1), RC_TRANSFERRED);
    // File component 1 holds the frames' V plane, component 2 their U plane.
    struct Case {
        CompType block, framePlane;
    };
    for (Case k : {Case{COMP_Y, COMP_Y}, Case{COMP_U, COMP_V}, Case{COMP_V, COMP_U}}) {
        SCOPED_TRACE(k.block);
        YUVImage target(YUV420, 32, 16);
        // The target starts with a constant, so samples that the read failed to deliver would not
        // match the patterned frame.
        target.Fill(1, COMP_ALL);
        ImageBlock b(target, k.block);
        EXPECT_EQ(f.Read(b, 1), RC_TRANSFERRED);
        EXPECT_EQ(PlaneCopy(target, k.block), PlaneCopy(frame, k.framePlane));
    }
}

// A U block goes to file component 1, which comes back as V when a whole frame is read. The
// expected frames are recomputed and not read beforehand, so they do not depend on the file.
TEST_F(BlockFileTest, WholeComponentWriteChangesThatComponentOnly) {
    VidsFile f;
    Create(f, "wholew", YUV420, 2);
    YUVImage source(YUV420, 32, 16);
    Pattern(source, 77);
    ImageBlock u(source, COMP_U);
    EXPECT_EQ(f.Write(u, 1), RC_TRANSFERRED);
    YUVImage before(f), after(f);
    Frame(before, 1);
    ASSERT_EQ(f.Read(after, 1), RC_TRANSFERRED);
    EXPECT_EQ(PlaneCopy(after, COMP_V), PlaneCopy(source, COMP_U));
    EXPECT_EQ(PlaneCopy(after, COMP_U), PlaneCopy(before, COMP_U));
    EXPECT_EQ(PlaneCopy(after, COMP_Y), PlaneCopy(before, COMP_Y));
    // The neighbouring image is checked as well, because a wrong file offset could have hit it.
    ASSERT_EQ(f.Read(after, 0), RC_TRANSFERRED);
    Frame(before, 0);
    EXPECT_EQ(PlaneCopy(after, COMP_V), PlaneCopy(before, COMP_V));
}

TEST_F(BlockFileTest, WindowReadTakesThePartAtTheWindowsPosition) {
    VidsFile f;
    Create(f, "winr", YUV420, 3);
    YUVImage frame(f);
    Frame(frame, 2);
    struct Case {
        CompType block, framePlane;
        int i0, j0, w, h;
    };
    // The cases include a window of full width that is one row short of the component, 16 x 7 of
    // 16 x 8, and a single sample in the last corner at (31, 15).
    for (Case k : {Case{COMP_Y, COMP_Y, 4, 2, 8, 4}, Case{COMP_U, COMP_V, 3, 1, 5, 3},
                   Case{COMP_V, COMP_U, 0, 0, 16, 7}, Case{COMP_Y, COMP_Y, 31, 15, 1, 1}}) {
        SCOPED_TRACE(k.block);
        YUVImage target(YUV420, 32, 16);
        Pattern(target, 3);
        const std::vector<unsigned char> before = PlaneCopy(target, k.block);
        ImageBlock b(target, k.block);
        ASSERT_TRUE(b.SetOrigin(k.i0, k.j0));
        b.SetWindow(k.w, k.h);
        EXPECT_EQ(f.Read(b, 2), RC_TRANSFERRED);
        for (int j = 0; j < k.h; ++j)
            for (int i = 0; i < k.w; ++i)
                EXPECT_EQ(b(i, j), frame.GetPixel(k.framePlane, k.i0 + i, k.j0 + j));
        EXPECT_EQ(ChangedOutside(target, k.block, before, k.i0, k.i0 + k.w - 1, k.j0, k.j0 + k.h - 1), 0);
    }
}

TEST_F(BlockFileTest, WindowWriteChangesOnlyTheWindow) {
    VidsFile f;
    Create(f, "winw", YUV420, 3);
    YUVImage source(YUV420, 32, 16);
    Pattern(source, 99);
    ImageBlock y(source, COMP_Y);
    ASSERT_TRUE(y.SetOrigin(4, 2));
    y.SetWindow(8, 4);
    EXPECT_EQ(f.Write(y, 1), RC_TRANSFERRED);
    // No size is set, so the window runs from (10, 5) to the plane's far corner: 6 columns by 3
    // rows of the 16 x 8 plane.
    ImageBlock v(source, COMP_V);  // file component 2: the frames' U plane
    ASSERT_TRUE(v.SetOrigin(10, 5));
    EXPECT_EQ(f.Write(v, 1), RC_TRANSFERRED);

    YUVImage expected(f), got(f);
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        Frame(expected, k);
        // Image 1 alone received writes. The images on either side must still equal their computed
        // pattern.
        if (k == 1) {
            for (int j = 2; j < 6; ++j)
                for (int i = 4; i < 12; ++i) expected.Y(i, j) = source.Y(i, j);
            for (int j = 5; j < 8; ++j)
                for (int i = 10; i < 16; ++i) expected.U(i, j) = source.V(i, j);
        }
        ASSERT_EQ(f.Read(got, k), RC_TRANSFERRED);
        for (CompType c : {COMP_Y, COMP_U, COMP_V}) EXPECT_EQ(PlaneCopy(got, c), PlaneCopy(expected, c)) << c;
    }
}

TEST_F(BlockFileTest, WindowPastTheEndWritesABlankComponentFirst) {
    VidsFile f;
    Create(f, "grow", YUV420, 1);
    YUVImage source(YUV420, 32, 16);
    Pattern(source, 5);
    ImageBlock y(source, COMP_Y);
    ASSERT_TRUE(y.SetOrigin(4, 4));
    y.SetWindow(8);
    // The image count is also the index one past the last image, so this write extends the file by
    // one image, from 1 to 2.
    ASSERT_EQ(f.Write(y, f.NumberOfImages()), RC_TRANSFERRED);
    EXPECT_EQ(f.NumberOfImages(), 2);
    ImageBlock u(source, COMP_U);
    ASSERT_TRUE(u.SetOrigin(2, 1));
    u.SetWindow(3, 2);
    ASSERT_EQ(f.Write(u, 2), RC_TRANSFERRED);
    EXPECT_EQ(f.NumberOfImages(), 3);
    f.Close();

    // A second object opens the file after it was closed, so the count and samples come from what
    // was stored and not from state kept by the writer.
    VidsFile g;
    ASSERT_EQ(g.Open(Path("grow"), OPEN_OLD), RC_OK);
    EXPECT_EQ(g.NumberOfImages(), 3);
    YUVImage got(g);
    ASSERT_EQ(g.Read(got, 1), RC_TRANSFERRED);
    for (int j = 0; j < 16; ++j)
        for (int i = 0; i < 32; ++i) {
            const bool inside = i >= 4 && i < 12 && j >= 4 && j < 12;
            // Around the 8 x 8 window the new luminance is blank, which is 0.
            ASSERT_EQ(got.Y(i, j), inside ? source.Y(i, j) : 0) << i << "," << j;
        }
    ASSERT_EQ(g.Read(got, 2), RC_TRANSFERRED);
    for (int j = 0; j < 8; ++j)
        for (int i = 0; i < 16; ++i) {
            const bool inside = i >= 2 && i < 5 && j >= 1 && j < 3;
            // The U block appears in the V plane. Its window covers columns 2 to 4 and rows 1 to
            // 2, and the rest holds the chroma blank value 128.
            ASSERT_EQ(got.V(i, j), inside ? source.U(i, j) : 128) << i << "," << j;
        }
    // The first image is untouched by either write.
    YUVImage first(g);
    Frame(first, 0);
    ASSERT_EQ(g.Read(got, 0), RC_TRANSFERRED);
    for (CompType c : {COMP_Y, COMP_U, COMP_V}) EXPECT_EQ(PlaneCopy(got, c), PlaneCopy(first, c));
}

TEST_F(BlockFileTest, RefusalsLeaveFileAndBlockUnchanged) {
    VidsFile f;
    Create(f, "refuse", YUV420, 2);
    f.Close();
    // The file is closed before its bytes are taken and again before the final comparison, so both
    // readings happen with no file object holding it open.
    const std::string pic = cli::Slurp(Path("refuse.pic"));
    ASSERT_EQ(f.Open(Path("refuse"), OPEN_OLD), RC_OK);

    YUVImage big(YUV420, 64, 32);
    Pattern(big, 11);
    YUVImage small(YUV420, 32, 16);
    Pattern(small, 12);
    ImageBlock tooLarge(big, COMP_Y);  // 64 x 32 window on a 32 x 16 component
    ImageBlock empty(small, COMP_Y);
    empty.SetWindow(0);
    ImageBlock all(small, COMP_ALL);
    ImageBlock unheld(small, COMP_Y);
    ImageBlock far(big, COMP_Y);
    // The 64 x 32 image can hold this window, but in the file's component its right edge would be
    // 30 + 8 = 38, past the width of 32.
    ASSERT_TRUE(far.SetOrigin(30, 0));
    far.SetWindow(8, 4);  // fits the component's size, not at that position
    unheld = far;         // a window its own 32 x 16 image cannot hold
    struct Case {
        const char* name;
        ImageBlock* block;
        int read, write;
    };
    // The results show which check comes first. For a window its own image cannot hold, a read
    // reports the bad position in the file, while a write reports the block's mismatch with its
    // image.
    const Case cases[] = {
        {"too large", &tooLarge, RC_SIZE_MISMATCH, RC_SIZE_MISMATCH},
        {"empty window", &empty, RC_SIZE_MISMATCH, RC_SIZE_MISMATCH},
        {"no plane", &all, RC_BAD_COMPONENT, RC_BAD_COMPONENT},
        {"image cannot hold it", &unheld, RC_FATAL, RC_SIZE_MISMATCH},
        {"window past the edge", &far, RC_FATAL, RC_FATAL},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // The blocks belong to two images, so both are saved for each case.
        const std::vector<unsigned char> bigY = PlaneCopy(big, COMP_Y), smallY = PlaneCopy(small, COMP_Y);
        testing::internal::CaptureStderr();
        EXPECT_EQ(f.Read(*k.block, 0), k.read);
        EXPECT_EQ(f.Write(*k.block, 0), k.write);
        const std::string err = testing::internal::GetCapturedStderr();
        if (k.read == RC_FATAL) {
            EXPECT_NE(err.find("Bad x_start+x_dim"), std::string::npos) << err;
        }
        EXPECT_EQ(PlaneCopy(big, COMP_Y), bigY);
        EXPECT_EQ(PlaneCopy(small, COMP_Y), smallY);
    }
    f.Close();
    EXPECT_EQ(cli::Slurp(Path("refuse.pic")), pic);
}

// The file has images 0 and 1, so 5 and -1 are out of range. Whole components and partial windows
// take different read paths, each with its own message, and neither may disturb the target before
// failing.
TEST_F(BlockFileTest, FailedReadKeepsTheBlocksSamples) {
    VidsFile f;
    Create(f, "fail", YUV420, 2);
    YUVImage target(YUV420, 32, 16);
    Pattern(target, 21);
    const std::vector<unsigned char> before = PlaneCopy(target, COMP_Y);
    ImageBlock whole(target, COMP_Y);
    ImageBlock window(target, COMP_Y);
    window.SetWindow(4);
    testing::internal::CaptureStderr();
    EXPECT_EQ(f.Read(whole, 5), RC_FATAL);
    EXPECT_EQ(f.Read(window, 5), RC_FATAL);
    EXPECT_EQ(f.Read(whole, -1), RC_FATAL);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Readvids: Requested field out of range"), std::string::npos) << err;
    EXPECT_NE(err.find("Rdwinvids: Requested field out of range"), std::string::npos) << err;
    EXPECT_EQ(PlaneCopy(target, COMP_Y), before);
}

// Luminance-only mode arises in two ways: from the file's format, or from a switch on a 4:2:0
// file. Both must refuse chroma blocks and still transfer luminance.
TEST_F(BlockFileTest, ChromaBlocksAreRefusedInLuminanceOnlyMode) {
    VidsFile luma;
    Create(luma, "luma", YUV400, 1);
    VidsFile onlyY;
    Create(onlyY, "onlyy", YUV420, 1);
    onlyY.SetOnlyYComponent(true);
    YUVImage img(YUV420, 32, 16);
    Pattern(img, 4);
    const std::vector<unsigned char> u = PlaneCopy(img, COMP_U);
    for (VidsFile* f : {&luma, &onlyY}) {
        for (CompType c : {COMP_U, COMP_V}) {
            ImageBlock b(img, c);
            // A 4 x 4 window fits in either file's dimensions, so the refusal is due to the
            // component and not to the size.
            b.SetWindow(4);
            EXPECT_EQ(f->Read(b, 0), RC_BAD_COMPONENT);
            EXPECT_EQ(f->Write(b, 0), RC_BAD_COMPONENT);
        }
        ImageBlock y(img, COMP_Y);
        EXPECT_EQ(f->Write(y, 0), RC_TRANSFERRED);
        EXPECT_EQ(f->Read(y, 0), RC_TRANSFERRED);
    }
    EXPECT_EQ(PlaneCopy(img, COMP_U), u);
}

// The block's window, not its image, gives the file its size: 10 x 6. The file keeps the 4:2:0
// format it was given although just luminance is transferred.
TEST_F(BlockFileTest, FileDescribedByABlockTransfersLuminanceOnly) {
    YUVImage img(YUV420, 32, 16);
    Pattern(img, 8);
    ImageBlock b(img, COMP_Y);
    ASSERT_TRUE(b.SetOrigin(2, 3));
    b.SetWindow(10, 6);
    VidsFile f(b, YUV420, false);
    EXPECT_TRUE(f.OnlyYComponent());
    EXPECT_EQ(f.Width(), 10);
    EXPECT_EQ(f.Height(), 6);
    EXPECT_EQ(f.NumberOfImages(), 1);
    EXPECT_EQ(f.CFormat(), YUV420);
    ASSERT_EQ(f.Open(Path("fromblock"), OPEN_NEW), RC_FILE_CREATED);
    EXPECT_EQ(f.Write(b, 0), RC_TRANSFERRED);  // the window is the whole component
    YUVImage back(YUV420, 10, 6);
    // The window's samples return at the origin of the small image, so position (0, 0) there
    // corresponds to (2, 3) in the source.
    ImageBlock whole(back, COMP_Y);
    EXPECT_EQ(f.Read(whole, 0), RC_TRANSFERRED);
    for (int j = 0; j < 6; ++j)
        for (int i = 0; i < 10; ++i) EXPECT_EQ(back.Y(i, j), img.Y(2 + i, 3 + j));
}
