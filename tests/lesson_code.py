#!/usr/bin/env python3
"""Writes a C++ program that checks every function that the lesson's C++
blocks give, as the documents hold them, against the terms at each position
from 1 to 47 and at some below 1, where getTermFib gives 0.

usage: lesson_code.py CPP_FILE DOCUMENT...

Each ```cpp block of a DOCUMENT goes into a namespace of its own, under a
#line directive, so that the compiler, and UndefinedBehaviorSanitizer, name
the document and its line. A block that defines getTermFib is checked as
getTermFib(n); any other says in a comment which call of it gives the term,
as "getTermIter(1, 0, n) is getTermFib(n)". The program prints one line for
each wrong term, naming the document and the call, and exits 1 if there was
one."""

import re
import sys
from pathlib import Path

# doc_blocks.py and test_fibonacci.py sit beside this file; they are found
# even where Python leaves the script's directory off its path, and not
# compiled into a cache here.
sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.dont_write_bytecode = True
from doc_blocks import blocks  # noqa: E402
from test_fibonacci import TERMS  # noqa: E402

# Besides the positions of TERMS, from 1 to 47, some below 1, down to the
# lowest int.
BELOW_1 = [0, -1, -2, -47, -2**31]


def checked_call(document, line, code):
    """The call that gives getTermFib(n), as the block's comment says, or
    getTermFib(n) itself where the block defines it."""
    said = re.search(r"\b(\w+\([^()]*\)) is getTermFib\(n\)", code)
    if said:
        return said[1]
    if re.search(r"^int getTermFib\(int n\)$", code, re.M):
        return "getTermFib(n)"
    sys.exit(f"lesson_code.py: {document}:{line}: this C++ block neither defines getTermFib"
             " nor says in a comment which call of it gives getTermFib(n)")


def main():
    if len(sys.argv) < 3:
        sys.exit("usage: lesson_code.py CPP_FILE DOCUMENT...")
    output, documents = Path(sys.argv[1]), [Path(name) for name in sys.argv[2:]]
    program = [f"// Made by {Path(__file__).name} from the lesson's documents: do not edit.",
               "#include <cstdio>", ""]
    checks = []
    for document in documents:
        for _, line, language, code in blocks(document):
            if language != "cpp":
                continue
            call = checked_call(document, line, code)
            name = f"block{len(checks) + 1}"
            program += [f"namespace {name}", "{", f'#line {line} "{document.as_posix()}"',
                        code, f"int term(int n) {{ return {call}; }}", "}"]
            checks.append((name, f"{document.as_posix()}:{line}: {call}"))
    if not checks:
        sys.exit(f"lesson_code.py: no C++ block in {', '.join(map(str, documents))}")
    positions = [*range(1, len(TERMS) + 1), *BELOW_1]
    expected = [*TERMS, *[0] * len(BELOW_1)]
    program += [
        '#line 1 "lesson-code"',
        "int main()",
        "{",
        "    const int positions[] = {" + ", ".join(
            f"{n}" if n > -2**31 else "-2147483647 - 1" for n in positions) + "};",
        "    const int terms[] = {" + ", ".join(map(str, expected)) + "};",
        "    int wrong = 0;",
        "    for (int k = 0; k < static_cast<int>(sizeof positions / sizeof *positions); ++k) {",
        "        const int n = positions[k];",
    ]
    for name, label in checks:
        program += [
            f"        if ({name}::term(n) != terms[k]) {{",
            f'            std::printf("%s at position %d is %d, not %d\\n", "{label}", n,',
            f"                        {name}::term(n), terms[k]);",
            "            ++wrong;",
            "        }",
        ]
    program += [
        "    }",
        f'    std::printf("{len(checks)} functions checked at {len(positions)} positions,'
        ' %d terms wrong\\n", wrong);',
        "    return wrong == 0 ? 0 : 1;",
        "}",
        "",
    ]
    output.write_text("\n".join(program), encoding="utf-8")


if __name__ == "__main__":
    main()
