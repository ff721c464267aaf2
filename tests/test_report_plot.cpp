// The SVG plots: round ticks that cover the data, one point per value with
// gaps for missing ones, marks where asked, markup that parses as XML.
#include <cmath>
#include <fstream>

#include "ReportSupport.h"
#include "SvgPlot.h"

namespace {

// Checks axis ticks through direct calls and whole plots through their rendered markup. NiceTicks
// is held to properties, not fixed values, so a case gives only a range and a tick budget. For
// plots, Sample builds two series over x = 1..n, a test alters them, and Check writes the SVG into
// a page and returns the checker's JSON with titles, points per series and marks. The number of
// line pieces is counted in the SVG text itself.
struct TickCase {
    const char* name;
    double lo, hi;
    int maxTicks;
};

void PrintTo(const TickCase& c, std::ostream* os) {
    *os << c.name;
}

class NiceTicksTest : public testing::TestWithParam<TickCase> {};

TEST_P(NiceTicksTest, RoundStepsCoverTheRange) {
    const TickCase c = GetParam();
    const report::Ticks t = report::NiceTicks(c.lo, c.hi, c.maxTicks);
    ASSERT_GE(t.count, 2);
    // Rounding outwards to whole steps may exceed the budget by two. For 0 to 7 with a budget of
    // 2, a step of 5 gives 0, 5 and 10: three ticks, which passes.
    EXPECT_LE(t.count, c.maxTicks + 2);
    EXPECT_LE(t.At(0), std::min(c.lo, c.hi));
    EXPECT_GE(t.At(t.count - 1), std::max(c.lo, c.hi) - t.step * 1e-9);
    // The step is 1, 2 or 5 times a power of ten; the ticks are its multiples.
    const double mantissa = t.step / std::pow(10.0, std::floor(std::log10(t.step)));
    // A mantissa of 10 counts as 1: log10 of a power of ten can round to just below its integer,
    // and floor then picks the next lower exponent.
    EXPECT_TRUE(std::fabs(mantissa - 1) < 1e-9 || std::fabs(mantissa - 2) < 1e-9 ||
                std::fabs(mantissa - 5) < 1e-9 || std::fabs(mantissa - 10) < 1e-9)
        << t.step;
    EXPECT_NEAR(t.At(0) / t.step, std::round(t.At(0) / t.step), 1e-6);
}

// OneValue and Zero have no width, so a step taken from hi - lo alone would be 0.
INSTANTIATE_TEST_SUITE_P(Ranges, NiceTicksTest,
                         testing::Values(TickCase{"Unit", 0, 1, 6}, TickCase{"Pairs", 1, 999, 11},
                                         TickCase{"Negative", -3.7, -0.2, 6},
                                         TickCase{"AcrossZero", -0.013, 0.021, 6},
                                         TickCase{"Tiny", 1.0001, 1.0004, 6}, TickCase{"Huge", 0, 3e9, 6},
                                         TickCase{"OneValue", 5, 5, 6}, TickCase{"Zero", 0, 0, 6},
                                         TickCase{"Reversed", 10, 2, 6}, TickCase{"TwoTicks", 0, 7, 2}),
                         [](const testing::TestParamInfo<TickCase>& i) { return std::string(i.param.name); });

TEST(TickLabelTest, UsesTheDecimalsOfTheStep) {
    EXPECT_EQ(report::TickLabel(0.25, 0.05), "0.25");
    EXPECT_EQ(report::TickLabel(1.5, 0.5), "1.5");
    EXPECT_EQ(report::TickLabel(400, 100), "400");
    // Rounding can leave a tick at zero slightly negative; the label must not read -0.0.
    EXPECT_EQ(report::TickLabel(-1e-17, 0.1), "0.0");
    EXPECT_EQ(report::TickLabel(2e6, 1e6), "2e+06");
}

class SvgPlotTest : public testing::Test {
  protected:
    void SetUp() override {
        if (!reporttest::HavePython()) GTEST_SKIP() << "python3 is not installed: the page checker needs it";
        dir = cli::ScratchDir("plot");
    }
    void TearDown() override { cli::RemoveTree(dir); }

    // The plot inside a minimal XHTML page, as the checker reads it.
    nlohmann::json Check(const report::Plot& plot) {
        const std::string page = dir + "/p.html";
        // The temporary stream closes at the end of this statement, so the page is complete on
        // disk before the checker reads it.
        std::ofstream(page) << "<html xmlns=\"http://www.w3.org/1999/xhtml\"><body>"
                            << report::RenderSvg(plot) << "</body></html>";
        return reporttest::CheckPage(page);
    }
    std::string dir;
};

report::Plot Sample(int n) {
    report::Plot p;
    p.title = "MAE <compensated> & \"identity\"";
    p.xLabel = "pair";
    p.yLabel = "grey levels";
    report::Series a{"a & b", "#123456", {}, false}, b{"b", "#654321", {}, false};
    for (int i = 1; i <= n; ++i) {
        p.x.push_back(i);
        a.y.push_back(std::sin(i * 0.1) * 5);
        b.y.push_back(i * 0.5);
    }
    // The series are copied here, so the loop has to fill them first.
    p.series = {a, b};
    return p;
}

TEST_F(SvgPlotTest, OnePointPerValueAndEscapedText) {
    for (int n : {1, 2, 50, 2000}) {
        const nlohmann::json page = Check(Sample(n));
        ASSERT_FALSE(page.contains("error")) << page.dump();
        ASSERT_EQ(page["plots"].size(), 1u);
        const nlohmann::json& plot = page["plots"][0];
        // The checker returns decoded text, so equality fails both for unescaped markup and for
        // text escaped twice.
        EXPECT_EQ(plot["title"], "MAE <compensated> & \"identity\"");
        EXPECT_EQ(plot["series"]["a & b"], n);
        EXPECT_EQ(plot["series"]["b"], n);
        EXPECT_TRUE(plot["marks"].empty());
    }
}

TEST_F(SvgPlotTest, MissingValuesLeaveGapsAndMarksFallOnTheirPairs) {
    report::Plot p = Sample(40);
    // Index i is pair i + 1: pairs 1, 11 and 12 are missing, which leaves 40 - 3 = 37 points.
    p.series[0].y[0] = NAN;
    p.series[0].y[10] = INFINITY;
    p.series[0].y[11] = NAN;
    p.series[1] = report::Series{"sparse", "#ff0000", std::vector<double>(40, NAN), true};
    p.series[1].y[4] = 3;
    p.series[1].y[30] = 4;
    p.marks = {5, 31, 999};  // 999 lies outside the data and is not drawn
    p.markLabel = "rejected";
    const std::string svg = report::RenderSvg(p);
    // Two line pieces for the first series around the gap at 11 and 12.
    size_t polylines = 0;
    for (size_t at = svg.find("<polyline"); at != std::string::npos; at = svg.find("<polyline", at + 1))
        ++polylines;
    // Pairs 2 to 10 and 13 to 40. The missing pair 1 only shortens the first piece, and the two
    // sparse points add no line.
    EXPECT_EQ(polylines, 2u);
    const nlohmann::json page = Check(p);
    ASSERT_FALSE(page.contains("error")) << page.dump();
    const nlohmann::json& plot = page["plots"][0];
    EXPECT_EQ(plot["series"]["a & b"], 37);
    EXPECT_EQ(plot["series"]["sparse"], 2);
    EXPECT_EQ(plot["marks"], (std::vector<int>{5, 31}));
}

TEST_F(SvgPlotTest, DegenerateInputsStillDraw) {
    report::Plot empty;
    empty.title = "nothing";
    const nlohmann::json a = Check(empty);
    ASSERT_FALSE(a.contains("error")) << a.dump();
    report::Plot flat = Sample(3);
    flat.series[0].y = {2, 2, 2};
    flat.series[1].y = {NAN, NAN, NAN};
    const nlohmann::json b = Check(flat);
    ASSERT_FALSE(b.contains("error")) << b.dump();
    EXPECT_EQ(b["plots"][0]["series"]["a & b"], 3);
    EXPECT_EQ(b["plots"][0]["series"]["b"], 0);
    // Dividing by a zero y range could print such coordinates. The search spans the whole markup,
    // so no title or label of Sample may contain these letters.
    EXPECT_EQ(report::RenderSvg(flat).find("nan"), std::string::npos);
    EXPECT_EQ(report::RenderSvg(flat).find("inf"), std::string::npos);
}

}  // namespace
