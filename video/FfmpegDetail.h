// Pieces shared by the FFmpeg reader and writer that need FFmpeg's types
// (kept out of VideoDetail.h, which builds without FFmpeg's headers).
#ifndef GMC_VIDEO_FFMPEGDETAIL_H
#define GMC_VIDEO_FFMPEGDETAIL_H

extern "C" {
#include <libavutil/pixfmt.h>
}

#include "FrameIO.h"

namespace video {
namespace detail {

// The 8-bit planar FFmpeg format of a chroma format (4:2:0 for any other).
AVPixelFormat PlanarFormat(lumen::ChromaFormat f);

}  // namespace detail
}  // namespace video

#endif
