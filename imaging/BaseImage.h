// Abstract base of every picture: up to three 8-bit planes (Y, U, V) with
// per-component sizes and a chroma format.
#ifndef GMC_IMAGING_BASEIMAGE_H
#define GMC_IMAGING_BASEIMAGE_H

#include <cstddef>

#include "Enumerations.h"

namespace lumen {

class BaseVFile;

class BaseImage {
  public:
    BaseImage();
    BaseImage(const BaseImage& src);
    explicit BaseImage(const BaseVFile& file);

    virtual ~BaseImage();
    // Copies sizes and format from src only while this image holds no plane.
    virtual BaseImage& operator=(const BaseImage& src);
    virtual int GetPixel(CompType c, int i, int j) const = 0;
    virtual unsigned char* GetPixelAddr(CompType c, int i, int j) = 0;
    virtual int Width(CompType c) const = 0;
    virtual int Height(CompType c) const = 0;
    virtual ChromaFormat CFormat() const = 0;
    virtual unsigned char* GetArray(CompType c) = 0;
    // The same plane, read only: whatever GetArray gives, without the right
    // to write through it.
    const unsigned char* GetArray(CompType c) const { return const_cast<BaseImage*>(this)->GetArray(c); }
    // Bulk operations work on this image's own sizes and planes.
    virtual int Clear(CompType c);
    virtual int Fill(unsigned char value, CompType c);
    virtual int CopyTo(unsigned char* buffer, CompType c);
    virtual int CopyFrom(unsigned char* buffer, CompType c);
    virtual int CopyTo(BaseImage& target, CompType c);
    virtual int CopyFrom(const BaseImage& source, CompType c);

  protected:
    unsigned char* comY;
    unsigned char* comU;
    unsigned char* comV;
    int cWidth[3];
    int cHeight[3];
    ChromaFormat cFormat;
    // Bytes actually allocated for each plane, or -1 when the owner did not
    // record it. Bulk operations never run past it, so a one-byte placeholder
    // plane behind larger reported sizes cannot be overrun.
    long planeBytes[3];

    unsigned char* Plane(int p) const;
    // Samples a bulk operation may touch in plane p: width x height, capped by
    // the allocation when it is known.
    std::size_t PlaneSamples(int p) const;
};

}  // namespace lumen

#endif
