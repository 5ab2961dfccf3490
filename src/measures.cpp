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
// h gw[g] e^u. The panels are split at the boundaries of the row's cells
// in the table and at its times into pieces, each with the Gauss-Legendre
// rule of as many nodes as split_panels() below finds it needs (R's
// split_nodes() makes the same pieces); the weight at u = a + h x[g] of a
// piece's rule is h w[g] e^u. An integral from 0 has
// the tail point u = bottom as an extra node. The design row at u is
// evaluated here (rcs_eval.h), in the column order of the fit: intercept,
// baseline spline, covariates, then each time-varying effect's spline
// times its covariate. The row's times T[i, ] give its integrals: from
// lower to each time (from = false) or from each time to upper (from =
// true), each time being the end of a piece, so one set of nodes serves all
// the row's times (Pn, the Legendre table of the rule, is checked but not
// needed).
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
// is H gw[g] e^u; panels that hold a boundary of the row's cells are split
// there as above. Results per row: value = sum w S* S, expected = sum w S*,
// c0 = -sum w S* q and c1 = -sum w S* q (u - kmax), the coefficients of the
// gradient c0 X(kmax) + c1 dX(kmax).
//
// Threads: rows are independent; each is computed by one worker, its nodes
// summed in order, and written to its own elements of the results, so the
// results do not depend on the threads. Workers allocate their scratch once
// per chunk (sized for the most pieces any row can have: its panels and one
// more per cutpoint of the table and per time) and never call R.
#include <RcppParallel.h>

#include <algorithm>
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

// A row's panels: start a and width h (h > 0), in increasing order.
struct Panel {
  double a, h;
};

// --- panels split at the cells of the life table ----------------------------------

// Inside a cell of the table the rate is constant and S* is smooth, but at
// a cell boundary the rate jumps and S* has a kink, which no rule of
// polynomial degree integrates to better than about (panel / nodes)^2. So
// the panels are split at the boundaries of the row's cells (and at its
// times, which would otherwise cut them), and each piece gets a rule of its
// own: the fewest nodes n (2 to 16) whose error for an integrand e^(c u)
// over the piece's width d, (n!)^4 / ((2n + 1) ((2n)!)^3) (c d)^2n
// relative, is below 1e-8, with c = 2 + lambda t the rate of change per
// unit of log time of S* (lambda t, lambda the table's rate in the piece
// per model time unit and t the piece's end) plus an allowance for the
// model and e^u. PIECE_REACH[n - 2] is the largest c d for n nodes (n = 2
// .. 16); R's split_nodes() lays out the same pieces.
constexpr double PIECE_REACH[] = {0.0811, 0.522, 1.43, 2.76, 4.4, 6.3, 8.38, 10.6,
                                  12.9, 15.4, 17.9, 20.4, 23.0, 25.7, 28.4};
constexpr double PIECE_MODEL_RATE = 2.0;

inline std::size_t piece_nodes(double cd, std::size_t ng) {
  for (std::size_t n = 2; n < ng && n <= 16; ++n) {
    if (cd <= PIECE_REACH[n - 2]) return n;
  }
  return ng;
}

// Gauss-Legendre rules of 1 .. ng nodes as (x + 1) / 2 of their nodes on
// [-1, 1] and half their weights, rule ng the one given (Newton's method
// on the Legendre polynomial for the others).
struct Rules {
  std::vector<std::vector<double>> x, w;
};

Rules make_rules(std::size_t ng, const double* gx, const double* gw) {
  Rules r;
  r.x.resize(ng + 1);
  r.w.resize(ng + 1);
  const double pi = 3.14159265358979323846;
  for (std::size_t n = 1; n < ng; ++n) {
    std::vector<double>& X = r.x[n];
    std::vector<double>& W = r.w[n];
    X.assign(n, 0.0);
    W.assign(n, 0.0);
    const double nd = static_cast<double>(n);
    for (std::size_t i = 0; i < (n + 1) / 2; ++i) {
      double z = std::cos(pi * (static_cast<double>(i) + 0.75) / (nd + 0.5)), pp = 1.0;
      for (int it = 0; it < 100; ++it) {
        double p1 = 1.0, p2 = 0.0;
        for (std::size_t j = 1; j <= n; ++j) {
          const double p3 = p2, jd = static_cast<double>(j);
          p2 = p1;
          p1 = ((2 * jd - 1) * z * p2 - (jd - 1) * p3) / jd;
        }
        pp = nd * (z * p1 - p2) / (z * z - 1);
        const double z1 = z;
        z = z1 - p1 / pp;
        if (std::fabs(z - z1) < 1e-16) break;
      }
      const double wt = 2 / ((1 - z * z) * pp * pp);
      X[i] = (1 - z) / 2;
      X[n - 1 - i] = (1 + z) / 2;
      W[i] = W[n - 1 - i] = wt / 2;
    }
  }
  r.x[ng].assign(gx, gx + ng);
  r.w[ng].assign(gw, gw + ng);
  return r;
}

// A piece of a panel: start a, width h and its rule of n nodes.
struct Piece {
  double a, h;
  std::size_t n;
};

// The log model times of the boundaries of the row's cells (the cutpoints
// after the first of each continuous dimension that the row's coordinate
// reaches, where its cell changes) in (lo, hi), appended to `pts`.
inline void row_kinks(const TableRows& tr, std::size_t i, double lo, double hi,
                      std::vector<double>& pts) {
  const tavrel::Table& tab = tr.tab;
  for (std::size_t c = 0; c < tab.axes.size(); ++c) {
    const tavrel::Axis& ax = tab.axes[c];
    const double x = tr.coords[i + tr.n * tab.continuous[c]];
    if (!std::isfinite(x)) continue;
    std::size_t j = static_cast<std::size_t>(std::upper_bound(ax.cut, ax.cut + ax.size, x) -
                                             ax.cut);
    if (j < 1) j = 1;
    for (; j < ax.size; ++j) {
      const double u = std::log((ax.cut[j] - x) / tr.rt_scale);
      if (u >= hi) break;
      if (u > lo) pts.push_back(u);
    }
  }
}

// The pieces of `panels` split at the sorted points `pts` (points within
// rounding of a panel's ends do not split it), into `out`; the table's
// rate in each piece is read at its midpoint by a walk of row i.
inline void split_panels(const TableRows& tr, std::size_t i, const Panel* panels,
                         std::size_t np, const std::vector<double>& pts, std::size_t ng,
                         tavrel::Position* at, std::vector<Piece>& out) {
  out.clear();
  const double* x = tr.coords + i;
  tavrel::RowWalk w = tavrel::walk_begin(tr.tab, x, tr.n, at);
  std::size_t next = 0;
  auto eps_at = [](double u) { return 1e-12 * (std::fabs(u) > 1 ? std::fabs(u) : 1.0); };
  auto add = [&](double a, double h) {
    const double t = std::exp(a + h / 2) * tr.rt_scale;
    double rate = 0.0;
    if (w.ok && std::isfinite(t)) {
      tavrel::walk_advance(tr.tab, x, tr.n, at, w, t);
      rate = tr.tab.rates[w.cell] * tr.rt_scale;
    }
    const double c = PIECE_MODEL_RATE + (rate > 0 ? rate * std::exp(a + h) : 0.0);
    out.push_back(Piece{a, h, piece_nodes(c * h, ng)});
  };
  for (std::size_t b = 0; b < np; ++b) {
    const double A = panels[b].a, E = panels[b].a + panels[b].h;
    while (next < pts.size() && pts[next] <= A + eps_at(pts[next])) ++next;
    if (next >= pts.size() || pts[next] >= E - eps_at(pts[next])) {
      add(A, panels[b].h);
      continue;
    }
    double prev = A;
    while (next < pts.size() && pts[next] < E - eps_at(pts[next])) {
      if (pts[next] - prev > eps_at(pts[next])) {
        add(prev, pts[next] - prev);
        prev = pts[next];
      }
      ++next;
    }
    add(prev, E - prev);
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

struct OwnWorker : public RcppParallel::Worker {
  const OwnInputs& in;
  const TableRows& tr;
  const Rules& rules;
  const std::size_t max_nodes, max_pieces, max_points;
  double* value;     // m x k
  double* expected;  // m x k
  double* G;         // m k x p or null

  OwnWorker(const OwnInputs& in_, const TableRows& tr_, const Rules& rules_,
            std::size_t max_nodes_, std::size_t max_pieces_, std::size_t max_points_,
            double* value_, double* expected_, double* G_)
      : in(in_), tr(tr_), rules(rules_), max_nodes(max_nodes_), max_pieces(max_pieces_),
        max_points(max_points_), value(value_), expected(expected_), G(G_) {}

  void operator()(std::size_t begin, std::size_t end) {
    const std::size_t K = max_nodes, p = in.p, ng = in.ng;
    std::vector<double> B, pts;
    std::vector<Panel> panels;
    std::vector<Piece> pieces;
    B.reserve(in.ngeo + in.qknots.size() + 2);
    panels.reserve(max_pieces);
    pieces.reserve(max_pieces);
    pts.reserve(max_points);
    // Per node: u, full weight, L*, S*, integrand g, C, D; X and dX rows
    // and C X + D dX (p each); per piece the sums of g, S* and C X + D dX,
    // and their running sums from below and from above.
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
    std::vector<double> psum(ps * max_pieces), below((max_pieces + 1) * ps),
        above((max_pieces + 1) * ps), acc(ps);
    std::vector<tavrel::Position> at(tr.tab.axes.size() > 0 ? tr.tab.axes.size() : 1);
    const bool model = in.mode != 2;
    const bool grad = model && G != nullptr;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (std::size_t i = begin; i < end; ++i) {
      const double tail = row_panels(in, i, B, panels);
      const bool has_tail = !std::isnan(tail);
      // The panels split at the row's cell boundaries and at its times, so
      // that every time is the end of a piece.
      pts.clear();
      if (!panels.empty()) {
        const double lo = panels.front().a, hi = panels.back().a + panels.back().h;
        row_kinks(tr, i, lo, hi, pts);
        for (std::size_t j = 0; j < in.k; ++j) {
          const double t = in.T[i + in.m * j];
          if (t > 0 && std::isfinite(t)) {
            const double lt = std::log(t);
            if (lt > lo && lt < hi) pts.push_back(lt);
          }
        }
        std::sort(pts.begin(), pts.end());
      }
      split_panels(tr, i, panels.data(), panels.size(), pts, ng, at.data(), pieces);
      const std::size_t np = pieces.size();
      // Nodes: the tail point first, then the pieces' nodes.
      std::size_t n = 0;
      if (has_tail) {
        u[n] = tail;
        wf[n] = 0.0;
        ++n;
      }
      for (const Piece& pc : pieces) {
        const double* rx = rules.x[pc.n].data();
        const double* rw = rules.w[pc.n].data();
        for (std::size_t q = 0; q < pc.n; ++q) {
          u[n] = pc.a + pc.h * rx[q];
          wf[n] = pc.h * rw[q] * std::exp(u[n]);
          ++n;
        }
      }
      walk_nodes(i, u, n, at.data(), L);
      for (std::size_t x = 0; x < n; ++x) Sst[x] = std::exp(-L[x]);
      if (model) node_terms(i, u, Sst, n, has_tail, g, C, D, X, dX, CX);
      // Piece sums, and their running sums.
      std::size_t x = has_tail ? 1 : 0;
      for (std::size_t b = 0; b < np; ++b) {
        double* ps_b = psum.data() + b * ps;
        for (std::size_t c = 0; c < ps; ++c) ps_b[c] = 0.0;
        for (std::size_t q = 0; q < pieces[b].n; ++q, ++x) {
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
        point(t, has_tail, tail, pieces, g, Sst, CX, below.data(), above.data(), acc.data());
        value[out] = model ? acc[0] : 0.0;
        expected[out] = acc[1];
        if (grad) for (std::size_t c = 0; c < p; ++c) G[out + in.m * in.k * c] = acc[2 + c];
      }
    }
  }

  // The integral at time t: the pieces below t (integrals to t) or above it
  // (integrals from t), t being the end of a piece or outside the range,
  // and the tail point: weight 1 (a density: the failure probability below
  // it) or e^tail in integrals to t, and e^tail in those from t = 0.
  void point(double t, bool has_tail, double tail, const std::vector<Piece>& pieces,
             const double* g, const double* Sst, const double* CX, const double* below,
             const double* above, double* acc) const {
    const std::size_t np = pieces.size(), p = in.p, ps = 2 + p;
    const bool model = in.mode != 2;
    const bool grad = model && G != nullptr;
    double tail_w = 0.0;
    if (t == 0) {
      for (std::size_t c = 0; c < ps; ++c) acc[c] = in.from ? above[c] : 0.0;
      if (in.from && has_tail) tail_w = std::exp(tail);
    } else {
      const double lt = std::log(t);
      const double eps = 1e-12 * (std::fabs(lt) > 1 ? std::fabs(lt) : 1.0);
      if (!in.from) {
        // Piece ends are sums of widths: within rounding of t counts as
        // reaching it.
        std::size_t b = 0;
        while (b < np && pieces[b].a + pieces[b].h <= lt + eps) ++b;
        for (std::size_t c = 0; c < ps; ++c) acc[c] = below[b * ps + c];
        if (has_tail) tail_w = in.mode == 1 ? 1.0 : std::exp(tail);
      } else {
        std::size_t b = np;
        while (b > 0 && pieces[b - 1].a >= lt - eps) --b;
        for (std::size_t c = 0; c < ps; ++c) acc[c] = above[b * ps + c];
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
  const Rules& rules;
  const std::size_t max_panels, max_points;
  double *value, *expected, *c0, *c1;

  TailWorker(const TailInputs& in_, const TableRows& tr_, const Rules& rules_,
             std::size_t max_panels_, std::size_t max_points_, double* value_,
             double* expected_, double* c0_, double* c1_)
      : in(in_), tr(tr_), rules(rules_), max_panels(max_panels_), max_points(max_points_),
        value(value_), expected(expected_), c0(c0_), c1(c1_) {}

  void operator()(std::size_t begin, std::size_t end) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<tavrel::Position> at(tr.tab.axes.size() > 0 ? tr.tab.axes.size() : 1);
    std::vector<Panel> panels;
    std::vector<Piece> pieces;
    std::vector<double> pts;
    panels.reserve(max_panels);
    pieces.reserve(max_panels + max_points);
    pts.reserve(max_points);
    for (std::size_t i = begin; i < end; ++i) {
      const double W = in.log_upper[i] - in.log_lower;
      double v = 0.0, e = 0.0, s0 = 0.0, s1 = 0.0;
      if (W > 0 && std::isfinite(W)) {
        const double npan = std::ceil(W / in.width - 1e-12);
        const std::size_t np = npan > 1 ? static_cast<std::size_t>(npan) : 1;
        const double H = W / static_cast<double>(np);
        panels.clear();
        for (std::size_t s = 0; s < np; ++s) {
          panels.push_back(Panel{in.log_lower + H * static_cast<double>(s), H});
        }
        pts.clear();
        row_kinks(tr, i, in.log_lower, in.log_upper[i], pts);
        std::sort(pts.begin(), pts.end());
        split_panels(tr, i, panels.data(), np, pts, in.ng, at.data(), pieces);
        const double* x = tr.coords + i;
        tavrel::RowWalk w = tavrel::walk_begin(tr.tab, x, tr.n, at.data());
        for (const Piece& pc : pieces) {
          const double* rx = rules.x[pc.n].data();
          const double* rw = rules.w[pc.n].data();
          for (std::size_t g = 0; g < pc.n; ++g) {
            const double u = pc.a + pc.h * rx[g];
            const double eu = std::exp(u);
            const double wq = pc.h * rw[g] * eu;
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

  // The most pieces and nodes of any row, for the workers' scratch: its
  // panels, each split at most once more at each cutpoint of the table and
  // each of its times.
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
  std::size_t max_points = in.k;
  for (const tavrel::Axis& ax : tr.tab.axes) max_points += ax.size;
  const std::size_t max_pieces = max_panels + max_points;
  const std::size_t max_nodes = max_pieces * ng + 1;
  const Rules rules = make_rules(ng, in.gx, in.gw);
  // Rows x times as a size: one row of G per (row, time) point, which an R
  // matrix holds only up to the largest int.
  const std::size_t points = m * in.k;
  if (in.gradient && points > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    stop_arg("The gradient would have one row per row and time, " + num(points) +
             " rows, more than an R matrix holds; give fewer rows or times per call.");
  }
  const int mi = static_cast<int>(m), ki = static_cast<int>(in.k);
  Rcpp::NumericMatrix value(mi, ki), expected(mi, ki);
  Rcpp::NumericMatrix G(in.gradient ? static_cast<int>(points) : 0,
                        in.gradient ? static_cast<int>(p) : 0);
  OwnWorker worker(in, tr, rules, max_nodes, max_pieces, max_points, value.begin(),
                   expected.begin(), in.gradient ? G.begin() : nullptr);
  const double per_row = static_cast<double>(max_panels * ng + 1) *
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
  std::size_t max_panels = 1;
  for (std::size_t i = 0; i < m; ++i) {
    const double W = log_upper[i] - log_lower;
    if (W > 0 && std::isfinite(W)) {
      const std::size_t np = static_cast<std::size_t>(std::ceil(W / width - 1e-12));
      if (np > max_panels) max_panels = np;
    }
  }
  std::size_t max_points = 0;
  for (const tavrel::Axis& ax : tr.tab.axes) max_points += ax.size;
  const Rules rules = make_rules(in.ng, in.gx, in.gw);
  TailWorker worker(in, tr, rules, max_panels, max_points, value.begin(), expected.begin(),
                    c0.begin(), c1.begin());
  tavrel::run_units(worker, m, static_cast<double>(m) * 3.0 * static_cast<double>(in.ng) * 40.0);
  return Rcpp::List::create(Rcpp::Named("value") = value, Rcpp::Named("expected") = expected,
                            Rcpp::Named("c0") = c0, Rcpp::Named("c1") = c1);
}
