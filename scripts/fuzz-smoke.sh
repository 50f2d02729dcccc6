#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ and runs each one briefly on its seed corpus
# (AddressSanitizer + UndefinedBehaviorSanitizer). Any crash, leak, sanitizer report or
# time-out fails the stage; the input that caused it is kept under <build>/artifacts/.
#
#   scripts/fuzz-smoke.sh [seconds per target, default 20]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-${TOLLVANE_FUZZ_SECONDS:-20}}
build_dir=${TOLLVANE_FUZZ_BUILD_DIR:-build-fuzz}
jobs=${TOLLVANE_JOBS:-$(nproc)}

# The core library of the main build (with its sanitizers), as scripts/test.sh configures it.
core_build=${TOLLVANE_TEST_BUILD_DIR:-build-test}
if [ ! -f "$core_build/build.ninja" ]; then
  cmake -S . -B "$core_build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DTOLLVANE_SANITIZE=ON -DTOLLVANE_WERROR=ON -DTOLLVANE_TESTS=ON
fi
cmake --build "$core_build" -j "$jobs" --target tollvane_text tollvane_state tollvane_config tollvane_net \
  tollvane_tws tollvane_dxtrade tollvane_ibkr tollvane_diagnose

cmake -S fuzz -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTOLLVANE_CORE_BUILD_DIR="$(realpath "$core_build")"
cmake --build "$build_dir" -j "$jobs"

artifacts="$build_dir/artifacts"
mkdir -p "$artifacts"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
for seeds in fuzz/corpus/*/; do
  name=$(basename "$seeds")
  target="$build_dir/${name}_fuzz"
  # New inputs go to a scratch directory (the first one given), never into the
  # committed seeds.
  scratch=$(mktemp -d)
  echo "== fuzz smoke: ${name}_fuzz for ${seconds}s"
  status=0
  "$target" -max_total_time="$seconds" -timeout=10 -use_value_profile=1 \
    -artifact_prefix="$artifacts/${name}-" -print_final_stats=1 "$scratch" "$seeds" \
    >"$artifacts/$name.log" 2>&1 || status=$?
  rm -rf "$scratch"
  grep -E '^(#[0-9]+ +DONE|stat::number_of_executed_units|stat::average_exec_per_sec)' "$artifacts/$name.log" || true
  if [ "$status" -ne 0 ]; then
    tail -n 60 "$artifacts/$name.log"
    echo "fuzz smoke: ${name}_fuzz failed (exit $status); see $artifacts/"
    exit 1
  fi
done
echo "fuzz smoke: every target passed"
