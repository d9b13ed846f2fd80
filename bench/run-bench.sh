#!/usr/bin/env bash
# Times a full deployment by PluginDeploy.exe under Wine against two others:
# Floor.exe, a windowed program built the same way that does nothing (what
# any process start costs), and an NSIS installer doing the same job
# (bench/deploy.nsi). Before timing, both deployers are run once and must
# leave the same tree, and both must exit 1 without the registry value.
# Prints a Markdown table and writes it to build/bench/results.md.
#
# Everything lives under build/bench/: the prefix (made once, then reused),
# the sample machine mounted as drive X:, HOME, and the results.
#
#   BENCH_RUNS=N     timed runs of each program (default 100)
#   BENCH_ROUNDS=N   the runs are split into N rounds that take the three
#                    programs in turn (default 10), so a change in the
#                    machine's load while timing falls on all three alike
#   BENCH_WARMUP=N   untimed runs of each program in each round (default 2)
#   PLUGINDEPLOY_EXE, BENCH_FLOOR_EXE   other builds to time
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bench=$root/build/bench
exe=${PLUGINDEPLOY_EXE:-$root/build/windows-x86/PluginDeploy.exe}
floor=${BENCH_FLOOR_EXE:-$root/build/windows-x86/bench/Floor.exe}
sample_library=$root/build/windows-x86/payload/Sorvalin.dll
nsis=$bench/DeployNsis.exe
runs=${BENCH_RUNS:-100}
rounds=${BENCH_ROUNDS:-10}
warmup=${BENCH_WARMUP:-2}
((rounds >= 1 && runs >= rounds)) || { echo "need BENCH_RUNS >= BENCH_ROUNDS >= 1" >&2; exit 2; }

for f in "$exe" "$floor" "$sample_library"; do
  [[ -f $f ]] || { echo "missing $f: build the windows-x86 preset first" >&2; exit 1; }
done

export HOME=$bench/home XDG_CACHE_HOME=$bench/home/.cache \
       XDG_CONFIG_HOME=$bench/home/.config XDG_DATA_HOME=$bench/home/.local/share \
       XDG_RUNTIME_DIR=$bench/home/.run
export WINEPREFIX=$bench/prefix WINEARCH=win32 WINEDEBUG=-all
# No Mono or Gecko installer prompts, no desktop menu entries.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
export LANG=C.UTF-8 LC_ALL=C.UTF-8
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

# The NSIS installer. No configuration outside the script is read, so the
# same script and NSIS package give the same bytes.
makensis -V2 -WX -NOCONFIG -INPUTCHARSET UTF8 "-DOUTFILE=$nsis" \
  "$root/bench/deploy.nsi"

# The sample machine, drive X:: the host installed in X:\Quenmorrow, the
# payload (64 KiB library, two 128 x 128 bitmaps) in X:\payload.
machine=$bench/machine
host=$machine/Quenmorrow
payload=$machine/payload
rm -rf "$machine"
mkdir -p "$host"
/usr/bin/python3 "$root/bench/make-payload.py" "$sample_library" "$payload"

if [[ ! -f $WINEPREFIX/system.reg ]]; then
  echo "First run: making a Wine prefix in $WINEPREFIX (this takes a while)..."
  wineboot -i >/dev/null 2>&1
  wineserver -w
fi
# One server for all runs. It fails when a server for this prefix is already
# up (an earlier run interrupted), which serves as well.
wineserver -p || true
trap 'wineserver -k 2>/dev/null || true' EXIT
ln -sfn "$machine" "$WINEPREFIX/dosdevices/x:"

key='HKLM\Software\Harbinvale\Quenmorrow\4.0\MainApp'
set_host_value() {
  wine reg add "$key" /v AppPath /t REG_SZ /d 'X:\Quenmorrow' /f >/dev/null 2>&1
}
set_host_value

# What a folder holds: each entry's type and path, then each file's digest.
listing() {
  (cd "$1" && find . -mindepth 1 -printf '%y %P\n' | sort &&
     find . -type f -exec sha256sum {} + | sort -k2)
}
# Runs one program from the payload folder on a host folder without the
# plug-in, and prints its exit status.
run_fresh() {
  rm -rf "$host/Plugins"
  local status=0
  (cd "$payload" && wine "$1") >/dev/null 2>&1 || status=$?
  echo "$status"
}

expected=$bench/expected
rm -rf "$expected"
mkdir -p "$expected/Plugins/Portable2004/WMDM/Icons"
cp "$payload/Sorvalin.dll" "$expected/Plugins/Portable2004/WMDM/"
cp "$payload"/Varnostelle_*.bmp "$expected/Plugins/Portable2004/WMDM/Icons/"
listing "$expected" >"$bench/expected.txt"

failed=false
check() {  # name program
  local status
  status=$(run_fresh "$2")
  listing "$host" >"$bench/deployed-$1.txt"
  if [[ $status != 0 ]]; then
    echo "check failed: $1 exited $status on a valid host folder" >&2
    failed=true
  fi
  if ! diff -u "$bench/expected.txt" "$bench/deployed-$1.txt" >&2; then
    echo "check failed: $1 deployed another tree (- expected, + deployed)" >&2
    failed=true
  fi
}
check_missing_value() {  # name program
  local status
  status=$(run_fresh "$2")
  if [[ $status != 1 || -e $host/Plugins ]]; then
    echo "check failed: without the registry value $1 exited $status" \
         "$( [[ -e $host/Plugins ]] && echo 'and deployed' )" >&2
    failed=true
  fi
}
# The first run after the server starts also starts Wine's services: keep it
# out of the checks' way.
(cd "$payload" && wine "$floor") >/dev/null 2>&1 || true
echo "Checking that both deployers leave the same tree..."
check PluginDeploy "$exe"
check NSIS "$nsis"
status=$(run_fresh "$floor")
[[ $status == 0 ]] || { echo "check failed: Floor.exe exited $status" >&2; failed=true; }
wine reg delete "$key" /v AppPath /f >/dev/null 2>&1
check_missing_value PluginDeploy "$exe"
check_missing_value NSIS "$nsis"
set_host_value
$failed && exit 1

# Every timed run starts from a host folder without the plug-in; the floor
# gets the same preparation so that all three pay for the same. hyperfine
# times one command's runs back to back, so the rounds are what interleaves
# the three.
echo "Timing $runs runs of each in $rounds rounds (each after $warmup warm-up runs)..."
rm -f "$bench"/hyperfine-*.json
for ((round = 1; round <= rounds; round++)); do
  # The runs spread as evenly as they go, the first rounds taking the rest.
  n=$(( runs / rounds + (round <= runs % rounds ? 1 : 0) ))
  (cd "$payload" && hyperfine -N --style none --warmup "$warmup" --runs "$n" \
     --prepare "rm -rf '$host/Plugins'" \
     --export-json "$bench/hyperfine-$round.json" \
     -n floor "wine '$floor'" \
     -n deployment "wine '$exe'" \
     -n "NSIS installer" "wine '$nsis'")
  printf 'round %d/%d done\n' "$round" "$rounds"
done

echo
/usr/bin/python3 "$root/bench/summarize.py" "$floor" "$exe" "$nsis" \
  "$(wine --version)" "$bench"/hyperfine-*.json | tee "$bench/results.md"
