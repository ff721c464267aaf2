// A stabilising run over files: the camera path from the per-pair models
// (estimated, or read from a gmc CSV), smoothed, cropped, and every frame
// warped onto the smoothed path. Files are read twice (estimate, then warp);
// a stream on standard input is spooled to a temporary file on the way, so
// memory stays bounded for any length.
#ifndef GMC_STABILIZE_STABILIZER_H
#define GMC_STABILIZE_STABILIZER_H

#include <cstdio>
#include <string>
#include <vector>

#include "CameraPath.h"
#include "FrameWarp.h"
#include "PairResult.h"
#include "Smoothing.h"

namespace stabilize {

enum class CropMode {
    kAuto,   // the largest centred window inside every warped frame
    kRatio,  // a fixed share of each side
    kNone,   // the whole frame; uncovered pixels take the border
};

struct Options {
    std::string input, output;
    std::string inputKind;  // "" by content and name; pair, y4m, video or raw
    std::string raw;        // WxH[:FORMAT] of a raw input
    double fps = 0;         // the frame rate of a raw input (0: the reader's default, 25)
    bool robust = true;     // the robust choice of each pair's model
    std::string motion;     // a gmc --csv file of the pair models, instead of estimating
    SmoothOptions smooth;
    CropMode crop = CropMode::kAuto;
    double cropRatio = 1.0;  // kRatio: (0, 1]
    Border border = Border::kBlack;
    std::string csv;          // one row a frame; "-" standard output
    std::string codec;        // of a video output, "" for the container's default
    bool color = true;        // warp and write the chroma planes
    bool copyStreams = true;  // the input's audio and subtitles into a container output
    int strips = 0;           // frames kept before and after the warp (Outcome::strips)
    // An input that ends in a frame it cannot read (a recording cut short, a
    // damaged frame) after at least two whole ones: its whole frames are
    // stabilised and the outputs kept, and Run still returns 1 with
    // Outcome::partial set. Otherwise such an input fails the run.
    bool keepPartial = false;
    std::FILE* console = nullptr;  // the run's notes (null: none)
    // Called with every file and folder the run makes before the output is
    // named (temporary files, the spool, a new pair), so that a program that
    // is stopped can take them away; null: not told.
    void (*temporary)(const std::string& path) = nullptr;
};

// One frame's row of the CSV.
struct FrameRecord {
    Affine camera = Identity();      // C_i: frame i to frame 0
    Affine smoothed = Identity();    // P_i: the steadied frame i to frame 0
    Affine correction = Identity();  // the warp of frame i, crop included
    double crop = 1.0;
    PairReason reason = PairReason::kNone;
};

// The luminance of one frame as read and as written, for the report.
struct Strip {
    long long frame = 0;
    std::vector<unsigned char> before, after;  // width x height samples each
};

struct Outcome {
    std::vector<FrameRecord> frames;
    std::vector<Strip> strips;  // Options::strips frames, evenly spaced
    double crop = 1.0;
    int width = 0, height = 0;  // of the frames
    bool partial = false;       // the input ended early; the outputs hold its whole frames
};

// "auto", "none" or a ratio in (0, 1].
bool ParseCrop(const std::string& text, CropMode* mode, double* ratio, std::string* error);

// The frames' records from the pair models (models[0] unused): the path,
// its smoothing and the crop. False with *error.
bool PlanPath(const std::vector<Affine>& models, const std::vector<PairReason>& reasons,
              const Options& options, int width, int height, Outcome* outcome, std::string* error);

// Reads the pair models of a gmc --csv file: models[i] for pairs 1 .. n-1.
bool ReadMotionCsv(const std::string& name, std::vector<Affine>* models, std::vector<PairReason>* reasons,
                   std::string* error);

// The whole run. 0 on success; 2 for a bad option, 1 for any other failure,
// with *message saying why. Nothing is left under the output's name, the
// CSV's either, unless the run succeeds (or, with keepPartial, keeps what
// an input cut short held: see Options::keepPartial).
int Run(const Options& options, std::string* message, Outcome* outcome = nullptr);

}  // namespace stabilize

#endif
