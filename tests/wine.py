#!/usr/bin/env python3
"""Wine for the tests of a Windows build: the surroundings that every run of
Wine gets, whatever the caller's environment holds, and the one server that
runs from the first case to the last. Everything Wine keeps goes into
WINE_DIR, in the build tree; stop removes the directory that Debian's Wine
makes for its server in /tmp. The server ends by itself once no program has
run under it for IDLE_SECONDS, so a run that never gets to stop leaves
nothing running for long."""

import argparse
import os
import shutil
import subprocess
import sys
from pathlib import Path

# How often a process is started before Wine's failure to start it counts.
START_ATTEMPTS = 3
# Far longer than the pause between two cases, and short enough that an
# interrupted run's server and Wine's services are gone within a minute.
IDLE_SECONDS = 15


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


def server_command(loader):
    """Returns the server that goes with loader: wineserver64 beside wine64,
    wineserver beside wine, or else the wineserver on the PATH."""
    found = shutil.which(loader)
    if found is None:
        sys.exit(f"wine.py: no Wine loader at {loader}")
    found = Path(found)
    beside = found.with_name(found.name.replace("wine", "wineserver", 1))
    server = str(beside) if beside.is_file() else shutil.which("wineserver")
    if server is None:
        sys.exit(f"wine.py: no Wine server beside {found} or on the PATH")
    return server


def start(wine_dir, loader, server):
    # A server that an interrupted run left behind would refuse a second one.
    stop(wine_dir, server)
    (wine_dir / "prefix").mkdir(parents=True, exist_ok=True)
    (wine_dir / "runtime").mkdir(mode=0o700, exist_ok=True)
    env = environment(wine_dir)
    # Wine's services outlive wineboot: given CTest's output, they would keep
    # it open until the server stops. They get a log of their own instead.
    log_path = wine_dir / "start.log"
    with open(log_path, "wb") as log:
        for command in ([server, f"--persistent={IDLE_SECONDS}"],
                        [loader, "wineboot", "--init"]):
            for _ in range(START_ATTEMPTS):
                said_before = log_path.stat().st_size
                status = subprocess.run(command, env=env, stdin=subprocess.DEVNULL, stdout=log,
                                        stderr=log, check=False).returncode
                if status == 0 or not failed_to_start(log_path.read_bytes()[said_before:]):
                    break
            if status != 0:
                sys.stdout.write(log_path.read_text(errors="replace"))
                sys.exit(f"wine.py: {' '.join(command)} ended with status {status}")


def stop(wine_dir, server):
    env = environment(wine_dir)
    prefix = Path(env["WINEPREFIX"])
    if not prefix.exists():
        return
    # Status 1 says that no server was running.
    subprocess.run([server, "--kill"], env=env, stdin=subprocess.DEVNULL, check=False)
    status = subprocess.run([server, "--wait"], env=env, stdin=subprocess.DEVNULL,
                            check=False).returncode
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


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("command", choices=["start", "stop"],
                        help="start makes the prefix and starts the server; stop stops the"
                             " server and removes its directory")
    parser.add_argument("wine_dir", type=Path, metavar="WINE_DIR")
    parser.add_argument("loader", metavar="LOADER",
                        help="the command that runs a Windows executable, such as"
                             " /usr/lib/wine/wine64; its server sits beside it or on the PATH")
    arguments = parser.parse_args()
    # Both found before anything is touched, so that a missing one leaves
    # nothing behind.
    server = server_command(arguments.loader)
    if arguments.command == "start":
        start(arguments.wine_dir, arguments.loader, server)
    else:
        stop(arguments.wine_dir, server)


if __name__ == "__main__":
    main()
