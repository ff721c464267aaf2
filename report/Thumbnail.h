// Small copies of a frame pair for the report: the current frame with its
// motion mask, and the absolute differences before and after compensation,
// all reduced by one whole factor so that a thumbnail pixel covers a square
// box of frame pixels.
#ifndef GMC_REPORT_THUMBNAIL_H
#define GMC_REPORT_THUMBNAIL_H

#include <vector>

#include "Png.h"

namespace report {

// The largest thumbnail the report stores, per side.
constexpr int kThumbMaxWidth = 480;
constexpr int kThumbMaxHeight = 600;

// The reduction factor for a width x height frame and the thumbnail size it
// gives (at least 1 x 1; a box at the right or bottom edge may be cut off).
int ThumbFactor(int width, int height);

struct PairThumbnails {
    int width = 0;  // thumbnail size
    int height = 0;
    int factor = 1;
    std::vector<unsigned char> frame;     // mean of the current frame over each box
    std::vector<unsigned char> masked;    // 1 where the mask is set at the box's centre sample
    std::vector<unsigned char> before;    // mean |current - previous| over each box
    std::vector<unsigned char> after;     // mean |current - compensated| over the box's warped pixels
    std::vector<unsigned char> noSample;  // 1 where less than half the box had a warp source
};

// Planes are width x height with stride width; `model` is the applied affine
// model (a0..a5), which tells which pixels the warp could fill.
PairThumbnails MakeThumbnails(const unsigned char* current, const unsigned char* previous,
                              const unsigned char* compensated, const unsigned char* mask, int width,
                              int height, const double model[6]);

// Differences from 0 to `white` (and beyond) spread over 0 to 255.
unsigned char ScaleDifference(unsigned char difference, int white);

// The grey level at which a pair's difference images turn white: the 99th
// percentile of the difference before compensation, at least 8.
int DifferenceWhite(const PairThumbnails& t);

// The three images of a strip. The overlay mixes kMaskColour into the
// marked pixels (grey pixels stay grey: R = G = B exactly where unmarked);
// the difference before compensation is grey, the one after is RGB with
// the pixels without a warp source painted kNoSampleColour.
constexpr unsigned char kMaskColour[3] = {255, 0, 0};
constexpr unsigned char kNoSampleColour[3] = {40, 90, 200};
Raster MaskOverlay(const PairThumbnails& t);
Raster DifferenceImage(const PairThumbnails& t, bool afterCompensation, int white);

}  // namespace report

#endif
