// YUV4MPEG2 streams: the header parser and a reader over any std::FILE*
// (a file, standard input, a pipe or a memory stream).
//
// Layout: "YUV4MPEG2" followed by space-separated tags (W width, H height,
// F rate num:den, I interlace, A aspect, C colour space, X extension) and a
// newline; then per frame "FRAME" [tags] "\n" and the planes Y, U, V (one or
// two bytes per sample, 16-bit samples little-endian).
#ifndef GMC_VIDEO_Y4M_H
#define GMC_VIDEO_Y4M_H

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "FrameIO.h"

namespace video {

// Longest header or frame-header line accepted; real ones are below 100 bytes.
constexpr std::size_t kY4MMaxLine = 4096;

struct Y4MHeader {
    int width = 0;
    int height = 0;
    int rateNum = 25;
    int rateDen = 1;
    lumen::ChromaFormat format = lumen::YUV420;
    int bitDepth = 8;    // 8 to 16; above 8 each sample takes two bytes
    bool alpha = false;  // 444alpha: a fourth, luminance-sized plane follows V
    std::string colour;  // the C tag as written ("420" when absent)
    int aspectNum = 0;   // the A tag, 0:0 when absent or unknown
    int aspectDen = 0;
    int colorRange = 0;  // XCOLORRANGE: 1 limited, 2 full, 0 absent
};

// Parses a header line without its newline. False with *error set (the
// cause, without the stream name) for a malformed or unsupported header.
bool ParseY4MHeader(const std::string& line, Y4MHeader* header, std::string* error);

// The header line Y4MWriter writes, newline included.
std::string Y4MHeaderLine(const StreamInfo& stream);

class Y4MReader : public FrameReader {
  public:
    // Reads the header from `file`; null with *error (naming `displayName`)
    // when it is not a usable Y4M stream. With `ownsFile` the file is the
    // reader's from the call on: closed by the reader, or here on failure.
    static std::unique_ptr<Y4MReader> Open(std::FILE* file, const std::string& displayName, bool ownsFile,
                                           std::string* error);
    ~Y4MReader() override;

    const StreamInfo& Info() const override { return info; }
    Status Next(lumen::YUVImage& frame) override;

  private:
    Y4MReader(std::FILE* file, const std::string& displayName, bool ownsFile);
    Status Fail(const std::string& cause);
    // Reads a frame header line; kEnd at a clean end before it.
    Status ReadFrameHeader();
    void CountFrames(long long headerBytes);

    std::FILE* file;
    std::string name;
    bool ownsFile;
    StreamInfo info;
    Y4MHeader header;
    long long frameIndex = 0;
    bool failed = false;
    std::vector<unsigned char> buffer;  // one plane as stored
};

}  // namespace video

#endif
