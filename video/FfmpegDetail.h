// Pieces shared by the FFmpeg reader and writer that need FFmpeg's types
// (kept out of VideoDetail.h, which builds without FFmpeg's headers).
#ifndef GMC_VIDEO_FFMPEGDETAIL_H
#define GMC_VIDEO_FFMPEGDETAIL_H

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/pixfmt.h>
}

#include <string>

#include "FrameIO.h"

struct AVAudioFifo;

namespace video {
namespace detail {

// True when a header of `container` with the video stream `video` and a
// copy of `other` can be written (into memory, thrown away).
bool HeaderTakes(const AVOutputFormat* container, const AVStream* video, const AVStream* other);

// One audio stream re-encoded for a container that cannot hold its codec.
class AudioRecoder {
  public:
    AudioRecoder() = default;
    AudioRecoder(const AudioRecoder&) = delete;
    AudioRecoder& operator=(const AudioRecoder&) = delete;
    ~AudioRecoder();
    // Opens a decoder for `in` and the first encoder the container takes
    // beside `video` at the input's sample rate; its name in *chosen.
    bool Open(const AVOutputFormat* container, const AVStream* video, const AVStream* in,
              std::string* chosen);
    // The parameters of the output stream (after Open).
    bool Describe(AVStream* out) const;
    // Decodes `packet` (null at the end: flushes) and writes what the encoder
    // gives to `muxer` as stream `out`; an FFmpeg error code below 0.
    int Feed(const AVPacket* packet, AVFormatContext* muxer, AVStream* out);

  private:
    int Encode(bool last, AVFormatContext* muxer, AVStream* out);
    int Drain(AVFormatContext* muxer, AVStream* out);

    AVCodecContext* decoder = nullptr;
    AVCodecContext* encoder = nullptr;
    AVAudioFifo* fifo = nullptr;
    AVFrame* decoded = nullptr;
    AVFrame* converted = nullptr;
    AVFrame* chunk = nullptr;
    AVPacket* packet = nullptr;
    AVRational inTimeBase{1, 1};
    long long nextPts = AV_NOPTS_VALUE;
    int channels = 0;
    int frameSize = 0;
    bool finished = false;
};

// The 8-bit planar FFmpeg format of a chroma format (4:2:0 for any other).
AVPixelFormat PlanarFormat(lumen::ChromaFormat f);

}  // namespace detail
}  // namespace video

#endif
