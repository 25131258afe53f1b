#!/usr/bin/env python3
"""Tests of the fibonacci executable, run as a separate process: its output,
exit status and standard error are all it shows of itself. TermFunctionTest
asks its getTermFib through TERM_PROBE, and CallCountTest counts the calls
through CALL_COUNTER: the same source built with a front door, and with hooks
that count (tools/). LessonCodeTest runs LESSON_CODE, which lesson_code.py
makes from the lesson's C++. A case that needs what the system lacks is
skipped, and says what is missing.

usage: test_fibonacci.py [--emulator=WORD]... [--wine=WINE_DIR] [--call-counter=CALL_COUNTER]
                         [--lesson-code=LESSON_CODE] PROGRAM TERM_PROBE
                         [unittest's options and cases]
       test_fibonacci.py --list

A PROGRAM that ends in .exe is a Windows build: its line ends are CRLF, and
the cases that need POSIX are skipped. Each --emulator gives a word of the
command that runs the build's executables, as --emulator=-L for one that
starts with -. --wine says that the emulator is Wine, whose WINE_DIR
wine.py set-up has made. Without --call-counter, which a compiler that cannot
count calls does not build, CallCountTest is skipped. --list prints the name
of every case.
"""

import argparse
import concurrent.futures
import contextlib
import errno
import os
import random
import re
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


# The terms at the one-based positions 1 to 47, the last whose term fits an
# int, worked out by a loop over two running values, as the listing does:
# position n holds TERMS[n - 1].
TERMS = [0, 1]
while len(TERMS) < 47:
    TERMS.append(TERMS[-1] + TERMS[-2])


class ProgramTest(unittest.TestCase):
    """A case that runs the program or a probe, in the build's surroundings."""

    # The command line, read before the cases are made.
    settings = None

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
        def prepare_child():
            if ignore_sigpipe:
                signal.signal(signal.SIGPIPE, signal.SIG_IGN)
            if limit_file_size is not None:
                # Past the limit a write fails with EFBIG instead of raising SIGXFSZ.
                signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
                resource.setrlimit(resource.RLIMIT_FSIZE, (limit_file_size, limit_file_size))
            if close_stdin:
                os.close(0)

        if self.settings.wine:
            env = self.settings.wine_environment
        elif env is not None:
            env = {**{name: value for name, value in os.environ.items()
                      if name.startswith("QEMU_")}, **env}
        streams = {"stdin": subprocess.DEVNULL, "stdout": subprocess.PIPE,
                   "stderr": subprocess.PIPE, **streams}
        command = [*self.settings.emulator, executable or self.settings.program, *args]
        said = subprocess.run(command, env=env, timeout=RUN_SECONDS, check=False,
                              preexec_fn=prepare_child if os.name == "posix" else None, **streams)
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
        received = b""
        try:
            while chunk := os.read(controller, 4096):
                received += chunk
        except OSError as error:  # EIO once the last writer is gone
            if error.errno != errno.EIO:
                raise
        finally:
            os.close(controller)
        if stream == "stdout":
            stdout = received
        elif stream == "stderr":
            stderr = received
        return status, stdout, stderr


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


class SourceTest(unittest.TestCase):
    """The shape of main.cpp, which keeps the tests' builds honest."""

    def test_no_build_of_the_source_can_tell_itself_apart(self):
        self.assertEqual(shape_faults(SOURCE.read_text()), [])

    def test_a_fault_is_seen_however_it_is_spelled(self):
        # Each is put at the top of getTermFib's body, or before it, and
        # written as C++ allows, to slip past a reading that takes one token
        # for another: a digit separator for a character literal, a quote in
        # a raw string for the end of it, a spliced line, a digraph.
        body, before = "int getTermFib(int n)\n{\n", "int main()\n"
        cases = {
            "a static table": (body, "static int known[48] = {};\n"),
            "a table at namespace scope": (before, "int known[48] = {};\n"),
            "a count at namespace scope": (before, "int calls;\n"),
            "an object at namespace scope made like a call": (before, "int calls(0);\n"),
            "a closure at namespace scope": (before, "auto count = [](int n) { return n; };\n"),
            "a table in a namespace": (before, "namespace { int known[48]; }\n"),
            "a conditional on the probes' renaming": (body, "#ifdef main\n#endif\n"),
            "a static between digit separators":
                (body, "const int ten = 1'0;\nstatic int known[48] = {};\nconst int two = 2'0;\n"),
            "a static after a raw string of a quote":
                (body, 'const char *quote = R"(")";\nstatic int known[48] = {}; // "\n'),
            "a static across a spliced line": (body, "sta\\\ntic int known[48] = {};\n"),
            "a conditional spelled with a digraph": (body, "%:ifdef main\n%:endif\n"),
        }
        for name, (where, fault) in cases.items():
            with self.subTest(name):
                source = SOURCE.read_text()
                self.assertIn(where, source)
                where_fault = where + fault if where == body else fault + where
                self.assertNotEqual(shape_faults(source.replace(where, where_fault, 1)), [])

    def test_harmless_cpp_passes(self):
        # None of these can remember between calls or tell a build apart.
        cases = {
            "attributes and noexcept":
                ("int getTermFib(int n)", "[[nodiscard]] int getTermFib(int n) noexcept"),
            "a const parameter in the definition":
                ("int getTermFib(int n)\n{", "int getTermFib(const int n)\n{"),
            "a helper function":
                ("int main()\n", "int getTermHelper(int n, int k = 2);\n\nint main()\n"),
            "a using-declaration": ("int main()\n", "using std::cout;\n\nint main()\n"),
        }
        for name, (text, harmless) in cases.items():
            with self.subTest(name):
                source = SOURCE.read_text()
                self.assertIn(text, source)
                self.assertEqual(shape_faults(source.replace(text, harmless)), [])


# A function's head at namespace scope, its body taken out: attributes,
# specifiers and a return type, a name, parameters that each start with a
# name (so not a literal, which makes an object), then qualifiers.
FUNCTION = re.compile(r"""(?:\[\[[^]]*\]\]\s*)* [\w:<>,*&\s]*? \w+ \s* \(
                          (?:\s* (?:\[\[[^]]*\]\]\s*)* [A-Za-z_][^,()]* (?:,(?=\s*\S))?)* \s* \)
                          (?:\s* (?:const|noexcept(?:\s*\([^()]*\))?|override|final
                                 |->[\w:<>,*&\s]+))*""", re.X)


def shape_faults(source):
    """What in the C++ source could tell the tests' builds of it apart. They
    count and probe other builds of this same source: a preprocessor
    conditional could tell those builds apart, and an object of static or
    thread storage duration could remember between calls. So main.cpp may
    have neither: no directive but #include, no static or thread_local, and
    at namespace scope only functions and using-declarations."""
    # Lines joined where a backslash splices them, as the compiler does first;
    # then a comment is blanked out, and a literal or a number made a 0.
    code = re.sub(r"""
          (//[^\n]* | /\*.*?\*/)
        | (?<!\w)(?:u8|[uUL])?R"([^()\\\s]{0,16})\(.*?\)\2"
        | (?<![\w.])\.?\d(?:[eEpP][+-]|'?[\w.])*
        | (?:u8|[uUL])?"(?:\\.|[^"\\\n])*" | (?:u8|[uUL])?'(?:\\.|[^'\\\n])*'
        """, lambda found: " " if found[1] else "0", source.replace("\\\n", ""),
                  flags=re.DOTALL | re.VERBOSE)
    faults = []
    # %: is the digraph of #.
    directive = r"^\s*(?:#|%:)\s*(\w*)"
    faults += [f"#{name}" for name in re.findall(directive, code, re.M) if name != "include"]
    faults += re.findall(r"\b(?:static|thread_local)\b", code)
    while re.search(r"\{[^{}]*\}", code):
        code = re.sub(r"\{[^{}]*\}", ";", code)
    outside = {" ".join(part.split()) for part in re.sub(directive + ".*", "", code, flags=re.M)
               .split(";")}
    faults += sorted(part for part in outside - {""}
                     if not (FUNCTION.fullmatch(part) or part.startswith("using ")))
    return faults


def main():
    parser = argparse.ArgumentParser(usage=__doc__.split("\n\n")[1][7:])
    parser.add_argument("--emulator", action="append", default=[], metavar="WORD")
    parser.add_argument("--wine", metavar="WINE_DIR")
    parser.add_argument("--call-counter", metavar="CALL_COUNTER")
    parser.add_argument("--lesson-code", metavar="LESSON_CODE")
    parser.add_argument("--list", action="store_true")
    arguments, rest = parser.parse_known_args()
    if not arguments.list:
        if len(rest) < 2:
            parser.error("PROGRAM and TERM_PROBE are needed")
        # Paths, even bare names, so that no installed copy on the PATH is tested.
        (arguments.program, arguments.term_probe, arguments.call_counter,
         arguments.lesson_code) = (path and str(Path(path).absolute()) for path in
                                   [*rest[:2], arguments.call_counter, arguments.lesson_code])
        rest = rest[2:]
        arguments.windows = arguments.program.endswith(".exe")
    arguments.emulator = tuple(arguments.emulator)
    arguments.wine_environment = arguments.wine and wine.environment(arguments.wine)
    ProgramTest.settings = arguments
    if arguments.list:
        suite = unittest.defaultTestLoader.loadTestsFromModule(sys.modules[__name__])
        print("\n".join(test.id().split(".", 1)[1] for case in suite for test in case))
        return
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
