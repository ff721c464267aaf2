/*
 * Implements a movable, clipped window onto one plane of an image the block does not own. Three
 * nested ranges carry the state: the recorded plane size, the frame and the window, the latter two
 * with inclusive bounds in plane coordinates. Positions passed in are relative to the window's
 * origin and become plane coordinates by adding winMinI and winMinJ. Bulk operations first go
 * through WindowPlane, which checks the recorded size against the image as it is now, and then
 * walk the rows using the recorded width as stride.
 */
#include "ImageBlock.h"

#include <climits>
#include <cstddef>
#include <cstring>

namespace lumen {

namespace {

// Clamps a sum formed in long, so where long is wider than int an extreme coordinate sticks at the
// limit instead of wrapping.
int Saturated(long v) {
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

}  // namespace

ImageBlock::ImageBlock(BaseImage& img, CompType c)
    : image(&img),
      comp(c),
      imageWidth(0),
      imageHeight(0),
      frameMaxI(0),
      frameMinI(0),
      frameMaxJ(0),
      frameMinJ(0),
      winMaxI(0),
      winMinI(0),
      winMaxJ(0),
      winMinJ(0) {
    // The sizes and a zero origin must be in place before SetFrame, which reads both.
    CopyDimensions();
    winMinI = 0;
    winMinJ = 0;
    SetFrame(0, imageWidth - 1, 0, imageHeight - 1);
}

ImageBlock::ImageBlock(const ImageBlock& other) = default;

// The copied sizes may not suit the image kept here; WindowPlane finds that out when a bulk
// operation runs.
ImageBlock& ImageBlock::operator=(const ImageBlock& other) {
    if (&other == this) return *this;
    comp = other.comp;
    imageWidth = other.imageWidth;
    imageHeight = other.imageHeight;
    frameMaxI = other.frameMaxI;
    frameMinI = other.frameMinI;
    frameMaxJ = other.frameMaxJ;
    frameMinJ = other.frameMinJ;
    winMaxI = other.winMaxI;
    winMinI = other.winMinI;
    winMaxJ = other.winMaxJ;
    winMinJ = other.winMinJ;
    return *this;
}

ImageBlock::~ImageBlock() = default;

bool ImageBlock::ValidComponent() const {
    return comp == COMP_Y || comp == COMP_U || comp == COMP_V;
}

int ImageBlock::Width() const {
    // Both bounds are inclusive: a window from 2 to 5 is 4 wide, and one from 0 to -1 is 0 wide.
    return Saturated(static_cast<long>(winMaxI) - winMinI + 1);
}

int ImageBlock::Height() const {
    return Saturated(static_cast<long>(winMaxJ) - winMinJ + 1);
}

int ImageBlock::hightolow_i(int i) const {
    return Saturated(static_cast<long>(winMinI) + i);
}

int ImageBlock::hightolow_j(int j) const {
    return Saturated(static_cast<long>(winMinJ) + j);
}

void ImageBlock::CopyDimensions() {
    // The image's accessors index their size arrays by component: only the
    // three planes may be asked.
    if (!ValidComponent()) {
        // Zero sizes make the constructor's frame run from 0 to -1, which is an empty window.
        imageWidth = 0;
        imageHeight = 0;
        return;
    }
    imageWidth = image->Width(comp);
    imageHeight = image->Height(comp);
}

// Bounds are checked against the whole plane, not the old frame, so a frame can also grow. With
// the origin at 8, SetFrame(0, 7, 0, 7) selects plane columns 8 to 15, and a negative left reaches
// back before the origin.
bool ImageBlock::SetFrame(int left, int right, int top, int bottom) {
    // Plane coordinates relative to the origin at the time of the call; a
    // left or top bound beyond the int range counts as out of the plane (the
    // origin is never negative, so the other two cannot leave the range).
    const long l = static_cast<long>(winMinI) + left;
    const long r = static_cast<long>(winMinI) + right;
    const long t = static_cast<long>(winMinJ) + top;
    const long b = static_cast<long>(winMinJ) + bottom;
    if (l < 0 || l > INT_MAX) return false;
    frameMinI = static_cast<int>(l);
    // The far bound is not compared with the near one: left 5 and right 2 are accepted and give an
    // inverted window of width -2, which bulk operations treat as empty.
    if (r > static_cast<long>(imageWidth) - 1) return false;
    frameMaxI = static_cast<int>(r);
    if (t < 0 || t > INT_MAX) return false;
    frameMinJ = static_cast<int>(t);
    if (b > static_cast<long>(imageHeight) - 1) return false;
    frameMaxJ = static_cast<int>(b);
    // The window follows only after all four bounds have passed.
    winMinI = frameMinI;
    winMaxI = frameMaxI;
    winMinJ = frameMinJ;
    winMaxJ = frameMaxJ;
    return true;
}

// The origin moves only toward the far corner, which shrinks the window: 0 to 15 moved by 4
// becomes 4 to 15, width 12. Negative steps are refused, and so is any step in an empty window.
// The horizontal move is stored before j is checked.
bool ImageBlock::SetOrigin(int i, int j) {
    const long a = static_cast<long>(winMinI) + i;
    if (a < winMinI || a > winMaxI) return false;
    winMinI = static_cast<int>(a);
    const long b = static_cast<long>(winMinJ) + j;
    if (b < winMinJ || b > winMaxJ) return false;
    winMinJ = static_cast<int>(b);
    return true;
}

void ImageBlock::SetWindow(int w, int h) {
    // With the origin at 4 and w = 8 the far edge is 11; a frame ending at 9 clips it to 9,
    // leaving a width of 6.
    winMaxI = Saturated(static_cast<long>(winMinI) + w - 1);
    winMaxJ = Saturated(static_cast<long>(winMinJ) + h - 1);
    // The near edges need clamping too, since a refused SetFrame may have moved frameMinI past the
    // current origin.
    if (winMinI < frameMinI) winMinI = frameMinI;
    if (winMaxI > frameMaxI) winMaxI = frameMaxI;
    if (winMinJ < frameMinJ) winMinJ = frameMinJ;
    if (winMaxJ > frameMaxJ) winMaxJ = frameMaxJ;
}

void ImageBlock::SetWindow(int n) {
    SetWindow(n, n);
}

// Keeps the origin and stretches the window to the frame's far corner; together with ClearOrigin
// it restores the whole frame.
void ImageBlock::ClearWindow() {
    winMaxI = frameMaxI;
    winMaxJ = frameMaxJ;
}

void ImageBlock::ClearOrigin() {
    winMinI = frameMinI;
    winMinJ = frameMinJ;
}

// Uses the recorded sizes and does not ask the image again; CopyDimensions does that.
void ImageBlock::ClearFrame() {
    frameMinI = 0;
    frameMaxI = imageWidth - 1;
    frameMinJ = 0;
    frameMaxJ = imageHeight - 1;
    winMinI = frameMinI;
    winMaxI = frameMaxI;
    winMinJ = frameMinJ;
    winMaxJ = frameMaxJ;
}

unsigned char& ImageBlock::operator()(int i, int j) {
    // Some images answer an invalid position with no address at all; the
    // access then goes to a scratch byte instead of through a null pointer.
    static unsigned char scratch;
    // The scratch byte is static and shared by all blocks, so a read from it returns whatever was
    // last written there.
    unsigned char* p = image->GetPixelAddr(ValidComponent() ? comp : COMP_Y, hightolow_i(i), hightolow_j(j));
    return p != nullptr ? *p : scratch;
}

// The window does not limit i and j: (-1, 0) asks for the sample just left of it.
unsigned char ImageBlock::operator()(int i, int j) const {
    return static_cast<unsigned char>(
        image->GetPixel(ValidComponent() ? comp : COMP_Y, hightolow_i(i), hightolow_j(j)));
}

int ImageBlock::WindowPlane(unsigned char** plane) const {
    *plane = nullptr;
    if (!ValidComponent()) return RC_BAD_COMPONENT;
    // Emptiness is tested before the image is touched, so an empty window succeeds even if the
    // plane is missing.
    if (Width() < 1 || Height() < 1) return RC_OK;
    unsigned char* p = image->GetArray(comp);
    int w = image->Width(comp);
    int h = image->Height(comp);
    // A luminance-only frame reports chroma sizes while holding one-byte
    // placeholders; only an image that maps chroma onto its single plane
    // really has them.
    if (comp != COMP_Y && image->CFormat() == YUV400 && p != image->GetArray(COMP_Y)) {
        // Counting the placeholder as 1 x 1 makes the comparison below fail for, say, a recorded 8
        // x 8 chroma plane, so it is never written as if it were full size.
        w = p != nullptr ? 1 : 0;
        h = w;
    }
    // The row stride is the recorded width: it must still be the plane's.
    if (p == nullptr || w != imageWidth || h != imageHeight) return RC_SIZE_MISMATCH;
    // Within these bounds the furthest offset, imageWidth * winMaxJ + winMaxI, stays below
    // imageWidth * imageHeight.
    if (winMinI < 0 || winMinJ < 0 || winMaxI >= imageWidth || winMaxJ >= imageHeight)
        return RC_SIZE_MISMATCH;
    *plane = p;
    return RC_OK;
}

int ImageBlock::Clear() {
    unsigned char* plane = nullptr;
    const int rc = WindowPlane(&plane);
    if (rc != RC_OK) return rc;
    if (plane == nullptr) return RC_BLOCK_CLEARED;
    const unsigned char value = comp == COMP_Y ? 0 : 128;
    const std::size_t w = static_cast<std::size_t>(Width());
    // On a plane 16 wide, a window starting at column 3 of row 2 has its first sample at offset 16
    // * 2 + 3 = 35.
    for (int r = 0; r < Height(); ++r)
        std::memset(plane + static_cast<std::size_t>(imageWidth) * (winMinJ + r) + winMinI, value, w);
    return RC_BLOCK_CLEARED;
}

int ImageBlock::Copy(const ImageBlock& src) {
    unsigned char* target = nullptr;
    int rc = WindowPlane(&target);
    if (rc != RC_OK) return rc;
    if (target == nullptr) return RC_BLOCK_COPIED;
    unsigned char* source = nullptr;
    rc = src.WindowPlane(&source);
    if (rc != RC_OK) return rc;
    // The target's size decides: a 4 x 4 target takes the top-left 4 x 4 of an 8 x 8 source. A
    // null source here means an empty source window.
    if (source == nullptr || src.Width() < Width() || src.Height() < Height()) return RC_SIZE_MISMATCH;
    const int w = Width();
    const int h = Height();
    // Top to bottom, left to right, one sample at a time: that order also
    // decides the result of overlapping windows on one plane.
    for (int r = 0; r < h; ++r) {
        const unsigned char* s =
            source + static_cast<std::size_t>(src.imageWidth) * (src.winMinJ + r) + src.winMinI;
        unsigned char* t = target + static_cast<std::size_t>(imageWidth) * (winMinJ + r) + winMinI;
        // A block copy call would change overlapping results: with the target one column right of
        // the source on the same row, this loop repeats the first sample along the row.
        for (int i = 0; i < w; ++i) t[i] = s[i];
    }
    return RC_BLOCK_COPIED;
}

// Row r starts at byte Width() * r of the buffer, so for a width of 4 row 2 starts at byte 8,
// whatever the plane's stride. A null buffer is refused even for an empty window.
int ImageBlock::CopyFrom(unsigned char* buffer) {
    if (buffer == nullptr) return RC_NULL_BUFFER;
    unsigned char* plane = nullptr;
    const int rc = WindowPlane(&plane);
    if (rc != RC_OK) return rc;
    if (plane == nullptr) return RC_BLOCK_COPIED_FROM;
    const std::size_t w = static_cast<std::size_t>(Width());
    for (int r = 0; r < Height(); ++r)
        std::memcpy(plane + static_cast<std::size_t>(imageWidth) * (winMinJ + r) + winMinI, buffer + w * r,
                    w);
    return RC_BLOCK_COPIED_FROM;
}

int ImageBlock::CopyTo(unsigned char* buffer) const {
    if (buffer == nullptr) return RC_NULL_BUFFER;
    unsigned char* plane = nullptr;
    const int rc = WindowPlane(&plane);
    if (rc != RC_OK) return rc;
    if (plane == nullptr) return RC_BLOCK_COPIED_TO;
    const std::size_t w = static_cast<std::size_t>(Width());
    for (int r = 0; r < Height(); ++r)
        std::memcpy(buffer + w * r, plane + static_cast<std::size_t>(imageWidth) * (winMinJ + r) + winMinI,
                    w);
    return RC_BLOCK_COPIED_TO;
}

}  // namespace lumen
