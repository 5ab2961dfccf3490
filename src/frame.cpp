// Reads of a model frame's columns in place, for the front end on large
// data: whether a vector holds a missing value, and the columns of a double
// matrix (a Surv object) as plain vectors. R's own anyNA() evaluates
// any(is.na(x)) for a classed column such as a Surv matrix, which builds
// an n x k logical matrix and its row sums, and R's subsetting of a
// matrix column builds an index vector first; these do one pass each.
// They run on R's main thread.
#include <cmath>
#include <cstring>

#include "tavrel.h"

bool any_missing_cpp(SEXP x) {
  const R_xlen_t n = Rf_xlength(x);
  switch (TYPEOF(x)) {
    case REALSXP: {
      const double* v = REAL(x);
      for (R_xlen_t i = 0; i < n; ++i) {
        if (std::isnan(v[i])) return true;
      }
      return false;
    }
    case INTSXP:
    case LGLSXP: {
      const int* v = TYPEOF(x) == INTSXP ? INTEGER(x) : LOGICAL(x);
      for (R_xlen_t i = 0; i < n; ++i) {
        if (v[i] == NA_INTEGER) return true;
      }
      return false;
    }
    default:
      Rcpp::stop("`x` must be a double, integer or logical vector.");
  }
}

Rcpp::List matrix_columns_cpp(SEXP x) {
  if (TYPEOF(x) != REALSXP || !Rf_isMatrix(x)) {
    Rcpp::stop("`x` must be a double matrix.");
  }
  const R_xlen_t nr = Rf_nrows(x), nc = Rf_ncols(x);
  Rcpp::List out(nc);
  for (R_xlen_t j = 0; j < nc; ++j) {
    SEXP col = PROTECT(Rf_allocVector(REALSXP, nr));
    if (nr > 0) std::memcpy(REAL(col), REAL(x) + j * nr, sizeof(double) * nr);
    out[j] = col;
    UNPROTECT(1);
  }
  return out;
}
