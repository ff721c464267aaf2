// Sequential frame readers and writers for the input and output kinds beside
// the descriptor/picture pair: YUV4MPEG2 streams, raw planar files and every
// container FFmpeg's libraries read or write.
//
// Frames travel as lumen::YUVImage with 8-bit samples. A reader delivers its
// frames in order; a writer takes them in order and makes its file visible
// under the output name only in Finish, so a failed or interrupted run never
// leaves a half-written file there.
#ifndef GMC_VIDEO_FRAMEIO_H
#define GMC_VIDEO_FRAMEIO_H

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Enumerations.h"
#include "YUVImage.h"

namespace video {

// The presentation time of every frame a reader delivered or passed over,
// in its stream's time base, shared with the writer of the compensated
// frames (which writes frame k after the reader delivered it). Safe to use
// from the reading and the writing thread at once.
class FrameTimes {
  public:
    void Add(long long pts) {
        std::lock_guard<std::mutex> lock(mutex);
        times.push_back(pts);
    }
    // False when frame `index` was not read (yet).
    bool At(long long index, long long* pts) const {
        std::lock_guard<std::mutex> lock(mutex);
        if (index < 0 || index >= static_cast<long long>(times.size())) return false;
        *pts = times[static_cast<std::size_t>(index)];
        return true;
    }
    long long Count() const {
        std::lock_guard<std::mutex> lock(mutex);
        return static_cast<long long>(times.size());
    }
    // The reader met the end of its stream: Count() is every frame.
    void MarkEnd() {
        std::lock_guard<std::mutex> lock(mutex);
        ended = true;
    }
    bool Ended() const {
        std::lock_guard<std::mutex> lock(mutex);
        return ended;
    }

  private:
    mutable std::mutex mutex;
    std::vector<long long> times;
    bool ended = false;
};

// What a stream holds, as far as its reader knows before the first frame.
struct StreamInfo {
    std::string kind;  // "pair", "y4m", "video" or "raw"
    int width = 0;     // luminance samples
    int height = 0;
    lumen::ChromaFormat format = lumen::YUV420;
    int rateNum = 25;  // frames per second as rateNum / rateDen
    int rateDen = 1;
    long long frames = -1;  // -1 when the stream does not say
    bool interlaced = false;
    int bitDepth = 8;   // of the stored samples; frames are always delivered in 8 bits
    std::string codec;  // the decoder's name for containers, empty otherwise

    // What a container says beside the frames, for writers to keep. Colour
    // tags use FFmpeg's numbering (AVColorRange, AVColorPrimaries,
    // AVColorTransferCharacteristic, AVColorSpace); 0 and 2 are unspecified.
    char fieldOrder = 'p';  // 'p' progressive, 't' top field first, 'b' bottom field first
    int aspectNum = 0;      // sample aspect ratio, 0:0 when unknown
    int aspectDen = 0;
    int colorRange = 0;
    int colorPrimaries = 2;
    int colorTransfer = 2;
    int colorMatrix = 2;
    bool hasDisplayMatrix = false;  // a rotation or flip the player applies
    std::array<std::int32_t, 9> displayMatrix{};
    // Per-frame times (containers): the time base, and the times as read.
    int timeBaseNum = 0;  // 0 when frames follow the constant rate above
    int timeBaseDen = 0;
    std::shared_ptr<FrameTimes> times;
    std::string source;    // the container file, whose audio and subtitles a writer may copy
    int otherStreams = 0;  // audio and subtitle streams in it

    bool HasColorTags() const { return colorPrimaries != 2 || colorTransfer != 2 || colorMatrix != 2; }

    double FrameRate() const { return rateDen > 0 ? static_cast<double>(rateNum) / rateDen : 0.0; }
};

// "400", "420", "422", "444" (as the command line and reports name them).
const char* FormatName(lumen::ChromaFormat f);

class FrameReader {
  public:
    enum Status { kFrame, kEnd, kError };

    virtual ~FrameReader() = default;
    virtual const StreamInfo& Info() const = 0;
    // Reads the next frame into `frame`, which has Info()'s geometry and
    // format. kEnd at a clean end of the stream; kError with Error() naming
    // the file, the frame and the cause (a short last frame, a size change,
    // a decoding failure).
    virtual Status Next(lumen::YUVImage& frame) = 0;
    // Passes over `count` frames; the default reads and drops them.
    virtual Status Skip(long long count);
    // Notes for the user that are not errors (bit depth reduced, ...), one
    // per line, empty when there are none.
    const std::string& Notes() const { return notes; }
    const std::string& Error() const { return error; }

  protected:
    std::string error;
    std::string notes;
};

struct ReaderOptions {
    std::string kind;  // "" picks by content, then by extension; else pair|y4m|video|raw
    // --raw WxH[:FORMAT]: geometry of a raw planar file.
    int rawWidth = 0;
    int rawHeight = 0;
    lumen::ChromaFormat rawFormat = lumen::YUV420;
    double rawRate = 25.0;
    // Decoder threads of containers (libavcodec's frame and slice threads);
    // 0 lets libavcodec choose.
    int threads = 0;
};

// Opens one of the non-pair kinds: "-" is a Y4M stream on standard input.
// Null with *error set when the name is of none of the kinds (the message
// says which were tried) or the file cannot be used.
std::unique_ptr<FrameReader> OpenReader(const std::string& name, const ReaderOptions& options,
                                        std::string* error);

// The kind OpenReader would choose for `name` ("y4m", "video", "raw"), or ""
// when it has no signature and no known extension (a descriptor/picture pair).
// In order: a forced options.kind ("pair" gives ""); "-" is y4m; names
// ending in .des or .pic, and names whose NAME.des exists, are the pair;
// --raw geometry makes any other name raw; then the content (a "YUV4MPEG2 "
// signature, or a container libavformat recognises with a high score);
// then the extension (.y4m, .yuv, .mp4 .mkv .avi .mov .webm ...).
std::string DetectKind(const std::string& name, const ReaderOptions& options);

// The refusal for a name of no kind at all, listing the kinds tried, e.g.
// "clip.xyz: not a YUV4MPEG2 stream, not a video FFmpeg can read, not a raw
// .yuv file, and clip.xyz.des / clip.xyz.pic do not exist". For a driver
// whose pair could not be opened either; OpenReader gives it too.
std::string UnknownInputMessage(const std::string& name);

// Parses the text of --raw: "WIDTHxHEIGHT" or "WIDTHxHEIGHT:FORMAT" with
// FORMAT 400, 420, 422 or 444 (420 when absent) into options->rawWidth,
// rawHeight and rawFormat. False with *error (the cause; the caller names
// the option and its text) for malformed text or a size outside the frame
// limits.
bool ParseRawSpec(const std::string& spec, ReaderOptions* options, std::string* error);
// The last "WxH" in the last component of `name` ("clip_352x288.yuv").
bool RawGeometryFromName(const std::string& name, int* width, int* height);

class FrameWriter {
  public:
    virtual ~FrameWriter() = default;
    // Appends one frame of the geometry the writer was opened with.
    virtual bool Write(const lumen::YUVImage& frame) = 0;
    // Completes the file and puts it under the output name; an existing file
    // of that name is kept as NAME~. False with Error() set on failure, in
    // which case nothing is left under the output name that was not there.
    virtual bool Finish() = 0;
    // Drops everything written; the output name keeps what it held before.
    // Safe to call more than once and after Finish failed.
    virtual void Abort() = 0;
    const std::string& Error() const { return error; }
    // The file written until Finish renames it, for a caller that must take
    // it away when it is stopped; empty when the writer writes in place.
    virtual std::string TemporaryPath() const { return std::string(); }
    // Notes for the user that are not errors (what the output cannot hold,
    // streams re-encoded, ...), one per line; each is handed out once.
    std::string TakeNotes() {
        std::string taken;
        taken.swap(notes);
        return taken;
    }

  protected:
    std::string error;
    std::string notes;
};

struct WriterOptions {
    // The geometry and rate of the frames to be written: format YUV400 for
    // luminance only, else the chroma format of the frames.
    StreamInfo stream;
    std::string codec;  // "" for the container's default
    // Frame k written is frame firstFrame + k of the input's stream.times.
    long long firstFrame = 0;
    bool copyStreams = true;  // audio and subtitles of stream.source (containers)
    int threads = 0;          // encoder threads, 0 lets libavcodec choose
};

// Output kinds by name:
//   "y4m-stdout"  "-": Y4M on standard output
//   "y4m"         *.y4m
//   "raw"         *.yuv: the planes only, no header
//   "video"       *.mkv, *.avi, *.nut (FFV1, lossless), *.mp4, *.mov, *.m4v
//                 (H.264 4:2:0), *.webm (VP9 4:2:0), and every other
//                 extension of a container FFmpeg writes (.ts, .mpg, ...)
//   ""            no extension, *.des and *.pic: the pair
//   "unknown"     anything else (refused: see UnknownOutputMessage)
// Extensions are matched without regard to case.
std::string OutputKind(const std::string& name);
// The refusal of a name of kind "unknown", listing the kinds.
std::string UnknownOutputMessage(const std::string& name);
// Refuses, before creating anything, a pair name (kind ""), a geometry
// outside the frame limits, a format other than 400/420/422/444, a codec
// for a kind that is not "video", a name whose folder is missing or not
// writable or whose last component is empty, "." or "..", and an encoder
// that cannot take the frames (e.g. H.264 4:2:0 with an odd size). Writers
// take frames of options.stream's geometry and format; a colour writer also
// takes luminance-only (YUV400) frames and gives them neutral chroma.
// A rate that is not positive is written as 25 frames per second.
std::unique_ptr<FrameWriter> OpenWriter(const std::string& name, const WriterOptions& options,
                                        std::string* error);

}  // namespace video

#endif
