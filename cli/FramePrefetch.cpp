#include "FramePrefetch.h"

#include <cstring>

#include "Kernels.h"

using lumen::COMP_U;
using lumen::COMP_V;
using lumen::COMP_Y;
using video::FrameReader;

FramePrefetch::FramePrefetch(FrameReader& source, const lumen::YUVImage& like, long long limit, int depth,
                             int levels)
    : reader(source), left(limit), chroma(like.CFormat() != lumen::YUV400), pyramidLevels(levels) {
    for (int k = 0; k < (depth < 1 ? 1 : depth); ++k) spare.emplace_back(new lumen::YUVImage(like));
    // No stop signals here: the rollback of a stopped run runs on the main
    // thread.
    worker = kernels::StartThreadWithoutStopSignals([this] { Run(); });
}

FramePrefetch::~FramePrefetch() {
    {
        std::lock_guard<std::mutex> hold(lock);
        stopping = true;
    }
    changed.notify_all();
    worker.join();
}

void FramePrefetch::Run() {
    // The pool stays with the estimation on the main thread.
    kernels::KeepKernelsOnThisThread();
    try {
        ReadAhead();
    } catch (...) {
        // Out of memory for a frame or its pyramid: the reader of the
        // frames gets the exception where it would have got the frame.
        {
            std::lock_guard<std::mutex> hold(lock);
            Slot failed;
            failed.status = FrameReader::kError;
            failed.exception = std::current_exception();
            ready.push_back(std::move(failed));
        }
        changed.notify_all();
    }
}

void FramePrefetch::ReadAhead() {
    for (;;) {
        std::unique_ptr<lumen::YUVImage> image;
        BinGlobalMotionEstimator::PrebuiltPyramid pyramid;
        {
            std::unique_lock<std::mutex> hold(lock);
            changed.wait(hold, [&] { return stopping || !spare.empty(); });
            if (stopping) return;
            image = std::move(spare.front());
            spare.pop_front();
            if (!sparePyramids.empty()) {
                pyramid = std::move(sparePyramids.front());
                sparePyramids.pop_front();
            }
        }
        const FrameReader::Status status = left == 0 ? FrameReader::kEnd : reader.Next(*image);
        if (left > 0) --left;
        if (status == FrameReader::kFrame && pyramidLevels > 0) pyramid.Build(*image, pyramidLevels);
        {
            std::lock_guard<std::mutex> hold(lock);
            ready.push_back(Slot{std::move(image), status, std::move(pyramid), nullptr});
        }
        changed.notify_all();
        if (status != FrameReader::kFrame) return;
    }
}

FrameReader::Status FramePrefetch::Next(lumen::YUVImage& frame,
                                        BinGlobalMotionEstimator::PrebuiltPyramid* pyramid) {
    Slot slot;
    {
        std::unique_lock<std::mutex> hold(lock);
        changed.wait(hold, [&] { return !ready.empty(); });
        // The end stays in the queue, so that every later call sees it too.
        if (ready.front().exception) std::rethrow_exception(ready.front().exception);
        if (ready.front().status != FrameReader::kFrame) return ready.front().status;
        slot = std::move(ready.front());
        ready.pop_front();
    }
    // Planes of the same geometry change hands; others are copied.
    const bool handedOver = frame.SwapPlanes(*slot.image);
    if (!handedOver) {
        for (lumen::CompType c : {COMP_Y, COMP_U, COMP_V}) {
            if (c != COMP_Y && !chroma) break;
            const int w = frame.Width(c), h = frame.Height(c);
            if (w < 1 || h < 1 || slot.image->Width(c) != w || slot.image->Height(c) != h) continue;
            std::memcpy(frame.GetArray(c), slot.image->GetArray(c), static_cast<size_t>(w) * h);
        }
    }
    if (pyramid != nullptr)
        *pyramid = handedOver ? std::move(slot.pyramid) : BinGlobalMotionEstimator::PrebuiltPyramid();
    {
        std::lock_guard<std::mutex> hold(lock);
        spare.push_back(std::move(slot.image));
    }
    changed.notify_all();
    return FrameReader::kFrame;
}

void FramePrefetch::Recycle(BinGlobalMotionEstimator::PrebuiltPyramid pyramid) {
    std::lock_guard<std::mutex> hold(lock);
    // As many as the frames in flight can use; more would only hold memory.
    if (sparePyramids.size() < spare.size() + ready.size() + 1) sparePyramids.push_back(std::move(pyramid));
}
