#!/usr/bin/env bash
# Prints the LLVM version N whose clang-cl, lld-link and llvm tools the
# MSVC-ABI build uses: tools/ensure-deps.sh installs clang-tools-N, lld-N and
# llvm-N, and cmake/clang-cl-i686.cmake runs clang-cl-N and the rest.
#
# N is Debian's default LLVM when it is new enough, otherwise the oldest one
# that is (the newest may be one that only the security suite carries, for
# the browsers). 16 is the first whose lld-link takes /RELEASE, which writes
# the image's checksum. The installed versions come first, so that the
# build takes what was installed and a machine keeps the LLVM it has; only
# without them does it ask the archive, through apt's package lists.
set -euo pipefail
minimum=16

# pick DEFAULT VERSION...: the rule above over one set of versions.
pick() {
  local default=$1
  shift
  local v oldest=""
  for v in "$@"; do
    ((v >= minimum)) || continue
    if [[ "$v" == "$default" ]]; then
      echo "$v"
      return 0
    fi
    if [[ -z "$oldest" ]] || ((v < oldest)); then oldest=$v; fi
  done
  [[ -n "$oldest" ]] && echo "$oldest"
}

installed_default=$(dpkg-query -W -f='${Depends}' clang 2>/dev/null |
  sed -n 's/^clang-\([0-9][0-9]*\).*/\1/p' || true)
mapfile -t installed < <(
  dpkg-query -W -f='${Package} ${db:Status-Abbrev}\n' \
    'clang-tools-*' 'lld-*' 'llvm-*' 2>/dev/null |
    sed -n 's/^\(clang-tools\|lld\|llvm\)-\([0-9][0-9]*\) ii.*/\2/p' |
    sort -n | uniq -c | awk '$1 == 3 { print $2 }')
if pick "$installed_default" "${installed[@]}"; then exit 0; fi

offered_default=$(apt-cache depends clang 2>/dev/null |
  sed -n 's/^ *Depends: clang-\([0-9][0-9]*\)$/\1/p' | head -n 1 || true)
mapfile -t offered < <(apt-cache pkgnames clang-tools- 2>/dev/null |
  sed -n 's/^clang-tools-\([0-9][0-9]*\)$/\1/p')
if pick "$offered_default" "${offered[@]}"; then exit 0; fi
echo "apt knows no LLVM from $minimum on (clang-tools-N): run apt-get update" >&2
exit 1
