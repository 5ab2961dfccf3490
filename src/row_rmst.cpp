// Restricted mean survival of each row to its own horizon, and its gradient
// in the coefficients: int S_i(t) dt over the row's own range, by the
// Gauss-Legendre panels in log time of log_time_nodes() in R, which this
// file lays out again in the same arithmetic (that R function is the
// reference the tests hold it to).
//
// Row i (of m) has covariates z_i (row i of Z, m x q, column-major) and the
// range (exp(lower_i), exp(upper_i)) in time, lower_i = -Inf for an integral
// from 0. With the quadrature knots k (all knots of the fit, sorted):
//
//   start_i  = min(k_min, upper_i) from 0, else lower_i
//   bottom_i = start_i - depth from 0, else start_i
//   breakpoints: the doubling panels start_i - width (2^j - 1) (j = ngeo
//     .. 1, not below bottom_i), start_i, each knot clamped to [start_i,
//     upper_i], upper_i
//
// with ngeo doubling panels for all rows (enough for the deepest), and
// interval c cut into npan[c] equal panels, the same for all rows: 1 for a
// doubling panel, else enough for the widest row to have panels of at most
// `width`. A panel [a, a + H] gets the rule of nodes gx (in (0, 1): (x + 1)
// / 2 of the rule on [-1, 1]) and weights gw (half the rule's): at u = a +
// H gx[g] the weight is H gw[g] e^u. An integral from 0 adds S at u =
// bottom_i times e^bottom_i (S taken as constant below it). The linear
// predictor at u is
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
// Panels of width 0 (beyond a row's own range) are skipped: their weights
// are 0. On the hazard scale w S = H gw exp(u - e^eta), one exponential
// fewer than w times S.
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

#include "errors.h"
#include "threads.h"
#include "rcs_eval.h"
#include "simd_pair.h"
#include "survival_cells.h"
#include "tavrel.h"

namespace {

using tavrel::Pair2;
using tavrel::pair2_lane;
using tavrel::pair2_load;
using tavrel::pair2_set;
using tavrel::pair2_store;

using tavrel::Spline;

// The layout of the panels shared by the rows (see the top of the file).
struct Panels {
  std::vector<double> qknots;  // quadrature knots
  double depth, width;
  std::size_t ngeo;
  std::vector<int> npan;       // per interval: ngeo doubling, then qknots + 1

  std::size_t breaks() const { return ngeo + qknots.size() + 2; }

  // The row's start and bottom.
  inline void ends(double upper, double lower, double* start, double* bottom) const {
    if (std::isinf(lower)) {
      const double kmin = qknots[0];
      *start = kmin < upper ? kmin : upper;
      *bottom = *start - depth;
    } else {
      *start = lower;
      *bottom = lower;
    }
  }

  // The row's breakpoints into B (breaks() of them); returns the tail
  // point (NaN when the integral does not start at 0).
  inline double row(double upper, double lower, double* B) const {
    double start, bottom;
    ends(upper, lower, &start, &bottom);
    std::size_t at = 0;
    for (std::size_t j = ngeo; j >= 1; --j) {
      const double g = start - width * (std::ldexp(1.0, static_cast<int>(j)) - 1);
      B[at++] = g > bottom ? g : bottom;
    }
    B[at++] = start;
    for (double k : qknots) {
      const double lo = k > start ? k : start;
      B[at++] = lo < upper ? lo : upper;
    }
    B[at] = upper;
    return std::isinf(lower) ? bottom : NAN;
  }
};

// The most panels a row may have. Ranges of log time that need more (such
// as an upper end of 1e300, or a `width` far below the ranges) are refused
// before the counts are converted to integers and the rows are walked.
constexpr double MAX_PANELS = 1e5;

[[noreturn]] void stop_panels(double panels) {
  const char* what = "`width` is too small for the ranges of `upper` and `lower` (and `depth`)";
  if (std::isfinite(panels)) {
    Rcpp::stop("%s: the rule would need %.0f panels per row, more than %.0f.", what, panels,
               MAX_PANELS);
  }
  Rcpp::stop("%s: the rule would need infinitely many panels per row.", what);
}

// ngeo and npan from all rows' ranges, as log_time_panels() finds them.
Panels lay_out_panels(const Rcpp::NumericVector& qknots, double depth, double width,
                      const double* upper, const double* lower, std::size_t m) {
  Panels P;
  P.qknots.assign(qknots.begin(), qknots.end());
  P.depth = depth;
  P.width = width;
  P.ngeo = 0;
  double span = 0.0;
  for (std::size_t i = 0; i < m; ++i) {
    double start, bottom;
    P.ends(upper[i], lower[i], &start, &bottom);
    const double d = start - bottom;
    if (d > span) span = d;
  }
  if (span > 0) {
    const double g = std::ceil(std::log2(span / width + 1) - 1e-12);
    if (!(g <= MAX_PANELS)) stop_panels(g);
    P.ngeo = g > 1 ? static_cast<std::size_t>(g) : 1;
  }
  const std::size_t nb = P.breaks();
  std::vector<double> B(nb), widest(nb - 1, 0.0);
  for (std::size_t i = 0; i < m; ++i) {
    P.row(upper[i], lower[i], B.data());
    for (std::size_t c = P.ngeo; c + 1 < nb; ++c) {
      const double w = B[c + 1] - B[c];
      if (w > widest[c]) widest[c] = w;
    }
  }
  P.npan.assign(nb - 1, 1);
  double panels = static_cast<double>(P.ngeo);
  for (std::size_t c = P.ngeo; c + 1 < nb; ++c) {
    const double k = std::ceil(widest[c] / width - 1e-12);
    panels += k > 1 ? k : 1;
  }
  if (!(panels <= MAX_PANELS)) stop_panels(panels);
  for (std::size_t c = P.ngeo; c + 1 < nb; ++c) {
    const double k = std::ceil(widest[c] / width - 1e-12);
    P.npan[c] = k > 1 ? static_cast<int>(k) : 1;
  }
  return P;
}

// Nodes evaluated together: those of one panel (the rule has at most this
// many) or the tail point.
constexpr std::size_t MAX_RULE = 64;

struct RowRmstWorker : public RcppParallel::Worker {
  const double* Z;
  const std::size_t m, q;
  const double* beta;
  const std::vector<Spline>& splines;  // baseline first, then each tvc
  const int* tvc_col;
  const Panels& panels;
  const double* upper;
  const double* lower;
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
                const Panels& panels_, const double* upper_, const double* lower_,
                const double* gx_, const double* gw_, std::size_t ng_, int scale_,
                bool gradient_, std::size_t p_, double* area_, double* G_)
      : Z(Z_), m(m_), q(q_), beta(beta_), splines(splines_), tvc_col(tvc_col_),
        panels(panels_), upper(upper_), lower(lower_), gx(gx_), gw(gw_), ng(ng_),
        scale(scale_), gradient(gradient_), p(p_), area(area_), G(G_) {}

  // Scratch of one chunk and the running sums of the row in progress.
  struct Row {
    double lp;
    const double* zt;   // the row's covariates with time-varying effects
    double area, q;
    double* g;          // sums of w q times each basis column (design order)
    double* u;          // MAX_RULE nodes
    double* wb;         // their weights without e^u
    double* eta;
    double* ws;         // w S
    double* wq;         // w q
    double* basis;      // basis columns (the tvc ones times z_v), MAX_RULE values each
    std::size_t* active;  // per tvc: its columns not all 0 at the nodes
  };

  void operator()(std::size_t begin, std::size_t end) {
    const std::size_t nt = splines.size() - 1;
    std::size_t nbasis = 0;
    for (const Spline& s : splines) nbasis += s.df();
    const std::size_t nb = panels.breaks();
    std::vector<double> scratch(nbasis + nt + nb + (5 + nbasis) * MAX_RULE);
    std::vector<std::size_t> active(nt + 1);
    Row row;
    row.g = scratch.data();
    double* zt = row.g + nbasis;
    double* B = zt + nt;
    row.u = B + nb;
    row.wb = row.u + MAX_RULE;
    row.eta = row.wb + MAX_RULE;
    row.ws = row.eta + MAX_RULE;
    row.wq = row.ws + MAX_RULE;
    row.basis = row.wq + MAX_RULE;
    row.active = active.data();
    row.zt = zt;
    const std::size_t df = splines[0].df();
    const double* beta_cov = beta + 1 + df;
    for (std::size_t i = begin; i < end; ++i) {
      double lp = 0.0;
      for (std::size_t c = 0; c < q; ++c) lp += Z[i + c * m] * beta_cov[c];
      for (std::size_t v = 0; v < nt; ++v) {
        zt[v] = Z[i + static_cast<std::size_t>(tvc_col[v]) * m];
      }
      row.lp = lp;
      row.area = 0.0;
      row.q = 0.0;
      for (std::size_t b = 0; b < nbasis; ++b) row.g[b] = 0.0;
      const double tail = panels.row(upper[i], lower[i], B);
      for (std::size_t c = 0; c + 1 < nb; ++c) {
        const double lo = B[c];
        const int np = panels.npan[c];
        const double H = (B[c + 1] - lo) / np;
        if (H == 0) continue;
        for (int k = 0; k < np; ++k) {
          const double a = lo + H * static_cast<double>(k);
          for (std::size_t g = 0; g < ng; ++g) {
            row.u[g] = a + H * gx[g];
            row.wb[g] = H * gw[g];
          }
          add_nodes(ng, row);
        }
      }
      if (!std::isnan(tail)) {
        row.u[0] = tail;
        row.wb[0] = 1.0;
        add_nodes(1, row);
      }
      area[i] = row.area;
      if (!gradient) continue;
      // dS/dbeta = -q X: the intercept, the baseline spline, the covariates
      // (z times the sum of w q) and the time-varying effects (the sums of
      // w q z_v s_v).
      G[i] = -row.q;
      for (std::size_t b = 0; b < df; ++b) G[i + (1 + b) * m] = -row.g[b];
      for (std::size_t c = 0; c < q; ++c) G[i + (1 + df + c) * m] = -(Z[i + c * m] * row.q);
      for (std::size_t b = df; b < nbasis; ++b) G[i + (1 + q + b) * m] = -row.g[b];
    }
  }

  // The basis columns of spline s at the n nodes u (in increasing order)
  // into out (MAX_RULE values per column); returns the number of columns
  // that are not all 0 (1 where every node is at or below the lowest knot).
  static std::size_t basis_at(const Spline& s, std::size_t n, const double* u,
                              double* out) {
    const std::size_t K = s.knots.size();
    if (!(u[n - 1] > s.knots[0])) {
      for (std::size_t g = 0; g < n; ++g) out[g] = u[g];
      return 1;
    }
    tavrel::RowDesign::spline_columns(s.set, n, u, out, nullptr, MAX_RULE);
    return K - 1;
  }

  // Adds the n nodes row.u with weights row.wb e^u to the row's sums.
  void add_nodes(std::size_t n, Row& row) const {
    const std::size_t df = splines[0].df();
    double* eta = row.eta;
    // eta = gamma_0 + s(u)'gamma + z'beta + sum_v (z_v s_v(u))'delta_v,
    // each node's terms added in that order.
    const std::size_t act0 = basis_at(splines[0], n, row.u, row.basis);
    for (std::size_t g = 0; g < n; ++g) eta[g] = beta[0];
    for (std::size_t b = 0; b < act0; ++b) axpy(n, beta[1 + b], row.basis + b * MAX_RULE, eta);
    for (std::size_t g = 0; g < n; ++g) eta[g] += row.lp;
    std::size_t* active = row.active;
    std::size_t col0 = 1 + df + q, at = df;
    for (std::size_t v = 1; v < splines.size(); ++v) {
      const Spline& sv = splines[v];
      double* bv = row.basis + at * MAX_RULE;
      const std::size_t act = basis_at(sv, n, row.u, bv);
      active[v - 1] = act;
      const double z = row.zt[v - 1];
      for (std::size_t b = 0; b < act; ++b) {
        double* col = bv + b * MAX_RULE;
        for (std::size_t g = 0; g < n; ++g) col[g] = z * col[g];
        axpy(n, beta[col0 + b], col, eta);
      }
      col0 += sv.df();
      at += sv.df();
    }
    double* ws = row.ws;
    double* wq = row.wq;
    if (scale == tavrel::SCALE_HAZARD) {
      for (std::size_t g = 0; g < n; ++g) {
        const double e = std::exp(eta[g]);
        ws[g] = row.wb[g] * std::exp(row.u[g] - e);
        wq[g] = std::isinf(e) ? 0.0 : ws[g] * e;
      }
    } else {
      for (std::size_t g = 0; g < n; ++g) {
        const double wt = row.wb[g] * std::exp(row.u[g]);
        const tavrel::Cell c = tavrel::cell_of_eta(eta[g], scale);
        ws[g] = wt * c.S;
        wq[g] = wt * c.q;
      }
    }
    row.area += lane_sum(n, ws);
    if (!gradient) return;
    row.q += lane_sum(n, wq);
    // Columns that are 0 at every node add nothing.
    accumulate(act0, 0, n, row);
    at = df;
    for (std::size_t v = 1; v < splines.size(); ++v) {
      accumulate(active[v - 1], at, n, row);
      at += splines[v].df();
    }
  }

  // y += a x over n nodes.
  static inline void axpy(std::size_t n, double a, const double* x, double* y) {
    const std::size_t pairs = n / 2 * 2;
    const Pair2 va = pair2_set(a);
    for (std::size_t g = 0; g < pairs; g += 2) {
      pair2_store(y + g, pair2_load(y + g) + pair2_load(x + g) * va);
    }
    for (std::size_t g = pairs; g < n; ++g) y[g] += x[g] * a;
  }

  // sum_g x[g] y[g] (y = NULL: sum_g x[g]) over n nodes in four running sums
  // (nodes 0, 1, 2, 3 modulo 4; a remainder to the first), combined as
  // (s0 + s1) + (s2 + s3).
  static inline double lane_dot(std::size_t n, const double* x, const double* y) {
    Pair2 a01 = pair2_set(0.0), a23 = a01;
    std::size_t g = 0;
    for (; g + 4 <= n; g += 4) {
      a01 = a01 + (y ? pair2_load(x + g) * pair2_load(y + g) : pair2_load(x + g));
      a23 = a23 + (y ? pair2_load(x + g + 2) * pair2_load(y + g + 2) : pair2_load(x + g + 2));
    }
    double s0 = pair2_lane(a01, 0);
    for (; g < n; ++g) s0 += y ? x[g] * y[g] : x[g];
    return (s0 + pair2_lane(a01, 1)) + (pair2_lane(a23, 0) + pair2_lane(a23, 1));
  }
  static inline double lane_sum(std::size_t n, const double* x) { return lane_dot(n, x, nullptr); }

  inline void accumulate(std::size_t ncols, std::size_t at, std::size_t n, Row& row) const {
    for (std::size_t b = 0; b < ncols; ++b) {
      row.g[at + b] += lane_dot(n, row.wq, row.basis + (at + b) * MAX_RULE);
    }
  }
};

using tavrel::num;
using tavrel::stop_arg;

}  // namespace

Rcpp::List rp_row_rmst_cpp(Rcpp::NumericMatrix Z, Rcpp::NumericVector beta,
                           Rcpp::NumericVector knots, Rcpp::IntegerVector tvc_col,
                           Rcpp::List tvc_knots, Rcpp::NumericVector upper,
                           Rcpp::NumericVector lower, Rcpp::NumericVector quad_knots,
                           double depth, double width, Rcpp::NumericVector gx,
                           Rcpp::NumericVector gw, int scale, bool gradient) {
  const std::size_t m = static_cast<std::size_t>(Z.nrow());
  const std::size_t q = static_cast<std::size_t>(Z.ncol());
  const std::size_t nt = static_cast<std::size_t>(tvc_col.size());
  if (static_cast<std::size_t>(tvc_knots.size()) != nt) {
    stop_arg("`tvc_knots` must have one knot vector per element of `tvc_col` (" +
             num(nt) + "), not " + num(tvc_knots.size()) + ".");
  }
  const std::vector<Spline> splines =
      tavrel::checked_splines(knots, tvc_knots, tvc_col, q, static_cast<std::size_t>(beta.size()));
  const std::size_t p = static_cast<std::size_t>(beta.size());
  if (static_cast<std::size_t>(upper.size()) != m || static_cast<std::size_t>(lower.size()) != m) {
    stop_arg("`upper` and `lower` must have one element per row of `Z` (" + num(m) +
             "), not " + num(upper.size()) + " and " + num(lower.size()) + ".");
  }
  for (std::size_t i = 0; i < m; ++i) {
    if (!std::isfinite(upper[i]) || std::isnan(lower[i]) || lower[i] == R_PosInf ||
        lower[i] > upper[i]) {
      stop_arg("Row " + num(i + 1) + " has no range to integrate over: `upper` must be "
               "finite and `lower` -Inf or at most `upper`.");
    }
  }
  if (quad_knots.size() < 1) stop_arg("`quad_knots` must have at least one knot.");
  for (R_xlen_t k = 0; k < quad_knots.size(); ++k) {
    if (!std::isfinite(quad_knots[k]) || (k > 0 && !(quad_knots[k] > quad_knots[k - 1]))) {
      stop_arg("`quad_knots` must be finite and increasing.");
    }
  }
  if (!(depth >= 0) || !std::isfinite(depth) || !(width > 0) || !std::isfinite(width)) {
    stop_arg("`depth` must be 0 or more and `width` positive, both finite.");
  }
  if (gx.size() != gw.size() || gx.size() < 1 ||
      static_cast<std::size_t>(gx.size()) > MAX_RULE) {
    stop_arg("`gx` and `gw` must be a rule's nodes and weights, of the same length, at most " +
             num(MAX_RULE) + ".");
  }
  for (R_xlen_t g = 1; g < gx.size(); ++g) {
    if (!(gx[g] > gx[g - 1])) stop_arg("`gx` must be increasing.");
  }
  if (scale < 0 || scale > 2) stop_arg("`scale` must be 0, 1 or 2.");

  Rcpp::NumericVector area(static_cast<int>(m));
  Rcpp::NumericMatrix G(gradient ? static_cast<int>(m) : 0, gradient ? static_cast<int>(p) : 0);
  if (m == 0) return Rcpp::List::create(Rcpp::Named("area") = area, Rcpp::Named("G") = G);

  const Panels panels = lay_out_panels(quad_knots, depth, width, upper.begin(),
                                       lower.begin(), m);
  RowRmstWorker worker(q > 0 ? Z.begin() : nullptr, m, q, beta.begin(), splines,
                       nt > 0 ? tvc_col.begin() : nullptr, panels, upper.begin(),
                       lower.begin(), gx.begin(), gw.begin(),
                       static_cast<std::size_t>(gx.size()), scale, gradient, p,
                       area.begin(), gradient ? G.begin() : nullptr);
  // Nodes per row, at most: the panels' rules and the tail.
  double nodes = 1;
  for (int np : panels.npan) nodes += np * static_cast<double>(gx.size());
  std::size_t basis_cols = 0;
  for (const Spline& s : splines) basis_cols += s.df();
  const double node_ns = (scale == tavrel::SCALE_NORMAL ? 35.0 : 10.0) +
                         2.0 * static_cast<double>(basis_cols);
  tavrel::run_units(worker, m, static_cast<double>(m) * nodes * node_ns);
  return Rcpp::List::create(Rcpp::Named("area") = area, Rcpp::Named("G") = G);
}
