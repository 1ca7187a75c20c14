"""Checks of the benchmark's Bjontegaard arithmetic, which every reported figure rests on."""
import importlib.util
import math
import os
import sys
import unittest

_where = importlib.util.spec_from_file_location(
    "bench_peers", os.path.join(os.path.dirname(__file__), "..", "..", "tools", "bench_peers.py"))
bench = importlib.util.module_from_spec(_where)
_where.loader.exec_module(bench)


class BdRate(unittest.TestCase):
    rates = [200.0, 400.0, 800.0, 1600.0]
    psnr = [30.0, 33.5, 36.8, 39.9]

    def test_same_curve_is_zero(self):
        self.assertAlmostEqual(0.0, bench.bd_rate(self.rates, self.psnr, self.rates, self.psnr), places=9)

    def test_constant_rate_factor(self):
        for f in (0.5, 0.9, 1.25):
            got = bench.bd_rate([r * f for r in self.rates], self.psnr, self.rates, self.psnr)
            self.assertAlmostEqual((f - 1.0) * 100.0, got, places=6)

    def test_partial_overlap_uses_common_range(self):
        # B's curve is A's shifted up by 1 dB: at equal quality A needs more bits.
        shifted = [p + 1.0 for p in self.psnr]
        self.assertGreater(bench.bd_rate(self.rates, self.psnr, self.rates, shifted), 0.0)

    def test_disjoint_or_short_curves_give_no_figure(self):
        self.assertIsNone(bench.bd_rate(self.rates, self.psnr, self.rates, [p + 20 for p in self.psnr]))
        self.assertIsNone(bench.bd_rate(self.rates[:3], self.psnr[:3], self.rates, self.psnr))

    def test_cubic_fit_is_exact_on_a_cubic(self):
        xs = [1.0, 2.0, 3.5, 5.0, 7.0]
        c = [0.5, -1.0, 0.25, 0.125]
        ys = [sum(ci * x ** i for i, ci in enumerate(c)) for x in xs]
        for got, want in zip(bench.polyfit3(xs, ys), c):
            self.assertAlmostEqual(want, got, places=8)


if __name__ == "__main__":
    unittest.main()
