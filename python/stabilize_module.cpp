// gmc.stabilize and its frame-level pieces (gmc/stabilize.h) for Python.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "gmc/gmc.h"
#include "gmc/stabilize.h"

namespace py = pybind11;

namespace {

// Turns a failed Status into the matching Python exception and simply returns on kOk. The I/O case
// writes to the interpreter's error state, so callers must hold the GIL; stabilize calls it after
// its unlocked block has ended.
void RaiseIfFailed(const gmc::Status& status) {
    switch (status.code) {
        case gmc::StatusCode::kOk:
            return;
        case gmc::StatusCode::kInvalidArgument:
            throw py::value_error(status.message);
        case gmc::StatusCode::kIoError:
            // error_already_set picks up the error pending in the interpreter, so the OSError has
            // to be set before the throw.
            PyErr_SetString(PyExc_OSError, status.message.c_str());
            throw py::error_already_set();
        default:
            throw std::runtime_error(status.message);
    }
}

gmc::StabilizeOptions Options(const std::string& smooth, const std::string& crop, const std::string& border,
                              const std::string& estimator, int window) {
    // The name shrinks to a bool below, so without this check a misspelt estimator would silently
    // select the default one. The other strings pass through unexamined here.
    if (estimator != "robust" && estimator != "default")
        throw py::value_error("estimator must be 'robust' or 'default', not '" + estimator + "'");
    gmc::StabilizeOptions o;
    o.smooth = smooth;
    o.crop = crop;
    o.border = border;
    o.robust = estimator == "robust";
    o.window = window;
    return o;
}

// Copies six doubles per frame into a new (n, 6) array; pick chooses which map of a frame is read
// and must point to at least six doubles. Rows are packed, so frame 2 starts at element 12. The
// array owns its data and can outlive the plan.
py::array_t<double> Maps(const gmc::StabilizePlan& plan, const double* (*pick)(const gmc::StabilizedFrame&)) {
    py::array_t<double> out({static_cast<py::ssize_t>(plan.frames.size()), static_cast<py::ssize_t>(6)});
    double* d = out.mutable_data();
    for (size_t i = 0; i < plan.frames.size(); ++i)
        std::memcpy(d + 6 * i, pick(plan.frames[i]), 6 * sizeof(double));
    return out;
}

py::dict PlanDict(const gmc::StabilizePlan& plan) {
    py::dict d;
    d["crop"] = plan.crop;
    d["camera"] = Maps(plan, [](const gmc::StabilizedFrame& f) -> const double* { return f.camera; });
    d["smoothed"] = Maps(plan, [](const gmc::StabilizedFrame& f) -> const double* { return f.smoothed; });
    d["correction"] = Maps(plan, [](const gmc::StabilizedFrame& f) -> const double* { return f.correction; });
    std::vector<std::string> reasons;
    // Item i of this list and row i of the arrays describe the same frame, as all follow the order
    // of plan.frames.
    for (const auto& f : plan.frames) reasons.push_back(f.reason);
    d["reason"] = reasons;
    return d;
}

}  // namespace

void BindStabilize(py::module_& m) {
    m.def(
        "stabilize",
        [](const std::string& input, const std::string& output, const std::string& smooth,
           const std::string& crop, const std::string& border, const std::string& estimator,
           const std::string& motion, const std::string& csv, const std::string& codec, bool color,
           int window, const std::string& kind, const std::string& raw) {
            gmc::StabilizeOptions o = Options(smooth, crop, border, estimator, window);
            o.motion = motion;
            o.csv = csv;
            o.codec = codec;
            o.color = color;
            o.input.kind = kind;
            o.input.raw = raw;
            gmc::StabilizePlan plan;
            gmc::Status status;
            {
                // The GIL is given up for the long call alone, so other Python threads can run
                // meanwhile. Nothing in this block may touch a Python object: the arguments are
                // already C++ values, and the exception and the dict are made once the lock is
                // held again.
                py::gil_scoped_release unlocked;
                status = gmc::Stabilize(input, output, o, &plan);
            }
            RaiseIfFailed(status);
            return PlanDict(plan);
        },
        py::arg("input"), py::arg("output"), py::arg("smooth") = "l1", py::arg("crop") = "auto",
        py::arg("border") = "black", py::arg("estimator") = "robust", py::arg("motion") = "",
        py::arg("csv") = "", py::arg("codec") = "", py::arg("color") = true, py::arg("window") = 300,
        py::arg("kind") = "", py::arg("raw") = "",
        R"(Steadies the video `input` into `output` (any kinds gmc reads and writes).

smooth: 'l1' (L1-optimal path), 'gaussian:SIGMA', 'tripod', 'tripod:FRAME' or 'none';
crop: 'auto', 'none' or a share of each side such as '0.9'; border: 'black',
'replicate' or 'mirror'; motion: a gmc --csv file of the pair models instead of
estimating. Returns the plan: a dict with 'crop' and, one row a frame, the
(n, 6) arrays 'camera', 'smoothed' and 'correction' and the list 'reason'.)");
    m.def(
        "plan_stabilization",
        [](const std::vector<std::array<double, 6>>& models, int width, int height, const std::string& smooth,
           const std::string& crop, int window) {
            gmc::StabilizePlan plan;
            // Options wants a border and an estimator that this function does not offer, so fixed
            // values go in; 'robust' passes the name check.
            RaiseIfFailed(gmc::PlanStabilization(models, width, height,
                                                 Options(smooth, crop, "black", "robust", window), &plan));
            return PlanDict(plan);
        },
        py::arg("models"), py::arg("width"), py::arg("height"), py::arg("smooth") = "l1",
        py::arg("crop") = "auto", py::arg("window") = 300,
        R"(The plan (as stabilize returns it) for the applied models of pairs 1 .. n-1,
e.g. [r.applied for r in records], of frames width x height.)");
    // The c_style and forcecast flags make pybind11 hand over a contiguous uint8 array, converting
    // a sliced or differently typed one into a copy first.
    m.def(
        "warp_stabilized",
        [](py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast> frame,
           const std::vector<double>& correction, const std::string& border) {
            if (frame.ndim() != 2)
                throw py::value_error("frame must be a 2-D uint8 array of the luminance plane");
            // Just the bare pointer is passed on, without a length, so the count has to be checked
            // here.
            if (correction.size() != 6) throw py::value_error("correction must hold six numbers");
            gmc::FrameView view;
            // Rows are contiguous, so the stride equals the width: shape (480, 640) gives stride
            // 640, width 640 and height 480. The view borrows the array's memory, which frame
            // keeps alive during the call.
            view.y = {frame.data(), static_cast<std::ptrdiff_t>(frame.shape(1)),
                      static_cast<int>(frame.shape(1)), static_cast<int>(frame.shape(0))};
            gmc::Frame out;
            RaiseIfFailed(
                gmc::WarpStabilized(view, gmc::ChromaFormat::k400, correction.data(), border, &out));
            py::array_t<std::uint8_t> result(
                {static_cast<py::ssize_t>(out.height), static_cast<py::ssize_t>(out.width)});
            // The length comes from out.y, so that plane must hold exactly height x width bytes,
            // without row padding.
            std::memcpy(result.mutable_data(), out.y.data(), out.y.size());
            return result;
        },
        py::arg("frame"), py::arg("correction"), py::arg("border") = "black",
        "Warps a luminance frame by one correction of a plan.");
}
