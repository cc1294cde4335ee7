#!/usr/bin/env bash
# Builds the Debian packages of SOURCE_DIR with dpkg-buildpackage in a
# scratch copy of the tree (the source stays as it is), into OUT_DIR, then
# checks them: lintian passes with neither errors nor warnings, each
# package holds its files, /etc/default/murld is a conffile, the
# maintainer scripts enable, start, restart and stop murld, and the two
# programs from the package agree a key on loopback. A build whose tree
# has not changed since the last one is kept (OUT_DIR/tree.sha256).
# Usage: check_package.sh SOURCE_DIR OUT_DIR
set -euo pipefail
src=$(cd "$1" && pwd)
out=$2
mkdir -p "$out"
out=$(cd "$out" && pwd)
work=$(mktemp -d)
. "$(dirname "$0")/../../scripts/lib.sh"
trap 'stop_servers; rm -rf "$work"' EXIT
for tool in dpkg-buildpackage lintian dh; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed: skipped"; exit 77; }
done

# The tree as it stands, committed or not, without build directories.
tree() {
  if [[ -e $src/.git ]]; then
    (cd "$src" && git ls-files -z --cached --others --exclude-standard |
       while IFS= read -r -d '' f; do [[ -e $f ]] && printf '%s\0' "$f"; done |
       tar --null -T - --sort=name --mtime=@0 --owner=0 --group=0 -cf -)
  else
    tar -C "$src" --exclude=./.git --exclude='./build*' --sort=name --mtime=@0 --owner=0 --group=0 -cf - .
  fi
}
sum=$(tree | sha256sum | cut -d' ' -f1)
if [[ $(cat "$out/tree.sha256" 2>/dev/null) != "$sum" ]]; then
  rm -f "$out"/*.deb "$out"/*.ddeb "$out"/*.changes "$out"/*.buildinfo "$out/tree.sha256"
  mkdir "$work/murlc"
  tree | tar -x -m -C "$work/murlc" # -m: the files dated now, not at the hash's epoch
  start=$(date +%s)
  if ! (cd "$work/murlc" && DEB_BUILD_OPTIONS="nocheck parallel=$(nproc)" dpkg-buildpackage -us -uc -b) \
       >"$work/build.log" 2>&1; then
    tail -40 "$work/build.log"
    echo "dpkg-buildpackage failed"
    exit 1
  fi
  echo "dpkg-buildpackage: $(($(date +%s) - start)) s"
  mv "$work"/*.deb "$work"/*.changes "$work"/*.buildinfo "$out"/
  mv "$work"/*.ddeb "$out"/ 2>/dev/null || true
  echo "$sum" >"$out/tree.sha256"
fi
changes=$(ls "$out"/*.changes)

echo "== lintian --fail-on error,warning $(basename "$changes")"
lintian --fail-on error,warning "$changes" || { echo "lintian: errors or warnings"; exit 1; }
echo "== lintian: no errors, no warnings"

deb() { ls "$out"/"$1"_*.deb; }
# Each command's output is read whole before it is searched: grep -q would
# stop reading early and, under pipefail, fail the writer with SIGPIPE.
files_of() { dpkg-deb -c "$(deb "$1")" | awk '{ print $6 }' | sed 's|^\./|/|'; }
expect_files() { # PACKAGE FILE...
  local pkg=$1 list
  shift
  list=$(files_of "$pkg")
  for f in "$@"; do
    grep -qxF "$f" <<<"$list" || { echo "$pkg lacks $f"; printf '%s\n' "$list"; exit 1; }
  done
}
expect_files murlc /usr/bin/murlc /usr/share/man/man1/murlc.1.gz /usr/share/doc/murlc/copyright
expect_files murld /usr/sbin/murld /usr/share/man/man8/murld.8.gz /lib/systemd/system/murld.service \
                   /etc/default/murld /usr/share/doc/murld/examples/murld-haproxy.conf \
                   /usr/share/doc/murld/examples/murld-alerts.yml /usr/share/doc/murld/examples/murld-dashboard.json
for pkg in murlc murld; do
  info=$(dpkg-deb --info "$(deb $pkg)")
  [[ $info == *"Depends: "*libssl3* ]] || { echo "$pkg: no libssl3 dependency"; echo "$info"; exit 1; }
done
murld_info=$(dpkg-deb --info "$(deb murld)")
[[ $murld_info != *"Depends: "*procps* ]] || { echo "murld depends on procps, which nothing of it needs"; exit 1; }

dpkg-deb -e "$(deb murld)" "$work/control"
grep -qx /etc/default/murld "$work/control/conffiles" || { echo "/etc/default/murld is no conffile"; exit 1; }
# What dh_installsystemd writes: enable and start on configure, stop on
# remove; a restart on upgrade comes from the start after the new files.
scripts=$(cat "$work/control/postinst" "$work/control/prerm" "$work/control/postrm")
for step in "deb-systemd-helper enable 'murld.service'" "_dh_action=restart" \
            "deb-systemd-invoke \$_dh_action 'murld.service'" \
            "deb-systemd-invoke stop 'murld.service'" "deb-systemd-helper purge 'murld.service'"; do
  [[ $scripts == *"$step"* ]] || { echo "maintainer scripts lack: $step"; printf '%s\n' "$scripts"; exit 1; }
done

# The unit's own options are the example in /etc/default/murld.
dpkg-deb -x "$(deb murld)" "$work/root"
dpkg-deb -x "$(deb murlc)" "$work/root"
unit_opts=$(sed -n 's/^Environment="MURLD_OPTS=\(.*\)"$/\1/p' "$work/root/lib/systemd/system/murld.service")
grep -qxF "#MURLD_OPTS=\"$unit_opts\"" "$work/root/etc/default/murld" ||
  { echo "/etc/default/murld does not show the unit's options ($unit_opts)"; exit 1; }
unit=$work/root/lib/systemd/system/murld.service
grep -q '^ExecStart=/usr/sbin/murld \$MURLD_OPTS \$MURLD_PROXY_OPTS$' "$unit" ||
  { echo "the packaged unit does not run /usr/sbin/murld"; exit 1; }
grep -q '^ExecReload=/bin/sh ' "$unit" || { echo "ExecReload needs more than the shell: $(grep ExecReload "$unit")"; exit 1; }

# The HAProxy drop-in with /etc/default/murld: unset, the drop-in's options;
# set, that file's MURLD_OPTS in their place; the PROXY protocol either way.
# A murld with those last options reads the header first, so a plain murlc
# is not served.
dropin=$work/root/usr/share/doc/murld/examples/murld-haproxy.conf
site=$(random_loopback)
cp "$work/root/etc/default/murld" "$work/default"
echo "MURLD_OPTS=\"--listen $site --log-format json\"" >>"$work/default"
options() { unit_options "$@" | tr '\n' ' '; }
expect_options() { # WANTED UNIT-FILE...
  local wanted=$1 got
  shift
  got=$(options "$@")
  [[ $got == "$wanted " ]] || { echo "options of ${*##*/}: '$got', not '$wanted'"; exit 1; }
}
expect_options "$unit_opts" "$unit" -- "$work/root/etc/default/murld"
expect_options "--listen 127.0.0.1 --metrics 127.0.0.1:9700 --drain-seconds 3 --log-format logfmt --proxy-protocol" \
  "$unit" "$dropin" -- "$work/root/etc/default/murld"
expect_options "--listen $site --log-format json --proxy-protocol" "$unit" "$dropin" -- "$work/default"
expect_options "--listen $site --log-format json" "$unit" -- "$work/default"
mapfile -t site_opts < <(unit_options "$unit" "$dropin" -- "$work/default")
MURL_ADDRESS=$site start_listener 'listening' "$work/site.err" "$work/root/usr/sbin/murld" "${site_opts[@]}" ||
  { echo "murld did not start with ${site_opts[*]}"; exit 1; }
if "$work/root/usr/bin/murlc" -t 5 "$site" >/dev/null 2>&1; then
  echo "murld with the drop-in's options served a client without a PROXY header"; exit 1
fi
stop_server "$started_pid" || { echo "murld with ${site_opts[*]} did not stop cleanly"; cat "$work/site.err"; exit 1; }
murl_pids=()
echo "== the drop-in: its options, or /etc/default/murld's with --proxy-protocol after them"

# Stripped: the debug data went to the -dbgsym packages.
for f in usr/bin/murlc usr/sbin/murld; do
  sections=$(readelf -S "$work/root/$f")
  if [[ $sections == *.debug_info* ]]; then echo "$f is not stripped"; exit 1; fi
done
[[ $("$work/root/usr/bin/murlc" --version) == "murlc "* ]]
maintainer=$(sed -n 's/^Maintainer:.*<\(.*\)>.*/\1/p' "$src/debian/control")
[[ $("$work/root/usr/bin/murlc" 2>&1) == *$'\nQuestions and bug reports: '"$maintainer" ]] ||
  { echo "the packaged murlc's usage does not name the maintainer $maintainer"; exit 1; }
start_murld "$work/murld.err" "$work/root/usr/sbin/murld" --once
"$work/root/usr/bin/murlc" "$murld_address" >"$work/out.txt" 2>/dev/null
wait "$murld_pid"
grep -aq '^Shared secret: ' "$work/out.txt"
echo "packages $(cd "$out" && echo *.deb): lintian clean, files in place, and the programs agree a key"
