#!/usr/bin/env python3
"""Tests of the scripts around the program: the test module's and the bench
tools' refusal of bad input, in one line and before they write anything,
and growth.py's refusal of a time that term-timer cannot give.

Usage: test_tools.py SCRATCH_DIR
       Each case works in a directory of its own that it makes in
       SCRATCH_DIR, such as one in the build tree, and removes at its end.
"""

import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

REPOSITORY = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPOSITORY / "bench"))
sys.dont_write_bytecode = True
import growth  # noqa: E402

SCRATCH_DIR = Path()


def snapshot(directory):
    """Every file below directory, with its bytes."""
    return {path: path.read_bytes() for path in sorted(Path(directory).rglob("*"))
            if path.is_file()}


class RefusalTest(unittest.TestCase):

    def setUp(self):
        SCRATCH_DIR.mkdir(parents=True, exist_ok=True)
        scratch = tempfile.TemporaryDirectory(dir=SCRATCH_DIR)
        self.addCleanup(scratch.cleanup)
        self.scratch = Path(scratch.name)

    def test_bad_input_is_refused_in_one_line_with_nothing_written(self):
        program = sys.executable
        cases = {
            "call-tree.py": {
                "a position past the last": (["8"], "POSITION must be"),
                "not a position": (["six"], "POSITION must be"),
                "an empty SVG_FILE": (["6", ""], "SVG_FILE must be"),
                "a directory as SVG_FILE": (["6", "."], "SVG_FILE must be"),
                "a directory named .svg": (["6", "a.svg"], "SVG_FILE must be"),
                "no such directory": (["6", "none/tree.svg"], "SVG_FILE must be"),
            },
            "growth.py": {
                "too few positions to fit": (["2"], "LAST_POSITION must be"),
                "a position past the last": (["48"], "LAST_POSITION must be"),
                "an empty SVG_FILE": (["5", ""], "SVG_FILE must end in .svg"),
                "a directory as SVG_FILE": (["5", "."], "SVG_FILE must end in .svg"),
                "a directory named .svg": (["5", "a.svg"], "cannot write"),
                "a directory in place of the data": (["5", "b.svg"], "cannot write"),
                "no such directory": (["5", "none/cost.svg"], "cannot write"),
            },
            "test_fibonacci.py": {
                "no such case": ([program, program, "NoSuchTest"], "no case matches"),
                "no such emulator": (["--emulator=/none/wine64", program, program],
                                     "no such emulator"),
                "an empty emulator": (["--emulator=", program, program], "no such emulator"),
                "no such program": (["none", program], "no such file"),
            },
        }
        scripts = {"call-tree.py": REPOSITORY / "bench" / "call-tree.py",
                   "growth.py": REPOSITORY / "bench" / "growth.py",
                   "test_fibonacci.py": REPOSITORY / "tests" / "test_fibonacci.py"}
        repository = snapshot(REPOSITORY / "doc")
        (self.scratch / "a.svg").mkdir()
        (self.scratch / "b.dat").mkdir()
        before = sorted(self.scratch.rglob("*"))
        for tool, tool_cases in cases.items():
            for name, (args, refusal) in tool_cases.items():
                with self.subTest(tool=tool, case=name):
                    said = subprocess.run([sys.executable, scripts[tool], *args],
                                          cwd=self.scratch, capture_output=True, text=True,
                                          timeout=60, check=False)
                    self.assertEqual((said.returncode, said.stdout, said.stderr.count("\n")),
                                     (1, "", 1), said.stderr)
                    self.assertRegex(said.stderr, f"^{tool}: .*{refusal}")
                    self.assertEqual(sorted(self.scratch.rglob("*")), before)
        self.assertEqual(snapshot(REPOSITORY / "doc"), repository)

    def test_time_that_term_timer_cannot_give_is_refused(self):
        timer = self.scratch / "term-timer"
        for line in ["0 1e-320", "0 1e308", "0 inf", "0 nan", "0 0", "0 -3.4", "x 3.4", "0"]:
            with self.subTest(line=line):
                timer.write_text(f"#!/bin/sh\necho '{line}'\n")
                timer.chmod(0o755)
                with self.assertRaises(SystemExit) as refusal:
                    growth.read_run(timer, 1, 1)
                self.assertRegex(str(refusal.exception), "^growth.py: term-timer, run 1: not")
        timer.write_text("#!/bin/sh\necho '0 3.4'\n")
        self.assertEqual(growth.read_run(timer, 1, 1), [(0, 3.4)])


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__.split("\n\n", 1)[1].strip())
    SCRATCH_DIR = Path(sys.argv.pop()).absolute()
    unittest.main(verbosity=2)
