/*
 * Checks the three mask-step classes, first one by one and then chained. A table of hooks builds
 * NuboMotionDetection, NuboThrshold and Binarization behind a BaseMethod pointer, so a single loop
 * can test names, repeated frees, reallocation and failed allocation for all three. Construction
 * already leaves buffers in place; after BuffFree the operations return 0 and the outputs checked
 * here keep their old values. The last test passes planes through difference, maximum, threshold
 * and binarization in that order, with the result of one step feeding the next.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

#include "BaseMethod.h"
#include "Binarization.h"
#include "NuboMotionDetection.h"
#include "NuboThreshold.h"
#include "Thresholds.h"
#include "method_test_util.h"

using lumen::YUV400;
using lumen::YUVImage;
using testutil::Bytes;
using testutil::Luma;
using testutil::Pattern;
using testutil::SetLuma;

namespace {

// Compared with the captured output as a whole, so the line breaks count too.
const char* const kNothingToFree = "\nNothing to free!\n\n";
// The death test uses this text as a regular expression; it holds no special characters, so it
// matches literally.
const char* const kAllocFailed = "\nFailed to allocate memory for one or more buffers!\n\n";

// One object of each method class on the same geometry, reached through
// uniform hooks, so that the buffer convention is checked once for all three.
struct MethodCase {
    std::string name;
    unsigned numVariables;
    // Receives both images, but a row uses only the one its class is built on: the YUV image for
    // the first two, the mask for Binarization.
    std::function<std::unique_ptr<BaseMethod>(YUVImage&, BinImage&)> make;
    std::function<int(BaseMethod&, int)> buffAlloc;
    std::function<int(BaseMethod&)> buffFree;
};

// The buffer hooks cast the base reference down without a check, so a row's hooks may only be
// given an object from the same row's factory. The name strings are compared with GetMethodName,
// so they must follow the class's own spelling.
std::vector<MethodCase> Methods() {
    return {
        {"NuboMotionDetection", 3,
         [](YUVImage& img, BinImage&) { return std::make_unique<NuboMotionDetection>(img, 5, 42, 6); },
         [](BaseMethod& m, int n) { return static_cast<NuboMotionDetection&>(m).BuffAlloc(n); },
         [](BaseMethod& m) { return static_cast<NuboMotionDetection&>(m).BuffFree(); }},
        {"NuboThrshold", 8, [](YUVImage& img, BinImage&) { return std::make_unique<NuboThrshold>(img); },
         [](BaseMethod& m, int n) { return static_cast<NuboThrshold&>(m).BuffAlloc(n); },
         [](BaseMethod& m) { return static_cast<NuboThrshold&>(m).BuffFree(); }},
        {"Binarization", 2, [](YUVImage&, BinImage& mask) { return std::make_unique<Binarization>(mask); },
         [](BaseMethod& m, int n) { return static_cast<Binarization&>(m).BuffAlloc(n); },
         [](BaseMethod& m) { return static_cast<Binarization&>(m).BuffFree(); }},
    };
}

}  // namespace

TEST(BaseMethodTest, ConstantsOfTheTuningModule) {
    EXPECT_EQ(black_level, 0);
    // The f suffix matters for exact equality: 3.4 as a double is a different value from 3.4f.
    EXPECT_EQ(LW_weight, 3.4f);
}

TEST(BaseMethodTest, AccessorsAndCopies) {
    BaseMethod m(4, "Some", lumen::VERBOSE_OFF);
    EXPECT_EQ(m.GetNumVariables(), 4u);
    EXPECT_EQ(m.GetMethodName(), "Some");
    EXPECT_EQ(m.GetVerbose(), lumen::VERBOSE_OFF);
    EXPECT_EQ(m.SetVerbose(lumen::VERBOSE_ON), 1);
    EXPECT_EQ(m.SetNumVariables(9), 1);
    EXPECT_EQ(m.SetMethodName("Other"), 1);
    EXPECT_EQ(m.GetVerbose(), lumen::VERBOSE_ON);
    EXPECT_EQ(m.GetNumVariables(), 9u);
    EXPECT_EQ(m.GetMethodName(), "Other");
    BaseMethod copy(m);
    EXPECT_EQ(copy.GetMethodName(), "Other");
    // Starts with a different value in all three fields, so the checks below pass only if the
    // assignment carries each of them over.
    BaseMethod assigned(0, "", lumen::VERBOSE_OFF);
    assigned = m;
    // Self-assignment must keep the name: an operator that cleared its own string before copying
    // would lose it here.
    BaseMethod& self = assigned;
    assigned = self;
    EXPECT_EQ(assigned.GetMethodName(), "Other");
    EXPECT_EQ(assigned.GetNumVariables(), 9u);
    EXPECT_EQ(assigned.GetVerbose(), lumen::VERBOSE_ON);
}

TEST(BaseMethodTest, NamesAndCounts) {
    YUVImage img(YUV400, 8, 8);
    BinImage mask(8, 8, 0, 255);
    for (const MethodCase& c : Methods()) {
        auto m = c.make(img, mask);
        EXPECT_EQ(m->GetMethodName(), c.name);
        EXPECT_EQ(m->GetNumVariables(), c.numVariables) << c.name;
        EXPECT_EQ(m->GetVerbose(), lumen::VERBOSE_OFF) << c.name;
    }
}

TEST(BufferConventionTest, SecondFreeReportsAndDestructionIsSilent) {
    YUVImage img(YUV400, 8, 8);
    BinImage mask(8, 8, 0, 255);
    for (const MethodCase& c : Methods()) {
        SCOPED_TRACE(c.name);
        // Opened before construction, so that output from the constructor and from the first free
        // is both caught. Reading the captured text ends the capture, which is why a new one is
        // opened before the next step.
        testing::internal::CaptureStdout();
        {
            auto m = c.make(img, mask);
            EXPECT_EQ(c.buffFree(*m), 1);
            EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
            testing::internal::CaptureStdout();
            EXPECT_EQ(c.buffFree(*m), 0);
            EXPECT_EQ(testing::internal::GetCapturedStdout(), kNothingToFree);
            // Opened while m is still alive, so that anything its destructor prints about the
            // buffers already freed is caught at the closing brace.
            testing::internal::CaptureStdout();
        }
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        // Allocating over present buffers replaces them without a word.
        testing::internal::CaptureStdout();
        {
            // The constructor has allocated already, so both calls below meet existing buffers. 64
            // is 8 x 8, one element per pixel.
            auto m = c.make(img, mask);
            EXPECT_EQ(c.buffAlloc(*m, 64), 1);
            EXPECT_EQ(c.buffAlloc(*m, 64), 1);
        }
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    }
}

TEST(BufferConventionTest, OperationsWithoutBuffersDoNothing) {
    const int w = 8, h = 8;
    YUVImage in(YUV400, w, h), out(YUV400, w, h);
    SetLuma(in, Bytes(w * h, 200));
    // The 9 is a marker: if the plane still holds only 9 after the four refused calls, none of
    // them wrote to it, not even a black border.
    SetLuma(out, Bytes(w * h, 9));
    BinImage mask(w, h, 0, 255);
    mask.ClearRawData(0);

    NuboMotionDetection nmd(in, 5, 42, 6);
    nmd.BuffFree();
    EXPECT_EQ(nmd.AbsoluteDifferenceAverager(in, in, out), 0);
    EXPECT_EQ(nmd.AbsoluteDifferenceAverager(in, out), 0);
    EXPECT_EQ(nmd.MaxFilter(in, out), 0);
    // Buffers smaller than the plane are not used either.
    nmd.BuffAlloc(10);
    EXPECT_EQ(nmd.MaxFilter(in, out), 0);
    EXPECT_EQ(Luma(out), Bytes(w * h, 9));
    // Restored buffers work again, with a black border and a zero reference.
    nmd.BuffAlloc(w * h);
    // With a zero reference the difference is 200 everywhere, so the window mean at (3, 3) is 25 *
    // 200 / 25 = 200. The corner has no full window around it and gets the border value.
    EXPECT_EQ(nmd.AbsoluteDifferenceAverager(in, out), 1);
    EXPECT_EQ(Luma(out)[0], black_level);
    EXPECT_EQ(Luma(out)[w * 3 + 3], 200);

    NuboThrshold thr(in);
    thr.BuffFree();
    EXPECT_EQ(thr.NuboThresholder(in), 0);

    Binarization bin(mask);
    bin.BuffFree();
    // 200 lies above the threshold of 100, so a run that went ahead would show in the mask; it
    // must stay at 0 and not be flagged as binarized.
    EXPECT_EQ(bin.Binarizer(in, mask, 100), 0);
    EXPECT_FALSE(mask.GetisBinarized());
    EXPECT_EQ(mask.GetPixel(0, 0), 0);
}

// EXPECT_EXIT runs the block in a child process, so the exit with code 1 does not end the test
// run. It matches only the child's stderr, while the message goes to stdout, hence the dup2 before
// the call.
TEST(BufferConventionDeathTest, FailedAllocationEndsTheProcess) {
    YUVImage img(YUV400, 8, 8);
    BinImage mask(8, 8, 0, 255);
    for (const MethodCase& c : Methods()) {
        SCOPED_TRACE(c.name);
        auto m = c.make(img, mask);
        // A negative size can never be allocated.
        EXPECT_EXIT(
            {
                dup2(STDERR_FILENO, STDOUT_FILENO);
                c.buffAlloc(*m, -1);
            },
            testing::ExitedWithCode(1), kAllocFailed);
    }
}

// The mask step as the estimator runs it: difference, maximum, threshold,
// binarization. A square that moved by 3 pixels on a flat background shows
// up white around it, the background stays black.
TEST(MethodPipelineTest, MovedSquareBecomesWhite) {
    const int w = 48, h = 40;
    auto square = [](int left) {
        return Pattern(48, 40, [left](int x, int y) {
            return x >= left && x < left + 10 && y >= 15 && y < 25 ? 200 : 40;
        });
    };
    YUVImage current(YUV400, w, h), compensated(YUV400, w, h), difference(YUV400, w, h),
        strength(YUV400, w, h);
    SetLuma(current, square(20));
    // The squares cover columns 20 to 29 and 23 to 32, so they differ by 160 in columns 20 to 22
    // and 30 to 32 of rows 15 to 24.
    SetLuma(compensated, square(23));
    BinImage driverMask(w, h, 0, 255);
    BinImage mask(driverMask);

    NuboMotionDetection nmd(current, 5, 42, 6, lumen::VERBOSE_OFF);
    nmd.AbsoluteDifferenceAverager(current, compensated, difference);
    nmd.MaxFilter(difference, strength);
    NuboThrshold thr(current, lumen::VERBOSE_OFF);
    const unsigned char ts = thr.NuboThresholder(strength);
    const unsigned char threshold = thr.NuboAdaptiveThresholder(1.0, 80, 120, 200);
    EXPECT_LT(ts, 80);
    EXPECT_EQ(threshold, 103);
    Binarization bin(mask, lumen::VERBOSE_OFF);
    bin.Binarizer(strength, mask, threshold);

    // The window around column 21 holds all three differing columns: 15 * 160 / 25 = 96, clipped
    // to 42 and scaled by 6 to 252, well above 103.
    EXPECT_EQ(mask.GetPixel(21, 20), 255);  // inside the moved edge
    EXPECT_EQ(mask.GetPixel(33, 20), 255);
    // The averager and the maximum each reach 2 pixels: the narrow inside
    // joins the two edges, far pixels stay black.
    EXPECT_EQ(mask.GetPixel(27, 20), 255);
    // Two reaches of 2 pixels widen the changed area to columns 16 to 36 and rows 11 to 28 at
    // most. These four points lie outside it.
    EXPECT_EQ(mask.GetPixel(12, 20), 0);
    EXPECT_EQ(mask.GetPixel(40, 20), 0);
    EXPECT_EQ(mask.GetPixel(27, 8), 0);
    EXPECT_EQ(mask.GetPixel(5, 5), 0);
    int white = 0;
    for (int i = 0; i < mask.GetSize(); ++i) white += mask.GetArray(lumen::COMP_Y)[i] == 255;
    // The widened area has 21 * 18 = 378 pixels, so a correct mask stays below 400, while a mask
    // gone white all over would count 1920.
    EXPECT_GT(white, 40);
    EXPECT_LT(white, 400);
}
