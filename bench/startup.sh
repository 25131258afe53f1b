#!/usr/bin/env bash
# How much it costs to start fibonacci in each way it can be linked, against
# the smallest C program that prints the same report. For each, prints the
# instructions of one run (valgrind's callgrind: the same count however busy
# the machine is) and the median wall time of a batch of runs (hyperfine), as
# ratios to the C program.
#
# Usage: bench/startup.sh [RUNS]    RUNS per batch, 2000 unless given
# Needs: cc, cmake, valgrind, hyperfine and python3 (sudo apt-get install
#        gcc cmake make valgrind hyperfine python3)
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-2000}

for tool in cc cmake valgrind hyperfine python3; do
    command -v "$tool" >/dev/null || { echo "startup.sh: $tool is missing" >&2; exit 1; }
done

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

build() {
    local name=$1
    shift
    cmake -S "$repo" -B "$scratch/$name" -DBUILD_TESTING=OFF "$@" >/dev/null
    cmake --build "$scratch/$name" >/dev/null
}
cc -O2 "$repo/bench/one-write.c" -o "$scratch/one-write"
build default
build dynamic -DFIBONACCI_STATIC_RUNTIME=OFF
build static -DCMAKE_EXE_LINKER_FLAGS=-static

names=(one-write default dynamic static)
programs=("$scratch/one-write" "$scratch/default/fibonacci" "$scratch/dynamic/fibonacci"
          "$scratch/static/fibonacci")

: >"$scratch/instructions"
for program in "${programs[@]}"; do
    # A faster start is worth nothing if the report changes.
    "$program" | cmp -s - "$repo/tests/expected-report.txt" ||
        { echo "startup.sh: $program does not print the expected report" >&2; exit 1; }
    valgrind --tool=callgrind --callgrind-out-file=/dev/null "$program" 2>&1 >/dev/null |
        sed -n 's/.*refs: *//p' | tr -d , >>"$scratch/instructions"
done

# hyperfine warns of outliers on any busy machine; show its words only if it fails.
hyperfine --shell=none --warmup 100 --runs "$runs" --output=null --style=none \
    --export-json "$scratch/times.json" "${programs[@]}" >/dev/null 2>"$scratch/hyperfine.log" ||
    { cat "$scratch/hyperfine.log" >&2; exit 1; }

python3 "$repo/bench/startup.py" "$scratch/instructions" "$scratch/times.json" "${names[@]}"
