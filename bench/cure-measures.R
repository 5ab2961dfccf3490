# Timing of the registry measures of cure fits against those of the same
# excess-hazard model without a cure model: rp_standardise() over a
# population and predict() of its rows, standard errors included. Run by
# hand, never by the tests:
#
#   Rscript bench/cure-measures.R
#
# Settings: BENCH_N (rows of the population, default 2e5), BENCH_ROW_N
# (rows of the per-row cases, default 2e4), BENCH_ROUNDS (3), BENCH_THREADS
# (2). Prints a Markdown table of medians over the rounds and their ratios
# to the fit without a cure model.
#
# The models: stage + age, df = 3, on 5000 simulated patients with a cured
# fraction, and a made-up life table of one-year cells (ages 0-105, years
# 1970-2030, by sex); the mixture cure model with logit(pi) ~ 1 and with
# ~ stage + age (five columns of W: each adds two sums per level), and the
# non-mixture model. A mixture fit's standardised sums are those of its
# uncured model with the weights w (1 - pi), w pi and, for the gradient,
# w pi (1 - pi) W_j; a non-mixture fit's those of the same model on the
# restricted cubic spline.
#
# Measured (x86_64, 15 cores, R 4.2.2, 2 threads, 2e5 rows, 2e4 per row):
# standardised all-cause survival, crude probability and loss in life
# expectancy 4.2, 2.4 and 4.2 times the fit without a cure model for the
# mixture with ~ 1, 11, 5.7 and 8.9 times with ~ stage + age, 0.9-1.0 for
# the non-mixture model; per-row measures 1.0-1.2 times for all three.

library(tavrel)
n_pop <- as.numeric(Sys.getenv("BENCH_N", "2e5"))
n_rows <- as.numeric(Sys.getenv("BENCH_ROW_N", "2e4"))
rounds <- as.integer(Sys.getenv("BENCH_ROUNDS", "3"))
threads <- as.integer(Sys.getenv("BENCH_THREADS", "2"))

simulate <- function(n, seed) {
  set.seed(seed)
  d <- data.frame(age = stats::runif(n, 30, 90), sex = sample(1:2, n, TRUE),
                  dx = as.Date("1980-01-01") + stats::runif(n, 0, 20 * 365.241),
                  stage = factor(sample(c("local", "regional", "distant"), n, TRUE,
                                        c(0.4, 0.35, 0.25)),
                                 c("local", "regional", "distant")))
  cure <- stats::plogis(c(local = 1, regional = 0, distant = -1.5)[as.integer(d$stage)])
  lp <- c(local = -1.5, regional = -0.8, distant = 0.4)[as.integer(d$stage)] +
    0.01 * (d$age - 60)
  t_ex <- ifelse(stats::runif(n) < cure, Inf, (-log(stats::runif(n)) / exp(lp))^(1 / 1.2))
  h0 <- 2e-5 * exp(0.095 * d$age)
  t_pop <- log(1 - 0.095 * log(stats::runif(n)) / h0) / 0.095
  t_c <- stats::runif(n, 2, 15)
  d$time <- pmin(t_ex, t_pop, t_c)
  d$dead <- as.integer(pmin(t_ex, t_pop) <= t_c)
  d
}

rates <- expand.grid(age = 0:105, year = 1970:2030, sex = 1:2)
rates$rate <- 2e-5 * exp(0.095 * rates$age) * ifelse(rates$sex == 1, 1.2, 1)
tab <- as_ratetable(rates, by = "sex")
d <- simulate(5000, 1)
fit <- function(...) {
  rp_fit(survival::Surv(time, dead) ~ stage + age, data = d, df = 3, ratetable = tab,
         rmap = list(age = age * 365.241, year = dx, sex = sex), threads = threads, ...)
}
fits <- list(none = fit(), mixture = fit(cure = "mixture"),
             mixture_cov = fit(cure = "mixture", cure_formula = ~ stage + age),
             nonmixture = fit(cure = TRUE))
pop <- simulate(n_pop, 2)
rows <- simulate(n_rows, 3)
cases <- list(
  std_allcause = function(f) rp_standardise(f, pop, type = "allcause", times = 1:10,
                                            threads = threads),
  std_crude = function(f) rp_standardise(f, pop, type = "crude_disease", times = 1:10,
                                         threads = threads),
  std_lel = function(f) rp_standardise(f, pop, type = "lel", times = c(0, 1, 5),
                                       threads = threads),
  rows_crude = function(f) predict(f, rows, type = "crude_disease", times = c(1, 5),
                                   se.fit = TRUE, threads = threads),
  rows_lel = function(f) predict(f, rows, type = "lel", times = c(0, 5), se.fit = TRUE,
                                 threads = threads)
)
secs <- sapply(names(fits), function(nm) {
  vapply(cases, function(case) {
    stats::median(replicate(rounds, system.time(case(fits[[nm]]))[["elapsed"]]))
  }, numeric(1))
})
cat(sprintf("Machine: %s, %d cores, R %s; population %g rows, per-row cases %g rows, %d threads\n\n",
            Sys.info()[["machine"]], parallel::detectCores(), getRversion(), n_pop, n_rows,
            threads))
cat("| case |", paste(colnames(secs), collapse = " | "), "|",
    paste(paste0(colnames(secs)[-1], " / none"), collapse = " | "), "|\n")
cat("|", paste(rep("---", 2 * ncol(secs)), collapse = " | "), "|\n")
for (i in seq_len(nrow(secs))) {
  cat("|", rownames(secs)[i], "|", paste(sprintf("%.3f s", secs[i, ]), collapse = " | "), "|",
      paste(sprintf("%.2f", secs[i, -1] / secs[i, 1]), collapse = " | "), "|\n")
}
