"""What the recursion costs, and the README's cost chart, in about half a
minute for 40. Times one call of the program's own getTermFib at each
position from 1 to LAST_POSITION with the build's term-probe --time, over
RUNS whole runs; checks every value against the definition; keeps the
measurements beside the picture, with .dat for .svg; and has bench/growth.gp
draw it, which also fits the growth factor per position and prints it. The
additions that the chart sets beside the times are counted from the
definitions, whatever main.cpp holds. The README's chart, from its Release
build: growth.py 40 doc/recursion-cost.svg"""

import argparse
import math
import os
import re
import shutil
import statistics
import subprocess
import sys
from pathlib import Path

REPOSITORY = Path(__file__).resolve().parent.parent
# Whole runs over all the positions, and the median of each position over
# them, so that a burst of load on the machine moves one figure of a
# position rather than all of them.
RUNS = 11
# The fit needs two positions in its upper half; past 47 the term no longer
# fits an int.
FIRST_LAST, LAST_LAST = 3, 47


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", default="build", type=Path, metavar="BUILD_DIR",
                        help="the build whose tools/term-probe, or tools/Release/term-probe"
                        " in a multi-config build, is timed (default: build)")
    parser.add_argument("last", type=last_position, metavar="LAST_POSITION",
                        help=f"from {FIRST_LAST} to {LAST_LAST}; 40 takes about half a minute")
    parser.add_argument("svg", metavar="SVG_FILE",
                        help="the chart to draw; the measurements go beside it, in .dat")
    arguments = parser.parse_args()
    last, svg = arguments.last, Path(arguments.svg)
    if svg.suffix != ".svg":
        parser.error(f"SVG_FILE must end in .svg, not '{arguments.svg}'")
    data_file = svg.with_suffix(".dat")
    tools = [arguments.build / "tools", arguments.build / "tools" / "Release"]
    probe = shutil.which("term-probe", path=os.pathsep.join(map(str, tools)))
    if probe is None:
        sys.exit(f"growth.py: no term-probe in {tools[0]} or {tools[1]}: build the program"
                 " first, as the README says")
    compiler = compiler_of(arguments.build)
    if shutil.which("gnuplot") is None:
        sys.exit("growth.py: gnuplot is missing: the README's install line installs it")
    # Opened before the measurement, so that a file that cannot be written
    # stops the run at once; emptied only once there is something to write,
    # so that a run that fails keeps the measurements it would replace.
    try:
        data = open(data_file, "a", encoding="utf-8")
    except OSError as error:
        sys.exit(f"growth.py: cannot write {data_file}: {error.strerror}")

    runs = [time_run(probe, last, run) for run in range(1, RUNS + 1)]
    if sys.stderr.isatty():
        sys.stderr.write("\r" + " " * len(progress(RUNS, last, last)) + "\r")
    term = [0, 0, 1]  # term[n] is the term at one-based position n; term[0] unused
    while len(term) <= last + 1:
        term.append(term[-1] + term[-2])
    seconds = []
    for n, results in enumerate(zip(*runs), start=1):
        values = {value for value, _ in results}
        if values != {term[n]}:
            sys.exit(f"growth.py: getTermFib({n}) gave {sorted(values)}, not {term[n]}")
        seconds.append(statistics.median(ns for _, ns in results) * 1e-9)

    with data:
        data.truncate(0)
        data.write(f"# What getTermFib costs, measured by bench/growth.py with {compiler}.\n"
                   "# Additions are counted from the definitions; times are the median of\n"
                   f"# {RUNS} runs. Redraw:\n"
                   "# LC_ALL=C.UTF-8 gnuplot -c bench/growth.gp DATA_FILE SVG_FILE\n"
                   'position value "tree recursion: getTermFib(n+1) − 1 additions"'
                   ' "loop in main: n − 2 additions"'
                   f' "measured with {compiler}, median of {RUNS} runs"\n')
        for n in range(1, last + 1):
            # Each call above position 2 makes one addition; the loop makes
            # one for each position past the first two. Nothing to draw for
            # no additions on a log scale.
            recursion, loop = term[n + 1] - 1, max(n - 2, 0)
            data.write(f"{n} {term[n]} {recursion or math.nan} {loop or math.nan}"
                       f" {seconds[n - 1]:.4e}\n")
    # growth.gp is UTF-8: in another locale, or none, gnuplot warns that it
    # cannot convert the degree sign it sets up.
    drawn = subprocess.run(["gnuplot", "-c", REPOSITORY / "bench" / "growth.gp", data_file, svg],
                           env={**os.environ, "LC_ALL": "C.UTF-8"}, check=False)
    if drawn.returncode != 0:
        sys.exit(f"growth.py: gnuplot could not draw {svg} from {data_file}")
    print(f"drew {svg} from {data_file}")


def last_position(text):
    # isdigit() alone takes superscripts, which int() does not.
    if text.isascii() and text.isdigit() and FIRST_LAST <= int(text) <= LAST_LAST:
        return int(text)
    raise argparse.ArgumentTypeError(
        f"must be a whole number from {FIRST_LAST} to {LAST_LAST}, not '{text}'")


def compiler_of(build):
    """The build's compiler with its flags for the build type, as the chart
    names them, from what CMake wrote when it configured the build."""
    try:
        cache = (build / "CMakeCache.txt").read_text()
        found = next(build.glob("CMakeFiles/*/CMakeCXXCompiler.cmake")).read_text()
    except (OSError, StopIteration):
        sys.exit(f"growth.py: {build} is not a build that CMake has configured")
    cache = dict(re.findall(r"^(\w+):\w+=(.*)$", cache, re.M))
    identity = dict(re.findall(r'^set\(CMAKE_CXX_COMPILER_(ID|VERSION) "(.*)"\)$', found, re.M))
    # A multi-config build has none, and its Release configuration is timed.
    build_type = (cache.get("CMAKE_BUILD_TYPE") or "Release").upper()
    flags = f"{cache.get('CMAKE_CXX_FLAGS', '')} {cache.get(f'CMAKE_CXX_FLAGS_{build_type}', '')}"
    return " ".join([identity["ID"].replace("GNU", "GCC"), identity["VERSION"], *flags.split()])


def time_run(probe, last, run):
    """Runs term-probe --time once over the positions 1 to last; returns the
    value and the nanoseconds of one call at each. On a terminal, a line on
    standard error, written over as each position is timed, says how far
    the whole measurement has come."""
    command = [probe, "--time", *map(str, range(1, last + 1))]
    results = []
    with subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True) as timing:
        # Each line is the value, then the time and its unit: "89 183.3 ns".
        for line in timing.stdout:
            value, ns, _ = line.split()
            results.append((int(value), float(ns)))
            if sys.stderr.isatty():
                sys.stderr.write("\r" + progress(run, len(results), last))
                sys.stderr.flush()
        error = timing.stderr.read().strip()
    if timing.returncode != 0:
        sys.exit(f"growth.py: {probe} --time failed: {error or timing.returncode}")
    return results


def progress(run, n, last):
    """The line that says how far the measurement has come, always as long,
    so that each one covers the one before."""
    return (f"growth.py: run {run:{len(str(RUNS))}} of {RUNS},"
            f" position {n:{len(str(last))}} of {last}")


if __name__ == "__main__":
    main()
