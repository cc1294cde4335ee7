#!/usr/bin/env bash
# One exchange on loopback: murld --once --show-secrets against murlc, then
# a check that both sides derived the same password, byte for byte.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}

bash "$root/scripts/deps.sh"
if [[ ! -f $build/CMakeCache.txt ]]; then
  echo "== building murlc and murld in $build"
  cmake -S "$root" -B "$build" -G Ninja >/dev/null
fi
cmake --build "$build" --target murlc murld >/dev/null

work=$(mktemp -d)
cleanup() {
  [[ -n ${service_pid:-} ]] && kill "$service_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Port 7000 is fixed, so look for a loopback address whose port is free.
for attempt in $(seq 1 50); do
  if ((attempt == 1)); then address=127.0.0.1; else address=127.$((RANDOM % 254 + 1)).$((RANDOM % 256)).$((RANDOM % 254 + 1)); fi
  : >"$work/murld.err"
  "$build/murld" --listen "$address" --once --show-secrets >"$work/murld.out" 2>"$work/murld.err" &
  service_pid=$!
  for _ in $(seq 1 100); do
    grep -q '^murld: listening' "$work/murld.err" && break
    kill -0 "$service_pid" 2>/dev/null || break
    sleep 0.05
  done
  grep -q '^murld: listening' "$work/murld.err" && break
  wait "$service_pid" 2>/dev/null || true
  service_pid=
done
[[ -n $service_pid ]] || { echo "no free loopback address for port 7000" >&2; exit 1; }

client_status=0
"$build/murlc" "$address" >"$work/murlc.out" 2>"$work/murlc.err" || client_status=$?
service_status=0
wait "$service_pid" || service_status=$?
service_pid=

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
