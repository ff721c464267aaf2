// Writers of Y4M (to a file or standard output) and of raw planar files.
#include <unistd.h>

#include <utility>
#include <vector>

#include "OutputFile.h"
#include "VideoDetail.h"
#include "Y4M.h"

namespace video {
namespace {

// Writes frames to a sink over a file or standard output, with or without Y4M headers. The first
// error is kept in `error` and decides the outcome: even one refused frame makes Finish discard
// the file. Finish or Abort ends the writing.
class StreamWriter : public FrameWriter {
  public:
    // `file` is null for standard output.
    StreamWriter(std::unique_ptr<OutputFile> file, const std::string& displayName, bool withHeaders,
                 const WriterOptions& options)
        : output(std::move(file)),
          sink(displayName),
          name(displayName),
          headers(withHeaders),
          info(options.stream),
          stored(options.stream),
          firstFrame(options.firstFrame) {
        // Uses the member because `file` has already been moved from.
        sink.Attach(output ? output->Fd() : STDOUT_FILENO);
        what = headers ? "a YUV4MPEG2 stream" : "a raw .yuv file";
        // Neither stream has a place for a display matrix: the frames are turned instead.
        const int quarter = detail::DisplayTurns(info);
        // The test excludes 0 (already upright) and -1 (not a rotation). If the format cannot be
        // turned, as 4:2:2 by a quarter, the frames go out as they come and the note below is told
        // so.
        if (quarter > 0 && detail::CanTurn(info.format, quarter)) {
            turns = quarter;
            detail::TurnedSize(turns, info.width, info.height, &stored.width, &stored.height);
            // A quarter turn exchanges the axes, so the sample aspect goes with them: 352x288 at
            // 12:11 becomes 288x352 at 11:12.
            if (turns % 2 != 0) std::swap(stored.aspectNum, stored.aspectDen);
            // Allocated once and reused, so its content is valid only until the next turned frame.
            turned.reset(new lumen::YUVImage(info.format, stored.width, stored.height));
        }
        notes = detail::UnheldAtStart(name, what, info, turns > 0, headers);
        if (headers) {
            const std::string line = Y4MHeaderLine(stored);
            sink.Put(line.data(), line.size());
        }
    }
    // A writer dropped without Finish leaves no completed file behind, for example when the caller
    // returns early on an error.
    ~StreamWriter() override {
        if (!done) Abort();
    }
    std::string TemporaryPath() const override { return output ? output->TemporaryPath() : std::string(); }

    // Checks the frame against `info`, the geometry before turning; only the planes written use
    // `stored`. The check precedes the FRAME line, so a refused frame puts nothing into the
    // stream.
    bool Write(const lumen::YUVImage& frame) override {
        if (done) return Refuse("the output is already complete");
        const std::string problem = detail::WriterFrameProblem(frame, info);
        if (!problem.empty()) return Refuse("frame " + std::to_string(frameIndex) + ": " + problem);
        if (headers && !sink.Put("FRAME\n", 6)) return Failed();
        const lumen::YUVImage* out = &frame;
        if (turned && frame.CFormat() == info.format) {
            detail::TurnFrame(frame, turns, *turned);
            out = turned.get();
        } else if (turned) {  // luminance-only frames of a colour output
            // TurnFrame needs a target in the format of its source, so `turned`, which has chroma,
            // cannot serve. PutPlane then supplies the neutral chroma the output still needs.
            lumen::YUVImage grey(lumen::YUV400, stored.width, stored.height);
            detail::TurnFrame(frame, turns, grey);
            return WritePlanes(grey);
        }
        if (!WritePlanes(*out)) return false;
        return true;
    }

    // May be called again: later calls return the first outcome. Commit is reached only with no
    // recorded error and after a successful Flush, so a truncated output is discarded instead of
    // completed.
    bool Finish() override {
        if (done) return finished;
        done = true;
        notes += detail::UnheldTimes(name, what, info, firstFrame, frameIndex);
        if (!error.empty()) {
            if (output) output->Discard();
            return false;
        }
        if (!sink.Flush()) {
            error = sink.Error();
            if (output) output->Discard();
            return false;
        }
        if (output && !output->Commit(&error)) return false;
        finished = true;
        return true;
    }

    // Marks the writer done, so later writes are refused and the destructor does not discard
    // twice. On standard output there is nothing to take back.
    void Abort() override {
        done = true;
        if (output) output->Discard();
    }

  private:
    // Emits the planes in the order Y, U, V at the file's sizes and counts the frame once they are
    // all accepted.
    bool WritePlanes(const lumen::YUVImage& frame) {
        int cw, ch;
        detail::FileChromaSize(stored.format, stored.width, stored.height, &cw, &ch);
        if (!PutPlane(frame, lumen::COMP_Y, stored.width, stored.height)) return Failed();
        if (stored.format != lumen::YUV400)
            for (lumen::CompType c : {lumen::COMP_U, lumen::COMP_V})
                if (!PutPlane(frame, c, cw, ch)) return Failed();
        ++frameIndex;
        return true;
    }
    // Keeps the first cause, since later failures are often only its consequences; Failed does the
    // same with the sink's message.
    bool Refuse(const std::string& cause) {
        if (error.empty()) error = name + ": " + cause;
        return false;
    }
    bool Failed() {
        if (error.empty()) error = sink.Error();
        return false;
    }
    bool PutPlane(const lumen::YUVImage& frame, lumen::CompType c, int w, int h) {
        // Tested before the sizes, so a luminance-only image is not asked for a chroma plane.
        const bool hasPlane = c == lumen::COMP_Y || frame.CFormat() != lumen::YUV400;
        if (hasPlane && frame.Width(c) == w && frame.Height(c) == h)
            return sink.Put(frame.GetArray(c), static_cast<std::size_t>(w) * h);
        // Reached when the plane is absent (filled with 128) or smaller than in the file: a 5x3
        // image has 2x1 chroma, the file needs 3x2, and the last column and row are repeated.
        scratch.resize(static_cast<std::size_t>(w) * h);
        detail::LoadPlane(frame, c, scratch.data(), w, w, h);
        return sink.Put(scratch.data(), scratch.size());
    }

    std::unique_ptr<OutputFile> output;
    FdSink sink;
    std::string name;
    bool headers;
    StreamInfo info;    // the frames as they come
    StreamInfo stored;  // the frames as written (turned upright)
    long long firstFrame = 0;
    std::string what;
    int turns = 0;
    std::unique_ptr<lumen::YUVImage> turned;
    long long frameIndex = 0;
    bool done = false;
    bool finished = false;  // Finish completed the file
    std::vector<unsigned char> scratch;
};

}  // namespace

namespace detail {

std::unique_ptr<FrameWriter> OpenStreamWriter(const std::string& name, bool withY4MHeaders,
                                              const WriterOptions& options, std::string* error) {
    auto file = std::make_unique<OutputFile>();
    // The writer is built only once the file exists, because its constructor already puts the
    // header line.
    if (!file->Create(name, error)) return nullptr;
    return std::make_unique<StreamWriter>(std::move(file), name, withY4MHeaders, options);
}

std::unique_ptr<FrameWriter> OpenStdoutWriter(const WriterOptions& options, std::string* /*error*/) {
    // A null file makes the writer use STDOUT_FILENO and skip the Commit and Discard steps.
    // Headers are always on here.
    return std::make_unique<StreamWriter>(nullptr, "standard output", true, options);
}

}  // namespace detail
}  // namespace video
