#include "NuboMotionDetection.h"

#include <cstring>
#include <new>

#include "Thresholds.h"

namespace {

long long* NewSums(long long n) {
    long long* p = new (std::nothrow) long long[static_cast<std::size_t>(n)];
    return p;
}

}  // namespace

NuboMotionDetection::NuboMotionDetection(lumen::YUVImage& image, long win, unsigned int clip, unsigned int g,
                                         lumen::Verbose v)
    : BaseMethod(3, "NuboMotionDetection", v),
      width(image.Width(lumen::COMP_Y)),
      height(image.Height(lumen::COMP_Y)),
      size(0),
      halfLow(win / 2),
      halfHigh(win - win / 2),
      window(win),
      clipLevel(clip),
      gain(g),
      inputBuffer(nullptr),
      referenceBuffer(nullptr),
      outputBuffer(nullptr) {
    BuffAlloc(PixelCount(width, height));
    LumaToBuffer(image, referenceBuffer, size);
}

NuboMotionDetection::NuboMotionDetection(const NuboMotionDetection& src)
    : BaseMethod(src),
      width(src.width),
      height(src.height),
      size(0),
      halfLow(src.halfLow),
      halfHigh(src.halfHigh),
      window(src.window),
      clipLevel(src.clipLevel),
      gain(src.gain),
      inputBuffer(nullptr),
      referenceBuffer(nullptr),
      outputBuffer(nullptr) {
    BuffAlloc(src.size);
    if (src.referenceBuffer != nullptr && size > 0)
        std::memcpy(referenceBuffer, src.referenceBuffer, static_cast<std::size_t>(size));
}

NuboMotionDetection& NuboMotionDetection::operator=(const NuboMotionDetection& src) {
    if (&src == this) return *this;
    BaseMethod::operator=(src);
    CopyScalars(src);
    BuffFree();
    BuffAlloc(src.size);
    if (src.referenceBuffer != nullptr && size > 0)
        std::memcpy(referenceBuffer, src.referenceBuffer, static_cast<std::size_t>(size));
    return *this;
}

NuboMotionDetection::~NuboMotionDetection() {
    delete[] inputBuffer;
    delete[] referenceBuffer;
    delete[] outputBuffer;
}

void NuboMotionDetection::CopyScalars(const NuboMotionDetection& src) {
    width = src.width;
    height = src.height;
    window = src.window;
    clipLevel = src.clipLevel;
    gain = src.gain;
    halfLow = src.halfLow;
    halfHigh = src.halfHigh;
}

bool NuboMotionDetection::BuffersPresent() const {
    return inputBuffer != nullptr && referenceBuffer != nullptr && outputBuffer != nullptr;
}

// The operations index width x height bytes of every buffer.
bool NuboMotionDetection::Ready() const {
    return BuffersPresent() && BufferCovers(width, height, size);
}

int NuboMotionDetection::BuffAlloc(int n) {
    if (BuffersPresent()) BuffFree();
    size = n;
    inputBuffer = NewBuffer(n);
    referenceBuffer = NewBuffer(n);
    outputBuffer = NewBuffer(n);
    if (n > 0)
        std::memset(outputBuffer, static_cast<unsigned char>(black_level), static_cast<std::size_t>(n));
    return 1;
}

int NuboMotionDetection::BuffFree() {
    if (!BuffersPresent()) {
        NothingToFree();
        return 0;
    }
    delete[] inputBuffer;
    delete[] referenceBuffer;
    delete[] outputBuffer;
    inputBuffer = referenceBuffer = outputBuffer = nullptr;
    return 1;
}

int NuboMotionDetection::AbsoluteDifferenceAverager(lumen::YUVImage& first, lumen::YUVImage& out) {
    if (!Ready()) return 0;
    LumaToBuffer(first, inputBuffer, size);
    Average();
    BufferToLuma(outputBuffer, size, out);
    return 1;
}

int NuboMotionDetection::AbsoluteDifferenceAverager(lumen::YUVImage& first, lumen::YUVImage& second,
                                                    lumen::YUVImage& out) {
    if (!Ready()) return 0;
    LumaToBuffer(first, inputBuffer, size);
    LumaToBuffer(second, referenceBuffer, size);
    Average();
    BufferToLuma(outputBuffer, size, out);
    return 1;
}

int NuboMotionDetection::MaxFilter(lumen::YUVImage& in, lumen::YUVImage& out) {
    if (!Ready()) return 0;
    LumaToBuffer(in, inputBuffer, size);
    Maximum();
    BufferToLuma(outputBuffer, size, out);
    return 1;
}

// Mean absolute difference over the window at every window centre, by
// running column sums. The sums are exact integers, so dividing them in
// double gives the same bytes as adding the window's differences in double
// one by one.
void NuboMotionDetection::Average() {
    if (window < 1) return;
    const long long w = width;
    const long long x0 = halfLow, x1 = width - halfLow;   // centre columns [x0, x1)
    const long long y0 = halfLow, y1 = height - halfLow;  // centre rows [y0, y1)
    if (x0 >= x1 || y0 >= y1) return;
    const double area = static_cast<double>(window * window);
    const long long lastColumn = x1 - 1 + halfHigh - 1;  // rightmost column any window reaches
    long long* column = NewSums(lastColumn + 1);
    if (column == nullptr) AllocationFailed();
    const unsigned char* a = inputBuffer;
    const unsigned char* b = referenceBuffer;
    auto diff = [a, b](long long k) { return a[k] > b[k] ? a[k] - b[k] : b[k] - a[k]; };

    for (long long c = 0; c <= lastColumn; ++c) {
        long long s = 0;
        for (long long r = y0 - halfLow; r <= y0 + halfHigh - 1; ++r) s += diff(w * r + c);
        column[c] = s;
    }
    for (long long y = y0; y < y1; ++y) {
        if (y > y0) {
            const long long leave = w * (y - 1 - halfLow), enter = w * (y + halfHigh - 1);
            for (long long c = 0; c <= lastColumn; ++c) column[c] += diff(enter + c) - diff(leave + c);
        }
        long long s = 0;
        for (long long c = x0 - halfLow; c <= x0 + halfHigh - 1; ++c) s += column[c];
        unsigned char* row = outputBuffer + w * y;
        for (long long x = x0; x < x1; ++x) {
            if (x > x0) s += column[x + halfHigh - 1] - column[x - 1 - halfLow];
            row[x] = static_cast<unsigned char>(static_cast<int>(static_cast<double>(s) / area));
        }
    }
    delete[] column;
}

// Window maximum at every window centre, columns first, then rows; the
// maximum of a rectangle does not depend on the order of its parts. The
// clip and gain step is a table of the 256 possible maxima.
void NuboMotionDetection::Maximum() {
    if (window < 1) return;
    const long long w = width;
    const long long x0 = halfLow, x1 = width - halfLow;
    const long long y0 = halfLow, y1 = height - halfLow;
    if (x0 >= x1 || y0 >= y1) return;
    const long long lastColumn = x1 - 1 + halfHigh - 1;
    const long long centres = x1 - x0;
    unsigned char* column = new (std::nothrow) unsigned char[static_cast<std::size_t>(lastColumn + 1)];
    unsigned char* peak = new (std::nothrow) unsigned char[static_cast<std::size_t>(centres)];
    if (column == nullptr || peak == nullptr) AllocationFailed();
    unsigned char level[256];
    for (std::uint32_t m = 0; m < 256; ++m)
        level[m] = static_cast<unsigned char>(m > clipLevel ? clipLevel * gain : m * gain);
    for (long long y = y0; y < y1; ++y) {
        const unsigned char* top = inputBuffer + w * (y - halfLow);
        std::memcpy(column, top, static_cast<std::size_t>(lastColumn + 1));
        for (long long v = 1; v < window; ++v) {
            const unsigned char* r = top + w * v;
            for (long long c = 0; c <= lastColumn; ++c) column[c] = column[c] < r[c] ? r[c] : column[c];
        }
        // peak[i] is the maximum of the window of centre x0 + i.
        std::memcpy(peak, column, static_cast<std::size_t>(centres));
        for (long long u = 1; u < window; ++u) {
            const unsigned char* p = column + u;
            for (long long i = 0; i < centres; ++i) peak[i] = peak[i] < p[i] ? p[i] : peak[i];
        }
        unsigned char* row = outputBuffer + w * y + x0;
        for (long long i = 0; i < centres; ++i) row[i] = level[peak[i]];
    }
    delete[] peak;
    delete[] column;
}
