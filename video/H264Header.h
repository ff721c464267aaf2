// What an H.264 sequence parameter set says about the frames that follow,
// read from an MP4/MOV decoder configuration record (avcC): enough for the
// reader to know whether a look at the first frames could tell it anything
// the header does not.
#ifndef GMC_VIDEO_H264HEADER_H
#define GMC_VIDEO_H264HEADER_H

#include <cstddef>
#include <cstdint>

namespace video {
namespace detail {

struct H264SequenceFacts {
    bool frameMbsOnly = false;      // frames only: no fields, no field/frame macroblock pairs
    bool picStructPresent = false;  // timing messages may flag frames as fields
    bool bitstreamRestriction = false;
    int maxNumReorderFrames = -1;  // with bitstreamRestriction
};

// Reads the one sequence parameter set of an avcC record; false when the
// record is not one, holds another number of them, or one cannot be read
// to the end of its VUI (truncated, reserved values, out of range).
bool ReadAvcSequenceFacts(const uint8_t* data, std::size_t size, H264SequenceFacts* facts);

}  // namespace detail
}  // namespace video

#endif
