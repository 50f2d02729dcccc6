"""Shared pieces of the end-to-end tests that run tollvane-cli against the DXtrade simulator.

- `DxSim` starts sim/dxtrade_sim.py on a free loopback port (plain or TLS with a generated
  test CA), talks to its control interface under /__sim and stops it.
- `write_config` writes a config.toml that still holds the login name and password in plain
  text, the way a user's old file would; the binary moves them into the credential store.
- `run_cli` runs the real binary inside `unshare -Ur`: a new user namespace brings a fresh,
  empty kernel user keyring, so the migration and the read-back happen in a private keyring
  and never touch the credentials of whoever runs the tests.
- `run_parallel` runs independent runs at the same time: each run waits several seconds by
  the protocol's design (pauses, drain and grace windows), not on the CPU.

Environment (set by ctest): TOLLVANE_CLI, the built binary; TOLLVANE_SOURCE_DIR, the source tree.
"""

import atexit
import json
import os
import shutil
import ssl
import subprocess
import tempfile
import threading
import urllib.request
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from pathlib import Path
from typing import Callable, Dict, Iterable, List, Optional, Sequence

PYTHON = "/usr/bin/python3"
SOURCE_DIR = Path(os.environ.get("TOLLVANE_SOURCE_DIR", Path(__file__).resolve().parents[2]))
SIM_SCRIPT = SOURCE_DIR / "sim" / "dxtrade_sim.py"

# Distinctive credentials, so that a test can look for them in every output stream.
LOGIN = "e2e-login-Q7xv"
PASSWORD = "pw-K3rn3l-R1ng-8d"

# One run never needs this long; it only stops a hung binary from stalling the suite.
RUN_TIMEOUT = 120


def cli_path() -> str:
    path = os.environ.get("TOLLVANE_CLI")
    if not path:
        raise RuntimeError("TOLLVANE_CLI is not set (run the end-to-end tests through ctest)")
    return path


_ca_lock = threading.Lock()
_ca_dir: Optional[str] = None


def shared_ca_dir() -> str:
    """One generated test CA (and server certificate) per test process."""
    global _ca_dir
    with _ca_lock:
        if _ca_dir is None:
            directory = tempfile.mkdtemp(prefix="tollvane-e2e-ca-")
            atexit.register(shutil.rmtree, directory, True)
            subprocess.run([PYTHON, str(SIM_SCRIPT), "--gen-ca", directory], check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            _ca_dir = directory
        return _ca_dir


class DxSim:
    """One simulator process. Use as a context manager or call stop()."""

    def __init__(self, scenario: str = "default", faults: Sequence[str] = (),
                 fail: Dict[str, int] = None, tls: bool = False, heartbeat: Optional[float] = None,
                 username: str = LOGIN, password: str = PASSWORD) -> None:
        self.tls = tls
        self.log = tempfile.TemporaryFile(mode="w+")
        args = [PYTHON, str(SIM_SCRIPT), "--port", "0", "--scenario", scenario,
                "--username", username, "--password", password]
        for fault in faults:
            args += ["--fault", fault]
        for endpoint, status in (fail or {}).items():
            args += ["--fail", f"{endpoint}={status}"]
        if heartbeat is not None:
            args += ["--heartbeat", str(heartbeat)]
        if tls:
            self.ca_file = os.path.join(shared_ca_dir(), "ca.pem")
            args += ["--tls", "--cert-dir", shared_ca_dir()]
        else:
            self.ca_file = None
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=self.log, text=True)
        self.url = self.proc.stdout.readline().strip()
        if not self.url:
            self.proc.kill()
            self.proc.wait()
            self.log.seek(0)
            raise RuntimeError("the simulator did not start: " + self.log.read())

    def __enter__(self) -> "DxSim":
        return self

    def __exit__(self, *exc) -> None:
        self.stop()

    def stop(self) -> None:
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        self.log.close()

    # --- control interface ---

    def _call(self, method: str, path: str, body=None):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.url + "/__sim" + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        context = ssl.create_default_context(cafile=self.ca_file) if self.tls else None
        with urllib.request.urlopen(request, timeout=10, context=context) as response:
            return json.loads(response.read().decode())

    def requests(self, kind: Optional[str] = None, path: Optional[str] = None) -> List[dict]:
        query = "&".join(f"{k}={v}" for k, v in (("kind", kind), ("path", path)) if v is not None)
        return self._call("GET", "/requests" + ("?" + query if query else ""))

    def state(self) -> dict:
        return self._call("GET", "/state")

    def push(self, message_type: str, body, account_id=None) -> dict:
        message = {"type": message_type, "body": body}
        if account_id is not None:
            message["accountId"] = account_id
        return self._call("POST", "/push", message)

    def env(self) -> Dict[str, str]:
        """What a client of this simulator needs in its environment (the test CA for TLS)."""
        return {"SSL_CERT_FILE": self.ca_file} if self.ca_file else {}


def write_config(directory: str, base_url: str, account_id: Optional[str] = None, allow_live: bool = False,
                 broker_type: Optional[str] = None, username: str = LOGIN, password: str = PASSWORD) -> str:
    """A config.toml with plain-text credentials (moved to the credential store on load)."""
    lines = ["[broker]"]
    if broker_type is not None:
        lines.append(f"broker_type = {json.dumps(broker_type)}")
    lines.append(f"base_url = {json.dumps(base_url)}")
    if username is not None:
        lines.append(f"username = {json.dumps(username)}")
    if password is not None:
        lines.append(f"password = {json.dumps(password)}")
    lines += ["", "[account]"]
    if account_id is not None:
        lines.append(f"id = {json.dumps(account_id)}")
    lines.append(f"allow_live = {'true' if allow_live else 'false'}")
    path = os.path.join(directory, "config.toml")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return path


@dataclass
class Run:
    args: List[str]
    returncode: int
    stdout: str
    stderr: str

    def stderr_lines(self) -> List[str]:
        return self.stderr.splitlines()

    def describe(self) -> str:
        return f"{' '.join(self.args)} -> {self.returncode}\n--- stdout ---\n{self.stdout}--- stderr ---\n{self.stderr}"


def base_env(extra: Optional[Dict[str, str]] = None, home: Optional[str] = None) -> Dict[str, str]:
    # Without a session bus address the credential store's "auto" rule takes the private kernel
    # keyring of the run's user namespace, never a desktop Secret Service of whoever runs the tests.
    env = {k: v for k, v in os.environ.items()
           if k not in ("TOLLVANE_DEBUG", "SSL_CERT_FILE", "SSL_CERT_DIR", "DBUS_SESSION_BUS_ADDRESS")}
    if home is not None:
        env["HOME"] = home
    env.update(extra or {})
    return env


def cli_command(config_path: str, *args: str) -> List[str]:
    return ["unshare", "-Ur", cli_path(), "-c", config_path, *args]


def run_cli(sim: Optional[DxSim], *args: str, account_id: Optional[str] = None, allow_live: bool = False,
            env: Optional[Dict[str, str]] = None, base_url: Optional[str] = None,
            broker_type: Optional[str] = None) -> Run:
    """Writes a config for `sim` into a fresh directory and runs the binary once, privately keyed."""
    directory = tempfile.mkdtemp(prefix="tollvane-e2e-")
    try:
        config = write_config(directory, base_url or sim.url, account_id=account_id, allow_live=allow_live,
                              broker_type=broker_type)
        extra = dict(sim.env()) if sim else {}
        extra.update(env or {})
        command = cli_command(config, *args)
        done = subprocess.run(command, capture_output=True, text=True, timeout=RUN_TIMEOUT,
                              env=base_env(extra, home=directory))
        return Run(command, done.returncode, done.stdout, done.stderr)
    finally:
        shutil.rmtree(directory, ignore_errors=True)


def run_cli_watching(sim: DxSim, args: Sequence[str], on_stderr_line: Callable[[str], None],
                     account_id: Optional[str] = None, env: Optional[Dict[str, str]] = None) -> Run:
    """Like run_cli, but calls `on_stderr_line` with each line of standard error as it arrives,
    so a test can act on the platform side at a chosen moment of the run."""
    directory = tempfile.mkdtemp(prefix="tollvane-e2e-")
    try:
        config = write_config(directory, sim.url, account_id=account_id)
        extra = dict(sim.env())
        extra.update(env or {})
        command = cli_command(config, *args)
        stdout_chunks: List[str] = []
        stderr_lines: List[str] = []
        with subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              env=base_env(extra, home=directory)) as proc:
            reader = threading.Thread(target=lambda: stdout_chunks.append(proc.stdout.read()), daemon=True)
            reader.start()
            timer = threading.Timer(RUN_TIMEOUT, proc.kill)
            timer.start()
            try:
                for line in proc.stderr:
                    stderr_lines.append(line)
                    on_stderr_line(line.rstrip("\n"))
                proc.wait()
            finally:
                timer.cancel()
                reader.join()
        return Run(command, proc.returncode, "".join(stdout_chunks), "".join(stderr_lines))
    finally:
        shutil.rmtree(directory, ignore_errors=True)


def run_parallel(jobs: Iterable[Callable[[], object]], workers: int = 8) -> List[object]:
    """Runs the callables at the same time and returns their results in order."""
    jobs = list(jobs)
    with ThreadPoolExecutor(max_workers=max(1, min(workers, len(jobs)))) as pool:
        futures = [pool.submit(job) for job in jobs]
        return [f.result() for f in futures]
