/*
 * Steadies a video in two passes over its frames. Run checks the options, then ReadModels gathers
 * one motion model per frame, PlanPath turns them into one warp map per frame, and WarpFrames
 * reads the input again and writes the warped frames. Standard input cannot be read twice, so the
 * first pass spools it to a scratch folder that lives until Run returns. The number of models,
 * with an identity for frame 0, is the frame count that the second pass must meet.
 */
#include "Stabilizer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>

#include "FrameIO.h"
#include "InputOpening.h"
#include "Kernels.h"
#include "OutputFile.h"
#include "SequenceEngine.h"
#include "Vids.h"
#include "VidsFile.h"
#include "YUVImage.h"

namespace stabilize {

namespace {

// Below this share of each side an automatic crop would show too little:
// the rest is left to the border.
constexpr double kSmallestAutoCrop = 0.5;
// The Gaussian whose crop sets the L1 programme's window under --crop auto.
constexpr double kCropProbeSigma = 3.0;
// Caps the window given to the L1 programme: when the probe finds nothing to correct its margin is
// 0, and a window of the full frame would leave the corrections no room at all.
constexpr double kLargestL1Crop = 0.98;
// The share of that Gaussian's margin the L1 path gets: it finds a steady
// path in a narrower band than a filter needs.
constexpr double kL1MarginShare = 0.7;

// Compares device and inode, so links and different spellings of one path count as the same file.
// A name that does not exist yet gives false.
bool SameFile(const std::string& a, const std::string& b) {
    struct stat sa, sb;
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// 17 significant digits are enough for a double to be read back to the same value; the longest
// such text, with sign and exponent, fits the buffer.
std::string Number(double v) {
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%.17g", v);
    return buffer;
}

// A folder of its own for the spool of a stream, removed with what it holds.
class ScratchFolder {
  public:
    // `told`, when given, learns the folder's name as soon as it exists. On failure path stays
    // empty, which makes the destructor do nothing.
    bool Make(std::string* error, void (*told)(const std::string&)) {
        const char* tmp = std::getenv("TMPDIR");
        std::string templ =
            std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/gmc-stabilize-XXXXXX";
        // mkdtemp writes the chosen name over the X's, so it needs a writable copy that ends in a
        // nul.
        std::vector<char> buffer(templ.begin(), templ.end());
        buffer.push_back('\0');
        if (mkdtemp(buffer.data()) == nullptr) {
            *error = "cannot make a folder for the spool of the input under " + templ + ": " +
                     std::strerror(errno);
            return false;
        }
        path = buffer.data();
        if (told != nullptr) told(path);
        return true;
    }
    // rmdir takes only an empty folder, so whatever is written there must have been named through
    // File first. Unlinking a listed name that was never created fails and is ignored.
    ~ScratchFolder() {
        if (path.empty()) return;
        for (const std::string& f : files) unlink(f.c_str());
        rmdir(path.c_str());
    }
    // Lists two names for removal, the one returned and a hidden temporary one: "input.y4m" also
    // lists ".input.y4m.tmp", so a spool left unfinished under that name goes too.
    std::string File(const std::string& name) {
        files.push_back(path + "/" + name);
        files.push_back(path + "/." + name + ".tmp");
        return path + "/" + name;
    }

  private:
    std::string path;
    std::vector<std::string> files;
};

// The descriptor/picture pair as an output: created when the frame count is
// known, removed again unless Finish succeeds.
class PairWriter : public video::FrameWriter {
  public:
    // The frame count goes into the file's settings before it is created, so the caller must know
    // it by now. On failure `error` holds the reason.
    bool Open(const std::string& name, const video::StreamInfo& stream, long long frames,
              void (*told)(const std::string&)) {
        char buffer[IMG_L_LEN];
        // The length must stay below the buffer's size, not equal it, to leave strcpy room for the
        // final nul.
        if (name.size() >= sizeof buffer) {
            error = "output name '" + name + "' is too long";
            return false;
        }
        std::strcpy(buffer, name.c_str());
        strpext(buffer);
        const std::string base = expenv(buffer);
        des = base + ".des";
        pic = base + ".pic";
        struct stat st;
        // Looked up before file.Open can create anything: afterwards there would be no telling a
        // file of this run from one that was there before, and Remove spares the latter.
        desExisted = stat(des.c_str(), &st) == 0;
        picExisted = stat(pic.c_str(), &st) == 0;
        if (told != nullptr && !desExisted) told(des);
        if (told != nullptr && !picExisted) told(pic);
        file.SetNumberOfImages(static_cast<int>(frames));
        file.SetWidth(stream.width);
        file.SetHeight(stream.height);
        file.SetFrameRate(static_cast<float>(stream.FrameRate()));
        file.SetSamplingMatrices(stream.format, false);
        const int created = file.Open(name, lumen::OPEN_NEW);
        if (created != lumen::RC_FILE_CREATED && created != lumen::RC_OK) {
            // A failed creation may have left one of the two files behind. `open` is still false,
            // so a later Abort does not close the sequence.
            Remove();
            error = "cannot create output sequence '" + name + "'";
            return false;
        }
        open = true;
        return true;
    }
    bool Write(const lumen::YUVImage& frame) override {
        // Frames are numbered in the order they are written, from 0; the index moves on even when
        // a write fails.
        return file.Write(frame, index++) == lumen::RC_TRANSFERRED;
    }
    bool Finish() override {
        // Cleared before Close, so that the Abort run by the destructor does not close the file a
        // second time after a failure here.
        open = false;
        if (file.Close() != lumen::RC_OK) {
            Remove();
            error = "cannot close the output sequence";
            return false;
        }
        done = true;
        return true;
    }
    // May be called more than once, and the destructor calls it again. After a successful Finish
    // `done` keeps the files; a writer dropped without one removes those it created.
    void Abort() override {
        if (open) file.Close();
        open = false;
        if (!done) Remove();
    }
    ~PairWriter() override { Abort(); }

  private:
    void Remove() {
        if (!desExisted && !des.empty()) std::remove(des.c_str());
        if (!picExisted && !pic.empty()) std::remove(pic.c_str());
    }
    lumen::VidsFile file;
    std::string des, pic;
    bool desExisted = false, picExisted = false, open = false, done = false;
    int index = 0;
};

// The CSV of the frames, named only when the run succeeds.
bool WriteCsv(const std::string& name, const Outcome& outcome, void (*told)(const std::string&),
              std::string* error) {
    // The whole text is built in memory first, so no file is opened until the rows are complete.
    // The header has 21 columns: the frame, three maps of six parameters (camera_a0 to
    // correction_a5), the crop and the reason.
    std::string text = "frame";
    for (const char* what : {"camera", "smoothed", "correction"})
        for (int j = 0; j < 6; ++j) text += std::string(",") + what + "_a" + std::to_string(j);
    text += ",crop,reason\n";
    for (size_t i = 0; i < outcome.frames.size(); ++i) {
        const FrameRecord& f = outcome.frames[i];
        text += std::to_string(i);
        // The three maps must follow the order of the names in the header loop above.
        for (const Affine* m : {&f.camera, &f.smoothed, &f.correction})
            for (double v : *m) text += "," + Number(v);
        text += "," + Number(f.crop) + "," + PairReasonName(f.reason) + "\n";
    }
    if (name == "-") {
        // The flush belongs to the test: fwrite may only have filled the buffer, and a full disk
        // or closed pipe would show up later, when nobody checks.
        if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
            *error = "cannot write the CSV to standard output";
            return false;
        }
        return true;
    }
    video::OutputFile file;
    // The rows go to the output file's descriptor, and the CSV counts as written only if Commit
    // succeeds. A failed write discards the file instead.
    if (!file.Create(name, error)) return false;
    if (told != nullptr && !file.TemporaryPath().empty()) told(file.TemporaryPath());
    video::FdSink sink(name);
    sink.Attach(file.Fd());
    if (!sink.Put(text.data(), text.size()) || !sink.Flush()) {
        *error = sink.Error();
        file.Discard();
        return false;
    }
    return file.Commit(error);
}

// Each line of the writer's notes on the console, once.
void SayNotes(std::FILE* console, const std::string& notes) {
    if (console == nullptr) return;
    std::size_t at = 0;
    while (at < notes.size()) {
        std::size_t end = notes.find('\n', at);
        if (end == std::string::npos) end = notes.size();
        // Skips empty lines: "a\n\nb" prints two notes, and a final newline adds none.
        if (end > at) std::fprintf(console, "gmc-stabilize: %s\n", notes.substr(at, end - at).c_str());
        at = end + 1;
    }
}

}  // namespace

// With "auto" *ratio is left untouched, since PlanPath works the crop out from the path. *mode and
// *ratio are not written on failure.
bool ParseCrop(const std::string& text, CropMode* mode, double* ratio, std::string* error) {
    if (text == "auto") {
        *mode = CropMode::kAuto;
        return true;
    }
    if (text == "none") {
        *mode = CropMode::kNone;
        *ratio = 1.0;
        return true;
    }
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // The range test is negated as a whole so that "nan", for which both comparisons are false, is
    // refused as well. "80%" fails on the character left over after the number.
    if (text.empty() || end == nullptr || *end != '\0' || !(v > 0.0 && v <= 1.0)) {
        *error = "--crop takes auto, none or a share of each side above 0 and at most 1, not '" + text + "'";
        return false;
    }
    *mode = CropMode::kRatio;
    *ratio = v;
    return true;
}

// Fills both vectors so that entry i belongs to frame i and holds the pair of frames i - 1 and i.
// On failure they may hold the lines read so far.
bool ReadMotionCsv(const std::string& name, std::vector<Affine>* models, std::vector<PairReason>* reasons,
                   std::string* error) {
    std::ifstream in(name);
    if (!in) {
        *error = "cannot open the motion file '" + name + "'";
        return false;
    }
    // Frame 0 has no pair before it and gets the identity. This also makes models->size() the
    // number of the next pair due: 1 at the start, 2 after the first line.
    models->assign(1, Identity());
    reasons->assign(1, PairReason::kNone);
    std::string line;
    long lineNumber = 0;
    while (std::getline(in, line)) {
        ++lineNumber;
        // getline strips the newline but leaves the carriage return of a file with CRLF ends.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // A header is accepted on the first line alone; further down, "pair," goes to the parser
        // like any other text. Skipped lines still count in lineNumber, so messages point to the
        // right place.
        if (line.empty() || (lineNumber == 1 && line.rfind("pair,", 0) == 0)) continue;
        PairResult r;
        if (!results::ParseCsvLine(line, &r)) {
            *error = name + ":" + std::to_string(lineNumber) + ": not a line of gmc --csv";
            return false;
        }
        // Pairs must run 1, 2, 3 without a gap, a repeat or a change of order, because a model's
        // position is the only thing that ties it to its frame.
        if (r.pair != static_cast<int>(models->size())) {
            *error = name + ":" + std::to_string(lineNumber) + ": pair " + std::to_string(r.pair) +
                     " where pair " + std::to_string(models->size()) + " was due";
            return false;
        }
        Affine a;
        for (int j = 0; j < 6; ++j) {
            a[j] = r.applied[j];
            if (!std::isfinite(a[j])) {
                *error = name + ":" + std::to_string(lineNumber) + ": a parameter that is not finite";
                return false;
            }
        }
        models->push_back(a);
        reasons->push_back(r.reason);
        // Stops at 2^26 entries, about 67 million, which bounds the memory a file can claim and
        // keeps frame counts well within an int.
        if (models->size() > (1u << 26)) {
            *error = name + ": more pairs than a run takes";
            return false;
        }
    }
    if (models->size() < 2) {
        *error = "the motion file '" + name + "' holds no pair";
        return false;
    }
    return true;
}

bool PlanPath(const std::vector<Affine>& models, const std::vector<PairReason>& reasons,
              const Options& options, int width, int height, Outcome* outcome, std::string* error) {
    // Chains the pair models into one pose per frame; the vectors below run parallel to this one.
    const std::vector<Affine> camera = ChainPath(models);
    SmoothOptions smooth = options.smooth;
    if (smooth.kind == SmoothKind::kL1) {
        if (options.crop == CropMode::kRatio) {
            // The L1 path is solved for the very window that is cut later. With no crop asked for,
            // the value in options.smooth stands.
            smooth.crop = options.cropRatio;
        } else if (options.crop == CropMode::kAuto) {
            // The window a Gaussian path needs: the L1 path keeps at least as much.
            const double probe =
                LargestCrop(Corrections(camera, GaussianPath(camera, kCropProbeSigma)), width, height);
            // A probe of 0.9 leaves 0.1, of which 0.07 is granted: the window is 0.93. A probe of
            // 0.2 would give 0.44 and is raised to 0.5.
            const double margin = (1 - probe) * kL1MarginShare;
            smooth.crop = std::min(kLargestL1Crop, std::max(kSmallestAutoCrop, 1 - margin));
        }
    }
    std::vector<Affine> smoothed;
    if (!SmoothPath(camera, smooth, width, height, &smoothed, error)) return false;
    const std::vector<Affine> corrections = Corrections(camera, smoothed);
    double crop = 1.0;
    if (options.crop == CropMode::kRatio) crop = options.cropRatio;
    if (options.crop == CropMode::kAuto) {
        // Measured again on the final corrections, because the window given to the solver is only
        // a target that it may relax and the other kinds of smoothing do not use it at all.
        crop = LargestCrop(corrections, width, height);
        if (crop < kSmallestAutoCrop) {
            if (options.console != nullptr)
                std::fprintf(
                    options.console,
                    "gmc-stabilize: the smoothed path strays too far for a crop; %.2f of each side is "
                    "kept and the rest filled by the border\n",
                    kSmallestAutoCrop);
            crop = kSmallestAutoCrop;
        }
    }
    const Affine window = CropMap(crop, width, height);
    outcome->crop = crop;
    outcome->width = width;
    outcome->height = height;
    outcome->frames.resize(camera.size());
    for (size_t i = 0; i < camera.size(); ++i) {
        FrameRecord& f = outcome->frames[i];
        f.camera = camera[i];
        f.smoothed = smoothed[i];
        // The crop map acts first and the correction second, so a single map takes an output
        // sample to its place in the source and the frame is interpolated once. The correction
        // columns of the CSV therefore include the crop.
        f.correction = Compose(corrections[i], window);
        f.crop = crop;
        // A reasons vector shorter than the path is accepted; the frames past its end get kNone.
        f.reason = i < reasons.size() ? reasons[i] : PairReason::kNone;
    }
    return true;
}

namespace {

// Refuses an output that is the input or a name that cannot be written.
bool CheckOutputs(const Options& o, const OpenedInput& in, const std::string& outputKind,
                  std::string* message) {
    if (o.output != "-" && SameFile(o.output, o.input)) {
        *message = "output '" + o.output + "' is the input '" + o.input + "'";
        return false;
    }
    // An empty kind stands for the descriptor/picture pair, whose two file names are derived from
    // the output name, so comparing the name alone is not enough.
    if (outputKind.empty()) {
        const std::string bad = video::OutputFile::CheckName(o.output);
        if (!bad.empty()) {
            *message = bad;
            return false;
        }
        if (in.kind.empty()) {
            const std::string des = in.pairFile.Record()->des_name;
            std::string base = o.output;
            // "clip.des", "clip.pic" and "clip" all come down to the base "clip". The size test
            // keeps a bare ".des" from becoming an empty base.
            if (base.size() > 4 &&
                (base.substr(base.size() - 4) == ".des" || base.substr(base.size() - 4) == ".pic"))
                base.resize(base.size() - 4);
            // The comparison of the texts still works when stat fails on either name.
            if (SameFile(base + ".des", des) || base + ".des" == des) {
                *message = "output sequence '" + o.output + "' is the input sequence '" + o.input + "'";
                return false;
            }
        }
    }
    // Checked before the first pass, so a bad CSV name fails at once and not after the whole video
    // has been warped.
    if (!o.csv.empty() && o.csv != "-") {
        const std::string bad = video::OutputFile::CheckName(o.csv);
        if (!bad.empty()) {
            *message = bad;
            return false;
        }
    }
    return true;
}

// Pass 1: the pair models (estimated, or read from the motion file) and
// the spool of a stream, which is read again from `spoolName`.
bool ReadModels(const Options& o, OpenedInput& in, bool stream, ScratchFolder& scratch,
                std::string* spoolName, std::vector<Affine>* models, std::vector<PairReason>* reasons,
                std::string* cutShort, std::string* message) {
    const video::StreamInfo& info = in.info;
    const int W = info.width, H = info.height;
    // Without a motion file the models are estimated from the frames themselves.
    const bool estimate = o.motion.empty();
    std::unique_ptr<video::FrameWriter> spool;
    if (stream) {
        if (!scratch.Make(message, o.temporary)) return false;
        *spoolName = scratch.File("input.y4m");
        video::WriterOptions spoolOptions;
        spoolOptions.stream = info;
        spool = video::OpenWriter(*spoolName, spoolOptions, message);
        if (!spool) return false;
        if (o.temporary != nullptr) {
            if (!spool->TemporaryPath().empty()) o.temporary(spool->TemporaryPath());
            o.temporary(*spoolName);
        }
    }
    // Read before any frame, so a bad motion file fails before a long stream is spooled.
    if (!estimate && !ReadMotionCsv(o.motion, models, reasons, message)) return false;
    long long frames = 0;
    // With a motion file and an input that can be opened again there is nothing to read here; the
    // frame count then comes from the stream's header.
    if (estimate || stream) {
        lumen::VidsFile geometry;
        // The engine takes its geometry from a sequence file. An input of another kind has none,
        // so this unopened one carries its size, rate and format.
        if (!in.kind.empty()) {
            geometry.SetWidth(W);
            geometry.SetHeight(H);
            geometry.SetFrameRate(static_cast<float>(info.FrameRate()));
            geometry.SetSamplingMatrices(info.format, false);
        }
        std::unique_ptr<SequenceEngine> engine;
        std::unique_ptr<lumen::YUVImage> plain;
        if (estimate) {
            engine.reset(new SequenceEngine(in.kind.empty() ? in.pairFile : geometry, false, o.robust));
            engine->SetConsole(nullptr);
            models->assign(1, Identity());
            reasons->assign(1, PairReason::kNone);
        } else {
            plain = in.NewFrame();
        }
        for (;;) {
            // The reader decodes straight into the buffer the engine offers next, which spares a
            // copy; without an engine one frame is reused throughout.
            lumen::YUVImage& frame = engine ? engine->NextFrame() : *plain;
            const video::FrameReader::Status s = in.reader->Next(frame);
            if (s == video::FrameReader::kEnd) break;
            if (s == video::FrameReader::kError) {
                *message = in.reader->Error().empty()
                               ? "cannot read frame " + std::to_string(frames) + " of '" + o.input + "'"
                               : in.reader->Error();
                // Two frames make the first pair, so an input that breaks off earlier has nothing
                // to keep. Otherwise the error moves to *cutShort, which marks the run as partial,
                // and the frames read so far go on.
                if (!o.keepPartial || frames < 2) return false;
                *cutShort = *message;
                message->clear();
                break;
            }
            // Spooled as read, before the engine works on it, so that the second pass sees the
            // same samples.
            if (spool && !spool->Write(frame)) {
                *message =
                    "cannot spool frame " + std::to_string(frames) + " of the input: " + spool->Error();
                return false;
            }
            ++frames;
            if (engine) {
                PairResult r;
                // A model is added only when Push hands back a pair, which needs two frames; frame
                // 0 is covered by the identity set above.
                if (engine->Push(&r)) {
                    models->push_back(
                        {r.applied[0], r.applied[1], r.applied[2], r.applied[3], r.applied[4], r.applied[5]});
                    reasons->push_back(r.reason);
                }
            }
        }
        // The spool has to be finished before WarpFrames opens it by name.
        if (spool && !spool->Finish()) {
            *message = "cannot spool the input: " + spool->Error();
            return false;
        }
        if (frames < 2) {
            *message = "input sequence '" + o.input + "' holds " + std::to_string(frames) +
                       " frame(s); at least 2 are needed";
            return false;
        }
    } else {
        frames = info.frames;
    }
    // The models count frames, not pairs: 99 pairs give 100 entries for 100 frames. A negative
    // count from the header is not compared here; WarpFrames then finds a mismatch as it reads.
    if (!estimate && frames >= 0 && frames != static_cast<long long>(models->size())) {
        *message = "the motion file '" + o.motion + "' holds " + std::to_string(models->size() - 1) +
                   " pairs; the input '" + o.input + "' has " + std::to_string(frames) + " frames";
        return false;
    }
    return true;
}

// Pass 2: the warp of every frame into the output, then the CSV, then the
// video named.
bool WarpFrames(const Options& o, const video::StreamInfo& info, const video::ReaderOptions& readerOptions,
                const std::string& spoolName, const std::string& outputKind, long long expected,
                bool cutShort, Outcome* outcome, std::string* message) {
    const int W = info.width, H = info.height;
    // A greyscale input gives a greyscale output even when colour is asked for.
    const bool color = o.color && info.format != lumen::YUV400;
    const bool stream = o.input == "-";
    const bool estimate = o.motion.empty();
    std::string why;
    OpenedInput second;
    // Standard input is spent after the first pass, so the spool takes its place; it is opened as
    // y4m and the raw format option is dropped with it.
    const std::string secondName = stream ? spoolName : o.input;
    if (OpenInput(secondName, stream ? "y4m" : o.inputKind, stream ? "" : o.raw, true, &second, &why,
                  &readerOptions) != InputProblem::kNone) {
        *message = "cannot open the input again: " + why;
        return false;
    }
    video::StreamInfo outStream = info;
    outStream.kind.clear();
    outStream.format = color ? info.format : lumen::YUV400;
    outStream.frames = expected;
    std::unique_ptr<video::FrameWriter> writer;
    if (outputKind.empty()) {
        std::unique_ptr<PairWriter> pair(new PairWriter);
        if (!pair->Open(o.output, outStream, expected, o.temporary)) {
            *message = pair->Error();
            return false;
        }
        writer = std::move(pair);
    } else {
        video::WriterOptions writerOptions;
        writerOptions.stream = outStream;
        writerOptions.codec = o.codec;
        writerOptions.copyStreams = o.copyStreams;
        writer = video::OpenWriter(o.output, writerOptions, message);
        if (!writer) return false;
        SayNotes(o.console, writer->TakeNotes());
        if (o.temporary != nullptr && !writer->TemporaryPath().empty()) o.temporary(writer->TemporaryPath());
    }
    std::unique_ptr<lumen::YUVImage> source = second.NewFrame();
    // Copied from the source frame to get the same size in every plane: WarpFrame leaves a plane
    // unwritten when the sizes differ.
    lumen::YUVImage warped(*source);
    std::unique_ptr<lumen::YUVImage> grey;
    if (!color) grey.reset(new lumen::YUVImage(lumen::YUV400, W, H));
    // The frames kept for the report: evenly spaced, the first and last included.
    outcome->strips.clear();
    const long long strips = std::min<long long>(std::max(o.strips, 0), expected);
    for (long long j = 0; j < strips; ++j) {
        Strip strip;
        // For 4 strips of 100 frames this gives 0, 33, 66 and 99. Since strips never exceeds the
        // frame count the numbers strictly increase, which the single nextStrip cursor relies on.
        // One strip is set apart to avoid a division by zero.
        strip.frame = strips == 1 ? 0 : j * (expected - 1) / (strips - 1);
        outcome->strips.push_back(strip);
    }
    size_t nextStrip = 0;
    // Copies the samples, since the frame buffers are overwritten on the next turn of the loop.
    auto lumaOf = [W, H](const lumen::YUVImage& image) {
        const unsigned char* y = image.GetArray(lumen::COMP_Y);
        return std::vector<unsigned char>(y, y + static_cast<size_t>(W) * H);
    };
    for (long long k = 0;; ++k) {
        if (cutShort && k == expected) break;  // the frame that could not be read is not tried again
        const video::FrameReader::Status s = second.reader->Next(*source);
        if (s == video::FrameReader::kEnd) {
            // A shorter second reading is an error: the path was planned for `expected` frames,
            // and the writer was opened with that count.
            if (k != expected) {
                writer->Abort();
                *message = "the input '" + o.input + "' holds " + std::to_string(k) + " frames; " +
                           (estimate ? "the first reading found " : "the motion file describes ") +
                           std::to_string(expected);
                return false;
            }
            break;
        }
        // The test on k must come before the warp, which indexes the frame records with it.
        if (s == video::FrameReader::kError || k >= expected) {
            writer->Abort();
            *message = s == video::FrameReader::kError
                           ? (second.reader->Error().empty()
                                  ? "cannot read frame " + std::to_string(k) + " of '" + o.input + "'"
                                  : second.reader->Error())
                           : "the input '" + o.input +
                                 "' holds more frames than the motion file describes (" +
                                 std::to_string(expected) + ")";
            return false;
        }
        lumen::YUVImage& out = color ? warped : *grey;
        WarpFrame(*source, outcome->frames[static_cast<size_t>(k)].correction, o.border, out);
        if (nextStrip < outcome->strips.size() && outcome->strips[nextStrip].frame == k) {
            outcome->strips[nextStrip].before = lumaOf(*source);
            outcome->strips[nextStrip].after = lumaOf(out);
            ++nextStrip;
        }
        if (!writer->Write(out)) {
            // Taken before Abort, so that the message does not depend on what Abort does to the
            // writer's error.
            const std::string cause = writer->Error();
            writer->Abort();
            *message = "cannot write frame " + std::to_string(k) + " of '" + o.output + "'" +
                       (cause.empty() ? "" : ": " + cause);
            return false;
        }
    }
    if (!o.csv.empty()) {
        // The CSV before the video is named: a failed CSV leaves neither.
        if (!WriteCsv(o.csv, *outcome, o.temporary, message)) {
            writer->Abort();
            return false;
        }
    }
    if (!writer->Finish()) {
        *message = "cannot finish '" + o.output + "': " + writer->Error();
        return false;
    }
    // Asked for a second time, as finishing the file can add notes to those shown after opening.
    SayNotes(o.console, writer->TakeNotes());
    return true;
}

}  // namespace

// Returns 0 on success, 2 for an option that cannot be used and 1 for other failures, with
// *message set in both cases. outcomeOut may be null; a local record then serves the passes.
int Run(const Options& o, std::string* message, Outcome* outcomeOut) {
    Outcome local;
    Outcome& outcome = outcomeOut != nullptr ? *outcomeOut : local;
    if (o.output == "-" && o.csv == "-") {
        *message = "the output and the CSV cannot both go to standard output";
        return 2;
    }
    // Repeated here for callers that fill Options without ParseCrop; the negated form refuses a
    // NaN too.
    if (o.crop == CropMode::kRatio && !(o.cropRatio > 0 && o.cropRatio <= 1)) {
        *message = "--crop needs a share of each side above 0 and at most 1";
        return 2;
    }
    const std::string outputKind = video::OutputKind(o.output);
    if (outputKind == "unknown") {
        *message = video::UnknownOutputMessage(o.output);
        return 2;
    }
    if (o.fps < 0 || !std::isfinite(o.fps)) {
        *message = "--fps needs a positive frame rate";
        return 2;
    }
    video::ReaderOptions readerOptions;
    // A rate of 0 means none was given, and the reader keeps its own default.
    if (o.fps > 0) readerOptions.rawRate = o.fps;
    OpenedInput in;
    std::string why;
    const InputProblem problem = OpenInput(o.input, o.inputKind, o.raw, true, &in, &why, &readerOptions);
    if (problem != InputProblem::kNone) {
        *message = why;
        return problem == InputProblem::kBadOption ? 2 : 1;
    }
    const video::StreamInfo info = in.info;
    if (!CheckOutputs(o, in, outputKind, message)) return 1;
    if (!in.reader->Notes().empty() && o.console != nullptr)
        std::fprintf(o.console, "gmc-stabilize: %s", in.reader->Notes().c_str());
    if (kernels::Threads() > 1 && kernels::GetMode() != kernels::Mode::Plain) kernels::StartPool();

    const bool stream = o.input == "-";
    // Declared here so that the spool outlasts ReadModels and is still there for WarpFrames; the
    // folder is removed on whichever return ends the run.
    ScratchFolder scratch;
    std::string spoolName;
    std::vector<Affine> models;
    std::vector<PairReason> reasons;
    std::string cutShort;  // why the input ended early, with keepPartial
    if (!ReadModels(o, in, stream, scratch, &spoolName, &models, &reasons, &cutShort, message)) return 1;
    // Taken from the models, not from the header, whose count may be unknown or, for an input cut
    // short, too high.
    const long long expected = static_cast<long long>(models.size());

    if (!PlanPath(models, reasons, o, info.width, info.height, &outcome, message)) return 1;
    if (!WarpFrames(o, info, readerOptions, spoolName, outputKind, expected, !cutShort.empty(), &outcome,
                    message))
        return 1;
    // The output is finished and kept, but the run still returns 1, so a caller must look at
    // outcome.partial to tell this from a plain failure.
    if (!cutShort.empty()) {
        outcome.partial = true;
        *message = "output kept with " + std::to_string(expected) + " frames: " + cutShort;
        return 1;
    }
    if (o.console != nullptr)
        std::fprintf(o.console, "gmc-stabilize: %lld frames, smoothing %s, crop %.4f of each side\n",
                     expected, SmoothName(o.smooth.kind), outcome.crop);
    return 0;
}

}  // namespace stabilize
