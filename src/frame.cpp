// Reads of a model frame's columns in place, for the front end on large
// data: whether a vector holds a missing value, the columns of a double
// matrix (a Surv object) as plain vectors, and order statistics of a vector
// (the knots' quantiles) by selection rather than sorting. R's own anyNA() evaluates
// any(is.na(x)) for a classed column such as a Surv matrix, which builds
// an n x k logical matrix and its row sums, and R's subsetting of a
// matrix column builds an index vector first; these do one pass each.
// They run on R's main thread.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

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

namespace {

// Puts the order statistics at the sorted positions pos[lo .. hi) of v into
// place, the middle one first, then each half within its side of it.
void place(std::vector<double>& v, const std::vector<std::size_t>& pos, std::size_t lo,
           std::size_t hi, std::size_t from, std::size_t to) {
  if (lo >= hi) return;
  const std::size_t mid = lo + (hi - lo) / 2;
  std::nth_element(v.begin() + from, v.begin() + pos[mid], v.begin() + to);
  place(v, pos, lo, mid, from, pos[mid]);
  place(v, pos, mid + 1, hi, pos[mid] + 1, to);
}

}  // namespace

Rcpp::NumericVector order_stats_cpp(Rcpp::NumericVector x, Rcpp::IntegerVector k) {
  const std::size_t n = x.size();
  std::vector<std::size_t> pos(k.size());
  for (R_xlen_t j = 0; j < k.size(); ++j) {
    if (k[j] == NA_INTEGER || k[j] < 1 || static_cast<std::size_t>(k[j]) > n) {
      Rcpp::stop("`k` must be positions from 1 to the length of `x`.");
    }
    pos[j] = static_cast<std::size_t>(k[j] - 1);
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (std::isnan(x[i])) Rcpp::stop("`x` must not have missing values.");
  }
  std::vector<std::size_t> sorted = pos;
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  std::vector<double> v(x.begin(), x.end());
  place(v, sorted, 0, sorted.size(), 0, n);
  Rcpp::NumericVector out(pos.size());
  for (std::size_t j = 0; j < pos.size(); ++j) out[j] = v[pos[j]];
  return out;
}

// Over the rows with event > 0 (and weight > 0 when weights are given):
// their number, the largest of `time`, and the sum of (weight * event) *
// logt in row order, accumulated in long double from 0 as R's sum() does,
// so that it is the double sum(((weights * event) * (event > 0)) * logt)
// gives (the other rows add exact zeros there).
Rcpp::List event_sums_cpp(Rcpp::NumericVector event, Rcpp::NumericVector weights,
                          Rcpp::NumericVector logt, Rcpp::NumericVector time) {
  const R_xlen_t n = event.size();
  const bool weighted = weights.size() > 0;
  if ((weighted && weights.size() != n) || logt.size() != n || time.size() != n) {
    Rcpp::stop("`weights` (or none), `logt` and `time` need one element per event.");
  }
  long double sum = 0.0;
  double count = 0, last = R_NegInf;
  for (R_xlen_t i = 0; i < n; ++i) {
    if (!(event[i] > 0)) continue;
    const double w = weighted ? weights[i] : 1.0;
    if (weighted && !(w > 0)) continue;
    sum += (weighted ? w * event[i] : event[i]) * logt[i];
    count += 1;
    if (time[i] > last) last = time[i];
  }
  return Rcpp::List::create(Rcpp::Named("count") = count,
                            Rcpp::Named("last") = last,
                            Rcpp::Named("wlogt") = static_cast<double>(sum));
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
