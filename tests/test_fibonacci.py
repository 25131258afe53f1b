#!/usr/bin/env python3
"""Tests of the fibonacci executable, run as a separate process: its output,
exit status and standard error are all it shows of itself. TermFunctionTest
checks its getTermFib on its own, through TERM_PROBE: a program that links
the same source and prints getTermFib(n), or how many calls it makes, for each
argument n, and counts the calls that the program's own run makes.

A case that needs what the system lacks is skipped and says what is missing.
Under Wine, the run owns WINE_DIR from its first case to its last, as wine.py
describes; a second run of the same tree waits for the first to end.
An exit status of 77 says that every case that was asked for was skipped,
and 1 that one failed, that the run was interrupted, or that the command
line named a case, a file or an emulator that is not there, which it says in
one line.
"""

import argparse
import contextlib
import errno
import functools
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import typing
import unittest
from pathlib import Path

# wine.py sits beside this file. It is found even where Python leaves the
# script's directory off its path (PYTHONSAFEPATH), and it is not compiled
# into a cache in the source tree.
sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.dont_write_bytecode = True
import wine  # noqa: E402

try:
    import pty
    import resource
    import tty
except ImportError:  # Windows' own Python, whose cases skip what needs them
    pty = resource = tty = None

FIXTURE = (Path(__file__).parent / "expected-report.txt").read_bytes()
# The time that all the runs of one case share, within the 120 s that CTest
# gives it, so that a run that never ends fails the case with a reason.
CASE_SECONDS = 100
SKIPPED_EVERY_CASE = 77


class Settings(typing.NamedTuple):
    """What the command line says of the build under test."""

    program: str
    term_probe: str
    # The command that runs them, word by word; empty for a native build.
    emulator: tuple
    windows: bool
    # The environment of every run under Wine; the caller's own otherwise.
    environment: typing.Optional[dict]

    @property
    def line_end(self):
        # A Windows console program writes its line ends in text mode.
        return b"\r\n" if self.windows else b"\n"

    @property
    def expected_report(self):
        return FIXTURE.replace(b"\n", self.line_end)


def terms_up_to(last):
    """Returns the terms at the one-based positions 1 to last, worked out by a
    loop over two running values, as the listing does: the term at position
    n is terms[n - 1]."""
    terms = [0, 1]
    while len(terms) < last:
        terms.append(terms[-1] + terms[-2])
    return terms[:last]


def skip_unless(available, missing):
    """Skips a case where available(case) is false, saying what is missing.
    It is asked only when the case runs, once the command line has been read."""

    def decorate(test):
        @functools.wraps(test)
        def run_if_available(self):
            if not available(self):
                self.skipTest(missing)
            test(self)

        return run_if_available

    return decorate


def posix_only(reason):
    """Skips a case for a Windows build, saying what in it only POSIX has."""
    return skip_unless(lambda case: not case.settings.windows, f"POSIX only: {reason}")


def writes_short_at_file_size_limit():
    """Whether a write that crosses RLIMIT_FSIZE writes up to the limit and the
    next one fails with EFBIG, as POSIX has it; tried in a child process."""
    with tempfile.TemporaryFile() as file:
        child = os.fork()
        if child == 0:
            works = False
            try:
                signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
                resource.setrlimit(resource.RLIMIT_FSIZE, (1, 1))
                works = os.write(file.fileno(), b"ab") == 1
                os.write(file.fileno(), b"c")
                works = False
            except OSError as error:
                works = works and error.errno == errno.EFBIG
            finally:
                os._exit(0 if works else 1)
        _, status = os.waitpid(child, 0)
        return status == 0


class ProgramTest(unittest.TestCase):
    """A case that runs the program or the probe, in the build's surroundings.
    All the runs of one case share one time limit."""

    # Read from the command line once, before any case runs.
    settings = None

    def setUp(self):
        self.deadline = time.monotonic() + CASE_SECONDS

    def run_program(self, args=(), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                    stderr=subprocess.PIPE, env=None, close_fds_in_child=(),
                    ignore_sigpipe=False, file_size_limit=None):
        """Runs the program; returns (status, stdout or None, stderr or None)."""

        def prepare_child():
            if ignore_sigpipe:
                signal.signal(signal.SIGPIPE, signal.SIG_IGN)
            if file_size_limit is not None:
                # Past the limit a write fails with EFBIG instead of raising SIGXFSZ.
                signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
                resource.setrlimit(resource.RLIMIT_FSIZE, (file_size_limit, file_size_limit))
            for fd in close_fds_in_child:
                os.close(fd)

        return self.run_emulated(self.settings.program, *args, stdin=stdin, stdout=stdout,
                                 stderr=stderr, env=env,
                                 preexec_fn=prepare_child if os.name == "posix" else None)

    def run_probe(self, *args):
        return self.run_emulated(self.settings.term_probe, *args, capture_output=True)

    def run_emulated(self, executable, *args, env=None, **kwargs):
        """Runs executable under the emulator, if any, in env or else the
        emulator's environment, and again should Wine fail to start it;
        returns (status, stdout, stderr). Fails the case if its time runs out.
        An env of the case's own keeps what the emulator needs to start, such
        as the libraries that qemu finds through QEMU_LD_PREFIX."""
        wine_environment = self.settings.environment
        if env is None:
            env = wine_environment
        elif self.settings.emulator:
            env = {**{name: value for name, value in os.environ.items()
                      if name.startswith("QEMU_")}, **env}
        for _ in range(wine.START_ATTEMPTS):
            try:
                result = subprocess.run([*self.settings.emulator, executable, *args], env=env,
                                        check=False,
                                        timeout=max(self.deadline - time.monotonic(), 0),
                                        **kwargs)
            except subprocess.TimeoutExpired:
                raise AssertionError(f"{executable} did not finish within the {CASE_SECONDS} s"
                                     " that the case's runs share") from None
            if not (wine_environment and wine.failed_to_start(result.stderr)):
                break
            print(f"Wine failed to start {executable}:"
                  f" {result.stderr.decode(errors='replace')}", file=sys.stderr, end="")
        return result.returncode, result.stdout, result.stderr

    def run_on_terminal(self, **kwargs):
        """Runs the program with standard output on a raw pseudo-terminal, so
        that the bytes read back are the bytes written."""
        controller, terminal = pty.openpty()
        try:
            tty.setraw(terminal)
            status, _, stderr = self.run_program(stdout=terminal, **kwargs)
        finally:
            os.close(terminal)
        output = b""
        try:
            while chunk := os.read(controller, 4096):
                output += chunk
        except OSError as error:  # EIO once the last writer is gone
            if error.errno != errno.EIO:
                raise
        finally:
            os.close(controller)
        return status, output, stderr

    def run_to_file(self, **kwargs):
        with tempfile.TemporaryFile() as file:
            status, _, stderr = self.run_program(stdout=file, **kwargs)
            file.seek(0)
            return status, file.read(), stderr

    def run_with_stdin_on_open_empty_pipe(self, **kwargs):
        read_end, write_end = os.pipe()
        try:
            return self.run_program(stdin=read_end, **kwargs)
        finally:
            os.close(read_end)
            os.close(write_end)

    def run_into_full_disk(self, **kwargs):
        with open("/dev/full", "wb") as full:
            return self.run_program(stdout=full, **kwargs)

    def run_into_read_only_descriptor(self, **kwargs):
        # Unlike a closed descriptor, one that is open cannot be taken by a
        # file that a preloaded library opens as the program starts.
        with open(os.devnull, "rb") as read_only:
            return self.run_program(stdout=read_only, **kwargs)

    def run_into_pipe_without_reader(self, **kwargs):
        read_end, write_end = os.pipe()
        os.close(read_end)
        try:
            return self.run_program(stdout=write_end, **kwargs)
        finally:
            os.close(write_end)

    def write_error(self, reason):
        """The one line that the program writes when a write fails for reason."""
        return f"fibonacci: write error: {os.strerror(reason)}".encode() + self.settings.line_end


class ReportTest(ProgramTest):
    """Every normal run writes the same report and nothing else."""

    def test_fixture_is_intact(self):
        # Guards the comparisons below against an editor's rewrite.
        self.assertEqual(len(FIXTURE), 159)
        self.assertTrue(FIXTURE.endswith(b"144, "))

    def test_same_report_whatever_the_surroundings(self):
        self.assert_same_report({
            "plain run into a pipe": lambda: self.run_program(),
            "arguments are ignored":
                lambda: self.run_program(args=["-h", "--version", "5", "", "a b"]),
            # The file's offset is shared with the child: one byte read moves it.
            "standard input on a file full of data, never read": self.run_with_stdin_on_file,
            # Nobody writes or closes the pipe: one read would wait for ever.
            "standard input on an open, empty pipe, never awaited":
                self.run_with_stdin_on_open_empty_pipe,
            "output to a regular file": self.run_to_file,
        })

    @posix_only("closes a descriptor in the child, empties the environment that Windows"
                " and Wine need, names a POSIX locale and opens a pseudo-terminal")
    def test_same_report_in_posix_surroundings(self):
        self.assert_same_report({
            "standard input closed": lambda: self.run_program(close_fds_in_child=[0]),
            "empty environment": lambda: self.run_program(env={}),
            # A program that took up the environment's locale would stop here:
            # the C++ library throws for a locale name it cannot load.
            "a locale that is not installed":
                lambda: self.run_program(env={"LC_ALL": "xx_XX.UTF-8"}),
            "output to a terminal": self.run_on_terminal,
        })

    @skip_unless(lambda case: os.name == "posix", "reads the report from a Unix domain socket")
    def test_report_arrives_at_its_flushes(self):
        # On a datagram socket each write(2) arrives as a datagram of its own.
        # The second and third lines end with a flush, and the listing is
        # written at the end: so three writes, neither fewer nor more, into a
        # pipe, a file or a socket. (A terminal gets a fourth: the C library
        # line-buffers one, so the banner goes out at its line feed.)
        end = self.settings.line_end
        banner, second, third, listing = self.settings.expected_report.split(end)
        ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_DGRAM)
        with ours:
            with theirs:
                status, _, stderr = self.run_program(stdout=theirs)
            ours.setblocking(False)
            writes = []
            with contextlib.suppress(BlockingIOError):
                while True:
                    writes.append(ours.recv(4096))
        self.assertEqual((status, stderr), (0, b""))
        self.assertEqual([len(write) for write in writes],
                         [len(banner + end + second + end), len(third + end), len(listing)])
        self.assertEqual(b"".join(writes), self.settings.expected_report)

    def test_report_makes_the_calls_of_one_term(self):
        # getTermFib(12) makes 2·getTermFib(13) − 1 = 287 calls: any other
        # count means that main did not call it once for the term, or that
        # the listing called it too.
        status, stdout, stderr = self.run_emulated(self.settings.term_probe, "--report-calls",
                                                   capture_output=True)
        self.assertEqual((status, stdout), (0, self.settings.expected_report))
        self.assertEqual(stderr, b"term-probe: the report made 287 calls of getTermFib"
                         + self.settings.line_end)

    def assert_same_report(self, cases):
        for name, run_case in cases.items():
            with self.subTest(name):
                self.assertEqual(run_case(), (0, self.settings.expected_report, b""))

    def run_with_stdin_on_file(self):
        with tempfile.TemporaryFile() as file:
            file.write(b"13\n" * 100_000)
            file.seek(0)
            result = self.run_program(stdin=file)
            self.assertEqual(file.tell(), 0, "standard input was read")
            return result


class WriteFailureTest(ProgramTest):
    """A failed write is reported on one line of standard error and in the
    exit status, with the reason of the failure itself."""

    @skip_unless(lambda case: os.path.exists("/dev/full"), "this system has no /dev/full")
    def test_full_disk_is_reported(self):
        status, _, stderr = self.run_into_full_disk()
        self.assertEqual((status, stderr), (1, self.write_error(errno.ENOSPC)))

    @posix_only("ignores SIGPIPE, and expects POSIX's reason for a write to a read-only"
                " descriptor")
    def test_failed_write_is_reported(self):
        cases = {
            "standard output open for reading only":
                (errno.EBADF, self.run_into_read_only_descriptor),
            "pipe without reader, SIGPIPE ignored": (
                errno.EPIPE, lambda: self.run_into_pipe_without_reader(ignore_sigpipe=True)),
        }
        for name, (reason, run_case) in cases.items():
            with self.subTest(name):
                status, _, stderr = run_case()
                self.assertEqual((status, stderr), (1, self.write_error(reason)))

    # Wine runs on the same kernel, so its programs meet the limit too.
    @skip_unless(lambda case: resource is not None and writes_short_at_file_size_limit(),
                 "this system does not write up to RLIMIT_FSIZE and fail after it")
    def test_failure_of_the_last_write_is_reported(self):
        # One byte short of the report, so the first writes succeed and only
        # the listing's, the last, fails; it fails only if it is flushed
        # before the program checks its output. Wine gives the failure as an
        # invalid argument.
        reason = errno.EINVAL if self.settings.windows else errno.EFBIG
        self.assertEqual(self.run_to_file(file_size_limit=len(self.settings.expected_report) - 1),
                         (1, self.settings.expected_report[:-1], self.write_error(reason)))

    @skip_unless(lambda case: not case.settings.windows,
                 "Windows' C runtime writes perror's message in four pieces: the words,"
                 " ': ', the reason and the line end")
    def test_message_is_one_write(self):
        # On a datagram socket each write(2) arrives as a datagram of its own,
        # so the first datagram is whatever the first write held.
        ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_DGRAM)
        with ours:
            with theirs:
                status, _, _ = self.run_into_read_only_descriptor(stderr=theirs)
            # The program has ended, so whatever it wrote is waiting here.
            ours.setblocking(False)
            try:
                first_write = ours.recv(4096)
            except BlockingIOError:
                first_write = b""
        self.assertEqual((status, first_write), (1, self.write_error(errno.EBADF)))

    @posix_only("ends by SIGPIPE")
    def test_pipe_without_reader_ends_by_sigpipe_quietly(self):
        # The reader is gone before the first write: the default SIGPIPE ends
        # the process without a message, as it does any Unix tool.
        status, _, stderr = self.run_into_pipe_without_reader()
        self.assertEqual((status, stderr), (-signal.SIGPIPE, b""))


class TermFunctionTest(ProgramTest):
    """getTermFib, called on its own through the probe, and the probe's
    refusal of anything that is not a position."""

    def test_term_at_each_position(self):
        result = self.run_program()
        self.assertEqual(result, (0, self.settings.expected_report, b""))
        listing = [int(value) for value in result[1].split(b"\n")[-1].split(b", ")[:-1]]
        self.assertEqual(listing, terms_up_to(13))
        # Every position to 42, and 47, the last whose term fits an int, which
        # alone takes about 4 s natively and under Wine, and five times as
        # long under the sanitizers. Under qemu-user, ten to twenty times as
        # slow, 47 would take a minute, so there the check stops at 40, in
        # about 4 s.
        emulated = self.settings.emulator and not self.settings.windows
        positions = [*range(1, 41)] if emulated else [*range(1, 43), 47]
        terms = terms_up_to(47)
        cases = {
            # One-based position k + 1 holds the listing's zero-based value k:
            # the recursion checked against the loop, and past the listing
            # against the loop here.
            **{n: terms[n - 1] for n in positions},
            # Below position 1 the result is 0, without recursing.
            0: 0,
            -1: 0,
            -2**31: 0,
        }
        # One probe for all of them, since an emulator may be slow to start.
        line_end = self.settings.line_end
        expected = b"".join(str(value).encode() + line_end for value in cases.values())
        self.assertEqual(self.run_probe(*map(str, cases)), (0, expected, b""))

    def test_calls_are_the_double_recursion(self):
        # Each call above position 2 makes two more, so position n takes
        # 2·getTermFib(n+1) − 1 calls. A loop, a cache or any other shortcut
        # makes another number: 12 is asked twice, and then 6 again after 30,
        # so that answers kept from an earlier call show.
        positions = [1, 2, 3, 6, 12, 12, 20, 30, 6]
        terms = terms_up_to(31)
        status, stdout, stderr = self.run_emulated(self.settings.term_probe, "--calls",
                                                   *map(str, positions), capture_output=True)
        self.assertEqual((status, stderr), (0, b""))
        counted = [int(line) for line in stdout.split(self.settings.line_end)[:-1]]
        self.assertEqual(len(counted), len(positions), stdout)
        for n, made in zip(positions, counted):
            expected = 2 * terms[n] - 1
            with self.subTest(position=n):
                self.assertEqual(made, expected, f"calls that getTermFib({n}) made: {made}, where"
                                                 f" the double recursion makes {expected}")

    def test_bad_position_is_refused(self):
        # Each comes after a good position, which must not be answered either.
        for argument in ["abc", "12abc", "", " 12", "48", "2147483648", "-2147483649"]:
            with self.subTest(argument=argument):
                refusal = (f"term-probe: not a position: '{argument}'"
                           " (give whole numbers up to 47)").encode() + self.settings.line_end
                self.assertEqual(self.run_probe("5", argument), (2, b"", refusal))


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--windows", action="store_true",
                        help="PROGRAM is built for Windows: its line ends are CRLF, and the"
                             " cases that need POSIX facilities are skipped")
    parser.add_argument("--emulator", action="append", default=[], metavar="WORD",
                        help="a word of the command that runs the executables, such as"
                             " wine64 for a cross build; once for each word, as --emulator=-L"
                             " for one that starts with -")
    parser.add_argument("--wine", metavar="WINE_DIR",
                        help="the emulator is Wine's loader, and the run sets it up in WINE_DIR,"
                             " a directory of its own")
    parser.add_argument("--list", action="store_true",
                        help="print the name of every case, one to a line, and nothing else")
    parser.add_argument("program", nargs="?", metavar="PROGRAM",
                        help="the executable to test, as a path: a bare name is a file in the"
                             " current directory, never one on the PATH")
    parser.add_argument("term_probe", nargs="?", metavar="TERM_PROBE",
                        help="term-probe from the same build, also as a path")
    parser.add_argument("selection", nargs="*", metavar="CASE",
                        help="a class of cases, such as WriteFailureTest, or one case, such as"
                             " ReportTest.test_fixture_is_intact; every case unless given")
    arguments = parser.parse_args()
    every_case = {test.id().split(".", 1)[1]: test
                  for case in unittest.defaultTestLoader.loadTestsFromModule(sys.modules[__name__])
                  for test in case}
    if arguments.list:
        print("\n".join(every_case))
        return 0
    if arguments.term_probe is None:
        parser.error("the following arguments are required: PROGRAM, TERM_PROBE")
    cases = unittest.TestSuite()
    for name in arguments.selection or [""]:
        chosen = [test for case, test in every_case.items()
                  if not name or case == name or case.startswith(name + ".")]
        if not chosen:
            sys.exit(f"test_fibonacci.py: no case matches the selection: {name}")
        cases.addTests(chosen)
    emulator = tuple(arguments.emulator)
    if emulator and shutil.which(emulator[0]) is None:
        sys.exit(f"test_fibonacci.py: no such emulator: '{emulator[0]}'")
    # Paths, even bare names, so that no installed copy on the PATH is tested.
    executables = [runnable(path, emulator)
                   for path in [arguments.program, arguments.term_probe]]
    # A signal that ends the run lets it stop what it started first, as Ctrl-C
    # does.
    for ending in ["SIGTERM", "SIGHUP"]:
        if hasattr(signal, ending):
            signal.signal(getattr(signal, ending), interrupt)
    try:
        with owned_emulator(arguments.wine, emulator) as environment:
            ProgramTest.settings = Settings(*executables, emulator=emulator,
                                            windows=arguments.windows, environment=environment)
            if emulator:
                check_emulator_starts(ProgramTest.settings)
            result = unittest.TextTestRunner(verbosity=2).run(cases)
    except KeyboardInterrupt:
        sys.exit("test_fibonacci.py: interrupted")
    if len(result.skipped) == result.testsRun:
        return SKIPPED_EVERY_CASE
    return 0 if result.wasSuccessful() else 1


def interrupt(signal_number, _frame):
    raise KeyboardInterrupt


@contextlib.contextmanager
def owned_emulator(wine_dir, emulator):
    """Under Wine, owns wine_dir for the run and yields the environment of
    every run of Wine; otherwise yields None, for the caller's environment."""
    if wine_dir is None:
        yield None
        return
    if not wine_dir:
        sys.exit("test_fibonacci.py: WINE_DIR is empty")
    wine_dir = Path(wine_dir).absolute()
    if os.path.lexists(wine_dir) and not wine_dir.is_dir():
        sys.exit(f"test_fibonacci.py: WINE_DIR is not a directory: {wine_dir}")
    with wine.running(wine_dir, list(emulator)) as environment:
        yield environment


def check_emulator_starts(settings):
    """Ends the run, in one line, if the emulator cannot start the program at
    all, as qemu-user cannot without the target's libraries, or a 64-bit
    Wine a 32-bit program: every case would fail alike. Such a run writes
    nothing, and fails or says why on standard error."""
    said = subprocess.run([*settings.emulator, settings.program], env=settings.environment,
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=CASE_SECONDS,
                          check=False)
    if (not said.stdout and (said.returncode != 0 or said.stderr)
            and not wine.failed_to_start(said.stderr)):
        reason = said.stderr.decode(errors="replace").strip().splitlines() or [
            f"status {said.returncode}"]
        sys.exit(f"test_fibonacci.py: {settings.emulator[0]} cannot run {settings.program}:"
                 f" {reason[0]}")


def runnable(path, emulator):
    """Returns path made absolute, or ends the run if it is not a file that
    can run, here or under the emulator."""
    path = Path(path).absolute()
    if not path.is_file():
        sys.exit(f"test_fibonacci.py: no such file: {path}")
    if not emulator and not os.access(path, os.X_OK):
        sys.exit(f"test_fibonacci.py: not executable: {path}")
    return str(path)


if __name__ == "__main__":
    sys.exit(main())
