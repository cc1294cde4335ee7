#!/usr/bin/env bash
# murld's exchanges per second over a range of server thread counts n (1
# to 3 unless given, e.g. 1-4 or 1,2,4,8), beside the
# connection floor's (the same three frames, fixed values, no arithmetic,
# no log), beside the floor that does the service's arithmetic (a real key
# pair and shared value per exchange, still no log or limits) and beside a
# plain Go service (bench/peers, GOMAXPROCS set to the thread count), where
# go_peer was built. The servers run on the first n CPUs of SERVER_CPUS, the
# load generator (murl_load, fixed key, one loop per CPU) on LOAD_CPUS, so
# that neither takes the other's CPUs; each round measures every server in
# turn and the medians of the rounds are set against each other. Each row
# also gives each server's CPU time per exchange (user and system, from
# /proc), which shows where murld's extra time goes, and murl_load's own
# busy share: near 1 the row measures the load generator, not the server.
#
# With LOAD_PACKED=1 each row's load runs on the 2n CPUs of SERVER_CPUS
# that follow the row's n server CPUs instead (one murl_load loop each), so
# that the load grows with the server and stays packed beside it.
#
# murl_load closes first once it has the service's key, as murlc does; the
# floors close first after their answer as murld does (FLOOR_CLOSE=active,
# the default), or wait for the client's close with FLOOR_CLOSE=passive.
# MURLD names another murld (an older build's) to measure beside the same
# floors; WAIT_FOR_CLOSE=1 makes murl_load wait for the service's close, and
# LOAD_SOURCES=N connect from N source addresses (murl_load --sources).
#
#   bench/service_ratio.sh [COUNTS [ROUNDS [SECONDS]]]
#   SERVER_CPUS=9 LOAD_CPUS=10-13 bench/service_ratio.sh 1
#   SERVER_CPUS=0-7 LOAD_CPUS=8-14 bench/service_ratio.sh 1,2,4,8 2 1.5
#   LOAD_PACKED=1 SERVER_CPUS=0-11 bench/service_ratio.sh 1,2,4
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
counts_text=${1:-1-3}
rounds=${2:-3}
seconds=${3:-2}
connections=${CONNECTIONS:-64}
murld=${MURLD:-$build/murld} floor_close=${FLOOR_CLOSE:-active}
floor_options=()
[[ $floor_close == passive ]] && floor_options+=(--passive-close)
load_options=() load_close="closes first"
[[ ${WAIT_FOR_CLOSE:-0} == 1 ]] && load_options+=(--wait-for-close) load_close="waits for the service's close"
[[ -n ${LOAD_SOURCES:-} ]] && load_options+=(--sources "$LOAD_SOURCES") load_close+=", from $LOAD_SOURCES addresses"
. "$root/scripts/lib.sh"

# A taskset list as one CPU number per word: "9-11,13" -> "9 10 11 13".
expand_cpus() {
  local part
  for part in ${1//,/ }; do
    if [[ $part == *-* ]]; then seq "${part%-*}" "${part#*-}"; else echo "$part"; fi
  done | tr '\n' ' '
}
counts=($(expand_cpus "$counts_text"))
max_threads=$(printf '%s\n' "${counts[@]}" | sort -n | tail -1)
server_cpus=($(expand_cpus "${SERVER_CPUS:-9-11}"))
packed=${LOAD_PACKED:-0}
load_cpus=${LOAD_CPUS:-12,13}
load_threads=$(expand_cpus "$load_cpus" | wc -w)
need=$((packed == 1 ? 3 * max_threads : max_threads))
if ((need > ${#server_cpus[@]})); then
  echo "service_ratio.sh: $max_threads server threads need $need CPUs in SERVER_CPUS (${#server_cpus[@]})" >&2
  exit 2
fi

targets=(murld murl_load connection_floor)
go_peer=$build/bench/peers/go_peer
if command -v go >/dev/null; then targets+=(go_peer); fi
cmake --build "$build" --target "${targets[@]}" >/dev/null
[[ -x $go_peer ]] || go_peer=

logs=()
trap 'stop_servers; rm -f "${logs[@]}"' EXIT
new_log() { logs+=("$(mktemp)"); }

# One murl_load run against address $1 (server pid $2): prints
# "exchanges/s user_us system_us busy", the server's CPU times per
# exchange and the load generator's busy share of its CPUs.
measure() {
  load_figures "$2" taskset -c "$load_cpus" "$build/bench/murl_load" --address "$1" -c "$connections" \
    -t "$seconds" --threads "$load_threads" --no-floor "${load_options[@]}"
}
median() { sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
column_median() { printf '%s\n' "${@:2}" | awk -v k="$1" '{print $k}' | median; }
column_max() { printf '%s\n' "${@:2}" | awk -v k="$1" '$k > m {m = $k} END {printf "%.2f", m}'; }

# Starts the servers of one row on CPUs $1 with $2 threads; sets the
# names, addresses and pids of the row.
start_row() {
  local cpus=$1 n=$2
  names=() at=() pids=()
  export MURL_LOG_LINES=1 # murld's line per exchange is its own cost, but a file of them would fill the disk
  new_log
  start_listener 'listening on ' "${logs[-1]}" taskset -c "$cpus" "$murld" --listen @ADDRESS@ --threads "$n"
  names+=(murld) at+=("$started_address") pids+=("$started_pid")
  new_log
  start_listener '^connection_floor: listening' "${logs[-1]}" taskset -c "$cpus" "$build/bench/connection_floor" \
    "${floor_options[@]}" --threads "$n" @ADDRESS@
  names+=(floor) at+=("$started_address") pids+=("$started_pid")
  new_log
  start_listener '^connection_floor: listening' "${logs[-1]}" taskset -c "$cpus" "$build/bench/connection_floor" \
    "${floor_options[@]}" --arithmetic --threads "$n" @ADDRESS@
  names+=(arithmetic) at+=("$started_address") pids+=("$started_pid")
  if [[ -n $go_peer ]]; then
    new_log
    start_listener '^go_peer: listening' "${logs[-1]}" env GOMAXPROCS="$n" taskset -c "$cpus" "$go_peer" \
      -listen @ADDRESS@
    names+=(go) at+=("$started_address") pids+=("$started_pid")
  fi
  unset MURL_LOG_LINES
}

# The Go peer must complete an exchange that murlc checks strictly before
# any figure of it counts.
check_go_peer() {
  [[ -n $go_peer ]] || return 0
  "$build/murlc" --strict --quiet "${at[3]}" >/dev/null || {
    echo "service_ratio.sh: murlc --strict failed against the Go peer" >&2
    exit 1
  }
}

if ((packed == 1)); then
  echo "server CPUs the first n of ${server_cpus[*]}, load on the 2n after them (-c $connections)"
else
  echo "server CPUs ${server_cpus[*]:0:$max_threads}, load CPUs $load_cpus ($load_threads murl_load loops, -c $connections)"
fi
echo "$rounds rounds of ${seconds} s per server and row; rates are medians, per thread divided by n"
echo "murld $murld; floors' close $floor_close; murl_load $load_close"
[[ -n $go_peer ]] || echo "(no Go peer: go is not installed)"
for n in "${counts[@]}"; do
  cpus=$(echo "${server_cpus[@]:0:$n}" | tr ' ' ',')
  if ((packed == 1)); then
    load_cpus=$(echo "${server_cpus[@]:$n:$((2 * n))}" | tr ' ' ',')
    load_threads=$((2 * n))
  fi
  start_row "$cpus" "$n"
  check_go_peer
  declare -A results=()
  for _ in $(seq 1 "$rounds"); do
    for i in "${!names[@]}"; do results[${names[$i]}]+="$(measure "${at[$i]}" "${pids[$i]}");"; done
  done
  row=()
  for name in "${names[@]}"; do
    IFS=';' read -ra r <<<"${results[$name]}"
    row+=("$name" "$(column_median 1 "${r[@]}")" "$(column_median 2 "${r[@]}")" "$(column_median 3 "${r[@]}")"
          "$(column_max 4 "${r[@]}")")
  done
  unset results
  awk -v n="$n" -v row="${row[*]}" -v sc="$cpus" -v lc="$load_cpus" -v lt="$load_threads" 'BEGIN {
    k = split(row, v, " ")
    for (i = 1; i <= k; i += 5) { name[++s] = v[i]; rate[v[i]] = v[i + 1]; us[v[i]] = v[i + 2]; sy[v[i]] = v[i + 3]; busy[v[i]] = v[i + 4] }
    printf "n=%d  server CPUs %s, load CPUs %s (%d murl_load loops)\n", n, sc, lc, lt
    for (j = 1; j <= s; ++j) {
      x = name[j]
      printf "  %-10s %7d/s  %6d/s per thread  CPU per exchange %5.1f + %5.1f us  murl_load busy %.2f%s\n",
             x, rate[x], rate[x] / n, us[x], sy[x], busy[x], (busy[x] >= 0.9 ? " (saturated)" : "")
    }
    printf "  murld / floor %.2f   murld / arithmetic floor %.2f   arithmetic floor / floor %.2f",
           rate["murld"] / rate["floor"], rate["murld"] / rate["arithmetic"], rate["arithmetic"] / rate["floor"]
    if ("go" in rate) printf "   murld / Go %.2f", rate["murld"] / rate["go"]
    printf "\n  (server CPUs %s; load CPUs %s, %d loops, busy %.2f for murld)\n", sc, lc, lt, busy["murld"] }'
  stop_servers
done
