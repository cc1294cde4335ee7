#!/usr/bin/env bash
# Builds everything and runs every test, in a normal build and in one with
# AddressSanitizer, UndefinedBehaviorSanitizer and LeakSanitizer (the
# "default" and "sanitize" presets of CMakePresets.json); then builds a
# clang Release ("clang-release") without running its tests a second time.
# Warnings are errors in all three.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
bash "$root/scripts/deps.sh"
cd "$root"

cmake --preset default -B "$build"
cmake --build "$build"
ctest --test-dir "$build" --output-on-failure -j"$(nproc)"

cmake --preset sanitize -B "$build-sanitize"
cmake --build "$build-sanitize"
ctest --test-dir "$build-sanitize" --output-on-failure -j"$(nproc)"

cmake --preset clang-release -B "$build-clang"
cmake --build "$build-clang"
