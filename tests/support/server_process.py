"""A test server as a child process: the simulators under sim/ and the hostile peers here.

Each such server is a Python script that listens on free loopback ports and prints its
addresses on the first lines of standard output. `ServerProcess` starts one with Debian's
interpreter (which carries the simulators' aiohttp), reads those lines, keeps its standard
error in a temporary file for the test to show, and stops it again.
"""

import subprocess
import tempfile
from pathlib import Path
from typing import List, Sequence, Union

PYTHON = "/usr/bin/python3"

# How long a server may take to end after SIGTERM before it is killed.
STOP_WAIT_S = 10


class ServerProcess:
    """One server process. Use as a context manager or call stop()."""

    def __init__(self, script: Union[str, Path], args: Sequence[str] = (), address_lines: int = 1,
                 name: str = "the server") -> None:
        self._log = tempfile.TemporaryFile(mode="w+")
        self.proc = subprocess.Popen([PYTHON, str(script), *args], stdout=subprocess.PIPE, stderr=self._log,
                                     text=True)
        # An empty line means the process ended (or closed its output) before announcing itself.
        self.addresses: List[str] = [self.proc.stdout.readline().strip() for _ in range(address_lines)]
        if not all(self.addresses):
            self.proc.kill()
            self.proc.wait()
            log = self.log()
            self.stop()
            raise RuntimeError(f"{name} did not start:\n{log}")

    def __enter__(self) -> "ServerProcess":
        return self

    def __exit__(self, *exc) -> None:
        self.stop()

    def log(self) -> str:
        """The server's standard error so far."""
        self._log.seek(0)
        return self._log.read()

    def stop(self) -> None:
        """SIGTERM, then SIGKILL when it has not ended within STOP_WAIT_S; closes the log.
        Safe to call again."""
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=STOP_WAIT_S)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        self._log.close()
