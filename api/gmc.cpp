// The library's public interface over the sequence engine, the compensator
// and the frame readers. Every entry point checks its arguments before any
// internal code sees them and runs that code under a guard that turns the
// internal fatal paths (numerical failures, allocation failures, the file
// library's exits) into a Status for the caller.
#include "gmc/gmc.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>

#include "FrameIO.h"
#include "GlobalMotionCompensator.h"
#include "HelperFunctions.h"
#include "InputOpening.h"
#include "Kernels.h"
#include "MotionModel.h"
#include "PairResult.h"
#include "SequenceEngine.h"
#include "Vids.h"
#include "VidsFile.h"
#include "YUVImage.h"
#include "gmc/version.h"

namespace gmc {

namespace {

using lumen::COMP_U;
using lumen::COMP_V;
using lumen::COMP_Y;

// What the guard's handlers throw; no std::exception, so nothing on the way
// up takes it for another kind of failure.
struct FatalFailure {
    std::string message;
};

// A null text counts as empty, since building a std::string from a null pointer is undefined.
// Leaving by exception unwinds the internal frames up to Guarded, so their destructors run.
[[noreturn]] void ThrowNumerical(const char* text) {
    throw FatalFailure{std::string("numerical failure: ") + (text != nullptr ? text : "")};
}

[[noreturn]] void ThrowFileLibrary(const char* function, const char* message) {
    throw FatalFailure{std::string("file library failure: ") + (function != nullptr ? function : "") + ": " +
                       (message != nullptr ? message : "")};
}

// Installs the throwing handlers on this thread for the guard's lifetime.
class FatalGuard {
  public:
    // The initializers save the handlers and the message setting in force before the body replaces
    // them, which lets guards nest: an inner one puts back what the outer one had installed.
    FatalGuard()
        : numerical(SetFatalHandler(ThrowNumerical)), fileLibrary(Img_exit_handler), quiet(Img_messages_off) {
        Img_exit_handler = ThrowFileLibrary;
        // The status carries the failure: the file library prints nothing.
        Img_messages_off = 1;
    }
    // Runs on normal return and on unwinding alike, so a failure cannot leave the throwing
    // handlers behind for code outside a guard.
    ~FatalGuard() {
        SetFatalHandler(numerical);
        Img_exit_handler = fileLibrary;
        Img_messages_off = quiet;
    }
    // A copy would restore the saved handlers a second time, at the wrong moment.
    FatalGuard(const FatalGuard&) = delete;
    FatalGuard& operator=(const FatalGuard&) = delete;

  private:
    FatalHandler numerical;
    void (*fileLibrary)(const char*, const char*);
    int quiet;
};

Status Invalid(std::string text) {
    return Status::Error(StatusCode::kInvalidArgument, std::move(text));
}

// Runs body() with the fatal paths turned into a kInternal status.
template <typename Body>
Status Guarded(Body&& body) {
    // Declared outside the try block, so the handlers stay in force while the catch clauses build
    // the status and are restored after that.
    FatalGuard guard;
    try {
        // A status the body returns itself, such as an argument error found late, passes through
        // unchanged.
        return body();
    } catch (const FatalFailure& failure) {
        // FatalFailure is no std::exception, so without this clause it would end in the last one
        // and lose its text.
        return Status::Error(StatusCode::kInternal, failure.message);
    } catch (const std::bad_alloc&) {
        // Must stand before the std::exception clause, which would otherwise match first, because
        // bad_alloc derives from it.
        return Status::Error(StatusCode::kInternal, "out of memory");
    } catch (const std::exception& e) {
        return Status::Error(StatusCode::kInternal, e.what());
    } catch (...) {
        return Status::Error(StatusCode::kInternal, "unexpected failure");
    }
}

// k400 takes the default branch, and so would a value outside the enumeration. Callers therefore
// test KnownFormat first, or a bad format would quietly become luminance only.
lumen::ChromaFormat ToLumen(ChromaFormat f) {
    switch (f) {
        case ChromaFormat::k420:
            return lumen::YUV420;
        case ChromaFormat::k422:
            return lumen::YUV422;
        case ChromaFormat::k444:
            return lumen::YUV444;
        default:
            return lumen::YUV400;
    }
}

// Formats beyond the four give luminance-only frames.
ChromaFormat FromLumen(lumen::ChromaFormat f) {
    switch (f) {
        case lumen::YUV420:
            return ChromaFormat::k420;
        case lumen::YUV422:
            return ChromaFormat::k422;
        case lumen::YUV444:
            return ChromaFormat::k444;
        default:
            return ChromaFormat::k400;
    }
}

// An enum class can hold any value of its underlying type after a cast, so the public functions
// test the format before they use it.
bool KnownFormat(ChromaFormat f) {
    return f == ChromaFormat::k400 || f == ChromaFormat::k420 || f == ChromaFormat::k422 ||
           f == ChromaFormat::k444;
}

std::string SizeText(int width, int height) {
    return std::to_string(width) + " x " + std::to_string(height);
}

// The limits gmc applies to its input, with its words.
Status CheckFrameSize(int width, int height) {
    // The sides are tested before the product so that the message names the limit that was broken
    // first.
    if (width > kMaxSide || height > kMaxSide)
        return Invalid("frames of " + SizeText(width, height) + " luma samples exceed the limit of " +
                       std::to_string(kMaxSide) + " samples per side");
    // One factor is widened before the multiplication: 65536 x 65536 is 4294967296, more than a
    // 32-bit int holds.
    if (static_cast<long long>(width) * height > kMaxSamples)
        return Invalid("frames of " + SizeText(width, height) + " luma samples exceed the limit of " +
                       std::to_string(kMaxSamples) + " samples per frame");
    if (width < kMinSide || height < kMinSide)
        return Invalid("frames of " + SizeText(width, height) +
                       " luma samples are smaller than the minimum of " + SizeText(kMinSide, kMinSide));
    return Status::Ok();
}

// Establishes what CopyIn relies on: data present, exact size, and rows that do not overlap. The
// text in `what` opens the message, so the caller learns which plane was refused.
Status CheckPlane(const PlaneView& plane, int width, int height, const char* what) {
    if (plane.data == nullptr) return Invalid(std::string(what) + ": no data");
    if (plane.width != width || plane.height != height)
        return Invalid(std::string(what) + " of " + SizeText(plane.width, plane.height) + " samples; " +
                       SizeText(width, height) + " expected");
    // The stride's magnitude counts, so images stored bottom up pass with a negative stride. For a
    // width of 640, strides of 640 and -640 are taken, 639 and -639 refused.
    if (plane.stride < width && -plane.stride < width)
        return Invalid(std::string(what) + ": a stride of " + std::to_string(plane.stride) +
                       " bytes is shorter than a row of " + std::to_string(width));
    return Status::Ok();
}

// The target is packed, with `width` bytes per row, while the source steps by its stride. The
// offset is signed: with width 4 and stride -8, row 2 is read from data - 16 and lands at to + 8.
// The plane must have passed CheckPlane.
void CopyIn(const PlaneView& plane, unsigned char* to, int width, int height) {
    for (int y = 0; y < height; ++y)
        std::memcpy(to + static_cast<size_t>(y) * width,
                    plane.data + static_cast<std::ptrdiff_t>(y) * plane.stride, static_cast<size_t>(width));
}

void CopyPlaneOut(const lumen::YUVImage& image, lumen::CompType c, std::vector<std::uint8_t>* to) {
    const lumen::YUVImage& source = image;
    const size_t n = static_cast<size_t>(source.Width(c)) * static_cast<size_t>(source.Height(c));
    const unsigned char* data = source.GetArray(c);
    // A missing or empty plane gives an empty vector, so what an earlier frame left in it is not
    // mistaken for this one's samples.
    if (data == nullptr || n == 0) {
        to->clear();
        return;
    }
    // The planes are read as packed, Width x Height bytes without padding. assign reuses the
    // vector's storage when it is large enough, which helps callers that pass the same Frame
    // again.
    to->assign(data, data + n);
}

// The frame's planes as a Frame of `format` (k400: luminance only).
void CopyFrameOut(const lumen::YUVImage& image, ChromaFormat format, Frame* out) {
    out->format = format;
    out->width = image.Width(COMP_Y);
    out->height = image.Height(COMP_Y);
    CopyPlaneOut(image, COMP_Y, &out->y);
    // The format asked for decides, not the planes the image has. Chroma left in a reused Frame is
    // emptied, so its fields agree with k400.
    if (format == ChromaFormat::k400) {
        out->chroma_width = out->chroma_height = 0;
        out->u.clear();
        out->v.clear();
        return;
    }
    // One chroma size is stored for both planes, taken from U.
    out->chroma_width = image.Width(COMP_U);
    out->chroma_height = image.Height(COMP_U);
    CopyPlaneOut(image, COMP_U, &out->u);
    CopyPlaneOut(image, COMP_V, &out->v);
}

// The image constructors report no status, so a failed allocation is found here by its null plane.
// With `chroma` false the U and V planes may be missing.
bool PlanesAllocated(const lumen::YUVImage& image, bool chroma) {
    if (image.GetArray(COMP_Y) == nullptr) return false;
    return !chroma || (image.GetArray(COMP_U) != nullptr && image.GetArray(COMP_V) != nullptr);
}

// The frame geometry gmc gives the engine for a stream input.
void DescribeGeometry(lumen::VidsFile* geometry, int width, int height, ChromaFormat format) {
    // Images built on this geometry take their chroma size from it, so it must be fully described
    // before the first one is constructed.
    geometry->SetWidth(width);
    geometry->SetHeight(height);
    geometry->SetSamplingMatrices(ToLumen(format), false);
}

// Collects what the estimator prints into whole lines for the log callback.
class ConsoleLines {
  public:
    // fopencookie makes a FILE whose output goes to Write, with this object as the cookie;
    // reading, seeking and closing have no function of their own. The address of the object is
    // registered with the stream, so the object must stay where it is, which the deleted copy
    // operations ensure.
    ConsoleLines() {
        cookie_io_functions_t functions = {nullptr, &ConsoleLines::Write, nullptr, nullptr};
        // May be null on failure; SequenceEstimator::Create tests Stream() and reports it as out
        // of memory.
        stream = fopencookie(this, "w", functions);
    }
    ~ConsoleLines() {
        // Closing flushes buffered bytes through Write into `pending`, which still exists because
        // members are destroyed after the destructor's body.
        if (stream != nullptr) std::fclose(stream);
    }
    ConsoleLines(const ConsoleLines&) = delete;
    ConsoleLines& operator=(const ConsoleLines&) = delete;

    std::FILE* Stream() const { return stream; }
    // Hands every complete line to `log`, keeping a partial last line.
    void Deliver(const LogCallback& log) {
        if (stream == nullptr) return;
        // Text may still sit in the stdio buffer; the flush moves it through Write into `pending`,
        // where the search below can see it.
        std::fflush(stream);
        size_t start = 0;
        // With "ab\ncd\nef" pending, the loop hands over "ab" and "cd" without their newlines and
        // ends with start at 6; the erase then leaves "ef" to be completed by later output.
        for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
            // Without a callback the lines are still consumed, so `pending` does not grow from
            // pair to pair.
            if (log) {
                try {
                    log(pending.substr(start, end - start));
                } catch (...) {
                    // A throwing callback loses its line, not the pair.
                }
            }
        }
        pending.erase(0, start);
    }

  private:
    // Called from inside the C library, through which no exception may pass. A failed append is
    // therefore caught and answered with 0, which a cookie stream takes as a write error.
    static ssize_t Write(void* cookie, const char* data, size_t size) {
        try {
            static_cast<ConsoleLines*>(cookie)->pending.append(data, size);
        } catch (...) {
            return 0;
        }
        return static_cast<ssize_t>(size);
    }
    std::FILE* stream = nullptr;
    std::string pending;
};

// The file library keeps names and descriptors in static buffers: one
// opening or creation of a pair at a time.
std::mutex& FileLibrary() {
    // A local static is built at its first use, and the language makes that safe between threads.
    // FrameReader::Open and PairSpool::Finish hold this mutex; it is not recursive, so code
    // running under either must not take it again.
    static std::mutex m;
    return m;
}

// The largest value Create takes for Options::threads.
constexpr int kMostThreads = 256;

// The kernels' thread count is one setting of the process, read by every
// kernel call. Calls enter with the count their object asks for: calls of
// the count in force run side by side; another count waits until none runs,
// and once one waits, no newcomer of the count in force starts before it.
class KernelThreads {
  public:
    // There is one gate for the process, because the setting it protects belongs to the process
    // and not to an estimator.
    static KernelThreads& Get() {
        static KernelThreads gate;
        return gate;
    }
    // n as Options::threads: 0 the process default.
    void Enter(int n) {
        // Held through the decision and the change of the count. Waiting releases it, so running
        // calls can leave.
        std::unique_lock<std::mutex> lock(mutex);
        // Read before this gate first changes the count. Taken later, a count set for some other
        // object could pass for the default.
        if (processDefault == 0) processDefault = kernels::Threads();
        if (n < 1) n = processDefault;
        bool changer = false;
        // Say 4 is in force with calls running. A call for 8 becomes a changer and waits, and a
        // newcomer for 4 sees one other changer and waits too. The last Leave wakes both. If the
        // newcomer wakes first it finds active at 0 but a changer ahead of it, and waits again;
        // the call for 8 then goes in, and the newcomer becomes a changer in its turn.
        for (;;) {
            // A call is counted once, however often it wakes. It remains a changer even if another
            // call brings its count into force meanwhile, so the one decrement after the loop
            // matches.
            if (!changer && kernels::Threads() != n) {
                changer = true;
                ++changers;
            }
            // A changer leaves itself out of the count, or it would wait for itself.
            const int others = changers - (changer ? 1 : 0);
            // With nothing running the count may be changed. A changer may go at once, but a call
            // that is no changer still gives way to those waiting.
            if (active == 0 && (changer || others == 0)) break;
            // The count is already right and nobody waits for another, so this call joins those
            // running.
            if (kernels::Threads() == n && others == 0) break;
            changed.wait(lock);
        }
        if (changer) --changers;
        // When the counts differ here, the loop was left through the test for active == 0, so no
        // kernel sees its thread count change while it runs.
        if (kernels::Threads() != n) kernels::SetThreads(n);
        ++active;
    }
    void Leave() {
        std::lock_guard<std::mutex> lock(mutex);
        // Calls still running block a change, so there is nothing to announce until the last one
        // leaves. All waiters are woken because several may want the same count and can then go in
        // together.
        if (--active == 0) changed.notify_all();
    }

  private:
    // Guards the three counters below and the changes this gate makes to the kernels' setting.
    std::mutex mutex;
    std::condition_variable changed;
    int active = 0;          // calls running
    int changers = 0;        // calls waiting for another count
    int processDefault = 0;  // GMC_THREADS or the cores, as found at the first call
};

class ThreadsScope {
  public:
    // Scopes must not be nested on one thread with different counts: the inner Enter would wait
    // for the outer call to leave, which cannot happen.
    explicit ThreadsScope(int n) { KernelThreads::Get().Enter(n); }
    // Also runs when the kernels fail by exception. Without it `active` would stay above 0 and a
    // call for another count would wait forever.
    ~ThreadsScope() { KernelThreads::Get().Leave(); }
    ThreadsScope(const ThreadsScope&) = delete;
    ThreadsScope& operator=(const ThreadsScope&) = delete;
};

Reason FromPairReason(PairReason r) {
    switch (r) {
        case PairReason::kAccepted:
            return Reason::kAccepted;
        case PairReason::kRejected:
            return Reason::kRejected;
        case PairReason::kEstimate:
            return Reason::kEstimate;
        case PairReason::kWideSearch:
            return Reason::kWideSearch;
        case PairReason::kHeld:
            return Reason::kHeld;
        case PairReason::kIdentity:
            return Reason::kIdentity;
        case PairReason::kNoFit:
            return Reason::kNoFit;
        // Both leave the switch for the return below, which also covers values outside the
        // enumeration, so the result is always a named Reason.
        case PairReason::kNone:
        case PairReason::kFirst:
            break;
    }
    return Reason::kFirst;
}

}  // namespace

const char* Version() {
    return GMC_VERSION_STRING;
}

// The texts come from PairReasonName, so the public names and the internal ones cannot drift
// apart.
const char* ReasonName(Reason reason) {
    switch (reason) {
        case Reason::kFirst:
            return PairReasonName(PairReason::kFirst);
        case Reason::kAccepted:
            return PairReasonName(PairReason::kAccepted);
        case Reason::kRejected:
            return PairReasonName(PairReason::kRejected);
        case Reason::kEstimate:
            return PairReasonName(PairReason::kEstimate);
        case Reason::kWideSearch:
            return PairReasonName(PairReason::kWideSearch);
        case Reason::kHeld:
            return PairReasonName(PairReason::kHeld);
        case Reason::kIdentity:
            return PairReasonName(PairReason::kIdentity);
        case Reason::kNoFit:
            return PairReasonName(PairReason::kNoFit);
    }
    // Reached for a value outside the enumeration; an empty string rather than null, so the result
    // can be printed as it is.
    return "";
}

// Answers 0 x 0 for luminance only, for an unknown format and for sizes below 1. Either result
// pointer may be null. The limits of CheckFrameSize are not applied here.
void ChromaSize(ChromaFormat f, int width, int height, int* chroma_width, int* chroma_height) {
    int cw = 0, ch = 0;
    if (KnownFormat(f) && f != ChromaFormat::k400 && width > 0 && height > 0) {
        // The file geometry decides, as it does for the engine's frames.
        lumen::VidsFile geometry;
        DescribeGeometry(&geometry, width, height, f);
        cw = geometry.Width(COMP_U);
        ch = geometry.Height(COMP_U);
    }
    if (chroma_width != nullptr) *chroma_width = cw;
    if (chroma_height != nullptr) *chroma_height = ch;
}

// ---------------------------------------------------------------------------

struct SequenceEstimator::Impl {
    int width = 0;
    int height = 0;
    Options options;
    lumen::VidsFile geometry;  // outlives the engine, which keeps a reference
    std::unique_ptr<SequenceEngine> engine;
    ConsoleLines console;
    // Set by the first Push that completes a pair and not cleared again; until then Compensated
    // refuses.
    bool paired = false;
    std::string failure;  // set after a kInternal failure
};

SequenceEstimator::SequenceEstimator() : impl(new Impl) {}
// Defined after Impl, because destroying the object needs the complete type.
SequenceEstimator::~SequenceEstimator() = default;

Status SequenceEstimator::Create(int width, int height, const Options& options,
                                 std::unique_ptr<SequenceEstimator>* out) {
    if (out == nullptr) return Invalid("no place for the estimator");
    // Cleared before any check, so after a failure the caller holds no estimator, not even one
    // passed in from earlier.
    out->reset();
    if (!KnownFormat(options.format)) return Invalid("unknown chroma format");
    if (options.threads < 0 || options.threads > kMostThreads)
        return Invalid("threads " + std::to_string(options.threads) + ": 0 (the default) to " +
                       std::to_string(kMostThreads) + " are taken");
    Status size = CheckFrameSize(width, height);
    if (!size.ok()) return size;
    std::unique_ptr<SequenceEstimator> made;
    // The estimator is built in `made` and handed over after success. A failure halfway, thrown or
    // returned, leaves a partial object that is destroyed when this function returns.
    Status status = Guarded([&]() {
        made.reset(new SequenceEstimator);
        Impl& s = *made->impl;
        s.width = width;
        s.height = height;
        s.options = options;
        if (s.geometry.Record() == nullptr) return Status::Error(StatusCode::kInternal, "out of memory");
        DescribeGeometry(&s.geometry, width, height, options.format);
        // Warping colour needs both the option and a format with chroma; with k400 the option has
        // no effect.
        const bool color = options.color && options.format != ChromaFormat::k400;
        s.engine.reset(new SequenceEngine(s.geometry, color, options.robust));
        // The input frame must have its chroma planes whatever the options say, the compensated
        // one just when colour is warped.
        if (!PlanesAllocated(s.engine->NextFrame(), true) ||
            !PlanesAllocated(s.engine->Compensated(), color) || s.console.Stream() == nullptr)
            return Status::Error(StatusCode::kInternal, "out of memory");
        // From here the engine prints to the console stream, and Push passes the lines on to the
        // log callback.
        s.engine->SetConsole(s.console.Stream());
        return Status::Ok();
    });
    if (status.ok()) *out = std::move(made);
    return status;
}

Status SequenceEstimator::Push(const FrameView& frame, PairResult* record, bool* paired) {
    // Set first, so each early return below reports no pair.
    if (paired != nullptr) *paired = false;
    Impl& s = *impl;
    // A failure inside the engine may have interrupted it halfway through a pair, so its state is
    // no longer relied on. Argument errors do not come here: after one, the caller may push a
    // corrected frame.
    if (!s.failure.empty())
        return Status::Error(StatusCode::kInternal, "the estimator stopped at an earlier failure (" +
                                                        s.failure + "); make a new one");
    Status checked = CheckPlane(frame.y, s.width, s.height, "luminance plane");
    if (!checked.ok()) return checked;
    // The engine's own buffer receives the samples, so the caller's planes are needed just for the
    // duration of this call. Nothing is written to it until every check has passed.
    lumen::YUVImage& next = s.engine->NextFrame();
    const bool hasChroma = s.options.format != ChromaFormat::k400;
    const int cw = next.Width(COMP_U), ch = next.Height(COMP_U);
    // One plane is enough to count as given; the other is then found missing by CheckPlane instead
    // of being replaced by grey.
    const bool chromaGiven = frame.u.data != nullptr || frame.v.data != nullptr;
    if (hasChroma && chromaGiven) {
        checked = CheckPlane(frame.u, cw, ch, "chroma plane U");
        if (checked.ok()) checked = CheckPlane(frame.v, cw, ch, "chroma plane V");
        if (!checked.ok()) return checked;
    } else if (hasChroma && s.options.color) {
        // Without colour warping the same frame would be accepted, and its chroma filled with grey
        // below.
        return Invalid("the estimator warps colour: every frame needs its chroma planes U and V");
    }

    Status status = Guarded([&]() {
        CopyIn(frame.y, next.GetArray(COMP_Y), s.width, s.height);
        // Chroma the caller leaves out is neutral grey, never stale bytes.
        for (lumen::CompType c : {COMP_U, COMP_V}) {
            // With k400 the chroma planes of the frame are left as they are.
            if (!hasChroma) break;
            unsigned char* plane = next.GetArray(c);
            if (chromaGiven)
                CopyIn(c == COMP_U ? frame.u : frame.v, plane, cw, ch);
            else
                std::memset(plane, 128, static_cast<size_t>(cw) * static_cast<size_t>(ch));
        }
        ::PairResult r;
        bool got = false;
        {
            // The scope closes before the log callback runs, so the callback does not hold up
            // calls that wait for another thread count.
            ThreadsScope threads(s.options.threads);
            got = s.engine->Push(&r);
        }
        // Delivered whether or not a pair was completed, so the lines reach the callback with the
        // push that caused them.
        s.console.Deliver(s.options.log);
        // A push that completes no pair is still a success; the caller tells the difference by
        // `paired`, and `record` stays untouched.
        if (!got) return Status::Ok();
        s.paired = true;
        if (paired != nullptr) *paired = true;
        if (record != nullptr) {
            record->pair = r.pair;
            // Copied field by field because the engine's ::PairResult and the public PairResult
            // are separate types.
            for (int i = 0; i < 6; ++i) {
                record->estimate[i] = r.estimate[i];
                record->applied[i] = r.applied[i];
            }
            record->accepted = r.accepted;
            record->blocks = r.blocks;
            record->mae = r.mae;
            record->mae_identity = r.maeIdentity;
            record->iterations = r.iterations;
            record->estimation_ms = r.estMs;
            record->compensation_ms = r.compMs;
            record->reason = FromPairReason(r.reason);
        }
        return Status::Ok();
    });
    // Keeps the cause, which makes the estimator refuse further frames and name this failure each
    // time.
    if (status.code == StatusCode::kInternal) s.failure = status.message;
    return status;
}

Status SequenceEstimator::Mask(std::vector<std::uint8_t>* pixels) const {
    if (pixels == nullptr) return Invalid("no place for the mask");
    return Guarded([&]() {
        const BinImage& mask = impl->engine->Mask();
        const unsigned char* data = mask.GetArray(COMP_Y);
        if (data == nullptr) return Status::Error(StatusCode::kInternal, "the mask has no plane");
        // Gives one byte per luma sample, row after row without padding, with the values as the
        // mask stores them.
        pixels->assign(data, data + static_cast<size_t>(impl->width) * static_cast<size_t>(impl->height));
        return Status::Ok();
    });
}

Status SequenceEstimator::MaskBlocks(std::vector<std::uint8_t>* blocks, int* columns, int* rows) const {
    if (blocks == nullptr) return Invalid("no place for the mask blocks");
    return Guarded([&]() {
        const BinImage& mask = impl->engine->Mask();
        const unsigned char* data = mask.GetArray(COMP_Y);
        if (data == nullptr) return Status::Error(StatusCode::kInternal, "the mask has no plane");
        // The division drops incomplete blocks: a width of 100 gives 12 columns, and the last 4
        // samples of each row belong to no entry.
        const int w = impl->width, bx = impl->width / 8, by = impl->height / 8;
        // Entries run row by row and become 0 or 1. At width 64 there are 8 columns, so block
        // column 2 of row 1 is entry 1 * 8 + 2 = 10 and is read from sample 8 * 64 + 16 = 528.
        blocks->assign(static_cast<size_t>(bx) * static_cast<size_t>(by), 0);
        // Blocks are marked whole: their top left sample tells.
        for (int j = 0; j < by; ++j)
            for (int i = 0; i < bx; ++i)
                (*blocks)[static_cast<size_t>(j) * bx + i] =
                    data[static_cast<size_t>(8 * j) * w + 8 * i] != 0;
        if (columns != nullptr) *columns = bx;
        if (rows != nullptr) *rows = by;
        return Status::Ok();
    });
}

Status SequenceEstimator::Compensated(Frame* frame) const {
    if (frame == nullptr) return Invalid("no place for the frame");
    // Before the first pair the engine's compensated frame has not been filled for the caller.
    if (!impl->paired) return Invalid("no pair has been processed yet");
    return Guarded([&]() {
        // The same condition as in Create, which checked the chroma planes of this frame for that
        // case alone. Without colour the result is k400, even if the input has chroma.
        const bool color = impl->options.color && impl->options.format != ChromaFormat::k400;
        CopyFrameOut(impl->engine->Compensated(), color ? impl->options.format : ChromaFormat::k400, frame);
        return Status::Ok();
    });
}

int SequenceEstimator::Width() const {
    return impl->width;
}
int SequenceEstimator::Height() const {
    return impl->height;
}
int SequenceEstimator::FramesPushed() const {
    return impl->engine->FramesPushed();
}

// ---------------------------------------------------------------------------

Status Compensate(const FrameView& frame, ChromaFormat format, const double params[6], Frame* out) {
    if (out == nullptr) return Invalid("no place for the frame");
    if (params == nullptr) return Invalid("no parameters");
    if (!KnownFormat(format)) return Invalid("unknown chroma format");
    // There is no declared size to compare with, so the luminance view itself sets the size of the
    // frame.
    const int w = frame.y.width, h = frame.y.height;
    // The upper limits are those of the estimator, but kMinSide is not applied: frames down to 1 x
    // 1 are taken.
    if (w < 1 || h < 1 || w > kMaxSide || h > kMaxSide || static_cast<long long>(w) * h > kMaxSamples)
        return Invalid("a frame of " + SizeText(w, h) + " luma samples; 1 to " + std::to_string(kMaxSide) +
                       " per side and at most " + std::to_string(kMaxSamples) + " in all are taken");
    // The size matches itself here; the call is for the missing data and the short stride.
    Status checked = CheckPlane(frame.y, w, h, "luminance plane");
    if (!checked.ok()) return checked;
    // Chroma is optional even when the format has it: with neither plane the result is luminance
    // only, while a single plane leads to an error below.
    const bool color = format != ChromaFormat::k400 && (frame.u.data != nullptr || frame.v.data != nullptr);
    return Guarded([&]() {
        // The engine's own frames: geometry from the file description.
        lumen::VidsFile geometry;
        if (geometry.Record() == nullptr) return Status::Error(StatusCode::kInternal, "out of memory");
        // Uses the format that will really be processed, so no chroma is described when none was
        // given.
        DescribeGeometry(&geometry, w, h, color ? format : ChromaFormat::k400);
        lumen::YUVImage source(geometry);
        lumen::YUVImage target(geometry);
        if (!PlanesAllocated(source, color) || !PlanesAllocated(target, color))
            return Status::Error(StatusCode::kInternal, "out of memory");
        CopyIn(frame.y, source.GetArray(COMP_Y), w, h);
        if (color) {
            // The expected chroma size is known once the frame exists, which is why these checks
            // come later than the luminance one. Their errors still reach the caller as argument
            // errors.
            const int cw = source.Width(COMP_U), ch = source.Height(COMP_U);
            Status c = CheckPlane(frame.u, cw, ch, "chroma plane U");
            if (c.ok()) c = CheckPlane(frame.v, cw, ch, "chroma plane V");
            if (!c.ok()) return c;
            CopyIn(frame.u, source.GetArray(COMP_U), cw, ch);
            CopyIn(frame.v, source.GetArray(COMP_V), cw, ch);
        }
        // The six parameters are taken in the order of the model's parameter vector.
        MotionModel model;
        std::vector<double> values(params, params + 6);
        model.setParameterVector(values);
        GlobalMotionCompensator compensator(model);
        // 0 asks for the process default, since this function has no thread option. The scope is
        // held to the end of the body, so it covers both warps.
        ThreadsScope threads(0);
        compensator.Compensate(source, target);
        // Chroma is warped in a step of its own, from the same parameters as the luminance.
        if (color) SequenceEngine::WarpChroma(source, params, target);
        // The first write to `out`: every error returned before this point leaves the caller's
        // frame as it was.
        CopyFrameOut(target, color ? format : ChromaFormat::k400, out);
        return Status::Ok();
    });
}

// ---------------------------------------------------------------------------

namespace {

// Internally an empty kind stands for a pair; callers of the library see the word instead.
std::string KindName(const std::string& kind) {
    return kind.empty() ? "pair" : kind;
}

}  // namespace

struct FrameReader::Impl {
    std::string name;
    StreamInfo info;
    OpenedInput input;  // its reader fills `frame`, pairs included
    // Frames read so far, which is also the number of the next one, as used in error messages.
    long long index = 0;
    // One buffer, filled anew by each read; Next copies it out, so the caller's frames do not
    // depend on it.
    std::unique_ptr<lumen::YUVImage> frame;
};

FrameReader::FrameReader() : impl(new Impl) {}
FrameReader::~FrameReader() = default;

const StreamInfo& FrameReader::Info() const {
    return impl->info;
}

Status FrameReader::Open(const std::string& name, const ReaderOptions& options,
                         std::unique_ptr<FrameReader>* out) {
    if (out == nullptr) return Invalid("no place for the reader");
    out->reset();
    const std::string& k = options.kind;
    // An empty kind is allowed and goes on to OpenInput as it is.
    if (!k.empty() && k != "pair" && k != "y4m" && k != "video" && k != "raw")
        return Invalid("unknown input kind '" + k + "'; pair, y4m, video or raw");
    std::unique_ptr<FrameReader> made;
    // Held until this function returns, so no other opening or pair creation runs in between.
    std::lock_guard<std::mutex> one(FileLibrary());
    Status status = Guarded([&]() {
        made.reset(new FrameReader);
        Impl& s = *made->impl;
        s.name = name;
        std::string why;
        // Input that cannot be read is an I/O error; every other problem is reported as an invalid
        // argument, with the text from OpenInput.
        switch (OpenInput(name, k, options.raw, false, &s.input, &why)) {
            case InputProblem::kNone:
                break;
            case InputProblem::kUnreadable:
                return Status::Error(StatusCode::kIoError, why);
            default:
                return Invalid(why);
        }
        const video::StreamInfo& info = s.input.info;
        const std::string& kind = s.input.kind;
        s.frame = s.input.NewFrame();
        if (!PlanesAllocated(*s.frame, false)) return Status::Error(StatusCode::kInternal, "out of memory");
        s.info.kind = KindName(kind);
        s.info.width = info.width;
        s.info.height = info.height;
        // FromLumen may reduce the stream's format to k400. Next copies frames by this public
        // format, so what it delivers agrees with Info().
        s.info.format = FromLumen(info.format);
        s.info.frames = info.frames;
        s.info.frame_rate = info.FrameRate();
        s.info.interlaced = info.interlaced;
        return Status::Ok();
    });
    if (status.ok()) *out = std::move(made);
    return status;
}

// The end of the input is no error: the result is Ok with `got` false. A caller that passes no
// `got` cannot tell the end from a frame.
Status FrameReader::Next(Frame* frame, bool* got) {
    if (got != nullptr) *got = false;
    if (frame == nullptr) return Invalid("no place for the frame");
    Impl& s = *impl;
    return Guarded([&]() {
        video::FrameReader& reader = *s.input.reader;
        const video::FrameReader::Status r = reader.Next(*s.frame);
        if (r == video::FrameReader::kEnd) return Status::Ok();
        if (r == video::FrameReader::kError) {
            // Pairs, whose kind is empty, always get the message with the frame number; the other
            // readers' own text is preferred when they have one.
            const std::string cause =
                s.input.kind.empty() || reader.Error().empty()
                    ? "cannot read frame " + std::to_string(s.index) + " of input sequence '" + s.name + "'"
                    : reader.Error();
            return Status::Error(StatusCode::kIoError, cause);
        }
        // Advanced after a successful read, so a failure names the frame that could not be read.
        ++s.index;
        CopyFrameOut(*s.frame, s.info.format, frame);
        if (got != nullptr) *got = true;
        return Status::Ok();
    });
}

// Frames are skipped by reading them through Next, so the cost is that of reading. If 4 frames
// remain and 10 are to be skipped, the result is Ok with `skipped` at 4; on an error it holds the
// frames passed before it.
Status FrameReader::Skip(long long count, long long* skipped) {
    if (skipped != nullptr) *skipped = 0;
    if (count < 0) return Invalid("a negative count of frames to skip");
    // Reused for all reads, so its planes are not allocated anew for each frame.
    Frame frame;
    for (long long k = 0; k < count; ++k) {
        bool got = false;
        Status s = Next(&frame, &got);
        if (!s.ok() || !got) return s;
        if (skipped != nullptr) ++*skipped;
    }
    return Status::Ok();
}

// ---------------------------------------------------------------------------

namespace {

// "out/clip" gives "out", "clip" gives "." and "/clip" gives "/".
std::string FolderOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    // The general case below would give an empty string for a name directly under the root.
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// The frames of a pair output, gathered in an unnamed file beside it: the
// pair is created by Finish, when the number of frames is known.
class PairSpool : public video::FrameWriter {
  public:
    PairSpool(std::string pairName, const video::StreamInfo& info)
        : name(std::move(pairName)), stream(info) {}
    ~PairSpool() override { Abort(); }

    bool Open() {
        // The spool lies in the folder of the pair, so it takes its space on the file system where
        // the caller chose to write.
        std::string templ = FolderOf(name) + "/.gmc-spool.XXXXXX";
        // mkstemp writes the final name over the X's, so it needs a modifiable, null-terminated
        // buffer.
        std::vector<char> path(templ.begin(), templ.end());
        path.push_back('\0');
        const int fd = mkstemp(path.data());
        if (fd < 0) {
            error = "cannot create a file in " + FolderOf(name) + ": " + std::strerror(errno);
            return false;
        }
        // The name goes at once while the open descriptor keeps the data. The space is freed when
        // the spool closes, even if the process dies.
        unlink(path.data());
        spool = fdopen(fd, "w+b");
        if (spool == nullptr) {
            // Read before close, which may change errno. As fdopen failed, the descriptor is still
            // this function's to close.
            error = std::strerror(errno);
            close(fd);
            return false;
        }
        return true;
    }
    bool Write(const lumen::YUVImage& frame) override {
        const lumen::YUVImage& f = frame;
        // Frames go out as bare planes in the order of Planes(); Finish reads them back in that
        // same order and with the same sizes, so both loops must change together.
        for (lumen::CompType c : Planes()) {
            const size_t n = static_cast<size_t>(f.Width(c)) * static_cast<size_t>(f.Height(c));
            if (n > 0 && std::fwrite(f.GetArray(c), 1, n, spool) != n) {
                error = std::string("cannot write a frame: ") + std::strerror(errno);
                return false;
            }
        }
        // Counts complete frames; this becomes the number of images in the pair.
        ++written;
        return true;
    }
    bool Finish() override {
        // The spool is gone after Finish reached its end or after Abort, so the pair cannot be
        // created twice.
        if (spool == nullptr) return false;
        // The flush brings out delayed write errors, such as a full disk, before any earlier pair
        // is touched. An update stream also needs a reposition between writing and reading.
        if (std::fflush(spool) != 0 || std::fseek(spool, 0, SEEK_SET) != 0) {
            error = std::string("cannot read back the frames: ") + std::strerror(errno);
            return false;
        }
        std::lock_guard<std::mutex> one(FileLibrary());
        // An earlier pair of the name is kept as NAME.des~ and NAME.pic~,
        // and put back when the new one cannot be written.
        const std::vector<std::string> files = PairFiles();
        std::vector<bool> kept;
        // An entry is false when the rename failed, for instance because there was no such file;
        // the recovery below then has nothing to put back for it. Renaming replaces an older
        // backup.
        for (const std::string& f : files) kept.push_back(std::rename(f.c_str(), (f + "~").c_str()) == 0);
        lumen::VidsFile out;
        // The number of images is set before the files are created, and this is what the spool was
        // kept for.
        out.SetNumberOfImages(static_cast<int>(written));
        out.SetWidth(stream.width);
        out.SetHeight(stream.height);
        out.SetFrameRate(static_cast<float>(stream.FrameRate()));
        out.SetSamplingMatrices(stream.format, false);
        const int created = out.Open(name, lumen::OPEN_NEW);
        bool ok = created == lumen::RC_FILE_CREATED || created == lumen::RC_OK;
        if (!ok) error = "cannot create output sequence '" + name + "'";
        // Takes its plane sizes from the description set above, which match those of the spooled
        // frames.
        lumen::YUVImage frame(out);
        // Stops at the first failure, so the error names that frame. If creation failed the loop
        // does not run at all.
        for (long long k = 0; ok && k < written; ++k) {
            for (lumen::CompType c : Planes()) {
                const size_t n = static_cast<size_t>(frame.Width(c)) * static_cast<size_t>(frame.Height(c));
                if (n > 0 && std::fread(frame.GetArray(c), 1, n, spool) != n) ok = false;
            }
            if (ok && out.Write(frame, static_cast<int>(k)) != lumen::RC_TRANSFERRED) ok = false;
            if (!ok) error = "cannot write frame " + std::to_string(k) + " of output sequence '" + name + "'";
        }
        // Closed after a failed frame too, so that the files can then be removed; but an error
        // already found is not overwritten by one from closing.
        if (created == lumen::RC_FILE_CREATED || created == lumen::RC_OK) {
            if (out.Close() != lumen::RC_OK && ok) {
                ok = false;
                error = "cannot close output sequence '" + name + "'";
            }
        }
        // The incomplete files are removed first and the earlier pair takes their place again.
        // After success the backups stay beside the new pair.
        if (!ok) {
            for (size_t i = 0; i < files.size(); ++i) {
                std::remove(files[i].c_str());
                if (kept[i]) std::rename((files[i] + "~").c_str(), files[i].c_str());
            }
        }
        Abort();
        return ok;
    }
    // May be called repeatedly: Finish ends with it and the destructor calls it again.
    void Abort() override {
        if (spool != nullptr) std::fclose(spool);
        spool = nullptr;
    }

  private:
    // NAME.des and NAME.pic of the name NAME, NAME.des or NAME.pic.
    std::vector<std::string> PairFiles() const {
        // "clip", "clip.des" and "clip.pic" all lead to "clip.des" and "clip.pic". A name that is
        // nothing but the extension is kept whole, since the base would be empty.
        std::string base = name;
        for (const char* extension : {".des", ".pic"}) {
            const size_t n = std::strlen(extension);
            if (base.size() > n && base.compare(base.size() - n, n, extension) == 0)
                base.resize(base.size() - n);
        }
        return {base + ".des", base + ".pic"};
    }
    // The order and number of planes in the spool, used for writing and for reading back.
    std::vector<lumen::CompType> Planes() const {
        if (stream.format == lumen::YUV400) return {COMP_Y};
        return {COMP_Y, COMP_U, COMP_V};
    }
    std::string name;
    video::StreamInfo stream;
    std::FILE* spool = nullptr;
    long long written = 0;
};

}  // namespace

struct FrameWriter::Impl {
    std::string name;
    std::string kind;
    WriterOptions options;
    lumen::VidsFile geometry;
    std::unique_ptr<lumen::YUVImage> frame;
    std::unique_ptr<video::FrameWriter> writer;
    long long written = 0;
    // Set by Finish and by Abort, whether or not they succeed; after it no frame is accepted.
    bool finished = false;
};

FrameWriter::FrameWriter() : impl(new Impl) {}
// A writer dropped without Finish gives up its output. After Finish this call does nothing.
FrameWriter::~FrameWriter() {
    Abort();
}

const std::string& FrameWriter::Kind() const {
    return impl->kind;
}

long long FrameWriter::FramesWritten() const {
    return impl->written;
}

Status FrameWriter::Open(const std::string& name, const WriterOptions& options,
                         std::unique_ptr<FrameWriter>* out) {
    if (out == nullptr) return Invalid("no place for the writer");
    out->reset();
    if (!KnownFormat(options.format)) return Invalid("unknown chroma format");
    Status size = CheckFrameSize(options.width, options.height);
    if (!size.ok()) return size;
    // Written as a negated comparison so that NaN is refused as well.
    if (!(options.frame_rate > 0.0) || options.frame_rate > 1000.0)
        return Invalid("a frame rate of " + std::to_string(options.frame_rate) +
                       "; above 0 to 1000 are taken");
    if (name.empty()) return Invalid("an empty output name");
    // Empty for a pair, as with the readers; the name alone decides the kind.
    const std::string kind = video::OutputKind(name);
    if (!options.codec.empty() && kind != "video")
        return Invalid("a codec is chosen for containers only, not for '" + name + "'");
    // Creating a file needs write and search permission on its folder. Testing here reports an
    // unusable folder before frames are produced; the name "-" has no folder to test.
    if (name != "-" && access(FolderOf(name).c_str(), W_OK | X_OK) != 0)
        return Status::Error(StatusCode::kIoError, "cannot write in " + FolderOf(name) + " for '" + name +
                                                       "': " + std::strerror(errno));
    std::unique_ptr<FrameWriter> made;
    Status status = Guarded([&]() {
        made.reset(new FrameWriter);
        Impl& s = *made->impl;
        s.name = name;
        // The public name of the kind: an empty one becomes "pair", and y4m on standard output is
        // plain "y4m".
        s.kind = kind.empty() ? "pair" : kind == "y4m-stdout" ? "y4m" : kind;
        s.options = options;
        if (s.geometry.Record() == nullptr) return Status::Error(StatusCode::kInternal, "out of memory");
        DescribeGeometry(&s.geometry, options.width, options.height, options.format);
        s.frame.reset(new lumen::YUVImage(s.geometry));
        if (!PlanesAllocated(*s.frame, options.format != ChromaFormat::k400))
            return Status::Error(StatusCode::kInternal, "out of memory");
        video::StreamInfo stream;
        stream.kind = s.kind;
        stream.width = options.width;
        stream.height = options.height;
        stream.format = ToLumen(options.format);
        // The rate as a fraction of milliframes per second.
        stream.rateNum = static_cast<int>(std::lround(options.frame_rate * 1000.0));
        stream.rateDen = 1000;
        // 1000 is 2 x 2 x 2 x 5 x 5 x 5, so trying these six divisors reduces the fraction fully.
        // 29970/1000 becomes 14985/500 and then 2997/100; 25000/1000 becomes 25/1.
        for (int d : {2, 2, 2, 5, 5, 5})
            if (stream.rateNum % d == 0 && stream.rateDen % d == 0) {
                stream.rateNum /= d;
                stream.rateDen /= d;
            }
        std::string why;
        if (kind.empty()) {
            // A pair needs its frame count when it is created, so its frames are collected first
            // and the files appear at Finish.
            std::unique_ptr<PairSpool> spool(new PairSpool(name, stream));
            if (!spool->Open()) return Status::Error(StatusCode::kIoError, spool->Error());
            s.writer = std::move(spool);
        } else {
            video::WriterOptions writerOptions;
            writerOptions.stream = stream;
            writerOptions.codec = options.codec;
            s.writer = video::OpenWriter(name, writerOptions, &why);
            // A null writer means the name or the options were refused, with the reason in `why`.
            if (!s.writer) return Invalid(why);
        }
        return Status::Ok();
    });
    if (status.ok()) *out = std::move(made);
    return status;
}

Status FrameWriter::Write(const FrameView& frame) {
    Impl& s = *impl;
    if (!s.writer || s.finished) return Invalid("the writer is closed");
    Status checked = CheckPlane(frame.y, s.options.width, s.options.height, "luminance plane");
    if (!checked.ok()) return checked;
    lumen::YUVImage& f = *s.frame;
    const bool hasChroma = s.options.format != ChromaFormat::k400;
    // Zero for k400, where the chroma branches below are not entered.
    const int cw = hasChroma ? f.Width(COMP_U) : 0, ch = hasChroma ? f.Height(COMP_U) : 0;
    // As in SequenceEstimator::Push, one plane is enough to count as given, and the other is then
    // required.
    const bool chromaGiven = frame.u.data != nullptr || frame.v.data != nullptr;
    if (hasChroma && chromaGiven) {
        checked = CheckPlane(frame.u, cw, ch, "chroma plane U");
        if (checked.ok()) checked = CheckPlane(frame.v, cw, ch, "chroma plane V");
        if (!checked.ok()) return checked;
    }
    return Guarded([&]() {
        // The caller's rows may have any valid stride, while the writers take a packed image;
        // `frame` is refilled for each call.
        CopyIn(frame.y, f.GetArray(COMP_Y), s.options.width, s.options.height);
        for (lumen::CompType c : {COMP_U, COMP_V}) {
            if (!hasChroma) break;
            if (chromaGiven)
                CopyIn(c == COMP_U ? frame.u : frame.v, f.GetArray(c), cw, ch);
            else
                std::memset(f.GetArray(c), 128, static_cast<size_t>(cw) * static_cast<size_t>(ch));
        }
        // A failed write leaves the count unchanged and the writer open; the caller decides
        // between Finish and giving up.
        if (!s.writer->Write(f)) {
            const std::string why = s.writer->Error();
            return Status::Error(StatusCode::kIoError, "cannot write frame " + std::to_string(s.written) +
                                                           " of '" + s.name + "'" +
                                                           (why.empty() ? "" : ": " + why));
        }
        ++s.written;
        return Status::Ok();
    });
}

Status FrameWriter::Finish() {
    Impl& s = *impl;
    if (!s.writer || s.finished) return Invalid("the writer is closed");
    return Guarded([&]() {
        // Set before the attempt, so that after a failure or an exception neither a second Finish
        // nor the destructor acts on the writer again.
        s.finished = true;
        if (!s.writer->Finish()) {
            // The text is fetched before Abort, which discards the output.
            const std::string why = s.writer->Error();
            s.writer->Abort();
            return Status::Error(StatusCode::kIoError, why.empty() ? "cannot finish '" + s.name + "'" : why);
        }
        return Status::Ok();
    });
}

void FrameWriter::Abort() {
    Impl& s = *impl;
    // There is no writer when Open failed before making one; the destructor of that partial object
    // still comes through here.
    if (!s.writer || s.finished) return;
    s.finished = true;
    // The destructor calls this function, and an exception leaving a destructor would end the
    // process.
    try {
        s.writer->Abort();
    } catch (...) {
        // Nothing more can be undone.
    }
}

}  // namespace gmc
