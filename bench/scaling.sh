#!/usr/bin/env bash
# murld's scaling over its event loops: for N = 1, 2 and 4, as far as the
# machine holds 3N CPUs, murld with N threads beside the floors with N
# threads (bench/service_ratio.sh), the load packed on the 2N CPUs that
# follow the server's. Then one table: both rates, murld / arithmetic
# floor, and murld's user CPU per exchange against its own at N = 1, which
# stays flat when nothing per exchange is shared across loops.
#
#   bench/scaling.sh [ROUNDS [SECONDS]]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-3}
seconds=${2:-2}
cpus=$(nproc)
counts=()
for n in 1 2 4; do ((3 * n <= cpus)) && counts+=("$n"); done
((${#counts[@]})) || { echo "scaling.sh: needs 3 CPUs at least" >&2; exit 2; }
out=$(mktemp)
trap 'rm -f "$out"' EXIT
LOAD_PACKED=1 SERVER_CPUS=0-$((cpus - 1)) bash "$root/bench/service_ratio.sh" "$(IFS=,; echo "${counts[*]}")" \
  "$rounds" "$seconds" | tee "$out"
echo
echo "N  murld/s  arithmetic floor/s  murld / arithmetic  murld user us/exchange (/ N=1)  load busy"
awk '/^n=/ { n = substr($1, 3) }
  ($1 == "murld" || $1 == "arithmetic") && $2 ~ /\/s$/ { rate[n, $1] = $2 + 0; user[n, $1] = $9 }
  /busy .* for murld/ { sub(/\).*/, "", $NF); busy[n] = $(NF - 2) }
  /^n=/ { order[++k] = n }
  END {
    for (i = 1; i <= k; ++i) {
      n = order[i]
      printf "%-2d %8d %19d %19.2f %14.1f (%.2f) %16s\n", n, rate[n, "murld"], rate[n, "arithmetic"],
             rate[n, "murld"] / rate[n, "arithmetic"], user[n, "murld"], user[n, "murld"] / user[order[1], "murld"], busy[n]
    } }' "$out"
