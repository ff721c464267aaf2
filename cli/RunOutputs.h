// The files a run writes besides the MAE log: the compensated sequence as a
// descriptor/picture pair, and the per-pair results as CSV and JSON.
#ifndef GMC_CLI_RUNOUTPUTS_H
#define GMC_CLI_RUNOUTPUTS_H

#include <cstdio>
#include <memory>
#include <string>

#include "FrameIO.h"
#include "OutputFile.h"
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
    bool Commit(std::string* error);
    void Abort();
    // The file written until Commit renames it (empty for standard output).
    std::string TemporaryPath() const { return file.TemporaryPath(); }

  private:
    std::string name;
    video::OutputFile file;
    std::FILE* stream = nullptr;
    bool toStdout = false;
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

  private:
    std::string name;
    video::StreamInfo stream;
    std::FILE* spool = nullptr;
    long long written = 0;
};

#endif
