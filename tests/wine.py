#!/usr/bin/env python3
"""Wine for the tests of a Windows build, as the two ends of a CTest fixture.
Every run of a tree shares one prefix, in WINE_DIR in the build tree, and
Wine's server, which set-up starts to end by itself IDLE_SECONDS after its
last client. Nothing here signals a process, or touches what Wine keeps in
/tmp: a run that is stopped, however it is stopped, leaves Wine to end by
itself a few seconds later.

  set-up WINE_DIR SERVER LOADER  makes the prefix with Wine's loader, unless
                                 a whole one is there, and afresh if Wine
                                 cannot start in it
  stop WINE_DIR SERVER           waits for the prefix's server to end, for
                                 STOP_SECONDS at most

SERVER is the wineserver that sits beside LOADER. Every case runs Wine in
environment(WINE_DIR), whatever the caller's holds."""

import os
import shutil
import stat
import subprocess
import sys
from pathlib import Path

try:
    import fcntl
except ImportError:  # Windows' own Python, which runs no Wine
    fcntl = None

# Far longer than the pause between two cases. A server that a case started
# would end with its last client, and meet the case's limits.
IDLE_SECONDS = 5
# Far longer than the server takes to end with its services, and within
# CTest's limit for the step.
STOP_SECONDS = 60


def environment(wine_dir):
    """The environment for Wine: the caller's, without anything that would
    change what Wine does or says, and with the prefix in wine_dir."""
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
        # but those that say why a program never ran, as one start in some
        # thousands fails: "failed to map the shared user data".
        WINEDEBUG="-all,err+virtual",
        # No .NET or browser engine to install, and no menu entries in the
        # home directory.
        WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d",
        # Wine reads file names in the locale's character set, which must
        # hold the build tree's: the C locale's, ASCII, holds no accent.
        LC_ALL="C.UTF-8",
    )
    if not env.get("XDG_RUNTIME_DIR"):
        # Without one, Wine 10 complains at every start.
        env["XDG_RUNTIME_DIR"] = str(wine_dir / "runtime")
    return env


def own_directory(path):
    """Whether path is a directory of the caller's, not a link."""
    try:
        info = path.lstat()
    except OSError:
        return False
    return stat.S_ISDIR(info.st_mode) and info.st_uid == os.geteuid()


def set_up(wine_dir, server, loader):
    # Nothing is started before all that set-up needs is there.
    for program in server, loader:
        if not (os.path.isfile(program) and os.access(program, os.X_OK)):
            sys.exit(f"wine.py: no program {program}: configure the build again with Wine's"
                     " loader, its server beside it")
    prefix = wine_dir / "prefix"
    for path in wine_dir, prefix:
        if os.path.lexists(path) and not own_directory(path):
            sys.exit(f"wine.py: {path} is a link, or not a directory of yours: remove"
                     f" {wine_dir}, or run the tests as the user it belongs to")
    try:
        make_prefix(wine_dir, prefix, server, loader)
    except OSError as error:
        sys.exit(f"wine.py: cannot use {error.filename}: {error.strerror}")


def make_prefix(wine_dir, prefix, server, loader):
    """Makes the prefix, unless a whole one is there, and afresh if Wine
    cannot start in it."""
    prefix.mkdir(parents=True, exist_ok=True)
    (wine_dir / "runtime").mkdir(mode=0o700, exist_ok=True)
    whole = wine_dir / "prefix-is-whole"
    log = wine_dir / "set-up.log"
    env = environment(wine_dir)
    # Held only while the prefix is made, so that another run's set-up
    # waits rather than makes it at the same time.
    with open(wine_dir / "lock", "wb") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        for afresh in False, True:
            if afresh or not whole.exists():
                whole.unlink(missing_ok=True)
                # The old prefix's server works in it until it ends.
                stop(wine_dir, server)
                shutil.rmtree(prefix, ignore_errors=True)
                prefix.mkdir()
            # Wine's services outlive wineboot: given CTest's output, they
            # would keep it open until the server ends.
            with open(log, "wb") as output:
                # The server's status 2 says that one runs already.
                for command in [server, f"--persistent={IDLE_SECONDS}"], \
                               [loader, "wineboot", "--init"]:
                    booted = subprocess.run(command, env=env, check=False,
                                            stdin=subprocess.DEVNULL, stdout=output, stderr=output)
            if booted.returncode == 0:
                whole.touch()
                return
    sys.exit(f"wine.py: cannot make Wine's prefix in {prefix}, even afresh: wineboot ended"
             f" with status {booted.returncode}; {log} says why")


def stop(wine_dir, server):
    env = environment(wine_dir)
    try:
        subprocess.run([server, "--wait"], env=env, timeout=STOP_SECONDS, check=False,
                       stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired:
        # A server that no client ever reached waits for one for ever.
        sys.exit(f"wine.py: Wine's server still runs in {env['WINEPREFIX']} after"
                 f" {STOP_SECONDS} s: end it with WINEPREFIX={env['WINEPREFIX']} {server} --kill")


if __name__ == "__main__":
    step = sys.argv[1:2]
    if len(sys.argv) > 2 and not sys.argv[2]:
        sys.exit("wine.py: WINE_DIR is empty: name the directory of the prefix")
    if step == ["set-up"] and len(sys.argv) == 5:
        set_up(Path(sys.argv[2]).absolute(), *sys.argv[3:])
    elif step == ["stop"] and len(sys.argv) == 4:
        stop(Path(sys.argv[2]).absolute(), sys.argv[3])
    else:
        sys.exit("usage: wine.py set-up WINE_DIR SERVER LOADER\n"
                 "       wine.py stop WINE_DIR SERVER")
