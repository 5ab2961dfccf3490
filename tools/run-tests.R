# Runs the test suite and then every example of the installed tavrel, in
# this R process, and prints the test counts. Used by tools/sanitize.sh and
# tools/valgrind.sh, which start R under the memory checker of their choice.
#
#   Rscript tools/run-tests.R TESTDIR [what]
#
# TESTDIR is the package's tests/testthat; `what` is "all" (default),
# "tests" or "examples". tavrel is loaded from the first library on
# .libPaths() that has it (set R_LIBS to choose the build). Exits with
# status 1 when a test fails or errors or an example fails.
args <- commandArgs(trailingOnly = TRUE)
test_dir <- args[1L]
what <- if (length(args) > 1L) args[2L] else "all"
if (is.na(test_dir) || !dir.exists(test_dir)) stop("usage: run-tests.R TESTDIR [all|tests|examples]")

# Plots of tests and examples go to a device that writes no file.
options(device = function(...) grDevices::pdf(file = NULL, ...))
lib <- dirname(find.package("tavrel"))
cat("tavrel from", lib, "\n")
ok <- TRUE

if (what %in% c("all", "tests")) {
  res <- testthat::test_dir(test_dir, package = "tavrel", load_package = "installed",
                            reporter = "summary", stop_on_failure = FALSE)
  df <- as.data.frame(res)
  failed <- sum(df$failed) + sum(df$error)
  cat(sprintf("tests: %d passed, %d failed, %d skipped, %d warnings\n",
              sum(df$passed), failed, sum(df$skipped), sum(df$warning)))
  if (failed > 0) ok <- FALSE
}

if (what %in% c("all", "examples")) {
  suppressPackageStartupMessages(library(tavrel, lib.loc = lib))
  db <- tools::Rd_db("tavrel", lib.loc = lib)
  n_run <- 0L
  for (topic in names(db)) {
    ex <- tempfile(fileext = ".R")
    tools::Rd2ex(db[[topic]], ex, commentDontrun = TRUE, commentDonttest = FALSE)
    if (!file.exists(ex)) next
    cat("--- example", topic, "\n")
    r <- tryCatch({
      source(ex, echo = TRUE, local = new.env(parent = globalenv()),
             max.deparse.length = Inf)
      TRUE
    }, error = function(e) {
      cat("example", topic, "failed:", conditionMessage(e), "\n")
      FALSE
    })
    unlink(ex)
    n_run <- n_run + 1L
    if (!r) ok <- FALSE
  }
  cat(sprintf("examples: %d topics run\n", n_run))
}

if (!ok) quit(status = 1)
