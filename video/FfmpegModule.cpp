// The exported entry points of libgmc-ffmpeg.so over the FFmpeg reader,
// writer and probe; everything else in the module stays local to it.
#include "FfmpegModule.h"

#include <type_traits>

#include "VideoDetail.h"

#define GMC_FFMPEG_ENTRY extern "C" __attribute__((visibility("default")))

GMC_FFMPEG_ENTRY const char* gmc_ffmpeg_build() {
    return video::detail::kFfmpegModuleBuild;
}

GMC_FFMPEG_ENTRY video::FrameReader* gmc_ffmpeg_open_reader(const std::string* name,
                                                            const video::ReaderOptions* options,
                                                            std::string* error) {
    return video::detail::OpenFfmpegFile(*name, *options, error).release();
}

GMC_FFMPEG_ENTRY video::FrameWriter* gmc_ffmpeg_open_writer(const std::string* name,
                                                            const video::WriterOptions* options,
                                                            std::string* error) {
    return video::detail::OpenFfmpegWriter(*name, *options, error).release();
}

GMC_FFMPEG_ENTRY bool gmc_ffmpeg_probes(const std::string* name) {
    return video::detail::FfmpegProbes(*name);
}

GMC_FFMPEG_ENTRY bool gmc_ffmpeg_muxes(const std::string* name) {
    return video::detail::FfmpegMuxes(*name);
}

// The entry points must keep the types the loader casts them to.
static_assert(std::is_same<decltype(gmc_ffmpeg_build), GmcFfmpegBuildFunction>::value &&
                  std::is_same<decltype(gmc_ffmpeg_open_reader), GmcFfmpegOpenReaderFunction>::value &&
                  std::is_same<decltype(gmc_ffmpeg_open_writer), GmcFfmpegOpenWriterFunction>::value &&
                  std::is_same<decltype(gmc_ffmpeg_probes), GmcFfmpegProbesFunction>::value &&
                  std::is_same<decltype(gmc_ffmpeg_muxes), GmcFfmpegMuxesFunction>::value,
              "entry points and their types in FfmpegModule.h differ");
