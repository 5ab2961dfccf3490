// Integrals over time of each row's expected survival from a life table
// times a function of its predicted net survival: the compiled parts of the
// registry measures of a row (crude probabilities of death, life
// expectancies). S*_i(t) = exp(-L*_i(t)) is the row's expected survival,
// walked through the table's cells (life_table.h) at the quadrature nodes
// without being stored.
//
// rp_measure_rows_cpp(): integrals at nodes shared by all rows, one column
// of node weights W (K x k, column-major) per integral, so that one set of
// nodes serves all of a row's times (W holds the partial panels of the
// times inside a panel). Row i (of m) has covariates z_i (row i of Z,
// m x q) and at node n (log time u_n, time t_n, 1 / t_n given as inv_t)
//
//   eta_in  = z_i'beta + base_n + sum_v z_{i,col_v} tlp_vn
//   eta'_in = dbase_n + sum_v z_{i,col_v} tdlp_vn,
//
// with the parts shared by the rows computed by the caller, as for the
// population sums (population.cpp). With S, q = -dS/deta, r = d log q /
// deta from survival_cells.h, the integrand g and the coefficients C, D of
// its gradient in the coefficients, dg = C X(u) + D dX(u), are
//
//   mode 0 (survival)   g = S* S          C = -S* q          D = 0
//   mode 1 (density)    g = S* q eta'/t   C = g r            D = S* q / t
//   mode 2 (expected)   no model
//
// and in mode 1 with `tail` node 0 is the tail point of an integral from 0:
// g = S* (1 - S) (the failure probability below it, S* taken as constant
// there), C = S* q, D = 0. Results, point (i, j) at i + m j:
//
//   value     sum_n W_nj g_in                       (m x k)
//   expected  sum_n W_nj S*_in                      (m x k)
//   G         sum_n W_nj (C_in Xt_nl + D_in dXt_nl)   (m k x pt; gradient)
//
// where Xt and dXt (K x pt) are the columns of the design that depend on
// time alone, at the nodes: the caller multiplies the covariate and
// time-varying columns by the row's covariates. Where q = 0 (beyond the
// range of doubles) g r is taken as its limit 0.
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

#include "life_table.h"
#include "parallel_for.h"
#include "survival_cells.h"
#include "tavrel.h"

namespace {

[[noreturn]] void stop_arg(const std::string& msg) { Rcpp::stop(msg); }

std::string num(std::size_t x) { return std::to_string(static_cast<unsigned long long>(x)); }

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

// --- integrals at shared nodes ---------------------------------------------------

struct RowsInputs {
  const double* Z;
  std::size_t m, q;
  const double* beta;
  const double* base;
  const double* dbase;
  std::size_t K;            // nodes
  const int* tvc_col;
  const double* tvc_lp;     // nt x K
  const double* tvc_dlp;
  std::size_t nt;
  int scale;
  const double* Xt;         // K x pt
  const double* dXt;
  std::size_t pt;
  const double* times;      // K node times
  const double* inv_t;      // K
  const double* W;          // K x k
  std::size_t k;
  std::vector<std::size_t> lo, hi;  // nonzero rows of each column of W
  int mode;
  bool tail, gradient;
};

struct RowsWorker : public RcppParallel::Worker {
  const RowsInputs& in;
  const TableRows& tr;
  double* value;     // m x k
  double* expected;  // m x k
  double* G;         // m k x pt or null

  RowsWorker(const RowsInputs& in_, const TableRows& tr_, double* value_,
             double* expected_, double* G_)
      : in(in_), tr(tr_), value(value_), expected(expected_), G(G_) {}

  void operator()(std::size_t begin, std::size_t end) {
    const std::size_t K = in.K;
    std::vector<double> scratch(5 * K);
    double* L = scratch.data();
    double* Sst = L + K;
    double* g = Sst + K;
    double* C = g + K;
    double* D = C + K;
    std::vector<double> CX(K);
    std::vector<tavrel::Position> at(tr.tab.axes.size() > 0 ? tr.tab.axes.size() : 1);
    const bool model = in.mode != 2;
    for (std::size_t i = begin; i < end; ++i) {
      walk_times(tr, i, in.times, K, at.data(), L);
      for (std::size_t n = 0; n < K; ++n) Sst[n] = std::exp(-L[n]);
      if (model) node_terms(i, Sst, g, C, D);
      for (std::size_t j = 0; j < in.k; ++j) {
        const double* w = in.W + j * K;
        double v = 0.0, e = 0.0;
        for (std::size_t n = in.lo[j]; n < in.hi[j]; ++n) {
          e += w[n] * Sst[n];
          if (model) v += w[n] * g[n];
        }
        value[i + in.m * j] = model ? v : 0.0;
        expected[i + in.m * j] = e;
      }
      if (!model || !G) continue;
      for (std::size_t l = 0; l < in.pt; ++l) {
        const double* x = in.Xt + l * K;
        const double* dx = in.dXt + l * K;
        for (std::size_t n = 0; n < K; ++n) CX[n] = C[n] * x[n] + D[n] * dx[n];
        for (std::size_t j = 0; j < in.k; ++j) {
          const double* w = in.W + j * K;
          double s = 0.0;
          for (std::size_t n = in.lo[j]; n < in.hi[j]; ++n) s += w[n] * CX[n];
          G[(i + in.m * j) + in.m * in.k * l] = s;
        }
      }
    }
  }

  // g, C and D of row i at every node.
  void node_terms(std::size_t i, const double* Sst, double* g, double* C, double* D) const {
    double lp = 0.0;
    for (std::size_t c = 0; c < in.q; ++c) lp += in.Z[i + in.m * c] * in.beta[c];
    const int scale = in.scale;
    for (std::size_t n = 0; n < in.K; ++n) {
      double eta = lp + in.base[n];
      double deta = in.dbase[n];
      for (std::size_t v = 0; v < in.nt; ++v) {
        const double z = in.Z[i + in.m * static_cast<std::size_t>(in.tvc_col[v])];
        eta += z * in.tvc_lp[v + in.nt * n];
        deta += z * in.tvc_dlp[v + in.nt * n];
      }
      const double e = scale == tavrel::SCALE_NORMAL ? 0.0 : std::exp(eta);
      const tavrel::Cell c = scale == tavrel::SCALE_NORMAL ? tavrel::cell_of_eta(eta, scale)
                                                           : tavrel::cell_of_exp(e, scale);
      if (in.mode == 0) {
        g[n] = Sst[n] * c.S;
        C[n] = -Sst[n] * c.q;
        D[n] = 0.0;
      } else if (in.tail && n == 0) {
        g[n] = Sst[n] * tavrel::cell_failure(e, eta, scale);
        C[n] = Sst[n] * c.q;
        D[n] = 0.0;
      } else {
        const double qt = c.q * in.inv_t[n];
        g[n] = Sst[n] * (qt * deta);
        C[n] = c.q == 0 ? 0.0 : g[n] * tavrel::cell_r(e, eta, c.S, scale);
        D[n] = Sst[n] * qt;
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

Rcpp::List rp_measure_rows_cpp(Rcpp::NumericMatrix Z, Rcpp::NumericVector beta,
                               Rcpp::NumericVector base, Rcpp::NumericVector dbase,
                               Rcpp::IntegerVector tvc_col, Rcpp::NumericMatrix tvc_lp,
                               Rcpp::NumericMatrix tvc_dlp, int scale, Rcpp::NumericMatrix Xt,
                               Rcpp::NumericMatrix dXt, Rcpp::NumericVector rates,
                               Rcpp::IntegerVector dims, Rcpp::IntegerVector factor,
                               Rcpp::NumericVector cuts, Rcpp::NumericMatrix coords,
                               Rcpp::NumericVector times, Rcpp::NumericVector inv_t,
                               double rt_scale, Rcpp::NumericMatrix W, int mode, bool tail,
                               bool gradient) {
  const std::size_t m = static_cast<std::size_t>(Z.nrow());
  const std::size_t q = static_cast<std::size_t>(Z.ncol());
  const std::size_t K = static_cast<std::size_t>(base.size());
  const std::size_t nt = static_cast<std::size_t>(tvc_col.size());
  const std::size_t k = static_cast<std::size_t>(W.ncol());
  if (static_cast<std::size_t>(beta.size()) != q) {
    stop_arg("`beta` needs one element per column of `Z` (" + num(q) + ").");
  }
  if (static_cast<std::size_t>(dbase.size()) != K || static_cast<std::size_t>(times.size()) != K ||
      static_cast<std::size_t>(inv_t.size()) != K || static_cast<std::size_t>(W.nrow()) != K) {
    stop_arg("`dbase`, `times`, `inv_t` and the rows of `W` need one element per node (" +
             num(K) + ").");
  }
  if (static_cast<std::size_t>(tvc_lp.nrow()) != nt || static_cast<std::size_t>(tvc_lp.ncol()) != K ||
      static_cast<std::size_t>(tvc_dlp.nrow()) != nt ||
      static_cast<std::size_t>(tvc_dlp.ncol()) != K) {
    stop_arg("`tvc_lp` and `tvc_dlp` must be " + num(nt) + " x " + num(K) +
             " matrices (time-varying effects by nodes).");
  }
  for (std::size_t v = 0; v < nt; ++v) {
    if (tvc_col[v] == NA_INTEGER || tvc_col[v] < 0 || static_cast<std::size_t>(tvc_col[v]) >= q) {
      stop_arg("`tvc_col` must hold 0-based columns of `Z`, below " + num(q) + ".");
    }
  }
  if (static_cast<std::size_t>(Xt.nrow()) != K || static_cast<std::size_t>(dXt.nrow()) != K ||
      Xt.ncol() != dXt.ncol()) {
    stop_arg("`Xt` and `dXt` must be matrices of the same size with one row per node (" +
             num(K) + ").");
  }
  if (scale < 0 || scale > 2) stop_arg("`scale` must be 0, 1 or 2.");
  if (mode < 0 || mode > 2) stop_arg("`mode` must be 0, 1 or 2.");
  const TableRows tr = table_rows(rates, dims, factor, cuts, coords, rt_scale, m);

  RowsInputs in;
  in.Z = q > 0 ? Z.begin() : nullptr;
  in.m = m;
  in.q = q;
  in.beta = q > 0 ? beta.begin() : nullptr;
  in.base = K > 0 ? base.begin() : nullptr;
  in.dbase = K > 0 ? dbase.begin() : nullptr;
  in.K = K;
  in.tvc_col = nt > 0 ? tvc_col.begin() : nullptr;
  in.tvc_lp = nt > 0 && K > 0 ? tvc_lp.begin() : nullptr;
  in.tvc_dlp = nt > 0 && K > 0 ? tvc_dlp.begin() : nullptr;
  in.nt = nt;
  in.scale = scale;
  in.pt = static_cast<std::size_t>(Xt.ncol());
  in.Xt = in.pt > 0 && K > 0 ? Xt.begin() : nullptr;
  in.dXt = in.pt > 0 && K > 0 ? dXt.begin() : nullptr;
  in.times = K > 0 ? times.begin() : nullptr;
  in.inv_t = K > 0 ? inv_t.begin() : nullptr;
  in.W = K > 0 && k > 0 ? W.begin() : nullptr;
  in.k = k;
  in.lo.assign(k, 0);
  in.hi.assign(k, 0);
  for (std::size_t j = 0; j < k; ++j) {
    const double* w = in.W + j * K;
    std::size_t lo = K, hi = 0;
    for (std::size_t n = 0; n < K; ++n) {
      if (w[n] != 0) {
        if (lo == K) lo = n;
        hi = n + 1;
      }
    }
    in.lo[j] = lo < hi ? lo : 0;
    in.hi[j] = lo < hi ? hi : 0;
  }
  in.mode = mode;
  in.tail = tail;
  in.gradient = gradient && mode != 2;

  const int mi = static_cast<int>(m), ki = static_cast<int>(k);
  Rcpp::NumericMatrix value(mi, ki), expected(mi, ki);
  Rcpp::NumericMatrix G(in.gradient ? mi * ki : 0, in.gradient ? static_cast<int>(in.pt) : 0);
  RowsWorker worker(in, tr, value.begin(), expected.begin(), in.gradient ? G.begin() : nullptr);
  const double per_row = static_cast<double>(K) *
                         (30.0 + (in.gradient ? 2.0 * static_cast<double>(in.pt) : 0.0)) +
                         static_cast<double>(k) * static_cast<double>(K) *
                             (1.0 + (in.gradient ? static_cast<double>(in.pt) : 0.0));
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
