// The library interface gmc/gmc.h: the same records and compensated frames as
// the gmc program on the same frames, views of any stride, refusals as status
// values, and the fatal-error hooks that turn process exits into errors.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "CliSupport.h"
#include "HelperFunctions.h"
#include "PairResult.h"
#include "Vids.h"
#include "VidsFile.h"
#include "YUVImage.h"
#include "gmc/gmc.h"

namespace {

// Compares the object bytes, so 0.0 and -0.0 count as different and a NaN equals a NaN with the
// same bits. The tests use it where results must be bit-identical, for which neither == nor a
// tolerance would do.
bool SameDouble(double a, double b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Every frame of a descriptor/picture pair, through the library's reader.
std::vector<gmc::Frame> ReadAll(const std::string& name, gmc::StreamInfo* info = nullptr) {
    // This function returns a value, so it cannot use gtest's ASSERT macros, which need a void
    // function. It records failures with EXPECT and returns the frames read so far; callers notice
    // a short read through their own size checks.
    std::unique_ptr<gmc::FrameReader> reader;
    const gmc::Status opened = gmc::FrameReader::Open(name, gmc::ReaderOptions(), &reader);
    EXPECT_TRUE(opened.ok()) << opened.message;
    std::vector<gmc::Frame> frames;
    if (!opened.ok()) return frames;
    if (info != nullptr) *info = reader->Info();
    for (;;) {
        gmc::Frame f;
        bool got = false;
        const gmc::Status s = reader->Next(&f, &got);
        EXPECT_TRUE(s.ok()) << s.message;
        // Two different endings meet here: a failed read, already recorded above, and the normal
        // end of the stream, where the status is ok but got stays false.
        if (!s.ok() || !got) break;
        frames.push_back(std::move(f));
    }
    return frames;
}

// One synthetic clip together with the options both sides must share. The last two members have
// defaults, so a case that reads the plain pair without robust mode can leave them out.
struct Sequence {
    const char* label;
    const char* synth;  // gmc-synth options
    bool color;
    const char* input = "in";  // the name gmc-synth writes, which picks the kind
    bool robust = false;
};

// gtest finds this overload by argument-dependent lookup when it prints a parameter. Without it a
// failing case would be shown as a dump of the struct's bytes.
void PrintTo(const Sequence& s, std::ostream* os) {
    *os << s.label;
}

// Gives each case its own directory holding a freshly generated input, so the command-line run and
// the library read the same files and no case sees the output of another.
class ApiMatchesCli : public testing::TestWithParam<Sequence> {
  protected:
    // A fatal failure in here makes gtest skip the test body, so the body can rely on the
    // directory and the input being there. TearDown still runs.
    void SetUp() override {
        dir = cli::ScratchDir("api");
        ASSERT_FALSE(dir.empty());
        const cli::Result made =
            cli::Run(dir, cli::Tool("gmc-synth") + " " + GetParam().synth + " " + GetParam().input);
        ASSERT_EQ(made.status, 0) << made.err;
    }
    void TearDown() override { cli::RemoveTree(dir); }
    std::string dir;
};

// The records, compensated frames and console lines of the library equal those
// of a gmc run on the same sequence (times apart).
TEST_P(ApiMatchesCli, RecordsFramesAndConsoleLines) {
    const Sequence& c = GetParam();
    // The command runs with the scratch directory as its working directory, so the input, output
    // and CSV names are relative here, while the library calls below put dir in front of them.
    const cli::Result run = cli::Run(dir, cli::Gmc() + " " + c.input + " out --csv out.csv --no-log" +
                                              (c.color ? " --color" : "") + (c.robust ? " --robust" : ""));
    ASSERT_EQ(run.status, 0) << run.err;

    gmc::StreamInfo info;
    const std::vector<gmc::Frame> frames = ReadAll(dir + "/" + c.input, &info);
    // One frame makes no pair, so at least two are needed for the comparisons below to have
    // anything to compare.
    ASSERT_GE(frames.size(), 2u);
    gmc::Options options;
    // These options have to mirror the flags given to the command above. If the two drift apart,
    // the runs differ for reasons that have nothing to do with the library.
    options.format = info.format;
    options.color = c.color;
    options.robust = c.robust;
    std::vector<std::string> logged;
    // The callback holds a reference to logged, which is declared before the estimator and
    // therefore destroyed after it. Keep that order, so that a line logged late still has a vector
    // to go to.
    options.log = [&](const std::string& line) { logged.push_back(line); };
    std::unique_ptr<gmc::SequenceEstimator> estimator;
    gmc::Status s = gmc::SequenceEstimator::Create(info.width, info.height, options, &estimator);
    ASSERT_TRUE(s.ok()) << s.message;

    std::vector<gmc::PairResult> records;
    std::vector<gmc::Frame> compensated;
    for (size_t k = 0; k < frames.size(); ++k) {
        gmc::PairResult r;
        // Starts as true so that the first Push has to write false itself; a Push that left the
        // flag alone would fail the check for k = 0.
        bool paired = true;
        s = estimator->Push(frames[k].View(), &r, &paired);
        ASSERT_TRUE(s.ok()) << s.message;
        // The first frame only sets the reference. From then on each frame forms a pair with the
        // one before, so N frames give N - 1 records and N - 1 compensated frames.
        ASSERT_EQ(paired, k > 0);
        if (!paired) continue;
        records.push_back(r);
        gmc::Frame out;
        ASSERT_TRUE(estimator->Compensated(&out).ok());
        // The stand-alone warp gives the engine's frame.
        gmc::Frame warped;
        // The frame being warped is the earlier one of the pair, k - 1, with the model the engine
        // applied. With colour off the format passed is 4:0:0, so that the chroma planes of the
        // result can match those of an engine that ran on luma alone.
        s = gmc::Compensate(frames[k - 1].View(), c.color ? info.format : gmc::ChromaFormat::k400, r.applied,
                            &warped);
        ASSERT_TRUE(s.ok()) << s.message;
        EXPECT_EQ(warped.y, out.y) << "pair " << k;
        EXPECT_EQ(warped.u, out.u) << "pair " << k;
        EXPECT_EQ(warped.v, out.v) << "pair " << k;
        compensated.push_back(std::move(out));
    }

    // CSV: every column but the two times.
    std::istringstream csv(cli::Slurp(dir + "/out.csv"));
    std::string line;
    // Drops the header row, so that row n of the loop below belongs to records[n].
    std::getline(csv, line);
    size_t n = 0;
    for (; std::getline(csv, line); ++n) {
        PairResult expected;
        // The doubles pass through text here, so the bit-exact checks below also require the CSV
        // to print enough digits for parsing to restore the same value.
        ASSERT_TRUE(results::ParseCsvLine(line, &expected)) << line;
        // Stops before records[n] could be read past its end when the CSV has more rows than the
        // library made records. The opposite case, too few rows, is caught by the count after the
        // loop.
        ASSERT_LT(n, records.size());
        const gmc::PairResult& got = records[n];
        EXPECT_EQ(got.pair, expected.pair);
        for (int i = 0; i < 6; ++i) {
            EXPECT_TRUE(SameDouble(got.estimate[i], expected.estimate[i]))
                << "pair " << got.pair << " a" << i;
            EXPECT_TRUE(SameDouble(got.applied[i], expected.applied[i])) << "pair " << got.pair << " a" << i;
        }
        EXPECT_EQ(got.accepted, expected.accepted);
        EXPECT_EQ(got.blocks, expected.blocks);
        EXPECT_TRUE(SameDouble(got.mae, expected.mae)) << "pair " << got.pair;
        EXPECT_TRUE(SameDouble(got.mae_identity, expected.maeIdentity)) << "pair " << got.pair;
        EXPECT_EQ(got.iterations, expected.iterations);
        // The reason is compared only for robust runs, and by its word, because the two sides use
        // separate enum types.
        if (c.robust) {
            EXPECT_STREQ(gmc::ReasonName(got.reason), PairReasonName(expected.reason)) << "pair " << got.pair;
        }
    }
    EXPECT_EQ(n, records.size());

    // The output pair: the first compensated frame at positions 0 and 1.
    const std::vector<gmc::Frame> written = ReadAll(dir + "/out");
    // The program writes as many frames as it read, one more than there are pairs, which is why
    // the first compensated frame appears twice.
    ASSERT_EQ(written.size(), frames.size());
    for (size_t k = 0; k < written.size(); ++k) {
        // Maps output position to pair: positions 0 and 1 both take compensated[0], position 2
        // takes compensated[1], and the last position, N - 1, takes compensated[N - 2].
        const gmc::Frame& mine = compensated[k == 0 ? 0 : k - 1];
        EXPECT_EQ(written[k].y, mine.y) << "frame " << k;
        if (c.color) {
            EXPECT_EQ(written[k].u, mine.u) << "frame " << k;
            EXPECT_EQ(written[k].v, mine.v) << "frame " << k;
        }
    }

    // The estimator's own console lines, in order, without the driver's.
    std::vector<std::string> printed;
    std::istringstream out(run.out);
    for (std::string l; std::getline(out, l);) {
        // rfind with position 0 can only match at the start of the line, so this is a prefix test.
        // A new progress line in the driver has to be added here, or it will be taken for one of
        // the estimator's.
        const bool driver = l.rfind("processing frame:", 0) == 0 || l.rfind("MAE: ", 0) == 0 ||
                            l.rfind("Compensator time ", 0) == 0 || l.rfind("Estimator time ", 0) == 0 ||
                            l == "done";
        if (!driver) printed.push_back(l);
    }
    // Guards the comparison below: two empty lists would be equal and prove nothing.
    EXPECT_FALSE(printed.empty());
    EXPECT_EQ(logged, printed);
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, ApiMatchesCli,
    testing::Values(
        Sequence{"PanZoomObject420", "--size 96x80 --frames 6 --motion panzoom --objects 1 --seed 3", false},
        Sequence{"RotateTwoObjects422",
                 "--size 88x72 --frames 6 --motion rotate --objects 2 --format 422 "
                 "--seed 5",
                 false},
        Sequence{"ShakeNoise444Colour", "--size 72x64 --frames 5 --motion shake --noise 2 --format 444",
                 true},
        Sequence{"ZoomOddSize420Colour", "--size 77x61 --frames 5 --motion zoom --format 420", true},
        Sequence{"StillLumaOnly", "--size 64x48 --frames 4 --motion still --format 400", false},
        Sequence{"Smallest8x8", "--size 8x8 --frames 4 --motion pan", false},
        Sequence{"Y4mStreamColour", "--size 80x64 --frames 5 --motion panzoom --objects 1", true, "in.y4m"},
        Sequence{"ShakeObjectRobust", "--size 96x80 --frames 7 --motion shake --objects 1 --seed 5", false,
                 "in", true}),
    [](const testing::TestParamInfo<Sequence>& i) { return std::string(i.param.label); });

// A frame of w x h with a texture that moves by (dx, dy) per frame index k.
std::vector<std::uint8_t> Texture(int w, int h, int k, int dx = 1, int dy = 0) {
    // The sum stays within 128 +/- 90, that is 38 to 218, so the conversion to a byte neither
    // wraps nor saturates and the texture has no artificial edges.
    std::vector<std::uint8_t> f(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // The offset is added to the coordinate being sampled, so with dx = 1 the value at x =
            // 5 of frame 0 turns up at x = 4 of frame 1. The function is evaluated afresh at each
            // position, so new content enters at the border instead of a repeated edge.
            const double u = x + k * dx, v = y + k * dy;
            f[static_cast<size_t>(y) * w + x] = static_cast<std::uint8_t>(
                128 + 60 * std::sin(u * 0.31) * std::cos(v * 0.23) + 30 * std::sin(u * v * 0.002));
        }
    return f;
}

// The three ways the test lays out the same samples in memory. The contiguous one is the reference
// and is therefore not among the instantiated cases.
enum class Layout { kContiguous, kPadded, kBottomUp };

struct ViewCase {
    const char* label;
    Layout layout;
};

void PrintTo(const ViewCase& c, std::ostream* os) {
    *os << c.label;
}

class ApiViews : public testing::TestWithParam<ViewCase> {};

// Padded rows (with a canary in the padding) and bottom-up views give what
// contiguous frames give.
TEST_P(ApiViews, GiveTheRecordsOfContiguousFrames) {
    // Both sides are odd and neither is a multiple of 8, so a mix-up of width and stride, or of
    // the rows at either end, does not cancel out by accident.
    const int w = 61, h = 45, frames = 4;
    // Runs one whole sequence in the given layout and returns its records and the final mask. The
    // lambda returns void, which is what allows ASSERT inside it; a failed ASSERT leaves the
    // lambda, not the test.
    auto run = [&](Layout layout, std::vector<gmc::PairResult>* records,
                   std::vector<std::uint8_t>* lastMask) {
        std::unique_ptr<gmc::SequenceEstimator> e;
        ASSERT_TRUE(gmc::SequenceEstimator::Create(w, h, gmc::Options(), &e).ok());
        for (int k = 0; k < frames; ++k) {
            const std::vector<std::uint8_t> f = Texture(w, h, k);
            // The storage lives for one iteration only, so the records also depend on the
            // estimator not going back to the memory of an earlier view.
            std::vector<std::uint8_t> storage;
            gmc::FrameView view;
            view.y.width = w;
            view.y.height = h;
            if (layout == Layout::kContiguous) {
                storage = f;
                view.y.data = storage.data();
                view.y.stride = w;
            } else if (layout == Layout::kPadded) {
                // 13 extra bytes make the stride 74 for a width of 61, so row y starts at 74 * y.
                // Code that stepped by the width would soon be reading padding.
                const int stride = w + 13;
                storage.assign(static_cast<size_t>(stride) * h, 0xA5);
                for (int y = 0; y < h; ++y)
                    std::memcpy(&storage[static_cast<size_t>(y) * stride], &f[y * w], w);
                view.y.data = storage.data();
                view.y.stride = stride;
            } else {
                storage.resize(f.size());
                // Row y is stored at position h - 1 - y, so the top row of the picture is the last
                // one in memory.
                for (int y = 0; y < h; ++y)
                    std::memcpy(&storage[static_cast<size_t>(h - 1 - y) * w], &f[y * w], w);
                // The data pointer names the first sample of the top row, not the start of the
                // buffer: 44 * 61 = 2684 samples in. Each step of -61 then goes one picture row
                // down and ends at offset 0 for row 44.
                view.y.data = storage.data() + static_cast<size_t>(h - 1) * w;
                view.y.stride = -w;
            }
            gmc::PairResult r;
            bool paired = false;
            ASSERT_TRUE(e->Push(view, &r, &paired).ok());
            if (paired) records->push_back(r);
            if (layout == Layout::kPadded) {
                // The canary must survive the Push. This catches writes into the padding, while
                // reads from it would show up as records that differ from the contiguous run.
                for (int y = 0; y < h; ++y)
                    for (int x = w; x < w + 13; ++x)
                        ASSERT_EQ(storage[static_cast<size_t>(y) * (w + 13) + x], 0xA5);
            }
        }
        ASSERT_TRUE(e->Mask(lastMask).ok());
    };
    std::vector<gmc::PairResult> expected, got;
    std::vector<std::uint8_t> expectedMask, gotMask;
    run(Layout::kContiguous, &expected, &expectedMask);
    run(GetParam().layout, &got, &gotMask);
    // Has to come before the loop, which indexes both vectors with the same i.
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
        for (int p = 0; p < 6; ++p) EXPECT_TRUE(SameDouble(got[i].applied[p], expected[i].applied[p]));
        EXPECT_TRUE(SameDouble(got[i].mae, expected[i].mae));
        EXPECT_EQ(got[i].blocks, expected[i].blocks);
    }
    EXPECT_EQ(gotMask, expectedMask);
}

INSTANTIATE_TEST_SUITE_P(Layouts, ApiViews,
                         testing::Values(ViewCase{"Padded", Layout::kPadded},
                                         ViewCase{"BottomUp", Layout::kBottomUp}),
                         [](const testing::TestParamInfo<ViewCase>& i) {
                             // The label becomes part of the test's name, so gtest requires it to
                             // be unique within the suite and made of letters, digits and
                             // underscores only.
                             return std::string(i.param.label);
                         });

// The full-size mask is whole 8 x 8 blocks of 0 or 255, and the block grid
// says which; after the first pair its count is the record's block count.
TEST(ApiMask, BlocksAndPixelsAgree) {
    const std::string dir = cli::ScratchDir("api-mask");
    const cli::Result made = cli::Run(
        dir, cli::Tool("gmc-synth") + " --size 100x84 --frames 3 --motion pan --objects 2 --seed 9 in");
    ASSERT_EQ(made.status, 0) << made.err;
    const std::vector<gmc::Frame> frames = ReadAll(dir + "/in");
    // The frames are already in memory, so the directory can go before the checks, whose failures
    // would otherwise return early and leave it behind.
    cli::RemoveTree(dir);
    ASSERT_EQ(frames.size(), 3u);
    std::unique_ptr<gmc::SequenceEstimator> e;
    ASSERT_TRUE(gmc::SequenceEstimator::Create(100, 84, gmc::Options(), &e).ok());
    gmc::PairResult r;
    // The paired flag is optional and left out here; the record that counts is the one the second
    // Push writes into r.
    ASSERT_TRUE(e->Push(frames[0].View(), &r, nullptr).ok());
    ASSERT_TRUE(e->Push(frames[1].View(), &r, nullptr).ok());
    std::vector<std::uint8_t> pixels, blocks;
    int columns = 0, rows = 0;
    ASSERT_TRUE(e->Mask(&pixels).ok());
    ASSERT_TRUE(e->MaskBlocks(&blocks, &columns, &rows).ok());
    // 100 / 8 gives 12 whole columns and 84 / 8 gives 10 whole rows. The last 4 columns and 4 rows
    // of the picture belong to no block.
    ASSERT_EQ(columns, 12);
    ASSERT_EQ(rows, 10);
    ASSERT_EQ(pixels.size(), 100u * 84u);
    int marked = 0;
    for (int y = 0; y < 84; ++y)
        for (int x = 0; x < 100; ++x) {
            const std::uint8_t p = pixels[static_cast<size_t>(y) * 100 + x];
            // Must be tested before the block lookup. At x = 96 the column index would be 12,
            // which is the first block of the next row, and at y = 80 the row index would be 10,
            // past the end of the grid.
            const bool inGrid = x < 8 * columns && y < 8 * rows;
            const std::uint8_t expected =
                inGrid && blocks[static_cast<size_t>(y / 8) * columns + x / 8] ? 255 : 0;
            ASSERT_EQ(p, expected) << x << ", " << y;
        }
    // Adding the values up counts the blocks only if each marked one holds exactly 1, so the
    // equality below checks the encoding as well as the number.
    for (std::uint8_t b : blocks) marked += b;
    // Rules out an empty mask, for which the pixel comparison and the count could agree without
    // showing anything.
    EXPECT_GT(marked, 0);
    EXPECT_EQ(marked, r.blocks);
}

// ---------------------------------------------------------------------------
// Refusals: every bad argument comes back as a status, nothing is changed.

struct CreateCase {
    // One size that Create has to turn down. The limits are approached closely: 7 against a
    // minimum of 8, 16385 against 16384 per side, and 16384 x 4097 = 67125248 samples, one row of
    // 16384 above the limit of 67108864.
    const char* label;
    int width, height;
    bool robust;
    gmc::StatusCode code;
    const char* message;  // a part of the message
};

void PrintTo(const CreateCase& c, std::ostream* os) {
    *os << c.label;
}

class ApiCreateRefuses : public testing::TestWithParam<CreateCase> {};

TEST_P(ApiCreateRefuses, WithAStatus) {
    const CreateCase& c = GetParam();
    gmc::Options options;
    options.robust = c.robust;
    std::unique_ptr<gmc::SequenceEstimator> e;
    const gmc::Status s = gmc::SequenceEstimator::Create(c.width, c.height, options, &e);
    EXPECT_EQ(s.code, c.code);
    // Only a part of the message is compared, so its wording may change around the piece that
    // tells the caller which limit was hit.
    EXPECT_NE(s.message.find(c.message), std::string::npos) << s.message;
    // A refused Create must leave the caller's pointer empty, so that nobody goes on with a
    // half-built estimator.
    EXPECT_EQ(e, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ApiCreateRefuses,
    testing::Values(CreateCase{"Width7", 7, 8, false, gmc::StatusCode::kInvalidArgument, "minimum of 8 x 8"},
                    CreateCase{"Height7", 8, 7, false, gmc::StatusCode::kInvalidArgument, "minimum of 8 x 8"},
                    CreateCase{"NegativeWidth", -64, 64, false, gmc::StatusCode::kInvalidArgument, "minimum"},
                    CreateCase{"SideAboveLimit", 16385, 8, false, gmc::StatusCode::kInvalidArgument,
                               "16384 samples per side"},
                    CreateCase{"SamplesAboveLimit", 16384, 4097, false, gmc::StatusCode::kInvalidArgument,
                               "67108864 samples per frame"}),
    [](const testing::TestParamInfo<CreateCase>& i) { return std::string(i.param.label); });

struct PushCase {
    const char* label;
    // Damages one thing in an otherwise good view, so the refusal can be traced to that change. It
    // is a plain function pointer, which means the lambdas in the table cannot capture anything.
    void (*spoil)(gmc::FrameView*);
    bool color;
    const char* message;
};

void PrintTo(const PushCase& c, std::ostream* os) {
    *os << c.label;
}

class ApiPushRefuses : public testing::TestWithParam<PushCase> {};

// A refused frame is not taken: the next good frame is still the first.
TEST_P(ApiPushRefuses, AndKeepsTheSequence) {
    const PushCase& c = GetParam();
    const int w = 32, h = 24;
    gmc::Options options;
    // 4:2:0 halves both sides, hence chroma planes of 16 x 12 for a luma plane of 32 x 24. Colour
    // is off in most cases, and chroma planes that are present but malformed are still refused.
    options.format = gmc::ChromaFormat::k420;
    options.color = c.color;
    std::unique_ptr<gmc::SequenceEstimator> e;
    ASSERT_TRUE(gmc::SequenceEstimator::Create(w, h, options, &e).ok());
    std::vector<std::uint8_t> y(static_cast<size_t>(w) * h, 100), u(16 * 12, 128), v(16 * 12, 128);
    gmc::FrameView good;
    good.y = {y.data(), w, w, h};
    good.u = {u.data(), 16, 16, 12};
    good.v = {v.data(), 16, 16, 12};
    // A copy, so the good view stays intact for the second half of the test. Both point to the
    // same samples.
    gmc::FrameView bad = good;
    c.spoil(&bad);
    // Set to true beforehand so that the check below proves the refused Push wrote false rather
    // than left the flag as it was.
    bool paired = true;
    const gmc::Status s = e->Push(bad, nullptr, &paired);
    EXPECT_EQ(s.code, gmc::StatusCode::kInvalidArgument);
    EXPECT_NE(s.message.find(c.message), std::string::npos) << s.message;
    EXPECT_FALSE(paired);
    EXPECT_EQ(e->FramesPushed(), 0);
    ASSERT_TRUE(e->Push(good, nullptr, &paired).ok());
    // If the estimator had kept the bad frame, this one would complete a pair and the flag would
    // be true.
    EXPECT_FALSE(paired);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ApiPushRefuses,
    testing::Values(
        PushCase{"NoLuma", [](gmc::FrameView* f) { f->y.data = nullptr; }, false, "no data"},
        PushCase{"WrongWidth", [](gmc::FrameView* f) { f->y.width = 31; }, false, "32 x 24 expected"},
        PushCase{"WrongHeight", [](gmc::FrameView* f) { f->y.height = 25; }, false, "32 x 24 expected"},
        PushCase{"ShortStride", [](gmc::FrameView* f) { f->y.stride = 31; }, false, "stride"},
        PushCase{"ZeroStride", [](gmc::FrameView* f) { f->y.stride = 0; }, false, "stride"},
        PushCase{"ChromaWrongSize", [](gmc::FrameView* f) { f->u.width = 15; }, false, "chroma plane U"},
        PushCase{"OneChromaPlane", [](gmc::FrameView* f) { f->v.data = nullptr; }, false, "chroma plane V"},
        PushCase{"ColourWithoutChroma",
                 [](gmc::FrameView* f) {
                     f->u = gmc::PlaneView();
                     f->v = gmc::PlaneView();
                 },
                 true, "needs its chroma planes"}),
    [](const testing::TestParamInfo<PushCase>& i) { return std::string(i.param.label); });

TEST(ApiRefuses, CallsWithoutPlaceOrBeforeAPair) {
    std::unique_ptr<gmc::SequenceEstimator> e;
    // The output pointer is checked like any other argument: a null one gives a status instead of
    // a crash.
    EXPECT_EQ(gmc::SequenceEstimator::Create(16, 16, gmc::Options(), nullptr).code,
              gmc::StatusCode::kInvalidArgument);
    ASSERT_TRUE(gmc::SequenceEstimator::Create(16, 16, gmc::Options(), &e).ok());
    gmc::Frame frame;
    // The place for the frame is valid here, so what is refused is the request itself: no pair has
    // been pushed yet.
    EXPECT_EQ(e->Compensated(&frame).code, gmc::StatusCode::kInvalidArgument);
    EXPECT_EQ(e->Mask(nullptr).code, gmc::StatusCode::kInvalidArgument);
    EXPECT_EQ(e->MaskBlocks(nullptr, nullptr, nullptr).code, gmc::StatusCode::kInvalidArgument);

    std::vector<std::uint8_t> y(16 * 16, 9);
    gmc::FrameView view;
    view.y = {y.data(), 16, 16, 16};
    // In the six-coefficient model the identity has ones at positions 1 and 5 and zeros elsewhere;
    // six zeros would not be a neutral model.
    const double identity[6] = {0, 1, 0, 0, 0, 1};
    EXPECT_EQ(gmc::Compensate(view, gmc::ChromaFormat::k400, nullptr, &frame).code,
              gmc::StatusCode::kInvalidArgument);
    EXPECT_EQ(gmc::Compensate(view, gmc::ChromaFormat::k400, identity, nullptr).code,
              gmc::StatusCode::kInvalidArgument);
    gmc::FrameView empty;
    EXPECT_EQ(gmc::Compensate(empty, gmc::ChromaFormat::k400, identity, &frame).code,
              gmc::StatusCode::kInvalidArgument);
    // The identity keeps every sample but the last column and row, which a
    // bilinear warp cannot reach.
    ASSERT_TRUE(gmc::Compensate(view, gmc::ChromaFormat::k400, identity, &frame).ok());
    for (int r = 0; r < 16; ++r)
        for (int c = 0; c < 16; ++c)
            EXPECT_EQ(frame.y[r * 16 + c], r < 15 && c < 15 ? 9 : 0) << c << ", " << r;
}

TEST(ApiRefuses, ReaderInputs) {
    const std::string dir = cli::ScratchDir("api-reader");
    std::unique_ptr<gmc::FrameReader> reader;
    gmc::Status s = gmc::FrameReader::Open(dir + "/missing", gmc::ReaderOptions(), &reader);
    EXPECT_EQ(s.code, gmc::StatusCode::kIoError);
    EXPECT_NE(s.message.find("cannot open input sequence"), std::string::npos) << s.message;
    // The path is still the missing one, yet the expected code changes from an I/O error to an
    // invalid argument: an unknown kind is reported ahead of the absent file.
    gmc::ReaderOptions odd;
    odd.kind = "tape";
    s = gmc::FrameReader::Open(dir + "/missing", odd, &reader);
    EXPECT_EQ(s.code, gmc::StatusCode::kInvalidArgument);
    // A picture file shorter than its descriptor says.
    const cli::Result made =
        cli::Run(dir, cli::Tool("gmc-synth") + " --size 32x32 --frames 3 in && truncate -s 2000 in.pic");
    ASSERT_EQ(made.status, 0) << made.err;
    // The three luma planes alone take 3 * 32 * 32 = 3072 bytes, so the 2000 left in the picture
    // file are too few whatever the chroma format. The shortage is reported by Open, before any
    // frame is asked for.
    s = gmc::FrameReader::Open(dir + "/in", gmc::ReaderOptions(), &reader);
    EXPECT_EQ(s.code, gmc::StatusCode::kIoError);
    EXPECT_NE(s.message.find("its descriptor announces"), std::string::npos) << s.message;
    EXPECT_EQ(reader, nullptr);
    cli::RemoveTree(dir);
}

// ---------------------------------------------------------------------------
// The record's vocabulary, the thread option, skipping and writing.

// The public reasons carry the CSV's words, one for each internal reason.
TEST(ApiReason, NamesAreTheCsvWords) {
    const std::pair<gmc::Reason, PairReason> pairs[] = {
        {gmc::Reason::kFirst, PairReason::kFirst},           {gmc::Reason::kAccepted, PairReason::kAccepted},
        {gmc::Reason::kRejected, PairReason::kRejected},     {gmc::Reason::kEstimate, PairReason::kEstimate},
        {gmc::Reason::kWideSearch, PairReason::kWideSearch}, {gmc::Reason::kHeld, PairReason::kHeld},
        {gmc::Reason::kIdentity, PairReason::kIdentity},     {gmc::Reason::kNoFit, PairReason::kNoFit},
    };
    for (const auto& p : pairs) EXPECT_STREQ(gmc::ReasonName(p.first), PairReasonName(p.second));
    // A value outside the enum gives an empty string, not a null pointer. The loop below depends
    // on that when it looks at the first character.
    EXPECT_STREQ(gmc::ReasonName(static_cast<gmc::Reason>(99)), "");
    // Every word the CSV can carry has a public reason.
    std::set<std::string> public_words, csv_words;
    // Probes a range wider than the eight known reasons, so a public reason added later is picked
    // up without editing the table above, provided its value is below 64.
    for (int i = 0; i < 64; ++i)
        if (*gmc::ReasonName(static_cast<gmc::Reason>(i)) != '\0')
            public_words.insert(gmc::ReasonName(static_cast<gmc::Reason>(i)));
    // Walks the internal enum from its first to its last name. A reason added after kNoFit would
    // escape this loop, so the end of the range has to move with it.
    for (int i = static_cast<int>(PairReason::kFirst); i <= static_cast<int>(PairReason::kNoFit); ++i)
        csv_words.insert(PairReasonName(static_cast<PairReason>(i)));
    // Comparing sets works in both directions: a word only the public side has fails just like a
    // word only the CSV has.
    EXPECT_EQ(public_words, csv_words);
    // The earlier name is the same type.
    static_assert(std::is_same<gmc::PairRecord, gmc::PairResult>::value, "one record");
    EXPECT_EQ(std::string(gmc::Version()), std::to_string(GMC_VERSION_MAJOR) + "." +
                                               std::to_string(GMC_VERSION_MINOR) + "." +
                                               std::to_string(GMC_VERSION_PATCH));
}

// The applied models of a run of textured frames with `threads`.
std::vector<std::vector<double>> RunWithThreads(int threads, int dx) {
    // Runs on worker threads as well as on the test's own, so it touches no shared state: the
    // estimator, the frames and the result are all local.
    const int w = 96, h = 80;
    gmc::Options options;
    options.threads = threads;
    std::unique_ptr<gmc::SequenceEstimator> e;
    const gmc::Status s = gmc::SequenceEstimator::Create(w, h, options, &e);
    EXPECT_TRUE(s.ok()) << s.message;
    std::vector<std::vector<double>> models;
    if (!s.ok()) return models;
    for (int k = 0; k < 5; ++k) {
        const std::vector<std::uint8_t> f = Texture(w, h, k, dx, 1);
        gmc::FrameView view;
        view.y = {f.data(), w, w, h};
        gmc::PairResult r;
        bool paired = false;
        EXPECT_TRUE(e->Push(view, &r, &paired).ok());
        // Copies the six coefficients of the applied model. Five frames give four models, and
        // comparing the vectors with == later asks for exact equality, with no tolerance.
        if (paired) models.emplace_back(r.applied, r.applied + 6);
    }
    return models;
}

// Every thread count gives the same models, also when estimators of
// different counts run at once on separate threads.
TEST(ApiThreads, CountsGiveTheSameRecordsSideBySide) {
    // The single-threaded runs are the reference for both motions, dx = 1 and dx = 2.
    const std::vector<std::vector<double>> one = RunWithThreads(1, 1), two = RunWithThreads(1, 2);
    ASSERT_EQ(one.size(), 4u);
    for (int threads : {0, 2, 3}) EXPECT_EQ(RunWithThreads(threads, 1), one) << threads << " threads";
    // Sized before the threads start, and each thread assigns only its own element, so no lock is
    // needed. Growing the vector while they run would move the elements under them.
    std::vector<std::vector<std::vector<double>>> got(6);
    std::vector<std::thread> runs;
    for (int i = 0; i < 6; ++i)
        runs.emplace_back([&got, i] { got[i] = RunWithThreads(i % 3, i % 2 == 0 ? 1 : 2); });
    // got may be read only after all the joins, which also order the threads' writes before the
    // comparisons.
    for (std::thread& t : runs) t.join();
    for (int i = 0; i < 6; ++i) EXPECT_EQ(got[i], i % 2 == 0 ? one : two) << "run " << i;
    for (int threads : {-1, 257}) {
        gmc::Options options;
        options.threads = threads;
        std::unique_ptr<gmc::SequenceEstimator> e;
        const gmc::Status s = gmc::SequenceEstimator::Create(32, 32, options, &e);
        EXPECT_EQ(s.code, gmc::StatusCode::kInvalidArgument) << threads;
        EXPECT_NE(s.message.find("threads"), std::string::npos) << s.message;
    }
}

TEST(ApiReader, SkipPassesOverFrames) {
    const std::string dir = cli::ScratchDir("api-skip");
    ASSERT_EQ(cli::Run(dir, cli::Tool("gmc-synth") + " --size 32x24 --frames 5 in.y4m").status, 0);
    const std::vector<gmc::Frame> all = ReadAll(dir + "/in.y4m");
    ASSERT_EQ(all.size(), 5u);
    std::unique_ptr<gmc::FrameReader> reader;
    ASSERT_TRUE(gmc::FrameReader::Open(dir + "/in.y4m", gmc::ReaderOptions(), &reader).ok());
    // Starts at -1, a value Skip cannot report, so a count that was never written would be
    // noticed.
    long long skipped = -1;
    ASSERT_TRUE(reader->Skip(3, &skipped).ok());
    EXPECT_EQ(skipped, 3);
    gmc::Frame f;
    bool got = false;
    ASSERT_TRUE(reader->Next(&f, &got).ok());
    ASSERT_TRUE(got);
    // After three skipped frames the next one is index 3 of the full read, so Skip and Next share
    // one position in the stream.
    EXPECT_EQ(f.y, all[3].y);
    // Of five frames, three were skipped and one was read, so one is left. Running into the end is
    // not an error: the status is ok and the count says how many frames were really passed.
    ASSERT_TRUE(reader->Skip(10, &skipped).ok());
    EXPECT_EQ(skipped, 1);
    EXPECT_EQ(reader->Skip(-1, nullptr).code, gmc::StatusCode::kInvalidArgument);
    cli::RemoveTree(dir);
}

// name is what the writer is given and readAs is the file whose existence marks success. They
// differ for a pair opened as "out", which shows up as out.des.
struct WriterCase {
    const char* label;
    const char* name;
    gmc::ChromaFormat format;
    const char* kind;
    const char* raw;     // the reader's --raw for reading it back
    const char* readAs;  // the name read back
};

void PrintTo(const WriterCase& c, std::ostream* os) {
    *os << c.label;
}

class ApiWriter : public testing::TestWithParam<WriterCase> {
  protected:
    void SetUp() override { dir = cli::ScratchDir("api-writer"); }
    void TearDown() override { cli::RemoveTree(dir); }
    std::string dir;
};

// Every lossless kind gives back the frames written, which appear under the
// name only when Finish succeeds; Abort leaves nothing.
TEST_P(ApiWriter, WritesWhatReadsBack) {
    const WriterCase& c = GetParam();
    // The source is 4:2:2 for all cases; the luma cases simply leave the chroma planes out when
    // writing.
    ASSERT_EQ(cli::Run(dir, cli::Tool("gmc-synth") + " --size 40x30 --frames 3 --format 422 in.y4m").status,
              0);
    std::vector<gmc::Frame> frames = ReadAll(dir + "/in.y4m");
    ASSERT_EQ(frames.size(), 3u);
    gmc::WriterOptions options;
    options.width = 40;
    options.height = 30;
    options.format = c.format;
    // The aborted round comes first, so the second round also shows that the same name can be
    // opened again after an Abort.
    for (bool finish : {false, true}) {
        std::unique_ptr<gmc::FrameWriter> writer;
        const gmc::Status opened = gmc::FrameWriter::Open(dir + "/" + c.name, options, &writer);
        ASSERT_TRUE(opened.ok()) << opened.message;
        EXPECT_EQ(writer->Kind(), c.kind);
        for (const gmc::Frame& f : frames) {
            gmc::FrameView view = f.View();
            // Empty plane views stand for a luma-only frame. The luma view still points into the
            // frame, so nothing is copied.
            if (c.format == gmc::ChromaFormat::k400) view.u = view.v = gmc::PlaneView();
            ASSERT_TRUE(writer->Write(view).ok());
        }
        EXPECT_EQ(writer->FramesWritten(), 3);
        // All frames have been written at this point, yet the name must still be free: the output
        // appears in one step at Finish, and a reader never meets a partial file under it.
        EXPECT_FALSE(cli::Exists(dir + "/" + c.readAs));
        if (!finish) {
            writer->Abort();
            EXPECT_FALSE(cli::Exists(dir + "/" + c.readAs));
            continue;
        }
        const gmc::Status finished = writer->Finish();
        ASSERT_TRUE(finished.ok()) << finished.message;
    }
    std::unique_ptr<gmc::FrameReader> reader;
    gmc::ReaderOptions read;
    // A raw file has no header to tell its size and format, so that case passes them as
    // "40x30:422". The other cases leave the string empty.
    read.raw = c.raw;
    const gmc::Status s = gmc::FrameReader::Open(dir + "/" + c.readAs, read, &reader);
    ASSERT_TRUE(s.ok()) << s.message;
    EXPECT_EQ(reader->Info().format, c.format);
    for (size_t k = 0;; ++k) {
        gmc::Frame f;
        bool got = false;
        ASSERT_TRUE(reader->Next(&f, &got).ok());
        if (!got) {
            // The loop has no bound of its own and ends at the end of the stream, where k equals
            // the number of frames read, so too few frames are caught here and too many by the
            // ASSERT below.
            EXPECT_EQ(k, frames.size());
            break;
        }
        ASSERT_LT(k, frames.size());
        EXPECT_EQ(f.y, frames[k].y) << "frame " << k;
        if (c.format != gmc::ChromaFormat::k400) {
            EXPECT_EQ(f.u, frames[k].u) << "frame " << k;
            EXPECT_EQ(f.v, frames[k].v) << "frame " << k;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ApiWriter,
    testing::Values(WriterCase{"Y4m422", "out.y4m", gmc::ChromaFormat::k422, "y4m", "", "out.y4m"},
                    WriterCase{"MkvLuma", "out.mkv", gmc::ChromaFormat::k400, "video", "", "out.mkv"},
                    WriterCase{"Mkv422", "out.mkv", gmc::ChromaFormat::k422, "video", "", "out.mkv"},
                    WriterCase{"Raw422", "out.yuv", gmc::ChromaFormat::k422, "raw", "40x30:422", "out.yuv"},
                    WriterCase{"PairLuma", "out", gmc::ChromaFormat::k400, "pair", "", "out.des"},
                    WriterCase{"Pair422", "out.des", gmc::ChromaFormat::k422, "pair", "", "out.des"}),
    [](const testing::TestParamInfo<WriterCase>& i) { return std::string(i.param.label); });

// A second pair of one name keeps the first as NAME.des~ and NAME.pic~,
// whichever of the names it is given.
TEST(ApiWriterPair, KeepsTheEarlierPair) {
    const std::string dir = cli::ScratchDir("api-writer-pair");
    gmc::WriterOptions options;
    options.width = 16;
    options.height = 16;
    // Both spellings must lead to the same pair. In the second round the pair of the first is
    // still there, so writing 10 saves the old 20 and writing 20 then has to replace that backup
    // with the 10.
    for (const char* name : {"out", "out.pic"}) {
        for (std::uint8_t value : {10, 20}) {
            std::unique_ptr<gmc::FrameWriter> writer;
            ASSERT_TRUE(gmc::FrameWriter::Open(dir + "/" + name, options, &writer).ok());
            std::vector<std::uint8_t> y(16 * 16, value);
            gmc::FrameView view;
            view.y = {y.data(), 16, 16, 16};
            ASSERT_TRUE(writer->Write(view).ok());
            ASSERT_TRUE(writer->Finish().ok());
        }
        const std::vector<gmc::Frame> now = ReadAll(dir + "/out");
        ASSERT_EQ(now.size(), 1u);
        EXPECT_EQ(now[0].y[0], 20) << name;
        EXPECT_TRUE(cli::Exists(dir + "/out.des~")) << name;
        // The first byte of the saved picture file is the first luma sample, so '\x0a', which is
        // 10, proves that the backup holds the earlier of the two pairs and not the new one.
        EXPECT_EQ(cli::Slurp(dir + "/out.pic~").substr(0, 1), std::string(1, '\x0a')) << name;
        // The .pic ending has to be recognised as part of the pair's name, not taken as a stem to
        // which .des is added.
        EXPECT_FALSE(cli::Exists(dir + "/out.pic.des")) << name;
        // Removes the backups so that the existence check of the next round cannot be met by files
        // left from this one.
        cli::Run(dir, "rm -f out.des~ out.pic~");
    }
    cli::RemoveTree(dir);
}

TEST(ApiWriterRefuses, BadOptionsAndFrames) {
    const std::string dir = cli::ScratchDir("api-writer-refuses");
    std::unique_ptr<gmc::FrameWriter> writer;
    gmc::WriterOptions options;
    options.width = 32;
    options.height = 24;
    // Each row spoils a fresh copy of valid options or uses a bad name, and expects one refusal.
    // The last two rows leave the options alone, so there the name is the cause.
    const struct {
        const char* name;
        void (*spoil)(gmc::WriterOptions*);
        gmc::StatusCode code;
        const char* message;
    } cases[] = {
        {"out.y4m", [](gmc::WriterOptions* o) { o->width = 4; }, gmc::StatusCode::kInvalidArgument,
         "minimum"},
        {"out.y4m", [](gmc::WriterOptions* o) { o->frame_rate = 0; }, gmc::StatusCode::kInvalidArgument,
         "frame rate"},
        {"out.y4m", [](gmc::WriterOptions* o) { o->codec = "ffv1"; }, gmc::StatusCode::kInvalidArgument,
         "containers only"},
        {"missing/out.mkv", [](gmc::WriterOptions*) {}, gmc::StatusCode::kIoError, "cannot write in"},
        {"", [](gmc::WriterOptions*) {}, gmc::StatusCode::kInvalidArgument, "empty"},
    };
    for (const auto& c : cases) {
        gmc::WriterOptions o = options;
        c.spoil(&o);
        // The empty name is passed as it is. With the directory put in front it would no longer be
        // empty and would test something else.
        const std::string name = c.name[0] != '\0' ? dir + "/" + c.name : "";
        const gmc::Status s = gmc::FrameWriter::Open(name, o, &writer);
        EXPECT_EQ(s.code, c.code) << c.name << ": " << s.message;
        EXPECT_NE(s.message.find(c.message), std::string::npos) << s.message;
        EXPECT_EQ(writer, nullptr);
    }
    ASSERT_TRUE(gmc::FrameWriter::Open(dir + "/out.y4m", options, &writer).ok());
    // A frame one column narrower than the 32 x 24 the writer was opened for, but consistent in
    // itself, so only the mismatch with the writer can be the reason for refusal.
    std::vector<std::uint8_t> y(31 * 24, 7);
    gmc::FrameView view;
    view.y = {y.data(), 31, 31, 24};
    EXPECT_EQ(writer->Write(view).code, gmc::StatusCode::kInvalidArgument);
    // A refused frame does not count and does not spoil the writer, which can still be finished.
    EXPECT_EQ(writer->FramesWritten(), 0);
    ASSERT_TRUE(writer->Finish().ok());
    // Finish ends the writer's work, and a second call is reported as a misuse instead of being
    // ignored.
    EXPECT_EQ(writer->Finish().code, gmc::StatusCode::kInvalidArgument);
    EXPECT_EQ(writer->Write(view).code, gmc::StatusCode::kInvalidArgument);
    cli::RemoveTree(dir);
}

// ---------------------------------------------------------------------------
// The fatal hooks: a handler on the calling thread replaces the exit.

struct Thrown {
    std::string text;
};

// The code that calls the handler expects it not to return. Throwing satisfies that and carries
// control back to the catch in the test.
[[noreturn]] void ThrowText(const char* text) {
    throw Thrown{text};
}

// The file library passes the function's name and the message separately; they are joined here so
// that a single comparison in the test covers both and their order.
[[noreturn]] void ThrowFileText(const char* function, const char* message) {
    throw Thrown{std::string(function) + ": " + message};
}

TEST(FatalHook, NumericalFailureReachesTheHandler) {
    // The previous handler is kept so that it can be put back; otherwise later tests on this
    // thread would throw where they expect the usual behaviour.
    const FatalHandler before = SetFatalHandler(ThrowText);
    std::string caught;
    float** m = matrix(0, 2, 0, 2);
    try {
        submatrix(m, 0, 2, 0, 2, 0, 1);  // newcl beyond oldcl: the bad-range failure
    } catch (const Thrown& t) {
        caught = t.text;
    }
    // Sits after the catch, so the matrix is freed whether or not the call threw. The bounds have
    // to be the ones given to matrix().
    free_matrix(m, 0, 2, 0, 2);
    // Restores the earlier handler and checks in the same call that ours was still the one
    // installed.
    EXPECT_EQ(SetFatalHandler(before), ThrowText);
    EXPECT_EQ(caught, "bad column range in submatrix()");
}

// Out of line: GCC's UndefinedBehaviorSanitizer takes the thread-local's
// address in the landing pad's cold clone for a null pointer.
__attribute__((noinline)) void SetFileExitHandler(void (*handler)(const char*, const char*)) {
    Img_exit_handler = handler;
}

TEST(FatalHook, FileLibraryExitReachesTheHandler) {
    SetFileExitHandler(ThrowFileText);
    std::string caught;
    try {
        Img_Exit("Img_set_smpl_mtrx", "Bad component");
    } catch (const Thrown& t) {
        caught = t.text;
    }
    // Has to happen before the test ends, since the handler would otherwise stay in place for
    // whatever runs next on this thread.
    SetFileExitHandler(nullptr);
    EXPECT_EQ(caught, "Img_set_smpl_mtrx: Bad component");
}

// The handler belongs to the thread that set it: another thread still gets
// the banner and exit status 1.
TEST(FatalHookDeathTest, OtherThreadsStillExit) {
    // The block runs in a child process, so neither the handler nor the redirected output has to
    // be undone here. If the other thread did use the handler, the uncaught exception would
    // terminate the child abnormally instead of with status 1.
    EXPECT_EXIT(
        {
            SetFatalHandler(ThrowText);
            std::thread other([] {
                // Empties the buffer while descriptor 1 still leads to the old place, so earlier
                // text does not end up in the output that is matched.
                std::fflush(stdout);
                // gtest matches the pattern against the child's stderr only, so stdout is pointed
                // there and the text is found whichever stream it is printed to.
                dup2(2, 1);
                nrerror("from another thread");
            });
            other.join();
        },
        testing::ExitedWithCode(1), "from another thread");
}

}  // namespace
