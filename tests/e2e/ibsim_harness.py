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

import json
import os
import shutil
import socket
import subprocess
import tempfile
import threading
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from typing import Callable, Dict, Iterable, List, Optional, Sequence

from dxsim_harness import Run, cli_path  # one record of a finished tollvane-cli run for both harnesses

PYTHON = "/usr/bin/python3"
SOURCE_DIR = Path(os.environ.get("TOLLVANE_SOURCE_DIR", Path(__file__).resolve().parents[2]))
SIM_SCRIPT = SOURCE_DIR / "sim" / "ib_gateway_sim.py"

# The configuration needs a base_url even for this back end; it shows in the progress line only.
BASE_URL = "https://unused.example"

# One run never needs this long; it only stops a hung binary from stalling the suite.
RUN_TIMEOUT = 120


class IbSim:
    """The simulator process with a control connection of its own."""

    def __init__(self, scenario: str = "default", server_version: Optional[int] = None,
                 faults: Sequence[str] = (), pnl_interval: Optional[float] = None, fill_delay: float = 0.0):
        command = [PYTHON, str(SIM_SCRIPT), "--port", "0", "--control-port", "0", "--scenario", scenario,
                   "--fill-delay", str(fill_delay)]
        if server_version is not None:
            command += ["--server-version", str(server_version)]
        if pnl_interval is not None:
            command += ["--pnl-interval", str(pnl_interval)]
        for fault in faults:
            command += ["--fault", fault]
        self._log = tempfile.TemporaryFile(mode="w+")
        self.proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=self._log, text=True)
        self.address = self.proc.stdout.readline().strip()
        control = self.proc.stdout.readline().strip()
        if not self.address or not control:
            self.stop()
            raise RuntimeError(f"the IB gateway simulator did not start:\n{self.log()}")
        host, port = control.rsplit(":", 1)
        self._control_socket = socket.create_connection((host, int(port)), timeout=60)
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
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()

    def log(self) -> str:
        self._log.seek(0)
        return self._log.read()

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
    lines = ["[broker]", 'broker_type = "ibkr"', f"base_url = {json.dumps(BASE_URL)}"]
    if address is not None:
        lines.append(f"gateway_address = {json.dumps(address)}")
    if client_id is not None:
        lines.append(f"client_id = {client_id}")
    lines += ["", "[account]"]
    if account_id is not None:
        lines.append(f"id = {json.dumps(account_id)}")
    lines.append(f"allow_live = {'true' if allow_live else 'false'}")
    path = os.path.join(directory, "config.toml")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return path


def _env(home: str) -> Dict[str, str]:
    env = {k: v for k, v in os.environ.items() if k not in ("TOLLVANE_DEBUG", "DBUS_SESSION_BUS_ADDRESS")}
    env["HOME"] = home
    return env


def run_cli(address: Optional[str], *args: str, account_id: Optional[str] = None, allow_live: bool = False,
            client_id: Optional[int] = None) -> Run:
    """Writes a config for the gateway at `address` into a fresh directory and runs the binary once."""
    directory = tempfile.mkdtemp(prefix="tollvane-e2e-ib-")
    try:
        config = write_config(directory, address, account_id, allow_live, client_id)
        command = ["unshare", "-Ur", cli_path(), "-c", config, *args]
        done = subprocess.run(command, capture_output=True, text=True, timeout=RUN_TIMEOUT, env=_env(directory))
        return Run(command, done.returncode, done.stdout, done.stderr)
    finally:
        shutil.rmtree(directory, ignore_errors=True)


def run_cli_watching(address: str, args: Sequence[str], on_stderr_line: Callable[[str], None],
                     account_id: Optional[str] = None) -> Run:
    """Like run_cli, but calls `on_stderr_line` with each line of standard error as it arrives."""
    directory = tempfile.mkdtemp(prefix="tollvane-e2e-ib-")
    try:
        config = write_config(directory, address, account_id)
        command = ["unshare", "-Ur", cli_path(), "-c", config, *args]
        stdout_chunks: List[str] = []
        stderr_lines: List[str] = []
        with subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              env=_env(directory)) as proc:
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


def run_parallel(jobs: Iterable[Callable[[], object]], workers: int = 6) -> List[object]:
    with ThreadPoolExecutor(max_workers=workers) as pool:
        futures = [pool.submit(job) for job in jobs]
        return [f.result() for f in futures]


def unused_port() -> int:
    """A loopback port with nothing listening on it."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]
