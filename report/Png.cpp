/*
 * Converts between Raster and PNG bytes in memory. Both directions check the sizes, set up a
 * libspng context, run its steps in the order the library needs and stop at the first failing one
 * with a message in *error. The result is handed over only after the last step, so a failed call
 * leaves the caller's output as it was.
 */
#include "Png.h"

#include <spng.h>

#include <cstdlib>
#include <memory>

namespace report {

namespace {

// Frees the context on every return path.
struct ContextDeleter {
    void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};
using Context = std::unique_ptr<spng_ctx, ContextDeleter>;

// Returns true on failure, so that callers can leave at once.
bool Failed(int code, const char* step, std::string* error) {
    if (code == 0) return false;
    *error = std::string("PNG ") + step + ": " + spng_strerror(code);
    return true;
}

}  // namespace

bool EncodePng(const Raster& image, std::vector<unsigned char>* png, std::string* error) {
    // The cast comes first so that the product is computed in size_t. A 4 x 2 RGB image must have
    // 24 samples.
    if (image.width < 1 || image.height < 1 || (image.channels != 1 && image.channels != 3) ||
        image.samples.size() != static_cast<size_t>(image.width) * image.height * image.channels) {
        *error = "PNG encoding: not a grey or RGB image of consistent size";
        return false;
    }
    Context ctx(spng_ctx_new(SPNG_CTX_ENCODER));
    if (!ctx) {
        *error = "PNG encoding: cannot create an encoder";
        return false;
    }
    if (Failed(spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1), "encoding", error)) return false;
    spng_ihdr ihdr = {};
    ihdr.width = static_cast<uint32_t>(image.width);
    ihdr.height = static_cast<uint32_t>(image.height);
    ihdr.bit_depth = 8;
    ihdr.color_type = image.channels == 1 ? SPNG_COLOR_TYPE_GRAYSCALE : SPNG_COLOR_TYPE_TRUECOLOR;
    if (Failed(spng_set_ihdr(ctx.get(), &ihdr), "header", error)) return false;
    if (Failed(spng_encode_image(ctx.get(), image.samples.data(), image.samples.size(), SPNG_FMT_PNG,
                                 SPNG_ENCODE_FINALIZE),
               "encoding", error))
        return false;
    size_t length = 0;
    int code = 0;
    void* buffer = spng_get_png_buffer(ctx.get(), &length, &code);
    if (buffer == nullptr) {
        // A null buffer without a code is reported as an internal error, so *error gets set in any
        // case.
        Failed(code != 0 ? code : SPNG_EINTERNAL, "encoding", error);
        return false;
    }
    const unsigned char* bytes = static_cast<const unsigned char*>(buffer);
    png->assign(bytes, bytes + length);
    // The buffer belongs to the caller once libspng has handed it out.
    std::free(buffer);
    return true;
}

bool DecodePngRgb(const std::vector<unsigned char>& png, int maxSide, Raster* image, std::string* error) {
    Context ctx(spng_ctx_new(0));
    if (!ctx) {
        *error = "PNG decoding: cannot create a decoder";
        return false;
    }
    if (Failed(
            spng_set_image_limits(ctx.get(), static_cast<uint32_t>(maxSide), static_cast<uint32_t>(maxSide)),
            "limits", error))
        return false;
    if (Failed(spng_set_png_buffer(ctx.get(), png.data(), png.size()), "input", error)) return false;
    spng_ihdr ihdr = {};
    if (Failed(spng_get_ihdr(ctx.get(), &ihdr), "header", error)) return false;
    size_t size = 0;
    // RGB8 output has three bytes per pixel whatever the colour type of the file, which is what
    // the Raster below provides.
    if (Failed(spng_decoded_image_size(ctx.get(), SPNG_FMT_RGB8, &size), "size", error)) return false;
    Raster out(static_cast<int>(ihdr.width), static_cast<int>(ihdr.height), 3);
    if (size != out.samples.size()) {
        *error = "PNG decoding: unexpected image size";
        return false;
    }
    if (Failed(spng_decode_image(ctx.get(), out.samples.data(), size, SPNG_FMT_RGB8, 0), "decoding", error))
        return false;
    *image = std::move(out);
    return true;
}

}  // namespace report
