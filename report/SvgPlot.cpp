/*
 * Turns a Plot into the text of one svg element by appending markup to a string. RenderSvg first
 * gathers the finite data ranges, then has NiceTicks choose round tick positions, and builds a
 * Mapper that converts data values to SVG units. SVG paints in document order, so the sequence of
 * appends is also the layering: background, grid, axes, marks, series, legend. Caller-supplied
 * text and colours pass through EscapeXml before they enter the markup. Nothing is kept between
 * calls.
 */
#include "SvgPlot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace report {

namespace {

// Frame of the drawing area inside the SVG (user units).
constexpr double kLeft = 74;
constexpr double kRight = 16;
// Holds the line at y = 18 that the title and the legend share.
constexpr double kTop = 34;
// Holds the tick labels, 18 units below the axis, and the axis caption, 6 units above the lower
// edge.
constexpr double kBottom = 44;
// Below this many values every point also gets a circle.
constexpr size_t kDotsUpTo = 80;

// A tenth of a unit is finer than a pixel at the nominal size, so more digits would only lengthen
// the page.
std::string Fixed(double v) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.1f", v);
    return buffer;
}

// Smallest and largest finite value seen. While any is false, lo and hi are placeholders, so
// callers must test it before using them.
struct Range {
    double lo = 0, hi = 0;
    bool any = false;
    void Add(double v) {
        if (!std::isfinite(v)) return;
        if (!any) {
            lo = hi = v;
            any = true;
        } else {
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
    }
};

// Linear map from data to SVG units. Y subtracts from bottom because SVG y grows downwards. Both
// spans must be non-zero since they are divisors; RenderSvg widens degenerate ranges first. At 880
// x 230, x covers 74 to 864 and y covers 186 up to 34.
class Mapper {
  public:
    Mapper(const Plot& p, double x0, double x1, double y0, double y1)
        : left(kLeft),
          right(p.width - kRight),
          top(kTop),
          bottom(p.height - kBottom),
          x0(x0),
          x1(x1),
          y0(y0),
          y1(y1) {}
    double X(double x) const { return left + (x - x0) / (x1 - x0) * (right - left); }
    double Y(double y) const { return bottom - (y - y0) / (y1 - y0) * (bottom - top); }
    const double left, right, top, bottom;

  private:
    const double x0, x1, y0, y1;
};

}  // namespace

// Works in one pass over the input, so the ampersands it emits are not escaped again. Text that is
// already escaped would be escaped twice, so pass raw text.
std::string EscapeXml(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Takes the smallest step of 1, 2, 5 or 10 times a power of ten that is no less than the ideal
// spacing. For 0 to 7.3 with 6 ticks the spacing is 7.3 / 5 = 1.46, the step becomes 2, and five
// ticks run from 0 to 8.
Ticks NiceTicks(double lo, double hi, int maxTicks) {
    Ticks t;
    if (!std::isfinite(lo) || !std::isfinite(hi)) lo = hi = 0;
    if (lo > hi) std::swap(lo, hi);
    // The tolerance is relative, so large values that differ only by rounding count as one. For
    // example, 20 to 20 becomes 19 to 21.
    if (hi - lo <= std::max(std::fabs(lo), std::fabs(hi)) * 1e-12) {
        // One value: a range of a tenth of its size around it (or +-1 at 0).
        const double half = lo != 0 ? std::fabs(lo) * 0.05 : 1.0;
        lo -= half;
        hi += half;
    }
    // One interval is the least possible; a smaller maxTicks would divide by zero or less.
    maxTicks = std::max(maxTicks, 2);
    const double raw = (hi - lo) / (maxTicks - 1);
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    double step = power * 10;
    for (double m : {1.0, 2.0, 5.0, 10.0}) {
        if (power * m >= raw) {
            step = power * m;
            break;
        }
    }
    t.step = step;
    // floor rounds towards minus infinity, so negative ranges are covered too: lo = -3 with step 2
    // starts at -4.
    t.first = std::floor(lo / step) * step;
    // Counted by index so no accumulated rounding drops the last tick.
    int n = 1;
    while (t.first + step * (n - 1) < hi - step * 1e-9) ++n;
    // The 1e-9 slack in the loop keeps a hi that lies on a tick, give or take rounding, from
    // gaining an extra tick beyond it.
    t.count = n;
    return t;
}

std::string TickLabel(double value, double step) {
    // Computed ticks can miss zero by rounding: -0.3 + 0.1 * 3 leaves about 5.6e-17. This also
    // turns a negative zero into a plain 0.
    if (std::fabs(value) < std::fabs(step) * 1e-9) value = 0;
    char buffer[40];
    const double magnitude = std::max(std::fabs(value), std::fabs(step));
    if (magnitude >= 1e6 || (magnitude > 0 && magnitude < 1e-4)) {
        std::snprintf(buffer, sizeof buffer, "%g", value);
        return buffer;
    }
    int decimals = 0;
    // Adds decimals until the step is whole after scaling, at most 8. A step of 0.25 scales to 2.5
    // and then 25, so two decimals are printed.
    while (decimals < 8) {
        const double scaled = step * std::pow(10.0, decimals);
        if (std::fabs(scaled - std::round(scaled)) < 1e-6 * std::max(1.0, scaled)) break;
        ++decimals;
    }
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    return buffer;
}

std::string RenderSvg(const Plot& p) {
    Range xr, yr;
    for (double x : p.x) xr.Add(x);
    // A value whose abscissa is not finite cannot be drawn, so it must not stretch the value axis
    // either.
    for (const Series& s : p.series)
        for (size_t i = 0; i < s.y.size() && i < p.x.size(); ++i)
            if (std::isfinite(p.x[i])) yr.Add(s.y[i]);
    if (p.includeZero) yr.Add(0);
    // With no finite data the axes still get a usable 0 to 1 range.
    if (!xr.any) xr.Add(0), xr.Add(1);
    if (!yr.any) yr.Add(0), yr.Add(1);
    double x0 = xr.lo, x1 = xr.hi;
    // A single abscissa would make Mapper::X divide by zero. With only x = 5 the axis runs from 4
    // to 6 and the point sits in the middle.
    if (x1 - x0 < 1e-12) x0 -= 1, x1 += 1;
    const Ticks yt = NiceTicks(yr.lo, yr.hi, 6);
    // The value axis ends on its outer ticks, while the x axis keeps the exact data range. That is
    // why x ticks need filtering below and y ticks do not.
    const double y0 = yt.At(0), y1 = yt.At(yt.count - 1);
    const Ticks xt = NiceTicks(x0, x1, 11);
    const Mapper m(p, x0, x1, y0, y1);

    std::string s;
    s += "<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"plot\" width=\"" + std::to_string(p.width) +
         "\" height=\"" + std::to_string(p.height) + "\" viewBox=\"0 0 " + std::to_string(p.width) + " " +
         std::to_string(p.height) + "\" font-family=\"sans-serif\" font-size=\"12\" role=\"img\">\n";
    s += "<title>" + EscapeXml(p.title) + "</title>\n";
    s += "<rect x=\"0\" y=\"0\" width=\"" + std::to_string(p.width) + "\" height=\"" +
         std::to_string(p.height) + "\" fill=\"#ffffff\"/>\n";
    s += "<text x=\"" + Fixed(m.left) + "\" y=\"18\" font-size=\"14\" font-weight=\"bold\">" +
         EscapeXml(p.title) + "</text>\n";

    // Value axis: grid lines and labels.
    s += "<g data-axis=\"y\" stroke=\"#e0e0e0\" stroke-width=\"1\">\n";
    for (int i = 0; i < yt.count; ++i) {
        const double y = m.Y(yt.At(i));
        s += "<line x1=\"" + Fixed(m.left) + "\" y1=\"" + Fixed(y) + "\" x2=\"" + Fixed(m.right) +
             "\" y2=\"" + Fixed(y) + "\"/>\n";
    }
    s += "</g>\n<g text-anchor=\"end\" fill=\"#333333\">\n";
    for (int i = 0; i < yt.count; ++i)
        s += "<text x=\"" + Fixed(m.left - 6) + "\" y=\"" + Fixed(m.Y(yt.At(i)) + 4) + "\">" +
             EscapeXml(TickLabel(yt.At(i), yt.step)) + "</text>\n";
    s += "</g>\n";
    s += "<text transform=\"translate(14," + Fixed((m.top + m.bottom) / 2) +
         ") rotate(-90)\" text-anchor=\"middle\" fill=\"#333333\">" + EscapeXml(p.yLabel) + "</text>\n";

    // Abscissa: ticks inside the data range.
    s += "<g data-axis=\"x\" stroke=\"#333333\" stroke-width=\"1\">\n";
    s += "<line x1=\"" + Fixed(m.left) + "\" y1=\"" + Fixed(m.bottom) + "\" x2=\"" + Fixed(m.right) +
         "\" y2=\"" + Fixed(m.bottom) + "\"/>\n";
    s += "<line x1=\"" + Fixed(m.left) + "\" y1=\"" + Fixed(m.top) + "\" x2=\"" + Fixed(m.left) + "\" y2=\"" +
         Fixed(m.bottom) + "\"/>\n";
    // Labels are collected apart because they go into a later group; inside the tick group they
    // would inherit its stroke.
    std::string xLabels;
    for (int i = 0; i < xt.count; ++i) {
        const double v = xt.At(i);
        // For x from 1 to 100 the step is 10 and the first tick is 0, which is dropped here. The
        // slack keeps a tick at the edge despite rounding.
        if (v < x0 - 1e-9 * xt.step || v > x1 + 1e-9 * xt.step) continue;
        const double x = m.X(v);
        s += "<line x1=\"" + Fixed(x) + "\" y1=\"" + Fixed(m.bottom) + "\" x2=\"" + Fixed(x) + "\" y2=\"" +
             Fixed(m.bottom + 5) + "\"/>\n";
        xLabels += "<text x=\"" + Fixed(x) + "\" y=\"" + Fixed(m.bottom + 18) + "\">" +
                   EscapeXml(TickLabel(v, xt.step)) + "</text>\n";
    }
    s += "</g>\n<g text-anchor=\"middle\" fill=\"#333333\">\n" + xLabels + "</g>\n";
    s += "<text x=\"" + Fixed((m.left + m.right) / 2) + "\" y=\"" + Fixed(p.height - 6.0) +
         "\" text-anchor=\"middle\" fill=\"#333333\">" + EscapeXml(p.xLabel) + "</text>\n";

    // Marks under the data so the lines stay visible.
    if (!p.marks.empty()) {
        s += "<g stroke=\"" + EscapeXml(p.markColour) +
             "\" stroke-width=\"1.5\" stroke-dasharray=\"4 3\" stroke-opacity=\"0.75\">\n";
        for (double v : p.marks) {
            // A mark outside the data range would be drawn beyond the axes.
            if (!std::isfinite(v) || v < x0 || v > x1) continue;
            const double x = m.X(v);
            s += "<line data-mark=\"" + TickLabel(v, 1) + "\" x1=\"" + Fixed(x) + "\" y1=\"" + Fixed(m.top) +
                 "\" x2=\"" + Fixed(x) + "\" y2=\"" + Fixed(m.bottom) + "\"/>\n";
        }
        s += "</g>\n";
    }

    for (const Series& series : p.series) {
        // If the lengths differ, only the shared leading part is drawn.
        const size_t n = std::min(series.y.size(), p.x.size());
        size_t finite = 0;
        for (size_t i = 0; i < n; ++i)
            if (std::isfinite(series.y[i]) && std::isfinite(p.x[i])) ++finite;
        s += "<g data-series=\"" + EscapeXml(series.label) + "\" data-points=\"" + std::to_string(finite) +
             "\" fill=\"" + EscapeXml(series.colour) + "\" stroke=\"" + EscapeXml(series.colour) + "\">\n";
        // n counts gaps as well, so a line series of 80 entries gets dots and one of 81 does not.
        const bool dots = series.pointsOnly || n <= kDotsUpTo;
        std::string circles;
        std::string line;
        size_t inLine = 0;
        // Ends the current run of finite points, so a gap splits the series into separate
        // polylines. The reset must also happen for pointsOnly, where nothing is emitted.
        auto closeLine = [&]() {
            if (inLine > 0 && !series.pointsOnly)
                s += "<polyline fill=\"none\" stroke-width=\"1.6\" stroke-linejoin=\"round\" points=\"" +
                     line + "\"/>\n";
            line.clear();
            inLine = 0;
        };
        for (size_t i = 0; i < n; ++i) {
            if (!std::isfinite(series.y[i]) || !std::isfinite(p.x[i])) {
                closeLine();
                continue;
            }
            const std::string px = Fixed(m.X(p.x[i])), py = Fixed(m.Y(series.y[i]));
            if (inLine > 0) line += ' ';
            line += px + "," + py;
            ++inLine;
            // A polyline of one point shows nothing, so a value between two gaps needs a circle
            // even in a long series. In 3, NaN, 5, 6 only the 3 is isolated.
            const bool isolated = (i == 0 || !std::isfinite(series.y[i - 1])) &&
                                  (i + 1 >= n || !std::isfinite(series.y[i + 1]));
            if (dots || isolated)
                circles += "<circle cx=\"" + px + "\" cy=\"" + py + "\" r=\"" +
                           (series.pointsOnly ? "3.5" : "2") + "\" stroke=\"none\"/>\n";
        }
        // The last run has no gap after it to close it. The circles follow so that they lie on top
        // of the lines.
        closeLine();
        s += circles + "</g>\n";
    }

    // Legend on the title line, right-aligned entries laid out from the right.
    struct Entry {
        std::string label, colour;
        bool dashed;
    };
    std::vector<Entry> entries;
    for (const Series& series : p.series) entries.push_back({series.label, series.colour, false});
    if (!p.marks.empty() && !p.markLabel.empty()) entries.push_back({p.markLabel, p.markColour, true});
    // x moves leftwards from the plot's right edge, and the entries are visited in reverse so that
    // they read in series order from left to right. A five-character label takes 33 units: its
    // text starts at 831, its sample line spans 807 to 827, and the next label ends at 789.
    double x = m.right;
    std::string legend;
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        // About 6.6 units per character of 12-unit sans-serif.
        const double textWidth = 6.6 * static_cast<double>(it->label.size());
        x -= textWidth;
        legend +=
            "<text x=\"" + Fixed(x) + "\" y=\"18\" fill=\"#333333\">" + EscapeXml(it->label) + "</text>\n";
        legend += "<line x1=\"" + Fixed(x - 24) + "\" y1=\"14\" x2=\"" + Fixed(x - 4) +
                  "\" y2=\"14\" stroke=\"" + EscapeXml(it->colour) + "\" stroke-width=\"2.5\"" +
                  (it->dashed ? " stroke-dasharray=\"4 3\"" : "") + "/>\n";
        x -= 24 + 18;
    }
    s += "<g data-legend=\"1\">\n" + legend + "</g>\n";
    s += "</svg>\n";
    return s;
}

}  // namespace report
