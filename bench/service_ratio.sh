#!/usr/bin/env bash
# murld's exchanges per second beside the connection floor's (the same three
# frames, fixed values, no arithmetic, no log) and beside the floor that
# does the service's arithmetic (a real key pair and shared value per
# exchange, still no log or limits), all driven by murl_load at -c 16, 64
# and 256, in alternation; prints the medians, their ratios and each
# server's CPU time per exchange (user and system, from /proc), which shows
# where murld's extra time goes: the arithmetic floor's ratio to the plain
# one is what the two exponentiations alone cost.
#
#   bench/service_ratio.sh [ROUNDS [SECONDS]]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
rounds=${1:-3}
seconds=${2:-3}
. "$root/scripts/lib.sh"
cmake --build "$build" --target murld murl_load connection_floor >/dev/null

logs=()
trap 'stop_servers; rm -f "${logs[@]}"' EXIT

# Only each server's first line is kept: murld's line per exchange is its
# own cost, but a file of them would fill the disk.
export MURL_LOG_LINES=1
new_log() { logs+=("$(mktemp)"); }
new_log
start_murld "${logs[-1]}" "$build/murld"
murld_at=$started_address murld_pid=$started_pid
new_log
start_listener '^connection_floor: listening' "${logs[-1]}" "$build/bench/connection_floor" @ADDRESS@
floor_at=$started_address floor_pid=$started_pid
new_log
start_listener '^connection_floor: listening' "${logs[-1]}" "$build/bench/connection_floor" --arithmetic @ADDRESS@
arith_at=$started_address arith_pid=$started_pid
unset MURL_LOG_LINES
echo "$(nproc) cores; murld on $murld_at, connection floor on $floor_at, with arithmetic on $arith_at"
echo "$rounds rounds of ${seconds} s each"

# One murl_load run against address $1 (server pid $2) at -c $3: prints
# "exchanges/s user_us system_us", the CPU times per exchange.
measure() { load_figures "$2" "$build/bench/murl_load" --address "$1" -c "$3" -t "$seconds"; }
median() { sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
column_median() { printf '%s\n' "${@:2}" | awk -v k="$1" '{print $k}' | median; }

for c in 16 64 256; do
  m=() f=() a=()
  for _ in $(seq 1 "$rounds"); do
    m+=("$(measure "$murld_at" "$murld_pid" "$c")")
    f+=("$(measure "$floor_at" "$floor_pid" "$c")")
    a+=("$(measure "$arith_at" "$arith_pid" "$c")")
  done
  awk -v c="$c" -v m="$(column_median 1 "${m[@]}")" -v f="$(column_median 1 "${f[@]}")" \
      -v a="$(column_median 1 "${a[@]}")" \
      -v mu="$(column_median 2 "${m[@]}")" -v ms="$(column_median 3 "${m[@]}")" \
      -v fu="$(column_median 2 "${f[@]}")" -v fs="$(column_median 3 "${f[@]}")" \
      -v au="$(column_median 2 "${a[@]}")" -v as="$(column_median 3 "${a[@]}")" 'BEGIN {
    printf "-c %-4s murld %6d/s  floor %6d/s  with arithmetic %6d/s\n", c, m, f, a
    printf "        murld / floor %.2f   arithmetic floor / floor %.2f   murld / arithmetic floor %.2f\n",
           m / f, a / f, m / a
    printf "        CPU per exchange (user + system): murld %.1f + %.1f us, floor %.1f + %.1f us, with arithmetic %.1f + %.1f us\n",
           mu, ms, fu, fs, au, as }'
done
