#!/usr/bin/env python3
"""Tests of the fibonacci executable, run as a separate process: its output,
exit status and standard error are all it shows of itself. What they test is
given in the environment, as CTest gives it to each case, and then any of
Python's test runners runs them, as CONTRIBUTING.md shows: FIBONACCI, the
program, where a .exe is a Windows build, with CRLF line ends and no POSIX
cases; TERM_PROBE and CALL_COUNTER, the same source with a front door to
getTermFib and with hooks that count its calls (tools/); LESSON_CODE, which
lesson_code.py makes from the lesson's C++; EMULATOR, a CMake list, the
command that runs the build's executables, and WINE_DIR, where wine.py set-up
made Wine's prefix for it; COMPILE_COMMANDS, the build's
compile_commands.json, and NM, through which SourceTest asks the compiler. A
case that needs what is not given, or what the system lacks, is skipped with
the reason. Run as a script, it runs unittest's command line; with --list
alone, it prints the name of every case."""

import concurrent.futures
import collections
import contextlib
import difflib
import errno
import json
import os
import random
import runpy
import re
import shlex
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

# wine.py sits beside this file; it is found even where Python leaves the
# script's directory off its path, and not compiled into a cache here.
sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.dont_write_bytecode = True
import wine  # noqa: E402

try:
    import pty
    import resource
    import tty
except ImportError:  # Windows' own Python, whose cases skip what needs them
    pty = resource = tty = None

SOURCE = Path(__file__).resolve().parent.parent / "main.cpp"
FIXTURE = (Path(__file__).parent / "expected-report.txt").read_bytes()
# Within the time that CTest gives a case (tests/CMakeLists.txt), so that a
# run that hangs fails the case with a reason.
RUN_SECONDS = 100


# What subprocess sets up only through preexec_fn, which is not safe beside
# threads, a Python of its own sets up before it becomes the command: a limit
# on the size of a file, past which a write fails with EFBIG, since this
# Python too ignores SIGXFSZ; or standard input closed.
PREPARE = """import os, resource, sys
limit, close, *command = sys.argv[1:]
if limit:
    resource.setrlimit(resource.RLIMIT_FSIZE, (int(limit), int(limit)))
if close:
    os.close(0)
os.execvp(command[0], command)
"""

# The terms at the one-based positions 1 to 47, the last whose term fits an
# int, worked out by a loop over two running values, as the listing does:
# position n holds TERMS[n - 1].
TERMS = [0, 1]
while len(TERMS) < 47:
    TERMS.append(TERMS[-1] + TERMS[-2])


# What the environment names to test, read before the first case runs.
Settings = collections.namedtuple("Settings", "program term_probe call_counter lesson_code"
                                  " emulator wine_environment windows compile_commands nm")
SETTINGS = None


def setUpModule():  # noqa: N802, unittest's name
    global SETTINGS  # pylint: disable=global-statement
    if not os.environ.get("FIBONACCI") or not os.environ.get("TERM_PROBE"):
        sys.exit("test_fibonacci.py: FIBONACCI and TERM_PROBE name nothing to test: run ctest"
                 " in a build, or see this module's docstring")

    def path(name):
        # Absolute, even a bare name, so that no installed copy on the PATH is tested.
        given = os.environ.get(name)
        return given and str(Path(given).absolute())

    wine_dir = os.environ.get("WINE_DIR")
    SETTINGS = Settings(
        program=path("FIBONACCI"), term_probe=path("TERM_PROBE"),
        call_counter=path("CALL_COUNTER"), lesson_code=path("LESSON_CODE"),
        emulator=tuple(filter(None, os.environ.get("EMULATOR", "").split(";"))),
        wine_environment=wine_dir and wine.environment(wine_dir),
        windows=os.environ["FIBONACCI"].endswith(".exe"),
        compile_commands=path("COMPILE_COMMANDS"), nm=os.environ.get("NM"))


class ProgramTest(unittest.TestCase):
    """A case that runs the program or a probe, in the build's surroundings."""

    @property
    def settings(self):
        return SETTINGS

    @property
    def line_end(self):
        # A Windows console program writes its line ends in text mode.
        return b"\r\n" if self.settings.windows else b"\n"

    @property
    def report(self):
        return FIXTURE.replace(b"\n", self.line_end)

    def run_program(self, *args, executable=None, env=None, limit_file_size=None,
                    ignore_sigpipe=False, close_stdin=False, **streams):
        """Runs the program, or another executable of the build, under the
        emulator if there is one; returns (status, stdout, stderr), each
        stream None unless it was captured. An env of the case's own keeps
        the QEMU_* variables that tell qemu where the libraries are."""
        if self.settings.wine_environment:
            env = self.settings.wine_environment
        elif env is not None:
            env = {**{name: value for name, value in os.environ.items()
                      if name.startswith("QEMU_")}, **env}
        streams = {"stdin": subprocess.DEVNULL, "stdout": subprocess.PIPE,
                   "stderr": subprocess.PIPE, **streams}
        command = [*self.settings.emulator, executable or self.settings.program, *args]
        if limit_file_size is not None or close_stdin:
            command = [sys.executable, "-c", PREPARE, str(limit_file_size or ""),
                       "close" if close_stdin else "", *command]
        # Python ignores SIGPIPE and SIGXFSZ, and a child keeps what it ignores
        # unless subprocess restores them.
        said = subprocess.run(command, env=env, timeout=RUN_SECONDS, check=False,
                              restore_signals=not ignore_sigpipe, **streams)
        return said.returncode, said.stdout, said.stderr

    @property
    def probes(self):
        """term-probe, and call-counter where the build has it."""
        return list(filter(None, [self.settings.term_probe, self.settings.call_counter]))

    def run_probe(self, *positions, executable=None):
        return self.run_program(*map(str, positions),
                                executable=executable or self.settings.term_probe)

    def posix_only(self, reason):
        if self.settings.windows:
            self.skipTest(f"POSIX only: {reason}")

    def lines(self, said):
        return said.split(self.line_end)[:-1]

    def calls_counted(self, stderr):
        """The count in each line that call-counter writes, for each call of
        getTermFib from outside it."""
        return [int(re.fullmatch(rb"call-counter: a call of getTermFib from outside it made"
                                 rb" (\d+) calls?", line)[1]) for line in self.lines(stderr)]

    def datagrams(self, stream, **kwargs):
        """Runs the program with stream, "stdout" or "stderr", on a datagram
        socket, where each write(2) arrives as a datagram of its own; returns
        the status and the datagrams, the program having ended."""
        ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_DGRAM)
        with ours:
            with theirs:
                status, _, _ = self.run_program(**{stream: theirs}, **kwargs)
            ours.setblocking(False)
            written = []
            with contextlib.suppress(BlockingIOError):
                while True:
                    written.append(ours.recv(4096))
        return status, written

    def run_into(self, target, stream="stdout", **kwargs):
        """Runs the program with stream on target, a context manager that
        yields a file or a descriptor; a file that can be read gives back
        what the program wrote there."""
        with target as opened:
            status, stdout, stderr = self.run_program(**{stream: opened}, **kwargs)
            if stream == "stdout" and hasattr(opened, "readable") and opened.readable():
                opened.seek(0)
                stdout = opened.read()
            return status, stdout, stderr

    def write_error(self, reason, program="fibonacci"):
        """The one line that the program writes when a write fails for reason."""
        return f"{program}: write error: {os.strerror(reason)}".encode() + self.line_end

    def run_on_terminal(self, stream, **kwargs):
        """Runs the program with stream on a raw pseudo-terminal, which gives
        back the bytes written as they were written, and which nobody types
        on; returns (status, stdout, stderr), with what the terminal received
        in place of stream's."""
        controller, terminal = pty.openpty()
        try:
            tty.setraw(terminal)
            status, stdout, stderr = self.run_program(**{stream: terminal}, **kwargs)
        finally:
            os.close(terminal)
        received = received_by(controller)
        if stream == "stdout":
            stdout = received
        elif stream == "stderr":
            stderr = received
        return status, stdout, stderr


def received_by(controller):
    """What the controller of a pseudo-terminal received, read to the end
    once nothing holds the terminal open; closes the controller."""
    received = b""
    try:
        while chunk := os.read(controller, 4096):
            received += chunk
    except OSError as error:  # EIO once the last writer is gone
        if error.errno != errno.EIO:
            raise
    finally:
        os.close(controller)
    return received


@contextlib.contextmanager
def hung_up_terminal():
    """Yields a pseudo-terminal whose other end is closed, as when its window
    is closed: a write there fails with EIO."""
    controller, terminal = pty.openpty()
    os.close(controller)
    try:
        yield terminal
    finally:
        os.close(terminal)


@contextlib.contextmanager
def pipe(reader=True, full=False):
    """Yields the write end of a pipe, with its read end open or closed; a
    full one is also non-blocking, so that a write fails with EAGAIN."""
    read_end, write_end = os.pipe()
    if not reader:
        os.close(read_end)
    if full:
        os.set_blocking(write_end, False)
        with contextlib.suppress(BlockingIOError):
            while True:
                os.write(write_end, b"x" * 65536)
    try:
        yield write_end
    finally:
        os.close(write_end)
        if reader:
            os.close(read_end)


class ReportTest(ProgramTest):
    """Every normal run writes the same report and nothing else."""

    def test_fixture_is_intact(self):
        # Guards the comparisons below against an editor's rewrite.
        self.assertEqual(len(FIXTURE), 159)
        self.assertTrue(FIXTURE.endswith(b"144, "))

    def test_same_report_whatever_the_surroundings(self):
        ignored = [["--help"], ["-h"], ["--version"], ["-V"], ["-v"], ["/?"], ["5", "", "a b"]]
        self.assert_same_report({
            "plain run into a pipe": lambda: self.run_program(),
            **{f"arguments {words} are ignored": lambda words=words: self.run_program(*words)
               for words in ignored},
            # The file's offset is shared with the child: one byte read moves it.
            "standard input on a file full of data, never read": self.run_with_stdin_on_file,
            # Nobody writes or closes the pipe: one read would wait for ever.
            "standard input on an open, empty pipe, never awaited":
                lambda: self.run_into(pipe(), "stdin"),
            "output to a regular file": lambda: self.run_into(tempfile.TemporaryFile()),
            "output appended to a file that holds a line": self.run_appending,
        })

    def test_same_report_in_posix_surroundings(self):
        self.posix_only("closes a descriptor in the child, empties the environment that"
                        " Windows and Wine need, names a POSIX locale and opens a terminal")
        self.assert_same_report({
            "standard input closed": lambda: self.run_program(close_stdin=True),
            "empty environment": lambda: self.run_program(env={}),
            # A program that took up the environment's locale would stop here:
            # the C++ library throws for a locale name it cannot load.
            "a locale that is not installed":
                lambda: self.run_program(env={"LC_ALL": "xx_XX.UTF-8"}),
            "output to a terminal": lambda: self.run_on_terminal("stdout"),
            # A program that waited for Enter there would hang the user's shell.
            "standard input on a terminal, never awaited": lambda: self.run_on_terminal("stdin"),
        })

    @unittest.skipUnless(os.name == "posix", "reads the report from a Unix domain socket")
    def test_report_arrives_at_its_flushes(self):
        # The second and third lines end with a flush, and the listing is
        # written at the end: so three writes, neither fewer nor more, into a
        # pipe, a file or a socket. (A terminal gets a fourth: the C library
        # line-buffers one, so the banner goes out at its line feed.)
        banner, second, third, listing = self.report.split(self.line_end)
        status, written = self.datagrams("stdout")
        self.assertEqual(status, 0)
        self.assertEqual(written, [banner + self.line_end + second + self.line_end,
                                   third + self.line_end, listing])

    def assert_same_report(self, cases):
        for name, run_case in cases.items():
            with self.subTest(name):
                self.assertEqual(run_case(), (0, self.report, b""))

    def run_with_stdin_on_file(self):
        with tempfile.TemporaryFile() as file:
            file.write(b"13\n" * 100_000)
            file.seek(0)
            result = self.run_program(stdin=file)
            self.assertEqual(file.tell(), 0, "standard input was read")
            return result

    def run_appending(self):
        """Runs the program as `fibonacci >> log` does, on a file that holds
        a line already; returns what follows that line."""
        earlier = b"an earlier line" + self.line_end
        with tempfile.TemporaryDirectory() as scratch:
            log = Path(scratch, "log")
            log.write_bytes(earlier)
            with open(log, "ab") as appended:
                status, _, stderr = self.run_program(stdout=appended)
            written = log.read_bytes()
        self.assertEqual(written[:len(earlier)], earlier, "the file's earlier line is gone")
        return status, written[len(earlier):], stderr


class WriteFailureTest(ProgramTest):
    """A failed write is reported on one line of standard error and in the
    exit status, with the reason of the failure itself."""

    @unittest.skipUnless(os.path.exists("/dev/full"), "this system has no /dev/full")
    def test_full_disk_is_reported(self):
        status, _, stderr = self.run_into(open("/dev/full", "wb"))
        self.assertEqual((status, stderr), (1, self.write_error(errno.ENOSPC)))

    def test_failed_write_is_reported(self):
        self.posix_only("ignores SIGPIPE, makes a pipe non-blocking, and expects POSIX's"
                        " reasons")
        cases = {
            # Unlike a closed descriptor, one that is open cannot be taken by
            # a file that a preloaded library opens as the program starts.
            "standard output open for reading only": (errno.EBADF, open(os.devnull, "rb")),
            "pipe without reader, SIGPIPE ignored": (errno.EPIPE, pipe(reader=False)),
            "a full pipe that does not wait": (errno.EAGAIN, pipe(full=True)),
            "a terminal that has hung up": (errno.EIO, hung_up_terminal()),
        }
        for name, (reason, target) in cases.items():
            with self.subTest(name):
                status, _, stderr = self.run_into(target, ignore_sigpipe=True)
                self.assertEqual((status, stderr), (1, self.write_error(reason)))

    # Wine runs on the same kernel, so its programs meet the limit too.
    @unittest.skipIf(resource is None, "this system has no setrlimit")
    def test_failure_of_the_last_write_is_reported(self):
        # One byte short of the report, so the first writes succeed and only
        # the listing's, the last, fails; it fails only if it is flushed
        # before the program checks its output. Wine gives the failure as an
        # invalid argument.
        reason = errno.EINVAL if self.settings.windows else errno.EFBIG
        self.assertEqual(self.run_into(tempfile.TemporaryFile(),
                                       limit_file_size=len(self.report) - 1),
                         (1, self.report[:-1], self.write_error(reason)))

    def test_message_is_one_write(self):
        if self.settings.windows:
            self.skipTest("Windows' C runtime writes perror's message in four pieces: the"
                          " words, ': ', the reason and the line end")
        with open(os.devnull, "rb") as read_only:
            status, written = self.datagrams("stderr", stdout=read_only)
        self.assertEqual((status, written), (1, [self.write_error(errno.EBADF)]))

    def test_message_on_a_terminal_is_the_one_line(self):
        self.posix_only("opens a terminal")
        with open(os.devnull, "rb") as read_only:
            said = self.run_on_terminal("stderr", stdout=read_only)
        self.assertEqual(said, (1, None, self.write_error(errno.EBADF)))

    @unittest.skipUnless(os.path.exists("/dev/full"), "this system has no /dev/full")
    def test_failed_write_of_a_probe_is_reported(self):
        # call-counter's count of the call comes first, on a descriptor of its own.
        for probe in self.probes:
            with self.subTest(Path(probe).name), open("/dev/full", "wb") as full:
                status, _, stderr = self.run_program("5", executable=probe, stdout=full)
                error = self.write_error(errno.ENOSPC, Path(probe).stem)
                self.assertEqual((status, stderr[-len(error):]), (1, error))

    def test_pipe_without_reader_ends_by_sigpipe_quietly(self):
        self.posix_only("ends by SIGPIPE")
        # The reader is gone before the first write: the default SIGPIPE ends
        # the process without a message, as it does any Unix tool.
        status, _, stderr = self.run_into(pipe(reader=False))
        self.assertEqual((status, stderr), (-signal.SIGPIPE, b""))


class TermFunctionTest(ProgramTest):
    """getTermFib, asked through the probes, against a loop here; and the
    probes' refusal of anything that is not a position."""

    def test_term_at_every_position(self):
        # Position 47, the last whose term fits an int, takes about as long as
        # 1 to 45 together, and 46 about 0.6 of that: three runs at once. Under
        # qemu-user, ten to twenty times as slow, the check stops at 40.
        emulated = self.settings.emulator and not self.settings.windows
        groups = [range(1, 41)] if emulated else [range(1, 46), [46], [47]]
        with concurrent.futures.ThreadPoolExecutor() as runs:
            said = list(runs.map(lambda positions: self.run_probe(*positions), groups))
        for positions, (status, stdout, stderr) in zip(groups, said):
            self.assertEqual((status, stderr), (0, b""))
            self.assertEqual(self.lines(stdout), [str(TERMS[n - 1]).encode() for n in positions])

    def test_every_position_below_1_gives_0(self):
        # Every position from -99 to 0, and a spread of 300 down to -2³¹, the
        # same every run.
        spread = random.Random(47).sample(range(-2**31, -99), 300)
        positions = [*range(-99, 1), *spread, -2**31]
        self.assertEqual(self.run_probe(*positions),
                         (0, (b"0" + self.line_end) * len(positions), b""))

    def test_bad_position_is_refused(self):
        # Each comes after a good position, which must not be answered either.
        for probe in self.probes:
            for argument in ["abc", "12abc", "", " 12", "48", "2147483648", "-2147483649"]:
                with self.subTest(probe=Path(probe).name, argument=argument):
                    refusal = (f"{Path(probe).stem}: not a position: '{argument}' (give whole"
                               " numbers up to 47)").encode() + self.line_end
                    self.assertEqual(self.run_probe("5", argument, executable=probe),
                                     (2, b"", refusal))

    def test_time_without_a_position_is_refused(self):
        for probe in self.probes:
            with self.subTest(Path(probe).name):
                status, stdout, stderr = self.run_probe("--time", executable=probe)
                self.assertEqual((status, stdout), (2, b""))
                self.assertTrue(stderr.startswith(f"usage: {Path(probe).stem} ".encode()), stderr)


class CallCountTest(ProgramTest):
    """The calls of getTermFib, counted in call-counter: the program's own
    source, built with hooks that count every call."""

    def setUp(self):
        self.call_counter = self.settings.call_counter
        if self.call_counter is None:
            self.skipTest("no call-counter: this compiler cannot count calls")

    def test_report_makes_one_call_of_getTermFib_for_its_term(self):
        # The program as built, counted until its process ends: one call from
        # outside getTermFib, which makes 2·getTermFib(13) − 1 = 287 calls for
        # the term at 12. Any other line means that main called it otherwise,
        # or the listing, or an exit handler, called it too.
        status, stdout, stderr = self.run_program(executable=self.call_counter)
        self.assertEqual((status, stdout), (0, self.report))
        self.assertEqual(self.calls_counted(stderr), [287],
                         "the calls of getTermFib from outside it, each with the calls it made")

    def test_calls_are_the_double_recursion(self):
        # Each call above position 2 makes two more, so position n takes
        # 2·getTermFib(n+1) − 1 calls. A loop, a table, or anything else that
        # remembers between calls makes another number: every position to 30
        # is asked, from 30 down, then again from 1 up; a position twice in a
        # row, as the timer asks; and 40, where a shortcut kept for large
        # positions shows, about a second of counting.
        positions = [*range(30, 0, -1), *range(1, 31, 3), 33, 12, 12, 33, 40]
        status, stdout, stderr = self.run_probe(*positions, executable=self.call_counter)
        self.assertEqual((status, self.lines(stdout)),
                         (0, [str(TERMS[n - 1]).encode() for n in positions]))
        counted = self.calls_counted(stderr)
        self.assertEqual(len(counted), len(positions), stderr)
        for n, made in zip(positions, counted):
            with self.subTest(position=n):
                self.assertEqual(made, 2 * TERMS[n] - 1, f"calls of getTermFib({n})")

    def test_time_is_that_of_one_call(self):
        # The timer doubles a batch of calls, from 1, until one takes at least
        # 20 ms, and divides that batch's time by its calls. call-counter
        # counts each call: 2·calls − 1 in all. So one call's time, times the
        # last batch's calls, is at least 20 ms, and at most the whole run.
        started = time.monotonic()
        status, stdout, stderr = self.run_probe("--time", 5, executable=self.call_counter)
        whole_run = time.monotonic() - started
        self.assertEqual(status, 0, stderr)
        value, nanoseconds = re.fullmatch(rb"(\d+) (\S+) ns", self.lines(stdout)[0]).groups()
        self.assertEqual(int(value), TERMS[5 - 1])
        calls = len(self.calls_counted(stderr))
        batch = (calls + 1) // 2
        self.assertEqual((calls, batch & (batch - 1)), (2 * batch - 1, 0), "batches not doubled")
        one_call = float(nanoseconds) * 1e-9
        # The time is written with six digits.
        self.assertGreaterEqual(one_call * batch * (1 + 1e-5), 0.020)
        self.assertLessEqual(one_call * batch, whole_run)


class LessonCodeTest(ProgramTest):
    """The lesson's C++, as README.md and doc/answers.md hold it, which
    lesson_code.py makes into LESSON_CODE: each function at every position."""

    def test_every_function_of_the_lesson_gives_every_term(self):
        if self.settings.lesson_code is None:
            self.skipTest("no lesson-code given")
        status, stdout, stderr = self.run_program(executable=self.settings.lesson_code)
        # A wrong term, and undefined behaviour that the sanitizer reports,
        # end it with status 1. The sanitizer's runtime may warn of itself on
        # standard error, as where there is no /proc to name the executable.
        self.assertEqual(status, 0, (stdout + stderr).decode())
        self.assertRegex(stdout, rb"^\d+ functions checked at \d+ positions, 0 terms wrong\s*$")


class DocumentTest(ProgramTest):
    """The figures that the documents' prose gives, as the program, its
    tests and the bench scripts' model of the calls give them now. What the
    documents show a command printing is checked by running it (tests/
    doc_blocks.py check, in CI)."""

    def test_figures_are_what_the_program_gives(self):
        for document, words, figures in figures_of(self):
            with self.subTest(document=document, words=words):
                text = (SOURCE.parent / document).read_text(encoding="utf-8")
                # Each figure is a {}; the words around them may wrap, in a
                # comment of C++ or Python too.
                figure = r"(\w+(?:[.,]\w+)*)"
                pattern = r"[\s/#]+".join(re.escape(word).replace(r"\{\}", figure)
                                          for word in words.split())
                found = re.search(pattern, text)
                self.assertIsNotNone(found, f"{document} no longer says '{words}': reword its"
                                            " row in figures_of with it")
                line = text.count("\n", 0, found.start()) + 1
                said = [figure.replace(",", "") for figure in found.groups()]
                self.assertEqual(said, [str(figure) for figure in figures],
                                 f"{document}:{line}: '{found[0]}'")


# Small numbers as the documents spell them.
WORDS = ["none", "one", "two", "three", "four", "five", "six"]


def figures_of(case):
    """Each figure that the documents' prose gives of the program,
    as (document, the words around it with {} for each figure, the figures),
    worked out from the program, the tests and call-tree.py's model."""
    model = runpy.run_path(str(SOURCE.parent / "bench" / "call-tree.py"))
    tree, branch = model["call_tree"], model["deepest_branch"]
    calls = {n: len(tree(n)) for n in (6, 12)}
    remembered = {n: len(tree(n, remember=True)) for n in (6, 12)}
    # The report as POSIX line ends have it, which the manual page describes.
    with tempfile.TemporaryFile() as written:
        report = case.run_into(written)[1].replace(case.line_end, b"\n")
    with open(os.devnull, "rb") as read_only:
        failed = case.run_program(stdout=read_only)[0]
    lines = report.count(b"\n")
    cmake = (SOURCE.parent / "tests" / "CMakeLists.txt").read_text()
    steps = re.search(r"set\(step_seconds (\d+)\)|$", cmake)[1]
    batch = re.search(r"minimumBatchTime\{(\d+)\}",
                      (SOURCE.parent / "tools" / "term-probe.cpp").read_text())[1]
    last = len(TERMS)
    # TERMS on, past an int, up to the last term that 64 bits hold.
    terms = list(TERMS)
    while terms[-1] + terms[-2] < 2**64:
        terms.append(terms[-1] + terms[-2])
    wider = len(terms)
    return [
        ("README.md", "always prints the same {} bytes", [len(FIXTURE)]),
        ("README.md", "position 12 holds **{}**", [TERMS[11]]),
        ("README.md", "so the listing ends at **{}**", [TERMS[12]]),
        ("README.md", "The {} calls of getTermFib(6) as a tree, beside the loop's {} passes",
         [calls[6], WORDS[6]]),
        ("README.md", "getTermFib(6) asks for position 3 {} times",
         [WORDS[sum(1 for k, _, _ in tree(6) if k == 3)]]),
        ("README.md", "so {} for the {} at 12; `main`'s loop goes on to {}, at position {},"
                      " and makes {}", [12 - 2, TERMS[11], TERMS[12], 13, 13 - 2]),
        ("README.md", "`term-probe {}`, whose source makes 2·getTermFib({}) − 1 calls", [30, 31]),
        ("README.md", "The {} calls of getTermMemo(6), which remembers each term: a chain of"
                      " first calls, each above position 2 with a second call beside it, {} of"
                      " them looked up, beside the loop's {} passes",
         [remembered[6], WORDS[sum(1 for *_, looked_up in tree(6, remember=True) if looked_up)],
          WORDS[6]]),
        ("README.md", "2·getTermFib(n+1) − 1 ({}) | getTermFib(n+1) − 1 ({}) | a stack of n − 1"
                      " frames ({})", [calls[12], (calls[12] - 1) // 2, len(branch(tree(12)))]),
        ("README.md", "2n − 2 ({}): its own, and getTermMemo's 2n − 3 | n − 2 ({}) | a stack one"
                      " frame deeper, n ({}), and a table of {} terms",
         [remembered[12] + 1, 12 - 2, len(branch(tree(12, remember=True))) + 1, last + 1]),
        ("README.md", "| 1 | n − 2 ({}) | a table of {} terms", [12 - 2, last + 1]),
        ("README.md", "| none | n − 2 ({}; `main`'s own goes on to {} with {})",
         [12 - 2, TERMS[12], 13 - 2]),
        ("README.md", "would overflow at position {}", [last]),
        ("README.md", "{} at {}, where the loop makes {} additions. Up to {}",
         [(last - 1).bit_length(), last, last - 2, last]),
        ("README.md", "`unsigned long long` reaches position {}", [wider]),
        ("README.md", "exits with status {}", [failed]),
        ("doc/answers.md", "twice getTermFib({}) less one", [7 + 1]),
        ("doc/answers.md", "In the drawing, {} calls find their term remembered",
         [WORDS[sum(1 for _, _, looked_up in tree(7, remember=True) if looked_up)]]),
        ("doc/answers.md", "about φ²⁸ times as many calls as for 12, {} positions further",
         [40 - 12]),
        # Windows' text mode ends each line with a carriage return too.
        ("doc/building.md", "CRLF, so {} bytes", [len(FIXTURE) + FIXTURE.count(b"\n")]),
        ("doc/building.md", "after {} s by the test module's own limit, which names what it ran;"
                            " CTest's limit of {} s", [RUN_SECONDS, steps]),
        ("doc/fibonacci.1", "writes one fixed report of {} bytes", [len(report)]),
        ("doc/fibonacci.1", "has {} lines", [WORDS[lines + 1]]),
        ("doc/fibonacci.1", ".B {} Writing to standard output failed.", [failed]),
        ("main.cpp", "Valid for n from 1 to {}, the last position whose term fits an int",
         [last]),
        ("tests/test_fibonacci.py", "which makes 2·getTermFib({}) − 1 = {} calls for the term"
                                    " at 12", [13, calls[12]]),
        ("tests/test_fibonacci.py", "until one takes at least {} ms", [batch]),
    ]


class SourceTest(unittest.TestCase):
    """What the compiler makes of main.cpp in each build of it. The tests
    count and probe builds that differ from the program's only by their
    flags, the rename of main and the hooks; so no preprocessor conditional
    may tell the builds apart, and no object of static or thread storage
    duration may remember between calls."""

    def setUp(self):
        commands = SETTINGS.compile_commands
        if not commands or not Path(commands).is_file():
            self.skipTest("no compile_commands.json: only the Makefile and Ninja generators"
                          " write one")
        # A multi-config generator's builds, one set for each configuration.
        self.configurations = {}
        for build in builds_of(Path(commands), SOURCE):
            defined = [word for word in build[1] if word.startswith("-DCMAKE_INTDIR=")]
            self.configurations.setdefault(tuple(defined), []).append(build)
        self.builds = next(iter(self.configurations.values()), [])
        if len(self.builds) < 2 or not all({"-c", "-o"} <= set(argv) for _, argv, _ in self.builds):
            self.skipTest("main.cpp is not compiled with -c and -o, as GCC and Clang are:"
                          " the compiler cannot be asked the same way")

    def test_every_build_reads_the_same_source(self):
        for builds in self.configurations.values():
            self.assertEqual(differences(builds, SOURCE), [])

    def test_source_keeps_nothing_between_calls(self):
        if not SETTINGS.nm:
            self.skipTest("no nm to read the object files with")
        for builds in self.configurations.values():
            for build in builds:
                self.assertEqual(objects_kept(build, SOURCE, SETTINGS.nm), [], build[1])

    def test_the_check_tells_faults_from_harmless_code(self):
        # Small programs of the checks' own, each built as main.cpp is.
        both = "getTermFib(n - 1) + getTermFib(n - 2)"
        recursion = f"return n < 3 ? n - 1 : {both};"
        shortcut = "#ifndef main\nif (n == 12) {\n    return 89;\n}\n#endif\n"
        table = f"if (n > 2 && known[n] == 0) {{\n    known[n] = {both};\n}}\n"
        heads = {"noexcept and a const parameter": "int getTermFib(const int n) noexcept"}
        cases = {
            "a shortcut at 12 that only the program's build takes":
                ("", shortcut + recursion, "differs"),
            "a shortcut spelled with a digraph": ("", shortcut.replace("#", "%:") + recursion,
                                                  "differs"),
            "a static table": ("", "static int known[48] = {};\n" + table + recursion, "known"),
            "a count at namespace scope": ("int calls = 0;\n", "++calls;\n" + recursion,
                                           "calls"),
            "a table in an unnamed namespace":
                ("namespace\n{\nint known[48];\n}\n", table + recursion, "known"),
            "a thread_local depth": ("", "thread_local int depth = 0;\nif (++depth > 99) {\n"
                                     "    return depth;\n}\n" + recursion, "depth"),
            "noexcept and a const parameter": ("", recursion, None),
            "a helper in an unnamed namespace": ("namespace\n{\nint twice(int n)\n{\n"
                                                 "    return 2 * n;\n}\n}\n",
                                                 "return twice(n) / 2 < 3 ? n - 1 : 0;", None),
            "a static helper": ("static int half(int n)\n{\n    return n / 2;\n}\n",
                                "return half(2 * n) < 3 ? n - 1 : 0;", None),
            "a constexpr constant": ("constexpr int lastPosition = 47;\n",
                                     "return n > lastPosition ? 0 : n;", None),
            "a conditional that every build takes alike":
                ("", "#ifdef __cplusplus\n" + recursion + "\n#endif", None),
            "the word main in a string": ("", 'std::puts("main");\n' + recursion, None),
        }
        with tempfile.TemporaryDirectory() as scratch:
            for name, (before, body, fault) in cases.items():
                with self.subTest(name):
                    source = Path(scratch, "fixture.cpp")
                    head = heads.get(name, "int getTermFib(int n)")
                    source.write_text(
                        "#include <cstdio>\n\n" + head + ";\n" + before +
                        "\nint main()\n{\n    return getTermFib(12) == 89 ? 0 : 1;\n}\n\n" +
                        head + "\n{\n" + body + "\n}\n")
                    found = differences(self.builds, source)
                    if SETTINGS.nm:
                        found += objects_kept(self.builds[-1], source, SETTINGS.nm)
                    if fault is None:
                        self.assertEqual(found, [])
                    else:
                        self.assertTrue(any(fault in said for said in found), found)


def builds_of(compile_commands, source):
    """Each build's compilation of source, as (directory, words, the word
    that names source), from the compile commands that CMake exported."""
    return [(entry["directory"], entry.get("arguments") or shlex.split(entry["command"]),
             entry["file"])
            for entry in json.loads(compile_commands.read_text())
            if Path(entry["file"]).resolve() == source.resolve()]


def compiled(build, source, step, output):
    """Runs one build's compilation on source, with step, -E or -c, in place
    of -c, into output; the dependency files that the build keeps are left
    alone."""
    directory, argv, file = build
    command, words = [], iter(argv)
    for word in words:
        if word in ("-o", "-MF", "-MT", "-MQ"):
            next(words)
            command += ["-o", str(output)] if word == "-o" else []
        elif word == "-c":
            command += [step, "-P"] if step == "-E" else [step]
        elif word not in ("-MD", "-MMD"):
            command.append(str(source) if word == file else word)
    said = subprocess.run(command, cwd=directory, capture_output=True, text=True, check=False)
    if said.returncode != 0:
        raise AssertionError(f"{shlex.join(command)} failed:\n{said.stderr}")
    return output


def differences(builds, source):
    """What the preprocessor gives for source in the other builds, where it
    differs from what it gives in the first, with main named alike."""
    with tempfile.TemporaryDirectory() as scratch:
        texts = [compiled(build, source, "-E", Path(scratch, f"{number}.ii")).read_text()
                 for number, build in enumerate(builds)]
    lines = [re.sub(r"\breportMain\b", "main", text).split("\n") for text in texts]
    return [f"{shlex.join(build[1])} differs: {line}" for build, other in zip(builds[1:], lines[1:])
            for line in difflib.unified_diff(lines[0], other, n=0)][:20]


# The kinds of symbol that nm gives an object of static or thread storage
# duration that can change: data and bss, local or not; weak, unique and
# common objects; small data.
STORAGE_KINDS = set("BbDdVvuCGg")


def objects_kept(build, source, nm):
    """The objects of static or thread storage duration that the object
    file of source holds, by the names that the source gives them."""
    with tempfile.TemporaryDirectory() as scratch:
        obj = compiled(build, source, "-c", Path(scratch, "source.o"))
        said = subprocess.run([nm, "-P", obj], capture_output=True, text=True, check=True)
    kept = []
    for line in said.stdout.splitlines():
        name, kind = line.split()[:2]
        # Mach-O puts an underscore before every name; MinGW keeps a
        # thread_local's in a control block of its own.
        name = name[1:] if sys.platform == "darwin" else name.replace("__emutls_v.", "")
        # The source's own names are mangled to _Z, or plain identifiers;
        # the rest, with a dot or an underscore and a capital or a second
        # underscore, are the implementation's. Of the mangled, std's, such as
        # the ios_base::Init object that libstdc++ before GCC 13 puts in every
        # file, and the type descriptions that UBSan makes, read only, are not.
        source_gives = (name.startswith("_Z") and not name.startswith(("_ZSt", "_ZTI", "_ZTS"))
                        or re.fullmatch(r"[A-Za-z]\w*", name))
        if kind in STORAGE_KINDS and source_gives:
            kept.append(f"{name} ({kind})")
    return kept


if __name__ == "__main__":
    if sys.argv[1:] == ["--list"]:
        cases = unittest.defaultTestLoader.loadTestsFromModule(sys.modules[__name__])
        print("\n".join(test.id().split(".", 1)[1] for case in cases for test in case))
    else:
        unittest.main(verbosity=2)
