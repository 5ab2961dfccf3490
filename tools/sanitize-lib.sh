# Shared by tools/sanitize.sh and tools/fuzz.sh (sourced, not run).
#
# Builds tavrel with AddressSanitizer and UndefinedBehaviorSanitizer into a
# private library and sets up the environment in which R can load it. R
# itself is not rebuilt: the sanitizer runtimes are preloaded into every R
# process (and into the children those processes start), which is what lets
# an instrumented shared library load into an uninstrumented R.
#
# The compiler flags go through a private Makevars named by R_MAKEVARS_USER,
# so the user's own ~/.R/Makevars is neither read nor changed. Only the
# *FLAGS variables are extended; CXX, CXX17 and their -std= settings stay as
# R was configured.

# float-cast-overflow is not part of "undefined" in GCC: it catches a double
# out of the range of the integer it is converted to (a count of panels or
# of rows computed in doubles).
san_flags="-fsanitize=address,undefined,float-cast-overflow -fno-omit-frame-pointer"

# san_runtime_env: exports the variables every sanitized R process needs.
# Reports go to stderr and also to files under $san_logdir (one per process,
# named by pid), so that a report from a child process started with its
# output captured (system2(stdout = TRUE)) is not lost.
san_runtime_env() {
  local asan ubsan
  asan=$(gcc -print-file-name=libasan.so)
  ubsan=$(gcc -print-file-name=libubsan.so)
  if [ ! -e "$asan" ] || [ ! -e "$ubsan" ]; then
    echo "sanitizer runtimes not found (gcc -print-file-name gave '$asan', '$ubsan')" >&2
    return 1
  fi
  export LD_PRELOAD="$asan $ubsan"
  export ASAN_OPTIONS="detect_leaks=0:detect_odr_violation=0:abort_on_error=0:log_path=$san_logdir/asan"
  export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$san_logdir/ubsan"
  export RCPP_PARALLEL_NUM_THREADS=2
  export NOT_CRAN=true
}

# san_build SRC LIB: installs the package in directory SRC, instrumented,
# into library LIB. The sources are copied first so that no instrumented
# object file is left in SRC for a later ordinary build to pick up.
san_build() {
  local src=$1 lib=$2 work mk
  work=$(mktemp -d)
  mk="$work/Makevars"
  cat > "$mk" <<EOF
SAN_FLAGS = $san_flags
CFLAGS += \$(SAN_FLAGS)
CXXFLAGS += \$(SAN_FLAGS)
CXX11FLAGS += \$(SAN_FLAGS)
CXX14FLAGS += \$(SAN_FLAGS)
CXX17FLAGS += \$(SAN_FLAGS)
CXX20FLAGS += \$(SAN_FLAGS)
LDFLAGS += \$(SAN_FLAGS)
EOF
  mkdir -p "$work/tavrel"
  (cd "$src" && tar --exclude=.git --exclude=check --exclude='*.Rcheck' \
     --exclude='*.o' --exclude='*.so' -cf - .) | (cd "$work/tavrel" && tar -xf -)
  R_MAKEVARS_USER="$mk" "${R:-R}" CMD INSTALL --preclean --no-test-load \
    --library="$lib" "$work/tavrel" > "$work/install.log" 2>&1
  local st=$?
  if [ $st -ne 0 ] || ! grep -q -- '-fsanitize=address' "$work/install.log"; then
    cat "$work/install.log"
    echo "sanitized install failed" >&2
    rm -rf "$work"
    return 1
  fi
  rm -rf "$work"
  # The installed library must really be instrumented.
  if ! nm -D "$lib/tavrel/libs/tavrel.so" | grep -q '__asan_'; then
    echo "tavrel.so in $lib carries no AddressSanitizer instrumentation" >&2
    return 1
  fi
}

# san_reports: prints every sanitizer report written so far and returns 1
# if there is one.
san_reports() {
  local files
  files=$(ls "$san_logdir"/asan.* "$san_logdir"/ubsan.* 2>/dev/null)
  if [ -n "$files" ]; then
    echo "=== sanitizer reports ==="
    for f in $files; do echo "--- $(basename "$f")"; head -n 30 "$f"; done
    return 1
  fi
  return 0
}
