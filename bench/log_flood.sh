#!/usr/bin/env bash
# murld's log under a refusal flood, read by a slow reader: 20,000 refused
# connections from five loopback addresses (each holding --max-per-peer
# silent ones first) while 50 murlc runs at once ask for keys, with murld's
# standard error read at about 200 KB/s. Prints the refusal lines of each
# second, the summary lines, what the metrics counted, the lines dropped,
# and how many of the 50 verifiers reached the log (each one looked for).
#
#   bash bench/log_flood.sh [build directory]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${BUILD_DIR:-$root/build}}
murld=$build/murld
murlc=$build/murlc
flood=$build/bench/refusal_flood
reader=$build/bench/slow_reader
refusals=${REFUSALS:-20000}
clients=${CLIENTS:-50}
rate=${RATE:-200000}
hold=64 # --max-per-peer: above the murlc runs that share 127.0.0.1

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

address=127.$((RANDOM % 200 + 20)).$((RANDOM % 250)).$((RANDOM % 250 + 1))
mkfifo "$work/log.fifo"
"$reader" --rate "$rate" <"$work/log.fifo" >"$work/murld.log" &
pids+=($!)
reader_pid=$!
"$murld" --listen "$address" --metrics "$address:9700" --max-per-peer "$hold" --timeout 30 \
  2>"$work/log.fifo" >/dev/null &
murld_pid=$!
pids+=($murld_pid)
for _ in $(seq 200); do
  grep -q "murld: listening on" "$work/murld.log" 2>/dev/null && break
  sleep 0.05
done

"$flood" --address "$address" --sources 5 --hold "$hold" --refusals "$refusals" >"$work/flood.out" &
flood_pid=$!
pids+=($flood_pid)
for _ in $(seq 200); do grep -q ready "$work/flood.out" && break; sleep 0.05; done
sleep 0.1 # the flood under way
for ((i = 0; i < clients; i++)); do
  "$murlc" --verifier "$address" >"$work/murlc.$i" 2>&1 &
  pids+=($!)
done
failures=0
for ((i = 0; i < clients; i++)); do wait "${pids[$((${#pids[@]} - clients + i))]}" || failures=$((failures + 1)); done
wait "$flood_pid"
sleep 1.5 # the last windows close
metrics=$(curl -s "http://$address:9700/metrics")
kill -TERM "$murld_pid"
wait "$murld_pid" || true
wait "$reader_pid" || true
log=$work/murld.log

refused_metric=$(sed -n 's/^murld_connections_refused_total{reason="peer_limit"} //p' <<<"$metrics")
dropped_metric=$(sed -n 's/^murld_log_lines_dropped_total{stream="log",reason="queue_full"} //p' <<<"$metrics")
lines=$(grep -c ' peer_limit ' "$log" || true)
summaries=$(grep -c 'more connections (peer_limit)' "$log" || true)
summarised=$(sed -n 's/^murld: refused \([0-9]*\) more connections (peer_limit).*/\1/p' "$log" | awk '{ n += $1 } END { print n + 0 }')
per_second=$(grep ' peer_limit ' "$log" | cut -c1-19 | uniq -c | awk '{ printf "%s%s", sep, $1; sep = " " }')
found=0
for ((i = 0; i < clients; i++)); do
  v=$(sed -n 's/^Verifier: //p' "$work/murlc.$i")
  [[ -n $v ]] && grep -q "verifier=$v" "$log" && found=$((found + 1))
done

echo "murld $(nproc) CPUs; $refusals refusals from 5 addresses, $clients murlc at once, log read at $rate B/s"
echo "$(cat "$work/flood.out" | tail -1)"
echo "refusal lines: $lines (per second of the log: ${per_second:-none})"
echo "summary lines: $summaries, counting $summarised more; lines + summaries: $((lines + summarised)); metrics: $refused_metric"
echo "log lines dropped (queue full): ${dropped_metric:-?}; log size $(wc -c <"$log") bytes"
echo "murlc failures: $failures of $clients; verifiers in the log: $found of $clients"
