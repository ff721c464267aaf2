/*
 * Turns luma into a two-level picture by way of two owned buffers of size bytes: Binarizer fills
 * the input buffer from the source, lets the kernel write black or white into the output buffer,
 * then hands that buffer to the target. BuffAlloc and BuffFree treat the two buffers as a pair. A
 * copied object takes over geometry and levels but gets new buffers, since their contents are
 * rewritten by the next run.
 */
#include "Binarization.h"

#include "PlaneKernels.h"

Binarization::Binarization(BinImage& image, lumen::Verbose v)
    : BaseMethod(2, "Binarization", v),
      width(image.Width()),
      height(image.Height()),
      size(image.GetSize()),
      blackValue(static_cast<unsigned char>(image.GetBlackLevel())),
      whiteValue(static_cast<unsigned char>(image.GetWhiteLevel())),
      inputBuffer(nullptr),
      outputBuffer(nullptr) {
    // Both pointers must already be null here, because BuffAlloc tests them to decide whether to
    // free first.
    BuffAlloc(size);
}

Binarization::Binarization(const Binarization& src)
    : BaseMethod(src),
      width(src.width),
      height(src.height),
      size(0),
      blackValue(src.blackValue),
      whiteValue(src.whiteValue),
      inputBuffer(nullptr),
      outputBuffer(nullptr) {
    BuffAlloc(src.size);
}

Binarization& Binarization::operator=(const Binarization& src) {
    if (&src == this) return *this;
    BaseMethod::operator=(src);
    width = src.width;
    height = src.height;
    blackValue = src.blackValue;
    whiteValue = src.whiteValue;
    BuffFree();
    BuffAlloc(src.size);
    return *this;
}

Binarization::~Binarization() {
    delete[] inputBuffer;
    delete[] outputBuffer;
}

int Binarization::BuffAlloc(int n) {
    if (BuffersPresent()) BuffFree();
    size = n;
    inputBuffer = NewBuffer(n);
    outputBuffer = NewBuffer(n);
    return 1;
}

int Binarization::BuffFree() {
    if (!BuffersPresent()) {
        NothingToFree();
        return 0;
    }
    delete[] inputBuffer;
    delete[] outputBuffer;
    inputBuffer = outputBuffer = nullptr;
    return 1;
}

int Binarization::Binarizer(lumen::YUVImage& source, BinImage& target, unsigned char threshold) {
    // The loops index width x height bytes of both buffers.
    if (!BuffersPresent() || !BufferCovers(width, height, size)) return 0;
    LumaToBuffer(source, inputBuffer, size);
    // An empty plane skips the kernel, yet the target is still loaded and flagged as binarized
    // below.
    if (width > 0 && height > 0)
        kernels::Binarise(kernels::ConstPlane(inputBuffer, width, width, height),
                          kernels::Plane{outputBuffer, width, width, height}, threshold, blackValue,
                          whiteValue);
    target.CopyRawDataFrom(outputBuffer, size);
    target.SetisBinarized(true);
    return 0;
}
