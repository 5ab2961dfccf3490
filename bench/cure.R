# Timing of cure-model fits at registry scale: the non-mixture model (the
# ordinary likelihood routine on the constrained design) and the mixture
# model (its own routine), with a background hazard, 10^6 rows by default.
# Run by hand, never by the tests:
#
#   Rscript bench/cure.R                   10^6 rows, 3 rounds per call
#   BENCH_N=200000 BENCH_THREADS=4 Rscript bench/cure.R
#
# Prints medians (seconds) over the rounds of whole fits and of single
# evaluations of the mixture routine (value and gradient; with the
# Hessian), on one thread and on BENCH_THREADS threads (default 8), and
# the machine it ran on.

suppressPackageStartupMessages({
  library(tavrel)
  library(survival)
})

n <- as.integer(Sys.getenv("BENCH_N", "1000000"))
rounds <- as.integer(Sys.getenv("BENCH_ROUNDS", "3"))
threads <- as.integer(Sys.getenv("BENCH_THREADS", "8"))

# A registry-like cohort: three stages, age, a cure proportion by stage and
# age, Weibull excess mortality of the uncured, a Gompertz background
# hazard, and administrative censoring at up to 15 years.
simulate <- function(n, seed) {
  set.seed(seed)
  d <- data.frame(stage = factor(sample(c("local", "regional", "distant"), n, TRUE,
                                        c(0.5, 0.3, 0.2)),
                                 levels = c("local", "regional", "distant")),
                  age = runif(n, 40, 90))
  pi <- plogis(1.2 - 1.5 * (d$stage == "regional") - 3 * (d$stage == "distant") -
                 0.03 * (d$age - 65))
  cured <- runif(n) < pi
  t_ex <- ifelse(cured, Inf, (-log(runif(n)) / (0.4 * exp(0.8 * (d$stage == "distant"))))^(1 / 1.1))
  b <- 1e-4 * exp(0.09 * d$age)
  t_bg <- log(1 - 0.09 * log(runif(n)) / b) / 0.09
  t_c <- runif(n, 1, 15)
  d$time <- pmin(t_ex, t_bg, t_c)
  d$status <- as.integer(pmin(t_ex, t_bg) <= t_c)
  d$rate <- b * exp(0.09 * d$time)
  d
}

d <- simulate(n, 1)
timed <- function(f) {
  t <- vapply(seq_len(rounds), function(i) system.time(f())[["elapsed"]], numeric(1))
  stats::median(t)
}

fit_cases <- list(
  "non-mixture, df 4, stage + age" = function(th) {
    rp_fit(Surv(time, status) ~ stage + age, data = d, df = 4, cure = TRUE,
           bhazard = rate, threads = th, model = FALSE)
  },
  "mixture, df 3, cure ~ stage + age" = function(th) {
    rp_fit(Surv(time, status) ~ stage, data = d, df = 3, cure = "mixture",
           cure_formula = ~ stage + age, bhazard = rate, threads = th, model = FALSE)
  }
)

# The mixture routine alone, at the fitted coefficients.
mx <- fit_cases[[2]](threads)
k <- mx$knots
Z <- model.matrix(~ stage, d)[, -1]
X <- cbind(1, rcs_basis(log(d$time), k), Z)
dX <- cbind(0, rcs_basis(log(d$time), k, deriv = TRUE), 0 * Z)
W <- model.matrix(~ stage + age, d)
bh <- ifelse(d$status == 1, d$rate, 0)
evaluate <- function(hessian) {
  function(th) {
    old <- Sys.getenv("RCPP_PARALLEL_NUM_THREADS", unset = NA)
    on.exit(if (is.na(old)) Sys.unsetenv("RCPP_PARALLEL_NUM_THREADS")
            else Sys.setenv(RCPP_PARALLEL_NUM_THREADS = old))
    Sys.setenv(RCPP_PARALLEL_NUM_THREADS = th)
    rp_negloglik_mixture(unname(coef(mx)), X, dX, matrix(0), W, numeric(n),
                         log(d$time), d$status, bhazard = bh, hessian = hessian)
  }
}
eval_cases <- list("mixture routine: value, gradient" = evaluate(FALSE),
                   "mixture routine: with Hessian" = evaluate(TRUE))

rows <- lapply(names(c(fit_cases, eval_cases)), function(nm) {
  f <- c(fit_cases, eval_cases)[[nm]]
  one <- timed(function() f(1L))
  many <- timed(function() f(threads))
  data.frame(case = nm, one_thread = one, threads = many, speedup = one / many)
})
res <- do.call(rbind, rows)
names(res)[3] <- sprintf("%d_threads", threads)
cat(sprintf("n = %d rows (%d events), %d rounds, median seconds\n", n, sum(d$status), rounds))
print(res, digits = 3, row.names = FALSE)
cat(sprintf("\n%s, %d cores, R %s\n", Sys.info()[["machine"]],
            parallel::detectCores(), getRversion()))
