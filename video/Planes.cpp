// Frame limits and plane copies between files and images (no FFmpeg here:
// the Y4M parser and its fuzz target build without it).
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "VideoDetail.h"

namespace video {
namespace detail {

std::string GeometryProblem(long long w, long long h) {
    // Returns an empty string when the size is acceptable. The sides are limited before they are
    // multiplied, so absurd values from a header never reach the product.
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

// Subsampled sides round up so that an odd last column or row keeps its chroma: 5 x 5 gives 3 x 3
// in 4:2:0 and 3 x 5 in 4:2:2. Any format not named here is treated as full-size chroma.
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
    // A 5 x 5 frame in 4:2:0 takes 25 + 2 * 3 * 3 = 43 bytes. The casts come before the
    // multiplications so that large frames are not computed in int.
    return static_cast<std::size_t>(w) * h + 2 * static_cast<std::size_t>(cw) * ch;
}

void StorePlane(const std::uint8_t* src, std::ptrdiff_t srcStride, int fileW, int fileH,
                lumen::YUVImage& image, lumen::CompType c) {
    if (c != lumen::COMP_Y && image.CFormat() == lumen::YUV400) return;
    // Copies the part both sides share. Extra file samples are dropped, and image samples beyond
    // the file plane keep their old values.
    const int w = std::min(fileW, image.Width(c));
    const int h = std::min(fileH, image.Height(c));
    unsigned char* dst = image.GetArray(c);
    if (w <= 0 || h <= 0 || dst == nullptr) return;
    // Image planes are packed, so their stride is their width; the source has its own stride
    // because decoders may pad their rows.
    const std::ptrdiff_t dstStride = image.Width(c);
    for (int y = 0; y < h; ++y) std::memcpy(dst + y * dstStride, src + y * srcStride, w);
}

void LoadPlane(const lumen::YUVImage& image, lumen::CompType c, std::uint8_t* dst, std::ptrdiff_t dstStride,
               int fileW, int fileH) {
    const bool noPlane = c != lumen::COMP_Y && image.CFormat() == lumen::YUV400;
    const int w = noPlane ? 0 : std::min(fileW, image.Width(c));
    const int h = noPlane ? 0 : std::min(fileH, image.Height(c));
    const unsigned char* src = image.GetArray(c);
    // With nothing to copy the plane is filled with 128, which is neutral for chroma. This is how
    // a luminance-only frame can go into a colour file.
    if (w <= 0 || h <= 0 || src == nullptr) {
        for (int y = 0; y < fileH; ++y) std::memset(dst + y * dstStride, 128, fileW);
        return;
    }
    const std::ptrdiff_t srcStride = image.Width(c);
    for (int y = 0; y < fileH; ++y) {
        std::uint8_t* row = dst + y * dstStride;
        // Fills a larger file plane by repeating the edges. With an image plane of 2 x 2 and a
        // file plane of 3 x 3, row 2 is a copy of row 1, and column 2 repeats the value in column
        // 1.
        std::memcpy(row, src + std::min(y, h - 1) * srcStride, w);
        if (fileW > w) std::memset(row + w, row[w - 1], fileW - w);
    }
}

namespace {

// The expected format is a separate argument so that a writer can accept a frame whose format
// differs from the stream's. Size and planes are still checked against the stream, and an empty
// result means the frame fits.
std::string ProblemAgainst(const lumen::YUVImage& frame, const StreamInfo& info, lumen::ChromaFormat format) {
    const lumen::YUVImage& image = frame;
    if (frame.CFormat() != format || frame.Width(lumen::COMP_Y) != info.width ||
        frame.Height(lumen::COMP_Y) != info.height)
        return std::string("the frame is ") + std::to_string(frame.Width(lumen::COMP_Y)) + "x" +
               std::to_string(frame.Height(lumen::COMP_Y)) + " " + FormatName(frame.CFormat()) +
               ", the stream is " + std::to_string(info.width) + "x" + std::to_string(info.height) + " " +
               FormatName(info.format);
    if (image.GetArray(lumen::COMP_Y) == nullptr) return "the frame has no sample memory";
    if (format != lumen::YUV400) {
        int cw, ch;
        // The image's own chroma rule is used here, not FileChromaSize, because this checks the
        // planes in memory. StorePlane and LoadPlane bridge a difference between the two.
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
    // A dot before the last slash belongs to a folder, so dir.d/clip has no extension, while
    // dir/Clip.MP4 gives ".mp4".
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    if (dot == (slash == std::string::npos ? 0 : slash + 1)) return "";  // a hidden name, no extension
    std::string ext = name.substr(dot);
    // tolower is undefined for negative values, which a plain char can hold for non-ASCII bytes,
    // hence the cast.
    for (char& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return ext;
}

// Gives the clockwise quarter turns, 0 to 3, that show the frame upright, or -1 for a matrix that
// turning alone cannot reproduce. No matrix counts as no turn.
int DisplayTurns(const StreamInfo& info) {
    if (!info.hasDisplayMatrix) return 0;
    // Doubles keep the products below from overflowing 32 bits. The scale of the entries does not
    // matter, as the tests use just the determinant's sign and the angle.
    const double a = info.displayMatrix[0], b = info.displayMatrix[1];
    const double c = info.displayMatrix[3], d = info.displayMatrix[4];
    if (a * d - b * c <= 0) return -1;  // a flip
    // The matrix maps (x, y) to (a x + c y, b x + d y): a clockwise turn on screen.
    const double degrees = std::atan2(b, a) * 180.0 / 3.14159265358979323846;
    // Angles within one degree of a quarter turn are accepted, which absorbs rounding in the
    // stored matrix; 45 degrees is refused.
    const double quarters = std::round(degrees / 90.0);
    if (std::fabs(degrees - quarters * 90.0) > 1.0) return -1;
    // atan2 gives negative angles too: -90 degrees is -1 quarter, and (-1 % 4 + 4) % 4 = 3.
    // Without the added 4 the remainder would stay negative.
    return static_cast<int>((static_cast<long>(quarters) % 4 + 4) % 4);
}

void TurnedSize(int turns, int w, int h, int* tw, int* th) {
    // Odd turns swap the sides, so 1920 x 1080 turned once becomes 1080 x 1920.
    const bool across = turns % 2 != 0;
    *tw = across ? h : w;
    *th = across ? w : h;
}

bool CanTurn(lumen::ChromaFormat f, int turns) {
    // A quarter turn of 4:2:2 would need chroma of full width and half height, which the format
    // cannot store. A negative count, as DisplayTurns gives for flips, is refused as well.
    return turns >= 0 && (turns % 2 == 0 || f != lumen::YUV422);
}

// Walks the target and looks up the source sample for each position. `to` must already have its
// planes, sized as TurnedSize says. If either image is luminance only, just that plane is turned
// and any chroma in `to` is left alone.
void TurnFrame(const lumen::YUVImage& from, int turns, lumen::YUVImage& to) {
    const lumen::YUVImage& src = from;
    const int planes = from.CFormat() == lumen::YUV400 || to.CFormat() == lumen::YUV400 ? 1 : 3;
    for (int p = 0; p < planes; ++p) {
        const auto comp = static_cast<lumen::CompType>(p);
        const int w = src.Width(comp), h = src.Height(comp);
        const int tw = to.Width(comp), th = to.Height(comp);
        const unsigned char* in = src.GetArray(comp);
        unsigned char* out = to.GetArray(comp);
        for (int y = 0; y < th; ++y)
            for (int x = 0; x < tw; ++x) {
                // For a 3 x 2 source turned once, target (0, 0) reads source (0, 1), the bottom
                // left sample, and target (1, 0) reads (0, 0). The min and max calls repeat an
                // edge sample if the target is larger than the turned source.
                int sx, sy;
                switch (turns) {
                    case 1:  // clockwise: the left column becomes the top row
                        sx = std::min(y, w - 1), sy = std::max(h - 1 - x, 0);
                        break;
                    case 2:
                        sx = std::max(w - 1 - x, 0), sy = std::max(h - 1 - y, 0);
                        break;
                    case 3:
                        sx = std::max(w - 1 - y, 0), sy = std::min(x, h - 1);
                        break;
                    default:
                        sx = std::min(x, w - 1), sy = std::min(y, h - 1);
                        break;
                }
                out[static_cast<std::size_t>(y) * tw + x] = in[static_cast<std::size_t>(sy) * w + sx];
            }
    }
}

// Builds the notes for properties the output format drops; the result is empty when nothing is
// lost. Notes end in a newline because they are gathered one per line.
std::string UnheldAtStart(const std::string& name, const std::string& what, const StreamInfo& info,
                          bool turned, bool holdsRange) {
    std::vector<std::string> lost;
    if (info.otherStreams > 0) lost.push_back("audio and subtitle streams");
    // A colour range by itself counts as lost only if the output has no place for it; the other
    // tags count whenever they are set.
    if (info.HasColorTags() || (!holdsRange && info.colorRange != 0)) lost.push_back("colour tags");
    if (info.hasDisplayMatrix && !turned) lost.push_back("display matrix (the frames are not turned)");
    std::string text;
    // Joins one item as "a", two as "a and b" and three as "a, b and c".
    for (std::size_t i = 0; i < lost.size(); ++i)
        text += (i == 0 ? "" : i + 1 == lost.size() ? " and " : ", ") + lost[i];
    std::string note;
    if (!text.empty()) note = "output '" + name + "': " + what + " cannot hold the input's " + text + "\n";
    if (turned)
        note += "output '" + name +
                "': the frames are turned upright, as the input's display matrix shows them\n";
    return note;
}

std::string UnheldTimes(const std::string& name, const std::string& what, const StreamInfo& info,
                        long long first, long long count) {
    // Without recorded times or a usable time base there is nothing to compare, and the check on
    // the denominator also protects the division below.
    if (!info.times || info.timeBaseDen <= 0 || count < 1) return "";
    long long start = 0, previous = 0, step = -1;
    bool variable = false;
    for (long long k = 0; k < count; ++k) {
        long long t;
        // Frames not yet read end the scan, so the result covers just the leading part whose times
        // are known.
        if (!info.times->At(first + k, &t)) break;
        if (k == 0) start = t;
        // At least three frames are needed to see a change. For times 0, 40, 80, 130 the last step
        // is 50 against 40. The comparison must come before `step` is overwritten on the next
        // line.
        if (k >= 2 && t - previous != step) variable = true;
        if (k >= 1) step = t - previous;
        previous = t;
    }
    std::string note;
    // The start is that of frame `first`, not of the whole input. A time of 500 in a base of
    // 1/1000 gives 0.5 s; converting to double first avoids integer overflow and truncation.
    const double seconds = static_cast<double>(start) * info.timeBaseNum / info.timeBaseDen;
    if (variable)
        note += "output '" + name + "': " + what +
                " holds one constant rate: the input's variable frame "
                "times are not kept\n";
    // The absolute value lets a negative start time be reported too, while a start of zero stays
    // silent.
    if (std::fabs(seconds) > 1e-6) {
        char text[64];
        std::snprintf(text, sizeof text, "%.3f", seconds);
        note += "output '" + name + "': " + what + " cannot hold the start time (" + text + " s)\n";
    }
    return note;
}

}  // namespace detail
}  // namespace video
