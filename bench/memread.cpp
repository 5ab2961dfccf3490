// Reference loops for the likelihood benchmark. The memory-read floor: the
// least work that reads every element of X and dX once, split over rows with
// the same RcppParallel reduction (backend and threads) as the likelihood.
// Each chunk sums its slice of every column with four independent
// accumulators, so the loop is limited by memory, not by the adder.
// [[Rcpp::depends(RcppParallel)]]
#include <RcppParallel.h>
#include <Rcpp.h>

#include <cmath>
#include <cstddef>

struct ReadSum : public RcppParallel::Worker {
  const RcppParallel::RMatrix<double> X;
  const RcppParallel::RMatrix<double> dX;
  const std::size_t p;
  double total;

  ReadSum(const Rcpp::NumericMatrix& X_, const Rcpp::NumericMatrix& dX_, std::size_t p_)
      : X(X_), dX(dX_), p(p_), total(0.0) {}
  ReadSum(const ReadSum& other, RcppParallel::Split)
      : X(other.X), dX(other.dX), p(other.p), total(0.0) {}

  static double column_sum(const double* x, std::size_t len) {
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    std::size_t r = 0;
    for (; r + 4 <= len; r += 4) {
      s0 += x[r];
      s1 += x[r + 1];
      s2 += x[r + 2];
      s3 += x[r + 3];
    }
    for (; r < len; ++r) s0 += x[r];
    return (s0 + s1) + (s2 + s3);
  }

  void operator()(std::size_t begin, std::size_t end) {
    const std::size_t len = end - begin;
    for (std::size_t k = 0; k < p; ++k) {
      total += column_sum(&X(begin, k), len);
      total += column_sum(&dX(begin, k), len);
    }
  }

  void join(const ReadSum& rhs) { total += rhs.total; }
};

// [[Rcpp::export]]
double read_floor(Rcpp::NumericMatrix X, Rcpp::NumericMatrix dX, int p, int grain) {
  if (X.ncol() < p || dX.ncol() < p || dX.nrow() < X.nrow()) Rcpp::stop("bad shapes");
  ReadSum w(X, dX, static_cast<std::size_t>(p));
  RcppParallel::parallelReduce(0, X.nrow(), w, grain);
  return w.total;
}

// The compute ceiling of the machine: a reduction over n terms that calls
// the functions the likelihood calls per row on the hazard scale (exp, log
// and a division) and touches no memory, with the same threads. Its
// speed-up over one thread is the most any compute-bound loop can get on
// the machine as it is loaded at the time.
struct Busy : public RcppParallel::Worker {
  double total;
  Busy() : total(0.0) {}
  Busy(const Busy&, RcppParallel::Split) : total(0.0) {}
  void operator()(std::size_t begin, std::size_t end) {
    double s = 0.0;
    for (std::size_t i = begin; i < end; ++i) {
      const double x = 1e-9 * static_cast<double>(i);
      s += std::exp(-x) + std::log(1.0 + x) / (1.0 + x);
    }
    total += s;
  }
  void join(const Busy& rhs) { total += rhs.total; }
};

// [[Rcpp::export]]
double busy_loop(double n) {
  Busy w;
  RcppParallel::parallelReduce(0, static_cast<std::size_t>(n), w, 16384);
  return w.total;
}
