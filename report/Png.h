// PNG files of 8-bit grey or RGB images through libspng.
#ifndef GMC_REPORT_PNG_H
#define GMC_REPORT_PNG_H

#include <string>
#include <vector>

namespace report {

// Samples row after row, `channels` (1 = grey, 3 = RGB) bytes per pixel.
struct Raster {
    int width = 0;
    int height = 0;
    int channels = 1;
    std::vector<unsigned char> samples;

    Raster() = default;
    Raster(int w, int h, int c) : width(w), height(h), channels(c), samples(static_cast<size_t>(w) * h * c) {}
    unsigned char* Pixel(int x, int y) { return &samples[(static_cast<size_t>(y) * width + x) * channels]; }
    const unsigned char* Pixel(int x, int y) const {
        return &samples[(static_cast<size_t>(y) * width + x) * channels];
    }
};

// The PNG encoding of `image`; false with *error set on a failure.
bool EncodePng(const Raster& image, std::vector<unsigned char>* png, std::string* error);

// Decodes a PNG of at most maxSide pixels per side into RGB (channels 3);
// false with *error set for anything else.
bool DecodePngRgb(const std::vector<unsigned char>& png, int maxSide, Raster* image, std::string* error);

}  // namespace report

#endif
