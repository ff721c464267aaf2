// Frame limits and plane copies between files and images (no FFmpeg here:
// the Y4M parser and its fuzz target build without it).
#include <algorithm>
#include <cctype>
#include <cstring>

#include "VideoDetail.h"

namespace video {
namespace detail {

std::string GeometryProblem(long long w, long long h) {
    if (w <= 0 || h <= 0)
        return "frames of " + std::to_string(w) + " x " + std::to_string(h) + " samples are empty";
    if (w > kMaxSide || h > kMaxSide)
        return "frames of " + std::to_string(w) + " x " + std::to_string(h) + " exceed " +
               std::to_string(kMaxSide) + " samples per side";
    if (w * h > kMaxSamples)
        return "frames of " + std::to_string(w) + " x " + std::to_string(h) + " exceed " +
               std::to_string(kMaxSamples) + " samples";
    return "";
}

void FileChromaSize(lumen::ChromaFormat f, int w, int h, int* cw, int* ch) {
    switch (f) {
        case lumen::YUV400:
            *cw = 0, *ch = 0;
            return;
        case lumen::YUV420:
            *cw = (w + 1) / 2, *ch = (h + 1) / 2;
            return;
        case lumen::YUV422:
            *cw = (w + 1) / 2, *ch = h;
            return;
        default:
            *cw = w, *ch = h;
            return;
    }
}

std::size_t FileFrameBytes(lumen::ChromaFormat f, int w, int h) {
    int cw, ch;
    FileChromaSize(f, w, h, &cw, &ch);
    return static_cast<std::size_t>(w) * h + 2 * static_cast<std::size_t>(cw) * ch;
}

void StorePlane(const std::uint8_t* src, std::ptrdiff_t srcStride, int fileW, int fileH,
                lumen::YUVImage& image, lumen::CompType c) {
    if (c != lumen::COMP_Y && image.CFormat() == lumen::YUV400) return;
    const int w = std::min(fileW, image.Width(c));
    const int h = std::min(fileH, image.Height(c));
    unsigned char* dst = image.GetArray(c);
    if (w <= 0 || h <= 0 || dst == nullptr) return;
    const std::ptrdiff_t dstStride = image.Width(c);
    for (int y = 0; y < h; ++y) std::memcpy(dst + y * dstStride, src + y * srcStride, w);
}

void LoadPlane(const lumen::YUVImage& image, lumen::CompType c, std::uint8_t* dst, std::ptrdiff_t dstStride,
               int fileW, int fileH) {
    const bool noPlane = c != lumen::COMP_Y && image.CFormat() == lumen::YUV400;
    const int w = noPlane ? 0 : std::min(fileW, image.Width(c));
    const int h = noPlane ? 0 : std::min(fileH, image.Height(c));
    const unsigned char* src = image.GetArray(c);
    if (w <= 0 || h <= 0 || src == nullptr) {
        for (int y = 0; y < fileH; ++y) std::memset(dst + y * dstStride, 128, fileW);
        return;
    }
    const std::ptrdiff_t srcStride = image.Width(c);
    for (int y = 0; y < fileH; ++y) {
        std::uint8_t* row = dst + y * dstStride;
        std::memcpy(row, src + std::min(y, h - 1) * srcStride, w);
        if (fileW > w) std::memset(row + w, row[w - 1], fileW - w);
    }
}

namespace {

std::string ProblemAgainst(const lumen::YUVImage& frame, const StreamInfo& info, lumen::ChromaFormat format) {
    auto& image = const_cast<lumen::YUVImage&>(frame);
    if (frame.CFormat() != format || frame.Width(lumen::COMP_Y) != info.width ||
        frame.Height(lumen::COMP_Y) != info.height)
        return std::string("the frame is ") + std::to_string(frame.Width(lumen::COMP_Y)) + "x" +
               std::to_string(frame.Height(lumen::COMP_Y)) + " " + FormatName(frame.CFormat()) +
               ", the stream is " + std::to_string(info.width) + "x" + std::to_string(info.height) + " " +
               FormatName(info.format);
    if (image.GetArray(lumen::COMP_Y) == nullptr) return "the frame has no sample memory";
    if (format != lumen::YUV400) {
        int cw, ch;
        lumen::YUVImage::ChromaSize(format, info.width, info.height, &cw, &ch);
        for (lumen::CompType c : {lumen::COMP_U, lumen::COMP_V})
            if (image.GetArray(c) == nullptr || frame.Width(c) != cw || frame.Height(c) != ch)
                return "the frame's chroma planes do not match its format";
    }
    return "";
}

}  // namespace

std::string FrameProblem(const lumen::YUVImage& frame, const StreamInfo& info) {
    return ProblemAgainst(frame, info, info.format);
}

std::string WriterFrameProblem(const lumen::YUVImage& frame, const StreamInfo& info) {
    // Luminance-only frames fit a colour output, colour frames a luminance-only one.
    if (frame.CFormat() == lumen::YUV400 || info.format == lumen::YUV400)
        return ProblemAgainst(frame, info, frame.CFormat());
    return ProblemAgainst(frame, info, info.format);
}

std::string ErrnoText(int err) {
    return std::strerror(err);
}

std::string LowerExtension(const std::string& name) {
    const std::size_t slash = name.find_last_of('/');
    const std::size_t dot = name.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    if (dot == (slash == std::string::npos ? 0 : slash + 1)) return "";  // a hidden name, no extension
    std::string ext = name.substr(dot);
    for (char& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return ext;
}

}  // namespace detail
}  // namespace video
