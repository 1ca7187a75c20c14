#!/usr/bin/env python3
"""Include graph of the source tree by folder: which folder includes which, with counts.

    python3 tools/include_graph.py [--check]

Folders are the floors of the library (lib/common, lib/dsp, ...), cli/ and include/.
--check fails (exit 1) when a folder includes a higher floor (the front end: anything but the
public header), a floor below the API includes the public header, folders form a cycle, or a
library file includes a standard header whose types allocate or throw on their own (the library
is built without exceptions and allocates through lib/common only).
"""
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# Lower floors first; a folder may include only its own floor or lower ones.
FLOORS = {
    "lib/common": 0,
    "lib/dsp": 1,
    "lib/bitstream": 2,
    "lib/entropy": 2,
    "lib/filters": 3,
    "lib/quality": 3,
    "lib/hdr": 3,
    "lib/encoder": 4,
    "lib/lookahead": 4,
    "lib/ratecontrol": 4,
    "lib/vmaf": 3,
    "lib/api": 5,
    # The public header sits with the API: only the API converts between it and the records of
    # the floors below, which never see it.
    "include/lumo": 5,
    "cli": 6,
}
# Folders held to a narrower set than their floor allows: the front end sees only the public header.
ONLY = {"cli": {"include/lumo"}}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
SYSTEM_INCLUDE = re.compile(r"^\s*#\s*include\s*<([^>]+)>", re.M)
# Standard headers the library does without: containers and strings that allocate behind the
# allocation path and report failure by throwing, std::thread (whose start failure throws),
# std::function, and the exception machinery itself.
LIB_FORBIDDEN = {
    "deque", "exception", "forward_list", "functional", "iostream", "list", "map", "memory",
    "queue", "set", "sstream", "stack", "stdexcept", "string", "thread", "unordered_map",
    "unordered_set", "vector",
}


def folder_of(path):
    rel = os.path.relpath(path, ROOT)
    parts = rel.split(os.sep)
    if parts[0] in ("lib", "include") and len(parts) > 2:
        return parts[0] + "/" + parts[1]
    return parts[0]


def resolve(src, name):
    for base in (os.path.dirname(src), os.path.join(ROOT, "lib"), os.path.join(ROOT, "include")):
        cand = os.path.normpath(os.path.join(base, name))
        if os.path.isfile(cand):
            return cand
    return None


def main():
    edges = {}
    forbidden = []
    for top in ("lib", "cli", "include"):
        for dirpath, _, files in os.walk(os.path.join(ROOT, top)):
            for f in files:
                if not f.endswith((".h", ".cpp")):
                    continue
                src = os.path.join(dirpath, f)
                with open(src, encoding="utf-8", errors="replace") as fh:
                    text = fh.read()
                if top == "lib":
                    for name in SYSTEM_INCLUDE.findall(text):
                        if name in LIB_FORBIDDEN:
                            forbidden.append(f"{os.path.relpath(src, ROOT)} includes <{name}>")
                for name in INCLUDE.findall(text):
                    dst = resolve(src, name)
                    if dst is None:
                        continue
                    a, b = folder_of(src), folder_of(dst)
                    if a != b:
                        edges.setdefault((a, b), []).append(os.path.relpath(src, ROOT) + " -> " + name)
    bad = []
    for (a, b), uses in sorted(edges.items()):
        up = FLOORS.get(b, 99) > FLOORS.get(a, 99) or (a in ONLY and b not in ONLY[a])
        print(f"{a:16s} -> {b:16s} {len(uses):4d}{'  NOT ALLOWED' if up else ''}")
        if up:
            bad.extend(uses)
    # Folder cycles: a pair of folders that include each other, or a longer loop.
    graph = {}
    for a, b in edges:
        graph.setdefault(a, set()).add(b)
    cycles = []
    state = {}

    def visit(n, stack):
        state[n] = 1
        stack.append(n)
        for m in sorted(graph.get(n, ())):
            if state.get(m) == 1:
                cycles.append(stack[stack.index(m):] + [m])
            elif m not in state:
                visit(m, stack)
        stack.pop()
        state[n] = 2

    for n in sorted(graph):
        if n not in state:
            visit(n, [])
    for c in cycles:
        print("cycle: " + " -> ".join(c))
    for f in forbidden:
        print("standard header not allowed in the library: " + f)
    if "--check" in sys.argv[1:]:
        for u in bad:
            print("include not allowed: " + u)
        return 1 if bad or cycles or forbidden else 0
    return 0


if __name__ == "__main__":
    sys.exit(main())
