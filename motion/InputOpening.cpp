/*
 * Opens either a descriptor/picture pair or an input that video::OpenReader handles, and leaves
 * both behind the same FrameReader interface. OpenInput settles the kind, fills in->info, applies
 * the size and frame-count limits to both, and makes the remaining pair checks before it builds a
 * PairReader. That reader works on in->pairFile by reference, so the OpenedInput must stay alive
 * and in place while frames are read.
 */
#include "InputOpening.h"

#include <cmath>

#include "BinGlobalMotionEstimator.h"
#include "InputChecks.h"
#include "Vids.h"

namespace {

// Both limits are the estimator's own constants, so a change there also changes what is refused
// here.
const long long kMaxSamples = BinGlobalMotionEstimator::kMaxSamples;
const int kMaxSide = BinGlobalMotionEstimator::kMaxSide;
// The 8 x 8 block grid and the three-level pyramid need at least one block.
const int kMinSide = 8;

// Reads the frames of a descriptor/picture pair in order.
class PairReader : public video::FrameReader {
  public:
    // The file is held by reference and the stream info by value; only the file has to outlive the
    // reader.
    PairReader(lumen::VidsFile& file, const video::StreamInfo& info) : file(file), info(info) {}
    const video::StreamInfo& Info() const override { return info; }
    Status Next(lumen::YUVImage& frame) override {
        if (index >= file.NumberOfImages()) return kEnd;
        // The index moves on only after a complete transfer, so a call after kError tries the same
        // frame again.
        if (file.Read(frame, static_cast<int>(index)) != lumen::RC_TRANSFERRED) return kError;
        ++index;
        return kFrame;
    }
    // Frames of a pair are addressed directly: nothing is read to pass them.
    Status Skip(long long count) override {
        // Comparing with the frames left keeps index + count from overflowing, and a refused skip
        // leaves the position alone. With 10 images and index 7, a count of 3 moves to 10, where
        // Next gives kEnd; a count of 4 gives kEnd at once and index stays 7.
        if (count > file.NumberOfImages() - index) return kEnd;
        index += count;
        return kFrame;
    }

  private:
    lumen::VidsFile& file;
    video::StreamInfo info;
    long long index = 0;
};

}  // namespace

std::unique_ptr<lumen::YUVImage> OpenedInput::NewFrame() {
    if (kind.empty()) return std::unique_ptr<lumen::YUVImage>(new lumen::YUVImage(pairFile));
    return std::unique_ptr<lumen::YUVImage>(new lumen::YUVImage(info.format, info.width, info.height));
}

InputProblem OpenInput(const std::string& name, const std::string& forcedKind, const std::string& rawSpec,
                       bool needPairs, OpenedInput* in, std::string* message,
                       const video::ReaderOptions* base) {
    video::ReaderOptions readerOptions = base != nullptr ? *base : video::ReaderOptions();
    // The kind in the base options is always replaced; the other fields stay as the caller set
    // them.
    readerOptions.kind = forcedKind == "pair" ? "" : forcedKind;
    if (!rawSpec.empty()) {
        std::string why;
        if (!video::ParseRawSpec(rawSpec, &readerOptions, &why)) {
            *message = "--raw " + rawSpec + ": " + why;
            return InputProblem::kBadOption;
        }
        // A forced "pair" was turned into an empty kind above, so forcedKind is tested as well.
        // Without that test a raw geometry would set the kind to raw even for a forced pair.
        if (readerOptions.kind.empty() && forcedKind.empty()) readerOptions.kind = "raw";
    }
    in->kind = forcedKind == "pair" ? std::string() : video::DetectKind(name, readerOptions);
    const std::string label = "input sequence '" + name + "'";
    video::StreamInfo& info = in->info;
    lumen::VidsFile& file = in->pairFile;
    const bool pair = in->kind.empty();
    // Every refusal from here on drops the reader, so a caller never gets one together with a
    // problem. What was already stored in in->info stays.
    auto refuse = [&](InputProblem problem, const std::string& text) {
        *message = text;
        in->reader.reset();
        return problem;
    };
    if (pair) {
        const int opened = file.Open(name, lumen::OPEN_OLD);
        if (opened != lumen::RC_OK && opened != lumen::RC_FILE_CREATED)
            return refuse(InputProblem::kUnreadable, "cannot open " + label);
        if (Img_check_sampling(file.Record()) != 1)
            return refuse(InputProblem::kUnusable, label + " has unusable sampling lattices");
        info.kind = "pair";
        info.width = file.Width(lumen::COMP_Y);
        info.height = file.Height(lumen::COMP_Y);
        info.format = file.CFormat();
        info.frames = file.NumberOfImages();
        info.interlaced = file.Interlaced();
        // The rate is kept as whole thousandths: 29.97 becomes 29970 / 1000, and 30000/1001 rounds
        // to the same value.
        info.rateNum = static_cast<int>(std::lround(file.FrameRate() * 1000));
        info.rateDen = 1000;
    } else {
        std::string why;
        in->reader = video::OpenReader(name, readerOptions, &why);
        if (!in->reader) return refuse(InputProblem::kUnreadable, why);
        info = in->reader->Info();
    }
    const std::string frameSize = std::to_string(info.width) + " x " + std::to_string(info.height);
    if (info.width > kMaxSide || info.height > kMaxSide)
        return refuse(InputProblem::kUnusable, label + ": frames of " + frameSize +
                                                   " luma samples exceed the limit of " +
                                                   std::to_string(kMaxSide) + " samples per side");
    // The product is formed as long long, so it cannot overflow an int before it is compared.
    if (static_cast<long long>(info.width) * info.height > kMaxSamples)
        return refuse(InputProblem::kUnusable, label + ": frames of " + frameSize +
                                                   " luma samples exceed the limit of " +
                                                   std::to_string(kMaxSamples) + " samples per frame");
    if (pair) {
        // The chroma planes are read into frames too: the same limits hold
        // for them, whatever lattice the descriptor gives them.
        for (lumen::CompType c : {lumen::COMP_U, lumen::COMP_V}) {
            const int w = file.Width(c), h = file.Height(c);
            if (w > kMaxSide || h > kMaxSide || static_cast<long long>(w) * h > kMaxSamples)
                return refuse(InputProblem::kUnusable,
                              label + ": chroma planes of " + std::to_string(w) + " x " + std::to_string(h) +
                                  " samples exceed the limits of " + std::to_string(kMaxSide) +
                                  " samples per side and " + std::to_string(kMaxSamples) + " per plane");
        }
    }
    if (info.width < kMinSide || info.height < kMinSide)
        return refuse(InputProblem::kUnusable, label + ": frames of " + frameSize +
                                                   " luma samples are smaller than the minimum of 8 x 8");
    // A negative count passes, so a reader that reports one is not refused here; 0 and 1 are
    // refused.
    if (needPairs && info.frames >= 0 && info.frames < 2)
        return refuse(InputProblem::kUnusable,
                      label + " holds " + std::to_string(info.frames) + " frame(s); at least 2 are needed");
    if (pair) {
        const long long needed = file.ExpectedPictureBytes();
        // This has to come before the size comparison, which a negative need would pass with a
        // file of any length.
        if (needed < 0)
            return refuse(InputProblem::kUnusable, label + " describes a picture file too large to use");
        // Only a short picture file is refused; bytes beyond the announced size are accepted.
        if (file.PictureBytes() < needed)
            return refuse(InputProblem::kUnreadable,
                          "picture file of " + label + " holds " + std::to_string(file.PictureBytes()) +
                              " bytes; its descriptor announces " + std::to_string(needed));
        const std::string refusal = input::CheckPair(file, name);
        if (!refusal.empty()) return refuse(InputProblem::kUnusable, refusal);
        // Made last, so a pair has a reader only once all its checks have passed.
        in->reader.reset(new PairReader(file, info));
    }
    return InputProblem::kNone;
}
