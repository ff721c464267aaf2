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
    if (!(v > static_cast<double>(INT_MIN) - 1.0 && v < static_cast<double>(INT_MAX) + 1.0)) return INT_MIN;
    return static_cast<int>(v);
}

int RegionOf(int x, int y, int r1, int r2, int c1, int c2) {
    const bool top = y < r1;
    const bool middle = r1 <= y && y < r2;
    const bool bottom = y >= r2;
    if (top && x < c1) return 0;
    if (middle && x <= c1) return 1;
    if (bottom && x < c1) return 2;
    if (top && c1 <= x && x <= c2) return 3;
    if (middle && c1 < x && x <= c2) return 4;
    if (bottom && c1 <= x && x <= c2) return 5;
    if (top && x >= c2) return 6;
    if (middle && x > c2) return 7;
    return 8;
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

int NuboThrshold::Region(int x, int y, int w, int h) {
    return RegionOf(x, y, h / 3, 2 * (h / 3), w / 3, 2 * (w / 3));
}

unsigned char NuboThrshold::NuboThresholder(lumen::YUVImage& image) {
    // Without a buffer covering the plane there is nothing to analyse.
    if (inputBuffer == nullptr || !BufferCovers(width, height, size)) return Ts;
    LumaToBuffer(image, inputBuffer, size);
    Ts = 0;
    const int r1 = height / 3, r2 = 2 * (height / 3);
    const int c1 = width / 3, c2 = 2 * (width / 3);
    int histogram[9][256] = {};
    long long sum[9] = {};  // wide enough for any int-sized plane
    int count[9] = {};
    for (int x = 0; x < width; ++x) {
        for (int y = 0; y < height; ++y) {
            const unsigned char p = inputBuffer[static_cast<long>(width) * y + x];
            const int k = RegionOf(x, y, r1, r2, c1, c2);
            ++histogram[k][p];
            sum[k] += p;
            ++count[k];
        }
    }
    int total = 0;
    for (int k = 0; k < 9; ++k) {
        const int mean = count[k] > 0 ? static_cast<int>(sum[k] / count[k]) : 0;
        int modeSum = 0;
        int best = 0, bin = 0;
        for (int b = 0; b <= 255; ++b) {
            if (histogram[k][b] > best) {
                best = histogram[k][b];
                bin = b;
            }
            if (b == 51 || b == 102 || b == 153 || b == 204 || b == 255) {
                modeSum += bin;
                best = 0;
                bin = 0;
            }
        }
        total += mean + modeSum;
    }
    Ts = static_cast<unsigned char>(total / 54);
    if (verbose == lumen::VERBOSE_ON) std::cout << "Ts: " << Ts << std::endl;
    return Ts;
}

unsigned char NuboThrshold::NuboAdaptiveThresholder(float weight, unsigned int lowLimit,
                                                    unsigned int midLimit, unsigned int highBase) {
    if (Ts < lowLimit)
        baseThreshold = static_cast<unsigned char>(lowLimit + 20);
    else if (Ts < midLimit)
        baseThreshold = static_cast<unsigned char>(midLimit + 10);
    else
        baseThreshold = static_cast<unsigned char>(highBase);
    const float product = LW_weight * weight;
    const int offset = TruncateToInt(static_cast<double>(product) + 0.5);
    // Byte arithmetic: the sum wraps like the stored byte would.
    candidateThreshold = static_cast<unsigned char>(baseThreshold + static_cast<unsigned int>(offset));
    threshold = candidateThreshold < previousThreshold ? previousThreshold : candidateThreshold;
    previousThreshold = threshold;
    return threshold;
}
