"""login and logout against the real stores: the kernel keyring of a private user namespace
(`unshare -Ur`) and a real Secret Service (gnome-keyring's daemon on a private session bus,
unlocked for the test). Each flow is one shell script, so that the store lives across the
runs of the program: stored, used by `status`, removed; no secret on any stream or in any file.
"""

import os
import shutil
import subprocess
import tempfile
import unittest

import support_path  # noqa: F401  (tests/support on the module path)
from closed_port import closed_port
from dxsim_harness import LOGIN, PASSWORD, DxSim, base_env, cli_path, run_parallel, write_config
import ibsim_harness

# Every step of a flow leaves NAME.out, NAME.err and NAME.rc in $OUT.
STEP = 'step() { name=$1; shift; "$@" >"$OUT/$name.out" 2>"$OUT/$name.err"; echo $? >"$OUT/$name.rc"; }\n'
KEYS = ('keys() { for n in username password; do if id=$(keyctl search @u user "tollvane:$n" 2>/dev/null); '
        'then printf "%s=" $n; keyctl pipe "$id"; echo; else echo "$n absent"; fi; done >"$OUT/$1.keys"; }\n')

LOGIN_FLOW = STEP + KEYS + r'''
cli() { "$TV_CLI" -c "$CONFIG" "$@"; }
step login sh -c 'cli() { "$TV_CLI" -c "$CONFIG" "$@"; }; cli login --user "$(cat "$OUT/login.name")" --password-stdin <"$OUT/password.in"'
keys after_login
step status cli status
step logout cli logout
keys after_logout
step logout_again cli logout
step search_without cli search AAPL
for report in status positions orders accounts; do step "${report}_without" cli "$report"; done
step cancel_without cli cancel --all --yes
step empty_password sh -c '"$TV_CLI" -c "$CONFIG" login --user someone --password-stdin </dev/null'
step blank_password sh -c 'printf "\n" | "$TV_CLI" -c "$CONFIG" login --user someone --password-stdin'
step nul_password sh -c 'printf "pw\000tail\n" | "$TV_CLI" -c "$CONFIG" login --user someone --password-stdin'
step long_password sh -c 'head -c 1048576 /dev/zero | tr "\000" x | "$TV_CLI" -c "$CONFIG" login --user someone --password-stdin'
keys after_refusals
step refused sh -c 'printf "not-the-password\n" | "$TV_CLI" -c "$CONFIG" login --user "$(cat "$OUT/login.name")" --password-stdin'
keys after_refused
step unreachable sh -c '"$TV_CLI" -c "$CLOSED_CONFIG" login --user "$(cat "$OUT/login.name")" --password-stdin <"$OUT/password.in"'
keys after_unreachable
'''

SECRET_SERVICE_FLOW = r'''
printf '%s' "test-unlock-pass" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
''' + LOGIN_FLOW + r'''
# The migration of plain credentials out of the file follows the same rule: Secret Service.
step migrate "$TV_CLI" -c "$PLAIN_CONFIG" status
keys after_migration
step logout_migrated "$TV_CLI" -c "$PLAIN_CONFIG" logout
# A forced kernel store is used even with a Secret Service on the bus.
step forced_kernel sh -c '"$TV_CLI" -c "$KERNEL_CONFIG" login --user "$(cat "$OUT/login.name")" --password-stdin <"$OUT/password.in"'
keys after_forced_kernel
'''

NO_BUS_FLOW = STEP + r'''
step forced_secret_service sh -c '"$TV_CLI" -c "$SS_CONFIG" login --user "$(cat "$OUT/login.name")" --password-stdin <"$OUT/password.in"'
'''


class Flow:
    """One script's outcome: each step's streams and status, each keys snapshot, the files left."""

    def __init__(self, directory, home):
        self.directory = directory
        self.home = home

    def read(self, name):
        with open(os.path.join(self.directory, name), encoding="utf-8", errors="replace") as f:
            return f.read()

    def rc(self, step):
        return int(self.read(step + ".rc"))

    def keys(self, name):
        return self.read(name + ".keys").splitlines()

    def describe(self, step):
        return f"{step}: rc={self.read(step + '.rc').strip()}\n{self.read(step + '.out')}{self.read(step + '.err')}"

    def all_text(self):
        """Every stream of every step, and every file the program may have written under HOME."""
        texts = []
        for name in os.listdir(self.directory):
            if name.endswith((".out", ".err")):
                texts.append((name, self.read(name)))
        for root, _, files in os.walk(self.home):
            for name in files:
                path = os.path.join(root, name)
                try:
                    with open(path, "rb") as f:
                        texts.append((path, f.read().decode("utf-8", "replace")))
                except OSError:
                    pass
        return texts


def run_flow(sim, script, wrapper, extra_env=None, plain=False):
    out = tempfile.mkdtemp(prefix="tollvane-e2e-login-out-")
    home = tempfile.mkdtemp(prefix="tollvane-e2e-login-home-")
    os.chmod(home, 0o700)
    config = write_config(home, sim.url, username=None, password=None)
    plain_dir, kernel_dir, ss_dir = (os.path.join(home, d) for d in ("plain", "kernel", "ss"))
    for d in (plain_dir, kernel_dir, ss_dir):
        os.mkdir(d)
    # A file with plain credentials only for the flow that migrates it (the file must be clean afterwards).
    plain_config = write_config(plain_dir, sim.url) if plain else ""
    closed_dir = os.path.join(home, "closed")
    os.mkdir(closed_dir)
    closed_config = write_config(closed_dir, f"http://127.0.0.1:{closed_port()}", username=None, password=None)
    for directory, store in ((kernel_dir, "kernel"), (ss_dir, "secret-service")):
        path = write_config(directory, sim.url, username=None, password=None)
        with open(path, "a") as f:
            f.write(f'\n[credentials]\nstore = "{store}"\n')
    with open(os.path.join(out, "login.name"), "w") as f:
        f.write(LOGIN)
    with open(os.path.join(out, "password.in"), "w") as f:
        f.write(PASSWORD + "\n")
    with open(config, "rb") as f:
        config_before = f.read()
    env = base_env(extra_env, home=home)
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    env.update({"TV_CLI": cli_path(), "OUT": out, "CONFIG": config, "PLAIN_CONFIG": plain_config,
                "KERNEL_CONFIG": os.path.join(kernel_dir, "config.toml"),
                "SS_CONFIG": os.path.join(ss_dir, "config.toml"), "CLOSED_CONFIG": closed_config,
                "XDG_RUNTIME_DIR": home})
    done = subprocess.run([*wrapper, "sh", "-c", script], env=env, capture_output=True, text=True, timeout=240)
    os.remove(os.path.join(out, "password.in"))
    flow = Flow(out, home)
    flow.script = done
    with open(config, "rb") as f:
        flow.config_unchanged = f.read() == config_before
    return flow


sim = None
flows = {}


def setUpModule():
    global sim
    for tool in ("unshare", "keyctl", "dbus-run-session", "gnome-keyring-daemon"):
        if shutil.which(tool) is None:
            raise AssertionError(f"{tool} is missing; run scripts/install-deps.sh")
    sim = DxSim()
    jobs = {
        "kernel": lambda: run_flow(sim, LOGIN_FLOW, ["unshare", "-Ur"]),
        "secret_service": lambda: run_flow(sim, SECRET_SERVICE_FLOW, ["unshare", "-Ur", "dbus-run-session", "--"],
                                           plain=True),
        "no_bus": lambda: run_flow(sim, NO_BUS_FLOW, ["unshare", "-Ur"]),
    }
    flows.update(zip(jobs.keys(), run_parallel(list(jobs.values()))))


def tearDownModule():
    if sim is not None:
        sim.stop()
    for flow in flows.values():
        shutil.rmtree(flow.directory, ignore_errors=True)
        shutil.rmtree(flow.home, ignore_errors=True)


class LoginLogout:
    STORE_LINE = ""
    flow_name = ""

    @property
    def flow(self):
        return flows[self.flow_name]

    def test_login_stores_and_says_where(self):
        self.assertEqual(self.flow.rc("login"), 0, self.flow.describe("login") + self.flow.script.stderr)
        self.assertEqual(self.flow.read("login.out"), self.STORE_LINE)

    def test_status_uses_the_stored_credentials(self):
        self.assertEqual(self.flow.rc("status"), 0, self.flow.describe("status"))
        self.assertIn("=== Account Status ===", self.flow.read("status.out"))

    def test_logout_removes_both_and_a_second_logout_succeeds(self):
        self.assertEqual(self.flow.rc("logout"), 0, self.flow.describe("logout"))
        self.assertTrue(self.flow.read("logout.out").startswith("Removed the stored login name and password"))
        self.assertEqual(self.flow.rc("logout_again"), 0)
        self.assertTrue(self.flow.read("logout_again.out").startswith("No credentials were stored"))

    def test_without_credentials_the_error_names_login(self):
        self.assertEqual(self.flow.rc("search_without"), 1)
        self.assertIn("Run `tollvane-cli login`", self.flow.read("search_without.err"))

    def test_after_logout_every_command_that_connects_says_how_to_log_in_again(self):
        for step in ("status_without", "positions_without", "orders_without", "accounts_without",
                     "cancel_without"):
            with self.subTest(step):
                self.assertEqual(self.flow.rc(step), 1, self.flow.describe(step))
                self.assertEqual(self.flow.read(step + ".out"), "")
                lines = self.flow.read(step + ".err").splitlines()
                self.assertRegex(lines[-2], r"^Connection failed: .*Failed to load username from keyring: ",
                                 self.flow.describe(step))
                self.assertEqual(lines[-1], "Run `tollvane-cli login` to store the login name and password.")

    def test_empty_password_is_refused(self):
        for step in ("empty_password", "blank_password"):
            self.assertEqual(self.flow.rc(step), 1, self.flow.describe(step))
        self.assertIn("the password is empty", self.flow.read("blank_password.err"))
        self.assertEqual(self.flow.keys("after_refusals"), ["username absent", "password absent"])

    def test_a_password_with_a_nul_byte_or_over_the_limit_is_refused_whole(self):
        # Refused rather than stored up to the NUL (which the Secret Service would do) or
        # reported as missing input.
        refusals = {"nul_password": "login: the password holds a NUL byte, which no login form can carry; nothing "
                                    "was stored\n",
                    "long_password": "login: the password on standard input is longer than the limit of 4096 bytes; "
                                     "nothing was stored\n"}
        for step, message in refusals.items():
            with self.subTest(step):
                self.assertEqual(self.flow.rc(step), 1, self.flow.describe(step))
                self.assertEqual(self.flow.read(step + ".out"), "")
                self.assertEqual(self.flow.read(step + ".err"), message)
        self.assertEqual(self.flow.keys("after_refusals"), ["username absent", "password absent"])

    def test_a_login_the_platform_refuses_is_not_stored(self):
        self.assertEqual(self.flow.rc("refused"), 1, self.flow.describe("refused"))
        self.assertEqual(self.flow.read("refused.out"), "")
        self.assertRegex(self.flow.read("refused.err"),
                         r"\Alogin: the platform refused the login \(HTTP error: HTTP 401 from \S+/api/auth/login: .*\); "
                         r"nothing was stored\n\Z")
        self.assertEqual(self.flow.keys("after_refused"), ["username absent", "password absent"])

    def test_an_unreachable_platform_stores_and_says_it_did_not_check(self):
        self.assertEqual(self.flow.rc("unreachable"), 0, self.flow.describe("unreachable"))
        stored, check = self.flow.read("unreachable.out").splitlines()
        self.assertTrue(stored.startswith("Stored the login name and password in the "), stored)
        self.assertTrue(check.startswith("not checked: platform unreachable ("), check)

    def test_the_config_file_is_never_written(self):
        self.assertTrue(self.flow.config_unchanged)

    def test_no_secret_on_any_stream_or_in_any_file(self):
        for name, text in self.flow.all_text():
            if name.endswith(".keys") or os.path.basename(name) in ("login.name",):
                continue
            self.assertNotIn(PASSWORD, text, name)
            self.assertNotIn(LOGIN, text, name)


class KernelKeyring(LoginLogout, unittest.TestCase):
    flow_name = "kernel"
    STORE_LINE = ("Stored the login name and password in the kernel keyring (lost at the next reboot).\n"
                  "checked: the platform accepted the login\n")

    def test_keyring_holds_both_then_none(self):
        self.assertEqual(self.flow.keys("after_login"), [f"username={LOGIN}", f"password={PASSWORD}"])
        self.assertEqual(self.flow.keys("after_logout"), ["username absent", "password absent"])


class SecretService(LoginLogout, unittest.TestCase):
    flow_name = "secret_service"
    STORE_LINE = ("Stored the login name and password in the Secret Service (kept across reboots).\n"
                  "checked: the platform accepted the login\n")

    def test_kernel_keyring_stays_empty(self):
        self.assertEqual(self.flow.keys("after_login"), ["username absent", "password absent"])

    def test_migration_follows_the_same_rule(self):
        self.assertEqual(self.flow.rc("migrate"), 0, self.flow.describe("migrate"))
        self.assertEqual(self.flow.keys("after_migration"), ["username absent", "password absent"])
        self.assertTrue(self.flow.read("logout_migrated.out").startswith("Removed"),
                        self.flow.describe("logout_migrated"))

    def test_forced_kernel_store(self):
        self.assertEqual(self.flow.rc("forced_kernel"), 0, self.flow.describe("forced_kernel"))
        self.assertIn("kernel keyring", self.flow.read("forced_kernel.out"))
        self.assertEqual(self.flow.keys("after_forced_kernel")[0], f"username={LOGIN}")


class TerminalLogin(unittest.TestCase):
    """login on a real terminal (a pseudo-terminal): both prompts, the password not echoed."""

    def test_prompts_and_no_echo(self):
        import hashlib
        import pty
        import select
        import termios
        home = tempfile.mkdtemp(prefix="tollvane-e2e-tty-")
        try:
            config = write_config(home, "https://dx.example", username=None, password=None)
            script = ('"$TV_CLI" -c "$CONFIG" login; echo "rc=$?"; '
                      'keyctl pipe "$(keyctl search @u user tollvane:password)" | sha256sum')
            env = base_env(home=home)
            env.pop("DBUS_SESSION_BUS_ADDRESS", None)
            env.update({"TV_CLI": cli_path(), "CONFIG": config})
            pid, fd = pty.fork()
            if pid == 0:
                os.execvpe("unshare", ["unshare", "-Ur", "sh", "-c", script], env)
            seen = b""

            def read_until(marker, limit=60):
                nonlocal seen
                import time
                end = time.monotonic() + limit
                while marker not in seen and time.monotonic() < end:
                    ready, _, _ = select.select([fd], [], [], 0.5)
                    if ready:
                        try:
                            chunk = os.read(fd, 4096)
                        except OSError:
                            break
                        if not chunk:
                            break
                        seen += chunk
                return marker in seen

            self.assertTrue(read_until(b"Login name: "), seen)
            os.write(fd, LOGIN.encode() + b"\n")
            self.assertTrue(read_until(b"Password: "), seen)
            # Echo is off once the prompt shows (the pseudo-terminal's master reads the pair's
            # settings): a password typed at once is neither echoed nor dropped by the switch.
            self.assertFalse(termios.tcgetattr(fd)[3] & termios.ECHO)
            os.write(fd, PASSWORD.encode() + b"\n")
            self.assertTrue(read_until(b"-\r\n") or read_until(b"-\n"), seen)
            os.waitpid(pid, 0)
            os.close(fd)
            text = seen.decode("utf-8", "replace")
            self.assertIn("Stored the login name and password in the kernel keyring", text)
            self.assertIn("rc=0", text)
            self.assertNotIn(PASSWORD, text)  # the login name is echoed as typed; the password is not
            self.assertIn(hashlib.sha256(PASSWORD.encode()).hexdigest(), text)
        finally:
            shutil.rmtree(home, ignore_errors=True)


class ForcedSecretServiceWithoutBus(unittest.TestCase):
    def test_is_an_error(self):
        flow = flows["no_bus"]
        self.assertEqual(flow.rc("forced_secret_service"), 1, flow.describe("forced_secret_service"))
        self.assertIn("no Secret Service", flow.read("forced_secret_service.err"))


class LoginWithInteractiveBrokers(unittest.TestCase):
    """TWS / IB Gateway holds the login: `login` with an IB configuration says so, reads no
    password and stores nothing."""

    def test_login_stores_nothing(self):
        with tempfile.TemporaryDirectory(prefix="tollvane-e2e-ib-login-") as home:
            config = ibsim_harness.write_config(home, "127.0.0.1:9")
            script = STEP + KEYS + r'''
step login sh -c 'printf "%s\n" "$PASSWORD_TEXT" | "$TV_CLI" -c "$CONFIG" login --user someone --password-stdin'
keys after_login
'''
            env = base_env(home=home)
            env.pop("DBUS_SESSION_BUS_ADDRESS", None)
            env.update({"TV_CLI": cli_path(), "OUT": home, "CONFIG": config, "PASSWORD_TEXT": PASSWORD})
            done = subprocess.run(["unshare", "-Ur", "sh", "-c", script], env=env, capture_output=True, text=True,
                                  timeout=60)
            flow = Flow(home, home)
            self.assertEqual(flow.rc("login"), 1, flow.describe("login") + done.stderr)
            self.assertEqual(flow.read("login.out"), "")
            self.assertEqual(flow.read("login.err"),
                             "login: Interactive Brokers takes no login name or password from this program: log in "
                             "to TWS / IB Gateway itself (the connection uses gateway_address and client_id); "
                             "nothing was stored\n")
            self.assertEqual(flow.keys("after_login"), ["username absent", "password absent"])
            self.assertNotIn(PASSWORD, flow.read("login.err"))


if __name__ == "__main__":
    unittest.main()
