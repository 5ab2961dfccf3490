// Sums over fixed blocks of work, for the interval-censored and frailty
// likelihoods: the same contract as the reduction of likelihood.cpp.
//
// The work is cut into nb blocks by the data alone (rows, or whole
// clusters). A worker computes each block's sums from 0, in an order fixed
// by the code, and writes them to the block's own slot of a BlockBuffer; the
// slots are then added in block order on the calling thread. Threads and
// chunks decide only who computes a block, never the order of an addition,
// so the result is the same to the last bit for any thread count, grain and
// backend.
//
// run_blocks() chooses the threads for these and for the likelihood of
// likelihood.cpp: none in a forked child, a positive
// RCPP_PARALLEL_GRAIN_SIZE taken as given (in rows, rounded up to whole
// blocks), and otherwise as many threads as the estimated work pays for,
// capped by RCPP_PARALLEL_NUM_THREADS or the processor count; a chunk is
// never smaller than two blocks.
#ifndef TAVREL_BLOCK_REDUCE_H
#define TAVREL_BLOCK_REDUCE_H

#include <Rcpp.h>
#include <RcppParallel.h>

#include <cstddef>
#include <thread>
#include <vector>

namespace tavrel_blocks {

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

inline std::size_t env_setting(const char* name) {
  const int value = RcppParallel::resolveValue(name, 0, 0);
  return value > 0 ? static_cast<std::size_t>(value) : 0;
}

inline bool tinythread_backend() {
#if RCPP_PARALLEL_USE_TBB
  return RcppParallel::internal::backend() == RcppParallel::internal::BACKEND_TINYTHREAD;
#else
  return true;
#endif
}

// Work (in nanoseconds of one thread) that each thread must have before a
// call uses it. TBB keeps its threads between calls; TinyThread creates a
// thread for every chunk, which costs several times more (bench/NOTES.md).
constexpr double TBB_WORK_PER_THREAD_NS = 100e3;
constexpr double TINYTHREAD_WORK_PER_THREAD_NS = 500e3;

// Chunks with TBB: about CHUNKS_PER_THREAD for every thread, so that
// threads that start late or are slowed by other processes hand work to
// the others.
constexpr std::size_t CHUNKS_PER_THREAD = 16;

// The smallest chunk ever given, in blocks, whatever the environment says.
// A grain passed to RcppParallel is then never 1, the value that makes
// RcppParallel read RCPP_PARALLEL_GRAIN_SIZE again (where 0 would send
// TinyThread's splitter into a loop that never ends).
constexpr std::size_t MIN_CHUNK_BLOCKS = 2;

// Runs worker over the blocks [0, nb), `work_ns` being the estimated time
// of the whole call on one thread and `rows_per_block` the rows of a block,
// the unit of RCPP_PARALLEL_GRAIN_SIZE. The worker is an
// RcppParallel::Worker with a split constructor and a join().
template <typename Worker>
void run_blocks(Worker& worker, std::size_t nb, double work_ns,
                std::size_t rows_per_block = 1) {
  if (nb == 0) return;
  if (RcppParallel::isProcessForkedChild()) {
    worker(0, nb);
    return;
  }
  const std::size_t env_grain = env_setting("RCPP_PARALLEL_GRAIN_SIZE");
  if (env_grain > 0) {
    const std::size_t grain = (env_grain + rows_per_block - 1) / rows_per_block;
    RcppParallel::parallelReduce(0, nb, worker,
                                 grain > MIN_CHUNK_BLOCKS ? grain : MIN_CHUNK_BLOCKS);
    return;
  }
  const bool tinythread = tinythread_backend();
  double fit = work_ns / (tinythread ? TINYTHREAD_WORK_PER_THREAD_NS : TBB_WORK_PER_THREAD_NS);
  const double by_size = static_cast<double>(nb / MIN_CHUNK_BLOCKS);
  if (fit > by_size) fit = by_size;
  const std::size_t cap = fit < 2 ? 1 : env_setting("RCPP_PARALLEL_NUM_THREADS");
  if (fit < 2 || cap == 1) {
    worker(0, nb);
    return;
  }
  const std::size_t cores = cap > 0 ? 0 : std::thread::hardware_concurrency();
  const std::size_t allowed = cap > 0 ? cap : (cores > 0 ? cores : 1);
  const std::size_t m =
      fit >= static_cast<double>(allowed) ? allowed : static_cast<std::size_t>(fit);
  if (m < 2) {
    worker(0, nb);
    return;
  }
  if (tinythread) {
    RcppParallel::parallelReduce(0, nb, worker, nb / m);
    return;
  }
  const std::size_t tbb_grain = nb / (CHUNKS_PER_THREAD * m);
  const int threads = m >= allowed && cap == 0 ? -1 : static_cast<int>(m);
  RcppParallel::parallelReduce(0, nb, worker,
                               tbb_grain > MIN_CHUNK_BLOCKS ? tbb_grain : MIN_CHUNK_BLOCKS,
                               threads);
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
