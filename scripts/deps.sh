#!/usr/bin/env bash
# Installs the Debian packages the build needs, when any is missing.
set -euo pipefail

# systemd brings systemd-analyze; installing it boots nothing. debhelper
# and lintian build and check the Debian packages; debootstrap and
# systemd-container (systemd-nspawn) boot them under a real systemd, where
# curl scrapes the metrics. haproxy is for the deploy tests: where a
# policy-rc.d forbids starting services (containers, CI) its package starts
# nothing, elsewhere HAProxy with Debian's configuration, which binds no port.
# prometheus brings promtool, which checks the served text and the alert
# rules; under such a policy-rc.d its server is not started, elsewhere
# Debian starts it on port 9090 (`systemctl disable --now prometheus` if
# unwanted). python3-yaml reads the rules for the test of their metric names;
# jq is what the documentation's scripting examples read JSON with.
# podman (with its CNI plugins and conmon), runc and catatonit (the pods'
# infra process) build the image and run the Kubernetes manifests.
# iproute2, nftables, vde-switch and vde-wirefilter make the network
# namespaces, partitions and link delay of the multi-host test.
# build-essential is what dpkg-buildpackage checks for before it builds
# the Debian packages. clang builds the clang-release preset, which
# scripts/test.sh builds third, and libclang-rt-14-dev is its sanitizer
# and libFuzzer runtime for the fuzz preset. iproute2 (ip, ss) brings up the loopback of the tests' own
# network namespaces and counts sockets in the benchmarks; git lists the
# tree the package test builds from; man-db renders murld(8) in the unit's
# check; linux-perf counts system calls in bench/hot_path.sh; clang-format
# checks the sources' layout.
# golang-go is optional, for the benchmarks' Go peer only: MURL_GO=1 adds it.
packages=(cmake ninja-build g++ build-essential pkg-config libssl-dev libgtest-dev libgmock-dev libasio-dev libcli11-dev
          libbenchmark-dev libgmp-dev valgrind dpkg-dev systemd haproxy debhelper lintian debootstrap
          systemd-container curl prometheus python3 python3-yaml jq clang libclang-rt-14-dev iproute2 git man-db
          linux-perf podman runc catatonit nftables vde-switch vde-wirefilter clang-format)
[[ ${MURL_GO:-0} == 1 ]] && packages+=(golang-go)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
((${#missing[@]})) || exit 0

if ((EUID == 0)); then
  as_root=()
elif command -v sudo >/dev/null; then
  as_root=(sudo)
else
  echo "missing Debian packages: ${missing[*]} (install them as root)" >&2
  exit 1
fi
echo "== installing ${missing[*]}"
"${as_root[@]}" apt-get update -q
DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
