#!/usr/bin/env bash
# Builds everything and runs every test, in a normal build and in one with
# AddressSanitizer, UndefinedBehaviorSanitizer and LeakSanitizer (the
# "default" and "sanitize" workflow presets of CMakePresets.json, into
# build/ and build-sanitize/); then builds a clang Release ("clang-release",
# build-clang/) without running its tests a second time.
# Warnings are errors in all three. Every stage runs even when an earlier
# one failed (a sanitizer finding is worth seeing beside a failed test);
# the end lists each stage's result and time, and the exit status is 1 if
# any failed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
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
# The test step runs as many tests at once as there are CPUs.
export CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-$(nproc)}
stage "default tests" cmake --workflow --preset default
stage "sanitize tests" cmake --workflow --preset sanitize
stage "clang-release build" cmake --workflow --preset clang-release

echo "== stages"
printf '%s\n' "${results[@]}"
exit "$failed"
