# Thread count of one fit.
#
# The likelihood routine sums over observations with RcppParallel, which
# reads RCPP_PARALLEL_NUM_THREADS on every call. A fit sets that variable for
# its own duration and puts the previous value (or its absence) back when it
# returns or fails. The variable is set directly rather than through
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
