#!/usr/bin/env bash
# What the recursion costs. Times one call of the program's own getTermFib at
# each position from 1 to LAST_POSITION with term-timer, keeps the
# measurements beside the picture, prints a table and the growth factor per
# position, and draws the picture that the README shows.
#
# Usage: bench/growth.sh [LAST_POSITION [SVG_FILE]]
#        LAST_POSITION from 4 to 47, 40 unless given (about half a minute);
#        SVG_FILE doc/recursion-cost.svg in the repository unless given. The
#        measurements go beside it, with .dat for .svg.
#        The compiler is CMake's choice; CXX=clang++ picks another.
# Needs: cmake, make, a C++ compiler, python3 and gnuplot
#        (sudo apt-get install cmake make g++ python3 gnuplot-nox)
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
last=${1:-40}
svg=${2:-$repo/doc/recursion-cost.svg}
data=${svg%.svg}.dat

for tool in cmake make python3 gnuplot; do
    command -v "$tool" >/dev/null || { echo "growth.sh: $tool is missing" >&2; exit 1; }
done
# Past 47 the term no longer fits an int.
if (($# > 2)) || ! [[ $last =~ ^[1-9][0-9]*$ ]] || ((last < 4 || last > 47)); then
    echo "usage: bench/growth.sh [LAST_POSITION [SVG_FILE]]" \
        "(LAST_POSITION a whole number from 4 to 47)" >&2
    exit 1
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# The Release build, as the program's default, whatever CMAKE_BUILD_TYPE says,
# with make, whatever CMAKE_GENERATOR says, so that the timer is where it is
# looked for.
cmake -S "$repo" -B "$scratch/build" -G "Unix Makefiles" -DCMAKE_BUILD_TYPE=Release \
    >"$scratch/configure.log"
cmake --build "$scratch/build" --target term-timer >/dev/null
# The label names the compiler, CXXFLAGS and the Release flags.
cached() { sed -n "s/^$1:[^=]*=//p" "$scratch/build/CMakeCache.txt"; }
compiler=$(sed -n 's/^-- The CXX compiler identification is //p' "$scratch/configure.log")
flags="$(cached CMAKE_CXX_FLAGS) $(cached CMAKE_CXX_FLAGS_RELEASE)"
compiler="${compiler/GNU/GCC} ${flags# }"

# Whole runs over all the positions, and the median of each position over
# them, so that a burst of load on the machine touches one figure of a position
# rather than all of them.
runs=11
for ((run = 1; run <= runs; ++run)); do
    # shellcheck disable=SC2046 # one argument per position
    "$scratch/build/bench/term-timer" $(seq 1 "$last") >"$scratch/run-$run.txt"
done

mkdir -p "$(dirname "$svg")"
table=$(python3 "$repo/bench/growth.py" "$data" "$compiler" "$scratch"/run-*.txt)
# growth.gp is UTF-8: in another locale, or none, gnuplot warns that it cannot
# convert the degree sign it sets up.
LC_ALL=C.UTF-8 gnuplot -c "$repo/bench/growth.gp" "$data" "$svg"
echo "drew $svg from $data"
printf '%s\n' "$table"
