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

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# End-to-end tests mostly wait on the protocol's timers, so run more of them than cores.
ctest --test-dir "$build_dir" --output-on-failure -j "$((jobs * 4))" --timeout 900
