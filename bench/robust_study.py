#!/usr/bin/python3
"""Known-truth study of gmc's default and robust modes against OpenCV peers.

Makes sequences from real photographs (opencv-doc's sample pictures, or
gmc-synth's scenes when they are missing) under a known camera path, with
sensor noise, in these regimes:

  still     the camera does not move (noise only)
  smooth    smooth drift under 2 px a frame, with slow rotation and zoom
  handheld  handheld steps (several pixels a frame, sudden jumps)
  mover     handheld steps with a textured object moving on its own
  *-x264    the same frames after an x264 round trip (crf 23)

and runs on the same frames gmc (default and --robust, read back from its
CSV), OpenCV's ECC (affine, 3-level pyramid) and corner tracking with RANSAC
(goodFeaturesToTrack + pyramidal LK + estimateAffine2D). Each pair is scored
by the mean distance of the four frame corners under the applied model from
their images under the true model (pixels). Per regime it prints the median,
90th percentile, maximum and share of pairs over 0.5 px.

Photographs and seeds are split: tuning work uses --split tune, the figures
that count come from --split held (photographs and seeds never tuned on).
--photos replaces the split's photographs by others from the same folder
(keeping the split's seeds), e.g. flat pictures for tuning: tune only on
photographs that are neither held nor near-copies of held ones.

usage: bench/robust_study.py [--gmc build/cli/gmc] [--split held|tune|both]
                             [--photos a.jpg,b.png] [--seeds 1,2]
                             [--quick] [--jobs N] [--pairs FILE]
                             [--regimes still,smooth,...]
"""

import argparse
import csv
import math
import os
import shutil
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ProcessPoolExecutor

import numpy as np

try:
    import cv2
    from scipy import ndimage
except ImportError:  # the message says what to install
    sys.exit("robust_study.py needs OpenCV and SciPy for Python: apt-get install python3-opencv python3-scipy")

PHOTO_DIR = "/usr/share/doc/opencv-doc/examples/data"
PHOTOS = {
    "tune": ["aloeL.jpg", "building.jpg", "baboon.jpg"],
    "held": ["ela_original.jpg", "leuvenA.jpg", "graf1.png"],
}
SEEDS = {"tune": [1, 2], "held": [101, 102]}
# Pictures of the same scenes as held ones: never tuned on either.
NEAR_HELD = ["ela_modified.jpg", "leuvenB.jpg", "graf3.png", "graf2.png", "graf4.png", "graf5.png", "graf6.png",
             "leuvenC.jpg", "leuvenD.jpg", "leuvenE.jpg", "leuvenF.jpg"]
REGIMES = ["still", "still-x264", "smooth", "handheld", "mover", "smooth-x264", "handheld-x264", "mover-x264"]
METHODS = ["gmc", "gmc-robust", "ecc", "ransac"]
NOISE = 2.0


# ---------------------------------------------------------------- geometry


def camera(tx, ty, theta, scale, w, h, ox, oy):
    c, s = math.cos(theta) * scale, math.sin(theta) * scale
    hx, hy = (w - 1) / 2.0, (h - 1) / 2.0
    # photo = R (x - centre) + centre + offset + shift
    return np.array(
        [
            [c, -s, hx + ox + tx - c * hx + s * hy],
            [s, c, hy + oy + ty - s * hx - c * hy],
            [0.0, 0.0, 1.0],
        ]
    )


def to_params(m):
    """gmc's six parameters: (x, y) of the current frame goes to
    (a0 + a1 x + a2 y, a3 + a4 x + a5 y) of the previous one."""
    return np.array([m[0, 2], m[0, 0], m[0, 1], m[1, 2], m[1, 0], m[1, 1]])


def corner_error(a, b, w, h):
    err = 0.0
    for x in (0.0, w - 1.0):
        for y in (0.0, h - 1.0):
            du = (a[0] + a[1] * x + a[2] * y) - (b[0] + b[1] * x + b[2] * y)
            dv = (a[3] + a[4] * x + a[5] * y) - (b[3] + b[4] * x + b[5] * y)
            err += math.hypot(du, dv)
    return err / 4.0


# ---------------------------------------------------------------- sequences


def camera_path(kind, n, rng):
    """n poses (tx, ty, theta, scale) of the camera."""
    poses = []
    if kind == "still":
        return [(0.0, 0.0, 0.0, 1.0)] * n
    if kind == "smooth":
        speed = rng.uniform(0.1, 1.8)
        heading = rng.uniform(0, 2 * math.pi)
        turn = rng.uniform(-0.05, 0.05)
        rot = rng.uniform(-4e-4, 4e-4)
        zoom = rng.uniform(-4e-4, 4e-4)
        tx = ty = th = 0.0
        sc = 1.0
        for k in range(n):
            poses.append((tx, ty, th, sc))
            heading += turn
            tx += speed * math.cos(heading)
            ty += speed * math.sin(heading)
            th += rot
            sc *= 1.0 + zoom
        return poses
    # handheld: jitter about a slow walk, with an occasional jump
    tx = ty = th = 0.0
    sc = 1.0
    for k in range(n):
        poses.append((tx, ty, th, sc))
        jump = rng.uniform() < 0.1
        sigma = 6.0 if jump else 2.5
        tx += rng.normal(0, sigma) - 0.15 * tx
        ty += rng.normal(0, sigma) - 0.15 * ty
        th += rng.normal(0, 1.5e-3) - 0.2 * th
        sc *= math.exp(rng.normal(0, 1.5e-3) - 0.2 * math.log(sc))
    return poses


def load_photo(name, w, h, margin):
    path = os.path.join(PHOTO_DIR, name)
    img = cv2.imread(path, cv2.IMREAD_GRAYSCALE)
    if img is None:
        return None
    need_w, need_h = w + 2 * margin, h + 2 * margin
    f = max(need_w / img.shape[1], need_h / img.shape[0], 1.0)
    if f > 1.0:
        img = cv2.resize(img, None, fx=f, fy=f, interpolation=cv2.INTER_CUBIC)
    # A slight blur keeps the picture band-limited, so that its warps agree
    # with the sub-pixel truth.
    return cv2.GaussianBlur(img.astype(np.float32), (0, 0), 0.7)


def synth_scene(seed, w, h, margin, gmc_synth, work):
    """Fallback: the first frame of a still gmc-synth sequence, larger."""
    base = os.path.join(work, "scene%d" % seed)
    size = "%dx%d" % (w + 2 * margin, h + 2 * margin)
    subprocess.run(
        [gmc_synth, "--size", size, "--frames", "2", "--motion", "still", "--seed", str(seed), base],
        check=True,
        stdout=subprocess.DEVNULL,
    )
    with open(base + ".pic", "rb") as f:
        data = np.frombuffer(f.read(), np.uint8)
    W, H = w + 2 * margin, h + 2 * margin
    return data[: W * H].reshape(H, W).astype(np.float32)


def make_set(spec, work, gmc_synth):
    """Frames (uint8, n x h x w) and the true model of every pair."""
    regime, photo, seed, w, h, n = spec
    base_regime = regime.replace("-x264", "")
    rng = np.random.default_rng(seed * 7919 + hash_name(photo) + hash_name(base_regime) * 104729)
    margin = 90
    pic = load_photo(photo, w, h, margin)
    if pic is None:
        pic = synth_scene(seed, w, h, margin, gmc_synth, work)
    ph, pw = pic.shape
    ox, oy = (pw - w) / 2.0, (ph - h) / 2.0
    kind = "handheld" if base_regime == "mover" else base_regime
    poses = camera_path(kind, n, rng)
    cams = [camera(tx, ty, th, sc, w, h, ox, oy) for (tx, ty, th, sc) in poses]
    frames = np.empty((n, h, w), np.uint8)
    obj = None
    if base_regime == "mover":
        ow, oh = w // 4, h // 4
        # A patch of the photograph, turned over, as the object's texture.
        tex = np.ascontiguousarray(pic[: oh + 4, -(ow + 4) :][::-1, ::-1])
        obj = [rng.uniform(0, w - ow), rng.uniform(0, h - oh), rng.uniform(3, 8), rng.uniform(3, 8), ow, oh, tex]
    # Cubic-spline samples at exact positions: OpenCV's warps round sample
    # positions to 1/32 pixel, which would shift a whole frame by up to
    # 0.016 px against its truth.
    coeffs = ndimage.spline_filter(pic.astype(np.float64), order=3, mode="mirror")
    ys, xs = np.mgrid[0:h, 0:w].astype(np.float64)
    for k in range(n):
        m = cams[k]
        px = m[0, 0] * xs + m[0, 1] * ys + m[0, 2]
        py = m[1, 0] * xs + m[1, 1] * ys + m[1, 2]
        f = ndimage.map_coordinates(coeffs, [py, px], order=3, mode="mirror", prefilter=False).astype(np.float32)
        if obj is not None:
            x, y, vx, vy, ow, oh, tex = obj
            shift = np.array([[1.0, 0.0, -(x - math.floor(x))], [0.0, 1.0, -(y - math.floor(y))]])
            patch = cv2.warpAffine(tex, shift, (ow, oh), flags=cv2.INTER_LINEAR)
            ix, iy = int(math.floor(x)), int(math.floor(y))
            f[iy : iy + oh, ix : ix + ow] = patch
            x, y = x + vx, y + vy
            if x < 0 or x > w - ow - 1:
                vx = -vx
                x = min(max(x, 0), w - ow - 1)
            if y < 0 or y > h - oh - 1:
                vy = -vy
                y = min(max(y, 0), h - oh - 1)
            obj[:4] = [x, y, vx, vy]
        f = f + rng.normal(0, NOISE, f.shape).astype(np.float32)
        frames[k] = np.clip(np.rint(f), 0, 255).astype(np.uint8)
    truth = [to_params(np.linalg.inv(cams[k - 1]) @ cams[k]) for k in range(1, n)]
    if regime.endswith("-x264"):
        frames = x264_round_trip(frames, work)
    return frames, truth


def hash_name(s):
    return sum((i + 1) * ord(c) for i, c in enumerate(s))


def x264_round_trip(frames, work):
    n, h, w = frames.shape
    raw = os.path.join(work, "in.gray")
    mp4 = os.path.join(work, "x264.mp4")
    frames.tofile(raw)
    common = ["ffmpeg", "-v", "error", "-y"]
    subprocess.run(
        common
        + ["-f", "rawvideo", "-pix_fmt", "gray", "-s", "%dx%d" % (w, h), "-r", "25", "-i", raw]
        + ["-c:v", "libx264", "-crf", "23", "-preset", "medium", "-pix_fmt", "yuv420p", "-threads", "1", mp4],
        check=True,
    )
    out = subprocess.run(
        common + ["-threads", "1", "-i", mp4, "-f", "rawvideo", "-pix_fmt", "gray", "-"],
        check=True,
        stdout=subprocess.PIPE,
    ).stdout
    return np.frombuffer(out, np.uint8).reshape(n, h, w).copy()


# ---------------------------------------------------------------- methods


def run_gmc(gmc, frames, work, robust):
    n, h, w = frames.shape
    raw = os.path.join(work, "seq.yuv")
    if not os.path.exists(raw):
        frames.tofile(raw)
    out = os.path.join(work, "out.y4m")
    table = os.path.join(work, "pairs.csv")
    cmd = [gmc, "--raw", "%dx%d:400" % (w, h), raw, out, "--csv", table, "--no-log", "--quiet", "--threads", "1"]
    if robust:
        cmd.append("--robust")
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
    models, reasons, ms = [], [], 0.0
    with open(table) as f:
        for row in csv.DictReader(f):
            models.append(np.array([float(row["applied_a%d" % i]) for i in range(6)]))
            reasons.append(row.get("reason", "") or ("accepted" if row["accepted"] == "1" else "rejected"))
            ms += float(row["est_ms"])
    os.remove(out)
    return models, reasons, ms


def run_ecc(frames):
    models = []
    crit = (cv2.TERM_CRITERIA_COUNT | cv2.TERM_CRITERIA_EPS, 50, 1e-6)
    t0 = time.process_time()
    for k in range(1, len(frames)):
        cur = [frames[k].astype(np.float32)]
        prev = [frames[k - 1].astype(np.float32)]
        for _ in range(2):
            cur.append(cv2.pyrDown(cur[-1]))
            prev.append(cv2.pyrDown(prev[-1]))
        warp = np.eye(2, 3, dtype=np.float32)
        for lvl in (2, 1, 0):
            if lvl < 2:
                warp[:, 2] *= 2
            try:
                _, warp = cv2.findTransformECC(cur[lvl], prev[lvl], warp, cv2.MOTION_AFFINE, crit, None, 5)
            except cv2.error:
                pass
        models.append(to_params(np.vstack([warp.astype(np.float64), [0, 0, 1]])))
    return models, 1000 * (time.process_time() - t0)


def run_ransac(frames):
    models = []
    t0 = time.process_time()
    for k in range(1, len(frames)):
        prev, cur = frames[k - 1], frames[k]
        pts = cv2.goodFeaturesToTrack(prev, 500, 0.01, 8)
        m = None
        if pts is not None and len(pts) >= 3:
            nxt, st, _ = cv2.calcOpticalFlowPyrLK(prev, cur, pts, None, winSize=(21, 21), maxLevel=3)
            ok = st.ravel() == 1
            if ok.sum() >= 3:
                m, _ = cv2.estimateAffine2D(nxt[ok], pts[ok], ransacReprojThreshold=1.0)
        if m is None:
            m = np.eye(2, 3)
        models.append(to_params(np.vstack([m, [0, 0, 1]])))
    return models, 1000 * (time.process_time() - t0)


def run_set(args):
    spec, gmc, gmc_synth, peers = args
    regime, photo, seed, w, h, n = spec
    work = tempfile.mkdtemp(prefix="gmc-study-")
    try:
        frames, truth = make_set(spec, work, gmc_synth)
        found = {}
        found["gmc"] = run_gmc(gmc, frames, work, False)
        found["gmc-robust"] = run_gmc(gmc, frames, work, True)
        if peers:
            m, ms = run_ecc(frames)
            found["ecc"] = (m, [""] * len(m), ms)
            m, ms = run_ransac(frames)
            found["ransac"] = (m, [""] * len(m), ms)
        rows = []
        for method, (models, reasons, ms) in found.items():
            for i, (a, t) in enumerate(zip(models, truth)):
                exact = bool(np.array_equal(a, np.array([0, 1, 0, 0, 0, 1.0])))
                rows.append((regime, photo, seed, w, h, i + 1, method, corner_error(a, t, w, h), reasons[i], exact))
        times = {m: v[2] for m, v in found.items()}
        return rows, times
    finally:
        shutil.rmtree(work, ignore_errors=True)


# ---------------------------------------------------------------- table


def summarise(rows, methods, regimes):
    lines = []
    head = "%-14s %-11s %6s %9s %9s %9s %8s" % ("regime", "method", "pairs", "median", "p90", "max", ">0.5px")
    lines.append(head)
    for regime in regimes:
        for method in methods:
            e = np.array([r[7] for r in rows if r[0] == regime and r[6] == method])
            if e.size == 0:
                continue
            extra = ""
            if regime.startswith("still"):
                exact = sum(1 for r in rows if r[0] == regime and r[6] == method and r[9])
                extra = "  exact identity %d/%d" % (exact, e.size)
            lines.append(
                "%-14s %-11s %6d %9.4f %9.4f %9.4f %7.1f%%%s"
                % (
                    regime,
                    method,
                    e.size,
                    np.median(e),
                    np.quantile(e, 0.9),
                    e.max(),
                    100.0 * np.mean(e > 0.5),
                    extra,
                )
            )
    return "\n".join(lines)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--gmc", default=os.path.join(here, "..", "build", "cli", "gmc"))
    ap.add_argument("--gmc-synth", default=None)
    ap.add_argument("--split", choices=["held", "tune", "both"], default="held")
    ap.add_argument("--quick", action="store_true", help="one seed, 720x576 only, 16 frames")
    ap.add_argument("--frames", type=int, default=None)
    ap.add_argument("--jobs", type=int, default=6)
    ap.add_argument("--regimes", default=",".join(REGIMES))
    ap.add_argument("--no-peers", action="store_true", help="gmc only (faster tuning)")
    ap.add_argument("--pairs", default=None, help="write every scored pair to this CSV")
    ap.add_argument("--photos", default=None, help="comma-separated photographs (in %s) instead of the split's" % PHOTO_DIR)
    ap.add_argument("--seeds", default=None, help="comma-separated seeds instead of the split's")
    opt = ap.parse_args()
    gmc = os.path.abspath(opt.gmc)
    gmc_synth = opt.gmc_synth or os.path.join(os.path.dirname(os.path.dirname(gmc)), "gmc-synth")
    if not os.access(gmc, os.X_OK):
        sys.exit("robust_study.py: no gmc program at %s (build first, or give --gmc)" % gmc)
    regimes = [r for r in opt.regimes.split(",") if r]
    for r in regimes:
        if r not in REGIMES:
            sys.exit("robust_study.py: unknown regime %s (known: %s)" % (r, ", ".join(REGIMES)))
    splits = ["tune", "held"] if opt.split == "both" else [opt.split]
    photos = {s: PHOTOS[s] for s in splits}
    seeds_of = {s: SEEDS[s] for s in splits}
    if opt.photos is not None:
        chosen = [p for p in opt.photos.split(",") if p]
        for p in chosen:
            if not os.path.isfile(os.path.join(PHOTO_DIR, p)):
                sys.exit("robust_study.py: no photograph %s in %s" % (p, PHOTO_DIR))
        if not chosen:
            sys.exit("robust_study.py: --photos names no photograph")
        if "tune" in splits:
            kept_out = [p for p in chosen if p in PHOTOS["held"] or p in NEAR_HELD]
            if kept_out:
                sys.exit("robust_study.py: %s held out (or a copy of a held scene), not for tuning" % ",".join(kept_out))
        photos = {s: chosen for s in splits}
    if opt.seeds is not None:
        try:
            chosen = [int(v) for v in opt.seeds.split(",") if v]
        except ValueError:
            sys.exit("robust_study.py: --seeds takes whole numbers, e.g. 1,2")
        if not chosen:
            sys.exit("robust_study.py: --seeds names no seed")
        seeds_of = {s: chosen for s in splits}
    sizes = [(720, 576)] if opt.quick else [(720, 576), (1280, 720)]
    n = opt.frames or (16 if opt.quick else 31)
    specs = []
    for split in splits:
        seeds = seeds_of[split][:1] if opt.quick else seeds_of[split]
        for regime in regimes:
            for photo in photos[split]:
                for seed in seeds:
                    for w, h in sizes:
                        specs.append((regime, photo, seed, w, h, n))
    peers = not opt.no_peers
    rows, times = [], {}
    with ProcessPoolExecutor(max_workers=max(1, opt.jobs)) as pool:
        for set_rows, set_times in pool.map(run_set, [(s, gmc, gmc_synth, peers) for s in specs]):
            rows.extend(set_rows)
            for m, v in set_times.items():
                times[m] = times.get(m, 0.0) + v
                key = (set_rows[0][0], m)
                times[key] = times.get(key, 0.0) + v
    methods = [m for m in METHODS if peers or m.startswith("gmc")]
    print("mean corner error (pixels) of the applied model, %s photographs %s, %d sets of %d pairs, noise %.1f"
          % ("+".join(splits), ",".join(p for s in splits for p in photos[s]), len(specs), n - 1, NOISE))
    print(summarise(rows, methods, regimes))
    if times.get("gmc", 0) > 0:
        per = ", ".join(
            "%s %.2f" % (r, times[(r, "gmc-robust")] / times[(r, "gmc")]) for r in regimes if times.get((r, "gmc"), 0) > 0
        )
        print("estimation time, gmc-robust / gmc (CSV est_ms): %.2f (%s)" % (times["gmc-robust"] / times["gmc"], per))
    if opt.pairs:
        with open(opt.pairs, "w", newline="") as f:
            out = csv.writer(f)
            out.writerow(["regime", "photo", "seed", "width", "height", "pair", "method", "error", "reason", "identity"])
            out.writerows(rows)


if __name__ == "__main__":
    main()
