#!/usr/bin/env bash
# Builds tollvane-cli and shows what it does.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLLVANE_SANITIZE=OFF -DTOLLVANE_TESTS=OFF >/dev/null
cmake --build build -j "$(nproc)" --target tollvane-cli
./build/cli/tollvane-cli --help
