#!/usr/bin/env python3
"""What each in-loop filter buys in all-intra coding: BD-rate and time with one filter switched off.

Every clip (*.y4m, 8-bit 4:2:0) of a folder is coded with lumo_filter_probe (built from
tools/lumo_filter_probe.cpp next to lumoenc) at four quantiser indices, once with every filter on
and once each with deblocking, CDEF or loop restoration off. The streams are decoded with dav1d
and measured with ffmpeg (luma PSNR and SSIM). The table gives, per clip and on average, the
BD-rate of each "off" coding against "all on" (positive: switching the filter off costs that many
percent more bits for the same quality) and the encoding time the filter costs (its decision and
application, processor time as the probe measures it in the all-on coding, as a share of the
all-on encoding time).

    python3 tools/filter_bdrate.py --clips DIR [--probe build/lumo_filter_probe] [--preset 5]
                                   [--frames 3] [--only a.y4m,b.y4m]

Needs dav1d and ffmpeg.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_peers import bd_rate, count_frames, fmt, measure, parse_y4m_header  # noqa: E402

QINDEX = [60, 100, 140, 180]
CONFIGS = [("all on", "none"), ("no deblocking", "deblock"), ("no CDEF", "cdef"), ("no restoration", "lr")]
# probe words after "filter": deblock-decide, cdef-decide, deblock, cdef, restore (processor seconds)
PARTS = {"no deblocking": (0, 2), "no CDEF": (1, 3), "no restoration": (4,)}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--clips", required=True, help="folder of .y4m clips")
    ap.add_argument("--probe", default=os.path.join(os.path.dirname(__file__), "..", "build", "lumo_filter_probe"))
    ap.add_argument("--preset", type=int, default=5)
    ap.add_argument("--frames", type=int, default=3, help="pictures per clip")
    ap.add_argument("--only", default="", help="comma list of clip file names to use")
    args = ap.parse_args()
    for tool in ["dav1d", "ffmpeg"]:
        if not shutil.which(tool):
            sys.exit(f"filter_bdrate: {tool} is not installed")
    if not os.access(args.probe, os.X_OK):
        sys.exit(f"filter_bdrate: {args.probe} is not an executable lumo_filter_probe; build it or pass --probe")
    names = sorted(f for f in os.listdir(args.clips) if f.endswith(".y4m"))
    if args.only:
        want = set(args.only.split(","))
        names = [n for n in names if n in want]
    if not names:
        sys.exit(f"filter_bdrate: no .y4m clips in {args.clips}")

    print(f"# all-intra, preset {args.preset}, {args.frames} pictures per clip, qindex {QINDEX}")
    print("clip | " + " | ".join(f"{label} BD-PSNR BD-SSIM time" for label, _ in CONFIGS[1:]))
    sums = {label: [[], [], []] for label, _ in CONFIGS[1:]}
    with tempfile.TemporaryDirectory(prefix="lumo_filters_") as tmp:
        for name in names:
            clip = os.path.join(args.clips, name)
            w, h, _ = parse_y4m_header(clip)
            frames = min(args.frames, count_frames(clip, w, h))
            res = {}
            for label, off in CONFIGS:
                rates, psnrs, ssims, secs, parts = [], [], [], 0.0, [0.0] * 5
                for q in QINDEX:
                    out = os.path.join(tmp, "out.ivf")
                    p = subprocess.run([args.probe, clip, out, str(q), str(args.preset), str(frames), off],
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                    if p.returncode != 0:
                        sys.exit(f"filter_bdrate: {name} q{q} {label}: {p.stderr.decode(errors='replace').strip()}")
                    words = p.stdout.decode().split()
                    size, secs = int(words[1]), secs + float(words[3])
                    part_words = words[words.index("filter") + 1:]
                    for i in range(5):
                        parts[i] += float(part_words[2 * i + 1])
                    psnr, ssim = measure(clip, out, frames, tmp)
                    rates.append(size * 8.0 / frames)
                    psnrs.append(psnr)
                    ssims.append(ssim)
                res[label] = (rates, psnrs, ssims, secs, parts)
            base = res["all on"]
            cells = []
            for label, _ in CONFIGS[1:]:
                r = res[label]
                bp = bd_rate(r[0], r[1], base[0], base[1])
                bs = bd_rate(r[0], r[2], base[0], base[2])
                share = sum(base[4][i] for i in PARTS[label]) / base[3] * 100.0 if base[3] > 0 else None
                for i, v in enumerate((bp, bs, share)):
                    if v is not None:
                        sums[label][i].append(v)
                cells.append(f"{fmt(bp)} {fmt(bs)} {fmt(share)}")
            print(f"{name} ({frames}f, all-on {base[3]:.1f}s) | " + " | ".join(cells), flush=True)
    avg = lambda v: sum(v) / len(v) if v else None
    print("average | " + " | ".join(f"{fmt(avg(s[0]))} {fmt(avg(s[1]))} {fmt(avg(s[2]))}" for s in sums.values()))


if __name__ == "__main__":
    main()
