// The stabiliser's public interface over stabilize/. Arguments are checked
// before the stabiliser sees them; its fatal paths become a Status.
#include "gmc/stabilize.h"

#include <cmath>
#include <cstring>
#include <exception>
#include <new>

#include "CameraPath.h"
#include "FrameWarp.h"
#include "HelperFunctions.h"
#include "Smoothing.h"
#include "Stabilizer.h"
#include "Vids.h"
#include "YUVImage.h"

namespace gmc {

namespace {

// Carries the text of a fatal path from the two throwing handlers below up to Guarded, which turns
// it into a kInternal status. It does not derive from std::exception, so it needs a catch clause
// of its own there.
struct FatalFailure {
    std::string message;
};

// In force as the fatal handler while a Guarded body runs. Throwing leaves the failing routine by
// unwinding instead of returning into it. A null text becomes an empty one, because appending a
// null pointer to a std::string is undefined.
[[noreturn]] void ThrowNumerical(const char* text) {
    throw FatalFailure{std::string("numerical failure: ") + (text != nullptr ? text : "")};
}

// The counterpart for the image file library's exit hook; the message names the library function
// that gave up. Null arguments are replaced as in ThrowNumerical.
[[noreturn]] void ThrowFileLibrary(const char* function, const char* message) {
    throw FatalFailure{std::string("file library failure: ") + (function != nullptr ? function : "") + ": " +
                       (message != nullptr ? message : "")};
}

// Runs a body that returns a Status with both fatal hooks set to throw, and puts the hooks found
// on entry back afterwards. Exceptions of the body end in one of the catch clauses, so the
// restoring lines are reached after success and failure alike.
template <typename Body>
Status Guarded(Body&& body) {
    const FatalHandler numerical = SetFatalHandler(ThrowNumerical);
    void (*const fileLibrary)(const char*, const char*) = Img_exit_handler;
    Img_exit_handler = ThrowFileLibrary;
    Status status;
    try {
        status = body();
    } catch (const FatalFailure& failure) {
        status = Status::Error(StatusCode::kInternal, failure.message);
    } catch (const std::bad_alloc&) {
        // std::bad_alloc is itself a std::exception, so this clause has to stand before the
        // general one to give its own text.
        status = Status::Error(StatusCode::kInternal, "out of memory");
    } catch (const std::exception& e) {
        status = Status::Error(StatusCode::kInternal, e.what());
    } catch (...) {
        status = Status::Error(StatusCode::kInternal, "unexpected failure");
    }
    SetFatalHandler(numerical);
    Img_exit_handler = fileLibrary;
    return status;
}

Status Invalid(std::string text) {
    return Status::Error(StatusCode::kInvalidArgument, std::move(text));
}

// Checks the public options and translates them for the stabiliser, stopping at the first one
// refused. *out may then be partly filled, so callers use it only after an ok status. The file
// names are not set here: Stabilize adds them, and PlanStabilization has none.
Status ToOptions(const StabilizeOptions& in, stabilize::Options* out) {
    std::string why;
    if (!stabilize::ParseSmooth(in.smooth, &out->smooth, &why)) return Invalid("smooth: " + why);
    if (!stabilize::ParseCrop(in.crop, &out->crop, &out->cropRatio, &why)) return Invalid(why);
    if (!stabilize::ParseBorder(in.border, &out->border))
        return Invalid("border takes black, replicate or mirror, not '" + in.border + "'");
    if (in.window < 10 || in.window > 100000) return Invalid("window takes 10 to 100000 frames");
    out->smooth.window = in.window;
    // Integer division: a window of 300 frames overlaps the next by 60. The lower limit of 10
    // checked above keeps the overlap at two frames or more.
    out->smooth.overlap = in.window / 5;
    out->robust = in.robust;
    out->motion = in.motion;
    out->csv = in.csv;
    out->codec = in.codec;
    out->color = in.color;
    const std::string& k = in.input.kind;
    // An empty kind passes and leaves the choice to the reader; other words are refused here,
    // before a file is opened.
    if (!k.empty() && k != "pair" && k != "y4m" && k != "video" && k != "raw")
        return Invalid("unknown input kind '" + k + "'; pair, y4m, video or raw");
    out->inputKind = k;
    out->raw = in.input.raw;
    return Status::Ok();
}

// Copies the stabiliser's outcome into the public plan. The resize drops surplus frames of a plan
// used before, and each remaining entry is overwritten in full.
void ToPlan(const stabilize::Outcome& outcome, StabilizePlan* plan) {
    plan->crop = outcome.crop;
    plan->frames.resize(outcome.frames.size());
    for (size_t i = 0; i < outcome.frames.size(); ++i) {
        const stabilize::FrameRecord& f = outcome.frames[i];
        StabilizedFrame& g = plan->frames[i];
        for (int j = 0; j < 6; ++j) {
            g.camera[j] = f.camera[j];
            g.smoothed[j] = f.smoothed[j];
            g.correction[j] = f.correction[j];
        }
        g.reason = PairReasonName(f.reason);
    }
}

}  // namespace

// Options are checked before the stabiliser runs, so a bad option touches no file. Numerical and
// library failures inside the run come back as kInternal through Guarded.
Status Stabilize(const std::string& input, const std::string& output, const StabilizeOptions& options,
                 StabilizePlan* plan) {
    stabilize::Options o;
    Status checked = ToOptions(options, &o);
    if (!checked.ok()) return checked;
    o.input = input;
    o.output = output;
    return Guarded([&]() {
        std::string message;
        stabilize::Outcome outcome;
        const int status = stabilize::Run(o, &message, &outcome);
        // The run reports by number: 2 is a request it cannot take, any other nonzero value
        // becomes an I/O error. The plan is filled only after 0, so a failed run leaves the
        // caller's plan as it was.
        if (status == 2) return Invalid(message);
        if (status != 0) return Status::Error(StatusCode::kIoError, message);
        if (plan != nullptr) ToPlan(outcome, plan);
        return Status::Ok();
    });
}

// Checks all models before planning, so the planner receives finite, invertible maps; messages
// count pairs from 1, as the header does.
Status PlanStabilization(const std::vector<std::array<double, 6>>& models, int width, int height,
                         const StabilizeOptions& options, StabilizePlan* plan) {
    if (plan == nullptr) return Invalid("no place for the plan");
    if (width < kMinSide || height < kMinSide || width > kMaxSide || height > kMaxSide)
        return Invalid("frames of " + std::to_string(width) + " x " + std::to_string(height) +
                       " samples; 8 to 16384 a side are taken");
    if (models.empty()) return Invalid("no pair models: at least one pair is needed");
    stabilize::Options o;
    Status checked = ToOptions(options, &o);
    if (!checked.ok()) return checked;
    // Frame 0 has no pair before it and gets the identity, which shifts the models by one:
    // affine[i] is models[i - 1], and two models make three entries.
    std::vector<stabilize::Affine> affine(1, stabilize::Identity());
    for (size_t i = 0; i < models.size(); ++i) {
        for (double v : models[i])
            if (!std::isfinite(v))
                return Invalid("pair " + std::to_string(i + 1) + ": a parameter that is not finite");
        // Determinant of the linear part {{a1, a2}, {a4, a5}}. The identity gives 1; a model
        // shrinking both axes to 0.00001 gives 1e-10 and is refused. The negated comparison also
        // refuses a NaN, which huge but finite parameters can produce as infinity minus infinity.
        const double det = models[i][1] * models[i][5] - models[i][2] * models[i][4];
        if (!(std::fabs(det) > 1e-9)) return Invalid("pair " + std::to_string(i + 1) + ": a singular model");
        affine.push_back(models[i]);
    }
    return Guarded([&]() {
        stabilize::Outcome outcome;
        std::string why;
        if (!stabilize::PlanPath(affine, {}, o, width, height, &outcome, &why))
            return Status::Error(StatusCode::kInternal, why);
        ToPlan(outcome, plan);
        return Status::Ok();
    });
}

Status WarpStabilized(const FrameView& frame, ChromaFormat format, const double correction[6],
                      const std::string& border, Frame* out) {
    if (out == nullptr) return Invalid("no place for the frame");
    if (correction == nullptr) return Invalid("no correction");
    stabilize::Border b;
    if (!stabilize::ParseBorder(border, &b))
        return Invalid("border takes black, replicate or mirror, not '" + border + "'");
    const int w = frame.y.width, h = frame.y.height;
    // Besides the limit per side there is one on the area: 8192 x 8192 is exactly 2^26 samples and
    // passes, 16384 x 16384 does not.
    if (w < 1 || h < 1 || w > kMaxSide || h > kMaxSide || static_cast<long long>(w) * h > kMaxSamples)
        return Invalid("a frame of " + std::to_string(w) + " x " + std::to_string(h) + " luma samples");
    // A negative stride is fine when its magnitude covers a row: for a width of 640, -640 passes
    // and 600 is refused.
    if (frame.y.data == nullptr || (frame.y.stride < w && -frame.y.stride < w))
        return Invalid("luminance plane: no data, or a stride shorter than a row");
    stabilize::Affine map;
    for (int j = 0; j < 6; ++j) {
        if (!std::isfinite(correction[j])) return Invalid("a correction that is not finite");
        map[j] = correction[j];
    }
    const bool color = format != ChromaFormat::k400 && frame.u.data != nullptr && frame.v.data != nullptr;
    const lumen::ChromaFormat f = !color                         ? lumen::YUV400
                                  : format == ChromaFormat::k420 ? lumen::YUV420
                                  : format == ChromaFormat::k422 ? lumen::YUV422
                                                                 : lumen::YUV444;
    return Guarded([&]() {
        lumen::YUVImage source(f, w, h), target(f, w, h);
        // Copies row by row, because the view may have gaps between rows or run bottom up while
        // the image's rows lie packed. Returns false, copying nothing, when the plane's size
        // differs from the image's.
        auto copyIn = [](const PlaneView& p, lumen::YUVImage& image, lumen::CompType c) {
            if (p.width != image.Width(c) || p.height != image.Height(c) || p.data == nullptr) return false;
            for (int y = 0; y < p.height; ++y)
                std::memcpy(image.GetArray(c) + static_cast<size_t>(y) * p.width, p.data + y * p.stride,
                            static_cast<size_t>(p.width));
            return true;
        };
        copyIn(frame.y, source, lumen::COMP_Y);
        if (color && (!copyIn(frame.u, source, lumen::COMP_U) || !copyIn(frame.v, source, lumen::COMP_V)))
            return Invalid("chroma planes of " + std::to_string(frame.u.width) + " x " +
                           std::to_string(frame.u.height) + " samples; " +
                           std::to_string(source.Width(lumen::COMP_U)) + " x " +
                           std::to_string(source.Height(lumen::COMP_U)) + " expected");
        stabilize::WarpFrame(source, map, b, target);
        // *out is first written here, after the warp. The source image holds its own copy of the
        // samples, so the view may even point into the planes of *out.
        out->format = color ? format : ChromaFormat::k400;
        out->width = w;
        out->height = h;
        out->chroma_width = color ? target.Width(lumen::COMP_U) : 0;
        out->chroma_height = color ? target.Height(lumen::COMP_U) : 0;
        auto copyOut = [&](lumen::CompType c, std::vector<std::uint8_t>* to) {
            const size_t n = static_cast<size_t>(target.Width(c)) * target.Height(c);
            to->assign(target.GetArray(c), target.GetArray(c) + n);
        };
        copyOut(lumen::COMP_Y, &out->y);
        if (color) {
            copyOut(lumen::COMP_U, &out->u);
            copyOut(lumen::COMP_V, &out->v);
        } else {
            // A reused Frame must not keep chroma planes from an earlier call.
            out->u.clear();
            out->v.clear();
        }
        return Status::Ok();
    });
}

}  // namespace gmc
