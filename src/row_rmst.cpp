// Restricted mean survival of each row to its own horizon, and its gradient
// in the coefficients: int S_i(t) dt over the row's own range, by the
// Gauss-Legendre panels in log time that log_time_nodes() in R describes.
//
// Row i (of m) has covariates z_i (row i of Z, m x q, column-major). Its
// range of integration in log time is cut at the breakpoints B[i, 0] <=
// B[i, 1] <= ... (B is m x nb), interval c into npan[c] panels of equal
// width H = (B[i, c + 1] - B[i, c]) / npan[c], each with the rule of the
// nodes gx (in (0, 1), (x + 1) / 2 of the rule on [-1, 1]) and weights gw
// (half the rule's weights): at u = a + H gx[g] the weight is H gw[g] e^u.
// Where tail[i] is not NaN the row's integral starts at 0 and S below
// e^tail[i] is taken as constant: one more node at u = tail[i] with weight
// e^tail[i]. The linear predictor at u is
//
//   eta = gamma_0 + s(u)'gamma + z_i'beta + sum_v z_{i,col_v} s_v(u)'delta_v,
//
// with s() the restricted cubic spline basis of rcs_basis.cpp at the
// baseline knots and s_v() at the knots of time-varying effect v; the
// coefficients are in the column order of the design (intercept, baseline
// spline, covariates, then each time-varying effect's spline). Results:
//
//   area   sum_nodes w S                                  (length m)
//   G      -sum_nodes w q X(u),  q = -dS/deta              (m x p; gradient)
//
// Panels of width 0 (parts of the grid beyond a row's own range) are
// skipped: their weights are 0.
//
// Threads: rows are independent; each is computed by one worker, its nodes
// summed in order, and written to its own elements of the results, so the
// result does not depend on the threads. Workers allocate their scratch
// once per chunk and never call R.
#include <RcppParallel.h>

#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

#include "parallel_for.h"
#include "survival_cells.h"
#include "tavrel.h"

namespace {

inline double pos3(double u) { return u > 0 ? (u * u) * u : 0.0; }

// A knot set with the constants of its basis columns.
struct Spline {
  std::vector<double> knots, lambda, rest;  // rest = 1 - lambda
  std::size_t df() const { return knots.size() - 1; }

  explicit Spline(const Rcpp::NumericVector& k) : knots(k.begin(), k.end()) {
    const std::size_t K = knots.size();
    const double kmin = knots[0], kmax = knots[K - 1];
    for (std::size_t c = 1; c + 1 < K; ++c) {
      const double l = (kmax - knots[c]) / (kmax - kmin);
      lambda.push_back(l);
      rest.push_back(1 - l);
    }
  }

  // The basis at u into out[0 .. df - 1], as rcs_basis_cpp() computes it.
  void eval(double u, double* out) const {
    out[0] = u;
    const std::size_t K = knots.size();
    const double kmin = knots[0], kmax = knots[K - 1];
    const double pb = pos3(u - kmin), pe = pos3(u - kmax);
    for (std::size_t c = 1; c + 1 < K; ++c) {
      out[c] = pos3(u - knots[c]) - pb * lambda[c - 1] - pe * rest[c - 1];
    }
  }
};

struct RowRmstWorker : public RcppParallel::Worker {
  const double* Z;
  const std::size_t m, q;
  const double* beta;
  const std::vector<Spline>& splines;  // baseline first, then each tvc
  const int* tvc_col;
  const double* B;
  const std::size_t nb;
  const int* npan;
  const double* tail;
  const double* gx;
  const double* gw;
  const std::size_t ng;
  const int scale;
  const bool gradient;
  const std::size_t p;
  double* area;
  double* G;

  RowRmstWorker(const double* Z_, std::size_t m_, std::size_t q_, const double* beta_,
                const std::vector<Spline>& splines_, const int* tvc_col_,
                const double* B_, std::size_t nb_, const int* npan_, const double* tail_,
                const double* gx_, const double* gw_, std::size_t ng_, int scale_,
                bool gradient_, std::size_t p_, double* area_, double* G_)
      : Z(Z_), m(m_), q(q_), beta(beta_), splines(splines_), tvc_col(tvc_col_), B(B_),
        nb(nb_), npan(npan_), tail(tail_), gx(gx_), gw(gw_), ng(ng_), scale(scale_),
        gradient(gradient_), p(p_), area(area_), G(G_) {}

  void operator()(std::size_t begin, std::size_t end) {
    const std::size_t nt = splines.size() - 1;
    // Basis values at a node, for every spline, in design-column order
    // (baseline, then the tvc splines), and the node sums of w q times them.
    std::size_t nbasis = 0;
    for (const Spline& s : splines) nbasis += s.df();
    std::vector<double> basis(nbasis), gsum(nbasis), zt(nt);
    const std::size_t df = splines[0].df();
    const double* beta_cov = beta + 1 + df;
    for (std::size_t i = begin; i < end; ++i) {
      double lp = 0.0;
      for (std::size_t c = 0; c < q; ++c) lp += Z[i + c * m] * beta_cov[c];
      for (std::size_t v = 0; v < nt; ++v) {
        zt[v] = Z[i + static_cast<std::size_t>(tvc_col[v]) * m];
      }
      double s_area = 0.0, s_q = 0.0;
      for (std::size_t b = 0; b < nbasis; ++b) gsum[b] = 0.0;
      auto node = [&](double u, double wt) {
        const double eta = predictor(u, lp, zt.data(), basis.data());
        const tavrel::Cell c = tavrel::cell_of_eta(eta, scale);
        s_area += wt * c.S;
        if (!gradient) return;
        const double g = wt * c.q;
        s_q += g;
        for (std::size_t b = 0; b < nbasis; ++b) gsum[b] += g * basis[b];
      };
      for (std::size_t c = 0; c + 1 < nb; ++c) {
        const double lo = B[i + c * m];
        const double H = (B[i + (c + 1) * m] - lo) / npan[c];
        if (H == 0) continue;
        for (int k = 0; k < npan[c]; ++k) {
          const double a = lo + H * static_cast<double>(k);
          for (std::size_t g = 0; g < ng; ++g) {
            const double u = a + H * gx[g];
            node(u, H * gw[g] * std::exp(u));
          }
        }
      }
      if (!std::isnan(tail[i])) node(tail[i], std::exp(tail[i]));
      area[i] = s_area;
      if (!gradient) continue;
      // dS/dbeta = -q X: the intercept, the baseline spline, the covariates
      // (z times the sum of w q) and the time-varying effects (z_v times
      // the sums of w q s_v).
      G[i] = -s_q;
      for (std::size_t b = 0; b < df; ++b) G[i + (1 + b) * m] = -gsum[b];
      for (std::size_t c = 0; c < q; ++c) G[i + (1 + df + c) * m] = -(Z[i + c * m] * s_q);
      std::size_t col = 1 + df + q, at = df;
      for (std::size_t v = 0; v < nt; ++v) {
        for (std::size_t b = 0; b < splines[v + 1].df(); ++b, ++col, ++at) {
          G[i + col * m] = -(zt[v] * gsum[at]);
        }
      }
    }
  }

  // eta at u, with the basis values left in `basis`.
  double predictor(double u, double lp, const double* zt, double* basis) const {
    const Spline& s0 = splines[0];
    const std::size_t df = s0.df();
    s0.eval(u, basis);
    double eta = beta[0];
    for (std::size_t b = 0; b < df; ++b) eta += basis[b] * beta[1 + b];
    eta += lp;
    std::size_t col = 1 + df + q, at = df;
    for (std::size_t v = 1; v < splines.size(); ++v) {
      const Spline& sv = splines[v];
      sv.eval(u, basis + at);
      for (std::size_t b = 0; b < sv.df(); ++b, ++col, ++at) {
        eta += (zt[v - 1] * basis[at]) * beta[col];
      }
    }
    return eta;
  }
};

[[noreturn]] void stop_arg(const std::string& msg) { Rcpp::stop(msg); }

std::string num(long long x) { return std::to_string(x); }

}  // namespace

Rcpp::List rp_row_rmst_cpp(Rcpp::NumericMatrix Z, Rcpp::NumericVector beta,
                           Rcpp::NumericVector knots, Rcpp::IntegerVector tvc_col,
                           Rcpp::List tvc_knots, Rcpp::NumericMatrix B,
                           Rcpp::IntegerVector npan, Rcpp::NumericVector tail,
                           Rcpp::NumericVector gx, Rcpp::NumericVector gw, int scale,
                           bool gradient) {
  const std::size_t m = static_cast<std::size_t>(Z.nrow());
  const std::size_t q = static_cast<std::size_t>(Z.ncol());
  const std::size_t nt = static_cast<std::size_t>(tvc_col.size());
  if (static_cast<std::size_t>(tvc_knots.size()) != nt) {
    stop_arg("`tvc_knots` must have one knot vector per element of `tvc_col` (" +
             num(nt) + "), not " + num(tvc_knots.size()) + ".");
  }
  std::vector<Spline> splines;
  if (knots.size() < 2) stop_arg("`knots` must have at least two elements.");
  splines.emplace_back(knots);
  std::size_t p = 1 + splines[0].df() + q;
  for (std::size_t v = 0; v < nt; ++v) {
    Rcpp::NumericVector kv = Rcpp::as<Rcpp::NumericVector>(tvc_knots[v]);
    if (kv.size() < 2) stop_arg("Every element of `tvc_knots` must have at least two knots.");
    if (tvc_col[v] == NA_INTEGER || tvc_col[v] < 0 || static_cast<std::size_t>(tvc_col[v]) >= q) {
      stop_arg("`tvc_col` must hold 0-based columns of `Z`, below " + num(q) + ".");
    }
    splines.emplace_back(kv);
    p += splines.back().df();
  }
  if (static_cast<std::size_t>(beta.size()) != p) {
    stop_arg("`beta` has " + num(beta.size()) + " elements; the design has " + num(p) +
             " columns.");
  }
  const std::size_t nb = static_cast<std::size_t>(B.ncol());
  if (static_cast<std::size_t>(B.nrow()) != m || nb < 1) {
    stop_arg("`B` must have one row per row of `Z` (" + num(m) +
             ") and at least one column, not " + num(B.nrow()) + " x " + num(B.ncol()) + ".");
  }
  if (static_cast<std::size_t>(npan.size()) != nb - 1) {
    stop_arg("`npan` must have one element per interval of `B` (" + num(nb - 1) +
             "), not " + num(npan.size()) + ".");
  }
  for (R_xlen_t c = 0; c < npan.size(); ++c) {
    if (npan[c] == NA_INTEGER || npan[c] < 1) {
      stop_arg("`npan` must hold positive numbers of panels.");
    }
  }
  if (static_cast<std::size_t>(tail.size()) != m) {
    stop_arg("`tail` must have one element per row of `Z` (" + num(m) + "), not " +
             num(tail.size()) + ".");
  }
  if (gx.size() != gw.size() || gx.size() < 1) {
    stop_arg("`gx` and `gw` must be a rule's nodes and weights, of the same length.");
  }
  if (scale < 0 || scale > 2) stop_arg("`scale` must be 0, 1 or 2.");

  Rcpp::NumericVector area(static_cast<int>(m));
  Rcpp::NumericMatrix G(gradient ? static_cast<int>(m) : 0, gradient ? static_cast<int>(p) : 0);
  if (m == 0) return Rcpp::List::create(Rcpp::Named("area") = area, Rcpp::Named("G") = G);

  RowRmstWorker worker(q > 0 ? Z.begin() : nullptr, m, q, beta.begin(), splines,
                       nt > 0 ? tvc_col.begin() : nullptr, B.begin(), nb,
                       nb > 1 ? npan.begin() : nullptr, tail.begin(), gx.begin(),
                       gw.begin(), static_cast<std::size_t>(gx.size()), scale, gradient, p,
                       area.begin(), gradient ? G.begin() : nullptr);
  // Nodes per row: the panels' rules and the tail.
  double nodes = 1;
  for (R_xlen_t c = 0; c < npan.size(); ++c) nodes += npan[c] * static_cast<double>(gx.size());
  std::size_t basis_cols = 0;
  for (const Spline& s : splines) basis_cols += s.df();
  const double node_ns = (scale == tavrel::SCALE_NORMAL ? 35.0 : 10.0) +
                         2.0 * static_cast<double>(basis_cols);
  tavrel::run_units(worker, m, static_cast<double>(m) * nodes * node_ns);
  return Rcpp::List::create(Rcpp::Named("area") = area, Rcpp::Named("G") = G);
}
