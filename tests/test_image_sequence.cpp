/*
 * Exercises ImageSequence, a container that owns the frames it accepts, and the transfer of whole
 * sequences to and from video files through VidsFile. The first half fills sequences with frames
 * that log their own destruction, so each test can compare both the order of the held ids and the
 * order in which frames were released. Refusals are checked by return code and by the exact text
 * printed on standard output. The second half paints frames with a predictable pattern, writes and
 * reads them in a scratch directory made anew for each test, and compares planes. In both halves a
 * frame belongs to the sequence only once the call returns RC_TRANSFERRED.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "CaseNames.h"
#include "CliSupport.h"
#include "ImageSequence.h"
#include "VidsFile.h"
#include "YUVImage.h"

using namespace lumen;

namespace {

// A frame that records its destruction, so ownership can be checked.
struct Tracked : YUVImage {
    // The defaults match the geometry of the fixture's sequence, 16x8 in 4:2:0, so a frame built
    // from log and id alone is admitted. Passing another format keeps the luminance size and
    // changes only the chroma sizes.
    Tracked(std::vector<int>* log, int id, ChromaFormat f = YUV420, int w = 16, int h = 8)
        : YUVImage(f, w, h), log(log), id(id) {}
    // Writes through the log pointer, so the vector must outlive the frame.
    ~Tracked() override { log->push_back(id); }
    std::vector<int>* log;
    int id;
};

// Gives -1 for a null slot, which no test uses as a frame id. The static_cast is unchecked, so
// call this only on sequences whose frames are all Tracked.
int Id(BaseImage* img) {
    return img == nullptr ? -1 : static_cast<Tracked*>(img)->id;
}

// Walks the constant iterator from front to back, so the result shows the order as well as the
// content. Null slots appear as -1.
std::vector<int> Ids(const ImageSequence& seq) {
    std::vector<int> ids;
    for (ImageSequence::ConstIterator it = seq.Iterator(); it != seq.End(); ++it) ids.push_back(Id(*it));
    return ids;
}

// The last valid index is passed, not the count: a sequence of three takes 2, and an empty one
// takes -1. The trailing newline is part of the comparison, which lets tests join several expected
// messages with +.
std::string IndexMessage(long index, long last) {
    return "ImageSequence: boundary overflow or underflow, index = " + std::to_string(index) +
           ", should range from 0 to " + std::to_string(last) + "\n";
}

// Wording for the two-index form of erase; the requested pair is echoed as given, even when it is
// reversed.
std::string RangeMessage(long first, long last, long top) {
    return "ImageSequence: boundary overflow or underflow, indexes = " + std::to_string(first) + " to " +
           std::to_string(last) + ", should range from 0 to " + std::to_string(top) +
           " and should increase in order\n";
}

// The log is declared before the sequence, so it is destroyed after it. Frames still held at the
// end of a test write their ids from the sequence's destructor, and swapping the two members would
// make them write into a dead vector.
class ImageSequenceTest : public ::testing::Test {
  protected:
    ImageSequenceTest() : seq(YUV420, 16, 8, false, true, 25.0f, 0) {}
    // Appends ids 0 to n-1 without clearing first. A failed ASSERT_EQ leaves only this helper, not
    // the calling test.
    void Fill(int n) {
        for (int k = 0; k < n; ++k) ASSERT_EQ(seq.push_back(new Tracked(&log, k)), RC_TRANSFERRED);
    }
    std::vector<int> log;
    ImageSequence seq;
};

}  // namespace

TEST(ImageSequenceGeometry, Constructors) {
    ImageSequence empty;
    EXPECT_EQ(empty.NumberOfImages(), 0);
    EXPECT_EQ(empty.CFormat(), YUV_UNKNOWN);
    EXPECT_FALSE(empty.Interlaced());
    EXPECT_TRUE(empty.TopFieldFirst());
    EXPECT_EQ(empty.FrameRate(), 0.0f);
    for (CompType c : {COMP_Y, COMP_U, COMP_V}) EXPECT_EQ(empty.Width(c) + empty.Height(c), 0);

    // A positive count creates that many null slots, which count as images until they are erased
    // or cleared.
    ImageSequence slots(YUV420, 352, 288, false, true, 25.0f, 4);
    EXPECT_EQ(slots.NumberOfImages(), 4);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(slots[k], nullptr);
    EXPECT_EQ(slots.Width(COMP_U), 176);
    EXPECT_EQ(slots.Height(COMP_V), 144);
    EXPECT_EQ(slots.FrameRate(), 25.0f);

    struct Case {
        ChromaFormat f;
        int cw, ch;
    };
    // Odd sizes show that chroma rounds up: a width of 11 becomes 6 in 4:2:2 and 3 in 4:1:1, with
    // the height left at 7. An unknown format, including the out-of-range value 9, gets full-size
    // chroma, while YUV400 gets none.
    for (Case k : {Case{YUV400, 0, 0}, Case{YUV422, 6, 7}, Case{YUV444, 11, 7}, Case{YUV411, 3, 7},
                   Case{YUV_UNKNOWN, 11, 7}, Case{static_cast<ChromaFormat>(9), 11, 7}}) {
        // A negative count is treated as zero slots.
        ImageSequence s(k.f, 11, 7, false, false, 30.0f, -3);
        EXPECT_EQ(s.NumberOfImages(), 0);
        EXPECT_FALSE(s.TopFieldFirst());
        EXPECT_EQ(s.Width(COMP_U), k.cw) << k.f;
        EXPECT_EQ(s.Height(COMP_V), k.ch) << k.f;
    }

    YUVImage model(YUV422, 20, 10);
    ImageSequence fromModel(model, true, false, 12.5f, 2);
    EXPECT_EQ(fromModel.NumberOfImages(), 2);
    EXPECT_EQ(fromModel.CFormat(), YUV422);
    EXPECT_EQ(fromModel.Width(COMP_U), 10);
    EXPECT_EQ(fromModel.Height(COMP_U), 10);
    EXPECT_TRUE(fromModel.Interlaced());
    EXPECT_EQ(fromModel.FrameRate(), 12.5f);
}

TEST(ImageSequenceGeometry, InterlacedHeightIsTheFrameHeight) {
    // Without an argument, Height() gives the frame height, twice the stored field height when
    // interlaced: 144 becomes 288. With a component it gives the stored value unchanged.
    ImageSequence s(YUV420, 352, 144, true, true, 25.0f, 0);
    EXPECT_EQ(s.Height(), 288);
    EXPECT_EQ(s.Height(COMP_Y), 144);
    EXPECT_EQ(s.Width(), 352);
    // Changes the format and the interlaced flag without recomputing any component size. Height()
    // drops to 144 because the doubling depends on the flag alone.
    s.SetSamplingMatrices(YUV444, false);
    EXPECT_EQ(s.Height(), 144);
    EXPECT_EQ(s.CFormat(), YUV444);
    EXPECT_EQ(s.Width(COMP_U), 176);  // sizes stay
    s.SetFrameRate(50.0f);
    EXPECT_EQ(s.FrameRate(), 50.0f);
    EXPECT_EQ(s.Width(COMP_ALL), 0);
}

TEST_F(ImageSequenceTest, CopiesTakeAttributesButNeverImages) {
    Fill(3);
    ImageSequence copy(seq);
    EXPECT_EQ(copy.NumberOfImages(), 0);
    EXPECT_EQ(copy.Width(COMP_U), 8);
    EXPECT_EQ(copy.FrameRate(), 25.0f);

    ImageSequence other(YUV444, 4, 4, true, false, 10.0f, 0);
    ASSERT_EQ(other.push_back(new Tracked(&log, 9, YUV444, 4, 4)), RC_TRANSFERRED);
    // The target keeps its own frame 9 and takes only the attributes, so its chroma width goes
    // from 4 to 8 while the frame inside still has the old size.
    other = seq;
    EXPECT_EQ(Ids(other), (std::vector<int>{9}));
    EXPECT_EQ(other.Width(COMP_U), 8);
    EXPECT_FALSE(other.Interlaced());
    EXPECT_TRUE(other.TopFieldFirst());
    EXPECT_EQ(Ids(seq), (std::vector<int>{0, 1, 2}));
    // Self-assignment must neither drop nor destroy the held frames.
    ImageSequence& same = seq;
    seq = same;
    EXPECT_EQ(Ids(seq), (std::vector<int>{0, 1, 2}));
    // If a copy had shared the frames, two sequences would delete the same pointers; an empty log
    // shows that nothing has been released so far.
    EXPECT_TRUE(log.empty());
}

TEST_F(ImageSequenceTest, AdmissionComparesAllSixSizes) {
    ASSERT_EQ(seq.push_back(new Tracked(&log, 1)), RC_TRANSFERRED);
    ASSERT_EQ(seq.push_front(new Tracked(&log, 0)), RC_TRANSFERRED);
    EXPECT_EQ(Ids(seq), (std::vector<int>{0, 1}));

    // Same luminance, other chroma: refused, and the image stays the caller's.
    for (ChromaFormat f : {YUV422, YUV444, YUV400}) {
        // One pointer is offered three times, which is valid only because a refusal neither keeps
        // nor deletes it. The explicit delete then logs id 7, so the log is cleared before the
        // next format.
        Tracked* refused = new Tracked(&log, 7, f);
        EXPECT_EQ(seq.push_back(refused), RC_SIZE_MISMATCH);
        EXPECT_EQ(seq.push_front(refused), RC_SIZE_MISMATCH);
        EXPECT_EQ(seq.insert(0, refused), RC_SIZE_MISMATCH);
        EXPECT_TRUE(log.empty());
        delete refused;
        log.clear();
    }
    // Null has no sizes to compare and is refused with the same code, so null slots come only from
    // the constructor's count.
    EXPECT_EQ(seq.push_back(nullptr), RC_SIZE_MISMATCH);
    EXPECT_EQ(seq.insert(0, nullptr), RC_SIZE_MISMATCH);
    // An image already held would be destroyed twice.
    EXPECT_EQ(seq.push_back(seq[0]), RC_SIZE_MISMATCH);
    EXPECT_EQ(seq.insert(1, seq[1]), RC_SIZE_MISMATCH);
    EXPECT_EQ(seq.NumberOfImages(), 2);

    // The format is not compared, only the sizes: a YUV_UNKNOWN frame has
    // full-size chroma, so it fits a 4:4:4 sequence.
    ImageSequence full(YUV444, 16, 8, false, true, 25.0f, 0);
    EXPECT_EQ(full.push_back(new Tracked(&log, 8, YUV_UNKNOWN, 16, 8)), RC_TRANSFERRED);
}

TEST_F(ImageSequenceTest, InsertChecksTheIndexFirst) {
    // Lives on the stack, so every insert of it here must be refused: a sequence that accepted it
    // would later delete an object that was never allocated with new.
    Tracked img(&log, 5);
    testing::internal::CaptureStdout();
    // Insert needs an existing element to go in front of, so even index 0 is out of range in an
    // empty sequence. Appending is left to push_back.
    EXPECT_EQ(seq.insert(0, &img), RC_BAD_INDEX);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), IndexMessage(0, -1));

    Fill(3);
    testing::internal::CaptureStdout();
    EXPECT_EQ(seq.insert(3, &img), RC_BAD_INDEX);
    EXPECT_EQ(seq.insert(-1, nullptr), RC_BAD_INDEX);  // index before size
    EXPECT_EQ(testing::internal::GetCapturedStdout(), IndexMessage(3, 2) + IndexMessage(-1, 2));

    // The new frame goes before the given index: 0,1,2 becomes 0,1,10,2, and the second insert
    // puts 11 in front of them all.
    EXPECT_EQ(seq.insert(2, new Tracked(&log, 10)), RC_TRANSFERRED);
    EXPECT_EQ(seq.insert(0, new Tracked(&log, 11)), RC_TRANSFERRED);
    EXPECT_EQ(Ids(seq), (std::vector<int>{11, 0, 1, 10, 2}));
    EXPECT_TRUE(log.empty());
}

TEST_F(ImageSequenceTest, EraseDestroysExactlyTheErasedImages) {
    Fill(5);
    // Both ends are included, so 1 to 3 removes three frames, released in ascending order.
    EXPECT_EQ(seq.erase(1, 3), RC_ERASED);
    EXPECT_EQ(log, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(Ids(seq), (std::vector<int>{0, 4}));

    log.clear();
    // Clearing releases frames 0 and 4 and logs them, which is why the log is emptied again after
    // the refill.
    seq.Clear();
    Fill(5);
    log.clear();
    // An equal pair removes a single frame. That leaves 0,1,3,4, so the following erase(0) hits id
    // 0.
    EXPECT_EQ(seq.erase(2, 2), RC_ERASED);
    EXPECT_EQ(seq.erase(0), RC_ERASED);
    EXPECT_EQ(log, (std::vector<int>{2, 0}));
    EXPECT_EQ(Ids(seq), (std::vector<int>{1, 3, 4}));
}

TEST_F(ImageSequenceTest, EraseRefusalsPrintTheirMessage) {
    Fill(5);
    struct Case {
        int first, last;
    };
    // With five frames the valid indexes are 0 to 4. The cases are a reversed pair, a negative
    // start, an end equal to the count, and a pair wholly past the end.
    for (Case k : {Case{3, 1}, Case{-1, 2}, Case{0, 5}, Case{5, 5}}) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(seq.erase(k.first, k.last), RC_BAD_INDEX);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), RangeMessage(k.first, k.last, 4));
    }
    // The one-index form reports with the single-index message, not the range message.
    for (int index : {5, -1}) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(seq.erase(index), RC_BAD_INDEX);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), IndexMessage(index, 4));
    }
    EXPECT_EQ(seq.NumberOfImages(), 5);
    EXPECT_TRUE(log.empty());

    ImageSequence empty;
    testing::internal::CaptureStdout();
    EXPECT_EQ(empty.erase(0, 0), RC_BAD_INDEX);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), RangeMessage(0, 0, -1));
}

TEST_F(ImageSequenceTest, PopsClearAndDestructionRelease) {
    Fill(4);
    seq.pop_front();
    seq.pop_back();
    EXPECT_EQ(log, (std::vector<int>{0, 3}));
    EXPECT_EQ(Ids(seq), (std::vector<int>{1, 2}));
    seq.Clear();
    EXPECT_EQ(log, (std::vector<int>{0, 3, 1, 2}));
    EXPECT_EQ(seq.NumberOfImages(), 0);
    EXPECT_EQ(seq.Width(COMP_U), 8);  // geometry stays
    seq.pop_front();                  // nothing to remove
    seq.pop_back();
    EXPECT_EQ(seq.NumberOfImages(), 0);

    log.clear();
    {
        // Traced through: two null slots and three pushes give null,null,0,1,2; the insert gives
        // null,7,null,0,1,2; erasing index 0 leaves 7,null,0,1,2. The destructor then has to step
        // over the remaining null.
        ImageSequence local(YUV420, 16, 8, false, true, 25.0f, 2);  // null slots are skipped
        for (int k = 0; k < 3; ++k) ASSERT_EQ(local.push_back(new Tracked(&log, k)), RC_TRANSFERRED);
        ASSERT_EQ(local.insert(1, new Tracked(&log, 7)), RC_TRANSFERRED);
        EXPECT_EQ(local.erase(0), RC_ERASED);  // a null slot
        EXPECT_TRUE(log.empty());
    }
    EXPECT_EQ(log, (std::vector<int>{7, 0, 1, 2}));  // front to back
}

TEST_F(ImageSequenceTest, ConstantIndexingReportsAndReturnsNull) {
    Fill(3);
    // The constant reference selects the const operator[], which prints the message and returns
    // null. The same bad index on a non-const sequence ends the process.
    const ImageSequence& view = seq;
    EXPECT_EQ(Id(view[2]), 2);
    testing::internal::CaptureStdout();
    EXPECT_EQ(view[7], nullptr);
    EXPECT_EQ(view[-1], nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), IndexMessage(7, 2) + IndexMessage(-1, 2));
    EXPECT_EQ(Id(seq[1]), 1);
}

TEST_F(ImageSequenceTest, NonConstantIndexingEndsTheProgram) {
    // EXPECT_EXIT runs its statement in a child process, so redirecting std::cout there does not
    // affect this one. The expected text is searched for in the child's standard error.
    Fill(3);
    // The message goes to standard output; route it to the checked stream.
    EXPECT_EXIT(
        {
            std::cout.rdbuf(std::cerr.rdbuf());
            seq[7];
        },
        testing::ExitedWithCode(1),
        "ImageSequence: boundary overflow or underflow, index = 7, should range from 0 to 2\n");
    ImageSequence empty;
    EXPECT_EXIT(
        {
            std::cout.rdbuf(std::cerr.rdbuf());
            empty[0];
        },
        testing::ExitedWithCode(1), "index = 0, should range from 0 to -1\n");
}

// ---------------------------------------------------------------------------
// Whole sequences to and from video files
// ---------------------------------------------------------------------------

namespace {

// Neighbouring samples differ by 5 and neighbouring components by 41, with values wrapping modulo
// 256, so shifted or swapped planes do not compare equal. A YUV400 frame stops after luminance.
void Paint(BaseImage& img, int seed) {
    const int last = img.CFormat() == YUV400 ? COMP_Y : COMP_V;
    for (int c = COMP_Y; c <= last; ++c) {
        unsigned char* p = img.GetArray(static_cast<CompType>(c));
        const int n = img.Width(static_cast<CompType>(c)) * img.Height(static_cast<CompType>(c));
        for (int k = 0; k < n; ++k) p[k] = static_cast<unsigned char>(k * 5 + c * 41 + seed);
    }
}

// Sample counts are compared before the contents, so std::equal cannot run past the end of b's
// plane. Pass chroma as false for frames without chroma planes, or when only luminance matters.
bool SamePlanes(BaseImage& a, BaseImage& b, bool chroma) {
    for (int c = COMP_Y; c <= (chroma ? COMP_V : COMP_Y); ++c) {
        const CompType t = static_cast<CompType>(c);
        const int n = a.Width(t) * a.Height(t);
        if (b.Width(t) * b.Height(t) != n || !std::equal(a.GetArray(t), a.GetArray(t) + n, b.GetArray(t)))
            return false;
    }
    return true;
}

struct SequenceCase {
    const char* name;
    ChromaFormat format;
    bool interlaced;
};

// Found by GoogleTest through argument-dependent lookup, so it must stay in the namespace of
// SequenceCase. It makes failure output show the case name.
void PrintTo(const SequenceCase& c, std::ostream* os) {
    *os << c.name;
}

class SequenceFileTest : public ::testing::TestWithParam<SequenceCase> {
  protected:
    void SetUp() override { dir = cli::ScratchDir("sequence"); }
    void TearDown() override { cli::RemoveTree(dir); }
    std::string Path(const std::string& name) const { return dir + "/" + name; }
    // The tests call this before opening with OPEN_NEW, so that the new file is created with the
    // 24x16 geometry and the given image count.
    void Describe(VidsFile& f, ChromaFormat format, bool interlaced, int n) {
        f.SetWidth(24);
        f.SetHeight(16);
        f.SetSamplingMatrices(format, interlaced);
        f.SetNumberOfImages(n);
    }
    // A sequence of n painted images of the file's geometry.
    static void Populate(ImageSequence& seq, VidsFile& f, int n) {
        for (int k = 0; k < n; ++k) {
            // Building the image from the file gives it the file's component sizes, which
            // push_back requires. Frame k is painted with seed 10 * k, and the round trip rebuilds
            // its expected frames from the same seeds.
            YUVImage* img = new YUVImage(f);
            Paint(*img, 10 * k);
            ASSERT_EQ(seq.push_back(img), RC_TRANSFERRED);
        }
    }
    std::string dir;
};

}  // namespace

TEST_P(SequenceFileTest, RoundTripThroughAFile) {
    const SequenceCase c = GetParam();
    {
        // The inner scope destroys the writing VidsFile before the same path is opened for
        // reading.
        VidsFile f;
        Describe(f, c.format, c.interlaced, 1);
        ASSERT_EQ(f.Open(Path("rt"), OPEN_NEW), RC_FILE_CREATED);
        ImageSequence seq(f);
        Populate(seq, f, 3);
        EXPECT_EQ(f.Write(seq), RC_TRANSFERRED);  // grows the one-image file
        EXPECT_EQ(f.NumberOfImages(), 3);
    }
    VidsFile f;
    ASSERT_EQ(f.Open(Path("rt"), OPEN_OLD), RC_OK);
    ImageSequence seq(f);
    EXPECT_EQ(seq.Interlaced(), c.interlaced);
    // The frame height is 16 in all cases; for the interlaced one it is twice the component height
    // of 8.
    EXPECT_EQ(seq.Height(), 16);
    // Painted with seed 99, which no stored frame uses. Because reading appends, stored frame k
    // ends up at index 1 + k.
    YUVImage* first = new YUVImage(f);
    Paint(*first, 99);
    ASSERT_EQ(seq.push_back(first), RC_TRANSFERRED);
    ASSERT_EQ(f.Read(seq), RC_TRANSFERRED);
    ASSERT_EQ(seq.NumberOfImages(), 1 + f.NumberOfImages());
    EXPECT_EQ(seq[0], first);  // images already held stay in front
    YUVImage expected(f);
    for (int k = 0; k < 3; ++k) {
        Paint(expected, 10 * k);
        EXPECT_TRUE(SamePlanes(*seq[1 + k], expected, c.format != YUV400)) << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, SequenceFileTest,
                         testing::Values(SequenceCase{"c420", YUV420, false},
                                         SequenceCase{"mono", YUV400, false},
                                         SequenceCase{"c422_interlaced", YUV422, true}),
                         support::ByName());

using SequenceFileEdges = SequenceFileTest;

// These tests use TEST_F on a parameterised fixture, which works only as long as they never call
// GetParam().
TEST_F(SequenceFileEdges, EmptySequenceAndFileWithoutImages) {
    VidsFile f;
    Describe(f, YUV420, false, 2);
    ASSERT_EQ(f.Open(Path("two"), OPEN_NEW), RC_FILE_CREATED);
    ImageSequence empty(f);
    EXPECT_EQ(f.Write(empty), RC_EMPTY_SEQUENCE);
    // This sequence has no geometry either, yet the result is the same: having no images is
    // reported ahead of a size mismatch.
    ImageSequence none;
    EXPECT_EQ(f.Write(none), RC_EMPTY_SEQUENCE);

    VidsFile zero;
    Describe(zero, YUV420, false, 0);
    ASSERT_EQ(zero.Open(Path("zero"), OPEN_NEW), RC_FILE_CREATED);
    ASSERT_EQ(zero.NumberOfImages(), 0);
    ImageSequence seq(zero);
    Populate(seq, zero, 1);
    BaseImage* held = seq[0];
    // With no images in the file, the read succeeds, adds nothing and leaves the held frame in
    // place.
    EXPECT_EQ(zero.Read(seq), RC_TRANSFERRED);
    EXPECT_EQ(seq.NumberOfImages(), 1);
    EXPECT_EQ(seq[0], held);
}

TEST_F(SequenceFileEdges, RefusedWritesLeaveTheFileUnchanged) {
    VidsFile f;
    Describe(f, YUV444, false, 2);
    ASSERT_EQ(f.Open(Path("keep"), OPEN_NEW), RC_FILE_CREATED);
    {
        ImageSequence seq(f);
        Populate(seq, f, 2);
        ASSERT_EQ(f.Write(seq), RC_TRANSFERRED);
    }
    f.Close();
    const std::string pic = cli::Slurp(Path("keep.pic"));
    ASSERT_EQ(f.Open(Path("keep"), OPEN_OLD), RC_OK);

    ImageSequence other(YUV420, 24, 16, false, true, 25.0f, 0);  // chroma sizes differ
    other.push_back(new YUVImage(YUV420, 24, 16));
    EXPECT_EQ(f.Write(other), RC_SIZE_MISMATCH);

    // A leading null slot gives the same code as a sequence without images, although a valid frame
    // follows it.
    ImageSequence holes(YUV444, 24, 16, false, true, 25.0f, 1);  // the null slot comes first
    holes.push_back(new YUVImage(YUV444, 24, 16));
    EXPECT_EQ(f.Write(holes), RC_EMPTY_SEQUENCE);

    // Assigning a geometry keeps images of the former one: refused, not overrun.
    ImageSequence stale(YUV420, 24, 16, false, true, 25.0f, 0);
    stale.push_back(new YUVImage(YUV420, 24, 16));
    // The sequence now reports 24x16 chroma like the file, but its frame still has 12x8 chroma.
    // Only a check of the frame itself can catch the difference.
    stale = ImageSequence(f);
    EXPECT_EQ(f.Write(stale), RC_SIZE_MISMATCH);

    // Luminance-only frames hold no chroma to write into a 4:4:4 file.
    struct LumaOnly : YUVImage {
        LumaOnly() : YUVImage(YUV400, 24, 16) {
            // The sizes are overwritten after the base constructor has run, so the frame passes
            // the size comparison in push_back while its format is still YUV400. The refusal
            // therefore has to come from Write.
            cWidth[COMP_U] = cWidth[COMP_V] = 24;
            cHeight[COMP_U] = cHeight[COMP_V] = 16;
        }
    };
    ImageSequence luma(f);
    ASSERT_EQ(luma.push_back(new LumaOnly), RC_TRANSFERRED);
    EXPECT_EQ(f.Write(luma), RC_SIZE_MISMATCH);
    f.SetOnlyYComponent(true);  // unless only luminance is written
    EXPECT_EQ(f.Write(luma), RC_TRANSFERRED);
    f.Close();
    EXPECT_NE(cli::Slurp(Path("keep.pic")), pic);
}

TEST_F(SequenceFileEdges, RefusedReadsReleaseTheImageTheyMade) {
    VidsFile f;
    Describe(f, YUV422, false, 2);
    ASSERT_EQ(f.Open(Path("mismatch"), OPEN_NEW), RC_FILE_CREATED);
    // The chroma is 12x8 here against 12x16 in the 4:2:2 file, so the first frame read is already
    // refused.
    ImageSequence seq(YUV420, 24, 16, false, true, 25.0f, 0);
    EXPECT_EQ(f.Read(seq), RC_SIZE_MISMATCH);  // push_back refuses; nothing leaks
    EXPECT_EQ(seq.NumberOfImages(), 0);

    // Before opening, the file holds no component of the record's sizes.
    VidsFile closed;
    ImageSequence fresh(closed);
    EXPECT_EQ(closed.Read(fresh), RC_SIZE_MISMATCH);
    EXPECT_EQ(fresh.NumberOfImages(), 0);
}

TEST_F(SequenceFileEdges, ShortPictureFileStopsTheRead) {
    {
        VidsFile f;
        Describe(f, YUV420, false, 50);
        ASSERT_EQ(f.Open(Path("short"), OPEN_NEW), RC_FILE_CREATED);
    }
    // One field of the fifty the descriptor announces.
    VidsFile f;
    ASSERT_EQ(f.Open(Path("short"), OPEN_OLD), RC_OK);
    // Dividing the expected total by the fifty images gives the size of one, which is where the
    // picture file is cut.
    const long long field = f.ExpectedPictureBytes() / 50;
    f.Close();
    ASSERT_EQ(truncate(Path("short.pic").c_str(), field), 0);
    // Opening the shortened file still succeeds; the lack of data shows up only while reading.
    ASSERT_EQ(f.Open(Path("short"), OPEN_OLD), RC_OK);
    ImageSequence seq(f);
    // This message is captured from standard error, whereas the index messages of ImageSequence go
    // to standard output.
    testing::internal::CaptureStderr();
    EXPECT_EQ(f.Read(seq), RC_FATAL);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("ends before the data"), std::string::npos) << err;
    // The frame read before the failure stays in the sequence, so a caller that gets RC_FATAL may
    // still hold a partial result.
    EXPECT_EQ(seq.NumberOfImages(), 1);
}

TEST_F(SequenceFileEdges, LuminanceOnlyReadGivesNeutralChroma) {
    VidsFile f;
    Describe(f, YUV420, false, 1);
    ASSERT_EQ(f.Open(Path("neutral"), OPEN_NEW), RC_FILE_CREATED);
    YUVImage frame(f);
    Paint(frame, 3);
    // Written with all components, so painted chroma is in the file. The flag is set only
    // afterwards, so the read must skip that chroma and fill in 128 instead.
    ASSERT_EQ(f.Write(frame, 0), RC_TRANSFERRED);
    f.SetOnlyYComponent(true);
    ImageSequence seq(f);
    ASSERT_EQ(f.Read(seq), RC_TRANSFERRED);
    ASSERT_EQ(seq.NumberOfImages(), 1);
    EXPECT_TRUE(SamePlanes(*seq[0], frame, false));
    for (CompType c : {COMP_U, COMP_V}) {
        const unsigned char* p = seq[0]->GetArray(c);
        // The bound 12 * 8 is the chroma plane of a 24x16 frame in 4:2:0; it must follow any
        // change of the size set in Describe.
        EXPECT_TRUE(std::all_of(p, p + 12 * 8, [](unsigned char v) { return v == 128; })) << c;
    }
}
