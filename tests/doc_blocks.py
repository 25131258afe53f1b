#!/usr/bin/env python3
"""The code blocks of the Markdown documents, as a CommonMark renderer shows
them, for the checks that run or build them as they stand. Run, it writes a
bash script that runs the sh blocks under the ## headings named as a reader
would paste them, each section into a shell of its own at the top of the
tree: the directory and variables carry from line to line, each command is
shown before it runs, after a "+ ", and the first that fails, or whose list
fails, ends the script with a failure. A command that spans lines, a loop or
a heredoc, runs whole. A command that starts with sudo is shown, not run.

It stops with one line on standard error at a block that it cannot read,
anywhere in the document: a fence whose language it does not know or that
names none, an indented block, which names none, and a fence never closed;
and in the sections named, at a block that is not sh, or a command that does
not end within its block.

usage: doc_blocks.py DOCUMENT SECTION...   (SECTION: a ## heading's words)

Left unread: block quotes, setext headings and HTML, which these documents
do not use."""

import re
import shlex
import subprocess
import sys
from pathlib import Path

# What a renderer shows as C++, by the names that GitHub's knows it by.
CPP = {"cpp", "c++", "cc", "cxx", "hpp", "hh", "hxx", "h++"}
LANGUAGES = {"sh", "text", *CPP}
LIST_ITEM = re.compile(r"([-+*]|\d{1,9}[.)])( {1,4}(?! )|(?=\s*$))")


def refuse(document, number, reason):
    sys.exit(f"doc_blocks.py: {document}:{number}: {reason}")


def blocks(document):
    """Yields (section, line, language, code) for each code block of the
    document: the ## heading above it, the one-based number of its first
    line of code, its language (cpp for any name of C++), and its lines, less
    the indentation of its fence."""
    lines = document.read_text(encoding="utf-8").split("\n")
    section, items, fence, paragraph = "", [], None, False
    for number, line in enumerate(lines, start=1):
        # Tabs stop every four columns, as CommonMark counts indentation.
        text = line.lstrip(" \t")
        indent = len(line[:len(line) - len(text)].expandtabs(4))
        if fence:
            opening, start, column, base, marker, code = fence
            if re.fullmatch(re.escape(marker[0]) + "{%d,}\\s*" % len(marker), text) \
                    and indent - base < 4:
                language = re.match(r"\S*", opening)[0].lower()
                yield section, start, "cpp" if language in CPP else language, "\n".join(code)
                fence = None
            else:
                expanded = line.expandtabs(4)
                code.append(expanded[min(column, len(expanded) - len(expanded.lstrip(" "))):])
            continue
        if not text:
            paragraph = False
            continue
        # The list items that this line is still inside, and a new one it opens.
        while items and indent < items[-1]:
            items.pop()
        base = items[-1] if items else 0
        item = LIST_ITEM.match(text) if indent - base < 4 else None
        if item:
            items.append(indent + len(item[0]) if item[2] else indent + len(item[1]) + 1)
            text, indent, base = text[len(item[0]):].lstrip(" "), items[-1], items[-1]
            paragraph = False
            if not text:
                continue
        opened = re.fullmatch(r"(`{3,}|~{3,})\s*(.*)", text)
        if indent - base >= 4 and not paragraph:
            refuse(document, number, "an indented code block, which names no language: fence it"
                   " with ```sh, ```cpp or ```text")
        elif indent - base < 4 and opened and not (opened[1][0] == "`" and "`" in opened[2]):
            language = re.match(r"\S*", opened[2])[0].lower()
            if language not in LANGUAGES:
                refuse(document, number, f"a code block in '{language or 'no language'}',"
                       " which these checks do not read: name sh, cpp or text")
            fence = (opened[2], number + 1, indent, base, opened[1], [])
        elif indent - base < 4 and re.match(r"#{1,6}(\s|$)", text):
            if text.startswith("## "):
                section = re.sub(r"(^|\s+)#+\s*$", "", text[3:]).strip()
            paragraph = False
        else:
            paragraph = True
    if fence:
        refuse(document, fence[1] - 1, "a code block that is never closed")


def commands(document, line, code):
    """Yields each command of an sh block: as many lines as bash needs to
    read it to its end."""
    command, start = "", line
    for number, text in enumerate(code.split("\n"), start=line):
        if not command:
            start = number
        command += text + "\n"
        if text.endswith("\\"):
            continue
        read = subprocess.run(["bash", "-n"], input=command, capture_output=True, text=True,
                              check=False)
        if read.returncode == 0 and not read.stderr:
            if re.sub(r"(?m)^\s*(#.*)?$", "", command).strip():
                yield command.rstrip("\n")
            command = ""
    if command.strip():
        refuse(document, start, "a command that bash cannot read to its end within its block")


def script(document, sections):
    """The bash script that runs the sh blocks of the sections named."""
    found = {}
    for section, line, language, code in blocks(document):
        if section in sections:
            if language != "sh":
                refuse(document, line, f"a {language} block under '{section}', where only sh"
                       " blocks are run")
            found.setdefault(section, []).extend(commands(document, line, code))
    lines = ["set -e -o pipefail"]
    for section in sections:
        if section not in found:
            sys.exit(f"doc_blocks.py: {document} has no sh block under '## {section}'")
        lines.append("(")
        for command in found[section]:
            lines.append(f"printf '+ %s\\n' {shlex.quote(command)}")
            # set -e stops at a command that fails, but not at a list whose
            # first part fails.
            if not command.startswith("sudo "):
                lines += [command, '[ "$?" = 0 ] || exit 1']
        lines.append(")")
    return "\n".join(lines) + "\n"


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__.split("\n\n")[2])
    sys.stdout.write(script(Path(sys.argv[1]), sys.argv[2:]))


if __name__ == "__main__":
    main()
