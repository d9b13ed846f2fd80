#!/usr/bin/env bash
# Deploys the sample payload into a sample host installation inside a
# throwaway Wine prefix, and shows what happened. Everything lives under
# build/demo/; nothing is written to $HOME.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
exe=${PLUGINDEPLOY_EXE:-$root/build/windows-x86/PluginDeploy.exe}
payload_src=$root/build/windows-x86/payload
demo=$root/build/demo

export HOME=$demo/home XDG_CACHE_HOME=$demo/home/.cache \
       XDG_CONFIG_HOME=$demo/home/.config XDG_DATA_HOME=$demo/home/.local/share
export WINEPREFIX=$demo/prefix WINEARCH=win32 WINEDEBUG=-all
# No Mono or Gecko installer prompts, no desktop menu entries.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
export LANG=C.UTF-8 LC_ALL=C.UTF-8
mkdir -p "$HOME"

if [[ ! -f $WINEPREFIX/system.reg ]]; then
  echo "First run: making a Wine prefix in $WINEPREFIX (this takes a while)..."
  wineboot -i >/dev/null 2>&1
  wineserver -w
fi

# The sample machine: drive X: is build/demo/machine, with the host installed
# in X:\Quenmorrow and the payload in X:\payload.
machine=$demo/machine
rm -rf "$machine"
mkdir -p "$machine/Quenmorrow" "$machine/payload"
ln -sfn "$machine" "$WINEPREFIX/dosdevices/x:"
cp "$payload_src"/* "$machine/payload/"

key='HKLM\Software\Harbinvale\Quenmorrow\4.0\MainApp'
wine reg add "$key" /v AppPath /t REG_SZ /d 'X:\Quenmorrow' /f >/dev/null 2>&1

echo "Host folder in the registry: $key\\AppPath = X:\\Quenmorrow"
echo "Running PluginDeploy.exe from X:\\payload ..."
status=0
(cd "$machine/payload" && wine "$exe") || status=$?
echo "Exit status: $status"
echo
echo "X:\\Quenmorrow now holds:"
(cd "$machine" && tree --noreport -s Quenmorrow)
wineserver -k 2>/dev/null || true
exit "$status"
