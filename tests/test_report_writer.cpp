// The HTML report written by ReportWriter from records and frames made in
// code: the page parses, its images exist with the sizes it announces, the
// plots carry every pair and every rejection, the overlays and differences
// show what they claim, and the directory is handled with care.
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>

#include "GlobalMotionCompensator.h"
#include "MotionModel.h"
#include "ReportSupport.h"
#include "YUVImage.h"

namespace {

using nlohmann::json;
using reporttest::BlockMask;
using reporttest::CheckPage;
using reporttest::DecodeFile;
using reporttest::FeedRun;
using reporttest::Texture;

// Each test gets its own scratch root, and the report goes to the child directory `dir`, which
// does not exist yet unless the test makes it, so Prepare normally has to create it. A test calls
// Prepare, feeds pairs with FeedRun or AddPair, then calls Write, which finishes the page and has
// it parsed; the assertions work on that summary and on the files in `dir`.
class ReportWriterTest : public testing::Test {
  protected:
    void SetUp() override {
        if (!reporttest::HavePython()) GTEST_SKIP() << "python3 is not installed: the page checker needs it";
        root = cli::ScratchDir("report");
        dir = root + "/rep";
    }
    void TearDown() override { cli::RemoveTree(root); }

    // Writes the report and returns the checker's summary.
    json Write(report::ReportWriter& writer) {
        std::string error;
        // Every test gets the same run description. Its 31 frames match the runs of 30 pairs;
        // tests that feed other sizes or counts keep these values and look only at the plots,
        // strips and images.
        report::RunInfo run;
        // The name holds characters that HTML reserves. Written unescaped they would break the
        // markup; the title test expects them back unchanged after parsing.
        run.input = "clip<&>.y4m";
        run.kind = "y4m";
        run.width = 96;
        run.height = 64;
        run.frames = 31;
        // EXPECT, because ASSERT can only be used in a function returning void. After a failed
        // Finish the checker therefore still runs on whatever is there.
        EXPECT_TRUE(writer.Finish(run, &error)) << error;
        return CheckPage(dir + "/index.html");
    }

    std::string root, dir;
};

// Returns a set, so the order of the strips does not matter and a pair shown twice counts once.
std::set<int> StripPairs(const json& page) {
    std::set<int> pairs;
    for (const json& s : page["strips"]) pairs.insert(s["pair"].get<int>());
    return pairs;
}

TEST_F(ReportWriterTest, PageIsWellFormedSelfContainedAndItsImagesDecodeAtTheirSize) {
    report::ReportWriter writer(dir, {});
    std::string error;
    ASSERT_TRUE(writer.Prepare(&error)) << error;
    FeedRun(writer, 30, {5, 17}, 11, 96, 64);
    const json page = Write(writer);
    // Has to come before the lookups below: operator[] on a const json must not be given a key
    // that is absent.
    ASSERT_FALSE(page.contains("error")) << page.dump();
    EXPECT_EQ(page["scripts"], 0);
    EXPECT_TRUE(page["external"].empty()) << page["external"].dump();
    EXPECT_EQ(page["title"], "gmc report: clip<&>.y4m");
    // Without this a page with no images would pass the loop below unchecked.
    ASSERT_FALSE(page["images"].empty());
    // Three sizes must agree: the decoded file, the attributes in the page, and the frame itself,
    // since 96x64 is small enough to be shown unreduced.
    for (const json& img : page["images"]) {
        const report::Raster image = DecodeFile(dir + "/" + img["src"].get<std::string>());
        EXPECT_EQ(image.width, img["width"].get<int>()) << img.dump();
        EXPECT_EQ(image.height, img["height"].get<int>()) << img.dump();
        EXPECT_EQ(image.width, 96);
        EXPECT_EQ(image.height, 64);
    }
    // Three images per strip, each strip naming its pair and its MAE.
    for (const json& s : page["strips"]) {
        EXPECT_EQ(s["images"].size(), 3u) << s.dump();
        const std::string text = s["text"];
        // The colon keeps one number from matching the start of another: "pair 1:" is not found in
        // "pair 17:", while "pair 1" would be.
        EXPECT_NE(text.find("pair " + std::to_string(s["pair"].get<int>()) + ":"), std::string::npos) << text;
        EXPECT_NE(text.find("MAE "), std::string::npos) << text;
    }
}

TEST_F(ReportWriterTest, EveryPlotHoldsOnePointPerPairAndMarksEveryRejectedPair) {
    report::ReportWriter writer(dir, {});
    std::string error;
    ASSERT_TRUE(writer.Prepare(&error)) << error;
    FeedRun(writer, 30, {5, 17, 29}, 11, 96, 64);
    const json page = Write(writer);
    ASSERT_FALSE(page.contains("error")) << page.dump();
    // A lower bound, so further plots may be added; the five that must exist are named at the end
    // of the test.
    ASSERT_GE(page["plots"].size(), 5u);
    std::set<std::string> titles;
    for (const json& plot : page["plots"]) {
        titles.insert(plot["title"].get<std::string>());
        ASSERT_FALSE(plot["series"].empty()) << plot.dump();
        // The checker gives the number of points for each series. Rejected pairs need a point as
        // well, so the count is 30 and not 27.
        for (const auto& series : plot["series"].items())
            EXPECT_EQ(series.value(), 30) << plot["title"] << series.key();
        // Sorted because the order of the marks in the page is free. Comparing vectors rather than
        // sets still catches a pair marked twice.
        std::vector<int> marks = plot["marks"];
        std::sort(marks.begin(), marks.end());
        EXPECT_EQ(marks, (std::vector<int>{5, 17, 29})) << plot["title"];
    }
    for (const char* t : {"MAE per pair", "Translation a0, a3", "Zoom", "Rotation", "Motion mask"})
        EXPECT_EQ(titles.count(t), 1u) << t;
}

TEST_F(ReportWriterTest, AutomaticChoiceShowsFirstWorstAndRejectedPairsWithinTwelve) {
    report::ReportWriter writer(dir, {});
    std::string error;
    ASSERT_TRUE(writer.Prepare(&error)) << error;
    // Six rejections against a limit of four: 5, 17, 60 and 61 take the places, 62 and 150 come
    // too late. Pair 77 is there as the one with the largest MAE.
    FeedRun(writer, 200, {5, 17, 60, 61, 62, 150}, 77, 96, 64);
    const json page = Write(writer);
    const std::set<int> shown = StripPairs(page);
    EXPECT_LE(shown.size(), 12u);
    for (int p : {1, 77, 5, 17, 60, 61}) EXPECT_EQ(shown.count(p), 1u) << "pair " << p;
    // Past the rejection limit and never evenly spaced (its offset from the first pair is odd).
    EXPECT_EQ(shown.count(150), 0u);
    EXPECT_EQ(shown.count(62), 0u);
    // Exactly the shown pairs have images in the directory.
    size_t images = 0;
    // rfind with position 0 can only match at the start of the name, so this counts the names that
    // begin with the prefix.
    for (const std::string& name : cli::Listing(dir)) images += name.rfind(report::kImagePrefix, 0) == 0;
    // Pairs are chosen while the run goes on, so one may be kept for a while and dropped later. An
    // image left behind by such a pair would make this count too large.
    EXPECT_EQ(images, 3 * shown.size());
}

// A long run stays a small page: the plots show groups of pairs, the marks
// a share of the rejections. A run that keeps to the length it announced is
// cut into 2000 groups; one that does not say, or falls short of it,
// doubles its groups as it grows, keeping between 1000 and 2000 of them;
// either way about 1000 of the 7500 rejected pairs are marked.
TEST_F(ReportWriterTest, LongRunsArePlottedInGroups) {
    for (const long long announced : {30000LL, 0LL, 1000000LL}) {
        SCOPED_TRACE("pairs announced: " + std::to_string(announced));
        report::ReportWriter writer(dir, {});
        std::string error;
        ASSERT_TRUE(writer.Prepare(&error)) << error;
        if (announced > 0) writer.ExpectPairs(announced);
        const int w = 16, h = 16;
        const std::vector<unsigned char> frame = Texture(w, h, 0, 1), mask(w * h, 0);
        for (int p = 1; p <= 30000; ++p)
            writer.AddPair(reporttest::Record(p, 1.0 + p % 3, p % 4 != 0), frame.data(), frame.data(),
                           frame.data(), mask.data(), w, h);
        const json page = Write(writer);
        ASSERT_FALSE(page.contains("error")) << page.dump();
        for (const json& plot : page["plots"]) {
            for (const auto& series : plot["series"].items()) {
                if (announced == 30000)
                    EXPECT_EQ(series.value(), 4000) << series.key();
                else
                    EXPECT_TRUE(series.value() > 2000 && series.value() <= 4000)
                        << series.key() << series.value();
            }
            EXPECT_LE(plot["marks"].size(), 1000u);
            EXPECT_GE(plot["marks"].size(), 900u);
        }
        EXPECT_LT(cli::Slurp(dir + "/index.html").size(), 2u << 20);
    }
}

TEST_F(ReportWriterTest, PairsChosenByHandAreTheOnesShownAndMissingOnesAreNamed) {
    // The list is out of order and 100 lies past the 30 pairs fed. A list also turns the automatic
    // choice off, so pair 1, the rejected pair 5 and pair 11 must not appear.
    report::ReportWriter writer(dir, {8, 3, 7, 100});
    std::string error;
    ASSERT_TRUE(writer.Prepare(&error)) << error;
    FeedRun(writer, 30, {5}, 11, 96, 64);
    const json page = Write(writer);
    EXPECT_EQ(StripPairs(page), (std::set<int>{3, 7, 8}));
    EXPECT_NE(cli::Slurp(dir + "/index.html").find("Not in the run: 100."), std::string::npos);
}

// The overlay: colour exactly in the marked blocks, the frame's grey
// elsewhere; at reduced sizes a thumbnail pixel follows its box's centre.
struct OverlayCase {
    const char* name;
    int width, height;
};

void PrintTo(const OverlayCase& c, std::ostream* os) {
    *os << c.name;
}

// Uses WithParamInterface because TestWithParam would bring in testing::Test a second time beside
// the fixture.
class MaskOverlayTest : public ReportWriterTest, public testing::WithParamInterface<OverlayCase> {};

TEST_P(MaskOverlayTest, ColourExactlyWhereTheMaskIsSet) {
    const OverlayCase c = GetParam();
    report::ReportWriter writer(dir, {1});
    std::string error;
    ASSERT_TRUE(writer.Prepare(&error)) << error;
    const std::vector<unsigned char> cur = Texture(c.width, c.height, 0, 3),
                                     prev = Texture(c.width, c.height, 1, 3);
    const std::vector<unsigned char> mask = BlockMask(c.width, c.height, {{0, 0}, {2, 1}, {3, 1}, {9, 6}});
    // The previous frame also stands in for the compensated one; only the first image of the
    // strip, the overlay, is examined.
    writer.AddPair(reporttest::Record(1, 2.0, true), cur.data(), prev.data(), prev.data(), mask.data(),
                   c.width, c.height);
    const json page = Write(writer);
    ASSERT_EQ(page["strips"].size(), 1u) << page.dump();
    const report::Raster overlay = DecodeFile(dir + "/" + page["strips"][0]["images"][0].get<std::string>());
    const int f = report::ThumbFactor(c.width, c.height);
    // Division rounds down, so columns that do not fill a whole box are left out: at factor 3,
    // 1000 columns give 333. The max keeps a side shorter than the factor at one pixel.
    ASSERT_EQ(overlay.width, std::max(1, c.width / f));
    ASSERT_EQ(overlay.height, std::max(1, c.height / f));
    int coloured = 0;
    for (int y = 0; y < overlay.height; ++y)
        for (int x = 0; x < overlay.width; ++x) {
            // The source pixel at the centre of the box: with f = 3, x = 10 covers columns 30 to
            // 32 and reads 31; with f = 1 it is x itself. The min matters only for a side so short
            // that f / 2 already lies outside it.
            const int sx = std::min(c.width - 1, x * f + f / 2), sy = std::min(c.height - 1, y * f + f / 2);
            const bool marked = mask[static_cast<size_t>(sy) * c.width + sx] != 0;
            const unsigned char* p = overlay.Pixel(x, y);
            // The frame has luma only, so an untouched pixel has three equal channels and any
            // difference between them comes from the mask colour.
            const bool grey = p[0] == p[1] && p[1] == p[2];
            ASSERT_EQ(!grey, marked) << "thumbnail pixel " << x << "," << y;
            if (marked) {
                EXPECT_GT(p[0], p[1]) << "the mask colour is red";
            }
            coloured += marked;
        }
    // Guards against a mask that no thumbnail pixel hits, for which an overlay without any colour
    // would pass.
    EXPECT_GT(coloured, 0);
}

// 83 and 61 are primes, so whole blocks cannot fill that frame and some are cut off at its edges.
INSTANTIATE_TEST_SUITE_P(Sizes, MaskOverlayTest,
                         testing::Values(OverlayCase{"FullSize", 96, 64}, OverlayCase{"OddSize", 83, 61},
                                         OverlayCase{"ReducedBy3", 1000, 600}, OverlayCase{"Tall", 96, 1300}),
                         [](const testing::TestParamInfo<OverlayCase>& i) {
                             return std::string(i.param.name);
                         });

// The difference after compensation: black where the warp reproduces the
// frame, the missing-source colour exactly where the compensator wrote no
// sample, and the same grey scale as the difference before.
TEST_F(ReportWriterTest, DifferenceAfterCompensationShowsWhereTheWarpHadNoSource) {
    const int w = 96, h = 64;
    lumen::YUVImage previous(lumen::YUV400, w, h), current(lumen::YUV400, w, h),
        compensated(lumen::YUV400, w, h);
    const std::vector<unsigned char> prev = Texture(w, h, 0, 5);
    std::copy(prev.begin(), prev.end(), previous.GetArray(lumen::COMP_Y));
    // A pure shift: pixel (x, y) reads (x + 6.5, y - 3.25). Columns up to 88 stay inside (88 + 6.5
    // = 94.5, at most 95), so 89 to 95 have no source; rows 0 to 3 would read above the frame.
    // That makes 7 * 60 + 4 * 96 = 804 pixels.
    std::vector<double> a = {6.5, 1.0, 0.0, -3.25, 0.0, 1.0};
    MotionModel model(a);
    GlobalMotionCompensator compensator(model);
    compensator.Compensate(previous, compensated);
    // The current frame is the compensated one where the warp filled it.
    const unsigned char* comp = compensated.GetArray(lumen::COMP_Y);
    // A compensated sample of 0 is read as "no source" throughout this test, so the count at the
    // end holds only if the warped texture itself yields no 0.
    std::vector<unsigned char> cur(comp, comp + w * h);
    for (size_t i = 0; i < cur.size(); ++i)
        if (cur[i] == 0) cur[i] = 128;

    PairResult r = reporttest::Record(1, 0.0, true);
    // The record must carry the model that produced the compensated samples.
    std::copy(a.begin(), a.end(), r.applied);
    report::ReportWriter writer(dir, {1});
    std::string error;
    ASSERT_TRUE(writer.Prepare(&error)) << error;
    const std::vector<unsigned char> mask(static_cast<size_t>(w) * h, 0);
    writer.AddPair(r, cur.data(), prev.data(), comp, mask.data(), w, h);
    const json page = Write(writer);
    ASSERT_EQ(page["strips"].size(), 1u);
    const report::Raster before = DecodeFile(dir + "/" + page["strips"][0]["images"][1].get<std::string>());
    const report::Raster after = DecodeFile(dir + "/" + page["strips"][0]["images"][2].get<std::string>());
    int noSource = 0, whiteBefore = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const unsigned char* p = after.Pixel(x, y);
            // Covered pixels of the current frame were copied from the warp, so their difference
            // is exactly 0 and no tolerance is needed.
            if (comp[y * w + x] == 0) {
                ++noSource;
                EXPECT_EQ(p[0], report::kNoSampleColour[0]) << x << "," << y;
                EXPECT_EQ(p[2], report::kNoSampleColour[2]) << x << "," << y;
            } else {
                ASSERT_EQ(p[0], 0) << x << "," << y;
                ASSERT_EQ(p[1], 0) << x << "," << y;
            }
            whiteBefore += before.Pixel(x, y)[0] == 255;
        }
    // Columns from 96 - 7 and the top 4 rows have no source.
    EXPECT_EQ(noSource, 7 * (h - 4) + 4 * w);
    // The before image is scaled so that its brightest percent is white.
    EXPECT_GE(whiteBefore, w * h / 100);
}

TEST_F(ReportWriterTest, ForeignFilesStayAndOnlyPageAndImagesAreAdded) {
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    // The temporary stream closes at the end of the statement, so the file is complete before
    // Prepare looks at the directory.
    std::ofstream(dir + "/notes.txt") << "mine";
    report::ReportWriter writer(dir, {2});
    std::string error;
    ASSERT_TRUE(writer.Prepare(&error)) << error;
    FeedRun(writer, 4, {}, 3, 96, 64);
    Write(writer);
    EXPECT_EQ(cli::Slurp(dir + "/notes.txt"), "mine");
    // Compares the whole listing, so a leftover temporary file or an image of another pair would
    // fail too.
    EXPECT_EQ(cli::Listing(dir),
              (std::vector<std::string>{"gmc-pair-000002-after.png", "gmc-pair-000002-before.png",
                                        "gmc-pair-000002-mask.png", "index.html", "notes.txt"}));
    // A second report over our own page is allowed and replaces it.
    report::ReportWriter again(dir, {3});
    // Here index.html already exists and is accepted because gmc wrote it; the ForeignPage case
    // below covers the opposite.
    ASSERT_TRUE(again.Prepare(&error)) << error;
    FeedRun(again, 4, {}, 3, 96, 64);
    EXPECT_EQ(StripPairs(Write(again)), std::set<int>{3});
}

// Directories the report cannot use are refused before the run, and what
// was there is left as it was.
struct RefusalCase {
    const char* name;
    const char* setup;  // shell commands run in the scratch root
    const char* dirName;
    bool unprivileged;  // Prepare runs as nobody
    // A part of the expected error text, not the whole of it.
    const char* message;
};

void PrintTo(const RefusalCase& c, std::ostream* os) {
    *os << c.name;
}

class ReportRefusalTest : public ReportWriterTest, public testing::WithParamInterface<RefusalCase> {};

TEST_P(ReportRefusalTest, PrepareRefusesWithAMessage) {
    const RefusalCase c = GetParam();
    ASSERT_EQ(cli::Run(root, c.setup).status, 0);
    // Taken after the setup and before Prepare, so the comparison at the end shows anything
    // Prepare created, such as `no` in the MissingParent case.
    const std::vector<std::string> listing = cli::Listing(root);
    const std::string target = root + "/" + c.dirName;
    std::string error;
    bool ok = false;
    // Root passes permission checks whatever the mode bits say, so the two cases about unwritable
    // directories need another user. Dropping root takes privileges itself: without them the child
    // reports that it could not, and the message check fails.
    if (c.unprivileged) {
        // Prepare in a child that dropped root, reporting through a pipe.
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        // A separate process, because the drop cannot be undone and the parent still needs its
        // rights for the clean-up.
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(fds[0]);
            // The order matters: once setuid has given up root, the process may no longer change
            // its groups.
            const bool dropped = setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0;
            report::ReportWriter writer(target, {});
            std::string e = dropped ? "" : "could not drop privileges";
            const bool prepared = dropped && writer.Prepare(&e);
            // One digit for the result, then the error text. The message is thus at least one
            // character long, and an empty one tells the parent that the child died before
            // answering.
            const std::string msg = (prepared ? "1" : "0") + e;
            if (write(fds[1], msg.data(), msg.size()) < 0) _exit(2);
            // _exit skips exit handlers and the destructors up the stack, so the child neither
            // goes on as a second test run nor flushes output buffers copied from the parent.
            _exit(0);
        }
        // The parent has to close its copy of the write end, or read would never report the end of
        // the data and the loop would hang.
        close(fds[1]);
        char buffer[512];
        ssize_t n;
        std::string msg;
        while ((n = read(fds[0], buffer, sizeof buffer)) > 0) msg.append(buffer, static_cast<size_t>(n));
        close(fds[0]);
        int status = 0;
        // Waits only after the pipe is drained, so a child blocked on a full pipe cannot stall
        // both sides. The verdict comes from the message, not from the exit status.
        waitpid(child, &status, 0);
        ASSERT_FALSE(msg.empty());
        ok = msg[0] == '1';
        error = msg.substr(1);
    } else {
        report::ReportWriter writer(target, {});
        ok = writer.Prepare(&error);
    }
    EXPECT_FALSE(ok);
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
    EXPECT_EQ(cli::Listing(root), listing);
    // The listing shows only names, so an overwritten page needs this look at its content. The
    // newline comes from echo.
    if (std::string(c.name) == "ForeignPage") {
        EXPECT_EQ(cli::Slurp(target + "/index.html"), "<html>mine</html>\n");
    }
}

// `chmod 755 .` lets the unprivileged user pass through the scratch root, so that the refusal
// comes from the directory under test. Mode 755 on a directory owned by root gives others access
// but no right to write.
INSTANTIATE_TEST_SUITE_P(
    Directories, ReportRefusalTest,
    testing::Values(RefusalCase{"AFile", "echo x > rep", "rep", false, "exists and is not a directory"},
                    RefusalCase{"MissingParent", "true", "no/rep", false, "cannot create report directory"},
                    RefusalCase{"ForeignPage", "mkdir rep && echo '<html>mine</html>' > rep/index.html",
                                "rep", false, "holds an index.html that gmc did not write"},
                    RefusalCase{"PageIsADirectory", "mkdir -p rep/index.html", "rep", false,
                                "gmc did not write"},
                    RefusalCase{"NotWritable", "chmod 755 . && mkdir rep && chmod 755 rep", "rep", true,
                                "cannot write in report"},
                    RefusalCase{"ParentNotWritable", "chmod 755 . && mkdir p && chmod 755 p", "p/rep", true,
                                "cannot create report directory"}),
    [](const testing::TestParamInfo<RefusalCase>& i) { return std::string(i.param.name); });

}  // namespace
