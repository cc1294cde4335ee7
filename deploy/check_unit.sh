#!/usr/bin/env bash
# Checks deploy/murld.service with systemd-analyze: `verify` prints nothing,
# and `security --offline=true` rates its exposure at most 2.0. Exits 77
# (skipped) where systemd-analyze is not installed. With --weakened it
# rates a copy without the sandboxing lines instead, and passes only when
# that copy is over the limit: the check can fail. With --haproxy it checks
# the unit with deploy/murld-haproxy.conf applied, as systemd applies a
# drop-in: its sections read after the unit's, its Environment= lines
# overriding the unit's.
# Usage: check_unit.sh SOURCE_DIR MURLD_BINARY [--weakened|--haproxy]
set -euo pipefail
src=$1
murld=$2
weakened=${3:-}
limit=2.0
if ! command -v systemd-analyze >/dev/null; then
  echo "systemd-analyze is not installed: skipped"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# verify wants ExecStart's program to exist, so the unit names the built one.
unit=("$src/deploy/murld.service")
[[ $weakened == --haproxy ]] && unit+=("$src/deploy/murld-haproxy.conf")
cat "${unit[@]}" | sed "s|^ExecStart=/usr/sbin/murld |ExecStart=$murld |" >"$work/murld.service"
grep -q "^ExecStart=$murld " "$work/murld.service" || { echo "no ExecStart=/usr/sbin/murld line"; exit 1; }
if [[ $weakened == --weakened ]]; then
  sed -i -E '/^(Dynamic|Capability|Ambient|NoNew|UMask|Protect|Private|Proc|Restrict|Lock|Memory|RemoveIPC|Keyring|Device|SystemCall|IPAddress)/d' "$work/murld.service"
fi

# It also opens Documentation=man:murld(8), here the page of this tree.
verify=(systemd-analyze verify)
if command -v man >/dev/null; then
  mkdir -p "$work/man/man8"
  cp "$src/docs/murld.8" "$work/man/man8/"
  export MANPATH=$work/man
else
  verify+=(--man=no)
  echo "man is not installed: Documentation= not checked"
fi
if ! said=$("${verify[@]}" "$work/murld.service" 2>&1) || [[ -n $said ]]; then
  echo "systemd-analyze verify is not clean:"
  printf '%s\n' "$said"
  exit 1
fi
echo "systemd-analyze verify: clean"

report=$(systemd-analyze security --offline=true "$work/murld.service" 2>&1) || true
rating=$(printf '%s\n' "$report" | sed -n 's/.*Overall exposure level for murld\.service: \([0-9.]*\).*/\1/p')
if [[ -z $rating ]]; then
  echo "no exposure rating in:"
  printf '%s\n' "$report"
  exit 1
fi
echo "exposure rating: $rating (at most $limit)"
[[ $weakened == --weakened ]] || printf '%s\n' "$report" | grep '✗' || true
within=0
awk -v r="$rating" -v l="$limit" 'BEGIN { exit !(r + 0 <= l + 0) }' || within=1
if [[ $weakened == --weakened ]]; then
  ((within == 1)) || { echo "the unit without its sandboxing still rates $rating: the check cannot fail"; exit 1; }
  echo "without its sandboxing the unit rates $rating, over $limit: the check bites"
  exit 0
fi
((within == 0)) || { echo "exposure $rating is over $limit"; exit 1; }
