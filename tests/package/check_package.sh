#!/usr/bin/env bash
# Builds the Debian package in BUILD_DIR, unpacks it into a scratch root and
# runs both programs from there: one exchange between them on loopback.
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'kill "${service_pid:-}" 2>/dev/null || true; rm -rf "$work"' EXIT

(cd "$build" && cpack -G DEB -B "$work/out" >/dev/null 2>&1)
deb=$(ls "$work"/out/*.deb)
# Each command's output is read whole before it is searched: grep -q would
# stop reading early and, under pipefail, fail the writer with SIGPIPE.
info=$(dpkg-deb --info "$deb")
[[ $info == *"Depends: "*libssl3* ]] || { echo "no libssl3 dependency"; echo "$info"; exit 1; }
dpkg-deb -x "$deb" "$work/root"
for f in usr/bin/murlc usr/bin/murld usr/share/man/man1/murlc.1 usr/share/man/man1/murld.1 \
         lib/systemd/system/murld.service; do
  [[ -f $work/root/$f ]] || { echo "missing $f"; exit 1; }
done
for f in murlc murld; do
  sections=$(readelf -S "$work/root/usr/bin/$f")
  if [[ $sections == *.debug_info* ]]; then echo "$f is not stripped"; exit 1; fi
done
[[ $("$work/root/usr/bin/murlc" --version) == "murlc "* ]]
[[ $("$work/root/usr/bin/murld" --version) == "murld "* ]]

address=127.$((RANDOM % 254 + 1)).$((RANDOM % 256)).$((RANDOM % 254 + 1))
"$work/root/usr/bin/murld" --listen "$address" --once >/dev/null 2>"$work/murld.err" &
service_pid=$!
for _ in $(seq 1 100); do grep -q 'listening' "$work/murld.err" && break; sleep 0.05; done
"$work/root/usr/bin/murlc" "$address" >"$work/out.txt" 2>/dev/null
wait "$service_pid"
service_pid=
grep -aq '^Shared secret: ' "$work/out.txt"
echo "package $(basename "$deb"): installs both programs, and they agree a key"
