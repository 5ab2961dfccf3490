#!/usr/bin/env bash
# make sanitize: builds tavrel with AddressSanitizer and
# UndefinedBehaviorSanitizer into a temporary library and runs the test
# suite and the examples against it, two threads at most. Fails on a test
# failure and on any sanitizer report, including one from a child R
# process that a test started.
#
#   bash tools/sanitize.sh            # from the package root
#   KEEP_SAN_LIB=1 bash tools/sanitize.sh   # leave the build and logs behind
set -u
cd "$(dirname "$0")/.."
. tools/sanitize-lib.sh

start=$(date +%s)
tmp=$(mktemp -d)
lib="$tmp/lib"; san_logdir="$tmp/reports"; mkdir -p "$lib" "$san_logdir"
cleanup() { if [ -z "${KEEP_SAN_LIB:-}" ]; then rm -rf "$tmp"; else echo "kept $tmp"; fi; }
trap cleanup EXIT

echo "== building the sanitized package"
san_build . "$lib" || exit 1
echo "   built in $(( $(date +%s) - start )) s"

san_runtime_env || exit 1
export R_LIBS="$lib${R_LIBS:+:$R_LIBS}"
log="$tmp/run.log"
echo "== tests and examples under the sanitizers"
"${RSCRIPT:-Rscript}" --vanilla tools/run-tests.R tests/testthat all 2>&1 | tee "$log"
status=${PIPESTATUS[0]}
unset LD_PRELOAD

fail=0
if [ "$status" -ne 0 ]; then echo "the test run failed (exit $status)"; fail=1; fi
if grep -qE 'ERROR: AddressSanitizer|runtime error:|ERROR: LeakSanitizer' "$log"; then
  echo "sanitizer report in the output"; fail=1
fi
san_reports || fail=1
grep -qE '^tests: ' "$log" || { echo "no test counts: the run did not finish"; fail=1; }
echo "sanitize: $(( $(date +%s) - start )) s"
grep -E '^(tests|examples): ' "$log"
if [ $fail -ne 0 ]; then echo "sanitize: FAILED"; exit 1; fi
echo "sanitize: no sanitizer reports"
