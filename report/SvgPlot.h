// Line plots as inline SVG: series of numbers in, markup out. The one place
// where the report draws its charts; it knows nothing about motion.
//
// The markup is XML-clean (every element closed, only the five XML entities),
// so the page that embeds it parses as XHTML as well as HTML. Elements carry
// data-* attributes (data-series, data-mark, data-axis) that tests read.
#ifndef GMC_REPORT_SVGPLOT_H
#define GMC_REPORT_SVGPLOT_H

#include <string>
#include <vector>

namespace report {

struct Series {
    std::string label;        // legend text
    std::string colour;       // any SVG colour, e.g. "#1f77b4"
    std::vector<double> y;    // one value per entry of Plot::x; NaN or infinite values leave a gap
    bool pointsOnly = false;  // circles without a connecting line (sparse series)
};

struct Plot {
    std::string title;
    std::string xLabel;     // axis captions, unit included, e.g. "pair"
    std::string yLabel;     // e.g. "MAE (grey levels)"
    std::vector<double> x;  // shared abscissae of every series, ascending
    std::vector<Series> series;
    std::vector<double> marks;  // abscissae marked by a vertical line across the plot
    std::string markLabel;      // legend text of the marks (shown when there are marks)
    std::string markColour = "#d62728";
    bool includeZero = false;  // the value axis reaches down (or up) to 0
    int width = 880;           // SVG user units = CSS pixels
    int height = 230;
};

// Round tick positions covering [lo, hi]: steps of 1, 2 or 5 times a power of
// ten, at most about maxTicks of them, the first at or below lo and the last
// at or above hi. lo == hi widens the range around the value.
struct Ticks {
    double first = 0;
    double step = 1;
    int count = 0;
    double At(int i) const { return first + step * i; }
};
Ticks NiceTicks(double lo, double hi, int maxTicks);

// A tick value printed with as few decimals as the step needs ("0.25", "1e+06").
std::string TickLabel(double value, double step);

// The whole <svg> element.
std::string RenderSvg(const Plot& plot);

// Escapes &, <, >, " and ' for text and attribute values.
std::string EscapeXml(const std::string& text);

}  // namespace report

#endif
