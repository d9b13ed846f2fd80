#!/usr/bin/env bash
# Builds the installer of PluginDeploySetup.nsi from a PluginDeploy.exe, a
# payload folder and the version the installer states. No configuration
# outside the script is read, and the files are gathered in a folder of
# their own first (examples/gather.py, which refuses a payload folder that
# does not hold exactly the three files), so the same inputs and NSIS
# package give the same installer wherever they lie. With SOURCE_DATE_EPOCH
# set, that holds for copies made at other times too: the installer stores
# each file's modification time.
#
#   build-installer.sh PROGRAM PAYLOAD_FOLDER OUTFILE VERSION
set -euo pipefail
fail() { echo "$(basename "$0"): $*" >&2; exit 1; }
(($# == 4)) || { echo "usage: $0 PROGRAM PAYLOAD_FOLDER OUTFILE VERSION" >&2; exit 2; }
command -v makensis >/dev/null ||
  fail "makensis is missing: tools/ensure-deps.sh examples (Debian's nsis)"

# Windows' version information has four numbers of 16 bits; the project's
# version is up to four of them, and the missing ones are 0.
version=$4
[[ $version =~ ^[0-9]+(\.[0-9]+){0,3}$ ]] || fail "VERSION $version is not 1 to 4 numbers"
IFS=. read -r -a numbers <<<"$version"
while ((${#numbers[@]} < 4)); do numbers+=(0); done
for n in "${numbers[@]}"; do
  ((10#$n <= 65535)) || fail "VERSION $version has a number over 65535"
done

files=$(mktemp -d)
trap 'rm -rf "$files"' EXIT
here=$(dirname "$0")
/usr/bin/python3 "$here/../gather.py" "$1" "$2" "$files"
# makensis reads relative paths from the folder of the script.
makensis -V2 -WX -NOCONFIG -INPUTCHARSET UTF8 \
  "-DFILES=$files" "-DOUTFILE=$(realpath -m "$3")" \
  "-DVERSION=$version" "-DVERSION4=$(IFS=.; echo "${numbers[*]}")" \
  "$here/PluginDeploySetup.nsi"
