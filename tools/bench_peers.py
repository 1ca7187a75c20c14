#!/usr/bin/env python3
"""Compression and speed of lumoenc against libaom, SVT-AV1 and rav1e, all measured in one run.

Every clip (*.y4m) of a folder is coded by every encoder at four quality points, decoded with
dav1d, and measured against the source with ffmpeg's psnr and ssim filters (luma). The table
gives, per clip and overall, the BD-rate of the tested encoder against each peer (negative:
lumoenc needs fewer bits for the same quality) and the ratio of encoding times (below 1: lumoenc
is faster), for each thread count.

    python3 tools/bench_peers.py --clips DIR [--presets 0,5,9] [--threads 1,2] [--frames 10]

With --inter the encoders code normal video instead of all-intra pictures: the same key-frame
interval (--keyint) and a hierarchical mini-GOP of --bframes + 1 pictures where the peer lets it be
set (aomenc: golden-frame interval; SVT-AV1: hierarchical levels; rav1e keeps its own), lumoenc at
constant QP, aomenc in good quality with --end-usage=q, SVT-AV1 with crf and rav1e with a fixed
quantizer. Several speeds of a peer can be listed (--aom-speed 0,2,4,6); a last table then
names, for each lumoenc preset, the setting of every peer whose encoding time is nearest to it
and the BD-rate against that setting.

Needs aomenc, SvtAv1EncApp, rav1e, dav1d and ffmpeg (Debian: aom-tools svt-av1 rav1e dav1d ffmpeg).
"""
import argparse
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

# Quality points per encoder, highest quality first; chosen so that the four points of every
# encoder cover roughly the same PSNR range on camera content.
QUALITY = {
    "lumoenc": [60, 100, 140, 180],   # quantiser index 0..255
    "aom": [16, 26, 36, 46],          # cq-level 0..63
    "svt": [16, 26, 36, 46],          # qp 1..63
    "rav1e": [64, 104, 144, 184],     # quantiser 0..255
}


def parse_y4m_header(path):
    with open(path, "rb") as f:
        line = f.readline(4096)
    if not line.startswith(b"YUV4MPEG2 "):
        raise ValueError(f"{path}: not a YUV4MPEG2 file")
    tags = {t[:1]: t[1:] for t in line.split()[1:]}
    w, h = int(tags[b"W"]), int(tags[b"H"])
    num, den = (int(x) for x in tags.get(b"F", b"25:1").split(b":"))
    return w, h, num / den


def count_frames(path, w, h):
    size = os.path.getsize(path)
    with open(path, "rb") as f:
        header = len(f.readline(4096))
    frame = 6 + w * h * 3 // 2  # "FRAME\n" + 4:2:0 picture
    return (size - header) // frame


def inter_command(name, setting, q, src, out, threads, frames, keyint, bframes):
    gop = bframes + 1
    if name == "lumoenc":
        return [setting["bin"], "--input", src, "--output", out, "--preset", str(setting["preset"]),
                "--keyint", str(keyint), "--bframes", str(bframes), "--rc-mode", "0", "--qp", str(q),
                "--threads", str(threads), "--frames", str(frames)]
    if name == "aom":
        return ["aomenc", "--good", f"--cpu-used={setting['preset']}", "--end-usage=q", f"--cq-level={q}",
                f"--kf-max-dist={keyint}", f"--kf-min-dist={keyint}", f"--min-gf-interval={gop}",
                f"--max-gf-interval={gop}", f"--threads={threads}", f"--limit={frames}", "--ivf", "-o", out, src]
    if name == "svt":
        levels = max(2, min(5, int(round(math.log2(gop)))))
        return ["SvtAv1EncApp", "-i", src, "-b", out, "--preset", str(setting["preset"]), "--rc", "0",
                "--crf", str(q), "--keyint", str(keyint), "--hierarchical-levels", str(levels),
                "--lp", str(threads), "-n", str(frames)]
    if name == "rav1e":
        return ["rav1e", src, "-o", out, "--speed", str(setting["preset"]), "--quantizer", str(q),
                "--keyint", str(keyint), "--min-keyint", str(keyint), "--threads", str(threads),
                "--limit", str(frames), "-y"]
    raise ValueError(name)


def encoder_command(name, setting, q, src, out, threads, frames):
    if name == "lumoenc":
        return [setting["bin"], "--input", src, "--output", out, "--preset", str(setting["preset"]),
                "--allintra", "1", "--keyint", "1", "--rc-mode", "0", "--qp", str(q),
                "--threads", str(threads), "--frames", str(frames)]
    if name == "aom":
        return ["aomenc", "--allintra", f"--cpu-used={setting['preset']}", "--end-usage=q",
                f"--cq-level={q}", f"--threads={threads}", f"--limit={frames}", "--ivf", "-o", out, src]
    if name == "svt":
        return ["SvtAv1EncApp", "-i", src, "-b", out, "--preset", str(setting["preset"]), "--rc", "0",
                "--aq-mode", "0", "--qp", str(q), "--keyint", "1", "--lp", str(threads), "-n", str(frames)]
    if name == "rav1e":
        return ["rav1e", src, "-o", out, "--speed", str(setting["preset"]), "--quantizer", str(q),
                "--keyint", "1", "--min-keyint", "1", "--threads", str(threads), "--limit", str(frames), "-y"]
    raise ValueError(name)


def run(cmd):
    t0 = time.perf_counter()
    p = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    return time.perf_counter() - t0, p.returncode, p.stderr.decode(errors="replace")


def measure(src, stream, frames, tmp, w=None, h=None):
    """Decodes with dav1d and returns (psnr_y, ssim_y_db) against the first `frames` source pictures."""
    if w is None or h is None:
        w, h, _ = parse_y4m_header(src)
    # Raw 4:2:0 output: the Y4M header dav1d writes carries the stream's frame rate, which some
    # encoders leave at 0/0, and ffmpeg then misreads the file.
    dec = os.path.join(tmp, "dec.yuv")
    _, rc, err = run(["dav1d", "-q", "-i", stream, "-o", dec])
    if rc != 0:
        raise RuntimeError(f"dav1d failed on {stream}: {err.strip()[-300:]}")
    # the source as raw pictures too: both inputs then have one format and no conversion is put
    # between them; both are timed by picture number so that the filters pair pictures one to one
    raw = os.path.join(tmp, f"src-{frames}-{os.path.basename(src)}.yuv")
    if not os.path.exists(raw):
        size = w * h * 3 // 2
        with open(src, "rb") as f, open(raw, "wb") as o:
            f.readline(4096)
            for _ in range(frames):
                if not f.readline(4096).startswith(b"FRAME"):
                    break
                o.write(f.read(size))
    p = subprocess.run(["ffmpeg", "-hide_banner", "-nostats", "-f", "rawvideo", "-pix_fmt", "yuv420p",
                        "-s", f"{w}x{h}", "-r", "25", "-i", dec, "-f", "rawvideo", "-pix_fmt", "yuv420p",
                        "-s", f"{w}x{h}", "-r", "25", "-i", raw, "-frames:v", str(frames),
                        "-lavfi", "[0:v]setpts=N,split[a][b];[1:v]setpts=N,split[c][d];[a][c]psnr=shortest=1;[b][d]ssim=shortest=1", "-f", "null", "-"],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    log = p.stderr.decode(errors="replace")
    mp = re.search(r"PSNR y:([0-9.]+|inf)", log)
    ms = re.search(r"SSIM Y:([0-9.]+)", log)
    if not mp or not ms:
        raise RuntimeError(f"ffmpeg gave no PSNR/SSIM for {stream}: {log[-300:]}")
    psnr = 100.0 if mp.group(1) == "inf" else float(mp.group(1))
    ssim = float(ms.group(1))
    ssim_db = 100.0 if ssim >= 1.0 else -10.0 * math.log10(1.0 - ssim)
    os.remove(dec)
    return psnr, ssim_db


def solve(a, b):
    """Gaussian elimination with partial pivoting for a small dense system."""
    n = len(b)
    m = [row[:] + [b[i]] for i, row in enumerate(a)]
    for c in range(n):
        piv = max(range(c, n), key=lambda r: abs(m[r][c]))
        m[c], m[piv] = m[piv], m[c]
        if abs(m[c][c]) < 1e-12:
            raise ValueError("singular fit")
        for r in range(n):
            if r != c:
                f = m[r][c] / m[c][c]
                m[r] = [x - f * y for x, y in zip(m[r], m[c])]
    return [m[i][n] / m[i][i] for i in range(n)]


def polyfit3(x, y):
    """Least-squares cubic through the points; coefficients lowest order first."""
    a = [[sum(xi ** (i + j) for xi in x) for j in range(4)] for i in range(4)]
    b = [sum(yi * xi ** i for xi, yi in zip(x, y)) for i in range(4)]
    return solve(a, b)


def integral(c, lo, hi):
    prim = lambda v: sum(ci * v ** (i + 1) / (i + 1) for i, ci in enumerate(c))
    return prim(hi) - prim(lo)


def bd_rate(rate_a, q_a, rate_b, q_b):
    """Bjontegaard rate difference of A against B in percent (cubic fit of log-rate over quality)."""
    if len(rate_a) < 4 or len(rate_b) < 4:
        return None
    la = [math.log(r) for r in rate_a]
    lb = [math.log(r) for r in rate_b]
    lo = max(min(q_a), min(q_b))
    hi = min(max(q_a), max(q_b))
    if hi <= lo:
        return None  # the quality ranges do not overlap
    ca = polyfit3(q_a, la)
    cb = polyfit3(q_b, lb)
    diff = (integral(ca, lo, hi) - integral(cb, lo, hi)) / (hi - lo)
    return (math.exp(diff) - 1.0) * 100.0


def fmt(v, pct=True):
    if v is None:
        return "n/a"
    return f"{v:+.2f}%" if pct else f"{v:.2f}"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--clips", required=True, help="folder of .y4m clips")
    ap.add_argument("--lumoenc", default=os.path.join(os.path.dirname(__file__), "..", "build", "lumoenc"))
    ap.add_argument("--presets", default="0,5,9", help="lumoenc presets")
    ap.add_argument("--threads", default="1,2")
    ap.add_argument("--frames", type=int, default=10, help="pictures per clip")
    ap.add_argument("--aom-speed", default="6", help="aomenc cpu-used values, comma separated")
    ap.add_argument("--svt-preset", default="8", help="SVT-AV1 presets, comma separated")
    ap.add_argument("--rav1e-speed", default="6", help="rav1e speeds, comma separated")
    ap.add_argument("--inter", action="store_true", help="normal (inter) coding instead of all-intra")
    ap.add_argument("--keyint", type=int, default=64, help="key-frame interval with --inter")
    ap.add_argument("--bframes", type=int, default=7, help="B frames per mini-GOP with --inter")
    ap.add_argument("--peers", default="aom,svt,rav1e")
    ap.add_argument("--test", default="lumoenc", help="encoder under test (a peer name compares peers)")
    args = ap.parse_args()

    for tool in ["dav1d", "ffmpeg"]:
        if not shutil.which(tool):
            sys.exit(f"bench_peers: {tool} is not installed")
    clips = sorted(os.path.join(args.clips, f) for f in os.listdir(args.clips) if f.endswith(".y4m"))
    if not clips:
        sys.exit(f"bench_peers: no .y4m clips in {args.clips}")

    peers = [p for p in args.peers.split(",") if p]
    threads = [int(t) for t in args.threads.split(",")]
    def int_list(v, what):
        try:
            out = [int(x) for x in str(v).split(",") if x != ""]
        except ValueError:
            sys.exit(f"bench_peers: {what} must be comma-separated integers, got {v!r}")
        if not out:
            sys.exit(f"bench_peers: {what} is empty")
        return out

    speeds = {"aom": int_list(args.aom_speed, "--aom-speed"), "svt": int_list(args.svt_preset, "--svt-preset"),
              "rav1e": int_list(args.rav1e_speed, "--rav1e-speed")}
    if args.keyint < 1 or args.bframes < 0:
        sys.exit("bench_peers: --keyint must be at least 1 and --bframes at least 0")
    tested = []
    if args.test == "lumoenc":
        if not os.access(args.lumoenc, os.X_OK):
            sys.exit(f"bench_peers: {args.lumoenc} is not an executable lumoenc; build it or pass --lumoenc")
        for p in args.presets.split(","):
            tested.append(("lumoenc", {"bin": args.lumoenc, "preset": int(p)}, f"lumoenc p{p}"))
    else:
        if args.test not in speeds:
            sys.exit(f"bench_peers: unknown encoder {args.test!r}")
        tested.append((args.test, {"preset": speeds[args.test][0]}, f"{args.test} s{speeds[args.test][0]}"))
        peers = [p for p in peers if p != args.test]
    for p in peers:
        if p not in speeds:
            sys.exit(f"bench_peers: unknown peer {p!r}")
    configs = tested + [(p, {"preset": sp}, f"{p} s{sp}") for p in peers for sp in speeds[p]]

    # results[(label, clip, threads)] = (rates, psnrs, ssims, seconds)
    results = {}
    with tempfile.TemporaryDirectory(prefix="lumo_bench_") as tmp:
        for clip in clips:
            w, h, fps = parse_y4m_header(clip)
            frames = min(args.frames, count_frames(clip, w, h))
            for name, setting, label in configs:
                for t in threads:
                    rates, psnrs, ssims, secs = [], [], [], 0.0
                    for q in QUALITY[name]:
                        out = os.path.join(tmp, "out.ivf")
                        if os.path.exists(out):
                            os.remove(out)
                        cmd = (inter_command(name, setting, q, clip, out, t, frames, args.keyint, args.bframes)
                               if args.inter else encoder_command(name, setting, q, clip, out, t, frames))
                        dt, rc, err = run(cmd)
                        secs += dt
                        if rc != 0 or not os.path.exists(out) or os.path.getsize(out) <= 32:
                            print(f"# {label} produced no stream for {os.path.basename(clip)} q{q} "
                                  f"(exit {rc}): {err.strip().splitlines()[-1:] }", file=sys.stderr)
                            rates = []
                            break
                        psnr, ssim = measure(clip, out, frames, tmp, w, h)
                        kbps = (os.path.getsize(out) - 32 - 12 * frames) * 8 * fps / frames / 1000.0
                        rates.append(kbps)
                        psnrs.append(psnr)
                        ssims.append(ssim)
                    results[(label, clip, t)] = (rates, psnrs, ssims, secs)
                    print(f"# {os.path.basename(clip)} {label} threads {t}: {secs:.2f} s, "
                          + ", ".join(f"{r:.0f} kbps {p:.2f} dB" for r, p in zip(rates, psnrs)), file=sys.stderr)

    peer_labels = [c[2] for c in configs[len(tested):]]
    for _, _, label in tested:
        for t in threads:
            print(f"\n{label} vs peers, {t} thread(s): BD-rate PSNR-Y / BD-rate SSIM / time ratio")
            print("clip".ljust(28) + "".join(p.ljust(34) for p in peer_labels))
            sums = {p: [[], [], []] for p in peer_labels}
            for clip in clips:
                row = os.path.basename(clip)[:27].ljust(28)
                ra, pa, sa, ta = results[(label, clip, t)]
                for p in peer_labels:
                    rb, pb, sb, tb = results[(p, clip, t)]
                    bp = bd_rate(ra, pa, rb, pb)
                    bs = bd_rate(ra, sa, rb, sb)
                    tr = ta / tb if ra and rb and tb > 0 else None
                    for acc, v in zip(sums[p], (bp, bs, tr)):
                        if v is not None:
                            acc.append(v)
                    row += f"{fmt(bp)} / {fmt(bs)} / {fmt(tr, False)}".ljust(34)
                print(row)
            row = "overall".ljust(28)
            for p in peer_labels:
                bp, bs, tr = sums[p]
                mean = lambda v: sum(v) / len(v) if v else None
                geo = math.exp(sum(math.log(x) for x in tr) / len(tr)) if tr else None
                row += f"{fmt(mean(bp))} / {fmt(mean(bs))} / {fmt(geo, False)}".ljust(34)
            print(row)

    # For each tested setting, the setting of each peer family whose total time over the clips is
    # nearest (in ratio) to it, and the mean BD-rates against that setting.
    families = [p for p in peers if len(speeds[p]) > 1]
    if families:
        for t in threads:
            print(f"\nequal time, {t} thread(s): nearest peer setting, its time ratio, BD-rate PSNR-Y / SSIM")
            for _, _, label in tested:
                row = label.ljust(14)
                for fam in families:
                    ta = sum(results[(label, c, t)][3] for c in clips)
                    best = None
                    for sp in speeds[fam]:
                        pl = f"{fam} s{sp}"
                        if not all(results[(pl, c, t)][0] for c in clips):
                            continue
                        tb = sum(results[(pl, c, t)][3] for c in clips)
                        if ta <= 0 or tb <= 0:
                            continue
                        dist = abs(math.log(ta / tb))
                        if best is None or dist < best[0]:
                            best = (dist, pl, ta / tb)
                    if best is None:
                        row += f"{fam}: n/a".ljust(44)
                        continue
                    bps, bss = [], []
                    for c in clips:
                        ra, pa, sa, _ = results[(label, c, t)]
                        rb, pb, sb, _ = results[(best[1], c, t)]
                        bp, bs = bd_rate(ra, pa, rb, pb), bd_rate(ra, sa, rb, sb)
                        if bp is not None:
                            bps.append(bp)
                        if bs is not None:
                            bss.append(bs)
                    mean = lambda v: sum(v) / len(v) if v else None
                    row += f"{best[1]} x{best[2]:.2f} {fmt(mean(bps))} / {fmt(mean(bss))}".ljust(44)
                print(row)


if __name__ == "__main__":
    main()
