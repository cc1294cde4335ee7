#!/bin/bash
# Builds the OCI image localhost/murld:VERSION from a build's murld with
# Debian's podman, no registry: a root holding the stripped murld, the
# shared libraries it links (as the loader resolves them here), the
# Debian copyright files of the packages those come from and an entry
# for its user, then deploy/Containerfile over it. The arguments after
# the third go to podman before its command (--root DIR --runroot DIR:
# the tests' own storage).
# Usage: build_image.sh MURLD VERSION SOURCE-URL [PODMAN-OPTION...]
# (`cmake --build build --target image` runs it with the project's.)
set -euo pipefail

murld=${1:?usage: build_image.sh MURLD VERSION SOURCE-URL [PODMAN-OPTION...]}
version=${2:?version missing}
source_url=${3:?source URL missing}
shift 3
here=$(cd "$(dirname "$0")" && pwd)
# The user is the one Containerfile names.
uid=$(sed -n "s/^USER \([0-9]*\):.*/\1/p" "$here/Containerfile")
[[ -n $uid ]] || { echo "no numeric USER in $here/Containerfile" >&2; exit 1; }

context=$(mktemp -d)
trap 'rm -rf "$context"' EXIT
root=$context/root

# Each library at the path the loader found it under, its contents
# followed through symbolic links. The loader is named by its absolute
# path and has no "=>".
libraries() {
  ldd "$murld" | sed -nE 's|.*=> (/[^ ]+) .*|\1|p; s|^\s*(/[^ ]+) .*|\1|p'
}
copy_library() {
  mkdir -p "$root$(dirname "$1")"
  cp -L "$1" "$root$1"
  local package
  # dpkg knows a file by the path its package ships it under, /lib or
  # /usr/lib, whichever the merged /usr hides.
  package=$( (dpkg -S "$1" || dpkg -S "$(readlink -f "$1")") 2>/dev/null | cut -d: -f1 | head -n 1) || true
  if [[ -n $package && -f /usr/share/doc/$package/copyright ]]; then
    mkdir -p "$root/usr/share/doc/$package"
    cp "/usr/share/doc/$package/copyright" "$root/usr/share/doc/$package/"
  fi
}

mkdir -p "$root/usr/sbin" "$root/etc" "$root/usr/share/doc/murld"
strip --strip-unneeded -o "$root/usr/sbin/murld" "$murld"
for library in $(libraries); do copy_library "$library"; done
cp "$here/../LICENSE" "$root/usr/share/doc/murld/copyright"
echo "murld:x:$uid:$uid:murld:/nonexistent:/usr/sbin/nologin" >"$root/etc/passwd"
echo "murld:x:$uid:" >"$root/etc/group"

podman "$@" build --quiet --no-cache --layers=false --build-arg VERSION="$version" --build-arg SOURCE="$source_url" \
       -t "localhost/murld:$version" -f "$here/Containerfile" "$context" >/dev/null
echo "localhost/murld:$version"
