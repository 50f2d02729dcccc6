#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ (the fuzzing build: everything with ASan, UBSan and
# coverage instrumentation, in a build directory of its own) and runs every target it built
# briefly on its seed corpus, as many at a time as there are jobs. Any crash, leak, sanitizer
# report or time-out fails the stage; the input that caused it is kept under
# <build>/artifacts/, next to each target's log.
#
#   scripts/fuzz-smoke.sh [seconds per target, default 20]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-${TOLLVANE_FUZZ_SECONDS:-20}}
build_dir=${TOLLVANE_FUZZ_BUILD_DIR:-build-fuzz}
jobs=${TOLLVANE_JOBS:-$(nproc)}

cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLLVANE_FUZZ=ON
cmake --build "$build_dir" -j "$jobs" --target fuzz_targets
mapfile -t targets <"$build_dir/fuzz/fuzz_targets.txt"

artifacts="$build_dir/artifacts"
mkdir -p "$artifacts"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# Runs one target; its output goes to <artifacts>/<name>.log, its exit status to
# <artifacts>/<name>.status.
run_target() {
  local binary=$1
  local target name scratch
  target=$(basename "$binary")
  name=${target%_fuzz}
  # New inputs go to a scratch directory (the first one given), never into the committed
  # seeds. A target without seeds starts from the scratch directory alone.
  scratch=$(mktemp -d)
  local corpora=("$scratch")
  if [ -d "fuzz/corpus/$name" ]; then corpora+=("fuzz/corpus/$name"); fi
  local status=0
  "$binary" -max_total_time="$seconds" -timeout=10 -artifact_prefix="$artifacts/$name-" \
    -print_final_stats=1 "${corpora[@]}" >"$artifacts/$name.log" 2>&1 || status=$?
  rm -rf "$scratch"
  echo "$status" >"$artifacts/$name.status"
}

echo "== fuzz smoke: ${#targets[@]} targets, ${seconds}s each, $jobs at a time"
rm -f "$artifacts"/*.status
for binary in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  run_target "$binary" &
done
wait

failed=0
for binary in "${targets[@]}"; do
  name=$(basename "$binary" _fuzz)
  status=$(cat "$artifacts/$name.status" 2>/dev/null || echo missing)
  stats=$(grep -E '^stat::(number_of_executed_units|average_exec_per_sec|new_units_added)' \
    "$artifacts/$name.log" | sed 's/^stat:://' | tr '\n' ' ' || true)
  echo "${name}_fuzz: exit $status; $stats"
  if [ "$status" != 0 ]; then
    tail -n 60 "$artifacts/$name.log"
    failed=1
  fi
done
if [ "$failed" -ne 0 ]; then
  echo "fuzz smoke: a target failed; its input and log are under $artifacts/"
  exit 1
fi
echo "fuzz smoke: every target passed"
