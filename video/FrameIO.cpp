/*
 * Names the chroma formats in the short form used in messages, and gives readers a default way to
 * skip frames by reading them into a throwaway image.
 */
#include "FrameIO.h"

namespace video {

const char* FormatName(lumen::ChromaFormat f) {
    switch (f) {
        case lumen::YUV400:
            return "400";
        case lumen::YUV420:
            return "420";
        case lumen::YUV422:
            return "422";
        case lumen::YUV444:
            return "444";
        default:
            return "unknown";
    }
}

// A count of zero or less reads nothing and still gives kFrame. A kEnd or kError from Next stops
// the loop early and is passed on unchanged.
FrameReader::Status FrameReader::Skip(long long count) {
    if (count <= 0) return kFrame;
    const StreamInfo& info = Info();
    lumen::YUVImage scratch(info.format, info.width, info.height);
    for (long long k = 0; k < count; ++k) {
        const Status s = Next(scratch);
        if (s != kFrame) return s;
    }
    return kFrame;
}

}  // namespace video
