// gmc-synth: renders a test sequence of a procedural scene seen by a moving
// camera, optionally with independently moving objects, and writes beside it
// the true six parameters of every frame pair (NAME_truth.csv).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "FrameIO.h"
#include "SyntheticScene.h"
#include "VidsFile.h"
#include "YUVImage.h"

namespace {

// The stream is the caller's choice: stdout when help was asked for, stderr when Bad reports a
// mistake, so an error never mixes with regular output.
void Usage(std::FILE* to) {
    std::fprintf(to,
                 "usage: gmc-synth [options] NAME\n"
                 "Writes NAME.des, NAME.pic and NAME_truth.csv (pair,a0,a1,a2,a3,a4,a5).\n"
                 "A NAME of a video kind (BASE.y4m, BASE.mkv, BASE.mp4, ...) writes that video and\n"
                 "BASE_truth.csv instead.\n"
                 "  --size WxH        frame size (default 352x288)\n"
                 "  --frames N        number of images: frames, or fields with --interlaced (default 30)\n"
                 "  --interlaced      store fields of an interlaced lattice (top field first); the\n"
                 "                    truth then maps each field onto the field before it\n"
                 "  --motion PRESET   still, pan, zoom, rotate, shake, panzoom or handheld (random\n"
                 "                    steps up to 10 px, 1 degree, 2 %% zoom, 0.3 %% shear; default pan)\n"
                 "  --pan P           pixels per frame of pan and panzoom (default 1.5)\n"
                 "  --zoom Z          scale per frame of zoom and panzoom (default 1.004)\n"
                 "  --angle A         radians per frame of rotate (default 0.004)\n"
                 "  --shake S         jitter amplitude in pixels of shake (default 2)\n"
                 "  --objects K       independently moving textured objects, 0 to 2 (default 0)\n"
                 "  --noise SIGMA     Gaussian sensor noise (default 0)\n"
                 "  --format F        chroma format 420, 422, 444 or 400 (default 420)\n"
                 "  --seed S          random seed (default 1)\n");
}

// Takes the whole string or nothing: "12x", "" and values outside lo..hi all fail, and *out keeps
// its old value then.
bool ParseInt(const char* s, long lo, long hi, long* out) {
    char* end = nullptr;
    // strtol does not clear errno on success, so a stale value would make a good number look like
    // an overflow.
    errno = 0;
    const long v = std::strtol(s, &end, 10);
    if (errno != 0 || end == s || *end != '\0' || v < lo || v > hi) return false;
    *out = v;
    return true;
}

bool ParseDouble(const char* s, double* out) {
    char* end = nullptr;
    const double v = std::strtod(s, &end);
    // The finite test turns away "nan" and "inf", and also overflow: "1e999" parses to infinity.
    if (end == s || *end != '\0' || !std::isfinite(v)) return false;
    *out = v;
    return true;
}

// Returns 2 so that ParseArguments can hand the result straight on as the exit status.
int Bad(const std::string& what) {
    std::fprintf(stderr, "gmc-synth: %s\n", what.c_str());
    Usage(stderr);
    return 2;
}

// What the command line asks for.
struct Settings {
    // The integers are long because ParseInt writes straight into them; an option that is not
    // given leaves the default standing.
    long width = 352, height = 288, frames = 30, objects = 0, seed = 1, format = 420;
    double noise = 0;
    bool interlaced = false;
    synth::Motion motion;
    std::string name;
};

// Fills *s from the command line: -1 to go on, else the exit status.
int ParseArguments(int argc, char** argv, Settings* s) {
    // The references alias the fields of *s, so each accepted option is stored at once and a
    // repeated option overrides the earlier one.
    long& width = s->width;
    long& height = s->height;
    long& frames = s->frames;
    long& objects = s->objects;
    long& seed = s->seed;
    long& format = s->format;
    double& noise = s->noise;
    bool& interlaced = s->interlaced;
    synth::Motion& motion = s->motion;
    std::string& name = s->name;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            Usage(stdout);
            return 0;
        }
        // Must come before the value is fetched below, since this option has none and would
        // otherwise swallow the next argument.
        if (arg == "--interlaced") {
            interlaced = true;
            continue;
        }
        // Only a leading "--" marks an option, so a single dash or "-x" is taken as NAME.
        if (arg.rfind("--", 0) != 0) {
            if (!name.empty()) return Bad("more than one NAME given");
            name = arg;
            continue;
        }
        if (i + 1 >= argc) return Bad("option " + arg + " needs a value");
        // Moves i past the value, which is not itself checked for dashes: "--pan -1.5" gives a
        // negative pan.
        const char* value = argv[++i];
        bool ok = true;
        if (arg == "--size") {
            const char* x = std::strchr(value, 'x');
            // "352x288" is split at the first 'x' into "352" and "288". "352x288x2" fails, because
            // the second parse is left with "x2".
            ok = x != nullptr && ParseInt(std::string(value, x).c_str(), 1, 16384, &width) &&
                 ParseInt(x + 1, 1, 16384, &height);
        } else if (arg == "--frames") {
            ok = ParseInt(value, 1, 100000, &frames);
        } else if (arg == "--motion") {
            motion.preset = value;
            ok = synth::KnownPreset(motion.preset);
        } else if (arg == "--pan") {
            ok = ParseDouble(value, &motion.pan);
        } else if (arg == "--zoom") {
            // Zero or a negative scale is refused. The refused number is already stored by then,
            // but Bad ends the run before it is used.
            ok = ParseDouble(value, &motion.zoom) && motion.zoom > 0;
        } else if (arg == "--angle") {
            ok = ParseDouble(value, &motion.angle);
        } else if (arg == "--shake") {
            ok = ParseDouble(value, &motion.shake) && motion.shake >= 0;
        } else if (arg == "--objects") {
            ok = ParseInt(value, 0, 2, &objects);
        } else if (arg == "--noise") {
            ok = ParseDouble(value, &noise) && noise >= 0;
        } else if (arg == "--format") {
            // The range only bounds the parse; the list of four values decides, so 421 is refused
            // although it lies within 0..444.
            ok = ParseInt(value, 0, 444, &format) &&
                 (format == 420 || format == 422 || format == 444 || format == 400);
        } else if (arg == "--seed") {
            // The upper bound is the largest 32-bit value, so the cast to uint32_t in main does
            // not fold two seeds into one.
            ok = ParseInt(value, 0, 0xffffffffL, &seed);
        } else {
            return Bad("unknown option " + arg);
        }
        if (!ok) return Bad("bad value '" + std::string(value) + "' for " + arg);
    }
    if (name.empty()) return Bad("no sequence NAME given");
    // Each side may be 16384, which would give 2^28 samples; 8192x8192 is exactly 2^26 and still
    // passes.
    if (width * height > (1L << 26)) return Bad("frames larger than 2^26 samples");
    // main halves the height to get the rows of a field, so an odd height would lose a row.
    if (interlaced && height % 2 != 0) return Bad("an interlaced frame needs an even height");

    return -1;
}

// NAME_truth.csv beside the sequence: the true model of every pair.
int WriteTruth(const std::string& name, bool asVideo, const std::vector<synth::Affine>& path) {
    const std::size_t dot = name.find_last_of('.');
    // Only a video name loses its extension: "out/clip.y4m" gives "out/clip_truth.csv", while the
    // pair "clip.v2" gives "clip.v2_truth.csv". A '/' after the dot means the dot belongs to a
    // folder, as in "a.b/clip".
    const bool hasExtension = asVideo && dot != std::string::npos && name.find('/', dot) == std::string::npos;
    const std::string truthName = (hasExtension ? name.substr(0, dot) : name) + "_truth.csv";
    std::FILE* truth = std::fopen(truthName.c_str(), "w");
    if (truth == nullptr) {
        std::fprintf(stderr, "gmc-synth: cannot create %s: %s\n", truthName.c_str(), std::strerror(errno));
        return 1;
    }
    std::fprintf(truth, "pair,a0,a1,a2,a3,a4,a5\n");
    const std::vector<synth::Affine> models = synth::TrueModels(path);
    // Pairs are numbered from 1 in the file, so models[0] is written as pair 1.
    for (std::size_t k = 0; k < models.size(); ++k) {
        const synth::Affine& a = models[k];
        std::fprintf(truth, "%zu,%.9f,%.9f,%.9f,%.9f,%.9f,%.9f\n", k + 1, a[0], a[1], a[2], a[3], a[4], a[5]);
    }
    // Output is buffered, so a full disk may show only when fclose flushes the rest.
    if (std::fclose(truth) != 0) {
        std::fprintf(stderr, "gmc-synth: cannot write %s\n", truthName.c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Settings settings;
    // Help ends here with 0 and a mistake with 2; only -1 lets the run go on.
    if (const int status = ParseArguments(argc, argv, &settings); status >= 0) return status;
    const long width = settings.width, height = settings.height, frames = settings.frames;
    const long objects = settings.objects, seed = settings.seed, format = settings.format;
    const double noise = settings.noise;
    const bool interlaced = settings.interlaced;
    const synth::Motion& motion = settings.motion;
    const std::string& name = settings.name;

    const lumen::ChromaFormat chroma = format == 400   ? lumen::YUV400
                                       : format == 422 ? lumen::YUV422
                                       : format == 444 ? lumen::YUV444
                                                       : lumen::YUV420;
    // The parser's limits (16384 for a side, 100000 images) keep these values within int.
    const int w = static_cast<int>(width), h = static_cast<int>(height), n = static_cast<int>(frames);
    const uint32_t s = static_cast<uint32_t>(seed);

    const synth::Texture scene(s);
    std::vector<synth::MovingObject> movers;
    // At most two objects pass the parser, so the else branch serves only the second. Each gets
    // its own texture seed derived from s; the unsigned products simply wrap for large seeds.
    for (int o = 0; o < objects; ++o) {
        // Object size follows the full frame, also for interlaced output: 352x288 gives 70.4 by
        // 72.
        const double ow = w / 5.0, oh = h / 4.0;
        if (o == 0)
            movers.push_back({w * 0.15, h * 0.2, 2.2, 1.1, ow, oh, synth::Texture(s * 7919u + 17u, 1.6)});
        else
            movers.push_back({w * 0.65, h * 0.55, -1.7, -0.9, ow, oh, synth::Texture(s * 104729u + 5u, 1.6)});
    }
    // Image k shows the scene through C_k; a field of parity p samples the
    // frame rows 2y + p, so its camera is C_k o (x, 2y + p).
    const int imageHeight = interlaced ? h / 2 : h;
    // Built for the full frame height; the field lattice is applied afterwards.
    std::vector<synth::Affine> path = synth::CameraPath(motion, n, w, h, s);
    // Row y of field k becomes frame row 2y + k % 2: row 3 of field 1 is frame row 7. This has to
    // happen before rendering and before WriteTruth, which both use path, so that the truth
    // describes the fields as stored.
    if (interlaced)
        for (int k = 0; k < n; ++k) path[k] = synth::Compose(path[k], {0, 1, 0, double(k % 2), 0, 2});

    // A name of a video kind (NAME.y4m, NAME.mkv, ...) is written through the
    // video writers; any other name is a descriptor/picture pair.
    const bool asVideo = !video::OutputKind(name).empty() && name != "-";
    // Filled in for video output too, although it is opened only for a pair: the image below takes
    // its size and chroma format from this object.
    lumen::VidsFile file;
    file.SetNumberOfImages(n);
    file.SetWidth(w);
    file.SetHeight(h);
    file.SetFrameRate(25.0f);
    file.SetSamplingMatrices(chroma, interlaced);
    std::unique_ptr<video::FrameWriter> writer;
    if (asVideo) {
        // Tested before OpenWriter, so a refused combination creates no video.
        if (interlaced) {
            std::fprintf(stderr, "gmc-synth: --interlaced needs a descriptor/picture pair\n");
            return 2;
        }
        video::WriterOptions options;
        options.stream.width = w;
        options.stream.height = h;
        options.stream.format = chroma;
        options.stream.frames = n;
        std::string why;
        writer = video::OpenWriter(name, options, &why);
        if (!writer) {
            std::fprintf(stderr, "gmc-synth: %s\n", why.c_str());
            return 1;
        }
    } else {
        const int opened = file.Open(name, lumen::OPEN_NEW);
        // Both codes count as success; any other result ends the run with status 1.
        if (opened != lumen::RC_FILE_CREATED && opened != lumen::RC_OK) {
            std::fprintf(stderr, "gmc-synth: cannot create sequence '%s'\n", name.c_str());
            return 1;
        }
    }
    lumen::YUVImage frame(file);
    // RenderLuma is given only the luma plane, so the chroma set here stays the same in every
    // image.
    frame.Clear(lumen::COMP_ALL);
    // Grey chroma: the same frames whether they are written as a pair or a video.
    if (asVideo && chroma != lumen::YUV400)
        for (lumen::CompType c : {lumen::COMP_U, lumen::COMP_V})
            if (frame.Width(c) > 0 && frame.Height(c) > 0)
                std::memset(frame.GetArray(c), 128, static_cast<size_t>(frame.Width(c)) * frame.Height(c));
    // One generator runs through all images: the grain differs from image to image, yet the same
    // seed and options repeat the whole sequence. Rendering images out of order would change their
    // noise.
    std::mt19937 grain(s ^ 0x2545F491u);
    for (int k = 0; k < n; ++k) {
        synth::RenderLuma(scene, movers, path[k], k, w, imageHeight, noise, &grain,
                          frame.GetArray(lumen::COMP_Y));
        // Exactly one sink is active: writer is null for a pair, and file was never opened for a
        // video.
        const bool written = writer ? writer->Write(frame) : file.Write(frame, k) == lumen::RC_TRANSFERRED;
        if (!written) {
            std::fprintf(stderr, "gmc-synth: cannot write frame %d of '%s'\n", k, name.c_str());
            return 1;
        }
    }
    // Closing can still fail after every image was written, so its result decides the exit status
    // as well.
    if (writer ? !writer->Finish() : file.Close() != lumen::RC_OK) {
        std::fprintf(stderr, "gmc-synth: cannot close '%s'\n", name.c_str());
        return 1;
    }

    // The truth comes last, so a run that fails earlier writes no truth file.
    return WriteTruth(name, asVideo, path);
}
