# Timing of the registry measures of rp_standardise() at registry scale: a
# population of 10^6 rows, 50 times, standard errors included, against 100
# value-and-gradient passes of the likelihood over the same rows. Run by
# hand, never by the tests:
#
#   Rscript bench/measures.R
#   BENCH_BEFORE=<library> Rscript bench/measures.R
#
# With BENCH_BEFORE, the tavrel installed in that library (another build,
# such as the main branch's) is timed in the same rounds as the one on the
# library path, each round in fresh R processes, one per build, in an order
# that alternates between rounds, so that both see the same load of a
# shared machine. Other settings: BENCH_N (rows of the population, default
# 1e6), BENCH_ROUNDS (2), BENCH_THREADS (threads of every call; default
# all), BENCH_PART ("std" for the standardised cases only, "rows" for the
# per-row ones only; default both), BENCH_ROW_N (rows of the per-row cases,
# default 1e5). Prints Markdown tables of medians over the rounds and ratios
# (medians over the rounds of the ratio within a round).
#
# The per-row cases are predict() of every measure with standard errors
# for BENCH_ROW_N rows of another sample at 10 times each (probabilities at
# 10 times from 0.5 to 10 years, life expectancies from 10 times between 0
# and 9 years).
#
# The model: an excess-hazard fit with time-varying effects (stage + age,
# df = 4, tvc = list(age = 1)) to 20 000 simulated patients, ages 20-95 at
# diagnosis, diagnoses 1975-1995, both sexes, with a made-up life table of
# one-year cells (ages 0-105, years 1970-2000, by sex) built by
# as_ratetable(); follow-up in whole days. The population is a larger
# sample from the same distribution. The probabilities are at 50 times from
# 0.2 to 10 years; the life expectancies from 50 times between 0 and 10
# years, each integrated to the end of the table (up to 86 years).

bench_dir <- local({
  arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(arg)) dirname(normalizePath(sub("^--file=", "", arg[1L]))) else "bench"
})
child_role <- Sys.getenv("BENCH_MEAS_CHILD")
n_pop <- as.numeric(Sys.getenv("BENCH_N", "1e6"))
threads_env <- Sys.getenv("BENCH_THREADS")
part <- Sys.getenv("BENCH_PART", "both")
if (!part %in% c("both", "std", "rows")) stop("BENCH_PART must be both, std or rows.")
n_rows <- as.numeric(Sys.getenv("BENCH_ROW_N", "1e5"))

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

# Median of the timings of f: one call, and more (after an untimed one)
# while the first took under a second, for about two seconds in all.
time_call <- function(f) {
  t0 <- proc.time()[["elapsed"]]
  f()
  first <- proc.time()[["elapsed"]] - t0
  if (first >= 1) return(first)
  f()
  reps <- max(3L, min(25L, ceiling(2 / max(first, 1e-3))))
  stats::median(vapply(seq_len(reps), function(i) {
    t0 <- proc.time()[["elapsed"]]
    f()
    proc.time()[["elapsed"]] - t0
  }, 0))
}

times <- seq(0.2, 10, length.out = 50)
from <- seq(0, 10, length.out = 50)
case_types <- c("expected (Ederer I)" = "expected", "allcause" = "allcause",
                "allcause, 2 stages, difference" = "allcause",
                "crude_disease" = "crude_disease", "crude_other" = "crude_other",
                "lifeexp" = "lifeexp", "lifeexp_expected" = "lifeexp_expected",
                "lel" = "lel", "lel, 2 stages" = "lel")
row_times <- seq(0.5, 10, length.out = 10)
row_from <- seq(0, 9, length.out = 10)
row_types <- c("expected", "allcause", "crude_disease", "crude_other", "lifeexp",
               "lifeexp_expected", "lel")
if (part == "rows") case_types <- case_types[0]
if (part == "std") row_types <- character(0)

# --- one round of one build, in a child process ------------------------------

if (child_role == "tavrel") {
  suppressPackageStartupMessages({
    library(tavrel)
    library(survival)
  })
  options(tavrel.progress = FALSE)
  threads <- if (nzchar(threads_env)) as.integer(threads_env) else
    RcppParallel::defaultNumThreads()
  rates <- expand.grid(age = 0:105, year = 1970:2000, sex = 1:2)
  rates$rate <- with(rates, 2e-5 * exp(0.095 * age) * (1 - 0.01 * (year - 1970)) *
                       ifelse(sex == 1, 1.4, 1) + 2e-4)
  tab <- as_ratetable(rates, by = "sex")
  train <- simulate(20000, 1)
  pop <- if (length(case_types)) simulate(n_pop, 2)
  fit <- rp_fit(Surv(time, dead) ~ stage + age, data = train, df = 4,
                tvc = list(age = 1), ratetable = tab,
                rmap = list(age = age * 365.241, year = dx, sex = sex), threads = 2)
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
  out <- list(version = format(packageVersion("tavrel")), threads = threads,
              std = list(), est = list(), rows = list(), row_est = list())
  # Per row: each of the rows at 10 times, with standard errors.
  prow <- if (length(row_types)) simulate(n_rows, 3)
  for (type in row_types) {
    t <- if (type %in% c("lifeexp", "lifeexp_expected", "lel")) row_from else row_times
    res <- NULL
    out$rows[[type]] <- time_call(function() {
      res <<- predict(fit, prow, type = type, times = t, se.fit = TRUE, threads = threads)
    })
    out$row_est[[type]] <- res[c("fit", "se.fit")]
    cat(sprintf("  per row: %-25s %8.3f s\n", type, out$rows[[type]]), file = stderr())
  }
  if (!length(case_types)) {
    saveRDS(out, Sys.getenv("BENCH_MEAS_OUT"))
    quit(save = "no")
  }
  for (nm in names(cases)) {
    res <- NULL
    out$std[[nm]] <- time_call(function() res <<- cases[[nm]]())
    out$est[[nm]] <- res[c("estimate", "std.error")]
    cat(sprintf("  %-34s %8.3f s\n", nm, out$std[[nm]]), file = stderr())
  }
  # 100 value-and-gradient passes of the likelihood over the same rows, at
  # their own times, with the model's design.
  ns <- asNamespace("tavrel")
  Z <- get("prediction_data", ns)(fit, pop, FALSE)$Z
  logt <- log(pop$time)
  ev <- as.double(pop$dead)
  entry <- numeric(nrow(pop))
  design <- get("rp_design", ns)
  X <- design(fit$basis, logt, Z)
  dX <- design(fit$basis, logt, Z, deriv = TRUE)
  b <- coef(fit)
  RcppParallel::setThreadOptions(numThreads = threads)
  out$lik <- time_call(function() {
    for (i in 1:100) rp_negloglik(b, X, dX, matrix(0), entry, logt, ev, fit$scale)
  })
  # Cells per row of each type: the times, and the quadrature nodes shared
  # by all rows (with about 32 more per row from the last knot to the end
  # of the table for the life expectancies).
  knots <- get("fit_knots", ns)(fit)
  split <- max(from, exp(max(knots)))
  # (Builds whose shared nodes are pieces that end at the times, and
  # earlier ones.)
  if (exists("between_pieces", ns)) {
    hn <- length(get("horizon_pieces", ns)(times, knots)$u)
    bn <- length(get("between_pieces", ns)(from, knots, split)$u)
  } else {
    hn <- length(get("horizon_nodes", ns)(times, knots)$u)
    bn <- length(get("between_nodes", ns)(from, knots, split)$u)
  }
  out$cells <- c(expected = 50, allcause = 50, crude_disease = hn, crude_other = 50 + hn,
                 lifeexp = 50 + bn + 32, lifeexp_expected = 50 + bn + 32,
                 lel = 50 + bn + 32)
  saveRDS(out, Sys.getenv("BENCH_MEAS_OUT"))
  quit(save = "no")
}

# --- the driver ---------------------------------------------------------------

rounds <- as.integer(Sys.getenv("BENCH_ROUNDS", "2"))
before_lib <- Sys.getenv("BENCH_BEFORE")
builds <- c(after = "")
if (nzchar(before_lib)) builds <- c(before = before_lib, after = "")
script <- file.path(bench_dir, "measures.R")
rscript <- file.path(R.home("bin"), "Rscript")

run_child <- function(lib) {
  out <- tempfile(fileext = ".rds")
  on.exit(unlink(out))
  paths <- c(if (nzchar(lib)) lib, .libPaths())
  env <- c(sprintf("R_LIBS=%s", paste(paths, collapse = .Platform$path.sep)),
           "BENCH_MEAS_CHILD=tavrel", sprintf("BENCH_MEAS_OUT=%s", out),
           sprintf("BENCH_N=%s", format(n_pop, scientific = FALSE)),
           sprintf("BENCH_ROW_N=%s", format(n_rows, scientific = FALSE)),
           sprintf("BENCH_PART=%s", part),
           if (nzchar(threads_env)) sprintf("BENCH_THREADS=%s", threads_env))
  status <- system2(rscript, c("--vanilla", shQuote(script)), env = env)
  if (status != 0 || !file.exists(out)) stop("The benchmark process failed.")
  readRDS(out)
}
loadavg <- function() {
  tryCatch(paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3], collapse = " "),
           error = function(e) "unknown")
}

load_start <- loadavg()
started <- format(Sys.time(), tz = "UTC", usetz = TRUE)
res <- list()
for (r in seq_len(rounds)) {
  order <- if (r %% 2L) names(builds) else rev(names(builds))
  res[[r]] <- list()
  for (b in order) {
    cat(sprintf("[round %d: %s build; load %s]\n", r, b, loadavg()))
    res[[r]][[b]] <- run_child(builds[[b]])
  }
}

over <- function(f) stats::median(vapply(seq_len(rounds), function(r) f(r), 0))
fs <- function(x) ifelse(is.na(x), "-", formatC(x, format = "fg", digits = 3))
fx <- function(x) ifelse(is.na(x), "-", sprintf("%.2f", x))
has_before <- "before" %in% names(builds)
after1 <- res[[1]]$after
cpu_model <- tryCatch({
  x <- grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)
  if (length(x)) trimws(sub("^[^:]*:", "", x[1L])) else NA_character_
}, error = function(e) NA_character_)

cat("## Registry measures\n\n")
cat(sprintf(paste0("- Run of `bench/measures.R` started %s; %d rounds; %s, %d cores, %d ",
                   "threads; %s.\n"), started, rounds, cpu_model, parallel::detectCores(),
            after1$threads, R.version.string))
cat(sprintf("- Builds: \"after\" is tavrel %s on the library path%s.\n", after1$version,
            if (has_before) sprintf("; \"before\" the build in `BENCH_BEFORE` (tavrel %s)",
                                    res[[1]]$before$version) else ""))
cat(sprintf("- Load average at start: %s; at the end: %s.\n\n", load_start, loadavg()))
if (length(row_types)) {
  cat(sprintf(paste0("`predict()` of %s rows at 10 times each, standard errors (one call ",
                     "per type: %s cells).\n\n"),
              format(n_rows, big.mark = ",", scientific = FALSE),
              format(10 * n_rows, big.mark = ",", scientific = FALSE)))
  hdr <- c("per-row type", if (has_before) "before s", "after s",
           if (has_before) "speed-up")
  cat("| ", paste(hdr, collapse = " | "), " |\n", sep = "")
  cat("|", paste(rep("---:", length(hdr)), collapse = "|"), "|\n", sep = "")
  for (type in row_types) {
    row <- type
    if (has_before) row <- c(row, fs(over(function(r) res[[r]]$before$rows[[type]])))
    row <- c(row, fs(over(function(r) res[[r]]$after$rows[[type]])))
    if (has_before) {
      row <- c(row, fx(over(function(r) res[[r]]$before$rows[[type]] /
                              res[[r]]$after$rows[[type]])))
    }
    cat("| ", paste(row, collapse = " | "), " |\n", sep = "")
  }
  cat("\n")
  if (has_before) {
    dev <- vapply(row_types, function(type) {
      a <- after1$row_est[[type]]
      b <- res[[1]]$before$row_est[[type]]
      max(abs(a$fit - b$fit) / pmax(1, abs(b$fit)),
          abs(a$se.fit - b$se.fit) / pmax(1, abs(b$se.fit)), na.rm = TRUE)
    }, 0)
    cat(sprintf(paste0("Largest difference of the per-row estimates and standard errors ",
                       "between the builds (relative above 1): %s.\n\n"),
                paste(sprintf("%s %.1e", row_types, dev), collapse = "; ")))
  }
}
if (length(case_types)) {
cat(sprintf(paste0("`rp_standardise()` over %s rows, 50 times, standard errors. \"lik\" is ",
                   "100 value-and-gradient passes of `rp_negloglik()` over the same rows ",
                   "(%s s in the after build); \"/lik\" is the time over that; \"cells\" the ",
                   "(row, time or node) cells per row, and \"/lik per cell\" the time over ",
                   "the likelihood time x cells / 100 (target at most 2).\n\n"),
            format(n_pop, big.mark = ",", scientific = FALSE),
            fs(over(function(r) res[[r]]$after$lik))))
hdr <- c("case", if (has_before) c("before s", "before /lik"), "after s", "after /lik",
         "cells", "after /lik per cell", if (has_before) "speed-up")
cat("| ", paste(hdr, collapse = " | "), " |\n", sep = "")
cat("|", paste(rep("---:", length(hdr)), collapse = "|"), "|\n", sep = "")
for (nm in names(case_types)) {
  cells <- after1$cells[[case_types[[nm]]]] * if (grepl("2 stages", nm)) 2 else 1
  row <- c(nm)
  if (has_before) {
    row <- c(row, fs(over(function(r) res[[r]]$before$std[[nm]])),
             fx(over(function(r) res[[r]]$before$std[[nm]] / res[[r]]$before$lik)))
  }
  row <- c(row, fs(over(function(r) res[[r]]$after$std[[nm]])),
           fx(over(function(r) res[[r]]$after$std[[nm]] / res[[r]]$after$lik)), cells,
           fx(over(function(r) res[[r]]$after$std[[nm]] /
                     (res[[r]]$after$lik * cells / 100))))
  if (has_before) {
    row <- c(row, fx(over(function(r) res[[r]]$before$std[[nm]] / res[[r]]$after$std[[nm]])))
  }
  cat("| ", paste(row, collapse = " | "), " |\n", sep = "")
}
cat("\n")
if (has_before) {
  dev <- vapply(names(case_types), function(nm) {
    a <- after1$est[[nm]]
    b <- res[[1]]$before$est[[nm]]
    max(abs(a$estimate - b$estimate) / pmax(1, abs(b$estimate)),
        abs(a$std.error - b$std.error) / pmax(1, abs(b$std.error)))
  }, 0)
  cat(sprintf(paste0("Largest difference of the estimates and standard errors between the ",
                     "builds (relative above 1): %s.\n"),
              paste(sprintf("%s %.1e", names(dev), dev), collapse = "; ")))
}
}
