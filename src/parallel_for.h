// How the routines whose work splits into independent units (each writing
// only its own part of the output) choose their threads: the estimated
// single-thread time of the call divided by the work each thread must have
// to pay for its start, capped by a positive RCPP_PARALLEL_NUM_THREADS or
// the processor count and by the number of units. Small calls run on the
// calling thread, and so does a forked child (parallel::mclapply()), where
// TBB's threads do not exist. The units, not the threads, decide the order
// of every sum, so the results do not depend on the threads.
//
// RCPP_PARALLEL_GRAIN_SIZE is not read: the grain passed to RcppParallel is
// always at least 2, which RcppParallel uses as given (a grain of 1 would
// make it read the variable, and a value of 0 there sends TinyThread's
// splitter into a loop that never ends).
#ifndef TAVREL_PARALLEL_FOR_H
#define TAVREL_PARALLEL_FOR_H

#include <RcppParallel.h>

#include <cstddef>
#include <thread>

namespace tavrel {

// Work (nanoseconds of one thread) that each thread must have before a call
// uses it; TinyThread creates its threads on every call, TBB keeps a pool.
constexpr double UNITS_TBB_WORK_PER_THREAD_NS = 100e3;
constexpr double UNITS_TINYTHREAD_WORK_PER_THREAD_NS = 500e3;

// Chunks per thread with TBB, so that threads slowed by other processes
// hand work to the others.
constexpr std::size_t UNITS_CHUNKS_PER_THREAD = 8;

// RCPP_PARALLEL_NUM_THREADS as RcppParallel reads it; 0 when unset,
// malformed or not positive.
inline std::size_t thread_cap_setting() {
  const int value = RcppParallel::resolveValue("RCPP_PARALLEL_NUM_THREADS", 0, 0);
  return value > 0 ? static_cast<std::size_t>(value) : 0;
}

inline bool tinythread_in_use() {
#if RCPP_PARALLEL_USE_TBB
  return RcppParallel::internal::backend() ==
         RcppParallel::internal::BACKEND_TINYTHREAD;
#else
  return true;
#endif
}

// Runs worker(begin, end) over the units [0, units), whose total work is
// estimated at work_ns nanoseconds of one thread.
inline void run_units(RcppParallel::Worker& worker, std::size_t units, double work_ns) {
  if (units == 0) return;
  if (RcppParallel::isProcessForkedChild()) {
    worker(0, units);
    return;
  }
  const bool tinythread = tinythread_in_use();
  double fit = work_ns / (tinythread ? UNITS_TINYTHREAD_WORK_PER_THREAD_NS
                                     : UNITS_TBB_WORK_PER_THREAD_NS);
  const double by_size = static_cast<double>(units / 2);
  if (fit > by_size) fit = by_size;
  const std::size_t cap = fit < 2 ? 1 : thread_cap_setting();
  if (fit < 2 || cap == 1) {
    worker(0, units);
    return;
  }
  const std::size_t cores = cap > 0 ? 0 : std::thread::hardware_concurrency();
  const std::size_t allowed = cap > 0 ? cap : (cores > 0 ? cores : 1);
  const std::size_t m =
      fit >= static_cast<double>(allowed) ? allowed : static_cast<std::size_t>(fit);
  if (m < 2) {
    worker(0, units);
    return;
  }
  if (tinythread) {
    // One thread per chunk: m chunks.
    const std::size_t grain = units / m;
    RcppParallel::parallelFor(0, units, worker, grain > 2 ? grain : 2);
    return;
  }
  const std::size_t grain = units / (UNITS_CHUNKS_PER_THREAD * m);
  const int threads = m >= allowed && cap == 0 ? -1 : static_cast<int>(m);
  RcppParallel::parallelFor(0, units, worker, grain > 2 ? grain : 2, threads);
}

}  // namespace tavrel

#endif
