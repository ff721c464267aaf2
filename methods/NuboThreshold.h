// Adaptive threshold for a motion-strength plane: a level from the means and
// band modes of a 3 x 3 grid of regions, mapped onto one of three bases.
#ifndef GMC_METHODS_NUBOTHRESHOLD_H
#define GMC_METHODS_NUBOTHRESHOLD_H

#include "BaseMethod.h"
#include "PlaneKernels.h"
#include "YUVImage.h"

class NuboThrshold : public BaseMethod {
  public:
    // Only the geometry of `image` is taken.
    explicit NuboThrshold(lumen::YUVImage& image, lumen::Verbose verbose = lumen::VERBOSE_OFF);
    NuboThrshold(const NuboThrshold& src);
    NuboThrshold& operator=(const NuboThrshold& src);
    ~NuboThrshold() override;

    virtual unsigned char NuboThresholder(lumen::YUVImage& image);
    virtual unsigned char NuboAdaptiveThresholder(float weight, unsigned int lowLimit, unsigned int midLimit,
                                                  unsigned int highBase);
    virtual int BuffAlloc(int size);
    virtual int BuffFree();

    // Grid region 0..8 of pixel (x, y) in a width x height plane: regions
    // 0-2 are the left column of the grid (top to bottom), 3-5 the centre,
    // 6-8 the right.
    static int Region(int x, int y, int width, int height);

    // The steps of the two members on their own: the level of a plane's
    // region statistics, and the threshold of a level that may not fall
    // below `previous` (0 for a fresh thresholder).
    static unsigned char LevelOf(const kernels::RegionStats& stats);
    static unsigned char AdaptiveThreshold(unsigned char level, unsigned char previous, float weight,
                                           unsigned int lowLimit, unsigned int midLimit,
                                           unsigned int highBase);

  private:
    int width;
    int height;
    int size;
    unsigned char* inputBuffer;
    unsigned char Ts;
    unsigned char previousThreshold;
    unsigned char candidateThreshold;
    unsigned char baseThreshold;
    unsigned char threshold;

    void CopyState(const NuboThrshold& src);
};

#endif
