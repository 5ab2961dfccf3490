// The thread policy of every parallel routine of the library: how many
// threads a call may use, how many of them its work pays for, and how the
// work is cut into chunks for RcppParallel. R/threads.R is its R side
// (rp_threads(), and the `threads` arguments, which set
// RCPP_PARALLEL_NUM_THREADS for the duration of a call).
//
// The limit, thread_limit(), read on every call on the calling thread:
//   1. 1 in a forked child (parallel::mclapply()), where TBB's threads do
//      not exist;
//   2. otherwise the processors this process may run on: the CPUs of its
//      affinity mask (sched_getaffinity(), where the system has it; taskset,
//      cgroup cpusets and batch schedulers set it), else the processor count;
//   3. at most a positive RCPP_PARALLEL_NUM_THREADS
//      (RcppParallel::setThreadOptions(numThreads =), or `threads =`);
//   4. at most a positive OMP_THREAD_LIMIT;
//   5. at most 2 when _R_CHECK_LIMIT_CORES_ is set to anything but "false"
//      (R CMD check --as-cran sets it; parallel::detectCores() users read it
//      the same way).
// A value that is not a whole number from 1 to INT_MAX is ignored. An
// explicit count above the processors is lowered to them: more threads than
// CPUs only share them.
//
// The throttle, plan(): a call whose estimated single-thread time is
// work_ns gets at most work_ns / WORK_PER_THREAD_NS threads (more work per
// thread with TinyThread, which creates its threads on every call, than
// with TBB, which keeps a pool), at most one per min_chunk units and at
// most the limit; fewer than two run on the calling thread, so small calls
// are never slower for the threads. TBB then gets about CHUNKS_PER_THREAD
// chunks per thread (threads slowed by other processes hand work to the
// others) and TinyThread one chunk per thread. Routines whose units are
// rows or blocks of rows (the likelihoods) take a positive
// RCPP_PARALLEL_GRAIN_SIZE, in rows, as their chunk size instead (rounded
// up to whole units, at least min_chunk), with the limit as their thread
// count; other routines do not read it.
//
// Every grain passed to RcppParallel is at least 2: a grain of 1 would make
// RcppParallel read RCPP_PARALLEL_GRAIN_SIZE itself, where a 0 sends
// TinyThread's splitter into a loop that never ends.
//
// The threads and chunks decide only who computes a unit: every routine
// fixes the order of its sums by its units, so no result depends on them.
#ifndef TAVREL_THREADS_H
#define TAVREL_THREADS_H

#include <RcppParallel.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif

namespace tavrel {

// Work (nanoseconds of one thread) that each thread must have before a call
// uses it (bench/NOTES.md).
constexpr double TBB_WORK_PER_THREAD_NS = 100e3;
constexpr double TINYTHREAD_WORK_PER_THREAD_NS = 500e3;
constexpr std::size_t CHUNKS_PER_THREAD = 16;
constexpr std::size_t MIN_GRAIN = 2;

// The value of environment variable `name` when it is a whole number from 1
// to INT_MAX (surrounding blanks allowed), else 0.
inline std::size_t env_count(const char* name) {
  const char* s = std::getenv(name);
  if (s == nullptr) return 0;
  errno = 0;
  char* end = nullptr;
  const long v = std::strtol(s, &end, 10);
  if (end == s || errno == ERANGE) return 0;
  while (std::isspace(static_cast<unsigned char>(*end))) ++end;
  if (*end != '\0' || v < 1 || v > INT_MAX) return 0;
  return static_cast<std::size_t>(v);
}

// True when _R_CHECK_LIMIT_CORES_ asks for at most two cores: set, not
// empty and not "false" in any case, as parallel's checks read it.
inline bool check_limits_cores() {
  const char* s = std::getenv("_R_CHECK_LIMIT_CORES_");
  if (s == nullptr || *s == '\0') return false;
  const char* f = "false";
  std::size_t i = 0;
  for (; s[i] != '\0' && f[i] != '\0'; ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != f[i]) return true;
  }
  return !(s[i] == '\0' && f[i] == '\0');
}

// The CPUs this process may run on.
inline std::size_t processor_count() {
#if defined(__linux__) && defined(CPU_COUNT)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
#endif
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

// The most threads any call may use now (rules 1-5 above).
inline std::size_t thread_limit() {
  if (RcppParallel::isProcessForkedChild()) return 1;
  std::size_t n = processor_count();
  const std::size_t setting = env_count("RCPP_PARALLEL_NUM_THREADS");
  if (setting > 0 && setting < n) n = setting;
  const std::size_t omp = env_count("OMP_THREAD_LIMIT");
  if (omp > 0 && omp < n) n = omp;
  if (check_limits_cores() && n > 2) n = 2;
  return n;
}

inline bool tinythread_backend() {
#if RCPP_PARALLEL_USE_TBB
  return RcppParallel::internal::backend() == RcppParallel::internal::BACKEND_TINYTHREAD;
#else
  return true;
#endif
}

// How a call runs: on `threads` threads (1: on the calling thread) in
// chunks of `grain` units.
struct Plan {
  std::size_t threads;
  std::size_t grain;
};

// The plan for `units` units of work whose single-thread time is estimated
// at work_ns nanoseconds; no chunk has fewer than min_chunk units (at least
// 2), and with rows_per_unit > 0 a positive RCPP_PARALLEL_GRAIN_SIZE gives
// the rows of a chunk.
inline Plan plan(std::size_t units, double work_ns, std::size_t min_chunk,
                 std::size_t rows_per_unit = 0) {
  if (min_chunk < MIN_GRAIN) min_chunk = MIN_GRAIN;
  const Plan serial = {1, units};
  if (units < 2 * min_chunk) return serial;
  const std::size_t limit = thread_limit();
  if (limit < 2) return serial;
  const std::size_t env_grain =
      rows_per_unit > 0 ? env_count("RCPP_PARALLEL_GRAIN_SIZE") : 0;
  if (env_grain > 0) {
    const std::size_t grain = (env_grain - 1) / rows_per_unit + 1;
    return {limit, grain > min_chunk ? grain : min_chunk};
  }
  const bool tinythread = tinythread_backend();
  double fit = work_ns / (tinythread ? TINYTHREAD_WORK_PER_THREAD_NS : TBB_WORK_PER_THREAD_NS);
  const double by_size = static_cast<double>(units / min_chunk);
  if (fit > by_size) fit = by_size;
  if (!(fit >= 2)) return serial;
  const std::size_t m =
      fit >= static_cast<double>(limit) ? limit : static_cast<std::size_t>(fit);
  if (m < 2) return serial;
  // TinyThread makes one thread per chunk: m chunks.
  const std::size_t grain = tinythread ? units / m : units / (CHUNKS_PER_THREAD * m);
  return {m, grain > min_chunk ? grain : min_chunk};
}

// worker(0, units) on the plan's threads, as RcppParallel::parallelFor():
// the worker writes only its own units' outputs.
template <typename Worker>
void run_for(Worker& worker, std::size_t units, double work_ns, std::size_t min_chunk,
             std::size_t rows_per_unit = 0) {
  if (units == 0) return;
  const Plan p = plan(units, work_ns, min_chunk, rows_per_unit);
  if (p.threads < 2) {
    worker(0, units);
    return;
  }
  RcppParallel::parallelFor(0, units, worker, p.grain, static_cast<int>(p.threads));
}

// The same as RcppParallel::parallelReduce(): the worker has a split
// constructor and join().
template <typename Worker>
void run_reduce(Worker& worker, std::size_t units, double work_ns, std::size_t min_chunk,
                std::size_t rows_per_unit = 0) {
  if (units == 0) return;
  const Plan p = plan(units, work_ns, min_chunk, rows_per_unit);
  if (p.threads < 2) {
    worker(0, units);
    return;
  }
  RcppParallel::parallelReduce(0, units, worker, p.grain, static_cast<int>(p.threads));
}

// Units that each write only their own part of the output, no chunk
// smaller than two units.
template <typename Worker>
void run_units(Worker& worker, std::size_t units, double work_ns) {
  run_for(worker, units, work_ns, MIN_GRAIN);
}

}  // namespace tavrel

#endif
