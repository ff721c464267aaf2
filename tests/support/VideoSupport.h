// Frames, files and child processes for the tests of the video readers and writers.
#ifndef GMC_TESTS_SUPPORT_VIDEOSUPPORT_H
#define GMC_TESTS_SUPPORT_VIDEOSUPPORT_H

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "CliSupport.h"
#include "FrameIO.h"

namespace vt {

// Smooth, distinct per frame and plane: survives lossy coding with small
// errors. Luminance 50..210 with chroma 118..138 stays inside the RGB gamut,
// so a trip through RGB clips nothing.
inline int Sample(int x, int y, int plane, int frame) {
    const int t = (x * 3 + y * 2 + 5 * frame + 40 * plane) % 320;
    const int wave = t < 160 ? t : 320 - t;  // 0..160
    return plane == 0 ? 50 + wave : 128 + (wave - 80) / 8;
}

inline std::unique_ptr<lumen::YUVImage> MakeFrame(lumen::ChromaFormat f, int w, int h, int frame) {
    auto image = std::make_unique<lumen::YUVImage>(f, w, h);
    const int planes = f == lumen::YUV400 ? 1 : 3;
    for (int p = 0; p < planes; ++p) {
        const auto c = static_cast<lumen::CompType>(p);
        unsigned char* a = image->GetArray(c);
        for (int y = 0; y < image->Height(c); ++y)
            for (int x = 0; x < image->Width(c); ++x)
                a[y * image->Width(c) + x] = static_cast<unsigned char>(Sample(x, y, p, frame));
    }
    return image;
}

// Largest sample difference over the planes both frames have; -1 when the
// geometry or format differs.
inline int MaxDifference(lumen::YUVImage& a, lumen::YUVImage& b, bool withChroma = true) {
    if (a.CFormat() != b.CFormat() && withChroma) return -1;
    const int planes = a.CFormat() == lumen::YUV400 || !withChroma ? 1 : 3;
    int worst = 0;
    for (int p = 0; p < planes; ++p) {
        const auto c = static_cast<lumen::CompType>(p);
        if (a.Width(c) != b.Width(c) || a.Height(c) != b.Height(c)) return -1;
        const long n = static_cast<long>(a.Width(c)) * a.Height(c);
        for (long i = 0; i < n; ++i) worst = std::max(worst, std::abs(a.GetArray(c)[i] - b.GetArray(c)[i]));
    }
    return worst;
}

inline double MeanDifference(lumen::YUVImage& a, lumen::YUVImage& b, lumen::CompType c) {
    const long n = static_cast<long>(a.Width(c)) * a.Height(c);
    double sum = 0;
    for (long i = 0; i < n; ++i) sum += std::abs(a.GetArray(c)[i] - b.GetArray(c)[i]);
    return n > 0 ? sum / n : 0.0;
}

inline void WriteBytes(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary);
    f << bytes;
}

struct ReadResult {
    std::vector<std::unique_ptr<lumen::YUVImage>> frames;
    video::FrameReader::Status last = video::FrameReader::kError;
    std::string error;
};

// Reads until the end or an error (at most `limit` frames).
inline ReadResult ReadAll(video::FrameReader& reader, int limit = 1000) {
    ReadResult r;
    const video::StreamInfo& info = reader.Info();
    for (int k = 0; k < limit; ++k) {
        auto frame = std::make_unique<lumen::YUVImage>(info.format, info.width, info.height);
        r.last = reader.Next(*frame);
        if (r.last != video::FrameReader::kFrame) break;
        r.frames.push_back(std::move(frame));
    }
    r.error = reader.Error();
    return r;
}

inline video::StreamInfo Stream(lumen::ChromaFormat f, int w, int h, int num = 25, int den = 1) {
    video::StreamInfo s;
    s.width = w, s.height = h, s.format = f, s.rateNum = num, s.rateDen = den;
    return s;
}

// Writes `count` frames of MakeFrame to `name`; "" on success, else the error.
inline std::string WriteFrames(const std::string& name, const video::StreamInfo& stream, int count,
                               const std::string& codec = "") {
    video::WriterOptions options;
    options.stream = stream;
    options.codec = codec;
    std::string error;
    auto writer = video::OpenWriter(name, options, &error);
    if (!writer) return error.empty() ? "no writer and no message" : error;
    for (int k = 0; k < count; ++k)
        if (!writer->Write(*MakeFrame(stream.format, stream.width, stream.height, k))) return writer->Error();
    if (!writer->Finish()) return writer->Error();
    return "";
}

// Every name in `dir`, hidden ones included, sorted. (cli::Listing's
// redirection applies to its "|| true" and so lists nothing.)
inline std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d)) {
            const std::string n = e->d_name;
            if (n != "." && n != "..") names.push_back(n);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A scratch directory per test, removed afterwards.
class VideoDir : public testing::Test {
  protected:
    std::string dir;
    void SetUp() override {
        dir = cli::ScratchDir("video");
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override { cli::RemoveTree(dir); }
    std::string Path(const std::string& name) const { return dir + "/" + name; }
};

// Runs `body` in a child process (its exit status is the result, -1 when it
// did not exit normally) after `limits` ran there.
inline int InChild(const std::function<void()>& limits, const std::function<int()>& body) {
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t child = fork();
    if (child == -1) return -1;
    if (child == 0) {
        limits();
        _exit(body());
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

}  // namespace vt

#endif
