#!/usr/bin/env bash
# Draws every call that getTermFib makes for one position, worked out from its
# definition, beside the loop in main for the same position (the README's call
# tree).
#
# Usage: bench/call-tree.sh [POSITION [SVG_FILE]]
#        POSITION from 1 to 7, 6 unless given; past 7 the tree is too wide to
#        read. SVG_FILE doc/call-tree.svg in the repository unless given.
# Needs: python3 and Graphviz (sudo apt-get install python3 graphviz)
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
position=${1:-6}
svg=${2:-$repo/doc/call-tree.svg}

for tool in python3 dot; do
    command -v "$tool" >/dev/null || { echo "call-tree.sh: $tool is missing" >&2; exit 1; }
done
(($# <= 2)) || { echo "usage: bench/call-tree.sh [POSITION [SVG_FILE]]" >&2; exit 1; }

# call-tree.py refuses a position it cannot draw, and says why.
drawing=$(python3 "$repo/bench/call-tree.py" "$position" | dot -Tsvg)
mkdir -p "$(dirname "$svg")"
printf '%s\n' "$drawing" >"$svg"
echo "drew the call tree of getTermFib($position) in $svg"
