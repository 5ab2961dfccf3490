// Sums over fixed blocks of work, for every likelihood (likelihood.cpp,
// mixture.cpp, interval.cpp, frailty.cpp).
//
// The work is cut into nb blocks by the data alone (rows, or whole
// clusters): blocks of block_rows(n) rows, 1024 up to n = 1024 MAX_BLOCKS
// and more beyond, so that there are never more than MAX_BLOCKS blocks and
// the buffer of their sums stays small (at most MAX_BLOCKS (p^2 + p + 2)
// doubles, 54 MB at p = 40, however many rows). A worker computes each
// block's sums from 0, in an order fixed by the code, and writes them to
// the block's own slot of a BlockBuffer; the slots are then added in block
// order on the calling thread. Threads and chunks decide only who computes
// a block, never the order of an addition, so the result is the same to
// the last bit for any thread count, grain and backend.
//
// run_blocks() runs a worker over the blocks with the threads of the
// library's policy (threads.h), a positive RCPP_PARALLEL_GRAIN_SIZE being
// the rows of a chunk.
#ifndef TAVREL_BLOCK_REDUCE_H
#define TAVREL_BLOCK_REDUCE_H

#include <Rcpp.h>
#include <RcppParallel.h>

#include <cstddef>
#include <vector>

#include "threads.h"

namespace tavrel_blocks {

// The rows of a summation block: SUM_ROWS, or a multiple of it such that n
// rows make at most MAX_BLOCKS blocks. A function of n alone.
constexpr std::size_t SUM_ROWS = 1024;
constexpr std::size_t MAX_BLOCKS = 4096;

inline std::size_t block_rows(std::size_t n) {
  const std::size_t per_block = n / MAX_BLOCKS + (n % MAX_BLOCKS != 0);
  const std::size_t units = per_block / SUM_ROWS + (per_block % SUM_ROWS != 0);
  return units > 1 ? units * SUM_ROWS : SUM_ROWS;
}

// The number of blocks of n rows in blocks of `rows`.
inline std::size_t block_count(std::size_t n, std::size_t rows) {
  return n / rows + (n % rows != 0);
}

struct BlockBuffer {
  std::size_t stride;
  std::vector<double> data;

  BlockBuffer(std::size_t nb, std::size_t stride_)
      : stride(stride_), data(nb * stride_, 0.0) {}

  double* slot(std::size_t block) { return data.data() + block * stride; }

  // The blocks' sums added in block order, each sum from 0.0.
  std::vector<double> total() const {
    std::vector<double> out(stride, 0.0);
    for (std::size_t at = 0; at < data.size(); at += stride) {
      for (std::size_t j = 0; j < stride; ++j) out[j] = out[j] + data[at + j];
    }
    return out;
  }
};

// Runs worker over the blocks [0, nb), `work_ns` being the estimated time
// of the whole call on one thread and `rows_per_block` the rows of a block,
// the unit of RCPP_PARALLEL_GRAIN_SIZE; no chunk is smaller than two
// blocks. The worker is an RcppParallel::Worker with a split constructor
// and a join().
template <typename Worker>
void run_blocks(Worker& worker, std::size_t nb, double work_ns,
                std::size_t rows_per_block = 1) {
  tavrel::run_reduce(worker, nb, work_ns, 2, rows_per_block);
}

// The result list of a likelihood routine from its totals (the
// log-likelihood, the count of penalised rows, the p gradient elements and,
// with `hessian`, the upper triangle of the Hessian, row by row): value,
// gradient and Hessian negated, the Hessian mirrored, then the scores
// (when `with_scores`) and the count. On the calling thread only.
inline Rcpp::List likelihood_result(const std::vector<double>& total, std::size_t p,
                                    bool hessian, SEXP scores, bool with_scores = true) {
  Rcpp::NumericVector gradient(static_cast<R_xlen_t>(p));
  for (std::size_t k = 0; k < p; ++k) gradient[k] = -total[2 + k];
  SEXP hess = R_NilValue;
  Rcpp::NumericMatrix hess_mat;
  if (hessian) {
    const double* H = total.data() + 2 + p;
    hess_mat = Rcpp::NumericMatrix(static_cast<int>(p), static_cast<int>(p));
    for (std::size_t j = 0; j < p; ++j) {
      for (std::size_t k = j; k < p; ++k) {
        const double h = -H[j * p + k];
        hess_mat(j, k) = h;
        hess_mat(k, j) = h;
      }
    }
    hess = hess_mat;
  }
  Rcpp::NumericVector value = Rcpp::NumericVector::create(-total[0]);
  Rcpp::NumericVector penalised = Rcpp::NumericVector::create(total[1]);
  if (!with_scores) {
    return Rcpp::List::create(Rcpp::Named("value") = value, Rcpp::Named("gradient") = gradient,
                              Rcpp::Named("hessian") = hess,
                              Rcpp::Named("penalised") = penalised);
  }
  return Rcpp::List::create(Rcpp::Named("value") = value, Rcpp::Named("gradient") = gradient,
                            Rcpp::Named("hessian") = hess, Rcpp::Named("scores") = scores,
                            Rcpp::Named("penalised") = penalised);
}

}  // namespace tavrel_blocks

#endif
