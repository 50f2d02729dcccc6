"""Running the built tollvane-cli in end-to-end tests, and collecting what it did.

Every run goes through `unshare -Ur`: a new user namespace comes with a fresh, empty kernel
user keyring, so no run can read or overwrite the credentials of whoever runs the tests.
A run's standard output, standard error and exit status come back as a `Run`; a time-out
stops a hung binary from stalling the suite.

Environment (set by ctest): TOLLVANE_CLI, the built binary.
"""

import os
import pty
import subprocess
import threading
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from typing import Callable, Dict, Iterable, List, Optional, Sequence, Union

# One run never needs this long; it only stops a hung binary from stalling the suite.
RUN_TIMEOUT_S = 120

# Variables of the test's own environment that would change what the binary does: the debug
# switch, a trust store, and a desktop session bus (without its address the credential
# store's "auto" rule takes the private kernel keyring of the run's user namespace, never a
# Secret Service of whoever runs the tests).
_NOT_INHERITED = ("TOLLVANE_DEBUG", "SSL_CERT_FILE", "SSL_CERT_DIR", "DBUS_SESSION_BUS_ADDRESS")


def cli_path() -> str:
    path = os.environ.get("TOLLVANE_CLI")
    if not path:
        raise RuntimeError("TOLLVANE_CLI is not set (run the end-to-end tests through ctest)")
    return path


@dataclass
class Run:
    args: List[str]
    returncode: int
    stdout: Union[str, bytes]
    stderr: Union[str, bytes]

    def stderr_lines(self) -> list:
        return self.stderr.splitlines()

    def describe(self) -> str:
        return f"{' '.join(self.args)} -> {self.returncode}\n--- stdout ---\n{self.stdout}--- stderr ---\n{self.stderr}"


def base_env(extra: Optional[Dict[str, str]] = None, home: Optional[str] = None) -> Dict[str, str]:
    """The test's environment less the variables above, with HOME and `extra` on top."""
    env = {k: v for k, v in os.environ.items() if k not in _NOT_INHERITED}
    if home is not None:
        env["HOME"] = home
    env.update(extra or {})
    return env


def cli_command(config_path: str, *args: str) -> List[str]:
    """The binary with a configuration file, in a private keyring."""
    return ["unshare", "-Ur", cli_path(), "-c", config_path, *args]


def run(command: Sequence[str], env: Dict[str, str], timeout: float = RUN_TIMEOUT_S, stdin=None,
        stdout=subprocess.PIPE, cwd: Optional[str] = None, text: bool = True) -> Run:
    """Runs `command` to its end; its standard output (unless redirected by `stdout`) and
    standard error are collected, as text or with text=False as bytes."""
    done = subprocess.run(list(command), stdin=stdin, stdout=stdout, stderr=subprocess.PIPE, env=env, cwd=cwd,
                          text=text, timeout=timeout)
    return Run(list(command), done.returncode, done.stdout, done.stderr)


def run_watching(command: Sequence[str], env: Dict[str, str], on_stderr_line: Callable[[str], None],
                 timeout: float = RUN_TIMEOUT_S) -> Run:
    """Like run, but calls `on_stderr_line` with each line of standard error as it arrives, so
    a test can act on the peer's side at a chosen moment of the run."""
    stdout_chunks: List[str] = []
    stderr_lines: List[str] = []
    with subprocess.Popen(list(command), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          env=env) as proc:
        reader = threading.Thread(target=lambda: stdout_chunks.append(proc.stdout.read()), daemon=True)
        reader.start()
        timer = threading.Timer(timeout, proc.kill)
        timer.start()
        try:
            for line in proc.stderr:
                stderr_lines.append(line)
                on_stderr_line(line.rstrip("\n"))
            proc.wait()
        finally:
            timer.cancel()
            reader.join()
    return Run(list(command), proc.returncode, "".join(stdout_chunks), "".join(stderr_lines))


def run_with_typed_answer(command: Sequence[str], env: Dict[str, str], answer: str,
                          timeout: float = RUN_TIMEOUT_S) -> Run:
    """Like run, with a pseudo-terminal as standard input on which `answer` is already typed."""
    master, slave = pty.openpty()
    try:
        # The terminal keeps the typed line until the program reads its answer.
        os.write(master, answer.encode())
        proc = subprocess.Popen(list(command), stdin=slave, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True, env=env)
        os.close(slave)
        slave = -1
        out, err = proc.communicate(timeout=timeout)
        return Run(list(command), proc.returncode, out, err)
    finally:
        if slave >= 0:
            os.close(slave)
        os.close(master)


def run_parallel(jobs: Iterable[Callable[[], object]], workers: int = 8) -> List[object]:
    """Runs the callables at the same time and returns their results in order. End-to-end runs
    mostly wait (on a peer, a pause or a time limit), not on the CPU."""
    jobs = list(jobs)
    with ThreadPoolExecutor(max_workers=max(1, min(workers, len(jobs)))) as pool:
        futures = [pool.submit(job) for job in jobs]
        return [f.result() for f in futures]
