// FFmpeg's log kept off the console, its error texts, content probing and
// the planar pixel formats of the reader and the writer.
extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "FfmpegDetail.h"
#include "VideoDetail.h"

namespace video {
namespace detail {

namespace {

std::mutex logMutex;
std::string lastLogLine;

// Keeps the last error line instead of printing it: a decoder that conceals
// a damaged slice says so on every frame, and our own message tells the rest.
void KeepErrors(void* object, int level, const char* format, va_list args) {
    if (level > AV_LOG_ERROR) return;
    char line[1024];
    int printPrefix = 1;
    av_log_format_line2(object, level, format, args, line, sizeof line, &printPrefix);
    std::string text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    if (text.empty()) return;
    std::lock_guard<std::mutex> lock(logMutex);
    lastLogLine = text;
}

}  // namespace

void QuietFfmpegLog() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_callback(KeepErrors); });
}

std::string TakeFfmpegLogLine() {
    std::lock_guard<std::mutex> lock(logMutex);
    std::string line;
    line.swap(lastLogLine);
    return line;
}

AVPixelFormat PlanarFormat(lumen::ChromaFormat f) {
    switch (f) {
        case lumen::YUV400:
            return AV_PIX_FMT_GRAY8;
        case lumen::YUV422:
            return AV_PIX_FMT_YUV422P;
        case lumen::YUV444:
            return AV_PIX_FMT_YUV444P;
        default:
            return AV_PIX_FMT_YUV420P;
    }
}

std::string FfmpegErrorText(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(code, text, sizeof text);
    std::string message = text;
    const std::string detail = TakeFfmpegLogLine();
    if (!detail.empty()) message += " (" + detail + ")";
    return message;
}

bool FfmpegProbes(const std::string& name) {
    // A score above what the extension alone would give: containers with a
    // real signature reach 100, raw samples essentially never reach it.
    constexpr int kGoodScore = AVPROBE_SCORE_EXTENSION + 1;
    constexpr std::size_t kProbeBytes = std::size_t{1} << 20;
    QuietFfmpegLog();
    std::FILE* file = std::fopen(name.c_str(), "rb");
    if (file == nullptr) return false;
    std::vector<unsigned char> data(kProbeBytes + AVPROBE_PADDING_SIZE, 0);
    const std::size_t n = std::fread(data.data(), 1, kProbeBytes, file);
    std::fclose(file);
    if (n == 0) return false;
    AVProbeData probe;
    std::memset(&probe, 0, sizeof probe);
    probe.filename = "";  // content only: no score from the name
    probe.buf = data.data();
    probe.buf_size = static_cast<int>(n);
    int score = 0;
    const AVInputFormat* format = av_probe_input_format3(&probe, 1, &score);
    TakeFfmpegLogLine();
    return format != nullptr && score >= kGoodScore;
}

bool FfmpegMuxes(const std::string& name) {
    QuietFfmpegLog();
    const std::string ext = LowerExtension(name);
    if (ext.size() < 2) return false;
    const AVOutputFormat* format = av_guess_format(nullptr, ("x" + ext).c_str(), nullptr);
    if (format == nullptr || format->video_codec == AV_CODEC_ID_NONE) return false;
    // Image sequences and bare elementary streams are not a container of a video.
    const std::string muxer = format->name;
    return muxer != "image2" && muxer != "image2pipe" && (format->flags & AVFMT_NOFILE) == 0;
}

}  // namespace detail
}  // namespace video
