// Common part of the image-processing methods: a name, a count of variables
// and a verbosity level, plus the helpers of their working-buffer convention.
#ifndef GMC_METHODS_BASEMETHOD_H
#define GMC_METHODS_BASEMETHOD_H

#include <cstdint>
#include <string>

#include "Enumerations.h"

namespace lumen {
class BaseImage;
}

class BaseMethod {
  public:
    BaseMethod(unsigned int numVariables, std::string methodName, lumen::Verbose verbose);
    BaseMethod(const BaseMethod& src);
    BaseMethod& operator=(const BaseMethod& src);
    virtual ~BaseMethod();

    virtual lumen::Verbose GetVerbose() const;
    virtual int SetVerbose(lumen::Verbose v);
    virtual unsigned int GetNumVariables() const;
    virtual int SetNumVariables(unsigned int n);
    virtual std::string GetMethodName() const;
    virtual int SetMethodName(std::string name);

  protected:
    std::string methodName;
    std::uint32_t numVariables;
    lumen::Verbose verbose;

    // Pixel count of a width x height plane: 0 when a side is not positive.
    // A count beyond the int range cannot be buffered and is handled as a
    // failed allocation.
    static int PixelCount(int width, int height);
    // A zeroed buffer of `size` bytes; a failed allocation (or a negative
    // size) reports and ends the process.
    static unsigned char* NewBuffer(int size);
    [[noreturn]] static void AllocationFailed();
    // Whether a buffer of `size` bytes holds the width x height bytes that a
    // method's loops index (none when a side is not positive).
    static bool BufferCovers(int width, int height, int size);
    static void NothingToFree();
    // Plane copies bounded by both the buffer and the image's luma plane, so
    // an image of another geometry can never make them overrun.
    static void LumaToBuffer(lumen::BaseImage& image, unsigned char* buffer, int size);
    static void BufferToLuma(const unsigned char* buffer, int size, lumen::BaseImage& image);
};

#endif
