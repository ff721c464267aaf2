// Video containers through libavcodec and libavformat: FFV1 (lossless) in
// .mkv, .avi and .nut, H.264 in .mp4, .mov and .m4v, VP9 in .webm, or the
// encoder named by WriterOptions.codec.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <vector>

#include "FfmpegDetail.h"
#include "OutputFile.h"
#include "VideoDetail.h"

namespace video {
namespace {

using detail::PlanarFormat;

// Expects the extension in lower case with its dot, as Open passes it. A null result, or an
// encoder this FFmpeg was built without, sends ChooseEncoder on to the container's own default
// codec.
const char* DefaultEncoder(const std::string& ext) {
    if (ext == ".mkv" || ext == ".avi" || ext == ".nut") return "ffv1";
    if (ext == ".mp4" || ext == ".mov" || ext == ".m4v") return "libx264";
    if (ext == ".webm") return "libvpx-vp9";
    return nullptr;
}

// An encoder with no pix_fmts list states no restriction, so every format counts as supported.
// Callers may therefore rely on the list being non-null when the answer is false.
bool Supports(const AVCodec* codec, AVPixelFormat f) {
    if (codec->pix_fmts == nullptr) return true;
    for (const AVPixelFormat* p = codec->pix_fmts; *p != AV_PIX_FMT_NONE; ++p)
        if (*p == f) return true;
    return false;
}

}  // namespace

namespace detail {

// The header goes to memory: a muxer refuses a stream there and then.
bool HeaderTakes(const AVOutputFormat* container, const AVStream* video, const AVStream* other) {
    // The trial muxer gets just two streams, the video and one candidate, so a refusal can be laid
    // to that candidate. The video's codecpar must already be filled from the opened encoder,
    // since some muxers judge it in the header as well.
    AVFormatContext* dry = nullptr;
    if (avformat_alloc_output_context2(&dry, container, nullptr, nullptr) < 0 || dry == nullptr) return false;
    bool ok = false;
    AVStream* v = avformat_new_stream(dry, nullptr);
    AVStream* o = avformat_new_stream(dry, nullptr);
    if (v != nullptr && o != nullptr && avcodec_parameters_copy(v->codecpar, video->codecpar) >= 0 &&
        avcodec_parameters_copy(o->codecpar, other->codecpar) >= 0) {
        v->time_base = video->time_base;
        // A tag from the input's container may mean nothing in this one; zero lets the muxer pick
        // its own for the codec.
        o->codecpar->codec_tag = 0;
        o->time_base = other->time_base;
        if (avio_open_dyn_buf(&dry->pb) >= 0) {
            // Success of this call is the whole answer. No trailer follows, because the bytes are
            // thrown away.
            ok = avformat_write_header(dry, nullptr) >= 0;
            uint8_t* bytes = nullptr;
            // Closing frees the AVIOContext and hands its buffer to the caller, so the buffer
            // needs its own av_free. The context's pb is then cleared, as it would otherwise point
            // at freed memory.
            avio_close_dyn_buf(dry->pb, &bytes);
            av_free(bytes);
            dry->pb = nullptr;
        }
    }
    avformat_free_context(dry);
    TakeFfmpegLogLine();
    return ok;
}

}  // namespace detail

namespace {

// Containers that keep a display matrix in their track header.
bool HoldsDisplayMatrix(const AVOutputFormat* container) {
    // These are muxer names, not extensions: the file name's extension has been resolved to a
    // muxer before this is asked.
    const std::string n = container->name;
    return n == "mov" || n == "mp4" || n == "3gp" || n == "3g2" || n == "ipod" || n == "ismv" || n == "f4v" ||
           n == "psp";
}

// The input's audio and subtitle streams, packets copied as they are into
// the output's container, in step with the video packets.
struct CopiedStreams {
    // A second, independent opening of the input file, read at the pace of the video being
    // written.
    AVFormatContext* source = nullptr;
    // The streams belong to the muxer and are not freed here. A source stream without an entry is
    // not kept, and PumpCopied drops its packets.
    std::map<int, AVStream*> outputOf;                             // source stream index -> output stream
    // Each key here also stands in outputOf, which gives the stream that receives the re-encoded
    // packets.
    std::map<int, std::unique_ptr<detail::AudioRecoder>> recoded;  // those re-encoded
    AVPacket* pending = nullptr;                                   // read, not yet written
    bool sourceDone = false;
    ~CopiedStreams() {
        av_packet_free(&pending);
        avformat_close_input(&source);
    }
};

// A writer is used as Open, then Write for each frame in order, then Finish or Abort. The first
// failure is kept in error and makes later Writes return false, and Finish then discards the file
// instead of committing it.
class FfmpegWriter : public FrameWriter {
  public:
    FfmpegWriter(const std::string& outputName, const WriterOptions& options)
        : name(outputName), info(options.stream), firstFrame(options.firstFrame) {
        // The rate is used as a divisor and, inverted, as a time base, so a missing or nonsensical
        // one is replaced by 25/1 before anything reads it.
        if (info.rateNum <= 0 || info.rateDen <= 0) info.rateNum = 25, info.rateDen = 1;
    }
    // A writer dropped without Finish leaves no output: Abort closes and discards the file first.
    // The copied streams go before the muxer because they hold pointers to streams that the muxer
    // owns.
    ~FfmpegWriter() override {
        if (!done) Abort();
        copied.reset();
        sws_freeContext(scaler);
        av_frame_free(&source);
        av_frame_free(&encoded);
        av_packet_free(&packet);
        avcodec_free_context(&encoder);
        // avformat_free_context does not close pb, so it is closed here; after Finish or Abort it
        // is already null and this does nothing.
        if (muxer != nullptr) avio_closep(&muxer->pb);
        avformat_free_context(muxer);
    }

    bool Open(const WriterOptions& options, std::string* message);
    std::string TemporaryPath() const override { return file.TemporaryPath(); }
    bool Write(const lumen::YUVImage& frame) override;
    bool Finish() override;
    void Abort() override;

  private:
    // Keeps the first cause, since later failures usually follow from it, and returns false so
    // that callers can return its result directly.
    bool Fail(const std::string& cause) {
        if (error.empty()) error = "output '" + name + "': " + cause;
        return false;
    }
    bool Drain();
    // The steps of Open.
    const AVCodec* ChooseEncoder(const AVOutputFormat* container, const std::string& codecName,
                                 const std::string& ext, std::string* message);
    bool PlanTurns(const AVOutputFormat* container);
    AVPixelFormat ChoosePixelFormat(const AVCodec* codec, const std::string& ext, AVPixelFormat natural,
                                    std::string* message);
    void SetEncoderTimes(const AVCodec* codec, const std::string& containerName);
    void SetEncoderLook(const WriterOptions& options, const AVOutputFormat* container, const AVCodec* codec);
    bool OpenEncoder(const AVCodec* codec, AVPixelFormat wanted, AVPixelFormat natural, std::string* message);
    bool StartFile(const WriterOptions& options, const AVOutputFormat* container, bool keepsMatrix,
                   std::string* message);
    // Opens the source's audio and subtitle streams and adds those the
    // container can hold; notes the others.
    void AddCopiedStreams(const AVOutputFormat* container);
    // Writes the copied packets up to `seconds` (all that are left when
    // `everything`), dropping those outside [lowSeconds, highSeconds).
    bool PumpCopied(double seconds, bool everything);
    bool StampFrame(AVFrame* target);

    std::string name;
    // A working copy of the caller's description: the constructor and SetEncoderTimes may replace
    // its rate, and later code must read the rate from here and not from the options.
    StreamInfo info;
    long long firstFrame = 0;
    std::unique_ptr<CopiedStreams> copied;
    // StampFrame sets this at the first frame when the run starts past input frame 0. Infinite
    // bounds drop nothing.
    double lowSeconds = -INFINITY;
    // Stays infinite until Finish, because the last frame is not known before then.
    double highSeconds = INFINITY;
    bool ownTimes = false;         // frames carry the input's own times
    // Counted in ticks of encoder->time_base, which is one per frame when this is used.
    long long constantOffset = 0;  // frames at the constant rate begin here (the input's start)
    // The pts last given to a frame, in encoder->time_base; AV_NOPTS_VALUE means that no frame has
    // been stamped yet.
    long long previousPts = AV_NOPTS_VALUE;
    // The distance between the last two input frames in the input's time base; negative until one
    // has been measured.
    long long previousStep = -1;
    bool variableNoted = false;
    int turns = 0;                    // clockwise quarter turns applied to every frame
    int outWidth = 0, outHeight = 0;  // of the stored frames
    // Reused for each frame. It is set only when turns is not zero, and Write takes its presence
    // as the sign that frames must be turned.
    std::unique_ptr<lumen::YUVImage> turned;
    OutputFile file;
    AVFormatContext* muxer = nullptr;
    AVCodecContext* encoder = nullptr;
    // Owned by muxer, so it is not freed separately.
    AVStream* stream = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* encoded = nullptr;
    AVFrame* source = nullptr;  // the frame in its own planar format, when the encoder wants another
    SwsContext* scaler = nullptr;
    // Counts the frames the encoder has accepted. The matching input frame is firstFrame +
    // frameIndex.
    long long frameIndex = 0;
    bool done = false;
    bool finished = false;  // Finish completed the file
};

// The order of the steps matters. PlanTurns settles the output size that the pixel format check
// and the encoder need, and the times and look must be set before the encoder is opened. On
// failure the members stay as they are for Abort and the destructor to clear.
bool FfmpegWriter::Open(const WriterOptions& options, std::string* message) {
    detail::QuietFfmpegLog();
    detail::TakeFfmpegLogLine();
    const std::string ext = detail::LowerExtension(name);
    const AVOutputFormat* container = av_guess_format(nullptr, name.c_str(), nullptr);
    if (container == nullptr) {
        *message = "output '" + name + "': FFmpeg knows no container for '" + ext + "'";
        return false;
    }
    const AVCodec* codec = ChooseEncoder(container, options.codec, ext, message);
    if (codec == nullptr) return false;
    const bool keepsMatrix = PlanTurns(container);
    const AVPixelFormat natural = PlanarFormat(info.format);
    const AVPixelFormat wanted = ChoosePixelFormat(codec, ext, natural, message);
    if (wanted == AV_PIX_FMT_NONE) return false;
    encoder = avcodec_alloc_context3(codec);
    packet = av_packet_alloc();
    encoded = av_frame_alloc();
    if (encoder == nullptr || packet == nullptr || encoded == nullptr) {
        *message = "output '" + name + "': out of memory";
        return false;
    }
    encoder->width = outWidth;
    encoder->height = outHeight;
    encoder->pix_fmt = wanted;
    SetEncoderTimes(codec, container->name);
    SetEncoderLook(options, container, codec);
    // The file is created only after the encoder has started, so settings the encoder refuses do
    // not touch the output path.
    return OpenEncoder(codec, wanted, natural, message) &&
           StartFile(options, container, keepsMatrix, message);
}

// The encoder named, or the one the extension calls for, that the container can hold.
const AVCodec* FfmpegWriter::ChooseEncoder(const AVOutputFormat* container, const std::string& codecName,
                                           const std::string& ext, std::string* message) {
    const AVCodec* codec = nullptr;
    if (!codecName.empty()) {
        codec = avcodec_find_encoder_by_name(codecName.c_str());
        // The lookup by name also finds audio and subtitle encoders, so the type is checked too:
        // "aac" exists but is refused here.
        if (codec == nullptr || codec->type != AVMEDIA_TYPE_VIDEO) {
            *message = "output '" + name + "': FFmpeg has no video encoder named '" + codecName + "'";
            return nullptr;
        }
    } else {
        const char* preferred = DefaultEncoder(ext);
        if (preferred != nullptr) codec = avcodec_find_encoder_by_name(preferred);
        // Reached with no preferred encoder, or when this FFmpeg lacks it. An encoder the user
        // named gets no such substitute.
        if (codec == nullptr && container->video_codec != AV_CODEC_ID_NONE)
            codec = avcodec_find_encoder(container->video_codec);
        if (codec == nullptr) {
            *message = "output '" + name + "': no video encoder is available for '" + ext + "'";
            return nullptr;
        }
    }
    // Zero is a definite no. A negative answer means the muxer cannot tell, and such a codec goes
    // on to be judged when the header is written.
    if (avformat_query_codec(container, codec->id, FF_COMPLIANCE_NORMAL) == 0) {
        *message = "output '" + name + "': the " + container->name + " container cannot hold " + codec->name;
        return nullptr;
    }
    return codec;
}

// A display matrix goes into containers that hold one (the result is
// true); elsewhere the frames are turned upright where their layout allows.
bool FfmpegWriter::PlanTurns(const AVOutputFormat* container) {
    // The stored size equals the input's unless a turn is planned below. The encoder, the frame
    // buffers and the plane sizes in Write all use outWidth and outHeight, not info.
    outWidth = info.width, outHeight = info.height;
    const bool keepsMatrix = info.hasDisplayMatrix && HoldsDisplayMatrix(container);
    if (info.hasDisplayMatrix && !keepsMatrix) {
        const int quarter = detail::DisplayTurns(info);
        if (quarter > 0 && detail::CanTurn(info.format, quarter)) {
            turns = quarter;
            // An odd number of quarter turns swaps the sides: 1920x1080 is stored as 1080x1920.
            detail::TurnedSize(turns, info.width, info.height, &outWidth, &outHeight);
            turned.reset(new lumen::YUVImage(info.format, outWidth, outHeight));
            notes += "output '" + name + "': the " + container->name +
                     " container holds no display matrix: the frames are turned upright\n";
        } else {
            notes += "output '" + name + "': the " + container->name +
                     " container holds no display matrix, and the frames cannot be turned by it: it is "
                     "not kept\n";
        }
    }
    return keepsMatrix;
}

// The pixel format the encoder is given; AV_PIX_FMT_NONE, said, when none fits.
AVPixelFormat FfmpegWriter::ChoosePixelFormat(const AVCodec* codec, const std::string& ext,
                                              AVPixelFormat natural, std::string* message) {
    // Players expect 4:2:0 in .mp4, .mov and .webm; lossless containers keep the frames' own layout.
    const bool forPlayers = ext == ".mp4" || ext == ".mov" || ext == ".m4v" || ext == ".webm";
    AVPixelFormat wanted = forPlayers ? AV_PIX_FMT_YUV420P : natural;
    // The list cannot be null here, because Supports accepts everything when it is. The substitute
    // is the one that loses least from the frames' own layout, not from 4:2:0; the 0 says that
    // alpha need not be kept.
    if (!Supports(codec, wanted))
        wanted = avcodec_find_best_pix_fmt_of_list(codec->pix_fmts, natural, 0, nullptr);
    if (wanted == AV_PIX_FMT_NONE) {
        *message = "output '" + name + "': " + codec->name + " takes no pixel format gmc can give it";
        return AV_PIX_FMT_NONE;
    }

    // libx264 refuses odd sizes of subsampled chroma itself, but leaks on the way.
    const AVPixFmtDescriptor* layout = av_pix_fmt_desc_get(wanted);
    // Each side is checked only where chroma is halved along it. 4:2:0 needs both even, 4:2:2 only
    // the width, and 4:4:4 neither, so 1920x1081 fails in 4:2:0 but passes in 4:2:2. The size
    // tested is the one after turning.
    if (std::string(codec->name) == "libx264" && layout != nullptr &&
        ((layout->log2_chroma_w > 0 && outWidth % 2 != 0) ||
         (layout->log2_chroma_h > 0 && outHeight % 2 != 0))) {
        *message = "output '" + name + "': H.264 (libx264) in " + layout->name +
                   " needs an even width and height; " + "the frames are " + std::to_string(outWidth) + "x" +
                   std::to_string(outHeight);
        return AV_PIX_FMT_NONE;
    }
    return wanted;
}

// The input's own frame times where the encoder and the container take
// any time base (encoders of fixed rates and AVI do not).
void FfmpegWriter::SetEncoderTimes(const AVCodec* codec, const std::string& containerName) {
    // A non-null list means the encoder takes only these rates. The nearest one replaces the rate
    // in info, so the time base, the frame rate and the end time computed in Finish all agree with
    // what is written.
    if (codec->supported_framerates != nullptr) {
        const AVRational asked{info.rateNum, info.rateDen};
        const AVRational nearest =
            codec->supported_framerates[av_find_nearest_q_idx(asked, codec->supported_framerates)];
        if (av_cmp_q(nearest, asked) != 0) {
            notes += "output '" + name + "': " + codec->name + " takes no rate of " +
                     std::to_string(info.rateNum) + "/" + std::to_string(info.rateDen) +
                     " frames per second: written at " + std::to_string(nearest.num) + "/" +
                     std::to_string(nearest.den) + "\n";
            info.rateNum = nearest.num, info.rateDen = nearest.den;
        }
    }
    ownTimes = info.times && info.timeBaseNum > 0 && info.timeBaseDen > 0 &&
               codec->supported_framerates == nullptr && containerName != "avi";
    // Without the input's times one tick is one frame: 30000/1001 frames per second gives a time
    // base of 1001/30000. With them, input pts values can be used unchanged.
    encoder->time_base =
        ownTimes ? AVRational{info.timeBaseNum, info.timeBaseDen} : AVRational{info.rateDen, info.rateNum};
    encoder->framerate = AVRational{info.rateNum, info.rateDen};
    long long startPts = 0;
    // AVI has no start time: it would pad the start with empty frames.
    if (containerName == "avi" && info.times && info.times->At(firstFrame, &startPts) && startPts != 0)
        notes +=
            "output '" + name + "': the avi container cannot hold the start time: the frames begin at 0\n";
    else if (!ownTimes && info.times && info.timeBaseDen > 0 && info.times->At(firstFrame, &startPts))
        constantOffset =
            av_rescale_q(startPts, AVRational{info.timeBaseNum, info.timeBaseDen}, encoder->time_base);
}

// The input's aspect, colour and fields; threads, headers and quality.
void FfmpegWriter::SetEncoderLook(const WriterOptions& options, const AVOutputFormat* container,
                                  const AVCodec* codec) {
    // The aspect describes a pixel's width against its height, so an odd number of quarter turns
    // inverts it: 4:3 pixels become 3:4.
    if (info.aspectNum > 0 && info.aspectDen > 0)
        encoder->sample_aspect_ratio = turns % 2 != 0 ? AVRational{info.aspectDen, info.aspectNum}
                                                      : AVRational{info.aspectNum, info.aspectDen};
    else
        encoder->sample_aspect_ratio = AVRational{1, 1};
    // The colour fields of info hold the numeric values of FFmpeg's enums, hence the plain casts.
    // Write copies them from the encoder to each frame so that the two agree.
    encoder->color_range = static_cast<AVColorRange>(info.colorRange);
    encoder->color_primaries = static_cast<AVColorPrimaries>(info.colorPrimaries);
    encoder->color_trc = static_cast<AVColorTransferCharacteristic>(info.colorTransfer);
    encoder->colorspace = static_cast<AVColorSpace>(info.colorMatrix);
    // Any other value of fieldOrder leaves the encoder progressive. Write marks each frame by the
    // same test, and the two have to match.
    if (info.fieldOrder == 't' || info.fieldOrder == 'b') {
        encoder->field_order = info.fieldOrder == 't' ? AV_FIELD_TT : AV_FIELD_BB;
        encoder->flags |= AV_CODEC_FLAG_INTERLACED_DCT | AV_CODEC_FLAG_INTERLACED_ME;
    }
    // Zero or less leaves the threading to the encoder's defaults.
    if (options.threads > 0) {
        encoder->thread_count = options.threads;
        encoder->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
    }
    // Such containers keep the codec's setup data in their own header. The flag must be set before
    // the encoder opens, because that is when extradata is made for StartFile to copy.
    if (container->flags & AVFMT_GLOBALHEADER) encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    const std::string codecId = codec->name;
    if (codecId == "libx264" || codecId == "libx264rgb") {
        // These are private options of the encoder, so they go to priv_data and must be set before
        // avcodec_open2 reads them.
        av_opt_set(encoder->priv_data, "crf", "18", 0);
        av_opt_set(encoder->priv_data, "preset", "fast", 0);
    } else if (codecId == "libvpx-vp9") {
        // With a bit rate above zero, libvpx would let that rate constrain the quality asked for
        // by crf.
        encoder->bit_rate = 0;  // constant quality
        av_opt_set(encoder->priv_data, "crf", "30", 0);
        av_opt_set(encoder->priv_data, "deadline", "good", 0);
        av_opt_set(encoder->priv_data, "cpu-used", "4", 0);
    }
}

// Starts the encoder and the frames it takes (through libswscale when the
// frames' own layout is not the one it was given).
bool FfmpegWriter::OpenEncoder(const AVCodec* codec, AVPixelFormat wanted, AVPixelFormat natural,
                               std::string* message) {
    const std::string codecId = codec->name;
    int r = avcodec_open2(encoder, codec, nullptr);
    if (r < 0) {
        *message = "output '" + name + "': cannot start the " + codecId + " encoder for " +
                   std::to_string(info.width) + "x" + std::to_string(info.height) + " " +
                   av_get_pix_fmt_name(wanted) + ": " + detail::FfmpegErrorText(r);
        return false;
    }
    // Format and size must be in place first, as av_frame_get_buffer works out the planes from
    // them.
    encoded->format = wanted;
    encoded->width = outWidth;
    encoded->height = outHeight;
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
    // When conversion is needed, Write loads each frame into source and the scaler fills encoded.
    // Otherwise source stays null and Write loads encoded directly.
    if (!direct) {
        source = av_frame_alloc();
        if (source == nullptr) return false;
        source->format = natural;
        source->width = outWidth;
        source->height = outHeight;
        // Input and output sizes are equal, so the image is not resized; the filter matters only
        // where chroma has to be resampled between layouts.
        scaler = sws_getContext(outWidth, outHeight, natural, outWidth, outHeight, wanted,
                                SWS_BICUBIC | SWS_ACCURATE_RND, nullptr, nullptr, nullptr);
        if (av_frame_get_buffer(source, 0) < 0 || scaler == nullptr) {
            *message = "output '" + name + "': cannot convert frames to " + av_get_pix_fmt_name(wanted);
            return false;
        }
    }
    return true;
}

// Creates the file and writes the container's header: the video stream,
// its display matrix and the streams copied from the input.
bool FfmpegWriter::StartFile(const WriterOptions& options, const AVOutputFormat* container, bool keepsMatrix,
                             std::string* message) {
    // Only the path is wanted from this step: the handle is closed again because avio_open below
    // opens the same path itself.
    if (!file.Create(name, message) || !file.Close(message)) return false;
    int r = avformat_alloc_output_context2(&muxer, container, nullptr, nullptr);
    if (r < 0 || muxer == nullptr) {
        *message = "output '" + name + "': " + detail::FfmpegErrorText(r);
        return false;
    }
    stream = avformat_new_stream(muxer, nullptr);
    if (stream == nullptr) {
        *message = "output '" + name + "': out of memory";
        return false;
    }
    // This is a request. The muxer may choose another time base while writing the header, as
    // Matroska does with milliseconds, which is why Drain rescales every packet.
    stream->time_base = encoder->time_base;
    stream->avg_frame_rate = encoder->framerate;
    stream->sample_aspect_ratio = encoder->sample_aspect_ratio;
    if (keepsMatrix) {
        // The matrix is nine 32-bit integers, 36 bytes. The returned memory belongs to the stream,
        // and it has to be attached before the header is written.
        uint8_t* matrix = av_stream_new_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, 9 * sizeof(int32_t));
        if (matrix != nullptr) std::memcpy(matrix, info.displayMatrix.data(), 9 * sizeof(int32_t));
    }
    // Must follow the opening of the encoder, which produces the extradata, and precede
    // AddCopiedStreams, which tries each candidate beside these video parameters.
    if ((r = avcodec_parameters_from_context(stream->codecpar, encoder)) < 0) {
        *message = "output '" + name + "': " + detail::FfmpegErrorText(r);
        return false;
    }
    // All streams have to exist before avformat_write_header, so the copied ones are added here.
    // Losing them is only noted; the video is still written.
    if (options.copyStreams && info.otherStreams > 0) {
        if (!info.source.empty())
            AddCopiedStreams(container);
        else
            notes +=
                "output '" + name +
                "': the input's audio and subtitles come through a pipe, which cannot be read twice: they "
                "are not kept\n";
    }
    // The "file:" prefix keeps a path with a colon in it from being read as a protocol name.
    if ((r = avio_open(&muxer->pb, ("file:" + file.WritePath()).c_str(), AVIO_FLAG_WRITE)) < 0 ||
        (r = avformat_write_header(muxer, nullptr)) < 0) {
        *message = "output '" + name + "': cannot start the " + container->name +
                   " file: " + detail::FfmpegErrorText(r);
        return false;
    }
    return true;
}

// Takes packets until the encoder wants more input (EAGAIN) or, after the flush in Finish, has
// none left (EOF). Both count as success. An encoder that looks ahead may yield nothing for the
// first frames and several packets later.
bool FfmpegWriter::Drain() {
    for (;;) {
        int r = avcodec_receive_packet(encoder, packet);
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
        if (r < 0) return Fail("encoding failed: " + detail::FfmpegErrorText(r));
        // Encoder ticks become stream ticks: pts 3 at 1/25 becomes 120 when the muxer settled on
        // 1/1000.
        av_packet_rescale_ts(packet, encoder->time_base, stream->time_base);
        packet->stream_index = stream->index;
        // Packets are stored in decoding order, so the dts tells how far the file has come; with
        // B-frames the pts may run ahead of it.
        const long long dts = packet->dts != AV_NOPTS_VALUE ? packet->dts : packet->pts;
        // Must be computed before the write below, which leaves the packet blank.
        const double seconds = dts == AV_NOPTS_VALUE ? -INFINITY : dts * av_q2d(stream->time_base);
        r = av_interleaved_write_frame(muxer, packet);  // takes the packet's data
        if (r < 0) return Fail("cannot write: " + detail::FfmpegErrorText(r));
        // The other streams follow up to the time of this packet, so the muxer need not queue long
        // stretches of one stream while waiting for another.
        if (copied && !PumpCopied(seconds, false)) return false;
    }
}

// avformat_find_stream_info for the streams that are copied: their video
// is not decoded (a whole frame on one thread, some 25 ms at 1080p), since
// nothing of it is used here.
bool LookAtOtherStreams(AVFormatContext* source) {
    // avformat_find_stream_info expects an array with one dictionary per stream, null where there
    // is nothing to set.
    std::vector<AVDictionary*> options(source->nb_streams, nullptr);
    for (unsigned i = 0; i < source->nb_streams; ++i)
        if (source->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO)
            av_dict_set(&options[i], "skip_frame", "all", 0);
    const int r = avformat_find_stream_info(source, options.empty() ? nullptr : options.data());
    // The call may replace a dictionary with the entries it did not use, so each one is freed
    // afterwards, whatever the result.
    for (AVDictionary*& d : options) av_dict_free(&d);
    return r >= 0;
}

// Decides for each input stream between copying it as it is, re-encoding it (audio only) and
// leaving it out with a note. No outcome here fails the output.
void FfmpegWriter::AddCopiedStreams(const AVOutputFormat* container) {
    copied.reset(new CopiedStreams);
    // A reference into the struct, so that its destructor closes whatever has been opened. Within
    // this method the name hides the AVFrame member source.
    AVFormatContext*& source = copied->source;
    if (avformat_open_input(&source, ("file:" + info.source).c_str(), nullptr, nullptr) < 0 ||
        !LookAtOtherStreams(source) || (copied->pending = av_packet_alloc()) == nullptr) {
        notes += "output '" + name + "': the audio and subtitles of '" + info.source +
                 "' cannot be read again: they are not kept\n";
        copied.reset();
        return;
    }
    for (unsigned i = 0; i < source->nb_streams; ++i) {
        AVStream* in = source->streams[i];
        const AVMediaType type = in->codecpar->codec_type;
        if (type != AVMEDIA_TYPE_AUDIO && type != AVMEDIA_TYPE_SUBTITLE) {
            // Lets the demuxer skip these packets, the video's above all, instead of handing them
            // over to be dropped.
            in->discard = AVDISCARD_ALL;
            continue;
        }
        const char* kind = type == AVMEDIA_TYPE_AUDIO ? "audio" : "subtitle";
        const char* codecName = avcodec_get_name(in->codecpar->codec_id);
        // What the container's own check refuses is not tried; the rest is
        // tried on a header written to memory, which the muxer refuses at once.
        const bool holds =
            avformat_query_codec(container, in->codecpar->codec_id, FF_COMPLIANCE_NORMAL) != 0 &&
            detail::HeaderTakes(container, stream, in);
        std::string encoderName;
        std::unique_ptr<detail::AudioRecoder> recoder;
        // Subtitles have no such second way: one the container refuses is left out.
        if (!holds && type == AVMEDIA_TYPE_AUDIO) {
            recoder.reset(new detail::AudioRecoder);
            if (!recoder->Open(container, stream, in, &encoderName)) recoder.reset();
        }
        if (recoder) {
            AVStream* out = avformat_new_stream(muxer, nullptr);
            // If the recoder cannot describe its stream, control falls through with holds false,
            // and the audio is treated like any other stream that is not kept.
            if (out != nullptr && recoder->Describe(out)) {
                out->disposition = in->disposition;
                av_dict_copy(&out->metadata, in->metadata, 0);
                notes += "output '" + name + "': the " + container->name +
                         " container cannot hold the audio stream " + std::to_string(i) + " (" + codecName +
                         "): it is re-encoded as " + encoderName + "\n";
                copied->outputOf[static_cast<int>(i)] = out;
                copied->recoded[static_cast<int>(i)] = std::move(recoder);
                continue;
            }
        }
        AVStream* out = holds ? avformat_new_stream(muxer, nullptr) : nullptr;
        if (out == nullptr || avcodec_parameters_copy(out->codecpar, in->codecpar) < 0) {
            in->discard = AVDISCARD_ALL;
            notes += "output '" + name + "': the " + container->name + " container cannot hold the " + kind +
                     " stream " + std::to_string(i) + " (" + codecName +
                     "): it is not kept (a .mkv output holds it)\n";
            continue;
        }
        // Cleared for the same reason as in HeaderTakes, so that the real header gets what the
        // trial tested.
        out->codecpar->codec_tag = 0;
        // Also just a request to the muxer; PumpCopied rescales to the time base finally chosen.
        out->time_base = in->time_base;
        out->disposition = in->disposition;
        av_dict_copy(&out->metadata, in->metadata, 0);
        copied->outputOf[static_cast<int>(i)] = out;
    }
    // With nothing to copy, the input is closed again, and Drain and Finish skip the pumping
    // because copied is null.
    if (copied->outputOf.empty()) copied.reset();
}

// Reads one packet at a time and keeps one that is too early in pending until a later call. Drain
// calls this after each video packet, and Finish once more for what is left.
bool FfmpegWriter::PumpCopied(double seconds, bool everything) {
    AVPacket* p = copied->pending;
    for (;;) {
        // A packet with neither data nor side data means that nothing is pending. This relies on
        // every path that uses up or drops a packet leaving it unreferenced.
        if (p->data == nullptr && p->side_data_elems == 0) {
            if (copied->sourceDone) return true;
            const int r = av_read_frame(copied->source, p);
            if (r < 0) {
                copied->sourceDone = true;  // the end, or damage past which nothing is copied
                for (auto& entry : copied->recoded) {
                    // A null packet makes the recoder give out what it still holds. sourceDone is
                    // set beforehand, so this happens once.
                    const int flushed = entry.second->Feed(nullptr, muxer, copied->outputOf[entry.first]);
                    if (flushed < 0)
                        return Fail("cannot re-encode audio stream " + std::to_string(entry.first) + ": " +
                                    detail::FfmpegErrorText(flushed));
                }
                return true;
            }
            if (copied->outputOf.count(p->stream_index) == 0) {
                av_packet_unref(p);
                continue;
            }
        }
        AVStream* in = copied->source->streams[p->stream_index];
        const long long at = p->pts != AV_NOPTS_VALUE ? p->pts : p->dts;
        const double time = at == AV_NOPTS_VALUE ? seconds : at * av_q2d(in->time_base);
        // The packet stays in pending and is the first one looked at by the next call.
        if (!everything && time > seconds) return true;  // waits for the video to catch up
        const double end = time + (p->duration > 0 ? p->duration * av_q2d(in->time_base) : 0.0);
        // Packets that merely overlap the range are kept whole. With a low bound of 2.0, audio
        // from 1.99 to 2.01 stays while audio ending exactly at 2.0 goes; with a high bound of
        // 5.0, a packet starting at 5.0 goes.
        if (end <= lowSeconds || time >= highSeconds) {
            av_packet_unref(p);
            continue;
        }
        AVStream* out = copied->outputOf[p->stream_index];
        const auto recoder = copied->recoded.find(p->stream_index);
        if (recoder != copied->recoded.end()) {
            const int r = recoder->second->Feed(p, muxer, out);
            av_packet_unref(p);
            if (r < 0)
                return Fail("cannot re-encode audio stream " + std::to_string(recoder->first) + ": " +
                            detail::FfmpegErrorText(r));
            continue;
        }
        av_packet_rescale_ts(p, in->time_base, out->time_base);
        p->stream_index = out->index;
        // The byte position refers to the input file and means nothing in the output; -1 stands
        // for unknown.
        p->pos = -1;
        const int r = av_interleaved_write_frame(muxer, p);
        av_packet_unref(p);
        if (r < 0)
            return Fail("cannot copy a packet of stream " + std::to_string(out->index) + ": " +
                        detail::FfmpegErrorText(r));
    }
}

// Sets the pts of frame frameIndex: the input's own time, or its place at
// the constant rate after the input's start.
bool FfmpegWriter::StampFrame(AVFrame* target) {
    // The constant-rate answer, replaced below when the input's own times are used.
    long long pts = frameIndex + constantOffset;
    long long own;
    // The lookup uses the input's frame number, which differs from frameIndex when the run starts
    // later in the input.
    const bool known = info.times && info.times->At(firstFrame + frameIndex, &own);
    if (ownTimes) {
        // A frame the input has no time for follows the last at the nominal rate.
        const long long step = std::max<long long>(
            1, av_rescale_q(1, AVRational{info.rateDen, info.rateNum}, encoder->time_base));
        // A known time is used as it is, because the encoder's time base equals the input's here.
        // An unknown one is 0 for the first frame and otherwise the last pts plus a step: at 25
        // frames per second in a 1/1000 time base, 1000 is followed by 1040.
        pts = known ? own : previousPts == AV_NOPTS_VALUE ? 0 : previousPts + step;
        // Encoders and muxers need rising times, so a repeated or backward one is moved just past
        // the last: 100, 100 becomes 100, 101.
        if (previousPts != AV_NOPTS_VALUE && pts <= previousPts) pts = previousPts + 1;
    }
    if (!ownTimes && known && previousPts != AV_NOPTS_VALUE && !variableNoted) {
        // The input's step changing shows a variable rate the output cannot hold.
        long long before;
        if (info.times->At(firstFrame + frameIndex - 1, &before)) {
            const long long step = own - before;
            // The first measured step is only remembered; a note needs two that differ. Input
            // steps of 3600 and 3600 pass, and a following 3000 is reported, once for the whole
            // output.
            if (previousStep >= 0 && step != previousStep) {
                variableNoted = true;
                notes += "output '" + name + "': " +
                         (std::string(muxer->oformat->name) == "avi"
                              ? std::string("the avi container")
                              : std::string("the ") + encoder->codec->name + " encoder") +
                         " keeps one constant rate: the input's variable frame times are not kept\n";
            }
            previousStep = step;
        }
    }
    if (frameIndex == 0 && known && info.times->At(firstFrame, &own)) {
        const double start = own * static_cast<double>(info.timeBaseNum) / info.timeBaseDen;
        // Copied audio then begins with the first frame written. A run from input frame 0 keeps
        // the open bound, so sound that starts before the picture is not cut.
        if (firstFrame > 0) lowSeconds = start;
    }
    target->pts = pts;
    previousPts = pts;
    return true;
}

// A frame is checked, turned if planned, loaded plane by plane, converted if needed, stamped and
// sent, and the finished packets are then written out.
bool FfmpegWriter::Write(const lumen::YUVImage& frame) {
    if (done) return Fail("the output is already complete");
    if (!error.empty()) return false;
    const std::string problem = detail::WriterFrameProblem(frame, info);
    if (!problem.empty()) return Fail("frame " + std::to_string(frameIndex) + ": " + problem);
    const lumen::YUVImage* image = &frame;
    std::unique_ptr<lumen::YUVImage> greyTurned;
    if (turned) {
        // The shared buffer has the layout of info.format, so a frame of another layout is turned
        // into a luminance-only image of its own, which lives until this call returns.
        if (frame.CFormat() == info.format) {
            detail::TurnFrame(frame, turns, *turned);
            image = turned.get();
        } else {
            greyTurned.reset(new lumen::YUVImage(lumen::YUV400, outWidth, outHeight));
            detail::TurnFrame(frame, turns, *greyTurned);
            image = greyTurned.get();
        }
    }
    // The encoder may still hold a reference to the previous frame's buffers.
    if (av_frame_make_writable(encoded) < 0) return Fail("out of memory");
    // Only encoded is ever handed to the encoder, so source needs no check for shared buffers.
    AVFrame* target = source != nullptr ? source : encoded;
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(target->format));
    // Grey formats have one component and thus one plane; for the others Y, U and V are loaded.
    const int planes = d->nb_components >= 3 ? 3 : 1;
    const lumen::CompType comps[3] = {lumen::COMP_Y, lumen::COMP_U, lumen::COMP_V};
    for (int p = 0; p < planes; ++p) {
        const int shiftW = p == 0 ? 0 : d->log2_chroma_w, shiftH = p == 0 ? 0 : d->log2_chroma_h;
        // Negating before and after the shift rounds up instead of down: a width of 1921 halves to
        // 961, not 960, so the last column keeps its chroma.
        const int w = -((-outWidth) >> shiftW), h = -((-outHeight) >> shiftH);  // rounded up
        if (p > 0 && info.format == lumen::YUV400) {  // a luminance-only output: neutral chroma
            for (int y = 0; y < h; ++y) std::memset(target->data[p] + y * target->linesize[p], 128, w);
            continue;
        }
        detail::LoadPlane(*image, comps[p], target->data[p], target->linesize[p], w, h);
    }
    if (source != nullptr && sws_scale(scaler, source->data, source->linesize, 0, outHeight, encoded->data,
                                       encoded->linesize) <= 0)
        return Fail("cannot convert frame " + std::to_string(frameIndex));
    // The stamp goes on encoded even when source was filled, because the encoder sees only that
    // frame.
    StampFrame(encoded);
    encoded->interlaced_frame = info.fieldOrder == 't' || info.fieldOrder == 'b';
    encoded->top_field_first = info.fieldOrder == 't';
    encoded->color_range = encoder->color_range;
    encoded->color_primaries = encoder->color_primaries;
    encoded->color_trc = encoder->color_trc;
    encoded->colorspace = encoder->colorspace;
    // Drain has emptied the encoder after the previous frame, so it has room for this one and any
    // negative result is treated as a real failure.
    const int r = avcodec_send_frame(encoder, encoded);
    if (r < 0)
        return Fail("encoding frame " + std::to_string(frameIndex) +
                    " failed: " + detail::FfmpegErrorText(r));
    // Advanced only once the encoder has the frame, so the messages above name the right one and
    // the next stamp uses the next number.
    ++frameIndex;
    return Drain();
}

// May be called again, and then returns the first result; after Abort that is false. It relies on
// Open having succeeded, since muxer is used without a check.
bool FfmpegWriter::Finish() {
    if (done) return finished;
    done = true;
    bool ok = error.empty();
    if (ok) {
        const int r = avcodec_send_frame(encoder, nullptr);  // flushes the frames the encoder holds back
        if (r < 0) ok = Fail("encoding failed: " + detail::FfmpegErrorText(r));
    }
    // After the flush this runs until the encoder reports its end, which has to come before the
    // last copied packets and the trailer.
    ok = ok && Drain();
    if (ok && copied) {
        // A run over part of the input copies the part of the other streams beside it.
        long long last;
        // True when the input has ended and the last frame written was its last. The high bound
        // then stays open, so audio that outlasts the picture is kept.
        const bool wholeRest =
            info.times && info.times->Ended() && info.times->Count() == firstFrame + frameIndex;
        if (!wholeRest && info.times && frameIndex > 0 &&
            info.times->At(firstFrame + frameIndex - 1, &last)) {
            const double step = info.rateNum > 0 ? static_cast<double>(info.rateDen) / info.rateNum : 0.04;
            // The range ends one nominal frame after the last frame's time: 4.96 seconds at 25
            // frames per second gives 5.0.
            highSeconds = last * static_cast<double>(info.timeBaseNum) / info.timeBaseDen + step;
        }
        ok = PumpCopied(INFINITY, true);
    }
    if (ok) {
        // Also writes the packets still queued for interleaving, so it must come after the last of
        // them has been handed over.
        const int r = av_write_trailer(muxer);
        if (r < 0) ok = Fail("cannot complete the file: " + detail::FfmpegErrorText(r));
    }
    // A failed write may show only in the I/O context's error field and not in the muxer's
    // results, so it is looked at here and again after the final flush.
    if (ok && muxer->pb != nullptr && muxer->pb->error < 0)
        ok = Fail("cannot write: " + detail::FfmpegErrorText(muxer->pb->error));
    if (muxer->pb != nullptr) {
        avio_flush(muxer->pb);
        // Read before closing, because avio_closep frees the context and clears the pointer.
        const int pbError = muxer->pb->error;
        const int r = avio_closep(&muxer->pb);
        if (ok && (r < 0 || pbError < 0))
            ok = Fail("cannot write: " + detail::FfmpegErrorText(r < 0 ? r : pbError));
    }
    if (!ok) {
        file.Discard();
        return false;
    }
    // Reached only with the file complete and closed, so a failed or unfinished output is not
    // committed.
    finished = file.Commit(&error);
    return finished;
}

// Also serves a writer whose Open stopped halfway, when muxer may still be null. The file is
// closed before it is discarded, and done makes later calls of Write fail.
void FfmpegWriter::Abort() {
    done = true;
    if (muxer != nullptr) avio_closep(&muxer->pb);
    file.Discard();
}

}  // namespace

namespace detail {

std::unique_ptr<FrameWriter> OpenFfmpegWriter(const std::string& name, const WriterOptions& options,
                                              std::string* error) {
    auto writer = std::make_unique<FfmpegWriter>(name, options);
    if (!writer->Open(options, error)) {
        // Abort marks the writer as done, so its destructor, run on return, only frees the FFmpeg
        // objects.
        writer->Abort();
        return nullptr;
    }
    return writer;
}

}  // namespace detail
}  // namespace video
