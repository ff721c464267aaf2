// The engine's own arithmetic beside the estimator: the identity MAE over the
// pixels a warp fills, against the literal per-pixel test; and whole runs of
// the engine against its parts driven one by one, with frames copied, the
// warp made anew and nothing handed over, and in estimation only.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "HelperFunctions.h"
#include "Kernels.h"
#include "SequenceEngine.h"
#include "estimator_test_util.h"

namespace {

// Compares SequenceEngine::IdentityMAE with a slow reference that maps every luma pixel through
// six affine coefficients and averages the absolute difference of the two images, at the same
// position, over the pixels whose mapped point falls inside the frame. Each Model is tried on
// three image sizes filled with repeatable random samples. The two results must be equal with no
// tolerance, or both be NaN.
double IdentityMaeLiteral(const lumen::YUVImage& p, const lumen::YUVImage& c, const double* a) {
    const int W = p.Width(lumen::COMP_Y), H = p.Height(lumen::COMP_Y);
    double sum = 0;
    long long count = 0;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const double dispX = (a[0] + x * a[1]) + y * a[2];
            const double dispY = (a[3] + x * a[4]) + y * a[5];
            const int x1 = FloorToInt(dispX), y1 = FloorToInt(dispY);
            // The mapped point needs a right and a lower neighbour, so the last column and row do
            // not count: with W = 8, x1 = 6 passes and x1 = 7 does not.
            if (x1 >= 0 && x1 < W - 1 && y1 >= 0 && y1 < H - 1) {
                sum += std::abs(p.GetPixel(lumen::COMP_Y, x, y) - c.GetPixel(lumen::COMP_Y, x, y));
                ++count;
            }
        }
    // With no pixel inside, this is 0.0 / 0, which gives NaN. The "outside" model gets here at
    // every size.
    return sum / count;
}

struct Model {
    const char* label;
    // a[0..2] give the mapped x and a[3..5] the mapped y, each as constant, x factor, y factor.
    double a[6];
};

void PrintTo(const Model& c, std::ostream* os) {
    *os << c.label;
}

class IdentityMae : public testing::TestWithParam<Model> {};

TEST_P(IdentityMae, CountsExactlyTheFilledPixels) {
    const double* a = GetParam().a;
    // Frames tall enough to be cut among threads, on one thread and on four.
    for (const int threads : {1, 4}) {
        kernels::SetThreads(threads);
        for (const auto& size : {std::pair<int, int>{8, 8}, {97, 75}, {160, 33}, {300, 257}}) {
            lumen::YUVImage p(lumen::YUV400, size.first, size.second),
                c(lumen::YUV400, size.first, size.second);
            std::mt19937 rng(size.first);
            const size_t n = static_cast<size_t>(size.first) * size.second;
            for (size_t i = 0; i < n; ++i) {
                p.GetArray(lumen::COMP_Y)[i] = static_cast<unsigned char>(rng());
                c.GetArray(lumen::COMP_Y)[i] = static_cast<unsigned char>(rng());
            }
            const double fast = SequenceEngine::IdentityMAE(p, c, a), literal = IdentityMaeLiteral(p, c, a);
            if (std::isnan(literal))
                EXPECT_TRUE(std::isnan(fast)) << size.first << "x" << size.second;
            else
                EXPECT_EQ(fast, literal) << size.first << "x" << size.second;
        }
    }
    kernels::SetThreads(0);
}

const double kNan = std::numeric_limits<double>::quiet_NaN();

// Whether a model fills any pixel can depend on the size: "mirror" maps y to 70 - y, which stays
// below the 33 rows of 160x33 and gives NaN there, but lands inside 97x75.
INSTANTIATE_TEST_SUITE_P(
    Models, IdentityMae,
    testing::Values(Model{"identity", {0, 1, 0, 0, 0, 1}}, Model{"shift", {2.5, 1, 0, -3.25, 0, 1}},
                    Model{"rotation", {4, 0.98, 0.17, -6, -0.17, 0.98}},
                    Model{"mirror", {90, -1, 0, 70, 0, -1}}, Model{"shear", {0, 1, 0.6, 0, 0.4, 1}},
                    Model{"huge_scale", {0, 1e12, 0, 0, 0, 1}}, Model{"outside", {1e6, 1, 0, 0, 0, 1}},
                    Model{"nan", {kNan, 1, 0, 0, 0, 1}}),
    [](const testing::TestParamInfo<Model>& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------
// Whole runs

struct RunCase {
    const char* name;
    int w, h, frames;
    lumen::ChromaFormat format;
    bool color, robust;
    double panX, panY, zoom, rot;
    int objectStep;  // pixels a frame the object moves; 0: no object
    int appearAt;    // the first frame showing the object
};

void PrintTo(const RunCase& c, std::ostream* os) {
    *os << c.name;
}

// Frame i of a case: a panning, zooming texture, an object moving on its
// own, and chroma planes that move with the frame number.
void RenderFrame(const RunCase& c, int i, lumen::YUVImage& frame) {
    static const esttest::Texture texture = esttest::MakeTexture(1200, 900, 23, 2);
    static const esttest::Texture object = esttest::MakeTexture(48, 48, 5, 1);
    esttest::Affine g{{static_cast<double>(c.w), 1, 0, static_cast<double>(c.h), 0, 1}};
    for (int k = 0; k < i; ++k)
        g = esttest::Compose(g, esttest::CentredMotion(c.w, c.h, c.panX, c.panY, c.zoom, c.rot));
    esttest::Render(texture, g, frame);
    if (c.objectStep > 0 && i >= c.appearAt)
        for (int y = 0; y < 40 && 16 + y < c.h; ++y)
            for (int x = 0; x < 40 && 8 + c.objectStep * i + x < c.w; ++x)
                frame.Y(8 + c.objectStep * i + x, 16 + y) = static_cast<unsigned char>(object.At(x, y));
    // A luminance-only image has placeholders for chroma planes.
    if (frame.CFormat() == lumen::YUV400) return;
    for (lumen::CompType p : {lumen::COMP_U, lumen::COMP_V}) {
        const int w = frame.Width(p), h = frame.Height(p);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                frame.GetArray(p)[static_cast<size_t>(y) * w + x] =
                    static_cast<unsigned char>((x * 7 + y * 3 + i * 2 + (p == lumen::COMP_U ? 0 : 90)) & 255);
    }
}

// One pair as a run records it: the record without its timings, the
// compensated planes and the mask.
struct PairRecord {
    std::string record;
    std::vector<unsigned char> compensated, mask;
};

std::string RecordText(PairResult r) {
    r.estMs = 0;
    r.compMs = 0;
    return results::CsvLine(r, true);
}

std::vector<unsigned char> Planes(const lumen::YUVImage& image) {
    std::vector<unsigned char> bytes;
    for (lumen::CompType p : {lumen::COMP_Y, lumen::COMP_U, lumen::COMP_V}) {
        if (p != lumen::COMP_Y && image.CFormat() == lumen::YUV400) break;
        const int w = image.Width(p), h = image.Height(p);
        if (w < 1 || h < 1) continue;
        const unsigned char* d = image.GetArray(p);
        bytes.insert(bytes.end(), d, d + static_cast<size_t>(w) * h);
    }
    return bytes;
}

std::vector<PairRecord> RunEngine(const RunCase& c, bool estimationOnly, std::string* console) {
    lumen::VidsFile geometry;
    esttest::Describe(geometry, c.w, c.h, c.format);
    SequenceEngine engine(geometry, c.color, c.robust);
    engine.SetEstimationOnly(estimationOnly);
    std::FILE* out = std::tmpfile();
    engine.SetConsole(out);
    std::vector<PairRecord> run;
    for (int i = 0; i < c.frames; ++i) {
        RenderFrame(c, i, engine.NextFrame());
        PairResult r;
        if (!engine.Push(&r)) continue;
        const BinImage& mask = engine.Mask();
        const unsigned char* m = const_cast<BinImage&>(mask).GetArray(lumen::COMP_Y);
        run.push_back(PairRecord{RecordText(r),
                                 estimationOnly ? std::vector<unsigned char>() : Planes(engine.Compensated()),
                                 std::vector<unsigned char>(m, m + static_cast<size_t>(c.w) * c.h)});
    }
    std::rewind(out);
    for (int ch; (ch = std::fgetc(out)) != EOF;) *console += static_cast<char>(ch);
    std::fclose(out);
    return run;
}

// The same pairs through the estimator and the compensator by hand: every
// pair on frames of its own, the compensated frame warped anew.
std::vector<PairRecord> RunParts(const RunCase& c, std::string* console) {
    lumen::VidsFile geometry;
    esttest::Describe(geometry, c.w, c.h, c.format);
    const bool color = c.color && c.format != lumen::YUV400;
    lumen::YUVImage previous(geometry), current(geometry);
    lumen::YUVImage comp = color ? lumen::YUVImage(geometry) : lumen::YUVImage(lumen::YUV400, c.w, c.h);
    BinImage mask(c.w, c.h, 0, 255, lumen::VERBOSE_OFF);
    std::memset(mask.GetArray(lumen::COMP_Y), 0, static_cast<size_t>(c.w) * c.h);
    BinGlobalMotionEstimator estimator(3, 0.1, 0.005, 0.1, geometry);
    RobustEstimator robust(estimator);
    std::FILE* out = std::tmpfile();
    estimator.SetConsole(out);
    robust.SetConsole(out);
    MotionModel model;
    GlobalMotionCompensator compensator(model);
    std::vector<PairRecord> run;
    int blocks = 0;
    for (int i = 1; i < c.frames; ++i) {
        RenderFrame(c, i - 1, previous);
        RenderFrame(c, i, current);
        PairResult r;
        r.pair = i;
        if (c.robust) {
            robust.EstimatePair(current, previous, mask, &r);
            std::vector<double> chosen(r.applied, r.applied + 6);
            model.setParameterVector(chosen);
        } else {
            if (i == 1)
                estimator.EstimateFirst(current, previous, mask, &blocks);
            else
                estimator.Estimate(current, previous, mask, &blocks);
            model = estimator.GetModel();
            const BinGlobalMotionEstimator::PairOutcome& o = estimator.LastOutcome();
            for (int k = 0; k < 6; ++k) r.estimate[k] = o.estimate[k];
            r.accepted = o.valid && o.accepted;
            r.iterations = o.iterations;
            r.blocks = blocks;
            r.reason =
                i == 1 ? PairReason::kFirst : (r.accepted ? PairReason::kAccepted : PairReason::kRejected);
        }
        compensator.SetModel(model);
        r.mae = compensator.CompensateWithMAE(previous, current, comp, 100);
        const std::vector<double> applied = model.getParameterVector();
        for (int k = 0; k < 6; ++k) r.applied[k] = applied[k];
        if (color) SequenceEngine::WarpChroma(previous, r.applied, comp);
        r.maeIdentity = SequenceEngine::IdentityMAE(previous, current, r.applied);
        const unsigned char* m = mask.GetArray(lumen::COMP_Y);
        run.push_back(PairRecord{RecordText(r), Planes(comp),
                                 std::vector<unsigned char>(m, m + static_cast<size_t>(c.w) * c.h)});
    }
    std::rewind(out);
    for (int ch; (ch = std::fgetc(out)) != EOF;) *console += static_cast<char>(ch);
    std::fclose(out);
    return run;
}

class EngineRun : public testing::TestWithParam<RunCase> {
  protected:
    void TearDown() override {
        kernels::SetMode(kernels::Mode::Fast);
        kernels::SetThreads(0);
    }
};

// The engine hands frames, warps and pyramids over instead of copying and
// comparing them: the records, the compensated frames and the masks are
// those of the parts run by hand, for every kernel twin and thread count.
TEST_P(EngineRun, IsItsPartsRunByHand) {
    const RunCase& c = GetParam();
    std::string partsConsole;
    const std::vector<PairRecord> parts = RunParts(c, &partsConsole);
    ASSERT_EQ(parts.size(), static_cast<size_t>(c.frames - 1));
    struct Setting {
        kernels::Mode mode;
        int threads;
    };
    for (const Setting s : {Setting{kernels::Mode::Fast, 1}, Setting{kernels::Mode::Fast, 4},
                            Setting{kernels::Mode::Plain, 1}}) {
        SCOPED_TRACE(std::string(s.mode == kernels::Mode::Plain ? "plain" : "fast") + " threads " +
                     std::to_string(s.threads));
        kernels::SetMode(s.mode);
        kernels::SetThreads(s.threads);
        std::string console;
        const std::vector<PairRecord> run = RunEngine(c, false, &console);
        ASSERT_EQ(run.size(), parts.size());
        EXPECT_EQ(console, partsConsole);
        for (size_t k = 0; k < run.size(); ++k) {
            SCOPED_TRACE("pair " + std::to_string(k + 1));
            EXPECT_EQ(run[k].record, parts[k].record);
            EXPECT_TRUE(run[k].compensated == parts[k].compensated);
            EXPECT_TRUE(run[k].mask == parts[k].mask);
        }
    }
}

// Nobody asks for the compensated frame: the records, the console and the
// masks stay those of a full run.
TEST_P(EngineRun, EstimationOnlyKeepsTheRecords) {
    const RunCase& c = GetParam();
    std::string fullConsole, onlyConsole;
    const std::vector<PairRecord> full = RunEngine(c, false, &fullConsole);
    const std::vector<PairRecord> only = RunEngine(c, true, &onlyConsole);
    ASSERT_EQ(only.size(), full.size());
    EXPECT_EQ(onlyConsole, fullConsole);
    for (size_t k = 0; k < full.size(); ++k) {
        SCOPED_TRACE("pair " + std::to_string(k + 1));
        EXPECT_EQ(only[k].record, full[k].record);
        EXPECT_TRUE(only[k].mask == full[k].mask);
    }
}

// A caller taking every compensated frame by swapping planes gets the
// frames a copying caller gets, and the pairs after go on the same.
TEST(EngineHandOver, TakenCompensatedFramesAreTheCopiedOnes) {
    const RunCase c{"hand_over", 176, 144, 9, lumen::YUV420, true, false, 1.0, 0.5, 1.002, 0, 5, 4};
    std::string console;
    const std::vector<PairRecord> copied = RunEngine(c, false, &console);
    lumen::VidsFile geometry;
    esttest::Describe(geometry, c.w, c.h, c.format);
    SequenceEngine engine(geometry, c.color, c.robust);
    engine.SetConsole(nullptr);
    lumen::YUVImage taken(engine.Compensated());
    lumen::YUVImage otherSize(lumen::YUV420, c.w + 2, c.h);
    size_t k = 0;
    std::vector<unsigned char> held;
    for (int i = 0; i < c.frames; ++i) {
        RenderFrame(c, i, engine.NextFrame());
        PairResult r;
        if (!engine.Push(&r)) continue;
        ASSERT_LT(k, copied.size());
        // The frame taken last is the caller's now: the pair left it alone.
        if (k > 0) {
            EXPECT_TRUE(Planes(taken) == held) << "pair " << k + 1;
        }
        EXPECT_FALSE(engine.TakeCompensated(otherSize));
        ASSERT_TRUE(engine.TakeCompensated(taken));
        EXPECT_EQ(RecordText(r), copied[k].record) << "pair " << k + 1;
        EXPECT_TRUE(Planes(taken) == copied[k].compensated) << "pair " << k + 1;
        held = Planes(taken);
        ++k;
    }
    EXPECT_EQ(k, copied.size());
}

// The output stage left for later and done two pairs behind, as a writer
// thread that lags does, on compensated frames taken by swapping, with every
// frame's pyramid built beforehand and offered on the caller's word: the
// records, frames and masks of a plain run. The pair's frames must outlive
// the next pairs for that.
TEST_P(EngineRun, OutputStageTwoPairsBehindKeepsTheRun) {
    const RunCase& c = GetParam();
    std::string plainConsole;
    const std::vector<PairRecord> plain = RunEngine(c, false, &plainConsole);
    for (const int threads : {1, 4}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        kernels::SetThreads(threads);
        lumen::VidsFile geometry;
        esttest::Describe(geometry, c.w, c.h, c.format);
        SequenceEngine engine(geometry, c.color, c.robust);
        std::FILE* out = std::tmpfile();
        engine.SetConsole(out);
        {
            SequenceEngine::OutputStage later;
            PairResult r;
            EXPECT_THROW(engine.Push(&r, &later), std::logic_error);
        }
        ASSERT_TRUE(engine.KeepFrames(2));
        struct Pending {
            explicit Pending(const lumen::YUVImage& like) : frame(like) {}
            SequenceEngine::OutputStage later;
            lumen::YUVImage frame;
            PairResult result;
            std::vector<unsigned char> mask;
        };
        std::deque<std::unique_ptr<Pending>> pending;
        std::vector<PairRecord> run;
        auto finishOldest = [&] {
            Pending& p = *pending.front();
            SequenceEngine::FinishPair(p.later, p.frame, &p.result);
            run.push_back(PairRecord{RecordText(p.result), Planes(p.frame), p.mask});
            pending.pop_front();
        };
        for (int i = 0; i < c.frames; ++i) {
            while (pending.size() > 2) finishOldest();
            RenderFrame(c, i, engine.NextFrame());
            BinGlobalMotionEstimator::PrebuiltPyramid pyramid;
            pyramid.Build(engine.NextFrame(), engine.PyramidLevels());
            engine.OfferPyramid(std::move(pyramid), true);
            std::unique_ptr<Pending> p(new Pending(engine.Compensated()));
            if (!engine.Push(&p->result, &p->later)) continue;
            ASSERT_TRUE(engine.TakeCompensated(p->frame));
            const unsigned char* m = const_cast<BinImage&>(engine.Mask()).GetArray(lumen::COMP_Y);
            p->mask.assign(m, m + static_cast<size_t>(c.w) * c.h);
            pending.push_back(std::move(p));
        }
        while (!pending.empty()) finishOldest();
        std::string console;
        std::rewind(out);
        for (int ch; (ch = std::fgetc(out)) != EOF;) console += static_cast<char>(ch);
        std::fclose(out);
        EXPECT_EQ(console, plainConsole);
        ASSERT_EQ(run.size(), plain.size());
        for (size_t k = 0; k < run.size(); ++k) {
            SCOPED_TRACE("pair " + std::to_string(k + 1));
            EXPECT_EQ(run[k].record, plain[k].record);
            EXPECT_TRUE(run[k].compensated == plain[k].compensated);
            EXPECT_TRUE(run[k].mask == plain[k].mask);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EngineRun,
    testing::Values(
        RunCase{"pan_object", 176, 144, 9, lumen::YUV420, false, false, 2.0, -1.0, 1, 0, 4, 0},
        RunCase{"color_422_zoom", 160, 120, 7, lumen::YUV422, true, false, 0.5, 0.3, 1.01, 0.004, 0, 0},
        RunCase{"color_odd_object", 97, 75, 8, lumen::YUV420, true, false, -1.0, 0.5, 0.996, 0, 3, 0},
        RunCase{"fast_object", 200, 150, 10, lumen::YUV420, false, false, 1.0, 0.5, 1, 0, 12, 0},
        // The object's arrival moves the block count: rejected pairs.
        RunCase{"object_appears", 176, 144, 9, lumen::YUV420, true, false, 1.0, 0.5, 1.002, 0, 5, 4},
        RunCase{"robust_color", 176, 144, 8, lumen::YUV420, true, true, 1.5, -0.5, 1.004, 0.002, 4, 0},
        RunCase{"gray_400", 128, 96, 6, lumen::YUV400, true, false, 0.8, 0.2, 1, 0.006, 0, 0},
        // Levels large enough for the threaded normal-equation walk.
        RunCase{"threaded_walk", 360, 288, 5, lumen::YUV420, true, false, 1.5, -0.5, 1.004, 0.002, 4, 0}),
    [](const testing::TestParamInfo<RunCase>& info) { return std::string(info.param.name); });

}  // namespace
