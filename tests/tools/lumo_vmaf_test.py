"""The lumo_vmaf program: its output lines and its refusals of mismatched clips."""
import os
import subprocess
import sys
import tempfile
import unittest

TOOL = sys.argv.pop(1) if len(sys.argv) > 1 else os.environ.get("LUMO_VMAF", "lumo_vmaf")


def write_y4m(path, w, h, frames, shift=0, tags="C420jpeg"):
    cw, ch = (w + 1) // 2, (h + 1) // 2
    with open(path, "wb") as f:
        f.write(f"YUV4MPEG2 W{w} H{h} F25:1 Ip A1:1 {tags}\n".encode())
        for n in range(frames):
            luma = bytes(((x * 7 + y * 3 + n * 5 + shift * ((x ^ y) & 3)) & 0xFF)
                         for y in range(h) for x in range(w))
            f.write(b"FRAME\n" + luma + bytes([128]) * (2 * cw * ch))


class LumoVmaf(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def run_tool(self, *args):
        return subprocess.run([TOOL, *args], capture_output=True, text=True, timeout=60)

    def test_lines_per_frame_then_mean(self):
        write_y4m(self.path("r.y4m"), 64, 48, 3)
        write_y4m(self.path("d.y4m"), 64, 48, 3, shift=9)
        out = self.run_tool(self.path("r.y4m"), self.path("d.y4m"))
        self.assertEqual(0, out.returncode, out.stderr)
        lines = out.stdout.splitlines()
        self.assertEqual(4, len(lines))
        scores = []
        for n, line in enumerate(lines[:3]):
            f = line.split()
            self.assertEqual(8, len(f))
            self.assertEqual(str(n), f[0])
            scores.append(float(f[7]))
        self.assertEqual("0.000000", lines[0].split()[2])  # the first frame has no motion
        mean = lines[3].split()
        self.assertEqual("mean", mean[0])
        self.assertAlmostEqual(sum(scores) / 3, float(mean[1]), places=5)
        # The same pair with model 1 scores differently.
        out1 = self.run_tool(self.path("r.y4m"), self.path("d.y4m"), "--model", "1")
        self.assertEqual(0, out1.returncode, out1.stderr)
        self.assertNotEqual(lines[3], out1.stdout.splitlines()[3])

    def test_refusals(self):
        write_y4m(self.path("r.y4m"), 64, 48, 3)
        write_y4m(self.path("small.y4m"), 48, 48, 3)
        write_y4m(self.path("short.y4m"), 64, 48, 2)
        write_y4m(self.path("c444.y4m"), 64, 48, 3, tags="C444")
        write_y4m(self.path("odd.y4m"), 60, 48, 3)
        with open(self.path("r.y4m"), "rb") as f:
            whole = f.read()
        with open(self.path("trunc.y4m"), "wb") as f:
            f.write(whole[:-100])
        cases = [
            (["small.y4m"], "sizes differ"),
            (["short.y4m"], "frame counts differ"),
            (["c444.y4m"], "chroma formats differ"),
            (["trunc.y4m"], "truncated"),
            (["missing.y4m"], "missing.y4m"),
            (["r.y4m", "--model", "2"], "--model takes 0 or 1"),
            (["r.y4m", "--model-file", "missing.json"], "missing.json"),
        ]
        for args, msg in cases:
            argv = [self.path("r.y4m"), self.path(args[0])] + [
                self.path(a) if a.endswith(".json") else a for a in args[1:]]
            out = self.run_tool(*argv)
            self.assertNotEqual(0, out.returncode, args)
            self.assertIn(msg, out.stderr, args)
        out = self.run_tool(self.path("odd.y4m"), self.path("odd.y4m"))
        self.assertNotEqual(0, out.returncode)
        self.assertIn("Width must be multiple of 8.", out.stderr)


if __name__ == "__main__":
    unittest.main()
