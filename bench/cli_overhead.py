#!/usr/bin/python3
"""Whole-process cost of tollvane-cli: start-up, `status` end to end, and idle streaming.

Runs the real binary (Release, no sanitizers) against the bundled simulators, the way the
end-to-end tests do (a fresh config each run, credentials in a private kernel keyring inside
`unshare -Ur`), and prints medians over the runs:

  --version          wall time, CPU time, peak RSS, beside the wall and CPU time of
                     /bin/true and of an empty C++ program (what starting any program, and
                     any program on the C++ runtime, costs on this machine)
  DXtrade status     wall time, the protocol's fixed waits, wall minus those waits (the
                     client's own overhead), CPU time, peak RSS
  IB status          wall time (no fixed waits there), CPU time, peak RSS
  idle               CPU used by probe-history while it only listens (DXtrade and IB),
                     scaled to 30 s
  DXtrade session    `status` answered by a running session (`session start`), beside the
                     direct figure above, and the session process's own idle CPU (scaled to
                     a minute) and resident memory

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

The timed runs start the command with posix_spawn straight from this script; wall time runs
from the spawn to wait4(), CPU time comes from wait4() (`unshare` execs the binary, so the
process is the binary). Peak RSS comes from two more runs under GNU time (a process started
with posix_spawn inherits the script's own high-water mark). The idle figure sums the on-CPU time of every thread of the
process (/proc/PID/task/*/schedstat) from "POST sent, listening" for 8 s, scaled to 30 s; the
DXtrade simulator sends its heartbeat frame every second meanwhile, the IB simulator sends
no P&L updates (each would bring a whole account summary request with it).
"""

import argparse
import glob
import json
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

    With `rss=False` the command is started straight from this process with posix_spawn (the
    lightest way to start a process from Python: no fork of the interpreter, no helper
    process), so wall and CPU time are the command's own. Its peak RSS cannot be read that
    way: posix_spawn shares this process's memory until the exec, and the kernel carries that
    high-water mark across it. With `rss=True` the command runs under GNU time, which forks it
    from a small process and reports its peak RSS; the wall and CPU figures then include
    GNU time's own start, a few milliseconds, so the timing figures come from runs without it.
    """

    def __init__(self, command, env, on_line=None, rss=False):
        self.lines = []  # (seconds since start, text)
        self.max_rss_kib = float("nan")
        rss_path = None
        if rss:
            rss_file = tempfile.NamedTemporaryFile(prefix="tollvane-bench-rss-", delete=False)
            rss_file.close()
            rss_path = rss_file.name
            command = [TIME, "-f", "%M", "-o", rss_path, *command]
        program = shutil.which(command[0]) or command[0]
        out_read, out_write = os.pipe()
        err_read, err_write = os.pipe()
        actions = [(os.POSIX_SPAWN_OPEN, 0, "/dev/null", os.O_RDONLY, 0),
                   (os.POSIX_SPAWN_DUP2, out_write, 1), (os.POSIX_SPAWN_DUP2, err_write, 2),
                   (os.POSIX_SPAWN_CLOSE, out_read), (os.POSIX_SPAWN_CLOSE, err_read)]
        start = time.monotonic()
        self.time_pid = os.posix_spawn(program, command, env, file_actions=actions)
        os.close(out_write)
        os.close(err_write)
        out = []

        def read_stdout():
            with os.fdopen(out_read, "rb") as stream:
                out.append(stream.read())

        reader = threading.Thread(target=read_stdout, daemon=True)
        reader.start()
        with os.fdopen(err_read, "rb") as stream:
            for raw in stream:
                line = raw.decode("utf-8", "replace").rstrip("\n")
                self.lines.append((time.monotonic() - start, line))
                if on_line:
                    on_line(self, line)
        _, status, usage = os.wait4(self.time_pid, 0)
        self.wall = time.monotonic() - start
        reader.join()
        self.returncode = os.waitstatus_to_exitcode(status)
        self.stdout = out[0].decode("utf-8", "replace") if out else ""
        self.cpu = usage.ru_utime + usage.ru_stime
        if rss_path is not None:
            with open(rss_path) as f:
                figures = f.read().split()
            os.unlink(rss_path)
            self.max_rss_kib = int(figures[-1]) if figures and figures[-1].isdigit() else float("nan")

    @property
    def pid(self):
        """The measured command's process (GNU time's child when it runs under time)."""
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


RSS_RUNS = 2  # extra runs under GNU time, for the peak RSS alone


EMPTY_CXX_PROGRAM = """#include <string>
int main(int argc, char**) { return static_cast<int>(std::string(argc, 'x').size()) - argc; }
"""


def empty_cxx_program(directory):
    """A C++ program that does nothing but needs the C++ runtime (libstdc++), as this one does."""
    source = os.path.join(directory, "empty.cpp")
    with open(source, "w") as f:
        f.write(EMPTY_CXX_PROGRAM)
    program = os.path.join(directory, "empty")
    subprocess.run(["c++", "-O2", source, "-o", program], check=True)
    return program


def bench_version(cli, runs):
    """--version beside two floors: /bin/true (starting any program) and an empty C++ program
    (starting any program on the C++ runtime)."""
    env = dict(os.environ)
    env.pop("TOLLVANE_DEBUG", None)
    figures = {}
    scratch = tempfile.mkdtemp(prefix="tollvane-bench-floor-")
    try:
        empty_cxx = empty_cxx_program(scratch)
        commands = {"cli": [cli, "--version"], "true": ["/bin/true"], "cxx": [empty_cxx]}
        # Interleaved, so a drift of the machine's speed touches the three alike.
        timings = {name: [] for name in commands}
        for _ in range(runs):
            for name, command in commands.items():
                timings[name].append(Timed(command, env))
        for name, runs_of_one in timings.items():
            figures[name] = {"wall": median([t.wall for t in runs_of_one]), "cpu": median([t.cpu for t in runs_of_one])}
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    figures["cli"]["rss"] = median([Timed([cli, "--version"], env, rss=True).max_rss_kib for _ in range(RSS_RUNS)])
    return figures


def fresh_home():
    return tempfile.mkdtemp(prefix="tollvane-bench-")


def bench_dxtrade(cli, runs):
    """Timed runs, then RSS_RUNS runs under GNU time for the peak RSS."""
    rows, rss = [], []
    with dxsim_harness.DxSim() as sim:
        for run in range(runs + RSS_RUNS):
            home = fresh_home()
            try:
                config = dxsim_harness.write_config(home, sim.url)
                env = dxsim_harness.base_env({"TOLLVANE_DEBUG": "1"}, home=home)
                timed = Timed(["unshare", "-Ur", cli, "-c", config, "status"], env, rss=run >= runs)
            finally:
                shutil.rmtree(home, ignore_errors=True)
            if timed.returncode != 0:
                sys.exit("status against the DXtrade simulator failed:\n" + "\n".join(l for _, l in timed.lines))
            if run >= runs:
                rss.append(timed.max_rss_kib)
                continue
            graces, pause_and_drain, settings = fixed_waits(timed)
            waits = sum(graces) + pause_and_drain + settings
            rows.append({"wall": timed.wall, "graces": graces, "pause_and_drain": pause_and_drain,
                         "settings": settings, "waits": waits, "overhead": timed.wall - waits,
                         "cpu": timed.cpu})
    return rows, median(rss)


def bench_ibkr(cli, runs):
    """Timed runs, then RSS_RUNS runs under GNU time for the peak RSS."""
    rows, rss = [], []
    with ibsim_harness.IbSim() as sim:
        for run in range(runs + RSS_RUNS):
            home = fresh_home()
            try:
                config = ibsim_harness.write_config(home, sim.address)
                env = {k: v for k, v in os.environ.items() if k != "TOLLVANE_DEBUG"}
                env["HOME"] = home
                timed = Timed(["unshare", "-Ur", cli, "-c", config, "status"], env, rss=run >= runs)
            finally:
                shutil.rmtree(home, ignore_errors=True)
            if timed.returncode != 0:
                sys.exit("status against the IB simulator failed:\n" + "\n".join(l for _, l in timed.lines))
            if run >= runs:
                rss.append(timed.max_rss_kib)
            else:
                rows.append({"wall": timed.wall, "cpu": timed.cpu})
    return rows, median(rss)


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


def memory_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return float("nan")


def bench_session(cli, runs, idle):
    """`status` through a running session: timed runs, then RSS_RUNS under GNU time; then
    the session's CPU while nobody asks, and its memory."""
    rows, rss = [], []
    with dxsim_harness.DxSim() as sim:
        home = fresh_home()
        runtime = os.path.join(home, "runtime")
        os.mkdir(runtime, 0o700)
        env = dxsim_harness.base_env({"XDG_RUNTIME_DIR": runtime}, home=home)
        config = dxsim_harness.write_config(home, sim.url)
        try:
            subprocess.run(["unshare", "-Ur", cli, "-c", config, "session", "start"], env=env, check=True,
                           stdout=subprocess.DEVNULL)
            for run in range(runs + RSS_RUNS):
                timed = Timed(["unshare", "-Ur", cli, "-c", config, "status"], env, rss=run >= runs)
                if timed.returncode != 0:
                    sys.exit("status through the session failed:\n" + "\n".join(l for _, l in timed.lines))
                if run >= runs:
                    rss.append(timed.max_rss_kib)
                else:
                    rows.append({"wall": timed.wall, "cpu": timed.cpu})
            shown = subprocess.run(["unshare", "-Ur", cli, "-c", config, "--json", "session", "status"], env=env,
                                   check=True, capture_output=True, text=True)
            pid = json.loads(shown.stdout)["pid"]
            session = {"cpu_per_minute": float("nan")}
            if idle:
                before = thread_cpu_ns(pid)
                time.sleep(IDLE_SAMPLE_S)
                session["cpu_per_minute"] = (thread_cpu_ns(pid) - before) / 1e9 * 60.0 / IDLE_SAMPLE_S
            session["rss"] = memory_kib(pid, "VmRSS")
            session["peak_rss"] = memory_kib(pid, "VmHWM")
        finally:
            subprocess.run(["unshare", "-Ur", cli, "-c", config, "session", "stop"], env=env,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            shutil.rmtree(home, ignore_errors=True)
    return rows, median(rss), session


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
    dx, dx_rss = bench_dxtrade(CLI, options.runs)
    ib, ib_rss = bench_ibkr(CLI, options.runs)
    idle = None if options.skip_idle else bench_idle()
    session_rows, session_rss, session = bench_session(CLI, options.runs, not options.skip_idle)

    print(f"\ntollvane-cli whole-process figures, median of {options.runs} runs ({CLI})\n")
    cli, true, cxx = version["cli"], version["true"], version["cxx"]
    print(f"--version:          wall {ms(cli['wall'])}, CPU {ms(cli['cpu'])}, peak RSS {mib(cli['rss'])}")
    print(f"  floors:           /bin/true wall {ms(true['wall'])}, CPU {ms(true['cpu'])}; an empty C++ program "
          f"wall {ms(cxx['wall'])}, CPU {ms(cxx['cpu'])}")
    graces = [g for row in dx for g in row["graces"]]
    print(f"DXtrade status:     wall {ms(median([r['wall'] for r in dx]))}")
    print(f"  fixed waits:      {ms(median([r['waits'] for r in dx]))} = grace windows "
          f"{', '.join(ms(g) for g in dx[0]['graces'])} (nominal {NOMINAL_GRACE_S:.0f} s each; median "
          f"{ms(median(graces))}) + pause and drain {ms(median([r['pause_and_drain'] for r in dx]))} "
          f"(nominal {NOMINAL_PAUSE_AND_DRAIN_S:.0f} s) + settings pause {ms(dx[0]['settings'])}")
    print(f"  overhead:         {ms(median([r['overhead'] for r in dx]))} (wall minus the fixed waits; "
          f"runs: {', '.join(ms(r['overhead']) for r in dx)})")
    print(f"  CPU:              {ms(median([r['cpu'] for r in dx]))}, peak RSS {mib(dx_rss)}")
    print(f"IB status:          wall {ms(median([r['wall'] for r in ib]))}, CPU {ms(median([r['cpu'] for r in ib]))}, "
          f"peak RSS {mib(ib_rss)}")
    print(f"DXtrade status through a session: wall {ms(median([r['wall'] for r in session_rows]))} "
          f"(direct {ms(median([r['wall'] for r in dx]))}), CPU {ms(median([r['cpu'] for r in session_rows]))}, "
          f"peak RSS {mib(session_rss)}")
    idle_text = "not measured" if options.skip_idle else f"{session['cpu_per_minute']:.3f} s CPU per minute idle"
    print(f"  the session:      {idle_text}, RSS {mib(session['rss'])} (peak {mib(session['peak_rss'])})")
    if idle is not None:
        for broker, result in idle.items():
            text = "not measured (no listening line)" if result is None else \
                f"{result[0]:.3f} s CPU per 30 s of listening"
            print(f"idle {broker + ':':14}{text}")


if __name__ == "__main__":
    main()
