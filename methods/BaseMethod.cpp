/*
 * Keeps three descriptive fields behind plain accessors and supplies static helpers for working on
 * byte buffers. The intended path is to count the pixels, allocate a zeroed buffer, check that it
 * covers the loops, then copy luma in and out. Non-positive sides count as an empty plane, while a
 * failed allocation ends the process, so callers get no error code to test.
 */
#include "BaseMethod.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <new>
#include <utility>

#include "BaseImage.h"

BaseMethod::BaseMethod(unsigned int n, std::string name, lumen::Verbose v)
    : methodName(std::move(name)), numVariables(n), verbose(v) {}

BaseMethod::BaseMethod(const BaseMethod& src)
    : methodName(src.methodName), numVariables(src.numVariables), verbose(src.verbose) {}

BaseMethod& BaseMethod::operator=(const BaseMethod& src) {
    if (&src == this) return *this;
    methodName = src.methodName;
    numVariables = src.numVariables;
    verbose = src.verbose;
    return *this;
}

BaseMethod::~BaseMethod() = default;

lumen::Verbose BaseMethod::GetVerbose() const {
    return verbose;
}

int BaseMethod::SetVerbose(lumen::Verbose v) {
    verbose = v;
    return 1;
}

unsigned int BaseMethod::GetNumVariables() const {
    return numVariables;
}

int BaseMethod::SetNumVariables(unsigned int n) {
    numVariables = n;
    return 1;
}

std::string BaseMethod::GetMethodName() const {
    return methodName;
}

int BaseMethod::SetMethodName(std::string name) {
    methodName = std::move(name);
    return 1;
}

int BaseMethod::PixelCount(int width, int height) {
    if (width <= 0 || height <= 0) return 0;
    const long long n = static_cast<long long>(width) * height;
    // The product is formed in long long so that this test sees its true value: 65536 x 32768
    // gives 2^31, one more than INT_MAX.
    if (n > INT_MAX) AllocationFailed();
    return static_cast<int>(n);
}

unsigned char* BaseMethod::NewBuffer(int size) {
    if (size < 0) AllocationFailed();
    // The nothrow form turns failure into a null that the next line can test, and the trailing ()
    // zeroes the bytes. Size 0 still yields a non-null pointer.
    unsigned char* p = new (std::nothrow) unsigned char[static_cast<std::size_t>(size)]();
    if (p == nullptr) AllocationFailed();
    return p;
}

bool BaseMethod::BufferCovers(int width, int height, int size) {
    if (width <= 0 || height <= 0) return true;
    return static_cast<long long>(width) * height <= size;
}

void BaseMethod::AllocationFailed() {
    std::cout << "\nFailed to allocate memory for one or more buffers!\n" << std::endl;
    std::exit(1);
}

void BaseMethod::NothingToFree() {
    std::cout << "\nNothing to free!\n" << std::endl;
}

namespace {

// Returns the smaller of the buffer size and the luma plane, or 0 when either is empty. A 176 x
// 144 plane (25344 bytes) with a 20000-byte buffer gives 20000.
std::size_t LumaBytes(lumen::BaseImage& image, int size) {
    if (size <= 0 || image.GetArray(lumen::COMP_Y) == nullptr) return 0;
    const int w = image.Width(lumen::COMP_Y);
    const int h = image.Height(lumen::COMP_Y);
    if (w <= 0 || h <= 0) return 0;
    const long long n = static_cast<long long>(w) * h;
    return static_cast<std::size_t>(n < size ? n : size);
}

}  // namespace

void BaseMethod::LumaToBuffer(lumen::BaseImage& image, unsigned char* buffer, int size) {
    // The copy is linear, so rows line up only if the image has the width the buffer was laid out
    // for.
    const std::size_t n = buffer == nullptr ? 0 : LumaBytes(image, size);
    if (n > 0) std::memmove(buffer, image.GetArray(lumen::COMP_Y), n);
}

void BaseMethod::BufferToLuma(const unsigned char* buffer, int size, lumen::BaseImage& image) {
    const std::size_t n = buffer == nullptr ? 0 : LumaBytes(image, size);
    if (n > 0) std::memmove(image.GetArray(lumen::COMP_Y), buffer, n);
}
