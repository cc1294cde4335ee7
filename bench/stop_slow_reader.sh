#!/usr/bin/env bash
# murld stopped behind a slow log reader: the log (logfmt, as the unit
# writes it) read at RATE bytes a second (200 KB/s unless set), murl_load
# runs 32 exchanges at once for SECONDS (5), and SIGTERM follows as soon as
# it ends, while the reader is far behind a full queue. Prints, for each
# build given (in turn, on the same machine): the ok total that the metrics
# counted, the ok lines in the log, the lines that the closing line counts
# as dropped, their sum, whether the last line is whole, the lines torn
# anywhere in the log, and how long the stop took.
#
#   bash bench/stop_slow_reader.sh [build directory...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
builds=("$@")
((${#builds[@]})) || builds=("${BUILD_DIR:-$root/build}")
. "$root/scripts/lib.sh"
rate=${RATE:-200000}
seconds=${SECONDS_OF_LOAD:-5}
reader=${builds[0]}/bench/slow_reader # the same reader for every build

work=$(mktemp -d)
trap 'stop_servers; rm -rf "$work"' EXIT # stop_servers kills what murl_pids holds

# A log line in logfmt, as murld writes it: anything else was torn.
whole='^time=[^ ]+ (peer=[^ ]+ outcome=[a-z_]+ duration_ms=[0-9.]+( verifier=[0-9A-F-]{19})?|event=[a-z_]+ msg=".*")$'

stop_case() { # build
  local build=$1 address log=$work/murld.log
  address=$(random_loopback)
  rm -f "$work/fifo" "$log"
  mkfifo "$work/fifo"
  "$reader" --rate "$rate" <"$work/fifo" >"$log" &
  local reader_pid=$!
  murl_pids+=("$reader_pid")
  "$build/murld" --listen "$address" --metrics "$address:9700" --log-format logfmt 2>"$work/fifo" >/dev/null &
  local murld_pid=$!
  murl_pids+=("$murld_pid")
  wait_for_line "$log" 'event=listening' "$murld_pid" || { echo "$build: murld did not start" >&2; return 1; }
  "$build/bench/murl_load" --address "$address" -c 32 -t "$seconds" --no-floor >/dev/null || true
  local metrics ok start took
  metrics=$(curl -s "http://$address:9700/metrics")
  ok=$(sed -n 's/^murld_exchanges_total{outcome="ok"} //p' <<<"$metrics")
  start=$EPOCHREALTIME
  kill -TERM "$murld_pid"
  wait "$murld_pid" || true
  took=$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.2f", b - a }')
  wait "$reader_pid" || true
  local logged counted closing last torn
  logged=$(grep -c 'outcome=ok' "$log" || true)
  closing=$(grep -o 'dropped in all: [0-9]* log lines ([^)]*)' "$log" | tail -1 || true)
  counted=$(sed -n 's/^dropped in all: \([0-9]*\) log lines.*/\1/p' <<<"$closing")
  [[ $(tail -c 1 "$log" | od -An -c | tr -d ' ') == '\n' ]] && tail -n 1 "$log" | grep -qE "$whole" && last=yes || last=no
  torn=$(grep -cvE "$whole" "$log" || true)
  printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s s |\n' "$build" "$ok" "$logged" "${counted:-none}" \
    "$((logged + ${counted:-0}))" "${closing:-lost}" "$last" "$torn" "$took"
}

echo "murld stopped behind a ${rate} B/s reader after ${seconds} s of murl_load -c 32;" \
  "$(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg) (a shared machine)"
echo
echo '| build | ok total (metrics) | ok lines logged | counted by the closing line | logged + counted | closing line | last line whole | torn lines | stop took |'
echo '| --- | --- | --- | --- | --- | --- | --- | --- | --- |'
for b in "${builds[@]}"; do stop_case "$b"; done
