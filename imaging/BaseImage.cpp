#include "BaseImage.h"

#include <algorithm>
#include <cstring>

#include "BaseVFile.h"

namespace lumen {

BaseImage::BaseImage()
    : comY(nullptr),
      comU(nullptr),
      comV(nullptr),
      cWidth{0, 0, 0},
      cHeight{0, 0, 0},
      cFormat(YUV_UNKNOWN),
      planeBytes{-1, -1, -1} {}

// Reads src through its virtual accessors, so the sizes are those src reports. No samples are
// shared: the planes stay null and planeBytes stays -1.
BaseImage::BaseImage(const BaseImage& src) : BaseImage() {
    for (int c = COMP_Y; c <= COMP_V; ++c) {
        cWidth[c] = src.Width(static_cast<CompType>(c));
        cHeight[c] = src.Height(static_cast<CompType>(c));
    }
    cFormat = src.CFormat();
}

BaseImage::BaseImage(const BaseVFile& file) : BaseImage() {
    for (int c = COMP_Y; c <= COMP_V; ++c) {
        cWidth[c] = file.Width(static_cast<CompType>(c));
        cHeight[c] = file.Height(static_cast<CompType>(c));
    }
    cFormat = file.CFormat();
}

BaseImage::~BaseImage() = default;

BaseImage& BaseImage::operator=(const BaseImage& src) {
    // Once a plane exists, changing the sizes would make them disagree with its allocation, so the
    // assignment does nothing and gives no signal.
    if (&src == this || comY != nullptr || comU != nullptr || comV != nullptr) return *this;
    for (int c = COMP_Y; c <= COMP_V; ++c) {
        cWidth[c] = src.Width(static_cast<CompType>(c));
        cHeight[c] = src.Height(static_cast<CompType>(c));
    }
    cFormat = src.CFormat();
    return *this;
}

unsigned char* BaseImage::Plane(int p) const {
    switch (p) {
        case COMP_Y:
            return comY;
        case COMP_U:
            return comU;
        // Any index other than 0 or 1 lands here, so callers must limit p to the three planes
        // beforehand.
        default:
            return comV;
    }
}

// A 4 x 4 plane gives 16 when planeBytes is -1, but 1 when planeBytes is 1. Non-positive sizes
// give 0 before the casts could turn them into huge unsigned values.
std::size_t BaseImage::PlaneSamples(int p) const {
    if (Plane(p) == nullptr || cWidth[p] <= 0 || cHeight[p] <= 0) return 0;
    std::size_t samples = static_cast<std::size_t>(cWidth[p]) * static_cast<std::size_t>(cHeight[p]);
    if (planeBytes[p] >= 0) samples = std::min(samples, static_cast<std::size_t>(planeBytes[p]));
    return samples;
}

int BaseImage::Clear(CompType c) {
    switch (c) {
        case COMP_Y:
            return Fill(0, COMP_Y);
        case COMP_U:
        case COMP_V:
            // 128 is the neutral chroma value, so a cleared image is black rather than tinted.
            return Fill(128, c);
        case COMP_ALL:
            Fill(0, COMP_Y);
            Fill(128, COMP_U);
            return Fill(128, COMP_V);
        default:
            return RC_BAD_FILL_COMPONENT;
    }
}

int BaseImage::Fill(unsigned char value, CompType c) {
    if (c < COMP_Y || c > COMP_ALL) return RC_BAD_FILL_COMPONENT;
    const int first = (c == COMP_ALL) ? COMP_Y : c;
    const int last = (c == COMP_ALL) ? COMP_V : c;
    for (int p = first; p <= last; ++p) {
        const std::size_t n = PlaneSamples(p);
        if (n > 0) std::memset(Plane(p), value, n);
    }
    return RC_FILLED;
}

// The buffer must hold width x height bytes of plane c. COMP_ALL is refused here, unlike in the
// image overloads.
int BaseImage::CopyTo(unsigned char* buffer, CompType c) {
    if (buffer == nullptr) return RC_NULL_BUFFER;
    if (c < COMP_Y || c > COMP_V) return RC_BAD_COMPONENT;
    const std::size_t n = PlaneSamples(c);
    if (n > 0) std::memcpy(buffer, Plane(c), n);
    return RC_COPIED_TO_BUFFER;
}

int BaseImage::CopyFrom(unsigned char* buffer, CompType c) {
    if (buffer == nullptr) return RC_NULL_BUFFER;
    if (c < COMP_Y || c > COMP_V) return RC_BAD_COMPONENT;
    const std::size_t n = PlaneSamples(c);
    if (n > 0) std::memcpy(Plane(c), buffer, n);
    return RC_COPIED_FROM_BUFFER;
}

// The count comes from this image, and bytes are copied as one run without regard to rows: a 4 x 2
// plane sent to an 8-wide target fills that target's first row. Both images therefore need equal
// widths to keep the picture intact.
int BaseImage::CopyTo(BaseImage& target, CompType c) {
    if (c < COMP_Y || c > COMP_ALL) return RC_BAD_COMPONENT;
    const int first = (c == COMP_ALL) ? COMP_Y : c;
    const int last = (c == COMP_ALL) ? COMP_V : c;
    for (int p = first; p <= last; ++p) {
        std::size_t n = PlaneSamples(p);
        // The caller guarantees a large enough target; a known smaller
        // allocation (a placeholder) still bounds the copy.
        if (target.planeBytes[p] >= 0) n = std::min(n, static_cast<std::size_t>(target.planeBytes[p]));
        // memmove keeps the result right even if both images use the same memory.
        if (n > 0 && target.Plane(p) != nullptr) std::memmove(target.Plane(p), Plane(p), n);
    }
    return RC_COPIED_TO_IMAGE;
}

int BaseImage::CopyFrom(const BaseImage& source, CompType c) {
    if (c < COMP_Y || c > COMP_ALL) return RC_BAD_COMPONENT;
    const int first = (c == COMP_ALL) ? COMP_Y : c;
    const int last = (c == COMP_ALL) ? COMP_V : c;
    for (int p = first; p <= last; ++p) {
        std::size_t n = PlaneSamples(p);
        if (source.planeBytes[p] >= 0) n = std::min(n, static_cast<std::size_t>(source.planeBytes[p]));
        if (n > 0 && source.Plane(p) != nullptr) std::memmove(Plane(p), source.Plane(p), n);
    }
    return RC_COPIED_FROM_IMAGE;
}

}  // namespace lumen
