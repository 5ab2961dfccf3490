// The restricted cubic spline basis of rcs_basis.cpp and its derivative at
// one point, for the routines that evaluate the design at their own
// quadrature nodes (row_rmst.cpp, measures.cpp): the columns' expressions
// rcs_term() and rcs_slope() of design.h, which rcs_basis_cpp() and the
// design builder use too. Pure; safe on worker threads.
#ifndef TAVREL_RCS_EVAL_H
#define TAVREL_RCS_EVAL_H

#include <Rcpp.h>

#include <cstddef>
#include <string>
#include <vector>

#include "design.h"

namespace tavrel {

// A knot set with the constants of its basis columns (design.h's KnotSet,
// kept as vectors indexed from the first interior knot).
struct Spline {
  std::vector<double> knots, lambda, rest;  // rest = 1 - lambda
  std::vector<double> lambda3, rest3;       // lambda * 3, (1 - lambda) * 3
  KnotSet set;                              // for RowDesign::spline_columns()
  std::size_t df() const { return knots.size() - 1; }

  explicit Spline(const Rcpp::NumericVector& k)
      : knots(k.begin(), k.end()), set(std::vector<double>(k.begin(), k.end())) {
    for (std::size_t c = 1; c + 1 < knots.size(); ++c) {
      lambda.push_back(set.lambda[c]);
      rest.push_back(set.rest[c]);
      lambda3.push_back(set.lambda3[c]);
      rest3.push_back(set.rest3[c]);
    }
  }

  // The basis at u into out[0 .. df - 1], by rcs_term() as rcs_basis_cpp()
  // computes it; at or below the lowest knot every column but the first is 0.
  inline void eval(double u, double* out) const {
    out[0] = u;
    const std::size_t K = knots.size();
    const double kmin = knots[0];
    if (!(u > kmin)) {
      for (std::size_t c = 1; c + 1 < K; ++c) out[c] = 0.0;
      return;
    }
    const double kmax = knots[K - 1];
    for (std::size_t c = 1; c + 1 < K; ++c) {
      out[c] = rcs_term(u, knots[c], kmin, kmax, lambda[c - 1], rest[c - 1]);
    }
  }

  // The derivative of the basis at u into out[0 .. df - 1], by rcs_slope()
  // as rcs_basis_cpp(deriv = TRUE) computes it.
  inline void eval_deriv(double u, double* out) const {
    out[0] = 1.0;
    const std::size_t K = knots.size();
    const double kmin = knots[0];
    if (!(u > kmin)) {
      for (std::size_t c = 1; c + 1 < K; ++c) out[c] = 0.0;
      return;
    }
    const double kmax = knots[K - 1];
    for (std::size_t c = 1; c + 1 < K; ++c) {
      out[c] = rcs_slope(u, knots[c], kmin, kmax, lambda3[c - 1], rest3[c - 1]);
    }
  }
};

// The baseline spline and the splines of the time-varying effects from
// their knots, checked against the q columns of Z (`tvc_col`, 0-based) and
// against the length of beta. Raises R errors: the calling thread only.
inline std::vector<Spline> checked_splines(const Rcpp::NumericVector& knots,
                                           const Rcpp::List& tvc_knots,
                                           const Rcpp::IntegerVector& tvc_col, std::size_t q,
                                           std::size_t n_beta) {
  auto num = [](std::size_t x) { return std::to_string(static_cast<unsigned long long>(x)); };
  if (knots.size() < 2) Rcpp::stop("`knots` must have at least two elements.");
  std::vector<Spline> splines;
  splines.emplace_back(knots);
  std::size_t p = 1 + splines[0].df() + q;
  for (R_xlen_t v = 0; v < tvc_col.size(); ++v) {
    Rcpp::NumericVector kv = Rcpp::as<Rcpp::NumericVector>(tvc_knots[v]);
    if (kv.size() < 2) Rcpp::stop("Every element of `tvc_knots` must have at least two knots.");
    if (tvc_col[v] == NA_INTEGER || tvc_col[v] < 0 || static_cast<std::size_t>(tvc_col[v]) >= q) {
      Rcpp::stop("`tvc_col` must hold 0-based columns of `Z`, below " + num(q) + ".");
    }
    splines.emplace_back(kv);
    p += splines.back().df();
  }
  if (n_beta != p) {
    Rcpp::stop("`beta` has " + num(n_beta) + " elements; the design has " + num(p) +
               " columns.");
  }
  return splines;
}

}  // namespace tavrel

#endif
