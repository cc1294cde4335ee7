#!/usr/bin/env bash
# Where murld's loops meet: murld with N threads (default 2) on CPUs of its
# own under murl_load packed on the 2N CPUs after them, sampled by perf, and
# the share of its samples in the code where loops met on the path of an
# ordinary exchange: locks, the locked log queue, the admission counts,
# the shared metric atomics and reference counts, server::adopt. Each row
# names its symbol. What is left in these once nothing is shared is the
# loop's own work (admission then reads the address's slot and writes only
# the loop's own lease), so the share says where to look, and the user time
# per exchange over N (bench/scaling.sh) says whether loops still meet.
#
#   bench/shared_state.sh [N [SECONDS]]
#   BUILD_DIR=build MURLD=BUILD_DIR/murld FIRST_CPU=0 CONNECTIONS=64
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
n=${1:-2}
seconds=${2:-3}
first=${FIRST_CPU:-0}
murld=${MURLD:-$build/murld}
connections=${CONNECTIONS:-64}
command -v perf >/dev/null || { echo "shared_state.sh: needs perf (linux-perf)" >&2; exit 2; }
(( first + 3 * n <= $(nproc) )) || { echo "shared_state.sh: needs $((3 * n)) CPUs from $first" >&2; exit 2; }
. "$root/scripts/lib.sh"
cmake --build "$build" --target murl_load >/dev/null
server_cpus=$first-$((first + n - 1))
load_cpus=$((first + n))-$((first + 3 * n - 1))
log=$(mktemp) data=$(mktemp) report=$(mktemp)
trap 'stop_servers; rm -f "$log" "$data" "$report"' EXIT
MURL_LOG_LINES=1 start_listener 'listening on ' "$log" taskset -c "$server_cpus" "$murld" --listen @ADDRESS@ \
  --threads "$n"
taskset -c "$load_cpus" "$build/bench/murl_load" --address "$started_address" -c "$connections" \
  -t "$((seconds + 2))" --threads "$((2 * n))" --no-floor >"$report" &
load=$!
sleep 1
perf record -q -F 2999 -p "$started_pid" -o "$data" -- sleep "$seconds" >/dev/null 2>&1
wait "$load"
rate=$(awk '/^exchanges/ { gsub(/[(),]/, "", $3); print $3 }' "$report")
echo "murld $murld, $n threads on CPUs $server_cpus; murl_load $((2 * n)) threads on CPUs $load_cpus: $rate"
perf report -i "$data" --no-children --sort symbol -g none 2>/dev/null | awk '
  /^ *[0-9.]+%/ {
    share = $1 + 0; sym = $0; sub(/^ *[0-9.]+% +\[[^]]*\] +/, "", sym); sub(/ +-? +-? *$/, "", sym)
    total += share
    if ($2 == "[.]" && sym ~ /pthread_mutex|line_writer::append|admission::|histogram::observe|_Sp_counted_base|server::adopt|__atomic/) {
      shared += share; rows[sym] += share
    }
    if ($2 == "[.]") user += share
  }
  END {
    for (s in rows) if (rows[s] >= 0.01) printf "  %6.2f %%  %s\n", rows[s], s
    printf "shared state %.2f %% of samples (user code %.1f %%)\n", shared, user
  }'
