#!/usr/bin/env python3
"""How closely rate control lands on its targets, for lumoenc and its peers in one run.

For every clip (*.y4m) of a folder, three targets are taken from lumoenc's constant-QP coding of
the clip at QPs 90, 140 and 190 (the bit rates and the PSNRs they give), so every target is
reachable. Then, per preset:
  - OABR (--rc-mode 2) and MABR (--rc-mode 4) code the clip at each bit-rate target, and so do
    aomenc (--end-usage=vbr, one pass) and SvtAv1EncApp (--rc 1, one pass) at the same targets;
  - CPSNR (--rc-mode 6) codes it at each PSNR target.
Every stream is decoded with dav1d and measured with ffmpeg's psnr filter; PSNR is the mean over
the frames of (6 Y + U + V) / 8. The tables give target, achieved value, error and PSNR, and the
BD-rate of the rate-controlled streams of each encoder against lumoenc's (negative: the peer
needs fewer bits for the same PSNR), over the three targets (log-rate interpolated linearly).

    python3 tools/rc_accuracy.py --clips DIR [--presets 3,7] [--frames N] [--threads 1]
        [--lumoenc build/lumoenc] [--intra | --video] [--aom-speed 6,2] [--svt-preset 10,4] [--only NAME]
        [--no-peers]

OABR runs with --score-avg 50 (the highest allowed) so that its quality target does not hold the
rate back. --intra codes every frame as a key frame (all encoders); --video (the default) codes
video with each encoder's default structure.
Needs aomenc, SvtAv1EncApp, dav1d and ffmpeg.
"""
import argparse
import math
import os
import subprocess
import sys
import tempfile

PROBE_QPS = [90, 140, 190]


def y4m_info(path):
    with open(path, "rb") as f:
        line = f.readline(4096)
        header = len(line)
    if not line.startswith(b"YUV4MPEG2 "):
        raise ValueError(f"{path}: not a YUV4MPEG2 file")
    tags = {t[:1]: t[1:] for t in line.split()[1:]}
    w, h = int(tags[b"W"]), int(tags[b"H"])
    num, den = (int(x) for x in tags.get(b"F", b"25:1").split(b":"))
    frames = (os.path.getsize(path) - header) // (6 + w * h * 3 // 2)
    return w, h, num, den, frames


def run(cmd, log):
    p = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if p.returncode != 0:
        log.write(" ".join(cmd) + "\n" + p.stderr.decode(errors="replace")[-2000:] + "\n")
    return p.returncode == 0


def ivf_payload_bytes(path):
    """Bytes of the frames of an IVF file (container headers left out)."""
    total = 0
    with open(path, "rb") as f:
        hdr = f.read(32)
        if hdr[:4] != b"DKIF":
            raise ValueError(f"{path}: not an IVF file")
        while True:
            fh = f.read(12)
            if len(fh) < 12:
                break
            size = int.from_bytes(fh[:4], "little")
            total += size
            f.seek(size, 1)
    return total


def measure(src, stream, frames, fps, tmp, log):
    """(kbps, mean (6Y+U+V)/8 PSNR) of a stream against the first `frames` source pictures."""
    dec = os.path.join(tmp, "dec.y4m")
    stats = os.path.join(tmp, "psnr.txt")
    if not run(["dav1d", "-q", "-i", stream, "-o", dec], log):
        return None
    if not run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-i", dec, "-i", src, "-frames:v", str(frames),
                "-lavfi", f"[0:v][1:v]psnr=stats_file={stats}", "-f", "null", "-"], log):
        return None
    vals = []
    with open(stats) as f:
        for line in f:
            kv = dict(t.split(":", 1) for t in line.split() if ":" in t)
            y, u, v = (min(float(kv[k]), 99.9999) if kv[k] != "inf" else 99.9999
                       for k in ("psnr_y", "psnr_u", "psnr_v"))
            vals.append((6 * y + u + v) / 8)
    n = len(vals)
    if n != frames:
        log.write(f"{stream}: {n} frames decoded, {frames} expected\n")
        return None
    kbps = ivf_payload_bytes(stream) * 8 / (frames / fps) / 1000
    return kbps, sum(vals) / n


def lumo_cmd(args, src, out, preset, frames, extra):
    structure = ["--allintra", "1", "--keyint", "1"] if args.intra else []
    return [args.lumoenc, "--input", src, "--output", out, "--preset", str(preset), "--threads",
            str(args.threads), "--frames", str(frames)] + structure + extra


def peer_cmd(name, args, src, out, speed, frames, kbps):
    if name == "aom":
        structure = ["--kf-max-dist=0"] if args.intra else []
        return ["aomenc", "--passes=1", "--end-usage=vbr", f"--target-bitrate={kbps}", f"--cpu-used={speed}",
                f"--threads={args.threads}", f"--limit={frames}", "--ivf", "-o", out] + structure + [src]
    structure = ["--keyint", "1"] if args.intra else []
    return ["SvtAv1EncApp", "-i", src, "-b", out, "--preset", str(speed), "--passes", "1", "--rc", "1",
            "--tbr", str(kbps), "--lp", str(args.threads), "-n", str(frames)] + structure


def bd_rate(a, b):
    """Mean log-rate difference of curve b against a over their common PSNR range (piecewise
    linear in log rate); a, b: lists of (kbps, psnr). Percent, or None without overlap."""
    def curve(points):
        pts = sorted((q, math.log(r)) for r, q in points)
        return pts

    def at(pts, q):
        for (q0, r0), (q1, r1) in zip(pts, pts[1:]):
            if q0 <= q <= q1:
                return r0 + (r1 - r0) * (q - q0) / (q1 - q0) if q1 > q0 else r0
        return None

    ca, cb = curve(a), curve(b)
    lo, hi = max(ca[0][0], cb[0][0]), min(ca[-1][0], cb[-1][0])
    if hi <= lo:
        return None
    steps = 64
    diff = 0.0
    for i in range(steps + 1):
        q = lo + (hi - lo) * i / steps
        diff += (at(cb, q) - at(ca, q)) * (0.5 if i in (0, steps) else 1)
    return (math.exp(diff / steps) - 1) * 100


def fmt_err(v, target, pct):
    if v is None:
        return "fail"
    return f"{(v - target) / target * 100:+.1f}%" if pct else f"{v - target:+.2f}"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--clips", required=True)
    ap.add_argument("--presets", default="3,7")
    ap.add_argument("--aom-speed", default="", help="aomenc --cpu-used per preset (default 9 - preset)")
    ap.add_argument("--svt-preset", default="",
                    help="SvtAv1EncApp --preset per preset (default 14.5 - 1.5 x preset: 3 -> 10, 7 -> 4)")
    ap.add_argument("--frames", type=int, default=0, help="frames per clip (0: all)")
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("--lumoenc", default="build/lumoenc")
    ap.add_argument("--only", default="", help="comma-separated clip name filter")
    ap.add_argument("--no-peers", dest="peers", action="store_false", help="lumoenc alone (no aomenc, SvtAv1EncApp)")
    g = ap.add_mutually_exclusive_group()
    g.add_argument("--intra", dest="intra", action="store_true", default=False)
    g.add_argument("--video", dest="intra", action="store_false")
    args = ap.parse_args()
    presets = [int(p) for p in args.presets.split(",")]
    aom_speed = [int(s) for s in args.aom_speed.split(",")] if args.aom_speed else \
        [max(0, min(9, 9 - p)) for p in presets]
    svt_preset = [int(s) for s in args.svt_preset.split(",")] if args.svt_preset else \
        [max(0, min(13, int(14.5 - 1.5 * p))) for p in presets]
    if len(aom_speed) != len(presets) or len(svt_preset) != len(presets):
        sys.exit("--aom-speed and --svt-preset need one value per preset")
    clips = sorted(f for f in os.listdir(args.clips) if f.endswith(".y4m"))
    if args.only:
        clips = [c for c in clips if any(o in c for o in args.only.split(","))]
    log = sys.stderr
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "out.ivf")
        for pi, preset in enumerate(presets):
            rows = {"OABR": [], "MABR": [], "CPSNR": []}
            bd = []
            for clip in clips:
                src = os.path.join(args.clips, clip)
                w, h, num, den, total = y4m_info(src)
                fps = num / den
                frames = min(total, args.frames) if args.frames else total
                probes = []
                for qp in PROBE_QPS:
                    ok = run(lumo_cmd(args, src, out, preset, frames, ["--rc-mode", "0", "--qp", str(qp)]), log)
                    probes.append(measure(src, out, frames, fps, tmp, log) if ok else None)
                if None in probes:
                    log.write(f"{clip}: constant-QP probe failed\n")
                    continue
                rates = [max(10, min(40000, int(round(r)))) for r, _ in probes]
                scores = [max(30.0, min(50.0, round(q, 1))) for _, q in probes]
                got = {}
                for mode, code in (("OABR", "2"), ("MABR", "4")):
                    for kbps in rates:
                        extra = ["--rc-mode", code, "--bitrate", str(kbps)]
                        if mode == "OABR":
                            extra += ["--score-avg", "50"]
                        ok = run(lumo_cmd(args, src, out, preset, frames, extra), log)
                        m = measure(src, out, frames, fps, tmp, log) if ok else None
                        got.setdefault(mode, []).append(m)
                        rows[mode].append((clip, kbps, m))
                for score in scores:
                    ok = run(lumo_cmd(args, src, out, preset, frames, ["--rc-mode", "6", "--score-avg", str(score)]),
                             log)
                    m = measure(src, out, frames, fps, tmp, log) if ok else None
                    rows["CPSNR"].append((clip, score, m))
                for peer, speed in (("aom", aom_speed[pi]), ("svt", svt_preset[pi])) if args.peers else ():
                    for kbps in rates:
                        ok = run(peer_cmd(peer, args, src, out, speed, frames, kbps), log)
                        m = measure(src, out, frames, fps, tmp, log) if ok else None
                        got.setdefault(peer, []).append(m)
                        rows.setdefault(peer, []).append((clip, kbps, m))
                for mode in ("OABR", "MABR"):
                    for peer in ("aom", "svt"):
                        a, b = got.get(mode, []), got.get(peer, [])
                        if None not in a and None not in b and len(a) == len(b) == 3:
                            bd.append((clip, mode, peer, bd_rate(a, b)))
            print(f"\n## Preset {preset} ({'all-intra' if args.intra else 'video'}; aomenc --cpu-used={aom_speed[pi]}, "
                  f"SvtAv1EncApp --preset {svt_preset[pi]})\n")
            for mode, pct in (("OABR", True), ("MABR", True), ("aom", True), ("svt", True), ("CPSNR", False)):
                name = {"aom": "aomenc vbr", "svt": "SvtAv1EncApp --rc 1"}.get(mode, mode)
                unit = "kbps" if pct else "dB"
                print(f"| {name} | target ({unit}) | achieved | error | PSNR |")
                print("|---|---:|---:|---:|---:|")
                errs = []
                for clip, target, m in rows.get(mode, []):
                    if m is None:
                        print(f"| {clip} | {target} | fail | | |")
                        continue
                    value = m[0] if pct else m[1]
                    errs.append(abs(value - target) / target * 100 if pct else abs(value - target))
                    print(f"| {clip} | {target} | {value:.{1 if pct else 2}f} | {fmt_err(value, target, pct)} | "
                          f"{m[1]:.2f} |")
                if errs:
                    worst = max(errs)
                    mean = sum(errs) / len(errs)
                    suffix = "%" if pct else " dB"
                    print(f"| mean abs error | | | {mean:.2f}{suffix} (worst {worst:.2f}{suffix}) | |")
                print()
            if bd:
                print("| BD-rate of the peer's VBR streams against lumoenc's | mode | peer | BD-rate |")
                print("|---|---|---|---:|")
                for clip, mode, peer, v in bd:
                    print(f"| {clip} | {mode} | {peer} | {'n/a' if v is None else f'{v:+.1f}%'} |")
                print()
            sys.stdout.flush()


if __name__ == "__main__":
    main()
