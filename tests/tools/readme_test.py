#!/usr/bin/env python3
"""Every command the README shows runs as written, on tiny inputs made for it.

The commands of the README's code blocks are taken literally (continuation lines joined) and run
by the shell in a scratch folder laid out like the source tree: build/ holds the programs just
built, tools/ a copy of the source's tools folder. Input files the commands name are made first: a
Y4M clip for a name ending in .y4m (also the clip arguments of lumo_vmaf), raw i420 pictures of the --input-res size otherwise, a folder
holding one Y4M clip for --clips. Every command must exit 0 and leave the files it names behind.

The two set-up commands of the first block are not run: tools/test.sh is what CI runs, and
tools/run.sh installs packages and builds from scratch; its encode command is run instead.

    readme_test.py --source SRC --bin DIR

A command whose peers are missing is skipped (exit 77) on a developer's machine, and fails when
CI is set, since tools/test.sh installs them all.
"""
import argparse
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

SETUP = {"sh tools/run.sh", "sh tools/test.sh"}
# Programs a command needs beyond the ones built here, by its first words.
NEEDS = {
    "python3 tools/bench_peers.py": ["aomenc", "SvtAv1EncApp", "rav1e", "dav1d", "ffmpeg"],
    "python3 tools/filter_bdrate.py": ["dav1d", "ffmpeg"],
    "python3 tools/rc_accuracy.py": ["aomenc", "SvtAv1EncApp", "dav1d", "ffmpeg"],
}
CLIP_W, CLIP_H, CLIP_FRAMES = 128, 96, 3
SKIP = 77


def commands_of(markdown):
    """Commands in fenced code blocks, continuation lines joined, comments and blanks left out."""
    out, block, pending = [], False, ""
    for line in markdown.splitlines():
        if line.startswith("```"):
            block = not block
            continue
        if not block:
            continue
        text = pending + line.strip()
        if text.endswith("\\"):
            pending = text[:-1].rstrip() + " "
            continue
        pending = ""
        if text and not text.startswith("#"):
            out.append(text)
    return out


def option(words, *names):
    """Values of the named options, in either the "--name value" or "--name=value" form."""
    vals = []
    for i, w in enumerate(words):
        for n in names:
            if w == n and i + 1 < len(words):
                vals.append(words[i + 1])
            elif w.startswith(n + "="):
                vals.append(w[len(n) + 1:])
    return vals


def make_inputs(words, scratch, gen):
    """Creates the inputs a command reads, unless they exist already: the --input files and, for
    programs that take clips as arguments (lumo_vmaf), every argument naming a .y4m file."""
    inputs = option(words, "--input", "-i")
    if words and os.path.basename(words[0]) == "lumo_vmaf":
        inputs += [w for w in words[1:] if w.endswith(".y4m")]
    for name in inputs:
        path = os.path.join(scratch, name)
        if name == "-" or os.path.exists(path):
            continue
        os.makedirs(os.path.dirname(path) or scratch, exist_ok=True)
        if name.endswith(".y4m"):
            subprocess.run([gen, path, str(CLIP_W), str(CLIP_H), str(CLIP_FRAMES)], check=True,
                           stdout=subprocess.DEVNULL)
            continue
        res = option(words, "--input-res")
        m = re.fullmatch(r"(\d+)x(\d+)", res[-1]) if res else None
        if not m:
            raise RuntimeError(f"raw input {name} without a WxH --input-res")
        frames = option(words, "--frames", "-f")
        n = int(frames[-1]) if frames and int(frames[-1]) > 0 else CLIP_FRAMES
        subprocess.run([gen, path, m.group(1), m.group(2), str(n)], check=True, stdout=subprocess.DEVNULL)
    for name in option(words, "--clips"):
        folder = os.path.join(scratch, name)
        if not os.path.isdir(folder):
            os.makedirs(folder)
            subprocess.run([gen, os.path.join(folder, "tiny.y4m"), str(CLIP_W), str(CLIP_H), str(CLIP_FRAMES)],
                           check=True, stdout=subprocess.DEVNULL)


def run_command(cmd, scratch, gen):
    """None when the command ran as it should, else the reason."""
    words = shlex.split(cmd)
    make_inputs(words, scratch, gen)
    p = subprocess.run(cmd, shell=True, cwd=scratch, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       timeout=900)
    if p.returncode != 0:
        return f"exit status {p.returncode}:\n{p.stdout.decode(errors='replace')[-3000:]}"
    for name in option(words, "--output", "-o", "--recon", "--csv"):
        path = os.path.join(scratch, name)
        if name != "-" and (not os.path.isfile(path) or os.path.getsize(path) == 0):
            return f"{name} was not written"
    return None


def layout(scratch, source, bindir):
    # A copy, not a link: the scripts find build/ through their own folder's parent.
    shutil.copytree(os.path.join(source, "tools"), os.path.join(scratch, "tools"))
    os.mkdir(os.path.join(scratch, "build"))
    for name in os.listdir(bindir):
        path = os.path.join(bindir, name)
        if os.path.isfile(path) and os.access(path, os.X_OK):
            os.symlink(path, os.path.join(scratch, "build", name))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--source", required=True)
    ap.add_argument("--bin", required=True, help="folder holding lumoenc and the tools just built")
    args = ap.parse_args()
    source, bindir = os.path.abspath(args.source), os.path.abspath(args.bin)
    gen = os.path.join(bindir, "lumo_gen_pattern")
    with open(os.path.join(source, "README.md"), encoding="utf-8") as f:
        cmds = commands_of(f.read())
    with open(os.path.join(source, "tools", "run.sh"), encoding="utf-8") as f:
        cmds += [c for c in commands_of("```\n" + f.read() + "\n```") if c.startswith("build/lumoenc ")]
    ci = os.environ.get("CI", "") not in ("", "0", "false")
    passed = failed = skipped = 0
    for cmd in cmds:
        if cmd in SETUP:
            continue
        missing = [p for key, progs in NEEDS.items() if cmd.startswith(key) for p in progs if not shutil.which(p)]
        if missing:
            print(f"{'FAIL' if ci else 'SKIP'} {cmd}\n    missing: {', '.join(missing)}")
            failed += ci
            skipped += not ci
            continue
        with tempfile.TemporaryDirectory(prefix="lumo_readme_") as scratch:
            layout(scratch, source, bindir)
            why = run_command(cmd, scratch, gen)
        print(f"{'ok  ' if why is None else 'FAIL'} {cmd}")
        if why is not None:
            print("    " + why.replace("\n", "\n    "))
            failed += 1
        else:
            passed += 1
    print(f"{passed} passed, {failed} failed, {skipped} skipped")
    if passed + failed == 0:
        print("no README command was run")
        return 1
    if failed:
        return 1
    return SKIP if skipped else 0


if __name__ == "__main__":
    sys.exit(main())
