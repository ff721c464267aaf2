// Fuzz target: a raw planar file on disk read as gmc reads --raw input: the
// first three bytes give the width, height and chroma format (kept small),
// the fourth whether the geometry comes from --raw or from the file's name
// ("clip_WxH.yuv"), the rest is the file, whose size gives the frame count
// (a short last frame included). `make fuzz` builds and runs it; the test
// suite replays its corpus (tests/fuzz/corpus/raw).
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "FrameIO.h"
#include "FuzzSupport.h"
#include "YUVImage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    // Widths and heights of 0 to 63: the geometry checks refuse the small
    // ones, odd ones exercise the rounding of the chroma planes.
    const int width = data[0] % 64, height = data[1] % 64;
    const lumen::ChromaFormat formats[] = {lumen::YUV400, lumen::YUV420, lumen::YUV422, lumen::YUV444};
    const lumen::ChromaFormat format = formats[data[2] % 4];
    const bool byName = (data[3] & 1) != 0;
    const std::string name = fuzz::ScratchDir("raw") + "/clip_" + std::to_string(width) + "x" +
                             std::to_string(height) + ".yuv";
    fuzz::WriteFile(name, data + 4, size - 4);

    video::ReaderOptions options;
    options.kind = "raw";
    options.rawFormat = format;
    if (!byName) {
        options.rawWidth = width;
        options.rawHeight = height;
    }
    std::string error;
    std::unique_ptr<video::FrameReader> reader = video::OpenReader(name, options, &error);
    if (!reader) return 0;
    const video::StreamInfo& info = reader->Info();
    if (static_cast<long long>(info.width) * info.height > (1 << 16)) return 0;
    lumen::YUVImage frame(info.format, info.width, info.height);
    long long frames = 0;
    for (video::FrameReader::Status s; frames < 256 && (s = reader->Next(frame)) == video::FrameReader::kFrame;)
        ++frames;
    // The count the file's size announced is what was read, unless a short
    // last frame ended the stream with an error.
    if (info.frames >= 0 && frames > info.frames) std::abort();
    return 0;
}
