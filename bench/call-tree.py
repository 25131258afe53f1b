"""Writes, in Graphviz's DOT language, every call that getTermFib makes for
one position, worked out from the function's definition, beside the loop in
main for the same position. Calls for the same position share a colour, and
the loop's step for that position has it too. bench/call-tree.sh draws it."""

import sys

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
    if len(sys.argv) != 2 or sys.argv[1] not in [str(k) for k in range(1, last + 1)]:
        sys.exit(f"usage: python3 bench/call-tree.py POSITION, a whole number from 1 to {last};"
                 f" position {last + 1} already makes {len(call_tree(last + 1))} calls, too many"
                 " to draw legibly")
    n = int(sys.argv[1])
    calls = call_tree(n)
    additions = sum(1 for k, _ in calls if k > 2)
    steps = loop_steps(n)
    print("digraph calls {")
    print('    graph [fontname="sans", fontsize=15, nodesep=0.12, ranksep=0.35, labelloc=t,')
    print(f'           label="getTermFib({n}): {len(calls)} calls, {additions} additions;'
          f'  loop in main: {max(n - 2, 0)} additions"];')
    print('    node [fontname="sans", fontsize=13, shape=box, style="rounded,filled",'
          ' penwidth=0.8];')
    print('    edge [arrowsize=0.6];')
    print('    subgraph cluster_recursion {')
    print('        label="the recursion: one box per call"; color="#999999";')
    for call, (k, parent) in enumerate(calls):
        print(f'        c{call} [label="getTermFib({k})", fillcolor="{COLOURS[k - 1]}"];')
        if parent is not None:
            print(f"        c{parent} -> c{call};")
    print("    }")
    print('    subgraph cluster_loop {')
    print('        label="the loop in main: one pass per term"; color="#999999";')
    for i, label in enumerate(steps):
        print(f'        l{i} [label="{label}", fillcolor="{COLOURS[i]}"];')
        if i > 0:
            print(f"        l{i - 1} -> l{i};")
    print("    }")
    print("}")


if __name__ == "__main__":
    main()
