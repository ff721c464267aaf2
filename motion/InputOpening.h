// Opening the input of a run, of any kind, with every check that must pass
// before anything is created: the gmc driver and the library's reader share it.
#ifndef GMC_MOTION_INPUTOPENING_H
#define GMC_MOTION_INPUTOPENING_H

#include <memory>
#include <string>

#include "FrameIO.h"
#include "VidsFile.h"

struct OpenedInput {
    std::string kind;                            // "" for a descriptor/picture pair, else y4m, video or raw
    lumen::VidsFile pairFile;                    // open when the input is a pair
    std::unique_ptr<video::FrameReader> reader;  // every kind; for a pair it reads pairFile
    video::StreamInfo info;
    // Frames to be read into frames of this geometry (the pair's own lattice).
    std::unique_ptr<lumen::YUVImage> NewFrame();
};

enum class InputProblem {
    kNone,
    kBadOption,   // --raw text, an unknown kind
    kUnreadable,  // cannot be opened, or its picture file is short
    kUnusable,    // sizes, lattices, frame count
};

// Opens `name` (forcedKind "" picks by content and name; "pair", "y4m",
// "video" or "raw" forces; rawSpec is the WxH[:FORMAT] of --raw or ""). With
// needPairs a count below two frames is refused too. The message names the
// input and the check, as the gmc program prints it.
// `base`, when given, supplies the reader options beside the kind and the
// raw geometry (decoder threads, the rate of a raw file).
InputProblem OpenInput(const std::string& name, const std::string& forcedKind, const std::string& rawSpec,
                       bool needPairs, OpenedInput* in, std::string* message,
                       const video::ReaderOptions* base = nullptr);

#endif
