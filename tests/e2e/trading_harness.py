"""Shared pieces of the trading end-to-end tests: runs of tollvane-cli on either simulator with
standard input from a pipe, from nothing, or from a pseudo-terminal with a typed answer.

Environment (set by ctest): TOLLVANE_CLI, the built binary; TOLLVANE_SOURCE_DIR, the source tree.
"""

import itertools
import os
import pty
import shutil
import subprocess
import tempfile
from typing import Optional, Sequence

import dxsim_harness
import ibsim_harness
from dxsim_harness import Run, cli_path

RUN_TIMEOUT = 120

# Runs against one IB gateway at the same time need client ids of their own.
_client_ids = itertools.count(101)


def _env(home: str, extra: Optional[dict] = None) -> dict:
    env = {k: v for k, v in os.environ.items() if k not in ("TOLLVANE_DEBUG", "SSL_CERT_FILE", "SSL_CERT_DIR")}
    env["HOME"] = home
    env.update(extra or {})
    return env


def run(target, args: Sequence[str], account_id: Optional[str] = None, allow_live: bool = False,
        answer: Optional[str] = None) -> Run:
    """Runs the binary once against `target` (a DxSim or an IbSim). Standard input is
    /dev/null, or with `answer` a pseudo-terminal on which that text is already typed."""
    directory = tempfile.mkdtemp(prefix="tollvane-e2e-trade-")
    try:
        if isinstance(target, dxsim_harness.DxSim):
            config = dxsim_harness.write_config(directory, target.url, account_id=account_id, allow_live=allow_live)
            extra = target.env()
        else:
            config = ibsim_harness.write_config(directory, target.address, account_id, allow_live,
                                                client_id=next(_client_ids))
            extra = {}
        command = ["unshare", "-Ur", cli_path(), "-c", config, *args]
        if answer is None:
            done = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                  timeout=RUN_TIMEOUT, env=_env(directory, extra))
            return Run(command, done.returncode, done.stdout, done.stderr)
        master, slave = pty.openpty()
        try:
            # The terminal keeps the typed line until the program reads its answer.
            os.write(master, answer.encode())
            proc = subprocess.Popen(command, stdin=slave, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                    text=True, env=_env(directory, extra))
            os.close(slave)
            slave = -1
            out, err = proc.communicate(timeout=RUN_TIMEOUT)
            return Run(command, proc.returncode, out, err)
        finally:
            if slave >= 0:
                os.close(slave)
            os.close(master)
    finally:
        shutil.rmtree(directory, ignore_errors=True)
