#!/usr/bin/env python3
"""Tests of the scripts around the program: the test module, the bench
tools and wine.py, which sets Wine up for the Windows tests. Each refuses
bad input in one line, before it writes anything; growth.py refuses a time
that term-timer cannot give; and wine.py leaves alone the Wine of another
run that is still going. No case makes a Wine prefix: each stops before
Wine would.

Each case works in a directory of its own that it makes in SCRATCH_DIR,
such as one in the build tree, and removes at its end. WineSetUpTest needs
Wine's loader, and is skipped without one.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

REPOSITORY = Path(__file__).resolve().parent.parent
# The scripts that are imported are not compiled into a cache in the source
# tree.
sys.path[:0] = [str(REPOSITORY / "tests"), str(REPOSITORY / "bench")]
sys.dont_write_bytecode = True
import growth  # noqa: E402
import wine  # noqa: E402


class ScriptTest(unittest.TestCase):
    """A case with a directory of its own, in which the scripts run."""

    # Set from the command line.
    scratch_dir = Path()
    loader = None

    def setUp(self):
        self.scratch_dir.mkdir(parents=True, exist_ok=True)
        scratch = tempfile.TemporaryDirectory(dir=self.scratch_dir)
        self.addCleanup(scratch.cleanup)
        self.scratch = Path(scratch.name)

    def assert_refused(self, script, args, refusal):
        """Runs the Python script with args in the scratch directory, and
        checks that it ends with status 1, saying one line that matches
        refusal and nothing more, and that it has written nothing there."""
        before = sorted(self.scratch.rglob("*"))
        said = subprocess.run([sys.executable, script, *args], cwd=self.scratch,
                              capture_output=True, text=True, timeout=60, check=False)
        self.assertEqual((said.returncode, said.stdout, said.stderr.count("\n")), (1, "", 1),
                         said.stderr)
        self.assertRegex(said.stderr, f"^{script.name}: .*{refusal}")
        self.assertEqual(sorted(self.scratch.rglob("*")), before)


class ToolRefusalTest(ScriptTest):
    """The test module and the bench tools."""

    def test_bad_input_is_refused_in_one_line_with_nothing_written(self):
        program = sys.executable
        cases = {
            REPOSITORY / "bench" / "call-tree.py": {
                "a position past the last": (["8"], "POSITION must be"),
                "not a position": (["six"], "POSITION must be"),
                "an empty SVG_FILE": (["6", ""], "SVG_FILE must be"),
                "a directory as SVG_FILE": (["6", "."], "SVG_FILE must be"),
                "a directory named .svg": (["6", "a.svg"], "SVG_FILE must be"),
                "no such directory": (["6", "none/tree.svg"], "SVG_FILE must be"),
            },
            REPOSITORY / "bench" / "growth.py": {
                "too few positions to fit": (["2"], "LAST_POSITION must be"),
                "a position past the last": (["48"], "LAST_POSITION must be"),
                "an empty SVG_FILE": (["5", ""], "SVG_FILE must end in .svg"),
                "a directory as SVG_FILE": (["5", "."], "SVG_FILE must end in .svg"),
                "a directory named .svg": (["5", "a.svg"], "cannot write"),
                "a directory in place of the data": (["5", "b.svg"], "cannot write"),
                "no such directory": (["5", "none/cost.svg"], "cannot write"),
            },
            REPOSITORY / "tests" / "test_fibonacci.py": {
                "no such case": ([program, program, "NoSuchTest"], "no case matches"),
                "no such emulator": (["--emulator=/none/wine64", program, program],
                                     "no such emulator"),
                "an empty emulator": (["--emulator=", program, program], "no such emulator"),
                "no such program": (["none", program], "no such file"),
            },
        }
        pictures = snapshot(REPOSITORY / "doc")
        (self.scratch / "a.svg").mkdir()
        (self.scratch / "b.dat").mkdir()
        for script, script_cases in cases.items():
            for name, (args, refusal) in script_cases.items():
                with self.subTest(script=script.name, case=name):
                    self.assert_refused(script, args, refusal)
        # Nothing in the repository is overwritten when another place is asked for.
        self.assertEqual(snapshot(REPOSITORY / "doc"), pictures)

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


class WineSetUpTest(ScriptTest):
    """wine.py, with Wine's loader."""

    WINE_PY = Path(wine.__file__).resolve()

    def setUp(self):
        if self.loader is None:
            self.skipTest("no Wine loader given")
        super().setUp()

    def test_bad_input_is_refused_in_one_line_with_nothing_written(self):
        (self.scratch / "file").touch()
        (self.scratch / "loop").symlink_to("loop")
        # Wine's loader, beside a server of another Wine.
        (self.scratch / "other").mkdir()
        scripts = {"wine64": f'exec {self.loader} "$@"', "wineserver": "echo Wine 0.1 >&2"}
        for name, script in scripts.items():
            (self.scratch / "other" / name).write_text(f"#!/bin/sh\n{script}\n")
            (self.scratch / "other" / name).chmod(0o755)
        loader, unlike = self.loader, self.scratch / "unlike"
        cases = {
            "empty WINE_DIR": (["start", "", loader], "WINE_DIR is empty"),
            "a file as WINE_DIR": (["start", "file", loader], "WINE_DIR is not a directory"),
            "a link loop as WINE_DIR": (["stop", "loop", loader], "WINE_DIR is not a directory"),
            "a loader that is not Wine": (["start", unlike, "/bin/true"], "is not Wine's loader"),
            "no loader there": (["start", unlike, "/nonexistent/wine64"], "cannot run"),
            "a server of another Wine":
                (["start", unlike, self.scratch / "other" / "wine64"], "but the server"),
            "Wine behind another command":
                (["check", unlike, "/usr/bin/env", loader], "runs Wine through another command"),
        }
        for name, (args, refusal) in cases.items():
            with self.subTest(name):
                self.assert_refused(self.WINE_PY, args, refusal)

    def test_wine_of_another_run_is_left_alone(self):
        # Another run, still going: a process that is not this case's.
        with subprocess.Popen(["sleep", "60"]) as other:
            try:
                self.claim_for(other.pid)
                self.assertEqual(self.wine_py("start"),
                                 (1, "", f"wine.py: another run, process {other.pid}, is using"
                                         f" {self.scratch / 'wine'}\n"))
                self.assertEqual(self.wine_py("stop"),
                                 (0, f"wine.py: left alone the Wine of process {other.pid},"
                                     f" which is using {self.scratch / 'wine'}\n", ""))
                self.assertEqual(os.listdir(self.scratch / "wine"), ["owner"])
            finally:
                other.kill()

    def test_run_that_has_ended_owns_nothing(self):
        with subprocess.Popen(["true"]) as ended:
            pass
        self.claim_for(ended.pid)
        self.assertEqual(self.wine_py("stop"), (0, "", ""))
        self.assertEqual((self.scratch / "wine" / "owner").read_text(), "")

    def claim_for(self, pid):
        (self.scratch / "wine").mkdir()
        # Taken before the process can end, if it has not already.
        (self.scratch / "wine" / "owner").write_text(wine.process_id(pid) or f"{pid} 0")

    def wine_py(self, command):
        """Runs wine.py command for WINE_DIR wine in the scratch directory;
        returns (status, stdout, stderr)."""
        said = subprocess.run([sys.executable, self.WINE_PY, command, "wine", self.loader],
                              cwd=self.scratch, capture_output=True, text=True, timeout=60,
                              check=False)
        return said.returncode, said.stdout, said.stderr


def snapshot(directory):
    """Every file below directory, with its bytes."""
    return {path: path.read_bytes() for path in sorted(Path(directory).rglob("*"))
            if path.is_file()}


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--wine", metavar="LOADER",
                        help="Wine's loader, such as /usr/lib/wine/wine64, for WineSetUpTest")
    parser.add_argument("scratch_dir", type=Path, metavar="SCRATCH_DIR")
    parser.add_argument("selection", nargs="*", metavar="CASE",
                        help="a class of cases, such as ToolRefusalTest, or one case; every"
                             " case unless given")
    arguments = parser.parse_args()
    ScriptTest.scratch_dir, ScriptTest.loader = arguments.scratch_dir.absolute(), arguments.wine
    unittest.main(argv=[sys.argv[0], *arguments.selection], verbosity=2)


if __name__ == "__main__":
    main()
