// Audio re-encoded for a container that cannot hold the input's codec (AAC
// into .webm or .mpg): decoded, its samples converted by hand (no
// resampling: only encoders that take the input's rate are chosen), cut to
// the encoder's frame size and encoded.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
}

#include <cstring>
#include <vector>

#include "FfmpegDetail.h"
#include "VideoDetail.h"

namespace video {
namespace detail {

namespace {

// The sample at channel c, index i of a decoded frame, as a float in [-1, 1].
float SampleAt(const AVFrame* f, int channels, int c, int i) {
    // The format is read from each frame, so the caller need not know how the decoder lays out its
    // samples.
    const AVSampleFormat fmt = static_cast<AVSampleFormat>(f->format);
    const bool planar = av_sample_fmt_is_planar(fmt) != 0;
    const uint8_t* base = planar ? f->extended_data[c] : f->extended_data[0];
    // Planar audio has one plane per channel; packed audio interleaves them in plane 0. In packed
    // stereo, channel 1 of sample 3 sits at 3 * 2 + 1 = 7.
    const int at = planar ? i : i * channels + c;
    switch (av_get_packed_sample_fmt(fmt)) {
        case AV_SAMPLE_FMT_U8:
            // Unsigned 8-bit audio has its silence at 128: 0 gives -1, 128 gives 0 and 255 gives
            // about 0.992.
            return (base[at] - 128) / 128.0f;
        case AV_SAMPLE_FMT_S16:
            return reinterpret_cast<const int16_t*>(base)[at] / 32768.0f;
        case AV_SAMPLE_FMT_S32:
            // Divided in double and rounded to float once, at the end.
            return static_cast<float>(reinterpret_cast<const int32_t*>(base)[at] / 2147483648.0);
        case AV_SAMPLE_FMT_S64:
            return static_cast<float>(reinterpret_cast<const int64_t*>(base)[at] / 9223372036854775808.0);
        case AV_SAMPLE_FMT_FLT:
            // Float input is passed on unscaled and may exceed 1; PutSample clamps it.
            return reinterpret_cast<const float*>(base)[at];
        case AV_SAMPLE_FMT_DBL:
            return static_cast<float>(reinterpret_cast<const double*>(base)[at]);
        default:
            return 0.0f;
    }
}

// The inverse of SampleAt for the formats that Writable admits; the two lists must stay in step,
// since any other format is left unwritten here.
void PutSample(AVFrame* f, int channels, int c, int i, float v) {
    const AVSampleFormat fmt = static_cast<AVSampleFormat>(f->format);
    const bool planar = av_sample_fmt_is_planar(fmt) != 0;
    uint8_t* base = planar ? f->extended_data[c] : f->extended_data[0];
    const int at = planar ? i : i * channels + c;
    // Without the clamp a loud float sample such as 1.5 would become 49150, beyond the range of
    // int16_t.
    v = v < -1.0f ? -1.0f : v > 1.0f ? 1.0f : v;
    switch (av_get_packed_sample_fmt(fmt)) {
        case AV_SAMPLE_FMT_S16:
            reinterpret_cast<int16_t*>(base)[at] = static_cast<int16_t>(v * 32767.0f);
            break;
        case AV_SAMPLE_FMT_S32:
            // The product is formed in double: as a float the factor would round up to 2^31, and a
            // full-scale sample would overflow int32_t.
            reinterpret_cast<int32_t*>(base)[at] = static_cast<int32_t>(v * 2147483647.0);
            break;
        case AV_SAMPLE_FMT_FLT:
            reinterpret_cast<float*>(base)[at] = v;
            break;
        default:
            break;
    }
}

// Packed and planar variants both pass, because the test is on the packed equivalent and PutSample
// handles either layout.
bool Writable(AVSampleFormat f) {
    const AVSampleFormat p = av_get_packed_sample_fmt(f);
    return p == AV_SAMPLE_FMT_S16 || p == AV_SAMPLE_FMT_S32 || p == AV_SAMPLE_FMT_FLT;
}

}  // namespace

// Each of these calls accepts null, so an object whose Open failed halfway is released the same
// way.
AudioRecoder::~AudioRecoder() {
    av_audio_fifo_free(fifo);
    av_frame_free(&decoded);
    av_frame_free(&converted);
    av_frame_free(&chunk);
    av_packet_free(&packet);
    avcodec_free_context(&decoder);
    avcodec_free_context(&encoder);
}

// A false return may leave some members allocated; the destructor frees them. Feed and Describe
// need a successful Open first.
bool AudioRecoder::Open(const AVOutputFormat* container, const AVStream* video, const AVStream* in,
                        std::string* chosen) {
    const AVCodec* decoding = avcodec_find_decoder(in->codecpar->codec_id);
    if (decoding == nullptr || (decoder = avcodec_alloc_context3(decoding)) == nullptr ||
        avcodec_parameters_to_context(decoder, in->codecpar) < 0)
        return false;
    // Lets the decoder interpret packet timestamps, which are in the input stream's time base.
    decoder->pkt_timebase = in->time_base;
    if (avcodec_open2(decoder, decoding, nullptr) < 0) return false;
    inTimeBase = in->time_base;
    const int rate = in->codecpar->sample_rate;
    // The container's own audio codec first, then others common in containers.
    std::vector<AVCodecID> ids = {container->audio_codec, AV_CODEC_ID_VORBIS, AV_CODEC_ID_OPUS,
                                  AV_CODEC_ID_MP3,        AV_CODEC_ID_MP2,    AV_CODEC_ID_AC3,
                                  AV_CODEC_ID_AAC};
    for (AVCodecID id : ids) {
        // Only a clear "no" (0) skips the codec. A negative answer means the muxer does not know,
        // and the trial header further down settles it.
        if (id == AV_CODEC_ID_NONE || avformat_query_codec(container, id, FF_COMPLIANCE_NORMAL) == 0)
            continue;
        const AVCodec* encoding = avcodec_find_encoder(id);
        if (encoding == nullptr) continue;
        // A null list means the encoder states no restriction, so any rate is accepted; otherwise
        // the input rate must be in the zero-terminated list, as nothing here resamples.
        bool rateTaken = encoding->supported_samplerates == nullptr;
        for (const int* r = encoding->supported_samplerates; r != nullptr && *r != 0; ++r)
            rateTaken |= *r == rate;
        AVSampleFormat format = AV_SAMPLE_FMT_NONE;
        // Takes the first format in the encoder's own order that PutSample can fill.
        for (const AVSampleFormat* f = encoding->sample_fmts; f != nullptr && *f != AV_SAMPLE_FMT_NONE; ++f)
            if (Writable(*f)) {
                format = *f;
                break;
            }
        if (!rateTaken || format == AV_SAMPLE_FMT_NONE) continue;
        AVCodecContext* context = avcodec_alloc_context3(encoding);
        if (context == nullptr) return false;
        context->sample_rate = rate;
        context->sample_fmt = format;
        // One tick per sample, so timestamps can be kept by counting samples: at 48000 Hz, pts
        // 48000 is one second.
        context->time_base = AVRational{1, rate};
        context->bit_rate = 128000;
        // Has to be set before avcodec_open2, which is when the encoder decides where its headers
        // go.
        if (container->flags & AVFMT_GLOBALHEADER) context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        // A refusal here, for instance of the channel layout, only rules out this encoder; the
        // loop tries the next one.
        if (av_channel_layout_copy(&context->ch_layout, &in->codecpar->ch_layout) < 0 ||
            avcodec_open2(context, encoding, nullptr) < 0) {
            avcodec_free_context(&context);
            continue;
        }
        // The muxer must take the stream too.
        AVStream probe{};
        AVCodecParameters* parameters = avcodec_parameters_alloc();
        bool taken = parameters != nullptr && avcodec_parameters_from_context(parameters, context) >= 0;
        if (taken) {
            // The stream on the stack merely borrows the parameters, which are freed right after
            // the trial whatever its outcome.
            probe.codecpar = parameters;
            probe.time_base = context->time_base;
            taken = HeaderTakes(container, video, &probe);
        }
        avcodec_parameters_free(&parameters);
        if (!taken) {
            avcodec_free_context(&context);
            continue;
        }
        // Ownership passes to the member here; contexts of rejected candidates were freed above.
        encoder = context;
        *chosen = encoding->name;
        break;
    }
    if (encoder == nullptr) return false;
    channels = encoder->ch_layout.nb_channels;
    // Encoders with a fixed frame size must get exactly that many samples per frame; for the
    // others 1024 is a convenient chunk.
    frameSize = encoder->frame_size > 0 && !(encoder->codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE)
                    ? encoder->frame_size
                    : 1024;
    // The size is only a start, since the FIFO grows when more is written.
    fifo = av_audio_fifo_alloc(encoder->sample_fmt, channels, frameSize);
    decoded = av_frame_alloc();
    converted = av_frame_alloc();
    chunk = av_frame_alloc();
    packet = av_packet_alloc();
    // Drops what rejected encoders logged, so that FfmpegErrorText does not attach it to a later,
    // unrelated error.
    TakeFfmpegLogLine();
    return fifo != nullptr && decoded != nullptr && converted != nullptr && chunk != nullptr &&
           packet != nullptr;
}

bool AudioRecoder::Describe(AVStream* out) const {
    out->time_base = encoder->time_base;
    return avcodec_parameters_from_context(out->codecpar, encoder) >= 0;
}

// Cuts the FIFO into encoder frames. With 2500 samples and a frame size of 1024, two chunks go out
// and 452 samples wait; with `last` set they go out as a third, short chunk.
int AudioRecoder::Encode(bool last, AVFormatContext* muxer, AVStream* out) {
    while (av_audio_fifo_size(fifo) >= frameSize || (last && av_audio_fifo_size(fifo) > 0)) {
        const int n = av_audio_fifo_size(fifo) >= frameSize ? frameSize : av_audio_fifo_size(fifo);
        // Drops the previous buffer; the encoder may still hold its own reference to it, so each
        // chunk gets a new one.
        av_frame_unref(chunk);
        chunk->format = encoder->sample_fmt;
        chunk->sample_rate = encoder->sample_rate;
        chunk->nb_samples = (encoder->codec->capabilities &
                             (AV_CODEC_CAP_SMALL_LAST_FRAME | AV_CODEC_CAP_VARIABLE_FRAME_SIZE))
                                ? n
                                : frameSize;  // the last frame padded with silence
        int r = av_channel_layout_copy(&chunk->ch_layout, &encoder->ch_layout);
        if (r < 0 || (r = av_frame_get_buffer(chunk, 0)) < 0) return r;
        // Must precede the read, which overwrites only the first n samples and leaves the silence
        // as padding.
        av_samples_set_silence(chunk->extended_data, 0, chunk->nb_samples, channels, encoder->sample_fmt);
        if (av_audio_fifo_read(fifo, reinterpret_cast<void**>(chunk->extended_data), n) < n)
            return AVERROR_BUG;
        chunk->pts = nextPts;
        nextPts += chunk->nb_samples;
        // Draining after every frame keeps the encoder's output from filling up, which would make
        // the next send fail with EAGAIN.
        if ((r = avcodec_send_frame(encoder, chunk)) < 0) return r;
        if ((r = Drain(muxer, out)) < 0) return r;
    }
    return 0;
}

int AudioRecoder::Drain(AVFormatContext* muxer, AVStream* out) {
    for (;;) {
        int r = avcodec_receive_packet(encoder, packet);
        // EAGAIN means the encoder wants more input, EOF that it has been flushed; both are the
        // normal end of the loop.
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return 0;
        if (r < 0) return r;
        // The muxer may have changed the stream's time base when writing the header, so it is read
        // from `out` each time: pts 48000 at 1/48000 becomes 1000 at 1/1000.
        av_packet_rescale_ts(packet, encoder->time_base, out->time_base);
        packet->stream_index = out->index;
        // This call takes over the packet's contents and leaves it blank, ready for the next
        // receive.
        if ((r = av_interleaved_write_frame(muxer, packet)) < 0) return r;
    }
}

int AudioRecoder::Feed(const AVPacket* input, AVFormatContext* muxer, AVStream* out) {
    // After the flush the encoder accepts no more frames, so later calls do nothing.
    if (finished) return 0;
    int r = avcodec_send_packet(decoder, input);
    // A damaged packet is skipped, as a player would.
    if (r < 0 && r != AVERROR_EOF && input != nullptr) return 0;
    for (;;) {
        r = avcodec_receive_frame(decoder, decoded);
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) break;
        if (r < 0) return 0;
        // Only the first decoded frame sets the start, which keeps the audio's offset to the
        // video. From there Encode counts samples, so later input timestamps are not consulted.
        if (nextPts == AV_NOPTS_VALUE) {
            const long long t = decoded->best_effort_timestamp != AV_NOPTS_VALUE
                                    ? decoded->best_effort_timestamp
                                    : decoded->pts;
            nextPts = t == AV_NOPTS_VALUE ? 0 : av_rescale_q(t, inTimeBase, encoder->time_base);
        }
        const int n = decoded->nb_samples;
        // Taken from the frame, since it may differ from the encoder's count: extra channels are
        // dropped and absent ones filled with silence, so a mono frame in a stereo stream sounds
        // on channel 0 only.
        const int have = decoded->ch_layout.nb_channels;
        av_frame_unref(converted);
        converted->format = encoder->sample_fmt;
        converted->nb_samples = n;
        converted->sample_rate = encoder->sample_rate;
        if ((r = av_channel_layout_copy(&converted->ch_layout, &encoder->ch_layout)) < 0 ||
            (r = av_frame_get_buffer(converted, 0)) < 0)
            return r;
        for (int c = 0; c < channels; ++c)
            for (int i = 0; i < n; ++i)
                PutSample(converted, channels, c, i, c < have ? SampleAt(decoded, have, c, i) : 0.0f);
        av_frame_unref(decoded);
        if (av_audio_fifo_write(fifo, reinterpret_cast<void**>(converted->extended_data), n) < n)
            return AVERROR(ENOMEM);
        if ((r = Encode(false, muxer, out)) < 0) return r;
    }
    // The order matters: the rest of the FIFO goes in first, then the null frame that starts the
    // encoder's flush, then the packets it still held back are written.
    if (input == nullptr) {
        finished = true;
        if ((r = Encode(true, muxer, out)) < 0) return r;
        if ((r = avcodec_send_frame(encoder, nullptr)) < 0) return r;
        return Drain(muxer, out);
    }
    return 0;
}

}  // namespace detail
}  // namespace video
