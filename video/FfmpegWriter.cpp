// Video containers through libavcodec and libavformat: FFV1 (lossless) in
// .mkv, .avi and .nut, H.264 in .mp4, .mov and .m4v, VP9 in .webm, or the
// encoder named by WriterOptions.codec.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <cstring>

#include "FfmpegDetail.h"
#include "OutputFile.h"
#include "VideoDetail.h"

namespace video {
namespace {

using detail::PlanarFormat;

// Matches the lower-case extension with its dot. Null means there is no preference, and Open falls
// back to the container's own default codec.
const char* DefaultEncoder(const std::string& ext) {
    if (ext == ".mkv" || ext == ".avi" || ext == ".nut") return "ffv1";
    if (ext == ".mp4" || ext == ".mov" || ext == ".m4v") return "libx264";
    if (ext == ".webm") return "libvpx-vp9";
    return nullptr;
}

bool Supports(const AVCodec* codec, AVPixelFormat f) {
    // A missing list means the encoder does not state its formats, so the format is let through
    // and avcodec_open2 has the last word.
    if (codec->pix_fmts == nullptr) return true;
    for (const AVPixelFormat* p = codec->pix_fmts; *p != AV_PIX_FMT_NONE; ++p)
        if (*p == f) return true;
    return false;
}

// Open must succeed before Write, and Finish or Abort ends the output. Each frame passes from the
// caller's image into encoded, directly or through source and the scaler, then through the encoder
// to the muxer, which writes to the path given by file.
class FfmpegWriter : public FrameWriter {
  public:
    FfmpegWriter(const std::string& outputName, const StreamInfo& stream) : name(outputName), info(stream) {
        // The rate becomes the encoder's time base, turned upside down, so both parts must be
        // positive; an unusable rate becomes 25/1.
        if (info.rateNum <= 0 || info.rateDen <= 0) info.rateNum = 25, info.rateDen = 1;
    }
    ~FfmpegWriter() override {
        // An output dropped without Finish is discarded rather than left half written.
        if (!done) Abort();
        sws_freeContext(scaler);
        av_frame_free(&source);
        av_frame_free(&encoded);
        av_packet_free(&packet);
        avcodec_free_context(&encoder);
        // Finish and Abort close this and null the pointer, which avio_closep accepts.
        if (muxer != nullptr) avio_closep(&muxer->pb);
        avformat_free_context(muxer);
    }

    bool Open(const std::string& codecName, std::string* message);
    std::string TemporaryPath() const override { return file.TemporaryPath(); }
    bool Write(const lumen::YUVImage& frame) override;
    bool Finish() override;
    void Abort() override;

  private:
    // Keeps the first cause, since later errors are usually its consequences. It always returns
    // false, so callers can return its result or assign it to ok.
    bool Fail(const std::string& cause) {
        if (error.empty()) error = "output '" + name + "': " + cause;
        return false;
    }
    bool Drain();

    std::string name;
    StreamInfo info;
    OutputFile file;
    AVFormatContext* muxer = nullptr;
    AVCodecContext* encoder = nullptr;
    AVStream* stream = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* encoded = nullptr;
    AVFrame* source = nullptr;  // the frame in its own planar format, when the encoder wants another
    SwsContext* scaler = nullptr;
    // Number of frames accepted by the encoder, and the timestamp of the next one.
    long long frameIndex = 0;
    // Set by Finish and Abort; Write refuses frames from then on.
    bool done = false;
    bool finished = false;  // Finish completed the file
};

// Settles the container, encoder and pixel format, opens the encoder, and only then creates the
// file and writes its header. Settings the encoder refuses therefore fail before any output file
// is made.
bool FfmpegWriter::Open(const std::string& codecName, std::string* message) {
    detail::QuietFfmpegLog();
    detail::TakeFfmpegLogLine();
    const std::string ext = detail::LowerExtension(name);
    const AVOutputFormat* container = av_guess_format(nullptr, name.c_str(), nullptr);
    if (container == nullptr) {
        *message = "output '" + name + "': FFmpeg knows no container for '" + ext + "'";
        return false;
    }
    const AVCodec* codec = nullptr;
    // An encoder asked for by name has no fallback: if it is missing or not for video, opening
    // fails.
    if (!codecName.empty()) {
        codec = avcodec_find_encoder_by_name(codecName.c_str());
        if (codec == nullptr || codec->type != AVMEDIA_TYPE_VIDEO) {
            *message = "output '" + name + "': FFmpeg has no video encoder named '" + codecName + "'";
            return false;
        }
    } else {
        const char* preferred = DefaultEncoder(ext);
        // The preferred encoder may be absent from the FFmpeg libraries in use, for example when
        // they were built without libx264; the container's default codec is tried next.
        if (preferred != nullptr) codec = avcodec_find_encoder_by_name(preferred);
        if (codec == nullptr && container->video_codec != AV_CODEC_ID_NONE)
            codec = avcodec_find_encoder(container->video_codec);
        if (codec == nullptr) {
            *message = "output '" + name + "': no video encoder is available for '" + ext + "'";
            return false;
        }
    }
    // Only a definite no is refused here. A negative answer means the container cannot tell, and
    // writing the header decides later.
    if (avformat_query_codec(container, codec->id, FF_COMPLIANCE_NORMAL) == 0) {
        *message = "output '" + name + "': the " + container->name + " container cannot hold " + codec->name;
        return false;
    }
    // Players expect 4:2:0 in .mp4, .mov and .webm; lossless containers keep the frames' own layout.
    const bool forPlayers = ext == ".mp4" || ext == ".mov" || ext == ".m4v" || ext == ".webm";
    const AVPixelFormat natural = PlanarFormat(info.format);
    AVPixelFormat wanted = forPlayers ? AV_PIX_FMT_YUV420P : natural;
    // Reached only when the encoder does have a list, as Supports accepts everything without one.
    // The choice is measured against the frames' own format, not the 4:2:0 wish, to lose as little
    // as possible.
    if (!Supports(codec, wanted))
        wanted = avcodec_find_best_pix_fmt_of_list(codec->pix_fmts, natural, 0, nullptr);
    if (wanted == AV_PIX_FMT_NONE) {
        *message = "output '" + name + "': " + codec->name + " takes no pixel format gmc can give it";
        return false;
    }

    // libx264 refuses odd sizes of subsampled chroma itself, but leaks on the way.
    const AVPixFmtDescriptor* layout = av_pix_fmt_desc_get(wanted);
    // The rule depends on the layout chosen: a width of 5 is refused for 4:2:0 and 4:2:2 but not
    // for 4:4:4, and an odd height is refused for 4:2:0 but not for 4:2:2.
    if (std::string(codec->name) == "libx264" && layout != nullptr &&
        ((layout->log2_chroma_w > 0 && info.width % 2 != 0) ||
         (layout->log2_chroma_h > 0 && info.height % 2 != 0))) {
        *message = "output '" + name + "': H.264 (libx264) in " + layout->name +
                   " needs an even width and height; " + "the frames are " + std::to_string(info.width) +
                   "x" + std::to_string(info.height);
        return false;
    }
    encoder = avcodec_alloc_context3(codec);
    packet = av_packet_alloc();
    encoded = av_frame_alloc();
    if (encoder == nullptr || packet == nullptr || encoded == nullptr) {
        *message = "output '" + name + "': out of memory";
        return false;
    }
    encoder->width = info.width;
    encoder->height = info.height;
    encoder->pix_fmt = wanted;
    // One tick lasts exactly one frame, so the frame number can serve as the timestamp. At
    // 30000/1001 frames per second a tick is 1001/30000 s.
    encoder->time_base = AVRational{info.rateDen, info.rateNum};
    encoder->framerate = AVRational{info.rateNum, info.rateDen};
    encoder->sample_aspect_ratio = AVRational{1, 1};
    // Some containers store the codec headers once in the file header instead of in the stream.
    // The encoder must know this before it is opened.
    if (container->flags & AVFMT_GLOBALHEADER) encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    const std::string codecId = codec->name;
    // These private options also have to be set before avcodec_open2. A lower crf means better
    // quality and a larger file, and the two encoders use different scales.
    if (codecId == "libx264" || codecId == "libx264rgb") {
        av_opt_set(encoder->priv_data, "crf", "18", 0);
        av_opt_set(encoder->priv_data, "preset", "fast", 0);
    } else if (codecId == "libvpx-vp9") {
        encoder->bit_rate = 0;  // constant quality
        av_opt_set(encoder->priv_data, "crf", "30", 0);
        av_opt_set(encoder->priv_data, "deadline", "good", 0);
        av_opt_set(encoder->priv_data, "cpu-used", "4", 0);
    }
    int r = avcodec_open2(encoder, codec, nullptr);
    if (r < 0) {
        *message = "output '" + name + "': cannot start the " + codecId + " encoder for " +
                   std::to_string(info.width) + "x" + std::to_string(info.height) + " " +
                   av_get_pix_fmt_name(wanted) + ": " + detail::FfmpegErrorText(r);
        return false;
    }
    // This one frame is reused for the whole output; Write makes sure its buffer may be
    // overwritten.
    encoded->format = wanted;
    encoded->width = info.width;
    encoded->height = info.height;
    if (av_frame_get_buffer(encoded, 0) < 0) {
        *message = "output '" + name + "': out of memory";
        return false;
    }
    // Luminance-only frames go straight into any 8-bit planar YUV layout
    // with neutral chroma; other differences go through libswscale.
    const bool direct =
        wanted == natural ||
        (info.format == lumen::YUV400 &&
         (wanted == AV_PIX_FMT_YUV420P || wanted == AV_PIX_FMT_YUV422P || wanted == AV_PIX_FMT_YUV444P));
    // source receives the planes in the frames' own format, and the scaler converts them into
    // encoded. When no conversion is needed both stay null, which is how Write tells the two cases
    // apart.
    if (!direct) {
        source = av_frame_alloc();
        if (source == nullptr) return false;
        source->format = natural;
        source->width = info.width;
        source->height = info.height;
        scaler = sws_getContext(info.width, info.height, natural, info.width, info.height, wanted,
                                SWS_BICUBIC | SWS_ACCURATE_RND, nullptr, nullptr, nullptr);
        if (av_frame_get_buffer(source, 0) < 0 || scaler == nullptr) {
            *message = "output '" + name + "': cannot convert frames to " + av_get_pix_fmt_name(wanted);
            return false;
        }
    }

    // Created and closed at once, because libavformat opens the path itself below.
    if (!file.Create(name, message) || !file.Close(message)) return false;
    r = avformat_alloc_output_context2(&muxer, container, nullptr, nullptr);
    if (r < 0 || muxer == nullptr) {
        *message = "output '" + name + "': " + detail::FfmpegErrorText(r);
        return false;
    }
    stream = avformat_new_stream(muxer, nullptr);
    if (stream == nullptr) {
        *message = "output '" + name + "': out of memory";
        return false;
    }
    // A request only: avformat_write_header may pick another time base for the stream, so Drain
    // converts timestamps.
    stream->time_base = encoder->time_base;
    stream->avg_frame_rate = encoder->framerate;
    // The order matters: the parameters come from the opened encoder, which has its extradata by
    // now, and the header needs both them and an open output.
    if ((r = avcodec_parameters_from_context(stream->codecpar, encoder)) < 0 ||
        (r = avio_open(&muxer->pb, ("file:" + file.WritePath()).c_str(), AVIO_FLAG_WRITE)) < 0 ||
        (r = avformat_write_header(muxer, nullptr)) < 0) {
        *message = "output '" + name + "': cannot start the " + container->name +
                   " file: " + detail::FfmpegErrorText(r);
        return false;
    }
    return true;
}

// Moves each packet the encoder has ready into the muxer. It runs after every frame and once more
// after the flush in Finish.
bool FfmpegWriter::Drain() {
    for (;;) {
        int r = avcodec_receive_packet(encoder, packet);
        // Wanting more input and being fully flushed both mean there is nothing to write now, so
        // neither is an error. An encoder that looks ahead may give no packet for the first
        // frames.
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
        if (r < 0) return Fail("encoding failed: " + detail::FfmpegErrorText(r));
        // For example, from a time base of 1/25 to one of 1/1000, timestamp 3 becomes 120.
        av_packet_rescale_ts(packet, encoder->time_base, stream->time_base);
        packet->stream_index = stream->index;
        // The muxer may hold packets back to order them by time, and leaves packet blank for the
        // next round.
        r = av_interleaved_write_frame(muxer, packet);  // takes the packet's data
        if (r < 0) return Fail("cannot write: " + detail::FfmpegErrorText(r));
    }
}

bool FfmpegWriter::Write(const lumen::YUVImage& frame) {
    if (done) return Fail("the output is already complete");
    // After a failure further frames are refused, and the first message stays in place.
    if (!error.empty()) return false;
    const std::string problem = detail::WriterFrameProblem(frame, info);
    if (!problem.empty()) return Fail("frame " + std::to_string(frameIndex) + ": " + problem);
    // The encoder may still hold a reference to the previous frame's buffers.
    if (av_frame_make_writable(encoded) < 0) return Fail("out of memory");
    // The planes are filled in the format of whichever frame takes them, so the plane count and
    // chroma sizes below come from that frame's descriptor.
    AVFrame* target = source != nullptr ? source : encoded;
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(target->format));
    const int planes = d->nb_components >= 3 ? 3 : 1;
    const lumen::CompType comps[3] = {lumen::COMP_Y, lumen::COMP_U, lumen::COMP_V};
    for (int p = 0; p < planes; ++p) {
        const int shiftW = p == 0 ? 0 : d->log2_chroma_w, shiftH = p == 0 ? 0 : d->log2_chroma_h;
        // Negating before and after the shift turns rounding down into rounding up. For a width of
        // 5 and a shift of 1, -5 >> 1 is -3, so the chroma row has 3 samples, where 5 >> 1 would
        // lose the last one.
        const int w = -((-info.width) >> shiftW), h = -((-info.height) >> shiftH);  // rounded up
        if (p > 0 && info.format == lumen::YUV400) {  // a luminance-only output: neutral chroma
            // 128 is the middle of the 8-bit range, which means no colour. Rows are filled one by
            // one because linesize may be wider than w.
            for (int y = 0; y < h; ++y) std::memset(target->data[p] + y * target->linesize[p], 128, w);
            continue;
        }
        detail::LoadPlane(frame, comps[p], target->data[p], target->linesize[p], w, h);
    }
    if (source != nullptr && sws_scale(scaler, source->data, source->linesize, 0, info.height, encoded->data,
                                       encoded->linesize) <= 0)
        return Fail("cannot convert frame " + std::to_string(frameIndex));
    // Counted in ticks of the time base: at 25 frames per second, frame 50 is shown at 2 seconds.
    encoded->pts = frameIndex;
    const int r = avcodec_send_frame(encoder, encoded);
    if (r < 0)
        return Fail("encoding frame " + std::to_string(frameIndex) +
                    " failed: " + detail::FfmpegErrorText(r));
    ++frameIndex;
    // Emptying the encoder after each frame leaves it ready to accept the next one.
    return Drain();
}

// Flushes the encoder, writes the trailer, closes the output and commits the file, in that order.
// A failure at any step before the commit discards the file, and a repeated call returns the first
// result.
bool FfmpegWriter::Finish() {
    if (done) return finished;
    // Set before the work starts, so a failed attempt is not repeated and the destructor does not
    // abort a completed file.
    done = true;
    // An error left by an earlier Write skips the encoding steps, but the output is still closed
    // and discarded below.
    bool ok = error.empty();
    if (ok) {
        const int r = avcodec_send_frame(encoder, nullptr);  // flushes the frames the encoder holds back
        if (r < 0) ok = Fail("encoding failed: " + detail::FfmpegErrorText(r));
    }
    // The trailer may hold an index of the packets, so the held-back ones must be written first.
    ok = ok && Drain();
    if (ok) {
        const int r = av_write_trailer(muxer);
        if (r < 0) ok = Fail("cannot complete the file: " + detail::FfmpegErrorText(r));
    }
    // Output is buffered, so a failed write, such as on a full disk, may show up only in the
    // context's error field and not in the calls that caused it.
    if (ok && muxer->pb != nullptr && muxer->pb->error < 0)
        ok = Fail("cannot write: " + detail::FfmpegErrorText(muxer->pb->error));
    if (muxer->pb != nullptr) {
        // Flushing first brings out errors from the last buffered bytes. The error is read before
        // closing, because avio_closep frees the context.
        avio_flush(muxer->pb);
        const int pbError = muxer->pb->error;
        const int r = avio_closep(&muxer->pb);
        if (ok && (r < 0 || pbError < 0))
            ok = Fail("cannot write: " + detail::FfmpegErrorText(r < 0 ? r : pbError));
    }
    if (!ok) {
        file.Discard();
        return false;
    }
    // Runs after the output is closed, so the data has been handed over in full before the file is
    // committed.
    finished = file.Commit(&error);
    return finished;
}

// The output is closed before the file is discarded, and after that Write reports the output as
// complete. muxer is still null when Open failed early.
void FfmpegWriter::Abort() {
    done = true;
    if (muxer != nullptr) avio_closep(&muxer->pb);
    file.Discard();
}

}  // namespace

namespace detail {

std::unique_ptr<FrameWriter> OpenFfmpegWriter(const std::string& name, const WriterOptions& options,
                                              std::string* error) {
    auto writer = std::make_unique<FfmpegWriter>(name, options.stream);
    if (!writer->Open(options.codec, error)) {
        // Abort drops what Open may have created before the writer is destroyed; *error keeps the
        // reason Open gave.
        writer->Abort();
        return nullptr;
    }
    return writer;
}

}  // namespace detail
}  // namespace video
