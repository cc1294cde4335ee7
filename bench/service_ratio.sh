#!/usr/bin/env bash
# murld's exchanges per second beside the connection floor's (the same three
# frames, fixed values, no arithmetic, no log), both driven by murl_load at
# -c 16, 64 and 256, the two in alternation; prints the medians and ratios.
#
#   bench/service_ratio.sh [ROUNDS [SECONDS]]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
rounds=${1:-3}
seconds=${2:-3}
cmake --build "$build" --target murld murl_load connection_floor >/dev/null

pids=()
logs=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -f "${logs[@]}"' EXIT

# Starts "$@ ADDRESS" on a random loopback address until one is free; the
# address is left in $started.
start_on_loopback() {
  local ready=$1 log
  shift
  log=$(mktemp)
  logs+=("$log")
  for _ in $(seq 1 50); do
    started=127.$((RANDOM % 254 + 1)).$((RANDOM % 256)).$((RANDOM % 254 + 1))
    # Only the first line is kept: murld's line per exchange is its own
    # cost, but a file of them would fill the disk.
    "$@" "$started" 2> >(head -n 1 >"$log"; cat >/dev/null) >/dev/null &
    local pid=$!
    for _ in $(seq 1 100); do grep -q "$ready" "$log" && break; sleep 0.02; done
    if grep -q "$ready" "$log"; then
      pids+=("$pid")
      return 0
    fi
    kill "$pid" 2>/dev/null || true
  done
  echo "service_ratio: $1 did not start" >&2
  exit 1
}

start_on_loopback '^murld: listening' "$build/murld" --listen
murld_at=$started
start_on_loopback '^connection_floor: listening' "$build/bench/connection_floor"
floor_at=$started
echo "$(nproc) cores; murld on $murld_at, connection floor on $floor_at; $rounds rounds of ${seconds} s each"

rate() { "$build/bench/murl_load" --address "$1" -c "$2" -t "$seconds" | sed -n 's/^exchanges .*(\([0-9]*\)\/s).*/\1/p'; }
median() { sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }

for c in 16 64 256; do
  m=() f=()
  for _ in $(seq 1 "$rounds"); do
    m+=("$(rate "$murld_at" "$c")")
    f+=("$(rate "$floor_at" "$c")")
  done
  mm=$(printf '%s\n' "${m[@]}" | median)
  fm=$(printf '%s\n' "${f[@]}" | median)
  awk -v c="$c" -v m="$mm" -v f="$fm" -v ms="${m[*]}" -v fs="${f[*]}" 'BEGIN {
    printf "-c %-4s murld %7d/s (%s)  floor %7d/s (%s)  murld / floor %.2f\n", c, m, ms, f, fs, m / f }'
done
