#!/usr/bin/env bash
# make fuzz: the long fuzz run of every registered routine, under
# AddressSanitizer and UndefinedBehaviorSanitizer.
#
#   bash tools/fuzz.sh [CALLS [JOBS]]    # defaults: 100000 calls in 4 processes
#
# Builds the sanitized package into a temporary library as `make sanitize`
# does (or reuses the one named by TAVREL_SAN_LIB), then runs
# tests/testthat/fuzz-driver.R in JOBS processes side by side, each with its
# own seed. Thread counts drawn go up to 8 (FUZZ_MAX_THREADS). Fails on a
# crash, a time-out, a wrong result or any sanitizer report; prints how to
# replay the case that failed.
set -u
cd "$(dirname "$0")/.."
. tools/sanitize-lib.sh

calls=${1:-100000}
jobs=${2:-4}
max_threads=${FUZZ_MAX_THREADS:-8}
start=$(date +%s)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
san_logdir="$tmp/reports"; mkdir -p "$san_logdir"

if [ -n "${TAVREL_SAN_LIB:-}" ] && [ -d "$TAVREL_SAN_LIB/tavrel" ]; then
  lib=$TAVREL_SAN_LIB
  echo "== reusing the sanitized build in $lib"
else
  lib="$tmp/lib"; mkdir -p "$lib"
  echo "== building the sanitized package"
  san_build . "$lib" || exit 1
fi

san_runtime_env || exit 1
export R_LIBS="$lib${R_LIBS:+:$R_LIBS}"
per=$(( (calls + jobs - 1) / jobs ))
timeout_s=$(( 120 + per / 20 ))
echo "== $calls calls in $jobs processes (up to $max_threads threads, $timeout_s s limit each)"
pids=()
for j in $(seq 1 "$jobs"); do
  seed=$(( j * 1000000 ))
  timeout "$timeout_s" "${RSCRIPT:-Rscript}" --vanilla tests/testthat/fuzz-driver.R \
    "$seed" "$per" "$tmp/progress.$j" "$max_threads" > "$tmp/out.$j" 2>&1 &
  pids+=($!)
done
fail=0; total=0
for j in $(seq 1 "$jobs"); do
  wait "${pids[$((j - 1))]}"; st=$?
  seed=$(( j * 1000000 ))
  summary=$(grep -E '^fuzz: ' "$tmp/out.$j")
  echo "process $j (seed $seed): exit $st; ${summary:-no summary}"
  n=$(echo "$summary" | sed -nE 's/^fuzz: ([0-9]+) calls.*/\1/p')
  total=$(( total + ${n:-0} ))
  if [ "$st" -ne 0 ] || [ -z "$summary" ]; then
    fail=1
    last=$(tail -n 1 "$tmp/progress.$j" 2>/dev/null)
    [ "$st" -eq 124 ] && echo "  timed out"
    echo "  last case started: ${last:-none}; replay with:"
    echo "  Rscript tests/testthat/fuzz-driver.R $seed replay ${last:-1}"
    tail -n 25 "$tmp/out.$j" | sed 's/^/  /'
  fi
done
san_reports || fail=1
echo "fuzz: $total calls completed in $(( $(date +%s) - start )) s"
if [ $fail -ne 0 ]; then echo "fuzz: FAILED"; exit 1; fi
echo "fuzz: no problems, no sanitizer reports"
