// Integrals over time of each row's expected survival from a life table
// times a function of its predicted net survival: the compiled parts of the
// registry measures of a row (crude probabilities of death, life
// expectancies). S*_i(t) = exp(-L*_i(t)) is the row's expected survival,
// walked through the table's cells (life_table.h) at the quadrature nodes
// without being stored.
//
// rp_measure_own_cpp(): integrals on each row's own nodes, for all of the
// row's times at once. Row i (of m) has covariates z_i (row i of Z, m x q)
// and the range (exp(lower_i), exp(upper_i)) in time, lower_i = -Inf for
// one from 0; its panels in log time are those log_time_nodes() in R lays
// out for that row alone (own panels; `fine_from` the row's fine_from
// there): doubling panels below the lowest knot for an integral from 0,
// then the knots' intervals cut into the fewest equal panels of at most
// `width`, each with the rule (gx, gw): (x + 1) / 2 of the rule's nodes on
// [-1, 1] and half its weights; at u = a + h gx[g] the weight is
// h gw[g] e^u. An integral from 0 has the tail point u = bottom as an
// extra node. The design row at u is evaluated here (rcs_eval.h), in the
// column order of the fit: intercept, baseline spline, covariates, then
// each time-varying effect's spline times its covariate. The row's times
// T[i, ] give its integrals: from lower to each time (from = false) or from
// each time to upper (from = true); a time inside a panel takes the
// integral over the part of the panel below (above) it of the polynomial
// through the panel's nodes, by the weights of gauss_legendre_partial()
// (Pn the Legendre table of the rule's nodes), as horizon_nodes() and
// between_nodes() do, so one set of nodes serves all the row's times.
// With S, q = -dS/deta and r = d log q / deta from survival_cells.h, the
// integrand g and the coefficients C, D of its gradient, dg = C X + D dX:
//
//   mode 0 (survival)   g = S* S          C = -S* q          D = 0
//   mode 1 (density)    g = S* q eta'/t   C = g r            D = S* q / t
//   mode 2 (expected)   no model
//
// In mode 1 the tail point has g = S* (1 - S) (the failure probability
// below it, S* taken as constant there), C = S* q, D = 0, with weight 1;
// otherwise g at the tail point has weight e^tail in integrals to a time
// and in those from time 0. Where q = 0 (beyond the range of doubles) g r
// is taken as its limit 0. Results, point (i, j) at i + m j: value
// (sum w g), expected (sum w S*) (m x k) and G (sum w (C X + D dX); m k x
// p). A missing or negative time gives NaN.
//
// rp_measure_tail_cpp(): integrals of S* S and S* from exp(log_lower) to
// each row's exp(log_upper_i), all beyond the last knot, where the linear
// predictor is linear in log time, eta_i(u) = a_i + b_i (u - kmax). The
// range is cut into the fewest equal panels of at most `width`, each with
// the rule (gx, gw) (nodes in (0, 1) and half weights), as log_time_nodes()
// in R lays out one piece with `own` panels: at u = a + H gx[g] the weight
// is H gw[g] e^u. Results per row: value = sum w S* S, expected = sum w S*,
// c0 = -sum w S* q and c1 = -sum w S* q (u - kmax), the coefficients of the
// gradient c0 X(kmax) + c1 dX(kmax).
//
// Threads: rows are independent; each is computed by one worker, its nodes
// summed in order, and written to its own elements of the results, so the
// results do not depend on the threads. Workers allocate their scratch once
// per chunk and never call R.
#include <RcppParallel.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include "errors.h"
#include "life_table.h"
#include "threads.h"
#include "rcs_eval.h"
#include "survival_cells.h"
#include "tavrel.h"

namespace {

using tavrel::num;
using tavrel::stop_arg;

// The most panels one row may have. Ranges of log time that need more (an
// upper end of 1e300, a `width` far below the ranges) are refused on the
// calling thread before any count is converted to an integer.
constexpr double MAX_ROW_PANELS = 1e5;

[[noreturn]] void stop_panels(const char* ranges, std::size_t row) {
  stop_arg(std::string("`width` is too small for ") + ranges + ": row " + num(row + 1) +
           " would need more than 100000 panels.");
}

// The life table and the rows' coordinates, checked.
struct TableRows {
  tavrel::Table tab;
  const double* coords;
  std::size_t n;
  double rt_scale;
};

TableRows table_rows(const Rcpp::NumericVector& rates, const Rcpp::IntegerVector& dims,
                     const Rcpp::IntegerVector& factor, const Rcpp::NumericVector& cuts,
                     const Rcpp::NumericMatrix& coords, double rt_scale, std::size_t m) {
  if (static_cast<std::size_t>(coords.nrow()) != m) {
    stop_arg("`coords` has " + num(coords.nrow()) + " rows; it needs one per row (" +
             num(m) + ").");
  }
  if (!(rt_scale > 0) || !std::isfinite(rt_scale)) {
    stop_arg("`rt_scale` must be a positive finite number.");
  }
  TableRows t;
  t.tab = tavrel::make_table(rates, dims, factor, cuts,
                             static_cast<std::size_t>(coords.ncol()));
  t.coords = coords.begin();
  t.n = m;
  t.rt_scale = rt_scale;
  return t;
}

// L* of one row at increasing model times, written to L (NaN for an
// unusable row or time).
inline void walk_times(const TableRows& tr, std::size_t i, const double* times,
                       std::size_t K, tavrel::Position* at, double* L) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double* x = tr.coords + i;
  tavrel::RowWalk w = tavrel::walk_begin(tr.tab, x, tr.n, at);
  for (std::size_t n = 0; n < K; ++n) {
    const double target = times[n] * tr.rt_scale;
    if (!w.ok || !(target >= 0) || !std::isfinite(target)) {
      L[n] = nan;
      continue;
    }
    tavrel::walk_advance(tr.tab, x, tr.n, at, w, target);
    L[n] = w.cum;
  }
}

// --- integrals on each row's own nodes ---------------------------------------------

struct OwnInputs {
  const double* Z;
  std::size_t m, q, p;
  const double* beta;
  const std::vector<tavrel::Spline>* splines;  // baseline first, then each tvc
  const int* tvc_col;
  std::vector<double> qknots;
  double kmin, depth, width;
  std::size_t ngeo;
  const double* gx;   // (x + 1) / 2 of the rule on [-1, 1]
  const double* gw;   // half its weights
  const double* Pn;   // ng x ng: P_c(x_g) at (g, c)
  std::size_t ng;
  const double* lower;
  const double* upper;
  const double* fine_from;
  const double* T;    // m x k
  std::size_t k;
  bool from;          // integrals from each time to upper (else from lower to each time)
  int mode;           // 0 survival, 1 density, 2 expected survival alone
  int scale;
  bool gradient;
};

// A row's panels: start a and width h (h > 0), in increasing order.
struct Panel {
  double a, h;
};

// The panels of a row as log_time_nodes() lays them out for that row alone
// (own panels), into `out`; returns the tail point (NaN when the integral
// does not start at 0), or +Inf with no panels for a row that would need
// more than MAX_ROW_PANELS.
double row_panels(const OwnInputs& in, std::size_t i, std::vector<double>& B,
                  std::vector<Panel>& out) {
  out.clear();
  B.clear();
  const double lower = in.lower[i], upper = in.upper[i];
  const bool from0 = std::isinf(lower);
  double start, bottom;
  if (from0) {
    start = in.kmin < in.fine_from[i] ? in.kmin : in.fine_from[i];
    bottom = start - in.depth;
  } else {
    start = lower;
    bottom = lower;
  }
  for (std::size_t j = in.ngeo; j >= 1; --j) {
    const double g = start - in.width * (std::ldexp(1.0, static_cast<int>(j)) - 1);
    B.push_back(g > bottom ? g : bottom);
  }
  B.push_back(start);
  for (double kn : in.qknots) {
    const double lo = kn > start ? kn : start;
    B.push_back(lo < upper ? lo : upper);
  }
  B.push_back(upper);
  for (std::size_t c = 0; c + 1 < B.size(); ++c) {
    const double W = B[c + 1] - B[c];
    std::size_t np = 1;
    if (c >= in.ngeo) {
      const double k = std::ceil(W / in.width - 1e-12);
      if (!(k <= MAX_ROW_PANELS - static_cast<double>(out.size()))) {
        out.clear();
        return R_PosInf;  // too many panels (see rp_measure_own_cpp())
      }
      np = k > 1 ? static_cast<std::size_t>(k) : 1;
    }
    const double H = W / static_cast<double>(np);
    if (!(H > 0)) continue;
    for (std::size_t s = 0; s < np; ++s) out.push_back(Panel{B[c] + H * static_cast<double>(s), H});
  }
  return from0 ? bottom : NAN;
}

// The weights of the rule's part of [-1, 1] below x (as
// gauss_legendre_partial() in R): part[g] = w_g sum_c I_c P_c(x_g), I_0 =
// (x + 1) / 2 and I_c = (P_{c+1}(x) - P_{c-1}(x)) / 2, with w_g the rule's
// weights; Px scratch of ng + 1.
void partial_weights(const OwnInputs& in, double x, double* Px, double* part) {
  const std::size_t ng = in.ng;
  Px[0] = 1.0;
  if (ng >= 1) Px[1] = x;
  for (std::size_t j = 2; j <= ng; ++j) {
    const double jd = static_cast<double>(j);
    Px[j] = ((2 * jd - 1) * x * Px[j - 1] - (jd - 1) * Px[j - 2]) / jd;
  }
  for (std::size_t g = 0; g < ng; ++g) {
    double s = ((x + 1) / 2) * in.Pn[g];
    for (std::size_t c = 1; c < ng; ++c) s += ((Px[c + 1] - Px[c - 1]) / 2) * in.Pn[g + ng * c];
    part[g] = s * (2 * in.gw[g]);
  }
}

struct OwnWorker : public RcppParallel::Worker {
  const OwnInputs& in;
  const TableRows& tr;
  const std::size_t max_nodes;
  double* value;     // m x k
  double* expected;  // m x k
  double* G;         // m k x p or null

  OwnWorker(const OwnInputs& in_, const TableRows& tr_, std::size_t max_nodes_,
            double* value_, double* expected_, double* G_)
      : in(in_), tr(tr_), max_nodes(max_nodes_), value(value_), expected(expected_), G(G_) {}

  void operator()(std::size_t begin, std::size_t end) {
    const std::size_t K = max_nodes, p = in.p, ng = in.ng;
    const std::size_t max_panels = (K - 1) / ng + 1;
    std::vector<double> B;
    std::vector<Panel> panels;
    B.reserve(in.ngeo + in.qknots.size() + 2);
    panels.reserve(max_panels);
    // Per node: u, full weight, L*, S*, integrand g, C, D; X and dX rows
    // and C X + D dX (p each); per panel the sums of g, S* and C X + D dX
    // with full weights, and their running sums from below and from above.
    std::vector<double> node(7 * K + 3 * p * K);
    double* u = node.data();
    double* wf = u + K;
    double* L = wf + K;
    double* Sst = L + K;
    double* g = Sst + K;
    double* C = g + K;
    double* D = C + K;
    double* X = D + K;
    double* dX = X + p * K;
    double* CX = dX + p * K;
    const std::size_t ps = 2 + p;
    std::vector<double> psum(ps * max_panels), below((max_panels + 1) * ps),
        above((max_panels + 1) * ps);
    std::vector<double> Px(ng + 1), part(ng), acc(ps);
    std::vector<tavrel::Position> at(tr.tab.axes.size() > 0 ? tr.tab.axes.size() : 1);
    const bool model = in.mode != 2;
    const bool grad = model && G != nullptr;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (std::size_t i = begin; i < end; ++i) {
      const double tail = row_panels(in, i, B, panels);
      const bool has_tail = !std::isnan(tail);
      const std::size_t np = panels.size();
      // Nodes: the tail point first, then the panels' nodes.
      std::size_t n = 0;
      if (has_tail) {
        u[n] = tail;
        wf[n] = 0.0;
        ++n;
      }
      for (const Panel& pn : panels) {
        for (std::size_t q = 0; q < ng; ++q) {
          u[n] = pn.a + pn.h * in.gx[q];
          wf[n] = pn.h * in.gw[q] * std::exp(u[n]);
          ++n;
        }
      }
      walk_nodes(i, u, n, at.data(), L);
      for (std::size_t x = 0; x < n; ++x) Sst[x] = std::exp(-L[x]);
      if (model) node_terms(i, u, Sst, n, has_tail, g, C, D, X, dX, CX);
      // Panel sums with full weights, and their running sums.
      const std::size_t t0 = has_tail ? 1 : 0;
      for (std::size_t b = 0; b < np; ++b) {
        double* ps_b = psum.data() + b * ps;
        for (std::size_t c = 0; c < ps; ++c) ps_b[c] = 0.0;
        for (std::size_t q = 0; q < ng; ++q) {
          const std::size_t x = t0 + b * ng + q;
          ps_b[1] += wf[x] * Sst[x];
          if (!model) continue;
          ps_b[0] += wf[x] * g[x];
          if (grad) for (std::size_t c = 0; c < p; ++c) ps_b[2 + c] += wf[x] * CX[x * p + c];
        }
      }
      for (std::size_t c = 0; c < ps; ++c) {
        below[c] = 0.0;
        above[np * ps + c] = 0.0;
      }
      for (std::size_t b = 0; b < np; ++b) {
        for (std::size_t c = 0; c < ps; ++c) {
          below[(b + 1) * ps + c] = below[b * ps + c] + psum[b * ps + c];
        }
      }
      for (std::size_t b = np; b-- > 0;) {
        for (std::size_t c = 0; c < ps; ++c) {
          above[b * ps + c] = above[(b + 1) * ps + c] + psum[b * ps + c];
        }
      }
      for (std::size_t j = 0; j < in.k; ++j) {
        const double t = in.T[i + in.m * j];
        const std::size_t out = i + in.m * j;
        if (!(t >= 0) || !std::isfinite(t)) {
          value[out] = nan;
          expected[out] = nan;
          if (grad) for (std::size_t c = 0; c < p; ++c) G[out + in.m * in.k * c] = nan;
          continue;
        }
        point(t, has_tail, tail, panels, u, g, Sst, CX, below.data(), above.data(), Px.data(),
              part.data(), acc.data());
        value[out] = model ? acc[0] : 0.0;
        expected[out] = acc[1];
        if (grad) for (std::size_t c = 0; c < p; ++c) G[out + in.m * in.k * c] = acc[2 + c];
      }
    }
  }

  // The integral at time t: the panels below t (integrals to t) or above it
  // (integrals from t) with full weights, the part of the panel that holds
  // t (the integral of the polynomial through the panel's nodes over that
  // part), and the tail point: weight 1 (a density: the failure
  // probability below it) or e^tail in integrals to t, and e^tail in those
  // from t = 0.
  void point(double t, bool has_tail, double tail, const std::vector<Panel>& panels,
             const double* u, const double* g, const double* Sst, const double* CX,
             const double* below, const double* above, double* Px, double* part,
             double* acc) const {
    const std::size_t np = panels.size(), ng = in.ng, p = in.p, ps = 2 + p;
    const bool model = in.mode != 2;
    const bool grad = model && G != nullptr;
    const std::size_t t0 = has_tail ? 1 : 0;
    std::size_t inside = np;  // the panel that holds t, if any
    double tail_w = 0.0;
    if (t == 0) {
      for (std::size_t c = 0; c < ps; ++c) acc[c] = in.from ? above[c] : 0.0;
      if (in.from && has_tail) tail_w = std::exp(tail);
    } else {
      const double lt = std::log(t);
      const double eps = 1e-12 * (std::fabs(lt) > 1 ? std::fabs(lt) : 1.0);
      if (!in.from) {
        // Panel ends are sums of widths: within rounding of t counts as
        // reaching it.
        std::size_t b = 0;
        while (b < np && panels[b].a + panels[b].h <= lt + eps) ++b;
        for (std::size_t c = 0; c < ps; ++c) acc[c] = below[b * ps + c];
        if (b < np && panels[b].a < lt - eps) inside = b;
        if (has_tail) tail_w = in.mode == 1 ? 1.0 : std::exp(tail);
      } else {
        std::size_t b = np;
        while (b > 0 && panels[b - 1].a >= lt - eps) --b;
        for (std::size_t c = 0; c < ps; ++c) acc[c] = above[b * ps + c];
        if (b > 0 && panels[b - 1].a + panels[b - 1].h > lt + eps) inside = b - 1;
      }
      if (inside < np) {
        const Panel& pn = panels[inside];
        partial_weights(in, 2 * (lt - pn.a) / pn.h - 1, Px, part);
        for (std::size_t q = 0; q < ng; ++q) {
          const std::size_t x = t0 + inside * ng + q;
          const double w = in.from ? pn.h / 2 * (2 * in.gw[q] - part[q]) * std::exp(u[x])
                                   : pn.h / 2 * part[q] * std::exp(u[x]);
          acc[1] += w * Sst[x];
          if (!model) continue;
          acc[0] += w * g[x];
          if (grad) for (std::size_t c = 0; c < p; ++c) acc[2 + c] += w * CX[x * p + c];
        }
      }
    }
    if (tail_w != 0) {
      acc[1] += tail_w * Sst[0];
      if (model) {
        acc[0] += tail_w * g[0];
        if (grad) for (std::size_t c = 0; c < p; ++c) acc[2 + c] += tail_w * CX[c];
      }
    }
  }

  // L* at the row's n nodes (increasing), NaN for an unusable row.
  void walk_nodes(std::size_t i, const double* u, std::size_t n, tavrel::Position* at,
                  double* L) const {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double* x = tr.coords + i;
    tavrel::RowWalk w = tavrel::walk_begin(tr.tab, x, tr.n, at);
    for (std::size_t c = 0; c < n; ++c) {
      const double target = std::exp(u[c]) * tr.rt_scale;
      if (!w.ok || !std::isfinite(target)) {
        L[c] = nan;
        continue;
      }
      tavrel::walk_advance(tr.tab, x, tr.n, at, w, target);
      L[c] = w.cum;
    }
  }

  // The design row X and its derivative dX at each node (p each, in the
  // column order of the fit: intercept, baseline spline, covariates, each
  // time-varying effect's spline times its covariate), the integrand g and
  // C X + D dX.
  void node_terms(std::size_t i, const double* u, const double* Sst, std::size_t n,
                  bool has_tail, double* g, double* C, double* D, double* X, double* dX,
                  double* CX) const {
    const std::size_t p = in.p, q = in.q;
    const std::vector<tavrel::Spline>& sp = *in.splines;
    const std::size_t df = sp[0].df();
    const bool density = in.mode == 1;
    const int scale = in.scale;
    for (std::size_t x = 0; x < n; ++x) {
      double* Xr = X + x * p;
      double* dXr = dX + x * p;
      Xr[0] = 1.0;
      dXr[0] = 0.0;
      sp[0].eval(u[x], Xr + 1);
      if (density) sp[0].eval_deriv(u[x], dXr + 1);
      for (std::size_t c = 0; c < q; ++c) {
        Xr[1 + df + c] = in.Z[i + in.m * c];
        dXr[1 + df + c] = 0.0;
      }
      std::size_t col = 1 + df + q;
      for (std::size_t v = 1; v < sp.size(); ++v) {
        const double z = in.Z[i + in.m * static_cast<std::size_t>(in.tvc_col[v - 1])];
        const std::size_t dv = sp[v].df();
        sp[v].eval(u[x], Xr + col);
        if (density) sp[v].eval_deriv(u[x], dXr + col);
        for (std::size_t b = 0; b < dv; ++b) {
          Xr[col + b] *= z;
          if (density) dXr[col + b] *= z;
        }
        col += dv;
      }
      double eta = 0.0, deta = 0.0;
      for (std::size_t c = 0; c < p; ++c) eta += Xr[c] * in.beta[c];
      if (density) for (std::size_t c = 0; c < p; ++c) deta += dXr[c] * in.beta[c];
      const double e = scale == tavrel::SCALE_NORMAL ? 0.0 : std::exp(eta);
      const tavrel::Cell cl = scale == tavrel::SCALE_NORMAL ? tavrel::cell_of_eta(eta, scale)
                                                            : tavrel::cell_of_exp(e, scale);
      if (!density) {
        g[x] = Sst[x] * cl.S;
        C[x] = -Sst[x] * cl.q;
        D[x] = 0.0;
      } else if (has_tail && x == 0) {
        g[x] = Sst[x] * tavrel::cell_failure(e, eta, scale);
        C[x] = Sst[x] * cl.q;
        D[x] = 0.0;
      } else {
        const double qt = cl.q * std::exp(-u[x]);
        g[x] = Sst[x] * (qt * deta);
        C[x] = cl.q == 0 ? 0.0 : g[x] * tavrel::cell_r(e, eta, cl.S, scale);
        D[x] = Sst[x] * qt;
      }
      double* CXr = CX + x * p;
      for (std::size_t c = 0; c < p; ++c) {
        CXr[c] = density ? C[x] * Xr[c] + D[x] * dXr[c] : C[x] * Xr[c];
      }
    }
  }
};

// --- linear tails -----------------------------------------------------------------

struct TailInputs {
  const double* a;
  const double* b;
  std::size_t m;
  double log_lower;
  const double* log_upper;
  double kmax, width;
  const double* gx;
  const double* gw;
  std::size_t ng;
  int scale;
};

struct TailWorker : public RcppParallel::Worker {
  const TailInputs& in;
  const TableRows& tr;
  double *value, *expected, *c0, *c1;

  TailWorker(const TailInputs& in_, const TableRows& tr_, double* value_, double* expected_,
             double* c0_, double* c1_)
      : in(in_), tr(tr_), value(value_), expected(expected_), c0(c0_), c1(c1_) {}

  void operator()(std::size_t begin, std::size_t end) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<tavrel::Position> at(tr.tab.axes.size() > 0 ? tr.tab.axes.size() : 1);
    for (std::size_t i = begin; i < end; ++i) {
      const double W = in.log_upper[i] - in.log_lower;
      double v = 0.0, e = 0.0, s0 = 0.0, s1 = 0.0;
      if (W > 0 && std::isfinite(W)) {
        const double npan = std::ceil(W / in.width - 1e-12);
        const std::size_t np = npan > 1 ? static_cast<std::size_t>(npan) : 1;
        const double H = W / static_cast<double>(np);
        const double* x = tr.coords + i;
        tavrel::RowWalk w = tavrel::walk_begin(tr.tab, x, tr.n, at.data());
        for (std::size_t s = 0; s < np; ++s) {
          const double a0 = in.log_lower + H * static_cast<double>(s);
          for (std::size_t g = 0; g < in.ng; ++g) {
            const double u = a0 + H * in.gx[g];
            const double eu = std::exp(u);
            const double wq = H * in.gw[g] * eu;
            const double target = eu * tr.rt_scale;
            double Sst = nan;
            if (w.ok && std::isfinite(target)) {
              tavrel::walk_advance(tr.tab, x, tr.n, at.data(), w, target);
              Sst = std::exp(-w.cum);
            }
            const double wt = wq * Sst;
            const double du = u - in.kmax;
            const double eta = in.a[i] + in.b[i] * du;
            const tavrel::Cell c = tavrel::cell_of_eta(eta, in.scale);
            v += wt * c.S;
            e += wt;
            s0 += -wt * c.q;
            s1 += -wt * c.q * du;
          }
        }
      } else if (!(W <= 0)) {
        v = e = s0 = s1 = nan;
      }
      value[i] = v;
      expected[i] = e;
      c0[i] = s0;
      c1[i] = s1;
    }
  }
};

}  // namespace

Rcpp::List rp_measure_own_cpp(Rcpp::NumericMatrix Z, Rcpp::NumericVector beta,
                              Rcpp::NumericVector knots, Rcpp::IntegerVector tvc_col,
                              Rcpp::List tvc_knots, Rcpp::NumericVector quad_knots,
                              double depth, double width, Rcpp::NumericVector gx,
                              Rcpp::NumericVector gw, Rcpp::NumericMatrix Pn,
                              Rcpp::NumericVector lower, Rcpp::NumericVector upper,
                              Rcpp::NumericVector fine_from, Rcpp::NumericMatrix T,
                              bool from, int mode, Rcpp::NumericVector rates,
                              Rcpp::IntegerVector dims, Rcpp::IntegerVector factor,
                              Rcpp::NumericVector cuts, Rcpp::NumericMatrix coords,
                              double rt_scale, int scale, bool gradient) {
  const std::size_t m = static_cast<std::size_t>(Z.nrow());
  const std::size_t q = static_cast<std::size_t>(Z.ncol());
  const std::size_t nt = static_cast<std::size_t>(tvc_col.size());
  if (static_cast<std::size_t>(tvc_knots.size()) != nt) {
    stop_arg("`tvc_knots` must have one knot vector per element of `tvc_col` (" + num(nt) +
             ").");
  }
  const std::vector<tavrel::Spline> splines =
      tavrel::checked_splines(knots, tvc_knots, tvc_col, q, static_cast<std::size_t>(beta.size()));
  const std::size_t p = static_cast<std::size_t>(beta.size());
  if (static_cast<std::size_t>(lower.size()) != m || static_cast<std::size_t>(upper.size()) != m ||
      static_cast<std::size_t>(fine_from.size()) != m ||
      static_cast<std::size_t>(T.nrow()) != m) {
    stop_arg("`lower`, `upper`, `fine_from` and the rows of `T` need one element per row of "
             "`Z` (" + num(m) + ").");
  }
  for (std::size_t i = 0; i < m; ++i) {
    if (!std::isfinite(upper[i]) || std::isnan(lower[i]) || lower[i] == R_PosInf ||
        lower[i] > upper[i] || (std::isinf(lower[i]) && !std::isfinite(fine_from[i]))) {
      stop_arg("Row " + num(i + 1) + " has no range to integrate over: `upper` must be "
               "finite and `lower` -Inf (with a finite `fine_from`) or at most `upper`.");
    }
  }
  if (quad_knots.size() < 1) stop_arg("`quad_knots` must have at least one knot.");
  for (R_xlen_t c = 0; c < quad_knots.size(); ++c) {
    if (!std::isfinite(quad_knots[c]) || (c > 0 && !(quad_knots[c] > quad_knots[c - 1]))) {
      stop_arg("`quad_knots` must be finite and increasing.");
    }
  }
  if (!(depth >= 0) || !std::isfinite(depth) || !(width > 0) || !std::isfinite(width)) {
    stop_arg("`depth` must be 0 or more and `width` positive, both finite.");
  }
  const std::size_t ng = static_cast<std::size_t>(gx.size());
  if (gw.size() != gx.size() || ng < 1 || static_cast<std::size_t>(Pn.nrow()) != ng ||
      static_cast<std::size_t>(Pn.ncol()) != ng) {
    stop_arg("`gx`, `gw` and `Pn` must be a rule's nodes, half weights and its Legendre "
             "table (nodes x nodes).");
  }
  if (scale < 0 || scale > 2) stop_arg("`scale` must be 0, 1 or 2.");
  if (mode < 0 || mode > 2) stop_arg("`mode` must be 0, 1 or 2.");
  const TableRows tr = table_rows(rates, dims, factor, cuts, coords, rt_scale, m);

  OwnInputs in;
  in.Z = q > 0 ? Z.begin() : nullptr;
  in.m = m;
  in.q = q;
  in.p = p;
  in.beta = beta.begin();
  in.splines = &splines;
  in.tvc_col = nt > 0 ? tvc_col.begin() : nullptr;
  in.qknots.assign(quad_knots.begin(), quad_knots.end());
  in.kmin = in.qknots[0];
  in.depth = depth;
  in.width = width;
  in.ngeo = 0;
  bool any_from0 = false;
  for (std::size_t i = 0; i < m; ++i) any_from0 = any_from0 || std::isinf(lower[i]);
  if (any_from0 && depth > 0) {
    const double gq = std::ceil(std::log2(depth / width + 1) - 1e-12);
    if (!(gq <= MAX_ROW_PANELS)) {
      stop_arg("`width` is too small for `depth`: the rows from time 0 would need more than "
               "100000 panels.");
    }
    in.ngeo = gq > 1 ? static_cast<std::size_t>(gq) : 1;
  }
  in.gx = gx.begin();
  in.gw = gw.begin();
  in.Pn = Pn.begin();
  in.ng = ng;
  in.lower = m > 0 ? lower.begin() : nullptr;
  in.upper = m > 0 ? upper.begin() : nullptr;
  in.fine_from = m > 0 ? fine_from.begin() : nullptr;
  in.k = static_cast<std::size_t>(T.ncol());
  in.T = m > 0 && in.k > 0 ? T.begin() : nullptr;
  in.from = from;
  in.mode = mode;
  in.scale = scale;
  in.gradient = gradient && mode != 2;

  // The most nodes of any row, for the workers' scratch.
  std::size_t max_panels = 1;
  {
    std::vector<double> B;
    std::vector<Panel> panels;
    for (std::size_t i = 0; i < m; ++i) {
      if (row_panels(in, i, B, panels) == R_PosInf) {
        stop_panels("the ranges of `lower` and `upper` (or `quad_knots` and `fine_from`)", i);
      }
      if (panels.size() > max_panels) max_panels = panels.size();
    }
  }
  const std::size_t max_nodes = max_panels * ng + 1;
  const int mi = static_cast<int>(m), ki = static_cast<int>(in.k);
  Rcpp::NumericMatrix value(mi, ki), expected(mi, ki);
  Rcpp::NumericMatrix G(in.gradient ? mi * ki : 0, in.gradient ? static_cast<int>(p) : 0);
  OwnWorker worker(in, tr, max_nodes, value.begin(), expected.begin(),
                   in.gradient ? G.begin() : nullptr);
  const double per_row = static_cast<double>(max_nodes) *
                             (40.0 + 4.0 * static_cast<double>(p)) +
                         static_cast<double>(in.k) * (300.0 + 20.0 * static_cast<double>(p));
  tavrel::run_units(worker, m, static_cast<double>(m) * per_row);
  return Rcpp::List::create(Rcpp::Named("value") = value, Rcpp::Named("expected") = expected,
                            Rcpp::Named("G") = G);
}

Rcpp::List rp_measure_tail_cpp(Rcpp::NumericVector a, Rcpp::NumericVector b,
                               Rcpp::NumericVector rates, Rcpp::IntegerVector dims,
                               Rcpp::IntegerVector factor, Rcpp::NumericVector cuts,
                               Rcpp::NumericMatrix coords, double rt_scale, double log_lower,
                               Rcpp::NumericVector log_upper, double kmax, double width,
                               Rcpp::NumericVector gx, Rcpp::NumericVector gw, int scale) {
  const std::size_t m = static_cast<std::size_t>(a.size());
  if (static_cast<std::size_t>(b.size()) != m || static_cast<std::size_t>(log_upper.size()) != m) {
    stop_arg("`a`, `b` and `log_upper` need one element per row (" + num(m) + ").");
  }
  if (gx.size() != gw.size() || gx.size() < 1) {
    stop_arg("`gx` and `gw` must be the nodes and weights of one rule, of the same length.");
  }
  if (!std::isfinite(log_lower) || !std::isfinite(kmax) || !(width > 0)) {
    stop_arg("`log_lower` and `kmax` must be finite and `width` positive.");
  }
  if (scale < 0 || scale > 2) stop_arg("`scale` must be 0, 1 or 2.");
  for (std::size_t i = 0; i < m; ++i) {
    const double W = log_upper[i] - log_lower;
    if (W > 0 && std::isfinite(W) && !(std::ceil(W / width - 1e-12) <= MAX_ROW_PANELS)) {
      stop_panels("the range from `log_lower` to `log_upper`", i);
    }
  }
  const TableRows tr = table_rows(rates, dims, factor, cuts, coords, rt_scale, m);
  TailInputs in;
  in.a = m > 0 ? a.begin() : nullptr;
  in.b = m > 0 ? b.begin() : nullptr;
  in.m = m;
  in.log_lower = log_lower;
  in.log_upper = m > 0 ? log_upper.begin() : nullptr;
  in.kmax = kmax;
  in.width = width;
  in.gx = gx.begin();
  in.gw = gw.begin();
  in.ng = static_cast<std::size_t>(gx.size());
  in.scale = scale;
  const int mi = static_cast<int>(m);
  Rcpp::NumericVector value(mi), expected(mi), c0(mi), c1(mi);
  TailWorker worker(in, tr, value.begin(), expected.begin(), c0.begin(), c1.begin());
  tavrel::run_units(worker, m, static_cast<double>(m) * 3.0 * static_cast<double>(in.ng) * 40.0);
  return Rcpp::List::create(Rcpp::Named("value") = value, Rcpp::Named("expected") = expected,
                            Rcpp::Named("c0") = c0, Rcpp::Named("c1") = c1);
}
