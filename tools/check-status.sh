#!/usr/bin/env bash
# Reads an R CMD check directory: prints the test counts and the check
# status, and fails on an ERROR or a WARNING (R CMD check itself exits 0
# on warnings).
set -u
dir=$1; status=${2:-0}
log="$dir/00check.log"
rout=$(ls "$dir"/tests/testthat.Rout* 2>/dev/null | head -n 1)
passed=0; failed=0
if [ -n "$rout" ]; then
  line=$(grep -E '\[ FAIL [0-9]+ \| WARN [0-9]+ \| SKIP [0-9]+ \| PASS [0-9]+ \]' "$rout" | tail -n 1)
  if [ -n "$line" ]; then
    failed=$(echo "$line" | sed -E 's/.*FAIL ([0-9]+).*/\1/')
    passed=$(echo "$line" | sed -E 's/.*PASS ([0-9]+).*/\1/')
  fi
  case "$rout" in *.fail) echo "--- test output ($rout) ---"; tail -n 60 "$rout";; esac
fi
if [ ! -f "$log" ]; then
  echo "no check log in $dir"; echo "$passed passed, $failed failed"; exit 1
fi
grep -E '(WARNING|ERROR|NOTE)$' -A 12 "$log" | head -n 80
st=$(grep -E '^Status:' "$log" | tail -n 1)
echo "check: ${st:-no status line}"
echo "tests: $passed passed, $failed failed"
if [ "$status" -ne 0 ] || echo "$st" | grep -qE 'ERROR|WARNING' || [ -z "$st" ] || [ "$failed" -ne 0 ]; then
  exit 1
fi
exit 0
