#!/usr/bin/env bash
# The full-size hostile loads on murld, each against a fresh instance with
# its defaults: (a) 20,000 silent connections from one address, (b) 20,000
# from 100 addresses, (c) 2,000 from one address that reconnect as fast as
# they are closed. For each: the real murlc's p50 and p99 over 50 runs in a
# row before and during the attack, the connections held, refused and
# evicted, murld's resident memory and what one silent connection adds.
# Then a reconnecting flood under a small descriptor limit, and the
# hostile environment: each standard stream on a pipe nobody reads, a
# restart over TIME_WAIT, and the global connection limit; then the metrics
# port held (bench/metrics_hold.sh: probes answered of 40), a stop behind a
# slow log reader (bench/stop_slow_reader.sh), and last the connect-and-close
# flood on a log read at 1 MB/s (bench/log_flood.sh).
#
#   bash bench/hostile_load.sh [build directory]
#   OLD_BUILD=../old/build bash bench/hostile_load.sh   # the flood against an older murld too
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${BUILD_DIR:-$root/build}}
. "$root/scripts/lib.sh"
murld=$build/murld
murlc=$build/murlc
attack=$build/bench/murl_attack
runs=50
per_process=5000 # attackers per process, below the usual hard descriptor limit

work=$(mktemp -d)
murld_pid=
attackers=()
cleanup() {
  for p in "${attackers[@]}" $murld_pid; do kill -KILL "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
probe() { "$attack" --address "$address" --probe "$runs" --murlc "$murlc" || true; }
field() { sed -n "s/.*$1 \([0-9.]*\).*/\1/p" <<<"$2"; }

# Connections that ended with an outcome: their own lines, and what the
# summaries of a flood count beyond them.
logged() { # outcome, log
  awk -v o="$1" '$3 == o { n++ } match($0, "[0-9]+ more connections \\(" o "\\)") { split(substr($0, RSTART), w, " "); n += w[1] }
    END { print n + 0 }' "$2"
}

wait_for() { # file, text, count
  for _ in $(seq 600); do
    (($(grep -c -- "$2" "$1" 2>/dev/null || true) >= $3)) && return 0
    sleep 0.05
  done
  echo "timed out waiting for '$2' in $1" >&2
  return 1
}

# Options for murld; MURLD_STDERR (a pipe nobody reads, where no
# listening line can be watched for) and MURLD_STDOUT redirect its streams.
start() {
  if [[ -z ${MURLD_STDERR:-} ]]; then
    MURL_STDOUT=${MURLD_STDOUT:-} start_murld "$work/murld.log" "$murld" "$@" || exit 1
    address=$murld_address
    return 0
  fi
  address=$(random_loopback)
  "$murld" --listen "$address" "$@" 2>"$MURLD_STDERR" >"${MURLD_STDOUT:-/dev/null}" &
  murld_pid=$!
  sleep 0.3
}

stop() {
  stop_server "$murld_pid" || true
  murld_pid=
}

# name, connections, source addresses, reconnect (0/1)
run_case() {
  local name=$1 total=$2 sources=$3 reconnect=$4
  start
  local unloaded base procs
  unloaded=$(probe)
  base=$(rss_kib "$murld_pid")
  procs=$(((total + per_process - 1) / per_process))
  attackers=()
  for ((p = 0; p < procs; p++)); do
    local n=$((total / procs)) s=$sources first=0
    if ((sources > 1)); then s=$((sources / procs)); first=$((p * s)); fi
    "$attack" --address "$address" --silent "$n" --sources "$s" --first-source "$first" --seconds 120 \
      $( ((reconnect)) && echo --reconnect) >"$work/attack.$p" &
    attackers+=($!)
  done
  for ((p = 0; p < procs; p++)); do wait_for "$work/attack.$p" ready 1; done
  sleep $((reconnect ? 3 : 1)) # a reconnecting flood runs a while before the probe
  local loaded_rss loaded
  loaded_rss=$(rss_kib "$murld_pid")
  loaded=$(probe)
  kill -TERM "${attackers[@]}"
  wait "${attackers[@]}" || true
  attackers=()
  stop
  local held=0
  for ((p = 0; p < procs; p++)); do held=$((held + $(field held "$(tail -1 "$work/attack.$p")"))); done
  local peer busy evicted per_conn
  peer=$(logged peer_limit "$work/murld.log")
  busy=$(logged busy "$work/murld.log")
  evicted=$(logged evicted "$work/murld.log")
  per_conn=$(awk -v a="$loaded_rss" -v b="$base" -v h="$held" 'BEGIN { if (h > 0) printf "%.2f", (a - b) / h; else print "-" }')
  printf '| %s | %s / %s ms | %s / %s ms | %s | %s | %s | %s | %s | %.1f / %.1f MiB | %s KiB |\n' "$name" \
    "$(field p50 "$unloaded")" "$(field p99 "$unloaded")" "$(field p50 "$loaded")" "$(field p99 "$loaded")" \
    "$(field failures "$loaded")" "$held" "$peer" "$busy" "$evicted" "$(awk -v k="$base" 'BEGIN { print k / 1024 }')" \
    "$(awk -v k="$loaded_rss" 'BEGIN { print k / 1024 }')" "$per_conn"
}

echo "murld $(nproc) CPUs, descriptor limit $(ulimit -Hn), $runs murlc runs per figure"
echo
echo '| attack | murlc p50 / p99, unloaded | murlc p50 / p99, attacked | murlc failures | held | refused: peer limit | refused: busy | evicted | murld memory, before / attacked | per silent connection held |'
echo '| --- | --- | --- | --- | --- | --- | --- | --- | --- | --- |'
run_case "(a) 20,000 silent, 1 address" 20000 1 0
run_case "(b) 20,000 silent, 100 addresses" 20000 100 0
run_case "(c) 2,000 reconnecting, 1 address" 2000 1 1

# A flood of silent connections that reconnect as soon as they are
# evicted, against murld at its default connection limit under a
# descriptor limit of 600: murlc's p50 and p99 before and during it, and
# their ratio; the accepts that failed with EMFILE in 2 s of the flood
# (strace, where installed) and murld_accept_pauses_total. With OLD_BUILD
# set (a build directory), that build's murld runs the same case first.
descriptor_flood() { # label, murld binary
  local label=$1 bin=$2 limit=600 flood=1000
  start_listener 'listening on ' "$work/murld.log" bash -c "ulimit -n $limit && exec \"\$0\" \"\$@\"" "$bin" \
    --listen @ADDRESS@ --metrics @ADDRESS@:9700 --timeout 30 || exit 1
  murld_pid=$started_pid address=$started_address
  local limits unloaded loaded emfile=- pauses
  limits=$(sed -n 's/.*(\([0-9]*\) event loops.* at most \([0-9]*\) connections.*/\1 loops, limit \2/p' "$work/murld.log")
  unloaded=$(probe)
  : >"$work/attack.flood"
  "$attack" --address "$address" --silent "$flood" --sources 20 --reconnect --seconds 120 >"$work/attack.flood" &
  attackers=($!)
  wait_for "$work/attack.flood" ready 1
  sleep 2
  if command -v strace >/dev/null; then
    timeout 2 strace -f -e trace=accept4 -o "$work/strace" -p "$murld_pid" 2>/dev/null || true
    emfile=$(grep -c EMFILE "$work/strace" || true)
  fi
  loaded=$(probe)
  pauses=$(curl -s "http://$address:9700/metrics" | awk '$1 == "murld_accept_pauses_total" { print $2 }')
  kill -TERM "${attackers[@]}"
  wait "${attackers[@]}" || true
  attackers=()
  stop
  printf '| %s | %s | %s / %s ms | %s / %s ms | %s | %s | %s | %s |\n' "$label" "$limits" \
    "$(field p50 "$unloaded")" "$(field p99 "$unloaded")" "$(field p50 "$loaded")" "$(field p99 "$loaded")" \
    "$(awk -v a="$(field p99 "$loaded")" -v b="$(field p99 "$unloaded")" 'BEGIN { if (b > 0) printf "%.1f", a / b }')" \
    "$(field failures "$loaded")" "$emfile" "${pauses:--}"
}

echo
echo "reconnecting flood, descriptor limit 600, default connection limit: $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo '| murld | event loops, limit | murlc p50 / p99, unloaded | murlc p50 / p99, flood | p99 ratio | murlc failures | EMFILE in 2 s | accept pauses |'
echo '| --- | --- | --- | --- | --- | --- | --- | --- |'
[[ -n ${OLD_BUILD:-} ]] && descriptor_flood "old ($OLD_BUILD)" "$OLD_BUILD/murld"
descriptor_flood "this build" "$murld"

# A standard stream on a pipe that nobody reads: exchanges go on, and the
# stop with one silent connection held takes --timeout (2 s) and the
# writer's grace at most.
stuck_stream() { # name, stream (1: --show-secrets output, 2: the log)
  local name=$1 stream=$2 fifo=$work/fifo extra=()
  rm -f "$fifo"
  mkfifo "$fifo"
  sleep 1000 <>"$fifo" &
  local sleeper=$!
  if ((stream == 1)); then
    extra=(--show-secrets)
    MURLD_STDOUT=$fifo start --timeout 2 "${extra[@]}"
  else
    MURLD_STDERR=$fifo start --timeout 2
  fi
  local load
  load=$("$build/bench/murl_load" --address "$address" -c 16 -t 3 | sed -n 's/^exchanges \([0-9]*\).*failures \([0-9]*\)/\1 \2/p')
  "$attack" --address "$address" --silent 1 --seconds 30 >/dev/null &
  local silent=$!
  sleep 0.3
  local start=$EPOCHREALTIME status=0
  kill -TERM "$murld_pid"
  wait "$murld_pid" || status=$?
  local took
  took=$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.2f", b - a }')
  murld_pid=
  kill -TERM "$silent" "$sleeper" 2>/dev/null || true
  wait "$silent" "$sleeper" 2>/dev/null || true
  printf '| %s | %s | %s | %s s | %s |\n' "$name" "${load% *}" "${load#* }" "$took" "$status"
}

echo
echo '| stream nobody reads | exchanges in 3 s | failures | SIGTERM to exit, 1 silent connection, --timeout 2 | exit status |'
echo '| --- | --- | --- | --- | --- |'
stuck_stream "standard error (the log)" 2
stuck_stream "standard output (--show-secrets)" 1

# Restart on the address just left, over its TIME_WAIT connections.
start
"$build/bench/murl_load" --address "$address" -c 16 -t 2 >/dev/null
stop
tw=$(ss -Htan state time-wait src "$address" | wc -l)
first=$address
start=$EPOCHREALTIME
MURL_ADDRESS=$first start_murld "$work/restart.log" "$murld" && restarted=yes || restarted=no
took=$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.0f", (b - a) * 1000 }')
second=$("$murld" --listen "$first" 2>&1 >/dev/null) && second_status=0 || second_status=$?
stop
echo
echo "restart: $tw connections in TIME_WAIT, restarted: $restarted, listening after $took ms; a second instance beside it: status $second_status, \"$second\""

# One silent connection with --max-connections 2: murlc does not wait.
start --max-connections 2 --timeout 2
"$attack" --address "$address" --silent 1 --seconds 30 >/dev/null &
silent=$!
sleep 0.3
echo "--max-connections 2, 1 silent connection, 20 murlc runs: $("$attack" --address "$address" --probe 20 --murlc "$murlc")"
kill -TERM "$silent"
wait "$silent" || true
stop

echo
bash "$root/bench/metrics_hold.sh" "$build"

# A stop behind a 200 KB/s log reader: every ok exchange logged or counted, no line torn.
echo
bash "$root/bench/stop_slow_reader.sh" "$build"

# Clients that connect and close at once, from 8 processes, while 2,000
# murlc runs go on: the ok lines that reach a log read at 1 MB/s.
echo
bash "$root/bench/log_flood.sh" "$build" failures
