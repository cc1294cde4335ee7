#!/usr/bin/env bash
# Builds everything and runs every test, in a normal build and in one with
# AddressSanitizer, UndefinedBehaviorSanitizer and LeakSanitizer (the
# "default" and "sanitize" presets of CMakePresets.json); then builds a
# clang Release ("clang-release") without running its tests a second time.
# Warnings are errors in all three. Every stage runs even when an earlier
# one failed (a sanitizer finding is worth seeing beside a failed test);
# the end lists each stage's result and time, and the exit status is 1 if
# any failed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
bash "$root/scripts/deps.sh"
cd "$root"

results=()
failed=0
stage() { # name, command...
  local name=$1 start=$SECONDS status=0
  shift
  echo "== $name"
  "$@" || status=$?
  results+=("$(printf '%-22s %-6s %4d s' "$name" "$( ((status == 0)) && echo ok || echo FAILED)" $((SECONDS - start)))")
  ((status == 0)) || failed=1
}
build_and_test() { # preset, directory
  cmake --preset "$1" -B "$2" && cmake --build "$2" && ctest --test-dir "$2" --output-on-failure -j"$(nproc)"
}
build_only() { # preset, directory
  cmake --preset "$1" -B "$2" && cmake --build "$2"
}

stage "default tests" build_and_test default "$build"
stage "sanitize tests" build_and_test sanitize "$build-sanitize"
stage "clang-release build" build_only clang-release "$build-clang"

echo "== stages"
printf '%s\n' "${results[@]}"
exit "$failed"
