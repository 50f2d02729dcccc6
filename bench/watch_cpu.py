#!/usr/bin/env python3
"""CPU cost of `tollvane-cli watch`: idle, and under a stream of 1 000 quote updates a second.

Runs the real binary in tmux against the DXtrade simulator, waits for the first snapshot, then
reads the process's CPU time (/proc/PID/stat, user + system) over a quiet period and over a
period in which the simulator pushes quotes at the given rate. Prints CPU seconds per second of
wall time for each. A benchmark, not a test: nothing here passes or fails on a figure.

    TOLLVANE_CLI=build-rel/cli/tollvane-cli python3 bench/watch_cpu.py [--rate 1000] [--seconds 10]
"""

import argparse
import os
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
os.environ.setdefault("TOLLVANE_SOURCE_DIR", str(ROOT))

from dxsim_harness import DxSim  # noqa: E402
from test_watch import dx_config, header  # noqa: E402
from tmux_harness import TmuxWatch  # noqa: E402


def cpu_seconds(pid: int) -> float:
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def measure(pid: int, seconds: float) -> float:
    cpu0, wall0 = cpu_seconds(pid), time.monotonic()
    time.sleep(seconds)
    return (cpu_seconds(pid) - cpu0) / (time.monotonic() - wall0)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rate", type=float, default=1000.0, help="quote updates per second")
    parser.add_argument("--seconds", type=float, default=10.0, help="length of each measured period")
    args = parser.parse_args()
    if "TOLLVANE_CLI" not in os.environ:
        sys.exit("set TOLLVANE_CLI to the binary to measure (an optimised build)")

    with DxSim() as sim, TmuxWatch(dx_config(sim.url)) as tui:
        tui.wait_for(lambda s: "LIVE DATA" in header(s), 60, "the first snapshot")
        pid = tui.watch_pid()
        time.sleep(1.0)  # let the start-up settle
        idle = measure(pid, args.seconds)
        symbols = ["AAPL", "MSFT", "SPY", "TSLA", "GME"]
        sim._call("POST", "/stream-quotes", {"rate": args.rate, "seconds": args.seconds + 1, "symbols": symbols})
        time.sleep(0.5)
        busy = measure(pid, args.seconds)
        print(f"idle:                {idle * 100:6.2f} % of one core ({idle * args.seconds:.3f} s CPU over "
              f"{args.seconds:.0f} s)")
        print(f"{args.rate:.0f} quotes/s:      {busy * 100:6.2f} % of one core")


if __name__ == "__main__":
    main()
