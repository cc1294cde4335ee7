#!/usr/bin/env bash
# One exchange on loopback: murld --once --show-secrets against murlc, then
# a check that both sides derived the same password, byte for byte.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
. "$root/scripts/lib.sh"

bash "$root/scripts/deps.sh"
if [[ ! -f $build/CMakeCache.txt ]]; then
  echo "== building murlc and murld in $build"
  cmake -S "$root" -B "$build" -G Ninja >/dev/null
fi
cmake --build "$build" --target murlc murld >/dev/null

work=$(mktemp -d)
cleanup() {
  stop_servers
  rm -rf "$work"
}
trap cleanup EXIT

# 127.0.0.1 first, the address murlc's default names; another one where a
# service elsewhere holds its port 7000.
MURL_FIRST_ADDRESS=127.0.0.1 MURL_STDOUT=$work/murld.out start_murld "$work/murld.err" "$build/murld" --once --show-secrets
address=$murld_address service_pid=$murld_pid

client_status=0
"$build/murlc" "$address" >"$work/murlc.out" 2>"$work/murlc.err" || client_status=$?
service_status=0
wait "$service_pid" || service_status=$?

echo "== murlc $address (exit $client_status)"
cat "$work/murlc.err" "$work/murlc.out"
echo "== murld --listen $address --once --show-secrets (exit $service_status)"
cat "$work/murld.err" "$work/murld.out"

grep -a '^Shared secret: ' "$work/murlc.out" >"$work/client.pw" || true
grep -a '^Shared secret: ' "$work/murld.out" >"$work/service.pw" || true
echo "=="
if ((client_status == 0 && service_status == 0)) && [[ -s $work/client.pw ]] && cmp -s "$work/client.pw" "$work/service.pw"; then
  echo "passwords match"
else
  echo "passwords DO NOT match"
  exit 1
fi
