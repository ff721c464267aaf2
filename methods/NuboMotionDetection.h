// Motion strength from two luma planes: the mean absolute difference over a
// square window, then a clipped and scaled maximum over the same window.
#ifndef GMC_METHODS_NUBOMOTIONDETECTION_H
#define GMC_METHODS_NUBOMOTIONDETECTION_H

#include <cstdint>

#include "BaseMethod.h"
#include "YUVImage.h"

class NuboMotionDetection : public BaseMethod {
  public:
    // Buffers are sized for `image`, whose luma plane becomes the reference of
    // the two-argument averager.
    NuboMotionDetection(lumen::YUVImage& image, long window, unsigned int clipLevel, unsigned int gain,
                        lumen::Verbose verbose = lumen::VERBOSE_OFF);
    NuboMotionDetection(const NuboMotionDetection& src);
    NuboMotionDetection& operator=(const NuboMotionDetection& src);
    ~NuboMotionDetection() override;

    // Compares `first` with the reference plane kept from the last call.
    virtual int AbsoluteDifferenceAverager(lumen::YUVImage& first, lumen::YUVImage& out);
    virtual int AbsoluteDifferenceAverager(lumen::YUVImage& first, lumen::YUVImage& second,
                                           lumen::YUVImage& out);
    virtual int MaxFilter(lumen::YUVImage& in, lumen::YUVImage& out);
    virtual int BuffAlloc(int size);
    virtual int BuffFree();

  private:
    int width;
    int height;
    int size;
    std::int64_t halfLow;
    std::int64_t halfHigh;
    std::int64_t window;
    std::uint32_t clipLevel;
    std::uint32_t gain;
    unsigned char* inputBuffer;
    unsigned char* referenceBuffer;
    unsigned char* outputBuffer;

    bool BuffersPresent() const;
    bool Ready() const;
    void CopyScalars(const NuboMotionDetection& src);
    void Average();
    void Maximum();
};

#endif
