// Link-scale quantities of the Royston-Parmar model at one value of the
// linear predictor: the library's one copy of the per-scale formulas, used
// by every likelihood (likelihood.cpp, mixture.cpp, interval.cpp,
// frailty.cpp). The first-order terms are those of the likelihood's
// definition (log S, its derivative, log dH/deta and its derivative, in
// that arithmetic); the second-order terms are products of them.
//
// eta = g(S) with g(S) = log(-log S) on the hazard scale (0), log(1/S - 1)
// on the odds scale (1) and -probit(S) on the normal scale (2). Every
// function is pure (R's pnorm and dnorm only read their arguments), so
// worker threads may call them.
#ifndef TAVREL_LINK_TERMS_H
#define TAVREL_LINK_TERMS_H

#include <cfloat>
#include <cmath>

#include <Rmath.h>

namespace tavrel_link {

// The penalty of a row whose contribution is undefined, and the tolerance
// on survival that rises after entry.
constexpr double PENALTY = -1e10;
constexpr double MONOTONE_TOL = 1e-8;

struct Terms {
  double log_surv;     // log S
  double dlog_surv;    // d log S / d eta
  double d2log_surv;   // d2 log S / d eta2
  double log_hslope;   // log dH/deta
  double dlog_hslope;  // d log dH/deta / d eta
  double d2log_hslope; // d2 log dH/deta / d eta2
};

// log(1 + exp(eta)) without overflow.
inline double log1pexp(double eta) {
  return eta > 0 ? std::log1p(std::exp(-eta)) + eta : std::log1p(std::exp(eta));
}

// With m = phi / (1 - Phi) on the normal scale (its derivative is
// m (m - eta)), the second derivatives are
//   hazard  d2 log S = -exp(eta)       d2 log dH/deta = 0
//   odds    d2 log S = -S (1 - S)      d2 log dH/deta = -S (1 - S)
//   normal  d2 log S = -m (m - eta)    d2 log dH/deta = m (m - eta) - 1
inline Terms terms(double eta, int scale) {
  Terms t;
  if (scale == 0) {
    const double h = std::exp(eta);
    t.log_surv = -h;
    t.dlog_surv = -h;
    t.d2log_surv = -h;
    t.log_hslope = eta;
    t.dlog_hslope = 1.0;
    t.d2log_hslope = 0.0;
  } else if (scale == 1) {
    const double L = log1pexp(eta);
    const double S = std::exp(-L);
    t.log_surv = -L;
    t.dlog_surv = -(1 - S);
    t.log_hslope = eta - L;
    t.dlog_hslope = S;
    t.d2log_surv = t.dlog_surv * S;
    t.d2log_hslope = t.d2log_surv;
  } else {
    t.log_surv = Rf_pnorm5(eta, 0.0, 1.0, 0, 1);
    const double r = Rf_dnorm4(eta, 0.0, 1.0, 1) - t.log_surv;
    const double m = std::exp(r);
    t.dlog_surv = -m;
    t.log_hslope = r;
    t.dlog_hslope = m - eta;
    t.d2log_surv = t.dlog_surv * t.dlog_hslope;
    t.d2log_hslope = -t.d2log_surv - 1.0;
  }
  return t;
}

// With a background hazard h* > 0 at an event the event term is
// log(h* + h) for the model's hazard h = exp(lh); share = h / (h* + h) is
// the factor that the derivatives of lh carry, rest = 1 - share.
struct Excess {
  double log_total;
  double share;
  double rest;
};

inline Excess with_background(double lh, double hstar) {
  const double h = std::exp(lh);
  Excess x;
  if (h <= DBL_MAX) {
    const double total = hstar + h;
    x.log_total = std::log(total);
    x.share = h / total;
    x.rest = hstar / total;
  } else {
    // exp(lh) overflows (or lh is NaN): h* only enters through its ratio.
    const double r = hstar * std::exp(-lh);
    x.log_total = lh + std::log1p(r);
    x.share = 1 / (1 + r);
    x.rest = r / (1 + r);
  }
  return x;
}

}  // namespace tavrel_link

#endif
