#!/usr/bin/env bash
# Runs the deployment fuzzer for FUZZ_SECONDS (default 60) over a working
# copy of the seed corpus, so that new inputs never land among the seeds
# that make-corpus.py writes. Prints the
# speed and the coverage reached; a failing input is kept in
# WORK/artifacts/ and makes the run fail. The fuzz preset builds the fuzzer
# and runs this as its test:
#
#   make fuzz        (or: cmake --workflow --preset fuzz; FUZZ_SECONDS=1200)
#
#   tests/fuzz/run-fuzz.sh FUZZER SEED-CORPUS WORK
set -euo pipefail

fuzzer=$1
seeds=$2
out=$3
seconds=${FUZZ_SECONDS:-60}
mkdir -p "$out/corpus" "$out/artifacts"

# The working corpus keeps what earlier runs found; the seeds are added anew.
cp "$seeds"/* "$out/corpus/"

# Values past 260 bytes all read as "more data", so a short maximum suffices.
set +e
"$fuzzer" -max_total_time="$seconds" -max_len=600 \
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
