#!/usr/bin/env bash
# murlc and murld as installed from this tree's Debian packages, under a
# real systemd: a minimal Debian 12 root (built once with debootstrap and
# kept under /var/tmp, keyed by its package list), a copy of it with the
# two packages installed, booted by systemd-nspawn on a private network.
# Checks, in order:
#   1. murld is enabled and active after boot (READY=1 came);
#   2. 20 murlc exchanges, each verifier in murld's journal; IPv6 served;
#   3. systemctl reload switches the prime;
#   4. journal priorities: -p notice holds exactly the failed exchanges,
#      and a start-up failure is filed at err;
#   5. security: systemd-analyze rates the unit at most 2.0;
#   6. 15 s of exchanges, scrapes, health checks, reloads and short frames
#      bring no restart and no error;
#   7. a SIGSTOPped murld is restarted by the watchdog and serves again;
#   8. systemctl stop drains and ends with Result=success;
#   9. the HAProxy drop-in: its options, or those of /etc/default/murld
#      with the PROXY protocol after them, and the unit's own without it.
# The root holds no procps: the unit's reload needs nothing but the shell.
# Exits 77 (skipped) only where debootstrap or systemd-nspawn cannot run
# (without root, in a user namespace, in a container that cannot nest one).
# Usage: system_test.sh PACKAGES_DIR   (as root)
set -euo pipefail
. "$(dirname "$0")/../../scripts/lib.sh"
packages=$(cd "${1:?usage: system_test.sh PACKAGES_DIR}" && pwd)
skip() { echo "skipped: $*"; exit 77; }
((EUID == 0)) || skip "debootstrap and systemd-nspawn need root"
# Root of a user namespace (unshare -r, a rootless builder) maps no other
# user and makes no device node, which a Debian root holds.
[[ $(awk '{ print $1, $2, $3 }' /proc/self/uid_map) == "0 0 4294967295" ]] ||
  skip "root of a user namespace: debootstrap and systemd-nspawn need the host's root"
for tool in debootstrap systemd-nspawn; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done
for tool in nsenter flock curl; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed (scripts/deps.sh installs it)"; exit 1; }
done
debs=("$packages"/murlc_*.deb "$packages"/murld_*.deb)
for d in "${debs[@]}"; do [[ -f $d ]] || { echo "no package $d: run the debian_package test first"; exit 1; }; done
test_start=$(date +%s.%N)
since() { awk -v a="$1" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }'; }

# -- The root, once per package list --------------------------------------
include=systemd,systemd-sysv,dbus,libnss-systemd,libssl3
cache=/var/tmp/murld-system
mkdir -p "$cache"
root=$cache/root-$(printf 'bookworm minbase %s\n' "$include" | sha256sum | cut -c1-16)
(
  flock 9
  if [[ ! -d $root ]]; then
    rm -rf "$root.partial"
    echo "== debootstrap into $root (once)"
    t=$(date +%s.%N)
    if ! timeout 900 debootstrap --variant=minbase --include="$include" bookworm "$root.partial" "$(debian_mirror)" \
         >"$cache/debootstrap.log" 2>&1; then
      tail -5 "$cache/debootstrap.log"
      rm -rf "$root.partial"
      exit 77
    fi
    mv "$root.partial" "$root"
    echo "debootstrap: $(since "$t") s"
  fi
) 9>"$cache/lock" || { (($? == 77)) && skip "debootstrap cannot build a Debian 12 root here (see above)"; exit 1; }

# -- A copy with the packages, booted -------------------------------------
work=$(mktemp -d "$cache/run.XXXXXX")
machine=murld-test-$$
nspawn=
pid=
cleanup() {
  # Best effort: a container that powered off unclean, or a cgroup that a
  # late process still holds, must not turn a passed run into a failure.
  set +e
  if [[ -n $nspawn ]] && kill -0 "$nspawn" 2>/dev/null; then
    [[ -n $pid ]] && timeout 10 nsenter -t "$pid" -m -u -i -n -p -r -w systemctl poweroff >/dev/null 2>&1
    for _ in $(seq 100); do kill -0 "$nspawn" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$nspawn" 2>/dev/null || true
  fi
  [[ -n $nspawn ]] && wait "$nspawn" 2>/dev/null
  # nspawn without a host systemd leaves its cgroups behind, empty.
  for tree in /sys/fs/cgroup/systemd /sys/fs/cgroup/unified; do
    for d in payload supervisor; do
      [[ -d $tree/$d ]] && find "$tree/$d" -depth -type d -exec rmdir {} + 2>/dev/null
    done
  done
  rm -rf "/run/systemd/nspawn/propagate/$machine" "$work"
  return 0
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  [[ -n $pid ]] && inside journalctl --no-pager -n 40 -o short-monotonic 2>/dev/null
  tail -20 "$work/console.log" 2>/dev/null
  exit 1
}

cp -a "$root" "$work/root"
cp "${debs[@]}" "$work/root/tmp/"
# In a chroot the maintainer scripts enable the unit; nothing runs to start it.
timeout 300 chroot "$work/root" sh -c 'dpkg -i /tmp/*.deb' >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i"; }

SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1 systemd-nspawn -D "$work/root" -M "$machine" -b --register=no --keep-unit \
  --private-network </dev/null >"$work/console.log" 2>&1 &
nspawn=$!
boot=$(date +%s.%N)
# The container's PID 1: the child of nspawn that runs systemd, ready once
# its private bus socket exists.
for _ in $(seq 300); do
  kill -0 "$nspawn" 2>/dev/null || break
  for c in $(cat /proc/"$nspawn"/task/*/children 2>/dev/null); do
    [[ $(cat /proc/"$c"/comm 2>/dev/null) == systemd ]] && pid=$c
  done
  [[ -n $pid && -e /proc/$pid/root/run/systemd/private ]] && break
  sleep 0.1
done
if [[ -z $pid || ! -e /proc/$pid/root/run/systemd/private ]]; then
  tail -5 "$work/console.log"
  kill -0 "$nspawn" 2>/dev/null || skip "systemd-nspawn cannot boot a container here (see above)"
  fail "no systemd in the container within 30 s"
fi
inside() { timeout 60 nsenter -t "$pid" -m -u -i -n -p -r -w "$@"; }
net() { timeout 20 nsenter -t "$pid" -n "$@"; } # a host program on the container's network
state=$(inside systemctl is-system-running --wait) || true
[[ $state == running ]] || { inside systemctl --failed --no-pager; fail "system is $state"; }
echo "booted in $(since "$boot") s"

# 1. Enabled, and active: with Type=notify that means READY=1 came.
[[ $(inside systemctl is-enabled murld) == enabled ]] || fail "murld is not enabled"
[[ $(inside systemctl is-active murld) == active ]] || fail "murld is not active"
main_pid=$(inside systemctl show -p MainPID --value murld)
echo "1. murld enabled and active, main PID $main_pid"

# 2. Exchanges; murlc's verifiers in the journal.
journal() { inside journalctl _SYSTEMD_UNIT=murld.service -o cat --no-pager "$@"; }
verifiers=()
for _ in $(seq 20); do
  out=$(inside murlc --verifier 127.0.0.1 2>/dev/null | tr -d '\0') || fail "murlc failed"
  verifiers+=("$(sed -n 's/^Verifier: //p' <<<"$out")")
done
sleep 0.2 # the log's writer batches its lines
logged=$(journal)
for v in "${verifiers[@]}"; do
  [[ -n $v && $logged == *"outcome=ok "*"verifier=$v"* ]] || fail "verifier '$v' is not in murld's journal"
done
prime() { # the first frame, in hex, from ADDRESS
  net bash -c "exec 3<>/dev/tcp/$1/7000 && head -c 16 <&3 | od -An -tx1 | tr -d ' \n'"
}
[[ $(prime ::1) == "$(prime 127.0.0.1)" && -n $(prime ::1) ]] || fail "no prime over IPv6"
echo "2. 20 exchanges, each verifier in the journal; the same prime over IPv4 and IPv6"

# 3. A reload switches the prime.
rotations() { journal | grep -c 'event=prime_rotated' || true; }
before=$(prime 127.0.0.1)
n=$(rotations)
inside systemctl reload murld || fail "systemctl reload"
for _ in $(seq 600); do (($(rotations) > n)) && break; sleep 0.1; done
(($(rotations) > n)) || fail "no prime_rotated within 60 s of the reload"
after=$(prime 127.0.0.1)
[[ -n $after && $after != "$before" ]] || fail "the prime stayed $before"
echo "3. reload: prime $before -> $after"

# 4. Priorities. Short frames are the failures; -p notice must list
# exactly murld's lines of failed exchanges and the summaries that count
# the rest of each second's, and no start-up fact.
short_frame() { net bash -c 'exec 3<>/dev/tcp/127.0.0.1/7000 && head -c 16 <&3 >/dev/null && printf abc >&3'; }
short_frames_at_notice() {
  journal -p notice | awk '/outcome=short_frame/ { n++ }
    /event=failure_summary reason=short_frame/ { sub(/.* count=/, ""); n += $1 } END { print n + 0 }'
}
known=$(short_frames_at_notice)
for _ in 1 2 3; do short_frame; done
for _ in $(seq 50); do (($(short_frames_at_notice) >= known + 3)) && break; sleep 0.1; done
(($(short_frames_at_notice) >= known + 3)) || fail "the short frames are not at notice: $(journal -p notice)"
failures=$(journal | grep -E 'outcome=|event=failure_summary' | grep -v 'outcome=ok ' || true)
notice=$(journal -p notice)
[[ $notice == "$failures" ]] || { printf 'failures:\n%s\nat notice:\n%s\n' "$failures" "$notice"; fail "-p notice is not the failures"; }
[[ $(journal -p info) == *"event=listening"* ]] || fail "the start-up line is not at info"
inside systemd-run --quiet --wait -u murld-clash /usr/sbin/murld --listen 127.0.0.1 >/dev/null 2>&1 &&
  fail "a second murld on port 7000 started"
clash=$(inside journalctl _SYSTEMD_UNIT=murld-clash.service -p err -o cat --no-pager)
[[ $clash == *"murld: cannot listen on 127.0.0.1:7000"* ]] || fail "the start-up failure is not at err: '$clash'"
echo "4. priorities: $(wc -l <<<"$notice") failures at notice and nothing else; '$clash' at err"

# 5. The sandbox as systemd itself rates it.
report=$(inside systemd-analyze security murld --no-pager 2>&1) || true
rating=$(sed -n 's/.*Overall exposure level for murld\.service: \([0-9.]*\).*/\1/p' <<<"$report")
[[ -n $rating ]] || { printf '%s\n' "$report"; fail "no exposure rating"; }
awk -v r="$rating" 'BEGIN { exit !(r + 0 <= 2.0) }' || fail "exposure $rating is over 2.0"
echo "5. systemd-analyze security murld: $rating"

# 6. Mixed work: nothing may kill murld (a filtered system call would
# show as a restart) or make it log an error.
restarts=$(inside systemctl show -p NRestarts --value murld)
main_pid=$(inside systemctl show -p MainPID --value murld)
rounds=0 reloads=0
end=$((SECONDS + 15)) next_reload=$((SECONDS + 4))
while ((SECONDS < end)); do
  inside murlc 127.0.0.1 >/dev/null 2>&1 || fail "murlc failed during the mixed work"
  [[ $(net curl -sf -m 5 http://127.0.0.1:9700/metrics) == *$'\nmurld_'* ]] || fail "/metrics"
  [[ $(net curl -sf -m 5 http://127.0.0.1:9700/healthz) == ok ]] || fail "/healthz"
  short_frame
  if ((SECONDS >= next_reload)); then
    inside systemctl reload murld || fail "reload during the mixed work"
    reloads=$((reloads + 1)) next_reload=$((SECONDS + 4))
  fi
  rounds=$((rounds + 1))
done
[[ $(inside systemctl show -p NRestarts --value murld) == "$restarts" ]] || fail "murld restarted during the mixed work"
[[ $(inside systemctl show -p MainPID --value murld) == "$main_pid" ]] || fail "murld's main process changed"
killed=$(inside journalctl -u murld -o cat --no-pager | grep -E 'SIGSYS|status=31' || true)
[[ -z $killed ]] || fail "$killed"
errors=$(journal -p err)
[[ -z $errors ]] || fail "murld logged errors: $errors"
echo "6. 15 s mixed work: $rounds rounds (exchange, /metrics, /healthz, short frame), $reloads reloads; no restart"

# 7. The watchdog: a stopped murld is killed and started again.
inside sh -c 'kill -STOP "$1"' sh "$main_pid"
stopped_at=$(date +%s.%N)
new_pid=$main_pid
for _ in $(seq 400); do
  new_pid=$(inside systemctl show -p MainPID --value murld)
  [[ $new_pid != "$main_pid" && $new_pid != 0 && $(inside systemctl is-active murld) == active ]] && break
  sleep 0.1
done
[[ $new_pid != "$main_pid" && $new_pid != 0 ]] || fail "murld was not restarted within 40 s of its SIGSTOP"
restart_time=$(since "$stopped_at")
[[ $(inside journalctl -u murld -o cat --no-pager) == *"Failed with result 'watchdog'"* ]] ||
  fail "the restart was not the watchdog's"
inside murlc 127.0.0.1 >/dev/null 2>&1 || fail "the restarted murld does not serve"
echo "7. watchdog: SIGSTOPped murld restarted after $restart_time s, and serves"

# 8. Stop: the drain's lines, and a clean result.
inside systemctl stop murld || fail "systemctl stop"
tail_lines=$(journal | tail -n 5)
[[ $tail_lines == *"event=drain_started"* && $tail_lines == *"event=drained"* ]] || fail "no drain lines: $tail_lines"
result=$(inside systemctl show -p Result --value murld)
[[ $result == success ]] || fail "Result=$result"
echo "8. stop: drained, Result=$result"

# 9. The drop-in, with /etc/default/murld unset and set, then without it.
command_line() {
  local main
  for _ in $(seq 100); do
    main=$(inside systemctl show -p MainPID --value murld)
    [[ $main != 0 && $(inside systemctl is-active murld) == active ]] && break
    sleep 0.1
  done
  inside sh -c 'tr "\0" " " </proc/"$1"/cmdline' sh "$main"
}
restart_with() { # WANTED-OPTIONS
  inside systemctl daemon-reload && inside systemctl restart murld || fail "restart murld"
  local got
  got=$(command_line)
  [[ $got == "/usr/sbin/murld $1 " ]] || fail "murld runs as '$got', not with '$1'"
}
proxied_peer() { # a PROXY header naming 198.51.100.7, then a key of 2
  net bash -c 'exec 3<>/dev/tcp/127.0.0.1/7000 && printf "PROXY TCP4 198.51.100.7 127.0.0.1 4321 7000\r\n" >&3 &&
               head -c 16 <&3 >/dev/null && printf "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\2" >&3 && head -c 16 <&3 >/dev/null'
  sleep 0.3
  journal | grep -q 'peer=198.51.100.7:4321' || fail "murld did not read the PROXY header"
  inside murlc -t 5 127.0.0.1 >/dev/null 2>&1 && fail "murld with the drop-in served a client without a PROXY header"
  return 0
}
inside mkdir -p /etc/systemd/system/murld.service.d
inside cp /usr/share/doc/murld/examples/murld-haproxy.conf /etc/systemd/system/murld.service.d/haproxy.conf
restart_with "--listen 127.0.0.1 --metrics 127.0.0.1:9700 --drain-seconds 3 --log-format logfmt --proxy-protocol"
proxied_peer
site_opts="--listen 127.0.0.1 --metrics 127.0.0.1:9700 --log-format json"
inside sh -c "echo 'MURLD_OPTS=\"$site_opts\"' >>/etc/default/murld"
restart_with "$site_opts --proxy-protocol"
proxied_peer
[[ $(journal -n 1) == "{"* ]] || fail "/etc/default/murld's --log-format json did not apply: $(journal -n 1)"
inside systemctl reload murld || fail "systemctl reload with the drop-in"
inside rm /etc/systemd/system/murld.service.d/haproxy.conf
restart_with "$site_opts"
inside murlc -t 5 127.0.0.1 >/dev/null 2>&1 || fail "murld without the drop-in does not serve murlc"
echo "9. drop-in: its options; with /etc/default/murld, that file's and --proxy-protocol; without it, the file's alone"

inside systemctl poweroff || true
for _ in $(seq 200); do kill -0 "$nspawn" 2>/dev/null || break; sleep 0.1; done
kill -0 "$nspawn" 2>/dev/null && fail "the container did not power off within 20 s"
echo "system test: $(since "$test_start") s in all; watchdog restart $restart_time s; exposure $rating"
