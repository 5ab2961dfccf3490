#' Threads of tavrel's compiled routines
#'
#' `rp_threads()` returns the number of threads that a large call of
#' tavrel's compiled routines would use now, with `threads` as a fit or a
#' prediction would take it. Every routine that runs on several threads (the
#' likelihoods, the Hessians, the compiled design, the walk through a life
#' table, the population sums of the standardised and registry measures, the
#' restricted means and the standard errors of predictions) follows the same
#' policy, read on every call.
#'
#' @section The policy:
#' The most threads a call may use is the smallest of
#' * the processors this R process may run on: the CPUs of its affinity mask
#'   where the system has one (Linux; `taskset`, cgroup cpusets and batch
#'   schedulers set it), else the number of processors;
#' * `RCPP_PARALLEL_NUM_THREADS` when it is a positive whole number. It is
#'   what [RcppParallel::setThreadOptions()] sets, and what the `threads`
#'   argument of [rp_fit()], [predict.rp_fit()] and [rp_standardise()] sets
#'   for the duration of their call (by default `getOption("tavrel.threads")`,
#'   which the other functions use too; when that is unset, the variable is
#'   left alone). A count above the processors is lowered to them;
#' * `OMP_THREAD_LIMIT` when it is a positive whole number;
#' * 2 when `_R_CHECK_LIMIT_CORES_` is set to anything but `"false"`, as
#'   `R CMD check --as-cran` sets it (CRAN's policy of at most two cores);
#' * 1 in a forked child process (of `parallel::mclapply()`, say), where the
#'   threads of RcppParallel's TBB backend do not exist.
#'
#' Values that are not whole numbers from 1 to `.Machine$integer.max` are
#' ignored.
#'
#' Starting threads costs time on every call (more with RcppParallel's
#' TinyThread backend, `RCPP_PARALLEL_BACKEND = "tinythread"`, which creates
#' them anew each time, than with TBB, which keeps a pool), so a call uses
#' only as many threads as its work pays for: each routine estimates the
#' time one thread needs for the call (from its rows, coefficients, times
#' and nodes) and gives each thread at least 0.1 ms of it (0.5 ms with
#' TinyThread). Calls that would get fewer than two threads run on the
#' calling thread, so small data are never slower for the threads. With TBB
#' the work is split into about 16 chunks per thread, so that threads slowed
#' by other work on the machine hand work to the others; with TinyThread
#' into one chunk per thread. The likelihoods also take a positive
#' `RCPP_PARALLEL_GRAIN_SIZE` as the number of rows of a chunk (rounded up
#' to whole summation blocks, at least two), with the limit above as their
#' thread count; the other routines do not read it.
#'
#' No result depends on the threads: every sum is formed in an order fixed
#' by the data (the likelihoods sum their rows in blocks of 1024, more rows
#' per block beyond 2^22 rows so that there are at most 4096 blocks; see
#' [rp_negloglik()]), so every thread count, grain and backend gives the
#' same bits.
#'
#' @param threads `NULL` (default) for `getOption("tavrel.threads")`, or a
#'   whole number, as the `threads` argument of [rp_fit()] takes it.
#' @return The number of threads, an integer of at least 1.
#' @seealso [RcppParallel::setThreadOptions()].
#' @examples
#' rp_threads()
#' rp_threads(threads = 1)
#' @export
rp_threads <- function(threads = NULL) {
  with_threads(resolve_threads(threads),
               .Call("_tavrel_thread_limit_cpp", PACKAGE = "tavrel"))
}

# Thread count of one call.
#
# The compiled routines read RCPP_PARALLEL_NUM_THREADS on every call
# (src/threads.h). A call with `threads` sets that variable for its own
# duration and puts the previous value (or its absence) back when it returns
# or fails. The variable is set directly rather than through
# RcppParallel::setThreadOptions(), which would also reset the user's
# RCPP_PARALLEL_STACK_SIZE.

# NULL (leave the setting alone) or a whole number of threads.
resolve_threads <- function(threads) {
  what <- "`threads`"
  if (is.null(threads)) {
    threads <- getOption("tavrel.threads")
    if (is.null(threads)) return(NULL)
    what <- '`threads` (from `getOption("tavrel.threads")`)'
  }
  check_whole(threads, "threads", 1, what = what)
}

# Runs `code` with `threads` threads (NULL: unchanged) and restores the
# previous setting afterwards, also on error.
with_threads <- function(threads, code) {
  if (is.null(threads)) return(code)
  old <- Sys.getenv("RCPP_PARALLEL_NUM_THREADS", unset = NA)
  on.exit(
    if (is.na(old)) Sys.unsetenv("RCPP_PARALLEL_NUM_THREADS")
    else Sys.setenv(RCPP_PARALLEL_NUM_THREADS = old),
    add = TRUE
  )
  Sys.setenv(RCPP_PARALLEL_NUM_THREADS = threads)
  code
}
