// Plain window loops of the motion detection, in their written order; the
// fast versions in NuboMotionDetection must give the same bytes.
#ifndef GMC_TESTS_REF_MOTION_REFERENCE_H
#define GMC_TESTS_REF_MOTION_REFERENCE_H

namespace ref {

// Mean absolute difference of a and b over the window at every window
// centre of out; the border of out is left as it is.
void AbsoluteDifferenceAverage(const unsigned char* a, const unsigned char* b, unsigned char* out, int width,
                               int height, long window);

// Clipped and scaled window maximum of in at every window centre of out.
void MaxFilter(const unsigned char* in, unsigned char* out, int width, int height, long window,
               unsigned int clipLevel, unsigned int gain);

}  // namespace ref

#endif
