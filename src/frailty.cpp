// Marginal negative log-likelihood of a proportional-hazards Royston-Parmar
// model with a shared frailty, with its gradient and Hessian in the
// coefficients and the log frailty variance.
//
// Given the frailty of cluster i, row j has the hazard Z_i h_j(t) (gamma:
// Z ~ Gamma with mean 1 and variance theta) or exp(b_i) h_j(t) (gaussian:
// b ~ N(0, theta)), with H_j = exp(eta_j) the cumulative hazard of the
// model at the exit time and H0_j = exp(eta0_j) at a delayed entry. Rows of
// a cluster enter through D (its number of events), A = sum_j H_j and
// A0 = sum_j H0_j. Conditioning on the survival of the whole cluster to its
// entry times, the cluster contributes
//
//   l_i = sum_j d_j log h_j(t_j) + F(D, A, A0, phi),  phi = log theta,
//   F = log E[Z^D exp(-Z A)] - log E[exp(-Z A0)]   (Z = exp(b) when gaussian).
//
// Gamma (closed form; Hougaard 2000, ch. 7):
//   F = sum_{k < D} log(1 + k theta) - (1/theta + D) log(1 + theta A)
//       + (1/theta) log(1 + theta A0).
// Gaussian: each expectation is an integral over b, computed by adaptive
// Gauss-Hermite quadrature (Liu and Pierce 1994): the nodes are centred at
// the mode of the integrand and scaled by its curvature there; above a log
// variance of 0.5, by a composite Gauss-Legendre rule over the range of the
// integrand (see wide_nodes()). The derivatives of F are moments of the
// frailty under the cluster's posterior, taken with the same nodes.
//
// The gradient in beta is sum_j d_j (dX_j / eta'_j + X_j) + F_A g_A +
// F_A0 g_0 with g_A = sum_j H_j X_j and g_0 = sum_j H0_j X0_j; the Hessian
// adds F_A sum H X X' + F_AA g_A g_A' + F_A0 sum H0 X0 X0' + F_A0A0 g_0 g_0'
// less sum d dX dX' / eta'^2, and the column of phi is F_Aphi g_A +
// F_A0phi g_0 and F_phiphi. Each cluster is multiplied by its weight.
//
// With a background hazard h*_j (relative survival) the frailty multiplies
// the excess hazard: an event's hazard is h*_j + Z h_j(t_j). Writing
// h* + Z h = (h* + h)(p + q Z), p = h* / (h* + h), q = 1 - p, the product
// over the E events of a cluster with h* > 0 is (h* + h) times the
// polynomial sum_k alpha_k Z^k, alpha the distribution of the number of
// "excess" events among E independent Bernoulli(q_j) (each event is due to
// the background or to the excess hazard), so that
//
//   F = sum_k log(h*_j + h_j) + log sum_k alpha_k I(D0 + k, A) - log E[exp(-Z A0)],
//
// I(k, A) = E[Z^k exp(-Z A)], D0 the events without background hazard:
// the same moments as above (closed form for the gamma frailty, adaptive
// quadrature for the gaussian one), all terms positive. The sum is over the
// ways the events split into background and excess ones; the derivatives
// are moments over that split: the gradient in beta is E[sum_j s_j a_j] +
// E[F_A(k)] g_A (s_j = 1 for an excess event, a_j = d log h_j / d beta),
// the Hessian the expected second derivative plus the variance of the
// split's score. alpha and the split's first and second moments in each
// state k are carried by a forward recursion over the events, O(E^2 p^2)
// per cluster. Without background hazard (E = 0) a cluster takes the
// closed forms above unchanged. An event's excess hazard must be positive
// (eta' > 0), since h* + Z h must be for every frailty Z.
//
// Undefined rows add the penalty -1e10 and are left out of their cluster:
// events with eta' <= 0, and rows whose survival rises after entry by more
// than 1e-8 on the log scale.
//
// Layout: rows sorted by cluster; cluster c holds the rows
// [start[c], start[c + 1]), start[0] = 0 and start[K] = n. X, dX, X0 are
// column-major, observations in rows; par holds the p coefficients and
// then phi. dX is read for events only, X0 for delayed rows only; bhazard
// (empty, or one per row) for events only.
//
// Threads: the clusters are cut into blocks of whole clusters of at least
// block_rows(n) rows (or the last clusters), fixed by the data; a block's sums run
// in cluster and row order and are added in block order (block_reduce.h),
// so the result does not depend on the threads.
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

constexpr double LOG_2PI = 1.837877066409345483560659472811;

// F and its partial derivatives in A, A0 and phi (F_AA0 is 0).
struct ClusterTerms {
  double F, FA, FAA, FA0, FA0A0, FAphi, FA0phi, Fphi, Fphiphi;
};

// q(x) = (log(1 + x) - x / (1 + x)) / x^2 and q'(x), by their series below
// |x| = 0.05 (sum_k (-1)^k (k + 1) / (k + 2) x^k), where the direct form
// cancels.
inline void q_terms(double x, double& q, double& dq) {
  if (std::fabs(x) < 0.05) {
    q = 0.0;
    dq = 0.0;
    double xk = 1.0;
    for (int k = 0; k < 16; ++k) {
      const double sgn = (k % 2 == 0) ? 1.0 : -1.0;
      q += sgn * (k + 1.0) / (k + 2.0) * xk;
      // d/dx of the term k + 1: (-1)^(k+1) (k + 1)(k + 2) / (k + 3) x^k
      dq += -sgn * (k + 1.0) * (k + 2.0) / (k + 3.0) * xk;
      xk *= x;
    }
    return;
  }
  const double N = std::log1p(x) - x / (1 + x);
  q = N / (x * x);
  dq = 1 / (x * (1 + x) * (1 + x)) - 2 * N / (x * x * x);
}

// log(1 + x) / x, 1 at 0.
inline double log1p_ratio(double x) { return x == 0 ? 1.0 : std::log1p(x) / x; }

// x q(x) and x^2 q'(x), the forms in which the derivatives in phi need q:
// theta A^2 q = A x q and theta^2 A^3 q' = A x^2 q' stay finite where A^2
// or theta^2 would overflow.
inline void xq_terms(double x, double& xq, double& x2dq) {
  if (std::fabs(x) < 0.05) {
    double q, dq;
    q_terms(x, q, dq);
    xq = x * q;
    x2dq = x * (x * dq);
    return;
  }
  const double N = std::log1p(x) - x / (1 + x);
  xq = N / x;
  x2dq = x / ((1 + x) * (1 + x)) - 2 * N / x;
}

ClusterTerms gamma_terms(double D, double A, double A0, double theta) {
  ClusterTerms t;
  const double x = theta * A, x0 = theta * A0;
  // s1 = sum_{k < D} log(1 + k theta); sk and sk2 the sums of
  // k theta / (1 + k theta) and its square (theta times and theta^2 times
  // the derivatives of s1 in theta).
  double s1 = 0, sk = 0, sk2 = 0;
  const long nd = static_cast<long>(D);
  for (long k = 1; k < nd; ++k) {
    const double kt = k * theta;
    s1 += std::log1p(kt);
    sk += kt / (1 + kt);
    sk2 += (kt / (1 + kt)) * (kt / (1 + kt));
  }
  t.F = s1 - A * log1p_ratio(x) - D * std::log1p(x) + A0 * log1p_ratio(x0);
  const double u = 1 / (1 + x), u0 = 1 / (1 + x0);
  // (1 + D theta) u as u + D theta u, finite up to the largest theta.
  const double tu = theta * u, Du = u + D * tu;
  t.FA = -Du;
  t.FAA = tu * Du;
  t.FA0 = u0;
  t.FA0A0 = -(theta * u0) * u0;
  t.FAphi = -tu * (D * u) + (x * u) * u;
  t.FA0phi = -(x0 * u0) * u0;
  // theta dF/dtheta and theta^2 d2F/dtheta2, written in x = theta A so that
  // they stay finite for large A or theta (Ftheta = sk + A^2 q - D A u -
  // A0^2 q0).
  double xq, x2dq, xq0, x2dq0;
  xq_terms(x, xq, x2dq);
  xq_terms(x0, xq0, x2dq0);
  const double xu = x * u;
  t.Fphi = sk + A * xq - D * xu - A0 * xq0;
  const double Fthth = -sk2 + A * x2dq + D * xu * xu - A0 * x2dq0;
  t.Fphiphi = t.Fphi + Fthth;
  return t;
}

// Above this log variance the integrand of the gaussian frailty in b is a
// wide gaussian cut off by a cliff (the factor exp(-A e^b)), which a
// gaussian rule centred at its mode does not fit: 64 adaptive Gauss-Hermite
// nodes left 2e-6 in log E[exp(-A e^b)] at log variance 2 and 2e-3 at 4.
// There the integral is a composite Gauss-Legendre sum instead, as
// frailty_marginal() computes it above the same log variance.
constexpr double WIDE_LOG_VARIANCE = 0.5;
// Gauss-Legendre nodes and weights on [-1, 1], 10 points.
constexpr std::size_t GL_POINTS = 10;
constexpr double GL_X[GL_POINTS] = {
    -0.97390652851717174, -0.86506336668898451, -0.67940956829902441,
    -0.43339539412924719, -0.14887433898163122, 0.14887433898163122,
    0.43339539412924719,  0.67940956829902441,  0.86506336668898451,
    0.97390652851717174};
constexpr double GL_W[GL_POINTS] = {
    0.066671344308688138, 0.14945134915058059, 0.21908636251598204,
    0.26926671930999636,  0.29552422471475287, 0.29552422471475287,
    0.26926671930999636,  0.21908636251598204, 0.14945134915058059,
    0.066671344308688138};
// At most this many panels (the data of the fits seen need 20 to 40).
constexpr std::size_t WIDE_PANELS = 200;
constexpr std::size_t WIDE_NODES = WIDE_PANELS * GL_POINTS;

// The log integrand g(b) = D b - A e^b - b^2 / (2 theta) and its
// curvature -g''(b) = A e^b + 1 / theta.
inline double log_integrand(double b, double D, double A, double inv) {
  return D * b - (A == 0 ? 0.0 : A * std::exp(b)) - 0.5 * b * b * inv;
}

// The point beyond `mode` on the side `dir` (+1 or -1) where g has fallen
// by about 45 from its top g(mode) (e^-45, 3e-20, of the integrand): the
// distance doubled from `width` until g falls below that, then halved by
// bisection to a 1e-3 part. g is concave, so it falls monotonically there.
inline double integrand_end(double mode, double dir, double width, double D, double A,
                            double inv, double top) {
  const double target = top - 45;
  double lo = 0, hi = width;
  for (int it = 0; it < 200 && !(log_integrand(mode + dir * hi, D, A, inv) < target); ++it) {
    lo = hi;
    hi *= 2;
  }
  for (int it = 0; it < 60 && hi - lo > 1e-3 * hi; ++it) {
    const double mid = 0.5 * (lo + hi);
    if (log_integrand(mode + dir * mid, D, A, inv) < target) hi = mid; else lo = mid;
  }
  return mode + dir * hi;
}

// The nodes b and log weights of a composite 10-point Gauss-Legendre rule
// for the integral of exp(g) over b where it is above e^-45 of its top:
// panels as wide as twice the integrand's local scale 1 / sqrt(-g''), no
// wider than 8 where A e^b > 1e-15 and no wider than 8 / |g'| (where the
// log integrand is nearly linear, as on the left of a cluster with events,
// over which g changes by at most about 8), at both ends of the panel (the curvature grows to the right):
// the widest h with h <= width(a), width(a + h), to a part in 2^12 by
// bisection.
// Returns the number of nodes (at most WIDE_NODES).
inline std::size_t wide_nodes(double D, double A, double inv, double mode, double sd,
                              double* bk, double* lwk) {
  const double top = log_integrand(mode, D, A, inv);
  const double lo = integrand_end(mode, -1, sd, D, A, inv, top);
  const double hi = integrand_end(mode, 1, sd, D, A, inv, top);
  auto width = [&](double b) {
    const double e = A == 0 ? 0.0 : A * std::exp(b);
    double w = 2 / std::sqrt(e + inv);
    // Where A e^b is not negligible the factor exp(-A e^b) varies on the
    // scale of b itself, whatever its curvature: at most 8 wide (a rule's
    // error about 5e-12 of A e^b there).
    if (e > 1e-15 && w > 8) w = 8;
    const double slope = std::fabs(D - e - b * inv);
    return slope * w > 8 ? 8 / slope : w;
  };
  std::size_t n = 0;
  double a = lo;
  for (std::size_t panel = 0; panel < WIDE_PANELS && a < hi; ++panel) {
    const double wa = width(a);
    double h = wa;
    if (h > width(a + h)) {
      double lo = 0, up = h;
      // (Beyond 12 halvings while none has fitted: with a very large
      // variance the panel before the cliff is many times narrower than
      // those of the wide gaussian to its left.)
      for (int it = 0; it < 1100 && (it < 12 || lo == 0); ++it) {
        const double mid = 0.5 * (lo + up);
        if (mid <= width(a + mid) && mid <= wa) lo = mid; else up = mid;
      }
      h = lo;
    }
    double b = a + h;
    if (b > hi || panel + 1 == WIDE_PANELS) b = hi;
    const double half = 0.5 * (b - a), mid = 0.5 * (a + b);
    const double lhalf = std::log(half);
    for (std::size_t k = 0; k < GL_POINTS; ++k) {
      bk[n] = mid + half * GL_X[k];
      lwk[n] = std::log(GL_W[k]) + lhalf;
      ++n;
    }
    a = b;
  }
  return n;
}

// The scratch doubles gauss_integral() needs with m Gauss-Hermite nodes.
inline std::size_t gauss_scratch(std::size_t m) {
  return 5 * (m > WIDE_NODES ? m : WIDE_NODES);
}

// log E[exp(D b - A e^b)] for b ~ N(0, theta) and the posterior moments
// that give its derivatives: dA = -E[e^b], dAA = Var(e^b),
// dphi = E[s], dphiphi = -E[b^2 / (2 theta)] + Var(s), dAphi = -Cov(e^b, s),
// with s = (b^2 / theta - 1) / 2 (the derivative of the log density of b in
// phi). The nodes x and log weights lw (log w + x^2) are those of
// Gauss-Hermite quadrature for exp(-x^2); m is their number; scratch holds
// gauss_scratch(m) doubles. Above WIDE_LOG_VARIANCE the composite rule of
// wide_nodes() takes the place of the Gauss-Hermite nodes; the moments are
// the same sums over either set of nodes.
struct GaussTerms {
  double logI, dA, dAA, dphi, dphiphi, dAphi;
};

GaussTerms gauss_integral(double D, double A, double theta, const double* x,
                          const double* lw, std::size_t m, double* scratch) {
  GaussTerms r;
  const double inv = 1 / theta;
  // The mode of g(b) = D b - A e^b - b^2 / (2 theta): g' is decreasing and
  // concave, so Newton steps from a point right of the root decrease to it.
  // The root is at most max(0, min(log(D / A), D theta)).
  double b = 0;
  if (D > 0) {
    b = D * theta;
    if (A > 0) {
      const double l = std::log(D / A);
      if (l < b) b = l;
    }
    if (b < 0) b = 0;
  }
  for (int it = 0; it < 200; ++it) {
    const double eb = A * std::exp(b);
    const double g1 = D - eb - b * inv;
    const double step = g1 / (eb + inv);
    b += step;
    if (!(std::fabs(step) > 1e-13 * (1 + std::fabs(b)))) break;
  }
  const double s = 1 / std::sqrt(A * std::exp(b) + inv);
  double* lv = scratch;
  const std::size_t cap = gauss_scratch(m) / 5;
  double* eb = scratch + cap;
  double* sv = scratch + 2 * cap;
  double* bk = scratch + 3 * cap;
  double* lwk = scratch + 4 * cap;
  std::size_t nk;
  if (std::log(theta) > WIDE_LOG_VARIANCE) {
    nk = wide_nodes(D, A, inv, b, s, bk, lwk);
  } else {
    const double scale = M_SQRT2 * s;
    const double lscale = std::log(scale);
    for (std::size_t k = 0; k < m; ++k) {
      bk[k] = b + scale * x[k];
      lwk[k] = lw[k] + lscale;
    }
    nk = m;
  }
  double top = -INFINITY;
  for (std::size_t k = 0; k < nk; ++k) {
    const double bb = bk[k];
    eb[k] = std::exp(bb);
    sv[k] = 0.5 * (bb * bb * inv - 1);
    // A = 0 (a cumulative hazard that underflowed) where e^b overflows.
    lv[k] = lwk[k] + D * bb - (A == 0 ? 0.0 : A * eb[k]) - 0.5 * bb * bb * inv;
    if (lv[k] > top) top = lv[k];
  }
  double sum = 0;
  for (std::size_t k = 0; k < nk; ++k) {
    lv[k] = std::exp(lv[k] - top);
    sum += lv[k];
  }
  r.logI = top + std::log(sum) - 0.5 * (LOG_2PI + std::log(theta));
  double m1 = 0, ms = 0, mb = 0;
  // Nodes of weight 0 are skipped: far out in a wide rule e^b may have
  // overflowed there.
  for (std::size_t k = 0; k < nk; ++k) {
    const double pk = lv[k] / sum;
    lv[k] = pk;
    if (pk == 0) continue;
    m1 += pk * eb[k];
    ms += pk * sv[k];
    mb += pk * (sv[k] + 0.5);   // b^2 / (2 theta)
  }
  double vA = 0, vs = 0, cAs = 0;
  for (std::size_t k = 0; k < nk; ++k) {
    if (lv[k] == 0) continue;
    const double de = eb[k] - m1, ds = sv[k] - ms;
    vA += lv[k] * de * de;
    vs += lv[k] * ds * ds;
    cAs += lv[k] * de * ds;
  }
  r.dA = -m1;
  r.dAA = vA;
  r.dphi = ms;
  r.dphiphi = -mb + vs;
  r.dAphi = -cAs;
  return r;
}

struct FrailtyWorker : public RcppParallel::Worker {
  const RcppParallel::RMatrix<double> X, dX, X0;
  const RcppParallel::RVector<double> entry, logt, event, weights, par;
  const std::size_t* const starts;   // K + 1 cluster starts
  const std::size_t* const blocks;   // nb + 1 first clusters of the blocks
  const int distribution;            // 0 gamma, 1 gaussian
  const double* const gh_x;
  const double* const gh_lw;
  const std::size_t m;
  const bool hessian;
  tavrel_blocks::BlockBuffer& out;
  const std::size_t p;
  const double* const bhazard;       // nullptr, or one per row
  const std::size_t max_excess;      // most events with h* > 0 in a cluster
  // Per copy: the block's gradient and Hessian (p + 1), a cluster's
  // vectors g_A, g_0, its event gradient, its three p x p sums, a row's
  // vectors and the quadrature scratch.
  std::vector<double> grad, hess, gA, g0, gE, HA, H0, HE, xr, dr, x0r, quad;
  // The events of a cluster with a background hazard: a_j = d log h_j /
  // d beta and v_j = dX_j / eta'_j (p each), log h_j and log h*_j; the
  // recursion's states (probability, first and second moments of the
  // split's score), the moments I(k, A) with their derivatives (6 per
  // state), and the cluster's expectations over the split.
  std::vector<double> ea, eslope, el, elh, chain_p, chain_F, chain_S, moments, EX, ES, CXA, CXP;

  FrailtyWorker(const Rcpp::NumericMatrix& X_, const Rcpp::NumericMatrix& dX_,
                const Rcpp::NumericMatrix& X0_, const Rcpp::NumericVector& entry_,
                const Rcpp::NumericVector& logt_, const Rcpp::NumericVector& event_,
                const Rcpp::NumericVector& weights_, const Rcpp::NumericVector& par_,
                const std::size_t* starts_, const std::size_t* blocks_, int distribution_,
                const double* gh_x_, const double* gh_lw_, std::size_t m_, bool hessian_,
                tavrel_blocks::BlockBuffer& out_, const double* bhazard_,
                std::size_t max_excess_)
      : X(X_), dX(dX_), X0(X0_), entry(entry_), logt(logt_), event(event_),
        weights(weights_), par(par_), starts(starts_), blocks(blocks_),
        distribution(distribution_), gh_x(gh_x_), gh_lw(gh_lw_), m(m_),
        hessian(hessian_), out(out_), p(par_.size() - 1), bhazard(bhazard_),
        max_excess(max_excess_) {
    allocate();
  }

  FrailtyWorker(const FrailtyWorker& o, RcppParallel::Split)
      : X(o.X), dX(o.dX), X0(o.X0), entry(o.entry), logt(o.logt), event(o.event),
        weights(o.weights), par(o.par), starts(o.starts), blocks(o.blocks),
        distribution(o.distribution), gh_x(o.gh_x), gh_lw(o.gh_lw), m(o.m),
        hessian(o.hessian), out(o.out), p(o.p), bhazard(o.bhazard),
        max_excess(o.max_excess) {
    allocate();
  }

  void allocate() {
    const std::size_t q = p + 1;
    grad.assign(q, 0.0);
    hess.assign(hessian ? q * q : 0, 0.0);
    gA.assign(p, 0.0);
    g0.assign(p, 0.0);
    gE.assign(p, 0.0);
    HA.assign(hessian ? p * p : 0, 0.0);
    H0.assign(hessian ? p * p : 0, 0.0);
    HE.assign(hessian ? p * p : 0, 0.0);
    xr.assign(p, 0.0);
    dr.assign(p, 0.0);
    x0r.assign(p, 0.0);
    quad.assign(gauss_scratch(m), 0.0);
    if (max_excess > 0) {
      const std::size_t ns = max_excess + 1;
      ea.assign(max_excess * p, 0.0);
      eslope.assign(max_excess * p, 0.0);
      el.assign(max_excess, 0.0);
      elh.assign(max_excess, 0.0);
      chain_p.assign(ns, 0.0);
      chain_F.assign(ns * p, 0.0);
      chain_S.assign(hessian ? ns * p * p : 0, 0.0);
      moments.assign(6 * ns, 0.0);
      EX.assign(p, 0.0);
      ES.assign(hessian ? p * p : 0, 0.0);
      CXA.assign(p, 0.0);
      CXP.assign(p, 0.0);
    }
  }

  void join(const FrailtyWorker&) {}

  void operator()(std::size_t begin, std::size_t end) {
    const std::size_t q = p + 1;
    for (std::size_t blk = begin; blk < end; ++blk) {
      double ll = 0, pen = 0;
      for (double& g : grad) g = 0;
      for (double& h : hess) h = 0;
      for (std::size_t c = blocks[blk]; c < blocks[blk + 1]; ++c) cluster(c, ll, pen);
      double* slot = out.slot(blk);
      slot[0] = ll;
      slot[1] = pen;
      for (std::size_t k = 0; k < q; ++k) slot[2 + k] = grad[k];
      for (std::size_t k = 0; k < hess.size(); ++k) slot[2 + q + k] = hess[k];
    }
  }

  double dot(const RcppParallel::RMatrix<double>& M, std::size_t i, double* v) const {
    double s = 0.0;
    for (std::size_t k = 0; k < p; ++k) {
      v[k] = M(i, k);
      s += v[k] * par[k];
    }
    return s;
  }

  static void add_outer(double* H, std::size_t p, double a, const double* v) {
    for (std::size_t j = 0; j < p; ++j) {
      const double aj = a * v[j];
      double* Hj = H + j * p;
      for (std::size_t k = j; k < p; ++k) Hj[k] += aj * v[k];
    }
  }

  ClusterTerms terms(double D, double A, double A0, bool delayed, double theta) {
    if (theta == 0) {
      // exp(phi) underflows: no frailty, F = -A + A0.
      ClusterTerms t = {-A + A0, -1, 0, 1, 0, 0, 0, 0, 0};
      return t;
    }
    if (distribution == 0) return gamma_terms(D, A, A0, theta);
    const GaussTerms g = gauss_integral(D, A, theta, gh_x, gh_lw, m, quad.data());
    ClusterTerms t = {g.logI, g.dA, g.dAA, 0, 0, g.dAphi, 0, g.dphi, g.dphiphi};
    if (delayed) {
      const GaussTerms e = gauss_integral(0, A0, theta, gh_x, gh_lw, m, quad.data());
      t.F -= e.logI;
      t.FA0 = -e.dA;
      t.FA0A0 = -e.dAA;
      t.FA0phi = -e.dAphi;
      t.Fphi -= e.dphi;
      t.Fphiphi -= e.dphiphi;
    }
    return t;
  }

  // The moments J(k) = log I(k, A) for k = D0, ..., D0 + ne, with their
  // derivatives, six per state: J, J_A, J_AA, J_Aphi, J_phi, J_phiphi.
  void excess_moments(double D0, std::size_t ne, double A, double theta) {
    double* J = moments.data();
    if (theta == 0) {
      for (std::size_t j = 0; j <= ne; ++j) {
        double* r = J + 6 * j;
        r[0] = -A;
        r[1] = -1;
        r[2] = r[3] = r[4] = r[5] = 0;
      }
      return;
    }
    if (distribution == 1) {
      for (std::size_t j = 0; j <= ne; ++j) {
        const GaussTerms g = gauss_integral(D0 + static_cast<double>(j), A, theta, gh_x,
                                            gh_lw, m, quad.data());
        double* r = J + 6 * j;
        r[0] = g.logI;
        r[1] = g.dA;
        r[2] = g.dAA;
        r[3] = g.dAphi;
        r[4] = g.dphi;
        r[5] = g.dphiphi;
      }
      return;
    }
    // Gamma: the closed form of gamma_terms() with A0 = 0, its sums over
    // l < k carried from one k to the next.
    const double x = theta * A, u = 1 / (1 + x), xu = x * u;
    double xq, x2dq;
    xq_terms(x, xq, x2dq);
    const double lr = A * log1p_ratio(x), l1 = std::log1p(x);
    double s1 = 0, sk = 0, sk2 = 0;
    const long k0 = static_cast<long>(D0), k1 = k0 + static_cast<long>(ne);
    for (long k = 0; k <= k1; ++k) {
      if (k >= k0) {
        const double dk = static_cast<double>(k);
        double* r = J + 6 * (k - k0);
        r[0] = s1 - lr - dk * l1;
        const double tu = theta * u, Du = u + dk * tu;
        r[1] = -Du;
        r[2] = tu * Du;
        r[3] = -tu * (dk * u) + xu * u;
        r[4] = sk + A * xq - dk * xu;
        r[5] = r[4] + (-sk2 + A * x2dq + dk * xu * xu);
      }
      if (k >= 1) {
        const double kt = k * theta;
        s1 += std::log1p(kt);
        sk += kt / (1 + kt);
        sk2 += (kt / (1 + kt)) * (kt / (1 + kt));
      }
    }
  }

  // A cluster with ne > 0 events with a background hazard (stored by
  // cluster()) and D0 events without: adds its contribution, gradient and
  // Hessian with weight w. lh holds the event terms of the D0 events, gE
  // and HE their gradient and Hessian sums.
  void excess_cluster(double w, double D0, std::size_t ne, double A, double A0,
                      bool delayed_any, double theta, double lh, double& ll) {
    const std::size_t q = p + 1, pp = p * p;
    double* P = chain_p.data();
    double* F = chain_F.data();
    double* S = chain_S.data();
    // The forward recursion over the events: after event e, state k holds
    // P(k of the first e events are excess) and the sums over those splits
    // of their probability times the score sum_j s_j a_j (F) and times its
    // outer product plus sum_j s_j d2 log h_j (S, upper triangle).
    P[0] = 1;
    for (std::size_t k = 0; k < p; ++k) F[k] = 0;
    if (hessian) for (std::size_t k = 0; k < pp; ++k) S[k] = 0;
    for (std::size_t e = 0; e < ne; ++e) {
      // pb = h* / (h* + h), qb = h / (h* + h) and log(h* + h), from
      // r = log h* - log h without overflow.
      const double r = elh[e] - el[e];
      double pb, qb, lsum;
      if (r > 0) {
        const double er = std::exp(-r);
        pb = 1 / (1 + er);
        qb = er * pb;
        lsum = elh[e] + std::log1p(er);
      } else {
        const double er = std::exp(r);
        qb = 1 / (1 + er);
        pb = er * qb;
        lsum = el[e] + std::log1p(er);
      }
      lh += lsum;
      const double* a = ea.data() + e * p;
      const double* v = eslope.data() + e * p;
      for (std::size_t k = e + 2; k-- > 0;) {
        const bool bg = k <= e, ex = k >= 1;
        double* Fk = F + k * p;
        const double* Fm = ex ? F + (k - 1) * p : nullptr;
        const double Pm = ex ? P[k - 1] : 0.0;
        if (hessian) {
          double* Sk = S + k * pp;
          const double* Sm = ex ? S + (k - 1) * pp : nullptr;
          for (std::size_t j = 0; j < p; ++j) {
            for (std::size_t l = j; l < p; ++l) {
              double val = bg ? pb * Sk[j * p + l] : 0.0;
              if (ex) {
                val += qb * (Sm[j * p + l] + Fm[j] * a[l] + a[j] * Fm[l] +
                             Pm * (a[j] * a[l] - v[j] * v[l]));
              }
              Sk[j * p + l] = val;
            }
          }
        }
        for (std::size_t j = 0; j < p; ++j) {
          double val = bg ? pb * Fk[j] : 0.0;
          if (ex) val += qb * (Fm[j] + Pm * a[j]);
          Fk[j] = val;
        }
        P[k] = (bg ? pb * P[k] : 0.0) + (ex ? qb * Pm : 0.0);
      }
    }
    excess_moments(D0, ne, A, theta);
    const double* J = moments.data();
    // The posterior of the number of excess events, pi_k proportional to
    // P_k I(D0 + k, A), on the log scale.
    double top = -INFINITY;
    for (std::size_t k = 0; k <= ne; ++k) {
      if (P[k] > 0) top = std::fmax(top, std::log(P[k]) + J[6 * k]);
    }
    double sum = 0;
    for (std::size_t k = 0; k <= ne; ++k) {
      sum += P[k] > 0 ? std::exp(std::log(P[k]) + J[6 * k] - top) : 0.0;
    }
    ClusterTerms t = {top + std::log(sum), 0, 0, 0, 0, 0, 0, 0, 0};
    double EJAA = 0, EJAp = 0, EJpp = 0;
    for (std::size_t k = 0; k <= ne; ++k) {
      if (!(P[k] > 0)) continue;
      const double pk = std::exp(std::log(P[k]) + J[6 * k] - top) / sum;
      const double* r = J + 6 * k;
      t.FA += pk * r[1];
      EJAA += pk * r[2];
      EJAp += pk * r[3];
      t.Fphi += pk * r[4];
      EJpp += pk * r[5];
    }
    double VA = 0, Vp = 0, CAp = 0;
    for (std::size_t j = 0; j < p; ++j) EX[j] = CXA[j] = CXP[j] = 0;
    if (hessian) for (std::size_t j = 0; j < pp; ++j) ES[j] = 0;
    for (std::size_t k = 0; k <= ne; ++k) {
      if (!(P[k] > 0)) continue;
      const double pk = std::exp(std::log(P[k]) + J[6 * k] - top) / sum;
      const double dA = J[6 * k + 1] - t.FA, dp = J[6 * k + 4] - t.Fphi;
      VA += pk * dA * dA;
      Vp += pk * dp * dp;
      CAp += pk * dA * dp;
      // The moments given k: F_k / P_k and S_k / P_k.
      const double* Fk = F + k * p;
      for (std::size_t j = 0; j < p; ++j) {
        const double m1 = Fk[j] / P[k];
        EX[j] += pk * m1;
        CXA[j] += pk * m1 * dA;
        CXP[j] += pk * m1 * dp;
      }
      if (hessian) {
        const double* Sk = S + k * pp;
        for (std::size_t j = 0; j < p; ++j) {
          for (std::size_t l = j; l < p; ++l) ES[j * p + l] += pk * (Sk[j * p + l] / P[k]);
        }
      }
    }
    t.FAA = EJAA + VA;
    t.FAphi = EJAp + CAp;
    t.Fphiphi = EJpp + Vp;
    // -log E[exp(-Z A0)], as in terms().
    if (delayed_any) {
      if (theta == 0) {
        t.F += A0;
        t.FA0 = 1;
      } else if (distribution == 0) {
        const ClusterTerms e = gamma_terms(0, 0, A0, theta);
        t.F += e.F;
        t.FA0 = e.FA0;
        t.FA0A0 = e.FA0A0;
        t.FA0phi = e.FA0phi;
        t.Fphi += e.Fphi;
        t.Fphiphi += e.Fphiphi;
      } else {
        const GaussTerms e = gauss_integral(0, A0, theta, gh_x, gh_lw, m, quad.data());
        t.F -= e.logI;
        t.FA0 = -e.dA;
        t.FA0A0 = -e.dAA;
        t.FA0phi = -e.dAphi;
        t.Fphi -= e.dphi;
        t.Fphiphi -= e.dphiphi;
      }
    }
    ll = (lh + t.F) * w + ll;
    for (std::size_t k = 0; k < p; ++k) {
      grad[k] += w * (gE[k] + EX[k] + t.FA * gA[k] + (delayed_any ? t.FA0 * g0[k] : 0.0));
    }
    grad[p] += w * t.Fphi;
    if (!hessian) return;
    for (std::size_t j = 0; j < p; ++j) {
      double* Hj = hess.data() + j * q;
      for (std::size_t k = j; k < p; ++k) {
        double h = -HE[j * p + k] + t.FA * HA[j * p + k] + t.FAA * gA[j] * gA[k] +
                   (ES[j * p + k] - EX[j] * EX[k]) + CXA[j] * gA[k] + gA[j] * CXA[k];
        if (delayed_any) h += t.FA0 * H0[j * p + k] + t.FA0A0 * g0[j] * g0[k];
        Hj[k] += w * h;
      }
      Hj[p] += w * (t.FAphi * gA[j] + CXP[j] + (delayed_any ? t.FA0phi * g0[j] : 0.0));
    }
    hess[p * q + p] += w * t.Fphiphi;
  }

  void cluster(std::size_t c, double& ll, double& pen) {
    const double w = weights[c];
    if (w == 0) return;
    const std::size_t r0 = starts[c], r1 = starts[c + 1];
    if (r0 == r1) return;
    const double theta = std::exp(par[p]);
    for (std::size_t k = 0; k < p; ++k) gA[k] = g0[k] = gE[k] = 0;
    if (hessian) {
      for (double& h : HA) h = 0;
      for (double& h : H0) h = 0;
      for (double& h : HE) h = 0;
    }
    double D = 0, A = 0, A0 = 0, lh = 0;
    std::size_t ne = 0;
    bool delayed_any = false;
    for (std::size_t i = r0; i < r1; ++i) {
      const double eta = dot(X, i, xr.data());
      const double H = std::exp(eta);
      const bool delayed = entry[i] > 0;
      double Hs = 0;
      if (delayed) {
        Hs = std::exp(dot(X0, i, x0r.data()));
        if (Hs - H > MONOTONE_TOL) {
          ll = PENALTY + ll;
          pen += 1;
          continue;
        }
      }
      const bool ev = event[i] > 0;
      double etap = 0;
      if (ev) {
        etap = dot(dX, i, dr.data());
        if (!(etap > 0)) {
          ll = PENALTY + ll;
          pen += 1;
          continue;
        }
      }
      A += H;
      for (std::size_t k = 0; k < p; ++k) gA[k] += H * xr[k];
      if (hessian) add_outer(HA.data(), p, H, xr.data());
      if (delayed) {
        delayed_any = true;
        A0 += Hs;
        for (std::size_t k = 0; k < p; ++k) g0[k] += Hs * x0r[k];
        if (hessian) add_outer(H0.data(), p, Hs, x0r.data());
      }
      if (ev && bhazard && bhazard[i] > 0) {
        // Its hazard h* + Z h is not a power of Z: the event joins the
        // split of the events into background and excess ones.
        const double inv = 1 / etap;
        double* a = ea.data() + ne * p;
        double* v = eslope.data() + ne * p;
        for (std::size_t k = 0; k < p; ++k) {
          v[k] = dr[k] * inv;
          a[k] = v[k] + xr[k];
        }
        el[ne] = (std::log(etap) - logt[i]) + eta;
        elh[ne] = std::log(bhazard[i]);
        ++ne;
      } else if (ev) {
        D += 1;
        lh += (std::log(etap) - logt[i]) + eta;
        const double inv = 1 / etap;
        for (std::size_t k = 0; k < p; ++k) gE[k] += dr[k] * inv + xr[k];
        if (hessian) add_outer(HE.data(), p, inv * inv, dr.data());
      }
    }
    // No row of the cluster is usable (all penalised): it adds nothing
    // more (F = 0), also where the gaussian rule's E[e^b] would overflow.
    if (D == 0 && ne == 0 && A == 0 && A0 == 0) return;
    if (theta == INFINITY) {
      // An infinite frailty variance (phi above about 709): the likelihood
      // of the cluster's events is 0 in the limit.
      ll = -INFINITY;
      return;
    }
    if (ne > 0) {
      excess_cluster(w, D, ne, A, A0, delayed_any, theta, lh, ll);
      return;
    }
    const ClusterTerms t = terms(D, A, A0, delayed_any, theta);
    ll = (lh + t.F) * w + ll;
    const std::size_t q = p + 1;
    for (std::size_t k = 0; k < p; ++k) {
      grad[k] += w * (gE[k] + t.FA * gA[k] + (delayed_any ? t.FA0 * g0[k] : 0.0));
    }
    grad[p] += w * t.Fphi;
    if (!hessian) return;
    for (std::size_t j = 0; j < p; ++j) {
      double* Hj = hess.data() + j * q;
      for (std::size_t k = j; k < p; ++k) {
        double h = -HE[j * p + k] + t.FA * HA[j * p + k] + t.FAA * gA[j] * gA[k];
        if (delayed_any) h += t.FA0 * H0[j * p + k] + t.FA0A0 * g0[j] * g0[k];
        Hj[k] += w * h;
      }
      Hj[p] += w * (t.FAphi * gA[j] + (delayed_any ? t.FA0phi * g0[j] : 0.0));
    }
    hess[p * q + p] += w * t.Fphiphi;
  }
};

using tavrel::stop_shape;

// The routine of both entry points; bhazard is empty or one per row.
Rcpp::List frailty_negloglik(Rcpp::NumericVector par, Rcpp::NumericMatrix X,
                             Rcpp::NumericMatrix dX, Rcpp::NumericMatrix X0,
                             Rcpp::NumericVector entry, Rcpp::NumericVector logt,
                             Rcpp::NumericVector event, Rcpp::NumericVector cluster_start,
                             Rcpp::NumericVector weights, Rcpp::NumericVector bhazard,
                             int distribution, Rcpp::NumericVector nodes,
                             Rcpp::NumericVector log_weights, bool hessian) {
  if (par.size() < 1) {
    Rcpp::stop("`par` must hold the coefficients and then the log frailty variance, "
               "so it needs at least one element.");
  }
  const R_xlen_t n = X.nrow();
  const R_xlen_t p = par.size() - 1;
  const char* per_row = "one per row of `X`";
  if (X.ncol() < p) {
    stop_shape("X", "columns", X.ncol(), p, "one per coefficient (all of `par` but the last)");
  }
  if (entry.size() < n) stop_shape("entry", "elements", entry.size(), n, per_row);
  if (logt.size() < n) stop_shape("logt", "elements", logt.size(), n, per_row);
  if (event.size() < n) stop_shape("event", "elements", event.size(), n, per_row);
  if (bhazard.size() != 0 && bhazard.size() < n) {
    stop_shape("bhazard", "elements", bhazard.size(), n, "one per row of `X` (or none)");
  }
  if (distribution != 0 && distribution != 1) {
    Rcpp::stop("`distribution` must be 0 (gamma) or 1 (gaussian), not %d.", distribution);
  }
  const R_xlen_t m = nodes.size();
  if (distribution == 1 && (m < 1 || log_weights.size() != m)) {
    Rcpp::stop("The gaussian frailty needs at least one quadrature node and one log "
               "weight per node; `nodes` has %d and `log_weights` %d elements.",
               static_cast<int>(m), static_cast<int>(log_weights.size()));
  }
  if (cluster_start.size() < 1) {
    Rcpp::stop("`cluster_start` must have at least one element (0, the start of the "
               "first cluster, ..., n).");
  }
  const std::size_t K = static_cast<std::size_t>(cluster_start.size()) - 1;
  if (weights.size() < static_cast<R_xlen_t>(K)) {
    stop_shape("weights", "elements", weights.size(), static_cast<R_xlen_t>(K),
               "one per cluster");
  }
  std::vector<std::size_t> starts(K + 1);
  double prev = 0;
  for (std::size_t c = 0; c <= K; ++c) {
    const double s = cluster_start[c];
    const bool ok = s == std::floor(s) && s >= prev && s <= static_cast<double>(n) &&
                    (c > 0 || s == 0) && (c < K || s == static_cast<double>(n));
    if (!ok) {
      Rcpp::stop("`cluster_start` must be whole numbers rising from 0 to the number of "
                 "rows of `X` (%s), but element %s is %s.",
                 std::to_string(static_cast<long long>(n)),
                 std::to_string(static_cast<long long>(c + 1)), std::to_string(s));
    }
    starts[c] = static_cast<std::size_t>(s);
    prev = s;
  }
  bool any_event = false, any_delayed = false;
  for (R_xlen_t i = 0; i < n; ++i) {
    any_event = any_event || event[i] > 0;
    any_delayed = any_delayed || entry[i] > 0;
  }
  if (any_event && (dX.nrow() < n || dX.ncol() < p)) {
    const bool rows = dX.nrow() < n;
    stop_shape("dX", rows ? "rows" : "columns", rows ? dX.nrow() : dX.ncol(), rows ? n : p,
               rows ? "one per row of `X`, because some rows are events"
                    : "one per coefficient, because some rows are events");
  }
  if (any_delayed && (X0.nrow() < n || X0.ncol() < p)) {
    const bool rows = X0.nrow() < n;
    stop_shape("X0", rows ? "rows" : "columns", rows ? X0.nrow() : X0.ncol(), rows ? n : p,
               rows ? "one per row of `X`, because some rows have delayed entry (`entry` > 0)"
                    : "one per coefficient, because some rows have delayed entry (`entry` > 0)");
  }
  // Blocks of whole clusters with at least block_rows(n) rows each (the
  // last may have fewer): fixed by the data, whatever the threads.
  const std::size_t sum_rows = tavrel_blocks::block_rows(static_cast<std::size_t>(n));
  std::vector<std::size_t> blocks(1, 0);
  for (std::size_t c = 0; c < K; ++c) {
    if (starts[c + 1] - starts[blocks.back()] >= sum_rows || c + 1 == K) {
      blocks.push_back(c + 1);
    }
  }
  if (K == 0) blocks.push_back(0);
  // The most events with a background hazard in one cluster, which sizes
  // the workers' buffers, and the sum of their squares, which the
  // recursion's cost follows.
  const double* bh = bhazard.size() ? bhazard.begin() : nullptr;
  std::size_t max_excess = 0;
  double excess_sq = 0;
  if (bh) {
    for (std::size_t c = 0; c < K; ++c) {
      std::size_t e = 0;
      for (std::size_t i = starts[c]; i < starts[c + 1]; ++i) e += event[i] > 0 && bh[i] > 0;
      if (e > max_excess) max_excess = e;
      excess_sq += static_cast<double>(e) * static_cast<double>(e);
    }
    if (max_excess == 0) bh = nullptr;
  }
  const std::size_t nb = blocks.size() - 1;
  std::vector<double> gx(static_cast<std::size_t>(m)), glw(static_cast<std::size_t>(m));
  for (R_xlen_t k = 0; k < m; ++k) {
    gx[k] = nodes[k];
    glw[k] = distribution == 1 ? log_weights[k] : 0.0;
  }
  const std::size_t pp = static_cast<std::size_t>(p), q = pp + 1;
  tavrel_blocks::BlockBuffer out(nb, 2 + q + (hessian ? q * q : 0));
  FrailtyWorker worker(X, dX, X0, entry, logt, event, weights, par, starts.data(),
                       blocks.data(), distribution, gx.data(), glw.data(),
                       distribution == 1 ? static_cast<std::size_t>(m) : 0, hessian, out,
                       bh, max_excess);
  const double row_ns = 20.0 + 4.0 * pp + (hessian ? 1.5 * pp * pp : 0.0);
  const double cluster_ns = distribution == 1 ? 30.0 * m : 50.0;
  const double excess_ns = 2.0 * pp * (hessian ? pp : 1.0);
  tavrel_blocks::run_blocks(worker, nb,
                            static_cast<double>(n) * row_ns + static_cast<double>(K) * cluster_ns +
                                excess_sq * excess_ns);
  const std::vector<double> total = out.total();

  return tavrel_blocks::likelihood_result(total, q, hessian, R_NilValue, false);
}

}  // namespace

Rcpp::List rp_frailty_negloglik_cpp(Rcpp::NumericVector par,
                                    Rcpp::NumericMatrix X,
                                    Rcpp::NumericMatrix dX,
                                    Rcpp::NumericMatrix X0,
                                    Rcpp::NumericVector entry,
                                    Rcpp::NumericVector logt,
                                    Rcpp::NumericVector event,
                                    Rcpp::NumericVector cluster_start,
                                    Rcpp::NumericVector weights,
                                    int distribution,
                                    Rcpp::NumericVector nodes,
                                    Rcpp::NumericVector log_weights,
                                    bool hessian) {
  return frailty_negloglik(par, X, dX, X0, entry, logt, event, cluster_start, weights,
                           Rcpp::NumericVector(0), distribution, nodes, log_weights, hessian);
}

Rcpp::List rp_frailty_excess_negloglik_cpp(Rcpp::NumericVector par,
                                           Rcpp::NumericMatrix X,
                                           Rcpp::NumericMatrix dX,
                                           Rcpp::NumericMatrix X0,
                                           Rcpp::NumericVector entry,
                                           Rcpp::NumericVector logt,
                                           Rcpp::NumericVector event,
                                           Rcpp::NumericVector cluster_start,
                                           Rcpp::NumericVector weights,
                                           Rcpp::NumericVector bhazard,
                                           int distribution,
                                           Rcpp::NumericVector nodes,
                                           Rcpp::NumericVector log_weights,
                                           bool hessian) {
  return frailty_negloglik(par, X, dX, X0, entry, logt, event, cluster_start, weights,
                           bhazard, distribution, nodes, log_weights, hessian);
}
