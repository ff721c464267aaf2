// Containers and elementary streams through libavformat and libavcodec: the
// best video stream, every frame decoded and delivered as 8-bit planar YUV.
#include <sys/stat.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstring>
#include <vector>

#include "FfmpegDetail.h"
#include "H264Header.h"
#include "VideoDetail.h"

namespace video {
namespace {

using detail::PlanarFormat;

// The chroma format closest to a decoder's pixel format: grey stays grey,
// RGB becomes 4:4:4 (no chroma lost), YUV keeps its subsampling where we
// have it, anything else becomes 4:2:0.
lumen::ChromaFormat NearestFormat(AVPixelFormat f) {
    // The tests run from special to general: RGB and palette formats are taken out before the
    // subsampling checks, because their chroma shifts say nothing about YUV layout.
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(f);
    // A format FFmpeg has no descriptor for ends up as 4:2:0, the same fallback as an unmatched
    // subsampling.
    if (d == nullptr) return lumen::YUV420;
    if (d->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL)) return lumen::YUV444;
    // One component is plain grey and two are grey with alpha; the alpha is dropped.
    if (d->nb_components <= 2) return lumen::YUV400;
    if (d->log2_chroma_w == 1 && d->log2_chroma_h == 1) return lumen::YUV420;
    if (d->log2_chroma_w == 1 && d->log2_chroma_h == 0) return lumen::YUV422;
    if (d->log2_chroma_w == 0 && d->log2_chroma_h == 0) return lumen::YUV444;
    // Layouts without a counterpart here land on this line: 4:1:1 has shifts 2 and 0, 4:4:0 has 0
    // and 1, and both are resampled to 4:2:0.
    return lumen::YUV420;
}

// 8-bit planar formats whose planes are copied as they are (full-range "j"
// variants included: samples are taken as stored).
bool CopiesDirectly(AVPixelFormat f, lumen::ChromaFormat target) {
    switch (target) {
        case lumen::YUV400:
            return f == AV_PIX_FMT_GRAY8;
        case lumen::YUV420:
            return f == AV_PIX_FMT_YUV420P || f == AV_PIX_FMT_YUVJ420P;
        case lumen::YUV422:
            return f == AV_PIX_FMT_YUV422P || f == AV_PIX_FMT_YUVJ422P;
        case lumen::YUV444:
            return f == AV_PIX_FMT_YUV444P || f == AV_PIX_FMT_YUVJ444P;
        default:
            return false;
    }
}

// Planar little-endian 9- to 16-bit YUV or grey of the target's layout: each
// sample is rounded to 8 bits as the Y4M reader does.
bool ShiftsDirectly(AVPixelFormat f, lumen::ChromaFormat target) {
    // A true result promises what the loop in Deliver relies on: plane c holds component c alone,
    // as two-byte little-endian samples with the value in the low bits. For example, yuv420p10le
    // passes, while p010le fails because its U and V share a plane and its values sit in the high
    // bits.
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(f);
    if (d == nullptr || NearestFormat(f) != target) return false;
    if ((d->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_BE | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_FLOAT |
                     AV_PIX_FMT_FLAG_BITSTREAM)) != 0)
        return false;
    // Single-component grey does not carry the planar flag, so the flag is demanded only when
    // there are several components.
    if (!(d->flags & AV_PIX_FMT_FLAG_PLANAR) && d->nb_components > 1) return false;
    // Just the planes that get delivered are checked, so a fourth alpha plane does not rule a
    // format out.
    const int used = target == lumen::YUV400 ? 1 : 3;
    for (int c = 0; c < used; ++c) {
        const AVComponentDescriptor& comp = d->comp[c];
        // Depth must be at least 9, which keeps the shift in Deliver at 1 or more and its rounding
        // term valid.
        if (comp.depth <= 8 || comp.depth > 16 || comp.step != 2 || comp.shift != 0 || comp.offset != 0 ||
            comp.plane != c)
            return false;
    }
    return true;
}

// True when the header of an MP4/MOV file already holds everything that
// avformat_find_stream_info would find by decoding the first frames of its
// one video stream, as far as this reader and its decoder use it: then that
// decode (a whole frame on one thread, some 30 ms at 1080p) is spared.
//
// This holds for H.264 in frames only (no fields), whose timing messages do
// not flag frames as fields, and whose SPS gives a reorder depth at least
// that of the container's composition times (which show frames held back):
// - the look then decodes the first frame only, and the decoder's delay
//   becomes the SPS's depth at that frame's first slice, before any frame
//   comes out, whichever of the two it started from; nothing raises it
//   later;
// - the pixel format, profile, level, sample aspect ratio, bit depth and
//   chroma siting that the look would add are set by the decoder from the
//   same SPS, and the colour fields are kept or overridden by it alike;
// - every frame is progressive, and the header's field order says so or
//   nothing, so the field order found is "progressive" either way;
// - the size, time base, frame rate, frame count, durations and display
//   matrix come from the header in both cases, and so do the packets.
bool HeaderTellsAll(const AVFormatContext* format) {
    if (std::strcmp(format->iformat->name, "mov,mp4,m4a,3gp,3g2,mj2") != 0) return false;
    const AVStream* video = nullptr;
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        if (format->streams[i]->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) continue;
        if (video != nullptr) return false;  // the best of several is chosen by what the look finds
        video = format->streams[i];
    }
    if (video == nullptr) return false;
    const AVCodecParameters* c = video->codecpar;
    if (c->codec_id != AV_CODEC_ID_H264 || c->width <= 0 || c->height <= 0 || c->video_delay < 1 ||
        c->video_delay > 16 || (c->field_order != AV_FIELD_UNKNOWN && c->field_order != AV_FIELD_PROGRESSIVE))
        return false;
    if (video->time_base.num <= 0 || video->time_base.den <= 0 || video->avg_frame_rate.num <= 0 ||
        video->avg_frame_rate.den <= 0)
        return false;
    detail::H264SequenceFacts sps;
    if (c->extradata == nullptr ||
        !detail::ReadAvcSequenceFacts(c->extradata, static_cast<std::size_t>(c->extradata_size), &sps))
        return false;
    return sps.frameMbsOnly && !sps.picStructPresent && sps.bitstreamRestriction &&
           c->video_delay <= sps.maxNumReorderFrames;
}

class FfmpegReader : public FrameReader {
  public:
    FfmpegReader(const std::string& displayName, const ReaderOptions& options)
        : name(displayName), threads(options.threads) {}
    ~FfmpegReader() override {
        ReleaseDecoder();
        avformat_close_input(&format);
    }

    bool Open(std::string* message);
    const StreamInfo& Info() const override { return info; }
    Status Next(lumen::YUVImage& frame) override;

  private:
    Status Fail(const std::string& cause) {
        failed = true;
        error = name + ": " + cause;
        return kError;
    }
    Status Decode();
    // Frees the decoder, its threads and frames (the stream's tens of MB at
    // 1080p): done as soon as the stream has ended, on the thread that read
    // it, so that the run's last pairs need not wait for it at the end.
    void ReleaseDecoder() {
        sws_freeContext(scaler);
        scaler = nullptr;
        av_frame_free(&converted);
        av_frame_free(&decoded);
        av_packet_free(&packet);
        avcodec_free_context(&decoder);
    }
    bool Deliver(lumen::YUVImage& frame);
    // Records the presentation time of the frame in `decoded`.
    void NoteTime();

    std::string name;
    int threads = 0;
    long long lastPts = AV_NOPTS_VALUE;
    long long frameTicks = 0;  // one frame at the nominal rate, in the stream's time base
    StreamInfo info;
    AVFormatContext* format = nullptr;
    AVCodecContext* decoder = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* decoded = nullptr;
    AVFrame* converted = nullptr;
    SwsContext* scaler = nullptr;
    int streamIndex = -1;
    bool demuxerDone = false;
    // The end of the last packet of the stream, in AV_TIME_BASE units, to
    // tell a file cut short from one that ends where its header says.
    int64_t lastPacketEnd = AV_NOPTS_VALUE;
    Status EndOrCut();
    bool firstPending = false;
    bool failed = false;
    bool ended = false;  // the stream ended whole and the decoder is released
    long long frameIndex = 0;
    std::vector<unsigned char> scratch;
};

bool FfmpegReader::Open(std::string* message) {
    detail::QuietFfmpegLog();
    detail::TakeFfmpegLogLine();
    // "file:" keeps a name with a colon from being taken for a protocol.
    int r = avformat_open_input(&format, ("file:" + name).c_str(), nullptr, nullptr);
    if (r < 0) {
        *message = name + ": not a video FFmpeg can read: " + detail::FfmpegErrorText(r);
        return false;
    }
    if (!HeaderTellsAll(format) && (r = avformat_find_stream_info(format, nullptr)) < 0) {
        *message = name + ": FFmpeg cannot read its streams: " + detail::FfmpegErrorText(r);
        return false;
    }
    const AVCodec* codec = nullptr;
    streamIndex = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    if (streamIndex < 0) {
        *message = name + (streamIndex == AVERROR_DECODER_NOT_FOUND ? ": FFmpeg has no decoder for its video"
                                                                    : ": holds no video stream");
        return false;
    }
    for (unsigned i = 0; i < format->nb_streams; ++i)
        if (static_cast<int>(i) != streamIndex) format->streams[i]->discard = AVDISCARD_ALL;
    AVStream* stream = format->streams[streamIndex];
    // A size the container announces is checked before any frame is decoded.
    if (stream->codecpar->width > 0 && stream->codecpar->height > 0) {
        const std::string problem =
            detail::GeometryProblem(stream->codecpar->width, stream->codecpar->height);
        if (!problem.empty()) {
            *message = name + ": " + problem;
            return false;
        }
    }
    decoder = avcodec_alloc_context3(codec);
    packet = av_packet_alloc();
    decoded = av_frame_alloc();
    if (decoder == nullptr || packet == nullptr || decoded == nullptr) {
        *message = name + ": out of memory";
        return false;
    }
    if ((r = avcodec_parameters_to_context(decoder, stream->codecpar)) < 0) {
        *message = name + ": cannot start the " + codec->name + " decoder: " + detail::FfmpegErrorText(r);
        return false;
    }
    // Frame and slice threads: H.264 decodes several frames at once.
    decoder->thread_count = threads > 0 ? threads : 0;
    decoder->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
    decoder->pkt_timebase = stream->time_base;
    if ((r = avcodec_open2(decoder, codec, nullptr)) < 0) {
        *message = name + ": cannot start the " + codec->name + " decoder: " + detail::FfmpegErrorText(r);
        return false;
    }
    // The first frame fixes the geometry and format, and shows that the
    // stream decodes at all before anything is written.
    const Status s = Decode();
    if (s != kFrame) {
        *message = s == kEnd ? name + ": its video stream holds no frame" : error;
        return false;
    }
    firstPending = true;
    const std::string problem = detail::GeometryProblem(decoded->width, decoded->height);
    if (!problem.empty()) {
        *message = name + ": " + problem;
        return false;
    }
    const AVPixelFormat pixel = static_cast<AVPixelFormat>(decoded->format);
    info.kind = "video";
    info.codec = codec->name;
    info.width = decoded->width;
    info.height = decoded->height;
    info.format = NearestFormat(pixel);
    info.interlaced = decoded->interlaced_frame != 0;
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(pixel);
    info.bitDepth = d != nullptr ? d->comp[0].depth : 8;
    AVRational rate = stream->avg_frame_rate;
    if (rate.num <= 0 || rate.den <= 0) rate = stream->r_frame_rate;
    if (rate.num <= 0 || rate.den <= 0) rate = AVRational{25, 1};
    info.rateNum = rate.num;
    info.rateDen = rate.den;
    info.frames = stream->nb_frames > 0 ? stream->nb_frames : -1;
    if (decoded->interlaced_frame)
        info.fieldOrder = decoded->top_field_first ? 't' : 'b';
    else if (stream->codecpar->field_order == AV_FIELD_TT || stream->codecpar->field_order == AV_FIELD_TB)
        info.fieldOrder = 't';
    else if (stream->codecpar->field_order == AV_FIELD_BB || stream->codecpar->field_order == AV_FIELD_BT)
        info.fieldOrder = 'b';
    info.interlaced = info.fieldOrder != 'p';
    AVRational aspect = av_guess_sample_aspect_ratio(format, stream, decoded);
    if (aspect.num > 0 && aspect.den > 0) info.aspectNum = aspect.num, info.aspectDen = aspect.den;
    info.colorRange = decoded->color_range;
    info.colorPrimaries = decoded->color_primaries;
    info.colorTransfer = decoded->color_trc;
    info.colorMatrix = decoded->colorspace;
    if (info.colorRange == AVCOL_RANGE_UNSPECIFIED) info.colorRange = stream->codecpar->color_range;
    if (info.colorPrimaries == AVCOL_PRI_UNSPECIFIED) info.colorPrimaries = stream->codecpar->color_primaries;
    if (info.colorTransfer == AVCOL_TRC_UNSPECIFIED) info.colorTransfer = stream->codecpar->color_trc;
    if (info.colorMatrix == AVCOL_SPC_UNSPECIFIED) info.colorMatrix = stream->codecpar->color_space;
    size_t matrixSize = 0;
    const uint8_t* matrix = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, &matrixSize);
    if (matrix != nullptr && matrixSize >= 9 * sizeof(int32_t)) {
        std::memcpy(info.displayMatrix.data(), matrix, 9 * sizeof(int32_t));
        // The identity says nothing.
        const int32_t identity[9] = {1 << 16, 0, 0, 0, 1 << 16, 0, 0, 0, 1 << 30};
        info.hasDisplayMatrix = std::memcmp(info.displayMatrix.data(), identity, sizeof identity) != 0;
    }
    if (stream->time_base.num > 0 && stream->time_base.den > 0) {
        info.timeBaseNum = stream->time_base.num;
        info.timeBaseDen = stream->time_base.den;
        info.times = std::make_shared<FrameTimes>();
        frameTicks = av_rescale_q(1, av_inv_q(rate), stream->time_base);
        if (frameTicks < 1) frameTicks = 1;
    }
    // Only a regular file can be opened again for its other streams (a pipe would lose its data).
    struct stat st;
    if (stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode)) info.source = name;
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        const AVMediaType type = format->streams[i]->codecpar->codec_type;
        if (type == AVMEDIA_TYPE_AUDIO || type == AVMEDIA_TYPE_SUBTITLE) ++info.otherStreams;
    }
    const char* pixelName = d != nullptr ? d->name : "an unknown pixel format";
    if (!CopiesDirectly(pixel, info.format)) {
        if (ShiftsDirectly(pixel, info.format))
            notes = name + ": " + std::to_string(info.bitDepth) + "-bit samples (" + pixelName +
                    ") are reduced to 8 bits (rounded)\n";
        else
            notes = name + ": frames in " + pixelName + " are converted to 8-bit " + FormatName(info.format) +
                    (info.format == lumen::YUV400 ? " (grey)\n" : " YUV\n");
    }
    return true;
}

void FfmpegReader::NoteTime() {
    if (!info.times) return;
    long long pts = decoded->best_effort_timestamp;
    if (pts == AV_NOPTS_VALUE) pts = decoded->pts;
    // A frame without a time, or one that would go back, follows the last at the nominal rate.
    if (pts == AV_NOPTS_VALUE || (lastPts != AV_NOPTS_VALUE && pts <= lastPts))
        pts = lastPts == AV_NOPTS_VALUE ? 0 : lastPts + frameTicks;
    lastPts = pts;
    info.times->Add(pts);
}

FrameReader::Status FfmpegReader::Decode() {
    const std::string frame = "frame " + std::to_string(frameIndex);
    for (;;) {
        int r = avcodec_receive_frame(decoder, decoded);
        if (r == 0) return kFrame;
        if (r == AVERROR_EOF) return EndOrCut();
        if (r != AVERROR(EAGAIN)) return Fail(frame + " cannot be decoded: " + detail::FfmpegErrorText(r));
        if (demuxerDone) return kEnd;
        r = av_read_frame(format, packet);
        if (r == AVERROR_EOF) {
            demuxerDone = true;
            r = avcodec_send_packet(decoder, nullptr);  // drains the frames the decoder holds back
            if (r < 0 && r != AVERROR_EOF)
                return Fail(frame + " cannot be decoded: " + detail::FfmpegErrorText(r));
            continue;
        }
        if (r < 0) return Fail("cannot read " + frame + ": " + detail::FfmpegErrorText(r));
        if (packet->stream_index != streamIndex) {
            av_packet_unref(packet);
            continue;
        }
        if (packet->pts != AV_NOPTS_VALUE)
            lastPacketEnd = av_rescale_q(packet->pts + std::max<int64_t>(packet->duration, 0),
                                         format->streams[streamIndex]->time_base, AV_TIME_BASE_Q);
        r = avcodec_send_packet(decoder, packet);
        av_packet_unref(packet);
        if (r < 0 && r != AVERROR(EAGAIN))
            return Fail(frame + " cannot be decoded: " + detail::FfmpegErrorText(r));
    }
}

// The stream ended: a file whose header announces a longer stream than was
// read (a recording cut short) is said to be cut, not complete.
FrameReader::Status FfmpegReader::EndOrCut() {
    const AVStream* stream = format->streams[streamIndex];
    int64_t announced = AV_NOPTS_VALUE;
    if (stream->duration > 0 && stream->duration != AV_NOPTS_VALUE)
        announced = av_rescale_q(stream->duration, stream->time_base, AV_TIME_BASE_Q);
    else if (format->nb_streams == 1 && format->duration > 0 && format->duration != AV_NOPTS_VALUE)
        announced = format->duration;
    if (announced == AV_NOPTS_VALUE || lastPacketEnd == AV_NOPTS_VALUE) return kEnd;
    // Containers disagree on whether the duration counts from the start time
    // (Matroska's runs from 0): the end is compared with the duration alone,
    // which may miss a cut of a late-starting file but never calls a whole
    // one cut.
    const int64_t frameTime = av_rescale(AV_TIME_BASE, info.rateDen, info.rateNum);
    const int64_t slack = std::max(2 * frameTime, announced / 20);
    if (lastPacketEnd + slack >= announced) return kEnd;
    char seconds[64];
    std::snprintf(seconds, sizeof seconds, "%.3f s of the %.3f s its header announces", lastPacketEnd / 1e6,
                  announced / 1e6);
    return Fail("the file ends inside frame " + std::to_string(frameIndex) + " (after " + seconds + ")");
}

// Tries the paths from cheapest to most general: copy, round to 8 bits, then libswscale. The path
// is chosen for each frame from its own pixel format, so a format change within a stream is
// handled; the target stays info.format.
bool FfmpegReader::Deliver(lumen::YUVImage& frame) {
    const AVPixelFormat pixel = static_cast<AVPixelFormat>(decoded->format);
    int cw, ch;
    detail::FileChromaSize(info.format, info.width, info.height, &cw, &ch);
    const int planes = info.format == lumen::YUV400 ? 1 : 3;
    const lumen::CompType comps[3] = {lumen::COMP_Y, lumen::COMP_U, lumen::COMP_V};
    if (CopiesDirectly(pixel, info.format)) {
        for (int p = 0; p < planes; ++p)
            detail::StorePlane(decoded->data[p], decoded->linesize[p], p == 0 ? info.width : cw,
                               p == 0 ? info.height : ch, frame, comps[p]);
        return true;
    }
    if (ShiftsDirectly(pixel, info.format)) {
        const int depth = av_pix_fmt_desc_get(pixel)->comp[0].depth;
        const int shift = depth - 8;
        // Half of one 8-bit step, added to round to nearest. For 10 bits the shift is 2 and half
        // is 2: 513 gives 515 >> 2 = 128, and 1023 gives 1025 >> 2 = 256, which the clamp below
        // brings back to 255.
        const unsigned half = 1u << (shift - 1);
        for (int p = 0; p < planes; ++p) {
            const int w = p == 0 ? info.width : cw, h = p == 0 ? info.height : ch;
            scratch.resize(static_cast<std::size_t>(w) * h);
            for (int y = 0; y < h; ++y) {
                // linesize can exceed the row's bytes because of padding and can be negative for
                // bottom-up frames, so the offset is computed as a signed value.
                const unsigned char* row =
                    decoded->data[p] + static_cast<std::ptrdiff_t>(y) * decoded->linesize[p];
                unsigned char* out = scratch.data() + static_cast<std::size_t>(y) * w;
                for (int x = 0; x < w; ++x) {
                    // Built from two bytes, low byte first, so the result does not depend on the
                    // host's byte order or on alignment.
                    const unsigned v = row[2 * x] | (static_cast<unsigned>(row[2 * x + 1]) << 8);
                    out[x] = static_cast<unsigned char>(std::min((v + half) >> shift, 255u));
                }
            }
            detail::StorePlane(scratch.data(), w, w, h, frame, comps[p]);
        }
        return true;
    }
    const AVPixelFormat target = PlanarFormat(info.format);
    // Returns the same context while the parameters match and replaces it when the pixel format
    // changes, so repeated frames do not pay for the setup.
    scaler = sws_getCachedContext(scaler, info.width, info.height, pixel, info.width, info.height, target,
                                  SWS_BICUBIC | SWS_ACCURATE_RND, nullptr, nullptr, nullptr);
    // Allocated once, as its size and format depend on info alone. If the buffer cannot be had,
    // Next fails for good, so the half-made frame is not used later.
    if (converted == nullptr) {
        converted = av_frame_alloc();
        if (converted == nullptr) return false;
        converted->format = target;
        converted->width = info.width;
        converted->height = info.height;
        if (av_frame_get_buffer(converted, 0) < 0) return false;
    }
    if (scaler == nullptr) return false;
    // sws_scale returns the number of rows it wrote, so zero counts as a failure too.
    if (sws_scale(scaler, decoded->data, decoded->linesize, 0, info.height, converted->data,
                  converted->linesize) <= 0)
        return false;
    for (int p = 0; p < planes; ++p)
        detail::StorePlane(converted->data[p], converted->linesize[p], p == 0 ? info.width : cw,
                           p == 0 ? info.height : ch, frame, comps[p]);
    return true;
}

FrameReader::Status FfmpegReader::Next(lumen::YUVImage& frame) {
    if (failed) return kError;
    const std::string problem = detail::FrameProblem(frame, info);
    if (!problem.empty()) return Fail("frame " + std::to_string(frameIndex) + ": " + problem);
    if (firstPending) {
        firstPending = false;
    } else {
        // Once ended, the drained decoder would say the same again.
        const Status s = ended ? kEnd : Decode();
        if (s == kEnd && info.times) info.times->MarkEnd();
        if (s == kEnd && !ended) {
            ended = true;
            ReleaseDecoder();
        }
        if (s != kFrame) return s;
    }
    if (decoded->width != info.width || decoded->height != info.height)
        return Fail("frame " + std::to_string(frameIndex) + " is " + std::to_string(decoded->width) + "x" +
                    std::to_string(decoded->height) + ", the stream began with " +
                    std::to_string(info.width) + "x" + std::to_string(info.height));
    const char* pixelName = av_get_pix_fmt_name(static_cast<AVPixelFormat>(decoded->format));
    const bool ok = Deliver(frame);
    NoteTime();
    av_frame_unref(decoded);
    if (!ok) {
        return Fail("frame " + std::to_string(frameIndex) + ": cannot convert its samples" +
                    (pixelName != nullptr ? std::string(" from ") + pixelName : std::string()));
    }
    ++frameIndex;
    return kFrame;
}

}  // namespace

namespace detail {

std::unique_ptr<FrameReader> OpenFfmpegFile(const std::string& name, const ReaderOptions& options,
                                            std::string* error) {
    auto reader = std::make_unique<FfmpegReader>(name, options);
    if (!reader->Open(error)) return nullptr;
    return reader;
}

}  // namespace detail
}  // namespace video
