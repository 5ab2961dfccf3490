// Row-wise quadratic forms g_i' V g_i of the rows of G (m x p, column-major)
// with a symmetric p x p matrix V: the delta-method variances of m estimates
// with gradients G. For row i, t_j = sum_k G[i, k] V[k, j] (k in order) and
// the result is sum_j t_j G[i, j] (j in order), the order in which
// rowSums((G %*% V) * G) adds them. Rows are independent and each is written
// by one worker, so the result does not depend on the threads; workers
// allocate nothing and never call R.
#include <RcppParallel.h>

#include <cstddef>
#include <string>

#include "threads.h"
#include "tavrel.h"

namespace {

// Rows per unit of work.
constexpr std::size_t QF_ROWS = 256;

struct QuadFormWorker : public RcppParallel::Worker {
  const double* G;
  const double* V;
  const std::size_t m, p;
  double* out;

  QuadFormWorker(const double* G_, const double* V_, std::size_t m_, std::size_t p_,
                 double* out_)
      : G(G_), V(V_), m(m_), p(p_), out(out_) {}

  void operator()(std::size_t begin, std::size_t end) {
    for (std::size_t unit = begin; unit < end; ++unit) {
      const std::size_t r0 = unit * QF_ROWS;
      const std::size_t r1 = m - r0 < QF_ROWS ? m : r0 + QF_ROWS;
      for (std::size_t i = r0; i < r1; ++i) {
        double s = 0.0;
        for (std::size_t j = 0; j < p; ++j) {
          const double* vj = V + j * p;
          double t = 0.0;
          for (std::size_t k = 0; k < p; ++k) t += G[i + k * m] * vj[k];
          s += t * G[i + j * m];
        }
        out[i] = s;
      }
    }
  }
};

}  // namespace

Rcpp::NumericVector rp_row_quadform_cpp(Rcpp::NumericMatrix G, Rcpp::NumericMatrix V) {
  const std::size_t m = static_cast<std::size_t>(G.nrow());
  const std::size_t p = static_cast<std::size_t>(G.ncol());
  if (static_cast<std::size_t>(V.nrow()) != p || static_cast<std::size_t>(V.ncol()) != p) {
    Rcpp::stop("`V` must be a " + std::to_string(p) + " x " + std::to_string(p) +
               " matrix, one row and column per column of `G`, not " +
               std::to_string(V.nrow()) + " x " + std::to_string(V.ncol()) + ".");
  }
  Rcpp::NumericVector out(static_cast<int>(m));
  if (m == 0) return out;
  QuadFormWorker worker(p > 0 ? G.begin() : nullptr, p > 0 ? V.begin() : nullptr, m, p,
                        out.begin());
  const std::size_t units = (m + QF_ROWS - 1) / QF_ROWS;
  const double work = static_cast<double>(m) * static_cast<double>(p * p + p) * 0.7;
  tavrel::run_units(worker, units, work);
  return out;
}
