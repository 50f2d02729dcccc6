"""End-to-end tests of tollvane-cli: command line, configuration loading, and the move of
plain-text credentials into the kernel user keyring (always a private one, see cli_harness)."""

import os
import stat
import tempfile
import tomllib
import unittest

import support_path  # noqa: F401  (tests/support on the module path)
from cli_harness import (
    SOURCE_DIR,
    VERSION_LINE,
    base_env,
    require_cli,
    require_private_keyring,
    run_cli,
    run_cli_and_read_keyring,
)
from closed_port import closed_port

SUBCOMMANDS = [
    ("status", "Connect and show account status"),
    ("positions", "Connect and show open positions"),
    ("orders", "Connect and show pending orders"),
    ("accounts", "Show accounts"),
    ("probe-history", "Probe trade journal and trade history endpoints (dumps raw JSON)"),
]

# The commands beside the reports: trading, market data, credentials, the health check, the screen,
# the local session.
EXTRA_SUBCOMMANDS = {"buy", "sell", "cancel", "close", "search", "instrument", "quotes", "history", "locate",
                     "login", "logout", "doctor", "watch", "session"}

MINIMAL_CONFIG = '[broker]\nbase_url = "https://dx.example"\n'
# With an empty keyring the DXtrade back end stops before any network request; the second line
# says how to store the credentials.
NO_CREDENTIALS_TAIL = (
    "Connection failed: config error: Failed to load username from keyring: Required key not available\n"
    "Run `tollvane-cli login` to store the login name and password.\n"
)


def setUpModule():
    require_cli()
    require_private_keyring()


class TempDirTest(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="tollvane-e2e-")
        self.dir = self._tmp.name
        self.addCleanup(self._tmp.cleanup)

    def write(self, name, text, mode=None):
        path = os.path.join(self.dir, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        if mode is not None:
            os.chmod(path, mode)
        return path


class HelpAndVersionTest(unittest.TestCase):
    def test_help_goes_to_stdout_with_status_0(self):
        for args in (["--help"], ["-h"], ["help"]):
            with self.subTest(args=args):
                run = run_cli(args)
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual(run.stderr, "")
                self.assertIn("Kestrum Trader CLI", run.stdout)
                self.assertIn("-c,--config CONFIG", run.stdout)
                self.assertIn("Path to config file", run.stdout)

    def test_help_lists_the_subcommands_in_order(self):
        help_text = run_cli(["--help"]).stdout
        positions = []
        for name, text in SUBCOMMANDS:
            line = next((l for l in help_text.splitlines() if l.split()[:1] == [name]), None)
            self.assertIsNotNone(line, f"{name} missing from help:\n{help_text}")
            self.assertTrue(line.rstrip().endswith(text), line)
            positions.append(help_text.index(line))
        self.assertEqual(positions, sorted(positions))

    def test_help_subcommand_and_help_flag_agree(self):
        self.assertEqual(run_cli(["help"]).stdout, run_cli(["--help"]).stdout)

    def test_subcommand_help(self):
        for args in (["status", "--help"], ["help", "status"]):
            with self.subTest(args=args):
                run = run_cli(args)
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertIn("Connect and show account status", run.stdout)
                self.assertIn("tollvane-cli status", run.stdout)
                self.assertEqual(run.stderr, "")

    def test_version_goes_to_stdout_with_status_0(self):
        for args in (["--version"], ["-V"]):
            with self.subTest(args=args):
                run = run_cli(args)
                self.assertEqual((run.returncode, run.stdout, run.stderr), (0, VERSION_LINE, ""))

    def test_no_arguments_prints_the_full_help_on_stderr_with_status_2(self):
        run = run_cli([])
        self.assertEqual(run.returncode, 2)
        self.assertEqual(run.stdout, "")
        self.assertEqual(run.stderr, run_cli(["--help"]).stdout)


# The line after a missing configuration's error: where the example that comes with the
# program is (installed beside the binary or under its prefix, or else named by directory).
EXAMPLE_HINT = (r"\A(An example configuration to copy and edit: /\S*/config\.example\.toml"
                r"|The example configuration, config\.example\.toml, is installed in /\S+ "
                r"and is at the top of the source tree\.)\n\Z")


class UsageErrorTest(unittest.TestCase):
    CASES = [
        ["bogus"],
        ["--bogus", "status"],
        ["-c", "a.toml", "-c", "b.toml", "status"],
        ["--config=a.toml", "--config", "b.toml", "status"],
        ["-c", "a.toml"],  # no subcommand
        ["-c"],
        ["status", "-c", "a.toml"],  # the option belongs before the subcommand
        ["status", "positions"],
        ["status", "extra"],
        ["help", "bogus"],
    ]

    def test_usage_errors_go_to_stderr_with_status_2(self):
        for args in self.CASES:
            with self.subTest(args=args):
                run = run_cli(args)
                self.assertEqual(run.returncode, 2, run.stderr)
                self.assertEqual(run.stdout, "")
                self.assertNotEqual(run.stderr.strip(), "")
                self.assertNotIn("Error loading config", run.stderr)

    def test_second_config_option_names_the_option(self):
        run = run_cli(["-c", "a.toml", "-c", "b.toml", "status"])
        self.assertIn("--config", run.stderr)

    # The first line of each message names the offending argument; "+ list" marks the
    # messages that go on to list the subcommands.
    NAMED = [
        (["foo"], "error: 'foo' is not a subcommand; + list"),
        (["-c", "a.toml", "foo", "status"], "error: 'foo' is not a subcommand; + list"),
        (["help", "foo"], "error: 'foo' is not a subcommand; + list"),
        (["-c", "a.toml"], "error: a subcommand is required; + list"),
        (["status", "extra"], "error: 'status' takes no arguments, but 'extra' was given"),
        (["status", "positions"], "error: only one subcommand may be given: 'positions' follows 'status'"),
        (["status", "-c", "a.toml"], "error: the option '-c' must come before the subcommand 'status'"),
        (["orders", "--config=a.toml"],
         "error: the option '--config=a.toml' must come before the subcommand 'orders'"),
        (["--bogus", "status"], "error: unknown option '--bogus'"),
        (["status", "--bogus"], "error: unknown option '--bogus'"),
        (["-c"], "--config: 1 required CONFIG missing"),
        (["locate", "frobnicate"],
         "error: 'frobnicate' is not a subcommand of 'locate'; its subcommands are: request, accept, decline, list"),
        (["locate"], "error: 'locate' needs a subcommand: request, accept, decline, list"),
        # An option that may be given once says so; a slip of the keyboard gets the name it
        # was most likely meant to be.
        (["-c", "a.toml", "-c", "b.toml", "status"], "error: -c/--config may be given once"),
        (["--account", "1", "--account", "2", "status"], "error: --account may be given once"),
        (["stauts"], "error: 'stauts' is not a subcommand (did you mean 'status'?); + list"),
        (["help", "histroy"], "error: 'histroy' is not a subcommand (did you mean 'history'?); + list"),
        (["--jsn", "status"], "error: unknown option '--jsn' (did you mean '--json'?)"),
        (["orders", "--id"], "error: unknown option '--id' (did you mean '--ids'?)"),
        (["status", "--jsn"], "error: unknown option '--jsn' (did you mean '--json'?)"),
        (["quotes", "AAPL", "--conut=3"], "error: unknown option '--conut=3' (did you mean '--count'?)"),
        (["-c", "a.toml", "-q", "history", "--from", "2026-13-45"],
         "error: invalid date \"2026-13-45\" for --from, expected YYYY-MM-DD"),
        (["-c", "a.toml", "history", "--from", "2026-02-03", "--to", "2026-02-02"], "error: --to lies before --from"),
    ]

    def test_usage_errors_name_the_offending_argument(self):
        names = {name for name, _ in SUBCOMMANDS} | {"help"} | EXTRA_SUBCOMMANDS
        for args, expected in self.NAMED:
            with self.subTest(args=args):
                run = run_cli(args)
                self.assertEqual(run.returncode, 2, run.stderr)
                first, rest = run.stderr.split("\n", 1)
                self.assertEqual(rest, "Run with --help for more information.\n")
                if expected.endswith(" + list"):
                    head, listed = first.split(" the subcommands are: ")
                    self.assertEqual(head, expected.removesuffix(" + list"))
                    self.assertEqual(set(listed.split(", ")), names)
                else:
                    self.assertEqual(first, expected)


class ConfigLoadingTest(TempDirTest):
    def test_missing_file(self):
        path = os.path.join(self.dir, "absent.toml")
        run = run_cli(["-c", path, "status"])
        self.assertEqual(run.returncode, 1)
        self.assertEqual(run.stdout, "")
        first, hint = run.stderr.split("\n", 1)
        self.assertEqual(
            first,
            f"Error loading config: config error: Config file not found: {path}. "
            f"Copy config.example.toml to {path}",
        )
        self.assertRegex(hint, EXAMPLE_HINT)

    def test_unparsable_files(self):
        cases = [
            ("[broker\n", "Error while parsing table header", "line 1, column 8"),
            ('[broker]\nbase_url = "u"\nbroker_type = "IBKR"\n',
             "unknown variant `IBKR`, expected `dxtrade` or `ibkr`", "line 3, column 15"),
            ('[broker]\nbase_url = "u"\n[tui]\nrefresh_ms = -1\n', "expected u64", "line 4, column 14"),
            ('[broker]\nbase_url = "u"\nclient_id = 4294967296\n', "expected i32", "line 3, column 13"),
            ('[broker]\nbroker_type = "ibkr"\n', "missing field `base_url`", "line 1, column 1"),
            ('[account]\nallow_live = true\n', "missing field `broker`", "line 1, column 1"),
        ]
        for text, what, where in cases:
            with self.subTest(what=what):
                path = self.write("config.toml", text)
                run = run_cli(["-c", path, "status"])
                self.assertEqual(run.returncode, 1)
                self.assertEqual(run.stdout, "")
                prefix = f"Error loading config: config error: Failed to parse {path}: "
                self.assertTrue(run.stderr.startswith(prefix), run.stderr)
                self.assertIn(what, run.stderr)
                self.assertIn(where, run.stderr)
                self.assertTrue(run.stderr.endswith("\n"))
                self.assertNotIn("Connecting", run.stderr)

    def test_loaded_config_reaches_the_connection_step(self):
        path = self.write("config.toml", MINIMAL_CONFIG)
        for name, _ in SUBCOMMANDS:
            with self.subTest(subcommand=name):
                run = run_cli(["-c", path, name])
                self.assertEqual(run.returncode, 1)
                self.assertEqual(run.stdout, "")
                self.assertEqual(run.stderr, "Connecting to https://dx.example...\n" + NO_CREDENTIALS_TAIL)

    def test_connecting_line_shows_base_url_for_ibkr_too(self):
        path = self.write(
            "config.toml",
            f'[broker]\nbroker_type = "ibkr"\nbase_url = "https://unused.example"\n'
            f'gateway_address = "127.0.0.1:{closed_port()}"\n',
        )
        run = run_cli(["-c", path, "status"])
        self.assertEqual(run.returncode, 1)
        self.assertEqual(run.stdout, "")
        self.assertTrue(run.stderr.startswith("Connecting to https://unused.example...\n"), run.stderr)
        self.assertIn("\nConnection failed: ", run.stderr)

    def test_example_file_loads(self):
        run = run_cli(["-c", os.path.join(SOURCE_DIR, "config.example.toml"), "status"])
        self.assertEqual(run.stderr, "Connecting to https://trade.example.com...\n" + NO_CREDENTIALS_TAIL)

    def test_default_path_under_home(self):
        self.write(".config/tollvane/config.toml", '[broker]\nbase_url = "from-home"\n')
        run = run_cli(["status"], env=base_env(HOME=self.dir))
        self.assertEqual(run.stderr, "Connecting to from-home...\n" + NO_CREDENTIALS_TAIL)

    def test_home_unset(self):
        run = run_cli(["status"], env=base_env(HOME=None))
        self.assertEqual(run.returncode, 1)
        self.assertEqual(run.stdout, "")
        self.assertEqual(run.stderr, "Error loading config: config error: Cannot determine home directory\n")

    def test_home_unset_does_not_matter_with_an_explicit_path(self):
        path = self.write("config.toml", MINIMAL_CONFIG)
        run = run_cli(["-c", path, "status"], env=base_env(HOME=None))
        self.assertTrue(run.stderr.startswith("Connecting to https://dx.example...\n"), run.stderr)

    def test_empty_home_means_the_current_directory(self):
        run = run_cli(["status"], env=base_env(HOME=""), cwd=self.dir)
        relative = ".config/tollvane/config.toml"
        self.assertEqual(run.returncode, 1)
        first, hint = run.stderr.split("\n", 1)
        self.assertEqual(
            first,
            f"Error loading config: config error: Config file not found: {relative}. "
            f"Copy config.example.toml to {relative}",
        )
        self.assertRegex(hint, EXAMPLE_HINT)
        self.write(relative, '[broker]\nbase_url = "relative"\n')
        run = run_cli(["status"], env=base_env(HOME=""), cwd=self.dir)
        self.assertEqual(run.stderr, "Connecting to relative...\n" + NO_CREDENTIALS_TAIL)


USERNAME = "e2e.trader@example.test"
PASSWORD = "Pw-e2e-7f3a9c1b"
# Once credentials are stored the DXtrade back end goes on to the network: aim it at a
# loopback port where nothing listens, so the run ends at once with a connection error.
UNREACHABLE_URL = f"http://127.0.0.1:{closed_port()}"

# Every schema key spelled out, so "the file lost exactly the two keys" can be checked by
# comparing parsed contents; the writer puts defaults back explicitly.
FULL_CONFIG = f"""# My trading setup -- comments are not kept by the rewrite
theme = "dark"  # trailing comment

[broker]
broker_type = "dxtrade"
base_url = "{UNREACHABLE_URL}"
gateway_address = "127.0.0.1:4002"
client_id = 2001
username = "{USERNAME}"
password = "{PASSWORD}"

[account]
id = "ACC-1"
allow_live = false

[tui]
refresh_ms = 250
debug_log = "/tmp/tui.log"

[[hotkeys]]
key = "Shift+!"
action = "limit_buy"
quantity = 1.0

[[hotkeys]]
key = "Alt+1"
action = "limit_sell"
quantity = 2.0
price_offset = 0.05
"""


class CredentialMigrationTest(TempDirTest):
    def assert_no_secret(self, run):
        for stream in (run.stdout, run.stderr):
            self.assertNotIn(USERNAME, stream)
            self.assertNotIn(PASSWORD, stream)

    def assert_connection_attempt_failed(self, run):
        self.assertEqual(run.returncode, 1)
        self.assertEqual(run.stdout, "")
        self.assertTrue(run.stderr.startswith(f"Connecting to {UNREACHABLE_URL}...\n"), run.stderr)
        self.assertIn("Connection failed: ", run.stderr)

    def test_both_credentials_move_to_the_keyring(self):
        for mode in (0o600, 0o640):
            for debug in (False, True):
                with self.subTest(mode=oct(mode), debug=debug):
                    path = self.write("config.toml", FULL_CONFIG, mode=mode)
                    env = base_env(TOLLVANE_DEBUG="1") if debug else base_env()
                    run = run_cli_and_read_keyring(["-c", path, "status"], env=env)

                    self.assertEqual(run.keys, {"username": USERNAME, "password": PASSWORD})
                    self.assert_connection_attempt_failed(run)
                    self.assert_no_secret(run)

                    with open(path, encoding="utf-8") as f:
                        rewritten = f.read()
                    self.assertNotIn("#", rewritten)
                    self.assertNotIn(USERNAME, rewritten)
                    self.assertNotIn(PASSWORD, rewritten)
                    expected = tomllib.loads(FULL_CONFIG)
                    del expected["broker"]["username"]
                    del expected["broker"]["password"]
                    self.assertEqual(tomllib.loads(rewritten), expected)
                    self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), mode)
                    self.assertEqual(os.listdir(self.dir), ["config.toml"])

    def test_symlinked_config_keeps_its_link(self):
        target = self.write("real/config.toml", FULL_CONFIG, mode=0o600)
        link = os.path.join(self.dir, "link.toml")
        os.symlink("real/config.toml", link)
        run = run_cli_and_read_keyring(["-c", link, "status"])
        self.assertEqual(run.keys, {"username": USERNAME, "password": PASSWORD})
        self.assert_connection_attempt_failed(run)
        self.assertTrue(os.path.islink(link))
        self.assertEqual(os.readlink(link), "real/config.toml")
        with open(target, encoding="utf-8") as f:
            self.assertNotIn(PASSWORD, f.read())
        self.assertEqual(stat.S_IMODE(os.stat(target).st_mode), 0o600)

    def test_incomplete_credentials_leave_file_and_keyring_alone(self):
        cases = {
            "username only": f'username = "{USERNAME}"\n',
            "password only": f'password = "{PASSWORD}"\n',
            "empty password": f'username = "{USERNAME}"\npassword = ""\n',
            "empty username": f'username = ""\npassword = "{PASSWORD}"\n',
            "both empty": 'username = ""\npassword = ""\n',
        }
        for name, lines in cases.items():
            with self.subTest(case=name):
                text = "# keep this comment\n" + MINIMAL_CONFIG + lines
                path = self.write("config.toml", text, mode=0o600)
                before = os.stat(path)
                run = run_cli_and_read_keyring(["-c", path, "status"], env=base_env(TOLLVANE_DEBUG="1"))
                self.assertEqual(run.keys, {"username": None, "password": None})
                with open(path, "rb") as f:
                    self.assertEqual(f.read(), text.encode())
                after = os.stat(path)
                self.assertEqual((after.st_ino, after.st_mtime_ns), (before.st_ino, before.st_mtime_ns))
                self.assertEqual(run.stderr, "Connecting to https://dx.example...\n" + NO_CREDENTIALS_TAIL)
                self.assert_no_secret(run)

    def test_existing_entries_are_replaced_by_the_files_values(self):
        path = self.write("config.toml", FULL_CONFIG)
        run = run_cli_and_read_keyring(
            ["-c", path, "status"], preload={"username": "old-user", "password": "old-pass"}
        )
        self.assertEqual(run.keys, {"username": USERNAME, "password": PASSWORD})

    def test_stored_entries_survive_a_file_without_credentials(self):
        text = f'[broker]\nbase_url = "{UNREACHABLE_URL}"\n'
        path = self.write("config.toml", text)
        run = run_cli_and_read_keyring(
            ["-c", path, "status"], preload={"username": "kept-user", "password": "kept-pass"}
        )
        self.assertEqual(run.keys, {"username": "kept-user", "password": "kept-pass"})
        self.assert_connection_attempt_failed(run)
        with open(path, encoding="utf-8") as f:
            self.assertEqual(f.read(), text)

    def test_usage_error_touches_nothing(self):
        path = self.write("config.toml", FULL_CONFIG)
        run = run_cli_and_read_keyring(["-c", path, "-c", path, "status"])
        self.assertEqual(run.returncode, 2)
        self.assertEqual(run.keys, {"username": None, "password": None})
        with open(path, encoding="utf-8") as f:
            self.assertEqual(f.read(), FULL_CONFIG)


if __name__ == "__main__":
    unittest.main()
