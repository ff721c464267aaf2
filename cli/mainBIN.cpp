// gmc: estimates the global motion of every pair of consecutive frames of a
// sequence, writes the compensated frames to a second sequence and logs the
// mean absolute error of each compensation.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <new>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>
#include <vector>

#include "BinGlobalMotionEstimator.h"
#include "CommandLine.h"
#include "FrameIO.h"
#include "FramePrefetch.h"
#include "InputOpening.h"
#include "Kernels.h"
#include "OutputGuard.h"
#include "OutputNames.h"
#include "PairResult.h"
#include "ReportWriter.h"
#include "RunOutputs.h"
#include "SequenceEngine.h"
#include "StopSignals.h"
#include "Vids.h"
#include "VidsFile.h"
#include "WriteBehind.h"
#include "YUVImage.h"

namespace {

int Fail(int status, const std::string& message) {
    std::fflush(stdout);
    std::fprintf(stderr, "gmc: %s\n", message.c_str());
    return status;
}

using output::FileId;
using output::SameFile;

FileId Identify(const std::string& path) {
    return output::IdentifyFile(path);
}

// Expanded base path of a sequence name, as the file library forms it.
bool BasePath(const std::string& name, std::string* base) {
    char buffer[IMG_L_LEN];
    if (name.size() >= sizeof buffer) return false;
    std::strcpy(buffer, name.c_str());
    strpext(buffer);
    *base = expenv(buffer);
    return true;
}

// The names of the output pair and whether they existed before the run, so
// that a failed creation removes only what it made.
struct OutputPair {
    std::string des, pic;
    bool desExisted = false, picExisted = false;
};

// The frames-done line on a terminal: count, rate and time left.
class Progress {
  public:
    Progress(bool shown, long long total) : shown(shown), total(total), started(Now()) {}
    void Update(long long pairsDone) {
        if (!shown) return;
        const double elapsed = Now() - started;
        const double rate = elapsed > 0 ? pairsDone / elapsed : 0.0;
        char line[160];
        if (total > 1 && rate > 0) {
            const double left = (total - 1 - pairsDone) / rate;
            std::snprintf(line, sizeof line, "\rgmc: frame %lld of %lld, %.1f pairs/s, %.0f s left\033[K",
                          pairsDone + 1, total, rate, left);
        } else {
            std::snprintf(line, sizeof line, "\rgmc: frame %lld, %.1f pairs/s\033[K", pairsDone + 1, rate);
        }
        std::fputs(line, stderr);
        std::fflush(stderr);
        dirty = true;
    }
    // Takes the line away before other text is printed.
    void Clear() {
        if (!dirty) return;
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
        dirty = false;
    }

  private:
    static double Now() {
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return ts.tv_sec + ts.tv_nsec * 1e-9;
    }
    bool shown;
    long long total;
    double started;
    bool dirty = false;
};

nlohmann::ordered_json PairJson(const PairResult& r, bool reason) {
    nlohmann::ordered_json j;
    j["pair"] = r.pair;
    j["estimate"] = std::vector<double>(r.estimate, r.estimate + 6);
    j["applied"] = std::vector<double>(r.applied, r.applied + 6);
    j["accepted"] = r.accepted;
    j["blocks"] = r.blocks;
    j["mae"] = r.mae;
    j["mae_identity"] = r.maeIdentity;
    j["iterations"] = r.iterations;
    j["est_ms"] = r.estMs;
    j["comp_ms"] = r.compMs;
    if (reason) j["reason"] = PairReasonName(r.reason);
    return j;
}

std::string KindName(const std::string& kind) {
    return kind.empty() ? "pair" : kind;
}

// Copies the planes `to` shares in size with `from`.
void CopyFrame(const lumen::YUVImage& from, lumen::YUVImage& to) {
    const lumen::YUVImage& f = from;
    for (lumen::CompType c : {lumen::COMP_Y, lumen::COMP_U, lumen::COMP_V}) {
        const int w = to.Width(c), h = to.Height(c);
        if (w < 1 || h < 1 || f.Width(c) != w || f.Height(c) != h) continue;
        if (f.GetArray(c) == nullptr || to.GetArray(c) == nullptr) continue;
        std::memcpy(to.GetArray(c), f.GetArray(c), static_cast<size_t>(w) * static_cast<size_t>(h));
    }
}

// Notes of a reader or writer, one per line, each on stderr after "gmc: ".
void PrintNotes(const std::string& notes) {
    std::size_t at = 0;
    while (at < notes.size()) {
        const std::size_t end = notes.find('\n', at);
        const std::string line = notes.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (!line.empty()) std::fprintf(stderr, "gmc: %s\n", line.c_str());
        if (end == std::string::npos) break;
        at = end + 1;
    }
}

// A step's outcome when the run goes on; any other value ends the run with
// that exit status.
constexpr int kGoOn = -1;
// How many pairs the writer thread may have in hand while the next one is
// estimated.
constexpr int kPairsBehind = 2;

// One run, in the order of its steps: check the options, open and check the
// input, create the outputs, estimate the pairs, finish. Every output
// belongs to `outputs`, which commits them together at the end or, when the
// run ends any other way (a failure, a stop, an exception), rolls them back.
struct Run {
    Run(const RunOptions& o, std::string* stageText) : options(o), stage(*stageText) {}
    int Execute();

  private:
    int CheckOptions();
    int OpenAndCheckInput();
    int CheckOutputNames();
    std::vector<output::NamedFile> NamedFiles() const;
    int LockOutputs();
    int CreateOutputs();
    int CreateVideoOutput();
    int StartEngine();
    int ReadFirstFrames();
    int EstimatePairs();
    int EstimateOnePair(long long i);
    int Finish();
    int Stopped(int sig);

    video::FrameReader::Status ReadFrame(long long k);
    std::string ReadError(long long k);
    bool WritePair(const lumen::YUVImage& compensated, const PairResult& r, const std::string& before);
    bool CatchUp();
    int WriteFailed();
    void Say(const char* line);
    void SayFrame(long long i);
    void SayValue(const char* label, double v);
    bool StartJson(std::string* error);
    bool WriteJsonPair(const PairResult& r);
    bool EndJson(std::string* error);
    report::RunInfo ReportRun() const;

    const RunOptions& options;
    std::string& stage;           // what the run is doing, for a message when an exception ends it
    std::FILE* console = stdout;  // per-pair lines; null with --quiet
    std::chrono::steady_clock::time_point runStart = std::chrono::steady_clock::now();

    // The input.
    std::string outputKind;
    bool pairOutput = false;
    bool estimateOnly = false;  // no OUTPUT: the results only
    bool withLog = false;
    video::FrameWriter* videoWriter = nullptr;  // owned by `outputs`, for its notes
    bool pairInput = false;
    bool color = false;
    std::vector<int> reportPairs;
    OpenedInput input;
    std::string inputLabel;
    long long N = -1;  // frames of the run, -1 while the stream does not say
    long long limit = -1;
    video::StreamInfo outStream;
    lumen::VidsFile geometry;

    // The outputs, destroyed after the threads below that write them.
    std::unique_ptr<RunOutputs> outputs;
    bool discardVideo = false;  // OUTPUT is a character device (/dev/null)
    std::string outputBase;
    OutputPair output;

    // The pairs.
    std::unique_ptr<SequenceEngine> engine;
    std::unique_ptr<Progress> progress;
    bool threaded = false;
    // With the writer thread and no report or robust mode, each pair's
    // output stage (compensated frame, MAE figures) runs on the writer
    // thread before its writes, while the main thread estimates the next
    // pair; the engine keeps frames for it as long as the writer may lag.
    bool laterStage = false;
    std::unique_ptr<FramePrefetch> prefetch;
    // With the writer thread, a pair's console text waits here until the
    // pairs before it are written, so that a failed write is followed by
    // exactly what one thread would have printed.
    std::unique_ptr<WriteBehind> behind;
    std::string pending;
    long long failedFrame = -1;  // the frame whose write failed
    std::string writeWhy;
    std::string textWhy;      // a CSV or JSON write that failed
    std::string readFailure;  // a stream that failed midway: what was read stays valid output
    long long pairsDone = 0;
    long long rejectedPairs = 0;  // estimates rejected, the last model kept
    long long jsonPairs = 0;      // records in the JSON so far
};

int Run::Execute() {
    int status = kGoOn;
    for (int (Run::*step)() :
         {&Run::CheckOptions, &Run::OpenAndCheckInput, &Run::CheckOutputNames, &Run::StartEngine,
          &Run::ReadFirstFrames, &Run::CreateOutputs, &Run::EstimatePairs, &Run::Finish}) {
        if (const int sig = stop::Requested()) return Stopped(sig);
        status = (this->*step)();
        if (status != kGoOn) return status;
    }
    return 0;
}

int Run::Stopped(int sig) {
    stage = "stopping";
    behind.reset();
    prefetch.reset();
    outputs.reset();
    if (progress) progress->Clear();
    stop::SayStopped(sig);
    return 128 + sig;
}

int Run::CheckOptions() {
    stage = "reading the command line";
    // No OUTPUT: estimation only, the results go to --csv, --json or --report.
    estimateOnly = options.output.empty();
    // A character device (/dev/null) takes no video: the run is measured only.
    discardVideo =
        !estimateOnly && output::ClassifyOutput(options.output, false) == output::OutputTarget::kDiscard;
    outputKind = estimateOnly || discardVideo ? std::string("none") : video::OutputKind(options.output);
    if (outputKind == "unknown") return Fail(2, video::UnknownOutputMessage(options.output));
    pairOutput = outputKind.empty();
    withLog = !options.noLog && (!estimateOnly || options.logGiven);
    if (!options.reportPairs.empty()) {
        std::string why;
        if (options.report.empty()) return Fail(2, "--report-pairs needs --report DIR");
        if (!report::ParsePairList(options.reportPairs, &reportPairs, &why))
            return Fail(2, "--report-pairs: " + why);
    }
    if (options.output == "-" || options.csv == "-" || options.json == "-") console = stderr;
    if (options.quiet) console = nullptr;
    fbakup_notes_to(console);
    return kGoOn;
}

// Everything about the input is checked before any output exists.
int Run::OpenAndCheckInput() {
    stage = "opening the input";
    std::string refusal;
    video::ReaderOptions readerOptions;
    readerOptions.threads = options.threads;
    if (options.fps > 0) readerOptions.rawRate = options.fps;
    const InputProblem problem =
        OpenInput(options.input, options.inputFormat, options.raw, true, &input, &refusal, &readerOptions);
    if (problem != InputProblem::kNone) return Fail(problem == InputProblem::kBadOption ? 2 : 1, refusal);
    pairInput = input.kind.empty();
    const video::StreamInfo& info = input.info;
    inputLabel = "input sequence '" + options.input + "'";
    N = info.frames;
    if (options.start > 0) {
        if (N >= 0 && options.start >= N)
            return Fail(1, "--start " + std::to_string(options.start) + ": " + inputLabel + " holds " +
                               std::to_string(N) + " frames");
        if (input.reader->Skip(options.start) != video::FrameReader::kFrame)
            return Fail(1, input.reader->Error().empty() ? "--start " + std::to_string(options.start) + ": " +
                                                               inputLabel + " ends before it"
                                                         : input.reader->Error());
    }
    if (N >= 0) N -= options.start;
    if (options.frames > 0 && (N < 0 || options.frames < N)) N = options.frames;
    if (N >= 0 && N < 2)
        return Fail(1, inputLabel + " holds " + std::to_string(N) + " frame(s) from frame " +
                           std::to_string(options.start) + " on; at least 2 are needed");
    if (!input.reader->Notes().empty()) std::fprintf(stderr, "gmc: %s", input.reader->Notes().c_str());
    // Colour wherever the output holds it; a pair only with --color, as always.
    color = !estimateOnly && !discardVideo && info.format != lumen::YUV400 &&
            (options.color || (!options.noColor && !pairOutput));
    outStream = info;
    outStream.format = color ? info.format : lumen::YUV400;
    // A stream is read to its end, so that a short last frame is found even
    // when the stream announced a count; the pair stops at its count.
    limit = pairInput ? N : options.frames;
    return kGoOn;
}

// The names of the outputs, their locks and what their folders allow,
// before anything is created.
int Run::CheckOutputNames() {
    stage = "checking the outputs";
    outputs.reset(new RunOutputs);
    const std::string& outputName = options.output;
    const std::string& inputName = options.input;
    switch (output::ClassifyOutput(outputName, pairOutput)) {
        case output::OutputTarget::kDiscard:
            discardVideo = true;
            pairOutput = false;
            break;
        case output::OutputTarget::kRefused:
            return Fail(2, "output '" + outputName +
                               "' is neither a regular file, a folder nor a character device (/dev/null: no "
                               "video output)");
        case output::OutputTarget::kFile:
            break;
    }
    if (pairOutput) {
        const std::string badName = output::CheckOutputName(outputName);
        if (!badName.empty()) return Fail(1, badName);
        if (!BasePath(outputName, &outputBase))
            return Fail(1, "output name '" + outputName + "' is too long");
        output.des = outputBase + ".des";
        output.pic = outputBase + ".pic";
        const FileId outDesId = Identify(output.des), outPicId = Identify(output.pic);
        bool same = SameFile(outPicId, Identify(inputName)) || SameFile(outDesId, Identify(inputName));
        if (pairInput) {
            const std::string inputDes = input.pairFile.Record()->des_name;
            const std::string inputPic = inputDes.substr(0, inputDes.size() - 4) + ".pic";
            same = same || output.des == inputDes || SameFile(outDesId, Identify(inputDes)) ||
                   SameFile(outPicId, Identify(inputPic));
        }
        if (same)
            return Fail(1, "output sequence '" + outputName + "' is the input sequence '" + inputName + "'");
        output.desExisted = outDesId.exists;
        output.picExisted = outPicId.exists;
    } else if (!estimateOnly && !discardVideo && outputName != "-" &&
               SameFile(Identify(outputName), Identify(inputName))) {
        return Fail(1, "output '" + outputName + "' is the input '" + inputName + "'");
    }
    const std::string alias = output::FindAlias(NamedFiles());
    if (!alias.empty()) return Fail(2, alias);
    const int locked = LockOutputs();
    if (locked != kGoOn) return locked;
    std::string cause;
    if (withLog && !(cause = output::CheckLogCreatable(options.log.c_str())).empty())
        return Fail(1, "cannot create " + options.log + ": " + cause);
    if (!options.report.empty()) {
        std::unique_ptr<report::ReportWriter> writer(new report::ReportWriter(options.report, reportPairs));
        if (N >= 2) writer->ExpectPairs(N - 1);
        if (!writer->Prepare(&cause)) return Fail(1, cause);
        outputs->SetReport(std::move(writer));
    }
    return kGoOn;
}

// The input and every file the run would write, for the comparison of all
// with all.
std::vector<output::NamedFile> Run::NamedFiles() const {
    std::vector<output::NamedFile> files;
    if (pairInput) {
        const std::string inputDes = input.pairFile.Record()->des_name;
        files.push_back({"the input", options.input, inputDes});
        files.push_back({"the input", options.input, inputDes.substr(0, inputDes.size() - 4) + ".pic"});
    } else if (options.input != "-") {
        files.push_back({"the input", options.input, options.input});
    }
    if (pairOutput) {
        files.push_back({"the output", options.output, output.des});
        files.push_back({"the output", options.output, output.pic});
    } else if (!estimateOnly && !discardVideo && options.output != "-") {
        files.push_back({"the output", options.output, options.output});
    }
    if (withLog) files.push_back({"--log", options.log, options.log});
    if (!options.csv.empty() && options.csv != "-") files.push_back({"--csv", options.csv, options.csv});
    if (!options.json.empty() && options.json != "-") files.push_back({"--json", options.json, options.json});
    if (!options.report.empty()) files.push_back({"--report", options.report, options.report, true});
    return files;
}

// One run at a time writes an output: the pair's lock, and one beside every
// other file or folder the run writes, all before anything is created.
int Run::LockOutputs() {
    std::string why;
    if (pairOutput && !outputs->Guard().Lock(outputBase, options.output, &why)) return Fail(1, why);
    for (const output::NamedFile& f : NamedFiles()) {
        if (f.role == "the input" || (pairOutput && f.role == "the output")) continue;
        if (!outputs->Guard().LockFile(f.path, f.name, &why)) return Fail(1, why);
    }
    return kGoOn;
}

int Run::StartEngine() {
    stage = "preparing the estimation";
    const video::StreamInfo& info = input.info;
    if (!pairInput) {
        geometry.SetWidth(info.width);
        geometry.SetHeight(info.height);
        geometry.SetFrameRate(static_cast<float>(info.FrameRate()));
        geometry.SetSamplingMatrices(info.format, false);
    }
    engine.reset(new SequenceEngine(pairInput ? input.pairFile : geometry, color, options.robust));
    engine->SetConsole(console);
    engine->SetEstimationOnly(estimateOnly || discardVideo);
    // The progress line shares standard error with no per-pair line.
    progress.reset(new Progress(console != stderr && !options.noProgress && isatty(STDERR_FILENO), N));
    // With threads, the next frames are read while the pair is estimated. A
    // pipe is read in step: a reader waiting on it could not be stopped.
    // That thread also builds each frame's pyramid for the estimator.
    threaded = kernels::Threads() > 1;
    // The pool's threads start while the first frames are read.
    if (threaded && kernels::GetMode() != kernels::Mode::Plain) kernels::StartPool();
    laterStage = threaded && options.report.empty() && !options.robust && engine->KeepFrames(kPairsBehind);
    if (threaded && options.input != "-")
        prefetch.reset(
            new FramePrefetch(*input.reader, engine->NextFrame(), limit, 2, engine->PyramidLevels()));
    return kGoOn;
}

video::FrameReader::Status Run::ReadFrame(long long k) {
    if (limit >= 0 && k >= limit) return video::FrameReader::kEnd;
    if (!prefetch) return input.reader->Next(engine->NextFrame());
    BinGlobalMotionEstimator::PrebuiltPyramid pyramid;
    const video::FrameReader::Status s = prefetch->Next(engine->NextFrame(), &pyramid);
    // The prefetch built it from the very bytes it handed over.
    prefetch->Recycle(engine->OfferPyramid(std::move(pyramid), true));
    return s;
}

std::string Run::ReadError(long long k) {
    if (pairInput)
        return "cannot read frames " + std::to_string(k - 1) + " and " + std::to_string(k) +
               " of input sequence '" + options.input + "'";
    return input.reader->Error().empty()
               ? "cannot read frame " + std::to_string(k) + " of '" + options.input + "'"
               : input.reader->Error();
}

// A stream is checked for two frames before anything is created: frame 0
// goes into the engine, frame 1 waits in its next slot.
int Run::ReadFirstFrames() {
    if (pairInput) return kGoOn;
    stage = "reading the first frames";
    for (long long k = 0; k < 2; ++k) {
        const video::FrameReader::Status s = ReadFrame(k);
        if (s == video::FrameReader::kError) return Fail(1, ReadError(k));
        if (s == video::FrameReader::kEnd)
            return Fail(1, inputLabel + " holds " + std::to_string(k) + " frame(s); at least 2 are needed");
        if (k == 0) engine->Push(nullptr);
    }
    return kGoOn;
}

int Run::CreateVideoOutput() {
    const std::string& outputName = options.output;
    // Nothing is written: the compensated frames serve the MAE only.
    if (estimateOnly || discardVideo) return kGoOn;
    if (pairOutput && pairInput) {
        lumen::VidsFile& inputFile = input.pairFile;
        lumen::VidsFile& outputFile = outputs->Pair();
        outputFile.SetNumberOfImages(static_cast<int>(N));
        outputFile.SetWidth(inputFile.Width());
        outputFile.SetHeight(inputFile.Height());
        outputFile.SetFrameRate(inputFile.FrameRate());
        outputFile.SetSamplingMatrices(color ? inputFile.CFormat() : lumen::YUV400, inputFile.Interlaced());
        const std::string noSpace =
            output::CheckFreeSpace(output.des, outputFile.ExpectedPictureBytes(), outputName);
        if (!noSpace.empty()) return Fail(1, noSpace);
        std::string why;
        if (!outputs->CreatePair(outputName, output.des, output.pic, &why)) return Fail(1, why);
    } else if (pairOutput) {
        std::unique_ptr<SpooledPairWriter> spooled(new SpooledPairWriter(outputName, outStream));
        if (!spooled->Open())
            return Fail(1, "cannot create output sequence '" + outputName + "': " + spooled->Error());
        outputs->SetWriter(std::move(spooled), outputName, output.des, output.pic);
    } else {
        video::WriterOptions writerOptions;
        writerOptions.stream = outStream;
        writerOptions.codec = options.codec;
        writerOptions.firstFrame = options.start;
        writerOptions.copyStreams = !options.noAudio;
        writerOptions.threads = options.threads;
        std::string why;
        std::unique_ptr<video::FrameWriter> writer = video::OpenWriter(outputName, writerOptions, &why);
        if (!writer) return Fail(1, why);
        PrintNotes(writer->TakeNotes());
        videoWriter = writer.get();
        outputs->SetWriter(std::move(writer), outputName);
    }
    return kGoOn;
}

int Run::CreateOutputs() {
    stage = "creating the outputs";
    const int status = CreateVideoOutput();
    if (status != kGoOn) return status;
    std::string why;
    if (withLog && !outputs->OpenLog(options.log, &why)) return Fail(1, why);
    if (!options.csv.empty() && !outputs->OpenCsv(options.csv, &why)) return Fail(1, why);
    if (!options.json.empty() && !outputs->OpenJson(options.json, &why)) return Fail(1, why);
    if (outputs->HasCsv() && !outputs->WriteCsv(results::CsvHeader(options.robust) + "\n", &why))
        return Fail(1, why);
    if (!StartJson(&why)) return Fail(1, why);
    return kGoOn;
}

void Run::Say(const char* line) {
    if (console == nullptr) return;
    progress->Clear();
    std::fputs(line, console);
    std::fflush(console);
}

void Run::SayFrame(long long i) {
    char line[64];
    std::snprintf(line, sizeof line, "processing frame: %lld......\n", i);
    if (behind)
        pending += line;
    else
        Say(line);
}

void Run::SayValue(const char* label, double v) {
    char line[64];
    std::snprintf(line, sizeof line, "%s%g\n", label, v);
    Say(line);
}

// What follows the estimation of pair r.pair: its frames (frame 0 too after
// the first pair), its console lines, log value and CSV line. False when a
// frame could not be written (failedFrame says which).
bool Run::WritePair(const lumen::YUVImage& compensated, const PairResult& r, const std::string& before) {
    const long long i = r.pair;
    if (!before.empty()) Say(before.c_str());
    if (i == 1 && !outputs->WriteFrame(compensated, 0, &writeWhy)) {
        failedFrame = 0;
        return false;
    }
    if (!outputs->WriteFrame(compensated, i, &writeWhy)) {
        failedFrame = i;
        return false;
    }
    if (i >= 2) {
        SayValue("Compensator time ", r.compMs / 1000.0);
        SayValue("Estimator time ", r.estMs / 1000.0);
    }
    SayValue("MAE: ", r.mae);
    outputs->WriteLog(r.mae);
    if (outputs->HasCsv() && !outputs->WriteCsv(results::CsvLine(r, options.robust) + "\n", &textWhy))
        return false;
    if (!WriteJsonPair(r)) return false;
    progress->Update(i);
    return true;
}

// Waits for the writer thread, then prints the text held back; false when a
// write failed (the run then ends with WriteFailed).
bool Run::CatchUp() {
    if (!behind) return true;
    if (!behind->Drain()) return false;
    if (!pending.empty()) Say(pending.c_str());
    pending.clear();
    return true;
}

int Run::WriteFailed() {
    behind.reset();
    if (!textWhy.empty()) {
        outputs.reset();
        return Fail(1, textWhy);
    }
    const std::string why = writeWhy.empty() ? "" : ": " + writeWhy;
    outputs.reset();
    return Fail(1, "cannot write frame " + std::to_string(failedFrame) + " of output sequence '" +
                       options.output + "'" + why);
}

int Run::EstimatePairs() {
    stage = "estimating pair 1";
    // The pair's frames are read after its output exists, as they always were.
    SayFrame(1);
    if (pairInput) {
        for (long long k = 0; k < 2; ++k) {
            if (ReadFrame(k) != video::FrameReader::kFrame) {
                outputs.reset();
                return Fail(1, ReadError(1));
            }
            if (k == 0) engine->Push(nullptr);
        }
    }
    // With threads, the outputs of a pair are written while the next one is
    // estimated; the thread ends before the outputs close.
    if (threaded)
        behind.reset(new WriteBehind(engine->Compensated(), kPairsBehind, [this](WriteBehind::Pair& p) {
            SequenceEngine::FinishPair(p.later, p.frame, &p.result);
            return WritePair(p.frame, p.result, p.console);
        }));
    for (long long i = 1;; ++i) {
        if (const int sig = stop::Requested()) return Stopped(sig);
        if (i >= 2) {
            stage = "estimating pair " + std::to_string(i);
            if (pairInput) {
                if (i >= N) break;
                SayFrame(i);
            }
            // The frame goes to the buffer of frame i - 2 - kPairsBehind,
            // which the output stage of pair i - 1 - kPairsBehind reads.
            if (laterStage && behind) behind->WaitUntilInFlight(kPairsBehind);
            const video::FrameReader::Status s = ReadFrame(i);
            if (s == video::FrameReader::kEnd) break;
            if (s == video::FrameReader::kError) {
                if (const int sig = stop::Requested()) return Stopped(sig);
                if (pairInput) {
                    if (!CatchUp()) return WriteFailed();
                    behind.reset();
                    outputs.reset();
                    return Fail(1, ReadError(i));
                }
                // What was read stays valid output: the run ends here.
                readFailure = ReadError(i);
                break;
            }
            if (!pairInput) SayFrame(i);
        }
        const int status = EstimateOnePair(i);
        if (status != kGoOn) return status;
    }
    if (!CatchUp()) return WriteFailed();
    behind.reset();
    progress->Clear();
    return kGoOn;
}

int Run::EstimateOnePair(long long i) {
    (void)i;
    PairResult r;
    // A report reads the pair's frames from the engine right after it.
    SequenceEngine::OutputStage later;
    SequenceEngine::OutputStage* stage =
        laterStage && behind && outputs->Report() == nullptr ? &later : nullptr;
    if (behind && console != nullptr) {
        // The estimation's lines join the pair's held-back text.
        char* captured = nullptr;
        size_t capturedSize = 0;
        std::FILE* capture = open_memstream(&captured, &capturedSize);
        if (capture == nullptr && !CatchUp()) return WriteFailed();
        engine->SetConsole(capture != nullptr ? capture : console);
        engine->Push(&r, stage);
        engine->SetConsole(console);
        if (capture != nullptr) {
            std::fclose(capture);
            pending.append(captured, capturedSize);
            std::free(captured);
        }
    } else {
        engine->Push(&r, stage);
    }
    if (behind) {
        WriteBehind::Pair* job = behind->Take();
        if (job == nullptr) return WriteFailed();
        // Frames written: the compensated frame changes hands unless the
        // report still reads it from the engine; otherwise nobody reads it.
        if (later.Pending()) {
            // The frame goes over as the engine left it, for the stage to
            // finish on the thread.
            if (!engine->TakeCompensated(job->frame)) {
                engine->FinishPair(later, &r);
                CopyFrame(engine->Compensated(), job->frame);
            }
        } else if (!estimateOnly && !discardVideo) {
            if (outputs->Report() != nullptr || !engine->TakeCompensated(job->frame))
                CopyFrame(engine->Compensated(), job->frame);
        }
        job->later = std::move(later);
        job->result = r;
        job->console = std::move(pending);
        pending.clear();
        behind->Submit(job);
    } else if (!WritePair(engine->Compensated(), r, std::string())) {
        return WriteFailed();
    }
    if (report::ReportWriter* reportWriter = outputs->Report()) {
        auto luma = [](const lumen::YUVImage& f) { return f.GetArray(lumen::COMP_Y); };
        reportWriter->AddPair(r, luma(engine->Current()), luma(engine->Previous()),
                              luma(engine->Compensated()), engine->Mask().GetArray(lumen::COMP_Y),
                              input.info.width, input.info.height);
    }
    ++pairsDone;
    rejectedPairs += r.reason == PairReason::kRejected;
    return kGoOn;
}

// The JSON results are a stream: the run's facts, then each pair's record
// as it is written, then what only the end knows (the frames, whether the
// run completed).
bool Run::StartJson(std::string* error) {
    if (!outputs->HasJson()) return true;
    const video::StreamInfo& info = input.info;
    nlohmann::ordered_json run;
    run["version"] = GmcVersion();
    run["input"] = options.input;
    run["kind"] = KindName(input.kind);
    if (estimateOnly)
        run["output"] = nullptr;
    else
        run["output"] = options.output;
    run["width"] = info.width;
    run["height"] = info.height;
    run["frame_rate"] = info.FrameRate();
    run["chroma_format"] = video::FormatName(info.format);
    run["start"] = options.start;
    run["options"] = options.arguments;
    std::string text = run.dump(2);
    text.resize(text.rfind('}'));
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return outputs->WriteJson(text + ",\n  \"pairs\": [", error);
}

bool Run::WriteJsonPair(const PairResult& r) {
    if (!outputs->HasJson()) return true;
    std::string text = PairJson(r, options.robust).dump(2);
    std::string indented = jsonPairs == 0 ? "\n    " : ",\n    ";
    for (char c : text) {
        indented += c;
        if (c == '\n') indented += "    ";
    }
    ++jsonPairs;
    return outputs->WriteJson(indented, &textWhy);
}

bool Run::EndJson(std::string* error) {
    if (!outputs->HasJson()) return true;
    return outputs->WriteJson(std::string(jsonPairs == 0 ? "]" : "\n  ]") +
                                  ",\n  \"frames\": " + std::to_string(pairsDone + 1) +
                                  ",\n  \"complete\": " + (readFailure.empty() ? "true" : "false") + "\n}\n",
                              error);
}

report::RunInfo Run::ReportRun() const {
    const video::StreamInfo& info = input.info;
    report::RunInfo run;
    run.input = options.input;
    run.kind = KindName(input.kind);
    run.output = options.output;
    run.version = GmcVersion();
    for (const std::string& a : options.arguments)
        run.options += (run.options.empty() ? "" : " ") +
                       (a.find_first_of(" '\"") == std::string::npos ? a : "'" + a + "'");
    run.width = info.width;
    run.height = info.height;
    run.frames = pairsDone + 1;
    run.firstFrame = options.start;
    run.fps = info.FrameRate();
    run.chroma = video::FormatName(info.format);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - runStart).count();
    return run;
}

int Run::Finish() {
    stage = "finishing the outputs";
    if (readFailure.empty()) Say("done\n");
    if (pairInput) input.pairFile.Close();
    std::string why;
    if (!EndJson(&why)) {
        outputs.reset();
        return Fail(1, why);
    }
    // From here a stop signal lets the run end: its outputs are complete.
    stop::Finishing();
    const bool committed = outputs->Commit(ReportRun(), &why);
    if (videoWriter != nullptr) PrintNotes(videoWriter->TakeNotes());
    if (!committed) {
        outputs.reset();
        return Fail(1, why);
    }
    // Most pairs rejected: the default mode cannot follow this motion.
    if (!options.robust && rejectedPairs * 5 > pairsDone)
        std::fprintf(
            stderr,
            "gmc: %lld of %lld pairs were rejected (the last model kept): --robust follows such motion\n",
            rejectedPairs, pairsDone);
    // A stream that failed midway: its whole frames are a useful result,
    // kept and said to be partial.
    if (!readFailure.empty())
        return Fail(1, "output kept with " + std::to_string(pairsDone + 1) + " frames: " + readFailure);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    RunOptions options;
    const int status = ParseCommandLine(argc, argv, &options);
    if (status >= 0) return status;
    // A closed reader of standard output is a write error, not a signal.
    std::signal(SIGPIPE, SIG_IGN);
    stop::Start();
    output::InstallExitRollback();
    if (options.threads > 0) kernels::SetThreads(options.threads);
    if (!options.kernels.empty())
        kernels::SetMode(options.kernels == "plain" ? kernels::Mode::Plain : kernels::Mode::Fast);
    std::string stage = "starting";
    // An exception ends the run here, after the outputs were rolled back.
    try {
        Run run(options, &stage);
        return run.Execute();
    } catch (const std::bad_alloc&) {
        return Fail(1, "out of memory while " + stage);
    } catch (const std::system_error& e) {
        // A thread without memory for its stack.
        if (e.code() == std::errc::resource_unavailable_try_again || e.code() == std::errc::not_enough_memory)
            return Fail(1, "out of memory while " + stage + " (" + e.what() + ")");
        return Fail(1, "failure while " + stage + ": " + e.what());
    } catch (const std::exception& e) {
        return Fail(1, "failure while " + stage + ": " + e.what());
    } catch (...) {
        return Fail(1, "unexpected failure while " + stage);
    }
}
