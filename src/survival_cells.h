// Survival S, q = -dS/deta and r = d log q / deta at one value of the
// linear predictor eta, on each link scale, for the routines that average
// or integrate survival over many (row, time) cells. On the hazard and odds
// scales S is a function of e = exp(eta), which the callers may form as a
// product of a row part and a time part; on the normal scale of eta itself.
//
//   scale    S              q = -dS/deta        r = d log q / deta
//   hazard   exp(-e)        S e                 1 - e
//   odds     1 / (1 + e)    S^2 e               2 S - 1
//   normal   Phi(-eta)      phi(eta)            -eta
//
// and the failure probability 1 - S as exactly as S itself (cell_failure()).
//
// Where e overflows, S = 0 and q = 0 (not 0 * Inf). The functions are pure
// and safe on worker threads (R's pnorm and dnorm included).
#ifndef TAVREL_SURVIVAL_CELLS_H
#define TAVREL_SURVIVAL_CELLS_H

#include <cmath>

#include <Rmath.h>

namespace tavrel {

enum LinkScale { SCALE_HAZARD = 0, SCALE_ODDS = 1, SCALE_NORMAL = 2 };

struct Cell {
  double S;
  double q;
};

// Hazard or odds scale from e = exp(eta).
inline Cell cell_of_exp(double e, int scale) {
  Cell c;
  if (scale == SCALE_HAZARD) {
    c.S = std::exp(-e);
    c.q = c.S * e;
  } else {
    c.S = 1 / (1 + e);
    c.q = c.S * c.S * e;
  }
  if (std::isinf(e)) c.q = 0.0;
  return c;
}

inline Cell cell_of_eta(double eta, int scale) {
  if (scale == SCALE_NORMAL) {
    Cell c;
    c.S = Rf_pnorm5(-eta, 0.0, 1.0, 1, 0);
    c.q = Rf_dnorm4(eta, 0.0, 1.0, 0);
    return c;
  }
  return cell_of_exp(std::exp(eta), scale);
}

// r from e (hazard, odds) or eta (normal) and S.
inline double cell_r(double e, double eta, double S, int scale) {
  if (scale == SCALE_HAZARD) return 1 - e;
  if (scale == SCALE_ODDS) return 2 * S - 1;
  return -eta;
}

// The failure probability 1 - S from e (hazard, odds) or eta (normal),
// without the cancellation of 1 - S where S is close to 1.
inline double cell_failure(double e, double eta, int scale) {
  if (scale == SCALE_HAZARD) return -std::expm1(-e);
  if (scale == SCALE_ODDS) return std::isinf(e) ? 1.0 : e / (1 + e);
  return Rf_pnorm5(eta, 0.0, 1.0, 1, 0);
}

}  // namespace tavrel

#endif
