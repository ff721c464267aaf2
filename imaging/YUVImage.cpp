/*
 * Holds a frame as three separately allocated byte planes, each stored row by row with its own
 * width as the stride. The constructors settle the format and sizes first, then derive the chroma
 * factors and allocate, because allocation reads those sizes. Checked sample access goes through
 * one lookup that hands positions outside a plane to a clamping routine. The planes' recorded byte
 * counts change together with their pointers, and both swapping and chroma painting consult them.
 */
#include "YUVImage.h"

#include <iostream>
#include <new>
#include <utility>

#include "BaseVFile.h"

namespace lumen {

namespace {

// Chroma subsampling factors per format; unknown values behave like YUV_UNKNOWN.
void FactorsOf(ChromaFormat f, int* h, int* v) {
    switch (f) {
        // Zero factors mark a format without chroma; the painting operator tests for them before
        // it divides.
        case YUV400:
            *h = 0, *v = 0;
            return;
        case YUV422:
            *h = 2, *v = 1;
            return;
        case YUV420:
            *h = 2, *v = 2;
            return;
        case YUV411:
            *h = 4, *v = 1;
            return;
        default:
            *h = 1, *v = 1;
            return;
    }
}

// Returns null instead of throwing when memory runs out; the bytes are left uninitialised.
unsigned char* NewPlane(long bytes) {
    unsigned char* p = new (std::nothrow) unsigned char[bytes];
    return p;
}

// One zeroed byte stands in for a plane without samples, so its pointer can still be dereferenced.
unsigned char* NewPlaceholder() {
    unsigned char* p = new (std::nothrow) unsigned char[1];
    if (p != nullptr) p[0] = 0;
    return p;
}

}  // namespace

YUVImage::YUVImage() : YUVImage(YUV420, 352, 288) {}

YUVImage::YUVImage(ChromaFormat f, int w, int h) : BaseImage(), hFactor(0), vFactor(0) {
    cFormat = f;
    cWidth[COMP_Y] = w;
    cHeight[COMP_Y] = h;
    // Needs the format and the luminance size set above; AllocateMemory in turn needs the chroma
    // sizes computed here.
    SetChromaSizes();
    ChromaFactor();
    AllocateMemory();
}

YUVImage::YUVImage(const BaseVFile& file) : BaseImage(file), hFactor(0), vFactor(0) {
    ChromaFactor();
    AllocateMemory();
}

YUVImage::YUVImage(const YUVImage& src) : BaseImage(src), hFactor(0), vFactor(0) {
    ChromaFactor();
    AllocateMemory();
}

YUVImage::~YUVImage() {
    FreeMemory();
}

YUVImage& YUVImage::operator=(const YUVImage& src) {
    // Without this test, self-assignment would free the very planes it is about to copy from.
    if (&src == this) return *this;
    // Geometry stays this image's own (the base assignment refuses an image
    // holding planes); the planes are renewed and the overlapping samples copied.
    BaseImage::operator=(src);
    ChromaFactor();
    // Must come before AllocateMemory, which overwrites the plane pointers without releasing what
    // they held.
    FreeMemory();
    AllocateMemory();
    bool sameGeometry = cFormat == src.cFormat;
    for (int c = COMP_Y; c <= COMP_V; ++c)
        sameGeometry = sameGeometry && cWidth[c] == src.cWidth[c] && cHeight[c] == src.cHeight[c];
    // With differing geometry nothing is copied, and the renewed planes hold unspecified samples.
    if (sameGeometry) CopyFrom(src, COMP_ALL);
    return *this;
}

// Exchanges pointers alone, so the cost does not depend on the frame size. Byte counts need no
// exchange because they were just found equal. A pointer obtained earlier from GetArray follows
// its samples into the other image.
bool YUVImage::SwapPlanes(YUVImage& other) {
    if (cFormat != other.cFormat) return false;
    for (int c = COMP_Y; c <= COMP_V; ++c)
        if (cWidth[c] != other.cWidth[c] || cHeight[c] != other.cHeight[c] ||
            planeBytes[c] != other.planeBytes[c])
            return false;
    std::swap(comY, other.comY);
    std::swap(comU, other.comU);
    std::swap(comV, other.comV);
    return true;
}

void YUVImage::ChromaSize(ChromaFormat f, int w, int h, int* cw, int* ch) {
    *cw = w;
    *ch = h;
    switch (f) {
        case YUV400:
            *cw = 0, *ch = 0;
            break;
        // Odd sizes round up, as Y4M, FFmpeg and the file library's
        // lattices do: the last chroma sample covers the last column.
        case YUV422:
            *cw = (w + 1) / 2;
            break;
        // A 5 x 3 luminance plane gives (5 + 1) / 2 = 3 by (3 + 1) / 2 = 2 chroma samples.
        case YUV420:
            *cw = (w + 1) / 2, *ch = (h + 1) / 2;
            break;
        case YUV411:
            *cw = (w + 3) / 4;
            break;
        default:
            break;
    }
}

void YUVImage::SetChromaSizes() {
    int cw, ch;
    ChromaSize(cFormat, cWidth[COMP_Y], cHeight[COMP_Y], &cw, &ch);
    cWidth[COMP_U] = cWidth[COMP_V] = cw;
    cHeight[COMP_U] = cHeight[COMP_V] = ch;
}

void YUVImage::ChromaFactor() {
    FactorsOf(cFormat, &hFactor, &vFactor);
}

// Expects no planes to be held. A 352 x 288 4:2:0 image gets 101376 luminance bytes and 176 * 144
// = 25344 for each chroma plane. Outside YUV400, the first failed allocation ends the loop and
// leaves the later planes untouched.
int YUVImage::AllocateMemory() {
    unsigned char** planes[3] = {&comY, &comU, &comV};
    if (cFormat != YUV400) {
        for (int p = COMP_Y; p <= COMP_V; ++p) {
            if (cWidth[p] > 0 && cHeight[p] > 0) {
                // Widened before multiplying, so the product is computed as long rather than int.
                const long bytes = static_cast<long>(cWidth[p]) * cHeight[p];
                *planes[p] = NewPlane(bytes);
                if (*planes[p] == nullptr) return RC_NO_MEMORY;
                planeBytes[p] = bytes;
            } else {
                *planes[p] = NewPlaceholder();
                if (*planes[p] == nullptr) return RC_NO_MEMORY;
                planeBytes[p] = 1;
            }
        }
        return RC_OK;
    }
    if (cWidth[COMP_Y] < 1 || cHeight[COMP_Y] < 1) return RC_NO_MEMORY;
    const long bytes = static_cast<long>(cWidth[COMP_Y]) * cHeight[COMP_Y];
    comY = NewPlane(bytes);
    planeBytes[COMP_Y] = comY != nullptr ? bytes : 0;
    comU = NewPlaceholder();
    comV = NewPlaceholder();
    planeBytes[COMP_U] = comU != nullptr ? 1 : 0;
    planeBytes[COMP_V] = comV != nullptr ? 1 : 0;
    return comY == nullptr ? RC_NO_MEMORY : RC_OK;
}

// Null pointers and a count of -1 mark released planes; a second call is harmless, since deleting
// null does nothing.
int YUVImage::FreeMemory() {
    unsigned char** planes[3] = {&comY, &comU, &comV};
    for (int p = COMP_Y; p <= COMP_V; ++p) {
        delete[] * planes[p];
        *planes[p] = nullptr;
        planeBytes[p] = -1;
    }
    return RC_OK;
}

unsigned char* YUVImage::GetArray(CompType c) {
    if (c == COMP_U) return comU;
    if (c == COMP_V) return comV;
    return comY;
}

// Moves each coordinate to the nearest edge: in a 352 x 288 plane, (400, -1) becomes (351, 0),
// offset 351. A write through the result therefore changes a real edge sample.
unsigned char* YUVImage::Clamped(CompType c, int i, int j, bool withAddress) {
    std::cout << "YUVImage: boundary overflow or underflow" << std::endl;
    std::cout << "i = " << i << " j = " << j << std::endl;
    if (withAddress) std::cout << static_cast<const void*>(this) << std::endl;
    // An empty plane has no sample to clamp to; its placeholder (or, with no
    // plane at all, a scratch byte) takes the access.
    static unsigned char scratch;
    if (Plane(c) == nullptr) return &scratch;
    if (cWidth[c] <= 0 || cHeight[c] <= 0) return Plane(c);
    if (i < 0) i = 0;
    if (i >= cWidth[c]) i = cWidth[c] - 1;
    if (j < 0) j = 0;
    if (j >= cHeight[c]) j = cHeight[c] - 1;
    return Plane(c) + (static_cast<long>(cWidth[c]) * j + i);
}

unsigned char* YUVImage::Sample(CompType c, int i, int j, bool withAddress) {
    // An unknown component is treated as luminance, which also keeps the size lookups below within
    // their three entries.
    if (c < COMP_Y || c > COMP_V) c = COMP_Y;
    // A luminance-only image keeps one-byte chroma placeholders whatever its
    // chroma sizes say; every chroma position refers to that byte.
    if (c != COMP_Y && cFormat == YUV400) return Plane(c);
    if (i < 0 || i >= cWidth[c] || j < 0 || j >= cHeight[c]) return Clamped(c, i, j, withAddress);
    return Plane(c) + (static_cast<long>(cWidth[c]) * j + i);
}

// The cast is needed because Sample is not const; the sample is merely read here.
int YUVImage::GetPixel(CompType c, int i, int j) const {
    return *const_cast<YUVImage*>(this)->Sample(c, i, j, false);
}

unsigned char* YUVImage::GetPixelAddr(CompType c, int i, int j) {
    return Sample(c, i, j, true);
}

unsigned char& YUVImage::operator()(int i, int j, YUVColor colour) {
    if (i < 0 || i >= cWidth[COMP_Y] || j < 0 || j >= cHeight[COMP_Y]) {
        unsigned char* y = Clamped(COMP_Y, i, j, true);
        // Without luminance samples there is no position to recover, and the divisions below would
        // have a zero width.
        if (comY == nullptr || cWidth[COMP_Y] <= 0 || cHeight[COMP_Y] <= 0) return *y;
        // Recovers the clamped coordinates from the address, so the chroma painted belongs to the
        // luminance sample returned. With width 352, offset 101024 gives column 0, row 287.
        const long k = y - comY;
        i = static_cast<int>(k % cWidth[COMP_Y]);
        j = static_cast<int>(k / cWidth[COMP_Y]);
    }
    const long k = static_cast<long>(cWidth[COMP_Y]) * j + i;
    if (vFactor != 0) {
        // In 4:2:0 with chroma width 176, luminance (5, 3) maps to 5 / 2 + 176 * (3 / 2) = 178.
        // The other pixels of its 2 x 2 group share that index, so the last colour painted there
        // stays.
        const long m = i / hFactor + static_cast<long>(cWidth[COMP_U]) * (j / vFactor);
        if (m < planeBytes[COMP_U] || planeBytes[COMP_U] < 0) {
            comU[m] = colour.u_value;
            comV[m] = colour.v_value;
        }
    }
    return comY[k];
}

}  // namespace lumen
