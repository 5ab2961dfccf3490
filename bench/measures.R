# Timing of the registry measures of rp_standardise() at registry scale: a
# population of 10^6 rows, 50 times, standard errors included. Run by
# hand, never by the tests:
#
#   Rscript bench/measures.R                 10^6 rows, 3 rounds per call
#   BENCH_N=200000 BENCH_ROUNDS=1 Rscript bench/measures.R
#   BENCH_THREADS=4 Rscript bench/measures.R  threads of the life-table walk
#
# The model: an excess-hazard fit with time-varying effects (stage + age,
# df = 4, tvc = list(age = 1)) to 20 000 simulated patients, ages 20-95 at
# diagnosis, diagnoses 1975-1995, both sexes, with a made-up life table of
# one-year cells (ages 0-105, years 1970-2000, by sex) built by
# as_ratetable(); follow-up in whole days. The time of a call grows with the rows of the population
# it averages over, not with those of the fit, so the population is a
# larger sample from the same distribution. The probabilities are at 50
# times from 0.2 to 10 years; the life expectancies from 50 times between 0
# and 10 years, each integrated to the end of the table (up to 86 years).
# Prints a table of medians (seconds) over the rounds; apart from the walk
# through the table (compiled, on BENCH_THREADS threads) the calls are R
# code, single-threaded apart from the BLAS.

suppressPackageStartupMessages({
  library(tavrel)
  library(survival)
})

n_pop <- as.integer(Sys.getenv("BENCH_N", "1000000"))
rounds <- as.integer(Sys.getenv("BENCH_ROUNDS", "3"))
threads <- as.integer(Sys.getenv("BENCH_THREADS", "1"))

rates <- expand.grid(age = 0:105, year = 1970:2000, sex = 1:2)
rates$rate <- with(rates, 2e-5 * exp(0.095 * age) * (1 - 0.01 * (year - 1970)) *
                     ifelse(sex == 1, 1.4, 1) + 2e-4)
tab <- as_ratetable(rates, by = "sex")

simulate <- function(n, seed) {
  set.seed(seed)
  d <- data.frame(age = runif(n, 20, 95), sex = sample(1:2, n, TRUE),
                  dx = as.Date("1975-01-01") + runif(n, 0, 20 * 365.241),
                  stage = factor(sample(c("local", "regional", "distant"), n, TRUE,
                                        c(0.4, 0.35, 0.25)),
                                 c("local", "regional", "distant")))
  # Excess hazard: Weibull by stage and age; other causes from the table,
  # roughly (a Gompertz hazard in attained age).
  lp <- c(local = -2.5, regional = -1.3, distant = 0.4)[as.integer(d$stage)] +
    0.02 * (d$age - 60)
  t_ex <- (-log(runif(n)) / exp(lp))^(1 / 0.8)
  b <- 0.095
  h0 <- 2e-5 * exp(b * d$age) * 1.2
  t_pop <- log(1 - b * log(runif(n)) / h0) / b
  t_c <- runif(n, 1, 12)
  # Times in whole days, as registries record them.
  d$time <- ceiling(pmin(t_ex, t_pop, t_c) * 365.241) / 365.241
  d$dead <- as.integer(pmin(t_ex, t_pop) <= t_c)
  d
}

train <- simulate(20000, 1)
pop <- simulate(n_pop, 2)
fit <- rp_fit(Surv(time, dead) ~ stage + age, data = train, df = 4, tvc = list(age = 1),
              ratetable = tab, rmap = list(age = age * 365.241, year = dx, sex = sex),
              threads = 2)
times <- seq(0.2, 10, length.out = 50)
from <- seq(0, 10, length.out = 50)
at <- list(stage = c("local", "distant"))
std <- function(type, t = times, ...) {
  rp_standardise(fit, pop, type = type, times = t, threads = threads, ...)
}

cases <- list(
  "expected (Ederer I)" = function() std("expected"),
  "allcause" = function() std("allcause"),
  "allcause, 2 stages, difference" = function() std("allcause", at = at,
                                                    contrast = "difference"),
  "crude_disease" = function() std("crude_disease"),
  "crude_other" = function() std("crude_other"),
  "lifeexp" = function() std("lifeexp", from),
  "lifeexp_expected" = function() std("lifeexp_expected", from),
  "lel" = function() std("lel", from),
  "lel, 2 stages" = function() std("lel", from, at = at)
)

cat(sprintf("rp_standardise() registry measures over %d rows, 50 times; %s\n", n_pop,
            R.version.string))
cat(sprintf("machine: %s, %s, %d cores; walk on %d thread(s); load average %s\n",
            Sys.info()[["sysname"]], Sys.info()[["machine"]], parallel::detectCores(),
            threads, tryCatch(paste(scan("/proc/loadavg", what = "", n = 3, quiet = TRUE),
                                    collapse = " "), error = function(e) "unknown")))
res <- data.frame(case = names(cases), median_s = NA_real_, min_s = NA_real_)
for (i in seq_along(cases)) {
  el <- vapply(seq_len(rounds), function(r) {
    gc(FALSE)
    system.time(cases[[i]]())[["elapsed"]]
  }, numeric(1))
  res$median_s[i] <- round(stats::median(el), 2)
  res$min_s[i] <- round(min(el), 2)
}
print(res, row.names = FALSE)
