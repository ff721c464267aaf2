// gmc: global (camera) motion between consecutive video frames, for programs
// that hold their frames in memory.
//
// A SequenceEstimator takes the frames of one sequence in order. From the
// second frame on it estimates the six affine parameters of every pair
// (previous, current), warps the previous frame onto the current one and
// returns the pair's record, carrying the held model, the parameter history
// and the motion mask from pair to pair exactly as the gmc program does: the
// same frames give the same records and compensated frames, byte for byte.
//
// Parameters are arrays a[0..5]: pixel (x, y) of the current frame
// corresponds to (a0 + a1 x + a2 y, a3 + a4 x + a5 y) of the previous one,
// x to the right and y down from the centre of the top left sample. As
// OpenCV's 2 x 3 matrix that is {{a1, a2, a0}, {a4, a5, a3}}, the one
// cv::warpAffine(previous, out, M, size, INTER_LINEAR | WARP_INVERSE_MAP)
// compensates with.
//
// Every call reports failure as a Status value; nothing here ends the process
// or throws. Objects are not shared between threads; separate objects may be
// used on separate threads.
#ifndef GMC_GMC_H
#define GMC_GMC_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gmc/version.h"

#if defined(__GNUC__)
#define GMC_API __attribute__((visibility("default")))
#else
#define GMC_API
#endif

namespace gmc {

// The library's version, as `gmc --version` prints it.
GMC_API const char* Version();

enum class StatusCode {
    kOk = 0,
    kInvalidArgument,  // a size, pointer, format or option the call cannot take
    kNotAvailable,     // a feature this build does not have
    kIoError,          // a file that cannot be opened or read
    kInternal,         // the estimation failed (numerical failure, memory); the object is unusable
};

struct Status {
    StatusCode code = StatusCode::kOk;
    std::string message;  // empty when ok

    bool ok() const { return code == StatusCode::kOk; }
    static Status Ok() { return Status(); }
    static Status Error(StatusCode c, std::string text) {
        Status s;
        s.code = c;
        s.message = std::move(text);
        return s;
    }
};

// Chroma formats of the frames: luminance only, or two chroma planes of
// half width and height (420), half width (422) or full size (444).
enum class ChromaFormat { k400, k420, k422, k444 };

// Size of the chroma planes of a width x height frame in format f (0 x 0
// for k400); odd sizes round up.
GMC_API void ChromaSize(ChromaFormat f, int width, int height, int* chroma_width, int* chroma_height);

// A read-only view of one 8-bit plane: sample (x, y) is data[y * stride + x].
// The stride may be larger than the width, or negative (rows bottom up).
struct PlaneView {
    const std::uint8_t* data = nullptr;
    std::ptrdiff_t stride = 0;
    int width = 0;
    int height = 0;
};

// A frame in memory: the luminance plane and, when the estimator was made
// for a chroma format, its two chroma planes (u.data null: luminance only).
struct FrameView {
    PlaneView y, u, v;
};

// A frame owned by the library's caller: planes row after row without gaps.
struct Frame {
    ChromaFormat format = ChromaFormat::k400;
    int width = 0;
    int height = 0;
    int chroma_width = 0;  // 0 for k400
    int chroma_height = 0;
    std::vector<std::uint8_t> y, u, v;

    FrameView View() const {
        FrameView view;
        view.y = {y.data(), width, width, height};
        if (format != ChromaFormat::k400 && !u.empty() && !v.empty()) {
            view.u = {u.data(), chroma_width, chroma_width, chroma_height};
            view.v = {v.data(), chroma_width, chroma_width, chroma_height};
        }
        return view;
    }
};

// Why a pair's applied model was chosen. The default mode says whether the
// estimate passed the block-count test; the robust mode names the candidate
// it took. ReasonName gives the word the CSV's "reason" column and the
// JSON's "reason" key carry.
enum class Reason {
    kFirst,       // "first": the first pair of a sequence, taken as it is
    kAccepted,    // "accepted": the estimate passed the block-count test
    kRejected,    // "rejected": it failed; the model of the last pair was kept
    kEstimate,    // "estimate" (robust): the pair's own estimate
    kWideSearch,  // "wide-search" (robust): the estimate refined from a wider search
    kHeld,        // "held" (robust): the model of the last pair
    kIdentity,    // "identity" (robust): no motion
    kNoFit,       // "no-fit" (robust): no candidate explained the pair better than no motion
};

// "first", "accepted", "rejected", "estimate", "wide-search", "held",
// "identity" or "no-fit"; "" for a value outside the enumeration.
GMC_API const char* ReasonName(Reason reason);

// The result of one frame pair. The gmc program writes the same record as
// a line of --csv and an object of --json; their column and key names,
// which stay as they are, follow each field as [CSV column / JSON key].
struct PairResult {
    // Index i of the later frame (1, 2, ...). [pair / pair]
    int pair = 0;
    // The estimate before the acceptance test. [a0..a5 / estimate]
    double estimate[6] = {0, 1, 0, 0, 0, 1};
    // The model the compensation used. [applied_a0..applied_a5 / applied]
    double applied[6] = {0, 1, 0, 0, 0, 1};
    // The estimate became the applied model. [accepted (1/0) / accepted]
    bool accepted = false;
    // Marked 8 x 8 blocks of the motion mask after the pair. [blocks / blocks]
    int blocks = 0;
    // Mean absolute error of the compensated frame. [mae / mae]
    double mae = 0.0;
    // The same without compensation, over the same pixels. [mae_identity / mae_identity]
    double mae_identity = 0.0;
    // Gauss-Newton steps per pyramid level, coarsest first. [iterations ("3/2/1") / iterations]
    std::vector<int> iterations;
    // Processor time of the estimation, in ms. [est_ms / est_ms]
    double estimation_ms = 0.0;
    // Processor time of the compensation, in ms. [comp_ms / comp_ms]
    double compensation_ms = 0.0;
    // Why `applied` was chosen. [reason / reason, written in robust runs]
    Reason reason = Reason::kFirst;
};

// The record's earlier name.
using PairRecord = PairResult;

// Receives the estimator's console lines, one call per line, without the
// line end. It runs on the pushing thread after the pair; it must not throw.
using LogCallback = std::function<void(const std::string& line)>;

struct Options {
    // The frames' chroma format. Chroma planes are needed only with color.
    ChromaFormat format = ChromaFormat::k400;
    // Warp the chroma planes into the compensated frame too (the luminance
    // estimate scaled to the chroma lattice); every pushed frame then has them.
    bool color = false;
    // The robust acceptance of estimates (gmc --robust): the applied model is
    // chosen by the pair's own evidence; PairResult::reason says why.
    bool robust = false;
    // Threads the estimation of each pair spreads over (gmc --threads): 1
    // runs it on the calling thread alone; 0 takes the process default
    // (GMC_THREADS, else the number of cores); at most 256. Results do not
    // depend on it. The kernels' threads are one pool of the process: while
    // a call of an estimator runs, calls of estimators with another count
    // wait for it (those with the same count run side by side).
    int threads = 0;
    // The estimator's console lines (empty: dropped).
    LogCallback log;
};

// Frame sizes the estimator takes: 8 to 16384 samples per side and at most
// 2^26 luminance samples.
constexpr int kMinSide = 8;
constexpr int kMaxSide = 16384;
constexpr long long kMaxSamples = 1LL << 26;

class GMC_API SequenceEstimator {
  public:
    // An estimator for frames of width x height luminance samples.
    static Status Create(int width, int height, const Options& options,
                         std::unique_ptr<SequenceEstimator>* out);
    ~SequenceEstimator();
    SequenceEstimator(const SequenceEstimator&) = delete;
    SequenceEstimator& operator=(const SequenceEstimator&) = delete;

    // Takes the next frame (copied; the view may be reused at once). For the
    // first frame *paired is false and *record untouched; from the second on
    // the pair is processed, *paired is true and *record filled. Either
    // pointer may be null. A refused frame changes nothing; after a
    // kInternal failure every later call is refused.
    Status Push(const FrameView& frame, PairResult* record, bool* paired);

    // The motion mask after the last pair: width x height bytes, 255 where
    // independently moving content was found (whole 8 x 8 blocks), else 0.
    Status Mask(std::vector<std::uint8_t>* pixels) const;
    // The same as one byte per 8 x 8 block (1 marked, 0 not), columns x rows
    // = width / 8 x height / 8 blocks; samples beyond the last whole block
    // are never marked.
    Status MaskBlocks(std::vector<std::uint8_t>* blocks, int* columns, int* rows) const;
    // The compensated frame of the last pair: the previous frame warped with
    // the applied model. Luminance only unless the options ask for color;
    // samples the warp cannot fill are 0 (luminance) and 128 (chroma).
    Status Compensated(Frame* frame) const;

    int Width() const;
    int Height() const;
    int FramesPushed() const;

  private:
    SequenceEstimator();
    struct Impl;
    std::unique_ptr<Impl> impl;
};

// Warps `frame` with the affine model params (as the estimator applies it)
// into *out, of the frame's size. With format not k400 and chroma planes in
// the view, they are warped too.
GMC_API Status Compensate(const FrameView& frame, ChromaFormat format, const double params[6], Frame* out);

// What a video file holds.
struct StreamInfo {
    std::string kind;  // "pair", "y4m", "video" or "raw"
    int width = 0;
    int height = 0;
    ChromaFormat format = ChromaFormat::k420;
    long long frames = -1;  // -1 when the file does not say
    double frame_rate = 0.0;
    bool interlaced = false;
};

struct ReaderOptions {
    // "" picks by content and name, as gmc does; else pair, y4m, video or raw.
    std::string kind;
    // WxH[:FORMAT] of a raw planar file, as gmc --raw takes it.
    std::string raw;
};

// Reads the frames of any input gmc reads: a descriptor/picture pair, a
// YUV4MPEG2 stream, a raw planar file or a video container.
class GMC_API FrameReader {
  public:
    static Status Open(const std::string& name, const ReaderOptions& options,
                       std::unique_ptr<FrameReader>* out);
    ~FrameReader();
    FrameReader(const FrameReader&) = delete;
    FrameReader& operator=(const FrameReader&) = delete;

    const StreamInfo& Info() const;
    // The next frame into *frame; *got false at the end of the file.
    Status Next(Frame* frame, bool* got);
    // Passes over the next `count` frames; *skipped (may be null) says how
    // many there were, fewer at the end of the file.
    Status Skip(long long count, long long* skipped);

  private:
    FrameReader();
    struct Impl;
    std::unique_ptr<Impl> impl;
};

struct WriterOptions {
    int width = 0;  // luminance samples
    int height = 0;
    // k400 writes luminance only; else frames carry chroma planes of this
    // format (a frame without them gets neutral chroma).
    ChromaFormat format = ChromaFormat::k400;
    double frame_rate = 25.0;
    std::string codec;  // containers only: an FFmpeg encoder name, "" for the container's default
};

// Writes frames to any output gmc writes, the kind chosen by the name as gmc
// chooses it: "-" is a YUV4MPEG2 stream on standard output, *.y4m a
// YUV4MPEG2 file, *.yuv raw planes, *.mkv *.avi *.nut (FFV1, lossless),
// *.mp4 *.mov *.m4v (H.264) and *.webm (VP9) containers, and NAME, NAME.des
// or NAME.pic the descriptor/picture pair NAME.des/NAME.pic. A name gmc
// would not write is refused.
// Nothing appears under the name until Finish succeeds; an existing file
// of the name is then kept as NAME~ (a pair as NAME.des~ and NAME.pic~).
class GMC_API FrameWriter {
  public:
    static Status Open(const std::string& name, const WriterOptions& options,
                       std::unique_ptr<FrameWriter>* out);
    // Without a successful Finish, as Abort.
    ~FrameWriter();
    FrameWriter(const FrameWriter&) = delete;
    FrameWriter& operator=(const FrameWriter&) = delete;

    // "pair", "y4m", "raw" or "video".
    const std::string& Kind() const;
    // Appends a frame of the options' size (chroma planes as FrameView says).
    Status Write(const FrameView& frame);
    // Completes the file and puts it under its name. After a failure nothing
    // new is left under the name.
    Status Finish();
    // Drops what was written.
    void Abort();
    long long FramesWritten() const;

  private:
    FrameWriter();
    struct Impl;
    std::unique_ptr<Impl> impl;
};

}  // namespace gmc

#endif
