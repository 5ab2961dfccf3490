// Link-scale terms of a Royston-Parmar model at one value of the linear
// predictor eta: log S, log dH/deta and their first and second derivatives
// in eta, for the hazard (0), odds (1) and normal (2) scales. Pure functions
// of their arguments (R's pnorm and dnorm included), so worker threads may
// call them.
#ifndef TAVREL_LINK_TERMS_H
#define TAVREL_LINK_TERMS_H

#include <cfloat>
#include <cmath>

#include <Rmath.h>

namespace tavrel_links {

// log(1 + exp(x)) without overflow for large x.
inline double log1pexp(double x) {
  return x > 0 ? std::log1p(std::exp(-x)) + x : std::log1p(std::exp(x));
}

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

struct Terms {
  double log_surv;      // log S
  double log_fail;      // log(1 - S)
  double dlog_surv;     // d log S / d eta = -dH/deta
  double log_hslope;    // log dH/deta
  double dlog_hslope;   // d log(dH/deta) / d eta
  double d2log_surv;    // second derivatives in eta
  double d2log_hslope;
};

// With m the hazard of the standard normal, phi / (1 - Phi), whose
// derivative is m (m - eta):
//   scale    log S          d2 log S            d2 log(dH/deta)
//   hazard   -exp(eta)      -exp(eta)           0
//   odds     -log(1+e^eta)  -S (1 - S)          -S (1 - S)
//   normal   log(1-Phi)     -m (m - eta)        m (m - eta) - 1
inline Terms link_terms(double eta, int scale) {
  Terms t;
  if (scale == 0) {
    const double h = std::exp(eta);
    t.log_surv = -h;
    t.log_fail = log1mexp(h);
    t.dlog_surv = -h;
    t.log_hslope = eta;
    t.dlog_hslope = 1.0;
    t.d2log_surv = -h;
    t.d2log_hslope = 0.0;
  } else if (scale == 1) {
    const double L = log1pexp(eta);
    const double S = std::exp(-L);
    t.log_surv = -L;
    t.log_fail = -log1pexp(-eta);
    t.dlog_surv = -(1 - S);
    t.log_hslope = eta - L;
    t.dlog_hslope = S;
    t.d2log_surv = t.dlog_surv * t.dlog_hslope;
    t.d2log_hslope = t.d2log_surv;
  } else {
    t.log_surv = Rf_pnorm5(eta, 0.0, 1.0, 0, 1);
    t.log_fail = Rf_pnorm5(eta, 0.0, 1.0, 1, 1);
    const double r = Rf_dnorm4(eta, 0.0, 1.0, 1) - t.log_surv;
    const double m = std::exp(r);
    t.dlog_surv = -m;
    t.log_hslope = r;
    t.dlog_hslope = m - eta;
    t.d2log_surv = -m * (m - eta);
    t.d2log_hslope = m * (m - eta) - 1.0;
  }
  return t;
}

}  // namespace tavrel_links

#endif
