// Node's JSON.parse on the JSON envelopes of the push pipeline benchmark's frames, for
// comparison with bench/push_pipeline_bench.cpp on exactly the same bytes.
//
//   node bench/node_json_parse.js [--repetitions=N] [--seconds=S] FRAME_FILE...
//
// Each FRAME_FILE holds one Atmosphere frame, "<length>|<envelope>"; the envelope after
// the first "|" is what is parsed. Each repetition warms up for a fifth of S, then parses
// in batches until S seconds of CPU time have passed. CPU time (the process's user and
// system time, so the garbage collector's helper threads count too) is the figure to
// compare on a machine that other jobs load; wall time is reported beside it. Prints one
// JSON object on standard output:
//   {"<file name>": {"bytes": n, "cpu_ns_per_parse": [..one per repetition..],
//                    "wall_ns_per_parse": [..], "median_cpu_ns_per_parse": x,
//                    "median_wall_ns_per_parse": y}, ...}
'use strict';

const fs = require('fs');
const path = require('path');

function parseArgs(argv) {
  const options = { repetitions: 3, seconds: 1.0, files: [] };
  for (const arg of argv) {
    let match;
    if ((match = /^--repetitions=(\d+)$/.exec(arg))) options.repetitions = Math.max(1, Number(match[1]));
    else if ((match = /^--seconds=([0-9.]+)$/.exec(arg))) options.seconds = Number(match[1]);
    else if (arg.startsWith('--')) throw new Error(`unknown option ${arg}`);
    else options.files.push(arg);
  }
  if (options.files.length === 0) throw new Error('no frame file given');
  return options;
}

function envelopeOf(file) {
  const frame = fs.readFileSync(file, 'utf8').replace(/[\r\n]+$/, '');
  const bar = frame.indexOf('|');
  if (bar < 0) throw new Error(`${file} holds no length prefix`);
  return frame.slice(bar + 1);
}

// Something taken from every parse result, so no parse can be skipped.
let sink = 0;

function cpuNanoseconds() {
  const usage = process.cpuUsage();
  return (usage.user + usage.system) * 1000;
}

// Parses `text` for `nanoseconds` of CPU time; returns CPU and wall nanoseconds per parse.
function parseFor(text, nanoseconds) {
  const batch = 64;
  const wallStart = process.hrtime.bigint();
  const cpuStart = cpuNanoseconds();
  let parses = 0;
  let cpuNow = cpuStart;
  while (cpuNow - cpuStart < nanoseconds) {
    for (let i = 0; i < batch; ++i) sink += JSON.parse(text).type.length;
    parses += batch;
    cpuNow = cpuNanoseconds();
  }
  const wall = Number(process.hrtime.bigint() - wallStart);
  return { cpu: (cpuNow - cpuStart) / parses, wall: wall / parses };
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

function main() {
  const options = parseArgs(process.argv.slice(2));
  const report = {};
  for (const file of options.files) {
    const text = envelopeOf(file);
    const cpu = [];
    const wall = [];
    for (let r = 0; r < options.repetitions; ++r) {
      parseFor(text, options.seconds * 0.2e9);  // warm-up: lets the JIT settle
      const run = parseFor(text, options.seconds * 1e9);
      cpu.push(run.cpu);
      wall.push(run.wall);
    }
    report[path.basename(file)] = {
      bytes: Buffer.byteLength(text, 'utf8'),
      cpu_ns_per_parse: cpu,
      wall_ns_per_parse: wall,
      median_cpu_ns_per_parse: median(cpu),
      median_wall_ns_per_parse: median(wall),
    };
  }
  if (sink === 0) process.stderr.write('no parse produced a type\n');
  process.stdout.write(JSON.stringify(report) + '\n');
}

try {
  main();
} catch (error) {
  process.stderr.write(`node_json_parse: ${error.message}\n`);
  process.exit(1);
}
