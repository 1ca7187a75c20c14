#!/usr/bin/env python3
"""What the temporal filter of hidden reference copies buys: BD-rate and time, filter on against off.

Every chosen clip (*.y4m, 8-bit 4:2:0) is coded by lumoenc at constant QP at four quantiser
indices and each listed preset, once with the temporal filter (--tf 1) and once without (--tf 0),
the two codings of a point run back to back so that both see the same machine load. The streams
are decoded with dav1d and measured with ffmpeg (luma PSNR and SSIM). The table gives, per clip and
preset and on average, the BD-rate of "on" against "off" (negative: the filter saves that many
percent of the bits at equal quality) and the ratio of encoding times (on / off, summed over the
four points).

    python3 tools/bench_tf.py --clips DIR [--lumoenc build/lumoenc] [--presets 3,7] [--frames 17]
                              [--bframes 15] [--threads 2] [--only a.y4m,b.y4m]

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


def code(args, src, out, preset, qp, tf, frames):
    cmd = [args.lumoenc, "--input", src, "--output", out, "--preset", str(preset), "--rc-mode", "0",
           "--qp", str(qp), "--keyint", str(args.keyint), "--bframes", str(args.bframes), "--tf", str(tf),
           "--threads", str(args.threads), "--frames", str(frames)]
    secs, rc, err = run(cmd)
    if rc != 0:
        raise RuntimeError(f"lumoenc failed ({' '.join(cmd)}): {err.strip()[-300:]}")
    return secs


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--clips", required=True, help="folder of .y4m clips")
    ap.add_argument("--lumoenc", default=os.path.join(os.path.dirname(__file__), "..", "build", "lumoenc"))
    ap.add_argument("--presets", default="3,7")
    ap.add_argument("--frames", type=int, default=17, help="pictures per clip")
    ap.add_argument("--keyint", type=int, default=64)
    ap.add_argument("--bframes", type=int, default=15)
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--only", default="", help="comma list of clip file names to use")
    args = ap.parse_args()
    for tool in ("dav1d", "ffmpeg"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is missing")
    if not os.path.exists(args.lumoenc):
        sys.exit(f"no lumoenc at {args.lumoenc}")
    only = {x for x in args.only.split(",") if x}
    clips = sorted(f for f in os.listdir(args.clips) if f.endswith(".y4m") and (not only or f in only))
    if not clips:
        sys.exit("no clips")
    presets = [int(p) for p in args.presets.split(",")]
    rows = []
    with tempfile.TemporaryDirectory(prefix="bench_tf") as tmp:
        for clip in clips:
            src = os.path.join(args.clips, clip)
            w, h, fps = parse_y4m_header(src)
            frames = min(args.frames, count_frames(src, w, h))
            for preset in presets:
                pts = {1: ([], [], []), 0: ([], [], [])}  # rate, psnr, ssim
                secs = {1: 0.0, 0: 0.0}
                for qp in QP:
                    for tf in (1, 0):
                        out = os.path.join(tmp, f"s{tf}.ivf")
                        secs[tf] += code(args, src, out, preset, qp, tf, frames)
                        kbps = os.path.getsize(out) * 8 * fps / frames / 1000
                        psnr, ssim = measure(src, out, frames, tmp, w, h)
                        for lst, v in zip(pts[tf], (kbps, psnr, ssim)):
                            lst.append(v)
                bd_p = bd_rate(pts[1][0], pts[1][1], pts[0][0], pts[0][1])
                bd_s = bd_rate(pts[1][0], pts[1][2], pts[0][0], pts[0][2])
                ratio = secs[1] / secs[0] if secs[0] > 0 else None
                rows.append((clip, preset, bd_p, bd_s, ratio))
                print(f"{clip:28s} preset {preset}  BD-rate PSNR-Y {fmt(bd_p)}  SSIM {fmt(bd_s)}  "
                      f"time on/off {fmt(ratio, False)}", flush=True)
    print()
    for preset in presets:
        sel = [r for r in rows if r[1] == preset]
        mean = lambda k: (sum(r[k] for r in sel if r[k] is not None) / max(1, sum(r[k] is not None for r in sel)))
        print(f"mean preset {preset}: BD-rate PSNR-Y {fmt(mean(2))}  SSIM {fmt(mean(3))}  time on/off "
              f"{fmt(mean(4), False)}  ({len(sel)} clips)")


if __name__ == "__main__":
    main()
