#!/usr/bin/env bash
# Times complete murlc runs against murld on loopback beside a floor process
# (same libcrypto, one random number drawn and printed), a process that only
# loads libcrypto and an empty C process (the floor of any run), all in
# alternation, and reports the medians, the ratios and each one's peak
# memory.
#
#   bench/whole_run.sh [RUNS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
runs=${1:-300}
cmake --build "$build" --target murlc murld floor_process loaded_process empty_process run_pair >/dev/null

log=$(mktemp)
service_pid=
trap '[[ -n $service_pid ]] && kill "$service_pid" 2>/dev/null; rm -f "$log"' EXIT
for _ in $(seq 1 50); do
  address=127.$((RANDOM % 254 + 1)).$((RANDOM % 256)).$((RANDOM % 254 + 1))
  "$build/murld" --listen "$address" 2>"$log" >/dev/null &
  service_pid=$!
  for _ in $(seq 1 100); do grep -q '^murld: listening' "$log" && break; sleep 0.02; done
  grep -q '^murld: listening' "$log" && break
  kill "$service_pid" 2>/dev/null || true
  service_pid=
done
[[ -n $service_pid ]] || { echo "whole_run: murld did not start" >&2; exit 1; }

echo "$(nproc) cores; murld on $address"
"$build/bench/run_pair" "$runs" 20 "$build/murlc $address" "$build/bench/floor_process" "$build/bench/loaded_process" \
  "$build/bench/empty_process"
