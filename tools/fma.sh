#!/bin/sh
# Builds tavrel with fused multiply-adds (as compilers for arm64 build by
# default; on x86-64 with -mfma -mavx2 -ffp-contract=fast) into a library of
# its own and runs the test suite against that build. The suite holds
# different code paths (R references and compiled routines, two routines
# computing one thing) to stated tolerances and requires identical bits only
# of the same code on different threads and settings, so it must pass here
# too.
#
#   sh tools/fma.sh            # or make fma
#
# FMA_LIB names the library to install into (default: a temporary one).
set -e
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
lib=${FMA_LIB:-$work/lib}
mkdir -p "$lib" "$work/src"
case "$(uname -m)" in
  x86_64|amd64) flags="-mfma -mavx2 -ffp-contract=fast" ;;
  *) flags="-ffp-contract=fast" ;;
esac
printf 'CXX17FLAGS += %s\nCXXFLAGS += %s\n' "$flags" "$flags" > "$work/Makevars"
# A copy of the sources, so that no object file of this build is left in src/.
tar --exclude=.git --exclude='src/*.o' --exclude='src/*.so' --exclude=check -cf - . |
  tar -xf - -C "$work/src"
R_MAKEVARS_USER="$work/Makevars" R CMD INSTALL --preclean --no-test-load -l "$lib" "$work/src"
R_LIBS="$lib" NOT_CRAN=true Rscript tools/run-tests.R tests/testthat tests
