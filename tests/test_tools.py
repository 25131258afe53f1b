#!/usr/bin/env python3
"""Tests of what is around the program: the bench tools refuse bad input
before they draw or measure anything, and growth.py shows its progress on a
terminal alone; wine.py refuses, in one line and before it starts Wine, what
it cannot use; doc_blocks.py reads the code blocks that a renderer shows,
runs a section's commands as a reader's shell would, and checks a
transcript against what its commands print; the build type is Release
unless the user names another; every module loads on a Python without
POSIX's own modules, as Windows' is. No case runs Wine."""

import os
import pty
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

REPOSITORY = Path(__file__).resolve().parent.parent
WINE = REPOSITORY / "tests" / "wine.py"
DOC_BLOCKS = REPOSITORY / "tests" / "doc_blocks.py"
AS_ROOT = os.geteuid() == 0
TRUE = shutil.which("true")


class ScriptTest(unittest.TestCase):
    def setUp(self):
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.scratch = Path(scratch.name)

    def assert_refused(self, script, args, status, refusal):
        """Runs the Python script with args in the scratch directory, and
        checks that it ends with status, its last line on standard error
        holding refusal, and that it has written nothing there."""
        before = sorted(self.scratch.rglob("*"))
        said = subprocess.run([sys.executable, script, *args], cwd=self.scratch,
                              capture_output=True, text=True, timeout=60, check=False)
        self.assertEqual((said.returncode, said.stdout), (status, ""), said.stderr)
        self.assertRegex(said.stderr, f"(^|\n){script.name}: [^\n]*{re.escape(refusal)}[^\n]*\n$")
        self.assertEqual(sorted(self.scratch.rglob("*")), before)


class BenchTest(ScriptTest):
    def test_bad_input_is_refused_before_anything_is_done(self):
        cases = [
            ("call-tree.py", ["8", "tree.svg"], 2, "argument POSITION: invalid choice"),
            ("call-tree.py", ["six", "tree.svg"], 2, "argument POSITION: invalid int value"),
            ("call-tree.py", ["6", "tree.png"], 2, "SVG_FILE must end in .svg, not 'tree.png'"),
            ("growth.py", ["2", "cost.svg"], 2, "from 3 to 47, not '2'"),
            ("growth.py", ["48", "cost.svg"], 2, "from 3 to 47, not '48'"),
            # isdigit() takes it, int() does not.
            ("growth.py", ["²", "cost.svg"], 2, "from 3 to 47, not '²'"),
            ("growth.py", ["5", "cost.dat"], 2, "SVG_FILE must end in .svg, not 'cost.dat'"),
            ("growth.py", ["5", ""], 2, "SVG_FILE must end in .svg, not ''"),
            ("growth.py", ["--build", "none", "5", "cost.svg"], 1, "no term-probe in none/tools"),
            ("growth.py", ["--build", "probe-only", "5", "cost.svg"], 1,
             "probe-only is not a build that CMake has configured"),
        ]
        # A term-probe, but nothing of CMake's around it.
        probe = self.scratch / "probe-only" / "tools" / "term-probe"
        probe.parent.mkdir(parents=True)
        probe.write_text("#!/bin/sh\n")
        probe.chmod(0o755)
        for script, args, status, refusal in cases:
            with self.subTest(script=script, args=args):
                self.assert_refused(REPOSITORY / "bench" / script, args, status, refusal)

    def fake_build(self, probe):
        """Makes the scratch directory a build as a multi-config generator
        makes one, whose Release term-probe is the shell script probe."""
        compiler = self.scratch / "CMakeFiles" / "3.25.1" / "CMakeCXXCompiler.cmake"
        compiler.parent.mkdir(parents=True)
        compiler.write_text('set(CMAKE_CXX_COMPILER_ID "GNU")\n'
                            'set(CMAKE_CXX_COMPILER_VERSION "12.2.0")\n')
        (self.scratch / "CMakeCache.txt").write_text(
            "CMAKE_CONFIGURATION_TYPES:STRING=Debug;Release;RelWithDebInfo\n")
        path = self.scratch / "tools" / "Release" / "term-probe"
        path.parent.mkdir(parents=True)
        path.write_text("#!/bin/sh\n" + probe)
        path.chmod(0o755)

    @unittest.skipIf(shutil.which("gnuplot") is None, "growth.py needs gnuplot to start")
    def test_failed_measurement_keeps_the_data_it_would_replace(self):
        self.fake_build("echo 'getTermFib broke' >&2\nexit 1\n")
        (self.scratch / "cost.dat").write_text("measured before\n")
        self.assert_refused(REPOSITORY / "bench" / "growth.py", ["--build", ".", "5", "cost.svg"],
                            1, "term-probe --time failed: getTermFib broke")
        self.assertEqual((self.scratch / "cost.dat").read_text(), "measured before\n")

    @unittest.skipIf(shutil.which("gnuplot") is None, "growth.py needs gnuplot to draw")
    def test_progress_is_shown_on_a_terminal_alone(self):
        # The terms at 1 to 5, each timed at n ns.
        self.fake_build("shift\nfor n; do echo \"$(echo 0 1 1 2 3 | cut -d ' ' -f $n) $n ns\";"
                        " done\n")
        command = [sys.executable, REPOSITORY / "bench" / "growth.py", "--build", ".", "5",
                   "cost.svg"]
        sys.path.insert(0, str(DOC_BLOCKS.parent))
        from test_fibonacci import received_by
        controller, terminal = pty.openpty()
        try:
            drawn = subprocess.run(command, cwd=self.scratch, stdout=subprocess.DEVNULL,
                                   stderr=terminal, timeout=60, check=False)
        finally:
            os.close(terminal)
        received = received_by(controller)
        self.assertEqual(drawn.returncode, 0, received)
        lines = received.decode().split("\r")
        self.assertEqual(lines[1:3], ["growth.py: run  1 of 11, position 1 of 5",
                                      "growth.py: run  1 of 11, position 2 of 5"])
        # The last says all is done, and is then blanked out.
        self.assertEqual(lines[-3:], ["growth.py: run 11 of 11, position 5 of 5", " " * 40, ""])
        piped = subprocess.run(command, cwd=self.scratch, capture_output=True, timeout=60,
                               check=False)
        self.assertEqual((piped.returncode, piped.stderr), (0, b""))

    def test_every_module_loads_without_posix_modules(self):
        # Windows' own Python has none of these: importing one fails.
        load = ("import runpy, sys\n"
                "sys.modules.update(dict.fromkeys(['fcntl', 'pty', 'resource', 'termios',"
                " 'tty']))\n"
                "for module in sys.argv[1:]:\n"
                "    runpy.run_path(module)\n")
        modules = [REPOSITORY / "tests" / "test_fibonacci.py", WINE, DOC_BLOCKS,
                   REPOSITORY / "tests" / "lesson_code.py", *sorted(REPOSITORY.glob("bench/*.py"))]
        said = subprocess.run([sys.executable, "-c", load, *modules], capture_output=True,
                              text=True, timeout=60, check=False)
        self.assertEqual((said.returncode, said.stderr), (0, ""))


class WineDirectoryTest(ScriptTest):
    """What wine.py takes as its own in the build tree."""

    def test_wine_dir_that_is_not_ones_own_is_refused_and_never_followed(self):
        target = Path(tempfile.mkdtemp())
        self.addCleanup(target.rmdir)
        os.symlink(target, self.scratch / "link")
        (self.scratch / "with-link").mkdir()
        os.symlink(target, self.scratch / "with-link" / "prefix")
        (self.scratch / "file").write_text("")
        os.symlink(self.scratch / "nowhere", self.scratch / "dangling")
        cases = ["link", "with-link", "file", "dangling"]
        if AS_ROOT:
            for made in ["other", "other-prefix", "other-prefix/prefix"]:
                (self.scratch / made).mkdir()
            os.chown(self.scratch / "other", 65534, 65534)
            os.chown(self.scratch / "other-prefix" / "prefix", 65534, 65534)
            cases += ["other", "other-prefix"]
        for wine_dir in cases:
            with self.subTest(wine_dir):
                self.assert_refused(WINE, ["set-up", wine_dir, TRUE, TRUE], 1,
                                    "is a link, or not a directory of yours")
        self.assertEqual(list(target.iterdir()), [])

    def test_what_set_up_cannot_use_is_refused_before_wine_starts(self):
        # Paths made beforehand, a directory where one ends in /; the server
        # and the loader; and the refusal, on one line. `true` stands for
        # Wine's programs, to stop a prefix's server that is not there.
        missing = "/nonexistent/wineserver64"
        cases = {
            "a file where the runtime directory goes":
                (["wine/", "wine/prefix/", "wine/runtime"], TRUE, TRUE,
                 "wine/runtime: File exists"),
            "a directory where the lock goes":
                (["wine/", "wine/prefix/", "wine/runtime/", "wine/lock/"], TRUE, TRUE,
                 "wine/lock: Is a directory"),
            "a directory where the log goes":
                (["wine/", "wine/prefix/", "wine/runtime/", "wine/lock", "wine/set-up.log/"],
                 TRUE, TRUE, "wine/set-up.log: Is a directory"),
            "a server that is not there": ([], missing, TRUE, f"no program {missing}"),
            "a loader that is not there": ([], TRUE, missing, f"no program {missing}"),
        }
        for name, (made, server, loader, refusal) in cases.items():
            with self.subTest(name):
                shutil.rmtree(self.scratch / "wine", ignore_errors=True)
                for path in made:
                    if path.endswith("/"):
                        (self.scratch / path).mkdir(mode=0o700)
                    else:
                        (self.scratch / path).write_text("")
                self.assert_refused(WINE, ["set-up", "wine", server, loader], 1, refusal)
        self.assert_refused(WINE, ["set-up", "", TRUE, TRUE], 1, "WINE_DIR is empty")


class DocBlocksTest(ScriptTest):
    """The code blocks of a document, as CommonMark renders them, and its
    sections' commands, run as a reader who pastes them would."""

    def write(self, *lines):
        document = self.scratch / "page.md"
        document.write_text("\n".join(lines) + "\n", encoding="utf-8")
        return document

    def run_sections(self, document, *sections):
        """Runs the sections' commands in the scratch directory; returns the
        script's status and what it wrote."""
        made = subprocess.run([sys.executable, DOC_BLOCKS, "run", document, *sections], check=True,
                              capture_output=True, text=True, timeout=60).stdout
        said = subprocess.run(["bash", "-c", made], cwd=self.scratch, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=60, check=False)
        return said.returncode, said.stdout + said.stderr

    def test_blocks_are_read_as_a_renderer_shows_them(self):
        # cmark is the judge; these are what it shows, with the section, the
        # list item or section around each, its first line and its language.
        sys.path.insert(0, str(DOC_BLOCKS.parent))
        from doc_blocks import blocks
        document = self.write(
            "## Try it #", "", "- an item", "", "\t```sh", "\tfalse", "\t```", "",
            "````sh", 'echo "```"', "```", "````", "",
            "```sh {.numberLines}", "cd build", "```", "",
            "1. a step", "", "   ```c++", "   int f();", "   ```", "", "~~~text", "x", "~~~", "",
            "a paragraph", "    that goes on", "", "> ```sh", "> echo quoted", "> ```", "",
            "<!--", "```sh", "hidden", "```", "-->", "", "### deeper", "",
            "```console", "$ cat <<-EOF", "\tx", "\tEOF", "```", "",
            "Title", "=====", "", "    indented")
        self.assertEqual(list(blocks(document)), [
            ("Try it", ("item", 3), 6, "sh", " false\n"),
            ("Try it", ("section", 1), 10, "sh", 'echo "```"\n```\n'),
            ("Try it", ("section", 1), 15, "sh", "cd build\n"),
            ("Try it", ("item", 18), 21, "cpp", "int f();\n"),
            ("Try it", ("section", 1), 25, "text", "x\n"),
            ("Try it", ("section", 1), 32, "sh", "echo quoted\n"),
            ("Try it", ("section", 1), 44, "console", "$ cat <<-EOF\n\tx\n\tEOF\n"),
            ("", ("section", 49), 52, None, "indented\n")])

    def test_a_section_runs_in_one_shell(self):
        document = self.write(
            "## Run", "", "```sh", "mkdir sub && cd sub", "name=value", "```", "",
            "1. then:", "", "   ```sh", "   cat <<EOF >here.txt", "   $name", "   EOF",
            "   for i in 1 2; do", '       echo "$i" >>loop.txt', "   done", "   ```", "",
            "## Again", "", "```sh", "ls sub >again.txt", "```")
        self.assertEqual(self.run_sections(document, "Run", "Again")[0], 0)
        self.assertEqual((self.scratch / "sub" / "here.txt").read_text(), "value\n")
        self.assertEqual((self.scratch / "sub" / "loop.txt").read_text(), "1\n2\n")
        # Each section starts at the top again.
        self.assertEqual((self.scratch / "again.txt").read_text(), "here.txt\nloop.txt\n")

    def test_a_command_that_fails_ends_the_run(self):
        cases = {
            "a tab-indented block in a list item":
                ["- first:", "", "\t```sh", "\tfalse", "\t```"],
            "the first part of a list": ["```sh", "false && true", "```"],
            "the first of two commands on a line": ["```sh", "false; true", "```"],
            "the first part of a pipe": ["```sh", "false | true", "```"],
            "a heredoc of tabs": ["```sh", "cat <<-EOF", "\tok", "\tEOF", "false", "```"],
        }
        for name, lines in cases.items():
            with self.subTest(name):
                after = self.scratch / "after"
                after.unlink(missing_ok=True)
                document = self.write("## Run", "", *lines, "", "```sh", "touch after", "```")
                status, said = self.run_sections(document, "Run")
                self.assertEqual((status, after.exists()), (1, False), said)

    def test_a_block_that_cannot_be_read_is_refused(self):
        cases = {
            "a fence with no language": (["```", "ls", "```"], "page.md:4: a nameless block"),
            "an indented block": (["    ls"], "page.md:3: a nameless block under 'Run'"),
            "a block to run that is not sh": (["```text", "ls", "```"], "page.md:4: a text block"
                                              " under 'Run'"),
            "a command unfinished": (["```sh", "for i in 1; do", "```"], "page.md:4: a command"
                                     " that bash cannot read"),
            "a section with no block": ([], "page.md has no sh block under '## Run'"),
        }
        for name, (lines, refusal) in cases.items():
            with self.subTest(name):
                self.write("## Run", "", *lines)
                self.assert_refused(DOC_BLOCKS, ["run", "page.md", "Run"], 1, refusal)
        (self.scratch / "page.md").write_bytes(b"## Run\n\n\xff\n")
        for document, refusal in [("page.md", "page.md: not UTF-8, at byte 8"),
                                  ("none.md", "none.md: No such file or directory")]:
            with self.subTest(document):
                self.assert_refused(DOC_BLOCKS, ["run", document, "Run"], 1, refusal)


class TranscriptTest(ScriptTest):
    """A document's transcripts, checked against what their commands print
    in a tree of the case's own."""

    def check(self, *lines):
        """Checks the transcripts of a page of these lines, in a tree whose
        main.cpp ends with a getTermFib; returns the status, what it said,
        and main.cpp afterwards."""
        sys.path.insert(0, str(DOC_BLOCKS.parent))
        import doc_blocks
        (self.scratch / "main.cpp").write_text("int main() {}\n\nint getTermFib(int n)\n{\n}\n")
        page = self.scratch / "page.md"
        page.write_text("\n".join(lines) + "\n", encoding="utf-8")
        said = [doc_blocks.check(page, line, definition, code, top=self.scratch)
                for line, definition, code in doc_blocks.transcripts(page)]
        return said, (self.scratch / "main.cpp").read_text()

    def test_a_transcript_that_holds_passes(self):
        said, _ = self.check(
            "## Run", "", "```console", "$ cd sub 2>/dev/null || mkdir sub", "$ echo $PWD",
            "/...", "$ printf 'a\\nb to b\\n'; echo err >&2", "a", "b ... b", "err",
            "$ seq 5", "1", "...", "5", "$ printf 'no line end'", "no line end", "```")
        self.assertEqual(said, [None])

    def test_a_transcript_that_differs_names_its_line_and_output(self):
        cases = {
            "another line": (["$ echo 12", "13"], "page.md:4: `echo 12` printed\n    12\n"),
            "a line more": (["$ echo 1; echo 2", "1"], "page.md:4: `echo 1; echo 2` printed\n"),
            "a line less": (["$ true", "1"], "page.md:4: `true` printed\n  where"),
            "the second command": (["$ true", "$ echo x"], "page.md:5: `echo x` printed\n    x\n"),
            "a command after the shell ends": (["$ exit 0", "$ echo x", "x"],
                                               "page.md:5: `echo x` never ran"),
        }
        for name, (lines, said) in cases.items():
            with self.subTest(name):
                found, _ = self.check("## T", "", "```console", *lines, "```")
                self.assertEqual(len(found), 1)
                self.assertIn(said, found[0] or "")

    def test_getTermFib_of_a_block_above_stands_in_main_cpp(self):  # noqa: N802
        # In the same list item; not in the next.
        found, main_cpp = self.check(
            "1. a loop:", "", "   ```cpp", "   int getTermFib(int n)", "   {",
            "       return n;", "   }", "   ```", "", "   ```console", "   $ tail -n 2 main.cpp",
            "       return n;", "   }", "   ```", "", "2. as it was:", "", "   ```console",
            "   $ tail -n 2 main.cpp", "   {", "   }", "   ```")
        self.assertEqual(found, [None, None])
        self.assertEqual(main_cpp, "int main() {}\n\nint getTermFib(int n)\n{\n}\n")


@unittest.skipIf(shutil.which("cmake") is None, "no cmake on the PATH")
class BuildTypeTest(ScriptTest):
    """The lesson's figures are of the Release build, which the build makes
    unless the user names another type."""

    def test_build_type_is_release_unless_named(self):
        cases = {"none named": ([], {}, "Release"),
                 "named on the command line": (["-DCMAKE_BUILD_TYPE=Debug"], {}, "Debug")}
        version = re.search(rb"(\d+)\.(\d+)", subprocess.run(
            ["cmake", "--version"], capture_output=True, check=True).stdout).groups()
        if tuple(map(int, version)) >= (3, 22):
            cases["named in the environment"] = ([], {"CMAKE_BUILD_TYPE": "MinSizeRel"},
                                                 "MinSizeRel")
        # The caller's own choices of CMake's are left out.
        env = {name: value for name, value in os.environ.items() if not name.startswith("CMAKE_")}
        for name, (options, variables, build_type) in cases.items():
            with self.subTest(name):
                build = self.scratch / name.replace(" ", "-")
                subprocess.run(["cmake", "-S", REPOSITORY, "-B", build, "-DBUILD_TESTING=OFF",
                                *options], env={**env, **variables}, capture_output=True,
                               check=True, timeout=120)
                cache = (build / "CMakeCache.txt").read_text()
                self.assertIn(f"\nCMAKE_BUILD_TYPE:STRING={build_type}\n", cache)


if __name__ == "__main__":
    sys.dont_write_bytecode = True
    unittest.main(verbosity=2)
