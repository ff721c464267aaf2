// Raw planar files: 8-bit planes Y, U, V of every frame, packed tightly, no
// header; the geometry comes from --raw WxH[:FORMAT] or from the file name.
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <vector>

#include "VideoDetail.h"

namespace video {

namespace {

// A positive decimal of at most 5 digits (every side limit fits), else -1.
int ParseSide(const std::string& text) {
    // The cap of five digits keeps v at 99999 or less, so the sum cannot overflow an int. Leading
    // zeros pass ("00352" gives 352) and "0" gives 0, so a caller has to refuse zero itself.
    if (text.empty() || text.size() > 5) return -1;
    int v = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9') return -1;
        v = v * 10 + (ch - '0');
    }
    return v;
}

// Accepts a negative char, which std::isdigit must not be given; a file name may hold bytes above
// 0x7f.
bool IsDigit(char ch) {
    return ch >= '0' && ch <= '9';
}

// frames per second as a ratio: whole numbers over 1, NTSC-like rates over 1001.
void RateRatio(double rate, int* num, int* den) {
    *num = 25, *den = 1;
    // Written as a negated comparison so that NaN keeps the 25/1 set above, as zero and negative
    // rates do.
    if (!(rate > 0) || rate > 1e6) return;
    // 23.976, 29.97, 59.94 ... stand for the NTSC rates k * 1000 / 1001.
    const double ntsc = std::round(rate * 1.001);
    // 29.97 gives ntsc = 30, and 30000 / 1001 = 29.97003 is close enough to choose 30000/1001.
    // Whole rates are kept out because a low one would match too: 5 lies within 0.005 of 5000 /
    // 1001. The 2e9 bound keeps the numerator inside an int.
    if (std::round(rate) != rate && std::fabs(ntsc * 1000 / 1001 - rate) < 0.005 && ntsc * 1000 < 2e9) {
        *num = static_cast<int>(ntsc * 1000), *den = 1001;
        return;
    }
    // The first denominator that reproduces the rate is taken, and the ratio is not reduced: 12.5
    // gives 12500/1000.
    for (int d : {1, 1000, 100000}) {
        const double n = std::round(rate * d);
        if (std::fabs(n / d - rate) <= 1e-9 * rate || d == 100000) {
            *num = static_cast<int>(n), *den = d;
            return;
        }
    }
}

// Owns the open stream it is given and closes it on destruction. Next reads strictly forward, so
// the file position carries the state between calls. An error is final: Fail latches it, and later
// calls return kError without reading further or replacing the message.
class RawReader : public FrameReader {
  public:
    RawReader(std::FILE* f, const std::string& displayName, const StreamInfo& stream)
        : file(f), name(displayName) {
        info = stream;
    }
    ~RawReader() override { std::fclose(file); }
    const StreamInfo& Info() const override { return info; }

    // Fills the caller's frame plane by plane. After kError the frame may hold a mix of new and
    // old planes, so its content must not be used.
    Status Next(lumen::YUVImage& frame) override {
        if (failed) return kError;
        const std::string problem = detail::FrameProblem(frame, info);
        if (!problem.empty()) return Fail("frame " + std::to_string(frameIndex) + ": " + problem);
        int cw, ch;
        // File chroma is rounded up: a 5x3 frame of 4:2:0 has 3x2 chroma planes and takes 15 + 6 +
        // 6 = 27 bytes.
        detail::FileChromaSize(info.format, info.width, info.height, &cw, &ch);
        const std::size_t frameBytes = detail::FileFrameBytes(info.format, info.width, info.height);
        std::size_t got = 0;
        const struct {
            lumen::CompType comp;
            int w, h;
        } planes[3] = {
            {lumen::COMP_Y, info.width, info.height}, {lumen::COMP_U, cw, ch}, {lumen::COMP_V, cw, ch}};
        for (const auto& p : planes) {
            const std::size_t bytes = static_cast<std::size_t>(p.w) * p.h;
            // YUV400 has 0x0 chroma in the file, so its frames end after the luminance and the
            // chroma planes are not touched.
            if (bytes == 0) continue;
            // When the sizes agree, the samples go straight into the image. With odd sides the
            // image plane may be smaller, so reading directly would overrun it; scratch takes the
            // file plane and StorePlane drops the excess.
            const bool direct = frame.Width(p.comp) == p.w && frame.Height(p.comp) == p.h;
            if (!direct) scratch.resize(bytes);
            const std::size_t n =
                std::fread(direct ? frame.GetArray(p.comp) : scratch.data(), 1, bytes, file);
            got += n;
            if (n < bytes) {
                if (std::ferror(file))
                    return Fail("cannot read frame " + std::to_string(frameIndex) + ": " +
                                detail::ErrnoText(errno));
                // Only a file that stops exactly between two frames ends normally. A 4x4 frame of
                // 4:2:0 cut after its 16 luminance bytes also reads 0 bytes, but for U, and is
                // reported as 16 of 24 bytes.
                if (got == n && n == 0 && p.comp == lumen::COMP_Y) return kEnd;
                return Fail("frame " + std::to_string(frameIndex) + " is incomplete: the file ends after " +
                            std::to_string(got) + " of its " + std::to_string(frameBytes) + " bytes (" +
                            std::to_string(info.width) + "x" + std::to_string(info.height) + " " +
                            FormatName(info.format) + ")");
            }
            if (!direct) detail::StorePlane(scratch.data(), p.w, p.w, p.h, frame, p.comp);
        }
        // Advanced only after a whole frame, so messages name the frame being read, counted from
        // 0.
        ++frameIndex;
        return kFrame;
    }

  private:
    Status Fail(const std::string& cause) {
        failed = true;
        error = name + ": " + cause;
        return kError;
    }

    std::FILE* file;
    std::string name;
    StreamInfo info;
    long long frameIndex = 0;
    bool failed = false;
    std::vector<unsigned char> scratch;
};

}  // namespace

// Parses everything into locals first; on failure only *error is written and *options keeps its
// former values.
bool ParseRawSpec(const std::string& spec, ReaderOptions* options, std::string* error) {
    const std::size_t colon = spec.find(':');
    // Without a colon the count is npos, which makes substr return the whole text.
    const std::string size = spec.substr(0, colon);
    const std::size_t x = size.find_first_of("xX");
    const int w = x == std::string::npos ? -1 : ParseSide(size.substr(0, x));
    const int h = x == std::string::npos ? -1 : ParseSide(size.substr(x + 1));
    // A missing or repeated x ends here, since ParseSide refuses "" and "2x3". A zero side passes
    // and is left to GeometryProblem, which names the limit.
    if (w < 0 || h < 0) {
        *error = "expected WIDTHxHEIGHT[:FORMAT], e.g. 352x288:420";
        return false;
    }
    const std::string problem = detail::GeometryProblem(w, h);
    if (!problem.empty()) {
        *error = problem;
        return false;
    }
    lumen::ChromaFormat format = lumen::YUV420;
    if (colon != std::string::npos) {
        const std::string f = spec.substr(colon + 1);
        if (f == "400" || f == "gray" || f == "mono")
            format = lumen::YUV400;
        else if (f == "420" || f == "i420" || f == "yuv420p")
            format = lumen::YUV420;
        else if (f == "422" || f == "yuv422p")
            format = lumen::YUV422;
        else if (f == "444" || f == "yuv444p")
            format = lumen::YUV444;
        else {
            *error = "unknown format '" + f + "' (expected 400, 420, 422 or 444)";
            return false;
        }
    }
    options->rawWidth = w;
    options->rawHeight = h;
    options->rawFormat = format;
    return true;
}

// Looks at the last path component only, so a directory called 640x480 does not count. The outputs
// are written only on a match, and the frame limits are left to the caller.
bool RawGeometryFromName(const std::string& name, int* width, int* height) {
    const std::size_t slash = name.find_last_of('/');
    const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    bool found = false;
    // Starting at 1 and testing i + 1 keeps both neighbours of the x in range, and an empty name
    // skips the loop without unsigned wrap-around.
    for (std::size_t i = 1; i + 1 < base.size(); ++i) {
        if ((base[i] != 'x' && base[i] != 'X') || !IsDigit(base[i - 1]) || !IsDigit(base[i + 1])) continue;
        std::size_t a = i, b = i + 1;
        while (a > 0 && IsDigit(base[a - 1])) --a;
        while (b < base.size() && IsDigit(base[b])) ++b;
        const int w = ParseSide(base.substr(a, i - a));
        const int h = ParseSide(base.substr(i + 1, b - i - 1));
        // Passes over hexadecimal-looking text such as "0x10" (width 0) and runs of more than five
        // digits.
        if (w > 0 && h > 0) {
            *width = w, *height = h;
            found = true;  // the last WxH in the name wins
        }
    }
    return found;
}

namespace detail {

std::unique_ptr<FrameReader> OpenRawFile(const std::string& name, const ReaderOptions& options,
                                         std::string* error) {
    StreamInfo info;
    info.kind = "raw";
    info.format = options.rawFormat;
    // An explicit geometry takes precedence over the name, but only when both sides are set.
    if (options.rawWidth > 0 && options.rawHeight > 0) {
        info.width = options.rawWidth, info.height = options.rawHeight;
    } else if (!RawGeometryFromName(name, &info.width, &info.height)) {
        *error = name +
                 ": a raw planar file needs its geometry: give --raw WxH[:FORMAT] (e.g. --raw 352x288:420)"
                 " or put WxH in its name (e.g. clip_352x288.yuv)";
        return nullptr;
    }
    // Must precede the frame count below: sides of at least 1 keep FileFrameBytes, the divisor
    // there, above zero.
    const std::string problem = GeometryProblem(info.width, info.height);
    if (!problem.empty()) {
        *error = name + ": " + problem;
        return nullptr;
    }
    if (info.format != lumen::YUV400 && info.format != lumen::YUV420 && info.format != lumen::YUV422 &&
        info.format != lumen::YUV444) {
        *error = name + ": raw files are 400, 420, 422 or 444";
        return nullptr;
    }
    RateRatio(options.rawRate, &info.rateNum, &info.rateDen);
    std::FILE* file = std::fopen(name.c_str(), "rb");
    if (file == nullptr) {
        *error = name + ": cannot open: " + ErrnoText(errno);
        return nullptr;
    }
    // From here until RawReader takes the stream over, an early return has to close it. Opening a
    // directory for reading can succeed, hence the separate test. A pipe, or a failed fstat,
    // leaves the frame count at its default.
    struct stat st;
    if (fstat(fileno(file), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            std::fclose(file);
            *error = name + ": is a directory";
            return nullptr;
        }
        // Counts whole frames only. At 352x288 in 4:2:0 a frame has 152064 bytes, so 1000000 bytes
        // give 6; Next still reports the remainder as an incomplete seventh frame.
        if (S_ISREG(st.st_mode))
            info.frames = static_cast<long long>(st.st_size) /
                          static_cast<long long>(FileFrameBytes(info.format, info.width, info.height));
    }
    return std::make_unique<RawReader>(file, name, info);
}

}  // namespace detail
}  // namespace video
