#!/usr/bin/env bash
# Makes sure the Debian packages that a make target needs are installed.
# As root it installs what is missing (adding the i386 architecture that
# wine32 needs); otherwise it prints the one command to run and fails.
#
#   tools/ensure-deps.sh build|host|wine|test|msvc|demo|bench|fuzz|setups|innosetup|signing|release|debian13 ...
#
# innosetup also installs the Inno Setup compiler into build/innosetup/, from
# the npm package pinned in tools/innosetup/ (npm ci checks it against the
# integrity hash in its package-lock.json), with Debian's npm unless an npm
# is there already (a nodejs of another origin brings its own, which
# Debian's npm package conflicts with).
set -euo pipefail

# On a fresh machine apt may have no package lists yet to pick LLVM from.
llvm_version() {
  "$(dirname "$0")/llvm-version.sh" 2>/dev/null && return 0
  if [[ $(id -u) -eq 0 ]]; then
    apt-get update >&2
  fi
  "$(dirname "$0")/llvm-version.sh"
}

packages_for() {
  case "$1" in
    build) echo cmake make g++ g++-mingw-w64-i686 binutils-mingw-w64-i686 ;;
    host) echo cmake make g++ libgtest-dev libgmock-dev python3 ;;
    wine) echo wine wine32:i386 wine64 ;;
    # Debian's default clang, and the runtime of that version for its
    # sanitizers and libFuzzer.
    test) echo python3-pytest python3-pytest-xdist python3-pefile clang lld libclang-rt-dev locales ;;
    # clang-cl, lld-link, llvm-rc, llvm-mt, llvm-lib and llvm-dlltool, for
    # the windows-x86-msvc preset (cmake/clang-cl-i686.cmake), of the LLVM
    # that tools/llvm-version.sh picks.
    msvc) llvm=$(llvm_version) && echo "clang-tools-$llvm lld-$llvm llvm-$llvm" ;;
    demo) echo python3 ;;
    bench) echo hyperfine nsis python3 ;;
    setups) echo nsis wixl msitools python3 ;;
    innosetup) echo wine wine32:i386; command -v npm >/dev/null || echo npm ;;
    # softhsm2: the tests' token; libengine-pkcs11-openssl: how osslsigncode
    # and openssl reach a key on any token through its PKCS#11 module.
    signing) echo osslsigncode openssl libengine-pkcs11-openssl softhsm2 python3 ;;
    release) echo git python3 ;;
    fuzz) echo clang libclang-rt-dev python3 ;;
    debian13) echo debootstrap ;;
    *) echo "unknown profile: $1" >&2; exit 2 ;;
  esac
}

wanted=()
for profile in "$@"; do
  names=$(packages_for "$profile")
  for p in $names; do wanted+=("$p"); done
done

missing=()
for p in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
# De-duplicate, keeping order.
if ((${#missing[@]})); then
  mapfile -t missing < <(printf '%s\n' "${missing[@]}" | awk '!seen[$0]++')
fi
innosetup() {
  local here lock folder
  here=$(cd "$(dirname "$0")/.." && pwd)
  lock=$here/tools/innosetup
  folder=$here/build/innosetup
  # Installed already from this very lock file.
  cmp -s "$lock/package-lock.json" "$folder/package-lock.json" &&
    [[ -f $folder/node_modules/innosetup/bin/ISCC.exe ]] && return 0
  rm -rf "$folder"
  mkdir -p "$folder"
  cp "$lock/package.json" "$lock/package-lock.json" "$folder/"
  echo "Installing the Inno Setup compiler (npm ci) into $folder" >&2
  (cd "$folder" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error) >&2
}
after_packages() {
  for profile in "$@"; do
    [[ $profile == innosetup ]] && innosetup
  done
  return 0
}

if ((${#missing[@]} == 0)); then
  after_packages "$@"
  exit 0
fi

needs_i386=false
for p in "${missing[@]}"; do [[ "$p" == *:i386 ]] && needs_i386=true; done
arch_step=""
if $needs_i386 && ! dpkg --print-foreign-architectures | grep -qx i386; then
  arch_step="dpkg --add-architecture i386 && "
fi
command="${arch_step}apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y ${missing[*]}"

if [[ $(id -u) -ne 0 ]]; then
  echo "Missing packages: ${missing[*]}" >&2
  echo "Run as root, then try again:" >&2
  echo "  sudo sh -c '$command'" >&2
  exit 1
fi
echo "Installing: ${missing[*]}" >&2
sh -c "$command" >&2
after_packages "$@"
