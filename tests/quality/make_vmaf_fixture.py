#!/usr/bin/env python3
"""Writes vmaf_reference.txt: the per-frame values of the VMAF reference pairs that the tests
compare with (the floating-point features, both models' scores and the per-scale sums), taken
from the reference tool's JSON output in ../shared/vmaf/reference.

usage: make_vmaf_fixture.py REFERENCE_DIR OUT_TXT
"""
import json
import sys

PAIRS = ["a_foreman_crf36", "b_sintel_blur", "c_carphone_same", "e_driving_crf44", "f_pdfscroll_still",
         "g_mobile248x136_noise"]
FEATURES = ["adm2", "motion2", "vif_scale0", "vif_scale1", "vif_scale2", "vif_scale3"]
SUMS = ([f"adm_num_scale{k}" for k in range(4)] + [f"adm_den_scale{k}" for k in range(4)] +
        [f"vif_num_scale{k}" for k in range(4)] + [f"vif_den_scale{k}" for k in range(4)])


def main():
    ref_dir, out_path = sys.argv[1], sys.argv[2]
    out = ["# pair frame " + " ".join(FEATURES) + " vmaf_m0 vmaf_m1 " + " ".join(SUMS)]
    for pair in PAIRS:
        scores = json.load(open(f"{ref_dir}/{pair}_float.json"))["frames"]
        sums = json.load(open(f"{ref_dir}/{pair}_debug.json"))["frames"]
        for s, d in zip(scores, sums):
            m, dm = s["metrics"], d["metrics"]
            vals = [m[k] for k in FEATURES] + [m["vmaf_float_v061"], m["vmaf_float_4k_v061"]] + [dm[k] for k in SUMS]
            out.append(f"{pair} {s['frameNum']} " + " ".join(repr(v) for v in vals))
    open(out_path, "w").write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
