#!/usr/bin/env python3
"""The code blocks of the documents, as cmark, CommonMark's reference
implementation, reads them, for the checks that run or build them as they
stand.

  doc_blocks.py run DOCUMENT SECTION...
      writes a bash script that runs the sh blocks under the ## headings
      named as a reader would paste them, each section into a shell of its
      own at the top of the tree: the directory and variables carry from line
      to line, each command is shown before it runs, after a "+ ", and the
      first that fails, or whose list fails, ends the script with a failure.
      A command that spans lines, a loop or a heredoc, runs whole. A command
      that starts with sudo is shown, not run.
  doc_blocks.py check DOCUMENT...
      runs every transcript of the documents and says where one differs from
      what its commands print now, or where a block cannot be read.

A transcript is a console block of a Markdown document, or an example of a
manual page: each line that starts with "$ " is a command, and the lines
after it, up to the next command, are what it prints, standard error
included. "..." in a line stands for any text; a line of "..." alone, for
any lines. The commands of a block run in one bash at the top of the tree,
with build/ on the PATH, as a reader types them after the README's commands;
a last line end is not told apart. A transcript whose list item or section
has a C++ block above it that defines getTermFib runs with that getTermFib in
main.cpp, the last one in the file, and main.cpp as it was afterwards (a
check killed by SIGKILL leaves it changed: git checkout main.cpp).

A block names its language by the first word of its fence's info string; a
block that names none, an indented one, cannot be read."""

import os
import re
import shlex
import shutil
import subprocess
import sys
import xml.etree.ElementTree as ElementTree
from pathlib import Path

# What a renderer shows as C++, by the names that GitHub's knows it by.
CPP = {"cpp", "c++", "cc", "cxx", "hpp", "hh", "hxx", "h++"}
COMMONMARK = "{http://commonmark.org/xml/1.0}"
TOP = Path(__file__).resolve().parent.parent
# A C++ block that defines getTermFib, and the definition in main.cpp.
DEFINES_TERM = re.compile(r"^int getTermFib\(int n\)\n\{", re.M)


class Unreadable(Exception):
    """A document, or a block of it, that the checks cannot read."""


def blocks(document):
    """Yields (section, scope, line, language, code) for each code block of
    the Markdown document: the ## heading above it, the list item or section
    that holds it, the number of its first line of code, its language (cpp
    for any name of C++, None for none) and its code, as cmark gives it."""
    try:
        text = document.read_bytes().decode("utf-8")
    except OSError as error:
        raise Unreadable(f"{document}: {error.strerror}") from None
    except UnicodeDecodeError as error:
        raise Unreadable(f"{document}: not UTF-8, at byte {error.start}") from None
    if shutil.which("cmark") is None:
        raise Unreadable("cmark is missing: the README's install line installs it")
    tree = ElementTree.fromstring(subprocess.run(
        ["cmark", "--to", "xml", "--sourcepos"], input=text.encode(), capture_output=True,
        check=True).stdout)
    lines = text.split("\n")
    section = ""

    def walk(element, scope):
        nonlocal section
        for child in element:
            tag, position = child.tag[len(COMMONMARK):], child.get("sourcepos")
            if position is None:  # inline, with no block inside
                continue
            line, column = map(int, position.split("-")[0].split(":"))
            if tag == "heading" and int(child.get("level")) <= 2:
                level_two = child.get("level") == "2"
                section = "".join(child.itertext()).strip() if level_two else ""
                scope = ("section", line)
            elif tag == "code_block":
                fenced = lines[line - 1][column - 1:].startswith(("```", "~~~"))
                words = (child.get("info") or "").split()
                language = words[0].lower() if words and fenced else None
                yield (section, scope, line + 1 if fenced else line,
                       "cpp" if language in CPP else language, child.text or "")
            else:
                yield from walk(child, ("item", line) if tag == "item" else scope)

    yield from walk(tree, ("section", 0))


def commands(document, line, code):
    """Yields each command of an sh block: as many lines as bash needs to
    read it to its end."""
    command, start = "", line
    for number, text in enumerate(code.rstrip("\n").split("\n"), start=line):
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
        raise Unreadable(f"{document}:{start}: a command that bash cannot read to its end"
                         " within its block")


def script(document, sections):
    """The bash script that runs the sh blocks of the sections named."""
    found = {}
    for section, _, line, language, code in blocks(document):
        if section in sections:
            if language != "sh":
                raise Unreadable(f"{document}:{line}: a {language or 'nameless'} block under"
                                 f" '{section}', where only sh blocks are run")
            found.setdefault(section, []).extend(commands(document, line, code))
    lines = ["set -e -o pipefail"]
    for section in sections:
        if section not in found:
            raise Unreadable(f"{document} has no sh block under '## {section}'")
        lines.append("(")
        for command in found[section]:
            lines.append(f"printf '+ %s\\n' {shlex.quote(command)}")
            # set -e stops at a command that fails, but not at a list whose
            # first part fails.
            if not command.startswith("sudo "):
                lines += [command, '[ "$?" = 0 ] || exit 1']
        lines.append(")")
    return "\n".join(lines) + "\n"


def transcripts(document):
    """Yields (line, getTermFib, code) for each transcript of the document,
    with the getTermFib that it runs with, or None; and refuses a block that
    names no language."""
    if document.suffix != ".md":
        yield from examples(document)
        return
    definitions = {}
    for _, scope, line, language, code in blocks(document):
        if language is None:
            raise Unreadable(f"{document}:{line}: a code block that names no language: fence"
                             " it with ```sh, ```console, ```cpp or ```text")
        if language == "cpp" and DEFINES_TERM.search(code):
            definitions[scope] = code
        elif language == "console":
            yield line, definitions.get(scope), code


# The escapes that the manual page's examples use, and what man shows.
ROFF = [(r"\fB", ""), (r"\fI", ""), (r"\fR", ""), (r"\fP", ""), (r"\&", ""), (r"\-", "-"),
        (r"\e", "\\")]


def examples(manual):
    """Yields (line, None, code) for each example of the manual page: an
    .EX block that starts with a command, as man shows it."""
    source = manual.read_text(encoding="utf-8").split("\n")
    for start, text in enumerate(source, start=1):
        if text == ".EX" and source[start].startswith("$ "):
            code = "".join(line + "\n" for line in source[start:source.index(".EE", start)])
            for escape, shown in ROFF:
                code = code.replace(escape, shown)
            yield start + 1, None, code


def matches(expected, said):
    """Whether the lines said match the lines expected, where "..." stands
    for any text in a line and a line of "..." for any lines."""
    if not expected:
        return not said
    if expected[0] == "...":
        return any(matches(expected[1:], said[k:]) for k in range(len(said) + 1))
    pattern = ".*".join(map(re.escape, expected[0].split("...")))
    return bool(said) and re.fullmatch(pattern, said[0]) is not None \
        and matches(expected[1:], said[1:])


def check(document, line, definition, code, top=TOP):
    """Runs a transcript in the tree at top; returns what differs, or None."""
    steps = []  # (line, command, expected lines)
    for number, text in enumerate(code.rstrip("\n").split("\n"), start=line):
        if text.startswith("$ "):
            steps.append((number, text[2:], []))
        elif steps:
            steps[-1][2].append(text)
        else:
            return f"{document}:{number}: a transcript that does not start with a command"
    marker = "@@@ transcript step @@@"
    bash = "exec 2>&1\n" + "".join(f"printf '%s\\n' '{marker}'\n{command}\n"
                                   for _, command, _ in steps)
    source = top / "main.cpp"
    kept = source.read_text(encoding="utf-8")
    try:
        if definition is not None:
            source.write_text(kept[:DEFINES_TERM.search(kept).start()] + definition,
                              encoding="utf-8")
        said = subprocess.run(["bash", "-c", bash], cwd=top, capture_output=True, text=True,
                              env={**os.environ, "PATH": f"{top / 'build'}:{os.environ['PATH']}"},
                              stdin=subprocess.DEVNULL, check=False).stdout
    finally:
        source.write_text(kept, encoding="utf-8")
    outputs = said.split(marker + "\n")[1:]
    for step, (number, command, expected) in enumerate(steps):
        if step == len(outputs):
            return f"{document}:{number}: `{command}` never ran: the shell ended before it"
        lines = outputs[step].split("\n")
        if lines[-1] == "":
            lines.pop()
        if not matches(expected, lines):
            return (f"{document}:{number}: `{command}` printed\n" + "".join(
                f"    {text}\n" for text in lines) + "  where the document shows\n" +
                "".join(f"    {text}\n" for text in expected))
    return None


def main():
    step, arguments = sys.argv[1:2], sys.argv[2:]
    try:
        if step == ["run"] and len(arguments) >= 2:
            sys.stdout.write(script(Path(arguments[0]), arguments[1:]))
        elif step == ["check"] and arguments:
            differ = [said for document in map(Path, arguments)
                      for line, definition, code in transcripts(document)
                      if (said := check(document, line, definition, code))]
            if differ:
                sys.exit("".join(f"doc_blocks.py: {said}" for said in differ))
        else:
            sys.exit(__doc__.split("\n\n")[1])
    except Unreadable as error:
        sys.exit(f"doc_blocks.py: {error}")


if __name__ == "__main__":
    main()
