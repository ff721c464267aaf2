// Fuzz target: arbitrary bytes as a YUV4MPEG2 stream, read from memory
// (fmemopen) through the header parser and the frame reader. Not part of the
// test build; from the source root, as one command line:
//   clang++-14 -std=c++17 -g -O1 -fsanitize=fuzzer,address,undefined,float-cast-overflow
//     -fno-sanitize-recover=all -Iimaging -Ivideo tests/fuzz/fuzz_y4m.cpp video/Y4M.cpp video/Planes.cpp
//     video/FrameIO.cpp imaging/YUVImage.cpp imaging/BaseImage.cpp -o fuzz_y4m
//   ./fuzz_y4m -max_total_time=60 -max_len=4096 CORPUS_DIR
#include <cstdint>
#include <cstdio>
#include <string>

#include "Y4M.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::FILE* file = fmemopen(const_cast<uint8_t*>(data), size, "rb");
    if (file == nullptr) return 0;
    std::string error;
    // The reader owns the stream, also when Open fails.
    auto reader = video::Y4MReader::Open(file, "fuzz", true, &error);
    if (reader) {
        const video::StreamInfo& info = reader->Info();
        // The frame is the caller's allocation: keep it small so runs stay fast
        // (the reader's own limits are checked by the header parser).
        if (static_cast<long long>(info.width) * info.height <= (1 << 20)) {
            lumen::YUVImage frame(info.format, info.width, info.height);
            for (int k = 0; k < 64 && reader->Next(frame) == video::FrameReader::kFrame; ++k) {
            }
        }
    }
    return 0;
}
