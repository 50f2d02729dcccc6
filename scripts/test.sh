#!/usr/bin/env bash
# Installs what the build needs, checks the sources' layout, builds with AddressSanitizer + UndefinedBehaviorSanitizer
# (warnings as errors), runs the threaded tests under ThreadSanitizer, builds the optimised
# release and checks its installation, runs every test: unit tests, the simulators' own
# tests and the end-to-end tests of the real binary against the bundled simulators, and last
# runs every fuzz target briefly.
set -euo pipefail
cd "$(dirname "$0")/.."

# Each stage prints its wall time when it ends, so a slow stage shows in the CI log.
stage_started=$SECONDS
stage_name=""
stage() {
  if [[ -n $stage_name ]]; then
    echo "== stage '$stage_name' took $((SECONDS - stage_started)) s"
  fi
  stage_name=$1
  stage_started=$SECONDS
  [[ -n $stage_name ]] && echo "== stage '$stage_name'"
  return 0
}

stage "install dependencies"
bash scripts/install-deps.sh

# The layout of every C and C++ source as .clang-format says (a few seconds; first, so a
# layout slip fails before the long builds).
stage "layout check (clang-format)"
bash scripts/check-format.sh

build_dir=${TOLLVANE_TEST_BUILD_DIR:-build-test}
jobs=${TOLLVANE_JOBS:-$(nproc)}

stage "build with AddressSanitizer + UBSan"
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DTOLLVANE_SANITIZE=ON -DTOLLVANE_WERROR=ON -DTOLLVANE_TESTS=ON
cmake --build "$build_dir" -j "$jobs"

# ThreadSanitizer over the code that runs threads: the event channel, the TWS client's reader,
# the DXtrade handle's locking and streamer, and the IB streaming threads. Their tests make up
# the tests_threaded program (tests/CMakeLists.txt), which is all this stage builds.
stage "ThreadSanitizer: build and run the threaded tests"
tsan_dir="$build_dir-tsan"
cmake -S . -B "$tsan_dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DTOLLVANE_SANITIZE=OFF -DTOLLVANE_TSAN=ON -DTOLLVANE_WERROR=ON -DTOLLVANE_TESTS=ON
cmake --build "$tsan_dir" -j "$jobs" --target tests_threaded
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
echo "== ThreadSanitizer: tests_threaded"
"$tsan_dir/tests/tests_threaded" --gtest_brief=1
echo "ThreadSanitizer: the threaded tests passed"

# The optimised build a user gets (no sanitizers, warnings as errors: the optimiser's flow
# analysis warns where the debug build does not), installed into a temporary prefix: the
# installed binary, manual page, completions and CMake package must work.
stage "release build and installation check"
release_dir="$build_dir-release"
cmake -S . -B "$release_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DTOLLVANE_SANITIZE=OFF -DTOLLVANE_WERROR=ON -DTOLLVANE_TESTS=OFF
cmake --build "$release_dir" -j "$jobs"
bash scripts/check-install.sh "$release_dir"

stage "every test (ctest)"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# End-to-end tests mostly wait on the protocol's timers, so run more of them than cores.
ctest --test-dir "$build_dir" --output-on-failure -j "$((jobs * 4))" --timeout 900

# The fuzz smoke: the fuzzing build (ASan + UBSan + coverage) of every libFuzzer target of
# fuzz/, each run on its whole seed corpus and then fuzzed for 10 s, $jobs at a time; a crash,
# leak or sanitizer report fails the script (scripts/fuzz-smoke.sh). Longer fuzzing is a
# matter of running the script with more seconds, outside the test run.
stage "fuzz smoke: every fuzz target 10 s on its seeds"
TOLLVANE_FUZZ_BUILD_DIR="$build_dir-fuzz" TOLLVANE_JOBS="$jobs" bash scripts/fuzz-smoke.sh 10
stage ""
echo "== all stages took $SECONDS s"
