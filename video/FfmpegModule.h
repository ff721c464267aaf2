// The entry points of the FFmpeg module, libgmc-ffmpeg.so: the container
// reader, writer and probe, built apart so that a program loads FFmpeg's
// libraries only when it meets a container (video/FfmpegLoader.cpp).
//
// Both sides come from one build: readers and writers cross as C++ objects
// the caller owns and deletes through their virtual destructors, which run
// the module's code, so the module is never unloaded.
#ifndef GMC_VIDEO_FFMPEGMODULE_H
#define GMC_VIDEO_FFMPEGMODULE_H

#include <string>

#include "FfmpegModuleBuild.h"  // generated: kFfmpegModuleBuild, kFfmpegModuleFolders
#include "FrameIO.h"

namespace video {
namespace detail {

constexpr const char* kFfmpegModuleFile = "libgmc-ffmpeg.so";
// Replaces the search for the module with one file.
constexpr const char* kFfmpegModuleVariable = "GMC_FFMPEG_MODULE";

// The symbols the loader resolves.
constexpr const char* kFfmpegBuildEntry = "gmc_ffmpeg_build";
constexpr const char* kFfmpegOpenReaderEntry = "gmc_ffmpeg_open_reader";
constexpr const char* kFfmpegOpenWriterEntry = "gmc_ffmpeg_open_writer";
constexpr const char* kFfmpegProbesEntry = "gmc_ffmpeg_probes";
constexpr const char* kFfmpegMuxesEntry = "gmc_ffmpeg_muxes";

}  // namespace detail
}  // namespace video

extern "C" {
// The build word the module was made with; the loader refuses a module
// whose word differs from its own (a module left from another build).
typedef const char* GmcFfmpegBuildFunction();
// A new reader or writer for the caller to delete, or null with *error set.
typedef video::FrameReader* GmcFfmpegOpenReaderFunction(const std::string* name,
                                                        const video::ReaderOptions* options,
                                                        std::string* error);
typedef video::FrameWriter* GmcFfmpegOpenWriterFunction(const std::string* name,
                                                        const video::WriterOptions* options,
                                                        std::string* error);
typedef bool GmcFfmpegProbesFunction(const std::string* name);
typedef bool GmcFfmpegMuxesFunction(const std::string* name);
}

#endif
