"""Shared pieces of the end-to-end tests that run tollvane-cli against the IB gateway simulator.

- `IbSim` starts sim/ib_gateway_sim.py on free loopback ports, talks to its control port
  (recordings, stats, faults, order status changes) and stops it.
- `write_config` writes a config.toml for the Interactive Brokers back end.
- `run_cli` runs the real binary once inside `unshare -Ur` (a fresh, private kernel keyring,
  like every other end-to-end run); `run_cli_watching` also hands each line of standard error
  to the test as it arrives, so the test can act on the gateway side at a chosen moment.
- `run_parallel` runs independent runs at the same time.

Environment (set by ctest): TOLLVANE_CLI, the built binary; TOLLVANE_SOURCE_DIR, the source tree.
"""

import functools
import json
import os
import socket
import tempfile
import threading
from pathlib import Path
from typing import Callable, Dict, List, Optional, Sequence

import support_path  # noqa: F401  (tests/support on the module path)
import cli_run
from cli_run import Run, base_env, cli_command, run, run_watching
from config_toml import write_config_toml
from server_process import ServerProcess

SOURCE_DIR = Path(os.environ.get("TOLLVANE_SOURCE_DIR", Path(__file__).resolve().parents[2]))
SIM_SCRIPT = SOURCE_DIR / "sim" / "ib_gateway_sim.py"

# The configuration needs a base_url even for this back end; it shows in the progress line only.
BASE_URL = "https://unused.example"


class IbSim:
    """The simulator process with a control connection of its own."""

    def __init__(self, scenario: str = "default", server_version: Optional[int] = None,
                 faults: Sequence[str] = (), pnl_interval: Optional[float] = None, fill_delay: float = 0.0,
                 quote_interval: Optional[float] = None):
        args = ["--port", "0", "--control-port", "0", "--scenario", scenario, "--fill-delay", str(fill_delay)]
        if quote_interval is not None:
            args += ["--quote-interval", str(quote_interval)]
        if server_version is not None:
            args += ["--server-version", str(server_version)]
        if pnl_interval is not None:
            args += ["--pnl-interval", str(pnl_interval)]
        for fault in faults:
            args += ["--fault", fault]
        # Two lines: the gateway's address, then the control port's.
        self.process = ServerProcess(SIM_SCRIPT, args, address_lines=2, name="the IB gateway simulator")
        self.address, control = self.process.addresses
        host, port = control.rsplit(":", 1)
        try:
            self._control_socket = socket.create_connection((host, int(port)), timeout=60)
        except OSError:
            self.process.stop()
            raise
        self._control = self._control_socket.makefile("rw")
        self._lock = threading.Lock()

    @property
    def port(self) -> int:
        return int(self.address.rsplit(":", 1)[1])

    def __enter__(self) -> "IbSim":
        return self

    def __exit__(self, *exc) -> None:
        self.stop()

    def stop(self) -> None:
        if getattr(self, "_control_socket", None) is not None:
            self._control.close()
            self._control_socket.close()
            self._control_socket = None
        self.process.stop()

    def log(self) -> str:
        return self.process.log()

    def ctl(self, command: str) -> dict:
        with self._lock:
            self._control.write(command + "\n")
            self._control.flush()
            return json.loads(self._control.readline())

    def records(self, message: Optional[str] = None, since: int = 0) -> List[dict]:
        command = f"records {since}" + (f" {message}" if message else "")
        return self.ctl(command)["records"]

    def stats(self) -> dict:
        return self.ctl("stats")


def write_config(directory: str, address: Optional[str], account_id: Optional[str] = None,
                 allow_live: bool = False, client_id: Optional[int] = None) -> str:
    broker = {"broker_type": "ibkr", "base_url": BASE_URL, "gateway_address": address, "client_id": client_id}
    return write_config_toml(directory, broker, account_id, allow_live)


def run_cli(address: Optional[str], *args: str, account_id: Optional[str] = None, allow_live: bool = False,
            client_id: Optional[int] = None, env: Optional[Dict[str, str]] = None) -> Run:
    """Writes a config for the gateway at `address` into a fresh directory and runs the binary once
    (with `env` added to its environment)."""
    with tempfile.TemporaryDirectory(prefix="tollvane-e2e-ib-", ignore_cleanup_errors=True) as directory:
        config = write_config(directory, address, account_id, allow_live, client_id)
        return run(cli_command(config, *args), base_env(env, home=directory))


def run_cli_watching(address: str, args: Sequence[str], on_stderr_line: Callable[[str], None],
                     account_id: Optional[str] = None, env: Optional[Dict[str, str]] = None) -> Run:
    """Like run_cli, but calls `on_stderr_line` with each line of standard error as it arrives."""
    with tempfile.TemporaryDirectory(prefix="tollvane-e2e-ib-", ignore_cleanup_errors=True) as directory:
        config = write_config(directory, address, account_id)
        return run_watching(cli_command(config, *args), base_env(env, home=directory), on_stderr_line)


# At most six runs at once against the gateway simulator.
run_parallel = functools.partial(cli_run.run_parallel, workers=6)
