/*
 * Keeps an ordered list of image pointers that share one set of plane sizes, along with format,
 * field order and frame rate. An image enters through the push or insert calls, which check its
 * sizes and that it is not already held; from then on the sequence owns it. Erasing, popping,
 * clearing and destruction delete the images, so they must come from new and must not be deleted
 * elsewhere. Copying a sequence transfers its attributes but not its images.
 */
#include "ImageSequence.h"

#include <climits>
#include <cstdlib>
#include <iostream>

#include "BaseVFile.h"
#include "YUVImage.h"

namespace lumen {

namespace {

// COMP_ALL has the value 3 and would index past the three-element size arrays.
bool IsPlane(CompType c) {
    return c == COMP_Y || c == COMP_U || c == COMP_V;
}

}  // namespace

ImageSequence::ImageSequence()
    : images(),
      interlaced(false),
      topFieldFirst(true),
      frameRate(0.0f),
      cFormat(YUV_UNKNOWN),
      cWidth{0, 0, 0},
      cHeight{0, 0, 0} {}

// The file offers no field order, so topFieldFirst keeps its default of true.
ImageSequence::ImageSequence(const BaseVFile& file) : ImageSequence() {
    cFormat = file.CFormat();
    for (int c = COMP_Y; c <= COMP_V; ++c) {
        cWidth[c] = file.Width(static_cast<CompType>(c));
        cHeight[c] = file.Height(static_cast<CompType>(c));
    }
    interlaced = file.Interlaced();
    frameRate = file.FrameRate();
}

// The copy starts without images; sharing the pointers would have both destructors delete them.
ImageSequence::ImageSequence(const ImageSequence& other) : ImageSequence() {
    CopyAttributes(other);
}

ImageSequence::ImageSequence(BaseImage& model, bool interlaced, bool topFieldFirst, float frameRate, int n)
    : ImageSequence() {
    cFormat = model.CFormat();
    for (int c = COMP_Y; c <= COMP_V; ++c) {
        cWidth[c] = model.Width(static_cast<CompType>(c));
        cHeight[c] = model.Height(static_cast<CompType>(c));
    }
    this->interlaced = interlaced;
    this->topFieldFirst = topFieldFirst;
    this->frameRate = frameRate;
    // Reserves n null slots, which count in NumberOfImages. Later pushes go before or after them
    // and insert shifts them, so none of these calls fills a slot.
    if (n > 0) images.assign(static_cast<Slots::size_type>(n), nullptr);
}

ImageSequence::ImageSequence(ChromaFormat f, int w, int h, bool interlaced, bool topFieldFirst,
                             float frameRate, int n)
    : ImageSequence() {
    cFormat = f;
    SetChromaSizes(f, w, h);
    this->interlaced = interlaced;
    this->topFieldFirst = topFieldFirst;
    this->frameRate = frameRate;
    if (n > 0) images.assign(static_cast<Slots::size_type>(n), nullptr);
}

ImageSequence::~ImageSequence() {
    Clear();
}

// Images already held stay, and they are not checked against the sizes taken over.
ImageSequence& ImageSequence::operator=(const ImageSequence& other) {
    if (&other != this) CopyAttributes(other);
    return *this;
}

void ImageSequence::CopyAttributes(const ImageSequence& other) {
    cFormat = other.cFormat;
    for (int c = COMP_Y; c <= COMP_V; ++c) {
        cWidth[c] = other.cWidth[c];
        cHeight[c] = other.cHeight[c];
    }
    interlaced = other.interlaced;
    topFieldFirst = other.topFieldFirst;
    frameRate = other.frameRate;
}

void ImageSequence::SetChromaSizes(ChromaFormat f, int w, int h) {
    cWidth[COMP_Y] = w;
    cHeight[COMP_Y] = h;
    int cw, ch;
    YUVImage::ChromaSize(f, w, h, &cw, &ch);
    cWidth[COMP_U] = cWidth[COMP_V] = cw;
    cHeight[COMP_U] = cHeight[COMP_V] = ch;
}

int ImageSequence::NumberOfImages() const {
    return images.size() > static_cast<Slots::size_type>(INT_MAX) ? INT_MAX : static_cast<int>(images.size());
}

// For interlaced material the stored height is that of one field, so 288 is reported as 576.
// Height(CompType) returns the stored value without doubling.
int ImageSequence::Height() const {
    if (!interlaced) return cHeight[COMP_Y];
    const long h = 2L * cHeight[COMP_Y];
    return h > INT_MAX ? INT_MAX : (h < INT_MIN ? INT_MIN : static_cast<int>(h));
}

int ImageSequence::Width(CompType c) const {
    return IsPlane(c) ? cWidth[c] : 0;
}

int ImageSequence::Height(CompType c) const {
    return IsPlane(c) ? cHeight[c] : 0;
}

// The plane sizes stay as they were; a new chroma format does not recompute them.
void ImageSequence::SetSamplingMatrices(ChromaFormat f, bool interlaced) {
    cFormat = f;
    this->interlaced = interlaced;
}

// Compares the width and height of all three planes but not the chroma format.
bool ImageSequence::Fits(const BaseImage& img) const {
    for (int c = COMP_Y; c <= COMP_V; ++c) {
        if (img.Width(static_cast<CompType>(c)) != cWidth[c]) return false;
    }
    for (int c = COMP_Y; c <= COMP_V; ++c) {
        if (img.Height(static_cast<CompType>(c)) != cHeight[c]) return false;
    }
    return true;
}

// A linear search, so each admission costs time in proportion to the length. Callers reject null
// first, because a null would match a reserved slot.
bool ImageSequence::Holds(const BaseImage* img) const {
    for (const BaseImage* held : images)
        if (held == img) return true;
    return false;
}

bool ImageSequence::ValidIndex(int index) const {
    return index >= 0 && index < NumberOfImages();
}

void ImageSequence::IndexMessage(int index) const {
    std::cout << "ImageSequence: boundary overflow or underflow, index = " << index
              << ", should range from 0 to " << static_cast<long>(NumberOfImages()) - 1 << std::endl;
}

// Ownership passes only with RC_TRANSFERRED; after a refusal the image still belongs to the
// caller.
int ImageSequence::push_front(BaseImage* img) {
    // Admitting an image twice would destroy it twice.
    if (img == nullptr || !Fits(*img) || Holds(img)) return RC_SIZE_MISMATCH;
    images.push_front(img);
    return RC_TRANSFERRED;
}

int ImageSequence::push_back(BaseImage* img) {
    if (img == nullptr || !Fits(*img) || Holds(img)) return RC_SIZE_MISMATCH;
    images.push_back(img);
    return RC_TRANSFERRED;
}

// The new image goes before the one at index. The index must already exist, so insert can neither
// append nor add to an empty sequence; the push calls do that.
int ImageSequence::insert(int index, BaseImage* img) {
    if (!ValidIndex(index)) {
        IndexMessage(index);
        return RC_BAD_INDEX;
    }
    if (img == nullptr || !Fits(*img) || Holds(img)) return RC_SIZE_MISMATCH;
    images.insert(images.begin() + index, img);
    return RC_TRANSFERRED;
}

int ImageSequence::erase(int index) {
    if (!ValidIndex(index)) {
        IndexMessage(index);
        return RC_BAD_INDEX;
    }
    const Slots::iterator slot = images.begin() + index;
    // The image is deleted while the iterator is still valid, as erasing the slot invalidates it.
    // A reserved null slot is fine, since delete ignores null.
    delete *slot;
    images.erase(slot);
    return RC_ERASED;
}

int ImageSequence::erase(int first, int last) {
    if (!ValidIndex(first) || !ValidIndex(last) || first > last) {
        std::cout << "ImageSequence: boundary overflow or underflow, indexes = " << first << " to " << last
                  << ", should range from 0 to " << static_cast<long>(NumberOfImages()) - 1
                  << " and should increase in order" << std::endl;
        return RC_BAD_INDEX;
    }
    const Slots::iterator from = images.begin() + first;
    // last is inclusive while the iterator range is half-open, hence the + 1: erasing 2 to 4
    // removes three slots.
    const Slots::iterator to = images.begin() + last + 1;
    for (Slots::iterator it = from; it != to; ++it) delete *it;
    images.erase(from, to);
    return RC_ERASED;
}

void ImageSequence::pop_front() {
    if (images.empty()) return;
    delete images.front();
    images.pop_front();
}

void ImageSequence::pop_back() {
    if (images.empty()) return;
    delete images.back();
    images.pop_back();
}

// Also run by the destructor; emptying the list afterwards leaves no dangling pointers in a
// sequence that is used again.
void ImageSequence::Clear() {
    for (BaseImage* img : images) delete img;
    images.clear();
}

// Null can mean a bad index or a reserved slot that is still empty. The image returned remains
// owned by the sequence.
BaseImage* ImageSequence::operator[](int i) const {
    if (!ValidIndex(i)) {
        IndexMessage(i);
        return nullptr;
    }
    return images[static_cast<Slots::size_type>(i)];
}

// Chosen for non-const sequences, where a bad index ends the process instead of returning null.
// Callers that want to probe an index need a const reference.
BaseImage* ImageSequence::operator[](int i) {
    if (!ValidIndex(i)) {
        IndexMessage(i);
        std::exit(1);
    }
    return images[static_cast<Slots::size_type>(i)];
}

}  // namespace lumen
