#!/usr/bin/env bash
# What the recursion costs. Times one call of the program's own getTermFib at
# each position from 1 to LAST_POSITION, prints a table and the growth factor
# per position fitted over the upper half of the positions, and draws the
# picture that the README shows.
#
# Usage: bench/growth.sh [LAST_POSITION [SVG_FILE]]
#        LAST_POSITION from 4 to 47, 40 unless given (about half a minute);
#        SVG_FILE docs/recursion-cost.svg in the repository unless given.
#        The compiler is CMake's choice; CXX=clang++ picks another.
# Needs: cmake, make, a C++ compiler, python3 and gnuplot
#        (sudo apt-get install cmake make g++ python3 gnuplot-nox)
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
last=${1:-40}
svg=${2:-$repo/docs/recursion-cost.svg}

for tool in cmake make python3 gnuplot; do
    command -v "$tool" >/dev/null || { echo "growth.sh: $tool is missing" >&2; exit 1; }
done
# Past 47 the term no longer fits an int.
if ! [[ $last =~ ^[0-9]+$ ]] || ((last < 4 || last > 47)); then
    echo "growth.sh: LAST_POSITION must be a whole number from 4 to 47" >&2
    exit 1
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# The default build, so the probe's getTermFib is compiled as the program's is.
cmake -S "$repo" -B "$scratch/build" >"$scratch/configure.log"
cmake --build "$scratch/build" --target term-timer >/dev/null
compiler=$(sed -n 's/^-- The CXX compiler identification is //p' "$scratch/configure.log")
compiler="${compiler/GNU/GCC}, $(sed -n 's/^CMAKE_CXX_FLAGS_RELEASE:[^=]*=//p' "$scratch/build/CMakeCache.txt")"

# Whole runs over all the positions, and the median of each position over
# them, so that a burst of load on the machine touches one figure of a position
# rather than all of them.
runs=11
for ((run = 1; run <= runs; ++run)); do
    # shellcheck disable=SC2046 # one argument per position
    "$scratch/build/bench/term-timer" $(seq 1 "$last") >"$scratch/run-$run.txt"
done

# The table, the fit, and the columns that gnuplot draws.
python3 - "$scratch" "$runs" <<'PY'
import math, statistics, sys

scratch, runs = sys.argv[1], int(sys.argv[2])
# One row per position, one (value, nanoseconds) pair per run.
rows = list(zip(*([line.split() for line in open(f"{scratch}/run-{run}.txt")]
                  for run in range(1, runs + 1))))
last = len(rows)
term = [0, 0, 1]  # term[n] is the term at one-based position n; term[0] unused
while len(term) <= last + 1:
    term.append(term[-1] + term[-2])

print(f"{'position':>8} {'value':>10} {'calls':>11} {'ns per call':>13} {'ratio':>6}")
times = []
with open(f"{scratch}/plot.dat", "w") as plot:
    for n, row in enumerate(rows, start=1):
        values = {int(value) for value, _ in row}
        if values != {term[n]}:
            sys.exit(f"growth.sh: getTermFib({n}) gave {values}, not {term[n]}")
        value = term[n]
        nanoseconds = statistics.median(float(time) for _, time in row)
        calls = 2 * term[n + 1] - 1  # one call per node of the call tree
        additions = n - 2 if n > 2 else "NaN"  # the loop's, one per position past the first two
        ratio = f"{nanoseconds / times[-1]:6.2f}" if times else ""
        print(f"{n:>8} {value:>10} {calls:>11,} {nanoseconds:>13,.1f} {ratio:>6}")
        times.append(nanoseconds)
        plot.write(f"{n} {calls} {additions} {nanoseconds * 1e-9:.6e}\n")

# Least squares of log(time) on the position, over the upper half, where the
# cost of the call tree outweighs that of the one call around it.
first = last // 2 + 1
xs = range(first, last + 1)
ys = [math.log(times[n - 1]) for n in xs]
x_mean, y_mean = sum(xs) / len(xs), sum(ys) / len(ys)
slope = (sum((x - x_mean) * (y - y_mean) for x, y in zip(xs, ys))
         / sum((x - x_mean) ** 2 for x in xs))
intercept = y_mean - slope * x_mean
growth = math.exp(slope)
with open(f"{scratch}/growth.txt", "w") as summary:
    summary.write(f"growth per position: {growth:.2f} (golden ratio {(1 + 5 ** 0.5) / 2:.3f})\n")
# For gnuplot: the fitted line, in seconds.
with open(f"{scratch}/fit.gp", "w") as fit:
    fit.write(f"fit_a={intercept - math.log(1e9)!r}; fit_b={slope!r}; fit_first={first}; "
              f"fit_last={last}; growth={growth:.2f}\n")
PY

mkdir -p "$(dirname "$svg")"
gnuplot -e "$(cat "$scratch/fit.gp"); data='$scratch/plot.dat'; last=$last;
            compiler='$compiler'; runs=$runs" /dev/stdin >"$svg" <<'GNUPLOT'
set terminal svg size 860,820 dynamic enhanced font "sans,15" background "white"
set encoding utf8
set multiplot layout 2,1 title "{/:Bold What the recursion costs: getTermFib(n) against the loop}"
# Before any range is set, which stats would apply.
stats data using 2 name "calls" nooutput
stats data using 4 name "seconds" nooutput
set xrange [0:last + 1]
set xtics 5
set mxtics 5
set logscale y
set format y "10^{%L}"
set grid xtics ytics
set key top left reverse Left box opaque
set border lw 1.2
# The same left and right edges for both panels, so their positions line up.
set lmargin at screen 0.12
set rmargin at screen 0.97

set title "Work to reach position n, counted from the definitions"
set ylabel "calls or additions"
# Room above the curves for the legend.
set yrange [0.5:calls_max * 30]
set arrow 1 from 12, graph 0 to 12, 3000 nohead dt 3 lw 1.5 back
set label 1 "the report's term 12:\n287 calls, 10 additions" at 11.6, 6000 right front
plot data using 1:2 with linespoints pt 7 ps 0.6 lw 2 lc rgb "#c0392b" \
         title "recursion: calls of getTermFib, 2·getTermFib(n+1) − 1", \
     data using 1:3 with linespoints pt 5 ps 0.6 lw 2 lc rgb "#2471a3" \
         title "loop in main: additions, n − 2"
unset label 1
unset arrow 1

set title sprintf("Measured time of one call of getTermFib(n), %s", compiler)
set xlabel "position n (one-based)"
set ylabel "time per call"
set yrange [seconds_min / 2:seconds_max * 30]
set ytics ("1 ns" 1e-9, "10 ns" 1e-8, "100 ns" 1e-7, "1 µs" 1e-6, "10 µs" 1e-5, \
           "100 µs" 1e-4, "1 ms" 1e-3, "10 ms" 1e-2, "100 ms" 1e-1, "1 s" 1, "10 s" 10)
fit_line(n) = (n >= fit_first && n <= fit_last) ? exp(fit_a + fit_b * n) : NaN
set samples 400
plot data using 1:4 with points pt 7 ps 0.8 lc rgb "#c0392b" \
         title sprintf("measured, median of %d runs", runs), \
     fit_line(x) with lines lw 2 dt 2 lc rgb "#222222" \
         title sprintf("fit over n = %d–%d: ×%.2f per position (φ = 1.618)", \
                       fit_first, fit_last, growth)
unset multiplot
GNUPLOT
echo "drew $svg"
cat "$scratch/growth.txt"
