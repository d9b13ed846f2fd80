#!/usr/bin/env bash
# make test-debian13: the README's two commands, `make demo` and `make test`,
# on a fresh clone of the current commit inside a Debian 13 root, as a
# newcomer's fresh Debian 13 machine would run them (root, i386 added,
# git and make, nothing else). Fails when either fails, and says at the end
# which Wine, GCC, clang and Python the run used.
#
# The root is kept in DEBIAN13_CACHE (default /var/cache/plugindeploy-debian13,
# outside every clone): debootstrap makes it once into a temporary folder
# that becomes root/ only when it is complete, and what the runs install
# into it stays, so that a later run installs nothing. Remove the folder to
# start again from the archive.
#
# The run happens in a mount namespace of its own: proc, sys, dev and a
# fresh /tmp are mounted into the root only there, unmounted when the run
# ends, fails or is interrupted, and gone with the namespace in any case.
set -euo pipefail

if [[ $(id -u) -ne 0 ]]; then
  echo "make test-debian13 needs root: it makes a Debian 13 root with debootstrap," >&2
  echo "mounts proc, sys and dev into it and runs the build there. Run it as root:" >&2
  echo "  sudo make test-debian13" >&2
  exit 1
fi

repo=$(git -C "$(dirname "$0")/.." rev-parse --show-toplevel)
cache=${DEBIAN13_CACHE:-/var/cache/plugindeploy-debian13}
root=$cache/root
# Inside the root, where the suite's cases that run as nobody can reach it
# (not below /root).
clone=/usr/local/src/plugindeploy

if [[ -z "${PLUGINDEPLOY_IN_NAMESPACE:-}" ]]; then
  "$repo/tools/ensure-deps.sh" debian13
  mkdir -p "$cache"
  # One run at a time per cache: a second waits for the first.
  exec 9>"$cache/lock"
  if ! flock -n 9; then
    echo "Waiting for the other make test-debian13 that uses $cache ..." >&2
    flock 9
  fi
  PLUGINDEPLOY_IN_NAMESPACE=1 exec unshare --mount --propagation private "$0" "$@"
fi

started=$SECONDS
commit=$(git -C "$repo" rev-parse HEAD)

# The Debian archive and its security suite, from the machine's own sources.
archive_uri() {
  apt-get indextargets --format '$(ORIGIN)|$(LABEL)|$(REPO_URI)' |
    awk -F'|' -v label="$1" '$1 == "Debian" && $2 == label { print $3; exit }'
}
mirror=$(archive_uri Debian)
security=$(archive_uri Debian-Security)
if [[ -z "$mirror" ]]; then
  echo "apt's sources name no Debian archive to make the root from" >&2
  exit 1
fi

# Mounts and processes under a folder, undone in reverse order.
unmount_under() {
  local dir mounts
  dir=$(realpath -m "$1")
  mapfile -t mounts < <(awk -v d="$dir" '$5 == d || index($5, d "/") == 1 { print $5 }' \
    /proc/self/mountinfo | sort -r)
  local m
  for m in "${mounts[@]}"; do umount "$m" 2>/dev/null || umount -l "$m"; done
}
stop_processes_in() {
  local dir pid
  dir=$(realpath -m "$1")
  for pid in /proc/[0-9]*; do
    [[ "$(readlink "$pid/root" 2>/dev/null)" == "$dir" ]] && kill -KILL "${pid#/proc/}" 2>/dev/null
  done
  return 0
}
mount_into() {
  mount -t proc proc "$1/proc"
  mount -t sysfs sysfs "$1/sys"
  mount --rbind /dev "$1/dev"
  # Wine keeps its server's socket in /tmp: nothing of an earlier run stays.
  mount -t tmpfs tmpfs "$1/tmp"
}
# in_root ROOT COMMAND...: as root on a fresh machine, without stdin (as CI
# runs it). In the background, so that a signal reaches the trap at once.
in_root() {
  local dir=$1
  shift
  env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root TERM="${TERM:-dumb}" ${CI:+"CI=$CI"} \
    chroot "$dir" "$@" </dev/null 9>&- &
  wait $!
}

building=""
cleanup() {
  for dir in $building $root; do
    stop_processes_in "$dir"
    unmount_under "$dir"
  done
  [[ -n "$building" ]] && rm -rf --one-file-system "$building"
  return 0
}
trap cleanup EXIT
trap 'echo "make test-debian13: interrupted" >&2; exit 130' INT
trap 'echo "make test-debian13: interrupted" >&2; exit 143' TERM

# A half-made root is never taken: debootstrap writes into a temporary
# folder, which becomes root/ once the root is complete.
if [[ ! -d "$root" ]]; then
  rm -rf --one-file-system "$cache"/root.new.*
  building=$(mktemp -d "$cache/root.new.XXXXXX")
  chmod 755 "$building"
  echo "Making the Debian 13 root in $root from $mirror (once) ..." >&2
  # git and make: what a newcomer installs to clone and run the README's
  # commands; make installs all the rest.
  debootstrap --arch=amd64 --include=git,make trixie "$building" "$mirror" >&2
  rm -f "$building/etc/apt/sources.list"
  cat >"$building/etc/apt/sources.list.d/debian.sources" <<EOF
Types: deb
URIs: $mirror
Suites: trixie trixie-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
${security:+
Types: deb
URIs: $security
Suites: trixie-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg}
EOF
  mount_into "$building"
  in_root "$building" dpkg --add-architecture i386
  in_root "$building" apt-get update >&2
  in_root "$building" apt-get clean
  unmount_under "$building"
  mv "$building" "$root"
  building=""
fi

echo "Debian 13 root: $root; commit $commit" >&2
if [[ -n "$(git -C "$repo" status --porcelain --untracked-files=no)" ]]; then
  echo "(uncommitted changes are not in the run: it takes the commit)" >&2
fi
rm -rf --one-file-system "$root$clone"
git clone --quiet --no-hardlinks "$repo" "$root$clone"
git -C "$root$clone" checkout --quiet --detach "$commit"

# The root trusts the certificate authorities that this machine adds to
# Debian's own (a network's TLS proxy, say), as a newcomer's machine on the
# same network has to: the npm registry is reached over TLS, the archive
# over plain HTTP.
# A fresh root has neither the folder nor Debian's ca-certificates yet:
# when make installs that package, it takes in what the folder holds.
mkdir -p "$root/usr/local/share/ca-certificates"
rm -f "$root"/usr/local/share/ca-certificates/*.crt
if compgen -G "/usr/local/share/ca-certificates/*.crt" >/dev/null; then
  cp /usr/local/share/ca-certificates/*.crt "$root/usr/local/share/ca-certificates/"
fi
if [[ -x "$root/usr/sbin/update-ca-certificates" ]]; then
  in_root "$root" update-ca-certificates --fresh >/dev/null
fi

# What a run killed outright left running there (a wineserver) goes first.
stop_processes_in "$root"
mount_into "$root"
# An earlier run that was stopped while installing leaves dpkg to finish.
in_root "$root" dpkg --configure -a >&2

declare -A status
for target in demo test; do
  echo "=== make $target (Debian 13) ===" >&2
  # From the clone's folder, as the README says: Debian 13's make 4.4.1
  # has been seen to crash with -C under some environments.
  if in_root "$root" sh -c 'cd "$1" && exec make "$2"' sh "$clone" "$target"; then
    status[$target]=passed
  else
    status[$target]=failed
  fi
done
# The packages stay; the downloaded archives need not.
in_root "$root" apt-get clean

version() {
  local found
  found=$(in_root "$root" sh -c "$1" 2>/dev/null | head -n 1) || true
  echo "${found:-none}"
}
llvm=$(version "$clone/tools/llvm-version.sh")
cat <<EOF

Debian 13 ($(cat "$root/etc/debian_version")): make demo ${status[demo]}, make test ${status[test]}
  Wine    $(version 'wine --version')
  GCC     $(version 'gcc -dumpfullversion'), MinGW-w64 $(version 'i686-w64-mingw32-g++-win32 -dumpfullversion')
  clang   $(version 'clang --version | sed -n "s/.*clang version \([^ ]*\).*/\1/p"'), clang-cl $llvm ($(version "clang-cl-$llvm --version | sed -n 's/.*clang version \([^ ]*\).*/\1/p'"))
  Python  $(version 'python3 --version')
  $(((SECONDS - started) / 60)) min $(((SECONDS - started) % 60)) s; $root holds $(du -sh --one-file-system "$root" | cut -f1), $(du -sh "$root$clone" | cut -f1) of it the clone
EOF
if [[ "${status[demo]}${status[test]}" != passedpassed ]]; then
  echo "The clone stays in $root$clone to look at; the next run removes it." >&2
  exit 1
fi
rm -rf --one-file-system "$root$clone"
