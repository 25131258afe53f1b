"""Draws every call that getTermFib makes for one position, worked out from
the function's definition, beside the loop in main for the same position:
the README's call tree. Calls for the same position share a colour, and the
loop's step for that position has it too. Graphviz's dot draws the SVG from
what this writes in its DOT language."""

import argparse
import shutil
import subprocess
import sys
from pathlib import Path

# One fill per position, light enough for black text; positions 1 to 7.
COLOURS = ["#fbb4ae", "#b3cde3", "#ccebc5", "#decbe4", "#fed9a6", "#ffffcc", "#e5d8bd"]


def call_tree(n):
    """Returns the calls as (position, parent call or None), in the order
    that getTermFib makes them."""
    calls = []

    def call(k, parent):
        calls.append((k, parent))
        me = len(calls) - 1
        if k > 2:
            call(k - 1, me)
            call(k - 2, me)

    call(n, None)
    return calls


def loop_steps(n):
    """Returns the label of each pass of main's loop up to one-based
    position n, that is zero-based i from 0 to n - 1."""
    steps = []
    prev_prev_term, prev_term = 0, 1
    for i in range(n):
        if i < 2:
            steps.append(f"i = {i}: {i}")
        else:
            new_term = prev_term + prev_prev_term
            steps.append(f"i = {i}: {prev_term} + {prev_prev_term} = {new_term}")
            prev_prev_term, prev_term = prev_term, new_term
    return steps


def main():
    last = len(COLOURS)
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("position", nargs="?", default="6", metavar="POSITION",
                        help=f"from 1 to {last}, 6 unless given; position {last + 1} already"
                             f" makes {len(call_tree(last + 1))} calls, too many to read")
    parser.add_argument("svg", nargs="?", metavar="SVG_FILE",
                        default=str(Path(__file__).resolve().parents[1] / "doc" / "call-tree.svg"),
                        help="doc/call-tree.svg in the repository unless given")
    arguments = parser.parse_args()
    if arguments.position not in [str(k) for k in range(1, last + 1)]:
        sys.exit(f"call-tree.py: POSITION must be a whole number from 1 to {last}, not"
                 f" '{arguments.position}'")
    svg = Path(arguments.svg).absolute()
    if svg.suffix != ".svg" or svg.is_dir() or not svg.parent.is_dir():
        sys.exit(f"call-tree.py: SVG_FILE must be a file ending in .svg, in a directory that"
                 f" exists, not '{arguments.svg}'")
    if shutil.which("dot") is None:
        sys.exit("call-tree.py: dot is missing (sudo apt-get install graphviz)")
    graph = "\n".join(dot_graph(int(arguments.position))) + "\n"
    drawing = subprocess.run(["dot", "-Tsvg"], input=graph, capture_output=True, text=True,
                             check=True).stdout
    try:
        svg.write_text(drawing, encoding="utf-8")
    except OSError as error:
        sys.exit(f"call-tree.py: cannot write {svg}: {error.strerror}")
    print(f"drew the call tree of getTermFib({arguments.position}) in {svg}")


def dot_graph(n):
    """Yields, line by line, the drawing of the calls for position n in the
    DOT language."""
    calls = call_tree(n)
    additions = sum(1 for k, _ in calls if k > 2)
    steps = loop_steps(n)
    yield "digraph calls {"
    yield '    graph [fontname="sans", fontsize=15, nodesep=0.12, ranksep=0.35, labelloc=t,'
    yield (f'           label="getTermFib({n}): {len(calls)} calls, {additions} additions;'
           f'  loop in main: {max(n - 2, 0)} additions"];')
    yield ('    node [fontname="sans", fontsize=13, shape=box, style="rounded,filled",'
           ' penwidth=0.8];')
    yield '    edge [arrowsize=0.6];'
    yield '    subgraph cluster_recursion {'
    yield '        label="the recursion: one box per call"; color="#999999";'
    for call, (k, parent) in enumerate(calls):
        yield f'        c{call} [label="getTermFib({k})", fillcolor="{COLOURS[k - 1]}"];'
        if parent is not None:
            yield f"        c{parent} -> c{call};"
    yield "    }"
    yield '    subgraph cluster_loop {'
    yield '        label="the loop in main: one pass per term"; color="#999999";'
    for i, label in enumerate(steps):
        yield f'        l{i} [label="{label}", fillcolor="{COLOURS[i]}"];'
        if i > 0:
            yield f"        l{i - 1} -> l{i};"
    yield "    }"
    yield "}"


if __name__ == "__main__":
    main()
