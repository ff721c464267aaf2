// Frames read ahead on a thread of their own, so that reading and decoding
// the next frame overlaps the estimation of the current pair.
#ifndef GMC_FRAMEPREFETCH_H
#define GMC_FRAMEPREFETCH_H

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "FrameIO.h"
#include "YUVImage.h"

class FramePrefetch {
  public:
    // Reads at most `limit` frames (-1: to the end) of `reader`, which only
    // this object uses from now on, keeping up to `depth` frames of the
    // geometry of `like` ready.
    FramePrefetch(video::FrameReader& reader, const lumen::YUVImage& like, long long limit, int depth);
    FramePrefetch(const FramePrefetch&) = delete;
    FramePrefetch& operator=(const FramePrefetch&) = delete;
    ~FramePrefetch();

    // The next frame, copied into `frame` (of the reader's geometry), with
    // the status the reader gave; after kError the reader's Error() holds.
    video::FrameReader::Status Next(lumen::YUVImage& frame);

  private:
    struct Slot {
        std::unique_ptr<lumen::YUVImage> image;
        video::FrameReader::Status status = video::FrameReader::kEnd;
    };
    void Run();

    video::FrameReader& reader;
    long long left;
    std::deque<Slot> ready;
    std::deque<std::unique_ptr<lumen::YUVImage>> spare;
    std::mutex lock;
    std::condition_variable changed;
    bool chroma;
    bool stopping = false;
    std::thread worker;
};

#endif
