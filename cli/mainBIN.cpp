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
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "BinGlobalMotionEstimator.h"
#include "CommandLine.h"
#include "FrameIO.h"
#include "FramePrefetch.h"
#include "InputOpening.h"
#include "Kernels.h"
#include "OutputGuard.h"
#include "PairResult.h"
#include "ReportWriter.h"
#include "RunOutputs.h"
#include "SequenceEngine.h"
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

struct FileId {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
};

FileId Identify(const std::string& path) {
    FileId id;
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        id.exists = true;
        id.device = st.st_dev;
        id.inode = st.st_ino;
    }
    return id;
}

bool SameFile(const FileId& a, const FileId& b) {
    return a.exists && b.exists && a.device == b.device && a.inode == b.inode;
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
    lumen::YUVImage& f = const_cast<lumen::YUVImage&>(from);
    for (lumen::CompType c : {lumen::COMP_Y, lumen::COMP_U, lumen::COMP_V}) {
        const int w = to.Width(c), h = to.Height(c);
        if (w < 1 || h < 1 || f.Width(c) != w || f.Height(c) != h) continue;
        if (f.GetArray(c) == nullptr || to.GetArray(c) == nullptr) continue;
        std::memcpy(to.GetArray(c), f.GetArray(c), static_cast<size_t>(w) * static_cast<size_t>(h));
    }
}

struct Run {
    const RunOptions& options;
    std::FILE* console = stdout;  // per-pair lines; null with --quiet

    explicit Run(const RunOptions& o) : options(o) {}
    int Execute();
};

int Run::Execute() {
    const std::string& inputName = options.input;
    const std::string& outputName = options.output;

    // No OUTPUT: estimation only, the results go to --csv, --json or --report.
    const bool estimateOnly = outputName.empty();
    const std::string outputKind = estimateOnly ? std::string("none") : video::OutputKind(outputName);
    if (outputKind == "unknown") return Fail(2, video::UnknownOutputMessage(outputName));
    std::vector<int> reportPairs;
    if (!options.reportPairs.empty()) {
        std::string why;
        if (options.report.empty()) return Fail(2, "--report-pairs needs --report DIR");
        if (!report::ParsePairList(options.reportPairs, &reportPairs, &why))
            return Fail(2, "--report-pairs: " + why);
    }
    std::unique_ptr<report::ReportWriter> reportWriter;
    if (!options.report.empty()) reportWriter.reset(new report::ReportWriter(options.report, reportPairs));
    const auto runStart = std::chrono::steady_clock::now();
    const bool pairOutput = outputKind.empty();
    auto printNotes = [](const std::string& notes) {
        std::size_t at = 0;
        while (at < notes.size()) {
            const std::size_t end = notes.find('\n', at);
            const std::string line =
                notes.substr(at, end == std::string::npos ? std::string::npos : end - at);
            if (!line.empty()) std::fprintf(stderr, "gmc: %s\n", line.c_str());
            if (end == std::string::npos) break;
            at = end + 1;
        }
    };
    if (outputName == "-" || options.csv == "-" || options.json == "-") console = stderr;
    if (options.quiet) console = nullptr;
    fbakup_notes_to(console);

    // Everything about the input is checked before any output exists.
    OpenedInput input;
    std::string refusal;
    video::ReaderOptions readerOptions;
    readerOptions.threads = options.threads;
    if (options.fps > 0) readerOptions.rawRate = options.fps;
    const InputProblem problem =
        OpenInput(inputName, options.inputFormat, options.raw, true, &input, &refusal, &readerOptions);
    if (problem != InputProblem::kNone) return Fail(problem == InputProblem::kBadOption ? 2 : 1, refusal);
    const std::string& inputKind = input.kind;
    const bool pairInput = inputKind.empty();
    lumen::VidsFile& inputFile = input.pairFile;
    std::unique_ptr<video::FrameReader>& reader = input.reader;
    const video::StreamInfo& info = input.info;
    const std::string inputLabel = "input sequence '" + inputName + "'";
    long long N = info.frames;  // frames of the run, -1 while the stream does not say
    if (options.start > 0) {
        if (N >= 0 && options.start >= N)
            return Fail(1, "--start " + std::to_string(options.start) + ": " + inputLabel + " holds " +
                               std::to_string(N) + " frames");
        if (reader->Skip(options.start) != video::FrameReader::kFrame)
            return Fail(1, reader->Error().empty() ? "--start " + std::to_string(options.start) + ": " +
                                                         inputLabel + " ends before it"
                                                   : reader->Error());
    }
    if (N >= 0) N -= options.start;
    if (options.frames > 0 && (N < 0 || options.frames < N)) N = options.frames;
    if (N >= 0 && N < 2)
        return Fail(1, inputLabel + " holds " + std::to_string(N) + " frame(s) from frame " +
                           std::to_string(options.start) + " on; at least 2 are needed");
    if (!reader->Notes().empty()) std::fprintf(stderr, "gmc: %s", reader->Notes().c_str());
    if (reportWriter && N >= 2) reportWriter->ExpectPairs(N - 1);

    // The output.
    OutputPair output;
    output::OutputGuard guard;
    // Colour wherever the output holds it; a pair only with --color, as always.
    const bool color =
        !estimateOnly && info.format != lumen::YUV400 && (options.color || (!options.noColor && !pairOutput));
    video::StreamInfo outStream = info;
    outStream.format = color ? info.format : lumen::YUV400;
    if (pairOutput) {
        const std::string badName = output::CheckOutputName(outputName);
        if (!badName.empty()) return Fail(1, badName);
        std::string outputBase;
        if (!BasePath(outputName, &outputBase))
            return Fail(1, "output name '" + outputName + "' is too long");
        output.des = outputBase + ".des";
        output.pic = outputBase + ".pic";
        const FileId outDesId = Identify(output.des), outPicId = Identify(output.pic);
        bool same = SameFile(outPicId, Identify(inputName)) || SameFile(outDesId, Identify(inputName));
        if (pairInput) {
            const std::string inputDes = inputFile.Record()->des_name;
            const std::string inputPic = inputDes.substr(0, inputDes.size() - 4) + ".pic";
            same = same || output.des == inputDes || SameFile(outDesId, Identify(inputDes)) ||
                   SameFile(outPicId, Identify(inputPic));
        }
        if (same)
            return Fail(1, "output sequence '" + outputName + "' is the input sequence '" + inputName + "'");
        output.desExisted = outDesId.exists;
        output.picExisted = outPicId.exists;
        std::string why;
        if (!guard.Lock(outputBase, outputName, &why)) return Fail(1, why);
    } else if (!estimateOnly && outputName != "-" && SameFile(Identify(outputName), Identify(inputName))) {
        return Fail(1, "output '" + outputName + "' is the input '" + inputName + "'");
    }
    const bool withLog = !options.noLog && (!estimateOnly || options.logGiven);
    std::string cause;
    if (withLog && !(cause = output::CheckLogCreatable(options.log.c_str())).empty())
        return Fail(1, "cannot create " + options.log + ": " + cause);
    if (reportWriter && !reportWriter->Prepare(&cause)) return Fail(1, cause);

    lumen::VidsFile geometry;
    if (!pairInput) {
        geometry.SetWidth(info.width);
        geometry.SetHeight(info.height);
        geometry.SetFrameRate(static_cast<float>(info.FrameRate()));
        geometry.SetSamplingMatrices(info.format, false);
    }
    SequenceEngine engine(pairInput ? inputFile : geometry, color, options.robust);
    engine.SetConsole(console);
    std::vector<PairResult> records;
    // The progress line shares standard error with no per-pair line.
    Progress progress(console != stderr && !options.noProgress && isatty(STDERR_FILENO), N);

    // A stream is read to its end, so that a short last frame is found even
    // when the stream announced a count; the pair stops at its count.
    const long long limit = pairInput ? N : options.frames;
    // With threads, the next frames are read while the pair is estimated. A
    // pipe is read in step: a reader waiting on it could not be stopped.
    // That thread also builds each frame's pyramid for the estimator.
    const bool threaded = kernels::Threads() > 1;
    // The pool's threads start while the first frames are read.
    if (threaded && kernels::GetMode() != kernels::Mode::Plain) kernels::StartPool();
    std::unique_ptr<FramePrefetch> prefetch;
    if (threaded && inputName != "-")
        prefetch.reset(new FramePrefetch(*reader, engine.NextFrame(), limit, 2, engine.PyramidLevels()));
    auto readFrame = [&](long long k) {
        if (limit >= 0 && k >= limit) return video::FrameReader::kEnd;
        if (!prefetch) return reader->Next(engine.NextFrame());
        BinGlobalMotionEstimator::PrebuiltPyramid pyramid;
        const video::FrameReader::Status s = prefetch->Next(engine.NextFrame(), &pyramid);
        prefetch->Recycle(engine.OfferPyramid(std::move(pyramid)));
        return s;
    };
    auto readError = [&](long long k) -> std::string {
        if (pairInput)
            return "cannot read frames " + std::to_string(k - 1) + " and " + std::to_string(k) +
                   " of input sequence '" + inputName + "'";
        return reader->Error().empty() ? "cannot read frame " + std::to_string(k) + " of '" + inputName + "'"
                                       : reader->Error();
    };

    // A stream is checked for two frames before anything is created: frame 0
    // goes into the engine, frame 1 waits in its next slot.
    if (!pairInput) {
        for (long long k = 0; k < 2; ++k) {
            const video::FrameReader::Status s = readFrame(k);
            if (s == video::FrameReader::kError) return Fail(1, readError(k));
            if (s == video::FrameReader::kEnd)
                return Fail(1,
                            inputLabel + " holds " + std::to_string(k) + " frame(s); at least 2 are needed");
            if (k == 0) engine.Push(nullptr);
        }
    }

    lumen::VidsFile outputFile;
    std::unique_ptr<video::FrameWriter> writer;
    if (pairOutput && pairInput) {
        outputFile.SetNumberOfImages(static_cast<int>(N));
        outputFile.SetWidth(inputFile.Width());
        outputFile.SetHeight(inputFile.Height());
        outputFile.SetFrameRate(inputFile.FrameRate());
        outputFile.SetSamplingMatrices(color ? inputFile.CFormat() : lumen::YUV400, inputFile.Interlaced());
        const std::string noSpace =
            output::CheckFreeSpace(output.des, outputFile.ExpectedPictureBytes(), outputName);
        if (!noSpace.empty()) return Fail(1, noSpace);
        guard.BeginCreate(output.des, output.pic);
        const int created = outputFile.Open(outputName, lumen::OPEN_NEW);
        guard.EndCreate();
        if (created != lumen::RC_FILE_CREATED && created != lumen::RC_OK) {
            if (!output.desExisted) std::remove(output.des.c_str());
            if (!output.picExisted) std::remove(output.pic.c_str());
            return Fail(1, "cannot create output sequence '" + outputName + "'");
        }
    } else if (estimateOnly) {
        // Nothing is written: the compensated frames serve the MAE only.
    } else if (pairOutput) {
        std::unique_ptr<SpooledPairWriter> spooled(new SpooledPairWriter(outputName, outStream));
        if (!spooled->Open())
            return Fail(1, "cannot create output sequence '" + outputName + "': " + spooled->Error());
        writer = std::move(spooled);
    } else {
        video::WriterOptions writerOptions;
        writerOptions.stream = outStream;
        writerOptions.codec = options.codec;
        writerOptions.firstFrame = options.start;
        writerOptions.copyStreams = !options.noAudio;
        writerOptions.threads = options.threads;
        std::string why;
        writer = video::OpenWriter(outputName, writerOptions, &why);
        if (!writer) return Fail(1, why);
        printNotes(writer->TakeNotes());
        guard.RemoveOnRollback(writer->TemporaryPath());
    }
    auto undoOutput = [&]() {
        if (estimateOnly) {
            guard.Rollback();
        } else if (writer) {
            writer->Abort();
        } else {
            outputFile.Close();
            guard.Rollback();
        }
    };
    std::FILE* maeLog = nullptr;
    if (withLog) {
        guard.ProtectFile(options.log);
        maeLog = output::OpenLogFile(options.log.c_str());
        if (maeLog == nullptr) {
            const std::string why = std::strerror(errno);
            undoOutput();
            return Fail(1, "cannot create " + options.log + ": " + why);
        }
    }
    TextOutput csv, json;
    for (TextOutput* text : {&csv, &json}) {
        const std::string& name = text == &csv ? options.csv : options.json;
        if (name.empty()) continue;
        std::string why;
        if (!text->Open(name, &why)) {
            if (maeLog != nullptr) std::fclose(maeLog);
            undoOutput();
            return Fail(1, why);
        }
        guard.RemoveOnRollback(text->TemporaryPath());
    }
    if (csv.IsOpen()) std::fprintf(csv.Stream(), "%s\n", results::CsvHeader(options.robust).c_str());

    auto closeLog = [&]() {
        if (maeLog != nullptr) std::fclose(maeLog);
        maeLog = nullptr;
    };
    auto writeFrame = [&](const lumen::YUVImage& frame, long long k) {
        if (estimateOnly) return true;
        if (writer) return writer->Write(frame);
        // The rollback of a stop puts the user's pair back under its name.
        StopSignalFence::Enter();
        const bool written = outputFile.Write(const_cast<lumen::YUVImage&>(frame), static_cast<int>(k)) ==
                             lumen::RC_TRANSFERRED;
        StopSignalFence::Leave();
        return written;
    };
    auto writeFailed = [&](long long k) {
        closeLog();
        std::string why;
        if (writer) {
            if (!writer->Error().empty()) why = ": " + writer->Error();
            writer->Abort();
        }
        csv.Abort();
        json.Abort();
        return Fail(
            1, "cannot write frame " + std::to_string(k) + " of output sequence '" + outputName + "'" + why);
    };
    auto say = [&](const char* line) {
        if (console == nullptr) return;
        progress.Clear();
        std::fputs(line, console);
        std::fflush(console);
    };
    // With the writer thread, a pair's console text waits here until the
    // pairs before it are written, so that a failed write is followed by
    // exactly what one thread would have printed.
    std::unique_ptr<StopSignalFence> fence;
    std::unique_ptr<WriteBehind> behind;
    std::string pending;
    auto sayFrame = [&](long long i) {
        char line[64];
        std::snprintf(line, sizeof line, "processing frame: %lld......\n", i);
        if (behind)
            pending += line;
        else
            say(line);
    };
    auto sayValue = [&](const char* label, double v) {
        char line[64];
        std::snprintf(line, sizeof line, "%s%g\n", label, v);
        say(line);
    };
    // What follows the estimation of pair r.pair: its frames (frame 0 too
    // after the first pair), its console lines, log value and CSV line.
    // False when a frame could not be written (failedFrame says which).
    long long failedFrame = -1;
    auto writePair = [&](const lumen::YUVImage& compensated, const PairResult& r, const std::string& before) {
        const long long i = r.pair;
        if (!before.empty()) say(before.c_str());
        if (i == 1 && !writeFrame(compensated, 0)) {
            failedFrame = 0;
            return false;
        }
        if (!writeFrame(compensated, i)) {
            failedFrame = i;
            return false;
        }
        if (i >= 2) {
            sayValue("Compensator time ", r.compMs / 1000.0);
            sayValue("Estimator time ", r.estMs / 1000.0);
        }
        sayValue("MAE: ", r.mae);
        if (maeLog != nullptr) {
            // A stop's rollback restores the log; no value may follow it.
            StopSignalFence::Enter();
            std::fprintf(maeLog, "%f ", r.mae);
            std::fflush(maeLog);
            StopSignalFence::Leave();
        }
        if (csv.IsOpen()) {
            std::fprintf(csv.Stream(), "%s\n", results::CsvLine(r, options.robust).c_str());
            std::fflush(csv.Stream());
        }
        progress.Update(i);
        return true;
    };
    // Waits for the writer thread, then prints the text held back; false
    // when a write failed (the run then ends with writeFailed).
    auto catchUp = [&]() {
        if (!behind) return true;
        if (!behind->Drain()) return false;
        if (!pending.empty()) say(pending.c_str());
        pending.clear();
        return true;
    };

    // The pair's frames are read after its output exists, as they always were.
    sayFrame(1);
    if (pairInput) {
        for (long long k = 0; k < 2; ++k) {
            if (readFrame(k) != video::FrameReader::kFrame) {
                closeLog();
                return Fail(1, readError(1));
            }
            if (k == 0) engine.Push(nullptr);
        }
    }

    // With threads, the outputs of a pair are written while the next one is
    // estimated; the thread and the fence end before the outputs close.
    if (threaded) {
        fence.reset(new StopSignalFence);
        behind.reset(new WriteBehind(engine.Compensated(), 2, [&](WriteBehind::Pair& p) {
            return writePair(p.frame, p.result, p.console);
        }));
    }
    std::string readFailure;
    for (long long i = 1;; ++i) {
        if (i >= 2) {
            if (pairInput) {
                if (i >= N) break;
                sayFrame(i);
            }
            const video::FrameReader::Status s = readFrame(i);
            if (s == video::FrameReader::kEnd) break;
            if (s == video::FrameReader::kError) {
                if (pairInput) {
                    if (!catchUp()) return writeFailed(failedFrame);
                    closeLog();
                    return Fail(1, readError(i));
                }
                // What was read stays valid output: the run ends here.
                readFailure = readError(i);
                break;
            }
            if (!pairInput) sayFrame(i);
        }
        PairResult r;
        if (behind && console != nullptr) {
            // The estimation's lines join the pair's held-back text.
            char* captured = nullptr;
            size_t capturedSize = 0;
            std::FILE* capture = open_memstream(&captured, &capturedSize);
            if (capture == nullptr && !catchUp()) return writeFailed(failedFrame);
            engine.SetConsole(capture != nullptr ? capture : console);
            engine.Push(&r);
            engine.SetConsole(console);
            if (capture != nullptr) {
                std::fclose(capture);
                pending.append(captured, capturedSize);
                std::free(captured);
            }
        } else {
            engine.Push(&r);
        }
        if (behind) {
            WriteBehind::Pair* job = behind->Take();
            if (job == nullptr) return writeFailed(failedFrame);
            CopyFrame(engine.Compensated(), job->frame);
            job->result = r;
            job->console = std::move(pending);
            pending.clear();
            behind->Submit(job);
        } else if (!writePair(engine.Compensated(), r, std::string())) {
            return writeFailed(failedFrame);
        }
        if (reportWriter) {
            auto luma = [](const lumen::YUVImage& f) {
                return const_cast<lumen::YUVImage&>(f).GetArray(lumen::COMP_Y);
            };
            reportWriter->AddPair(
                r, luma(engine.Current()), luma(engine.Previous()), luma(engine.Compensated()),
                const_cast<BinImage&>(engine.Mask()).GetArray(lumen::COMP_Y), info.width, info.height);
        }
        records.push_back(std::move(r));
    }
    if (!catchUp()) return writeFailed(failedFrame);
    behind.reset();
    fence.reset();
    progress.Clear();

    if (readFailure.empty()) say("done\n");
    if (pairInput) inputFile.Close();
    bool closedOk = true;
    std::string closeWhy;
    if (estimateOnly) {
    } else if (writer) {
        closedOk = writer->Finish();
        closeWhy = writer->Error();
        printNotes(writer->TakeNotes());
    } else {
        closedOk = outputFile.Close() == lumen::RC_OK;
    }
    if (maeLog != nullptr) {
        const bool logFailed = std::ferror(maeLog) != 0;
        if (std::fclose(maeLog) != 0 || logFailed) {
            csv.Abort();
            json.Abort();
            return Fail(1, "cannot write " + options.log);
        }
    }
    if (!closedOk) {
        csv.Abort();
        json.Abort();
        return Fail(1, "cannot close output sequence '" + outputName + "'" +
                           (closeWhy.empty() ? "" : ": " + closeWhy));
    }
    std::string why;
    if (!csv.Commit(&why)) return Fail(1, why);
    if (json.IsOpen()) {
        nlohmann::ordered_json run;
        run["version"] = GmcVersion();
        run["input"] = inputName;
        run["kind"] = KindName(inputKind);
        if (estimateOnly)
            run["output"] = nullptr;
        else
            run["output"] = outputName;
        run["width"] = info.width;
        run["height"] = info.height;
        run["frames"] = static_cast<long long>(records.size()) + 1;
        run["frame_rate"] = info.FrameRate();
        run["chroma_format"] = video::FormatName(info.format);
        run["start"] = options.start;
        run["options"] = options.arguments;
        nlohmann::ordered_json pairs = nlohmann::ordered_json::array();
        for (const PairResult& p : records) pairs.push_back(PairJson(p, options.robust));
        run["pairs"] = std::move(pairs);
        const std::string text = run.dump(2) + "\n";
        std::fputs(text.c_str(), json.Stream());
        if (!json.Commit(&why)) return Fail(1, why);
    }
    if (reportWriter) {
        report::RunInfo run;
        run.input = inputName;
        run.kind = KindName(inputKind);
        run.output = outputName;
        run.version = GmcVersion();
        for (const std::string& a : options.arguments)
            run.options += (run.options.empty() ? "" : " ") +
                           (a.find_first_of(" '\"") == std::string::npos ? a : "'" + a + "'");
        run.width = info.width;
        run.height = info.height;
        run.frames = static_cast<long long>(records.size()) + 1;
        run.firstFrame = options.start;
        run.fps = info.FrameRate();
        run.chroma = video::FormatName(info.format);
        run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - runStart).count();
        if (!reportWriter->Finish(run, &why)) return Fail(1, "cannot write the report: " + why);
    }
    guard.Commit();
    // Most pairs rejected: the default mode cannot follow this motion.
    long long rejectedPairs = 0;
    for (const PairResult& p : records) rejectedPairs += p.reason == PairReason::kRejected;
    if (!options.robust && rejectedPairs * 5 > static_cast<long long>(records.size()))
        std::fprintf(
            stderr,
            "gmc: %lld of %zu pairs were rejected (the last model kept): --robust follows such motion\n",
            rejectedPairs, records.size());
    if (!readFailure.empty()) return Fail(1, readFailure);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    RunOptions options;
    const int status = ParseCommandLine(argc, argv, &options);
    if (status >= 0) return status;
    // A closed reader of standard output is a write error, not a signal.
    std::signal(SIGPIPE, SIG_IGN);
    output::InstallRollbackHandlers();
    if (options.threads > 0) kernels::SetThreads(options.threads);
    if (!options.kernels.empty())
        kernels::SetMode(options.kernels == "plain" ? kernels::Mode::Plain : kernels::Mode::Fast);
    Run run(options);
    return run.Execute();
}
