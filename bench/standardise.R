# Timing of rp_standardise() at registry scale: a population of 10^6 rows
# with 6 covariates, 100 times (or horizons), standard errors included.
# Run by hand, never by the tests:
#
#   Rscript bench/standardise.R            10^6 rows, 3 rounds per call
#   BENCH_N=200000 Rscript bench/standardise.R
#
# The models are fitted to 20 000 simulated rows; the time of a call grows
# with the rows of the population it averages over, not with those of the
# fit, so the population is a larger sample from the same distribution.
# Prints a table of medians (seconds) over the rounds; the calls are R code,
# single-threaded apart from the BLAS.

suppressPackageStartupMessages({
  library(tavrel)
  library(survival)
})

n_pop <- as.integer(Sys.getenv("BENCH_N", "1000000"))
rounds <- as.integer(Sys.getenv("BENCH_ROUNDS", "3"))

simulate <- function(n, seed) {
  set.seed(seed)
  d <- data.frame(x1 = rbinom(n, 1, 0.5), x2 = rnorm(n), x3 = runif(n),
                  x4 = rbinom(n, 1, 0.3), x5 = rnorm(n), x6 = rexp(n))
  lp <- with(d, 0.5 * x1 - 0.3 * x2 + 0.4 * x3 + 0.2 * x4 - 0.1 * x5 + 0.1 * x6)
  # Weibull-like event times with a time-varying effect of x1.
  t_ev <- (-log(runif(n)) / exp(lp - 2))^(1 / (1.3 + 0.3 * d$x1))
  t_c <- runif(n, 0.5, 15)
  d$time <- pmin(t_ev, t_c)
  d$status <- as.integer(t_ev <= t_c)
  d
}

train <- simulate(20000, 1)
pop <- simulate(n_pop, 2)
f <- Surv(time, status) ~ x1 + x2 + x3 + x4 + x5 + x6
fits <- list(
  hazard = rp_fit(f, data = train, df = 4, threads = 2),
  odds = rp_fit(f, data = train, df = 4, scale = "odds", threads = 2),
  normal = rp_fit(f, data = train, df = 4, scale = "normal", threads = 2),
  tvc = rp_fit(f, data = train, df = 4, tvc = list(x1 = 2), threads = 2)
)
times <- seq(0.1, 10, length.out = 100)
at <- list(x1 = c(0, 1))

cases <- list(
  "surv, hazard scale" = function() rp_standardise(fits$hazard, pop, times = times),
  "surv, odds scale" = function() rp_standardise(fits$odds, pop, times = times),
  "surv, normal scale" = function() rp_standardise(fits$normal, pop, times = times),
  "surv, 2 levels, difference" = function()
    rp_standardise(fits$hazard, pop, at = at, times = times, contrast = "difference"),
  "hazard, tvc" = function()
    rp_standardise(fits$tvc, pop, type = "hazard", times = times),
  "hazard, tvc, 2 levels, ratio" = function()
    rp_standardise(fits$tvc, pop, at = at, type = "hazard", times = times,
                   contrast = "ratio"),
  "rmst, 3 horizons" = function()
    rp_standardise(fits$hazard, pop, type = "rmst", times = c(2, 5, 10)),
  "rmst, 100 horizons, 2 levels" = function()
    rp_standardise(fits$hazard, pop, at = at, type = "rmst", times = times,
                   contrast = "difference"),
  "rmst, tvc, 100 horizons, 2 levels" = function()
    rp_standardise(fits$tvc, pop, at = at, type = "rmst", times = times,
                   contrast = "difference"),
  "quantile, 2 levels" = function()
    rp_standardise(fits$hazard, pop, at = at, type = "quantile", p = c(0.25, 0.5))
)

cat(sprintf("rp_standardise() over %d rows, 6 covariates, standard errors; %s\n",
            n_pop, R.version.string))
cat(sprintf("machine: %s, %s, %d cores\n", Sys.info()[["sysname"]],
            Sys.info()[["machine"]], parallel::detectCores()))
res <- data.frame(call = names(cases), median_s = NA_real_, min_s = NA_real_)
for (i in seq_along(cases)) {
  el <- vapply(seq_len(rounds), function(r) {
    gc(FALSE)
    system.time(cases[[i]]())[["elapsed"]]
  }, numeric(1))
  res$median_s[i] <- round(stats::median(el), 2)
  res$min_s[i] <- round(min(el), 2)
  cat(sprintf("%-36s %7.2f\n", names(cases)[i], res$median_s[i]))
}
cat("\n")
print(res, row.names = FALSE)
