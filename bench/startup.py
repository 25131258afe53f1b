"""The table of bench/startup.sh: each build's instructions per run and
median wall time, as ratios to the first build, the C program.

Usage: python3 bench/startup.py INSTRUCTIONS_FILE HYPERFINE_JSON NAME...
       INSTRUCTIONS_FILE holds one count per build, in the order of the names.
"""

import json
import sys


def main():
    instructions_file, times_file, *names = sys.argv[1:]
    with open(instructions_file, encoding="utf-8") as counts:
        instructions = [int(line) for line in counts]
    with open(times_file, encoding="utf-8") as times:
        seconds = [result["median"] for result in json.load(times)["results"]]
    print(f"{'build':<10} {'instructions':>12} {'ratio':>6} {'wall ratio':>10}")
    for name, count, time in zip(names, instructions, seconds):
        print(f"{name:<10} {count:>12,} {count / instructions[0]:>6.2f}"
              f" {time / seconds[0]:>10.2f}")


if __name__ == "__main__":
    main()
