// The Nelson-Aalen estimate of the marginal cumulative hazard for the
// starting values (R/init.R): at the distinct log event times u_k,
//
//   H(u_k) = sum_{j <= k} d_j / r_j,   r_j = #{entry < u_j} - #{exit < u_j},
//
// d_j the number of events at u_j, entry and exit on the log-time scale
// (-Inf for no delayed entry). It computes what the R expressions of
// nelson_aalen() compute, in the same arithmetic: integer counts, one
// division per time in double, and the running sum in long double as R's
// cumsum() keeps it. Runs on R's main thread.
#include <algorithm>
#include <cmath>
#include <vector>

#include "tavrel.h"

Rcpp::List nelson_aalen_cpp(Rcpp::NumericVector logt, Rcpp::NumericVector logt0,
                            Rcpp::NumericVector event) {
  const R_xlen_t n = logt.size();
  if (logt0.size() != n || event.size() != n) {
    Rcpp::stop("`logt0` and `event` need one element per element of `logt`.");
  }
  std::vector<double> s;
  for (R_xlen_t i = 0; i < n; ++i) {
    if (event[i] > 0) s.push_back(logt[i]);
  }
  std::sort(s.begin(), s.end());
  std::vector<double> exits(logt.begin(), logt.end());
  std::sort(exits.begin(), exits.end());
  bool delayed = false;
  for (R_xlen_t i = 0; i < n && !delayed; ++i) delayed = !(logt0[i] == R_NegInf);
  std::vector<double> entries;
  if (delayed) {
    entries.assign(logt0.begin(), logt0.end());
    std::sort(entries.begin(), entries.end());
  }
  std::vector<double> u;
  std::vector<int> d;
  const std::size_t m = s.size();
  std::size_t first = 0;
  for (std::size_t i = 0; i < m; ++i) {
    if (i + 1 == m || s[i + 1] != s[i]) {
      u.push_back(s[i]);
      d.push_back(static_cast<int>(i + 1 - first));
      first = i + 1;
    }
  }
  Rcpp::NumericVector H(u.size());
  long double sum = 0.0;
  for (std::size_t k = 0; k < u.size(); ++k) {
    const int exited = static_cast<int>(
        std::lower_bound(exits.begin(), exits.end(), u[k]) - exits.begin());
    const int entered = delayed ? static_cast<int>(std::lower_bound(entries.begin(),
                                                                    entries.end(), u[k]) -
                                                   entries.begin())
                                : static_cast<int>(n);
    sum += static_cast<double>(d[k]) / static_cast<double>(entered - exited);
    H[k] = static_cast<double>(sum);
  }
  return Rcpp::List::create(Rcpp::Named("u") = Rcpp::NumericVector(u.begin(), u.end()),
                            Rcpp::Named("d") = Rcpp::IntegerVector(d.begin(), d.end()),
                            Rcpp::Named("H") = H);
}
