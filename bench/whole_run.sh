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
. "$root/scripts/lib.sh"
cmake --build "$build" --target murlc murld floor_process loaded_process empty_process run_pair >/dev/null

log=$(mktemp)
trap 'stop_servers; rm -f "$log"' EXIT
start_murld "$log" "$build/murld"
address=$murld_address

echo "$(nproc) cores; murld on $address"
"$build/bench/run_pair" "$runs" 20 "$build/murlc $address" "$build/bench/floor_process" "$build/bench/loaded_process" \
  "$build/bench/empty_process"
