"""The manual page against the program's --help.

Every command the program's --help lists (its subcommands, theirs, and so
on) must be in docs/zirk-webapi.1 with exactly the options and arguments its
own --help lists, and the page must name nothing the program lacks. A new
option or command therefore fails here until the page has it; the message
says what to add where.

Environment:
  ZIRK_WEBAPI        the zirk-webapi program (required)
  ZIRK_MANUAL_PAGE   the page (default: docs/zirk-webapi.1 of this tree)
"""
import os
import re
import shutil
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
WEBAPI = os.environ.get("ZIRK_WEBAPI", "")
PAGE = os.environ.get("ZIRK_MANUAL_PAGE",
                      os.path.join(HERE, "..", "..", "docs", "zirk-webapi.1"))

# Every command has it; the page names it once, under OPTIONS.
HELP_NAMES = {"-h", "--help"}


def help_text(words):
    run = subprocess.run([WEBAPI, *words, "--help"], capture_output=True, text=True,
                         timeout=30, check=False)
    if run.returncode != 0:
        raise AssertionError(f"{' '.join(words)} --help failed: {run.stderr}")
    return run.stdout


def parse_help(text):
    """Options, positionals and subcommands of one --help text (CLI11's)."""
    options, positionals, subcommands = set(), set(), []
    section = None
    for line in text.splitlines():
        if re.match(r"^\S.*:$", line):
            # Any heading but these two lists options (option groups too).
            section = line[:-1]
            continue
        item = re.match(r"^  (\S+)", line)
        if not item or section is None:
            continue
        first = item.group(1)
        if section == "Subcommands":
            subcommands.append(first)
        elif section == "Positionals":
            positionals.add(first)
        else:
            options.update(name for name in first.split(",") if name.startswith("-"))
    return options - HELP_NAMES, positionals, subcommands


def program_commands():
    """{command words: (options, positionals)} for the program and every command."""
    commands = {}
    pending = [()]
    while pending:
        words = pending.pop()
        options, positionals, subcommands = parse_help(help_text(list(words)))
        # A command that only groups others (store) and has nothing of its
        # own needs no section.
        if not subcommands or options or positionals or not words:
            commands[words] = (options, positionals)
        pending.extend(words + (name,) for name in subcommands)
    return commands


def unescape(roff):
    return roff.replace("\\-", "-").replace('"', "").strip()


def page_commands(text):
    """The same from the page: OPTIONS is the program's, each .SS of
    COMMANDS one command, each .TP item's first line an option or argument."""
    commands = {}
    current = None
    in_commands = False
    lines = text.splitlines()
    for index, line in enumerate(lines):
        if line.startswith(".SH "):
            heading = unescape(line[4:])
            current = () if heading == "OPTIONS" else None
            in_commands = heading == "COMMANDS"
            if current is not None:
                commands.setdefault(current, (set(), set()))
            continue
        if line.startswith(".SS ") and in_commands:
            current = tuple(unescape(line[4:]).split())
            if current in commands:
                raise AssertionError(f"the page has two sections for {' '.join(current)}")
            commands[current] = (set(), set())
            continue
        if line != ".TP" or current is None or index + 1 >= len(lines):
            continue
        tag = lines[index + 1]
        options, positionals = commands[current]
        if re.match(r"^\.(B|BI|BR) ", tag):
            names = re.findall(r"(?:\\-){1,2}[A-Za-z0-9](?:[A-Za-z0-9]|\\-)*", tag)
            options.update(unescape(name) for name in names)
        elif tag.startswith(".I "):
            positionals.add(unescape(tag[3:]).split()[0])
    return {words: (options - HELP_NAMES, positionals)
            for words, (options, positionals) in commands.items()}


def describe(words):
    return "zirk-webapi " + " ".join(words) if words else "zirk-webapi"


class ManualPageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not WEBAPI or not os.access(WEBAPI, os.X_OK):
            raise unittest.SkipTest("ZIRK_WEBAPI names no zirk-webapi program")
        with open(PAGE, encoding="utf-8") as page:
            cls.page = page.read()

    def test_page_names_every_command_option_and_argument_of_the_help(self):
        program = program_commands()
        page = page_commands(self.page)
        faults = []
        for words in sorted(set(program) | set(page)):
            where = f"section .SS {' '.join(words)}" if words else "section .SH OPTIONS"
            if words not in page:
                faults.append(f"{describe(words)} is missing: add a {where} under COMMANDS")
                continue
            if words not in program:
                faults.append(f"{describe(words)} is no command of the program: remove its "
                              f"{where}")
                continue
            for kind, want, have in (("option", program[words][0], page[words][0]),
                                     ("argument", program[words][1], page[words][1])):
                for name in sorted(want - have):
                    faults.append(f"{describe(words)}: {kind} {name} is missing in the {where}")
                for name in sorted(have - want):
                    faults.append(f"{describe(words)}: {kind} {name} is not in its --help; "
                                  f"remove it from the {where}")
        if faults:
            self.fail(f"{PAGE} and --help differ:\n  " + "\n  ".join(faults))

    def test_checks_see_what_they_compare(self):
        # A parser that read nothing would find both sides equal.
        program = program_commands()
        self.assertIn(("serve",), program)
        self.assertIn("--listen", program[("serve",)][0])
        self.assertIn("API", program[("call",)][1])
        self.assertIn("--version", program[()][0])
        page = page_commands(self.page)
        self.assertIn("--listen", page[("serve",)][0])
        self.assertIn(("store", "init"), page)

    def test_page_renders_without_warnings(self):
        groff = shutil.which("groff")
        if not groff:
            self.skipTest("groff is not installed (Debian's groff-base)")
        run = subprocess.run([groff, "-man", "-Tutf8", "-ww", "-z", PAGE],
                             capture_output=True, text=True, timeout=60, check=False)
        self.assertEqual((run.returncode, run.stderr), (0, ""))


if __name__ == "__main__":
    unittest.main(verbosity=2, argv=[sys.argv[0], *sys.argv[1:]])
