/*
 * Holds a single plane of 8-bit samples with a black and a white level, on top of the component
 * pointers and sizes of BaseImage. Each constructor goes through Initialize, which takes the
 * geometry from the base, sizes planeY and points comY into it, so samples can be filled in only
 * afterwards. Bad arguments print a message and return 0 or null, short memory throws, and a plane
 * beyond the int range ends the process. Pixel writes through SetPixel respect the two levels,
 * while raw copies and pointers bypass them.
 */
#include "BinImage.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <new>

using lumen::CompType;

namespace {

// Sizes `plane` to n zero samples; false when memory is short.
bool Allocate(std::vector<unsigned char>* plane, std::size_t n) {
    try {
        // assign overwrites reused storage as well, so no old samples survive.
        plane->assign(n, 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// A plane beyond the int size ends the process, as it always did; memory
// that is short is an exception the caller can roll back from.
[[noreturn]] void OutOfMemory(const char* where) {
    std::cout << "\nError BinImage " << where << ", failed to allocate memory for comyY array data!\n"
              << std::endl;
    // std::exit does not unwind the stack, so no caller can catch this.
    std::exit(1);
}

void InvalidCoordinates(const char* tail) {
    std::cout << "\nInvalid image co-ordinates!!\n" << tail << std::endl;
}

}  // namespace

BinImage::BinImage(unsigned int w, unsigned int h, unsigned int black, unsigned int white, lumen::Verbose v)
    : BaseImage(),
      blackLevel(black),
      whiteLevel(white),
      verbose(v),
      width(static_cast<int>(w)),
      height(static_cast<int>(h)),
      size(0),
      isDifferenced(false),
      isBinarized(false) {
    // The base geometry must be set before Initialize, which reads it back through Width(c) and
    // Height(c).
    cWidth[lumen::COMP_Y] = width;
    cHeight[lumen::COMP_Y] = height;
    cFormat = lumen::YUV400;
    Initialize();
}

BinImage::BinImage(lumen::BaseVFile& file, int frame, unsigned int black, unsigned int white,
                   lumen::Verbose v)
    : BaseImage(file),
      blackLevel(black),
      whiteLevel(white),
      verbose(v),
      width(0),
      height(0),
      size(0),
      isDifferenced(false),
      isBinarized(false) {
    // Read needs the plane in place, so Initialize comes first.
    Initialize();
    file.Read(*this, frame);
}

BinImage::BinImage(const BinImage& src)
    : BaseImage(src),
      blackLevel(src.blackLevel),
      whiteLevel(src.whiteLevel),
      verbose(src.verbose),
      width(0),
      height(0),
      size(0),
      isDifferenced(src.isDifferenced),
      isBinarized(src.isBinarized) {
    // Gives the copy its own plane, replacing whatever pointers the base copy left, before samples
    // are copied.
    Initialize();
    const int n = size < src.size ? size : src.size;
    if (n > 0) std::memcpy(comY, src.comY, static_cast<std::size_t>(n));
}

BinImage::~BinImage() {
    // Clears the pointers before the base destructor runs, so that it finds null and not addresses
    // inside the vectors.
    Release();
}

BinImage& BinImage::operator=(const BinImage& src) {
    // Without this test the swap below would put a zeroed plane in place of the one still to be
    // copied from.
    if (&src == this) return *this;
    BaseImage::operator=(src);
    blackLevel = src.blackLevel;
    whiteLevel = src.whiteLevel;
    verbose = src.verbose;
    isDifferenced = src.isDifferenced;
    isBinarized = src.isBinarized;
    width = src.width;
    height = src.height;
    size = src.size;
    // The base keeps the geometry of an image that holds planes; follow the
    // source here so that Width(c)/Height(c) agree with the new plane.
    cWidth[lumen::COMP_Y] = width;
    cHeight[lumen::COMP_Y] = height;
    std::vector<unsigned char> plane;
    if (!Allocate(&plane, size > 0 ? static_cast<std::size_t>(size) : 1)) throw std::bad_alloc();
    // The old samples leave with the local vector. comY must be set again because the data now
    // lives elsewhere.
    planeY.swap(plane);
    comY = planeY.data();
    planeBytes[lumen::COMP_Y] = size;
    placeholderU.clear();
    placeholderV.clear();
    // After an assignment the chroma pointers are null, whereas Initialize gives them one-byte
    // placeholders.
    comU = nullptr;
    comV = nullptr;
    planeBytes[lumen::COMP_U] = -1;
    planeBytes[lumen::COMP_V] = -1;
    if (size > 0) std::memcpy(comY, src.comY, static_cast<std::size_t>(size));
    return *this;
}

void BinImage::Release() {
    // Assigning an empty vector gives the storage back, which clear() would not. The sizes in
    // width, height and size stay as they were.
    planeY = std::vector<unsigned char>();
    placeholderU.clear();
    placeholderV.clear();
    comY = comU = comV = nullptr;
    planeBytes[0] = planeBytes[1] = planeBytes[2] = -1;
}

int BinImage::Initialize() {
    // A second call must not leak the arrays of the first.
    Release();
    // A negative side becomes 0, and the result is written back so that both pairs of size getters
    // agree.
    width = Width(lumen::COMP_Y) >= 1 ? Width(lumen::COMP_Y) : 0;
    height = Height(lumen::COMP_Y) >= 1 ? Height(lumen::COMP_Y) : 0;
    cWidth[lumen::COMP_Y] = width;
    cHeight[lumen::COMP_Y] = height;
    // The product is taken in 64 bits: 50000 x 50000 is 2500000000, which an int cannot hold.
    const long long bytes = static_cast<long long>(width) * height;
    // A plane whose byte count does not fit the int size cannot be held.
    if (bytes <= INT_MAX) {
        size = static_cast<int>(bytes);
        // A zero-sized vector has no data: the plane keeps one sample.
        if (!Allocate(&planeY, size > 0 ? static_cast<std::size_t>(size) : 1)) {
            size = 0;
            throw std::bad_alloc();
        }
    }
    if (bytes > INT_MAX) {
        size = 0;
        OutOfMemory("Initialization");
    }
    // comY points into planeY, so any later resize of the vector must refresh it.
    comY = planeY.data();
    planeBytes[lumen::COMP_Y] = size;
    // Failure here is tolerated: both chroma pointers become null with size 0, even if only one
    // allocation failed.
    const bool placeholders = Allocate(&placeholderU, 1) && Allocate(&placeholderV, 1);
    comU = placeholders ? placeholderU.data() : nullptr;
    comV = placeholders ? placeholderV.data() : nullptr;
    planeBytes[lumen::COMP_U] = comU != nullptr ? 1 : 0;
    planeBytes[lumen::COMP_V] = comV != nullptr ? 1 : 0;
    return 0;
}

int BinImage::GetPixel(CompType, int x, int y) const {
    // The component is ignored, so a chroma request also reads luma.
    return GetPixel(x, y);
}

unsigned char* BinImage::GetPixelAddr(CompType, int x, int y) {
    return GetPixelAddr(x, y);
}

int BinImage::Width(CompType) const {
    return cWidth[lumen::COMP_Y];
}

int BinImage::Height(CompType) const {
    return cHeight[lumen::COMP_Y];
}

lumen::ChromaFormat BinImage::CFormat() const {
    return lumen::YUV400;
}

unsigned char* BinImage::GetArray(CompType) {
    // Chroma requests get the luma plane too, not the placeholders.
    return comY;
}

unsigned char BinImage::GetPixel(int x, int y) const {
    if (!Valid(x, y)) {
        InvalidCoordinates("Default value of NULL is returned!!\n");
        // The 0 returned here looks the same as a stored 0, so only the message tells them apart.
        return 0;
    }
    // Rows are packed without padding: with width 10, pixel (3, 2) is at 23.
    return comY[static_cast<long>(width) * y + x];
}

unsigned char* BinImage::GetPixelAddr(int x, int y) {
    if (!Valid(x, y)) {
        InvalidCoordinates("Default value of NULL is returned!!\n");
        return nullptr;
    }
    return comY + (static_cast<long>(width) * y + x);
}

int BinImage::SetPixel(int x, int y, unsigned char value) {
    if (!Valid(x, y)) {
        InvalidCoordinates("Nothing is changed!!\n");
        return 0;
    }
    // Both levels are allowed values: with 16 and 235, 235 is stored and 240 is refused.
    if (value < blackLevel || value > whiteLevel) {
        std::cout << "\nInvalid pixel value!!\nNothing is changed!!\n" << std::endl;
        return 0;
    }
    comY[static_cast<long>(width) * y + x] = value;
    return 1;
}

int BinImage::GetSize() const {
    return size;
}

int BinImage::Width() const {
    return width;
}

int BinImage::Height() const {
    return height;
}

unsigned int BinImage::GetBlackLevel() const {
    return blackLevel;
}

int BinImage::SetBlackLevel(unsigned int value) {
    // Equal levels are accepted. Samples already stored are not checked against the new level.
    if (value > whiteLevel) {
        std::cout << "\nInvalid new black level!\nNothing To do!\n" << std::endl;
        return 0;
    }
    blackLevel = value;
    return 1;
}

unsigned int BinImage::GetWhiteLevel() const {
    return whiteLevel;
}

int BinImage::SetWhiteLevel(unsigned int value) {
    // Samples are bytes, hence the cap of 255.
    if (value > 255 || value < blackLevel) {
        std::cout << "\nInvalid new white level!\nNothing To do!\n" << std::endl;
        return 0;
    }
    whiteLevel = value;
    return 1;
}

lumen::Verbose BinImage::GetVerbose() const {
    return verbose;
}

int BinImage::SetVerbose(lumen::Verbose v) {
    verbose = v;
    return 1;
}

bool BinImage::GetisDifferenced() const {
    return isDifferenced;
}

void BinImage::SetisDifferenced(bool flag) {
    isDifferenced = flag;
}

bool BinImage::GetisBinarized() const {
    return isBinarized;
}

void BinImage::SetisBinarized(bool flag) {
    isBinarized = flag;
}

int BinImage::ClearRawData(unsigned int value) {
    // A value outside the levels is replaced by black, not refused, and the call still returns 1.
    const unsigned int fill = (value >= blackLevel && value <= whiteLevel) ? value : blackLevel;
    if (size > 0) std::memset(comY, static_cast<unsigned char>(fill), static_cast<std::size_t>(size));
    return 1;
}

int BinImage::CopyRawDataFrom(unsigned char* src, int count) {
    if (src == nullptr) {
        std::cout << "\nInvalid pointer!\nNothing Copied in!\n" << std::endl;
        return 0;
    }
    // A count below size is fine and replaces just the leading samples; on an empty image every
    // count is refused.
    if (count <= 0 || count > size) {
        std::cout << "\nInvalid size!\nNothing Copied in!\n" << std::endl;
        return 0;
    }
    // memmove allows src to overlap the plane. The samples are not compared with the levels.
    std::memmove(comY, src, static_cast<std::size_t>(count));
    return 1;
}

int BinImage::CopyRawDataTo(unsigned char* dst, int count) {
    if (dst == nullptr) {
        std::cout << "\nInvalid pointer!\nNothing Copied To!\n" << std::endl;
        return 0;
    }
    if (count <= 0 || count > size) {
        std::cout << "\nInvalid size!\nNothing Copied To!\n" << std::endl;
        return 0;
    }
    // dst must have room for count bytes, which cannot be checked here.
    std::memmove(dst, comY, static_cast<std::size_t>(count));
    return 1;
}
