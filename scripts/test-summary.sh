#!/usr/bin/env bash
# The closing lines of `make test`: each build's counts, then the plain totals alone on the last
# line ("N passed, N failed").
#   scripts/test-summary.sh NAME=BUILD ...
set -euo pipefail
parts=()
passed=0
failed=0
for arg in "$@"; do
  name=${arg%%=*}
  build=${arg#*=}
  if [ -f "$build/ctest-counts" ]; then
    read -r p f < "$build/ctest-counts"
  else
    p=0 f=0  # the suites of this build did not run
  fi
  parts+=("$name $p passed, $f failed")
  passed=$((passed + p))
  failed=$((failed + f))
done
summary=$(IFS=';'; echo "${parts[*]}" | sed 's/;/; /g')
echo "make test: $summary"
echo "$passed passed, $failed failed"
