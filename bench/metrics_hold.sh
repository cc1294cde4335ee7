#!/usr/bin/env bash
# The metrics port against clients that try to hold it, each case against
# a fresh murld with its defaults and --metrics: a health checker asks 40
# times, every half second, /healthz and /metrics in turn, each request
# 20 ms after its connect (as from a busy balancer; in the last case at
# once), and a probe counts as answered when a 200 came within 1 s. The
# cases:
#   silent:    48 connections from 3 addresses that never send a request,
#              each opened again as soon as murld closes it;
#   answered:  16 from 4 addresses, then 80 from 20, that send a whole
#              request, read the answer and stay open, each renewed once
#              a second;
#   churn:     80 from 20 addresses that never send a request, opened
#              again as soon as murld closes them (twice: the second
#              time with the checker's request sent at once).
# With --before MURLD, the same cases against that murld too (an older
# build), case by case, in a column of its own.
#
#   bash bench/metrics_hold.sh [build directory] [--before MURLD]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${BUILD_DIR:-$root/build}}
before=
[[ ${2:-} == --before ]] && before=${3:?--before needs a murld}
. "$root/scripts/lib.sh"
attack=$build/bench/murl_attack
probes=40

work=$(mktemp -d)
holder=
cleanup() {
  [[ -n $holder ]] && kill -KILL "$holder" 2>/dev/null
  stop_servers
  rm -rf "$work"
}
trap cleanup EXIT

# murld binary, the checker's delay (ms), attack options...: the probes
# answered, as "K of 40".
hold_case() {
  local murld=$1 after=$2
  shift 2
  start_murld "$work/murld.log" "$murld" --metrics @ADDRESS@:9700 || exit 1
  "$attack" --address "$murld_address" --port 9700 --first-source $((RANDOM % 5000)) "$@" \
    --seconds $((probes / 2 + 5)) >"$work/attack.out" 2>&1 &
  holder=$!
  wait_for_line "$work/attack.out" '^ready' "$holder" || { echo "murl_attack did not start" >&2; exit 1; }
  sleep 0.5
  local got
  got=$("$attack" --address "$murld_address" --port 9700 --probe-http "$probes" --request-after "$after")
  kill -TERM "$holder"
  wait "$holder" || true
  holder=
  stop_server "$murld_pid" || true
  echo "$(sed -n 's/.*answered \([0-9]*\).*/\1/p' <<<"$got") of $probes"
}

row() { # name, the checker's delay (ms), attack options...
  local name=$1 after=$2
  shift 2
  local now old=
  now=$(hold_case "$build/murld" "$after" "$@")
  [[ -n $before ]] && old=" $(hold_case "$before" "$after" "$@") |"
  echo "| $name |$old $now | $(cut -d' ' -f1-3 /proc/loadavg) |"
}

echo "metrics port held: $(nproc) CPUs, $probes probes per case, each answered within 1 s"
echo
if [[ -n $before ]]; then
  echo '| attack | probes answered, before | probes answered, this build | load average (1, 5, 15 min) at the end |'
  echo '| --- | --- | --- | --- |'
else
  echo '| attack | probes answered | load average (1, 5, 15 min) at the end |'
  echo '| --- | --- | --- |'
fi
row "silent, 48 from 3 addresses, reconnecting" 20 --silent 48 --sources 3 --reconnect
row "answered and kept open, 16 from 4 addresses, renewed every second" 20 --answered 16 --sources 4
row "answered and kept open, 80 from 20 addresses, renewed every second" 20 --answered 80 --sources 20
row "head-less churn, 80 from 20 addresses" 20 --silent 80 --sources 20 --reconnect
row "head-less churn, 80 from 20 addresses, the checker's request at once" 0 --silent 80 --sources 20 --reconnect
