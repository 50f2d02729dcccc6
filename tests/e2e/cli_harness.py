"""Running the built tollvane-cli in end-to-end tests.

Every run goes through `unshare -Ur`: a new user namespace comes with a fresh, empty user
keyring, so no test can read or overwrite credentials kept in the real user's keyring.
"""

import os
import shutil
import subprocess
import tempfile
import unittest

import support_path  # noqa: F401  (tests/support on the module path)
from cli_run import Run, run

CLI = os.environ.get("TOLLVANE_CLI", "")
SOURCE_DIR = os.environ.get("TOLLVANE_SOURCE_DIR", "")
VERSION_LINE = "tollvane-cli 0.9.137 (3b7d1e09)\n"
TIMEOUT_S = 60


def require_cli():
    if not CLI or not os.access(CLI, os.X_OK):
        raise unittest.SkipTest("TOLLVANE_CLI does not name the built tollvane-cli")


def require_private_keyring():
    """Fails (never falls back to the real keyring) when user namespaces are unavailable."""
    for tool in ("unshare", "keyctl"):
        if shutil.which(tool) is None:
            raise AssertionError(f"{tool} is missing; install util-linux and keyutils (scripts/install-deps.sh)")
    probe = subprocess.run(["unshare", "-Ur", "true"], capture_output=True, text=True, timeout=TIMEOUT_S)
    if probe.returncode != 0:
        raise AssertionError(f"cannot create a user namespace for an isolated keyring: {probe.stderr.strip()}")


def base_env(**overrides):
    """A small, predictable environment; None as a value removes the variable."""
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": "/nonexistent-home", "LANG": "C.UTF-8"}
    for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TOLLVANE_TEST_DXTRADE_GRACE_MS"):
        if name in os.environ:
            env[name] = os.environ[name]
    for name, value in overrides.items():
        if value is None:
            env.pop(name, None)
        else:
            env[name] = value
    return env


def run_cli(args, env=None, cwd=None, stdout=subprocess.PIPE) -> Run:
    """Runs tollvane-cli with `args` (no configuration of its own) in a private keyring."""
    return run(["unshare", "-Ur", CLI, *args], base_env() if env is None else env, timeout=TIMEOUT_S, cwd=cwd,
               stdout=stdout)


# Runs the program, then reports what the namespace's user keyring holds. The program's own
# streams and status go to files so that stdout carries only the keyring's answer.
_KEYRING_SCRIPT = r"""
# Refuse to go on unless this is a different, empty user keyring.
[ "$(keyctl id @u)" != "$TV_OUTER_KEYRING" ] || { echo "user keyring not isolated" >&2; exit 97; }
for name in username password; do
  ! keyctl search @u user "tollvane:$name" >/dev/null 2>&1 || { echo "user keyring not empty" >&2; exit 98; }
done
"$TV_CLI" "$@" >"$TV_OUT/stdout" 2>"$TV_OUT/stderr"
echo $? >"$TV_OUT/status"
for name in username password; do
  if id=$(keyctl search @u user "tollvane:$name" 2>/dev/null); then
    printf '%s=' "$name"; keyctl pipe "$id"; printf '\n'
  else
    printf '%s absent\n' "$name"
  fi
done
"""


def _outer_keyring_id():
    """The id of this user's real keyring, which the namespace's keyring must differ from."""
    return subprocess.run(["keyctl", "id", "@u"], capture_output=True, text=True, check=True).stdout.strip()


class KeyringRun:
    def __init__(self, status, stdout, stderr, keys):
        self.returncode = status
        self.stdout = stdout
        self.stderr = stderr
        self.keys = keys  # {"username": value or None, "password": value or None}


def run_cli_and_read_keyring(args, env=None, preload=None):
    """Runs tollvane-cli in a fresh private keyring and returns its outcome plus the stored
    credentials. `preload` maps entry names to values placed in the keyring beforehand."""
    with tempfile.TemporaryDirectory(prefix="tollvane-e2e-out-") as out_dir:
        env = dict(base_env() if env is None else env)
        env.update({"TV_CLI": CLI, "TV_OUT": out_dir})
        env["TV_OUTER_KEYRING"] = _outer_keyring_id()
        script = _KEYRING_SCRIPT
        if preload:
            loads = "".join(
                f'keyctl padd user "tollvane:{name}" @u >/dev/null <"$TV_OUT/preload.{name}"\n' for name in preload
            )
            for name, value in preload.items():
                with open(os.path.join(out_dir, f"preload.{name}"), "w", encoding="utf-8") as f:
                    f.write(value)
            script = script.replace('"$TV_CLI"', loads + '"$TV_CLI"', 1)
        shell = subprocess.run(
            ["unshare", "-Ur", "sh", "-c", script, "sh", *args],
            env=env,
            capture_output=True,
            text=True,
            timeout=TIMEOUT_S,
        )
        if shell.returncode != 0:
            raise AssertionError(f"keyring script failed: {shell.stderr}")
        keys = {}
        for line in shell.stdout.splitlines():
            if line.endswith(" absent"):
                keys[line.split(" ")[0]] = None
            else:
                name, _, value = line.partition("=")
                keys[name] = value

        def read(name):
            with open(os.path.join(out_dir, name), encoding="utf-8", errors="replace") as f:
                return f.read()

        return KeyringRun(int(read("status")), read("stdout"), read("stderr"), keys)
