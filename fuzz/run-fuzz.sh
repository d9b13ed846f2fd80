#!/usr/bin/env bash
# Builds the lookup fuzzer with clang (libFuzzer, ASan, UBSan) in build/fuzz
# and runs it for FUZZ_SECONDS (default 60) over a working copy of the seed
# corpus, so that new inputs never land in fuzz/corpus/. Prints the speed and
# the coverage reached; a failing input is kept in build/fuzz/artifacts/ and
# makes the script fail.
#
#   fuzz/run-fuzz.sh        (or: make fuzz; FUZZ_SECONDS=1200 make fuzz)
#
# To try the target against a deliberately broken copy of the logic without
# touching this tree: PLUGINDEPLOY_SOURCE=/tmp/copy FUZZ_BUILD_DIR=/tmp/out.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
src=${PLUGINDEPLOY_SOURCE:-$root}
out=${FUZZ_BUILD_DIR:-$root/build/fuzz}
seconds=${FUZZ_SECONDS:-60}
mkdir -p "$out/corpus" "$out/artifacts"

# The logic, the stand-in platform and the target, in one link; the same
# warnings as the main build.
clang++ -std=c++17 -g -O1 \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
  -fno-omit-frame-pointer \
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion -Werror \
  -I "$src" \
  "$src"/deploy/path_buffer.cc "$src"/deploy/host_folder.cc \
  "$src"/deploy/plugin_deploy.cc "$src"/entry/run.cc \
  "$src"/platform/fake_platform.cc \
  "$root"/fuzz/lookup_fuzzer.cc \
  -o "$out/lookup_fuzzer"

# The working corpus keeps what earlier runs found; the seeds are added anew.
cp "$root"/fuzz/corpus/* "$out/corpus/"

# Values past 260 bytes all read as "more data", so a short maximum suffices.
set +e
"$out/lookup_fuzzer" -max_total_time="$seconds" -max_len=600 \
  -use_value_profile=1 -print_final_stats=1 \
  -artifact_prefix="$out/artifacts/" "$out/corpus" 2>&1 | tee "$out/fuzz.log"
status=${PIPESTATUS[0]}
set -e

# libFuzzer's final statistics and its last status line.
final() {
  grep -oE "stat::$1: *[0-9]+" "$out/fuzz.log" | grep -oE '[0-9]+$' || true
}
coverage=$(grep -E '^#[0-9]+.*cov:' "$out/fuzz.log" | tail -n 1 |
           grep -oE 'cov: [0-9]+ ft: [0-9]+ corp: [0-9]+/[0-9]+[a-zA-Z]*' ||
           echo "no coverage line")
echo
if ((status == 0)); then
  echo "fuzz: $(final number_of_executed_units) runs in $seconds s," \
       "$(final average_exec_per_sec) exec/s; $coverage"
else
  echo "fuzz: FAILED (status $status) after" \
       "$(final number_of_executed_units) runs; $coverage" >&2
  echo "fuzz: the failing input is in $out/artifacts/" >&2
  exit "$status"
fi
