"""The floors of the source folders: each folder's sources see the headers of
the folders below it and no others, so that an include reaching upward fails
to compile. Every case compiles one include with the include folders the
build gives that folder's sources (GMC_BUILD_DIR/floors/FOLDER.txt).

Run from CTest with GMC_BUILD_DIR=<build>.
"""
import os
import subprocess
import tempfile
import unittest

BUILD = os.environ.get("GMC_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
FLOORS = os.path.join(BUILD, "floors")

# (folder, header of a higher folder): refused.
UPWARD = [
    ("kernels", "PairResult.h"), ("kernels", "YUVImage.h"), ("kernels", "Vids.h"),
    ("filelib", "YUVImage.h"), ("filelib", "Kernels.h"),
    ("imaging", "BinImage.h"), ("imaging", "FrameIO.h"), ("imaging", "Kernels.h"),
    ("methods", "FrameIO.h"), ("methods", "SequenceEngine.h"),
    ("video", "BinImage.h"), ("video", "Kernels.h"), ("video", "SequenceEngine.h"),
    ("motion", "ReportWriter.h"), ("motion", "RunOutputs.h"), ("motion", "gmc/gmc.h"), ("motion", "Stabilizer.h"),
    ("stabilize", "ReportWriter.h"), ("stabilize", "CommandLine.h"), ("stabilize", "gmc/gmc.h"),
    ("report", "CommandLine.h"), ("report", "Stabilizer.h"), ("report", "gmc/gmc.h"),
    ("api", "CommandLine.h"), ("api", "ReportWriter.h"),
    ("python", "SequenceEngine.h"), ("python", "CommandLine.h"), ("python", "YUVImage.h"),
]
# (folder, header of its own or a lower folder): compiles, so that a refusal
# above is the floor's and not a broken harness.
DOWNWARD = [
    ("kernels", "Kernels.h"), ("filelib", "Vids.h"), ("imaging", "Vids.h"),
    ("methods", "Kernels.h"), ("methods", "YUVImage.h"), ("video", "YUVImage.h"),
    ("motion", "BinImage.h"), ("motion", "FrameIO.h"), ("motion", "Kernels.h"),
    ("stabilize", "SequenceEngine.h"), ("report", "PairResult.h"),
    ("api", "Stabilizer.h"), ("api", "gmc/gmc.h"), ("cli", "ReportWriter.h"), ("cli", "SequenceEngine.h"),
    ("python", "gmc/gmc.h"), ("python", "gmc/stabilize.h"),
]


def built(folder):
    """Whether the build has the folder's target (the module is not built everywhere)."""
    return os.path.isfile(os.path.join(FLOORS, folder + ".txt"))


def compile_include(folder, header):
    """Compiles `#include "header"` as a source of `folder`: (status, diagnostics)."""
    with open(os.path.join(FLOORS, folder + ".txt")) as f:
        folders = [line for line in f.read().splitlines() if line]
    with open(os.path.join(FLOORS, "compiler.txt")) as f:
        compiler = f.read().strip()
    with tempfile.TemporaryDirectory(prefix="gmc-floors-") as scratch:
        source = os.path.join(scratch, "probe.cpp")
        with open(source, "w") as f:
            f.write('#include "%s"\n' % header)
        run = subprocess.run([compiler, "-std=c++17", "-fsyntax-only"] + ["-I" + d for d in folders] + [source],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=120)
    return run.returncode, run.stdout


class Floors(unittest.TestCase):
    def setUp(self):
        if not os.path.isdir(FLOORS):
            self.skipTest("no floors/ in the build folder " + BUILD)

    def test_an_include_reaching_upward_is_refused(self):
        for folder, header in UPWARD:
            with self.subTest(folder=folder, header=header):
                if not built(folder):
                    continue
                status, text = compile_include(folder, header)
                self.assertNotEqual(status, 0, "%s/ sees %s" % (folder, header))
                # Refused because the header is not found, not for another fault.
                self.assertIn(header, text)
                self.assertTrue("No such file" in text or "not found" in text, text)

    def test_an_include_of_its_own_floor_or_below_compiles(self):
        for folder, header in DOWNWARD:
            with self.subTest(folder=folder, header=header):
                if not built(folder):
                    continue
                status, text = compile_include(folder, header)
                self.assertEqual(status, 0, text)


if __name__ == "__main__":
    unittest.main()
