/*
 * Slides a square window over byte planes, averaging the absolute differences of two planes or
 * taking the clipped, scaled maximum of one. Output is written just where the whole window fits,
 * so the caller sets the border.
 */
#include "motion_reference.h"

#include <cmath>

namespace ref {

void AbsoluteDifferenceAverage(const unsigned char* a, const unsigned char* b, unsigned char* out, int width,
                               int height, long window) {
    // A window of 5 covers offsets -2 to 2, an even one of 4 covers -2 to 1.
    const long halfLow = window / 2;
    const long halfHigh = window - halfLow;
    for (long x = halfLow; x <= width - halfLow - 1; ++x) {
        for (long y = halfLow; y <= height - halfLow - 1; ++y) {
            double sum = 0.0;
            for (long u = -halfLow; u <= halfHigh - 1; ++u) {
                for (long v = -halfLow; v <= halfHigh - 1; ++v) {
                    const long k = width * (y + v) + x + u;
                    const double d = static_cast<double>(a[k]) - static_cast<double>(b[k]);
                    sum += std::fabs(d);
                }
            }
            // The fraction is dropped: 25 differences adding up to 60 give 2.
            out[width * y + x] = static_cast<unsigned char>(static_cast<int>(sum / (window * window)));
        }
    }
}

void MaxFilter(const unsigned char* in, unsigned char* out, int width, int height, long window,
               unsigned int clipLevel, unsigned int gain) {
    const long halfLow = window / 2;
    const long halfHigh = window - halfLow;
    for (long x = halfLow; x <= width - halfLow - 1; ++x) {
        for (long y = halfLow; y <= height - halfLow - 1; ++y) {
            unsigned char m = 0;
            for (long u = -halfLow; u <= halfHigh - 1; ++u)
                for (long v = -halfLow; v <= halfHigh - 1; ++v) {
                    const unsigned char p = in[width * (y + v) + x + u];
                    if (p > m) m = p;
                }
            // Clipping comes before the gain, so a clip of 42 and a gain of 6 stay at 252 or below
            // and fit the byte.
            const unsigned int value = m > clipLevel ? clipLevel * gain : m * gain;
            out[width * y + x] = static_cast<unsigned char>(value);
        }
    }
}

}  // namespace ref
