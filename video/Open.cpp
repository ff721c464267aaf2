// Choosing the kind of an input or output name, and opening it.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "OutputFile.h"
#include "VideoDetail.h"

namespace video {

namespace {

// Compares exactly, case included, so callers pass the lower-case result of LowerExtension and
// write their lists in lower case with the dot.
bool OneOf(const std::string& ext, std::initializer_list<const char*> list) {
    for (const char* e : list)
        if (ext == e) return true;
    return false;
}

// The .des is appended to the whole name, not swapped for its extension: clip.yuv counts as a pair
// when clip.yuv.des exists.
bool IsPairName(const std::string& name) {
    const std::string ext = detail::LowerExtension(name);
    if (ext == ".des" || ext == ".pic") return true;
    struct stat st;
    return stat((name + ".des").c_str(), &st) == 0;
}

// The ten bytes include the trailing space and have no terminating zero, hence memcmp. A file
// shorter than that gives a short read and is simply not a match.
bool HasY4MSignature(const std::string& name) {
    std::FILE* file = std::fopen(name.c_str(), "rb");
    if (file == nullptr) return false;
    char head[10];
    const bool yes =
        std::fread(head, 1, sizeof head, file) == sizeof head && std::memcmp(head, "YUV4MPEG2 ", 10) == 0;
    std::fclose(file);
    return yes;
}

// Follows symbolic links, so a link to a regular file qualifies. DetectKind asks this before
// looking at content, since opening a pipe could block and reading it would consume the data.
bool IsRegularFile(const std::string& name) {
    struct stat st;
    return stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

const std::initializer_list<const char*> kVideoInputExtensions = {
    ".mp4", ".mkv", ".avi", ".mov", ".webm", ".m4v", ".mpg",  ".mpeg", ".ts",   ".m2ts", ".mts", ".flv",
    ".wmv", ".ogv", ".3gp", ".mxf", ".nut",  ".264", ".h264", ".265",  ".hevc", ".ivf",  ".vob", ".dv"};

}  // namespace

std::string DetectKind(const std::string& name, const ReaderOptions& options) {
    // A forced kind is returned as given, even an unknown word, and wins over every rule below,
    // including the one for "-". OpenReader has to deal with both cases.
    if (!options.kind.empty()) return options.kind == "pair" ? "" : options.kind;
    if (name == "-") return "y4m";
    // Pairs are tested ahead of raw geometry, so giving --raw does not turn clip.des into a raw
    // file.
    if (IsPairName(name)) return "";
    if (options.rawWidth > 0 && options.rawHeight > 0) return "raw";
    const std::string ext = detail::LowerExtension(name);
    if (IsRegularFile(name)) {
        // Content beats the extension here: a file named clip.mp4 that starts with the signature
        // is read as y4m.
        if (HasY4MSignature(name)) return "y4m";
        // A video's extension makes it a video whatever the probe says: the
        // probe (a megabyte through every demuxer) is spared.
        if (!OneOf(ext, kVideoInputExtensions) && detail::FfmpegProbes(name)) return "video";
    }
    // Reached for names that are missing or not regular files too, so a missing clip.mp4 is still
    // "video" and its opener reports the failure instead of UnknownInputMessage.
    if (ext == ".y4m") return "y4m";
    if (ext == ".yuv") return "raw";
    if (OneOf(ext, kVideoInputExtensions)) return "video";
    return "";
}

std::string UnknownInputMessage(const std::string& name) {
    struct stat st;
    const std::string pair = name + ".des / " + name + ".pic do not exist";
    // Separates a mistyped name from a file that exists but was not recognised, because the advice
    // about --raw helps only in the second case.
    if (stat(name.c_str(), &st) != 0) return name + ": no such file, and " + pair;
    return name +
           ": not a YUV4MPEG2 stream, not a video FFmpeg can read, not a raw .yuv file (--raw WxH[:FORMAT] "
           "reads any file as one), and " +
           pair;
}

std::unique_ptr<FrameReader> OpenReader(const std::string& name, const ReaderOptions& options,
                                        std::string* error) {
    const std::string kind = DetectKind(name, options);
    // Possible only with a forced kind, as DetectKind otherwise maps "-" to y4m. It comes before
    // the empty-kind test so that "-" forced to "pair" gets this message.
    if (name == "-" && kind != "y4m") {
        *error = "standard input is read as a YUV4MPEG2 stream only";
        return nullptr;
    }
    if (kind.empty()) {
        *error = options.kind == "pair" ? name + ": a descriptor/picture pair is not read through OpenReader"
                                        : UnknownInputMessage(name);
        return nullptr;
    }
    // From here the chosen opener owns the outcome: its reader or null is passed straight on,
    // along with whatever it puts in *error.
    if (kind == "y4m") return name == "-" ? detail::OpenY4MStdin(error) : detail::OpenY4MFile(name, error);
    if (kind == "video") return detail::OpenFfmpegFile(name, options, error);
    if (kind == "raw") return detail::OpenRawFile(name, options, error);
    *error = name + ": unknown input kind '" + kind + "' (expected pair, y4m, video or raw)";
    return nullptr;
}

std::string OutputKind(const std::string& name) {
    if (name == "-") return "y4m-stdout";
    const std::string ext = detail::LowerExtension(name);
    // LowerExtension also gives an empty result for a hidden name such as .clip, so that counts as
    // a pair name as well.
    if (ext.empty() || ext == ".des" || ext == ".pic") return "";
    if (ext == ".y4m") return "y4m";
    if (ext == ".yuv") return "raw";
    // Listed extensions are "video" without asking FfmpegMuxes, so the answer for them is the same
    // whatever FFmpeg build is present. Codec and size problems show up later, in
    // OpenFfmpegWriter.
    if (OneOf(ext, {".mkv",  ".avi", ".nut", ".mp4", ".mov", ".m4v", ".webm", ".ts",  ".mpg", ".mpeg",
                    ".m2ts", ".mts", ".vob", ".flv", ".ogv", ".3gp", ".mxf",  ".asf", ".wmv", ".gif"}))
        return "video";
    // Any other container FFmpeg writes; without the module, none.
    return detail::FfmpegMuxes(name) ? "video" : "unknown";
}

std::string UnknownOutputMessage(const std::string& name) {
    return "output '" + name + "': '" + detail::LowerExtension(name) +
           "' is no output kind gmc writes. The kinds are: a descriptor/picture pair (a name without "
           "extension, NAME.des or NAME.pic), .y4m (YUV4MPEG2), .yuv (raw planes), - (YUV4MPEG2 on "
           "standard output), and a video container FFmpeg writes (.mkv .avi .nut: lossless FFV1; .mp4 "
           ".mov .m4v: H.264; .webm: VP9; .ts .mpg and others with their own default encoders)";
}

std::unique_ptr<FrameWriter> OpenWriter(const std::string& name, const WriterOptions& options,
                                        std::string* error) {
    // The checks run from name to geometry, format and codec, and none of them creates a file. A
    // refusal therefore leaves the disk as it was.
    const std::string kind = OutputKind(name);
    if (kind == "unknown") {
        *error = UnknownOutputMessage(name);
        return nullptr;
    }
    if (kind.empty()) {
        *error = "output '" + name + "': a descriptor/picture pair is not written through OpenWriter";
        return nullptr;
    }
    const StreamInfo& s = options.stream;
    const std::string problem = detail::GeometryProblem(s.width, s.height);
    if (!problem.empty()) {
        *error = "output '" + name + "': " + problem;
        return nullptr;
    }
    // The chroma format enumeration comes from lumen and may hold other values, so the four
    // supported ones are tested by name.
    if (s.format != lumen::YUV400 && s.format != lumen::YUV420 && s.format != lumen::YUV422 &&
        s.format != lumen::YUV444) {
        *error = "output '" + name + "': frames must be 400, 420, 422 or 444";
        return nullptr;
    }
    if (!options.codec.empty() && kind != "video") {
        *error = "output '" + name + "': a codec can be chosen only for a video container (.mkv, .mp4, ...)";
        return nullptr;
    }
    // Standard output must branch off before CheckName, which judges names as files in a folder;
    // "-" would otherwise be checked as a file of that name.
    if (kind == "y4m-stdout") return detail::OpenStdoutWriter(options, error);
    const std::string refusal = OutputFile::CheckName(name);
    if (!refusal.empty()) {
        *error = refusal;
        return nullptr;
    }
    if (kind == "video") return detail::OpenFfmpegWriter(name, options, error);
    // Only "y4m" and "raw" can get this far, so the flag is enough to tell the stream writer
    // whether headers are wanted.
    return detail::OpenStreamWriter(name, kind == "y4m", options, error);
}

}  // namespace video
