/*
 * Reads YUV4MPEG2 streams into 8-bit planar images and composes the header line that the stream
 * writer emits. Open consumes the stream header byte by byte, has it parsed, copies the result
 * into the stream information and, for a regular file, derives the frame count from the size. Next
 * then expects the stream to stand at a frame header and reads that line and the planes behind it,
 * so calls depend on the position the previous one left. Failures while reading frames are
 * latched, and the reader returns nothing but errors afterwards.
 */
#include "Y4M.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "VideoDetail.h"

namespace video {

namespace {

constexpr char kSignature[] = "YUV4MPEG2 ";
// Ten characters, the trailing space included; the subtraction drops the terminating NUL.
constexpr std::size_t kSignatureLength = sizeof(kSignature) - 1;
// Upper bound of one fread in the buffered path of Next, and so of how far the buffer grows ahead
// of the data.
constexpr std::size_t kReadChunk = std::size_t{1} << 20;

// A decimal count of at most 10 digits (so it fits in long long); -1 when
// `text` is empty or holds anything but digits.
long long ParseCount(const std::string& text) {
    // Ten digits reach up to 9999999999, more than an int holds, so callers check the range before
    // they narrow the result.
    if (text.empty() || text.size() > 10) return -1;
    long long v = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9') return -1;
        v = v * 10 + (ch - '0');
    }
    return v;
}

// Bit depth from a "p10"-style suffix (or "10" for mono), 8 for "".
int DepthSuffix(const std::string& rest, bool withP) {
    // Only a missing suffix means 8 bits. With withP set, "p10" gives 10, while "p8", "p17", "p"
    // and "10" are all refused with -1.
    if (rest.empty()) return 8;
    std::string digits = rest;
    if (withP) {
        if (rest[0] != 'p') return -1;
        digits = rest.substr(1);
    }
    const long long depth = ParseCount(digits);
    return depth >= 9 && depth <= 16 ? static_cast<int>(depth) : -1;
}

// Sets format, depth and alpha from the value of a C tag. Alpha is cleared first so that, when a
// header repeats the tag, nothing of an earlier 444alpha remains.
bool ParseColour(const std::string& c, Y4MHeader* header) {
    header->alpha = false;
    if (c == "444alpha") {
        header->format = lumen::YUV444, header->bitDepth = 8, header->alpha = true;
        return true;
    }
    // The exact names must be tried before the prefixes: "420jpeg" also begins with "420", and
    // "jpeg" would then be refused as a depth suffix.
    if (c == "420jpeg" || c == "420paldv" || c == "420mpeg2") {
        header->format = lumen::YUV420, header->bitDepth = 8;
        return true;
    }
    struct Family {
        const char* prefix;
        lumen::ChromaFormat format;
        bool withP;
    };
    static const Family families[] = {{"mono", lumen::YUV400, false},
                                      {"420", lumen::YUV420, true},
                                      {"422", lumen::YUV422, true},
                                      {"444", lumen::YUV444, true}};
    // No two prefixes can match the same text, so the first match decides, and a bad suffix fails
    // at once instead of trying the others.
    for (const Family& f : families) {
        const std::size_t n = std::strlen(f.prefix);
        if (c.compare(0, n, f.prefix) != 0) continue;
        const int depth = DepthSuffix(c.substr(n), f.withP);
        // The header is written only after the suffix proved valid: "422p12" stores YUV422 with 12
        // bits, "422x" stores nothing.
        if (depth < 0) return false;
        header->format = f.format, header->bitDepth = depth;
        return true;
    }
    return false;
}

// The tags carry no depth suffix because StreamWriter puts out one byte per sample. ParseColour
// reads the four tags back as the same formats at 8 bits.
const char* ColourTag(lumen::ChromaFormat f) {
    switch (f) {
        case lumen::YUV400:
            return "mono";
        case lumen::YUV422:
            return "422";
        case lumen::YUV444:
            return "444";
        default:
            return "420jpeg";
    }
}

}  // namespace

// Expects the line without its newline, which Open strips; the control byte test below would
// refuse it. On success the header holds sides within the frame limits; on failure it may be
// partly filled and only *error counts.
bool ParseY4MHeader(const std::string& line, Y4MHeader* header, std::string* error) {
    // A line shorter than the signature compares unequal, so empty input ends here too.
    if (line.compare(0, kSignatureLength, kSignature) != 0) {
        *error = "not a YUV4MPEG2 stream (it does not begin with \"YUV4MPEG2 \")";
        return false;
    }
    // A control byte (a DOS line end's carriage return) would garble the
    // messages that quote a tag.
    for (std::size_t k = 0; k < line.size(); ++k) {
        // The conversion to unsigned keeps bytes from 0x80 up out of the test; as negative chars
        // they would count as below 0x20.
        const unsigned char c = static_cast<unsigned char>(line[k]);
        if (c < 0x20 || c == 0x7f) {
            char text[96];
            std::snprintf(text, sizeof text, "the header holds the control byte 0x%02x%s at column %zu", c,
                          c == '\r' ? " (a carriage return)" : "", k + 1);
            *error = text;
            return false;
        }
    }
    *header = Y4MHeader();
    header->colour = "420";
    // -1 stands for a tag not seen. "W0" stores 0 and is therefore refused later for its size, not
    // as a missing width.
    long long width = -1, height = -1;
    std::size_t pos = kSignatureLength;
    while (pos < line.size()) {
        std::size_t end = line.find(' ', pos);
        if (end == std::string::npos) end = line.size();
        const std::string token = line.substr(pos, end - pos);
        // After the last tag this lies one past the end of the line, which stops the loop.
        pos = end + 1;
        // Two spaces in a row give an empty token, which has no first character to switch on.
        if (token.empty()) continue;
        const std::string value = token.substr(1);
        switch (token[0]) {
            case 'W':
            case 'H': {
                // The value is kept as a long long; the limits are checked once both sides are
                // known. If a tag is repeated, the last one counts.
                const long long v = ParseCount(value);
                if (v < 0) {
                    *error = std::string("malformed ") + (token[0] == 'W' ? "width" : "height") + " tag '" +
                             token + "'";
                    return false;
                }
                (token[0] == 'W' ? width : height) = v;
                break;
            }
            case 'F': {
                const std::size_t colon = value.find(':');
                const long long num = colon == std::string::npos ? -1 : ParseCount(value.substr(0, colon));
                const long long den = colon == std::string::npos ? -1 : ParseCount(value.substr(colon + 1));
                // A missing colon has become -1 and fails here together with zero. The INT_MAX
                // bounds make the casts below exact, since ParseCount lets ten digits through.
                if (num <= 0 || den <= 0 || num > INT_MAX || den > INT_MAX) {
                    *error = "malformed frame rate '" + token + "' (expected F<num>:<den>, both above 0)";
                    return false;
                }
                header->rateNum = static_cast<int>(num), header->rateDen = static_cast<int>(den);
                break;
            }
            case 'I':
                // An unknown field order (I?) is read as progressive. The known interlaced kinds
                // get a message of their own because the user can act on it.
                if (value == "p" || value == "?") break;
                if (value == "t" || value == "b" || value == "m") {
                    *error = "interlaced Y4M ('" + token +
                             "') is not supported; deinterlace it first, e.g. with ffmpeg's yadif filter "
                             "(ffmpeg -i IN -vf yadif -f yuv4mpegpipe OUT.y4m)";
                    return false;
                }
                *error = "invalid interlace tag '" + token + "' (expected Ip, It, Ib, Im or I?)";
                return false;
            case 'C':
                header->colour = value;
                if (!ParseColour(value, header)) {
                    *error = "unknown colour space '" + token +
                             "' (supported: mono, 420jpeg, 420paldv, 420mpeg2, 420, 422, 444, 444alpha and "
                             "their p9 to p16 high bit depth forms)";
                    return false;
                }
                break;
            case 'A': {
                const std::size_t colon = value.find(':');
                const long long num = colon == std::string::npos ? -1 : ParseCount(value.substr(0, colon));
                const long long den = colon == std::string::npos ? -1 : ParseCount(value.substr(colon + 1));
                // Unlike the frame rate, a malformed or 0:0 aspect is no error: the values already
                // in the header stay, as the samples can be read without it.
                if (num > 0 && den > 0 && num <= INT_MAX && den <= INT_MAX)
                    header->aspectNum = static_cast<int>(num), header->aspectDen = static_cast<int>(den);
                break;
            }
            case 'X':
                // Other X tags, and other values of this one, are skipped without an error.
                if (value == "COLORRANGE=LIMITED") header->colorRange = 1;
                if (value == "COLORRANGE=FULL") header->colorRange = 2;
                break;
            default:  // tags of later versions do not matter here
                break;
        }
    }
    if (width < 0 || height < 0) {
        *error = std::string("the header has no ") + (width < 0 && height < 0 ? "width (W) and no height (H)"
                                                      : width < 0             ? "width (W)"
                                                                              : "height (H)");
        return false;
    }
    // Runs on the long long values: a width of 4294967648 would wrap to 352 in a 32-bit int and
    // look valid if it were narrowed first.
    const std::string problem = detail::GeometryProblem(width, height);
    if (!problem.empty()) {
        *error = problem;
        return false;
    }
    header->width = static_cast<int>(width), header->height = static_cast<int>(height);
    return true;
}

// Puts a value in place of what the stream information lacks: 25:1 for the rate, 1:1 for the
// aspect, p for the field order. A 352x288 stream of 4:2:0 with none of them gives "YUV4MPEG2 W352
// H288 F25:1 Ip A1:1 C420jpeg" and a newline.
std::string Y4MHeaderLine(const StreamInfo& stream) {
    const bool rateKnown = stream.rateNum > 0 && stream.rateDen > 0;
    const bool aspectKnown = stream.aspectNum > 0 && stream.aspectDen > 0;
    const char interlace = stream.fieldOrder == 't' || stream.fieldOrder == 'b' ? stream.fieldOrder : 'p';
    // Only an explicit 1 or 2 is written; otherwise the tag is left out, so the reader of the
    // stream is told nothing.
    const char* range = stream.colorRange == 1   ? " XCOLORRANGE=LIMITED"
                        : stream.colorRange == 2 ? " XCOLORRANGE=FULL"
                                                 : "";
    return std::string("YUV4MPEG2 W") + std::to_string(stream.width) + " H" + std::to_string(stream.height) +
           " F" + std::to_string(rateKnown ? stream.rateNum : 25) + ":" +
           std::to_string(rateKnown ? stream.rateDen : 1) + " I" + interlace + " A" +
           std::to_string(aspectKnown ? stream.aspectNum : 1) + ":" +
           std::to_string(aspectKnown ? stream.aspectDen : 1) + " C" + ColourTag(stream.format) + range +
           "\n";
}

Y4MReader::Y4MReader(std::FILE* f, const std::string& displayName, bool owns)
    : file(f), name(displayName), ownsFile(owns) {}

Y4MReader::~Y4MReader() {
    // Standard input is passed in as not owned and has to stay open for the rest of the process.
    if (ownsFile && file != nullptr) std::fclose(file);
}

std::unique_ptr<Y4MReader> Y4MReader::Open(std::FILE* file, const std::string& displayName, bool ownsFile,
                                           std::string* error) {
    // Built before the first read so that the early returns below release the file through the
    // destructor when it is owned.
    std::unique_ptr<Y4MReader> reader(new Y4MReader(file, displayName, ownsFile));
    std::string line;
    bool complete = false;
    // Reading single characters stops exactly behind the newline, which leaves the first frame
    // header in the stream; on a pipe, bytes read too far could not be put back by seeking.
    for (int ch; (ch = std::getc(file)) != EOF;) {
        if (ch == '\n') {
            complete = true;
            break;
        }
        line.push_back(static_cast<char>(ch));
        // A wrong signature is told as such, before any question of length.
        if (line.size() <= kSignatureLength && line.compare(0, line.size(), kSignature, line.size()) != 0)
            break;
        // Bounds the memory spent on a stream that has the right signature but no newline.
        if (line.size() > kY4MMaxLine) {
            *error = displayName + ": the YUV4MPEG2 header line is longer than " +
                     std::to_string(kY4MMaxLine) + " bytes";
            return nullptr;
        }
    }
    // Tested before the parse, because a read error also ends the loop with EOF and would
    // otherwise be reported as a malformed header.
    if (std::ferror(file)) {
        *error = displayName + ": cannot read: " + detail::ErrnoText(errno);
        return nullptr;
    }
    std::string cause;
    // Applies only once the whole signature has arrived. A stream that ends after "YUV4" goes to
    // the parser and is called no YUV4MPEG2 stream.
    if (line.size() >= kSignatureLength && !complete && line.compare(0, kSignatureLength, kSignature) == 0)
        cause = "the stream ends inside the YUV4MPEG2 header";
    else
        ParseY4MHeader(line, &reader->header, &cause);  // sets the cause on failure
    if (!cause.empty()) {
        *error = displayName + ": " + cause;
        return nullptr;
    }
    const Y4MHeader& h = reader->header;
    StreamInfo& info = reader->info;
    info.kind = "y4m";
    info.width = h.width;
    info.height = h.height;
    info.format = h.format;
    info.rateNum = h.rateNum;
    info.rateDen = h.rateDen;
    info.bitDepth = h.bitDepth;
    info.aspectNum = h.aspectNum;
    info.aspectDen = h.aspectDen;
    info.colorRange = h.colorRange;
    if (h.bitDepth > 8)
        reader->notes = displayName + ": " + std::to_string(h.bitDepth) +
                        "-bit samples are reduced to 8 bits (rounded)\n";
    if (h.alpha) reader->notes += displayName + ": the alpha plane is ignored\n";
    // The 1 stands for the newline, which is not in `line` but was certainly read: a header
    // without it was refused above.
    reader->CountFrames(static_cast<long long>(line.size()) + 1);
    return reader;
}

// On a regular file whose first frame header is a plain "FRAME\n", every
// frame is taken to have one, so the size gives the count.
void Y4MReader::CountFrames(long long headerBytes) {
    // The file type is checked before anything is read, because the peek below must be undone by
    // seeking. For a pipe the method returns here and leaves the frame count as it was.
    const int fd = fileno(file);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
    // Also reached when only the header exists; the count is then known to be 0 rather than
    // unknown.
    const long long remaining = static_cast<long long>(st.st_size) - headerBytes;
    if (remaining <= 0) {
        info.frames = 0;
        return;
    }
    char first[6];
    const bool plain = std::fread(first, 1, 6, file) == 6 && std::memcmp(first, "FRAME\n", 6) == 0;
    // Returns to the first frame whether or not the peek matched, and also clears the end-of-file
    // state a short read has set.
    if (std::fseek(file, headerBytes, SEEK_SET) != 0) {
        // Could not go back: the stream is unusable from here.
        failed = true;
        error = name + ": cannot seek back to the first frame: " + detail::ErrnoText(errno);
        return;
    }
    // A first header with parameters has a length that need not repeat, so no count is derived
    // from it.
    if (!plain) return;
    const int bytesPerSample = header.bitDepth > 8 ? 2 : 1;
    const long long frameBytes =
        static_cast<long long>(detail::FileFrameBytes(info.format, info.width, info.height) +
                               (header.alpha ? static_cast<std::size_t>(info.width) * info.height : 0)) *
        bytesPerSample;
    // The 6 is the length of "FRAME\n". At 352x288 in 8-bit 4:2:0 a frame takes 152064 + 6 =
    // 152070 bytes, so 1520700 bytes give 10; a partial frame at the end is dropped from the
    // count.
    info.frames = remaining / (6 + frameBytes);
}

// Latches the error for later calls and returns kError, so that a caller can fail in one
// statement.
FrameReader::Status Y4MReader::Fail(const std::string& cause) {
    failed = true;
    error = name + ": " + cause;
    return kError;
}

// Consumes the line in front of a frame and leaves the stream at its first sample. kEnd is
// returned only when no byte at all follows the previous frame; once a byte has arrived, an early
// end is an error.
FrameReader::Status Y4MReader::ReadFrameHeader() {
    const std::string frame = "frame " + std::to_string(frameIndex);
    int ch = std::getc(file);
    if (ch == EOF) {
        if (std::ferror(file)) return Fail("cannot read " + frame + ": " + detail::ErrnoText(errno));
        return kEnd;
    }
    std::string line;
    // The first five characters are compared as they arrive, so a misplaced position is noticed at
    // the first wrong byte instead of after a long run of sample data. The length test lets one
    // character past the limit in, which the check below relies on.
    while (ch != EOF && ch != '\n' && line.size() <= kY4MMaxLine) {
        line.push_back(static_cast<char>(ch));
        if (line.size() <= 5 && line.compare(0, line.size(), "FRAME", line.size()) != 0) break;
        ch = std::getc(file);
    }
    // Separates a cut header from a wrong one: "FRA" at the end of the stream is reported as cut
    // short, while "FRA" followed by a newline does not begin with FRAME. Behind the word only a
    // space may follow, and parameters after it are ignored.
    const bool prefixOfFrame = line.size() < 5 && line.compare(0, line.size(), "FRAME", line.size()) == 0;
    if (!(ch == EOF && prefixOfFrame) &&
        (line.compare(0, 5, "FRAME") != 0 || (line.size() > 5 && line[5] != ' ')))
        return Fail(frame + " does not begin with \"FRAME\"");
    if (line.size() > kY4MMaxLine)
        return Fail("the header of " + frame + " is longer than " + std::to_string(kY4MMaxLine) + " bytes");
    if (ch == EOF) {
        if (std::ferror(file)) return Fail("cannot read " + frame + ": " + detail::ErrnoText(errno));
        return Fail("the stream ends inside the header of " + frame);
    }
    return kFrame;
}

// Checks the caller's frame before consuming anything, then reads the frame header and the planes
// in stream order. As in the raw reader, a frame that failed halfway may be partly overwritten.
FrameReader::Status Y4MReader::Next(lumen::YUVImage& frame) {
    if (failed) return kError;
    const std::string problem = detail::FrameProblem(frame, info);
    if (!problem.empty()) return Fail("frame " + std::to_string(frameIndex) + ": " + problem);
    const Status s = ReadFrameHeader();
    if (s != kFrame) return s;

    const int bytesPerSample = header.bitDepth > 8 ? 2 : 1;
    int cw, ch;
    detail::FileChromaSize(info.format, info.width, info.height, &cw, &ch);
    struct Plane {
        lumen::CompType comp;
        int w, h;
        bool keep;
    };
    // The fourth entry is the alpha plane, which follows V. It has to be read to reach the next
    // frame header, but keep = false prevents it from overwriting the luminance it is listed
    // under; without alpha its width of 0 skips it.
    const Plane planes[4] = {{lumen::COMP_Y, info.width, info.height, true},
                             {lumen::COMP_U, cw, ch, true},
                             {lumen::COMP_V, cw, ch, true},
                             {lumen::COMP_Y, header.alpha ? info.width : 0, info.height, false}};
    const long long frameBytes = static_cast<long long>(bytesPerSample) *
                                 (static_cast<long long>(info.width) * info.height + 2LL * cw * ch +
                                  (header.alpha ? 1LL : 0LL) * info.width * info.height);
    long long got = 0;
    for (const Plane& p : planes) {
        const std::size_t bytes = static_cast<std::size_t>(p.w) * p.h * bytesPerSample;
        if (bytes == 0) continue;
        std::size_t n = 0;
        // Reading straight into the image needs one byte per sample and equal sizes; deeper
        // samples would need twice the room, and odd sides can make the file plane larger.
        const bool direct =
            p.keep && bytesPerSample == 1 && frame.Width(p.comp) == p.w && frame.Height(p.comp) == p.h;
        if (direct) {
            n = std::fread(frame.GetArray(p.comp), 1, bytes, file);
        } else {
            // Grows with the data that arrives, so a header announcing huge
            // frames over a short stream allocates little.
            while (n < bytes) {
                const std::size_t chunk = std::min(bytes - n, kReadChunk);
                // Resizing keeps the n bytes already read. The buffer does not shrink, so later
                // planes and frames reuse it.
                if (buffer.size() < n + chunk) buffer.resize(n + chunk);
                const std::size_t r = std::fread(buffer.data() + n, 1, chunk, file);
                n += r;
                // A short fread means the end of the stream or an error; the test after the loop
                // tells which.
                if (r < chunk) break;
            }
        }
        // Summed over the planes so that the message can say how much of the frame arrived.
        got += static_cast<long long>(n);
        if (n < bytes) {
            if (std::ferror(file))
                return Fail("cannot read frame " + std::to_string(frameIndex) + ": " +
                            detail::ErrnoText(errno));
            return Fail("frame " + std::to_string(frameIndex) + " is incomplete: the stream ends after " +
                        std::to_string(got) + " of its " + std::to_string(frameBytes) + " bytes");
        }
        // Alpha leaves here before the conversion, its bytes having served only to advance the
        // stream.
        if (direct || !p.keep) continue;
        if (bytesPerSample == 2) {
            // (v + half) >> shift rounds to nearest; out-of-range samples clamp to 255.
            const int shift = header.bitDepth - 8;
            // The shift is at least 1 here, as two-byte samples start at 9 bits. With 10 bits the
            // shift is 2 and half is 2: 513 gives 515 >> 2 = 128, and the valid maximum 1023 gives
            // 256, so the clamp matters for legal samples too.
            const unsigned half = 1u << (shift - 1);
            const std::size_t samples = bytes / 2;
            // Converts in place. Sample i is read from bytes 2i and 2i + 1, low byte first, and
            // written to byte i, so a write does not reach a sample still to be read. The loop
            // must run upwards for this.
            for (std::size_t i = 0; i < samples; ++i) {
                const unsigned v = buffer[2 * i] | (static_cast<unsigned>(buffer[2 * i + 1]) << 8);
                buffer[i] = static_cast<unsigned char>(std::min((v + half) >> shift, 255u));
            }
        }
        // The buffer now holds one byte per sample, hence a stride of p.w even for deep streams.
        detail::StorePlane(buffer.data(), p.w, p.w, p.h, frame, p.comp);
    }
    ++frameIndex;
    return kFrame;
}

namespace detail {

std::unique_ptr<FrameReader> OpenY4MFile(const std::string& name, std::string* error) {
    std::FILE* file = std::fopen(name.c_str(), "rb");
    if (file == nullptr) {
        *error = name + ": cannot open: " + ErrnoText(errno);
        return nullptr;
    }
    struct stat st;
    // Opening a directory for reading can succeed, and the first read would then fail with a less
    // helpful message.
    if (fstat(fileno(file), &st) == 0 && S_ISDIR(st.st_mode)) {
        std::fclose(file);
        *error = name + ": is a directory";
        return nullptr;
    }
    // Ownership passes to the reader here, so a refused header closes the file as well.
    return Y4MReader::Open(file, name, true, error);
}

std::unique_ptr<FrameReader> OpenY4MStdin(std::string* error) {
    // Large reads from a pipe; must come before the first read of stdin.
    std::setvbuf(stdin, nullptr, _IOFBF, std::size_t{1} << 20);
    return Y4MReader::Open(stdin, "standard input", false, error);
}

}  // namespace detail
}  // namespace video
