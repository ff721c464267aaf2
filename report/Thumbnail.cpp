/*
 * Reduces a frame pair to small per-box planes and colours them into images. MakeThumbnails does
 * the one pass over the full frames and stores means, mask flags and missing-source flags in a
 * PairThumbnails. MaskOverlay and DifferenceImage later need only that struct, so the frames need
 * not outlive the first call. DifferenceWhite derives a brightness scale from the stored planes,
 * which DifferenceImage takes as its white argument.
 */
#include "Thumbnail.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace report {

// Rounds both divisions up so that neither side exceeds its limit. A 1920 x 1080 frame needs 4 by
// width and 2 by height; the larger wins and gives 480 x 270.
int ThumbFactor(int width, int height) {
    const int fx = (width + kThumbMaxWidth - 1) / kThumbMaxWidth;
    const int fy = (height + kThumbMaxHeight - 1) / kThumbMaxHeight;
    return std::max(1, std::max(fx, fy));
}

namespace {

// The warp fills (x, y) when the floor of its source lies on a sample with
// a right and a lower neighbour, as the compensator decides.
bool HasSource(const double a[6], int x, int y, int width, int height) {
    const double xd = x, yd = y;
    const double sx = (a[0] + xd * a[1]) + yd * a[2];
    const double sy = (a[3] + xd * a[4]) + yd * a[5];
    // The negated comparisons also reject NaN, which a plain sx < 0 would let through. Under the
    // identity model the last column and row have no source, because they lack a right or lower
    // neighbour.
    if (!(sx >= 0) || !(sy >= 0) || sx >= width - 1 || sy >= height - 1) return false;
    return true;
}

}  // namespace

// The three image planes must be non-null and the size at least 1 x 1; a null mask counts as
// nothing marked.
PairThumbnails MakeThumbnails(const unsigned char* current, const unsigned char* previous,
                              const unsigned char* compensated, const unsigned char* mask, int width,
                              int height, const double model[6]) {
    PairThumbnails t;
    t.factor = ThumbFactor(width, height);
    const int f = t.factor;
    // Rounds down, so leftover columns and rows are not sampled: width 1921 gives factor 5 and 384
    // boxes, leaving out the last column. A side shorter than the factor still gets one box, as in
    // 2 x 6000, where factor 10 gives 1 x 600.
    t.width = std::max(1, width / f);
    t.height = std::max(1, height / f);
    const size_t n = static_cast<size_t>(t.width) * t.height;
    t.frame.assign(n, 0);
    t.masked.assign(n, 0);
    t.before.assign(n, 0);
    t.after.assign(n, 0);
    t.noSample.assign(n, 0);
    // Row by row: the per-pixel differences and warp coverage of a row in
    // plain loops, then added into the sums of the row's boxes.
    const int xEnd = std::min(width, t.width * f);
    std::vector<int> frameSum(t.width), beforeSum(t.width), afterSum(t.width), warped(t.width);
    std::vector<unsigned char> before(xEnd), after(xEnd), covered(xEnd);
    for (int ty = 0; ty < t.height; ++ty) {
        const int y0 = ty * f, y1 = std::min(height, y0 + f);
        std::fill(frameSum.begin(), frameSum.end(), 0);
        std::fill(beforeSum.begin(), beforeSum.end(), 0);
        std::fill(afterSum.begin(), afterSum.end(), 0);
        std::fill(warped.begin(), warped.end(), 0);
        for (int y = y0; y < y1; ++y) {
            const size_t row = static_cast<size_t>(y) * width;
            const unsigned char* c = current + row;
            const unsigned char* p = previous + row;
            const unsigned char* q = compensated + row;
            for (int x = 0; x < xEnd; ++x) {
                before[x] = static_cast<unsigned char>(std::abs(c[x] - p[x]));
                after[x] = static_cast<unsigned char>(std::abs(c[x] - q[x]));
            }
            for (int x = 0; x < xEnd; ++x) covered[x] = HasSource(model, x, y, width, height) ? 1 : 0;
            // Sums of at most 35 x 35 samples of 255: far inside an int.
            for (int tx = 0, x = 0; tx < t.width; ++tx) {
                // x is not reset between boxes, so each box continues where the previous one
                // stopped.
                const int stop = std::min(xEnd, x + f);
                for (; x < stop; ++x) {
                    frameSum[tx] += c[x];
                    beforeSum[tx] += before[x];
                    // Pixels the warp could not fill would add differences that say nothing about
                    // the compensation, so they stay out of both the sum and its divisor.
                    afterSum[tx] += covered[x] ? after[x] : 0;
                    warped[tx] += covered[x];
                }
            }
        }
        for (int tx = 0; tx < t.width; ++tx) {
            const int x0 = tx * f, x1 = std::min(xEnd, x0 + f);
            // The real box size, smaller than f x f when the frame is narrower or shorter than the
            // factor. Adding half the divisor below rounds the means to nearest.
            const int area = (y1 - y0) * (x1 - x0);
            const size_t i = static_cast<size_t>(ty) * t.width + tx;
            t.frame[i] = static_cast<unsigned char>((frameSum[tx] + area / 2) / area);
            t.before[i] = static_cast<unsigned char>((beforeSum[tx] + area / 2) / area);
            // Of 16 pixels, 7 with a source flag the box and 8 give a mean over those 8. Reaching
            // the else branch implies at least one warped pixel, so the division is defined.
            if (warped[tx] * 2 < area) {
                t.noSample[i] = 1;
            } else {
                t.after[i] = static_cast<unsigned char>((afterSum[tx] + warped[tx] / 2) / warped[tx]);
            }
            // The clamp matters when the frame is smaller than a box: at width 2 and factor 10 the
            // centre would be column 5.
            const int cx = std::min(width - 1, x0 + f / 2), cy = std::min(height - 1, y0 + f / 2);
            t.masked[i] = mask != nullptr && mask[static_cast<size_t>(cy) * width + cx] != 0 ? 1 : 0;
        }
    }
    return t;
}

// Rounds to nearest and clips at 255. With white 8, a difference of 4 becomes 128, and 8 or more
// becomes 255.
unsigned char ScaleDifference(unsigned char difference, int white) {
    const int v = (difference * 255 + white / 2) / std::max(1, white);
    return static_cast<unsigned char>(std::min(255, v));
}

int DifferenceWhite(const PairThumbnails& t) {
    if (t.before.empty()) return 8;
    // nth_element reorders its input, so it works on a copy and the thumbnail keeps its pixel
    // order.
    std::vector<unsigned char> sorted(t.before);
    const size_t k = (sorted.size() - 1) * 99 / 100;
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(k), sorted.end());
    // The floor of 8 keeps faint noise dark in a nearly still pair: a difference of 1 is then
    // drawn as 32, not as white.
    return std::max(8, static_cast<int>(sorted[k]));
}

Raster MaskOverlay(const PairThumbnails& t) {
    Raster r(t.width, t.height, 3);
    for (int y = 0; y < t.height; ++y) {
        for (int x = 0; x < t.width; ++x) {
            const size_t i = static_cast<size_t>(y) * t.width + x;
            const int g = t.frame[i];
            unsigned char* p = r.Pixel(x, y);
            // For grey 100 and the red mask colour this gives (162, 60, 60), so the picture stays
            // visible under the tint.
            if (t.masked[i]) {
                // 40 % colour: marked pixels never keep R = G = B.
                for (int c = 0; c < 3; ++c)
                    p[c] = static_cast<unsigned char>((g * 3 + kMaskColour[c] * 2 + 2) / 5);
            } else {
                p[0] = p[1] = p[2] = static_cast<unsigned char>(g);
            }
        }
    }
    return r;
}

Raster DifferenceImage(const PairThumbnails& t, bool afterCompensation, int white) {
    // Grey unless it holds the colour of missing sources.
    Raster r(t.width, t.height, afterCompensation ? 3 : 1);
    const std::vector<unsigned char>& d = afterCompensation ? t.after : t.before;
    for (int y = 0; y < t.height; ++y) {
        for (int x = 0; x < t.width; ++x) {
            const size_t i = static_cast<size_t>(y) * t.width + x;
            unsigned char* p = r.Pixel(x, y);
            // These boxes hold 0 in the after plane and would otherwise look black, like a perfect
            // match.
            if (afterCompensation && t.noSample[i]) {
                for (int c = 0; c < 3; ++c) p[c] = kNoSampleColour[c];
            } else {
                // Writes the same level to one or three channels, so the result is grey in either
                // format.
                for (int c = 0; c < r.channels; ++c) p[c] = ScaleDifference(d[i], white);
            }
        }
    }
    return r;
}

}  // namespace report
