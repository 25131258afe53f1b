#!/usr/bin/env python3
"""Wine for the tests of a Windows build, as the two ends of a CTest fixture.
Every run of a tree shares one prefix, in WINE_DIR in the build tree, and
Wine's server, which set-up starts to end by itself IDLE_SECONDS after its
last client; so nothing here owns a process, and a run that is stopped,
however it is stopped, leaves nothing running for long.

  set-up WINE_DIR LOADER  makes the prefix with Wine's loader, unless a whole
                          one is there, and afresh if Wine cannot start in it;
                          if the server ends first, it ends what runs there
  stop WINE_DIR           waits for the server to end by itself, then removes
                          its directory in /tmp

Every case runs Wine in environment(WINE_DIR), whatever the caller's holds.
Left alone: a server started in the instant between stop's wait and its
removal finds no directory."""

import contextlib
import os
import shutil
import signal
import stat
import subprocess
import sys
import time
from pathlib import Path

try:
    import fcntl
except ImportError:  # Windows' own Python, which runs no Wine
    fcntl = None

# Far longer than the pause between two cases. A server that a case started
# would end with its last client, and meet the case's limits.
IDLE_SECONDS = 5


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


def set_up(wine_dir, loader):
    """Makes the prefix with loader, the real file of Wine's loader, beside
    which its server sits."""
    prefix = wine_dir / "prefix"
    for path in wine_dir, prefix:
        if os.path.lexists(path) and not own_directory(path):
            sys.exit(f"wine.py: {path} is a link, or not a directory of yours: remove"
                     f" {wine_dir}, or run the tests as the user it belongs to")
        try:
            path.mkdir(parents=True, exist_ok=True)
        except OSError as error:
            sys.exit(f"wine.py: cannot make {path}: {error.strerror}")
    (wine_dir / "runtime").mkdir(mode=0o700, exist_ok=True)
    whole = wine_dir / "prefix-is-whole"
    log = wine_dir / "set-up.log"
    env = environment(wine_dir)
    loader = Path(loader)
    beside = [loader.with_name(loader.name.replace("wine", "wineserver", 1)),
              loader.with_name("wineserver")]
    server = next((str(path) for path in beside if path.is_file()), shutil.which("wineserver"))
    if server is None:
        sys.exit(f"wine.py: no Wine server beside {loader} or on the PATH")
    # Held only while the prefix is made, so that another run's set-up
    # waits rather than makes it at the same time.
    with open(wine_dir / "lock", "wb") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        for afresh in False, True:
            if afresh or not whole.exists():
                whole.unlink(missing_ok=True)
                # Its server's directory is named after the prefix's inode.
                stop(wine_dir)
                shutil.rmtree(prefix, ignore_errors=True)
            # The server works in the prefix, so it must be there first.
            prefix.mkdir(exist_ok=True)
            # Wine's services outlive wineboot: given CTest's output, they
            # would keep it open until the server ends.
            with open(log, "wb") as output:
                # The server's status 2 says that one runs already.
                subprocess.run([server, f"--persistent={IDLE_SECONDS}"], env=env, check=False,
                               stdin=subprocess.DEVNULL, stdout=output, stderr=output)
                with subprocess.Popen([loader, "wineboot", "--init"], env=env,
                                      stdin=subprocess.DEVNULL, stdout=output,
                                      stderr=output) as booted:
                    while booted.poll() is None:
                        time.sleep(1)
                        if not server_runs(wine_dir):
                            end_wine(prefix)
                            stop(wine_dir)
                            sys.exit("wine.py: Wine's server ended while it made the prefix,"
                                     " killed perhaps: run the tests again")
            if booted.returncode == 0:
                whole.touch()
                return
            # A server that no client has reached would wait for one for ever;
            # the next pass, or the stop below, removes its directory.
            subprocess.run([server, "--kill"], env=env, check=False,
                           stdin=subprocess.DEVNULL, capture_output=True)
    stop(wine_dir)
    sys.exit(f"wine.py: cannot make Wine's prefix in {prefix}, even afresh: wineboot ended"
             f" with status {booted.returncode}; {log} says why")


def server_directory(wine_dir):
    """The directory in /tmp of the prefix's server, if it is the caller's.
    The server holds the lock file there for as long as it runs."""
    prefix = wine_dir / "prefix"
    if not own_directory(wine_dir) or not own_directory(prefix):
        return None
    info = prefix.stat()
    # Debian's Wine records a directory of its own in the prefix, which is the
    # caller's; other builds share one for each user.
    record = prefix / "wineserver"
    around = record.read_text().strip() if record.is_file() else f".wine-{os.geteuid()}"
    server = Path("/tmp", around, f"server-{info.st_dev:x}-{info.st_ino:x}")
    # Another user's, however it is named, is theirs to remove.
    if not own_directory(server.parent) or not own_directory(server):
        return None
    return server


def server_runs(wine_dir):
    server = server_directory(wine_dir)
    if server is None:
        return False
    try:
        with open(server / "lock", "rb+") as lock:
            fcntl.lockf(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:  # held
        return True
    except OSError:  # no lock
        pass
    return False


def end_wine(prefix):
    """Ends every process of the caller's that runs Wine in prefix: once their
    server is gone, they would wait for it for ever."""
    mark = f"\0WINEPREFIX={prefix}\0".encode()
    for process in Path("/proc").glob("[0-9]*"):
        with contextlib.suppress(OSError):
            if process.stat().st_uid == os.geteuid() and \
                    mark in b"\0" + (process / "environ").read_bytes():
                os.kill(int(process.name), signal.SIGKILL)


def stop(wine_dir):
    server = server_directory(wine_dir)
    if server is None:
        return
    # A server that was killed leaves its lock file, held by no one, and its
    # socket; another run's stop may have waited for it too, and removed them
    # first.
    with contextlib.suppress(FileNotFoundError), open(server / "lock", "rb+") as lock:
        fcntl.lockf(lock, fcntl.LOCK_EX)
        (server / "socket").unlink(missing_ok=True)
        (server / "lock").unlink(missing_ok=True)
    for emptied in server, server.parent:
        try:
            emptied.rmdir()
        except OSError:  # gone, or not empty: a server has started there again
            break


if __name__ == "__main__":
    step = sys.argv[1:2]
    if step == ["set-up"] and len(sys.argv) == 4:
        set_up(Path(sys.argv[2]).absolute(), sys.argv[3])
    elif step == ["stop"] and len(sys.argv) == 3:
        stop(Path(sys.argv[2]).absolute())
    else:
        sys.exit("usage: wine.py set-up WINE_DIR LOADER\n       wine.py stop WINE_DIR")
