# The thread policy of src/threads.h, one rule at a time (rp_threads() is
# the limit of a call now; the plan routine is the throttle of a call of a
# given size). Every environment variable a test sets is put back.

policy_vars <- c("RCPP_PARALLEL_NUM_THREADS", "RCPP_PARALLEL_GRAIN_SIZE",
                 "OMP_THREAD_LIMIT", "_R_CHECK_LIMIT_CORES_", "RCPP_PARALLEL_STACK_SIZE")

# Runs `code` with the policy's variables unset, then `vars` set, and puts
# every one of them back afterwards.
with_policy_env <- function(vars, code) {
  old <- Sys.getenv(policy_vars, unset = NA, names = TRUE)
  on.exit({
    set <- !is.na(old)
    Sys.unsetenv(policy_vars)
    if (any(set)) do.call(Sys.setenv, as.list(old[set]))
  })
  Sys.unsetenv(policy_vars)
  if (length(vars)) do.call(Sys.setenv, as.list(vars))
  force(code)
}

plan <- function(units, work_ns, min_chunk = 2, rows_per_unit = 0) {
  .Call("_tavrel_thread_plan_cpp", units, work_ns, min_chunk, rows_per_unit,
        PACKAGE = "tavrel")
}

test_that("the limit is the processors, lowered by each setting", {
  cpus <- with_policy_env(character(), rp_threads())
  expect_true(cpus >= 1L && cpus <= parallel::detectCores())
  two <- min(cpus, 2L)
  cases <- list(
    list(c(RCPP_PARALLEL_NUM_THREADS = "1"), 1L),
    list(c(RCPP_PARALLEL_NUM_THREADS = "2"), two),
    list(c(RCPP_PARALLEL_NUM_THREADS = " 2 "), two),
    # More than the processors is lowered to them.
    list(c(RCPP_PARALLEL_NUM_THREADS = "100000"), cpus),
    # Not a whole number from 1 to INT_MAX: ignored.
    list(c(RCPP_PARALLEL_NUM_THREADS = "0"), cpus),
    list(c(RCPP_PARALLEL_NUM_THREADS = "-3"), cpus),
    list(c(RCPP_PARALLEL_NUM_THREADS = "abc"), cpus),
    list(c(RCPP_PARALLEL_NUM_THREADS = "2x"), cpus),
    list(c(RCPP_PARALLEL_NUM_THREADS = "3000000000"), cpus),
    list(c(OMP_THREAD_LIMIT = "1"), 1L),
    list(c(OMP_THREAD_LIMIT = "2", RCPP_PARALLEL_NUM_THREADS = "8"), two),
    list(c(OMP_THREAD_LIMIT = "0"), cpus),
    # R CMD check --as-cran sets _R_CHECK_LIMIT_CORES_ = TRUE; only "false"
    # (in any case) leaves the limit alone.
    list(c(`_R_CHECK_LIMIT_CORES_` = "TRUE"), two),
    list(c(`_R_CHECK_LIMIT_CORES_` = "warn"), two),
    list(c(`_R_CHECK_LIMIT_CORES_` = "TRUE", RCPP_PARALLEL_NUM_THREADS = "8"), two),
    list(c(`_R_CHECK_LIMIT_CORES_` = "TRUE", RCPP_PARALLEL_NUM_THREADS = "1"), 1L),
    list(c(`_R_CHECK_LIMIT_CORES_` = "false"), cpus),
    list(c(`_R_CHECK_LIMIT_CORES_` = "FALSE"), cpus),
    list(c(`_R_CHECK_LIMIT_CORES_` = ""), cpus)
  )
  for (case in cases) {
    info <- paste(names(case[[1]]), case[[1]], sep = "=", collapse = ", ")
    expect_identical(with_policy_env(case[[1]], rp_threads()), case[[2]], info = info)
  }
  # `threads` and the option, as a fit takes them, are set for the call only.
  with_policy_env(c(RCPP_PARALLEL_NUM_THREADS = "7"), {
    expect_identical(rp_threads(threads = 1), 1L)
    withr_option <- options(tavrel.threads = 1)
    on.exit(options(withr_option), add = TRUE)
    expect_identical(rp_threads(), 1L)
    expect_identical(Sys.getenv("RCPP_PARALLEL_NUM_THREADS"), "7")
  })
  expect_error(rp_threads(threads = 0), "`threads` must be a whole number of at least 1")
})

test_that("RcppParallel::setThreadOptions() sets the limit", {
  with_policy_env(character(), {
    RcppParallel::setThreadOptions(numThreads = 1)
    expect_identical(rp_threads(), 1L)
    RcppParallel::setThreadOptions(numThreads = "auto")
    expect_identical(rp_threads(), with_policy_env(character(), rp_threads()))
  })
})

test_that("a process pinned to one CPU, and a forked child, use one thread", {
  skip_on_os("windows")
  child <- parallel::mcparallel(rp_threads())
  expect_identical(parallel::mccollect(child)[[1]], 1L)
  taskset <- Sys.which("taskset")
  skip_if(!nzchar(taskset), "taskset is not available")
  lib <- dirname(find.package("tavrel"))
  code <- sprintf("cat(tavrel::rp_threads(), tavrel::rp_threads(threads = 4))")
  out <- with_policy_env(character(), suppressWarnings(system2(
    taskset, c("-c", "0", file.path(R.home("bin"), "Rscript"), "--vanilla", "-e",
               shQuote(code)),
    stdout = TRUE, stderr = FALSE, env = paste0("R_LIBS=", lib))))
  skip_if(length(out) == 0L, "could not start a pinned R process")
  expect_identical(out, "1 1")
})

test_that("a call gets the threads its work pays for, in chunks of its units", {
  with_policy_env(c(RCPP_PARALLEL_NUM_THREADS = "2"), {
    skip_if(rp_threads() < 2L, "one processor")
    # 0.1 ms of work per thread with TBB (the backend of these tests).
    expect_identical(plan(1e6, 1.9e5), c(threads = 1, grain = 1e6))
    expect_identical(plan(1e6, 2e5), c(threads = 2, grain = 1e6 / 32))
    # One thread per min_chunk units at most, and no chunk below it (or 2).
    expect_identical(plan(7, 1e9, min_chunk = 4), c(threads = 1, grain = 7))
    expect_identical(plan(8, 1e9, min_chunk = 4), c(threads = 2, grain = 4))
    expect_identical(plan(8, 1e9, min_chunk = 0), c(threads = 2, grain = 2))
    expect_identical(plan(0, 1e9), c(threads = 1, grain = 0))
    # A grain in rows for routines whose units are blocks of rows: rounded
    # up to whole blocks, at least min_chunk, on the limit's threads however
    # little the work; ignored by the other routines.
    Sys.setenv(RCPP_PARALLEL_GRAIN_SIZE = "3001")
    expect_identical(plan(100, 1, rows_per_unit = 1024), c(threads = 2, grain = 3))
    expect_identical(plan(100, 1, min_chunk = 5, rows_per_unit = 1024),
                     c(threads = 2, grain = 5))
    expect_identical(plan(100, 1), c(threads = 1, grain = 100))
    Sys.setenv(RCPP_PARALLEL_GRAIN_SIZE = "0")
    expect_identical(plan(100, 1, rows_per_unit = 1024), c(threads = 1, grain = 100))
    # The limit caps the throttle.
    Sys.setenv(RCPP_PARALLEL_NUM_THREADS = "1")
    expect_identical(plan(1e6, 1e12), c(threads = 1, grain = 1e6))
  })
  expect_error(plan(-1, 1), "must be counts")
  expect_error(plan(1, NaN), "`work_ns` must be a non-negative number")
})

test_that("predict(threads = ) holds for every compiled routine of the call", {
  fit <- rp_fit(survival::Surv(time, status) ~ age, data = survival::lung, df = 2,
                threads = 1)
  nd <- data.frame(age = c(50, 70))
  seen <- character()
  ns <- asNamespace("tavrel")
  record <- function() seen <<- c(seen, Sys.getenv("RCPP_PARALLEL_NUM_THREADS"))
  for (f in c("row_rmst_sums", "row_quadform")) {
    suppressMessages(trace(f, as.call(list(record)), where = ns, print = FALSE))
  }
  on.exit(for (f in c("row_rmst_sums", "row_quadform")) {
    suppressMessages(untrace(f, where = ns))
  }, add = TRUE)
  old <- options(tavrel.threads = 2)
  on.exit(options(old), add = TRUE)
  before <- Sys.getenv("RCPP_PARALLEL_NUM_THREADS", unset = NA)
  predict(fit, nd, type = "rmst", times = 500, se.fit = TRUE, threads = 1)
  expect_true(length(seen) >= 2)
  expect_true(all(seen == "1"))
  expect_identical(Sys.getenv("RCPP_PARALLEL_NUM_THREADS", unset = NA), before)
  # Without `threads`, the option.
  seen <- character()
  predict(fit, nd, type = "rmst", times = 500, se.fit = TRUE)
  expect_true(length(seen) >= 2 && all(seen == "2"))
})
