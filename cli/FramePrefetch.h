// Frames read ahead on a thread of their own, so that reading and decoding
// the next frame overlaps the estimation of the current pair; the thread can
// also build each frame's pyramid for the estimator.
#ifndef GMC_CLI_FRAMEPREFETCH_H
#define GMC_CLI_FRAMEPREFETCH_H

#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "BinGlobalMotionEstimator.h"
#include "FrameIO.h"
#include "YUVImage.h"

class FramePrefetch {
  public:
    // Reads at most `limit` frames (-1: to the end) of `reader`, which only
    // this object uses from now on, keeping up to `depth` frames of the
    // geometry of `like` ready. With `pyramidLevels` > 0 every frame read
    // comes with its pyramid of that many levels.
    FramePrefetch(video::FrameReader& reader, const lumen::YUVImage& like, long long limit, int depth,
                  int pyramidLevels = 0);
    FramePrefetch(const FramePrefetch&) = delete;
    FramePrefetch& operator=(const FramePrefetch&) = delete;
    ~FramePrefetch();

    // The next frame, copied into `frame` (of the reader's geometry), with
    // the status the reader gave; after kError the reader's Error() holds.
    // An exception on the thread (out of memory) is thrown here.
    // With `pyramid`, the pyramid built from the bytes `frame` now holds
    // moves there (none when none was built, or when the frame's planes
    // were copied rather than handed over).
    video::FrameReader::Status Next(lumen::YUVImage& frame,
                                    BinGlobalMotionEstimator::PrebuiltPyramid* pyramid = nullptr);

    // Planes of a pyramid no longer needed, for a later frame's pyramid.
    void Recycle(BinGlobalMotionEstimator::PrebuiltPyramid pyramid);

  private:
    struct Slot {
        std::unique_ptr<lumen::YUVImage> image;
        video::FrameReader::Status status = video::FrameReader::kEnd;
        BinGlobalMotionEstimator::PrebuiltPyramid pyramid;
        std::exception_ptr exception;  // what ended the thread, for Next to throw
    };
    void Run();
    void ReadAhead();

    video::FrameReader& reader;
    long long left;
    std::deque<Slot> ready;
    std::deque<std::unique_ptr<lumen::YUVImage>> spare;
    std::deque<BinGlobalMotionEstimator::PrebuiltPyramid> sparePyramids;
    std::mutex lock;
    std::condition_variable changed;
    bool chroma;
    int pyramidLevels;
    bool stopping = false;
    std::thread worker;
};

#endif
