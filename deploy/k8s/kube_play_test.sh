#!/bin/bash
# The image and the Deployment, run for real under podman, in namespaces
# of the test's own: a network namespace (the pods' bridge, addresses and
# traffic stay in it), a mount namespace with /run and /var/lib on tmpfs
# (podman's and CNI's state, and a storage of its own under a temporary
# directory: the host's podman storage is never touched) and a PID
# namespace, whose end takes every process podman left with it.
#   1. the image: built by deploy/build_image.sh, its labels, size and files;
#   2. murld as PID 1 of a read-only container: a non-root user, the log on
#      standard error, SIGTERM drains (/healthz 503), a second one stops it
#      at once with status 0;
#   3. deploy/k8s/murld.yaml played by `podman kube play` (one replica:
#      podman 4.3 publishes every container port on the host, so a second
#      pod cannot start beside the first): the security context as the
#      container got it, an exchange of murlc through HAProxy
#      (send-proxy-v2, as the manifest's --proxy-protocol wants) with its
#      verifier and the client's own address in the pod's log, /healthz
#      and /metrics, and no process in the pod but murld;
#   4. the stop: SIGTERM with the manifest's grace period (what the kubelet
#      does; podman 4.3's `kube down` kills at once), an exchange still
#      served while /healthz answers 503, exit 0 after --drain-seconds,
#      then `podman kube down` removes the pod and nothing is left.
# Usage: kube_play_test.sh BUILD_DIR VERSION SOURCE-URL; MURL_PYTHON3 names
# a python3 with the yaml module when the first one lacks it. Exits 77,
# saying why, where podman cannot run: not root, a package missing, no
# namespaces.
set -euo pipefail
[[ -n ${MURL_KUBE_TRACE:-} ]] && set -x

here=$(cd "$(dirname "$0")" && pwd)
build=${1:?usage: kube_play_test.sh BUILD_DIR VERSION SOURCE-URL}
version=${2:?version missing}
source_url=${3:?source URL missing}
skip() { echo "$*: skipped"; exit 77; }

if [[ ${MURL_KUBE_INSIDE:-} != 1 ]]; then
  ((EUID == 0)) || skip "rootful podman needs root"
  for tool in podman runc catatonit conmon haproxy curl unshare ip; do
    command -v "$tool" >/dev/null || [[ -x /usr/libexec/podman/$tool ]] || skip "$tool is not installed"
  done
  unshare --net --mount --pid --fork --mount-proc --propagation private true 2>/dev/null ||
    skip "cannot make network, mount and PID namespaces here"
  # podman's cgroupfs manager leaves the pods' cgroups (empty) on the
  # host's hierarchies: those that were not there before go, deepest
  # first; rmdir takes none that a process still uses.
  cgroups() { find /sys/fs/cgroup -mindepth 2 -maxdepth 4 -type d -path '*libpod_parent*' 2>/dev/null | sort; }
  work=$(mktemp -d)
  cgroups >"$work/cgroups.before"
  trap 'cgroups | comm -13 "$work/cgroups.before" - | sort -r | xargs -r rmdir 2>/dev/null; rm -rf "$work"' EXIT
  status=0
  MURL_KUBE_INSIDE=1 MURL_KUBE_WORK=$work unshare --net --mount --pid --fork --mount-proc --propagation private \
    bash "$0" "$@" || status=$?
  exit "$status"
fi

work=$MURL_KUBE_WORK
ip link set lo up
mount -t tmpfs -o mode=0755 tmpfs /run
# CNI keeps its leases under /var/lib/cni; dpkg's database stays in view
# for the image's copyright files.
mkdir "$work/dpkg"
mount --bind /var/lib/dpkg "$work/dpkg"
mount -t tmpfs -o mode=0755 tmpfs /var/lib
mkdir /var/lib/dpkg
mount --move "$work/dpkg" /var/lib/dpkg

# runc: crun refuses cgroups in hybrid mode, as some hosts have them. No
# ulimits of podman's own: a sandbox may forbid raising them. cgroupfs and
# a file for events: no systemd is needed.
cat >"$work/containers.conf" <<'EOF'
[containers]
default_ulimits = []
[engine]
cgroup_manager = "cgroupfs"
events_logger = "file"
EOF
export CONTAINERS_CONF=$work/containers.conf
options=(--root "$work/storage" --runroot /run/storage --runtime runc --network-config-dir "$work/cni")
pm() { podman "${options[@]}" "$@"; }
podman_info=$(pm info --format '{{.Host.OCIRuntime.Name}}' 2>&1) || skip "podman cannot run here (${podman_info##*$'\n'})"

image=localhost/murld:$version
pod=murld-pod-0
ctr=$pod-murld
one=$work/murld.yaml
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  pm pod rm --force --all >/dev/null 2>&1 || true
  pm rm --force --all >/dev/null 2>&1 || true
  pm rmi --force --all >/dev/null 2>&1 || true
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  for c in pid1 "$ctr"; do pm logs "$c" 2>&1 | tail -20 | sed "s/^/$c: /" || true; done
  [[ -f $work/haproxy.log ]] && sed 's/^/haproxy: /' "$work/haproxy.log"
  exit 1
}
now() { date +%s.%N; }
since() { awk -v from="$1" -v to="$(now)" 'BEGIN { printf "%.1f", to - from }'; }
# until SECONDS COMMAND...: true once COMMAND succeeds, tried every 0.1 s.
until_true() {
  local tries=$(($1 * 10)) i
  shift
  for ((i = 0; i < tries; i++)); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}
# Whole, then searched: grep -q would close the pipe on podman mid-write.
logged() { grep -qE -- "$2" <<<"$(pm logs "$1" 2>&1)"; }
status_of() { curl -s -o /dev/null -w '%{http_code}' --max-time 2 "http://$1:9700/healthz"; }
host_pid() { pm inspect "$1" --format '{{.State.Pid}}'; }
address_of() { pm inspect "$1" --format '{{range .NetworkSettings.Networks}}{{.IPAddress}}{{end}}'; }

# 1. The image.
started=$(now)
bash "$here/../build_image.sh" "$build/murld" "$version" "$source_url" "${options[@]}" >/dev/null ||
  fail "build_image.sh failed"
echo "image $image built in $(since "$started") s, $(pm image inspect "$image" --format '{{.Size}}') bytes:"
label() { pm image inspect "$image" --format "{{index .Labels \"org.opencontainers.image.$1\"}}"; }
[[ $(label version) == "$version" && $(label source) == "$source_url" && $(label licenses) == MIT ]] ||
  fail "labels: version $(label version), source $(label source), licenses $(label licenses)"
[[ $(pm image inspect "$image" --format '{{.Config.User}}') == 65532:65532 ]] || fail "the image's user is not 65532"
root=$(pm image mount "$image")
(cd "$root" && find . -type f -printf '  %-48p %9s\n' | sort)
pm image unmount "$image" >/dev/null

# 2. murld as PID 1, the image's own entry point with options of its own.
pm run -d --name pid1 --read-only "$image" --listen 0.0.0.0 --metrics 0.0.0.0:9700 --drain-seconds 30 >/dev/null
until_true 10 logged pid1 'listening on' || fail "the container's murld did not start"
pid=$(host_pid pid1)
read -r _ nspid < <(grep NSpid "/proc/$pid/status" | awk '{print $1, $NF}')
[[ $nspid == 1 ]] || fail "murld is PID $nspid in its container, not 1"
grep -qE '^Uid:\s+65532\s' "/proc/$pid/status" || fail "murld does not run as 65532"
[[ -z $(pm logs pid1 2>/dev/null) ]] || fail "murld wrote to standard output"
address=$(address_of pid1)
pm kill --signal TERM pid1 >/dev/null
until_true 5 logged pid1 'SIGTERM: draining' || fail "no drain after SIGTERM"
[[ $(status_of "$address") == 503 ]] || fail "/healthz does not answer 503 while draining"
started=$(now)
pm kill --signal TERM pid1 >/dev/null
code=$(timeout 10 podman "${options[@]}" wait pid1) || fail "a second SIGTERM did not stop murld within 10 s"
[[ $code == 0 ]] || fail "murld exited $code after a second SIGTERM"
echo "PID 1: uid 65532, log on standard error, SIGTERM drains (/healthz 503), a second one: exit 0 in $(since "$started") s"
pm rm pid1 >/dev/null

# 3. The Deployment.
eval "$("${MURL_PYTHON3:-python3}" "$here/check_manifests.py" "$here/murld.yaml" "$here/../Containerfile" "$version" --facts)"
sed 's/^  replicas: 3$/  replicas: 1/' "$here/murld.yaml" >"$one"
! cmp -s "$here/murld.yaml" "$one" || fail "no 'replicas: 3' line to play as one replica"
started=$(now)
pm kube play "$one" >"$work/play.out" 2>&1 || { cat "$work/play.out"; fail "podman kube play failed"; }
until_true 15 logged "$ctr" 'event=metrics' || fail "the pod's murld did not start"
echo "kube play: pod running in $(since "$started") s"
address=$(address_of "$(pm pod inspect "$pod" --format '{{.InfraContainerID}}')")
security=$(pm inspect "$ctr" --format '{{.Config.User}} {{.HostConfig.ReadonlyRootfs}} {{.HostConfig.SecurityOpt}} {{.HostConfig.Memory}} {{.HostConfig.CpuQuota}}/{{.HostConfig.CpuPeriod}}')
pid=$(host_pid "$ctr")
kernel=$(grep -E '^(CapEff|CapBnd|NoNewPrivs|Seccomp):' "/proc/$pid/status" | tr -s '\t ' ' ' | paste -sd ' ')
echo "pod $pod at $address: user, read-only, options, memory, CPU quota: $security; $kernel"
[[ $security == "65532:65532 true "*no-new-privileges* ]] || fail "the security context was not applied"
# No capability, none to gain, a seccomp filter (2: filtering).
[[ $kernel == "CapEff: 0000000000000000 CapBnd: 0000000000000000 NoNewPrivs: 1 Seccomp: 2" ]] ||
  fail "murld's process: $kernel"

# HAProxy on this namespace's loopback sends the PROXY header that the
# manifest's load balancer would; podman holds port 7000 here.
cat >"$work/haproxy.cfg" <<EOF
global
    log stderr format raw local0 info
defaults
    log global
    mode tcp
    timeout connect 2s
    timeout client 12s
    timeout server 12s
listen keys
    bind 127.0.0.1:7001
    server pod $address:7000 send-proxy-v2
EOF
haproxy -db -f "$work/haproxy.cfg" 2>"$work/haproxy.log" &
pids+=($!)
exchange() { "$build/murlc" -q -t 5 --verifier -p 7001 127.0.0.1 | sed -n 's/^Verifier: //p'; }
until_true 5 exchange || fail "no exchange through HAProxy with the pod"
verifier=$(exchange)
[[ -n $verifier ]] || fail "murlc printed no verifier"
until_true 5 logged "$ctr" "verifier=$verifier" || fail "the pod's log lacks verifier $verifier"
line=$(pm logs "$ctr" 2>&1 | grep "verifier=$verifier")
[[ $line == *'peer=127.0.0.1:'* && $line == *"via="* ]] || fail "the pod's log does not name the client's address: $line"
[[ $(status_of "$address") == 200 ]] || fail "/healthz does not answer 200"
metrics=$(curl -sf --max-time 2 "http://$address:9700/metrics") || fail "no answer from /metrics"
grep -qE '^murld_exchanges_total\{outcome="ok"\} [1-9]' <<<"$metrics" || fail "/metrics does not count the exchanges"
pid=$(host_pid "$ctr")
namespace=$(readlink "/proc/$pid/ns/pid")
in_pod=$(for p in /proc/[0-9]*; do
           if [[ $(readlink "$p/ns/pid" 2>/dev/null) == "$namespace" ]]; then echo "${p#/proc/}"; fi
         done)
[[ $in_pod == "$pid" ]] || fail "processes in the pod's PID namespace besides murld: $in_pod"
echo "exchange through HAProxy: verifier $verifier in the pod's log, peer 127.0.0.1; /healthz 200, /metrics; murld alone in its PID namespace"

# 4. The stop, as the kubelet does it: SIGTERM, SIGKILL after the grace.
started=$(now)
pm pod stop --time "$grace" "$pod" >"$work/stop.out" 2>&1 &
stopper=$!
until_true 5 logged "$ctr" 'SIGTERM: draining' || fail "no drain after SIGTERM"
late=$(exchange) || fail "no exchange while draining"
[[ -n $late ]] || fail "no verifier while draining"
[[ $(status_of "$address") == 503 ]] || fail "/healthz does not answer 503 while draining"
wait "$stopper" || { cat "$work/stop.out"; fail "podman pod stop failed"; }
stopped=$(since "$started")
code=$(pm inspect "$ctr" --format '{{.State.ExitCode}}')
[[ $code == 0 ]] || fail "murld exited $code, not 0, on SIGTERM"
logged "$ctr" 'event=drained' || fail "the log has no end of drain"
awk -v t="$stopped" -v d="$drain" -v g="$grace" 'BEGIN { exit !(t >= d && t < g) }' ||
  fail "the stop took $stopped s, not between --drain-seconds $drain and the grace $grace"
pm kube down "$one" >"$work/down.out" 2>&1 || { cat "$work/down.out"; fail "podman kube down failed"; }
[[ -z $(pm ps --all --quiet) && -z $(pm pod ps --quiet) ]] || fail "containers or pods left after kube down"
echo "stop: exchange served while draining (verifier $late), /healthz 503, exit 0 after $stopped s (drain $drain s, grace $grace s); kube down left nothing"
