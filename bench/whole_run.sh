#!/usr/bin/env bash
# Times complete murlc runs against murld on loopback beside a floor process
# (same libcrypto, one random number drawn and printed), a process that only
# loads libcrypto and an empty C process (the floor of any run), all in
# alternation, and reports the medians, the ratios and each one's peak
# memory; then murlc --json and murlc beside the empty process, written to
# /dev/null and to a pseudo-terminal, against their goals.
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

# murlc's own start-up, with and without the search, written to /dev/null
# and to a pseudo-terminal (where stdout is line-buffered and every flush
# is a write the terminal's reader must wake for), each beside the empty
# process in the same alternation.
goals() {
  awk -v where="$1" '
    / median / { for (i = 1; i <= NF; ++i) if ($i == "median") m[$1] = $(i + 1) }
    { print }
    END {
      printf "goal, %s: murlc --json / murlc %.2f (<= 1.0)\n", where, m["A"] / m["B"]
      printf "goal, %s: murlc / empty process %.2f (<= %s)\n", where, m["B"] / m["C"], where == "/dev/null" ? "2.6" : "2.8"
    }'
}
for mode in "" --pty; do
  where=/dev/null
  [ -n "$mode" ] && where=terminal
  "$build/bench/run_pair" $mode "$runs" 20 "$build/murlc --json $address" "$build/murlc $address" \
    "$build/bench/empty_process" | goals "$where"
done
