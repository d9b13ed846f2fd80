#!/usr/bin/env bash
# Builds the installer of PluginDeploySetup.nsi from a PluginDeploy.exe, a
# payload folder and a product file (examples/product.py), whose name,
# manufacturer and version the installer states. No configuration
# outside the script is read, and the files are gathered in a folder of
# their own first (examples/gather.py, which refuses a payload folder that
# does not hold exactly the three files), so the same inputs and NSIS
# package give the same installer wherever they lie. With SOURCE_DATE_EPOCH
# set, that holds for copies made at other times too: the installer stores
# each file's modification time.
#
#   build-installer.sh PROGRAM PAYLOAD_FOLDER OUTFILE PRODUCT_FILE
set -euo pipefail
fail() { echo "$(basename "$0"): $*" >&2; exit 1; }
(($# == 4)) || { echo "usage: $0 PROGRAM PAYLOAD_FOLDER OUTFILE PRODUCT_FILE" >&2; exit 2; }
command -v makensis >/dev/null ||
  fail "makensis is missing: tools/ensure-deps.sh examples (Debian's nsis)"

here=$(dirname "$0")
# The product's name, maker and version, as makensis defines; a product
# file that the installer could not carry is refused here.
defines=$(/usr/bin/python3 "$here/../product.py" "$4" --makensis)
mapfile -t defines <<<"$defines"

files=$(mktemp -d)
trap 'rm -rf "$files"' EXIT
/usr/bin/python3 "$here/../gather.py" "$1" "$2" "$files"
# makensis reads relative paths from the folder of the script.
makensis -V2 -WX -NOCONFIG -INPUTCHARSET UTF8 \
  "-DFILES=$files" "-DOUTFILE=$(realpath -m "$3")" \
  "${defines[@]}" \
  "$here/PluginDeploySetup.nsi"
