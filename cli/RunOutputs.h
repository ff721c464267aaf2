// The outputs of a run and their one owner: the text files (CSV, JSON), the
// spooled pair of a stream input, and RunOutputs, which holds every file a
// run writes and commits them together or not at all.
#ifndef GMC_CLI_RUNOUTPUTS_H
#define GMC_CLI_RUNOUTPUTS_H

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "FrameIO.h"
#include "OutputFile.h"
#include "OutputGuard.h"
#include "ReportWriter.h"
#include "VidsFile.h"
#include "YUVImage.h"

// A text file written to a temporary name in its folder and renamed into
// place by Commit (an existing file is kept as NAME~); "-" is standard output.
class TextOutput {
  public:
    TextOutput() = default;
    TextOutput(const TextOutput&) = delete;
    TextOutput& operator=(const TextOutput&) = delete;
    ~TextOutput() { Abort(); }

    // Refuses (false, *error) a name whose folder cannot take the file.
    bool Open(const std::string& name, std::string* error);
    bool IsOpen() const { return stream != nullptr; }
    std::FILE* Stream() { return stream; }
    // Writes and flushes `text`: false with *error (the cause as the failing
    // call gave it).
    bool Write(const std::string& text, std::string* error);
    // Writes out, syncs and closes the file, still under its temporary name.
    bool Finish(std::string* error);
    // Finishes (when not done yet) and renames the file into place.
    bool Commit(std::string* error);
    void Abort();
    const std::string& Name() const { return name; }
    bool ToStdout() const { return toStdout; }
    // The file written until Commit renames it (empty for standard output).
    std::string TemporaryPath() const { return file.TemporaryPath(); }

  private:
    std::string name;
    video::OutputFile file;
    std::FILE* stream = nullptr;
    bool toStdout = false;
    bool finished = false;
};

// Frames of a run whose input is not a pair, gathered in an unnamed file of
// the output's folder: the pair is created at the end, when the number of
// frames is known, so a failed run leaves nothing under the output's name.
class SpooledPairWriter : public video::FrameWriter {
  public:
    SpooledPairWriter(std::string name, const video::StreamInfo& stream);
    ~SpooledPairWriter() override;
    bool Open();
    bool Write(const lumen::YUVImage& frame) override;
    bool Finish() override;
    void Abort() override;
    // The pair Finish creates.
    const std::string& Name() const { return name; }

  private:
    std::string name;
    video::StreamInfo stream;
    std::FILE* spool = nullptr;
    long long written = 0;
};

// Every output of one run, from its creation to the end of the run: the
// compensated frames (a pair written in place, or a writer), the MAE log,
// the CSV and JSON results and the report. Commit completes all of them and
// puts them under their names once every write has succeeded; without a
// successful Commit the destructor rolls all of them back, so the user's
// files stay as they were and nothing new is left.
class RunOutputs {
  public:
    RunOutputs() = default;
    RunOutputs(const RunOutputs&) = delete;
    RunOutputs& operator=(const RunOutputs&) = delete;
    ~RunOutputs() { Rollback(); }

    // The guard of every file named here (the lock, the pair's journal, the
    // protected log, the temporaries).
    output::OutputGuard& Guard() { return guard; }

    // The pair written in place: set its geometry, then CreatePair makes the
    // pair `name` (files des, pic) now.
    lumen::VidsFile& Pair() { return pairFile; }
    bool CreatePair(const std::string& name, const std::string& des, const std::string& pic,
                    std::string* error);
    // Any other video output `name`; a SpooledPairWriter creates its pair
    // (des, pic) in Commit.
    void SetWriter(std::unique_ptr<video::FrameWriter> writer, const std::string& name,
                   const std::string& des = std::string(), const std::string& pic = std::string());
    // Creates or truncates the MAE log (its previous bytes are kept for a
    // rollback).
    bool OpenLog(const std::string& name, std::string* error);
    bool OpenCsv(const std::string& name, std::string* error) { return OpenText(csv, name, error); }
    bool OpenJson(const std::string& name, std::string* error) { return OpenText(json, name, error); }
    void SetReport(std::unique_ptr<report::ReportWriter> writer) { report = std::move(writer); }

    // Frame k of the video output; false with *error.
    bool WriteFrame(const lumen::YUVImage& frame, long long k, std::string* error);
    // One value of the log, flushed at once so that a killed run leaves what
    // it computed.
    void WriteLog(double mae);
    bool HasCsv() const { return csv.IsOpen(); }
    bool HasJson() const { return json.IsOpen(); }
    // Text for the CSV or the JSON, flushed at once; false with *error
    // naming the file and the cause of the failed write.
    bool WriteCsv(const std::string& text, std::string* error) { return csv.Write(text, error); }
    bool WriteJson(const std::string& text, std::string* error) { return json.Write(text, error); }
    report::ReportWriter* Report() { return report.get(); }

    // Completes every output and puts it in place: false with *error when
    // one fails, and then nothing is committed (the destructor rolls back).
    // `reportRun` describes the run on the report's page.
    bool Commit(const report::RunInfo& reportRun, std::string* error);
    void Rollback();

  private:
    bool OpenText(TextOutput& text, const std::string& name, std::string* error);
    bool FinishContents(std::string* error);

    output::OutputGuard guard;
    lumen::VidsFile pairFile;
    bool pairOpen = false;
    std::string pairName;
    std::unique_ptr<video::FrameWriter> writer;
    std::string videoName, spooledDes, spooledPic;
    std::string logName;
    std::FILE* log = nullptr;
    TextOutput csv, json;
    std::unique_ptr<report::ReportWriter> report;
    bool committed = false;
};

#endif
