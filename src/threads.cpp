// The thread policy of threads.h as R sees it: the limit a call would have
// now, and the plan of a call of a given size, for rp_threads() and the
// tests of each rule. Run on R's main thread.
#include "tavrel.h"
#include "threads.h"

int thread_limit_cpp() { return static_cast<int>(tavrel::thread_limit()); }

Rcpp::NumericVector thread_plan_cpp(double units, double work_ns, double min_chunk,
                                    double rows_per_unit) {
  for (double v : {units, min_chunk, rows_per_unit}) {
    if (!(v >= 0 && v <= 4503599627370496.0)) {
      Rcpp::stop("`units`, `min_chunk` and `rows_per_unit` must be counts from 0 to 2^52.");
    }
  }
  if (!(work_ns >= 0)) Rcpp::stop("`work_ns` must be a non-negative number.");
  const tavrel::Plan p =
      tavrel::plan(static_cast<std::size_t>(units), work_ns,
                   static_cast<std::size_t>(min_chunk), static_cast<std::size_t>(rows_per_unit));
  return Rcpp::NumericVector::create(Rcpp::Named("threads") = static_cast<double>(p.threads),
                                     Rcpp::Named("grain") = static_cast<double>(p.grain));
}
