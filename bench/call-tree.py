"""Draws every call that getTermFib makes for one position, as its
definition gives them, modelled here in Python rather than read from
main.cpp, beside the loop in main for the same position: the README's call
tree. Calls for the same position share a colour, and the loop's step for
that position has it too, as the loop's heading says; a deepest branch, the
most calls on the stack at once, is drawn bold. With --remember, it draws
the calls of the README's getTermMemo, the same definition that works out
each position above 2 once and then looks it up. Graphviz's dot draws the
SVG from what this writes in its DOT language, and this prints the
drawing's title. The README's pictures: call-tree.py 6 doc/call-tree.svg,
and call-tree.py --remember 6 doc/call-tree-remembered.svg"""

import argparse
import shutil
import subprocess
import sys
from pathlib import Path

# One fill per position, light enough for black text; positions 1 to 7.
COLOURS = ["#fbb4ae", "#b3cde3", "#ccebc5", "#decbe4", "#fed9a6", "#ffffcc", "#e5d8bd"]


def call_tree(n, remember=False):
    """Returns the calls as (position, parent call or None, looked up), in
    the order that getTermFib makes them. Remembering, a position above 2
    is worked out once, and a later call for it looks it up."""
    calls, known = [], set()

    def call(k, parent):
        looked_up = k in known
        calls.append((k, parent, looked_up))
        me = len(calls) - 1
        if k > 2 and not looked_up:
            call(k - 1, me)
            call(k - 2, me)
            if remember:
                known.add(k)

    call(n, None)
    return calls


def deepest_branch(calls):
    """Returns the calls of a deepest branch: the first call and each first
    call it makes in turn, down to position 2 or 1, all on the stack at once."""
    branch = [0]
    while branch[-1] + 1 < len(calls) and calls[branch[-1] + 1][1] == branch[-1]:
        branch.append(branch[-1] + 1)
    return branch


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
    parser.add_argument("--remember", action="store_true",
                        help="each position is worked out once and then looked up")
    parser.add_argument("position", type=int, choices=range(1, last + 1), metavar="POSITION",
                        help=f"from 1 to {last}; position {last + 1} already makes"
                             f" {len(call_tree(last + 1))} calls, too many to read")
    parser.add_argument("svg", type=Path, metavar="SVG_FILE", help="the picture to draw")
    arguments = parser.parse_args()
    if arguments.svg.suffix != ".svg":
        parser.error(f"SVG_FILE must end in .svg, not '{arguments.svg}'")
    if shutil.which("dot") is None:
        sys.exit("call-tree.py: dot is missing: the README's install line installs it")
    heading = title(arguments.position, arguments.remember)
    graph = "\n".join(dot_graph(arguments.position, arguments.remember, heading)) + "\n"
    drawing = subprocess.run(["dot", "-Tsvg"], input=graph, capture_output=True, text=True,
                             check=True).stdout
    try:
        arguments.svg.write_text(drawing, encoding="utf-8")
    except OSError as error:
        sys.exit(f"call-tree.py: cannot write {arguments.svg}: {error.strerror}")
    print(f"drew {arguments.svg}, titled:", *heading, sep="\n")


def title(n, remember):
    """The two lines of the drawing's title: what the calls and the loop
    cost, and what bold means."""
    calls = call_tree(n, remember)
    additions = sum(1 for k, _, looked_up in calls if k > 2 and not looked_up)
    return [f'{function(remember)}({n}):'
            f' {counted(len(calls), "call")}, {counted(additions, "addition")};'
            f'  loop in main: {counted(max(n - 2, 0), "addition")}',
            f"bold: a deepest branch, {counted(len(deepest_branch(calls)), 'call')} on the stack"
            " at once"]


def dot_graph(n, remember, heading):
    """Yields, line by line, the drawing of the calls for position n in the
    DOT language, under the heading's two lines."""
    calls = call_tree(n, remember)
    branch = deepest_branch(calls)
    steps = loop_steps(n)
    way = "remembering each term" if remember else "one box per call"
    yield "digraph calls {"
    # The calls in the order made, left to right, each under its caller.
    yield ('    graph [fontname="sans", fontsize=15, nodesep=0.12, ranksep=0.35, labelloc=t,'
           ' ordering=out,')
    yield f'           label="{heading[0]}\\n{heading[1]}"];'
    yield ('    node [fontname="sans", fontsize=13, shape=box, style="rounded,filled",'
           ' penwidth=0.8];')
    yield '    edge [arrowsize=0.6];'
    yield '    subgraph cluster_recursion {'
    yield f'        label="the recursion: {way}"; color="#999999";'
    for call, (k, parent, looked_up) in enumerate(calls):
        label = f"{function(remember)}({k})" + (": looked up" if looked_up else "")
        style = ', style="rounded,filled,dashed"' if looked_up else ""
        bold = ", penwidth=2.6" if call in branch else ""
        yield f'        c{call} [label="{label}", fillcolor="{COLOURS[k - 1]}"{style}{bold}];'
        if parent is not None:
            yield f"        c{parent} -> c{call}{' [penwidth=2.6]' if call in branch else ''};"
    # Below each call that makes none, a column of unseen boxes down to the
    # deepest row: so every call's subtree takes the width of its own, and
    # no edge reaches past another's calls.
    depth = [0] * len(calls)
    for call, (_, parent, _) in enumerate(calls):
        depth[call] = 0 if parent is None else depth[parent] + 1
    callers = {parent for _, parent, _ in calls}
    for call in set(range(len(calls))) - callers:
        for row in range(depth[call] + 1, max(depth) + 1):
            above = f"c{call}" if row == depth[call] + 1 else f"c{call}_{row - 1}"
            yield f'        c{call}_{row} [label="getTermFib(0)", style=invis];'
            yield f"        {above} -> c{call}_{row} [style=invis];"
    yield "    }"
    yield '    subgraph cluster_loop {'
    yield ('        label="the loop in main: one pass per term, in the colour of its position";'
           ' color="#999999";')
    for i, label in enumerate(steps):
        yield f'        l{i} [label="{label}", fillcolor="{COLOURS[i]}"];'
        if i > 0:
            yield f"        l{i - 1} -> l{i};"
    yield "    }"
    yield "}"


def function(remember):
    """The name of the function drawn: the README's getTermMemo remembers."""
    return "getTermMemo" if remember else "getTermFib"


def counted(number, noun):
    return f"{number} {noun}{'' if number == 1 else 's'}"


if __name__ == "__main__":
    main()
