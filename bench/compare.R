# Two builds of tavrel compared in one run: the small-data ratios to
# survreg, the fit's own cost at 10^6 rows and the peak memory of fits.
#
#   Rscript bench/compare.R LIB_BEFORE LIB_AFTER
#
# Each measurement runs in child processes, one per build and round, the
# builds in alternating order, so that the load of a shared machine falls
# on both alike; within a child the tools are timed in interleaved rounds
# (bench/fit_profile.R's interleaved()). Reported: medians over the
# children. The peak memory comes from bench/memory.R with both libraries.

args <- commandArgs(trailingOnly = TRUE)
if (length(args) != 2L) stop("usage: Rscript bench/compare.R LIB_BEFORE LIB_AFTER")
libs <- normalizePath(args)
names(libs) <- c("before", "after")
bench_dir <- local({
  arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(arg)) dirname(normalizePath(sub("^--file=", "", arg[1L]))) else "bench"
})
children <- as.integer(Sys.getenv("BENCH_CHILDREN", "5"))

child <- function(lib, what) {
  code <- sprintf('
    suppressPackageStartupMessages({
      library(tavrel, lib.loc = "%s")
      library(survival)
    })
    source("%s")
    make_surv <- function(n, seed = 2) {
      set.seed(seed)
      d <- data.frame(x1 = rnorm(n), x2 = rbinom(n, 1, 0.4), x3 = runif(n))
      lp <- 0.5 * d$x1 - 0.4 * d$x2 + 0.3 * d$x3
      t <- (-log(runif(n)) / exp(lp - 2))^(1 / 1.3)
      cens <- runif(n, 0, 2 * stats::median(t))
      d$time <- pmin(t, cens)
      d$status <- as.numeric(t <= cens)
      d
    }
    fml <- Surv(time, status) ~ x1 + x2 + x3
    what <- "%s"
    if (what == "small") {
      d <- make_surv(1000)
      fit3 <- rp_fit(fml, data = d, df = 3)
      Z <- as.matrix(d[c("x1", "x2", "x3")])
      logt <- log(d$time)
      X <- tavrel:::rp_design(fit3$basis, logt, Z)
      dX <- tavrel:::rp_design(fit3$basis, logt, Z, deriv = TRUE)
      ev <- as.double(d$status)
      entry <- numeric(1000)
      r <- interleaved(list(
        survreg = function() survreg(fml, data = d, dist = "weibull"),
        fit = function() rp_fit(fml, data = d, df = 3),
        fitter = function() rp_fitter(X, dX, matrix(0), entry, logt, ev)),
        rounds = 11L, reps = rep(40L, 3L))
      cat("RESULT", 1000 * r$median, median(r$times[, 1] / r$times[, 2]),
          median(r$times[, 1] / r$times[, 3]), "\\n")
    } else {
      d <- make_surv(1e6)
      fit5 <- rp_fit(fml, data = d, df = 5)
      Z <- as.matrix(d[c("x1", "x2", "x3")])
      logt <- log(d$time)
      X <- tavrel:::rp_design(fit5$basis, logt, Z)
      dX <- tavrel:::rp_design(fit5$basis, logt, Z, deriv = TRUE)
      ev <- as.double(d$status)
      entry <- numeric(1e6)
      b5 <- coef(fit5)
      w1 <- rep(1, 1e6)
      bh0 <- numeric(1e6)
      ext_call <- get("negloglik_ext_call", asNamespace("tavrel"))
      r <- interleaved(list(
        fit = function() rp_fit(fml, data = d, df = 5),
        frame = function() {
          mf <- model.frame(fml, data = d)
          model.matrix(attr(mf, "terms"), mf)
        },
        vgh = function() ext_call(b5, X, dX, matrix(0), entry, logt, ev, 0L, w1, bh0,
                                  TRUE, FALSE)),
        rounds = 7L, reps = c(1L, 1L, 10L))
      cat("RESULT", 1000 * r$median,
          median((r$times[, "fit"] - r$times[, "frame"]) / r$times[, "vgh"]), "\\n")
    }
  ', lib, file.path(bench_dir, "fit_profile.R"), what)
  f <- tempfile(fileext = ".R")
  writeLines(code, f)
  on.exit(unlink(f))
  out <- system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", f), stdout = TRUE)
  res <- grep("^RESULT", out, value = TRUE)
  as.numeric(strsplit(trimws(sub("^RESULT", "", res)), " +")[[1]])
}

collect <- function(what) {
  out <- list(before = list(), after = list())
  for (k in seq_len(children)) {
    for (b in sample(names(libs))) out[[b]][[k]] <- child(libs[[b]], what)
    cat(sprintf("  [%s: child %d of %d done]\n", what, k, children))
  }
  lapply(out, function(x) apply(do.call(rbind, x), 2, median))
}

small <- collect("small")
own <- collect("own")
rows <- rbind(
  c("n = 1000: survreg ms", small$before[1], small$after[1]),
  c("n = 1000: rp_fit(df = 3) ms", small$before[2], small$after[2]),
  c("n = 1000: rp_fitter() ms", small$before[3], small$after[3]),
  c("n = 1000: survreg / rp_fit(df = 3)", small$before[4], small$after[4]),
  c("n = 1000: survreg / rp_fitter()", small$before[5], small$after[5]),
  c("n = 10^6, df = 5: rp_fit() ms", own$before[1], own$after[1]),
  c("n = 10^6: model.frame() + model.matrix() ms", own$before[2], own$after[2]),
  c("n = 10^6: one evaluation with the Hessian ms", own$before[3], own$after[3]),
  c("n = 10^6: (rp_fit() - frame) / one evaluation", own$before[4], own$after[4]))
cat("\n| measure | before | after |\n|---:|---:|---:|\n")
for (i in seq_len(nrow(rows))) {
  cat(sprintf("| %s | %.2f | %.2f |\n", rows[i, 1], as.numeric(rows[i, 2]),
              as.numeric(rows[i, 3])))
}
cat(sprintf("\nMedians over %d child processes per build, alternating builds.\n\n", children))

# Peak memory, both builds in alternation.
system2(file.path(R.home("bin"), "Rscript"), c(file.path(bench_dir, "memory.R"), libs))
