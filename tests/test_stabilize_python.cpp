// The Python module's stabiliser functions, run by the system interpreter
// where the module is built (never in a sanitized build).
#include <dirent.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "CliSupport.h"

namespace {

// True only if the tools' python directory has an entry whose name starts with "gmc." and the
// interpreter exists. rfind with position 0 is a prefix test, so "gmc.so" counts and "gmc-synth"
// does not. A directory that cannot be opened means not built.
bool ModuleBuilt() {
    DIR* d = opendir((std::string(GMC_TOOLS_DIR) + "/python").c_str());
    if (d == nullptr) return false;
    bool found = false;
    while (const dirent* e = readdir(d)) found = found || std::string(e->d_name).rfind("gmc.", 0) == 0;
    closedir(d);
    return found && cli::Exists("/usr/bin/python3");
}

TEST(StabilizePython, StabilizesPlansAndWarps) {
    if (!ModuleBuilt()) GTEST_SKIP() << "the Python module is not built here";
    const std::string dir = cli::ScratchDir("stabilize-python");
    ASSERT_FALSE(dir.empty());
    // The script relies on these numbers: 12 frames give the (12, 6) correction array, and 96 and
    // 64 are passed again to plan_stabilization.
    ASSERT_EQ(
        cli::Run(dir, cli::Tool("gmc-synth") + " --size 96x64 --frames 12 --motion shake clip.y4m").status,
        0);
    // The temporary stream is closed at the end of this statement, so the script is complete
    // before Python starts. In it, 12 cameras give 11 pair models, and a shift of 8 brings source
    // column 8 to column 0.
    std::ofstream(dir + "/check.py") << R"(
import gmc, numpy as np
plan = gmc.stabilize("clip.y4m", "out.y4m", smooth="gaussian:4", csv="plan.csv")
assert plan["correction"].shape == (12, 6), plan["correction"].shape
assert 0.5 <= plan["crop"] <= 1, plan["crop"]
assert plan["reason"][1] == "estimate", plan["reason"]
def matrix(a):
    return np.array([[a[1], a[2], a[0]], [a[4], a[5], a[3]], [0, 0, 1]])
cams = [matrix(c) for c in plan["camera"]]
models = []
for before, after in zip(cams, cams[1:]):
    m = np.linalg.solve(before, after)  # the pair model: camera path steps
    models.append([m[0, 2], m[0, 0], m[0, 1], m[1, 2], m[1, 0], m[1, 1]])
again = gmc.plan_stabilization(models, 96, 64, smooth="gaussian:4")
assert np.allclose(again["correction"], plan["correction"], atol=1e-6)
frame = (np.arange(96 * 64) % 251).astype(np.uint8).reshape(64, 96)
same = gmc.warp_stabilized(frame, [0, 1, 0, 0, 0, 1])
assert (same == frame).all()
shifted = gmc.warp_stabilized(frame, [8, 1, 0, 0, 0, 1], "black")
assert (shifted[:, -1] == 0).all() and (shifted[:, 0] == frame[:, 8]).all()
for call in (lambda: gmc.stabilize("clip.y4m", "x.y4m", smooth="median"),
             lambda: gmc.plan_stabilization([], 96, 64),
             lambda: gmc.warp_stabilized(frame, [1, 2, 3])):
    try:
        call()
        raise SystemExit("no ValueError")
    except ValueError:
        pass
try:
    gmc.stabilize("missing.y4m", "x.y4m")
    raise SystemExit("no OSError")
except OSError:
    pass
print("ok")
)";
    const cli::Result r = cli::Run(dir, "PYTHONPATH=" + cli::Quote(std::string(GMC_TOOLS_DIR) + "/python") +
                                            " PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 check.py");
    // A failed assert or a SystemExit with a text ends Python with a nonzero status and explains
    // itself on stderr, so both outputs are printed here.
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "ok\n") << r.err;
    EXPECT_TRUE(cli::Exists(dir + "/out.y4m") && cli::Exists(dir + "/plan.csv"));
    cli::RemoveTree(dir);
}

}  // namespace
