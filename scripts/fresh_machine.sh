#!/usr/bin/env bash
# CI as a stock Debian 12 would run it: a clean clone of this repository's
# committed HEAD, in a minimal Debian root (debootstrap --variant=minbase,
# plus git and ca-certificates, nothing else), entered with systemd-nspawn.
# Two stages there:
#   deps     scripts/deps.sh, on the host's network, so that apt reaches
#            the archive the host's apt uses;
#   ci       .ci/run with CI=true and no standard input, on a private
#            network (loopback only), as sandboxed builders give it.
# Whatever deps.sh forgot shows as a failure of the second. The root is
# built once and kept under /var/tmp/murl-fresh; every run works in a new
# copy of it. Limited to MURL_FRESH_CPUS CPUs (6 unless set), which nproc,
# and so the build and ctest, follow inside. Not part of CI: it takes
# about as long as CI twice over. Prints each stage's result and time;
# exits 1 if any failed, 77 where debootstrap or systemd-nspawn cannot run.
# Usage: fresh_machine.sh   (as root)
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
. "$src/scripts/lib.sh"
skip() { echo "skipped: $*"; exit 77; }
((EUID == 0)) || skip "debootstrap and systemd-nspawn need root"
for tool in debootstrap systemd-nspawn git taskset; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done
cpus=${MURL_FRESH_CPUS:-6}
cache=/var/tmp/murl-fresh
include=git,ca-certificates
root=$cache/root-$(printf 'bookworm minbase %s\n' "$include" | sha256sum | cut -c1-16)
logs=$cache/last
mkdir -p "$cache"
rm -rf "$logs"
mkdir -p "$logs"

results=()
failed=0
stage() { # name, command... (its output in $logs/NAME.log)
  local name=$1 start=$SECONDS status=0
  shift
  echo "== $name ($logs/$name.log)"
  "$@" >"$logs/$name.log" 2>&1 </dev/null || status=$?
  results+=("$(printf '%-10s %-6s %5d s' "$name" "$( ((status == 0)) && echo ok || echo FAILED)" $((SECONDS - start)))")
  if ((status != 0)); then
    failed=1
    tail -n 40 "$logs/$name.log"
  fi
  return "$status"
}
report() {
  echo "== stages (on $cpus of $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg) at the end)"
  printf '%s\n' "${results[@]}"
  # What ctest said of each build and scripts/test.sh of each stage, when
  # the ci stage got that far; skipped tests by name (a test skipped here
  # for want of what the container cannot give is no failure).
  sed 's/\x1b\[[0-9;]*m//g' "$logs/ci.log" 2>/dev/null |
    grep -E 'tests passed|\*\*\*|^(default tests|sanitize tests|clang-release build) ' |
    sed -E 's/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: ([^ ]+) \.+\*+/\1 /; s/^/ci: /' || true
  exit "$failed"
}

bootstrap() {
  exec 9>"$cache/lock"
  flock 9
  [[ -d $root ]] && return 0
  rm -rf "$root.partial"
  timeout 1800 debootstrap --variant=minbase --include="$include" bookworm "$root.partial" "$(debian_mirror)"
  mv "$root.partial" "$root"
}
work=
cleanup() { [[ -n $work ]] && rm -rf "$work"; return 0; }
trap cleanup EXIT
prepare() {
  work=$(mktemp -d "$cache/run.XXXXXX")
  cp -a "$root" "$work/root"
  git clone -q "$src" "$work/root/src/murl"
  git -C "$work/root/src/murl" log -1 --format='clone of %h %s'
}
inside() { # nspawn options..., -- command...
  local opts=()
  while [[ $1 != -- ]]; do opts+=("$1"); shift; done
  shift
  taskset -c "0-$((cpus - 1))" systemd-nspawn -q -D "$work/root" --register=no --keep-unit -M "murl-fresh-$$" --chdir=/src/murl \
    -E CI=true -E DEBIAN_FRONTEND=noninteractive "${opts[@]}" "$@"
}
deps() { inside -- bash scripts/deps.sh; }
ci() { inside --private-network -- bash .ci/run; }

stage debootstrap bootstrap || report
stage prepare prepare || report
stage deps deps || report
stage ci ci || true
report
