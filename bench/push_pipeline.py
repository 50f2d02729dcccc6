#!/usr/bin/python3
"""DXtrade push pipeline against bare JSON parsers, Node's JSON.parse included.

Builds bench/push_pipeline_bench.cpp in a Release build without sanitizers (build-bench),
runs it, times Node's JSON.parse on the same frames (bench/node_json_parse.js) in the same
run, and prints every figure beside the whole pipeline's: how many times slower or faster
than the pipeline each one is.

    bench/push_pipeline.py [--repetitions N] [--no-build] [--build-dir DIR] [--jobs N]

Times are CPU time per frame (medians over the repetitions): on a machine shared with
other jobs, wall time mostly measures the waiting for a core. The pipeline works on the
whole frame ("<length>|<envelope>"); the bare parsers on the envelope alone.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DATA = os.path.join(SOURCE, "bench", "data")
STREAMS = [("quote", "quote_frame.txt", "quote"), ("orders", "orders_frame.txt", "order")]
# Benchmark name prefix -> what the table calls it.
CONTENDERS = [
    ("BM_Pipeline", "tollvane pipeline (frame -> state)"),
    ("BM_FrameToMessages", "  of which frame -> messages"),
    ("BM_SimdjsonDom", "simdjson DOM parse"),
    ("BM_NlohmannParse", "nlohmann::json::parse"),
]
NODE = "node JSON.parse"


def run(command, **kwargs):
    print("+ " + " ".join(command), file=sys.stderr, flush=True)
    return subprocess.run(command, check=True, **kwargs)


def build(build_dir, jobs):
    run(["cmake", "-S", SOURCE, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release", "-DTOLLVANE_SANITIZE=OFF",
         "-DTOLLVANE_TESTS=OFF", "-DTOLLVANE_BENCH=ON"], stdout=subprocess.DEVNULL)
    run(["cmake", "--build", build_dir, "--target", "push_pipeline_bench", "-j", str(jobs)])


def run_benchmark(build_dir, repetitions):
    binary = os.path.join(build_dir, "bench", "push_pipeline_bench")
    # Interleaved repetitions, so a burst of load from other jobs spreads over all the
    # contenders instead of landing on one of them.
    out = run([binary, "--benchmark_format=json", f"--benchmark_repetitions={repetitions}",
               "--benchmark_enable_random_interleaving=true", "--benchmark_report_aggregates_only=true"],
              stdout=subprocess.PIPE, text=True).stdout
    figures = {}
    for entry in json.loads(out)["benchmarks"]:
        if entry.get("error_occurred"):
            sys.exit(f"{entry['name']}: {entry.get('error_message')}")
        if entry.get("aggregate_name") != "median" and repetitions > 1:
            continue
        # "BM_Pipeline/quote_median" -> ("BM_Pipeline", "quote")
        name, _, stream = entry["run_name"].partition("/")
        figures[(name, stream)] = {
            "cpu_ns": to_ns(entry["cpu_time"], entry["time_unit"]),
            "wall_ns": to_ns(entry["real_time"], entry["time_unit"]),
            "bytes_per_second": entry.get("bytes_per_second"),
            "items_per_second": entry.get("items_per_second"),
        }
    return figures


def to_ns(value, unit):
    return value * {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[unit]


def run_node(repetitions):
    node = shutil.which("node") or shutil.which("nodejs")
    if not node:
        sys.exit("node is not installed (scripts/install-deps.sh installs it)")
    files = [os.path.join(DATA, file_name) for _, file_name, _ in STREAMS]
    out = run([node, os.path.join(SOURCE, "bench", "node_json_parse.js"), f"--repetitions={repetitions}", *files],
              stdout=subprocess.PIPE, text=True).stdout
    return json.loads(out)


def items_in(file_name):
    envelope = open(os.path.join(DATA, file_name), encoding="utf-8").read().rstrip("\r\n").split("|", 1)[1]
    return len(json.loads(envelope)["body"])


def ratio_text(other_ns, pipeline_ns):
    if other_ns >= pipeline_ns:
        return f"{other_ns / pipeline_ns:.2f}x slower"
    return f"{pipeline_ns / other_ns:.2f}x faster"


def rate(value, unit):
    if value is None:
        return "-"
    for scale, prefix in ((1e9, "G"), (1e6, "M"), (1e3, "k")):
        if value >= scale:
            return f"{value / scale:.1f} {prefix}{unit}/s"
    return f"{value:.0f} {unit}/s"


def report(figures, node, repetitions):
    print(f"\nDXtrade push pipeline, CPU time per frame, median of {repetitions} "
          f"(wall time in brackets; the machine may be shared)\n")
    header = f"{'':38} {'ns/frame':>22} {'bytes/s':>12} {'items/s':>10}   vs tollvane pipeline"
    for stream, file_name, item in STREAMS:
        pipeline = figures[("BM_Pipeline", stream)]
        frame_bytes = os.path.getsize(os.path.join(DATA, file_name))
        items = items_in(file_name)
        print(f"{stream} stream: {file_name}, {frame_bytes} bytes, {items} {item}(s) per frame")
        print(header)
        rows = [(label, figures[(name, stream)]) for name, label in CONTENDERS]
        node_figures = node[file_name]
        node_cpu = node_figures["median_cpu_ns_per_parse"]
        node_bytes = node_figures["bytes"]
        rows.append((NODE, {
            "cpu_ns": node_cpu,
            "wall_ns": node_figures["median_wall_ns_per_parse"],
            "bytes_per_second": node_bytes * 1e9 / node_cpu,
            "items_per_second": items * 1e9 / node_cpu,
        }))
        for label, row in rows:
            times = f"{row['cpu_ns']:,.0f} ({row['wall_ns']:,.0f})"
            versus = "-" if label.startswith("tollvane") else \
                f"{label.strip()} / tollvane pipeline = {ratio_text(row['cpu_ns'], pipeline['cpu_ns'])}"
            print(f"{label:38} {times:>22} {rate(row['bytes_per_second'], 'B'):>12} "
                  f"{rate(row['items_per_second'], ''):>10}   {versus}")
        verdict = "faster" if pipeline["cpu_ns"] < node_cpu else "NOT faster"
        print(f"=> the whole pipeline is {verdict} than Node's bare JSON.parse on the {stream} stream")
        simdjson_cpu = figures[("BM_SimdjsonDom", stream)]["cpu_ns"]
        print(f"=> Node JSON.parse / pipeline = {node_cpu / pipeline['cpu_ns']:.2f} (target at least 1.5); "
              f"pipeline / bare simdjson = {pipeline['cpu_ns'] / simdjson_cpu:.2f} (target at most 3)\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repetitions", type=int, default=3)
    parser.add_argument("--build-dir", default=os.path.join(SOURCE, "build-bench"))
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--no-build", action="store_true", help="use the benchmark already built")
    options = parser.parse_args()

    if not options.no_build:
        build(options.build_dir, options.jobs)
    figures = run_benchmark(options.build_dir, options.repetitions)
    node = run_node(options.repetitions)
    report(figures, node, options.repetitions)


if __name__ == "__main__":
    main()
