// The likelihood routine built with running sums instead of the fixed order
// of summation blocks (TAVREL_RUNNING_SUMS in src/likelihood.cpp): each
// copy of the worker sums its own rows and the reduction joins the copies
// in whatever order its threads finish. The benchmark times it against the
// package's routine to show what a result that does not depend on the
// threads costs. Compiled by bench/run.R with src/ on the include path.
// [[Rcpp::depends(RcppParallel)]]
#include <RcppParallel.h>
#include <Rcpp.h>
#include <Rmath.h>

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tavrel.h"

namespace running_sums {
#define TAVREL_RUNNING_SUMS
#include "likelihood.cpp"
#undef TAVREL_RUNNING_SUMS
}  // namespace running_sums

// [[Rcpp::export]]
Rcpp::List negloglik_running_sums(Rcpp::NumericVector beta, Rcpp::NumericMatrix X,
                                  Rcpp::NumericMatrix dX, Rcpp::NumericMatrix X0,
                                  Rcpp::NumericVector entry, Rcpp::NumericVector logt,
                                  Rcpp::NumericVector event, int scale) {
  return running_sums::rp_negloglik_grad_cpp(beta, X, dX, X0, entry, logt, event, scale);
}
