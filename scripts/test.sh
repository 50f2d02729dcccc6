#!/usr/bin/env bash
# Installs what the build needs, builds with AddressSanitizer + UndefinedBehaviorSanitizer
# (warnings as errors), and runs every test: unit tests, the simulators' own tests and
# the end-to-end tests of the real binary against the bundled simulators.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

build_dir=${TOLLVANE_TEST_BUILD_DIR:-build-test}
jobs=${TOLLVANE_JOBS:-$(nproc)}

cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DTOLLVANE_SANITIZE=ON -DTOLLVANE_WERROR=ON -DTOLLVANE_TESTS=ON
cmake --build "$build_dir" -j "$jobs"

# ThreadSanitizer over the code that runs threads: the event channel, the TWS client's reader,
# the DXtrade handle's locking and the IB streaming threads.
tsan_dir="$build_dir-tsan"
threaded_tests=(channel_test tws_client_test dxtrade_handle_concurrency_test dxtrade_streamer_test ibkr_streaming_test)
cmake -S . -B "$tsan_dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DTOLLVANE_SANITIZE=OFF -DTOLLVANE_TSAN=ON -DTOLLVANE_WERROR=ON -DTOLLVANE_TESTS=ON
cmake --build "$tsan_dir" -j "$jobs" --target "${threaded_tests[@]}"
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
for test in "${threaded_tests[@]}"; do
  echo "== ThreadSanitizer: $test"
  "$tsan_dir/tests/$test" --gtest_brief=1
done
echo "ThreadSanitizer: ${#threaded_tests[@]} test programs passed"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# End-to-end tests mostly wait on the protocol's timers, so run more of them than cores.
ctest --test-dir "$build_dir" --output-on-failure -j "$((jobs * 4))" --timeout 900

# Fuzz smoke: each parser of outside input under libFuzzer (ASan + UBSan) for a short while,
# starting from its seed corpus; a crash fails the run.
TOLLVANE_JOBS=$jobs bash scripts/fuzz-smoke.sh
