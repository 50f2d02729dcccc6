"""tollvane-cli when the local side fails: a credential migration that cannot rewrite the
file (read-only directory, full file system), configuration paths that are not small
regular files (a FIFO, /dev/zero, an oversized file), and a standard output that cannot be
written (/dev/full). Every run is inside a private user namespace (see cli_harness)."""

import os
import shutil
import subprocess
import tempfile
import unittest

import support_path  # noqa: F401  (tests/support on the module path)
from cli_harness import CLI, TIMEOUT_S, base_env, require_cli, require_private_keyring, run_cli
from closed_port import closed_port

USERNAME = "local-login-Wq4"
PASSWORD = "local-pw-Zr8-secret"


def plain_config():
    return (f'[broker]\nbase_url = "http://127.0.0.1:{closed_port()}"\n'
            f'username = "{USERNAME}"\npassword = "{PASSWORD}"\n')


def setUpModule():
    require_cli()
    require_private_keyring()


class TempDirTest(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="tollvane-e2e-local-")
        self.dir = self._tmp.name
        self.addCleanup(self._tmp.cleanup)


# Runs the binary in a new user and mount namespace after `prepare` (shell text, with $D
# the directory to hold the config and $O the output directory); the config file's text
# after the run is saved as $O/after, as the namespace's mounts vanish with it.
_MOUNT_SCRIPT = r"""
set -e
{prepare}
set +e
"$TV_CLI" -c "$D/config.toml" status >"$O/stdout" 2>"$O/stderr"
echo $? >"$O/status"
cat "$D/config.toml" >"$O/after"
"""


class CredentialMigrationWarningTest(TempDirTest):
    def run_in_mount_namespace(self, prepare):
        config_dir = os.path.join(self.dir, "config")
        out_dir = os.path.join(self.dir, "out")
        os.mkdir(config_dir)
        os.mkdir(out_dir)
        with open(os.path.join(self.dir, "source.toml"), "w", encoding="utf-8") as f:
            f.write(plain_config())
        env = base_env(TV_CLI=CLI, D=config_dir, O=out_dir, SRC=os.path.join(self.dir, "source.toml"))
        shell = subprocess.run(["unshare", "-Urm", "sh", "-c", _MOUNT_SCRIPT.format(prepare=prepare)],
                               env=env, capture_output=True, text=True, timeout=TIMEOUT_S)
        self.assertEqual(shell.returncode, 0, shell.stderr)

        def read(name):
            with open(os.path.join(out_dir, name), encoding="utf-8") as f:
                return f.read()

        return int(read("status")), read("stdout"), read("stderr"), read("after"), config_dir

    def check_warning(self, reason, prepare):
        status, stdout, stderr, after, config_dir = self.run_in_mount_namespace(prepare)
        path = os.path.join(config_dir, "config.toml")
        warning = (f"[config] WARNING: could not move the login name and password out of {path}: "
                   f"Failed to write {path}: {reason}; they remain in plain text in that file\n")
        # Loading goes on: the run reaches the connection step (and fails there, as nothing listens).
        self.assertEqual(status, 1, stderr)
        self.assertEqual(stdout, "")
        self.assertTrue(stderr.startswith(warning + "Connecting to http://127.0.0.1:"), stderr)
        self.assertEqual(stderr.count("WARNING"), 1, stderr)
        self.assertIn("Connection failed: ", stderr)
        for secret in (USERNAME, PASSWORD):
            self.assertNotIn(secret, stdout + stderr)
        self.assertIn(PASSWORD, after)  # the file was not touched

    def test_read_only_directory(self):
        self.check_warning("Read-only file system",
                           'cp "$SRC" "$D/config.toml"\n'
                           'mount --bind "$D" "$D"\nmount -o remount,bind,ro "$D"')

    def test_full_file_system(self):
        self.check_warning("No space left on device",
                           'mount -t tmpfs -o size=64k tmpfs "$D"\ncp "$SRC" "$D/config.toml"\n'
                           'dd if=/dev/zero of="$D/filler" bs=4096 2>/dev/null || true')


class NotARegularFileTest(TempDirTest):
    def check_refused(self, path, reason):
        run = run_cli(["-c", path, "status"])  # a hang would end in the harness's time-out
        self.assertEqual(run.returncode, 1)
        self.assertEqual(run.stdout, "")
        self.assertEqual(run.stderr, f"Error loading config: config error: Failed to read {path}: {reason}\n")

    def test_fifo(self):
        fifo = os.path.join(self.dir, "config.toml")
        os.mkfifo(fifo)
        self.check_refused(fifo, "not a regular file")

    def test_endless_device(self):
        self.check_refused("/dev/zero", "not a regular file")

    def test_link_to_a_device(self):
        link = os.path.join(self.dir, "config.toml")
        os.symlink("/dev/zero", link)
        self.check_refused(link, "not a regular file")

    def test_oversized_file(self):
        path = os.path.join(self.dir, "config.toml")
        with open(path, "w", encoding="utf-8") as f:
            f.write('[broker]\nbase_url = "http://127.0.0.1:1"\n' + "# padding\n" * 110_000)
        size = os.path.getsize(path)
        self.check_refused(path, f"the file is {size} bytes, over the limit of 1 MiB")


class FullStandardOutputTest(unittest.TestCase):
    def run_to_dev_full(self, args, env=None):
        with open("/dev/full", "w") as full:
            return run_cli(args, env=env, stdout=full)

    def test_help_and_version(self):
        for args in (["--help"], ["-V"], ["help"], ["help", "status"]):
            with self.subTest(args=args):
                run = self.run_to_dev_full(args)
                self.assertEqual(run.returncode, 1)
                self.assertEqual(run.stderr, "Error writing to standard output: No space left on device\n")

    def test_status_report(self):
        from dxsim_harness import DxSim, base_env as dx_env, write_config

        with DxSim() as sim, tempfile.TemporaryDirectory(prefix="tollvane-e2e-full-") as directory:
            config = write_config(directory, sim.url)
            run = self.run_to_dev_full(["-c", config, "status"], env=dx_env(sim.env(), home=directory))
        self.assertEqual(run.returncode, 1, run.stderr)
        self.assertTrue(run.stderr.endswith("\nError writing to standard output: No space left on device\n"),
                        run.stderr)


if __name__ == "__main__":
    unittest.main()
