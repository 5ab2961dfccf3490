# A user interrupt (Ctrl-C, SIGINT) during a long run of likelihood calls.
# R notices the signal between native calls, on its own thread (the
# reduction itself is short and does not poll), so the interrupt must arrive
# as an R condition, leave the process able to compute, and leave no extra
# threads behind: never more than R's own thread plus the thread limit (how
# many pool threads TBB keeps within that limit is its own affair), and
# with the TinyThread backend none but R's own.

interrupt_child_code <- c(
  "library(tavrel)",
  "threads <- function() as.integer(sub('Threads:[[:space:]]*', '',",
  "  grep('^Threads:', readLines('/proc/self/status'), value = TRUE)))",
  "dir <- Sys.getenv('HANDSHAKE_DIR')",
  "set.seed(5); n <- 100000L; p <- 5L",
  "X <- matrix(rnorm(n * p, sd = 0.3), n); dX <- matrix(runif(n * p), n)",
  "lt <- rnorm(n); ev <- rep(c(1, 0), length.out = n)",
  "f <- function() rp_negloglik(rep(0.1, p), X, dX, matrix(0), numeric(n), lt, ev)$value",
  "ref <- f()",
  "counts <- threads()",
  "for (round in 1:3) {",
  "  ready <- file.path(dir, sprintf('ready-%d', round))",
  "  got <- tryCatch({",   # 'ready' is written inside, so the signal lands here
  "    for (i in 1:1e6) {",
  "      f()",
  "      if (i == 1) {",   # written whole, then renamed: the parent never reads half a file
  "        writeLines(as.character(Sys.getpid()), paste0(ready, '.part'))",
  "        file.rename(paste0(ready, '.part'), ready)",
  "      }",
  "    }",
  "    'not interrupted'",
  "  }, interrupt = function(e) 'interrupted')",
  "  counts <- c(counts, threads())",
  "  if (got != 'interrupted' || !isTRUE(all.equal(f(), ref, tolerance = 1e-12))) break",
  "}",
  "writeLines(c(got, counts), file.path(dir, 'done'))",
  "cat(got, counts, '\\n')"
)

# Waits for `path`, or until the child has written its last file.
wait_for <- function(path, seconds, done = file.path(dirname(path), "done")) {
  deadline <- Sys.time() + seconds
  while (!file.exists(path) && !file.exists(done) && Sys.time() < deadline) Sys.sleep(0.05)
  file.exists(path)
}

test_that("an interrupt stops a loop of likelihood calls and leaves no threads behind", {
  skip_on_os(c("windows", "mac", "solaris"))
  skip_if_not(file.exists("/proc/self/status"))
  for (backend in c("tbb", "tinythread")) {
    dir <- tempfile("handshake")
    dir.create(dir)
    script <- file.path(dir, "child.R")
    writeLines(c(sprintf(".libPaths(c(%s))", paste(deparse(.libPaths()), collapse = "")),
                 interrupt_child_code), script)
    log <- file.path(dir, "child.log")
    system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(script)),
            stdout = log, stderr = log, wait = FALSE,
            env = c(sprintf("HANDSHAKE_DIR=%s", shQuote(dir)),
                    sprintf("RCPP_PARALLEL_BACKEND=%s", backend),
                    "RCPP_PARALLEL_NUM_THREADS=2"))
    pid <- NA_integer_
    for (round in 1:3) {
      ready <- file.path(dir, sprintf("ready-%d", round))
      if (!wait_for(ready, 60)) break
      pid <- as.integer(readLines(ready))
      Sys.sleep(0.1)   # some calls into the loop
      tools::pskill(pid, tools::SIGINT)
    }
    finished <- wait_for(file.path(dir, "done"), 60)
    if (!finished && !is.na(pid)) tools::pskill(pid, tools::SIGKILL)
    info <- paste(c(backend, if (file.exists(log)) tail(readLines(log), 10)), collapse = "\n")
    expect(finished, paste("the child did not finish after three interrupts:", info))
    if (finished) {
      done <- readLines(file.path(dir, "done"))
      expect_identical(done[1], "interrupted", info = info)
      counts <- as.integer(done[-1])
      expect_length(counts, 4)   # before, and after each of the three rounds
      # The limit is 2 threads (RCPP_PARALLEL_NUM_THREADS below).
      expect_true(all(counts <= 1L + 2L), info = paste(info, toString(counts)))
      if (backend == "tinythread") expect_true(all(counts == 1L), info = toString(counts))
    }
    unlink(dir, recursive = TRUE)
  }
})

test_that("an interrupt stops a long rp_fit() and restores its thread setting", {
  skip_on_os(c("windows", "mac", "solaris"))
  skip_if_not(file.exists("/proc/self/status"))
  dir <- tempfile("handshake")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  code <- c(
    "library(tavrel)",
    "threads <- function() as.integer(sub('Threads:[[:space:]]*', '',",
    "  grep('^Threads:', readLines('/proc/self/status'), value = TRUE)))",
    "dir <- Sys.getenv('HANDSHAKE_DIR')",
    "set.seed(1); n <- 200000",
    "d <- data.frame(x = rnorm(n), z = rbinom(n, 1, 0.5))",
    "d$time <- rweibull(n, 1.3, exp(1 + 0.3 * d$x)); d$status <- rbinom(n, 1, 0.8)",
    "fit <- function() suppressWarnings(",
    "  rp_fit(survival::Surv(time, status) ~ x + z, data = d, df = 5, threads = 2))",
    "env_before <- Sys.getenv('RCPP_PARALLEL_NUM_THREADS', 'unset')",
    "in_fit <- NA",
    "got <- tryCatch(withCallingHandlers({",
    "    writeLines(as.character(Sys.getpid()), file.path(dir, 'ready.part'))",
    "    file.rename(file.path(dir, 'ready.part'), file.path(dir, 'ready'))",
    "    for (i in 1:100) fit()",
    "    'not interrupted'",
    "  }, interrupt = function(e) {",   # was a fit running when it arrived?
    "    in_fit <<- any(vapply(sys.calls(), function(cl) identical(cl[[1]], quote(fit)), NA))",
    "  }), interrupt = function(e) 'interrupted')",
    "after <- threads()",
    "small <- rp_fit(survival::Surv(time, status) ~ x, data = d[1:500, ], df = 2, threads = 1)",
    "writeLines(c(got, in_fit, env_before, Sys.getenv('RCPP_PARALLEL_NUM_THREADS', 'unset'),",
    "             after, length(coef(small))), file.path(dir, 'done'))"
  )
  script <- file.path(dir, "child.R")
  writeLines(c(sprintf(".libPaths(c(%s))", paste(deparse(.libPaths()), collapse = "")), code),
             script)
  log <- file.path(dir, "child.log")
  system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(script)),
          stdout = log, stderr = log, wait = FALSE,
          env = c(sprintf("HANDSHAKE_DIR=%s", shQuote(dir)), "RCPP_PARALLEL_NUM_THREADS=1"))
  started <- wait_for(file.path(dir, "ready"), 120)
  pid <- NA_integer_
  if (started) {
    Sys.sleep(1)   # the first fit takes a few seconds
    pid <- as.integer(readLines(file.path(dir, "ready")))
    tools::pskill(pid, tools::SIGINT)
  }
  finished <- wait_for(file.path(dir, "done"), 120)
  if (!finished && !is.na(pid)) tools::pskill(pid, tools::SIGKILL)
  info <- if (file.exists(log)) paste(tail(readLines(log), 10), collapse = "\n") else ""
  expect(started && finished, paste("the child did not finish after the interrupt:", info))
  if (finished) {
    done <- readLines(file.path(dir, "done"))
    expect_identical(done[1:2], c("interrupted", "TRUE"), info = info)
    # rp_fit() had set two threads for the fit; the setting is restored.
    expect_identical(done[4], done[3])
    expect_lte(as.integer(done[5]), 1L + 2L)   # R's thread and at most the fit's 2
    expect_identical(done[6], "4")        # and the process still fits models
  }
})
