// Negative log-likelihood of a Royston-Parmar model and its gradient.
//
// For observation i the linear predictor eta = X[i,] beta is g(S(t_i)) for a
// link g fixed by the scale (hazard: log H; odds: log(S^-1 - 1); normal:
// -probit(S)), and eta' = dX[i,] beta is its derivative in log t. With
// event weight d_i and optional delayed entry at t0_i (eta0 = X0[i,] beta)
//
//   l_i = [d_i > 0] d_i (log eta' - log t_i + log dH/deta) + log S(t_i)
//         - [entry_i > 0] log S(t0_i).
//
// Layout: X, dX and X0 are column-major with observations in rows and
// coefficients in columns, 0-based; beta has p elements and X has n rows.
// Observations whose contribution is undefined (survival rising after entry,
// or eta' <= 0 at an event) add the penalty -1e10 and nothing to the gradient
// so that an optimiser is pushed back rather than stopped.
//
// Threads: the sum over observations is a parallel reduction. Worker code
// reads the R objects in place through RcppParallel views, writes only its
// own accumulators, allocates nothing per observation and never calls R's
// interpreter (R's pnorm and dnorm are pure functions of their arguments).
// Everything that touches R happens on the calling thread, before and after.
#include <RcppParallel.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <string>
#include <vector>

#include <Rmath.h>

#include "tavrel.h"

namespace {

constexpr double PENALTY = -1e10;
constexpr double MONOTONE_TOL = 1e-8;

// Link-scale quantities at one value of the linear predictor.
struct ScaleTerms {
  double log_surv;     // log S
  double dlog_surv;    // d log S / d eta = -dH/deta
  double log_hslope;   // log dH/deta
  double dlog_hslope;  // d log_hslope / d eta
};

// log S and its derivative at the entry-time predictor.
struct EntryTerms {
  double log_surv0;
  double q;
};

// log(1 + exp(eta)) without overflow for large eta.
inline double log1pexp(double eta) {
  return eta > 0 ? std::log1p(std::exp(-eta)) + eta : std::log1p(std::exp(eta));
}

inline ScaleTerms scale_terms(double eta, int scale) {
  ScaleTerms t;
  if (scale == 0) {
    // Proportional hazards: H = exp(eta).
    const double h = std::exp(eta);
    t.log_surv = -h;
    t.dlog_surv = -h;
    t.log_hslope = eta;
    t.dlog_hslope = 1.0;
  } else if (scale == 1) {
    // Proportional odds: H = log(1 + exp(eta)).
    const double L = log1pexp(eta);
    t.log_surv = -L;
    const double S = std::exp(-L);
    t.log_hslope = eta - L;
    t.dlog_surv = -(1 - S);
    t.dlog_hslope = S;
  } else {
    // Probit: S = 1 - Phi(eta); r is the log of the normal hazard (Mills ratio).
    t.log_surv = Rf_pnorm5(eta, 0.0, 1.0, 0, 1);
    const double r = Rf_dnorm4(eta, 0.0, 1.0, 1) - t.log_surv;
    t.dlog_surv = -std::exp(r);
    t.dlog_hslope = std::exp(r) - eta;
    t.log_hslope = r;
  }
  return t;
}

inline EntryTerms entry_terms(double eta0, int scale) {
  EntryTerms e;
  if (scale == 0) {
    e.log_surv0 = -std::exp(eta0);
    e.q = -std::exp(eta0);
  } else if (scale == 1) {
    e.log_surv0 = -log1pexp(eta0);
    e.q = -(1 - std::exp(e.log_surv0));
  } else {
    e.log_surv0 = Rf_pnorm5(eta0, 0.0, 1.0, 0, 1);
    e.q = -std::exp(Rf_dnorm4(eta0, 0.0, 1.0, 1) - e.log_surv0);
  }
  return e;
}

struct RPLogLikGrad : public RcppParallel::Worker {
  const RcppParallel::RMatrix<double> X;
  const RcppParallel::RMatrix<double> dX;
  const RcppParallel::RMatrix<double> X0;
  const RcppParallel::RVector<double> entry;
  const RcppParallel::RVector<double> event;
  const RcppParallel::RVector<double> logt;
  const RcppParallel::RVector<double> beta;
  const int scale;
  double loglik;
  std::vector<double> grad;

  RPLogLikGrad(const Rcpp::NumericMatrix& X_, const Rcpp::NumericMatrix& dX_,
               const Rcpp::NumericMatrix& X0_, const Rcpp::NumericVector& entry_,
               const Rcpp::NumericVector& event_, const Rcpp::NumericVector& logt_,
               const Rcpp::NumericVector& beta_, int scale_)
      : X(X_), dX(dX_), X0(X0_), entry(entry_), event(event_), logt(logt_),
        beta(beta_), scale(scale_), loglik(0.0), grad(beta_.size(), 0.0) {}

  RPLogLikGrad(const RPLogLikGrad& other, RcppParallel::Split)
      : X(other.X), dX(other.dX), X0(other.X0), entry(other.entry),
        event(other.event), logt(other.logt), beta(other.beta),
        scale(other.scale), loglik(0.0), grad(other.beta.length(), 0.0) {}

  // Sum of row i of M times beta, in increasing column order.
  inline double row_dot(const RcppParallel::RMatrix<double>& M, std::size_t i,
                        std::size_t p) const {
    double s = 0.0;
    for (std::size_t k = 0; k < p; ++k) s += M(i, k) * beta[k];
    return s;
  }

  void operator()(std::size_t begin, std::size_t end) {
    const std::size_t p = beta.length();
    for (std::size_t i = begin; i < end; ++i) {
      const double eta = row_dot(X, i, p);
      const double etap = row_dot(dX, i, p);
      const ScaleTerms T = scale_terms(eta, scale);
      const bool delayed = entry[i] > 0;
      EntryTerms E = {0.0, 0.0};
      double c;
      if (delayed) {
        E = entry_terms(row_dot(X0, i, p), scale);
        if (T.log_surv - E.log_surv0 > MONOTONE_TOL) {
          loglik = PENALTY + loglik;
          continue;
        }
      }
      if (event[i] > 0) {
        const double delta = event[i];
        if (etap <= 0) {
          loglik = PENALTY + loglik;
          continue;
        }
        c = ((std::log(etap) - logt[i]) + T.log_hslope) * delta + T.log_surv;
        if (delayed) c = c - E.log_surv0;
        for (std::size_t k = 0; k < p; ++k) {
          double g = (dX(i, k) / etap + X(i, k) * T.dlog_hslope) * delta +
                     X(i, k) * T.dlog_surv;
          if (delayed) g = g - X0(i, k) * E.q;
          grad[k] = g + grad[k];
        }
      } else {
        c = delayed ? T.log_surv - E.log_surv0 : T.log_surv;
        for (std::size_t k = 0; k < p; ++k) {
          double g = X(i, k) * T.dlog_surv;
          if (delayed) g = g - X0(i, k) * E.q;
          grad[k] = g + grad[k];
        }
      }
      loglik = c + loglik;
    }
  }

  void join(const RPLogLikGrad& rhs) {
    loglik += rhs.loglik;
    for (std::size_t k = 0; k < grad.size(); ++k) grad[k] += rhs.grad[k];
  }
};

// --- shapes ---------------------------------------------------------------

[[noreturn]] void stop_shape(const char* arg, const char* what, R_xlen_t has,
                             R_xlen_t needs, const char* why) {
  Rcpp::stop("`%s` has %s %s; it needs at least %s, %s.", arg,
             std::to_string(static_cast<long long>(has)), what,
             std::to_string(static_cast<long long>(needs)), why);
}

// The worker reads X and dX over p columns for every row, entry, event and
// logt at every row, and X0 for rows with delayed entry. Refuse any argument
// too small for that before a thread starts.
void check_shapes(const Rcpp::NumericVector& beta, const Rcpp::NumericMatrix& X,
                  const Rcpp::NumericMatrix& dX, const Rcpp::NumericMatrix& X0,
                  const Rcpp::NumericVector& entry, const Rcpp::NumericVector& logt,
                  const Rcpp::NumericVector& event) {
  const R_xlen_t p = beta.size();
  const R_xlen_t n = X.nrow();
  const char* per_coef = "one per element of `beta`";
  const char* per_row = "one per row of `X`";
  if (X.ncol() < p) stop_shape("X", "columns", X.ncol(), p, per_coef);
  if (dX.ncol() < p) stop_shape("dX", "columns", dX.ncol(), p, per_coef);
  if (dX.nrow() < n) stop_shape("dX", "rows", dX.nrow(), n, per_row);
  if (entry.size() < n) stop_shape("entry", "elements", entry.size(), n, per_row);
  if (logt.size() < n) stop_shape("logt", "elements", logt.size(), n, per_row);
  if (event.size() < n) stop_shape("event", "elements", event.size(), n, per_row);

  bool any_delayed = false;
  for (R_xlen_t i = 0; i < n && !any_delayed; ++i) any_delayed = entry[i] > 0;
  if (!any_delayed) return;
  const char* delayed_rows =
      "one per row of `X`, because some rows have delayed entry (`entry` > 0)";
  const char* delayed_cols =
      "one per element of `beta`, because some rows have delayed entry (`entry` > 0)";
  if (X0.nrow() < n) stop_shape("X0", "rows", X0.nrow(), n, delayed_rows);
  if (X0.ncol() < p) stop_shape("X0", "columns", X0.ncol(), p, delayed_cols);
}

// --- chunking -------------------------------------------------------------

// RCPP_PARALLEL_GRAIN_SIZE as RcppParallel parses it: a base-10 integer that
// fills the whole value and is in range. Returns 0 when it is unset, not such
// an integer, or not positive; RcppParallel would pass 0 or a negative value
// on to its chunking, where the TinyThread splitter never advances.
std::size_t env_grain_size() {
  const char* var = std::getenv("RCPP_PARALLEL_GRAIN_SIZE");
  if (var == nullptr) return 0;
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(var, &end, 10);
  if (end == var || *end != '\0' || errno == ERANGE || value < 1) return 0;
  // RcppParallel carries the grain size as an int; any grain of at least n
  // already means a single chunk, so a larger value loses nothing.
  return value > INT_MAX ? static_cast<std::size_t>(INT_MAX)
                         : static_cast<std::size_t>(value);
}

// Rows per chunk when the user has not chosen a grain size: enough work per
// chunk to pay for scheduling it. Never 1, so that RcppParallel takes it as
// an explicit request rather than falling back to the environment.
constexpr std::size_t DEFAULT_GRAIN = 1024;

void run_reduction(RPLogLikGrad& worker, std::size_t n) {
  // Threads do not survive fork(): a forked child (parallel::mclapply) sums
  // on the calling thread, as a single chunk would.
  if (RcppParallel::isProcessForkedChild()) {
    worker(0, n);
    return;
  }
  const std::size_t grain = env_grain_size();
  if (grain == 0 && n <= DEFAULT_GRAIN) {
    worker(0, n);
    return;
  }
  RcppParallel::parallelReduce(0, n, worker, grain == 0 ? DEFAULT_GRAIN : grain);
}

}  // namespace

Rcpp::List rp_negloglik_grad_cpp(Rcpp::NumericVector beta,
                                 Rcpp::NumericMatrix X,
                                 Rcpp::NumericMatrix dX,
                                 Rcpp::NumericMatrix X0,
                                 Rcpp::NumericVector entry,
                                 Rcpp::NumericVector logt,
                                 Rcpp::NumericVector event,
                                 int scale) {
  check_shapes(beta, X, dX, X0, entry, logt, event);
  RPLogLikGrad worker(X, dX, X0, entry, event, logt, beta, scale);
  run_reduction(worker, static_cast<std::size_t>(X.nrow()));

  const std::size_t p = worker.grad.size();
  Rcpp::NumericVector gradient(p);
  for (std::size_t k = 0; k < p; ++k) gradient[k] = -worker.grad[k];
  return Rcpp::List::create(
      Rcpp::Named("value") = Rcpp::NumericVector::create(-worker.loglik),
      Rcpp::Named("gradient") = gradient);
}
