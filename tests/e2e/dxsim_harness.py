"""Shared pieces of the end-to-end tests that run tollvane-cli against the DXtrade simulator.

- `DxSim` starts sim/dxtrade_sim.py on a free loopback port (plain or TLS with a generated
  test CA), talks to its control interface under /__sim and stops it.
- `write_config` writes a config.toml that still holds the login name and password in plain
  text, the way a user's old file would; the binary moves them into the credential store.
- `run_cli` runs the real binary (tests/support/cli_run.py: inside `unshare -Ur`, so the
  migration and the read-back happen in a private keyring and never touch the credentials
  of whoever runs the tests).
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
from pathlib import Path
from typing import Callable, Dict, List, Optional, Sequence

import support_path  # noqa: F401  (tests/support on the module path)
from cli_run import Run, base_env, cli_command, cli_path, run, run_parallel, run_watching  # noqa: F401
from config_toml import write_config_toml
from server_process import PYTHON, ServerProcess

SOURCE_DIR = Path(os.environ.get("TOLLVANE_SOURCE_DIR", Path(__file__).resolve().parents[2]))
SIM_SCRIPT = SOURCE_DIR / "sim" / "dxtrade_sim.py"

# Distinctive credentials, so that a test can look for them in every output stream.
LOGIN = "e2e-login-Q7xv"
PASSWORD = "pw-K3rn3l-R1ng-8d"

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
        args = ["--port", "0", "--scenario", scenario,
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
        self.process = ServerProcess(SIM_SCRIPT, args, name="the DXtrade simulator")
        self.url = self.process.addresses[0]

    def __enter__(self) -> "DxSim":
        return self

    def __exit__(self, *exc) -> None:
        self.stop()

    def stop(self) -> None:
        self.process.stop()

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
    broker = {"broker_type": broker_type, "base_url": base_url, "username": username, "password": password}
    return write_config_toml(directory, broker, account_id, allow_live)


def run_cli(sim: Optional[DxSim], *args: str, account_id: Optional[str] = None, allow_live: bool = False,
            env: Optional[Dict[str, str]] = None, base_url: Optional[str] = None,
            broker_type: Optional[str] = None) -> Run:
    """Writes a config for `sim` into a fresh directory and runs the binary once, privately keyed."""
    with tempfile.TemporaryDirectory(prefix="tollvane-e2e-", ignore_cleanup_errors=True) as directory:
        config = write_config(directory, base_url or sim.url, account_id=account_id, allow_live=allow_live,
                              broker_type=broker_type)
        extra = dict(sim.env()) if sim else {}
        extra.update(env or {})
        return run(cli_command(config, *args), base_env(extra, home=directory))


def run_cli_watching(sim: DxSim, args: Sequence[str], on_stderr_line: Callable[[str], None],
                     account_id: Optional[str] = None, env: Optional[Dict[str, str]] = None) -> Run:
    """Like run_cli, but calls `on_stderr_line` with each line of standard error as it arrives,
    so a test can act on the platform side at a chosen moment of the run."""
    with tempfile.TemporaryDirectory(prefix="tollvane-e2e-", ignore_cleanup_errors=True) as directory:
        config = write_config(directory, sim.url, account_id=account_id)
        extra = dict(sim.env())
        extra.update(env or {})
        return run_watching(cli_command(config, *args), base_env(extra, home=directory), on_stderr_line)
