#!/usr/bin/env bash
# murl_load's fixed-key rate against murld beside the client floor's
# (bench/client_floor: the same three frames, nothing else), in
# alternation against one murld, each pinned to CPUs of its own: how much
# of what murl_load reports is the service. Medians of the rounds.
#
#   bench/load_ratio.sh [ROUNDS [SECONDS]]
#   SERVER_CPUS=9-11 LOAD_CPUS=12,13 bench/load_ratio.sh 5 2
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
rounds=${1:-5}
seconds=${2:-2}
connections=${CONNECTIONS:-64}
server_cpus=${SERVER_CPUS:-9-11}
load_cpus=${LOAD_CPUS:-12,13}
. "$root/scripts/lib.sh"
cmake --build "$build" --target murld murl_load client_floor >/dev/null

log=$(mktemp)
trap 'stop_servers; rm -f "$log"' EXIT
server_threads=$(taskset -c "$server_cpus" nproc)
load_threads=$(taskset -c "$load_cpus" nproc)
MURL_LOG_LINES=1 start_listener 'listening on ' "$log" taskset -c "$server_cpus" "$build/murld" --listen @ADDRESS@ \
  --threads "$server_threads"
address=$started_address
echo "murld on CPUs $server_cpus ($server_threads threads), load on CPUs $load_cpus ($load_threads loops, -c $connections)"

rate_of() { sed -n 's/^exchanges [0-9]* (\([0-9]*\)\/s).*/\1/p'; }
median() { sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
lean=() load=() busy=()
for _ in $(seq 1 "$rounds"); do
  lean+=("$(taskset -c "$load_cpus" "$build/bench/client_floor" "$address" "$connections" "$seconds" | rate_of)")
  out=$(taskset -c "$load_cpus" "$build/bench/murl_load" --address "$address" -c "$connections" -t "$seconds" \
        --threads "$load_threads" --no-floor)
  load+=("$(rate_of <<<"$out")")
  busy+=("$(sed -n 's/^load generator busy \([0-9.]*\).*/\1/p' <<<"$out")")
done
l=$(printf '%s\n' "${lean[@]}" | median) m=$(printf '%s\n' "${load[@]}" | median)
echo "client floor ${lean[*]} exchanges/s, median $l"
echo "murl_load    ${load[*]} exchanges/s, median $m (busy ${busy[*]})"
pairs=$(for i in "${!load[@]}"; do awk -v m="${load[$i]}" -v l="${lean[$i]}" 'BEGIN { print m / l }'; done | median)
b=$(printf '%s\n' "${busy[@]}" | median)
awk -v m="$m" -v l="$l" -v p="$pairs" -v sc="$server_cpus" -v st="$server_threads" -v lc="$load_cpus" -v lt="$load_threads" \
    -v b="$b" 'BEGIN { printf "murl_load / client floor %.2f (of the medians), %.2f (median of the rounds)\n", m / l, p
    printf "  (murld CPUs %s, %d threads; load CPUs %s, %d loops, murl_load busy %.2f)\n", sc, st, lc, lt, b }'
