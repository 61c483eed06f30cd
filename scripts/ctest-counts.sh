#!/usr/bin/env bash
# Runs ctest in one build folder, its output shown as it comes, and writes "PASSED FAILED" to
# BUILD/ctest-counts for the closing summary of `make test`. Exits with ctest's status (and
# non-zero when ctest printed no result line, e.g. no tests were found).
#   scripts/ctest-counts.sh BUILD JOBS
set -uo pipefail
build=$1
jobs=$2
log=$build/ctest.log
rm -f "$build/ctest-counts"
ctest --test-dir "$build" --output-on-failure -j "$jobs" 2>&1 | tee "$log"
status=${PIPESTATUS[0]}
# "100% tests passed, 0 tests failed out of 422"
line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
if [ -z "$line" ]; then
  echo "0 0" > "$build/ctest-counts"
  [ "$status" -ne 0 ] || status=1
  exit "$status"
fi
failed=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
total=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\2/' <<<"$line")
echo "$((total - failed)) $failed" > "$build/ctest-counts"
exit "$status"
