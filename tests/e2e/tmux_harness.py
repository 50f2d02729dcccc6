"""Drives `tollvane-cli watch` in a real terminal: tmux on a private server socket.

`TmuxWatch` writes a config for a simulator, starts the binary inside `unshare -Ur` (a fresh,
private kernel keyring) in a detached tmux session of a given size, and lets a test type keys
(`send`), read the screen (`screen`, `wait_for`), resize the window, and check what the
terminal looks like after the program ended (alternate screen, stty settings before and after).
"""

import os
import shutil
import subprocess
import tempfile
import time
import uuid
from typing import Callable, Optional

import support_path  # noqa: F401  (tests/support on the module path)
from cli_run import cli_path

TMUX = shutil.which("tmux") or "/usr/bin/tmux"


class TmuxWatch:
    def __init__(self, config_text: str, width: int = 120, height: int = 40,
                 env: Optional[dict] = None) -> None:
        self.directory = tempfile.mkdtemp(prefix="tollvane-tui-")
        self.socket = f"tollvane-test-{uuid.uuid4().hex[:12]}"
        self.config = os.path.join(self.directory, "config.toml")
        with open(self.config, "w") as f:
            f.write(config_text)
        self.exit_file = os.path.join(self.directory, "exit")
        self.stty_before = os.path.join(self.directory, "stty-before")
        self.stty_after = os.path.join(self.directory, "stty-after")
        self.pid_file = os.path.join(self.directory, "pid")
        variables = {"HOME": self.directory, "LANG": os.environ.get("PEEK_LANG", "C.UTF-8"), "LC_ALL": os.environ.get("PEEK_LANG", "C.UTF-8")}
        variables.update(env or {})
        exports = " ".join(f"{k}={_quote(v)}" for k, v in variables.items())
        # The shell records the terminal's settings, runs the screen, records its status and the
        # settings again, then stays so the pane can be inspected.
        script = (f"stty -a > {self.stty_before}; "
                  f"env {exports} unshare -Ur {_quote(cli_path())} -c {_quote(self.config)} watch < /dev/tty & "
                  f"echo $! > {self.pid_file}; wait $!; echo $? > {self.exit_file}; "
                  f"stty -a > {self.stty_after}; sleep 600")
        self._tmux("new-session", "-d", "-s", "t", "-x", str(width), "-y", str(height), "sh", "-c", script)
        self._tmux("set-option", "-t", "t", "status", "off")

    def _tmux(self, *args: str) -> str:
        done = subprocess.run([TMUX, "-L", self.socket, "-f", "/dev/null", *args], capture_output=True, text=True,
                              timeout=30)
        if done.returncode != 0:
            raise RuntimeError(f"tmux {' '.join(args)}: {done.stderr.strip()}")
        return done.stdout

    def send(self, *keys: str) -> None:
        """Keys in tmux's names: 'a', '!', 'Tab', 'Enter', 'Escape', 'Down', 'M-1' (Alt+1)."""
        for key in keys:
            self._tmux("send-keys", "-t", "t", key)
            time.sleep(0.05)

    def screen(self) -> str:
        return self._tmux("capture-pane", "-p", "-t", "t")

    def wait_for(self, predicate: Callable[[str], bool], timeout: float = 30.0, what: str = "") -> str:
        deadline = time.monotonic() + timeout
        text = ""
        while time.monotonic() < deadline:
            text = self.screen()
            if predicate(text):
                return text
            time.sleep(0.05)
        raise AssertionError(f"screen never showed {what or predicate} within {timeout} s:\n{text}")

    def wait_text(self, needle: str, timeout: float = 30.0) -> str:
        return self.wait_for(lambda text: needle in text, timeout, repr(needle))

    def resize(self, width: int, height: int) -> None:
        self._tmux("resize-window", "-t", "t", "-x", str(width), "-y", str(height))

    def alternate_on(self) -> bool:
        return self._tmux("display", "-p", "-t", "t", "#{alternate_on}").strip() == "1"

    def watch_pid(self) -> int:
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                with open(self.pid_file) as f:
                    return int(f.read().strip())
            except (OSError, ValueError):
                time.sleep(0.05)
        raise AssertionError("the watch process never started")

    def exit_status(self, timeout: float = 30.0) -> int:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                with open(self.exit_file) as f:
                    text = f.read().strip()
                if text:
                    return int(text)
            except OSError:
                pass
            time.sleep(0.05)
        raise AssertionError(f"watch did not end within {timeout} s:\n{self.screen()}")

    def stty(self) -> tuple:
        with open(self.stty_before) as before, open(self.stty_after) as after:
            return before.read(), after.read()

    def close(self) -> None:
        try:
            self._tmux("kill-server")
        except (RuntimeError, subprocess.TimeoutExpired):
            pass
        shutil.rmtree(self.directory, ignore_errors=True)

    def __enter__(self) -> "TmuxWatch":
        return self

    def __exit__(self, *exc) -> None:
        self.close()


def _quote(text: str) -> str:
    return "'" + text.replace("'", "'\\''") + "'"
