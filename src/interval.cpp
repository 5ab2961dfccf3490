// Negative log-likelihood of a Royston-Parmar model for data with interval
// censoring, with its gradient, Hessian and per-row scores.
//
// Row i has a status code as survival's Surv(type = "interval") stores it:
//   1  an event at t_i                 d log h(t) + log S(t)
//   2  left-censored: event before t_i   log{S(l) - S(t)}, S(l) = 1 (l = 0)
//   3  interval-censored in (l_i, t_i]   log{S(l) - S(t)}
//   anything else (0 included): right-censored at t_i     log S(t)
// and with delayed entry at t0_i (entry_i > 0) the row's term less
// log S(t0). A left-censored row with delayed entry is an event in
// (t0, t]: its left end is the entry, so that it adds log{1 - S(t)/S(t0)}.
// Every term is multiplied by the case weight w_i; a row of weight 0 adds
// nothing.
//
// With u = log S(l) and v = log S(t), log{S(l) - S(t)} is computed as
// u + log(-expm1(v - u)), which keeps its precision where both survivals
// are tiny (the tail of any scale) and where the interval is narrow. With
// a = 1 / (1 - exp(v - u)) and b = a - 1 its derivatives in the linear
// predictors eta_l, eta_t are, g and c the first and second derivatives of
// log S in eta,
//   d / d eta_l = a g_l          d / d eta_t = -b g_t
//   d2 / d eta_l2 = a c_l - a b g_l^2
//   d2 / d eta_t2 = -b c_t - a b g_t^2
//   d2 / d eta_l d eta_t = a b g_l g_t.
//
// With a life table (rp_negloglik_interval_rel_cpp) the probabilities are
// those of the total survival S*(t) S(t), S* the expected survival of the
// row from the table and S the model's net survival, conditional on
// survival to entry. With A_t and A_l the expected cumulative hazards from
// entry to t and to l (read from `cumhaz_exit` and `cumhaz_left`) and h*
// the expected hazard at t (`bhazard`, read for events):
//   1  log{h* + h(t)} + log S(t)
//   2, 3  log{S(l) - S(t) exp(-(A_t - A_l))}, S(l) = 1 and A_l = 0 at the
//      left end 0 or at entry
//   0  log S(t)
// each less log S(t0) with delayed entry: the log-likelihood of the total
// survival plus the expected cumulative hazard from entry to the left end
// of each row (to t for events and right-censored rows, to l for
// intervals, 0 for left-censored rows), which does not depend on the
// coefficients and is left out as for exact data. In log{S(l) - S(t)} the
// difference v - u becomes v - u - (A_t - A_l), a constant, so that the
// derivatives keep their form. An event with h* > 0 has the derivatives of
// the excess-hazard event of likelihood.cpp (with a cross term between eta
// and eta'), and is defined wherever h* + h > 0. The checks of survival
// after entry are on the total survival.
//
// Undefined rows add the penalty -1e10 and nothing else, and are counted:
// an event with eta' <= 0; survival at t or at l more than 1e-8 (log
// scale) above survival at entry; and a left- or interval-censored row
// whose S(l) - S(t) is not positive (or not a number).
//
// Layout: bhazard, cumhaz_left and cumhaz_exit have one element per row.
// X (design at t), dX (its derivative in log t), XL (design at l)
// and X0 (design at entry) are column-major, observations in rows,
// coefficients in columns; beta has p elements and X has n rows. dX is read
// only for events, XL only for interval-censored rows, X0 only for rows
// with delayed entry: each may be 1 x 1 when no row needs it.
//
// Threads: rows are summed in fixed blocks of block_rows(n) (block_reduce.h), so
// the result does not depend on the threads. Workers read R's memory
// through RcppParallel views, write only their own accumulators, the
// blocks' slots and their rows of the scores, and never call R.
#include <RcppParallel.h>

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

#include "block_reduce.h"
#include "errors.h"
#include "link_terms.h"
#include "tavrel.h"

namespace {

using tavrel_link::MONOTONE_TOL;
using tavrel_link::PENALTY;

enum Status { RIGHT = 0, EXACT = 1, LEFT = 2, INTERVAL = 3 };

inline int status_code(double s) {
  if (s == 1) return EXACT;
  if (s == 2) return LEFT;
  if (s == 3) return INTERVAL;
  return RIGHT;
}

// Up to four vectors of a row (its rows of X, dX, XL or X0), each with its
// gradient coefficient, and the row's Hessian as coefficients of their
// outer products.
enum Vec { VT = 0, VD = 1, VL = 2, V0 = 3 };

// The expected survival of the rows with a life table; null pointers
// without one. Borrowed from R's memory, n elements each.
struct Background {
  const double* bhazard = nullptr;      // h* at t (read for events)
  const double* cumhaz_left = nullptr;  // A from entry to l (interval rows)
  const double* cumhaz_exit = nullptr;  // A from entry to t
};

// log(h* + h) for h = exp(lh) and h* > 0, with h / (h* + h) and
// h* / (h* + h): the link terms' with_background().
using tavrel_link::with_background;

struct IntervalWorker : public RcppParallel::Worker {
  const RcppParallel::RMatrix<double> X, dX, XL, X0;
  const RcppParallel::RVector<double> entry, logt, status, weights, beta;
  const int scale;
  const bool hessian;
  const Background bg;
  double* const scores;          // n x p, zero-filled, or null
  tavrel_blocks::BlockBuffer& out;
  const std::size_t p;
  // Scratch of this copy: the row's vectors, their Hessian combinations,
  // the block's gradient and Hessian.
  std::vector<double> vec, comb, grad, hess;

  IntervalWorker(const Rcpp::NumericMatrix& X_, const Rcpp::NumericMatrix& dX_,
                 const Rcpp::NumericMatrix& XL_, const Rcpp::NumericMatrix& X0_,
                 const Rcpp::NumericVector& entry_, const Rcpp::NumericVector& logt_,
                 const Rcpp::NumericVector& status_, const Rcpp::NumericVector& weights_,
                 const Rcpp::NumericVector& beta_, int scale_, bool hessian_,
                 const Background& bg_, double* scores_,
                 tavrel_blocks::BlockBuffer& out_)
      : X(X_), dX(dX_), XL(XL_), X0(X0_), entry(entry_), logt(logt_),
        status(status_), weights(weights_), beta(beta_), scale(scale_),
        hessian(hessian_), bg(bg_), scores(scores_), out(out_), p(beta_.size()) {
    allocate();
  }

  IntervalWorker(const IntervalWorker& o, RcppParallel::Split)
      : X(o.X), dX(o.dX), XL(o.XL), X0(o.X0), entry(o.entry), logt(o.logt),
        status(o.status), weights(o.weights), beta(o.beta), scale(o.scale),
        hessian(o.hessian), bg(o.bg), scores(o.scores), out(o.out), p(o.p) {
    allocate();
  }

  void allocate() {
    vec.assign(4 * p, 0.0);
    comb.assign(4 * p, 0.0);
    grad.assign(p, 0.0);
    hess.assign(hessian ? p * p : 0, 0.0);
  }

  void join(const IntervalWorker&) {}

  static double row_cost_ns(std::size_t p, int scale, bool hessian) {
    const double link = scale == 0 ? 20.0 : scale == 1 ? 45.0 : 60.0;
    const double q = static_cast<double>(p);
    return 2 * link + 4.0 * q + (hessian ? 2.0 * q * q : 0.0);
  }

  double dot(const RcppParallel::RMatrix<double>& M, std::size_t i, double* v) const {
    double s = 0.0;
    for (std::size_t k = 0; k < p; ++k) {
      v[k] = M(i, k);
      s += v[k] * beta[k];
    }
    return s;
  }

  void operator()(std::size_t begin, std::size_t end) {
    const std::size_t n = X.nrow();
    const std::size_t sum_rows = tavrel_blocks::block_rows(n);
    for (std::size_t blk = begin; blk < end; ++blk) {
      double ll = 0.0, pen = 0.0;
      for (double& g : grad) g = 0.0;
      for (double& h : hess) h = 0.0;
      const std::size_t r1 = (blk + 1) * sum_rows < n ? (blk + 1) * sum_rows : n;
      for (std::size_t i = blk * sum_rows; i < r1; ++i) row(i, ll, pen);
      double* slot = out.slot(blk);
      slot[0] = ll;
      slot[1] = pen;
      for (std::size_t k = 0; k < p; ++k) slot[2 + k] = grad[k];
      for (std::size_t k = 0; k < hess.size(); ++k) slot[2 + p + k] = hess[k];
    }
  }

  void row(std::size_t i, double& ll, double& pen) {
    const double w = weights[i];
    if (w == 0) return;
    const int code = status_code(status[i]);
    const bool delayed = entry[i] > 0;
    double* vt = vec.data() + VT * p;
    double* vd = vec.data() + VD * p;
    double* vl = vec.data() + VL * p;
    double* v0 = vec.data() + V0 * p;
    const tavrel_link::Terms T = tavrel_link::terms(dot(X, i, vt), scale);
    // The expected cumulative hazard from entry to t (0 without a table).
    const double at = bg.cumhaz_exit ? bg.cumhaz_exit[i] : 0.0;
    tavrel_link::Terms E = {0, 0, 0, 0, 0, 0};
    if (delayed) {
      E = tavrel_link::terms(dot(X0, i, v0), scale);
      if ((T.log_surv - at) - E.log_surv > MONOTONE_TOL) return penalise(ll, pen);
    }
    // Gradient coefficients of the vectors, and Hessian coefficients of
    // their outer products (symmetric; only the pairs that occur).
    double g[4] = {0, 0, 0, 0};
    double htt = 0, hdd = 0, hll = 0, htl = 0, h00 = 0, htd = 0;
    bool use[4] = {true, false, false, delayed};
    double c;
    const double hstar = code == EXACT && bg.bhazard ? bg.bhazard[i] : 0.0;
    if (code == EXACT && hstar > 0) {
      // log(h* + h), h = eta' e, e = exp(log dH/deta - log t): with
      // share = h / (h* + h), rest = 1 - share and k = e / (h* + h) its
      // derivatives are k in eta' and share dlog_hslope in eta, and the
      // second ones -k^2, k rest dlog_hslope and
      // share (d2log_hslope + rest dlog_hslope^2).
      const double etap = dot(dX, i, vd);
      use[VD] = true;
      double log_total, share, rest, k;
      if (etap > 0) {
        const tavrel_link::Excess x = with_background((std::log(etap) - logt[i]) + T.log_hslope, hstar);
        log_total = x.log_total;
        share = x.share;
        rest = x.rest;
        k = share / etap;
      } else {
        // A negative excess hazard: defined while the total is positive.
        const double e = std::exp(T.log_hslope - logt[i]);
        const double h = etap == 0 ? 0.0 : etap * e;
        const double total = hstar + h;
        if (!(total > 0)) return penalise(ll, pen);
        log_total = std::log(total);
        k = e / total;
        share = h / total;
        rest = 1.0 - share;
      }
      const double dlh = T.dlog_hslope;
      c = log_total + T.log_surv;
      g[VT] = share * dlh + T.dlog_surv;
      g[VD] = k;
      htt = share * (T.d2log_hslope + rest * dlh * dlh) + T.d2log_surv;
      hdd = -k * k;
      htd = k * rest * dlh;
    } else if (code == EXACT) {
      const double etap = dot(dX, i, vd);
      if (!(etap > 0)) return penalise(ll, pen);
      use[VD] = true;
      c = (std::log(etap) - logt[i]) + T.log_hslope + T.log_surv;
      g[VT] = T.dlog_hslope + T.dlog_surv;
      g[VD] = 1.0 / etap;
      htt = T.d2log_hslope + T.d2log_surv;
      hdd = -g[VD] * g[VD];
    } else if (code == LEFT || code == INTERVAL) {
      // The left end: l (XL), the entry for a left-censored row with
      // delayed entry (X0, whose vector is then shared), or time 0.
      tavrel_link::Terms L = {0, 0, 0, 0, 0, 0};
      bool left_end = true;
      int lv = VL;
      // The expected cumulative hazard from entry to the left end.
      double al = 0.0;
      if (code == INTERVAL) {
        L = tavrel_link::terms(dot(XL, i, vl), scale);
        if (bg.cumhaz_left) al = bg.cumhaz_left[i];
        if (delayed && (L.log_surv - al) - E.log_surv > MONOTONE_TOL) return penalise(ll, pen);
      } else if (delayed) {
        L = E;
        lv = V0;
      } else {
        left_end = false;
      }
      // The log ratio of the total survivals at t and at the left end.
      const double diff = bg.cumhaz_exit ? (T.log_surv - (at - al)) - L.log_surv
                                         : T.log_surv - L.log_surv;
      if (!(diff < 0)) return penalise(ll, pen);
      const double m = -std::expm1(diff);
      c = L.log_surv + std::log(m);
      const double a = 1.0 / m;
      const double b = std::exp(diff) * a;
      // b = 0 when S(t) underflows against S(l): the terms of t vanish
      // (b falls faster than the derivatives of log S(t) grow), also where
      // those derivatives overflow.
      g[VT] = b == 0 ? 0.0 : -b * T.dlog_surv;
      htt = b == 0 ? 0.0 : -b * T.d2log_surv - a * b * T.dlog_surv * T.dlog_surv;
      if (left_end) {
        const double gl = a * L.dlog_surv;
        const double hl = a * L.d2log_surv - (b == 0 ? 0.0 : a * b * L.dlog_surv * L.dlog_surv);
        const double ht = b == 0 ? 0.0 : a * b * L.dlog_surv * T.dlog_surv;
        if (lv == VL) {
          use[VL] = true;
          g[VL] = gl;
          hll = hl;
          htl = ht;
        } else {
          // The left end is the entry: its terms join those of X0.
          g[V0] += gl;
          h00 += hl;
          htl = ht;
        }
      }
    } else {
      c = T.log_surv;
      g[VT] = T.dlog_surv;
      htt = T.d2log_surv;
    }
    if (delayed) {
      c = c - E.log_surv;
      g[V0] -= E.dlog_surv;
      h00 -= E.d2log_surv;
    }
    ll = c * w + ll;
    for (int j = 0; j < 4; ++j) g[j] *= w;
    for (std::size_t k = 0; k < p; ++k) {
      double s = g[VT] * vt[k];
      if (use[VD]) s += g[VD] * vd[k];
      if (use[VL]) s += g[VL] * vl[k];
      if (use[V0]) s += g[V0] * v0[k];
      grad[k] += s;
      if (scores) scores[i + k * X.nrow()] = s;
    }
    if (!hessian) return;
    // The vector paired with t by htl: XL, or X0 when the left end is the entry.
    const double* vtl = use[VL] ? vl : v0;
    double* ct = comb.data();
    double* cd = comb.data() + p;
    double* cl = comb.data() + 2 * p;
    double* c0 = comb.data() + 3 * p;
    for (std::size_t k = 0; k < p; ++k) {
      const double st = htt * vt[k] + (htl != 0 ? htl * vtl[k] : 0.0);
      // The pair (t, eta') of an event with a background hazard.
      ct[k] = w * (htd != 0 ? st + htd * vd[k] : st);
      if (use[VD]) cd[k] = w * (htd != 0 ? hdd * vd[k] + htd * vt[k] : hdd * vd[k]);
      if (use[VL]) cl[k] = w * (hll * vl[k] + htl * vt[k]);
      if (use[V0]) c0[k] = w * (h00 * v0[k] + (use[VL] ? 0.0 : htl * vt[k]));
    }
    // H += sum over the vectors a of v_a c_a' (upper triangle). Each c_a
    // holds the pairs of a with the others, so that the cross pairs enter
    // through both of their vectors, as x c' + c x' does.
    for (std::size_t j = 0; j < p; ++j) {
      double* Hj = hess.data() + j * p;
      const double tj = vt[j], dj = use[VD] ? vd[j] : 0.0;
      const double lj = use[VL] ? vl[j] : 0.0, zj = use[V0] ? v0[j] : 0.0;
      for (std::size_t k = j; k < p; ++k) {
        double s = tj * ct[k];
        if (use[VD]) s += dj * cd[k];
        if (use[VL]) s += lj * cl[k];
        if (use[V0]) s += zj * c0[k];
        Hj[k] += s;
      }
    }
  }

  static void penalise(double& ll, double& pen) {
    ll = PENALTY + ll;
    pen += 1.0;
  }
};

using tavrel::stop_shape;

void check_matrix(const char* arg, const Rcpp::NumericMatrix& M, R_xlen_t n,
                  R_xlen_t p, const char* why_rows, const char* why_cols) {
  if (M.nrow() < n) stop_shape(arg, "rows", M.nrow(), n, why_rows);
  if (M.ncol() < p) stop_shape(arg, "columns", M.ncol(), p, why_cols);
}

}  // namespace

namespace {

Rcpp::List interval_likelihood(const Rcpp::NumericVector& beta,
                               const Rcpp::NumericMatrix& X,
                               const Rcpp::NumericMatrix& dX,
                               const Rcpp::NumericMatrix& XL,
                               const Rcpp::NumericMatrix& X0,
                               const Rcpp::NumericVector& entry,
                               const Rcpp::NumericVector& logt,
                               const Rcpp::NumericVector& status, int scale,
                               const Rcpp::NumericVector& weights,
                               const Background& bg, bool hessian, bool scores);

}  // namespace

Rcpp::List rp_negloglik_interval_cpp(Rcpp::NumericVector beta,
                                     Rcpp::NumericMatrix X,
                                     Rcpp::NumericMatrix dX,
                                     Rcpp::NumericMatrix XL,
                                     Rcpp::NumericMatrix X0,
                                     Rcpp::NumericVector entry,
                                     Rcpp::NumericVector logt,
                                     Rcpp::NumericVector status,
                                     int scale,
                                     Rcpp::NumericVector weights,
                                     bool hessian,
                                     bool scores) {
  return interval_likelihood(beta, X, dX, XL, X0, entry, logt, status, scale, weights,
                             Background(), hessian, scores);
}

Rcpp::List rp_negloglik_interval_rel_cpp(Rcpp::NumericVector beta,
                                         Rcpp::NumericMatrix X,
                                         Rcpp::NumericMatrix dX,
                                         Rcpp::NumericMatrix XL,
                                         Rcpp::NumericMatrix X0,
                                         Rcpp::NumericVector entry,
                                         Rcpp::NumericVector logt,
                                         Rcpp::NumericVector status,
                                         int scale,
                                         Rcpp::NumericVector weights,
                                         Rcpp::NumericVector bhazard,
                                         Rcpp::NumericVector cumhaz_left,
                                         Rcpp::NumericVector cumhaz_exit,
                                         bool hessian,
                                         bool scores) {
  const R_xlen_t n = X.nrow();
  const char* per_row = "one per row of `X`";
  if (bhazard.size() < n) stop_shape("bhazard", "elements", bhazard.size(), n, per_row);
  if (cumhaz_left.size() < n) {
    stop_shape("cumhaz_left", "elements", cumhaz_left.size(), n, per_row);
  }
  if (cumhaz_exit.size() < n) {
    stop_shape("cumhaz_exit", "elements", cumhaz_exit.size(), n, per_row);
  }
  Background bg;
  bg.bhazard = bhazard.begin();
  bg.cumhaz_left = cumhaz_left.begin();
  bg.cumhaz_exit = cumhaz_exit.begin();
  return interval_likelihood(beta, X, dX, XL, X0, entry, logt, status, scale, weights,
                             bg, hessian, scores);
}

namespace {

Rcpp::List interval_likelihood(const Rcpp::NumericVector& beta,
                               const Rcpp::NumericMatrix& X,
                               const Rcpp::NumericMatrix& dX,
                               const Rcpp::NumericMatrix& XL,
                               const Rcpp::NumericMatrix& X0,
                               const Rcpp::NumericVector& entry,
                               const Rcpp::NumericVector& logt,
                               const Rcpp::NumericVector& status, int scale,
                               const Rcpp::NumericVector& weights,
                               const Background& bg, bool hessian, bool scores) {
  const R_xlen_t n = X.nrow();
  const R_xlen_t p = beta.size();
  const char* per_row = "one per row of `X`";
  if (X.ncol() < p) stop_shape("X", "columns", X.ncol(), p, "one per element of `beta`");
  if (entry.size() < n) stop_shape("entry", "elements", entry.size(), n, per_row);
  if (logt.size() < n) stop_shape("logt", "elements", logt.size(), n, per_row);
  if (status.size() < n) stop_shape("status", "elements", status.size(), n, per_row);
  if (weights.size() < n) stop_shape("weights", "elements", weights.size(), n, per_row);
  bool any_exact = false, any_interval = false, any_delayed = false;
  for (R_xlen_t i = 0; i < n; ++i) {
    const int code = status_code(status[i]);
    any_exact = any_exact || code == EXACT;
    any_interval = any_interval || code == INTERVAL;
    any_delayed = any_delayed || entry[i] > 0;
  }
  if (any_exact) {
    check_matrix("dX", dX, n, p, "one per row of `X`, because some rows are events (`status` 1)",
                 "one per element of `beta`, because some rows are events (`status` 1)");
  }
  if (any_interval) {
    check_matrix("XL", XL, n, p,
                 "one per row of `X`, because some rows are interval-censored (`status` 3)",
                 "one per element of `beta`, because some rows are interval-censored (`status` 3)");
  }
  if (any_delayed) {
    check_matrix("X0", X0, n, p,
                 "one per row of `X`, because some rows have delayed entry (`entry` > 0)",
                 "one per element of `beta`, because some rows have delayed entry (`entry` > 0)");
  }
  const std::size_t pp = static_cast<std::size_t>(p);
  Rcpp::NumericMatrix score_mat =
      scores ? Rcpp::NumericMatrix(static_cast<int>(n), static_cast<int>(p))
             : Rcpp::NumericMatrix(0, 0);
  const std::size_t sum_rows = tavrel_blocks::block_rows(static_cast<std::size_t>(n));
  const std::size_t nb = tavrel_blocks::block_count(static_cast<std::size_t>(n), sum_rows);
  tavrel_blocks::BlockBuffer out(nb, 2 + pp + (hessian ? pp * pp : 0));
  IntervalWorker worker(X, dX, XL, X0, entry, logt, status, weights, beta, scale,
                        hessian, bg, scores ? score_mat.begin() : nullptr, out);
  tavrel_blocks::run_blocks(
      worker, nb, static_cast<double>(n) * IntervalWorker::row_cost_ns(pp, scale, hessian));
  const std::vector<double> total = out.total();

  return tavrel_blocks::likelihood_result(total, pp, hessian,
                                          scores ? SEXP(score_mat) : R_NilValue);
}

}  // namespace
