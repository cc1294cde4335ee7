#!/usr/bin/env bash
# Builds everything and runs every test, in a normal build and in one with
# AddressSanitizer, UndefinedBehaviorSanitizer and LeakSanitizer.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
bash "$root/scripts/deps.sh"

cmake -S "$root" -B "$build" -G Ninja
cmake --build "$build"
ctest --test-dir "$build" --output-on-failure -j"$(nproc)"

cmake -S "$root" -B "$build-sanitize" -G Ninja -DMURLC_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
cmake --build "$build-sanitize"
ctest --test-dir "$build-sanitize" --output-on-failure -j"$(nproc)"
