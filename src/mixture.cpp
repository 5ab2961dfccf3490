// Negative log-likelihood of a mixture cure model with its gradient, Hessian
// and per-row scores.
//
// A row's survival is S = pi + (1 - pi) S_u(t), with pi = 1 / (1 + exp(-a)),
// a = W[i,] alpha, and S_u the Royston-Parmar survival of the uncured at
// eta = X[i,] beta on the link scale (hazard: log H; odds: log(S^-1 - 1);
// normal: -probit(S)); eta' = dX[i,] beta is its derivative in log t. Its
// hazard is h = (1 - pi) q eta' / (t S), with q = -dS_u/deta. With case
// weight w, event weight d, background hazard h* at the exit time and
// delayed entry at t0 (eta0 = X0[i,] beta):
//
//   l_i = w [ [d > 0] d log(h* + h(t)) + log S(t) - [entry > 0] log S(t0) ].
//
// The expected cumulative hazard of the background is a constant and left
// out. The conventions of rp_negloglik_ext_cpp() hold: a row of weight 0
// adds nothing; an undefined row adds the penalty -1e10 (not weighted) and
// nothing to the derivatives, and is counted in `penalised`. Undefined are
// an event without background hazard whose eta' <= 0, an event with h* > 0
// whose total hazard h* + h is not positive, and any row whose (net)
// survival rises from entry to exit (beyond 1e-8 in log S), an event with
// h* > 0 included.
//
// The row's log-likelihood is a function of the four numbers (eta, eta',
// eta0, a), so its gradient in theta = (beta, alpha) is
//   beta:  l_eta X + l_eta' dX + l_eta0 X0,   alpha: l_a W,
// and its Hessian the quadratic form of the 4 x 4 matrix of second
// derivatives in the vectors (X, dX, X0 in the beta positions, W in the
// alpha positions). The derivatives of log S and of log h are written from
// logs, so that S near 0 or 1 and h* much larger than h lose no accuracy.
//
// Layout: X, dX and X0 (n x p), W (n x pw), column-major, 0-based; theta
// has p + pw elements, beta first. X0 is read only for rows with delayed
// entry and may be 1 x 1 when there are none.
//
// Threads: the rows are summed in fixed summation blocks (block_rows(n)), each
// block from 0 in row order, and the blocks' sums are added in block order
// on the calling thread (block_reduce.h); threads only decide who computes
// a block, so the result is the same to the last bit for any thread count,
// grain and backend. Worker code reads R's memory through RcppParallel views, writes
// only its own blocks' slots (and the rows of its blocks in the scores
// matrix, allocated beforehand), allocates nothing per row and never calls
// R's interpreter.
#include <RcppParallel.h>

#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

#include "block_reduce.h"
#include "link_terms.h"
#include "tavrel.h"

namespace {

using tavrel_link::log1pexp;
using tavrel_link::MONOTONE_TOL;
using tavrel_link::PENALTY;
using tavrel_link::Terms;

constexpr std::size_t BLOCK_ROWS = 256;

// log(1 - exp(-h)) for h >= 0, accurate for small and for large h.
inline double log1mexp(double h) {
  return h < 0.6931471805599453 ? std::log(-std::expm1(-h)) : std::log1p(-std::exp(-h));
}

// log(exp(a) + exp(b)).
inline double logaddexp(double a, double b) {
  const double hi = a > b ? a : b;
  const double lo = a > b ? b : a;
  if (hi == -INFINITY) return -INFINITY;
  return hi + std::log1p(std::exp(lo - hi));
}

// log(1 - S) at eta, the log probability of failure of the uncured:
// log(1 - exp(-exp(eta))), log(plogis(eta)), log(pnorm(eta)).
inline double log_fail(double eta, int scale) {
  if (scale == 0) return log1mexp(std::exp(eta));
  if (scale == 1) return -log1pexp(-eta);
  return Rf_pnorm5(eta, 0.0, 1.0, 1, 1);
}

// log S of the mixture and its derivatives in eta (e) and a at one time.
struct Mixture {
  double log_surv;
  double e, a;          // first derivatives
  double ee, aa, ea;    // second derivatives
};

// With u = S_u, S = pi + (1 - pi) u:
//   dS/deta = -(1 - pi) q,       d2S/deta2 = -(1 - pi) q r,
//   dS/da   = pi (1 - pi)(1 - u), d2S/da2  = pi (1 - pi)(1 - 2 pi)(1 - u),
//   d2S/deta da = pi (1 - pi) q,
// with q = u dH/deta and r = d log q / deta; each derivative of log S is
// formed from the ratios to S, in logs.
inline Mixture mixture_surv(const Terms& T, double log_fail_u, double log_pi,
                            double log_1mpi, double pi, bool hessian) {
  Mixture m;
  m.log_surv = logaddexp(log_pi, log_1mpi + T.log_surv);
  m.e = -std::exp(log_1mpi + T.log_surv + T.log_hslope - m.log_surv);
  m.a = std::exp(log_pi + log_1mpi + log_fail_u - m.log_surv);
  if (hessian) {
    const double r = T.dlog_surv + T.dlog_hslope;
    m.ee = m.e * r - m.e * m.e;
    m.aa = m.a * (1 - 2 * pi) - m.a * m.a;
    m.ea = -pi * m.e - m.e * m.a;
  } else {
    m.ee = m.aa = m.ea = 0.0;
  }
  return m;
}

// The weighted log-likelihood of a row and its derivatives in eta (e),
// eta' (p), eta0 (z) and a.
struct RowTerms {
  double value;
  double e, p, z, a;
  double ee, pp, ep, zz, ea, pa, za, aa;
};

enum RowKind : unsigned char { ROW_NONE, ROW_USED, ROW_PENALISED };

struct RowInput {
  double eta, etap, eta0, a, logt, event, hstar, w;
  bool delayed;
};

inline RowKind row_terms(const RowInput& in, int scale, bool hessian, RowTerms& o) {
  if (in.w == 0) return ROW_NONE;
  const double log_pi = -log1pexp(-in.a);
  const double log_1mpi = -log1pexp(in.a);
  const double pi = std::exp(log_pi);
  const Terms T = tavrel_link::terms(in.eta, scale);
  const Mixture F = mixture_surv(T, log_fail(in.eta, scale), log_pi, log_1mpi, pi,
                                 hessian);
  const bool event = in.event > 0;
  const bool excess = event && in.hstar > 0;
  Mixture F0 = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
  if (in.delayed) {
    F0 = mixture_surv(tavrel_link::terms(in.eta0, scale), log_fail(in.eta0, scale),
                      log_pi, log_1mpi, pi, hessian);
    if (F.log_surv - F0.log_surv > MONOTONE_TOL) return ROW_PENALISED;
  }
  double c = F.log_surv - F0.log_surv;
  o.e = F.e;
  o.p = 0.0;
  o.z = -F0.e;
  o.a = F.a - F0.a;
  if (hessian) {
    o.ee = F.ee;
    o.pp = o.ep = o.pa = 0.0;
    o.zz = -F0.ee;
    o.ea = F.ea;
    o.za = -F0.ea;
    o.aa = F.aa - F0.aa;
  }
  if (event) {
    // log h = log(1 - pi) + log q + log eta' - log t - log S; lq collects
    // all but log eta'. G_e, G_a: the derivatives of log h in eta and a.
    const double lq = log_1mpi + T.log_surv + T.log_hslope - in.logt - F.log_surv;
    const double r = T.dlog_surv + T.dlog_hslope;
    const double Ge = r - F.e;
    const double Ga = -pi - F.a;
    double E, k, s;
    if (excess) {
      // log(h* + h) with h = eta' e: share s = h / (h* + h) = eta' k.
      const double e = std::exp(lq);
      const double h = in.etap == 0 ? 0.0 : in.etap * e;
      const double total = in.hstar + h;
      if (!(total > 0)) return ROW_PENALISED;
      E = std::log(total);
      k = e / total;
      s = h / total;
    } else {
      if (!(in.etap > 0)) return ROW_PENALISED;
      E = lq + std::log(in.etap);
      k = 1.0 / in.etap;
      s = 1.0;
    }
    const double d = in.event;
    c += d * E;
    o.e += d * s * Ge;
    o.p = d * k;
    o.a += d * s * Ga;
    if (hessian) {
      const double Gee = (T.d2log_surv + T.d2log_hslope) - F.ee;
      const double Gaa = -pi * (1 - pi) - F.aa;
      const double Gea = -F.ea;
      const double rest = 1.0 - s;
      o.ee += d * (s * Gee + s * rest * Ge * Ge);
      o.aa += d * (s * Gaa + s * rest * Ga * Ga);
      o.ea += d * (s * Gea + s * rest * Ge * Ga);
      o.pp = -d * k * k;
      o.ep = d * rest * k * Ge;
      o.pa = d * rest * k * Ga;
    }
  }
  const double w = in.w;
  o.value = w * c;
  o.e *= w;
  o.p *= w;
  o.z *= w;
  o.a *= w;
  if (hessian) {
    o.ee *= w;
    o.pp *= w;
    o.ep *= w;
    o.zz *= w;
    o.ea *= w;
    o.pa *= w;
    o.za *= w;
    o.aa *= w;
  }
  return ROW_USED;
}

struct MixtureArgs {
  const double* weights;
  const double* bhazard;
  double* scores;   // n x P, zero-filled; null: no scores
  bool hessian;
  int scale;
};

// Per summation block: value, penalised count, the P gradient elements and,
// with the Hessian, its P x P elements (row-major, upper triangle used).
struct MixtureWorker : public RcppParallel::Worker {
  const RcppParallel::RMatrix<double> X, dX, X0, W;
  const RcppParallel::RVector<double> theta, entry, logt, event;
  const MixtureArgs args;
  const std::size_t p, pw, P, n;
  const bool x0_ok;
  double* const sums;
  const std::size_t stride;
  bool x0_needed;

  MixtureWorker(const Rcpp::NumericMatrix& X_, const Rcpp::NumericMatrix& dX_,
                const Rcpp::NumericMatrix& X0_, const Rcpp::NumericMatrix& W_,
                const Rcpp::NumericVector& theta_, const Rcpp::NumericVector& entry_,
                const Rcpp::NumericVector& logt_, const Rcpp::NumericVector& event_,
                MixtureArgs args_, double* sums_, std::size_t stride_)
      : X(X_), dX(dX_), X0(X0_), W(W_), theta(theta_), entry(entry_), logt(logt_),
        event(event_), args(args_), p(X_.ncol()), pw(W_.ncol()),
        P(X_.ncol() + W_.ncol()), n(X_.nrow()),
        x0_ok(static_cast<std::size_t>(X0_.nrow()) >= static_cast<std::size_t>(X_.nrow()) &&
              X0_.ncol() >= X_.ncol()),
        sums(sums_), stride(stride_), x0_needed(false) {}

  MixtureWorker(const MixtureWorker& o, RcppParallel::Split)
      : X(o.X), dX(o.dX), X0(o.X0), W(o.W), theta(o.theta), entry(o.entry),
        logt(o.logt), event(o.event), args(o.args), p(o.p), pw(o.pw), P(o.P),
        n(o.n), x0_ok(o.x0_ok), sums(o.sums), stride(o.stride), x0_needed(false) {}

  void join(const MixtureWorker& rhs) { x0_needed = x0_needed || rhs.x0_needed; }

  void operator()(std::size_t begin, std::size_t end) {
    std::vector<RowTerms> rt(BLOCK_ROWS);
    std::vector<unsigned char> kind(BLOCK_ROWS);
    std::vector<unsigned char> delayed(BLOCK_ROWS);
    // Hessian scratch: for each beta column the block's x, dX, x0 and
    // u = ee x + ep d, v = ep x + pp d, z = zz x0, g = ea x + pa d + za x0;
    // for each alpha column w.
    std::vector<double> scratch(args.hessian ? (7 * p + pw + 1) * BLOCK_ROWS : 0, 0.0);
    const std::size_t sum_rows = tavrel_blocks::block_rows(n);
    for (std::size_t blk = begin; blk < end; ++blk) {
      double* out = sums + blk * stride;
      const std::size_t s0 = blk * sum_rows;
      const std::size_t s1 = n - s0 < sum_rows ? n : s0 + sum_rows;
      for (std::size_t i0 = s0; i0 < s1; i0 += BLOCK_ROWS) {
        const std::size_t len = s1 - i0 < BLOCK_ROWS ? s1 - i0 : BLOCK_ROWS;
        add_block(i0, len, rt, kind, delayed, scratch, out);
      }
    }
  }

  void add_block(std::size_t i0, std::size_t len, std::vector<RowTerms>& rt,
                 std::vector<unsigned char>& kind, std::vector<unsigned char>& delayed,
                 std::vector<double>& scratch, double* out) {
    double& value = out[0];
    double& penalised = out[1];
    double* grad = out + 2;
    for (std::size_t r = 0; r < len; ++r) {
      const std::size_t i = i0 + r;
      RowInput in;
      in.w = args.weights[i];
      kind[r] = ROW_NONE;
      delayed[r] = entry[i] > 0;
      if (in.w == 0) continue;
      if (delayed[r] && !x0_ok) {
        x0_needed = true;
        continue;
      }
      double eta = 0.0, etap = 0.0, eta0 = 0.0, a = 0.0;
      for (std::size_t k = 0; k < p; ++k) {
        eta += X(i, k) * theta[k];
        etap += dX(i, k) * theta[k];
      }
      if (delayed[r]) {
        for (std::size_t k = 0; k < p; ++k) eta0 += X0(i, k) * theta[k];
      }
      for (std::size_t k = 0; k < pw; ++k) a += W(i, k) * theta[p + k];
      in.eta = eta;
      in.etap = etap;
      in.eta0 = eta0;
      in.a = a;
      in.logt = logt[i];
      in.event = event[i];
      in.hstar = in.event > 0 ? args.bhazard[i] : 0.0;
      in.delayed = delayed[r];
      kind[r] = row_terms(in, args.scale, args.hessian, rt[r]);
      if (kind[r] == ROW_PENALISED) {
        value = PENALTY + value;
        penalised += 1.0;
      } else if (kind[r] == ROW_USED) {
        value = rt[r].value + value;
      }
    }
    // Gradient, column by column, rows in order.
    for (std::size_t k = 0; k < p; ++k) {
      double g = grad[k];
      for (std::size_t r = 0; r < len; ++r) {
        if (kind[r] != ROW_USED) continue;
        const std::size_t i = i0 + r;
        double t = rt[r].e * X(i, k) + rt[r].p * dX(i, k);
        if (delayed[r]) t = t + rt[r].z * X0(i, k);
        g = t + g;
      }
      grad[k] = g;
    }
    for (std::size_t k = 0; k < pw; ++k) {
      double g = grad[p + k];
      for (std::size_t r = 0; r < len; ++r) {
        if (kind[r] == ROW_USED) g = rt[r].a * W(i0 + r, k) + g;
      }
      grad[p + k] = g;
    }
    if (args.scores) {
      for (std::size_t k = 0; k < p; ++k) {
        double* col = args.scores + k * n;
        for (std::size_t r = 0; r < len; ++r) {
          if (kind[r] != ROW_USED) continue;
          const std::size_t i = i0 + r;
          double t = rt[r].e * X(i, k) + rt[r].p * dX(i, k);
          if (delayed[r]) t = t + rt[r].z * X0(i, k);
          col[i] = t;
        }
      }
      for (std::size_t k = 0; k < pw; ++k) {
        double* col = args.scores + (p + k) * n;
        for (std::size_t r = 0; r < len; ++r) {
          if (kind[r] == ROW_USED) col[i0 + r] = rt[r].a * W(i0 + r, k);
        }
      }
    }
    if (args.hessian) hessian_block(i0, len, rt, kind, delayed, scratch, out + 2 + P);
  }

  // H += the rows' Hessians, upper triangle. A row's Hessian in theta is
  //   beta-beta:   ee x x' + pp d d' + ep (x d' + d x') + zz x0 x0'
  //   beta-alpha:  (ea x + pa d + za x0) w'
  //   alpha-alpha: aa w w'
  // summed over the block's rows for each pair of columns from copies of
  // the columns in which unused rows are zero.
  void hessian_block(std::size_t i0, std::size_t len, const std::vector<RowTerms>& rt,
                     const std::vector<unsigned char>& kind,
                     const std::vector<unsigned char>& delayed,
                     std::vector<double>& scratch, double* H) const {
    const std::size_t B = BLOCK_ROWS;
    double* xm = scratch.data();
    double* dm = xm + p * B;
    double* zm = dm + p * B;
    double* um = zm + p * B;
    double* vm = um + p * B;
    double* zz = vm + p * B;
    double* gm = zz + p * B;
    double* wm = gm + p * B;
    double* aa = wm + pw * B;
    for (std::size_t r = 0; r < len; ++r) aa[r] = kind[r] == ROW_USED ? rt[r].aa : 0.0;
    for (std::size_t k = 0; k < p; ++k) {
      for (std::size_t r = 0; r < len; ++r) {
        const std::size_t i = i0 + r;
        const bool used = kind[r] == ROW_USED;
        const double x = used ? X(i, k) : 0.0;
        const double d = used ? dX(i, k) : 0.0;
        const double z = used && delayed[r] ? X0(i, k) : 0.0;
        const RowTerms& t = rt[r];
        xm[k * B + r] = x;
        dm[k * B + r] = d;
        zm[k * B + r] = z;
        um[k * B + r] = used ? t.ee * x + t.ep * d : 0.0;
        vm[k * B + r] = used ? t.ep * x + t.pp * d : 0.0;
        zz[k * B + r] = used ? t.zz * z : 0.0;
        gm[k * B + r] = used ? (t.ea * x + t.pa * d) + t.za * z : 0.0;
      }
    }
    for (std::size_t k = 0; k < pw; ++k) {
      for (std::size_t r = 0; r < len; ++r) {
        wm[k * B + r] = kind[r] == ROW_USED ? W(i0 + r, k) : 0.0;
      }
    }
    for (std::size_t j = 0; j < p; ++j) {
      const double* xj = xm + j * B;
      const double* dj = dm + j * B;
      const double* zj = zm + j * B;
      for (std::size_t k = j; k < p; ++k) {
        const double* uk = um + k * B;
        const double* vk = vm + k * B;
        const double* zk = zz + k * B;
        double s = 0.0;
        for (std::size_t r = 0; r < len; ++r) s += (xj[r] * uk[r] + dj[r] * vk[r]) + zj[r] * zk[r];
        H[j * P + k] += s;
      }
      const double* gj = gm + j * B;
      for (std::size_t k = 0; k < pw; ++k) {
        const double* wk = wm + k * B;
        double s = 0.0;
        for (std::size_t r = 0; r < len; ++r) s += gj[r] * wk[r];
        H[j * P + p + k] += s;
      }
    }
    for (std::size_t j = 0; j < pw; ++j) {
      const double* wj = wm + j * B;
      for (std::size_t k = j; k < pw; ++k) {
        const double* wk = wm + k * B;
        double s = 0.0;
        for (std::size_t r = 0; r < len; ++r) s += (wj[r] * aa[r]) * wk[r];
        H[(p + j) * P + p + k] += s;
      }
    }
  }
};

[[noreturn]] void stop_size(const char* arg, const char* what, R_xlen_t has,
                            R_xlen_t needs, const char* why) {
  Rcpp::stop("`%s` has %s %s; it needs %s, %s.", arg,
             std::to_string(static_cast<long long>(has)), what,
             std::to_string(static_cast<long long>(needs)), why);
}

}  // namespace

Rcpp::List rp_negloglik_mixture_cpp(Rcpp::NumericVector theta,
                                    Rcpp::NumericMatrix X,
                                    Rcpp::NumericMatrix dX,
                                    Rcpp::NumericMatrix X0,
                                    Rcpp::NumericMatrix W,
                                    Rcpp::NumericVector entry,
                                    Rcpp::NumericVector logt,
                                    Rcpp::NumericVector event,
                                    int scale,
                                    Rcpp::NumericVector weights,
                                    Rcpp::NumericVector bhazard,
                                    bool hessian,
                                    bool scores) {
  const R_xlen_t n = X.nrow();
  const R_xlen_t p = X.ncol(), pw = W.ncol();
  const char* per_row = "one per row of `X`";
  if (theta.size() != p + pw) {
    stop_size("theta", "elements", theta.size(), p + pw,
              "one per column of `X` and of `W`");
  }
  if (pw < 1) stop_size("W", "columns", pw, 1, "at least the intercept of logit(pi)");
  if (scale < 0 || scale > 2) Rcpp::stop("`scale` must be 0, 1 or 2, not %d.", scale);
  if (dX.nrow() != n) stop_size("dX", "rows", dX.nrow(), n, per_row);
  if (dX.ncol() != p) stop_size("dX", "columns", dX.ncol(), p, "one per column of `X`");
  if (W.nrow() != n) stop_size("W", "rows", W.nrow(), n, per_row);
  if (entry.size() != n) stop_size("entry", "elements", entry.size(), n, per_row);
  if (logt.size() != n) stop_size("logt", "elements", logt.size(), n, per_row);
  if (event.size() != n) stop_size("event", "elements", event.size(), n, per_row);
  if (weights.size() != n) stop_size("weights", "elements", weights.size(), n, per_row);
  if (bhazard.size() != n) stop_size("bhazard", "elements", bhazard.size(), n, per_row);

  const std::size_t P = static_cast<std::size_t>(p + pw);
  const std::size_t stride = 2 + P + (hessian ? P * P : 0);
  const std::size_t sum_rows = tavrel_blocks::block_rows(static_cast<std::size_t>(n));
  const std::size_t nb = tavrel_blocks::block_count(static_cast<std::size_t>(n), sum_rows);
  tavrel_blocks::BlockBuffer sums(nb, stride);
  Rcpp::NumericMatrix score_mat =
      scores ? Rcpp::NumericMatrix(static_cast<int>(n), static_cast<int>(P))
             : Rcpp::NumericMatrix(0, 0);
  MixtureArgs args{weights.begin(), bhazard.begin(), scores ? score_mat.begin() : nullptr,
                   hessian, scale};
  MixtureWorker worker(X, dX, X0, W, theta, entry, logt, event, args, sums.slot(0), stride);
  const double Pd = static_cast<double>(P);
  tavrel_blocks::run_blocks(worker, nb,
                            static_cast<double>(n) *
                                (80.0 + 4.0 * Pd + (hessian ? 2.0 * Pd * Pd : 0.0)));
  if (worker.x0_needed) {
    if (X0.nrow() < n) {
      stop_size("X0", "rows", X0.nrow(), n,
                "one per row of `X`, because some rows have delayed entry (`entry` > 0)");
    }
    stop_size("X0", "columns", X0.ncol(), p,
              "one per column of `X`, because some rows have delayed entry (`entry` > 0)");
  }

  const std::vector<double> total = sums.total();
  return tavrel_blocks::likelihood_result(total, P, hessian,
                                          scores ? SEXP(score_mat) : R_NilValue);
}
