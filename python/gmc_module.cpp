// The Python module gmc over the library's public interface (gmc/gmc.h).
// A luminance frame is a 2-D uint8 NumPy array (rows, columns); a colour
// frame the tuple (y, u, v) of its planes, each 2-D uint8.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gmc/gmc.h"

namespace py = pybind11;

namespace {

// Failures become the Python exception that fits their kind.
void Raise(const gmc::Status& status) {
    // Needs the GIL, since PyErr_SetString and py::error_already_set both work on the
    // interpreter's error state. That is why callers copy the status out of a gil_scoped_release
    // block and call this after the block has ended. For kOk it simply returns, so a call can
    // stand as a plain check in the middle of a method.
    switch (status.code) {
        case gmc::StatusCode::kOk:
            return;
        case gmc::StatusCode::kInvalidArgument:
            throw py::value_error(status.message);
        case gmc::StatusCode::kNotAvailable:
            // The Python error is set by hand first, because the error_already_set constructor
            // fetches the pending error and carries it through the C++ frames. Thrown with no
            // error pending it would have nothing to carry. The kIoError case works the same way.
            PyErr_SetString(PyExc_NotImplementedError, status.message.c_str());
            throw py::error_already_set();
        case gmc::StatusCode::kIoError:
            PyErr_SetString(PyExc_OSError, status.message.c_str());
            throw py::error_already_set();
        default:
            // pybind11 turns std::runtime_error into Python's RuntimeError, so any status code
            // without a case of its own ends up there.
            throw std::runtime_error(status.message);
    }
}

// One plane taken from a NumPy array, by reference when its rows are
// contiguous, else through a copy.
struct Plane {
    // This is a reference to the Python object, not a copy of its data. It is what lets the view
    // point straight into NumPy's buffer while the GIL is released.
    py::array array;  // keeps the samples alive
    // Stays empty when the array is used by reference. Otherwise view points at this vector's heap
    // buffer, which a move of the Plane carries along. A copied Plane would still view the buffer
    // of the one it was copied from, so hand planes on by move.
    std::vector<std::uint8_t> copy;
    gmc::PlaneView view;
};

std::string TypeName(const py::handle& object) {
    return std::string(py::str(py::type::handle_of(object).attr("__name__")));
}

// Checks run from the outside in: array, dtype, dimensions, size. Each one makes the next query
// meaningful, as shape(1) and strides(1) exist only once ndim is known to be 2. The text in what
// starts each message, so a caller can tell "frame" from "frame plane u".
Plane TakePlane(const py::handle& object, const std::string& what) {
    // A list or other sequence is refused here instead of being converted, so no hidden conversion
    // changes the samples or costs a copy.
    if (!py::isinstance<py::array>(object))
        throw py::value_error(what + " must be a NumPy array of dtype uint8, not " + TypeName(object));
    Plane plane;
    plane.array = py::reinterpret_borrow<py::array>(object);
    const py::array& a = plane.array;
    // Compares for the very same dtype object, with no casting: a bool, int8 or float array is an
    // error even if its values would fit into 0 to 255.
    if (!a.dtype().is(py::dtype::of<std::uint8_t>()))
        throw py::value_error(what + " must have dtype uint8, not " + std::string(py::str(a.dtype())));
    if (a.ndim() != 2)
        throw py::value_error(what + " must be a 2-D array (rows, columns) of one plane, not " +
                              std::to_string(a.ndim()) + "-D (a colour frame is the tuple (y, u, v))");
    // The sizes stay in ssize_t until the range check has passed. Narrowing them to int first
    // could wrap a huge side into an acceptable one.
    const py::ssize_t rows = a.shape(0), columns = a.shape(1);
    if (rows > gmc::kMaxSide || columns > gmc::kMaxSide || rows < 1 || columns < 1)
        throw py::value_error(what + " of " + std::to_string(columns) + " x " + std::to_string(rows) +
                              " samples is outside 1 to " + std::to_string(gmc::kMaxSide) + " per side");
    const int w = static_cast<int>(columns), h = static_cast<int>(rows);
    // NumPy strides count bytes, which for uint8 is the same as samples, so they can index base
    // directly. They may be negative or zero, hence the signed type.
    const py::ssize_t rowStride = a.strides(0), columnStride = a.strides(1);
    const auto* base = static_cast<const std::uint8_t*>(a.data());
    // By reference when neighbours in a row are adjacent and rows do not overlap, in either
    // direction. For 640 columns, a cropped view with row stride 1920 passes, and so does the
    // flipped a[::-1] with row stride -640. A broadcast array with row stride 0 or a view a[:,
    // ::2] with column stride 2 takes the copy below.
    if (columnStride == 1 && (rowStride >= columns || -rowStride >= columns)) {
        plane.view = {base, rowStride, w, h};
        return plane;
    }
    plane.copy.resize(static_cast<size_t>(w) * static_cast<size_t>(h));
    // data() points at sample (0, 0) whatever the sign of the strides, so the same formula covers
    // flipped, transposed and stepped views. With column stride 2, sample (x=3, y=0) is read from
    // base[6] and lands in copy[3].
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            plane.copy[static_cast<size_t>(y) * w + x] = base[y * rowStride + x * columnStride];
    plane.view = {plane.copy.data(), w, w, h};
    return plane;
}

// The default branch also serves k400, which has no case of its own. ParseFormat compares against
// these strings, so both directions of the conversion change together here.
const char* FormatName(gmc::ChromaFormat f) {
    switch (f) {
        case gmc::ChromaFormat::k420:
            return "420";
        case gmc::ChromaFormat::k422:
            return "422";
        case gmc::ChromaFormat::k444:
            return "444";
        default:
            return "400";
    }
}

gmc::ChromaFormat ParseFormat(const std::string& name) {
    // Tries the four formats and compares with FormatName, so exactly the strings that function
    // returns are accepted; case, spaces or forms such as "4:2:0" are not.
    for (gmc::ChromaFormat f :
         {gmc::ChromaFormat::k400, gmc::ChromaFormat::k420, gmc::ChromaFormat::k422, gmc::ChromaFormat::k444})
        if (name == FormatName(f)) return f;
    throw py::value_error("format '" + name + "': 400, 420, 422 or 444");
}

// A frame as Python hands it over: a 2-D luminance array, or (y, u, v) with
// u and v None or both planes, whose sizes say the chroma format.
struct FrameIn {
    Plane y, u, v;
    // Kept apart from format because (y, None, None) is a tuple with format k400. Without this
    // flag compensate could not tell it from a bare Y array and would return the wrong shape of
    // result.
    bool colour = false;  // given as a tuple
    gmc::ChromaFormat format = gmc::ChromaFormat::k400;
    // The view borrows from the planes of this FrameIn, which must therefore outlive its use. For
    // k400 the chroma views are left as FrameView sets them up, so a luminance-only frame carries
    // no chroma.
    gmc::FrameView View() const {
        gmc::FrameView view;
        view.y = y.view;
        if (format != gmc::ChromaFormat::k400) {
            view.u = u.view;
            view.v = v.view;
        }
        return view;
    }
};

// Tells the two forms apart by type alone: a tuple is a colour frame and anything else goes to
// TakePlane, which refuses what is no array. A list [y, u, v] is thus an error, not a colour
// frame.
FrameIn TakeFrame(const py::handle& object, const char* what) {
    FrameIn in;
    if (!py::isinstance<py::tuple>(object)) {
        in.y = TakePlane(object, what);
        return in;
    }
    const py::tuple planes = py::reinterpret_borrow<py::tuple>(object);
    if (planes.size() != 3)
        throw py::value_error(std::string(what) + " as a tuple must be (y, u, v), not " +
                              std::to_string(planes.size()) + " planes");
    in.colour = true;
    in.y = TakePlane(planes[0], std::string(what) + " plane y");
    // Format stays k400 while colour is already true. This is the form FrameOut gives for a
    // luminance-only frame, so such a tuple can be passed back in unchanged.
    if (planes[1].is_none() && planes[2].is_none()) return in;
    if (planes[1].is_none() || planes[2].is_none())
        throw py::value_error(std::string(what) + ": u and v are both planes or both None");
    in.u = TakePlane(planes[1], std::string(what) + " plane u");
    in.v = TakePlane(planes[2], std::string(what) + " plane v");
    const int w = in.y.view.width, h = in.y.view.height;
    // The format is not given by the caller but found from the size of u, the first match winning.
    // For a 640 x 480 frame, u of 320 x 240 gives 420, 320 x 480 gives 422 and 640 x 480 gives
    // 444. In very small frames sizes coincide: a 1 x 1 frame has 1 x 1 chroma in all three, and
    // 420 is taken because it is tried first.
    for (gmc::ChromaFormat f : {gmc::ChromaFormat::k420, gmc::ChromaFormat::k422, gmc::ChromaFormat::k444}) {
        int cw = 0, ch = 0;
        gmc::ChromaSize(f, w, h, &cw, &ch);
        if (in.u.view.width == cw && in.u.view.height == ch) {
            in.format = f;
            break;
        }
    }
    // The loop sets a format only on a match, so k400 here means that u fitted none of the three.
    if (in.format == gmc::ChromaFormat::k400)
        throw py::value_error(std::string(what) + ": chroma planes of " + std::to_string(in.u.view.width) +
                              " x " + std::to_string(in.u.view.height) + " fit no chroma format of a " +
                              std::to_string(w) + " x " + std::to_string(h) + " frame");
    // Only u took part in the search, so v has to be compared with it separately. After this the
    // format holds for both planes.
    if (in.v.view.width != in.u.view.width || in.v.view.height != in.u.view.height)
        throw py::value_error(std::string(what) + ": planes u and v differ in size");
    return in;
}

py::array_t<std::uint8_t> ToArray(const std::vector<std::uint8_t>& samples, int width, int height) {
    // NumPy's shape is rows first, so height comes before width. The array owns its memory, so it
    // stays as it is when the estimator or reader moves on to the next frame.
    py::array_t<std::uint8_t> out({static_cast<py::ssize_t>(height), static_cast<py::ssize_t>(width)});
    // The byte count comes from the vector and not from the shape, so samples must not hold more
    // than width x height entries. The test avoids handing memcpy the pointer of an empty vector,
    // which may be null.
    if (!samples.empty()) std::memcpy(out.mutable_data(), samples.data(), samples.size());
    return out;
}

// A frame for Python: the Y array alone, or (y, u, v) (u and v None for a
// luminance-only frame).
py::object FrameOut(const gmc::Frame& frame, bool colour) {
    py::array y = ToArray(frame.y, frame.width, frame.height);
    // The flag decides the shape of the result, not the planes present: a 4:2:0 frame read without
    // colour gives its Y array alone and its chroma is dropped.
    if (!colour) return std::move(y);
    if (frame.format == gmc::ChromaFormat::k400) return py::make_tuple(y, py::none(), py::none());
    return py::make_tuple(y, ToArray(frame.u, frame.chroma_width, frame.chroma_height),
                          ToArray(frame.v, frame.chroma_width, frame.chroma_height));
}

std::vector<double> Six(const double* a) {
    return std::vector<double>(a, a + 6);
}

// The 2 x 3 matrix of OpenCV's warpAffine with WARP_INVERSE_MAP.
py::array_t<double> Matrix(const double* a) {
    py::array_t<double> m({2, 3});
    double* d = m.mutable_data();
    // The model keeps the constant term first in each row, (a0, a1, a2), while OpenCV wants it
    // last. A pure shift a = (3, 1, 0, -2, 0, 1) becomes [[1, 0, 3], [0, 1, -2]]. The new array is
    // row-major without gaps, so six writes in a row fill it line by line.
    const double values[6] = {a[1], a[2], a[0], a[4], a[5], a[3]};
    for (int i = 0; i < 6; ++i) d[i] = values[i];
    return m;
}

// One pair's record, as Python sees it.
struct PyPair {
    gmc::PairResult record;
    // The mask array is made once, in PushView, and belongs to this pair, so later pushes do not
    // change it.
    py::object mask;
};

// Both a value that cannot be converted and a wrong count become ValueError, in keeping with the
// other argument checks. out is written only after both checks have passed.
void ReadParams(const py::handle& params, double out[6]) {
    std::vector<double> values;
    try {
        values = params.cast<std::vector<double>>();
    } catch (const py::cast_error&) {
        throw py::value_error("params must be a sequence of six numbers a0 .. a5");
    }
    if (values.size() != 6)
        throw py::value_error("params must hold six numbers a0 .. a5, not " + std::to_string(values.size()));
    for (int i = 0; i < 6; ++i) out[i] = values[i];
}

class PyEstimator {
  public:
    // The parameter hides the member of the same name and is empty once moved from, so the body
    // must say this->log.
    PyEstimator(int width, int height, bool robust, int threads, py::object log) : log(std::move(log)) {
        gmc::Options options;
        options.robust = robust;
        options.threads = threads;
        if (!this->log.is_none()) {
            if (!PyCallable_Check(this->log.ptr())) throw py::value_error("log must be callable or None");
            // The estimator calls this while the GIL is released, so it may not touch Python and
            // merely stores the line; PushView hands the lines on later. The lambda keeps the
            // address of this object, which therefore must not move. The mutex member already
            // rules out copying and moving.
            options.log = [this](const std::string& line) { lines.push_back(line); };
        }
        // Runs last, since Create takes the finished options. A failure throws out of the
        // constructor, so in a living object estimator is set and the methods use it without a
        // test.
        Raise(gmc::SequenceEstimator::Create(width, height, options, &estimator));
    }
    // For the frames of a file, whose chroma planes come along.
    PyEstimator(int width, int height, gmc::ChromaFormat format, bool robust, int threads) {
        // No log is set, so the member stays None and lines stays empty; the loop over logged
        // lines in PushView then has nothing to do.
        gmc::Options options;
        options.format = format;
        options.robust = robust;
        options.threads = threads;
        Raise(gmc::SequenceEstimator::Create(width, height, options, &estimator));
    }

    py::object Push(const py::handle& frame) {
        // plane has to live until PushView returns, because the view points into the array or the
        // copy it holds.
        Plane plane = TakePlane(frame, "frame");
        gmc::FrameView view;
        view.y = plane.view;
        return PushView(view);
    }

    // Shared by push() and the video iterator. The planes behind view must stay alive for the
    // whole call, since other Python threads run during the estimation.
    py::object PushView(const gmc::FrameView& view) {
        PyPair pair;
        bool paired = false;
        gmc::Status status;
        std::vector<std::string> logged;
        {
            // The order of these two declarations matters. Destructors run in reverse, so busy is
            // given up before the GIL is taken back. The other way round, this thread would wait
            // for the GIL while holding busy, and a thread in Mask() would hold the GIL while
            // waiting for busy: a deadlock.
            py::gil_scoped_release unlocked;
            std::lock_guard<std::mutex> one(busy);
            status = estimator->Push(view, &pair.record, &paired);
            // Swapped out while busy is still held, so the lines go with the push that wrote them
            // and the member is empty for the next one.
            logged.swap(lines);
        }
        // Runs with the GIL and without busy, so the callable may itself read the estimator's mask
        // or compensated frame; the mutex is not recursive. It also comes before Raise, so the
        // lines of a failed push still reach the caller.
        for (const std::string& line : logged) log(line);
        Raise(status);
        if (!paired) return py::none();
        // Mask() locks busy again, so this must stay outside the block above.
        pair.mask = Mask();
        return py::cast(std::move(pair));
    }

    py::array_t<std::uint8_t> Mask() {
        std::vector<std::uint8_t> pixels;
        {
            // The lock covers only the copy into pixels. If Raise throws, the guard releases the
            // mutex on the way out. The NumPy array is made afterwards from the private copy.
            std::lock_guard<std::mutex> one(busy);
            Raise(estimator->Mask(&pixels));
        }
        return ToArray(pixels, estimator->Width(), estimator->Height());
    }
    py::array_t<std::uint8_t> MaskBlocks() {
        std::vector<std::uint8_t> blocks;
        int columns = 0, rows = 0;
        {
            std::lock_guard<std::mutex> one(busy);
            Raise(estimator->MaskBlocks(&blocks, &columns, &rows));
        }
        // ToArray takes width before height, so columns goes first and the result has the shape
        // (rows, columns), one entry per block.
        return ToArray(blocks, columns, rows);
    }
    py::object Compensated() {
        gmc::Frame frame;
        gmc::Status status;
        {
            std::lock_guard<std::mutex> one(busy);
            status = estimator->Compensated(&frame);
        }
        // This code is taken to mean that there is no pair yet, so the property reads as None and
        // raises no ValueError. It has to come before Raise, which would turn it into an
        // exception; other failures still go there.
        if (status.code == gmc::StatusCode::kInvalidArgument) return py::none();
        Raise(status);
        return ToArray(frame.y, frame.width, frame.height);
    }
    int Width() const { return estimator->Width(); }
    int Height() const { return estimator->Height(); }
    int FramesPushed() const { return estimator->FramesPushed(); }

  private:
    std::unique_ptr<gmc::SequenceEstimator> estimator;
    // Guards estimator and lines. It is needed because PushView gives up the GIL, and with it the
    // usual protection against a second Python thread using the same object.
    std::mutex busy;
    py::object log = py::none();
    std::vector<std::string> lines;
};

// The frames of a file, from frame `start` on, at most `frames` of them (0:
// all).
class PyReader {
  public:
    PyReader(const std::string& path, const std::string& kind, const std::string& raw, long long start,
             long long frames)
        : left(frames) {
        // Both ranges are checked before the file is opened, so a bad argument is reported even
        // when the path is unreadable too.
        if (start < 0) throw py::value_error("start must be 0 or more, not " + std::to_string(start));
        if (frames < 0)
            throw py::value_error("frames must be 0 (all) or more, not " + std::to_string(frames));
        gmc::ReaderOptions options;
        options.kind = kind;
        options.raw = raw;
        gmc::Status status;
        long long skipped = 0;
        {
            py::gil_scoped_release unlocked;
            status = gmc::FrameReader::Open(path, options, &reader);
            // Skip reports through skipped how far it got, which is compared with start once the
            // GIL is back. Nothing is skipped for start 0, where the comparison holds trivially.
            if (status.ok() && start > 0) status = reader->Skip(start, &skipped);
        }
        Raise(status);
        // A start beyond the end is an error, not an empty sequence: start 10 in a file of 7
        // frames raises and names the 7. A start of exactly 7 passes, and the first Next then
        // finds the end.
        if (skipped < start)
            throw py::value_error("start " + std::to_string(start) + ": '" + path + "' holds " +
                                  std::to_string(skipped) + " frames");
        // The caller's 0 means no limit, but in Next a left of 0 means the quota is used up, so
        // the two are told apart here by -1.
        if (frames == 0) left = -1;
    }

    // The next frame into *frame; false at the end.
    bool Next(gmc::Frame* frame) {
        // Once the quota is used up the reader is not touched again, so nothing beyond the
        // requested frames is decoded.
        if (left == 0) return false;
        bool got = false;
        gmc::Status status;
        {
            // As in PushView, the GIL is released first and the mutex taken second, so that the
            // mutex is given up before the GIL is awaited.
            py::gil_scoped_release unlocked;
            std::lock_guard<std::mutex> one(reading);
            status = reader->Next(frame, &got);
        }
        Raise(status);
        // Only a frame really delivered counts, and -1 is never decremented. With frames=2, left
        // goes 2, 1, 0 and the third call returns false.
        if (got && left > 0) --left;
        return got;
    }

    // The reference points into the reader and is good for as long as this object lives.
    const gmc::StreamInfo& Stream() const { return reader->Info(); }

    py::dict Info() const {
        const gmc::StreamInfo& s = reader->Info();
        py::dict d;
        d["kind"] = s.kind;
        d["width"] = s.width;
        d["height"] = s.height;
        d["format"] = FormatName(s.format);
        d["frames"] = s.frames;
        d["frame_rate"] = s.frame_rate;
        d["interlaced"] = s.interlaced;
        return d;
    }

  private:
    std::unique_ptr<gmc::FrameReader> reader;
    std::mutex reading;
    long long left;  // -1: no limit
};

// read_video: the frames themselves.
class PyFrames {
  public:
    PyFrames(const std::string& path, bool colour, long long start, long long frames, const std::string& kind,
             const std::string& raw)
        : reader(path, kind, raw, start, frames), colour(colour) {}
    py::object Next() {
        gmc::Frame frame;
        // Becomes Python's StopIteration, which ends a for loop. Read errors do not come this way:
        // Next raises them itself, so a damaged file is not mistaken for a short one.
        if (!reader.Next(&frame)) throw py::stop_iteration();
        return FrameOut(frame, colour);
    }
    py::dict Info() const { return reader.Info(); }

  private:
    PyReader reader;
    bool colour;
};

// estimate_video: frames from a reader into an estimator, one record per step.
class PyVideo {
  public:
    PyVideo(const std::string& path, bool robust, long long start, long long frames, int threads,
            const std::string& kind, const std::string& raw)
        : reader(path, kind, raw, start, frames) {
        // The estimator's size and format come from the opened stream, so the reader must be
        // complete first; it is built in the initializer list and the estimator only here.
        const gmc::StreamInfo& s = reader.Stream();
        estimator.reset(new PyEstimator(s.width, s.height, s.format, robust, threads));
    }

    py::object Next() {
        // The first frame forms no pair and gives None, so the first step reads two frames and
        // later steps one. With frames=5 there are 4 records, and a file with a single frame ends
        // without any.
        for (;;) {
            gmc::Frame frame;
            if (!reader.Next(&frame)) throw py::stop_iteration();
            py::object result = estimator->PushView(frame.View());
            if (!result.is_none()) return result;
        }
    }
    py::dict Info() const { return reader.Info(); }

  private:
    PyReader reader;
    // Held by pointer because its arguments are known only after the file is open, and a
    // PyEstimator, having a mutex, cannot be assigned later.
    std::unique_ptr<PyEstimator> estimator;
};

class PyWriter {
  public:
    PyWriter(const std::string& path, int width, int height, const std::string& format, double frameRate,
             const std::string& codec) {
        gmc::WriterOptions options;
        options.width = width;
        options.height = height;
        // Throws for an unknown format name before Open is called, so no output is begun for it.
        options.format = ParseFormat(format);
        options.frame_rate = frameRate;
        options.codec = codec;
        gmc::Status status;
        {
            py::gil_scoped_release unlocked;
            status = gmc::FrameWriter::Open(path, options, &writer);
        }
        Raise(status);
    }
    void Write(const py::handle& frame) {
        // Tested before the frame is looked at, so writing after close() or abort() gives this
        // message whatever is passed.
        if (closed) throw py::value_error("the writer is closed");
        FrameIn in = TakeFrame(frame, "frame");
        gmc::Status status;
        {
            py::gil_scoped_release unlocked;
            // in stays in scope beyond this block, so the arrays behind the view are alive during
            // the call and their Python references are dropped only with the GIL held again.
            status = writer->Write(in.View());
        }
        Raise(status);
    }
    void Close() {
        // Makes a second close harmless, for example a close() inside a with block followed by the
        // one in __exit__.
        if (closed) return;
        // Set before Finish, not after it: if finishing fails, the writer still counts as closed,
        // so later writes are refused and Finish is not run a second time.
        closed = true;
        gmc::Status status;
        {
            py::gil_scoped_release unlocked;
            status = writer->Finish();
        }
        Raise(status);
    }
    void Abort() {
        // With the flag set, a later Close returns at once. A with block whose body calls abort()
        // and then ends normally therefore does not finish the dropped output.
        closed = true;
        writer->Abort();
    }
    std::string Kind() const { return writer->Kind(); }
    long long Written() const { return writer->FramesWritten(); }
    bool Closed() const { return closed; }

  private:
    std::unique_ptr<gmc::FrameWriter> writer;
    bool closed = false;
};

std::string PairRepr(const PyPair& p) {
    const gmc::PairResult& r = p.record;
    // snprintf writes at most the size of the buffer including the final zero, so an unusually
    // long text would be cut off, not overrun it.
    char text[320];
    std::snprintf(text, sizeof text,
                  "<gmc.PairResult pair=%d applied=(%.6g, %.6g, %.6g, %.6g, %.6g, %.6g) accepted=%s "
                  "blocks=%d mae=%.6g reason=%s>",
                  r.pair, r.applied[0], r.applied[1], r.applied[2], r.applied[3], r.applied[4], r.applied[5],
                  r.accepted ? "True" : "False", r.blocks, r.mae, gmc::ReasonName(r.reason));
    return text;
}

// Becomes the module's help text in Python. The raw string ends at the first closing parenthesis
// directly followed by a double quote, so an edit must not bring these two together inside the
// text; the same goes for the other raw docstrings below.
const char* kModuleDoc = R"(Global (camera) motion between consecutive video frames.

For every pair of consecutive frames (i-1, i) the estimator finds six affine
parameters a0 .. a5: pixel (x, y) of frame i corresponds to
(a0 + a1 x + a2 y, a3 + a4 x + a5 y) of frame i-1 (x to the right, y down,
from the top left sample). It works coarse to fine on image pyramids and
keeps moving objects out of the fit with a mask of 8 x 8 blocks carried from
pair to pair, exactly as the gmc program does.

Frames are NumPy uint8 arrays: the luminance (Y) plane as a 2-D array
(height, width), or a colour frame as the tuple (y, u, v) of its planes,
u and v of (ceil(h/2), ceil(w/2)) for 4:2:0, (h, ceil(w/2)) for 4:2:2 and
(h, w) for 4:4:4. read_video gives the Y planes of any file gmc reads (not
the BGR-to-grey mix of cv2.cvtColor, so results equal the program's).

With OpenCV, PairResult.matrix() is the matrix warpAffine compensates with:

    import cv2, gmc
    frames = list(gmc.read_video("clip.mp4"))     # Y planes, (h, w) uint8
    h, w = frames[0].shape
    est = gmc.Estimator(w, h, robust=True)
    est.push(frames[0])
    with gmc.VideoWriter("stable.mkv", w, h) as out:
        for prev, cur in zip(frames, frames[1:]):
            r = est.push(cur)
            out.write(cv2.warpAffine(prev, r.matrix(), (w, h),
                                     flags=cv2.INTER_LINEAR | cv2.WARP_INVERSE_MAP))

Without OpenCV: gmc.compensate(prev, r.applied), or estimate_video(path)
for the records of a whole file.

Refused arguments raise ValueError; unreadable or unwritable files OSError;
an option this build lacks NotImplementedError; a failure inside the
estimation RuntimeError.)";

// The strings Python receives come from gmc::ReasonName, and nothing ties this list to them, so a
// change of the names has to be repeated here by hand.
const char* kReasonDoc = R"(Why the applied model was chosen, in the words of the CSV's "reason" column
(which gmc writes in --robust runs).
Default mode: "first" (the first pair), "accepted" (the estimate passed the
block-count test) or "rejected" (it failed; the last pair's model was kept).
Robust mode: "estimate" (the pair's own estimate), "wide-search" (the
estimate refined from a wider search), "held" (the last pair's model),
"identity" (no motion) or "no-fit" (no candidate explained the pair better
than no motion, which was applied).)";

}  // namespace

// Declared between two unnamed namespaces on purpose: inside one it would name a different
// function with internal linkage, and the call in the module's init would not reach the definition
// in the other source file.
void BindStabilize(py::module_& m);  // stabilize_module.cpp

namespace {

// The record of one pair.
void BindPairResult(py::module_& m) {
    // No constructor is bound, so Python gets these objects only from a push or the video
    // iterator. The parameter properties build a new list on each access, so changing that list
    // leaves the record alone, whereas mask hands out the same array object each time.
    py::class_<PyPair>(m, "PairResult", R"(The result of one frame pair (previous, current).

The fields are those of the C++ gmc::PairResult; the gmc program's CSV
columns are named in each docstring. est_ms, comp_ms and params are the
earlier names of estimation_ms, compensation_ms and estimate.)")
        .def_property_readonly(
            "pair", [](const PyPair& p) { return p.record.pair; },
            "Index i of the later frame of the pair (1, 2, ...). CSV: pair.")
        .def_property_readonly(
            "estimate", [](const PyPair& p) { return Six(p.record.estimate); },
            "The estimate a0 .. a5 before the acceptance test. CSV: a0 .. a5.")
        .def_property_readonly(
            "params", [](const PyPair& p) { return Six(p.record.estimate); }, "The same as estimate.")
        .def_property_readonly(
            "applied", [](const PyPair& p) { return Six(p.record.applied); },
            "The model a0 .. a5 the compensation used (the estimate when accepted, "
            "else the model chosen instead). CSV: applied_a0 .. applied_a5.")
        .def_property_readonly(
            "accepted", [](const PyPair& p) { return p.record.accepted; },
            "Whether the estimate became the applied model. CSV: accepted (1 or 0).")
        .def_property_readonly(
            "blocks", [](const PyPair& p) { return p.record.blocks; },
            "Marked 8 x 8 blocks of the motion mask after the pair. CSV: blocks.")
        .def_property_readonly(
            "mae", [](const PyPair& p) { return p.record.mae; },
            "Mean absolute error of the compensated frame against the current one. CSV: mae.")
        .def_property_readonly(
            "mae_identity", [](const PyPair& p) { return p.record.mae_identity; },
            "Mean absolute error without compensation, over the same pixels. CSV: mae_identity.")
        .def_property_readonly(
            "iterations", [](const PyPair& p) { return p.record.iterations; },
            "Gauss-Newton steps per pyramid level, coarsest first. CSV: iterations (joined by '/').")
        .def_property_readonly(
            "estimation_ms", [](const PyPair& p) { return p.record.estimation_ms; },
            "Processor time of the estimation, in milliseconds. CSV: est_ms.")
        .def_property_readonly(
            "est_ms", [](const PyPair& p) { return p.record.estimation_ms; }, "The same as estimation_ms.")
        .def_property_readonly(
            "compensation_ms", [](const PyPair& p) { return p.record.compensation_ms; },
            "Processor time of the compensation, in milliseconds. CSV: comp_ms.")
        .def_property_readonly(
            "comp_ms", [](const PyPair& p) { return p.record.compensation_ms; },
            "The same as compensation_ms.")
        .def_property_readonly(
            "reason", [](const PyPair& p) { return std::string(gmc::ReasonName(p.record.reason)); },
            kReasonDoc)
        .def_property_readonly(
            "mask", [](const PyPair& p) { return p.mask; },
            "The motion mask after the pair: uint8 array (height, width), 255 in the "
            "blocks of independently moving content, else 0.")
        .def(
            "matrix",
            [](const PyPair& p, bool estimate) {
                // With the default the matrix describes what was really applied. The two differ
                // when the estimate was not accepted, and then estimate=True shows the model that
                // was turned down.
                return Matrix(estimate ? p.record.estimate : p.record.applied);
            },
            py::arg("estimate") = false,
            R"(The applied model (the estimate with estimate=True) as a 2 x 3 float64 array

    [[a1, a2, a0],
     [a4, a5, a3]]

the matrix M with which cv2.warpAffine(prev, M, (w, h),
flags=cv2.INTER_LINEAR | cv2.WARP_INVERSE_MAP) compensates the previous
frame: output pixel (x, y) takes prev at (a0 + a1 x + a2 y, a3 + a4 x + a5 y),
as gmc.compensate(prev, r.applied) does.)")
        .def("__repr__", &PairRepr);
}

// The estimator of a sequence of frames and the compensation of one frame.
void BindEstimator(py::module_& m) {
    // Only the constructor with a log is bound. The one taking a chroma format serves PyVideo, so
    // an estimator made in Python takes bare Y planes.
    py::class_<PyEstimator>(m, "Estimator", R"(Estimates the motion of every pair of a sequence of frames.

Estimator(width, height, robust=False, threads=0, log=None)

Frames are pushed in order with push(). robust chooses the applied model by
the pair's own evidence (as gmc --robust; the result's reason says why).
threads is the number of threads each pair's estimation spreads over (as gmc
--threads): 1 the calling thread alone, 0 the default (GMC_THREADS, else the
number of cores); results do not depend on it. The threads are one pool of
the process: estimators of different counts on separate threads take turns.
log, a callable, receives the estimator's console lines.)")
        .def(py::init<int, int, bool, int, py::object>(), py::arg("width"), py::arg("height"),
             py::arg("robust") = false, py::arg("threads") = 0, py::arg("log") = py::none())
        .def("push", &PyEstimator::Push, py::arg("frame"),
             R"(Takes the next frame: the Y plane as a 2-D uint8 array of shape (height, width), any strides.

Returns None for the first frame, then a PairResult for the pair (previous,
frame). The estimation runs without the GIL.)")
        .def_property_readonly("mask", &PyEstimator::Mask,
                               "The current motion mask: uint8 array (height, width) of 0 and 255.")
        .def_property_readonly(
            "mask_blocks", &PyEstimator::MaskBlocks,
            "The current motion mask per 8 x 8 block: uint8 array (height // 8, width // 8) "
            "of 0 and 1.")
        .def_property_readonly("compensated", &PyEstimator::Compensated,
                               "The last pair's compensated frame (previous frame warped with the applied "
                               "model), or None before the first pair.")
        .def_property_readonly("width", &PyEstimator::Width)
        .def_property_readonly("height", &PyEstimator::Height)
        .def_property_readonly("frames_pushed", &PyEstimator::FramesPushed);

    m.def(
        "compensate",
        [](const py::handle& frame, const py::handle& params) {
            // in and a are filled before the GIL is released, since both read Python objects; the
            // warp then works on plain pointers and numbers.
            FrameIn in = TakeFrame(frame, "frame");
            double a[6];
            ReadParams(params, a);
            gmc::Frame out;
            gmc::Status status;
            {
                py::gil_scoped_release unlocked;
                status = gmc::Compensate(in.View(), in.format, a, &out);
            }
            Raise(status);
            // The result takes the form of the input: an array for an array, a tuple for a tuple,
            // and (y, None, None) for a tuple without chroma.
            return FrameOut(out, in.colour);
        },
        py::arg("frame"), py::arg("params"),
        R"(Warps a frame with the affine model params (six numbers a0 .. a5) as the
estimator applies it: output pixel (x, y) takes the frame at (a0 + a1 x + a2 y,
a3 + a4 x + a5 y) by bilinear interpolation, 0 where that lies outside.

frame is a 2-D uint8 Y plane, giving a 2-D array, or a colour frame (y, u, v)
(as read_video(color=True) gives it), giving (y, u, v): the chroma planes are
warped with the model scaled to their lattice, 128 where it lies outside.)");
}

// The records and the frames of a video file.
void BindVideoReading(py::module_& m) {
    // An iterator that returns itself from __iter__, so it can be gone through once; a second loop
    // over the same object goes on where the first stopped.
    py::class_<PyVideo>(m, "VideoEstimation", "An iterator over the PairResults of a video file.")
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", &PyVideo::Next)
        .def_property_readonly("info", &PyVideo::Info,
                               "What the file holds: kind, width, height, format, frames, frame_rate, "
                               "interlaced.");

    // The returned raw pointer passes into Python's ownership under pybind11's default policy. The
    // constructor opens the file, so a missing file or a bad start raises at this call and not at
    // the first step of the loop.
    m.def(
        "estimate_video",
        [](const std::string& path, bool robust, long long start, long long frames, int threads,
           const std::string& kind,
           const std::string& raw) { return new PyVideo(path, robust, start, frames, threads, kind, raw); },
        py::arg("path"), py::arg("robust") = false, py::arg("start") = 0, py::arg("frames") = 0,
        py::arg("threads") = 0, py::arg("kind") = "", py::arg("raw") = "",
        R"(Estimates every pair of a video file; yields one PairResult per pair.

The records are those of `gmc path OUT --start START --frames FRAMES`:
start frames are passed over, then at most frames frames (0: all) are read.
robust and threads as for Estimator. Reads what gmc reads: a descriptor/
picture pair (NAME, NAME.des), a YUV4MPEG2 stream, a raw planar file
(raw="WxH[:FORMAT]") or a video container. kind forces pair, y4m, video or
raw; by default it is chosen by content and name.)");

    py::class_<PyFrames>(m, "VideoReader", "An iterator over the frames of a video file.")
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", &PyFrames::Next)
        .def_property_readonly("info", &PyFrames::Info,
                               "What the file holds: kind, width, height, format, frames, frame_rate, "
                               "interlaced.");

    // As with estimate_video, the file is opened here and Python owns the new object. Frames are
    // decoded one per step, so a long file is not held in memory unless the caller collects them.
    m.def(
        "read_video",
        [](const std::string& path, bool color, long long start, long long frames, const std::string& kind,
           const std::string& raw) { return new PyFrames(path, color, start, frames, kind, raw); },
        py::arg("path"), py::arg("color") = false, py::arg("start") = 0, py::arg("frames") = 0,
        py::arg("kind") = "", py::arg("raw") = "",
        R"(Yields the frames of a video file, as gmc reads them.

Each frame is its Y (luminance) plane, a 2-D uint8 array (height, width),
the samples the estimator works on. With color=True each is the tuple
(y, u, v) of the file's planes in its chroma format (info["format"]): u and
v are (ceil(h/2), ceil(w/2)) for 420, (h, ceil(w/2)) for 422, (h, w) for
444, and None for 400. start, frames, kind and raw as for estimate_video.)");
}

// The writer of any output kind and the writing of an iterable of frames.
void BindVideoWriting(py::module_& m) {
    py::class_<PyWriter>(m, "VideoWriter", R"(Writes frames to any output kind gmc writes.

VideoWriter(path, width, height, format="400", frame_rate=25.0, codec="")

The kind is chosen by the name as gmc chooses it: "-" a YUV4MPEG2 stream on
standard output, *.y4m, *.yuv (raw planes), *.mkv *.avi *.nut (FFV1,
lossless), *.mp4 *.mov *.m4v (H.264), *.webm (VP9), and NAME, NAME.des or
NAME.pic the descriptor/picture pair NAME.des/NAME.pic. format "400" writes luminance
only; "420", "422" or "444" take colour frames (y, u, v) (a 2-D Y plane
alone gets neutral chroma). codec names an FFmpeg encoder for containers.

Nothing appears under the name until close() succeeds (an earlier file of
the name is kept as NAME~, a pair as NAME.des~ and NAME.pic~); abort()
drops the frames.
As a context manager it closes on success and aborts on an exception.)")
        .def(py::init<const std::string&, int, int, const std::string&, double, const std::string&>(),
             py::arg("path"), py::arg("width"), py::arg("height"), py::arg("format") = "400",
             py::arg("frame_rate") = 25.0, py::arg("codec") = "")
        .def("write", &PyWriter::Write, py::arg("frame"),
             "Appends a frame: a 2-D uint8 Y plane or a colour frame (y, u, v).")
        .def("close", &PyWriter::Close, "Completes the file and puts it under its name.")
        .def("abort", &PyWriter::Abort, "Drops what was written; the name keeps what it held.")
        .def_property_readonly("kind", &PyWriter::Kind, "\"pair\", \"y4m\", \"raw\" or \"video\".")
        .def_property_readonly("frames_written", &PyWriter::Written)
        .def_property_readonly("closed", &PyWriter::Closed)
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__", [](PyWriter& w, const py::object& type, const py::object&, const py::object&) {
            // Python passes None for the type when the body ended normally. A failure of Close
            // then raises out of the with statement, so the caller learns that the file was not
            // completed.
            if (type.is_none())
                w.Close();
            else
                w.Abort();
            // False tells Python not to swallow an exception from the body, so it goes on to the
            // caller after the abort.
            return false;
        });

    m.def(
        "write_video",
        [](const std::string& path, const py::iterable& frames, double frameRate, const std::string& codec) {
            // Left empty until the first frame arrives, because size and format are taken from
            // that frame.
            std::unique_ptr<PyWriter> writer;
            long long count = 0;
            try {
                for (py::handle frame : frames) {
                    if (!writer) {
                        // The first frame is examined here for its shape only and then written
                        // below like the others, so it passes through TakeFrame twice. FormatName
                        // gives a string that ParseFormat in the constructor turns back into the
                        // same format.
                        FrameIn first = TakeFrame(frame, "frame");
                        writer.reset(new PyWriter(path, first.y.view.width, first.y.view.height,
                                                  FormatName(first.format), frameRate, codec));
                    }
                    writer->Write(frame);
                    ++count;
                }
            } catch (...) {
                // Reached for a refused frame, a write error and an exception raised by the
                // iterable itself, such as a generator that fails halfway. The output is dropped,
                // and the original exception is thrown on unchanged. There is no writer yet if the
                // first frame was already at fault.
                if (writer) writer->Abort();
                throw;
            }
            // An empty iterable gives no size to open a file with, so it is an error and no output
            // is begun.
            if (!writer) throw py::value_error("no frames to write to '" + path + "'");
            writer->Close();
            return count;
        },
        py::arg("path"), py::arg("frames"), py::arg("frame_rate") = 25.0, py::arg("codec") = "",
        R"(Writes an iterable of frames to path as VideoWriter does; returns their number.

The first frame gives the size and the format: a 2-D Y plane writes
luminance only, a tuple (y, u, v) its chroma format. Nothing is left under
the name when a frame is refused.)");
}

}  // namespace

// The name given here must equal the name the extension is imported by, as the macro builds the
// init function Python looks up from it.
PYBIND11_MODULE(gmc, m) {
    m.doc() = kModuleDoc;
    m.attr("__version__") = gmc::Version();

    // All binding runs once at import, so PairResult is registered before any push can convert a
    // record to Python; converting an unregistered type would raise an error.
    BindPairResult(m);
    BindEstimator(m);
    BindVideoReading(m);
    BindVideoWriting(m);
    BindStabilize(m);
}
