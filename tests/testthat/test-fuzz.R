# Random arguments for every registered routine (see fuzz-driver.R for what
# is drawn and what is checked). The calls run in a child R process, so a
# crash or a stall fails this test instead of ending the test run. The
# long run is `make fuzz`.

run_fuzz <- function(seed, calls, timeout = 120) {
  progress <- tempfile()
  on.exit(unlink(progress))
  out <- suppressWarnings(system2(
    file.path(R.home("bin"), "Rscript"),
    c("--vanilla", shQuote(test_path("fuzz-driver.R")), seed, calls, shQuote(progress), 2),
    stdout = TRUE, stderr = TRUE, timeout = timeout,
    env = c(sprintf("R_LIBS=%s", shQuote(paste(.libPaths(), collapse = .Platform$path.sep))),
            "RCPP_PARALLEL_NUM_THREADS=2")
  ))
  status <- attr(out, "status")
  last <- if (file.exists(progress)) readLines(progress, warn = FALSE) else character()
  list(out = out, status = if (is.null(status)) 0L else status,
       last = if (length(last)) last[length(last)] else NA_character_)
}

test_that("random arguments give a result of the right shape or an R error", {
  seed <- 20261220L
  res <- run_fuzz(seed, 3000L)
  summary <- grep("^fuzz: ", res$out, value = TRUE)
  if (res$status != 0L || length(summary) != 1L) {
    fail(paste(c(sprintf("fuzz child exited with status %s during case %s (replay: Rscript fuzz-driver.R %d replay %s)",
                         res$status, res$last, seed, res$last),
                 tail(res$out, 30)), collapse = "\n"))
    return(invisible())
  }
  expect_match(summary, "3000 calls, .* 0 problems")
  # Both outcomes are well represented, so the predictions are exercised.
  counts <- as.integer(regmatches(summary, gregexpr("[0-9]+", summary))[[1]])
  expect_gt(counts[2], 600)   # returned a result
  expect_gt(counts[3], 600)   # raised an R error
})
