// The Python module gmc over the library's public interface (gmc/gmc.h):
// frames are 2-D uint8 NumPy arrays of the luminance plane.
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
    switch (status.code) {
        case gmc::StatusCode::kOk:
            return;
        case gmc::StatusCode::kInvalidArgument:
            throw py::value_error(status.message);
        case gmc::StatusCode::kNotAvailable:
            PyErr_SetString(PyExc_NotImplementedError, status.message.c_str());
            throw py::error_already_set();
        case gmc::StatusCode::kIoError:
            PyErr_SetString(PyExc_OSError, status.message.c_str());
            throw py::error_already_set();
        default:
            throw std::runtime_error(status.message);
    }
}

// A luminance plane taken from a NumPy array, by reference when its rows are
// contiguous, else through a copy.
struct LumaPlane {
    py::array array;  // keeps the samples alive
    std::vector<std::uint8_t> copy;
    gmc::PlaneView view;
};

LumaPlane TakeFrame(const py::handle& object, const char* what) {
    if (!py::isinstance<py::array>(object))
        throw py::value_error(std::string(what) + " must be a NumPy array of dtype uint8, not " +
                              std::string(py::str(py::type::handle_of(object).attr("__name__"))));
    LumaPlane plane;
    plane.array = py::reinterpret_borrow<py::array>(object);
    const py::array& a = plane.array;
    if (!a.dtype().is(py::dtype::of<std::uint8_t>()))
        throw py::value_error(std::string(what) + " must have dtype uint8, not " +
                              std::string(py::str(a.dtype())));
    if (a.ndim() != 2)
        throw py::value_error(std::string(what) +
                              " must be a 2-D array (rows, columns) of the luminance plane, not " +
                              std::to_string(a.ndim()) + "-D");
    const py::ssize_t rows = a.shape(0), columns = a.shape(1);
    if (rows > gmc::kMaxSide || columns > gmc::kMaxSide || rows < 1 || columns < 1)
        throw py::value_error(std::string(what) + " of " + std::to_string(columns) + " x " +
                              std::to_string(rows) + " samples is outside 1 to " +
                              std::to_string(gmc::kMaxSide) + " per side");
    const int w = static_cast<int>(columns), h = static_cast<int>(rows);
    const py::ssize_t rowStride = a.strides(0), columnStride = a.strides(1);
    const auto* base = static_cast<const std::uint8_t*>(a.data());
    if (columnStride == 1 && (rowStride >= columns || -rowStride >= columns)) {
        plane.view = {base, rowStride, w, h};
        return plane;
    }
    plane.copy.resize(static_cast<size_t>(w) * static_cast<size_t>(h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            plane.copy[static_cast<size_t>(y) * w + x] = base[y * rowStride + x * columnStride];
    plane.view = {plane.copy.data(), w, w, h};
    return plane;
}

py::array_t<std::uint8_t> ToArray(const std::vector<std::uint8_t>& samples, int width, int height) {
    py::array_t<std::uint8_t> out({static_cast<py::ssize_t>(height), static_cast<py::ssize_t>(width)});
    if (!samples.empty()) std::memcpy(out.mutable_data(), samples.data(), samples.size());
    return out;
}

std::vector<double> Six(const double* a) {
    return std::vector<double>(a, a + 6);
}

// One pair's record, as Python sees it.
struct PyPair {
    gmc::PairRecord record;
    py::object mask;
};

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
    PyEstimator(int width, int height, bool robust, py::object log) : log(std::move(log)) {
        gmc::Options options;
        options.robust = robust;
        if (!this->log.is_none()) {
            if (!PyCallable_Check(this->log.ptr())) throw py::value_error("log must be callable or None");
            options.log = [this](const std::string& line) { lines.push_back(line); };
        }
        Raise(gmc::SequenceEstimator::Create(width, height, options, &estimator));
    }
    // For the frames of a file, whose chroma planes come along.
    PyEstimator(int width, int height, gmc::ChromaFormat format) {
        gmc::Options options;
        options.format = format;
        Raise(gmc::SequenceEstimator::Create(width, height, options, &estimator));
    }

    py::object Push(const py::handle& frame) {
        LumaPlane plane = TakeFrame(frame, "frame");
        gmc::FrameView view;
        view.y = plane.view;
        return PushView(view);
    }

    py::object PushView(const gmc::FrameView& view) {
        PyPair pair;
        bool paired = false;
        gmc::Status status;
        std::vector<std::string> logged;
        {
            py::gil_scoped_release unlocked;
            std::lock_guard<std::mutex> one(busy);
            status = estimator->Push(view, &pair.record, &paired);
            logged.swap(lines);
        }
        for (const std::string& line : logged) log(line);
        Raise(status);
        if (!paired) return py::none();
        pair.mask = Mask();
        return py::cast(std::move(pair));
    }

    py::array_t<std::uint8_t> Mask() {
        std::vector<std::uint8_t> pixels;
        {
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
        return ToArray(blocks, columns, rows);
    }
    py::object Compensated() {
        gmc::Frame frame;
        gmc::Status status;
        {
            std::lock_guard<std::mutex> one(busy);
            status = estimator->Compensated(&frame);
        }
        if (status.code == gmc::StatusCode::kInvalidArgument) return py::none();
        Raise(status);
        return ToArray(frame.y, frame.width, frame.height);
    }
    int Width() const { return estimator->Width(); }
    int Height() const { return estimator->Height(); }
    int FramesPushed() const { return estimator->FramesPushed(); }

  private:
    std::unique_ptr<gmc::SequenceEstimator> estimator;
    std::mutex busy;
    py::object log = py::none();
    std::vector<std::string> lines;
};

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

// estimate_video: frames from a reader into an estimator, one record per step.
class PyVideo {
  public:
    PyVideo(const std::string& path, const std::string& kind, const std::string& raw) {
        gmc::ReaderOptions options;
        options.kind = kind;
        options.raw = raw;
        gmc::Status status;
        {
            py::gil_scoped_release unlocked;
            status = gmc::FrameReader::Open(path, options, &reader);
        }
        Raise(status);
        const gmc::StreamInfo& s = reader->Info();
        estimator.reset(new PyEstimator(s.width, s.height, s.format));
    }

    py::object Next() {
        for (;;) {
            bool got = false;
            gmc::Status status;
            gmc::Frame frame;
            {
                py::gil_scoped_release unlocked;
                std::lock_guard<std::mutex> one(reading);
                status = reader->Next(&frame, &got);
            }
            Raise(status);
            if (!got) throw py::stop_iteration();
            py::object result = estimator->PushView(frame.View());
            if (!result.is_none()) return result;
        }
    }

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
    std::unique_ptr<PyEstimator> estimator;
    std::mutex reading;
};

std::string PairRepr(const PyPair& p) {
    const gmc::PairRecord& r = p.record;
    char text[256];
    std::snprintf(
        text, sizeof text,
        "<gmc.PairResult pair=%d applied=(%.6g, %.6g, %.6g, %.6g, %.6g, %.6g) accepted=%s blocks=%d "
        "mae=%.6g>",
        r.pair, r.applied[0], r.applied[1], r.applied[2], r.applied[3], r.applied[4], r.applied[5],
        r.accepted ? "True" : "False", r.blocks, r.mae);
    return text;
}

}  // namespace

void BindStabilize(py::module_& m);  // stabilize_module.cpp

PYBIND11_MODULE(gmc, m) {
    m.doc() = R"(Global (camera) motion between consecutive video frames.

For every pair of consecutive frames (i-1, i) the estimator finds six affine
parameters a0 .. a5: pixel (x, y) of frame i corresponds to
(a0 + a1 x + a2 y, a3 + a4 x + a5 y) of frame i-1. It works coarse to fine on
image pyramids and keeps moving objects out of the fit with a mask of 8 x 8
blocks carried from pair to pair, exactly as the gmc program does.

    import gmc, numpy as np
    est = gmc.Estimator(352, 288)
    for frame in frames:              # 2-D uint8 arrays, shape (288, 352)
        r = est.push(frame)           # None for the first frame
        if r is not None:
            print(r.pair, r.applied, r.mae)

    for r in gmc.estimate_video("clip.y4m"):   # any input gmc reads
        ...

    warped = gmc.compensate(previous, r.applied)

Refused arguments raise ValueError; unreadable files OSError; an option this
build lacks NotImplementedError; a failure inside the estimation RuntimeError.)";
    m.attr("__version__") = gmc::Version();

    py::class_<PyPair>(m, "PairResult", "The result of one frame pair (previous, current).")
        .def_property_readonly(
            "pair", [](const PyPair& p) { return p.record.pair; },
            "Index i of the later frame of the pair (1, 2, ...).")
        .def_property_readonly(
            "params", [](const PyPair& p) { return Six(p.record.estimate); },
            "The estimate a0 .. a5 before the acceptance test.")
        .def_property_readonly(
            "applied", [](const PyPair& p) { return Six(p.record.applied); },
            "The model a0 .. a5 the compensation used (the estimate when accepted, "
            "else the model held from before).")
        .def_property_readonly(
            "accepted", [](const PyPair& p) { return p.record.accepted; },
            "Whether the estimate became the applied model.")
        .def_property_readonly(
            "blocks", [](const PyPair& p) { return p.record.blocks; },
            "Marked 8 x 8 blocks of the motion mask after the pair.")
        .def_property_readonly(
            "mae", [](const PyPair& p) { return p.record.mae; },
            "Mean absolute error of the compensated frame against the current one.")
        .def_property_readonly(
            "mae_identity", [](const PyPair& p) { return p.record.mae_identity; },
            "Mean absolute error without compensation, over the same pixels.")
        .def_property_readonly(
            "iterations", [](const PyPair& p) { return p.record.iterations; },
            "Gauss-Newton steps per pyramid level, coarsest first.")
        .def_property_readonly(
            "est_ms", [](const PyPair& p) { return p.record.estimation_ms; },
            "Processor time of the estimation, in milliseconds.")
        .def_property_readonly(
            "comp_ms", [](const PyPair& p) { return p.record.compensation_ms; },
            "Processor time of the compensation, in milliseconds.")
        .def_property_readonly(
            "reason", [](const PyPair& p) { return p.record.reason; }, "'first', 'accepted' or 'rejected'.")
        .def_property_readonly(
            "mask", [](const PyPair& p) { return p.mask; },
            "The motion mask after the pair: uint8 array (height, width), 255 in the "
            "blocks of independently moving content, else 0.")
        .def("__repr__", &PairRepr);

    py::class_<PyEstimator>(m, "Estimator", R"(Estimates the motion of every pair of a sequence of frames.

Estimator(width, height, robust=False, log=None)

Frames are pushed in order with push(). robust chooses the applied model by
the pair's own evidence (as gmc --robust; the result's reason says why). log,
a callable, receives the estimator's console lines.)")
        .def(py::init<int, int, bool, py::object>(), py::arg("width"), py::arg("height"),
             py::arg("robust") = false, py::arg("log") = py::none())
        .def("push", &PyEstimator::Push, py::arg("frame"),
             R"(Takes the next frame: a 2-D uint8 array of shape (height, width), any strides.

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
            LumaPlane plane = TakeFrame(frame, "frame");
            double a[6];
            ReadParams(params, a);
            gmc::FrameView view;
            view.y = plane.view;
            gmc::Frame out;
            gmc::Status status;
            {
                py::gil_scoped_release unlocked;
                status = gmc::Compensate(view, gmc::ChromaFormat::k400, a, &out);
            }
            Raise(status);
            return ToArray(out.y, out.width, out.height);
        },
        py::arg("frame"), py::arg("params"),
        R"(Warps frame (2-D uint8 array) with the affine model params (six numbers) as the
estimator applies it: output pixel (x, y) takes frame at (a0 + a1 x + a2 y,
a3 + a4 x + a5 y) by bilinear interpolation, 0 where that lies outside.)");

    py::class_<PyVideo>(m, "VideoEstimation", "An iterator over the PairResults of a video file.")
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", &PyVideo::Next)
        .def_property_readonly("info", &PyVideo::Info,
                               "What the file holds: kind, width, height, format, frames, frame_rate, "
                               "interlaced.");

    m.def(
        "estimate_video",
        [](const std::string& path, const std::string& kind, const std::string& raw) {
            return new PyVideo(path, kind, raw);
        },
        py::arg("path"), py::arg("kind") = "", py::arg("raw") = "",
        R"(Estimates every pair of a video file; yields one PairResult per pair.

Reads what gmc reads: a descriptor/picture pair (NAME, NAME.des), a YUV4MPEG2
stream, a raw planar file (raw="WxH[:FORMAT]") or a video container. kind
forces pair, y4m, video or raw; by default it is chosen by content and name.)");
    BindStabilize(m);
}
