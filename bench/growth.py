"""What the recursion costs, and the README's cost chart, in about half a
minute for 40. Builds term-probe and call-counter (tools/) in the Release
build with make, in a scratch directory, whatever CMake settings the
environment holds; times one call of the program's own getTermFib at each
position from 1 to LAST_POSITION with term-probe --time, over RUNS whole
runs, and counts its calls there with call-counter; checks every value
against the definition; prints a table and the growth factor per position,
fitted by least squares on log(time) over the upper half; keeps the
measurements beside the picture, with .dat for .svg; and has bench/growth.gp
draw it. The chart shows the recursion's additions only where the calls
counted are the double recursion's; for any other getTermFib it shows the
calls. The compiler is CMake's choice: CXX=clang++ picks another. The
README's chart: growth.py 40 doc/recursion-cost.svg"""

import argparse
import math
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

REPOSITORY = Path(__file__).resolve().parent.parent
GOLDEN_RATIO = (1 + 5**0.5) / 2
# Whole runs over all the positions, and the median of each position over
# them, so that a burst of load on the machine moves one figure of a
# position rather than all of them.
RUNS = 11
# The fit needs two positions in its upper half; past 47 the term no longer
# fits an int.
FIRST_LAST, LAST_LAST = 3, 47


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("last", metavar="LAST_POSITION",
                        help=f"from {FIRST_LAST} to {LAST_LAST}; 40 takes about half a minute")
    parser.add_argument("svg", metavar="SVG_FILE",
                        help="the chart to draw; the measurements go beside it, in .dat")
    arguments = parser.parse_args()
    # isdigit() alone takes superscripts, which int() does not.
    if not (arguments.last.isascii() and arguments.last.isdigit()
            and FIRST_LAST <= int(arguments.last) <= LAST_LAST):
        sys.exit(f"growth.py: LAST_POSITION must be a whole number from {FIRST_LAST} to"
                 f" {LAST_LAST}, not '{arguments.last}'")
    last = int(arguments.last)
    svg, data_file = output_files(arguments.svg)
    for tool in ["cmake", "make", "gnuplot"]:
        if shutil.which(tool) is None:
            sys.exit(f"growth.py: {tool} is missing (sudo apt-get install cmake make g++"
                     " gnuplot-nox)")

    positions = [str(n) for n in range(1, last + 1)]
    with tempfile.TemporaryDirectory() as scratch:
        tools, compiler = build_probes(Path(scratch))
        runs = [read_run(tools, last, run) for run in range(1, RUNS + 1)]
        calls = [int(line.split(" made ")[1].split()[0])
                 for line in run_probe(tools / "call-counter", *positions).stderr.splitlines()]
    term = [0, 0, 1]  # term[n] is the term at one-based position n; term[0] unused
    while len(term) <= last + 1:
        term.append(term[-1] + term[-2])
    # Position n takes 2·getTermFib(n+1) − 1 calls of the double recursion.
    recursion_calls = [2 * term[n + 1] - 1 for n in range(1, last + 1)]
    unlike = next((n for n in range(1, last + 1) if calls[n - 1] != recursion_calls[n - 1]),
                  None)
    seconds = []
    for n, results in enumerate(zip(*runs), start=1):
        values = {value for value, _ in results}
        if values != {term[n]}:
            sys.exit(f"growth.py: getTermFib({n}) gave {values}, not {term[n]}")
        seconds.append(statistics.median(ns for _, ns in results) * 1e-9)

    # Least squares of log(time) on the position, over the upper half, where
    # the cost of the call tree outweighs that of the one call around it.
    first = last // 2 + 1
    xs = range(first, last + 1)
    ys = [math.log(seconds[n - 1]) for n in xs]
    x_mean, y_mean = statistics.fmean(xs), statistics.fmean(ys)
    slope = (sum((x - x_mean) * (y - y_mean) for x, y in zip(xs, ys))
             / sum((x - x_mean) ** 2 for x in xs))
    growth = math.exp(slope)

    def fitted(n):
        return math.exp(y_mean + slope * (n - x_mean)) if first <= n <= last else math.nan

    if unlike is None:
        work = "recursion: getTermFib(n+1) − 1 additions"
        said = []
    else:
        work = "getTermFib as built: its calls"
        made = calls[unlike - 1]
        said = [f"getTermFib is not the double recursion: getTermFib({unlike}) made"
                f" {made:,} call{'' if made == 1 else 's'}, where the recursion makes"
                f" {recursion_calls[unlike - 1]:,}; so the chart shows its calls, not the"
                " recursion's additions"]
    table = [f"{'position':>8} {'value':>10} {'calls':>13} {'ns per call':>13} {'ratio':>6}"]
    data = [f"# What getTermFib costs, measured by bench/growth.py with {compiler}.\n"
            "# Additions are counted from the definitions, calls in the build; times\n"
            f"# are the median of {RUNS} runs. Redraw:\n"
            "# LC_ALL=C.UTF-8 gnuplot -c bench/growth.gp DATA_FILE SVG_FILE\n",
            f'position value "{work}" "loop in main: n − 2 additions"'
            f' "measured with {compiler}, median of {RUNS} runs"'
            f' "fit over n = {first}–{last}: ×{growth:.2f} per position'
            f' (φ = {GOLDEN_RATIO:.3f})"\n']
    for n in range(1, last + 1):
        # Each call above position 2 makes one addition; the loop makes one
        # for each position past the first two.
        work_at_n = term[n + 1] - 1 if unlike is None else calls[n - 1]
        loop = max(n - 2, 0)
        ratio = f"{seconds[n - 1] / seconds[n - 2]:6.2f}" if n > 1 else ""
        table.append(f"{n:>8} {term[n]:>10} {calls[n - 1]:>13,} {seconds[n - 1] * 1e9:>13,.1f}"
                     f" {ratio:>6}")
        # Nothing to draw for no additions on a log scale.
        data.append(f"{n} {term[n]} {work_at_n or math.nan} {loop or math.nan}"
                    f" {seconds[n - 1]:.4e} {fitted(n):.4e}\n")
    table.append(f"growth per position: {growth:.2f} (golden ratio {GOLDEN_RATIO:.3f})")

    try:
        with open(data_file, "w", encoding="utf-8") as file:
            file.writelines(data)
    except OSError as error:
        sys.exit(f"growth.py: cannot write {data_file}: {error.strerror}")
    # growth.gp is UTF-8: in another locale, or none, gnuplot warns that it
    # cannot convert the degree sign it sets up.
    drawn = subprocess.run(["gnuplot", "-c", REPOSITORY / "bench" / "growth.gp", data_file, svg],
                           env={**os.environ, "LC_ALL": "C.UTF-8"}, check=False)
    if drawn.returncode != 0:
        sys.exit(f"growth.py: gnuplot could not draw {svg} from {data_file}")
    print("\n".join([f"drew {svg} from {data_file}", *said, *table]))


def output_files(name):
    """Returns the picture that name gives and the data file beside it, or
    ends the run if either could not be written, before anything is."""
    svg = Path(name).absolute()
    data_file = svg.with_suffix(".dat")
    if svg.suffix != ".svg":
        sys.exit(f"growth.py: SVG_FILE must end in .svg, not '{name}'")
    for path in svg, data_file:
        if (not path.parent.is_dir() or not os.access(path.parent, os.W_OK)
                or path.exists() and not (path.is_file() and os.access(path, os.W_OK))):
            sys.exit(f"growth.py: cannot write {path}: it must be a file, in a directory"
                     " that exists and that you can write")
    return svg, data_file


def build_probes(scratch):
    """Builds term-probe and call-counter in the Release build, as the
    program's default, with make, so that they are where they are looked
    for; returns their directory and the compiler with its flags, as the
    chart names them."""
    env = {name: value for name, value in os.environ.items()
           if not name.startswith(("CMAKE_", "CTEST_"))}
    build = scratch / "build"
    configure = subprocess.run(["cmake", "-S", REPOSITORY, "-B", build, "-G", "Unix Makefiles",
                                "-DCMAKE_BUILD_TYPE=Release"],
                               env=env, capture_output=True, text=True, check=False)
    if configure.returncode != 0:
        sys.exit(f"{configure.stderr}growth.py: cannot configure the build of term-probe")
    built = subprocess.run(["cmake", "--build", build, "--target", "term-probe", "call-counter"],
                           env=env, capture_output=True, text=True, check=False)
    if built.returncode != 0:
        sys.exit(f"{built.stdout}{built.stderr}growth.py: cannot build the probes from"
                 f" {REPOSITORY / 'main.cpp'}: the compiler says why, above")
    said = configure.stdout.splitlines()
    compiler = next(line.split(" is ", 1)[1] for line in said
                    if line.startswith("-- The CXX compiler identification is "))
    cache = dict(line.split("=", 1) for line in (build / "CMakeCache.txt").read_text().splitlines()
                 if "=" in line and not line.startswith(("#", "//")))
    flags = f"{cache['CMAKE_CXX_FLAGS:STRING']} {cache['CMAKE_CXX_FLAGS_RELEASE:STRING']}".strip()
    return build / "tools", f"{compiler.replace('GNU', 'GCC')} {flags}"


def run_probe(probe, *args):
    """Runs probe with args; returns what it said, or ends the run in one line
    if it fails."""
    said = subprocess.run([probe, *args], capture_output=True, text=True, check=False)
    if said.returncode != 0:
        reason = said.stderr.strip().splitlines()[-1:] or [f"status {said.returncode}"]
        sys.exit(f"growth.py: {probe.name} {args[0]} failed: {reason[0]}")
    return said


def read_run(tools, last, run):
    """Runs term-probe --time once over the positions 1 to last; returns
    what it gave at each: the value and the nanoseconds of one call."""
    said = run_probe(tools / "term-probe", "--time", *map(str, range(1, last + 1)))
    results = [line.split() for line in said.stdout.splitlines()]
    if len(results) != last or any(len(result) != 2 for result in results):
        sys.exit(f"growth.py: term-probe --time, run {run}: not a value and a time for each"
                 f" of the {last} positions")
    return [(int(value), float(nanoseconds)) for value, nanoseconds in results]


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit("growth.py: interrupted")
