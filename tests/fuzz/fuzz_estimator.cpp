// Fuzz target: the estimator and compensator on small random frames. The
// first bytes give the frame size (8 to 39 samples per side) and the number
// of frames (2 or 3); the rest fills the luma planes, repeated as needed.
// `make fuzz` builds and runs it; the test suite replays its corpus
// (tests/fuzz/corpus/estimator).
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "PairResult.h"
#include "SequenceEngine.h"
#include "VidsFile.h"
#include "YUVImage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    const int width = 8 + data[0] % 32;
    const int height = 8 + data[1] % 32;
    const int frames = 2 + data[2] % 2;
    const bool color = (data[3] & 1) != 0;
    const uint8_t* samples = data + 4;
    const size_t count = size - 4;

    lumen::VidsFile geometry;
    geometry.SetWidth(width);
    geometry.SetHeight(height);
    geometry.SetSamplingMatrices(color ? lumen::YUV420 : lumen::YUV400, false);
    SequenceEngine engine(geometry, color);
    engine.SetConsole(nullptr);
    size_t at = 0;
    for (int k = 0; k < frames; ++k) {
        lumen::YUVImage& frame = engine.NextFrame();
        for (lumen::CompType c : {lumen::COMP_Y, lumen::COMP_U, lumen::COMP_V}) {
            if (c != lumen::COMP_Y && !color) continue;
            unsigned char* plane = frame.GetArray(c);
            const size_t n = static_cast<size_t>(frame.Width(c)) * frame.Height(c);
            for (size_t i = 0; i < n; ++i, ++at) plane[i] = count > 0 ? samples[at % count] : 0;
        }
        PairResult result;
        if (engine.Push(&result) && std::isnan(result.mae) && result.blocks < 0) std::fputc(0, stderr);
    }
    return 0;
}
