#!/bin/bash
# HAProxy in front of three murld, as deploy/haproxy.cfg sets it up, on
# loopback addresses of their own (127.A.B.1 the balancer, .2-.4 the
# instances, .9 the balancer's source towards them, .5 a murld alone for
# the direct figure). Checks, in order:
#   1. every exchange through the balancer agrees on both sides (murlc
#      --verifier against murld's verifier= fields);
#   2. murld logs the clients' addresses, not the balancer's (via=);
#   3. an instance SIGTERMed mid-run, with --drain-seconds 3, loses no
#      exchange;
#   4. a SIGSTOPped instance is out of rotation within 5 s, and no client
#      (murlc -t) waits past its own time-out;
#   5. throughput through the balancer, printed beside one murld direct;
#   and, after 2, one instance's metrics port held (bench/murl_attack,
#   where built) by silent connections, then by connections that take
#   their answer and stay open: every instance stays UP in the balancer's
#   view and no client fails.
# The quick check on one host; hosts.sh runs the same across hosts of
# their own, under network faults.
# Usage: scale_out.sh BUILD_DIR [--long]   (exit 77 without haproxy)
set -euo pipefail

build=${1:?usage: scale_out.sh BUILD_DIR [--long]}
long=${2:-}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../scripts/lib.sh"
command -v haproxy >/dev/null || { echo "haproxy is not installed: skipped"; exit 77; }
murld=$build/murld
murlc=$build/murlc
load=$build/bench/murl_load

if [ "$long" = --long ]; then rounds=200 drain_clients=8 seconds=10; else rounds=20 drain_clients=4 seconds=1; fi

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -CONT "$p" 2>/dev/null || true; kill -KILL "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; grep -v "^Connect from" "$work/haproxy.log"; for f in "$work"/*.log; do echo "== $f"; tail -20 "$f"; done; exit 1; }
now() { date +%s.%N; }

# A /24 of loopback that nobody else here uses, picked at random so that
# runs side by side do not meet.
base=127.$((RANDOM % 200 + 20)).$((RANDOM % 250 + 1))
lb=$base.1

instance() { # N, extra options...
  local n=$1; shift
  MURL_ADDRESS=$base.$n start_murld "$work/murld$n.log" "$murld" --metrics "$base.$n:9700" --threads 2 "$@" ||
    fail "murld $n did not start"
  pids+=("$murld_pid")
  eval "murld_pid_$n=$murld_pid"
}
# The instances run with the options of the HAProxy drop-in, but for the
# addresses, which instance gives each its own.
mapfile -t dropin < <(haproxy_dropin_options "$here")
[[ " ${dropin[*]} " == *" --proxy-protocol "* ]] || fail "no --proxy-protocol in the unit's options with murld-haproxy.conf"
for n in 2 3 4; do instance $n "${dropin[@]}"; done
instance 5

# The deployed configuration, moved onto this run's addresses, with the
# balancer's health changes logged to its standard error.
sed -e "s/127\.0\.0\.1:7000/$lb:7000/" -e "s/127\.0\.0\.\([234]\):7000/$base.\1:7000/" \
    -e "s/^\(    balance leastconn\)$/\1\n    source $base.9/" \
    -e "s/^global$/global\n    log stderr format raw local0 info/" \
    -e "s/^defaults$/defaults\n    log global/" "$here/haproxy.cfg" >"$work/haproxy.cfg"
haproxy -db -f "$work/haproxy.cfg" 2>"$work/haproxy.log" &
pids+=($!)

# Up once every server has passed its two checks.
through() { "$murlc" -t 5 --verifier --connect "$lb:7000"; }
sleep 2.5
probe=
for _ in $(seq 100); do probe=$(through 2>/dev/null) && break; sleep 0.1; done
probe=$(sed -n 's/^Verifier: //p' <<<"$probe")

# 1 and 2: agreement, and the clients' addresses, over the lines logged
# from here on. The probe's own line may be written after this count is
# taken, so its verifier is left out below.
for n in 2 3 4; do eval "skip_$n=$(($(wc -l <"$work/murld$n.log") + 1))"; done
since() { for n in 2 3 4; do eval "tail -n +\$skip_$n \"$work/murld$n.log\""; done; }
: >"$work/client_verifiers"
for _ in $(seq "$rounds"); do
  out=$(through 2>/dev/null) || fail "an exchange through the balancer failed"
  sed -n 's/^Verifier: //p' <<<"$out" >>"$work/client_verifiers"
done
logged() { since | sed -n 's/.* verifier=\([0-9A-F-]*\).*/\1/p' | { grep -vxF -e "${probe:-none}" || true; } | sort; }
# murld's writer threads may lag a loaded machine's last exchanges.
for _ in $(seq 50); do logged >"$work/service_verifiers"; (($(wc -l <"$work/service_verifiers") >= rounds)) && break; sleep 0.1; done
sort -o "$work/client_verifiers" "$work/client_verifiers"
[ "$(wc -l <"$work/client_verifiers")" -eq "$rounds" ] || fail "murlc printed $(wc -l <"$work/client_verifiers") verifiers of $rounds"
cmp -s "$work/client_verifiers" "$work/service_verifiers" || fail "verifiers differ between murlc and murld"
echo "agreement: $rounds of $rounds exchanges through the balancer have the same verifier on both sides"
relayed=$(since | grep -c "outcome=ok .*via=$base.9:" || true)
from_balancer=$(since | grep -c "peer=$base.9:" || true)
[ "$relayed" -ge "$rounds" ] && [ "$from_balancer" -eq 0 ] || fail "murld logged the balancer as the client ($relayed relayed, $from_balancer as peer)"
echo "client addresses: $relayed ok lines name the client (127.0.0.1), the balancer ($base.9) only after via="
used=0
for n in 2 3 4; do grep -q "outcome=ok" "$work/murld$n.log" && used=$((used + 1)); done
echo "instances that served: $used of 3"

# The metrics port held, while clients go through the balancer: by 48
# silent connections from three addresses to murld2's port 9700, each
# opened again as soon as murld2 closes it; then by 16 from four addresses
# that take their answer and stay open, renewed every second, which fill
# its cap. HAProxy's checks of murld2 must go on passing: no server DOWN,
# no client failed.
hold_metrics_port() { # what holds it, murl_attack's options for that...
  local what=$1 attack=$build/bench/murl_attack
  shift
  if [ ! -x "$attack" ]; then echo "metrics port held ($what): skipped, bench/murl_attack is not built"; return 0; fi
  local log_from=$(($(wc -l <"$work/haproxy.log") + 1))
  "$attack" --address "$base.2" --port 9700 "$@" --first-source $((RANDOM % 5000)) \
    --seconds 8 >"$work/attack.out" 2>&1 &
  local holder=$!
  pids+=($holder)
  for _ in $(seq 100); do grep -q '^ready' "$work/attack.out" && break; sleep 0.05; done
  grep -q '^ready' "$work/attack.out" || fail "murl_attack did not get its connections open"
  client_loop "$work/held" 6
  wait "$holder" || fail "murl_attack failed"
  local ok bad checks_failed down
  read -r ok bad <"$work/held"
  checks_failed=$(tail -n +"$log_from" "$work/haproxy.log" | grep -c 'Health check for server murld/' || true)
  down=$(tail -n +"$log_from" "$work/haproxy.log" | grep -c 'is DOWN' || true)
  echo "metrics port held ($what): $(sed -n 's/^opened \([0-9]*\) .*refused \([0-9]*\) .*/\1 connections opened, \2 turned away at once/p' "$work/attack.out");" \
       "$ok exchanges through the balancer meanwhile, $bad failed; $checks_failed health-check changes, $down servers DOWN"
  [ "$down" -eq 0 ] || fail "HAProxy took a server out while murld2's metrics port was held ($what)"
  [ "$bad" -eq 0 ] || fail "$bad exchanges failed while murld2's metrics port was held ($what)"
}

client_loop() { # file, seconds
  local end=$(($(date +%s) + $2)) ok=0 bad=0
  while [ "$(date +%s)" -lt "$end" ]; do
    if through >/dev/null 2>&1; then ok=$((ok + 1)); else bad=$((bad + 1)); fi
  done
  echo "$ok $bad" >"$1"
}
hold_metrics_port silent --silent 48 --sources 3 --reconnect
hold_metrics_port "answered, kept open" --answered 16 --sources 4

# 3: a drain under load. Clients run exchanges back to back; murld2 gets
# SIGTERM meanwhile and must exit 0 with nothing lost.
loops=()
for i in $(seq "$drain_clients"); do client_loop "$work/drain$i" 6 & loops+=($!); done
sleep 1
kill -TERM "$murld_pid_2"
wait "$murld_pid_2" || fail "murld2 did not exit 0 after its drain"
for p in "${loops[@]}"; do wait "$p"; done
ok=0 lost=0
for i in $(seq "$drain_clients"); do read -r a b <"$work/drain$i"; ok=$((ok + a)); lost=$((lost + b)); done
grep -q 'event=listeners_closed' "$work/murld2.log" || fail "murld2 did not drain"
late=$(awk '/event=drain_started/ { on = 1 } on && /outcome=ok/ { n++ } END { print n + 0 }' "$work/murld2.log")
echo "drain: $ok exchanges completed by $drain_clients clients while murld2 drained and exited ($late of them served by murld2 after its SIGTERM), $lost lost"
[ "$lost" -eq 0 ] || fail "$lost exchanges lost during the drain"

# 4: SIGSTOP murld3 (HAProxy names it murld2: its servers count from 1). Clients with -t 2 keep coming; the balancer's health
# check must take murld3 out within 5 s, and no client may wait past 2 s
# (and a second for starting the process, which -t does not count).
kill -STOP "$murld_pid_3"
stopped_at=$(now)
# The balancer's verdict, timed apart from the clients, each of which may
# wait up to its time-out.
( for _ in $(seq 200); do
    grep -q 'murld/murld2 is DOWN' "$work/haproxy.log" && { now >"$work/down_at"; exit 0; }
    sleep 0.05
  done ) &
watcher=$!
worst=0 timed_out=0 down_after=
while :; do
  t0=$(now)
  "$murlc" -t 2 --connect "$lb:7000" >/dev/null 2>&1 || timed_out=$((timed_out + 1))
  took=$(awk -v a="$t0" -v b="$(now)" 'BEGIN { print b - a }')
  worst=$(awk -v w="$worst" -v t="$took" 'BEGIN { print (t > w) ? t : w }')
  [ -s "$work/down_at" ] && break
  kill -0 "$watcher" 2>/dev/null || break
done
wait "$watcher" || true
[ -s "$work/down_at" ] && down_after=$(awk -v a="$stopped_at" -v b="$(cat "$work/down_at")" 'BEGIN { printf "%.1f", b - a }')
[ -n "$down_after" ] || fail "the stopped murld3 was still in rotation after 10 s"
echo "stopped instance: out of rotation after $down_after s; $timed_out clients timed out meanwhile, the longest wait $worst s (murlc -t 2)"
awk -v d="$down_after" 'BEGIN { exit !(d <= 5) }' || fail "taking the stopped instance out took $down_after s"
awk -v w="$worst" 'BEGIN { exit !(w <= 3) }' || fail "a client waited $worst s, past its time-out of 2 s and a second for the process"
for _ in $(seq 5); do through >/dev/null 2>&1 || fail "an exchange failed once murld3 was out"; done
kill -CONT "$murld_pid_3"

# 5: throughput, one murld direct beside the balancer (now with murld3 and
# murld4 behind it: murld2 has left).
rate() { # address
  if [ -x "$load" ]; then
    "$load" --address "$1" -c 16 -t "$seconds" | sed -n 's/^exchanges \([0-9]*\) (\([0-9]*\)\/s), failures \([0-9]*\)/\2 exchanges\/s, \3 failures/p'
  else
    local end=$(($(date +%s) + seconds)) n=0
    while [ "$(date +%s)" -lt "$end" ]; do "$murlc" "$1" >/dev/null 2>&1 && n=$((n + 1)); done
    echo "$((n / seconds)) exchanges/s (murlc one at a time)"
  fi
}
# murl_load reaches port 7000 of its address: the balancer listens there.
echo "throughput: direct to one murld: $(rate "$base.5"); through HAProxy to two: $(rate "$lb") ($(nproc) CPUs, 16 connections, $seconds s)"
echo "scale-out: all checks passed"
