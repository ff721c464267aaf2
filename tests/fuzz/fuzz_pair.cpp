// Fuzz target: a random descriptor/picture pair opened and read as gmc reads
// its input: VidsFile opened "old", the input checks, then the first frames
// into YUVImages. The first two bytes give the descriptor's length, the rest
// after it is the picture file. `make fuzz` builds and runs it; the test
// suite replays its corpus (tests/fuzz/corpus/pair).
#include <cstdint>
#include <cstdio>
#include <string>

#include "FuzzSupport.h"
#include "InputChecks.h"
#include "Vids.h"
#include "VidsFile.h"
#include "YUVImage.h"

namespace {

// Planes are allocated from the descriptor's sizes: small ones keep the
// target fast and its allocations bounded.
bool SmallEnough(const lumen::VidsFile& file) {
    for (lumen::CompType c : {lumen::COMP_Y, lumen::COMP_U, lumen::COMP_V}) {
        const long long w = file.Width(c), h = file.Height(c);
        if (w < 0 || h < 0 || w > 1024 || h > 1024 || w * h > 65536) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const size_t rest = size - 2;
    const size_t desBytes = (static_cast<size_t>(data[0]) | static_cast<size_t>(data[1]) << 8) % (rest + 1);
    const std::string base = fuzz::ScratchDir("pair") + "/p";
    fuzz::WriteFile(base + ".des", data + 2, desBytes);
    fuzz::WriteFile(base + ".pic", data + 2 + desBytes, rest - desBytes);

    lumen::VidsFile input;
    const int opened = input.Open(base, lumen::OPEN_OLD);
    if (opened != lumen::RC_OK && opened != lumen::RC_FILE_CREATED) return 0;
    if (Img_check_sampling(input.Record()) != 1 || !SmallEnough(input)) return 0;
    const bool usable = input::CheckPair(input, "p").empty();
    lumen::YUVImage frame(input);
    const int images = input.NumberOfImages();
    for (int k = 0; k < images && k < 4; ++k) {
        if (input.Read(frame, k) != lumen::RC_TRANSFERRED) break;
        // A frame the checks let through is read whole: every luma byte is
        // a sample (ASan and valgrind see uninitialised or foreign bytes).
        if (usable) {
            unsigned sum = 0;
            const unsigned char* y = frame.GetArray(lumen::COMP_Y);
            for (long i = 0, n = static_cast<long>(frame.Width(lumen::COMP_Y)) * frame.Height(lumen::COMP_Y);
                 i < n; ++i)
                sum += y[i];
            if (sum == 0xFFFFFFFFu) std::fputc(0, stderr);
        }
    }
    input.Close();
    return 0;
}
