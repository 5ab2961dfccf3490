# Timing of shared frailty fits and of interval-censored fits at registry
# scale. Run by hand, never by the tests:
#
#   Rscript bench/frailty.R                      10^6 rows in 10^4 clusters
#   BENCH_N=200000 BENCH_K=2000 Rscript bench/frailty.R
#   BENCH_PEERS=1 Rscript bench/frailty.R        also rstpm2 on 10^5 rows
#
# Data: Weibull event times with three covariates and a gamma (or
# log-normal) frailty of variance 0.5 shared by the rows of a cluster, a
# third of them with delayed entry (a cluster is kept when all its rows
# survive to entry, the selection the likelihood assumes); and the same
# times observed only
# between visits (interval-censored). Prints a table of medians (seconds)
# over the rounds: one evaluation of the likelihood with its Hessian, and
# whole fits by rp_fit() (df = 3), on one thread and on all.

suppressPackageStartupMessages({
  library(tavrel)
  library(survival)
})

n <- as.integer(Sys.getenv("BENCH_N", "1000000"))
K <- as.integer(Sys.getenv("BENCH_K", "10000"))
rounds <- as.integer(Sys.getenv("BENCH_ROUNDS", "3"))
peers <- !Sys.getenv("BENCH_PEERS") %in% c("", "0", "false", "FALSE")
all_threads <- RcppParallel::defaultNumThreads()

simulate <- function(n, K, dist, seed) {
  set.seed(seed)
  id <- sort(sample.int(K, n, replace = TRUE))   # rows in cluster order
  z <- if (dist == "gamma") rgamma(K, 2, 2) else exp(rnorm(K, 0, sqrt(0.5)))
  d <- data.frame(id = id, x1 = rbinom(n, 1, 0.5), x2 = rnorm(n), x3 = runif(n))
  lp <- with(d, 0.5 * x1 - 0.3 * x2 + 0.4 * x3)
  t <- (-log(runif(n)) / (z[id] * exp(lp - 2)))^(1 / 1.3)
  d$entry <- ifelse(runif(n) < 1 / 3, runif(n, 0, 0.05), 0)
  # A cluster is in the data when all its rows survive to their entry.
  alive <- as.vector(tapply(t > d$entry, id, all)[as.character(id)])
  cens <- d$entry + runif(n, 0.5, 15)
  d$time <- pmin(t, cens)
  d$status <- as.integer(t <= cens)
  d <- d[alive, ]
  # Visits every 1 to 3 time units from 0: the event between two of them.
  v0 <- runif(nrow(d), 0, 1)
  step <- 2
  k <- floor((d$time - v0) / step)
  d$l <- ifelse(d$time < v0, NA, v0 + pmax(k, 0) * step)
  d$r <- ifelse(d$status == 1, ifelse(d$time < v0, v0, v0 + (pmax(k, 0) + 1) * step), NA)
  d$l[d$status == 0] <- d$time[d$status == 0]
  d
}

time_it <- function(f) {
  s <- vapply(seq_len(rounds), function(i) {
    gc(FALSE)
    system.time(f())[["elapsed"]]
  }, 0)
  median(s)
}

rows <- list()
add <- function(what, threads, secs, note = "") {
  rows[[length(rows) + 1L]] <<- data.frame(what = what, threads = threads,
                                           seconds = signif(secs, 3), note = note)
  cat(sprintf("%-48s %3d threads  %8.3f s  %s\n", what, threads, secs, note))
}

for (dist in c("gamma", "gaussian")) {
  d <- simulate(n, K, dist, 1)
  f <- as.formula(sprintf(
    "Surv(entry, time, status) ~ x1 + x2 + x3 + frailty(id, distribution = \"%s\")", dist))
  fit <- rp_fit(f, data = d, df = 3, threads = all_threads)
  # One evaluation with the Hessian, from the fit's design.
  X <- tavrel:::rp_design(fit$basis, log(d$time), as.matrix(d[c("x1", "x2", "x3")]))
  dX <- tavrel:::rp_design(fit$basis, log(d$time), as.matrix(d[c("x1", "x2", "x3")]), deriv = TRUE)
  X0 <- tavrel:::rp_design(fit$basis, log(ifelse(d$entry > 0, d$entry, d$time)),
                           as.matrix(d[c("x1", "x2", "x3")]))
  par <- c(coef(fit), fit$frailty$log_variance)
  # The routine itself, as the fitter calls it (rows already in cluster order).
  cl <- tavrel:::frailty_clusters(d$id)
  gh <- tavrel:::gauss_hermite(64L)
  code <- match(dist, c("gamma", "gaussian")) - 1L
  call <- function() tavrel:::frailty_call(par, X, dX, X0, d$entry, log(d$time),
                                           as.double(d$status), cl$start, cl$weights, code,
                                           gh$x, gh$lw, TRUE)
  for (th in unique(c(1L, all_threads))) {
    old <- Sys.getenv("RCPP_PARALLEL_NUM_THREADS", unset = NA)
    Sys.setenv(RCPP_PARALLEL_NUM_THREADS = th)
    add(sprintf("%s: likelihood + Hessian, %d rows", dist, nrow(d)), th, time_it(call))
    if (is.na(old)) Sys.unsetenv("RCPP_PARALLEL_NUM_THREADS") else
      Sys.setenv(RCPP_PARALLEL_NUM_THREADS = old)
    add(sprintf("%s: rp_fit(), %d rows, %d clusters", dist, nrow(d), K), th,
        time_it(function() rp_fit(f, data = d, df = 3, threads = th)),
        sprintf("variance %.3f (truth 0.5)", fit$frailty$variance))
  }
  if (dist == "gamma") {
    for (th in unique(c(1L, all_threads))) {
      add(sprintf("interval-censored: rp_fit(), %d rows", nrow(d)), th,
          time_it(function() rp_fit(Surv(l, r, type = "interval2") ~ x1 + x2 + x3,
                                    data = d, df = 3, threads = th)))
    }
  }
  if (peers && requireNamespace("rstpm2", quietly = TRUE)) {
    suppressPackageStartupMessages(library(rstpm2))
    sub <- d[d$id <= K / 10, ]
    add(sprintf("%s: stpm2(), %d rows", dist, nrow(sub)), 1L,
        time_it(function() stpm2(Surv(entry, time, status) ~ x1 + x2 + x3, data = sub, df = 3,
                                 cluster = sub$id,
                                 RandDist = if (dist == "gamma") "Gamma" else "LogN")))
    add(sprintf("%s: rp_fit(), %d rows", dist, nrow(sub)), 1L,
        time_it(function() rp_fit(f, data = sub, df = 3, threads = 1)))
  }
}

cat("\n| what | threads | seconds | note |\n|---|---:|---:|---|\n")
for (r in rows) cat(sprintf("| %s | %d | %s | %s |\n", r$what, r$threads, r$seconds, r$note))
cat(sprintf("\n%s, %d cores, R %s\n", Sys.info()[["machine"]], parallel::detectCores(),
            getRversion()))
