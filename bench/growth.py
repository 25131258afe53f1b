"""The table and the fit behind the README's cost chart, from the runs of
term-timer that bench/growth.sh makes. Checks every value against the
definition, prints the table and the growth factor per position, and writes
the data file that bench/growth.gp draws."""

import argparse
import math
import statistics
import sys

GOLDEN_RATIO = (1 + 5**0.5) / 2


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("data_file", metavar="DATA_FILE", help="the data file to write")
    parser.add_argument("compiler", metavar="COMPILER", help="the compiler, as the chart names it")
    parser.add_argument("run_files", nargs="+", metavar="RUN_FILE",
                        help="term-timer's lines for positions 1, 2, ... in turn")
    arguments = parser.parse_args()
    data_file, compiler = arguments.data_file, arguments.compiler
    runs = [read_run(name) for name in arguments.run_files]
    if len({len(run) for run in runs}) != 1:
        sys.exit("growth.py: the runs cover different positions")
    last = len(runs[0])
    # The fit needs two positions in the upper half.
    if last < 3:
        sys.exit(f"growth.py: the fit needs 3 positions or more, and the runs cover {last}")
    term = [0, 0, 1]  # term[n] is the term at one-based position n; term[0] unused
    while len(term) <= last + 1:
        term.append(term[-1] + term[-2])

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

    print(f"{'position':>8} {'value':>10} {'additions':>11} {'ns per call':>13} {'ratio':>6}")
    with open(data_file, "w", encoding="utf-8") as data:
        data.write(f"# What getTermFib costs, measured by bench/growth.sh with {compiler}.\n"
                   "# Additions are counted from the definitions; times are the median of\n"
                   f"# {len(runs)} runs. Redraw: gnuplot -c bench/growth.gp DATA_FILE SVG_FILE\n")
        data.write(f'position value recursion loop "measured with {compiler},'
                   f' median of {len(runs)} runs"'
                   f' "fit over n = {first}–{last}: ×{growth:.2f} per position'
                   f' (φ = {GOLDEN_RATIO:.3f})"\n')
        for n in range(1, last + 1):
            # Each call above position 2 makes one addition; the loop makes one
            # for each position past the first two.
            recursion = term[n + 1] - 1
            loop = max(n - 2, 0)
            ratio = f"{seconds[n - 1] / seconds[n - 2]:6.2f}" if n > 1 else ""
            print(f"{n:>8} {term[n]:>10} {recursion:>11,} {seconds[n - 1] * 1e9:>13,.1f}"
                  f" {ratio:>6}")
            # Nothing to draw for no additions on a log scale.
            data.write(f"{n} {term[n]} {recursion or math.nan} {loop or math.nan}"
                       f" {seconds[n - 1]:.4e} {fitted(n):.4e}\n")
    print(f"growth per position: {growth:.2f} (golden ratio {GOLDEN_RATIO:.3f})")


def read_run(name):
    """Returns what one run of term-timer gave at each position: the value
    and the nanoseconds of one call."""
    try:
        with open(name, encoding="utf-8") as run:
            lines = run.read().splitlines()
    except (OSError, UnicodeDecodeError) as error:
        sys.exit(f"growth.py: cannot read {name}: {error}")
    results = []
    for number, line in enumerate(lines, start=1):
        try:
            value, nanoseconds = line.split()
            result = int(value), float(nanoseconds)
        except ValueError:  # not two words, or not two numbers
            result = None
        if result is None or not 0 < result[1] < math.inf:
            sys.exit(f"growth.py: {name}, line {number}: not a value and a time: {line!r}")
        results.append(result)
    return results


if __name__ == "__main__":
    main()
