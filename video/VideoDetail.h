// Pieces shared by the readers and writers of video/: frame limits, the
// plane geometry of files (chroma sizes rounded up) against the images
// (chroma sizes rounded down), and the factories behind OpenReader and
// OpenWriter.
#ifndef GMC_VIDEO_VIDEODETAIL_H
#define GMC_VIDEO_VIDEODETAIL_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "FrameIO.h"

namespace video {
namespace detail {

// The frame limits of the whole tool: a side of 1 to 16384 samples, at most
// 2^26 luminance samples, so every plane size fits an int and 2^26 * 2 bytes
// of a 16-bit frame plane fit easily in size_t.
constexpr int kMaxSide = 16384;
constexpr long long kMaxSamples = 1LL << 26;

// "" when w x h is within the limits, else the reason ("width 0 ...").
std::string GeometryProblem(long long w, long long h);

// Chroma plane size as files and FFmpeg store it: rounded up (an odd width
// of 4:2:0 has (w + 1) / 2 chroma columns). YUV400 gives 0 x 0.
void FileChromaSize(lumen::ChromaFormat f, int w, int h, int* cw, int* ch);

// Bytes of one 8-bit frame in a file: luminance plus both chroma planes.
std::size_t FileFrameBytes(lumen::ChromaFormat f, int w, int h);

// Copies a file plane of fileW x fileH samples into component c of `image`;
// the image plane may be smaller (odd sizes), the excess is dropped.
void StorePlane(const std::uint8_t* src, std::ptrdiff_t srcStride, int fileW, int fileH,
                lumen::YUVImage& image, lumen::CompType c);
// Fills a file plane of fileW x fileH from component c of `image`, repeating
// the last column and row where the file plane is larger; neutral 128 when
// the image has no such plane (luminance-only frames).
void LoadPlane(const lumen::YUVImage& image, lumen::CompType c, std::uint8_t* dst, std::ptrdiff_t dstStride,
               int fileW, int fileH);

// "" when `frame` has the geometry and format of `info` with its planes
// allocated, else what differs.
std::string FrameProblem(const lumen::YUVImage& frame, const StreamInfo& info);
// For writers: a luminance-only frame is also accepted for a colour output
// (its chroma is written neutral), and a colour frame for a luminance-only
// output (its chroma is dropped).
std::string WriterFrameProblem(const lumen::YUVImage& frame, const StreamInfo& info);

// The clockwise quarter turns (0 to 3) that show the frames of `info`
// upright, or -1 when its display matrix is no rotation by a multiple of 90
// degrees (a flip, a shear); 0 without a matrix.
int DisplayTurns(const StreamInfo& info);
// The geometry of frames turned by `turns` quarter turns.
void TurnedSize(int turns, int w, int h, int* tw, int* th);
// Turns `from` clockwise by `turns` quarter turns into `to` (of the turned
// geometry and the format of `from`; 4:2:2 turns only by a half turn).
void TurnFrame(const lumen::YUVImage& from, int turns, lumen::YUVImage& to);
// True when frames of format f can be turned by `turns` and keep their format.
bool CanTurn(lumen::ChromaFormat f, int turns);
// The note of a writer of kind `what` ("a YUV4MPEG2 stream") for output
// `name` on what it cannot hold of `info` at the start (audio, subtitles,
// colour tags, a display matrix it does not turn); "" when it holds all.
std::string UnheldAtStart(const std::string& name, const std::string& what, const StreamInfo& info,
                          bool turned, bool holdsRange);
// The note at the end on per-frame times it does not hold: a variable
// rate or a start time other than 0 among frames first..first+count-1.
std::string UnheldTimes(const std::string& name, const std::string& what, const StreamInfo& info,
                        long long first, long long count);

std::string ErrnoText(int err);
std::string LowerExtension(const std::string& name);  // ".mkv" for "a/B.MKV", "" without one

// Readers of each kind; `name` is the display name used in messages.
std::unique_ptr<FrameReader> OpenY4MFile(const std::string& name, std::string* error);
std::unique_ptr<FrameReader> OpenY4MStdin(std::string* error);
std::unique_ptr<FrameReader> OpenRawFile(const std::string& name, const ReaderOptions& options,
                                         std::string* error);
std::unique_ptr<FrameReader> OpenFfmpegFile(const std::string& name, const ReaderOptions& options,
                                            std::string* error);

// Writers of each kind, after the name was checked.
std::unique_ptr<FrameWriter> OpenStreamWriter(const std::string& name, bool withY4MHeaders,
                                              const WriterOptions& options, std::string* error);
std::unique_ptr<FrameWriter> OpenStdoutWriter(const WriterOptions& options, std::string* error);
std::unique_ptr<FrameWriter> OpenFfmpegWriter(const std::string& name, const WriterOptions& options,
                                              std::string* error);

// True when libavformat recognises the content of `name` with a score that
// a raw or descriptor/picture file cannot reach by chance.
bool FfmpegProbes(const std::string& name);
// True when FFmpeg has a muxer of video for the extension of `name` (not
// its image-sequence muxers).
bool FfmpegMuxes(const std::string& name);
// Installs the quiet FFmpeg log handler (once) and returns the last error
// line FFmpeg logged since the previous call, "" when none.
void QuietFfmpegLog();
std::string TakeFfmpegLogLine();
std::string FfmpegErrorText(int code);

}  // namespace detail
}  // namespace video

#endif
