#!/usr/bin/env python3
"""Wine for the tests of a Windows build: the surroundings that every run of
Wine gets, whatever the caller's environment holds, and the one server that a
test run owns from its first case to its last.

Whether an emulator is Wine, its own --version tells; its server sits beside
the loader's real file or on the PATH. check says so when the build is
configured, so that a Wine which the tests could not set up is refused then.

Everything Wine keeps goes into WINE_DIR, in the build tree. The test module
owns it for the whole of a run, through running(): it holds a lock on it,
which the kernel lets go however the run ends, and while it holds it, it
makes the prefix, starts the server, runs the cases and stops the server.
Once it has begun to stop the server, it finishes: the signals that end a
run wait until then, and the stopping commands run in a session of their
own, out of reach of a signal to the run's process group or terminal.
A second run of the same tree waits up to WAIT_SECONDS for the lock, and
CTest starts one such run for each class of cases. A prefix counts as whole
only once wineboot has finished with it; any other is made afresh.

Left as they are: a run killed with SIGKILL leaves its server running until
it is idle (with Wine's services, about 46 s after the kill), and the
server's directory in /tmp until the next run of the same tree starts and
removes it. A wineserver killed on its own leaves Wine's services running
until they end. Runs in containers with a /tmp each but one build tree do
not see each other's servers, and a run in a child PID namespace cannot stop
a server that a run outside it left."""

import argparse
import contextlib
import os
import re
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

# How often a process is started before Wine's failure to start it counts.
START_ATTEMPTS = 3
# Far longer than the pause between two cases; a killed run's server and
# Wine's services were measured to end about 46 s after the kill.
IDLE_SECONDS = 15
# How long a run waits for another to end that uses the same tree, and what
# making the prefix and stopping the server may take in all.
WAIT_SECONDS = 300
START_SECONDS = 540
STOP_SECONDS = 50
INSTEAD = ("set CMAKE_CROSSCOMPILING_EMULATOR to Wine's loader itself, such as"
           " /usr/lib/wine/wine64 or /usr/lib/x86_64-linux-gnu/wine/wine")


def environment(wine_dir):
    """Returns the environment for Wine: the caller's, without anything that
    would change what Wine does or says, and with a prefix in wine_dir."""
    wine_dir = Path(wine_dir).absolute()
    env = {name: value for name, value in os.environ.items()
           if not name.startswith("WINE")
           # Wine 10's server aborts whenever TMPDIR is set, and Wine 8 misreads
           # its own directory when TMPDIR ends in a slash.
           and name != "TMPDIR"
           # Console programs need no display; without one, no window opens.
           and name not in ("DISPLAY", "WAYLAND_DISPLAY")}
    env.update(
        WINEPREFIX=str(wine_dir / "prefix"),
        # Wine's own messages would land in the program's standard error; all
        # but those that say the program never ran.
        WINEDEBUG="-all,err+virtual",
        # No .NET or browser engine to install, and no menu entries in the
        # home directory.
        WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d",
    )
    if not env.get("XDG_RUNTIME_DIR"):
        # Without one, Wine 10 complains at every start.
        env["XDG_RUNTIME_DIR"] = str(wine_dir / "runtime")
    return env


def failed_to_start(stderr):
    """Whether Wine gave up before the program ran, as one start in some
    thousands does: with the address space laid out at random, its loader
    may find taken the fixed address of the data that every Windows process
    shares, and it says "failed to map the shared user data"."""
    return stderr is not None and stderr.startswith(b"err:virtual:")


def find_server(emulator, env):
    """Returns the server of the Wine that emulator, a list of words, is, or
    None if it is no Wine at all; what it is, its own --version says. Ends
    the run if it is a Wine whose server cannot be found, or that runs
    through another command, since neither can be set up."""
    if shutil.which(emulator[0]) is None:
        sys.exit(f"wine.py: no such emulator: '{emulator[0]}'")
    loader_version = version([*emulator, "--version"], env, r"wine-(\S+)", "stdout")
    if loader_version is None:
        return None
    named = " ".join(emulator)
    if len(emulator) > 1:
        sys.exit(f"wine.py: '{named}' runs Wine through another command: {INSTEAD}")
    # A link leads to the directory that holds the server too.
    loader = Path(shutil.which(emulator[0])).resolve()
    beside = (loader.with_name(name)
              for name in [loader.name.replace("wine", "wineserver", 1), "wineserver"])
    server = (next((str(path) for path in beside if path.is_file()), None)
              or shutil.which("wineserver"))
    if server is None:
        sys.exit(f"wine.py: no Wine server beside {loader} or on the PATH: {INSTEAD}")
    server_version = version([server, "--version"], env, r"(Wine \S+)", "stderr")
    if server_version != f"Wine {loader_version}":
        sys.exit(f"wine.py: {named} is Wine {loader_version}, but the server {server} is"
                 f" {server_version or 'not Wine'}: {INSTEAD}")
    return server


def version(command, env, pattern, stream):
    """Returns what pattern finds at the start of what command prints on
    stream, or None."""
    try:
        said = subprocess.run(command, env=env, stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=60, check=False)
    except OSError as error:
        sys.exit(f"wine.py: cannot run {command[0]}: {error.strerror}")
    except subprocess.TimeoutExpired:
        sys.exit(f"wine.py: {' '.join(command)} did not finish within 60 s")
    found = re.match(pattern.encode(), getattr(said, stream))
    return found and found[1].decode(errors="replace")


@contextlib.contextmanager
def running(wine_dir, emulator):
    """Owns wine_dir for the caller's whole run under emulator, Wine's
    loader: makes the prefix if it is not whole, starts the server, and
    yields the environment for Wine; stops the server afterwards, however
    the run ends but killed. While another run owns wine_dir, waits for it to
    end, saying so, and touches nothing."""
    wine_dir = Path(wine_dir).absolute()
    env = environment(wine_dir)
    server = find_server(emulator, env)
    if server is None:
        sys.exit(f"wine.py: {' '.join(emulator)} is not Wine's loader: {INSTEAD}")
    prefix = Path(env["WINEPREFIX"])
    for path in wine_dir, prefix:
        if path.exists() and path.stat().st_uid != os.geteuid():
            sys.exit(f"wine.py: {path} belongs to another user: remove {wine_dir}, or run the"
                     " tests as that user")
    try:
        wine_dir.mkdir(parents=True, exist_ok=True)
    except OSError as error:
        sys.exit(f"wine.py: cannot make {wine_dir}: {error.strerror}")
    # The file is opened close-on-exec, so that no program that the run starts
    # holds the lock after the run has ended.
    with open(wine_dir / "lock", "wb") as lock:
        if not took(lock):
            print(f"wine.py: waiting up to {WAIT_SECONDS} s for another test run, which is"
                  f" using {wine_dir}", file=sys.stderr, flush=True)
            deadline = time.monotonic() + WAIT_SECONDS
            while not took(lock):
                if time.monotonic() > deadline:
                    sys.exit(f"wine.py: another test run is still using {wine_dir} after"
                             f" {WAIT_SECONDS} s")
                time.sleep(0.5)
        try:
            start(wine_dir, prefix, env, emulator[0], server)
            yield env
        finally:
            with signals_held():
                stop_server(prefix, server, env, time.monotonic() + STOP_SECONDS)


@contextlib.contextmanager
def signals_held():
    """Holds back the signals that end a run until the block has finished,
    when one that came meanwhile takes effect."""
    endings = {getattr(signal, name) for name in ["SIGINT", "SIGTERM", "SIGHUP"]}
    signal.pthread_sigmask(signal.SIG_BLOCK, endings)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_UNBLOCK, endings)


def took(lock):
    """Whether the caller now holds lock, an open file, for itself; never
    waits for it."""
    # Imported here, since Windows' own Python has no fcntl.
    import fcntl

    try:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        return False
    return True


def start(wine_dir, prefix, env, loader, server):
    deadline = time.monotonic() + START_SECONDS
    # A server that a killed run left behind would refuse a second one.
    stop_server(prefix, server, env, deadline)
    whole = wine_dir / "prefix-is-whole"
    if prefix.exists() and not whole.exists():
        shutil.rmtree(prefix)
    (wine_dir / "runtime").mkdir(mode=0o700, exist_ok=True)
    # Wine's services outlive wineboot: given the run's output, they would
    # keep it open until the server stops. They get a log of their own
    # instead, which keeps every attempt.
    log_path = wine_dir / "start.log"
    log_path.write_bytes(b"")
    # The prefix as it is, and if that fails, made afresh once.
    for _ in range(2):
        whole.unlink(missing_ok=True)
        prefix.mkdir(exist_ok=True)
        status, command = boot(loader, server, env, log_path, deadline)
        if status == 0:
            whole.touch()
            return
        stop_server(prefix, server, env, deadline)
        shutil.rmtree(prefix)
    sys.stdout.write(log_path.read_text(errors="replace"))
    sys.exit(f"wine.py: cannot make Wine's prefix in {prefix}, even afresh:"
             f" {' '.join(command)} ended with status {status}")


def boot(loader, server, env, log_path, deadline):
    """Starts the server and makes or updates the prefix; returns the status
    of the first step that failed, or 0, and that step."""
    for command in ([server, f"--persistent={IDLE_SECONDS}"], [loader, "wineboot", "--init"]):
        for _ in range(START_ATTEMPTS):
            said_before = log_path.stat().st_size
            with open(log_path, "ab") as log:
                status = run_step(command, deadline, env=env, stdout=log, stderr=log)
            if status == 0 or not failed_to_start(log_path.read_bytes()[said_before:]):
                break
        if status != 0:
            return status, command
    return 0, command


def run_step(command, deadline, **kwargs):
    """Runs a step of the set-up or of stopping within what is left of its
    time; returns its status."""
    try:
        return subprocess.run(command, stdin=subprocess.DEVNULL, check=False,
                              timeout=max(deadline - time.monotonic(), 0), **kwargs).returncode
    except subprocess.TimeoutExpired:
        sys.exit(f"wine.py: {' '.join(command)} did not finish in the time that this step has")


def stop_server(prefix, server, env, deadline):
    if not prefix.exists():
        return
    # Status 1 says that no server was running.
    run_step([server, "--kill"], deadline, env=env, start_new_session=True)
    status = run_step([server, "--wait"], deadline, env=env, start_new_session=True)
    if status != 0:
        sys.exit(f"wine.py: {server} --wait for {prefix} ended with status {status}")
    remove_server_directory(prefix)


def remove_server_directory(prefix):
    """Removes the directory in /tmp that holds the socket of prefix's
    server, once no server holds its lock, and the directory around it once
    that is empty. It looks only in a directory of /tmp itself that belongs to
    the caller and that no one else can write."""
    import fcntl

    info = prefix.stat()
    name = f"server-{info.st_dev:x}-{info.st_ino:x}"
    # Debian's Wine names a directory of its own in the prefix; others share
    # one for each user.
    record = prefix / "wineserver"
    around = record.read_text().strip() if record.exists() else ""
    for directory in {Path("/tmp", around), Path(f"/tmp/.wine-{os.geteuid()}")}:
        if not own_directory_in_tmp(directory):
            continue
        with contextlib.suppress(FileNotFoundError):
            with open(directory / name / "lock", "rb+") as server_lock:
                try:
                    fcntl.lockf(server_lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
                except OSError:
                    continue  # a server still runs there
            shutil.rmtree(directory / name)
        with contextlib.suppress(FileNotFoundError, OSError):
            directory.rmdir()  # only once it is empty


def own_directory_in_tmp(directory):
    """Whether directory is a directory right in /tmp, not a link, that
    belongs to the caller alone."""
    import stat

    if directory.parent != Path("/tmp") or directory.name in ("", ".", ".."):
        return False
    try:
        info = directory.lstat()
    except OSError:
        return False
    return (stat.S_ISDIR(info.st_mode) and info.st_uid == os.geteuid()
            and not info.st_mode & (stat.S_IWGRP | stat.S_IWOTH))


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("command", choices=["check"],
                        help="check prints the server of the Wine that EMULATOR is, or nothing"
                             " if it is no Wine")
    parser.add_argument("wine_dir", metavar="WINE_DIR")
    parser.add_argument("emulator", nargs="+", metavar="EMULATOR",
                        help="the command that runs a Windows executable, word by word after"
                             " --, such as -- /usr/lib/wine/wine64")
    arguments = parser.parse_args()
    server = find_server(arguments.emulator, environment(arguments.wine_dir))
    if server is not None:
        print(server)


if __name__ == "__main__":
    main()
