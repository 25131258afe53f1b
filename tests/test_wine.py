#!/usr/bin/env python3
"""Tests of wine.py, the set-up of Wine for the Windows tests: what it
refuses, and that it leaves alone the Wine of another run that is still
going. None of them makes a prefix: each case stops before Wine would.

Usage: test_wine.py SCRATCH_DIR LOADER
       Each case works in a directory of its own that it makes in
       SCRATCH_DIR, such as one in the build tree, and removes at its end.
       LOADER is Wine's loader, such as /usr/lib/wine/wine64.
"""

import os
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.dont_write_bytecode = True
import wine  # noqa: E402

WINE_PY = Path(wine.__file__).resolve()
SCRATCH_DIR = Path()
LOADER = ""


class WineSetUpTest(unittest.TestCase):

    def setUp(self):
        SCRATCH_DIR.mkdir(parents=True, exist_ok=True)
        scratch = tempfile.TemporaryDirectory(dir=SCRATCH_DIR)
        self.addCleanup(scratch.cleanup)
        self.scratch = Path(scratch.name)

    def wine_py(self, *args):
        """Runs wine.py in the scratch directory; returns (status, stdout,
        stderr)."""
        result = subprocess.run([sys.executable, WINE_PY, *args], cwd=self.scratch,
                                capture_output=True, text=True, timeout=60, check=False)
        return result.returncode, result.stdout, result.stderr

    def test_bad_input_is_refused_in_one_line_with_nothing_written(self):
        (self.scratch / "file").touch()
        (self.scratch / "loop").symlink_to("loop")
        # Wine's loader, beside a server of another Wine.
        (self.scratch / "other").mkdir()
        scripts = {"wine64": f'exec {LOADER} "$@"', "wineserver": "echo Wine 0.1 >&2"}
        for name, script in scripts.items():
            (self.scratch / "other" / name).write_text(f"#!/bin/sh\n{script}\n")
            (self.scratch / "other" / name).chmod(0o755)
        unlike = Path(self.scratch, "unlike")
        cases = {
            "empty WINE_DIR": (["start", "", LOADER], "WINE_DIR is empty"),
            "a file as WINE_DIR": (["start", "file", LOADER], "WINE_DIR is not a directory"),
            "a link loop as WINE_DIR": (["stop", "loop", LOADER], "WINE_DIR is not a directory"),
            "a loader that is not Wine": (["start", unlike, "/bin/true"], "is not Wine's loader"),
            "no loader there": (["start", unlike, "/nonexistent/wine64"], "cannot run"),
            "a server of another Wine":
                (["start", unlike, self.scratch / "other" / "wine64"], "but the server"),
            "Wine behind another command":
                (["check", unlike, "/usr/bin/env", LOADER], "runs Wine through another command"),
        }
        before = sorted(self.scratch.iterdir())
        for name, (args, refusal) in cases.items():
            with self.subTest(name):
                status, stdout, stderr = self.wine_py(*args)
                self.assertEqual((status, stdout, stderr.count("\n")), (1, "", 1), stderr)
                self.assertRegex(stderr, f"^wine.py: .*{refusal}")
                self.assertEqual(sorted(self.scratch.iterdir()), before)

    def test_wine_of_another_run_is_left_alone(self):
        # Another run, still going: a process that is not this case's.
        with subprocess.Popen(["sleep", "60"]) as other:
            try:
                self.claim_for(other.pid)
                status, _, stderr = self.wine_py("start", "wine", LOADER)
                self.assertEqual((status, stderr),
                                 (1, f"wine.py: another run, process {other.pid}, is using"
                                     f" {self.scratch / 'wine'}\n"))
                status, stdout, _ = self.wine_py("stop", "wine", LOADER)
                self.assertEqual((status, stdout),
                                 (0, f"wine.py: left alone the Wine of process {other.pid},"
                                     f" which is using {self.scratch / 'wine'}\n"))
                self.assertEqual(sorted(os.listdir(self.scratch / "wine")), ["owner"])
            finally:
                other.kill()

    def test_run_that_has_ended_owns_nothing(self):
        with subprocess.Popen(["true"]) as ended:
            pass
        self.claim_for(ended.pid)
        self.assertEqual(self.wine_py("stop", "wine", LOADER), (0, "", ""))
        self.assertEqual((self.scratch / "wine" / "owner").read_text(), "")

    def claim_for(self, pid):
        (self.scratch / "wine").mkdir()
        # Taken before the process can end, if it has not already.
        (self.scratch / "wine" / "owner").write_text(wine.process_id(pid) or f"{pid} 0")


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__.split("\n\n", 1)[1].strip())
    LOADER = sys.argv.pop()
    SCRATCH_DIR = Path(sys.argv.pop()).absolute()
    unittest.main(verbosity=2)
