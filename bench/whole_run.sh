#!/usr/bin/env bash
# Times complete murlc runs against murld on loopback beside a floor process
# (same libcrypto, one random number printed), in one run, with hyperfine
# where it is installed, and reports each one's peak memory.
#
#   bench/whole_run.sh [RUNS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
runs=${1:-200}
cmake --build "$build" --target murlc murld floor_process >/dev/null

log=$(mktemp)
trap 'kill "$service_pid" 2>/dev/null || true; rm -f "$log"' EXIT
for _ in $(seq 1 50); do
  address=127.$((RANDOM % 254 + 1)).$((RANDOM % 256)).$((RANDOM % 254 + 1))
  "$build/murld" --listen "$address" 2>"$log" >/dev/null &
  service_pid=$!
  for _ in $(seq 1 100); do grep -q '^murld: listening' "$log" && break; sleep 0.02; done
  grep -q '^murld: listening' "$log" && break
  kill "$service_pid" 2>/dev/null || true
done

peak_kb() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1; }

echo "$(nproc) cores"
if command -v hyperfine >/dev/null; then
  hyperfine -N --warmup 20 --runs "$runs" "$build/murlc $address" "$build/bench/floor_process"
else
  median_ms() { # command...: the median wall time of $runs runs, in ms
    local i t0 t1 samples=()
    for ((i = 0; i < runs; i++)); do
      t0=$(date +%s%N); "$@" >/dev/null 2>&1; t1=$(date +%s%N)
      samples+=($((t1 - t0)))
    done
    printf '%s\n' "${samples[@]}" | sort -n | awk '{a[NR]=$1} END {printf "%.3f", a[int((NR+1)/2)] / 1e6}'
  }
  run=$(median_ms "$build/murlc" "$address")
  floor=$(median_ms "$build/bench/floor_process")
  echo "murlc complete run median $run ms, floor process median $floor ms (each timing includes starting date)"
  awk -v a="$run" -v b="$floor" 'BEGIN {printf "run / floor %.2f\n", a / b}'
fi
echo "peak memory: murlc run $(peak_kb "$build/murlc" "$address") KiB, floor process $(peak_kb "$build/bench/floor_process") KiB"
