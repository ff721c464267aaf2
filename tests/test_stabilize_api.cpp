// The stabiliser through the public interface gmc/stabilize.h.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "CliSupport.h"
#include "gmc/gmc.h"
#include "gmc/stabilize.h"

namespace {

// The model between frames i and i+1 is the difference of two random offsets, so the sums
// telescope: the accumulated path returns to the last offset drawn and never strays more than
// `shake` from the origin on either axis. `pairs` models describe `pairs` + 1 frames, and the
// fixed seed repeats the same path on each call.
std::vector<std::array<double, 6>> ShakenModels(int pairs, double shake) {
    std::mt19937 rng(4);
    std::uniform_real_distribution<double> u(-1, 1);
    std::vector<std::array<double, 6>> models;
    double x = 0, y = 0;
    for (int i = 0; i < pairs; ++i) {
        const double nx = shake * u(rng), ny = shake * u(rng);
        // Coefficients run as u = m[0] + m[1]x + m[2]y and v = m[3] + m[4]x + m[5]y, so this is a
        // pure translation.
        models.push_back({nx - x, 1, 0, ny - y, 0, 1});
        x = nx;
        y = ny;
    }
    return models;
}

TEST(StabilizeApi, PlanKeepsEveryWindowInsideItsFrame) {
    const int w = 160, h = 120;
    for (const char* smooth : {"l1", "gaussian:6", "tripod", "none"}) {
        gmc::StabilizeOptions options;
        options.smooth = smooth;
        gmc::StabilizePlan plan;
        ASSERT_TRUE(gmc::PlanStabilization(ShakenModels(40, 3), w, h, options, &plan).ok()) << smooth;
        // 40 pairs join 41 frames, and the plan has an entry for the first frame too.
        ASSERT_EQ(plan.frames.size(), 41u);
        EXPECT_GT(plan.crop, 0.85) << smooth;
        for (const gmc::StabilizedFrame& f : plan.frames)
            for (double x : {0.0, w - 1.0})
                for (double y : {0.0, h - 1.0}) {
                    // The correction takes an output pixel to the place in the input it is read
                    // from. An affine map carries the output rectangle to a parallelogram, so four
                    // corners inside the frame prove the whole window inside; 1e-6 absorbs
                    // rounding.
                    const double* c = f.correction;
                    const double u = c[0] + c[1] * x + c[2] * y, v = c[3] + c[4] * x + c[5] * y;
                    EXPECT_TRUE(u >= -1e-6 && u <= w - 1 + 1e-6 && v >= -1e-6 && v <= h - 1 + 1e-6) << smooth;
                }
    }
}

TEST(StabilizeApi, RefusesWhatItCannotTake) {
    gmc::StabilizePlan plan;
    gmc::StabilizeOptions options;
    EXPECT_EQ(gmc::PlanStabilization({}, 64, 48, options, &plan).code, gmc::StatusCode::kInvalidArgument);
    EXPECT_EQ(gmc::PlanStabilization(ShakenModels(3, 1), 4, 48, options, &plan).code,
              gmc::StatusCode::kInvalidArgument);
    EXPECT_EQ(gmc::PlanStabilization({{NAN, 1, 0, 0, 0, 1}}, 64, 48, options, &plan).code,
              gmc::StatusCode::kInvalidArgument);
    // With a zero linear part the model collapses the plane to one point and has no inverse.
    EXPECT_EQ(gmc::PlanStabilization({{0, 0, 0, 0, 0, 0}}, 64, 48, options, &plan).code,
              gmc::StatusCode::kInvalidArgument);
    EXPECT_EQ(gmc::PlanStabilization(ShakenModels(3, 1), 64, 48, options, nullptr).code,
              gmc::StatusCode::kInvalidArgument);
    // The unary plus turns each captureless lambda into a plain function pointer, which gives the
    // braced list one element type. Each entry spoils a single field of otherwise default options,
    // so the refusal can only come from that field.
    for (auto change : {+[](gmc::StabilizeOptions* o) { o->smooth = "median"; },
                        +[](gmc::StabilizeOptions* o) { o->crop = "2"; },
                        +[](gmc::StabilizeOptions* o) { o->border = "wrap"; },
                        +[](gmc::StabilizeOptions* o) { o->window = 3; }}) {
        gmc::StabilizeOptions bad;
        change(&bad);
        const gmc::Status s = gmc::PlanStabilization(ShakenModels(3, 1), 64, 48, bad, &plan);
        EXPECT_EQ(s.code, gmc::StatusCode::kInvalidArgument);
        EXPECT_FALSE(s.message.empty());
    }
    const gmc::Status missing = gmc::Stabilize("/nonexistent/clip.y4m", "/nonexistent/out.y4m", options);
    EXPECT_EQ(missing.code, gmc::StatusCode::kIoError);
    EXPECT_NE(missing.message.find("clip.y4m"), std::string::npos);
}

TEST(StabilizeApi, WarpByTheIdentityKeepsTheFrameAndAShiftFillsTheBorder) {
    gmc::Frame frame;
    frame.format = gmc::ChromaFormat::k420;
    frame.width = 32;
    frame.height = 16;
    gmc::ChromaSize(frame.format, 32, 16, &frame.chroma_width, &frame.chroma_height);
    // The ramp wraps modulo 256 but differs between neighbours, so a copy off by a pixel would
    // show.
    for (int i = 0; i < 32 * 16; ++i) frame.y.push_back(static_cast<std::uint8_t>(i * 7));
    frame.u.assign(static_cast<size_t>(frame.chroma_width) * frame.chroma_height, 90);
    frame.v.assign(frame.u.size(), 170);
    const double identity[6] = {0, 1, 0, 0, 0, 1};
    gmc::Frame out;
    ASSERT_TRUE(gmc::WarpStabilized(frame.View(), frame.format, identity, "black", &out).ok());
    EXPECT_EQ(out.y, frame.y);
    EXPECT_EQ(out.u, frame.u);
    EXPECT_EQ(out.v, frame.v);
    // Output x reads input x + 8. The last pixel of the top row, x = 31, asks for 39, beyond a
    // 32-pixel row, so its value comes from the border rule: 0 for black, or the edge value 31 * 7
    // = 217 for replicate.
    const double shift[6] = {8, 1, 0, 0, 0, 1};
    ASSERT_TRUE(gmc::WarpStabilized(frame.View(), frame.format, shift, "black", &out).ok());
    EXPECT_EQ(out.y[31], 0);
    EXPECT_EQ(out.u[frame.chroma_width - 1], 128);
    ASSERT_TRUE(gmc::WarpStabilized(frame.View(), frame.format, shift, "replicate", &out).ok());
    EXPECT_EQ(out.y[31], frame.y[31]);
    EXPECT_EQ(out.u[frame.chroma_width - 1], 90);
    EXPECT_EQ(gmc::WarpStabilized(frame.View(), frame.format, shift, "wrap", &out).code,
              gmc::StatusCode::kInvalidArgument);
    gmc::FrameView bad = frame.View();
    // A chroma width of 3 contradicts 4:2:0 at a luma width of 32.
    bad.u.width = 3;
    EXPECT_EQ(gmc::WarpStabilized(bad, frame.format, shift, "black", &out).code,
              gmc::StatusCode::kInvalidArgument);
}

TEST(StabilizeApi, StabilizesAFileAndReturnsThePlan) {
    const std::string dir = cli::ScratchDir("stabilize-api");
    ASSERT_FALSE(dir.empty());
    ASSERT_EQ(
        cli::Run(dir, cli::Tool("gmc-synth") + " --size 96x64 --frames 10 --motion shake clip.y4m").status,
        0);
    gmc::StabilizeOptions options;
    options.smooth = "gaussian:4";
    options.csv = dir + "/plan.csv";
    gmc::StabilizePlan plan;
    const gmc::Status s = gmc::Stabilize(dir + "/clip.y4m", dir + "/out.mkv", options, &plan);
    ASSERT_TRUE(s.ok()) << s.message;
    EXPECT_EQ(plan.frames.size(), 10u);
    // Frame 1 is the first with a pair behind it, hence the first that can carry an estimate.
    EXPECT_EQ(plan.frames[1].reason, "estimate");
    EXPECT_TRUE(cli::Exists(dir + "/out.mkv"));
    EXPECT_TRUE(cli::Exists(dir + "/plan.csv"));
    cli::RemoveTree(dir);
}

}  // namespace
