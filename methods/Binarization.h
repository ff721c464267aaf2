// Two-level thresholding of a luma plane into a binary image.
#ifndef GMC_METHODS_BINARIZATION_H
#define GMC_METHODS_BINARIZATION_H

#include "BaseMethod.h"
#include "BinImage.h"
#include "YUVImage.h"

class Binarization : public BaseMethod {
  public:
    // Geometry and levels are taken from `image` now; later level changes of
    // the image do not reach this object.
    explicit Binarization(BinImage& image, lumen::Verbose verbose = lumen::VERBOSE_OFF);
    Binarization(const Binarization& src);
    Binarization& operator=(const Binarization& src);
    ~Binarization() override;

    // Samples above `threshold` become white, the others black. Returns 0.
    virtual int Binarizer(lumen::YUVImage& source, BinImage& target, unsigned char threshold);
    virtual int BuffAlloc(int size);
    virtual int BuffFree();

  private:
    int width;
    int height;
    int size;
    unsigned char blackValue;
    unsigned char whiteValue;
    unsigned char* inputBuffer;
    unsigned char* outputBuffer;

    bool BuffersPresent() const { return inputBuffer != nullptr && outputBuffer != nullptr; }
};

#endif
