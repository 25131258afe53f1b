#!/usr/bin/env python3
"""Tests of the scripts around the program: the bench tools refuse bad input
in one line, before they build, measure or write anything; wine.py refuses
a Wine directory that is not the caller's, and removes in /tmp only a
directory of the caller's own; every module loads on a Python without
POSIX's own modules, as Windows' is. No case runs Wine.

usage: test_tools.py SCRATCH_DIR [unittest's options and cases]
Each case works in a directory of its own in SCRATCH_DIR, and removes it.
"""

import fcntl
import os
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

REPOSITORY = Path(__file__).resolve().parent.parent
# The scripts that are imported are not compiled into a cache in the source
# tree.
sys.path.insert(0, str(REPOSITORY / "tests"))
sys.dont_write_bytecode = True
import wine  # noqa: E402

SCRATCH_DIR = Path()
AS_ROOT = hasattr(os, "geteuid") and os.geteuid() == 0


class ScriptTest(unittest.TestCase):
    def setUp(self):
        scratch = tempfile.TemporaryDirectory(dir=SCRATCH_DIR)
        self.addCleanup(scratch.cleanup)
        self.scratch = Path(scratch.name)

    def assert_refused(self, script, args, refusal, env=None):
        """Runs the Python script with args in the scratch directory, and
        checks that it ends with status 1, saying one line that matches
        refusal and nothing more, and that it has written nothing there."""
        before = sorted(self.scratch.rglob("*"))
        said = subprocess.run([sys.executable, script, *args], cwd=self.scratch, env=env,
                              capture_output=True, text=True, timeout=60, check=False)
        self.assertEqual((said.returncode, said.stdout, said.stderr.count("\n")), (1, "", 1),
                         said.stderr)
        self.assertRegex(said.stderr, f"^{script.name}: .*{refusal}")
        self.assertEqual(sorted(self.scratch.rglob("*")), before)


class BenchTest(ScriptTest):
    def test_bad_input_is_refused_in_one_line_before_anything_is_done(self):
        cases = {
            "call-tree.py": {
                "a position past the last": (["8", "tree.svg"], "POSITION must be"),
                "not a position": (["six", "tree.svg"], "POSITION must be"),
                "a directory named .svg": (["6", "a.svg"], "SVG_FILE must be"),
                "a FIFO, which no one reads": (["6", "fifo.svg"], "SVG_FILE must be"),
            },
            "growth.py": {
                "too few positions to fit": (["2", "cost.svg"], "LAST_POSITION must be"),
                "a position past the last": (["48", "cost.svg"], "LAST_POSITION must be"),
                "a digit that int() does not take": (["²", "cost.svg"], "LAST_POSITION must be"),
                "a directory in place of the data": (["5", "b.svg"], "cannot write"),
                "no such directory": (["5", "none/cost.svg"], "cannot write"),
            },
        }
        (self.scratch / "a.svg").mkdir()
        (self.scratch / "b.dat").mkdir()
        os.mkfifo(self.scratch / "fifo.svg")
        # With no tools to be found, a refusal that came only once the script
        # looked for them, to build, measure or draw, would say they are
        # missing instead.
        no_tools = {**os.environ, "PATH": str(self.scratch / "no-tools")}
        for script, script_cases in cases.items():
            for name, (args, refusal) in script_cases.items():
                with self.subTest(script=script, case=name):
                    self.assert_refused(REPOSITORY / "bench" / script, args, refusal, no_tools)

    def test_every_module_loads_without_posix_modules(self):
        # Windows' own Python has none of these: importing one fails.
        load = ("import runpy, sys\n"
                "sys.modules.update(dict.fromkeys(['fcntl', 'pty', 'resource', 'termios',"
                " 'tty']))\n"
                "for module in sys.argv[1:]:\n"
                "    runpy.run_path(module)\n")
        modules = [REPOSITORY / "tests" / "test_fibonacci.py", REPOSITORY / "tests" / "wine.py",
                   *sorted(REPOSITORY.glob("bench/*.py"))]
        said = subprocess.run([sys.executable, "-c", load, *modules], capture_output=True,
                              text=True, timeout=60, check=False)
        self.assertEqual((said.returncode, said.stderr), (0, ""))


class WineDirectoryTest(ScriptTest):
    """What wine.py takes as its own: in the build tree, and in /tmp."""

    def test_wine_dir_that_is_not_ones_own_is_refused_and_never_followed(self):
        target = self.scratch / "elsewhere"
        target.mkdir()
        (self.scratch / "link").symlink_to(target)
        (self.scratch / "with-link").mkdir()
        (self.scratch / "with-link" / "prefix").symlink_to(target)
        cases = ["link", "with-link"]
        if AS_ROOT:
            for made in ["other", "other-prefix", "other-prefix/prefix"]:
                (self.scratch / made).mkdir()
            os.chown(self.scratch / "other", 65534, 65534)
            os.chown(self.scratch / "other-prefix" / "prefix", 65534, 65534)
            cases += ["other", "other-prefix"]
        for wine_dir in cases:
            with self.subTest(wine_dir):
                self.assert_refused(REPOSITORY / "tests" / "wine.py",
                                    ["set-up", wine_dir, "/nonexistent/wine64"],
                                    "is a link, or not a directory of yours")
        self.assertEqual(list(target.iterdir()), [])

    def test_only_a_directory_of_ones_own_in_tmp_is_removed(self):
        wine_dir = self.scratch / "wine"
        (wine_dir / "prefix").mkdir(parents=True)
        info = (wine_dir / "prefix").stat()
        server_name = f"server-{info.st_dev:x}-{info.st_ino:x}"

        def server_in(parent, mode=0o700, owner=None):
            """A directory in parent as a server leaves it: with the server's
            own directory in it, and its lock."""
            directory = Path(tempfile.mkdtemp(prefix="wine-", dir=parent))
            self.addCleanup(subprocess.run, ["rm", "-rf", directory], check=False)
            (directory / server_name).mkdir()
            (directory / server_name / "lock").touch()
            directory.chmod(mode)
            if owner is not None:
                os.chown(directory, owner, owner)
            return directory

        def link_to(directory):
            link = directory.with_name(f"{directory.name}-link")
            link.symlink_to(directory)
            self.addCleanup(link.unlink)
            return link

        # Each is a record in the prefix, as Debian's Wine keeps it, that
        # names a directory which must keep its server's directory.
        cases = {
            "a path that leaves /tmp": lambda: f"..{server_in(self.scratch)}",
            "a directory in /tmp that others can write": lambda: server_in("/tmp", 0o777).name,
            "a link in /tmp to one's own directory": lambda: link_to(server_in("/tmp")).name,
        }
        if AS_ROOT:
            cases["another user's directory in /tmp"] = lambda: server_in("/tmp", owner=65534).name
        for name, record in cases.items():
            with self.subTest(name):
                named = record()
                (wine_dir / "prefix" / "wineserver").write_text(f"{named}\n")
                wine.stop(wine_dir)
                self.assertTrue((Path("/tmp", named) / server_name / "lock").exists())
        with self.subTest("one's own directory in /tmp, once its server has ended"):
            own = server_in("/tmp")
            (wine_dir / "prefix" / "wineserver").write_text(f"{own.name}\n")
            # A server that still runs holds a lock on it, as wineserver does.
            with open(own / server_name / "lock", "rb+") as server:
                fcntl.lockf(server, fcntl.LOCK_EX)
                with subprocess.Popen([sys.executable, REPOSITORY / "tests" / "wine.py", "stop",
                                       wine_dir]) as stop:
                    with self.assertRaises(subprocess.TimeoutExpired):
                        stop.wait(timeout=1)
                    self.assertTrue((own / server_name).exists())
                    fcntl.lockf(server, fcntl.LOCK_UN)
                    self.assertEqual(stop.wait(timeout=60), 0)
            self.assertFalse(own.exists())


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__.split("\n\n")[1])
    SCRATCH_DIR = Path(sys.argv[1]).absolute()
    SCRATCH_DIR.mkdir(parents=True, exist_ok=True)
    unittest.main(argv=[sys.argv[0], *sys.argv[2:]], verbosity=2)
