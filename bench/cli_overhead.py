#!/usr/bin/python3
"""Whole-process cost of tollvane-cli: start-up, `status` end to end, and idle streaming.

Runs the real binary (Release, no sanitizers) against the bundled simulators, the way the
end-to-end tests do (a fresh config each run, credentials in a private kernel keyring inside
`unshare -Ur`), and prints medians over the runs:

  --version          wall time, CPU time, peak RSS
  DXtrade status     wall time, the protocol's fixed waits, wall minus those waits (the
                     client's own overhead), CPU time, peak RSS
  IB status          wall time (no fixed waits there), CPU time, peak RSS
  idle               CPU used by probe-history while it only listens (DXtrade and IB),
                     scaled to 30 s

    bench/cli_overhead.py [--runs N] [--no-build] [--build-dir DIR] [--skip-idle]

How the fixed waits are measured: the DXtrade runs set TOLLVANE_DEBUG, and every line of
standard error is stamped with the time it arrives (each line is one unbuffered write, so
the stamp is when the binary wrote it). The waits are then read off the lines that bound
them:
  - each grace window: from "[ws] Got message type=ACCOUNTS" (the frame that starts it) to
    the next "[connect]" line (written as soon as the handshake returns); a first and, after
    an account change, a second handshake each have one;
  - the pause after the account switch and the drain: from "[connect] Pre-drain" to
    "[connect] Post-drain" (this also holds the switch request itself, a few ms);
  - the pause after the user-settings message: 0.5 s when "Sent SAVE_USER_SETTINGS" shows.
The windows end at the first read that returns after them; the simulator's heartbeat
frames (every second) bound how far past its nominal length a window runs, which the
table shows beside the nominal 3 s / 4 s.

CPU time comes from wait4() and peak RSS from GNU time, which runs the binary (`unshare`
execs it, so the process is the binary). The idle figure sums the on-CPU time of every thread of the
process (/proc/PID/task/*/schedstat) from "POST sent, listening" for 8 s, scaled to 30 s; the
DXtrade simulator sends its heartbeat frame every second meanwhile, the IB simulator sends
no P&L updates (each would bring a whole account summary request with it).
"""

import argparse
import glob
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))

import dxsim_harness  # noqa: E402  (the simulators' launchers and config writers)
import ibsim_harness  # noqa: E402

NOMINAL_GRACE_S = 3.0
NOMINAL_PAUSE_AND_DRAIN_S = 4.0
SETTINGS_PAUSE_S = 0.5
IDLE_SAMPLE_S = 8.0


def run(command, **kwargs):
    print("+ " + " ".join(command), file=sys.stderr, flush=True)
    return subprocess.run(command, check=True, **kwargs)


def build(build_dir, jobs):
    run(["cmake", "-S", SOURCE, "-B", build_dir, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
         "-DTOLLVANE_SANITIZE=OFF", "-DTOLLVANE_TESTS=OFF", "-DTOLLVANE_BENCH=ON"], stdout=subprocess.DEVNULL)
    run(["cmake", "--build", build_dir, "--target", "tollvane-cli", "-j", str(jobs)])


TIME = "/usr/bin/time"  # GNU time (Debian package "time")


class Timed:
    """One run of a command: wall time, rusage of the process, stamped stderr lines.

    The command runs under GNU time, which forks it from a small process: a child forked
    straight from this Python process would count Python's own pages in its peak RSS (the
    kernel keeps the high-water mark across exec). CPU time comes from wait4() on time,
    which includes the command it waited for.
    """

    def __init__(self, command, env, on_line=None):
        self.lines = []  # (seconds since start, text)
        rss_file = tempfile.NamedTemporaryFile(prefix="tollvane-bench-rss-", delete=False)
        rss_file.close()
        command = [TIME, "-f", "%M", "-o", rss_file.name, *command]
        start = time.monotonic()
        proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        self.time_pid = proc.pid
        out = []
        reader = threading.Thread(target=lambda: out.append(proc.stdout.read()), daemon=True)
        reader.start()
        for raw in proc.stderr:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            self.lines.append((time.monotonic() - start, line))
            if on_line:
                on_line(self, line)
        _, status, usage = os.wait4(proc.pid, 0)
        self.wall = time.monotonic() - start
        proc.returncode = os.waitstatus_to_exitcode(status)
        reader.join()
        self.returncode = proc.returncode
        self.stdout = out[0].decode("utf-8", "replace") if out else ""
        self.cpu = usage.ru_utime + usage.ru_stime
        with open(rss_file.name) as f:
            figures = f.read().split()
        os.unlink(rss_file.name)
        self.max_rss_kib = int(figures[-1]) if figures and figures[-1].isdigit() else float("nan")

    @property
    def pid(self):
        """The measured command's process (the child of time)."""
        try:
            with open(f"/proc/{self.time_pid}/task/{self.time_pid}/children") as f:
                children = f.read().split()
            return int(children[0]) if children else self.time_pid
        except OSError:
            return self.time_pid

    def first(self, prefix, after=0.0):
        for stamp, line in self.lines:
            if stamp >= after and line.startswith(prefix):
                return stamp
        return None


def thread_cpu_ns(pid):
    total = 0
    for path in glob.glob(f"/proc/{pid}/task/*/schedstat"):
        try:
            with open(path) as f:
                total += int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            pass
    return total


def fixed_waits(timed):
    """The fixed waits of one DXtrade connect, read off the stamped debug lines."""
    graces = []
    at = 0.0
    while True:
        accounts = timed.first("[ws] Got message type=ACCOUNTS", after=at)
        if accounts is None:
            break
        done = timed.first("[connect]", after=accounts)
        if done is None:
            break
        graces.append(done - accounts)
        at = done
    pre, post = timed.first("[connect] Pre-drain"), timed.first("[connect] Post-drain")
    pause_and_drain = post - pre if pre is not None and post is not None else 0.0
    settings = SETTINGS_PAUSE_S if timed.first("[connect] Sent SAVE_USER_SETTINGS") is not None else 0.0
    return graces, pause_and_drain, settings


def median(values):
    return statistics.median(values) if values else float("nan")


def ms(seconds):
    return f"{seconds * 1000:,.1f} ms"


def mib(kib):
    return f"{kib / 1024:.1f} MiB"


def bench_version(cli, runs):
    env = dict(os.environ)
    env.pop("TOLLVANE_DEBUG", None)
    timings = [Timed([cli, "--version"], env) for _ in range(runs)]
    return {"wall": median([t.wall for t in timings]), "cpu": median([t.cpu for t in timings]),
            "rss": median([t.max_rss_kib for t in timings])}


def fresh_home():
    return tempfile.mkdtemp(prefix="tollvane-bench-")


def bench_dxtrade(cli, runs):
    rows = []
    with dxsim_harness.DxSim() as sim:
        for _ in range(runs):
            home = fresh_home()
            try:
                config = dxsim_harness.write_config(home, sim.url)
                env = dxsim_harness.base_env({"TOLLVANE_DEBUG": "1"}, home=home)
                timed = Timed(["unshare", "-Ur", cli, "-c", config, "status"], env)
            finally:
                shutil.rmtree(home, ignore_errors=True)
            if timed.returncode != 0:
                sys.exit("status against the DXtrade simulator failed:\n" + "\n".join(l for _, l in timed.lines))
            graces, pause_and_drain, settings = fixed_waits(timed)
            waits = sum(graces) + pause_and_drain + settings
            rows.append({"wall": timed.wall, "graces": graces, "pause_and_drain": pause_and_drain,
                         "settings": settings, "waits": waits, "overhead": timed.wall - waits,
                         "cpu": timed.cpu, "rss": timed.max_rss_kib})
    return rows


def bench_ibkr(cli, runs):
    rows = []
    with ibsim_harness.IbSim() as sim:
        for _ in range(runs):
            home = fresh_home()
            try:
                config = ibsim_harness.write_config(home, sim.address)
                env = {k: v for k, v in os.environ.items() if k != "TOLLVANE_DEBUG"}
                env["HOME"] = home
                timed = Timed(["unshare", "-Ur", cli, "-c", config, "status"], env)
            finally:
                shutil.rmtree(home, ignore_errors=True)
            if timed.returncode != 0:
                sys.exit("status against the IB simulator failed:\n" + "\n".join(l for _, l in timed.lines))
            rows.append({"wall": timed.wall, "cpu": timed.cpu, "rss": timed.max_rss_kib})
    return rows


def idle_cpu(command, env):
    """CPU seconds the process uses in IDLE_SAMPLE_S of listening, and that rate over 30 s."""
    sample = {}

    def on_line(timed, line):
        if line.startswith("POST sent, listening") and "start" not in sample:
            sample["start"] = thread_cpu_ns(timed.pid)

            def later():
                sample["end"] = thread_cpu_ns(timed.pid)

            timer = threading.Timer(IDLE_SAMPLE_S, later)
            timer.start()
            sample["timer"] = timer

    timed = Timed(command, env, on_line)
    if "timer" in sample:
        sample["timer"].join()
    if "start" not in sample or "end" not in sample or sample["end"] == 0:
        return None
    used = (sample["end"] - sample["start"]) / 1e9
    return used * 30.0 / IDLE_SAMPLE_S, timed


def bench_idle():
    results = {}
    with dxsim_harness.DxSim() as sim:
        home = fresh_home()
        try:
            config = dxsim_harness.write_config(home, sim.url)
            results["dxtrade"] = idle_cpu(["unshare", "-Ur", CLI, "-c", config, "probe-history"],
                                          dxsim_harness.base_env(home=home))
        finally:
            shutil.rmtree(home, ignore_errors=True)
    # No P&L pushes in the quiet period (each would bring an account summary request).
    with ibsim_harness.IbSim(pnl_interval=3600.0) as sim:
        home = fresh_home()
        try:
            config = ibsim_harness.write_config(home, sim.address)
            env = {k: v for k, v in os.environ.items() if k != "TOLLVANE_DEBUG"}
            env["HOME"] = home
            results["ibkr"] = idle_cpu(["unshare", "-Ur", CLI, "-c", config, "probe-history"], env)
        finally:
            shutil.rmtree(home, ignore_errors=True)
    return results


def main():
    global CLI
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--build-dir", default=os.path.join(SOURCE, "build-bench"))
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--no-build", action="store_true", help="use the binary already built")
    parser.add_argument("--skip-idle", action="store_true", help="leave out the 2 x 10 s idle measurement")
    options = parser.parse_args()
    if not options.no_build:
        build(options.build_dir, options.jobs)
    CLI = os.path.join(options.build_dir, "cli", "tollvane-cli")
    os.environ["TOLLVANE_CLI"] = CLI

    version = bench_version(CLI, max(options.runs, 10))
    dx = bench_dxtrade(CLI, options.runs)
    ib = bench_ibkr(CLI, options.runs)
    idle = None if options.skip_idle else bench_idle()

    print(f"\ntollvane-cli whole-process figures, median of {options.runs} runs ({CLI})\n")
    print(f"--version:          wall {ms(version['wall'])}, CPU {ms(version['cpu'])}, peak RSS {mib(version['rss'])}")
    graces = [g for row in dx for g in row["graces"]]
    print(f"DXtrade status:     wall {ms(median([r['wall'] for r in dx]))}")
    print(f"  fixed waits:      {ms(median([r['waits'] for r in dx]))} = grace windows "
          f"{', '.join(ms(g) for g in dx[0]['graces'])} (nominal {NOMINAL_GRACE_S:.0f} s each; median "
          f"{ms(median(graces))}) + pause and drain {ms(median([r['pause_and_drain'] for r in dx]))} "
          f"(nominal {NOMINAL_PAUSE_AND_DRAIN_S:.0f} s) + settings pause {ms(dx[0]['settings'])}")
    print(f"  overhead:         {ms(median([r['overhead'] for r in dx]))} (wall minus the fixed waits; "
          f"runs: {', '.join(ms(r['overhead']) for r in dx)})")
    print(f"  CPU:              {ms(median([r['cpu'] for r in dx]))}, peak RSS {mib(median([r['rss'] for r in dx]))}")
    print(f"IB status:          wall {ms(median([r['wall'] for r in ib]))}, CPU {ms(median([r['cpu'] for r in ib]))}, "
          f"peak RSS {mib(median([r['rss'] for r in ib]))}")
    if idle is not None:
        for broker, result in idle.items():
            text = "not measured (no listening line)" if result is None else \
                f"{result[0]:.3f} s CPU per 30 s of listening"
            print(f"idle {broker + ':':14}{text}")


if __name__ == "__main__":
    main()
