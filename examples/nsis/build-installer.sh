#!/usr/bin/env bash
# Builds the installer of PluginDeploySetup.nsi from a PluginDeploy.exe and
# a payload folder. No configuration outside the script is read, so the
# same inputs and NSIS package give the same installer.
#
#   build-installer.sh PROGRAM PAYLOAD_FOLDER OUTFILE
set -euo pipefail
(($# == 3)) || { echo "usage: $0 PROGRAM PAYLOAD_FOLDER OUTFILE" >&2; exit 2; }
command -v makensis >/dev/null ||
  { echo "makensis is missing: tools/ensure-deps.sh examples (Debian's nsis)" >&2; exit 1; }
makensis -V2 -WX -NOCONFIG -INPUTCHARSET UTF8 \
  "-DPROGRAM=$1" "-DPAYLOAD=$2" "-DOUTFILE=$3" \
  "$(dirname "$0")/PluginDeploySetup.nsi"
