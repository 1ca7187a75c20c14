#!/usr/bin/env python3
"""What coding frames in parallel costs and buys: BD-rate of N frames in flight against one, and the
speed-up of more threads; and the BD-rate and time of this build against another.

bd: every chosen clip (*.y4m, 8-bit 4:2:0) is coded by lumoenc at constant QP at four quantiser
indices and each listed preset, with --parallel-frames N for every listed N and with 1, the codings
of a point back to back. The streams are decoded with dav1d and measured with ffmpeg (luma PSNR and
SSIM); the table gives the BD-rate of N against 1 (positive: N frames in flight need that many
percent more bits at equal quality: the shortened reach into references still being coded, no
projected motion and no CDFs from them, rate control learning of frames later).

speed: every chosen clip is coded at one quantiser and each listed preset with the default number
of frames in flight at each listed thread count, the thread counts alternating over --repeat
rounds so that all see the same machine load; the table gives the encoding time of each thread
count against the first (above 1: faster).

    python3 tools/bench_par.py bd --clips DIR [--only a.y4m,b.y4m] [--presets 5] [--pf 2,4,8]
                                   [--frames 17] [--threads 2]
    python3 tools/bench_par.py speed --clips DIR --only flower_1280x720.y4m [--presets 0,5,9]
                                      [--threads 1,2] [--frames 10] [--repeat 1]

builds: the same codings by this lumoenc and by another build (--base), back to back at each
point; the table gives the BD-rate of this build against the base and its encoding time against
the base's (above 1: slower). It measures a coding decision against the commit before it.

    python3 tools/bench_par.py builds --clips DIR --base OTHER/lumoenc [--presets 3,5] [--frames 17]

Needs dav1d and ffmpeg.
"""
import argparse
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_peers import bd_rate, count_frames, fmt, measure, parse_y4m_header, run  # noqa: E402

QP = [80, 120, 160, 200]


def code(args, src, out, preset, qp, threads, frames, pf=None):
    cmd = [args.lumoenc, "--input", src, "--output", out, "--preset", str(preset), "--rc-mode", "0",
           "--qp", str(qp), "--keyint", str(args.keyint), "--bframes", str(args.bframes),
           "--threads", str(threads), "--frames", str(frames)]
    if pf is not None:
        cmd += ["--parallel-frames", str(pf)]
    secs, rc, err = run(cmd)
    if rc != 0:
        raise RuntimeError(f"lumoenc failed ({' '.join(cmd)}): {err.strip()[-300:]}")
    return secs


def clips_of(args):
    only = {x for x in args.only.split(",") if x}
    clips = sorted(f for f in os.listdir(args.clips) if f.endswith(".y4m") and (not only or f in only))
    if not clips:
        sys.exit("no clips")
    return clips


def sources(args):
    """Each clip with its path, size, frame rate and the frames to code."""
    for clip in clips_of(args):
        src = os.path.join(args.clips, clip)
        w, h, fps = parse_y4m_header(src)
        yield clip, src, w, h, fps, min(args.frames, count_frames(src, w, h))


def bd(args):
    pfs = [int(x) for x in args.pf.split(",")]
    presets = [int(p) for p in args.presets.split(",")]
    rows = []
    with tempfile.TemporaryDirectory(prefix="bench_par") as tmp:
        for clip, src, w, h, fps, frames in sources(args):
            for preset in presets:
                pts = {n: ([], [], []) for n in [1] + pfs}  # rate, psnr, ssim
                for qp in QP:
                    for n in [1] + pfs:
                        out = os.path.join(tmp, f"s{n}.ivf")
                        code(args, src, out, preset, qp, int(args.threads), frames, n)
                        kbps = os.path.getsize(out) * 8 * fps / frames / 1000
                        psnr, ssim = measure(src, out, frames, tmp, w, h)
                        for lst, v in zip(pts[n], (kbps, psnr, ssim)):
                            lst.append(v)
                for n in pfs:
                    bd_p = bd_rate(pts[n][0], pts[n][1], pts[1][0], pts[1][1])
                    bd_s = bd_rate(pts[n][0], pts[n][2], pts[1][0], pts[1][2])
                    rows.append((clip, preset, n, bd_p, bd_s))
                    print(f"{clip:28s} preset {preset}  parallel frames {n} against 1: BD-rate PSNR-Y "
                          f"{fmt(bd_p)}  SSIM {fmt(bd_s)}", flush=True)
    print()
    for preset in presets:
        for n in pfs:
            sel = [r for r in rows if r[1] == preset and r[2] == n]
            mean = lambda k: (sum(r[k] for r in sel if r[k] is not None) /
                              max(1, sum(r[k] is not None for r in sel)))
            print(f"mean preset {preset} parallel frames {n}: BD-rate PSNR-Y {fmt(mean(3))}  "
                  f"SSIM {fmt(mean(4))}  ({len(sel)} clips)")


def builds(args):
    presets = [int(p) for p in args.presets.split(",")]
    rows = []
    with tempfile.TemporaryDirectory(prefix="bench_par") as tmp:
        for clip, src, w, h, fps, frames in sources(args):
            for preset in presets:
                pts = {b: ([], [], []) for b in ("new", "base")}  # rate, psnr, ssim
                secs = {"new": 0.0, "base": 0.0}
                for qp in QP:
                    for b in ("base", "new"):
                        out = os.path.join(tmp, f"{b}.ivf")
                        one = argparse.Namespace(**vars(args))
                        one.lumoenc = args.base if b == "base" else args.lumoenc
                        secs[b] += code(one, src, out, preset, qp, int(args.threads), frames)
                        kbps = os.path.getsize(out) * 8 * fps / frames / 1000
                        psnr, ssim = measure(src, out, frames, tmp, w, h)
                        for lst, v in zip(pts[b], (kbps, psnr, ssim)):
                            lst.append(v)
                bd_p = bd_rate(pts["new"][0], pts["new"][1], pts["base"][0], pts["base"][1])
                bd_s = bd_rate(pts["new"][0], pts["new"][2], pts["base"][0], pts["base"][2])
                ratio = secs["new"] / max(secs["base"], 1e-9)
                rows.append((clip, preset, bd_p, bd_s, ratio))
                print(f"{clip:28s} preset {preset}  against the base: BD-rate PSNR-Y {fmt(bd_p)}  "
                      f"SSIM {fmt(bd_s)}  time x{ratio:.3f}", flush=True)
    print()
    for preset in presets:
        sel = [r for r in rows if r[1] == preset]
        mean = lambda k: (sum(r[k] for r in sel if r[k] is not None) /
                          max(1, sum(r[k] is not None for r in sel)))
        print(f"mean preset {preset}: BD-rate PSNR-Y {fmt(mean(2))}  SSIM {fmt(mean(3))}  "
              f"time x{mean(4):.3f}  ({len(sel)} clips)")


def speed(args):
    threads = [int(t) for t in args.threads.split(",")]
    presets = [int(p) for p in args.presets.split(",")]
    with tempfile.TemporaryDirectory(prefix="bench_par") as tmp:
        for clip, src, _, _, _, frames in sources(args):
            for preset in presets:
                secs = {t: 0.0 for t in threads}
                for _ in range(args.repeat):
                    for t in threads:
                        secs[t] += code(args, src, os.path.join(tmp, "s.ivf"), preset, args.qp, t, frames)
                base = secs[threads[0]]
                line = "  ".join(f"{t} threads {secs[t] / args.repeat:7.2f} s (x{base / secs[t]:.2f})"
                                 for t in threads)
                print(f"{clip:28s} preset {preset}  {line}", flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("mode", choices=["bd", "speed", "builds"])
    ap.add_argument("--clips", required=True, help="folder of .y4m clips")
    ap.add_argument("--lumoenc", default=os.path.join(os.path.dirname(__file__), "..", "build", "lumoenc"))
    ap.add_argument("--only", default="", help="comma list of clip file names to use")
    ap.add_argument("--base", default=None, help="builds: the lumoenc to compare with")
    ap.add_argument("--presets", default=None)
    ap.add_argument("--pf", default="2,4,8", help="bd: frames in flight compared with 1")
    ap.add_argument("--threads", default=None, help="bd: one count (default 2); speed: a list (default 1,2)")
    ap.add_argument("--frames", type=int, default=None, help="pictures per clip (bd 17, speed 10)")
    ap.add_argument("--keyint", type=int, default=64)
    ap.add_argument("--bframes", type=int, default=15)
    ap.add_argument("--qp", type=int, default=120, help="speed: quantiser index")
    ap.add_argument("--repeat", type=int, default=1, help="speed: rounds over the thread counts")
    args = ap.parse_args()
    for tool in ("dav1d", "ffmpeg"):
        if args.mode != "speed" and not shutil.which(tool):
            sys.exit(f"{tool} is missing")
    if not os.path.exists(args.lumoenc):
        sys.exit(f"no lumoenc at {args.lumoenc}")
    if args.mode == "builds":
        if not args.base or not os.path.exists(args.base):
            sys.exit("builds needs --base, the path of another lumoenc")
        args.presets = args.presets or "3,5"
        args.threads = args.threads or "2"
        args.frames = args.frames or 17
        builds(args)
    elif args.mode == "bd":
        args.presets = args.presets or "5"
        args.threads = args.threads or "2"
        args.frames = args.frames or 17
        bd(args)
    else:
        args.presets = args.presets or "0,5,9"
        args.threads = args.threads or "1,2"
        args.frames = args.frames or 10
        speed(args)


if __name__ == "__main__":
    main()
