#!/usr/bin/env python3
"""Tests of the scripts around the program: the bench tools refuse bad input
before they draw or measure anything; wine.py refuses a Wine directory that
is not the caller's, and tidies after Wine's server only once it has ended;
every module loads on a Python without POSIX's own modules, as Windows' is.
No case runs Wine."""

import contextlib
import fcntl
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

REPOSITORY = Path(__file__).resolve().parent.parent
WINE = REPOSITORY / "tests" / "wine.py"
AS_ROOT = os.geteuid() == 0


class ScriptTest(unittest.TestCase):
    def setUp(self):
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.scratch = Path(scratch.name)

    def assert_refused(self, script, args, status, refusal):
        """Runs the Python script with args in the scratch directory, and
        checks that it ends with status, its last line on standard error
        holding refusal, and that it has written nothing there."""
        before = sorted(self.scratch.rglob("*"))
        said = subprocess.run([sys.executable, script, *args], cwd=self.scratch,
                              capture_output=True, text=True, timeout=60, check=False)
        self.assertEqual((said.returncode, said.stdout), (status, ""), said.stderr)
        self.assertRegex(said.stderr, f"(^|\n){script.name}: [^\n]*{re.escape(refusal)}[^\n]*\n$")
        self.assertEqual(sorted(self.scratch.rglob("*")), before)


class BenchTest(ScriptTest):
    def test_bad_input_is_refused_before_anything_is_done(self):
        cases = [
            ("call-tree.py", ["8", "tree.svg"], 2, "argument POSITION: invalid choice"),
            ("call-tree.py", ["six", "tree.svg"], 2, "argument POSITION: invalid int value"),
            ("call-tree.py", ["6", "tree.png"], 2, "SVG_FILE must end in .svg, not 'tree.png'"),
            ("growth.py", ["2", "cost.svg"], 2, "from 3 to 47, not '2'"),
            ("growth.py", ["48", "cost.svg"], 2, "from 3 to 47, not '48'"),
            # isdigit() takes it, int() does not.
            ("growth.py", ["²", "cost.svg"], 2, "from 3 to 47, not '²'"),
            ("growth.py", ["5", "cost.dat"], 2, "SVG_FILE must end in .svg, not 'cost.dat'"),
            ("growth.py", ["5", ""], 2, "SVG_FILE must end in .svg, not ''"),
            ("growth.py", ["--build", "none", "5", "cost.svg"], 1, "no term-probe in none/tools"),
            ("growth.py", ["--build", "probe-only", "5", "cost.svg"], 1,
             "probe-only is not a build that CMake has configured"),
        ]
        # A term-probe, but nothing of CMake's around it.
        probe = self.scratch / "probe-only" / "tools" / "term-probe"
        probe.parent.mkdir(parents=True)
        probe.write_text("#!/bin/sh\n")
        probe.chmod(0o755)
        for script, args, status, refusal in cases:
            with self.subTest(script=script, args=args):
                self.assert_refused(REPOSITORY / "bench" / script, args, status, refusal)

    @unittest.skipIf(shutil.which("gnuplot") is None, "growth.py needs gnuplot to start")
    def test_failed_measurement_keeps_the_data_it_would_replace(self):
        # A build as a multi-config generator makes one, whose Release
        # term-probe fails.
        compiler = self.scratch / "CMakeFiles" / "3.25.1" / "CMakeCXXCompiler.cmake"
        compiler.parent.mkdir(parents=True)
        compiler.write_text('set(CMAKE_CXX_COMPILER_ID "GNU")\n'
                            'set(CMAKE_CXX_COMPILER_VERSION "12.2.0")\n')
        (self.scratch / "CMakeCache.txt").write_text(
            "CMAKE_CONFIGURATION_TYPES:STRING=Debug;Release;RelWithDebInfo\n")
        probe = self.scratch / "tools" / "Release" / "term-probe"
        probe.parent.mkdir(parents=True)
        probe.write_text("#!/bin/sh\necho 'getTermFib broke' >&2\nexit 1\n")
        probe.chmod(0o755)
        (self.scratch / "cost.dat").write_text("measured before\n")
        self.assert_refused(REPOSITORY / "bench" / "growth.py", ["--build", ".", "5", "cost.svg"],
                            1, "term-probe --time failed: getTermFib broke")
        self.assertEqual((self.scratch / "cost.dat").read_text(), "measured before\n")

    def test_every_module_loads_without_posix_modules(self):
        # Windows' own Python has none of these: importing one fails.
        load = ("import runpy, sys\n"
                "sys.modules.update(dict.fromkeys(['fcntl', 'pty', 'resource', 'termios',"
                " 'tty']))\n"
                "for module in sys.argv[1:]:\n"
                "    runpy.run_path(module)\n")
        modules = [REPOSITORY / "tests" / "test_fibonacci.py", WINE,
                   REPOSITORY / "tests" / "lesson_code.py", *sorted(REPOSITORY.glob("bench/*.py"))]
        said = subprocess.run([sys.executable, "-c", load, *modules], capture_output=True,
                              text=True, timeout=60, check=False)
        self.assertEqual((said.returncode, said.stderr), (0, ""))


class WineDirectoryTest(ScriptTest):
    """What wine.py takes as its own: in the build tree, and in /tmp."""

    def test_wine_dir_that_is_not_ones_own_is_refused_and_never_followed(self):
        target = Path(tempfile.mkdtemp())
        self.addCleanup(target.rmdir)
        os.symlink(target, self.scratch / "link")
        (self.scratch / "with-link").mkdir()
        os.symlink(target, self.scratch / "with-link" / "prefix")
        (self.scratch / "file").write_text("")
        os.symlink(self.scratch / "nowhere", self.scratch / "dangling")
        cases = ["link", "with-link", "file", "dangling"]
        if AS_ROOT:
            for made in ["other", "other-prefix", "other-prefix/prefix"]:
                (self.scratch / made).mkdir()
            os.chown(self.scratch / "other", 65534, 65534)
            os.chown(self.scratch / "other-prefix" / "prefix", 65534, 65534)
            cases += ["other", "other-prefix"]
        for wine_dir in cases:
            with self.subTest(wine_dir):
                self.assert_refused(WINE, ["set-up", wine_dir, "/nonexistent/wine64"], 1,
                                    "is a link, or not a directory of yours")
        self.assertEqual(list(target.iterdir()), [])

    def server_directory(self):
        """Makes a prefix, and a server's directory for it as Debian's Wine
        leaves it: a directory in /tmp, named in the prefix, that holds the
        server's own directory and its lock. Returns the Wine directory, the
        directory in /tmp and the server's."""
        wine_dir = self.scratch / "wine"
        (wine_dir / "prefix").mkdir(parents=True)
        info = (wine_dir / "prefix").stat()
        around = Path(tempfile.mkdtemp(prefix="wine-", dir="/tmp"))
        self.addCleanup(shutil.rmtree, around, ignore_errors=True)
        server = around / f"server-{info.st_dev:x}-{info.st_ino:x}"
        server.mkdir()
        (server / "lock").write_bytes(b"")
        (wine_dir / "prefix" / "wineserver").write_text(f"{around.name}\n")
        return wine_dir, around, server

    @unittest.skipUnless(AS_ROOT, "makes a directory of another user's")
    def test_stop_leaves_another_users_directory(self):
        # Made under the recorded name and the prefix's inode, as anyone may.
        wine_dir, around, server = self.server_directory()
        for theirs in [around, server]:
            with self.subTest(theirs.name):
                os.chown(theirs, 65534, 65534)
                subprocess.run([sys.executable, WINE, "stop", wine_dir], timeout=60, check=True)
                self.assertTrue((server / "lock").exists())
                os.chown(theirs, 0, 0)

    def test_set_up_ends_what_runs_in_the_prefix_once_its_server_is_killed(self):
        # Stand-ins for Wine: a server that records its directory in the
        # prefix, as Debian's does, and holds the lock there in a process of
        # its own; and a wineboot that would wait for it for ever.
        server = self.scratch / "wineserver64"
        server.write_text(f"""#!{sys.executable}
import fcntl, os, tempfile, time
from pathlib import Path
prefix = Path(os.environ["WINEPREFIX"])
info = prefix.stat()
around = Path(tempfile.mkdtemp(prefix="wine-", dir="/tmp"))
(prefix / "wineserver").write_text(around.name)
directory = around / f"server-{{info.st_dev:x}}-{{info.st_ino:x}}"
directory.mkdir()
ready, up = os.pipe()
if os.fork() == 0:
    lock = open(directory / "lock", "wb")
    fcntl.lockf(lock, fcntl.LOCK_EX)
    (directory / "socket").touch()
    (prefix.parent / "server.pid").write_text(str(os.getpid()))
    os.write(up, b"up")
    time.sleep(600)
os.read(ready, 2)
""")
        loader = self.scratch / "wine64"
        loader.write_text('#!/bin/sh\necho $$ >"$WINEPREFIX/../wineboot.pid"\nexec sleep 600\n')
        for script in server, loader:
            script.chmod(0o755)
        wine_dir = self.scratch / "wine"
        with subprocess.Popen([sys.executable, WINE, "set-up", wine_dir, loader],
                              stderr=subprocess.PIPE, text=True) as set_up:
            pids = [wine_dir / "server.pid", wine_dir / "wineboot.pid"]
            for _ in range(600):
                if all(pid.exists() for pid in pids):
                    break
                time.sleep(0.1)
            server_pid, wineboot_pid = (int(pid.read_text()) for pid in pids)
            around = Path("/tmp", (wine_dir / "prefix" / "wineserver").read_text())
            self.addCleanup(shutil.rmtree, around, ignore_errors=True)
            os.kill(server_pid, signal.SIGKILL)
            try:
                _, said = set_up.communicate(timeout=30)
                with self.assertRaises(ProcessLookupError, msg="wineboot still runs"):
                    os.kill(wineboot_pid, 0)
            finally:  # a set-up that never notices is ended, with its wineboot
                set_up.kill()
                with contextlib.suppress(ProcessLookupError):
                    os.kill(wineboot_pid, signal.SIGKILL)
        self.assertEqual(set_up.returncode, 1)
        self.assertIn("Wine's server ended while it made the prefix", said)
        self.assertFalse(around.exists())

    def test_stop_waits_for_the_server_then_removes_its_directory(self):
        wine_dir, around, server = self.server_directory()
        # A server that runs holds a lock on it, as wineserver does.
        with open(server / "lock", "wb") as lock:
            fcntl.lockf(lock, fcntl.LOCK_EX)
            with subprocess.Popen([sys.executable, WINE, "stop", wine_dir]) as stop:
                with self.assertRaises(subprocess.TimeoutExpired):
                    stop.wait(timeout=1)
                self.assertTrue((server / "lock").exists())
                fcntl.lockf(lock, fcntl.LOCK_UN)
                self.assertEqual(stop.wait(timeout=60), 0)
        self.assertFalse(around.exists())


if __name__ == "__main__":
    sys.dont_write_bytecode = True
    unittest.main(verbosity=2)
