#!/usr/bin/env python3
"""Tests of the scripts around the program: the test module, the bench
tools and wine.py, which sets Wine up for the Windows tests. Each refuses
bad input in one line, before it builds, measures or writes anything, and
says a failed write in one line; growth.py refuses a time that term-probe
--time cannot give; a test run waits for another that owns its Wine
directory; wine.py removes in /tmp only a directory of the caller's own; and
every module loads on a Python without POSIX's own modules, as Windows' is.
No case makes a Wine prefix: each stops before Wine would.

Each case works in a directory of its own that it makes in SCRATCH_DIR,
such as one in the build tree, and removes at its end. WineSetUpTest needs
Wine's loader, and is skipped without one.
"""

import argparse
import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

REPOSITORY = Path(__file__).resolve().parent.parent
# The scripts that are imported are not compiled into a cache in the source
# tree.
sys.path[:0] = [str(REPOSITORY / "tests"), str(REPOSITORY / "bench")]
sys.dont_write_bytecode = True
import growth  # noqa: E402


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

    def assert_refused(self, script, args, refusal, said_by=None, env=None):
        """Runs the Python script with args in the scratch directory, and
        checks that it ends with status 1, saying one line that matches
        refusal and nothing more, in the name of said_by or else of the
        script, and that it has written nothing there."""
        before = sorted(self.scratch.rglob("*"))
        said = subprocess.run([sys.executable, script, *args], cwd=self.scratch, env=env,
                              capture_output=True, text=True, timeout=60, check=False)
        self.assertEqual((said.returncode, said.stdout, said.stderr.count("\n")), (1, "", 1),
                         said.stderr)
        self.assertRegex(said.stderr, f"^{said_by or script.name}: .*{refusal}")
        self.assertEqual(sorted(self.scratch.rglob("*")), before)


class ToolRefusalTest(ScriptTest):
    """The test module and the bench tools."""

    def test_bad_input_is_refused_in_one_line_before_anything_is_done(self):
        programs = [sys.executable] * 2
        cases = {
            REPOSITORY / "bench" / "call-tree.py": {
                "a position past the last": (["8", "tree.svg"], "POSITION must be"),
                "not a position": (["six", "tree.svg"], "POSITION must be"),
                "an empty SVG_FILE": (["6", ""], "SVG_FILE must be"),
                "a directory as SVG_FILE": (["6", "."], "SVG_FILE must be"),
                "a directory named .svg": (["6", "a.svg"], "SVG_FILE must be"),
                "no such directory": (["6", "none/tree.svg"], "SVG_FILE must be"),
                "a FIFO, which no one reads": (["6", "fifo.svg"], "SVG_FILE must be"),
            },
            REPOSITORY / "bench" / "growth.py": {
                "too few positions to fit": (["2", "cost.svg"], "LAST_POSITION must be"),
                "a position past the last": (["48", "cost.svg"], "LAST_POSITION must be"),
                "a digit that int() does not take": (["²", "cost.svg"], "LAST_POSITION must be"),
                "a file that cannot be written": (["5", "read-only.svg"], "cannot write"),
                "an empty SVG_FILE": (["5", ""], "SVG_FILE must end in .svg"),
                "a directory as SVG_FILE": (["5", "."], "SVG_FILE must end in .svg"),
                "a directory named .svg": (["5", "a.svg"], "cannot write"),
                "a directory in place of the data": (["5", "b.svg"], "cannot write"),
                "no such directory": (["5", "none/cost.svg"], "cannot write"),
                "a file as its directory": (["5", "file/cost.svg"], "cannot write"),
            },
            REPOSITORY / "tests" / "test_fibonacci.py": {
                "no such case": ([*programs, "NoSuchTest"], "no case matches"),
                "no such emulator": (["--emulator=/none/wine64", *programs], "no such emulator"),
                "an empty emulator": (["--emulator=", *programs], "no such emulator"),
                "an emulator that cannot start the program": (
                    [f"--emulator={sys.executable}", "--emulator=cannot-start.py", *programs],
                    "cannot run .*: cannot-start.py: no libraries"),
                "no such program": (["none", *programs[1:]], "no such file"),
            },
        }
        pictures = snapshot(REPOSITORY / "doc")
        (self.scratch / "a.svg").mkdir()
        (self.scratch / "b.dat").mkdir()
        (self.scratch / "read-only.svg").touch(mode=0o444)
        (self.scratch / "file").touch()
        (self.scratch / "cannot-start.py").write_text(
            "import sys\nsys.exit('cannot-start.py: no libraries for ' + sys.argv[1])\n")
        # With no tools to be found, a refusal that came only once the script
        # looked for them, to build, measure or draw, would say they are
        # missing instead.
        no_tools = {**os.environ, "PATH": str(self.scratch / "no-tools")}
        cannot_be_made_here = {
            "fifo.svg": None if hasattr(os, "mkfifo") else "this system has no FIFOs",
            "read-only.svg": "root writes a read-only file all the same"
                             if os.access(self.scratch / "read-only.svg", os.W_OK) else None,
        }
        if hasattr(os, "mkfifo"):
            os.mkfifo(self.scratch / "fifo.svg")
        for script, script_cases in cases.items():
            for name, (args, refusal) in script_cases.items():
                with self.subTest(script=script.name, case=name):
                    if cannot_be_made_here.get(args[-1]):
                        self.skipTest(cannot_be_made_here[args[-1]])
                    self.assert_refused(script, args, refusal, env=no_tools)
        # Nothing in the repository is overwritten when another place is asked for.
        self.assertEqual(snapshot(REPOSITORY / "doc"), pictures)

    @unittest.skipUnless(os.path.exists("/dev/full") and shutil.which("dot"),
                         "needs /dev/full, and Graphviz's dot to draw")
    def test_failed_write_is_said_in_one_line(self):
        with open("/dev/full", "w") as full:
            said = subprocess.run([sys.executable, REPOSITORY / "bench" / "call-tree.py", "3",
                                   self.scratch / "tree.svg"], stdout=full,
                                  stderr=subprocess.PIPE, text=True, timeout=60, check=False)
        self.assertEqual((said.returncode, said.stderr),
                         (1, "call-tree.py: write error: No space left on device\n"))

    @unittest.skipUnless(os.name == "posix", "stands a shell script in for term-probe")
    def test_time_that_term_probe_cannot_give_is_refused(self):
        timer = self.scratch / "term-probe"
        for line in ["0 1e-320", "0 1e308", "0 inf", "0 nan", "0 0", "0 -3.4", "x 3.4", "0"]:
            with self.subTest(line=line):
                timer.write_text(f"#!/bin/sh\necho '{line}'\n")
                timer.chmod(0o755)
                with self.assertRaises(SystemExit) as refusal:
                    growth.read_run(timer, 1, 1)
                self.assertRegex(str(refusal.exception),
                                 "^growth.py: term-probe --time, run 1: not")
        timer.write_text("#!/bin/sh\necho '0 3.4'\n")
        self.assertEqual(growth.read_run(timer, 1, 1), [(0, 3.4)])


class PortabilityTest(ScriptTest):
    """The modules on a Python that lacks what only POSIX has."""

    def test_every_module_loads_without_posix_modules(self):
        # Windows' own Python has none of these: importing one fails.
        load = ("import runpy, sys\n"
                "sys.modules.update(dict.fromkeys(['fcntl', 'pty', 'resource', 'termios',"
                " 'tty']))\n"
                "for module in sys.argv[2:]:\n"
                "    runpy.run_path(module)\n"
                "sys.argv[:] = [sys.argv[1], '--list']\n"
                "runpy.run_path(sys.argv[0], run_name='__main__')\n")
        test_module = REPOSITORY / "tests" / "test_fibonacci.py"
        modules = sorted([*REPOSITORY.glob("tests/*.py"), *REPOSITORY.glob("bench/*.py")])
        listed = [subprocess.run([sys.executable, *command], capture_output=True, text=True,
                                 timeout=60, check=False)
                  for command in [["-c", load, test_module, *modules], [test_module, "--list"]]]
        self.assertEqual([(said.returncode, said.stderr) for said in listed], [(0, "")] * 2)
        self.assertEqual(listed[0].stdout, listed[1].stdout)
        self.assertIn("ReportTest.test_fixture_is_intact\n", listed[0].stdout)


class ServerDirectoryTest(ScriptTest):
    """What wine.py removes in /tmp once a run has stopped its Wine server."""

    def test_only_a_directory_of_ones_own_in_tmp_is_removed(self):
        import wine

        prefix = self.scratch / "prefix"
        prefix.mkdir()
        info = prefix.stat()
        server_name = f"server-{info.st_dev:x}-{info.st_ino:x}"

        def server_in(parent, mode=0o700, owner=None):
            """A directory in parent as a stopped server leaves it: with the
            server's own directory in it, and its lock."""
            directory = Path(tempfile.mkdtemp(prefix="wine-", dir=parent))
            self.addCleanup(shutil.rmtree, directory, ignore_errors=True)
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
            "a path outside /tmp": lambda: str(server_in(self.scratch)),
            "a path that leaves /tmp": lambda: f"..{server_in(self.scratch)}",
            "a directory in /tmp that others can write": lambda: server_in("/tmp", 0o777).name,
            "a link in /tmp to one's own directory": lambda: link_to(server_in("/tmp")).name,
        }
        if hasattr(os, "geteuid") and os.geteuid() == 0:
            cases["another user's directory in /tmp"] = lambda: server_in("/tmp", owner=65534).name
        for name, record in cases.items():
            with self.subTest(name):
                named = record()
                (prefix / "wineserver").write_text(f"{named}\n")
                around = Path("/tmp", named)
                wine.remove_server_directory(prefix)
                self.assertTrue((around / server_name / "lock").exists())
        with self.subTest("one's own directory in /tmp, once its server has ended"):
            own = server_in("/tmp")
            (prefix / "wineserver").write_text(f"{own.name}\n")
            # A server that still runs holds a lock on it, as wineserver does.
            hold = ("import fcntl, sys, time; lock = open(sys.argv[1], 'rb+');"
                    " fcntl.lockf(lock, fcntl.LOCK_EX); print(flush=True); time.sleep(60)")
            with subprocess.Popen([sys.executable, "-c", hold, own / server_name / "lock"],
                                  stdout=subprocess.PIPE) as still_running:
                try:
                    still_running.stdout.readline()
                    wine.remove_server_directory(prefix)
                    self.assertTrue((own / server_name).exists())
                finally:
                    still_running.kill()
            wine.remove_server_directory(prefix)
            self.assertFalse(own.exists())


class WineSetUpTest(ScriptTest):
    """wine.py and the test module's ownership of Wine, with Wine's loader."""

    WINE_PY = REPOSITORY / "tests" / "wine.py"
    TEST_MODULE = REPOSITORY / "tests" / "test_fibonacci.py"

    def setUp(self):
        if self.loader is None:
            self.skipTest("no Wine loader given")
        super().setUp()

    def test_wine_that_cannot_be_set_up_is_refused(self):
        # Wine's loader, beside a server of another Wine, in a directory whose
        # name has a blank.
        other = self.scratch / "other wine"
        other.mkdir()
        scripts = {"wine64": f'exec {shlex.quote(self.loader)} "$@"',
                   "wineserver": "echo Wine 0.1 >&2"}
        for name, script in scripts.items():
            (other / name).write_text(f"#!/bin/sh\n{script}\n")
            (other / name).chmod(0o755)
        cases = {
            "no loader there": (["/nonexistent/wine64"], "no such emulator"),
            "a server of another Wine": ([str(other / "wine64")], "but the server"),
            "Wine behind another command":
                (["/usr/bin/env", self.loader], "runs Wine through another command"),
        }
        for name, (emulator, refusal) in cases.items():
            with self.subTest(name):
                self.assert_refused(self.WINE_PY, ["check", "wine", "--", *emulator], refusal)

    def test_run_that_cannot_own_wine_is_refused(self):
        (self.scratch / "file").touch()
        (self.scratch / "cannot-start.py").write_text(
            "import sys\nsys.exit('cannot-start.py: no libraries for ' + sys.argv[1])\n")
        (self.scratch / "loop").symlink_to("loop")
        cases = {
            "empty WINE_DIR": ("", self.loader, "WINE_DIR is empty"),
            "a file as WINE_DIR": ("file", self.loader, "WINE_DIR is not a directory"),
            "a link loop as WINE_DIR": ("loop", self.loader, "WINE_DIR is not a directory"),
        }
        for name, (wine_dir, loader, refusal) in cases.items():
            with self.subTest(name):
                self.assert_refused(self.TEST_MODULE, self.module_args(wine_dir, loader),
                                    refusal)
        with self.subTest("a loader that is not Wine"):
            self.assert_refused(self.TEST_MODULE, self.module_args("unlike", "/bin/true"),
                                "is not Wine's loader", said_by="wine.py")

    def test_run_waits_for_another_that_owns_wine_and_touches_nothing(self):
        import fcntl

        # Another run, from any process in any PID namespace: whoever holds the
        # lock owns the directory.
        (self.scratch / "wine").mkdir()
        with open(self.scratch / "wine" / "lock", "wb") as other_run:
            fcntl.flock(other_run, fcntl.LOCK_EX)
            before = sorted(self.scratch.rglob("*"))
            with subprocess.Popen([sys.executable, self.TEST_MODULE,
                                   *self.module_args("wine", self.loader)],
                                  cwd=self.scratch, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True) as waiting:
                try:
                    said = waiting.stderr.readline()
                    time.sleep(1)
                    self.assertIsNone(waiting.poll())
                    waiting.terminate()
                    status = waiting.wait(timeout=60)
                finally:
                    waiting.kill()
                said += waiting.stderr.read()
                self.assertEqual((status, waiting.stdout.read(), said),
                                 (1, "", f"wine.py: waiting up to 300 s for another test run,"
                                         f" which is using {self.scratch / 'wine'}\n"
                                         "test_fibonacci.py: interrupted\n"))
            self.assertEqual(sorted(self.scratch.rglob("*")), before)

    @unittest.skipUnless(hasattr(os, "geteuid") and os.geteuid() == 0,
                         "gives a directory to another user, which only root can")
    def test_wine_dir_of_another_user_is_refused(self):
        for made in ["wine", "wine/prefix"]:
            with self.subTest(made):
                (self.scratch / made).mkdir()
                os.chown(self.scratch / made, 65534, 65534)
                self.assert_refused(self.TEST_MODULE, self.module_args("wine", self.loader),
                                    f"/{made} belongs to another user: remove .*/wine, or run",
                                    said_by="wine.py")
                os.chown(self.scratch / made, 0, 0)

    def module_args(self, wine_dir, loader):
        # Any files do as the executables: the run ends before it starts them.
        return [f"--wine={wine_dir}", f"--emulator={loader}", "--windows",
                *[sys.executable] * 2]


def snapshot(directory):
    """Every file below directory, with its bytes."""
    return {path: path.read_bytes() for path in sorted(Path(directory).rglob("*"))
            if path.is_file()}


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--wine-loader", metavar="LOADER",
                        help="Wine's loader, such as /usr/lib/wine/wine64, for WineSetUpTest")
    parser.add_argument("scratch_dir", type=Path, metavar="SCRATCH_DIR")
    parser.add_argument("selection", nargs="*", metavar="CASE",
                        help="a class of cases, such as ToolRefusalTest, or one case; every"
                             " case unless given")
    arguments = parser.parse_args()
    ScriptTest.scratch_dir = arguments.scratch_dir.absolute()
    try:
        ScriptTest.scratch_dir.mkdir(parents=True, exist_ok=True)
    except OSError as error:
        sys.exit(f"test_tools.py: cannot make {ScriptTest.scratch_dir}: {error.strerror}")
    if not os.access(ScriptTest.scratch_dir, os.W_OK | os.X_OK):
        sys.exit(f"test_tools.py: cannot write in {ScriptTest.scratch_dir}: remove it, or run"
                 " the tests as the user it belongs to")
    ScriptTest.loader = arguments.wine_loader
    if ScriptTest.loader is not None and shutil.which(ScriptTest.loader) is None:
        sys.exit(f"test_tools.py: no such Wine loader: '{ScriptTest.loader}'")
    unittest.main(argv=[sys.argv[0], *arguments.selection], verbosity=2)


if __name__ == "__main__":
    main()
