#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# run_fuzzer.sh TARGET SEEDS WORK - one bounded fuzzing run for ctest.
#
# Fuzzes for $TARN_FUZZ_SECONDS (25 by default) from the seed corpus, into a
# working corpus of its own so that the kept seeds stay as committed.  A
# crash leaves its input in WORK/found; make it a regression test by
# copying it to fuzz/regressions/<target>/.
#
# Leaks are the driver's unload check's to find (every input ends with
# one, against the stand-in's pool), not LeakSanitizer's: its scan after
# every input costs more than the input.  Entropic scheduling is off for the
# same reason: an input runs the whole driver for a minute of virtual time.
set -eu
target=$1 seeds=$2 work=$3
seconds=${TARN_FUZZ_SECONDS:-25}
rm -rf "$work/corpus" && mkdir -p "$work/corpus" "$work/found"
"$target" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 -print_final_stats=1 \
  -detect_leaks=0 -entropic=0 \
  -artifact_prefix="$work/found/" "$work/corpus" "$seeds" 2>"$work/log" || {
  status=$?
  tail -n 60 "$work/log"
  echo "$(basename "$target"): failing input kept in $work/found/" >&2
  exit $status
}
grep -E "^stat::number_of_executed_units|^stat::new_units_added|^stat::peak_rss_mb" "$work/log" |
  sed "s|^|$(basename "$target") |"
