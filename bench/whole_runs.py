#!/usr/bin/env python3
"""Whole runs of gmc at several thread counts, from Y4M and from H.264.

Makes pan/zoom sequences with a moving object with gmc-synth (720x576 and
1920x1080 by default), encodes each to H.264 .mp4 with the ffmpeg program,
and times `gmc IN OUT --threads N` for every input and thread count, with
FFmpeg's vidstabdetect (one thread: ffmpeg -threads 1 and one OpenMP
thread for libvidstab) on the same frames beside it. The runs
are interleaved (every configuration once per round, rounds repeated), and
every figure is the median wall time of its runs. One thread without an
OUTPUT (estimation only, as vidstabdetect only detects) is timed too.

usage: bench/whole_runs.py [--gmc build/cli/gmc] [--synth build/gmc-synth]
                           [--reps 5] [--threads 1,2,4,8]
                           [--sizes 720x576:100,1920x1080:50]
                           [--cpus 0-7] [--keep DIR] [--baseline OTHER_GMC]
--cpus pins every run (gmc and ffmpeg) to those processors with taskset.
--baseline times a second gmc in the same rounds, each run next to the
same configuration of the first, and prints the time ratio new/baseline.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def run(cmd, cwd, pin):
    if pin:
        cmd = ["taskset", "-c", pin] + cmd
    # libvidstab spreads its work with OpenMP over every core whatever
    # ffmpeg's -threads says: one thread means one OpenMP thread too.
    env = dict(os.environ, OMP_NUM_THREADS="1")
    start = time.perf_counter()
    done = subprocess.run(cmd, cwd=cwd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    wall = time.perf_counter() - start
    if done.returncode != 0:
        sys.exit("failed (%d): %s\n%s" % (done.returncode, " ".join(cmd), done.stderr.decode(errors="replace")))
    return wall


def has_vidstab():
    try:
        out = subprocess.run(["ffmpeg", "-hide_banner", "-filters"], capture_output=True, text=True).stdout
    except OSError:
        return False
    return "vidstabdetect" in out


def load():
    try:
        return subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()
    except OSError:
        return "?"


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--gmc", default="build/cli/gmc")
    p.add_argument("--synth", default="build/gmc-synth")
    p.add_argument("--reps", type=int, default=5)
    p.add_argument("--threads", default="1,2,4,8")
    p.add_argument("--sizes", default="720x576:100,1920x1080:50", help="WxH:FRAMES,...")
    p.add_argument("--cpus", default="", help="taskset CPU list for every run")
    p.add_argument("--keep", default="", help="make the sequences in DIR and keep them")
    p.add_argument("--baseline", default="", help="another gmc to time beside it")
    args = p.parse_args()

    gmc = os.path.realpath(args.gmc)
    base = os.path.realpath(args.baseline) if args.baseline else ""
    synth = os.path.realpath(args.synth)
    threads = [int(t) for t in args.threads.split(",")]
    sizes = []
    for s in args.sizes.split(","):
        size, frames = s.split(":")
        sizes.append((size, int(frames)))
    if shutil.which("ffmpeg") is None:
        sys.exit("the ffmpeg program is needed for the .mp4 inputs")
    vidstab = has_vidstab()

    work = args.keep or tempfile.mkdtemp(prefix="gmc-whole-runs-")
    os.makedirs(work, exist_ok=True)
    try:
        inputs = []  # (size, frames, kind, path)
        for size, frames in sizes:
            stem = os.path.join(work, "seq_%s" % size)
            y4m = stem + ".y4m"
            mp4 = stem + ".mp4"
            if not os.path.exists(y4m):
                subprocess.run([synth, "--size", size, "--frames", str(frames), "--motion", "panzoom",
                                "--objects", "1", "--seed", "3", y4m], check=True, stdout=subprocess.DEVNULL)
            if not os.path.exists(mp4):
                subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-i", y4m, "-c:v",
                                "libx264", "-preset", "medium", "-crf", "18", "-pix_fmt", "yuv420p", mp4],
                               check=True)
            inputs += [(size, frames, "y4m", y4m), (size, frames, "mp4", mp4)]

        configs = []  # (key, command)
        for size, frames, kind, path in inputs:
            out = os.path.join(work, "out_%s_%s.y4m" % (size, kind))
            for t in threads:
                configs.append(((size, kind, "gmc", t), [gmc, path, out, "--threads", str(t)]))
                if base:
                    configs.append(((size, kind, "base", t), [base, path, out, "--threads", str(t)]))
            # Estimation only (no OUTPUT, the results to a CSV file), as
            # vidstabdetect writes only its transforms.
            csv = os.path.join(work, "est_%s_%s.csv" % (size, kind))
            configs.append(((size, kind, "est", 1), [gmc, path, "--csv", csv, "--threads", "1"]))
            if vidstab:
                trf = os.path.join(work, "vidstab_%s_%s.trf" % (size, kind))
                configs.append(((size, kind, "vidstab", 1),
                                ["ffmpeg", "-hide_banner", "-loglevel", "error", "-threads", "1", "-i", path,
                                 "-vf", "vidstabdetect=result=" + trf, "-f", "null", "-"]))

        before = load()
        times = {key: [] for key, _ in configs}
        for _ in range(args.reps):
            for key, cmd in configs:
                times[key].append(run(cmd, work, args.cpus))
        after = load()
        med = {key: statistics.median(v) for key, v in times.items()}

        print("load before: %s" % before)
        print("load after:  %s" % after)
        print("gmc %s, %d interleaved rounds, median wall times%s" %
              (gmc, args.reps, ", pinned to CPUs " + args.cpus if args.cpus else ""))
        if base:
            print("baseline %s in the same rounds" % base)
        print("%-10s %-4s %-8s %3s %9s %9s %8s %8s%s" %
              ("size", "in", "program", "thr", "wall_s", "ms/frame", "speedup", "mp4/y4m",
               "  new/base (base s)" if base else ""))
        for size, frames in sizes:
            for kind in ("y4m", "mp4"):
                for t in threads:
                    w = med[(size, kind, "gmc", t)]
                    one = med[(size, kind, "gmc", threads[0])]
                    ratio = w / med[(size, "y4m", "gmc", t)]
                    extra = ""
                    if base:
                        b = med[(size, kind, "base", t)]
                        extra = "  %7.2fx (%.3f)" % (w / b, b)
                    print("%-10s %-4s %-8s %3d %9.3f %9.2f %7.2fx %7.2fx%s" %
                          (size, kind, "gmc", t, w, 1000 * w / frames, one / w, ratio, extra))
                e = med[(size, kind, "est", 1)]
                print("%-10s %-4s %-8s %3d %9.3f %9.2f   no OUTPUT" %
                      (size, kind, "gmc-est", 1, e, 1000 * e / frames))
                if vidstab:
                    w = med[(size, kind, "vidstab", 1)]
                    g = med[(size, kind, "gmc", threads[0])]
                    print("%-10s %-4s %-8s %3d %9.3f %9.2f   gmc(%d)/vidstab %.2fx, gmc-est(1)/vidstab %.2fx"
                          % (size, kind, "vidstab", 1, w, 1000 * w / frames, threads[0], g / w, e / w))
        if not vidstab:
            print("the ffmpeg program here has no vidstabdetect filter: no comparison")
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
