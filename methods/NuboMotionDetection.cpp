/*
 * Runs window kernels over three owned planes of equal size: input, reference and output. An
 * operation loads luma into the planes it needs, lets Average or Maximum write the output plane,
 * and copies that to the caller's image. The reference is first loaded by the constructor and
 * replaced by the three-image averager, so the two-image averager compares with whichever was
 * loaded last. Output contents also persist between calls.
 */
#include "NuboMotionDetection.h"

#include <climits>
#include <cstring>
#include <new>

#include "PlaneKernels.h"
#include "Thresholds.h"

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
    // Allocation comes first: it sets size and creates the reference buffer that the next line
    // fills.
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
    // Of the three planes only the reference is carried over, because later calls may compare
    // against it; input is reloaded by each operation and output starts from BuffAlloc's fill.
    if (src.referenceBuffer != nullptr && size > 0)
        std::memcpy(referenceBuffer, src.referenceBuffer, static_cast<std::size_t>(size));
}

NuboMotionDetection& NuboMotionDetection::operator=(const NuboMotionDetection& src) {
    // Without this test, self-assignment would free the reference plane before it could be copied.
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
    // The kernels leave the border unwritten, so this fill decides what callers see there until
    // the buffers are next allocated.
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
    // This overwrites the stored reference, so a later two-image call compares with second and no
    // longer with the constructor's image.
    LumaToBuffer(second, referenceBuffer, size);
    Average();
    BufferToLuma(outputBuffer, size, out);
    return 1;
}

int NuboMotionDetection::MaxFilter(lumen::YUVImage& in, lumen::YUVImage& out) {
    if (!Ready()) return 0;
    // Filtering borrows the input and output planes but leaves the reference alone, so it can run
    // between two averager calls without changing what they compare against.
    LumaToBuffer(in, inputBuffer, size);
    Maximum();
    BufferToLuma(outputBuffer, size, out);
    return 1;
}

// Mean absolute difference over the window at every window centre; the
// border keeps what the output buffer held.
void NuboMotionDetection::Average() {
    // The window is held in 64 bits while the kernel takes an int, so the range is tested before
    // the cast. With a window of 0, say, neither kernel ever runs and the public operations return
    // 1 with a plane of black_level.
    if (window < 1 || window > INT_MAX) return;
    kernels::AbsDiffAverage(kernels::ConstPlane(inputBuffer, width, width, height),
                            kernels::ConstPlane(referenceBuffer, width, width, height),
                            kernels::Plane{outputBuffer, width, width, height}, static_cast<int>(window));
}

// Clipped and scaled window maximum at every window centre.
void NuboMotionDetection::Maximum() {
    if (window < 1 || window > INT_MAX) return;
    kernels::MaxFilter(kernels::ConstPlane(inputBuffer, width, width, height),
                       kernels::Plane{outputBuffer, width, width, height}, static_cast<int>(window),
                       clipLevel, gain);
}
