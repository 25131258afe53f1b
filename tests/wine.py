#!/usr/bin/env python3
"""Wine for the tests of a Windows build: the surroundings that every run of
Wine gets, whatever the caller's environment holds, and the one server that
runs from the first case to the last.

Whether an emulator is Wine, its own --version tells; its server sits beside
the loader's real file or on the PATH. check says so when the build is
configured, so that a Wine which the tests could not set up is refused then.

Everything Wine keeps goes into WINE_DIR, in the build tree. One test run at
a time uses it: start makes the calling run its owner, and refuses while
another run that is still going owns it. A prefix counts as whole only once
wineboot has finished with it; any other is made afresh. stop removes the
directory that Debian's Wine makes for its server in /tmp. The server ends by
itself once no program has run under it for IDLE_SECONDS, so a run that never
gets to stop leaves nothing running for long."""

import argparse
import contextlib
import fcntl
import os
import re
import shutil
import subprocess
import sys
import time
from pathlib import Path

# How often a process is started before Wine's failure to start it counts.
START_ATTEMPTS = 3
# Far longer than the pause between two cases, and short enough that an
# interrupted run's server and Wine's services are gone within a minute.
IDLE_SECONDS = 15
# What start and stop may take in all, within the time that CTest gives them.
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
        sys.exit(f"wine.py: cannot run {command[0]}: {error.strerror}: {INSTEAD}")
    except subprocess.TimeoutExpired:
        sys.exit(f"wine.py: {' '.join(command)} did not finish within 60 s")
    found = re.match(pattern.encode(), getattr(said, stream))
    return found and found[1].decode(errors="replace")


def run_step(command, deadline, **kwargs):
    """Runs a step of start or stop within what is left of its time; returns
    its status."""
    try:
        return subprocess.run(command, stdin=subprocess.DEVNULL, check=False,
                              timeout=max(deadline - time.monotonic(), 0), **kwargs).returncode
    except subprocess.TimeoutExpired:
        sys.exit(f"wine.py: {' '.join(command)} did not finish in the time that this step has")


def start(wine_dir, env, loader, server):
    deadline = time.monotonic() + START_SECONDS
    prefix = Path(env["WINEPREFIX"])
    with owner_record(wine_dir) as record:
        other = other_owner(record)
        if other is not None:
            sys.exit(f"wine.py: another run, process {other}, is using {wine_dir}")
        record.truncate(0)
        record.write(process_id(os.getppid()) or "")
    # A server that an interrupted run left behind would refuse a second one.
    stop_server(prefix, server, env, deadline)
    whole = wine_dir / "prefix-is-whole"
    if prefix.exists() and not whole.exists():
        shutil.rmtree(prefix)
    (wine_dir / "runtime").mkdir(mode=0o700, exist_ok=True)
    # Wine's services outlive wineboot: given CTest's output, they would keep
    # it open until the server stops. They get a log of their own instead.
    log_path = wine_dir / "start.log"
    # The prefix as it is, and if that fails, made afresh once.
    for _ in range(2):
        whole.unlink(missing_ok=True)
        prefix.mkdir(exist_ok=True)
        with open(log_path, "wb") as log:
            status, command = boot(loader, server, env, log, log_path, deadline)
        if status == 0:
            whole.touch()
            return
        stop_server(prefix, server, env, deadline)
        shutil.rmtree(prefix)
    sys.stdout.write(log_path.read_text(errors="replace"))
    sys.exit(f"wine.py: cannot make Wine's prefix in {prefix}, even afresh:"
             f" {' '.join(command)} ended with status {status}")


def boot(loader, server, env, log, log_path, deadline):
    """Starts the server and makes or updates the prefix; returns the status
    of the first step that failed, or 0, and that step."""
    for command in ([server, f"--persistent={IDLE_SECONDS}"], [loader, "wineboot", "--init"]):
        for _ in range(START_ATTEMPTS):
            said_before = log_path.stat().st_size
            status = run_step(command, deadline, env=env, stdout=log, stderr=log)
            if status == 0 or not failed_to_start(log_path.read_bytes()[said_before:]):
                break
        if status != 0:
            return status, command
    return 0, command


def stop(wine_dir, env, server):
    with owner_record(wine_dir) as record:
        other = other_owner(record)
        if other is not None:
            print(f"wine.py: left alone the Wine of process {other}, which is using {wine_dir}")
            return
        stop_server(Path(env["WINEPREFIX"]), server, env, time.monotonic() + STOP_SECONDS)
        record.truncate(0)


def stop_server(prefix, server, env, deadline):
    if not prefix.exists():
        return
    # Status 1 says that no server was running.
    run_step([server, "--kill"], deadline, env=env)
    status = run_step([server, "--wait"], deadline, env=env)
    if status != 0:
        sys.exit(f"wine.py: {server} --wait ended with status {status}")
    directory = server_directory(prefix)
    if directory is not None and directory.exists():
        try:
            shutil.rmtree(directory)
            directory.parent.rmdir()
        except OSError as error:
            sys.exit(f"wine.py: cannot remove the server's directory {directory}: {error}")


def server_directory(prefix):
    """Where Debian's Wine keeps the server's socket for prefix: a directory
    of its own in /tmp, which it names in the prefix, and within it one named
    after the prefix's device and inode."""
    record = prefix / "wineserver"
    if not record.exists():
        return None
    info = prefix.stat()
    return Path("/tmp", record.read_text().strip(), f"server-{info.st_dev:x}-{info.st_ino:x}")


@contextlib.contextmanager
def owner_record(wine_dir):
    """Opens the record of the run that uses wine_dir, and keeps it for the
    caller alone while it reads and writes it, so that two runs that come at
    once take their turns."""
    wine_dir.mkdir(parents=True, exist_ok=True)
    with open(wine_dir / "owner", "a+", encoding="utf-8") as record:
        fcntl.flock(record, fcntl.LOCK_EX)
        record.seek(0)
        yield record


def other_owner(record):
    """Returns the number of the process that the record names, if it is
    still running and is not the calling run: the process that started this
    one. Returns None otherwise."""
    held = record.read()
    record.seek(0)
    pid = held.split(" ", 1)[0]
    if pid.isdigit() and held == process_id(int(pid)) != process_id(os.getppid()):
        return int(pid)
    return None


def process_id(pid):
    """Names a process for as long as it runs: its number and when it
    started, so that a later process given the same number is another."""
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return None
    # The start time is the 22nd field, the 20th after the name in brackets.
    return f"{pid} {stat.rsplit(')', 1)[1].split()[19]}"


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("command", choices=["check", "start", "stop"],
                        help="check prints the server of the Wine that EMULATOR is, or nothing"
                             " if it is no Wine; start makes the prefix and starts the server;"
                             " stop stops the server and removes its directory")
    parser.add_argument("wine_dir", metavar="WINE_DIR")
    parser.add_argument("emulator", nargs="+", metavar="EMULATOR",
                        help="the command that runs a Windows executable, such as"
                             " /usr/lib/wine/wine64, word by word; for start and stop, Wine's"
                             " loader, whose server sits beside it or on the PATH")
    arguments = parser.parse_args()
    if not arguments.wine_dir:
        sys.exit("wine.py: WINE_DIR is empty")
    wine_dir = Path(arguments.wine_dir).absolute()
    if os.path.lexists(wine_dir) and not wine_dir.is_dir():
        sys.exit(f"wine.py: WINE_DIR is not a directory: {wine_dir}")
    # Found before anything is touched, so that a missing one leaves nothing
    # behind.
    env = environment(wine_dir)
    server = find_server(arguments.emulator, env)
    if arguments.command == "check":
        if server is not None:
            print(server)
    elif server is None:
        sys.exit(f"wine.py: {' '.join(arguments.emulator)} is not Wine's loader: {INSTEAD}")
    elif arguments.command == "start":
        start(wine_dir, env, arguments.emulator[0], server)
    else:
        stop(wine_dir, env, server)


if __name__ == "__main__":
    main()
