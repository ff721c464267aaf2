/*
 * Derives a byte threshold in two calls that must run in order: NuboThresholder reduces a plane to
 * the level Ts, then NuboAdaptiveThresholder picks a base from Ts, adds a weighted offset and
 * applies a floor. Ts and previousThreshold persist between calls, so successive thresholds of one
 * object hold or rise until an assignment replaces its state. The buffer is mere working space for
 * the first call.
 */
#include "NuboThreshold.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <iostream>

#include "Thresholds.h"

namespace {

// Truncation toward zero; a value that is not a number or outside the int
// range gives INT_MIN instead of undefined behaviour.
int TruncateToInt(double v) {
    // The open bounds lie one beyond the int range because truncation pulls fractions back in:
    // 2147483647.5 still gives INT_MAX. Comparisons with NaN are false, so the negated test
    // catches it too.
    if (!(v > static_cast<double>(INT_MIN) - 1.0 && v < static_cast<double>(INT_MAX) + 1.0)) return INT_MIN;
    return static_cast<int>(v);
}

}  // namespace

NuboThrshold::NuboThrshold(lumen::YUVImage& image, lumen::Verbose v)
    : BaseMethod(8, "NuboThrshold", v),
      width(image.Width(lumen::COMP_Y)),
      height(image.Height(lumen::COMP_Y)),
      size(0),
      inputBuffer(nullptr),
      Ts(0),
      previousThreshold(0),
      candidateThreshold(0),
      baseThreshold(0),
      threshold(0) {
    BuffAlloc(PixelCount(width, height));
}

NuboThrshold::NuboThrshold(const NuboThrshold& src)
    : BaseMethod(src),
      width(src.width),
      height(src.height),
      size(0),
      inputBuffer(nullptr),
      Ts(0),
      previousThreshold(0),
      candidateThreshold(0),
      baseThreshold(0),
      threshold(0) {
    BuffAlloc(src.size);
    CopyState(src);
}

NuboThrshold& NuboThrshold::operator=(const NuboThrshold& src) {
    if (&src == this) return *this;
    BaseMethod::operator=(src);
    width = src.width;
    height = src.height;
    BuffFree();
    BuffAlloc(src.size);
    CopyState(src);
    return *this;
}

NuboThrshold::~NuboThrshold() {
    delete[] inputBuffer;
}

// The level and the thresholds travel with a copy, so that it answers
// NuboAdaptiveThresholder exactly as its source would.
void NuboThrshold::CopyState(const NuboThrshold& src) {
    Ts = src.Ts;
    previousThreshold = src.previousThreshold;
    candidateThreshold = src.candidateThreshold;
    baseThreshold = src.baseThreshold;
    threshold = src.threshold;
}

int NuboThrshold::BuffAlloc(int n) {
    if (inputBuffer != nullptr) BuffFree();
    size = n;
    inputBuffer = NewBuffer(n);
    return 1;
}

int NuboThrshold::BuffFree() {
    if (inputBuffer == nullptr) {
        NothingToFree();
        return 0;
    }
    delete[] inputBuffer;
    inputBuffer = nullptr;
    return 1;
}

// The cuts are multiples of the whole third, with the remainder left beyond the second cut: a
// width of 8 is cut at 2 and 4, where 2 * w / 3 would give 5.
int NuboThrshold::Region(int x, int y, int w, int h) {
    return kernels::ThresholdRegion(x, y, h / 3, 2 * (h / 3), w / 3, 2 * (w / 3));
}

unsigned char NuboThrshold::NuboThresholder(lumen::YUVImage& image) {
    // Without a buffer covering the plane there is nothing to analyse.
    if (inputBuffer == nullptr || !BufferCovers(width, height, size)) return Ts;
    LumaToBuffer(image, inputBuffer, size);
    kernels::RegionStats stats;
    kernels::RegionHistograms(kernels::ConstPlane(inputBuffer, width, width, height), &stats);
    Ts = LevelOf(stats);
    if (verbose == lumen::VERBOSE_ON) std::cout << "Ts: " << Ts << std::endl;
    return Ts;
}

// Averages 54 values: for nine regions, the mean plus the modes of five brightness bands. If all
// samples are 100, a region gives mean 100, mode 100 in its second band and 0 in the four empty
// bands, so the level is 9 * 200 / 54 = 33.
unsigned char NuboThrshold::LevelOf(const kernels::RegionStats& s) {
    int total = 0;
    for (int k = 0; k < 9; ++k) {
        const int mean = s.count[k] > 0 ? static_cast<int>(s.sum[k] / s.count[k]) : 0;
        int modeSum = 0;
        int best = 0, bin = 0;
        for (int b = 0; b <= 255; ++b) {
            // The strict comparison keeps the darkest bin on a tie and leaves bin at 0 for an
            // empty band.
            if (s.histogram[k][b] > best) {
                best = s.histogram[k][b];
                bin = b;
            }
            // These are the last bins of the bands; the mode search restarts after each.
            if (b == 51 || b == 102 || b == 153 || b == 204 || b == 255) {
                modeSum += bin;
                best = 0;
                bin = 0;
            }
        }
        total += mean + modeSum;
    }
    return static_cast<unsigned char>(total / 54);
}

// With level 30, lowLimit 50 and weight 2, the base is 70 and the offset 3.4 * 2 + 0.5 truncated
// to 7, so the candidate is 77; a previous threshold of 80 would win over it.
unsigned char NuboThrshold::AdaptiveThreshold(unsigned char level, unsigned char previous, float weight,
                                              unsigned int lowLimit, unsigned int midLimit,
                                              unsigned int highBase) {
    unsigned char base;
    if (level < lowLimit)
        base = static_cast<unsigned char>(lowLimit + 20);
    else if (level < midLimit)
        base = static_cast<unsigned char>(midLimit + 10);
    else
        base = static_cast<unsigned char>(highBase);
    const float product = LW_weight * weight;
    // If the product is out of range the offset is INT_MIN, whose low byte is zero, so the
    // candidate equals the base.
    const int offset = TruncateToInt(static_cast<double>(product) + 0.5);
    // Byte arithmetic: the sum wraps like the stored byte would.
    const unsigned char candidate = static_cast<unsigned char>(base + static_cast<unsigned int>(offset));
    return candidate < previous ? previous : candidate;
}

unsigned char NuboThrshold::NuboAdaptiveThresholder(float weight, unsigned int lowLimit,
                                                    unsigned int midLimit, unsigned int highBase) {
    // Base and candidate are worked out here just to record them in the members; AdaptiveThreshold
    // computes its own from the same arguments, so a change to either formula belongs in both
    // places.
    if (Ts < lowLimit)
        baseThreshold = static_cast<unsigned char>(lowLimit + 20);
    else if (Ts < midLimit)
        baseThreshold = static_cast<unsigned char>(midLimit + 10);
    else
        baseThreshold = static_cast<unsigned char>(highBase);
    const float product = LW_weight * weight;
    const int offset = TruncateToInt(static_cast<double>(product) + 0.5);
    candidateThreshold = static_cast<unsigned char>(baseThreshold + static_cast<unsigned int>(offset));
    threshold = AdaptiveThreshold(Ts, previousThreshold, weight, lowLimit, midLimit, highBase);
    // Stored after use, so that this result becomes the floor of the next call.
    previousThreshold = threshold;
    return threshold;
}
