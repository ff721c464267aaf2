"""gmc-batch on Dask clusters of two workers on the loopback address: the
results of four generated inputs, one of them broken, against serial gmc
runs; resuming; a running scheduler; clips whose run did not complete (cut,
timed out) and a gmc whose worker dies.

Run from CTest with GMC_BUILD_DIR=<build> (gmc, gmc-synth and gmc-batch).
"""
import csv
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

BUILD = os.environ.get("GMC_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
GOOD = {"pan": ["--motion", "pan"], "zoomobject": ["--motion", "zoom", "--objects", "1", "--seed", "3"],
        "rotate422": ["--motion", "rotate", "--format", "422", "--seed", "5"]}
TIMES = ("est_ms", "comp_ms")


def tool(name):
    return os.path.join(BUILD, name)


def csv_without_times(path):
    with open(path, newline="") as f:
        return [{k: v for k, v in row.items() if k not in TIMES} for row in csv.DictReader(f)]


def json_pairs_without_times(path):
    with open(path) as f:
        run = json.load(f)
    return [{k: v for k, v in p.items() if k not in TIMES} for p in run["pairs"]]


def expected_cells(serial, name):
    """The summary's pairs, rejected, mean MAE and mean MAE of identity, from the serial run."""
    pairs = json_pairs_without_times(os.path.join(serial, name + ".json"))
    mean = lambda key: "%.4f" % (sum(p[key] for p in pairs) / len(pairs))
    return [str(len(pairs)), str(sum(1 for p in pairs if not p["accepted"])), mean("mae"), mean("mae_identity")]


def read(path):
    with open(path, "rb") as f:
        return f.read()


def summary_rows(stdout):
    """input -> the cells of its line in the summary table."""
    rows = {}
    lines = stdout.splitlines()
    start = next(i for i, l in enumerate(lines) if l.startswith("input"))
    for line in lines[start + 2:]:
        cells = line.split(None, 7)  # the last column, the reasons, has spaces
        if len(cells) == 8 and cells[1] in ("done", "skipped", "failed"):
            rows[cells[0]] = cells[1:]
    return rows


class Batch(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="gmc-batch-")
        for name, options in list(GOOD.items()) + [("broken", [])]:
            subprocess.run([tool("gmc-synth"), "--size", "64x48", "--frames", "6", *options, name], cwd=cls.dir,
                           check=True, stdout=subprocess.DEVNULL)
        # A picture file shorter than its descriptor announces.
        os.truncate(os.path.join(cls.dir, "broken.pic"), 3000)
        with open(os.path.join(cls.dir, "list.txt"), "w") as f:
            f.write("# four inputs\npan\nzoomobject.des\nrotate422\nbroken\n")
        # The serial runs the batch must equal.
        cls.serial = os.path.join(cls.dir, "serial")
        os.mkdir(cls.serial)
        for name in GOOD:
            for output in (name, name + ".y4m"):
                subprocess.run([tool("gmc"), os.path.join(cls.dir, name), output, "--csv", name + ".csv", "--json",
                                name + ".json", "--quiet", "--no-log"], cwd=cls.serial, check=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def batch(self, *args):
        return subprocess.run([tool("gmc-batch"), *args], cwd=self.dir, capture_output=True, text=True, timeout=300)

    def assert_equals_serial(self, out, sequence=".pic"):
        for name in GOOD:
            with self.subTest(name):
                self.assertEqual(csv_without_times(os.path.join(out, name + ".csv")),
                                 csv_without_times(os.path.join(self.serial, name + ".csv")))
                self.assertEqual(json_pairs_without_times(os.path.join(out, name + ".json")),
                                 json_pairs_without_times(os.path.join(self.serial, name + ".json")))
                self.assertEqual(read(os.path.join(out, name + sequence)),
                                 read(os.path.join(self.serial, name + sequence)))
                with open(os.path.join(out, name + ".mae.txt")) as f:
                    self.assertEqual(len(f.read().split()), 5)

    def test_local_cluster_then_resume_on_a_running_scheduler(self):
        out = os.path.join(self.dir, "local")
        first = self.batch("--workers", "2", "--out", out, "--output-kind", "pair", "@list.txt")
        self.assertEqual(first.returncode, 1, first.stderr)
        self.assert_equals_serial(out)
        rows = summary_rows(first.stdout)
        self.assertEqual(sorted(rows), sorted(list(GOOD) + ["broken"]))
        for name in GOOD:
            self.assertEqual(rows[name][:5], ["done"] + expected_cells(self.serial, name))
        self.assertEqual(rows["broken"][0], "failed")
        self.assertIn("failed: broken: gmc: picture file of input sequence", first.stdout)
        self.assertIn("its descriptor announces", first.stdout)
        self.assertFalse(os.path.exists(os.path.join(out, "broken.json")))

        # Again, on a scheduler that runs already: the three results stay,
        # the broken input is tried and fails again.
        from dask.distributed import LocalCluster

        stamps = {n: os.stat(os.path.join(out, n + ".json")).st_mtime_ns for n in GOOD}
        with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                          dashboard_address=None) as cluster:
            again = self.batch("--scheduler", cluster.scheduler_address, "--out", out, "--output-kind", "pair",
                               "pan", "zoomobject.pic", "rotate422", "broken")
            self.assertEqual(again.returncode, 1, again.stderr)
            rows = summary_rows(again.stdout)
            for name in GOOD:
                self.assertEqual(rows[name][:5], ["skipped"] + expected_cells(self.serial, name))
                self.assertEqual(os.stat(os.path.join(out, name + ".json")).st_mtime_ns, stamps[name])
            self.assertEqual(rows["broken"][0], "failed")

            forced = self.batch("--scheduler", cluster.scheduler_address, "--out", out, "--output-kind", "pair",
                                "--force", "pan")
            self.assertEqual(forced.returncode, 0, forced.stderr)
            self.assertEqual(summary_rows(forced.stdout)["pan"][0], "done")
        self.assert_equals_serial(out)

    def test_glob_of_good_inputs_gives_y4m_outputs(self):
        out = os.path.join(self.dir, "glob")
        done = self.batch("--workers", "2", "--out", out, "--output-kind", "y4m", "[pzr]*.des")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(sorted(summary_rows(done.stdout)), sorted(GOOD))
        self.assert_equals_serial(out, ".y4m")

    def test_results_only_by_default_named_by_whole_file_name_on_shared_stems(self):
        out = os.path.join(self.dir, "shared")
        done = self.batch("--workers", "2", "--out", out, "pan", os.path.join("serial", "pan.y4m"))
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(sorted(summary_rows(done.stdout)), ["pan", os.path.join("serial", "pan.y4m")])
        # The results only: no compensated video, under the inputs' whole names.
        self.assertEqual(sorted(os.listdir(out)), ["pan.csv", "pan.done", "pan.json", "pan.mae.txt",
                                                   "pan.y4m.csv", "pan.y4m.done", "pan.y4m.json",
                                                   "pan.y4m.mae.txt"])
        self.assertEqual(csv_without_times(os.path.join(out, "pan.csv")),
                         csv_without_times(os.path.join(self.serial, "pan.csv")))
        # A pair output under a name with a dot is still a pair.
        pairs = os.path.join(self.dir, "shared-pairs")
        done = self.batch("--workers", "2", "--out", pairs, "--output-kind", "pair", "pan",
                          os.path.join("serial", "pan.y4m"))
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(read(os.path.join(pairs, "pan.pic")), read(os.path.join(self.serial, "pan.pic")))
        self.assertTrue(os.path.exists(os.path.join(pairs, "pan.y4m.des")))
        self.assertTrue(os.path.exists(os.path.join(pairs, "pan.y4m.pic")))

    def test_gmc_args_starting_with_a_dash_and_robust_summary(self):
        out = os.path.join(self.dir, "robust")
        cases = {"separate value": ["--gmc-args", "--robust"], "joined value": ["--gmc-args=--robust"]}
        for label, args in cases.items():
            with self.subTest(label):
                done = self.batch("--workers", "1", "--out", out, "--force", *args, "pan", "zoomobject")
                self.assertEqual(done.returncode, 0, done.stderr)
                rows = summary_rows(done.stdout)
                for name in ("pan", "zoomobject"):
                    with open(os.path.join(out, name + ".json")) as f:
                        pairs = json.load(f)["pairs"]
                    reasons = [p["reason"] for p in pairs]
                    # identity is a choice: only held and rejected pairs count.
                    self.assertEqual(rows[name][2], str(sum(r in ("held", "rejected") for r in reasons)))
                    for reason in set(reasons):
                        self.assertIn("%s %d" % (reason, reasons.count(reason)), rows[name][6])

    def test_refusals_before_any_run(self):
        cases = {
            "no inputs": ([], "no inputs"),
            "glob without match": (["nothing*.y4m"], "no input matches"),
            "missing list": (["@absent.txt"], "cannot read the list"),
            "shared result names": (["pan", "serial/pan"], "would share the results"),
            "not a program": (["--gmc", "list.txt", "pan"], "not an executable program"),
        }
        for label, (args, message) in cases.items():
            with self.subTest(label):
                refused = self.batch("--out", os.path.join(self.dir, "refused"), *args)
                self.assertNotEqual(refused.returncode, 0)
                self.assertIn(message, refused.stderr)


def gmc_processes(marker):
    """Process ids of running gmc programs whose command line holds `marker`."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                line = f.read().decode("utf-8", "replace")
            with open("/proc/%s/stat" % pid) as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        if line.split("\0")[0].endswith("/gmc") and marker in line and state != "Z":
            found.append(int(pid))
    return found


class Incomplete(unittest.TestCase):
    """Clips whose gmc run did not complete are never counted as done."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="gmc-batch-incomplete-")
        run = lambda *a: subprocess.run(list(a), cwd=cls.dir, check=True, stdout=subprocess.DEVNULL)
        run(tool("gmc-synth"), "--size", "64x48", "--frames", "12", "--seed", "4", "whole.y4m")
        with open(os.path.join(cls.dir, "whole.y4m"), "rb") as f:
            whole = f.read()
        with open(os.path.join(cls.dir, "cut.y4m"), "wb") as f:
            f.write(whole[: len(whole) // 2])
        run(tool("gmc-synth"), "--size", "352x288", "--frames", "3000", "--motion", "pan", "--seed", "2",
            "long.y4m")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def batch(self, *args):
        return subprocess.run([tool("gmc-batch"), "--workers", "1", *args], cwd=self.dir, capture_output=True,
                              text=True, timeout=300)

    def test_a_cut_clip_is_retried_on_resume_never_skipped(self):
        out = os.path.join(self.dir, "cut-out")
        first = self.batch("--out", out, "cut.y4m", "whole.y4m")
        self.assertEqual(first.returncode, 1, first.stderr)
        rows = summary_rows(first.stdout)
        self.assertEqual(rows["cut.y4m"][0], "failed")
        self.assertEqual(rows["whole.y4m"][0], "done")
        self.assertIn("failed: cut.y4m: gmc: output kept with", first.stdout)
        self.assertTrue(os.path.exists(os.path.join(out, "cut.json")), "the partial result is kept")
        self.assertFalse(os.path.exists(os.path.join(out, "cut.done")))
        self.assertTrue(os.path.exists(os.path.join(out, "whole.done")))
        again = self.batch("--out", out, "cut.y4m", "whole.y4m")
        self.assertEqual(again.returncode, 1, again.stderr)
        rows = summary_rows(again.stdout)
        self.assertEqual(rows["cut.y4m"][0], "failed", "tried again, not skipped")
        self.assertEqual(rows["whole.y4m"][0], "skipped")
        self.assertIn("2 inputs: 0 done, 1 skipped, 1 failed", again.stdout)

    def test_a_timeout_stops_gmc_which_rolls_back(self):
        out = os.path.join(self.dir, "timeout-out")
        done = self.batch("--out", out, "--timeout", "1", "long.y4m")
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertIn("gmc took longer than 1 s and was stopped", done.stdout)
        self.assertEqual(sorted(os.listdir(out)), [], "no result, log or hidden temporary is left")

    def test_gmc_ends_with_the_worker_that_started_it(self):
        out = os.path.join(self.dir, "orphan-out")
        os.mkdir(out)
        # A stand-in for a worker: runs gmc through the batch's own function.
        script = ("import importlib.machinery, importlib.util, sys\n"
                  "loader = importlib.machinery.SourceFileLoader('gmc_batch', sys.argv[1])\n"
                  "spec = importlib.util.spec_from_loader('gmc_batch', loader)\n"
                  "module = importlib.util.module_from_spec(spec); loader.exec_module(module)\n"
                  "module.run_gmc([sys.argv[2], 'long.y4m', sys.argv[3] + '/long.y4m', '--log', "
                  "sys.argv[3] + '/long.mae.txt', '--quiet'], None, sys.argv[3], 'long')\n")
        worker = subprocess.Popen([sys.executable, "-c", script, tool("gmc-batch"), tool("gmc"), out], cwd=self.dir)
        deadline = time.monotonic() + 30
        while not gmc_processes(out) and time.monotonic() < deadline:
            time.sleep(0.05)
        running = gmc_processes(out)
        self.assertTrue(running, "gmc did not start")
        self.assertNotEqual(os.getpgid(running[0]), os.getpgid(worker.pid), "gmc has a process group of its own")
        worker.send_signal(signal.SIGKILL)
        worker.wait()
        deadline = time.monotonic() + 30
        while gmc_processes(out) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(gmc_processes(out), [], "gmc outlived its worker")
        self.assertEqual(sorted(os.listdir(out)), [], "the stopped gmc rolled back")


if __name__ == "__main__":
    unittest.main()
