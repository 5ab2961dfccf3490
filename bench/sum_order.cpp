// The likelihood routine built with running sums instead of the fixed order
// of summation blocks: each copy of the worker sums its own rows and the
// reduction joins the copies in whatever order its threads finish. The
// benchmark times it against the package's routine to show what a result
// that does not depend on the threads costs. bench/run.R makes
// likelihood_running_sums.cpp, a copy of src/likelihood.cpp with
// bench/running-sums.patch applied, in a temporary folder, and compiles this
// file with that folder and src/ on the include path.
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
// The likelihood's copy builds design rows with the package's routines of
// design.cpp (compiled here too), declared outside the namespace.
#include "design_r.h"
#include "design.cpp"

namespace running_sums {
#include "likelihood_running_sums.cpp"
}  // namespace running_sums

// [[Rcpp::export]]
Rcpp::List negloglik_running_sums(Rcpp::NumericVector beta, Rcpp::NumericMatrix X,
                                  Rcpp::NumericMatrix dX, Rcpp::NumericMatrix X0,
                                  Rcpp::NumericVector entry, Rcpp::NumericVector logt,
                                  Rcpp::NumericVector event, int scale) {
  return running_sums::rp_negloglik_grad_cpp(beta, X, dX, X0, entry, logt, event, scale);
}
