#!/usr/bin/python3
"""Shaky clips through gmc-stabilize, FFmpeg's vid.stab (vidstabdetect +
vidstabtransform) and deshake, each with its defaults, measured by one
independent tracker (corners, pyramidal Lucas-Kanade, a RANSAC fit):

  jitter   RMS of the second difference of the accumulated path of the frame
           centre over consecutive output frames, in input pixels, over the
           same for the input (lower is steadier; 1 = nothing removed)
  kept     the share of the frame's area the output still shows (cropping
           ratio: 1 / zoom^2 of the input-to-output fit, averaged)
  distort  the smaller over the larger singular value of the input-to-output
           map's linear part, the worst frame (1 = no shear or stretch)
  black    frames with a dark, uncovered corner that the input did not have

Clips: gmc-synth scenes with a shaking camera (with and without moving
objects), photographs seen through a shaky hand-held path (with and without a
large object crossing), and real footage (OpenCV's vtest.avi, people walking)
shaken the same way.  --speed times a 1080p clip against gmc itself.

    bench/stabilize_bench.py --build build [--frames 120] [--speed]
"""
import argparse
import math
import os
import shutil
import subprocess
import sys
import tempfile
import time

import cv2
import numpy as np

DATA = "/usr/share/doc/opencv-doc/examples/data"


def run(cmd, **kw):
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw)
    if r.returncode != 0:
        sys.exit("failed: %s\n%s" % (" ".join(cmd), r.stderr.decode(errors="replace")[-2000:]))
    return r


def write_y4m(path, frames):
    h, w = frames[0].shape[:2]
    with open(path, "wb") as f:
        f.write(b"YUV4MPEG2 W%d H%d F25:1 Ip A1:1 C420jpeg\n" % (w, h))
        for bgr in frames:
            yuv = cv2.cvtColor(bgr, cv2.COLOR_BGR2YUV_I420)
            f.write(b"FRAME\n")
            f.write(yuv.tobytes())


def read_gray(path):
    cap = cv2.VideoCapture(path)
    frames = []
    while True:
        ok, frame = cap.read()
        if not ok:
            break
        frames.append(cv2.cvtColor(frame, cv2.COLOR_BGR2GRAY))
    return frames


def shaky_path(n, seed, pan=(0.8, 0.2), shake=6.0, angle=0.006):
    """A slow pan with hand shake: smooth wander plus frame-to-frame jitter."""
    rng = np.random.default_rng(seed)
    t = np.arange(n)
    path = []
    for k in t:
        wx = 3 * math.sin(0.05 * k) + 2 * math.sin(0.13 * k + 1)
        wy = 2 * math.sin(0.07 * k + 2)
        jx, jy = rng.uniform(-shake, shake, 2)
        a = angle * rng.uniform(-1, 1) + 0.002 * math.sin(0.09 * k)
        path.append((pan[0] * k + wx + jx, pan[1] * k + wy + jy, a))
    return path


def view(image, tx, ty, a, w, h, cx, cy):
    """The w x h view centred at (cx + tx, cy + ty) of image, turned by a."""
    c, s = math.cos(a), math.sin(a)
    # output (x, y) -> image (cx + tx + R (x - w/2, y - h/2))
    m = np.array([[c, -s, cx + tx - c * w / 2 + s * h / 2], [s, c, cy + ty - s * w / 2 - c * h / 2]])
    return cv2.warpAffine(image, m, (w, h), flags=cv2.INTER_LINEAR | cv2.WARP_INVERSE_MAP,
                          borderMode=cv2.BORDER_REFLECT)


def photo_clip(path, n, seed, w=640, h=360, mover=False):
    photo = cv2.imread(os.path.join(DATA, "building.jpg"))
    photo = cv2.resize(photo, None, fx=1.3, fy=1.3, interpolation=cv2.INTER_CUBIC)
    patch = cv2.imread(os.path.join(DATA, "fruits.jpg"))
    patch = cv2.resize(patch, (w * 2 // 5, h * 2 // 5))
    ph, pw = photo.shape[:2]
    frames = []
    for k, (tx, ty, a) in enumerate(shaky_path(n, seed)):
        f = view(photo, tx, ty, a, w, h, pw / 2 - 40, ph / 2)
        if mover:
            # A large object crossing on its own: a fifth of the frame's width a
            # second, two fifths of its size.
            x = int(20 + (w - patch.shape[1] - 40) * k / max(n - 1, 1))
            y = int(h * 0.35 + 20 * math.sin(0.1 * k))
            f[y:y + patch.shape[0], x:x + patch.shape[1]] = patch
        frames.append(f)
    write_y4m(path, frames)


def footage_clip(path, n, seed):
    cap = cv2.VideoCapture(os.path.join(DATA, "vtest.avi"))
    frames = []
    for tx, ty, a in shaky_path(n, seed, pan=(0.0, 0.0), shake=5.0):
        ok, src = cap.read()
        if not ok:
            break
        sh, sw = src.shape[:2]
        frames.append(view(src, tx, ty, a, 640, 480, sw / 2, sh / 2))
    write_y4m(path, frames)


def features(gray):
    pts = cv2.goodFeaturesToTrack(gray, maxCorners=500, qualityLevel=0.01, minDistance=8, blockSize=7)
    return pts if pts is not None else np.zeros((0, 1, 2), np.float32)


def track_fit(a, b, full):
    """The map of frame a onto frame b from tracked corners (2 x 3), or None."""
    p0 = features(a)
    if len(p0) < 10:
        return None
    p1, st, _ = cv2.calcOpticalFlowPyrLK(a, b, p0, None, winSize=(31, 31), maxLevel=5,
                                         criteria=(cv2.TERM_CRITERIA_EPS | cv2.TERM_CRITERIA_COUNT, 40, 0.01))
    good = st.ravel() == 1
    if good.sum() < 10:
        return None
    fit = cv2.estimateAffine2D if full else cv2.estimateAffinePartial2D
    m, _ = fit(p0[good], p1[good], method=cv2.RANSAC, ransacReprojThreshold=1.0, maxIters=4000)
    return m


def jitter(frames):
    """RMS of the second difference of the accumulated centre path."""
    h, w = frames[0].shape
    c = np.array([w / 2, h / 2, 1.0])
    steps = []
    for a, b in zip(frames, frames[1:]):
        m = track_fit(a, b, False)
        steps.append(m @ c - c[:2] if m is not None else np.zeros(2))
    d = np.diff(np.array(steps), axis=0)  # second difference of the path
    return float(np.sqrt(np.mean(np.sum(d * d, axis=1))))


def against_input(inputs, outputs):
    zooms, distortions, black = [], [], 0
    for i, o in zip(inputs, outputs):
        m = track_fit(i, o, True)
        if m is None:
            continue
        sv = np.linalg.svd(m[:, :2], compute_uv=False)
        zooms.append(math.sqrt(abs(np.linalg.det(m[:, :2]))))
        distortions.append(sv[-1] / sv[0])
        h, w = o.shape
        corners = [(0, 0), (0, w - 8), (h - 8, 0), (h - 8, w - 8)]
        dark = lambda f, y, x: f[y:y + 8, x:x + 8].mean() < 12
        if any(dark(o, y, x) and not dark(i, y, x) for y, x in corners):
            black += 1
    zooms = np.array(zooms)
    kept = float(np.mean(np.minimum(1.0, 1.0 / zooms ** 2)))
    return float(np.mean(zooms)), kept, float(np.min(distortions)), black


def stabilisers(build):
    def gmc_stabilize(src, dst, work):
        run([os.path.join(build, "gmc-stabilize"), src, dst, "--quiet"])

    def vidstab(src, dst, work):
        trf = os.path.join(work, "transforms.trf")
        run(["ffmpeg", "-v", "error", "-y", "-i", src, "-vf", "vidstabdetect=result=" + trf, "-f", "null", "-"])
        run(["ffmpeg", "-v", "error", "-y", "-i", src, "-vf", "vidstabtransform=input=" + trf,
             "-pix_fmt", "yuv420p", "-f", "yuv4mpegpipe", dst])

    def deshake(src, dst, work):
        run(["ffmpeg", "-v", "error", "-y", "-i", src, "-vf", "deshake", "-pix_fmt", "yuv420p",
             "-f", "yuv4mpegpipe", dst])

    tools = [("gmc-stabilize", gmc_stabilize)]
    filters = run(["ffmpeg", "-hide_banner", "-filters"]).stdout.decode()
    if "vidstabtransform" in filters:
        tools.append(("vidstabtransform", vidstab))
    else:
        print("note: this ffmpeg has no vid.stab filters; comparing with deshake only")
    tools.append(("deshake", deshake))
    return tools


def gmc_program(build):
    for path in (os.path.join(build, "gmc"), os.path.join(build, "cli", "gmc")):
        if os.path.exists(path):
            return path
    sys.exit("no gmc program in " + build)


def speed(build, work, frames):
    clip = os.path.join(work, "hd.y4m")
    run([os.path.join(build, "gmc-synth"), "--size", "1920x1080", "--frames", str(frames), "--motion", "shake",
         "--shake", "3", clip])
    out = os.path.join(work, "hd-out.y4m")
    commands = [("gmc --robust --color", [gmc_program(build), clip, out, "--robust", "--color", "--quiet",
                                          "--no-log"]),
                ("gmc-stabilize", [os.path.join(build, "gmc-stabilize"), clip, out, "--quiet"]),
                ("gmc-stabilize --smooth gaussian:15", [os.path.join(build, "gmc-stabilize"), clip, out,
                                                        "--smooth", "gaussian:15", "--quiet"])]
    # Alternated, best of three: a shared machine's other work falls on
    # each program alike.
    times = {}
    for _ in range(3):
        for name, cmd in commands:
            t0 = time.monotonic()
            run(cmd)
            t = time.monotonic() - t0
            times[name] = min(t, times.get(name, t))
    base = times["gmc --robust --color"]
    print("\n1080p, %d frames (gmc-synth shake), best of three alternated runs, same threads:" % frames)
    for name, t in times.items():
        print("  %-36s %7.2f s  %5.2fx gmc" % (name, t, t / base))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build")
    ap.add_argument("--frames", type=int, default=120)
    ap.add_argument("--speed", action="store_true", help="also time a 1080p clip against gmc")
    ap.add_argument("--speed-frames", type=int, default=120)
    ap.add_argument("--keep", help="a folder to keep the clips in")
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    work = args.keep or tempfile.mkdtemp(prefix="gmc-stab-bench-")
    os.makedirs(work, exist_ok=True)
    try:
        n = args.frames
        clips = []

        def synth(name, extra):
            path = os.path.join(work, name + ".y4m")
            run([os.path.join(build, "gmc-synth"), "--size", "640x360", "--frames", str(n), "--motion", "shake",
                 "--shake", "3", "--seed", "5"] + extra + [path])
            clips.append((name, path))

        synth("synth-shake", [])
        synth("synth-shake+objects", ["--objects", "2"])
        for name, mover in [("photo-handheld", False), ("photo-handheld+object", True)]:
            path = os.path.join(work, name + ".y4m")
            photo_clip(path, n, 3, mover=mover)
            clips.append((name, path))
        path = os.path.join(work, "footage-shaken.y4m")
        footage_clip(path, n, 7)
        clips.append(("footage-shaken (people)", path))

        tools = stabilisers(build)
        print("%-26s %-17s %8s %7s %8s %6s %6s" % ("clip", "stabiliser", "jitter", "kept", "distort", "black", "s"))
        for name, src in clips:
            inputs = read_gray(src)
            base = jitter(inputs)
            for tool, fn in tools:
                dst = os.path.join(work, "out.y4m")
                t0 = time.monotonic()
                fn(src, dst, work)
                seconds = time.monotonic() - t0
                outputs = read_gray(dst)
                if len(outputs) != len(inputs):
                    print("%-26s %-17s %d of %d frames" % (name, tool, len(outputs), len(inputs)))
                    continue
                zoom, kept, distortion, black = against_input(inputs, outputs)
                left = jitter(outputs) / zoom / base
                print("%-26s %-17s %8.3f %7.3f %8.4f %6d %6.1f" % (name, tool, left, kept, distortion, black,
                                                                  seconds))
        if args.speed:
            speed(build, work, args.speed_frames)
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
