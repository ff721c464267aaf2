"""The Python module gmc: the same records as the gmc program, frames of any
strides, refusals as ValueError, compensation and whole-file estimation.

Run from CTest with PYTHONPATH=<build>/python and GMC_BUILD_DIR=<build>.
"""
import csv
import os
import shutil
import subprocess
import tempfile
import threading
import unittest

import numpy as np

import gmc

BUILD = os.environ.get("GMC_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))


def tool(name):
    # The gmc program is built in the cli/ folder of the build.
    for path in (os.path.join(BUILD, name), os.path.join(BUILD, "cli", name)):
        if os.path.exists(path):
            return path
    return os.path.join(BUILD, name)


def synth(folder, name, *options):
    subprocess.run([tool("gmc-synth"), *options, name], cwd=folder, check=True, stdout=subprocess.DEVNULL)


def cli_records(folder, name, *options):
    """The per-pair CSV rows of a gmc run on the input `name`."""
    subprocess.run([tool("gmc"), name, "out", "--csv", "out.csv", "--no-log", "--quiet", *options], cwd=folder,
                   check=True)
    with open(os.path.join(folder, "out.csv"), newline="") as f:
        return list(csv.DictReader(f))


def luma_frames(folder, name, width, height, count):
    """The frames of a luminance-only pair whose frames fill whole 512-byte blocks."""
    samples = np.fromfile(os.path.join(folder, name + ".pic"), dtype=np.uint8)
    return samples.reshape(count, height, width)


def texture(width, height, shift):
    y, x = np.mgrid[0:height, 0:width].astype(np.float64)
    u = x + shift
    return (128 + 60 * np.sin(u * 0.31) * np.cos(y * 0.23) + 30 * np.sin(u * y * 0.002)).astype(np.uint8)


class Scratch(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="gmc-py-")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)


class SameAsTheProgram(Scratch):
    def assert_same(self, got, row):
        self.assertEqual(got.pair, int(row["pair"]))
        self.assertEqual(got.params, [float(row["a%d" % i]) for i in range(6)])
        self.assertEqual(got.applied, [float(row["applied_a%d" % i]) for i in range(6)])
        self.assertEqual(got.accepted, row["accepted"] == "1")
        self.assertEqual(got.blocks, int(row["blocks"]))
        self.assertEqual(got.mae, float(row["mae"]))
        self.assertEqual(got.mae_identity, float(row["mae_identity"]))
        self.assertEqual("/".join(map(str, got.iterations)), row["iterations"])

    def test_pushed_frames_give_the_programs_records(self):
        synth(self.dir, "in", "--size", "64x48", "--frames", "6", "--format", "400", "--motion", "panzoom",
              "--objects", "1", "--seed", "4")
        rows = cli_records(self.dir, "in")
        frames = luma_frames(self.dir, "in", 64, 48, 6)
        est = gmc.Estimator(64, 48)
        self.assertIsNone(est.push(frames[0]))
        results = [est.push(f) for f in frames[1:]]
        self.assertEqual(len(results), len(rows))
        for got, row in zip(results, rows):
            self.assert_same(got, row)

    def test_estimate_video_gives_the_programs_records(self):
        synth(self.dir, "in", "--size", "80x64", "--frames", "5", "--motion", "rotate", "--objects", "2",
              "--format", "422", "--seed", "8")
        rows = cli_records(self.dir, "in")
        video = gmc.estimate_video(os.path.join(self.dir, "in"))
        self.assertEqual(video.info["kind"], "pair")
        self.assertEqual((video.info["width"], video.info["height"], video.info["format"]), (80, 64, "422"))
        results = list(video)
        self.assertEqual(len(results), len(rows))
        for got, row in zip(results, rows):
            self.assert_same(got, row)
            self.assertEqual(got.mask.shape, (64, 80))


    def test_estimate_video_reads_every_kind_the_program_reads(self):
        # The same scene as a Y4M stream and as a raw planar file.
        synth(self.dir, "in.y4m", "--size", "72x56", "--frames", "5", "--motion", "shake", "--seed", "2")
        with open(os.path.join(self.dir, "in.y4m"), "rb") as f:
            stream = f.read()
        header, _, body = stream.partition(b"\n")
        frames = body.split(b"FRAME\n")[1:]
        with open(os.path.join(self.dir, "in.yuv"), "wb") as f:
            f.write(b"".join(frames))
        cases = {"y4m": ("in.y4m", {}, []), "raw": ("in.yuv", {"raw": "72x56:420"}, ["--raw", "72x56:420"])}
        for label, (name, keywords, options) in cases.items():
            with self.subTest(label):
                rows = cli_records(self.dir, name, *options)
                video = gmc.estimate_video(os.path.join(self.dir, name), **keywords)
                self.assertEqual(video.info["kind"], label)
                results = list(video)
                self.assertEqual(len(results), len(rows))
                for got, row in zip(results, rows):
                    self.assert_same(got, row)


class Frames(unittest.TestCase):
    WIDTH, HEIGHT = 61, 45

    def run_frames(self, frames):
        est = gmc.Estimator(self.WIDTH, self.HEIGHT)
        out = [est.push(f) for f in frames]
        return [(r.applied, r.mae, r.blocks) for r in out[1:]], est.mask

    def test_any_strides_give_the_records_of_contiguous_frames(self):
        frames = [texture(self.WIDTH, self.HEIGHT, k) for k in range(4)]
        expected, expected_mask = self.run_frames(frames)
        views = {
            "transposed copy seen transposed": [np.ascontiguousarray(f.T).T for f in frames],
            "every second column of a wider array": [np.repeat(f, 2, axis=1)[:, ::2] for f in frames],
            "rows bottom up": [np.flipud(np.flipud(f).copy()) for f in frames],
            "columns right to left": [np.fliplr(np.fliplr(f).copy()) for f in frames],
            "inside a padded array": [np.pad(f, 7, constant_values=255)[7:-7, 7:-7] for f in frames],
        }
        for label, view in views.items():
            with self.subTest(label):
                self.assertFalse(view[0].flags["C_CONTIGUOUS"])
                got, mask = self.run_frames(view)
                self.assertEqual(got, expected)
                np.testing.assert_array_equal(mask, expected_mask)

    def test_refused_frames(self):
        est = gmc.Estimator(self.WIDTH, self.HEIGHT)
        good = texture(self.WIDTH, self.HEIGHT, 0)
        cases = {
            "3-D": (np.stack([good] * 3, axis=2), "2-D"),
            "float": (good.astype(np.float32), "dtype uint8"),
            "int16": (good.astype(np.int16), "dtype uint8"),
            "wrong width": (good[:, :-1], "61 x 45 expected"),
            "transposed shape": (good.T, "61 x 45 expected"),
            "list": (good.tolist(), "NumPy array"),
        }
        for label, (frame, message) in cases.items():
            with self.subTest(label):
                with self.assertRaises(ValueError) as caught:
                    est.push(frame)
                self.assertIn(message, str(caught.exception))
        self.assertEqual(est.frames_pushed, 0)
        self.assertIsNone(est.push(good))

    def test_sizes_and_options_refused_at_construction(self):
        for width, height in [(7, 8), (8, 7), (16385, 8)]:
            with self.subTest(size=(width, height)):
                with self.assertRaises(ValueError):
                    gmc.Estimator(width, height)

    def test_robust_mode_gives_its_reasons(self):
        est = gmc.Estimator(96, 64, robust=True)
        records = [est.push(texture(96, 64, k)) for k in range(4)]
        self.assertIsNone(records[0])
        for r in records[1:]:
            self.assertIn(r.reason, ("first", "estimate", "wide-search", "held", "identity"))


class Results(unittest.TestCase):
    def test_mask_compensation_and_log(self):
        lines = []
        est = gmc.Estimator(96, 64, log=lines.append)
        self.assertIsNone(est.compensated)
        frames = [texture(96, 64, k) for k in range(3)]
        est.push(frames[0])
        r = est.push(frames[1])
        self.assertEqual(r.pair, 1)
        self.assertEqual(r.reason, "first")
        self.assertEqual(r.mask.dtype, np.uint8)
        self.assertEqual(r.mask.shape, (64, 96))
        self.assertTrue(set(np.unique(r.mask)) <= {0, 255})
        self.assertEqual(est.mask_blocks.shape, (8, 12))
        self.assertEqual(int(est.mask_blocks.sum()), r.blocks)
        # The stand-alone warp is the estimator's compensation.
        np.testing.assert_array_equal(gmc.compensate(frames[0], r.applied), est.compensated)
        self.assertTrue(any(line.startswith("| Final parameter") for line in lines), lines)
        # The texture moves one pixel per frame: x of frame 1 is x + 1 of frame 0.
        self.assertAlmostEqual(r.applied[0], 1.0, delta=0.05)

    def test_compensate_refusals(self):
        frame = texture(32, 32, 0)
        for params in ([0, 1, 0, 0, 0], "abcdef", None):
            with self.subTest(params=params):
                with self.assertRaises(ValueError):
                    gmc.compensate(frame, params)
        with self.assertRaises(ValueError):
            gmc.compensate(frame.astype(np.float64), [0, 1, 0, 0, 0, 1])

    def test_estimators_on_threads_match_serial_runs(self):
        sequences = [[texture(80, 64, k * step) for k in range(4)] for step in (1, 2, 3)]

        def run(frames):
            est = gmc.Estimator(80, 64)
            return [r.applied for r in map(est.push, frames) if r is not None]

        serial = [run(s) for s in sequences]
        threaded = [None] * len(sequences)

        def work(i):
            threaded[i] = run(sequences[i])

        threads = [threading.Thread(target=work, args=(i,)) for i in range(len(sequences))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(threaded, serial)

    def test_unreadable_file(self):
        with self.assertRaises(OSError) as caught:
            gmc.estimate_video("/nonexistent/sequence")
        self.assertIn("cannot open input sequence", str(caught.exception))

    def test_version_is_the_programs(self):
        printed = subprocess.run([tool("gmc"), "--version"], check=True, capture_output=True, text=True).stdout
        self.assertEqual(printed.strip(), "gmc " + gmc.__version__)


if __name__ == "__main__":
    unittest.main()
