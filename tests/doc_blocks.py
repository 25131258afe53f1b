#!/usr/bin/env python3
"""The code blocks of the Markdown documents, for the checks that run or
build them as they stand. Run, it prints the command lines of the sh blocks
in the sections named, one to a line, a line continued by a backslash
joined to the next; .ci/run runs each. It stops with a line on standard
error at a block whose fence names no language, anywhere in the document,
and at one in those sections that is not sh, since neither would be run.

usage: doc_blocks.py DOCUMENT SECTION...   (SECTION: a ## heading's words)"""

import re
import sys
from pathlib import Path


def blocks(document):
    """Yields (section, line, language, code) for each fenced block of the
    document: the ## heading above it, the one-based number of its first
    line of code, its fence's language, and its lines, less the fence's
    indentation."""
    lines = document.read_text(encoding="utf-8").split("\n")
    section, opening = "", None
    for number, line in enumerate(lines, start=1):
        fence = re.fullmatch(r"( *)(```|~~~)\s*(\S*)\s*", line)
        if opening is None and line.startswith("## "):
            section = line[3:].strip()
        elif opening is None and fence:
            opening, indent, language = number, len(fence[1]), fence[3]
            if not language:
                sys.exit(f"doc_blocks.py: {document}:{number}: a code block whose fence names"
                         " no language")
        elif opening is not None and fence and not fence[3]:
            code = "\n".join(text[indent:] for text in lines[opening:number - 1])
            yield section, opening + 1, language, code
            opening = None


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__.split("\n\n")[1])
    document, sections = Path(sys.argv[1]), sys.argv[2:]
    commands, found = [], set()
    for section, line, language, code in blocks(document):
        if section not in sections:
            continue
        if language != "sh":
            sys.exit(f"doc_blocks.py: {document}:{line}: a {language} block under '{section}',"
                     " where only sh blocks are run")
        found.add(section)
        commands += code.replace("\\\n", "").split("\n")
    for section in sections:
        if section not in found:
            sys.exit(f"doc_blocks.py: {document} has no sh block under '## {section}'")
    print("\n".join(command for command in commands if command.strip()))


if __name__ == "__main__":
    main()
