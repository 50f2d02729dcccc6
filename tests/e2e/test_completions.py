"""The bash and zsh completions against the program's own help: every option that `--help`
lists (before the subcommand, and of each subcommand) is offered, and the argument values
that have a fixed set of choices are completed. The lists come from the built binary, so an
option added to the program and not to the completions fails here.
"""

import os
import re
import shutil
import subprocess
import unittest

from cli_harness import SOURCE_DIR, base_env, require_cli, run_cli
from cli_run import run_parallel

BASH_FILE = os.path.join(SOURCE_DIR, "doc", "completions", "tollvane-cli.bash")
ZSH_FILE = os.path.join(SOURCE_DIR, "doc", "completions", "_tollvane-cli")

# Options that other work adds; the completions offer them already.
ANNOUNCED = {"cancel": {"--dry-run"}, "orders": {"--ids", "--all"}}


def options_in_help(text):
    """The option names of a CLI11 help text's Options section ("-c,--config CONFIG  ...")."""
    names = set()
    in_options = False
    for line in text.splitlines():
        if line.rstrip().endswith(":") and not line.startswith(" "):
            in_options = line.lower().startswith("options")
            continue
        stripped = line.strip()
        if in_options and stripped.startswith("-"):
            first_column = re.split(r"\s{2,}", stripped)[0]
            for name in first_column.split(","):
                names.add(name.split()[0])
    return names


def subcommands_in_help(text):
    names = []
    in_subcommands = False
    for line in text.splitlines():
        if line.rstrip().endswith(":") and not line.startswith(" "):
            in_subcommands = line.lower().startswith("subcommands")
            continue
        if in_subcommands and line.startswith("  ") and line.strip():
            names.append(line.split()[0])
    return names


def help_of(*args):
    run = run_cli([*args, "--help"], env=base_env())
    if run.returncode != 0:
        raise AssertionError(run.describe())
    return run.stdout


def bash_complete(*words):
    """What the bash completion offers for the last of `words` (typed so far)."""
    script = ('source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _tollvane_cli; '
              'printf "%s\\n" "${COMPREPLY[@]}"')
    done = subprocess.run(["bash", "-c", script, "_", BASH_FILE, "tollvane-cli", *words],
                          capture_output=True, text=True, timeout=30)
    if done.returncode != 0:
        raise AssertionError(done.stderr)
    return {line for line in done.stdout.splitlines() if line}


def zsh_branches():
    """Each branch of the zsh file's `case $line[1]`: its subcommand names and its text."""
    with open(ZSH_FILE, encoding="utf-8") as f:
        text = f.read()
    body = text[text.index("case $line[1] in"):]
    branches = {}
    for match in re.finditer(r"^  \(([^)]*)\)\n(.*?)^    ;;", body, re.M | re.S):
        for name in match.group(1).split("|"):
            branches[name] = match.group(2)
    return text, branches


def offered_by_zsh(entries, option):
    # Each option is its own _arguments entry: '--limit[...]' or '(exclusions)--limit[...]'.
    return re.search(r"['\)]" + re.escape(option) + r"\[", entries) is not None


def setUpModule():
    require_cli()
    for shell in ("bash", "zsh"):
        if shutil.which(shell) is None:
            raise AssertionError(f"{shell} is missing; run scripts/install-deps.sh")
    global TOP_HELP, SUBCOMMANDS, SUBCOMMAND_OPTIONS
    TOP_HELP = help_of()
    SUBCOMMANDS = subcommands_in_help(TOP_HELP)
    names = [name for name in SUBCOMMANDS if name != "help"]
    helps = run_parallel([lambda name=name: help_of(name) for name in names])
    SUBCOMMAND_OPTIONS = {name: options_in_help(text) | ANNOUNCED.get(name, set()) for name, text in zip(names, helps)}


class HelpParsing(unittest.TestCase):
    def test_the_help_texts_are_read(self):
        # The derivation itself: a change of the help's layout must not make the checks empty.
        self.assertIn("status", SUBCOMMANDS)
        self.assertIn("--config", options_in_help(TOP_HELP))
        self.assertTrue({"--limit", "--tif", "--yes"} <= SUBCOMMAND_OPTIONS["buy"], SUBCOMMAND_OPTIONS["buy"])
        self.assertTrue({"--from", "--to"} <= SUBCOMMAND_OPTIONS["history"])


class BashCompletion(unittest.TestCase):
    def test_options_before_the_subcommand(self):
        self.assertEqual(bash_complete("-") >= options_in_help(TOP_HELP), True,
                         options_in_help(TOP_HELP) - bash_complete("-"))

    def test_subcommands(self):
        self.assertEqual(bash_complete(""), set(SUBCOMMANDS))
        self.assertEqual(bash_complete("-c", "x.toml", "--json", "lo"), {"locate", "login", "logout"})

    def test_every_option_of_every_subcommand(self):
        for name, options in SUBCOMMAND_OPTIONS.items():
            with self.subTest(subcommand=name):
                offered = bash_complete(name, "-")
                self.assertTrue(offered >= options, f"missing: {sorted(options - offered)}")
                # After global options and an option's value too.
                offered = bash_complete("-c", "x.toml", name, "SYM", "-")
                self.assertTrue(offered >= options, f"missing: {sorted(options - offered)}")

    def test_argument_values(self):
        cases = [
            (("buy", "AAPL", "1", "--tif", ""), {"DAY", "GTC", "IOC", "FOK"}),
            (("sell", "--tif", "G"), {"GTC"}),
            (("locate", ""), {"request", "accept", "decline", "list"}),
            (("help", "hi"), {"history"}),
            (("--account", ""), set()),
            (("buy", "--limit", ""), set()),
        ]
        for words, expected in cases:
            with self.subTest(words=words):
                self.assertEqual(bash_complete(*words), expected)

    def test_config_option_completes_file_names(self):
        directory = os.path.join(SOURCE_DIR, "doc")
        self.assertIn(os.path.join(directory, "tollvane-cli.1"), bash_complete("-c", directory + "/toll"))


class ZshCompletion(unittest.TestCase):
    def test_the_file_parses(self):
        done = subprocess.run(["zsh", "-n", ZSH_FILE], capture_output=True, text=True, timeout=30)
        self.assertEqual(done.returncode, 0, done.stderr)

    def test_options_before_the_subcommand(self):
        text, _ = zsh_branches()
        top = text[text.index("_arguments -C"):text.index("case $line[1] in")]
        for option in options_in_help(TOP_HELP):
            with self.subTest(option=option):
                self.assertTrue(offered_by_zsh(top, option))

    def test_every_subcommand_has_a_branch_with_each_of_its_options(self):
        text, branches = zsh_branches()
        help_entries = text[text.index("help_option=("):text.index("local curcontext")]
        for name, options in SUBCOMMAND_OPTIONS.items():
            with self.subTest(subcommand=name):
                self.assertIn(name, branches)
                for option in options:
                    self.assertTrue(offered_by_zsh(branches[name] + help_entries, option) and
                                    (option in ("-h", "--help") or offered_by_zsh(branches[name], option)),
                                    option)
        self.assertIn("help", branches)

    def test_fixed_values(self):
        _, branches = zsh_branches()
        self.assertIn("(DAY GTC IOC FOK)", branches["buy"])
        for action in ("request", "accept", "decline", "list"):
            self.assertIn(f"'{action}:", branches["locate"])


if __name__ == "__main__":
    unittest.main()
