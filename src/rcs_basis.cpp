// Restricted (natural) cubic spline basis in truncated-power form, and its
// first derivative, as in Royston & Parmar (2002, Stat Med 21:2175).
//
// Input: points x (length n) and knots k_0 < k_1 < ... < k_{K-1}; k_0 and
// k_{K-1} are the boundary knots kmin and kmax. Output: an n x (K - 1)
// column-major matrix. Column 0 is x itself (1 for the derivative); column
// c = 1..K-2 belongs to the interior knot k_c:
//
//   v_c(x) = (x - k_c)_+^3 - lambda_c (x - kmin)_+^3 - (1 - lambda_c) (x - kmax)_+^3,
//   lambda_c = (kmax - k_c) / (kmax - kmin),
//
// which is cubic between the boundary knots and linear beyond them. The
// columns are not rescaled. Runs on R's main thread; knots are used as given.
// The columns' expressions are those of design.h, which builds whole
// designs from them.
#include <climits>
#include <cstddef>

#include "design.h"
#include "tavrel.h"

Rcpp::NumericMatrix rcs_basis_cpp(Rcpp::NumericVector x,
                                  Rcpp::NumericVector knots,
                                  bool deriv) {
  const R_xlen_t n = x.size();
  const R_xlen_t K = knots.size();
  if (K < 2) {
    Rcpp::stop("`knots` must have at least two elements (the boundary "
               "knots), not %d.", static_cast<long long>(K));
  }
  if (n > INT_MAX) {
    Rcpp::stop("`x` has %d points; a basis matrix can hold at most %d rows.",
               static_cast<long long>(n), INT_MAX);
  }
  if (K - 1 > INT_MAX) {
    Rcpp::stop("`knots` has %d elements; a basis matrix can hold at most %d columns "
               "(one fewer than the knots).", static_cast<long long>(K), INT_MAX);
  }

  const double kmin = knots[0];
  const double kmax = knots[K - 1];
  Rcpp::NumericMatrix B(static_cast<int>(n), static_cast<int>(K - 1));
  double* out = B.begin();
  const double* xp = x.begin();

  for (R_xlen_t j = 0; j < n; ++j) out[j] = deriv ? 1.0 : xp[j];

  for (R_xlen_t c = 1; c <= K - 2; ++c) {
    const double kc = knots[c];
    const double lambda = (kmax - kc) / (kmax - kmin);
    double* col = out + static_cast<std::size_t>(c) * static_cast<std::size_t>(n);
    for (R_xlen_t j = 0; j < n; ++j) {
      col[j] = deriv ? tavrel::rcs_slope(xp[j], kc, kmin, kmax, lambda * 3, (1 - lambda) * 3)
                     : tavrel::rcs_term(xp[j], kc, kmin, kmax, lambda, 1 - lambda);
    }
  }
  return B;
}
