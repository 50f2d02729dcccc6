"""doctor, login, status and logout when the Secret Service fails them, each on a private
session bus (`dbus-run-session` inside `unshare -Ur`):

- a service that owns org.freedesktop.secrets but never answers (tests/support/
  silent_secret_service.c, built here with the C compiler): every store operation gives up
  after its bound and says the service did not answer; nothing advises storing credentials
  that may be there;
- a real gnome-keyring whose collection is locked after the credentials went in: the
  entries read as locked (not as missing), and login says the collection is locked instead
  of passing on the daemon's refusal.

Only `login`'s trial of the typed credentials reaches the platform's login: the simulator
is asked what it received.
"""

import os
import shutil
import subprocess
import tempfile
import unittest

from dxsim_harness import LOGIN, PASSWORD, DxSim, base_env, cli_path, run_parallel, write_config
from support_path import SUPPORT_DIR

STEP = 'step() { name=$1; shift; "$@" >"$OUT/$name.out" 2>"$OUT/$name.err"; echo $? >"$OUT/$name.rc"; }\n'
LOGIN_STEP = 'step "$1" sh -c \'"$TV_CLI" -c "$CONFIG" login --user "$TV_LOGIN" --password-stdin <"$OUT/password.in"\'\n'

SILENT_FLOW = STEP + r'''
"$SILENT_SERVICE" >"$OUT/service.log" 2>&1 &
service=$!
i=0; while ! grep -q '^ready$' "$OUT/service.log" && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done
login() { ''' + LOGIN_STEP + r'''}
step doctor "$TV_CLI" -c "$CONFIG" doctor
login login
step status "$TV_CLI" -c "$CONFIG" status
step logout "$TV_CLI" -c "$CONFIG" logout
kill $service
'''

LOCKED_FLOW = STEP + r'''
printf '%s' "test-unlock-pass" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
login() { ''' + LOGIN_STEP + r'''}
login login_unlocked
gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets \
  --method org.freedesktop.Secret.Service.Lock "['/org/freedesktop/secrets/collection/login']" >"$OUT/lock.out" 2>&1
step doctor "$TV_CLI" -c "$CONFIG" doctor
step status "$TV_CLI" -c "$CONFIG" status
login login_locked
'''

# The store's bound for one operation, as its texts name it.
LIMIT_S = 5
NO_ANSWER = f"the Secret Service did not answer within {LIMIT_S} s (is its keyring daemon hanging?)"
LOCKED = ('the Secret Service collection "login" is locked; unlock it (log in to the desktop session, or open '
          'the keyring in a keyring manager such as Seahorse and unlock it) and run the command again')
UNREADABLE_FIX = ("  fix: the login name and password may be stored already: make the store answer as said above, "
                  "then run `tollvane-cli doctor` again")
STORE_THEM = "store them"
RUN_LOGIN_HINT = "Run `tollvane-cli login`"


class Flow:
    def __init__(self, directory, home, script):
        self.directory, self.home, self.script = directory, home, script

    def read(self, name):
        path = os.path.join(self.directory, name)
        if not os.path.exists(path):
            return ""
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def rc(self, step):
        return int(self.read(step + ".rc"))

    def describe(self, step):
        return (f"{step}: rc={self.read(step + '.rc').strip()}\n{self.read(step + '.out')}{self.read(step + '.err')}"
                f"\nscript: {self.script.stderr[-2000:]}")


def run_flow(script, extra_env):
    out = tempfile.mkdtemp(prefix="tollvane-e2e-ssfault-out-")
    home = tempfile.mkdtemp(prefix="tollvane-e2e-ssfault-home-")
    os.chmod(home, 0o700)
    config = write_config(home, sim.url, username=None, password=None)
    with open(os.path.join(out, "password.in"), "w") as f:
        f.write(PASSWORD + "\n")
    env = base_env(home=home)
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    env.update({"TV_CLI": cli_path(), "OUT": out, "CONFIG": config, "TV_LOGIN": LOGIN, "XDG_RUNTIME_DIR": home})
    env.update(extra_env)
    done = subprocess.run(["unshare", "-Ur", "dbus-run-session", "--", "sh", "-c", script], env=env,
                          capture_output=True, text=True, timeout=300)
    os.remove(os.path.join(out, "password.in"))
    return Flow(out, home, done)


sim = None
build = None
flows = {}


def build_silent_service():
    directory = tempfile.mkdtemp(prefix="tollvane-e2e-silent-ss-")
    binary = os.path.join(directory, "silent_secret_service")
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "gio-2.0"], check=True, capture_output=True,
                           text=True).stdout.split()
    subprocess.run(["cc", "-o", binary, str(SUPPORT_DIR / "silent_secret_service.c"), *flags], check=True)
    return directory, binary


def setUpModule():
    global sim, build
    for tool in ("unshare", "dbus-run-session", "gnome-keyring-daemon", "gdbus", "cc", "pkg-config"):
        if shutil.which(tool) is None:
            raise AssertionError(f"{tool} is missing; run scripts/install-deps.sh")
    build, binary = build_silent_service()
    sim = DxSim()
    jobs = {
        "silent": lambda: run_flow(SILENT_FLOW, {"SILENT_SERVICE": binary}),
        "locked": lambda: run_flow(LOCKED_FLOW, {}),
    }
    flows.update(zip(jobs.keys(), run_parallel(list(jobs.values()))))


def tearDownModule():
    if sim is not None:
        sim.stop()
    if build is not None:
        shutil.rmtree(build, ignore_errors=True)
    for flow in flows.values():
        shutil.rmtree(flow.directory, ignore_errors=True)
        shutil.rmtree(flow.home, ignore_errors=True)


class Common:
    def test_no_secret_on_any_stream(self):
        for name in os.listdir(self.flow.directory):
            text = self.flow.read(name)
            self.assertNotIn(PASSWORD, text, name)
            self.assertNotIn(LOGIN, text, name)

    def test_the_platform_saw_only_the_login_commands_trial_logins(self):
        # `login` tries the typed login name and password at the platform before it stores
        # them (three runs across both flows); doctor and status, which cannot read the
        # store, never log in.
        self.assertEqual(len(sim.requests(kind="http", path="/api/auth/login")), 3)


class SilentSecretService(Common, unittest.TestCase):
    @property
    def flow(self):
        return flows["silent"]

    def test_doctor_says_the_service_did_not_answer_and_does_not_advise_storing(self):
        flow = self.flow
        self.assertEqual(flow.rc("doctor"), 1, flow.describe("doctor"))
        out = flow.read("doctor.out")
        self.assertIn(f"✗ credentials present: {NO_ANSWER}\n{UNREADABLE_FIX}\n", out)
        self.assertIn(f"✗ login succeeds: config error: Failed to load username from keyring: {NO_ANSWER}\n"
                      f"{UNREADABLE_FIX}\n", out)
        self.assertNotIn(STORE_THEM, out)
        self.assertNotIn("tollvane-cli login`", out)
        self.assertTrue(out.endswith("Some checks failed.\n"), out)

    def test_login_fails_naming_the_silence(self):
        flow = self.flow
        self.assertEqual(flow.rc("login"), 1, flow.describe("login"))
        self.assertEqual(flow.read("login.out"), "")
        self.assertEqual(flow.read("login.err"), f"login: could not store the login name in the Secret Service: "
                                                 f"{NO_ANSWER}\n")

    def test_status_fails_naming_the_silence_without_the_login_hint(self):
        flow = self.flow
        self.assertEqual(flow.rc("status"), 1, flow.describe("status"))
        err = flow.read("status.err")
        self.assertIn(f"Connection failed: config error: Failed to load username from keyring: {NO_ANSWER}\n", err)
        self.assertNotIn(RUN_LOGIN_HINT, err)

    def test_logout_fails_naming_the_silence(self):
        flow = self.flow
        self.assertEqual(flow.rc("logout"), 1, flow.describe("logout"))
        self.assertEqual(flow.read("logout.err"),
                         f"logout: could not remove the username from the Secret Service: {NO_ANSWER}\n")

    def test_the_service_was_asked_and_never_got_a_secret_to_store(self):
        calls = [line for line in self.flow.read("service.log").splitlines() if line.startswith("call ")]
        self.assertTrue(calls, self.flow.read("service.log"))
        self.assertFalse([c for c in calls if c.endswith((".CreateItem", ".SetSecret"))], calls)


class LockedCollection(Common, unittest.TestCase):
    @property
    def flow(self):
        return flows["locked"]

    def test_login_into_the_unlocked_collection_works(self):
        self.assertEqual(self.flow.rc("login_unlocked"), 0, self.flow.describe("login_unlocked"))

    def test_doctor_says_locked_and_does_not_advise_storing(self):
        flow = self.flow
        self.assertEqual(flow.rc("doctor"), 1, flow.describe("doctor"))
        out = flow.read("doctor.out")
        self.assertIn(f"✗ credentials present: {LOCKED}\n{UNREADABLE_FIX}\n", out)
        self.assertNotIn("No item", out)
        self.assertNotIn(STORE_THEM, out)

    def test_status_says_locked_without_the_login_hint(self):
        flow = self.flow
        self.assertEqual(flow.rc("status"), 1, flow.describe("status"))
        err = flow.read("status.err")
        self.assertIn(f"Connection failed: config error: Failed to load username from keyring: {LOCKED}\n", err)
        self.assertNotIn(RUN_LOGIN_HINT, err)

    def test_login_says_locked_and_how_to_unlock(self):
        flow = self.flow
        self.assertEqual(flow.rc("login_locked"), 1, flow.describe("login_locked"))
        self.assertEqual(flow.read("login_locked.err"),
                         f"login: could not store the login name in the Secret Service: {LOCKED}\n")


if __name__ == "__main__":
    unittest.main()
