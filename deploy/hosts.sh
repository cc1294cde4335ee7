#!/bin/bash
# HAProxy and three murld on hosts of their own: network namespaces joined
# over a bridge, with client hosts beside them, all on 10.89.0.0/24, an
# address range that exists only inside this run's namespaces. HAProxy
# runs deploy/haproxy.cfg moved onto these addresses (send-proxy-v2,
# checks of /healthz). Under a steady load of murlc -t runs (one loop per
# client host) and murl_load (a host of its own), each fault in turn hits
# one murld host:
#   delay      35+-15 ms each way on its link (vde_switch and wirefilter)
#   partition  nftables drops its traffic both ways
#   link-down  its interface goes down
#   sigstop    murld stopped, then continued
#   drain      murld SIGTERMed (exit 0 after --drain-seconds), then started again
# and prints, per fault, the exchanges completed and failed, how long
# HAProxy took to take the host out and put it back, the longest murlc
# wait, verifier agreement and the client addresses murld logged. It fails
# when an exchange failed anywhere but on the faulted host, when a session
# is lost or counted twice, when a completed exchange's verifier differs
# from murld's, or when murld logged anything but the client host's own
# address.
# Usage: hosts.sh BUILD_DIR [--long]   (exit 77 where it cannot run;
# MURL_HOSTS_KEEP=DIR keeps the run's logs there)
set -euo pipefail
export LC_ALL=C

build=${1:?usage: hosts.sh BUILD_DIR [--long]}
long=${2:-}
here=$(cd "$(dirname "$0")" && pwd)
skip() { echo "$*: skipped"; exit 77; }

((EUID == 0)) || skip "network namespaces need root"
for tool in ip unshare haproxy nft vde_switch wirefilter setsid; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/deps.sh)"
done
# A mount namespace of this run's own, with an empty /run/netns: the
# namespaces' names meet no other run's, and when the last process here
# ends they go with it, even after a kill that no trap sees.
if [[ -z ${MURL_HOSTS_INSIDE:-} ]]; then
  unshare --mount --propagation private true 2>/dev/null || skip "cannot make a mount namespace"
  MURL_HOSTS_INSIDE=1 exec unshare --mount --propagation private bash "$0" "$@"
fi
mkdir -p /run/netns
mount -t tmpfs murl-hosts /run/netns 2>/dev/null || skip "cannot mount /run/netns"

. "$here/../scripts/lib.sh"
murld=$build/murld
murlc=$build/murlc
load=$build/bench/murl_load

# Seconds: load before each fault, the fault held once its host is out
# (the delay, which takes no host out, is held settle + hold), load after
# the host is back; the clients' -t.
if [ "$long" = --long ]; then settle=5 hold=20 after=5 client_timeout=3 clients=3 load_connections=4
else settle=1 hold=1 after=1 client_timeout=3 clients=3 load_connections=2; fi

work=$(mktemp -d)
run=h$$
net=10.89.0
lb=$net.2
namespaces=() pids=() groups=()
ns() { echo "$run-$1"; }
in_ns() { local n=$1; shift; ip netns exec "$(ns "$n")" "$@"; }

cleanup() {
  local p
  for p in "${pids[@]}"; do kill -CONT "$p" 2>/dev/null || true; kill -KILL "$p" 2>/dev/null || true; done
  for p in "${groups[@]}"; do kill -KILL -- "-$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  for p in "${namespaces[@]}"; do ip netns del "$p" 2>/dev/null || true; done
  umount /run/netns 2>/dev/null || true
  [ -n "${MURL_HOSTS_KEEP:-}" ] && cp -r "$work" "$MURL_HOSTS_KEEP"
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM
trap 'exit 130' INT
fail() {
  echo "FAIL: $*"
  haproxy_says "show info" 2>/dev/null | grep -i drop || true
  for f in "$work"/*.log; do echo "== ${f##*/}"; grep -v 'outcome=ok' "$f" | tail -15; done
  exit 1
}
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", b - a }'; }

# The network: a switch host holding the bridge, every other host joined
# to it by a veth pair (eth0 inside the host, v-NAME on the bridge).
add_host() { # name last-octet
  local n
  n=$(ns "$1")
  ip netns add "$n" || skip "cannot make network namespaces"
  namespaces+=("$n")
  ip -n "$n" link set lo up 2>/dev/null || skip "cannot configure a network namespace (no CAP_NET_ADMIN)"
  [ "$1" = sw ] && return 0
  ip -n "$(ns sw)" link add "v-$1" type veth peer name eth0 netns "$n"
  ip -n "$(ns sw)" link set "v-$1" master br0 up
  ip -n "$n" addr add "$net.$2/24" dev eth0
  ip -n "$n" link set eth0 up
}
[ -c /dev/net/tun ] || skip "no /dev/net/tun for the delay's taps"
add_host sw
ip -n "$(ns sw)" link add br0 type bridge 2>/dev/null || skip "cannot make a bridge"
ip -n "$(ns sw)" link set br0 up
add_host lb 2
for k in 1 2 3; do add_host "m$k" "1$k"; done
for c in $(seq "$clients"); do add_host "c$c" "2$c"; done
add_host load 31
in_ns m1 nft list tables >/dev/null 2>&1 || skip "nftables does not run in a network namespace here"

# The instances, with the HAProxy drop-in's options but for the addresses,
# and PROXY headers believed from the balancer's host alone.
mapfile -t dropin < <(haproxy_dropin_options "$here")
[[ " ${dropin[*]} " == *" --proxy-protocol "* ]] || fail "no --proxy-protocol in the unit's options with murld-haproxy.conf"
start_instance() { # k [log suffix]
  local k=$1
  MURL_ADDRESS=$net.1$k start_listener 'listening on ' "$work/murld$k${2:-}.log" \
    ip netns exec "$(ns "m$k")" "$murld" --listen @ADDRESS@ --metrics "$net.1$k:9700" --threads 2 \
    --proxy-from "$lb/32" "${dropin[@]}" || fail "murld $k did not start"
  pids+=("$started_pid")
  eval "murld_pid_$k=$started_pid"
}
for k in 1 2 3; do start_instance "$k"; done

# The deployed configuration on these addresses, on one thread (with a
# thread per CPU its log to standard error dropped lines under this load,
# as its DroppedLogs counter showed): one
# session line per connection (client address and port, accept time,
# server, termination state) and the health changes on standard error,
# the servers' states on a stats socket inside the balancer's host.
sed -e "s/127\.0\.0\.1:7000/$lb:7000/" \
    -e "s/^\(    server murld\([123]\)\) 127\.0\.0\.[0-9]*:7000/\1 $net.1\2:7000/" \
    -e "s/^global$/global\n    nbthread 1\n    log stderr format iso local0 info\n    stats socket ipv4@127.0.0.1:9999 level operator/" \
    -e "s/^defaults$/defaults\n    log global\n    log-format \"session %ci %cp %Ts.%ms %s %ts %rc\"/" \
    "$here/haproxy.cfg" >"$work/haproxy.cfg"
for k in 1 2 3; do grep -q "server murld$k $net.1$k:7000 send-proxy-v2 check port 9700" "$work/haproxy.cfg" ||
  fail "haproxy.cfg's servers did not move onto the hosts' addresses"; done
ip netns exec "$(ns lb)" haproxy -db -f "$work/haproxy.cfg" 2>"$work/haproxy.log" &
pids+=($!)
haproxy_log=$work/haproxy.log

haproxy_says() { ip netns exec "$(ns lb)" bash -c "exec 3<>/dev/tcp/127.0.0.1/9999 && echo '$1' >&3 && cat <&3"; }
# HAProxy's view of murldK from its stats socket: UP, DOWN, or a step
# between ("UP 1/2": one check failed).
server_status() { haproxy_says "show stat" | awk -F, -v s="murld$1" '$1 == "murld" && $2 == s { print $18 }'; }
# health_after K STATE SECONDS: the time HAProxy holds murldK STATE, within
# SECONDS.
health_after() {
  local i
  for ((i = 0; i <= $3 * 20; i++)); do
    kill -0 "$$" 2>/dev/null || return 1
    [ "$(server_status "$1")" = "$2" ] && { echo "$EPOCHREALTIME"; return 0; }
    sleep 0.05
  done
  return 1
}
# Every server starts UP; one that fails its first two checks is logged
# DOWN.
sleep 2.5
! grep -q "Server murld/murld.* is DOWN" "$haproxy_log" || fail "HAProxy took a server out before any fault"

# The load: per client host a loop of murlc -t runs, one at a time, each
# logged as "START END STATUS VERIFIER"; murl_load on its own host in runs
# of a second, each adding a summary line; all until STOP exists.
client_loop() { # murlc address timeout out stop
  local t0 out rc v
  while [ ! -e "$5" ]; do
    t0=$EPOCHREALTIME
    if out=$("$1" -q -t "$3" --verifier --connect "$2:7000" 2>/dev/null); then
      rc=0 v=${out##*Verifier: } v=${v%%$'\n'*}
    else
      rc=1 v=-
    fi
    echo "$t0 $EPOCHREALTIME $rc $v" >>"$4"
  done
}
load_loop() { # murl_load address connections out stop
  while [ ! -e "$5" ]; do "$1" --address "$2" -c "$3" --threads 1 -t 1 --no-floor >>"$4" 2>&1 || true; done
}
loaders=()
start_load() { # phase
  local c
  loaders=()
  for c in $(seq "$clients"); do
    setsid ip netns exec "$(ns "c$c")" bash -c "$(declare -f client_loop); client_loop $(printf '%q ' "$murlc" "$lb" "$client_timeout" \
      "$work/$1.c$c" "$work/$1.stop") 2>/dev/null" &
    loaders+=($!)
  done
  if [ -x "$load" ]; then
    setsid ip netns exec "$(ns load)" bash -c "$(declare -f load_loop); load_loop $(printf '%q ' "$load" "$lb" "$load_connections" \
      "$work/$1.load" "$work/$1.stop")" &
    loaders+=($!)
  fi
  # Each loop leads a process group of its own (setsid, not being one
  # already, runs it in place), so that its murlc goes with it.
  groups+=("${loaders[@]}")
}
stop_load() { # phase
  local p
  touch "$work/$1.stop"
  for p in "${loaders[@]}"; do wait "$p" || true; done
}

# The faults, each as K_on and K_off for murld host k.
sw_ip() { ip -n "$(ns sw)" "$@"; }
# The host's link moves onto a bridge of its own with tap a-mK, which a
# vde hub joins, through wirefilter's delay, to tap b-mK on the network's
# bridge: both directions wait 20-50 ms.
delay_on() {
  local k=$1 i
  sw_ip tuntap add "a-m$k" mode tap
  sw_ip tuntap add "b-m$k" mode tap
  sw_ip link add "d-m$k" type bridge
  sw_ip link set "d-m$k" up
  sw_ip link set "v-m$k" nomaster
  sw_ip link set "v-m$k" master "d-m$k"
  sw_ip link set "a-m$k" master "d-m$k" up
  sw_ip link set "b-m$k" master br0 up
  # Each of the two in a process group of its own, fed a stdin that never
  # ends (their consoles read it), and this script's children to reap.
  setsid ip netns exec "$(ns sw)" sh -c "sleep infinity | vde_switch --hub --tap a-m$k --sock '$work/vde$k'" \
    </dev/null >"$work/vde$k.out" 2>&1 &
  eval "vde_group_$k=$!"
  groups+=($!)
  for ((i = 0; i < 100; i++)); do [ -S "$work/vde$k/ctl" ] && break; sleep 0.02; done
  [ -S "$work/vde$k/ctl" ] || fail "vde_switch did not start: $(cat "$work/vde$k.out")"
  setsid ip netns exec "$(ns sw)" sh -c "sleep infinity | wirefilter -v '$work/vde$k:tap://b-m$k' -d 35+15" \
    </dev/null >"$work/wirefilter$k.out" 2>&1 &
  eval "wirefilter_group_$k=$!"
  groups+=($!)
}
delay_off() {
  local k=$1
  eval "kill -TERM -- -\$wirefilter_group_$k -\$vde_group_$k; wait \$wirefilter_group_$k \$vde_group_$k" || true
  sw_ip link set "v-m$k" nomaster
  sw_ip link set "v-m$k" master br0
  sw_ip link del "d-m$k"
  sw_ip link del "a-m$k"
  sw_ip link del "b-m$k"
}
partition_on() {
  in_ns "m$1" nft -f - <<'RULES'
table inet murl_partition {
  chain in { type filter hook input priority 0; iifname "eth0" drop; }
  chain out { type filter hook output priority 0; oifname "eth0" drop; }
}
RULES
}
partition_off() { in_ns "m$1" nft delete table inet murl_partition; }
link-down_on() { ip -n "$(ns "m$1")" link set eth0 down; }
link-down_off() { ip -n "$(ns "m$1")" link set eth0 up; }
sigstop_on() { eval "kill -STOP \$murld_pid_$1"; }
sigstop_off() { eval "kill -CONT \$murld_pid_$1"; }
drain_on() { eval "kill -TERM \$murld_pid_$1"; }
# murld must leave by itself, with 0, after its drain; then it starts again.
drain_off() {
  local k=$1 status=0
  eval "wait \$murld_pid_$k" || status=$?
  [ "$status" -eq 0 ] || fail "murld$k exited $status after its drain"
  grep -q 'event=listeners_closed' "$work/murld$k.log" || fail "murld$k did not drain"
  start_instance "$k" -again
}

# The lines of FILE past those counted in MARKS (or all of a new file).
# (Bytes, not lines: the logs grow by the megabyte.)
lines_since() { # marks file
  local from
  from=$(awk -v f="$2" '$2 == f { print $1 }' "$1")
  tail -c +"$((${from:-0} + 1))" "$2"
}
mark() { local f; for f in "$work"/murld*.log "$haproxy_log"; do echo "$(stat -c %s "$f") $f"; done; }

# account FAULT K DOWN: reads the phase's sessions (S), murld lines (M), murlc
# runs (C) and murl_load summaries (L), and prints the fault's row, or
# "error: ..." lines for what breaks the rules.
account() {
  local fault=$1 k=$2 f c
  {
    lines_since "$work/$fault.marks" "$haproxy_log" | awk '$2 == "session" { print "S", $3, $4, $5, $6, $7 }' | sort -k4,4n
    for f in "$work"/murld*.log; do
      c=${f##*/murld}
      lines_since "$work/$fault.marks" "$f" | sed "s/^/M ${c%%[!0-9]*} /"
    done
    for c in $(seq "$clients"); do sed "s/^/C $net.2$c /" "$work/$fault.c$c"; done
    [ -f "$work/$fault.load" ] && sed -n 's/^exchanges \([0-9]*\) .*failures \([0-9]*\)$/L \1 \2/p' "$work/$fault.load"
  } | awk -v lb="$lb" -v faulted="murld$k" -v loader="$net.31" -v fault="$fault" -v down="$3" '
    function field(name,   i) { for (i = 3; i <= NF; i++) if (index($i, name "=") == 1) return substr($i, length(name) + 2); return "" }
    function ip(endpoint) { sub(/:[0-9]+$/, "", endpoint); return endpoint }
    function error(text) { print "error: " fault ": " text; errors++ }
    $1 == "S" { n = ++sessions[$2]; port[$2, n] = $3; accepted[$2, n] = $4; server[$2, n] = $5; state[$2, n] = $6 }
    $1 == "M" {
      peer = field("peer"); via = field("via")
      if (peer == "") next
      seen[ip(peer)]++; vias[ip(via)]++
      if (field("outcome") != "ok") next
      if (ip(peer) == loader) { load_served["murld" $2]++; next }
      v = field("verifier"); times[v]++; host[v] = "murld" $2; from[v] = peer
    }
    $1 == "C" {
      i = ++runs[$2]; wait = $4 - $3; if (wait > longest) longest = wait
      if (i > sessions[$2]) { error("a murlc run from " $2 " has no session in HAProxy'"'"'s log"); next }
      endpoint = $2 ":" port[$2, i]
      if ($5 != 0) {
        failed++
        if (server[$2, i] != faulted) error("a murlc run from " $2 " failed on " server[$2, i])
        # (The stats socket is read every 50 ms or so.)
        else if (down != "-" && accepted[$2, i] > down + 0.5)
          error("a murlc run from " endpoint " failed on " faulted ", sent there after HAProxy took it out")
        next
      }
      completed++
      if (times[$6] != 1) error("verifier " $6 " of a run from " endpoint " logged " times[$6] + 0 " times")
      else if (host[$6] != server[$2, i] || from[$6] != endpoint)
        error("verifier " $6 ": murld logged " from[$6] " on " host[$6] ", HAProxy " endpoint " on " server[$2, i])
      else agreed++
      claimed[$6] = 1
    }
    $1 == "L" { load_ok += $2; load_failed += $3 }
    END {
      for (c in runs) if (runs[c] != sessions[c]) error(c ": " runs[c] " murlc runs, " sessions[c] + 0 " sessions")
      # An exchange murld completed that its murlc did not: only where
      # the fault cut it off.
      for (v in times) if (!(v in claimed) && host[v] != faulted) error(host[v] " served " from[v] " (" v "), and no run completed it")
      # murl_load reuses its ports within a phase: its sessions are
      # counted, not matched one by one.
      for (i = 1; i <= sessions[loader]; i++) {
        if (server[loader, i] == faulted) continue
        if (state[loader, i] == "--") normal[server[loader, i]]++
        else error("a murl_load session ended " state[loader, i] " on " server[loader, i])
      }
      if (sessions[loader] + 0 != load_ok + load_failed)
        error("murl_load counted " load_ok " exchanges and " load_failed " failures, HAProxy " sessions[loader] + 0 " sessions")
      for (i = 1; i <= 3; i++) {
        s = "murld" i
        if (s != faulted && load_served[s] + 0 != normal[s] + 0)
          error(s " served " load_served[s] + 0 " murl_load exchanges, HAProxy relayed " normal[s] + 0)
      }
      addresses = ""
      for (a in seen) { if (a == lb) error("murld logged the balancer " lb " as a client"); addresses = addresses " " a }
      for (a in vias) if (a != lb) error("murld logged a connection via \"" a "\"")
      if (errors) exit 1
      printf "%d %d %d %d %.2f %d/%d%s\n", completed, failed, load_ok, load_failed, longest, agreed, completed, addresses
    }'
}

# phase FAULT K: the load, the fault on murld host K, HAProxy taking it out
# (but for the delay, which need not), the fault ended, HAProxy putting it
# back, more load; then the fault's row in the table.
phase() {
  local fault=$1 k=$2 on off down=- up=- row slow=
  mark >"$work/$fault.marks"
  start_load "$fault"
  sleep "$settle"
  on=$EPOCHREALTIME
  "${fault}_on" "$k"
  if [ "$fault" = delay ]; then
    sleep "$((settle + hold))"
  else
    down=$(health_after "$k" DOWN 20) || fail "$fault: HAProxy kept murld$k in for 20 s"
    sleep "$hold"
  fi
  "${fault}_off" "$k"
  off=$EPOCHREALTIME
  if [ "$down" != - ]; then
    up=$(health_after "$k" UP 20) || fail "$fault: HAProxy did not put murld$k back within 20 s"
  fi
  sleep "$after"
  stop_load "$fault"
  # murld's writer threads may lag the last exchanges a little.
  for _ in $(seq 20); do row=$(account "$fault" "$k" "$down" 2>&1) && break; sleep 0.25; done
  [[ $row != *error:* ]] || fail "$(grep error: <<<"$row" | head -20)"
  # The session lines are the ledger: one lost leaves it short.
  haproxy_says "show info" | grep -qx 'DroppedLogs: 0' || fail "$fault: HAProxy dropped log lines"
  if [ "$fault" = delay ]; then
    ! lines_since "$work/$fault.marks" "$haproxy_log" | grep -q "Server murld/murld$k is DOWN" || down=flapped
    # The delay's proof: exchanges there took a round trip of 40 ms or more.
    slow=$(lines_since "$work/$fault.marks" "$work/murld$k.log" |
           awk -F'duration_ms=' 'NF > 1 && $2 + 0 >= 40 { n++ } END { print n + 0 }')
    ((slow > 0)) || fail "delay: no exchange on murld$k took 40 ms"
  fi
  set -- $row
  awk -v w="$5" -v t="$client_timeout" 'BEGIN { exit !(w <= t + 5) }' ||
    fail "$fault: a murlc run took $5 s, past its -t $client_timeout and 5 s for the process"
  local addresses
  addresses=$(printf '%s\n' "${@:7}" | sort -t. -k4,4n | paste -sd,)
  printf '%-10s %6s %6s %8s %8s %6s %6s %5ss  %-11s %s\n' "$fault" "$1" "$2" "$3" "$4" \
    "$(case $down in -) echo stayed ;; flapped) echo flapped ;; *) elapsed "$on" "$down" ;; esac)" \
    "$([ "$up" = - ] && echo - || elapsed "$off" "$up")" "$5" "$6" "$addresses"
  [ -z "$slow" ] || echo "           ($slow exchanges on murld$k took 40 ms or more)"
}

echo "hosts: HAProxy on $lb, murld on $net.11-13, murlc on $net.21-2$clients (-t $client_timeout), murl_load on $net.31 (-c $load_connections); $(nproc) CPUs"
printf '%-10s %6s %6s %8s %8s %6s %6s %6s  %-11s %s\n' fault murlc failed murl_load failed out back wait verifiers "client addresses"
phase delay 1
phase partition 2
phase link-down 3
phase sigstop 1
phase drain 2
echo "hosts: all checks passed"
