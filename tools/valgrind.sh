#!/usr/bin/env bash
# make valgrind: installs tavrel into a temporary library and runs the test
# suite and the examples in an R process under valgrind's memcheck, with two
# threads. Requires "ERROR SUMMARY: 0 errors" and no definitely lost memory.
# Child R processes started by tests (crash-isolated cases) are not traced;
# `make sanitize` covers them.
#
#   bash tools/valgrind.sh                      # from the package root
#   KEEP_VALGRIND_LOG=1 bash tools/valgrind.sh  # keep the full log
set -u
cd "$(dirname "$0")/.."
start=$(date +%s)
tmp=$(mktemp -d)
trap 'if [ -z "${KEEP_VALGRIND_LOG:-}" ]; then rm -rf "$tmp"; else echo "kept $tmp"; fi' EXIT
lib="$tmp/lib"; mkdir -p "$lib"

echo "== installing into a temporary library"
mkdir -p "$tmp/tavrel"
tar --exclude=.git --exclude=check --exclude='*.Rcheck' --exclude='*.o' --exclude='*.so' \
  -cf - . | (cd "$tmp/tavrel" && tar -xf -)
# An empty private Makevars: the user's ~/.R/Makevars is not read, so the
# default flags of R's build (-g -O2) apply and valgrind gets line numbers.
: > "$tmp/Makevars"
if ! R_MAKEVARS_USER="$tmp/Makevars" "${R:-R}" CMD INSTALL --preclean --library="$lib" \
     "$tmp/tavrel" > "$tmp/install.log" 2>&1; then
  cat "$tmp/install.log"; echo "install failed"; exit 1
fi

export R_LIBS="$lib${R_LIBS:+:$R_LIBS}"
export RCPP_PARALLEL_NUM_THREADS=2 NOT_CRAN=true
# VALGRIND_EXTRA adds options, e.g. --track-origins=yes to find where an
# uninitialised value came from (it doubles the run time).
vg="valgrind --tool=memcheck --leak-check=full ${VALGRIND_EXTRA:-}"
vg="$vg --suppressions=$PWD/tools/valgrind.supp --log-file=$tmp/valgrind.log"
echo "== tests and examples under valgrind (slow)"
"${R:-R}" -d "$vg" --vanilla --no-echo -f tools/run-tests.R --args tests/testthat all 2>&1 \
  | tee "$tmp/run.log"
status=${PIPESTATUS[0]}

fail=0
[ "$status" -eq 0 ] || { echo "the run under valgrind failed (exit $status)"; fail=1; }
grep -qE '^tests: ' "$tmp/run.log" || { echo "no test counts: the run did not finish"; fail=1; }
errors=$(grep -E 'ERROR SUMMARY:' "$tmp/valgrind.log" | tail -n 1)
lost=$(grep -E 'definitely lost:' "$tmp/valgrind.log" | tail -n 1)
echo "valgrind: ${errors#==*== }"
if [ -n "$lost" ]; then echo "valgrind: ${lost#==*== }"; else echo "valgrind: no leak lines"; fi
if ! echo "$errors" | grep -qE 'ERROR SUMMARY: 0 errors'; then fail=1; fi
if [ -n "$lost" ] && ! echo "$lost" | grep -qE 'definitely lost: 0 bytes'; then fail=1; fi
if [ $fail -ne 0 ]; then
  echo "=== valgrind log (errors and leaks) ==="
  # Each report is a block of lines between empty "==pid==" lines; show the
  # blocks that are errors or leak records, not the summaries.
  awk '/^==[0-9]+== *$/ { if (b ~ /Invalid|uninitialised|Mismatched|Syscall param|overlap|Argument|lost in loss record/) printf "%s", b; b = ""; next }
       { b = b $0 "\n" }' "$tmp/valgrind.log" | head -n 300
fi
echo "valgrind: $(( $(date +%s) - start )) s"
grep -E '^(tests|examples): ' "$tmp/run.log"
if [ $fail -ne 0 ]; then echo "valgrind: FAILED"; exit 1; fi
echo "valgrind: clean"
