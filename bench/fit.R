# Benchmark of rp_fit() against survival::survreg() on simulated Weibull
# data with three covariates, and a breakdown of where a large fit spends
# its time. Run from the package root after installing the package:
#   Rscript bench/fit.R            (sizes 1e4, 1e5, 1e6)
#   Rscript bench/fit.R 1e5        (one size)
# Timings are medians of repeated runs; the machine is recorded at the top.

suppressPackageStartupMessages({
  library(tavrel)
  library(survival)
})

args <- commandArgs(trailingOnly = TRUE)
sizes <- if (length(args)) as.numeric(args) else c(1e4, 1e5, 1e6)
threads <- c(1L, min(8L, RcppParallel::defaultNumThreads()))

cat(sprintf("R %s, %s, %d cores, RcppParallel %s, survival %s, %s\n",
            getRversion(), R.version$platform, parallel::detectCores(),
            packageVersion("RcppParallel"), packageVersion("survival"),
            format(Sys.time(), tz = "UTC", usetz = TRUE)))

simulate <- function(n, seed = 1) {
  set.seed(seed)
  d <- data.frame(x1 = rnorm(n), x2 = rbinom(n, 1, 0.4), x3 = runif(n))
  lp <- 0.3 * d$x1 - 0.5 * d$x2 + 0.2 * d$x3
  t <- (-log(runif(n)) / exp(lp))^(1 / 1.3) * 5
  cens <- runif(n, 0, 10)
  d$time <- pmin(t, cens)
  d$status <- as.integer(t <= cens)
  d
}

median_time <- function(fun, reps) {
  stats::median(vapply(seq_len(reps), function(i) {
    gc(FALSE)
    system.time(fun())[["elapsed"]]
  }, numeric(1)))
}

rows <- list()
for (n in sizes) {
  d <- simulate(n)
  reps <- if (n >= 1e6) 3L else 5L
  f <- Surv(time, status) ~ x1 + x2 + x3
  t_sr <- median_time(function() survreg(f, data = d), reps)
  for (th in threads) {
    t_w <- median_time(function() rp_fit(f, data = d, df = 1, threads = th), reps)
    t_5 <- median_time(function() rp_fit(f, data = d, df = 5, threads = th), reps)
    rows[[length(rows) + 1L]] <- data.frame(
      n = n, threads = th, survreg_weibull = t_sr, rp_fit_df1 = t_w,
      rp_fit_df5 = t_5, ratio_df1 = t_w / t_sr)
  }
}
cat("\nMedian elapsed seconds (ratio_df1 = rp_fit df = 1 / survreg Weibull)\n")
print(do.call(rbind, rows), row.names = FALSE, digits = 3)

# Where the time of the largest fit goes: model frame and checks, design and
# conditioning, starting values, optimiser, Newton steps and Hessian.
n <- max(sizes)
d <- simulate(n)
ns <- asNamespace("tavrel")
Sys.setenv(RCPP_PARALLEL_NUM_THREADS = max(threads))
stamp <- function(expr) system.time(expr)[["elapsed"]]
count <- 0L
tr <- function() count <<- count + 1L
invisible(suppressMessages(trace("rp_negloglik", as.call(list(tr)), where = ns, print = FALSE)))
t_frame <- stamp(fr <- ns$rp_frame(model.frame(Surv(time, status) ~ x1 + x2 + x3, data = d)))
spec <- ns$check_knot_args(5, NULL, NULL, TRUE)
t_model <- stamp(m <- ns$rp_model(fr, spec, list(), "hazard", rp_control()))
t_start <- stamp(th0 <- ns$start_theta(m, NULL))
n_start <- count
count <- 0L
t_opt <- stamp(est <- ns$rp_optimise(m, NULL, rp_control()))
invisible(suppressMessages(untrace("rp_negloglik", where = ns)))
t_eval <- median(vapply(1:20, function(i) stamp(m$obj$fn(th0 + i * 1e-6)), numeric(1)))
cat(sprintf(paste0("\nn = %g, df = 5, %d threads: model frame %.2f s, design %.2f s, ",
                   "start %.2f s (%d evaluations), optimisation %.2f s ",
                   "(%d evaluations of %.1f ms each = %.2f s)\n"),
            n, max(threads), t_frame, t_model, t_start, n_start, t_opt, count,
            1000 * t_eval, count * t_eval))
