#!/usr/bin/env python3
"""BD-rate of one encoding tune against another, in VMAF and in PSNR-Y, all-intra.

Every .y4m clip of a folder is coded with lumoenc at four quantisers under both tunes; each
reconstruction is scored against its source with PSNR-Y and with lumo_vmaf (the encoder's own VMAF
library), and the BD-rate of the tested tune against the base tune is printed per clip and on
average. A negative BD-rate means the tested tune needs fewer bits for the same score.

    tune_bdrate.py --clips DIR [--bin build] [--preset 5] [--frames 3] [--tune 3] [--base 0]
                   [--qps 80,120,160,200]
"""
import argparse
import importlib.util
import math
import os
import subprocess
import sys
import tempfile

_here = os.path.dirname(os.path.abspath(__file__))
_spec = importlib.util.spec_from_file_location("bench_peers", os.path.join(_here, "bench_peers.py"))
bench = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(bench)


def read_frames(path, frames):
    """Header line and the first frames (each b"FRAME..." line plus planes) of an 8-bit 4:2:0 Y4M file."""
    w, h = bench.parse_y4m_header(path)[:2]
    size = w * h + 2 * ((w + 1) // 2) * ((h + 1) // 2)
    out = []
    with open(path, "rb") as f:
        header = f.readline()
        for _ in range(frames):
            line = f.readline()
            if not line.startswith(b"FRAME"):
                break
            data = f.read(size)
            if len(data) < size:
                break
            out.append(data)
    return header, w, h, out


def psnr_y(src, rec, w, h):
    n = w * h
    sse = 0
    for a, b in zip(src, rec):
        sa, sb = a[:n], b[:n]
        sse += sum((x - y) * (x - y) for x, y in zip(sa, sb))
    if sse == 0:
        return 99.9999
    return 10 * math.log10(255 * 255 * n * len(src) / sse)


def write_y4m(path, w, h, frames):
    with open(path, "wb") as f:
        f.write(f"YUV4MPEG2 W{w} H{h} F25:1 Ip C420jpeg\n".encode())
        for fr in frames:
            f.write(b"FRAME\n" + fr)


def code(args, clip, tune, qp, tmp, src_frames, w, h, ref_y4m):
    """(kbps, PSNR-Y, VMAF) of one coding."""
    ivf = os.path.join(tmp, f"t{tune}_q{qp}.ivf")
    rec = os.path.join(tmp, f"t{tune}_q{qp}.yuv")
    cmd = [os.path.join(args.bin, "lumoenc"), "--input", clip, "--output", ivf, "--recon", rec,
           "--preset", str(args.preset), "--tune", str(tune), "--rc-mode", "0", "--qp", str(qp),
           "--allintra", "1", "--keyint", "1", "--frames", str(len(src_frames))]
    p = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if p.returncode:
        sys.exit(f"lumoenc failed on {clip}: {p.stderr[-500:]}")
    size = w * h + 2 * ((w + 1) // 2) * ((h + 1) // 2)
    with open(rec, "rb") as f:
        data = f.read()
    rec_frames = [data[i * size:(i + 1) * size] for i in range(len(src_frames))]
    rec_y4m = os.path.join(tmp, f"t{tune}_q{qp}.y4m")
    write_y4m(rec_y4m, w, h, rec_frames)
    v = subprocess.run([os.path.join(args.bin, "lumo_vmaf"), ref_y4m, rec_y4m], capture_output=True, text=True)
    if v.returncode:
        sys.exit(f"lumo_vmaf failed on {clip}: {v.stderr}")
    vmaf = float(v.stdout.strip().splitlines()[-1].split()[1])
    ivf_bytes = os.path.getsize(ivf) - 32 - 12 * len(src_frames)
    kbps = ivf_bytes * 8 / (len(src_frames) / 25.0) / 1000
    return kbps, psnr_y(src_frames, rec_frames, w, h), vmaf


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--clips", required=True)
    ap.add_argument("--bin", default="build")
    ap.add_argument("--preset", type=int, default=5)
    ap.add_argument("--frames", type=int, default=3)
    ap.add_argument("--tune", type=int, default=3)
    ap.add_argument("--base", type=int, default=0)
    ap.add_argument("--qps", default="80,120,160,200")
    args = ap.parse_args()
    qps = [int(q) for q in args.qps.split(",")]
    clips = sorted(os.path.join(args.clips, c) for c in os.listdir(args.clips) if c.endswith(".y4m"))
    if not clips:
        sys.exit(f"no .y4m clips in {args.clips}")
    print(f"tune {args.tune} against tune {args.base}, preset {args.preset}, all-intra, {args.frames} frames, "
          f"QPs {args.qps}")
    print(f"{'clip':<28} {'BD-rate VMAF':>13} {'BD-rate PSNR-Y':>15}")
    sums = [[], []]
    for clip in clips:
        header, w, h, frames = read_frames(clip, args.frames)
        if w % 8 or h % 8:
            print(f"{os.path.basename(clip):<28} skipped: VMAF needs sizes that are multiples of 8")
            continue
        with tempfile.TemporaryDirectory() as tmp:
            ref_y4m = os.path.join(tmp, "ref.y4m")
            write_y4m(ref_y4m, w, h, frames)
            res = {t: [code(args, clip, t, q, tmp, frames, w, h, ref_y4m) for q in qps]
                   for t in (args.tune, args.base)}
        rate = {t: [r[0] for r in res[t]] for t in res}
        bd_v = bench.bd_rate(rate[args.tune], [r[2] for r in res[args.tune]], rate[args.base],
                             [r[2] for r in res[args.base]])
        bd_p = bench.bd_rate(rate[args.tune], [r[1] for r in res[args.tune]], rate[args.base],
                             [r[1] for r in res[args.base]])
        for i, v in enumerate((bd_v, bd_p)):
            if v is not None:
                sums[i].append(v)
        print(f"{os.path.basename(clip):<28} {bench.fmt(bd_v):>13} {bench.fmt(bd_p):>15}", flush=True)
    avg = [sum(s) / len(s) if s else None for s in sums]
    print(f"{'average':<28} {bench.fmt(avg[0]):>13} {bench.fmt(avg[1]):>15}")


if __name__ == "__main__":
    main()
