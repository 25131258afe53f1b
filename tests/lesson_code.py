#!/usr/bin/env python3
"""Writes a C++ program that checks every function that the lesson's C++
blocks give, as the documents hold them, against the term at each position
from -47 to 47 and at the lowest int, where getTermFib gives 0 below 1.

usage: lesson_code.py CPP_FILE DOCUMENT...

Each C++ block of a DOCUMENT goes into a namespace of its own, under a #line
directive, so that the compiler, and UndefinedBehaviorSanitizer, name the
document and its line; its #include lines go to the top of the program. A
function named getTermFib is checked as getTermFib(n). Any other says in the
comment just above it which call of it gives the term, as "getTermIter(1, 0,
n) is getTermFib(n)", after a declaration that the call needs, if any, in
backquotes: "with `int known[48] = {}`, getTermMemo(n, known) is
getTermFib(n)". The program prints one line for each wrong term, naming the
document, the function's line and the call, and exits 1 if there was one.
What cannot be read, a C++ block that defines no function or a document
that cmark cannot read, gives a program that says so and exits 1, so that a
document never stops the build."""

import re
import sys
from pathlib import Path

# doc_blocks.py and test_fibonacci.py sit beside this file; they are found
# even where Python leaves the script's directory off its path, and not
# compiled into a cache here.
sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.dont_write_bytecode = True
from doc_blocks import Unreadable, blocks  # noqa: E402
from test_fibonacci import TERMS  # noqa: E402

INT_MIN = -2**31
POSITIONS = [*range(-len(TERMS), len(TERMS) + 1), INT_MIN]
# A function's head, on lines of its own at the block's left edge, the comment
# above it and the brace that opens its body.
DEFINITION = re.compile(r"((?:^//.*\n)*)^(?![/\s#])([^;{}()]*?\b(\w+)\s*\([^;{}]*\)[^;{}]*?)"
                        r"\s*\n?\{", re.M)
INCLUDE = re.compile(r"^\s*#\s*include\b.*$", re.M)
SAID = re.compile(r"(?:with `([^`]*)`,?\s+)?(\w+\([^()]*\)) is getTermFib\(n\)", re.I)


def checks_of(document, line, code):
    """Yields (line, declaration, call) for each call that the comment of a
    function that the block defines names, with the document's line of its
    head; and for getTermFib, if its comment names none, getTermFib(n)."""
    found = False
    for definition in DEFINITION.finditer(code):
        found = True
        comment, _, name = definition.groups()
        at = line + code.count("\n", 0, definition.start(2))
        text = " ".join(re.sub(r"^//\s?", "", said) for said in comment.split("\n"))
        calls = [(at, declaration, call) for declaration, call in SAID.findall(text)
                 if call.startswith(f"{name}(")]
        if not calls and name != "getTermFib":
            raise Unreadable(f"{document}:{at}: {name} has no comment just above it that says"
                             f" which call of {name} gives getTermFib(n)")
        yield from calls or [(at, "", "getTermFib(n)")]
    if not found:
        raise Unreadable(f"{document}:{line}: a C++ block that defines no function")


def main():
    if len(sys.argv) < 3:
        sys.exit("usage: lesson_code.py CPP_FILE DOCUMENT...")
    output, documents = Path(sys.argv[1]), [Path(name) for name in sys.argv[2:]]
    try:
        program = lesson_code(documents)
    except Unreadable as error:
        # Said when the program runs, by the case that runs it, so that a
        # document never stops the build.
        program = ["#include <cstdio>", "int main()", "{",
                   f"    std::puts({cpp_string(f'lesson_code.py: {error}')});",
                   "    return 1;", "}", ""]
    output.write_text("\n".join(program), encoding="utf-8")


def cpp_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def lesson_code(documents):
    """The lines of the program that checks the lesson's functions."""
    includes, program, checks, count = {"#include <cstdio>"}, [], [], 0
    for document in documents:
        for _, _, line, language, code in blocks(document):
            if language != "cpp":
                continue
            count += 1
            name = f"block{count}"
            # Kept as blank lines, so that the lines below keep their numbers.
            includes.update(INCLUDE.findall(code))
            code = INCLUDE.sub("", code)
            program += [f"namespace {name}", "{", f'#line {line} "{document.as_posix()}"', code,
                        "}"]
            for at, declaration, call in checks_of(document, line, code):
                check = f"check{len(checks) + 1}"
                # A call that does not compile is named at the function's line.
                program += [f"namespace {name}", "{", f'#line {at} "{document.as_posix()}"',
                            f"int {check}(int n) {{ {declaration + '; ' if declaration else ''}"
                            f"return {call}; }}", "}"]
                check = f"{name}::{check}"
                checks.append((check, f"{document.as_posix()}:{at}: {call}"))
    if not checks:
        raise Unreadable(f"no C++ block in {', '.join(map(str, documents))}")
    expected = [TERMS[n - 1] if n >= 1 else 0 for n in POSITIONS]
    program = [f"// Made by {Path(__file__).name} from the lesson's documents: do not edit.",
               *sorted(includes), "", *program,
               '#line 1 "lesson-code"',
               "int main()",
               "{",
               "    const int positions[] = {" + ", ".join(
                   f"{n}" if n > INT_MIN else "-2147483647 - 1" for n in POSITIONS) + "};",
               "    const int terms[] = {" + ", ".join(map(str, expected)) + "};",
               "    int wrong = 0;",
               "    for (int k = 0; k < static_cast<int>(sizeof positions / sizeof *positions);"
               " ++k) {",
               "        const int n = positions[k];"]
    for check, label in checks:
        program += [
            f"        if ({check}(n) != terms[k]) {{",
            f'            std::printf("%s at position %d is %d, not %d\\n", "{label}", n,',
            f"                        {check}(n), terms[k]);",
            "            ++wrong;",
            "        }",
        ]
    program += [
        "    }",
        f'    std::printf("{len(checks)} functions checked at {len(POSITIONS)} positions,'
        ' %d terms wrong\\n", wrong);',
        "    return wrong == 0 ? 0 : 1;",
        "}",
        "",
    ]
    return program


if __name__ == "__main__":
    main()
