#!/usr/bin/env bash
# murld's log under floods, read by a slow reader.
#
# refusals: 20,000 refused connections from five loopback addresses (each
# holding --max-per-peer silent ones first) while 50 murlc runs at once ask
# for keys, with murld's standard error read at about 200 KB/s. Prints the
# refusal lines of each second, the summary lines, what the metrics
# counted, the lines dropped, and how many of the 50 verifiers reached the
# log (each one looked for).
#
# failures: 8 processes of clients that connect and close at once, from 64
# loopback addresses, while 2,000 murlc runs in a row ask for keys, with
# murld's standard error read at about 1 MB/s (a busy journal). Prints how
# many ok lines reached the log out of the runs that completed, each
# failure's lines and summaries against its metric, and the lines dropped;
# then the same without the flood.
#
#   bash bench/log_flood.sh [build directory] [refusals|failures]   # both unless one is named
#   MURLD=/elsewhere/murld bash bench/log_flood.sh ...               # another murld, the same tools
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${BUILD_DIR:-$root/build}}
cases=${2:-refusals failures}
murld=${MURLD:-$build/murld}
murlc=$build/murlc
flood=$build/bench/refusal_flood
attack=$build/bench/murl_attack
reader=$build/bench/slow_reader

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# murld on a fresh address with --metrics, its standard error through a
# FIFO to the slow reader at RATE bytes a second into $work/murld.log.
# Sets address, murld_pid and reader_pid.
start_read_slowly() { # rate, murld options...
  local rate=$1
  shift
  address=127.$((RANDOM % 200 + 20)).$((RANDOM % 250)).$((RANDOM % 250 + 1))
  rm -f "$work/log.fifo"
  mkfifo "$work/log.fifo"
  "$reader" --rate "$rate" <"$work/log.fifo" >"$work/murld.log" &
  reader_pid=$!
  pids+=($reader_pid)
  "$murld" --listen "$address" --metrics "$address:9700" "$@" 2>"$work/log.fifo" >/dev/null &
  murld_pid=$!
  pids+=($murld_pid)
  for _ in $(seq 200); do
    grep -q "murld: listening on" "$work/murld.log" 2>/dev/null && break
    sleep 0.05
  done
}

# The metrics once the last windows have closed; murld stopped, its log
# read to the end.
finish() {
  sleep 1.5
  metrics=$(curl -s "http://$address:9700/metrics")
  kill -TERM "$murld_pid"
  wait "$murld_pid" || true
  wait "$reader_pid" || true
}

refusal_case() {
  local refusals=${REFUSALS:-20000} clients=${CLIENTS:-50} rate=${RATE:-200000}
  local hold=64 # --max-per-peer: above the murlc runs that share 127.0.0.1
  start_read_slowly "$rate" --max-per-peer "$hold" --timeout 30
  "$flood" --address "$address" --sources 5 --hold "$hold" --refusals "$refusals" >"$work/flood.out" &
  local flood_pid=$!
  pids+=($flood_pid)
  for _ in $(seq 200); do grep -q ready "$work/flood.out" && break; sleep 0.05; done
  sleep 0.1 # the flood under way
  local first=${#pids[@]}
  for ((i = 0; i < clients; i++)); do
    "$murlc" --verifier "$address" >"$work/murlc.$i" 2>&1 &
    pids+=($!)
  done
  local failures=0
  for ((i = 0; i < clients; i++)); do wait "${pids[$((first + i))]}" || failures=$((failures + 1)); done
  wait "$flood_pid"
  finish
  local log=$work/murld.log
  local refused_metric dropped_metric lines summaries summarised per_second found=0
  refused_metric=$(sed -n 's/^murld_connections_refused_total{reason="peer_limit"} //p' <<<"$metrics")
  dropped_metric=$(sed -n 's/^murld_log_lines_dropped_total{stream="log",reason="queue_full"} //p' <<<"$metrics")
  lines=$(grep -c ' peer_limit ' "$log" || true)
  summaries=$(grep -c 'more connections (peer_limit)' "$log" || true)
  summarised=$(sed -n 's/^murld: refused \([0-9]*\) more connections (peer_limit).*/\1/p' "$log" | awk '{ n += $1 } END { print n + 0 }')
  per_second=$(grep ' peer_limit ' "$log" | cut -c1-19 | uniq -c | awk '{ printf "%s%s", sep, $1; sep = " " }')
  for ((i = 0; i < clients; i++)); do
    v=$(sed -n 's/^Verifier: //p' "$work/murlc.$i")
    [[ -n $v ]] && grep -q "verifier=$v" "$log" && found=$((found + 1))
  done
  echo "murld $(nproc) CPUs; $refusals refusals from 5 addresses, $clients murlc at once, log read at $rate B/s"
  tail -1 "$work/flood.out"
  echo "refusal lines: $lines (per second of the log: ${per_second:-none})"
  echo "summary lines: $summaries, counting $summarised more; lines + summaries: $((lines + summarised)); metrics: $refused_metric"
  echo "log lines dropped (queue full): ${dropped_metric:-?}; log size $(wc -c <"$log") bytes"
  echo "murlc failures: $failures of $clients; verifiers in the log: $found of $clients"
}

# Connections that ended with an outcome in a text log: their own lines,
# and what the summaries count beyond them.
logged() { # outcome, log
  awk -v o="$1" '$3 == o { n++ } match($0, "[0-9]+ more connections \\(" o "\\)") { split(substr($0, RSTART), w, " "); n += w[1] }
    END { print n + 0 }' "$2"
}

# One row: with or without the flood (processes, 0 for none).
failure_row() { # processes
  local processes=$1 runs=${RUNS:-2000} rate=${RATE:-1000000} per=8
  start_read_slowly "$rate"
  local attackers=()
  for ((p = 0; p < processes; p++)); do
    "$attack" --address "$address" --churn --sources "$per" --first-source $((p * per)) --seconds 600 >"$work/churn.$p" &
    attackers+=($!)
    pids+=($!)
  done
  for ((p = 0; p < processes; p++)); do
    for _ in $(seq 200); do grep -q ready "$work/churn.$p" && break; sleep 0.05; done
  done
  ((processes == 0)) || sleep 1 # the flood under way
  local probe
  probe=$("$attack" --address "$address" --probe "$runs" --murlc "$murlc" || true)
  ((processes == 0)) || { kill -TERM "${attackers[@]}"; wait "${attackers[@]}" || true; }
  finish
  local log=$work/murld.log churned=0 failed_runs completed oks counts="" token n m dropped
  for ((p = 0; p < processes; p++)); do
    churned=$((churned + $(sed -n 's/^churned \([0-9]*\).*/\1/p' "$work/churn.$p")))
  done
  failed_runs=$(sed -n 's/.*failures \([0-9]*\).*/\1/p' <<<"$probe")
  completed=$((runs - failed_runs))
  oks=$(awk '$3 == "ok"' "$log" | wc -l)
  for token in timeout short_frame key_rejected reset error peer_limit busy evicted; do
    m=$(sed -n "s/^murld_exchanges_total{outcome=\"$token\"} //p; s/^murld_connections_refused_total{reason=\"$token\"} //p" <<<"$metrics" | head -1)
    n=$(logged "$token" "$log")
    ((${m:-0} + n > 0)) && counts+="$token $n / ${m:-0}; "
  done
  dropped=$(sed -n 's/^murld_log_lines_dropped_total{stream="log",reason="queue_full"} //p' <<<"$metrics")
  printf '| %s | %s | %s of %s | %s | %s | %s | %s | %s ms |\n' "$murld" \
    "$( ((processes)) && echo "$processes processes, $((processes * per)) addresses" || echo none)" \
    "$completed" "$runs" "$oks" "$churned" "${counts%; }" "${dropped:-?}" "$(sed -n 's/.*p50 \([0-9.]*\) ms p99 \([0-9.]*\) ms.*/\1 \/ \2/p' <<<"$probe")"
}

failure_case() {
  echo "murld $(nproc) CPUs, load $(cut -d ' ' -f 1-3 /proc/loadavg); ${RUNS:-2000} murlc runs in a row, log read at ${RATE:-1000000} B/s"
  echo
  echo '| murld | connect-and-close flood | murlc runs completed | ok lines kept | flood connections | failures logged (lines + summaries) / counted | log lines dropped | murlc p50 / p99 |'
  echo '| --- | --- | --- | --- | --- | --- | --- | --- |'
  failure_row "${PROCESSES:-8}"
  failure_row 0
}

for c in $cases; do
  case $c in
  refusals) refusal_case ;;
  failures) failure_case ;;
  *) echo "log_flood.sh: no case '$c' (refusals, failures)" >&2; exit 2 ;;
  esac
done
