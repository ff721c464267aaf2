// Small helpers shared by the method tests: luma planes in and out of
// images, and seeded noise.
#ifndef GMC_TESTS_SUPPORT_METHOD_TEST_UTIL_H
#define GMC_TESTS_SUPPORT_METHOD_TEST_UTIL_H

#include <cstdint>
#include <functional>
#include <vector>

#include "YUVImage.h"

namespace testutil {

using Bytes = std::vector<unsigned char>;

inline Bytes Luma(lumen::YUVImage& img) {
    const int w = img.Width(lumen::COMP_Y), h = img.Height(lumen::COMP_Y);
    if (w <= 0 || h <= 0 || img.GetArray(lumen::COMP_Y) == nullptr) return Bytes();
    return Bytes(img.GetArray(lumen::COMP_Y), img.GetArray(lumen::COMP_Y) + static_cast<long>(w) * h);
}

inline void SetLuma(lumen::YUVImage& img, const Bytes& b) {
    std::copy(b.begin(), b.end(), img.GetArray(lumen::COMP_Y));
}

// Plane whose sample (x, y) is f(x, y).
inline Bytes Pattern(int w, int h, const std::function<int(int, int)>& f) {
    Bytes b(static_cast<std::size_t>(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            b[static_cast<std::size_t>(w) * y + x] = static_cast<unsigned char>(f(x, y));
    return b;
}

inline Bytes Noise(int w, int h, std::uint32_t seed) {
    Bytes b(static_cast<std::size_t>(w) * h);
    std::uint32_t s = seed * 2654435761u + 1u;
    for (unsigned char& v : b) {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        v = static_cast<unsigned char>(s >> 7);
    }
    return b;
}

}  // namespace testutil

#endif
