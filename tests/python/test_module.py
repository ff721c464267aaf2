"""The Python module gmc: the same records as the gmc program, frames of any
strides, refusals as ValueError, compensation, reading and writing frames,
the OpenCV example of the README, and `pip install .` into a fresh venv.

Run from CTest with PYTHONPATH=<build>/python and GMC_BUILD_DIR=<build>; the
installation (PipInstall) runs only with GMC_PIP_INSTALL_TEST=1, as a test of
its own.
"""
import csv
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

import numpy as np

import gmc

try:
    import cv2
except ImportError:
    cv2 = None

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.environ.get("GMC_BUILD_DIR", os.path.join(SOURCE, "build"))


def tool(name):
    return os.path.join(BUILD, name)


def synth(folder, name, *options):
    subprocess.run([tool("gmc-synth"), *options, name], cwd=folder, check=True, stdout=subprocess.DEVNULL)


def cli_records(folder, name, *options):
    """The per-pair CSV rows of a gmc run on the input `name`."""
    subprocess.run([tool("gmc"), name, "out", "--csv", "out.csv", "--no-log", "--quiet", *options], cwd=folder,
                   check=True, stdout=subprocess.DEVNULL)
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


def read_y4m(path):
    """The frames of a Y4M file as (y, u, v) tuples, parsed here (u, v None for mono)."""
    with open(path, "rb") as f:
        data = f.read()
    header, _, body = data.partition(b"\n")
    fields = header.split()
    w = int(next(x[1:] for x in fields if x.startswith(b"W")))
    h = int(next(x[1:] for x in fields if x.startswith(b"H")))
    tag = next((x[1:] for x in fields if x.startswith(b"C")), b"420").decode()
    cw, ch = {"mono": (0, 0), "420": ((w + 1) // 2, (h + 1) // 2), "422": ((w + 1) // 2, h),
              "444": (w, h)}[re.match(r"mono|4[24][024]", tag).group(0)]
    frames, at = [], 0
    while at < len(body):
        at = body.index(b"\n", at) + 1  # past "FRAME[ params]"
        planes = []
        for pw, ph in ((w, h), (cw, ch), (cw, ch)):
            planes.append(np.frombuffer(body, np.uint8, pw * ph, at).reshape(ph, pw) if pw else None)
            at += pw * ph
        frames.append(tuple(planes))
    return frames


def in_dir(folder):
    """A context in which `folder` is the working folder."""
    class Inside:
        def __enter__(self):
            self.before = os.getcwd()
            os.chdir(folder)

        def __exit__(self, *exc):
            os.chdir(self.before)
    return Inside()


class Scratch(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="gmc-py-")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)


class SameAsTheProgram(Scratch):
    def assert_same(self, got, row):
        self.assertEqual(got.pair, int(row["pair"]))
        self.assertEqual(got.estimate, [float(row["a%d" % i]) for i in range(6)])
        self.assertEqual(got.applied, [float(row["applied_a%d" % i]) for i in range(6)])
        self.assertEqual(got.accepted, row["accepted"] == "1")
        self.assertEqual(got.blocks, int(row["blocks"]))
        self.assertEqual(got.mae, float(row["mae"]))
        self.assertEqual(got.mae_identity, float(row["mae_identity"]))
        self.assertEqual("/".join(map(str, got.iterations)), row["iterations"])
        if "reason" in row:
            self.assertEqual(got.reason, row["reason"])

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


    def test_estimate_video_options_are_the_programs(self):
        synth(self.dir, "in.y4m", "--size", "96x80", "--frames", "9", "--motion", "shake", "--objects", "1",
              "--seed", "5")
        cases = {
            "robust": ({"robust": True}, ["--robust"]),
            "start and frames": ({"start": 2, "frames": 5}, ["--start", "2", "--frames", "5"]),
            "robust from frame 3 on one thread": ({"robust": True, "threads": 1, "start": 3},
                                                  ["--robust", "--threads", "1", "--start", "3"]),
            "three threads": ({"threads": 3}, ["--threads", "3"]),
        }
        for label, (keywords, options) in cases.items():
            with self.subTest(label):
                rows = cli_records(self.dir, "in.y4m", *options)
                results = list(gmc.estimate_video(os.path.join(self.dir, "in.y4m"), **keywords))
                self.assertEqual(len(results), len(rows))
                for got, row in zip(results, rows):
                    self.assert_same(got, row)

    def test_estimate_video_refusals(self):
        synth(self.dir, "in.y4m", "--size", "32x32", "--frames", "3")
        path = os.path.join(self.dir, "in.y4m")
        for keywords, message in [({"start": 5}, "holds 3 frames"), ({"start": -1}, "start"),
                                  ({"frames": -2}, "frames"), ({"threads": -1}, "threads"),
                                  ({"threads": 257}, "threads")]:
            with self.subTest(**keywords):
                with self.assertRaises(ValueError) as caught:
                    list(gmc.estimate_video(path, **keywords))
                self.assertIn(message, str(caught.exception))


class Vocabulary(unittest.TestCase):
    REASONS = ("first", "accepted", "rejected", "estimate", "wide-search", "held", "identity", "no-fit")

    def test_fields_aliases_and_matrix(self):
        est = gmc.Estimator(96, 64)
        est.push(texture(96, 64, 0))
        r = est.push(texture(96, 64, 1))
        self.assertEqual(r.params, r.estimate)
        self.assertEqual(r.est_ms, r.estimation_ms)
        self.assertEqual(r.comp_ms, r.compensation_ms)
        a, e = r.applied, r.estimate
        m = r.matrix()
        self.assertEqual((m.shape, m.dtype), ((2, 3), np.float64))
        self.assertEqual(m.tolist(), [[a[1], a[2], a[0]], [a[4], a[5], a[3]]])
        self.assertEqual(r.matrix(estimate=True).tolist(), [[e[1], e[2], e[0]], [e[4], e[5], e[3]]])
        self.assertIn("reason=first", repr(r))
        self.assertIn(est.push(texture(96, 64, 2)).reason, ("accepted", "rejected"))

    def test_reason_docstring_names_every_value(self):
        doc = gmc.PairResult.reason.__doc__
        for name in self.REASONS:
            self.assertIn('"%s"' % name, doc)

    def test_stubs_lie_beside_the_module_and_name_everything(self):
        stub = os.path.join(os.path.dirname(gmc.__file__), "gmc.pyi")
        with open(stub) as f:
            text = f.read()
        for name in (n for n in dir(gmc) if not n.startswith("_")):
            self.assertRegex(text, r"(class|def) %s\b" % name)
            members = vars(getattr(gmc, name)) if isinstance(getattr(gmc, name), type) else {}
            for attribute in (a for a in members if not a.startswith("_")):
                self.assertRegex(text, r"def %s\b" % attribute, "%s.%s" % (name, attribute))
        for reason in self.REASONS:
            self.assertIn('"%s"' % reason, text)

    def test_thread_counts_give_the_same_records(self):
        frames = [texture(80, 64, k) for k in range(4)]

        def run(**keywords):
            est = gmc.Estimator(80, 64, **keywords)
            return [r.applied for r in map(est.push, frames) if r is not None]

        base = run()
        for threads in (1, 2, 5):
            self.assertEqual(run(threads=threads), base, threads)
        for threads in (-1, 257):
            with self.assertRaises(ValueError):
                gmc.Estimator(80, 64, threads=threads)


class Reading(Scratch):
    def test_read_video_gives_the_planes_of_every_format(self):
        # Odd sizes where the stream writer takes them.
        for fmt, size in (("400", (61, 45)), ("420", (62, 46)), ("422", (62, 45)), ("444", (61, 45))):
            with self.subTest(fmt):
                w, h = size
                name = os.path.join(self.dir, "in%s.y4m" % fmt)
                synth(self.dir, name, "--size", "%dx%d" % size, "--frames", "3", "--format", fmt, "--seed", "3")
                expected = read_y4m(name)
                video = gmc.read_video(name, color=True)
                self.assertEqual(video.info["format"], fmt)
                got = list(video)
                self.assertEqual(len(got), 3)
                for mine, theirs in zip(got, expected):
                    self.assertEqual(len(mine), 3)
                    for a, b in zip(mine, theirs):
                        if b is None:
                            self.assertIsNone(a)
                        else:
                            np.testing.assert_array_equal(a, b)
                lumas = list(gmc.read_video(name))
                for y, theirs in zip(lumas, expected):
                    self.assertEqual((y.shape, y.dtype), ((h, w), np.uint8))
                    np.testing.assert_array_equal(y, theirs[0])
                middle = list(gmc.read_video(name, start=1, frames=1))
                self.assertEqual(len(middle), 1)
                np.testing.assert_array_equal(middle[0], expected[1][0])

    def test_colour_compensation_is_the_programs(self):
        synth(self.dir, "in", "--size", "77x61", "--frames", "4", "--motion", "zoom", "--format", "420",
              "--seed", "6")
        subprocess.run([tool("gmc"), "in", "out", "--color", "--csv", "out.csv", "--no-log", "--quiet"],
                       cwd=self.dir, check=True, stdout=subprocess.DEVNULL)
        with open(os.path.join(self.dir, "out.csv"), newline="") as f:
            rows = list(csv.DictReader(f))
        frames = list(gmc.read_video(os.path.join(self.dir, "in"), color=True))
        written = list(gmc.read_video(os.path.join(self.dir, "out"), color=True))
        self.assertEqual(frames[0][1].shape, (31, 39))
        for row in rows:
            k = int(row["pair"])
            applied = [float(row["applied_a%d" % i]) for i in range(6)]
            got = gmc.compensate(frames[k - 1], applied)
            for a, b in zip(got, written[k]):
                np.testing.assert_array_equal(a, b)
            np.testing.assert_array_equal(gmc.compensate(frames[k - 1][0], applied), got[0])
        y, u, v = gmc.compensate((frames[0][0], None, None), [0, 1, 0, 0, 0, 1])
        self.assertIsNone(u)
        self.assertIsNone(v)

    def test_refused_colour_frames(self):
        y = np.zeros((45, 61), np.uint8)
        c = np.zeros((23, 31), np.uint8)
        cases = {
            "two planes": ((y, c), "(y, u, v)"),
            "one chroma plane": ((y, c, None), "both planes or both None"),
            "chroma of no format": ((y, c[:, :-1], c[:, :-1]), "fit no chroma format"),
            "u and v differ": ((y, c, np.zeros((45, 31), np.uint8)), "differ in size"),
        }
        for label, (frame, message) in cases.items():
            with self.subTest(label):
                with self.assertRaises(ValueError) as caught:
                    gmc.compensate(frame, [0, 1, 0, 0, 0, 1])
                self.assertIn(message, str(caught.exception))


class Writing(Scratch):
    # name, kind, reader keywords, the name that appears
    KINDS = {
        "y4m": ("out.y4m", "y4m", {}, "out.y4m"),
        "mkv": ("out.mkv", "video", {}, "out.mkv"),
        "raw": ("out.yuv", "raw", {"raw": "64x48:422"}, "out.yuv"),
        "pair": ("out", "pair", {}, "out.des"),
        "pair named by its descriptor": ("other.des", "pair", {}, "other.des"),
    }

    def frames(self, fmt="422"):
        synth(self.dir, "in.y4m", "--size", "64x48", "--frames", "3", "--format", fmt, "--seed", "4")
        return list(gmc.read_video(os.path.join(self.dir, "in.y4m"), color=True))

    def test_frames_read_back_from_every_lossless_kind(self):
        frames = self.frames()
        for label, (name, kind, keywords, appears) in self.KINDS.items():
            with self.subTest(label):
                path = os.path.join(self.dir, name)
                with gmc.VideoWriter(path, 64, 48, format="422") as out:
                    for f in frames:
                        out.write(f)
                    self.assertEqual((out.kind, out.frames_written), (kind, 3))
                    self.assertFalse(os.path.exists(os.path.join(self.dir, appears)))
                self.assertTrue(out.closed)
                got = list(gmc.read_video(path, color=True, **keywords))
                self.assertEqual(len(got), 3)
                for mine, theirs in zip(got, frames):
                    for a, b in zip(mine, theirs):
                        np.testing.assert_array_equal(a, b)

    def test_write_video_takes_luma_planes(self):
        lumas = [f[0] for f in self.frames()]
        path = os.path.join(self.dir, "luma.mkv")
        self.assertEqual(gmc.write_video(path, iter(lumas), frame_rate=30), 3)
        video = gmc.read_video(path)
        self.assertEqual((video.info["format"], video.info["frame_rate"]), ("400", 30.0))
        for a, b in zip(video, lumas):
            np.testing.assert_array_equal(a, b)

    def test_mp4_holds_the_frames_near_enough(self):
        frames = self.frames("420")
        path = os.path.join(self.dir, "out.mp4")
        self.assertEqual(gmc.write_video(path, frames), 3)
        got = list(gmc.read_video(path))
        self.assertEqual(len(got), 3)
        for a, b in zip(got, frames):
            self.assertLess(np.abs(a.astype(int) - b[0]).mean(), 4)

    def test_nothing_is_left_after_an_exception_or_abort(self):
        frames = self.frames()
        path = os.path.join(self.dir, "out.y4m")
        with self.assertRaises(KeyError):
            with gmc.VideoWriter(path, 64, 48, format="422") as out:
                out.write(frames[0])
                raise KeyError("stop")
        out = gmc.VideoWriter(path, 64, 48, format="422")
        out.write(frames[0])
        out.abort()
        with self.assertRaises(ValueError):
            gmc.write_video(path, [frames[0], frames[1][0][:, 1:]])
        self.assertEqual(sorted(os.listdir(self.dir)), ["in.y4m", "in_truth.csv"])

    def test_refusals(self):
        frame = self.frames()[0]
        path = os.path.join(self.dir, "out.y4m")
        with self.assertRaises(ValueError):
            gmc.VideoWriter(path, 64, 48, format="411")
        with self.assertRaises(ValueError):
            gmc.VideoWriter(path, 4, 48)
        with self.assertRaises(OSError):
            gmc.VideoWriter(os.path.join(self.dir, "missing", "out.mkv"), 64, 48)
        with self.assertRaises(ValueError):
            gmc.write_video(path, [])
        out = gmc.VideoWriter(path, 64, 48, format="422")
        for bad in (frame[0][:, 1:], frame[:2], frame[0].astype(np.float32)):
            with self.assertRaises(ValueError):
                out.write(bad)
        self.assertEqual(out.frames_written, 0)
        out.close()
        with self.assertRaises(ValueError):
            out.write(frame)


def readme_example():
    """The README's OpenCV example: its python block that calls cv2.warpAffine."""
    with open(os.path.join(SOURCE, "README.md")) as f:
        blocks = re.findall(r"```python\n(.*?)```", f.read(), re.S)
    found = [b for b in blocks if "cv2.warpAffine" in b]
    if len(found) != 1:
        raise AssertionError("the README has %d OpenCV examples" % len(found))
    return found[0]


@unittest.skipIf(cv2 is None, "OpenCV (Debian python3-opencv) is missing")
class OpenCV(Scratch):
    def test_readme_example_runs_and_warps_as_compensate(self):
        code = readme_example()
        self.assertLessEqual(len(code.strip().splitlines()), 12)
        # The module's docstring shows the same example.
        self.assertIn(" ".join(code.split()), " ".join(gmc.__doc__.split()))
        synth(self.dir, "clip.mp4", "--size", "96x80", "--frames", "6", "--motion", "panzoom", "--seed", "2")
        with in_dir(self.dir):
            exec(compile(code, "README.md", "exec"), {})
            stable = list(gmc.read_video("stable.mkv"))
            frames = list(gmc.read_video("clip.mp4"))
            results = list(gmc.estimate_video("clip.mp4", robust=True))
        self.assertEqual(len(stable), 5)
        self.assertEqual(len(results), 5)
        for k, r in enumerate(results):
            expected = gmc.compensate(frames[k], r.applied)
            difference = np.abs(stable[k].astype(int) - expected)[4:-4, 4:-4]
            self.assertLessEqual(difference.max(), 1, "pair %d" % r.pair)

    def test_matrix_convention_on_a_known_model(self):
        frame = texture(96, 80, 0)
        a = [1.5, 1.01, 0.01, -1.2, -0.01, 0.99]  # every pixel of [6, -6) maps inside
        m = np.array([[a[1], a[2], a[0]], [a[4], a[5], a[3]]])
        warped = cv2.warpAffine(frame, m, (96, 80), flags=cv2.INTER_LINEAR | cv2.WARP_INVERSE_MAP)
        difference = np.abs(warped.astype(int) - gmc.compensate(frame, a))[6:-6, 6:-6]
        self.assertLessEqual(difference.max(), 1)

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
            self.assertIn(r.reason, ("first", "estimate", "wide-search", "held", "identity", "no-fit"))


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
        # The exception says it all: the file library prints nothing on the
        # process's standard error.
        with tempfile.TemporaryFile() as err:
            sys.stderr.flush()
            saved = os.dup(2)
            os.dup2(err.fileno(), 2)
            try:
                with self.assertRaises(OSError) as caught:
                    gmc.estimate_video("/nonexistent/sequence")
            finally:
                os.dup2(saved, 2)
                os.close(saved)
            err.seek(0)
            self.assertEqual(err.read(), b"")
        self.assertIn("cannot open input sequence", str(caught.exception))

    def test_version_is_the_programs(self):
        printed = subprocess.run([tool("gmc"), "--version"], check=True, capture_output=True, text=True).stdout
        self.assertEqual(printed.strip(), "gmc " + gmc.__version__)


def source_files():
    """The files a clean clone has: git's tracked and not ignored ones, else the tree without build folders."""
    listed = subprocess.run(["git", "-C", SOURCE, "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                            capture_output=True)
    if listed.returncode == 0 and listed.stdout:
        names = [n for n in listed.stdout.decode().split("\0") if n]
        return [n for n in names if os.path.isfile(os.path.join(SOURCE, n))]
    names = []
    for folder, subfolders, files in os.walk(SOURCE):
        subfolders[:] = [d for d in subfolders if not (d.startswith("build") or d.startswith(".")
                                                        or d.endswith(".egg-info"))]
        names += [os.path.relpath(os.path.join(folder, f), SOURCE) for f in files]
    return names


def venv_missing():
    found = subprocess.run([sys.executable, "-c", "import venv, ensurepip"], capture_output=True)
    return found.returncode != 0


@unittest.skipUnless(os.environ.get("GMC_PIP_INSTALL_TEST") == "1", "run as the test python.pip_install")
@unittest.skipIf(venv_missing(), "the venv module is missing (Debian python3-venv)")
class PipInstall(Scratch):
    def test_pip_install_builds_the_module_into_a_fresh_venv(self):
        clone = os.path.join(self.dir, "source")
        for name in source_files():
            os.makedirs(os.path.dirname(os.path.join(clone, name)), exist_ok=True)
            shutil.copy2(os.path.join(SOURCE, name), os.path.join(clone, name))
        env_dir = os.path.join(self.dir, "env")
        subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", env_dir], check=True)
        python = os.path.join(env_dir, "bin", "python")
        # Offline, and nothing of the build folder's module on the path.
        environment = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
        environment.update(PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1")
        installed = subprocess.run([python, "-m", "pip", "install", "--no-build-isolation", clone],
                                   cwd=self.dir, env=environment, capture_output=True, text=True, timeout=1500)
        self.assertEqual(installed.returncode, 0, installed.stdout[-4000:] + installed.stderr[-4000:])

        synth(self.dir, "clip.mkv", "--size", "64x48", "--frames", "4", "--motion", "pan", "--seed", "3")
        program = ("import gmc, json, os\n"
                   "records = [r.applied for r in gmc.estimate_video('clip.mkv')]\n"
                   "print(json.dumps([gmc.__file__, gmc.__version__, records]))\n")
        run = subprocess.run([python, "-c", program], cwd=self.dir, env=environment, capture_output=True,
                             text=True)
        self.assertEqual(run.returncode, 0, run.stderr)
        where, version, records = json.loads(run.stdout)
        self.assertTrue(os.path.realpath(where).startswith(os.path.realpath(env_dir)), where)
        self.assertTrue(os.path.exists(os.path.join(os.path.dirname(where), "gmc.pyi")))
        self.assertEqual(version, gmc.__version__)
        # The installed module reads containers by itself, with the records of the build's.
        self.assertEqual(records, [r.applied for r in gmc.estimate_video(os.path.join(self.dir, "clip.mkv"))])
        shown = subprocess.run([python, "-m", "pip", "show", "gmc"], env=environment, capture_output=True,
                               text=True)
        self.assertIn("Version: " + gmc.__version__, shown.stdout)


if __name__ == "__main__":
    unittest.main()
