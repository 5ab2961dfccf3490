# Benchmark of rp_standardise() at registry scale, of per-row restricted
# means, and of standardisation against stpm2's meansurv and flexsurv's
# standsurv. Run by hand or by bench/run.R, never by the tests:
#
#   Rscript bench/standardise.R
#   BENCH_BEFORE=<library> Rscript bench/standardise.R
#
# With BENCH_BEFORE, the tavrel installed in that library (another build,
# such as the main branch's) is timed in the same rounds as the one on the
# library path, each round in fresh R processes, one per build, in an order
# that alternates between rounds, so that both see the same load of a
# shared machine. The peers run in a process of their own in each round
# (BENCH_PEER_LIB: a library put first on their path). Other settings:
# BENCH_N (rows of the population, default 1e6), BENCH_N_ROW (rows for the
# per-row restricted means and the peers, 1e5), BENCH_ROUNDS (3),
# BENCH_PEERS=0 to leave the peers out. Prints Markdown tables of medians
# over the rounds and ratios (medians over the rounds of the ratio within a
# round) and writes them to bench/RESULTS-standardise.md.
#
# The models are fitted to 20 000 simulated rows with six covariates; the
# populations are larger samples from the same distribution. Every
# standardisation has standard errors and runs on all threads.

bench_dir <- local({
  arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(arg)) dirname(normalizePath(sub("^--file=", "", arg[1L]))) else "bench"
})
child_role <- Sys.getenv("BENCH_STD_CHILD")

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
formula6 <- survival::Surv(time, status) ~ x1 + x2 + x3 + x4 + x5 + x6
times100 <- seq(0.1, 10, length.out = 100)
times5 <- c(1, 2, 5, 8, 10)
n_pop <- as.numeric(Sys.getenv("BENCH_N", "1e6"))
n_row <- as.numeric(Sys.getenv("BENCH_N_ROW", "1e5"))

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

# --- one round of one build, in a child process ------------------------------

if (child_role == "tavrel") {
  suppressPackageStartupMessages({
    library(tavrel)
    library(survival)
  })
  options(tavrel.progress = FALSE)
  train <- simulate(20000, 1)
  fits <- list(
    hazard = rp_fit(formula6, data = train, df = 4),
    odds = rp_fit(formula6, data = train, df = 4, scale = "odds"),
    normal = rp_fit(formula6, data = train, df = 4, scale = "normal"),
    tvc = rp_fit(formula6, data = train, df = 4, tvc = list(x1 = 2))
  )
  at <- list(x1 = c(0, 1))
  out <- list(version = format(packageVersion("tavrel")), std = list(), lik = list(),
              row = list(), peer_ours = NA_real_)
  pop <- simulate(n_pop, 2)
  std_cases <- list(
    "surv, hazard scale" = list("hazard", function(f) rp_standardise(f, pop, times = times100)),
    "surv, odds scale" = list("odds", function(f) rp_standardise(f, pop, times = times100)),
    "surv, normal scale" = list("normal", function(f) rp_standardise(f, pop, times = times100)),
    "hazard, hazard scale" = list("hazard", function(f) {
      rp_standardise(f, pop, type = "hazard", times = times100)
    }),
    "hazard, tvc" = list("tvc", function(f) {
      rp_standardise(f, pop, type = "hazard", times = times100)
    }),
    "rmst, 100 horizons" = list("hazard", function(f) {
      rp_standardise(f, pop, type = "rmst", times = times100)
    }),
    "surv, 2 levels, difference" = list("hazard", function(f) {
      rp_standardise(f, pop, at = at, times = times100, contrast = "difference")
    }),
    "rmst, tvc, 100 horizons, 2 levels, difference" = list("tvc", function(f) {
      rp_standardise(f, pop, at = at, type = "rmst", times = times100,
                     contrast = "difference")
    }),
    "quantile, 2 levels" = list("hazard", function(f) {
      rp_standardise(f, pop, at = at, type = "quantile", p = c(0.25, 0.5))
    })
  )
  for (nm in names(std_cases)) {
    cs <- std_cases[[nm]]
    out$std[[nm]] <- time_call(function() cs[[2]](fits[[cs[[1]]]]))
    cat(sprintf("  %-48s %8.3f s\n", nm, out$std[[nm]]), file = stderr())
  }
  # 100 value-and-gradient passes of the likelihood over the same rows, at
  # their own times, with each model's design.
  Z <- as.matrix(pop[paste0("x", 1:6)])
  logt <- log(pop$time)
  ev <- as.double(pop$status)
  entry <- numeric(nrow(pop))
  design <- get("rp_design", asNamespace("tavrel"))
  for (nm in names(fits)) {
    fit <- fits[[nm]]
    X <- design(fit$basis, logt, Z)
    dX <- design(fit$basis, logt, Z, deriv = TRUE)
    b <- coef(fit)
    out$lik[[nm]] <- time_call(function() {
      for (i in 1:100) rp_negloglik(b, X, dX, matrix(0), entry, logt, ev, fit$scale)
    })
    rm(X, dX)
    invisible(gc())
  }
  nodes <- length(get("horizon_nodes", asNamespace("tavrel"))(
    times100, get("fit_knots", asNamespace("tavrel"))(fits$hazard))$u)
  out$nodes <- nodes
  rm(pop, Z)
  invisible(gc())
  # Per-row restricted means, each row to its own time, against the
  # standardised restricted mean at one horizon over the same rows.
  rows <- simulate(n_row, 3)
  for (nm in c("hazard", "normal", "tvc")) {
    fit <- fits[[nm]]
    out$row[[nm]] <- c(
      predict = time_call(function() predict(fit, rows, type = "rmst", se.fit = TRUE)),
      standardise = time_call(function() rp_standardise(fit, rows, type = "rmst", times = 5)))
  }
  out$peer_ours <- time_call(function() rp_standardise(fits$hazard, rows, times = times5))
  if (Sys.getenv("BENCH_STD_CHECK") == "1") {
    # The same bits with one thread and with all.
    one <- function(code) {
      old <- Sys.getenv("RCPP_PARALLEL_NUM_THREADS", unset = NA)
      Sys.setenv(RCPP_PARALLEL_NUM_THREADS = "1")
      on.exit(if (is.na(old)) Sys.unsetenv("RCPP_PARALLEL_NUM_THREADS")
              else Sys.setenv(RCPP_PARALLEL_NUM_THREADS = old))
      code
    }
    checks <- list(
      function() rp_standardise(fits$tvc, rows, type = "hazard", times = times100),
      function() rp_standardise(fits$normal, rows, type = "rmst", times = times100),
      function() rp_standardise(fits$hazard, rows, type = "quantile", p = c(0.1, 0.5)),
      function() predict(fits$tvc, rows, type = "rmst", se.fit = TRUE))
    out$same_bits <- vapply(checks, function(f) identical(one(f()), f()), TRUE)
  }
  saveRDS(out, Sys.getenv("BENCH_STD_OUT"))
  quit(save = "no")
}

if (child_role == "peers") {
  suppressPackageStartupMessages({
    library(survival)
    library(rstpm2)  # stpm2() needs the package attached (nsx() in formulas)
    library(flexsurv)
  })
  train <- simulate(20000, 1)
  rows <- simulate(n_row, 3)
  # The model of the "hazard" fit: df = 4 on the hazard scale, its knots
  # (log time) as tavrel places them, passed explicitly.
  kn <- as.numeric(strsplit(Sys.getenv("BENCH_STD_KNOTS"), ",")[[1]])
  inner <- kn[-c(1, length(kn))]
  bk <- kn[c(1, length(kn))]
  st <- stpm2(formula6, data = train,
              smooth.formula = ~ nsx(log(time), knots = inner, Boundary.knots = bk))
  fs <- flexsurvspline(formula6, data = train, k = length(inner), knots = inner, bknots = bk,
                       scale = "hazard")
  stack <- do.call(rbind, lapply(times5, function(tt) transform(rows, time = tt)))
  res <- list(loglik = c(stpm2 = as.numeric(stats4::logLik(st)), flexsurv = fs$loglik))
  p_st <- NULL
  p_fs <- NULL
  res$stpm2 <- time_call(function() {
    p_st <<- predict(st, type = "meansurv", newdata = stack, grid = FALSE, se.fit = TRUE)
  })
  res$flexsurv <- tryCatch(time_call(function() {
    p_fs <<- suppressMessages(standsurv(fs, newdata = rows, t = times5, ci = TRUE, se = TRUE))
  }), error = function(e) {
    message("standsurv failed: ", conditionMessage(e))
    NA_real_
  })
  res$estimates <- list(stpm2 = p_st$Estimate, flexsurv = if (!is.null(p_fs)) p_fs$at1,
                        flexsurv_se = if (!is.null(p_fs)) p_fs$at1_se)
  saveRDS(res, Sys.getenv("BENCH_STD_OUT"))
  quit(save = "no")
}

# --- the driver ---------------------------------------------------------------

rounds <- as.integer(Sys.getenv("BENCH_ROUNDS", "3"))
before_lib <- Sys.getenv("BENCH_BEFORE")
peer_lib <- Sys.getenv("BENCH_PEER_LIB")
with_peers <- !Sys.getenv("BENCH_PEERS") %in% c("0", "false", "FALSE") &&
  requireNamespace("rstpm2", quietly = TRUE) && requireNamespace("flexsurv", quietly = TRUE)
builds <- c(after = "")
if (nzchar(before_lib)) builds <- c(before = before_lib, after = "")
script <- file.path(bench_dir, "standardise.R")
rscript <- file.path(R.home("bin"), "Rscript")

run_child <- function(role, lib, extra = character()) {
  out <- tempfile(fileext = ".rds")
  on.exit(unlink(out))
  paths <- c(if (nzchar(lib)) lib, .libPaths())
  env <- c(sprintf("R_LIBS=%s", paste(paths, collapse = .Platform$path.sep)),
           sprintf("BENCH_STD_CHILD=%s", role), sprintf("BENCH_STD_OUT=%s", out),
           sprintf("BENCH_N=%s", format(n_pop, scientific = FALSE)),
           sprintf("BENCH_N_ROW=%s", format(n_row, scientific = FALSE)), extra)
  status <- system2(rscript, c("--vanilla", shQuote(script)), env = env)
  if (status != 0 || !file.exists(out)) stop(sprintf("The %s process failed.", role))
  readRDS(out)
}

loadavg <- function() {
  tryCatch(paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3], collapse = " "),
           error = function(e) "unknown")
}
knots_of_hazard_fit <- function() {
  suppressPackageStartupMessages(library(tavrel))
  fit <- rp_fit(formula6, data = simulate(20000, 1), df = 4, threads = 2)
  paste(sprintf("%.17g", fit$knots), collapse = ",")
}

load_start <- loadavg()
started <- format(Sys.time(), tz = "UTC", usetz = TRUE)
res <- list()
peers <- list()
knots <- if (with_peers) knots_of_hazard_fit()
for (r in seq_len(rounds)) {
  order <- if (r %% 2L) names(builds) else rev(names(builds))
  res[[r]] <- list()
  for (b in order) {
    cat(sprintf("[round %d: %s build; load %s]\n", r, b, loadavg()))
    res[[r]][[b]] <- run_child("tavrel", builds[[b]],
                               if (b == "after" && r == 1L) "BENCH_STD_CHECK=1")
  }
  if (with_peers) {
    cat(sprintf("[round %d: peers; load %s]\n", r, loadavg()))
    peers[[r]] <- run_child("peers", peer_lib, sprintf("BENCH_STD_KNOTS=%s", knots))
  }
}

# Medians over rounds, and medians over rounds of ratios within a round.
over <- function(f) stats::median(vapply(seq_len(rounds), function(r) f(r), 0))
val <- function(b, part, name, r) {
  x <- res[[r]][[b]][[part]]
  if (is.null(x)) NA_real_ else x[[name]]
}

lines <- character()
emit <- function(...) {
  line <- paste0(...)
  cat(line, "\n", sep = "")
  lines <<- c(lines, line)
}
table_md <- function(df) {
  emit("| ", paste(names(df), collapse = " | "), " |")
  emit("|", paste(rep("---:", ncol(df)), collapse = "|"), "|")
  for (i in seq_len(nrow(df))) {
    emit("| ", paste(vapply(df[i, ], as.character, ""), collapse = " | "), " |")
  }
  emit("")
}
fs <- function(x) ifelse(is.na(x), "-", formatC(x, format = "fg", digits = 3))
fx <- function(x) ifelse(is.na(x), "-", sprintf("%.2f", x))
has_before <- "before" %in% names(builds)
threads_all <- RcppParallel::defaultNumThreads()

cpu_model <- tryCatch({
  x <- grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)
  if (length(x)) trimws(sub("^[^:]*:", "", x[1L])) else NA_character_
}, error = function(e) NA_character_)
emit("## Standardisation and per-row restricted means")
emit("")
emit("- Run of `bench/standardise.R` started ", started, "; ", rounds, " rounds; ",
     cpu_model, ", ", parallel::detectCores(), " cores, all ", threads_all, " threads; ",
     R.version.string, ".")
emit("- Builds: \"after\" is tavrel ", res[[1]]$after$version, " on the library path",
     if (has_before) paste0("; \"before\" the build in `BENCH_BEFORE` (tavrel ",
                            res[[1]]$before$version, ")") else "", ".")
emit("- Load average at start: ", load_start, "; at the end: ", loadavg(), ".")
emit("")
emit(sprintf(paste0("Population of %s rows, six covariates, 100 times (horizons) from 0.1 to ",
                    "10, standard errors, all threads. Times in seconds (medians over the ",
                    "rounds). \"lik\" is 100 value-and-gradient passes of `rp_negloglik()` ",
                    "over the same rows with the model's design (the rows' own times), ",
                    "timed in the same process; \"/lik\" is the time over that (target at ",
                    "most 2). A restricted mean's %d quadrature nodes count as times: its ",
                    "\"/lik per node\" is the time over the likelihood time x nodes / 100."),
             format(n_pop, big.mark = ",", scientific = FALSE), res[[1]]$after$nodes))
emit("")
model_of <- c("surv, hazard scale" = "hazard", "surv, odds scale" = "odds",
              "surv, normal scale" = "normal", "hazard, hazard scale" = "hazard",
              "hazard, tvc" = "tvc", "rmst, 100 horizons" = "hazard",
              "surv, 2 levels, difference" = "hazard",
              "rmst, tvc, 100 horizons, 2 levels, difference" = "tvc",
              "quantile, 2 levels" = "hazard")
std_rows <- lapply(names(model_of), function(nm) {
  m <- model_of[[nm]]
  row <- data.frame(call = nm, check.names = FALSE)
  for (b in names(builds)) {
    row[[paste(b, "s")]] <- fs(over(function(r) val(b, "std", nm, r)))
    row[[paste(b, "lik s")]] <- fs(over(function(r) val(b, "lik", m, r)))
    row[[paste(b, "/lik")]] <- fx(over(function(r) val(b, "std", nm, r) / val(b, "lik", m, r)))
  }
  if (grepl("^rmst", nm)) {
    k <- res[[1]]$after$nodes
    row[["after /lik per node"]] <- fx(over(function(r) {
      val("after", "std", nm, r) / (val("after", "lik", m, r) * k / 100)
    }))
  } else row[["after /lik per node"]] <- "-"
  if (has_before) {
    row[["speed-up"]] <- fx(over(function(r) val("before", "std", nm, r) /
                                   val("after", "std", nm, r)))
  }
  row
})
table_md(do.call(rbind, std_rows))

emit(sprintf(paste0("Per-row restricted means: `predict(type = \"rmst\", se.fit = TRUE)` of %s ",
                    "rows, each to its own time, against `rp_standardise(type = \"rmst\")` ",
                    "at one horizon (5) over the same rows; \"ratio\" is their ratio (target ",
                    "at most 3)."), format(n_row, big.mark = ",", scientific = FALSE)))
emit("")
row_rows <- lapply(c("hazard", "normal", "tvc"), function(m) {
  row <- data.frame(model = m, check.names = FALSE)
  for (b in names(builds)) {
    row[[paste(b, "predict s")]] <- fs(over(function(r) res[[r]][[b]]$row[[m]][["predict"]]))
    row[[paste(b, "standardise s")]] <- fs(over(function(r) res[[r]][[b]]$row[[m]][["standardise"]]))
    row[[paste(b, "ratio")]] <- fx(over(function(r) {
      res[[r]][[b]]$row[[m]][["predict"]] / res[[r]][[b]]$row[[m]][["standardise"]]
    }))
  }
  if (has_before) {
    row[["predict speed-up"]] <- fx(over(function(r) {
      res[[r]]$before$row[[m]][["predict"]] / res[[r]]$after$row[[m]][["predict"]]
    }))
  }
  row
})
table_md(do.call(rbind, row_rows))

if (with_peers) {
  emit(sprintf(paste0("Against the peers: standardised survival of %s rows at 5 times with ",
                      "standard errors, hazard scale, df = 4, the same knots; stpm2's ",
                      "`predict(type = \"meansurv\", se.fit = TRUE)` on the rows stacked at each ",
                      "time, flexsurv's `standsurv(ci = TRUE, se = TRUE)` (delta method). ",
                      "\"x\" columns are the peer's time over tavrel's (medians of the ratio ",
                      "within a round)."), format(n_row, big.mark = ",", scientific = FALSE)))
  emit("")
  peer_row <- data.frame(check.names = FALSE,
                         `stpm2 s` = fs(over(function(r) peers[[r]]$stpm2)),
                         `flexsurv s` = fs(over(function(r) peers[[r]]$flexsurv)))
  for (b in names(builds)) {
    peer_row[[paste("tavrel", b, "s")]] <- fs(over(function(r) res[[r]][[b]]$peer_ours))
    peer_row[[paste("stpm2 x", b)]] <- fx(over(function(r) peers[[r]]$stpm2 / res[[r]][[b]]$peer_ours))
    peer_row[[paste("flexsurv x", b)]] <- fx(over(function(r) peers[[r]]$flexsurv / res[[r]][[b]]$peer_ours))
  }
  table_md(peer_row)
  emit(sprintf(paste0("Log-likelihoods of the peers' fits: stpm2 %.6f, flexsurv %.6f. The ",
                      "estimates are compared in the tests (tests/testthat/test-standardise.R ",
                      "and its fixture)."), peers[[1]]$loglik[["stpm2"]],
               peers[[1]]$loglik[["flexsurv"]]))
  emit("")
}

same <- res[[1]]$after$same_bits
emit(sprintf(paste0("Reproducibility: hazard standardisation with a time-varying effect, ",
                    "restricted means, quantiles and per-row restricted means at %s rows with ",
                    "one thread and with all: %s."), format(n_row, big.mark = ",", scientific = FALSE),
             if (isTRUE(all(same))) "identical to the last bit" else "NOT identical"))
emit("")
ratio_of <- function(nm) over(function(r) val("after", "std", nm, r) /
                                val("after", "lik", model_of[[nm]], r))
verdict <- function(ok) if (isTRUE(ok)) "met" else "MISSED"
emit("Targets:")
emit("")
for (nm in c("surv, hazard scale", "hazard, hazard scale", "rmst, 100 horizons")) {
  x <- ratio_of(nm)
  k <- res[[1]]$after$nodes
  extra <- if (grepl("^rmst", nm)) sprintf(" (%.2f counting its %d nodes as times)",
                                          x * 100 / k, k) else ""
  emit(sprintf("- `rp_standardise()` %s at %s x 100 with standard errors: %.2f times 100 likelihood passes%s; target at most 2: %s.",
               nm, format(n_pop, big.mark = ",", scientific = FALSE), x, extra,
               verdict(if (grepl("^rmst", nm)) x * 100 / k <= 2 else x <= 2)))
}
rr <- over(function(r) res[[r]]$after$row$hazard[["predict"]] /
             res[[r]]$after$row$hazard[["standardise"]])
emit(sprintf("- Per-row restricted means at %s rows (hazard scale): %.2f times `rp_standardise(type = \"rmst\")` at one horizon; target at most 3: %s.",
             format(n_row, big.mark = ",", scientific = FALSE), rr, verdict(rr <= 3)))
emit(sprintf("- Bit-identical with one thread and all: %s.", verdict(isTRUE(all(same)))))
emit("")

writeLines(lines, file.path(bench_dir, "RESULTS-standardise.md"))
cat("Wrote ", file.path(bench_dir, "RESULTS-standardise.md"), "\n", sep = "")
