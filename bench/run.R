# Benchmark of tavrel's likelihood routine and of rp_fit(), and (through
# bench/standardise.R) of rp_standardise() and per-row restricted means, run
# by `make bench` (never by the tests or R CMD check). Prints Markdown tables
# of medians and ratios and writes them, with a description of the machine,
# to bench/RESULTS.md.
#
#   Rscript bench/run.R              full grid, about 15-25 minutes
#   BENCH_QUICK=1 Rscript bench/run.R  a short run (smaller n, fewer rounds)
#   BENCH_FITS=0 Rscript bench/run.R   the likelihood tables only
#   BENCH_LARGE=1 Rscript bench/run.R  also fits of 10^7 and 10^8 rows
#                                      (bench/large.R; about 14 GB of memory)
#   BENCH_STANDARDISE=0 ...            without bench/standardise.R
#
# The thread counts of one configuration are timed in interleaved rounds
# (see time_threads()), so that a change in the load of a shared machine
# affects them alike; medians over the rounds are reported, and speed-ups
# are medians of ratios within a round. The vectorised R code and the fits
# are timed with bench::mark(). Ratios compare numbers from the same run.

suppressPackageStartupMessages({
  library(tavrel)
  library(bench)
  library(survival)
})

bench_dir <- local({
  arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(arg)) dirname(normalizePath(sub("^--file=", "", arg[1L]))) else "bench"
})
source(file.path(bench_dir, "negloglik_r.R"))
source(file.path(bench_dir, "fit_profile.R"))
Rcpp::sourceCpp(file.path(bench_dir, "memread.cpp"), cacheDir = tempfile("bench-cpp"))
# The routine with running sums: the package's own source with
# bench/running-sums.patch applied to a copy of it.
local({
  src <- normalizePath(file.path(dirname(bench_dir), "src"))
  tmp <- tempfile("running-sums")
  dir.create(tmp)
  out <- file.path(tmp, "likelihood_running_sums.cpp")
  st <- system2("patch", c("-s", "-o", shQuote(out), shQuote(file.path(src, "likelihood.cpp")),
                           shQuote(file.path(bench_dir, "running-sums.patch"))))
  if (st != 0L || !file.exists(out)) {
    stop("bench/running-sums.patch no longer applies to src/likelihood.cpp: ",
         "remake it from the changed routine.", call. = FALSE)
  }
  old <- Sys.getenv("PKG_CPPFLAGS")
  on.exit(Sys.setenv(PKG_CPPFLAGS = old))
  Sys.setenv(PKG_CPPFLAGS = paste(old, paste0("-I", shQuote(c(tmp, src)), collapse = " ")))
  Rcpp::sourceCpp(file.path(bench_dir, "sum_order.cpp"), cacheDir = tempfile("bench-cpp"))
})

quick <- !Sys.getenv("BENCH_QUICK") %in% c("", "0", "false", "FALSE")
rounds_big <- if (quick) 3L else 5L
rounds_small <- if (quick) 5L else 15L
min_time <- if (quick) 0.1 else 0.25
cores <- parallel::detectCores()
all_threads <- RcppParallel::defaultNumThreads()
threads <- unique(c(1L, 2L, 4L, all_threads))
threads <- threads[threads <= all_threads]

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
fmt_ms <- function(s) ifelse(is.na(s), "-", formatC(1000 * s, format = "fg", digits = 3))
fmt_x <- function(r) ifelse(is.na(r), "-", sprintf("%.2f", r))
fmt_mb <- function(b) ifelse(is.na(b), "-", sprintf("%.0f", b / 2^20))

set_threads <- function(n) Sys.setenv(RCPP_PARALLEL_NUM_THREADS = as.character(n))
restore <- local({
  keep <- Sys.getenv(c("RCPP_PARALLEL_NUM_THREADS", "RCPP_PARALLEL_BACKEND",
                       "RCPP_PARALLEL_GRAIN_SIZE"), unset = NA)
  function() {
    for (v in names(keep)) {
      if (is.na(keep[[v]])) Sys.unsetenv(v) else do.call(Sys.setenv, as.list(keep[v]))
    }
  }
})
Sys.unsetenv("RCPP_PARALLEL_GRAIN_SIZE")

med <- function(f, mt = min_time) {
  as.numeric(bench::mark(f(), min_time = mt, min_iterations = 3, check = FALSE,
                         memory = FALSE, filter_gc = FALSE, time_unit = "s")$median)
}

# Times of each function in `fs` at each thread count, measured in
# `rounds` interleaved rounds: in every round each thread count (in random
# order) runs one untimed call and then a batch of calls long enough (about
# `batch_time` seconds) to be timed with bench's high-resolution clock. Returns the medians over the
# rounds (functions in rows, threads in columns) and, in attribute "ratio",
# the median over rounds of each time over the one-thread time of the same
# round, which cancels slow changes in the load of a shared machine.
time_threads <- function(fs, ths = threads, rounds = 5L, batch_time = 0.05) {
  set_threads(1)
  batch <- vapply(fs, function(f) {
    f()
    t <- as.numeric(bench::hires_time())
    f()
    one <- as.numeric(bench::hires_time()) - t
    max(1L, as.integer(ceiling(batch_time / max(one, 1e-6))))
  }, 1L)
  out <- array(NA_real_, c(length(fs), length(ths), rounds))
  for (r in seq_len(rounds)) {
    for (j in sample(seq_along(ths))) {
      set_threads(ths[j])
      for (i in seq_along(fs)) {
        f <- fs[[i]]
        f()  # untimed: lets TBB's threads wake after a change of thread count
        t0 <- as.numeric(bench::hires_time())
        for (b in seq_len(batch[i])) f()
        out[i, j, r] <- (as.numeric(bench::hires_time()) - t0) / batch[i]
      }
    }
  }
  m <- apply(out, c(1, 2), median)
  dim(m) <- c(length(fs), length(ths))
  dimnames(m) <- list(names(fs), as.character(ths))
  ratio <- m
  for (i in seq_along(fs)) for (j in seq_along(ths)) {
    ratio[i, j] <- median(out[i, j, ] / out[i, 1, ])
  }
  attr(m, "ratio") <- ratio
  m
}

# A design like rp_fit()'s: an intercept, spline-like columns and covariates;
# dX has a zero intercept column and positive slopes, so eta' > 0. Half of
# the rows are events; with `delayed`, 30% of the rows enter late, at a
# predictor below the exit one (survival falls between entry and exit).
make_problem <- function(n, p, delayed = FALSE, seed = 1) {
  set.seed(seed)
  X <- matrix(rnorm(n * p, sd = 0.3), n)
  X[, 1] <- 1
  dX <- matrix(runif(n * p, 0.2, 1), n)
  dX[, 1] <- 0
  beta <- c(-1, rep(0.5 / p, p - 1))
  entry <- if (delayed) as.numeric(runif(n) < 0.3) else numeric(n)
  X0 <- if (delayed) {
    X0 <- X
    X0[, -1] <- X0[, -1] - 0.5
    X0
  } else {
    matrix(0)
  }
  list(beta = beta, X = X, dX = dX, X0 = X0, entry = entry, logt = rnorm(n),
       event = as.numeric(runif(n) < 0.5))
}

lik_fun <- function(pr, scale) {
  force(pr)
  function() rp_negloglik(pr$beta, pr$X, pr$dX, pr$X0, pr$entry, pr$logt, pr$event, scale)
}
floor_fun <- function(pr) {
  force(pr)
  p <- length(pr$beta)
  n <- nrow(pr$X)
  function() {
    th <- as.integer(Sys.getenv("RCPP_PARALLEL_NUM_THREADS"))
    read_floor(pr$X, pr$dX, p, max(1024L, as.integer(n %/% (16L * th))))
  }
}
r_fun <- function(pr, scale) {
  force(pr)
  function() negloglik_r(pr$beta, pr$X, pr$dX, pr$X0, pr$entry, pr$logt, pr$event, scale)
}

# --- the machine ----------------------------------------------------------

cpu_model <- tryCatch({
  x <- grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)
  if (length(x)) trimws(sub("^[^:]*:", "", x[1L])) else NA_character_
}, error = function(e) NA_character_)
mem_gb <- tryCatch({
  x <- grep("^MemTotal", readLines("/proc/meminfo"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", x)) / 2^20
}, error = function(e) NA_real_)
loadavg <- function() {
  tryCatch(paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3], collapse = " "),
           error = function(e) "unknown")
}
backend <- Sys.getenv("RCPP_PARALLEL_BACKEND", "tbb")
load_start <- loadavg()

emit("# tavrel benchmark", if (quick) " (quick run)" else "")
emit("")
emit("- Date: ", format(Sys.time(), tz = "UTC", usetz = TRUE))
emit("- CPU: ", cpu_model, "; ", cores, " cores; ",
     if (is.na(mem_gb)) "memory unknown" else sprintf("%.0f GiB memory", mem_gb))
emit("- ", R.version.string, "; tavrel ", format(packageVersion("tavrel")),
     "; RcppParallel ", format(packageVersion("RcppParallel")), ", backend ", backend,
     " (TinyThread rows below where marked); all threads = ", all_threads)
emit("- BLAS: ", tryCatch(basename(extSoftVersion()[["BLAS"]]), error = function(e) "unknown"))
emit("- Load average at start: ", load_start)
emit("")
emit("Times are medians in ms. \"xN\" columns are speed-ups over one thread; ",
     "\"/floor\" is the time over the time of a compiled loop that only reads `X` ",
     "and `dX` with the same threads (`bench/memread.cpp`); \"R/1\" is the time of ",
     "the vectorised R implementation (`bench/negloglik_r.R`) over one thread.")
emit("")

# How well does the machine itself scale? A loop of the likelihood's
# functions (exp, log, a division) with no memory traffic, on the same
# threads. Measured again after the likelihood tables, since the load of a
# shared machine moves.
ceiling_probe <- function() {
  tt <- time_threads(list(busy = function() busy_loop(2e7)), rounds = rounds_big)
  1 / attr(tt, "ratio")[1, ]
}
ceil_x <- ceiling_probe()
emit("Compute ceiling (a parallel loop of `exp()`, `log()` and a division, no memory ",
     "traffic) at the start: ",
     paste(sprintf("x%.1f at %s threads", ceil_x[-1], names(ceil_x)[-1]), collapse = ", "),
     ".")
emit("")

# --- likelihood and gradient ----------------------------------------------

lik_rows <- list()
run_lik <- function(n, p, scale, delayed, with_r = TRUE) {
  pr <- make_problem(n, p, delayed)
  # Timed separately: TBB's threads spin for a while after a parallel call,
  # which would slow a serial call that follows the floor loop.
  tt <- time_threads(list(lik = lik_fun(pr, scale)), rounds = rounds_big)
  ratio <- attr(tt, "ratio")
  tt <- rbind(tt, time_threads(list(floor = floor_fun(pr)), rounds = rounds_big))
  r_time <- NA_real_
  if (with_r) {
    set_threads(1)
    chk <- all.equal(r_fun(pr, scale)(), lik_fun(pr, scale)(), tolerance = 1e-8)
    if (!isTRUE(chk)) warning("R and compiled likelihoods differ: ", chk)
    r_time <- med(r_fun(pr, scale), mt = if (n >= 1e6) 1 else min_time)
  }
  one <- tt["lik", "1"]
  all <- tt["lik", as.character(all_threads)]
  row <- data.frame(n = format(n, scientific = TRUE), p = p, scale = scale,
                    entry = if (delayed) "30%" else "none", check.names = FALSE)
  for (th in colnames(tt)) row[[paste0(th, " thr")]] <- fmt_ms(tt["lik", th])
  for (th in colnames(tt)[-1]) row[[paste0("x", th)]] <- fmt_x(1 / ratio["lik", th])
  row[["/floor 1"]] <- fmt_x(one / tt["floor", "1"])
  row[["/floor all"]] <- fmt_x(all / tt["floor", as.character(all_threads)])
  row[["R/1"]] <- fmt_x(r_time / one)
  lik_rows[[length(lik_rows) + 1L]] <<- list(
    n = n, p = p, scale = scale, delayed = delayed, one = one, all = all,
    speedup = 1 / ratio["lik", as.character(all_threads)],
    floor_all = tt["floor", as.character(all_threads)], r = r_time, row = row)
  cat(sprintf("  [likelihood n = %g, p = %d, %s, entry %s done; load %s]\n",
              n, p, scale, if (delayed) "30%" else "none", loadavg()))
  invisible(row)
}

big <- if (quick) 1e5 else 1e6
emit("## Likelihood and gradient: n sweep (p = 9, hazard scale, no delayed entry)")
emit("")
ns <- if (quick) c(1e3, 1e4, 1e5) else c(1e3, 1e4, 1e5, 1e6, 1e7)
rows <- lapply(ns, function(n) run_lik(n, 9, "hazard", FALSE, with_r = n <= 1e6))
table_md(do.call(rbind, rows))

emit(sprintf("## Likelihood and gradient at n = %s: columns, scales, delayed entry", format(big)))
emit("")
grid <- expand.grid(p = c(5, 9, 20), scale = c("hazard", "odds", "normal"),
                    delayed = c(FALSE, TRUE), stringsAsFactors = FALSE)
if (quick) grid <- grid[grid$p == 9, ]
rows <- lapply(seq_len(nrow(grid)), function(i) {
  run_lik(big, grid$p[i], grid$scale[i], grid$delayed[i])
})
table_md(do.call(rbind, rows))

# --- the kernel against its ceilings, the order of the sums, the Hessian ----

# More rounds and longer batches than elsewhere: the differences sought here
# are a few per cent.
k_rounds <- if (quick) rounds_big else 15L
emit(sprintf("## Kernel at n = %s, p = 9, hazard scale, no delayed entry", format(big)))
emit("")
emit("The likelihood and the compute-ceiling loop are timed in the same interleaved ",
     "rounds, the memory-read floor in rounds of its own, and the routine (\"fixed ",
     "order\"), its variant and the extended routine in a third set. \"running sums\" is the ",
     "same routine built with running sums per thread joined in the order the ",
     "threads finish (`bench/sum_order.cpp`), the order whose result depends on the ",
     "threads; \"ext\" is the extended routine (weights 1, no background hazard, ",
     "passed as vectors made beforehand, as the fitter does) without and with the ",
     "Hessian. Medians over ", k_rounds, " rounds.")
emit("")
kpr <- make_problem(big, 9, FALSE)
kth <- unique(c(1L, all_threads))
running_fun <- function(pr, scale) {
  force(pr)
  code <- match(scale, c("hazard", "odds", "normal")) - 1L
  function() negloglik_running_sums(pr$beta, pr$X, pr$dX, pr$X0, pr$entry, pr$logt,
                                    pr$event, code)
}
# The extended routine as the fitter calls it: weights and background hazard
# made once, no checks.
ext_fun <- function(pr, hessian) {
  force(pr)
  w <- rep(1, nrow(pr$X))
  bh <- numeric(nrow(pr$X))
  call <- get("negloglik_ext_call", asNamespace("tavrel"))
  function() call(pr$beta, pr$X, pr$dX, pr$X0, pr$entry, pr$logt, pr$event, 0L, w, bh,
                  hessian, FALSE)
}
kt <- time_threads(list(lik = lik_fun(kpr, "hazard"), busy = function() busy_loop(2e7)),
                   ths = kth, rounds = k_rounds, batch_time = 0.2)
kf <- time_threads(list(floor = floor_fun(kpr)), ths = kth, rounds = k_rounds,
                   batch_time = 0.2)
ko <- time_threads(list(fixed = lik_fun(kpr, "hazard"), running = running_fun(kpr, "hazard"),
                        ext = ext_fun(kpr, FALSE), ext_hess = ext_fun(kpr, TRUE)),
                   ths = kth, rounds = k_rounds, batch_time = 0.2)
all_c <- as.character(all_threads)
kernel <- list(
  one = kt["lik", "1"], all = kt["lik", all_c],
  speedup = 1 / attr(kt, "ratio")["lik", all_c],
  ceiling = 1 / attr(kt, "ratio")["busy", all_c],
  floor_one = kf["floor", "1"], floor_all = kf["floor", all_c],
  sum_cost = ko["fixed", ] / ko["running", ] - 1,
  hess_cost = ko["ext_hess", ] / ko["ext", ],
  ext_cost = ko["ext", ] / ko["fixed", ])
krow <- data.frame(
  threads = kth,
  `likelihood ms` = fmt_ms(kt["lik", ]),
  `speed-up` = fmt_x(1 / attr(kt, "ratio")["lik", ]),
  `ceiling speed-up` = fmt_x(1 / attr(kt, "ratio")["busy", ]),
  `floor ms` = fmt_ms(kf["floor", ]),
  `/floor` = fmt_x(kt["lik", ] / kf["floor", ]),
  `fixed order ms` = fmt_ms(ko["fixed", ]),
  `running sums ms` = fmt_ms(ko["running", ]),
  `fixed order cost` = sprintf("%+.1f%%", 100 * kernel$sum_cost),
  `ext ms` = fmt_ms(ko["ext", ]),
  `ext + Hessian ms` = fmt_ms(ko["ext_hess", ]),
  `Hessian/ext` = fmt_x(kernel$hess_cost),
  check.names = FALSE)
table_md(krow)

# The same bits for every thread count, backend and grain.
repro_ref <- NULL
repro_ok <- TRUE
repro_n <- 0L
for (be in c("tbb", "tinythread")) {
  Sys.setenv(RCPP_PARALLEL_BACKEND = be)
  for (th in threads) {
    set_threads(th)
    for (grain in c("", "1024", "5000", "100000")) {
      if (nzchar(grain)) Sys.setenv(RCPP_PARALLEL_GRAIN_SIZE = grain)
      else Sys.unsetenv("RCPP_PARALLEL_GRAIN_SIZE")
      r <- list(lik_fun(kpr, "odds")(),
                rp_negloglik_ext(kpr$beta, kpr$X, kpr$dX, kpr$X0, kpr$entry, kpr$logt,
                                 kpr$event, "odds", hessian = TRUE))
      if (is.null(repro_ref)) repro_ref <- r
      repro_ok <- repro_ok && identical(r, repro_ref)
      repro_n <- repro_n + 1L
    }
  }
}
Sys.unsetenv("RCPP_PARALLEL_GRAIN_SIZE")
Sys.setenv(RCPP_PARALLEL_BACKEND = backend)
emit(sprintf(paste0("Reproducibility: `rp_negloglik()` and `rp_negloglik_ext(hessian = TRUE)` ",
                    "at n = %s, p = 9 (odds scale) with %s threads, both backends and grains ",
                    "unset, 1024, 5000 and 100000 (%d settings): %s."),
             format(big), paste(threads, collapse = ", "), repro_n,
             if (repro_ok) "identical to the last bit" else "NOT identical"))
emit("")

# --- small data, both backends --------------------------------------------

emit("## Small data: all threads against one thread, both backends")
emit("")
emit("The routine sums small calls on the calling thread (see `?rp_negloglik`); ",
     "\"worst\" is the largest time with 2, 4 or all threads over the time with one ",
     "(median over ", rounds_small, " interleaved rounds of the ratio within a round).")
emit("")
small_rows <- list()
for (be in c("tbb", "tinythread")) {
  Sys.setenv(RCPP_PARALLEL_BACKEND = be)
  for (n in c(1e3, 3e3, 1e4)) for (p in c(5, 9, 20)) for (scale in c("hazard", "normal")) {
    pr <- make_problem(n, p, FALSE)
    tt <- time_threads(list(lik = lik_fun(pr, scale)), rounds = rounds_small,
                       batch_time = 0.02)
    worst <- max(attr(tt, "ratio")[1, -1])
    row <- data.frame(backend = be, n = format(n, scientific = TRUE), p = p, scale = scale)
    for (th in colnames(tt)) row[[paste0(th, " thr")]] <- fmt_ms(tt[1, th])
    row$worst <- fmt_x(worst)
    small_rows[[length(small_rows) + 1L]] <- list(backend = be, worst = worst, row = row)
  }
}
Sys.setenv(RCPP_PARALLEL_BACKEND = backend)
table_md(do.call(rbind, lapply(small_rows, `[[`, "row")))

# --- full fits ------------------------------------------------------------

run_fits <- !Sys.getenv("BENCH_FITS") %in% c("0", "false", "FALSE")
has_fit <- run_fits && exists("rp_fit", envir = asNamespace("tavrel"), inherits = FALSE)
has_flexsurv <- requireNamespace("flexsurv", quietly = TRUE)
has_rstpm2 <- requireNamespace("rstpm2", quietly = TRUE)
if (has_rstpm2) suppressPackageStartupMessages(library(rstpm2))  # nsx() in formulas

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

# Wall time: the mean of `reps` back-to-back calls after an untimed one,
# without a garbage collection before each (a fit pays for the collections
# its own allocations cause); with reps = 1, one timed call. Then, for
# rp_fit() only, R's allocations during one call (bench's mem_alloc; not for
# the peers, whose many allocations make R's memory profiling take minutes);
# and for every tool the peak of R's vector heap during one call above what
# was in use before it (gc()'s "max used").
fit_cost <- function(f, reps, memory = TRUE) {
  value <- f()
  time <- if (reps > 1L) mean_time(f, reps) else {
    t0 <- as.numeric(bench::hires_time())
    f()
    as.numeric(bench::hires_time()) - t0
  }
  mem <- if (memory) {
    as.numeric(bench::mark(f(), iterations = 1, check = FALSE, memory = TRUE,
                           filter_gc = FALSE)$mem_alloc)
  } else NA
  before <- gc(reset = TRUE)
  f()
  after <- gc()
  peak <- (after["Vcells", "max used"] - before["Vcells", "used"]) * 8
  list(time = time, mem = mem, peak = peak, value = value)
}

fit_rows <- list()
fit_res <- list()
if (has_fit) {
  emit("## Full fits: rp_fit() against survreg, flexsurvspline and stpm2")
  emit("")
  emit("Three covariates; Weibull-like data with 40-50% censoring. rp_fit() with all ",
       "threads. \"time s\" is the mean of back-to-back calls (rp_fit() and survreg: 20 ",
       "at 10^4 rows, 5 at 10^5, 3 at 10^6, 2 at 10^7; the other peers one call), ",
       "without a garbage collection before each. \"alloc\" is R's allocation during one fit (bench's `mem_alloc`, ",
       "rp_fit() only), ",
       "\"peak\" the peak of R's vector heap during the fit above its use before ",
       "(`gc()`'s max used, the data frame excluded), \"peak/data\" that over the bytes ",
       "of rp_fit()'s `X`, `dX` and `X0`. ",
       "\"dlogL\" is the peer's log-likelihood minus rp_fit()'s (time scale). ",
       "df = 1 is the Weibull model, the same model as survreg's. At 10^7 rows only rp_fit() runs.")
  emit("")
  set_threads(all_threads)
  fit_ns <- if (quick) c(1e4, 1e5) else c(1e4, 1e5, 1e6, 1e7)
  for (n in fit_ns) {
    d <- make_surv(n)
    reps <- if (n >= 1e7) 2L else if (n >= 1e6) 3L else if (n >= 1e5) 5L else 20L
    for (df in c(1, 5)) {
      fml <- Surv(time, status) ~ x1 + x2 + x3
      ours <- fit_cost(function() rp_fit(fml, data = d, df = df), reps)
      fit <- ours$value
      data_bytes <- 8 * n * 2 * length(coef(fit)) + 8
      add <- function(tool, res, ll) {
        fit_rows[[length(fit_rows) + 1L]] <<- data.frame(
          n = format(n, scientific = TRUE), df = df, tool = tool,
          `time s` = sprintf("%.3f", res$time), `alloc MB` = fmt_mb(res$mem),
          `peak MB` = fmt_mb(res$peak),
          `peak/data` = if (tool == "rp_fit") fmt_x(res$peak / data_bytes) else "-",
          `time/rp_fit` = fmt_x(res$time / ours$time),
          dlogL = if (is.na(ll)) "-" else sprintf("%.2e", ll - fit$loglik),
          check.names = FALSE)
        fit_res[[length(fit_res) + 1L]] <<- list(n = n, df = df, tool = tool,
          time = res$time, ratio = res$time / ours$time, mem = res$mem, peak = res$peak,
          data_bytes = data_bytes, dll = ll - fit$loglik, ll = ll, ours_ll = fit$loglik)
      }
      add("rp_fit", ours, fit$loglik)
      # The quick run fits the peers at 10^4 rows only.
      peers <- n < 1e7 && (!quick || n <= 1e4)
      if (df == 1 && peers) {
        sr <- fit_cost(function() survreg(fml, data = d, dist = "weibull"), reps,
                       memory = FALSE)
        add("survreg", sr, sr$value$loglik[2])
      }
      # Same knots as rp_fit's (log-time scale, boundaries included).
      kn <- fit$knots
      inner <- if (length(kn) > 2) kn[-c(1, length(kn))] else NULL
      # flexsurvspline takes minutes at 10^6 rows: only the df = 5 fit there.
      if (peers && has_flexsurv && (df == 5 || n <= 1e5)) {
        fs <- tryCatch(fit_cost(function() {
          flexsurv::flexsurvspline(fml, data = d, k = length(inner), knots = inner,
                                   bknots = kn[c(1, length(kn))], scale = "hazard")
        }, 1L, memory = FALSE), error = function(e) NULL)
        if (!is.null(fs)) add("flexsurvspline", fs, fs$value$loglik)
      }
      if (peers && has_rstpm2 && (df == 5 || n <= 1e5)) {
        bk <- kn[c(1, length(kn))]
        sfml <- ~ nsx(log(time), knots = inner, Boundary.knots = bk)
        st <- tryCatch(fit_cost(function() {
          rstpm2::stpm2(fml, data = d, smooth.formula = sfml)
        }, 1L, memory = FALSE), error = function(e) {
          message("stpm2 failed: ", conditionMessage(e))
          NULL
        })
        if (!is.null(st)) add("stpm2", st, -st$value@min)  # mle2's minimum of -logL
      }
      cat(sprintf("  [fits n = %g, df = %d done; load %s]\n", n, df, loadavg()))
    }
    rm(d)
  }
  table_md(do.call(rbind, fit_rows))

  # Peak memory of a fit in child processes (bench/memory.R).
  emit("### Peak memory of a fit (child processes)")
  emit("")
  emit("Each fit runs in an R process of its own after the data are made; the peak ",
       "is the high-water mark of its resident memory during the fit (VmHWM, reset ",
       "before the fit) less the resident memory before it, so it counts R's heap, ",
       "garbage not yet collected and the threads' scratch. \"frame + design\" is ",
       "the bytes of the model frame (the Surv matrix and three covariates) plus ",
       "those of X and dX, which rp_fit() builds only for designs of at most 16 MiB ",
       "(`rp_control(design = )`). Three covariates, all threads.")
  emit("")
  mem_out <- local({
    old <- Sys.getenv(c("BENCH_N", "BENCH_DF"), unset = NA)
    on.exit(for (v in names(old)) {
      if (is.na(old[[v]])) Sys.unsetenv(v) else do.call(Sys.setenv, as.list(old[v]))
    })
    Sys.setenv(BENCH_N = if (quick) "1e5" else "1e6,1e7", BENCH_DF = "1,5,10")
    system2(file.path(R.home("bin"), "Rscript"), file.path(bench_dir, "memory.R"),
            stdout = TRUE)
  })
  mem_tab <- grep("^\\|", mem_out, value = TRUE)
  for (line in mem_tab) emit(line)
  emit("")
  mem_ratio <- suppressWarnings(as.numeric(vapply(strsplit(mem_tab[-(1:2)], " \\| "),
                                                  function(x) x[8], "")))

  if (!Sys.getenv("BENCH_LARGE") %in% c("", "0", "false", "FALSE")) {
    emit("### 10^7 and 10^8 rows (bench/large.R)")
    emit("")
    emit("df = 5, five covariates (two binary, one integer-valued, two continuous), a ",
         "time-varying effect of one (df = 2): 13 coefficients. Each size in a child ",
         "process; the peak as above. The design is evaluated row by row (the X and dX ",
         "it would take are shown for scale).")
    emit("")
    large_out <- system2(file.path(R.home("bin"), "Rscript"), file.path(bench_dir, "large.R"),
                         stdout = TRUE)
    large_tab <- grep("^\\||^The 10\\^8", large_out, value = TRUE)
    for (line in large_tab) emit(line)
    emit("")
  }

  # The fit's own cost against what any fit of the formula must pay: its
  # time less that of R's model.frame() and model.matrix() of the same
  # formula (with the default na.action), over the time of one
  # all-threads evaluation of the likelihood with its gradient and Hessian
  # on the design matrices of the same rows (the extended routine, as the
  # fitter calls it; and the routine that builds the rows as it sums, which
  # rp_fit() uses at this size). Timed in interleaved rounds.
  ref_n <- if (quick) 1e5 else 1e6
  d <- make_surv(ref_n)
  fml <- Surv(time, status) ~ x1 + x2 + x3
  fit5 <- rp_fit(fml, data = d, df = 5)
  Z <- as.matrix(d[c("x1", "x2", "x3")])
  logt <- log(d$time)
  X <- tavrel:::rp_design(fit5$basis, logt, Z)
  dX <- tavrel:::rp_design(fit5$basis, logt, Z, deriv = TRUE)
  ev <- as.double(d$status)
  entry <- numeric(ref_n)
  b5 <- coef(fit5)
  ext_call <- get("negloglik_ext_call", asNamespace("tavrel"))
  rows_call <- get("negloglik_rows_call", asNamespace("tavrel"))
  rd <- tavrel:::row_design(fit5$basis, logt, NULL, Z)
  w1 <- rep(1, ref_n)
  bh0 <- numeric(ref_n)
  own_t <- interleaved(list(
    fit = function() rp_fit(fml, data = d, df = 5),
    frame = function() {
      mf <- model.frame(fml, data = d)
      model.matrix(attr(mf, "terms"), mf)
    },
    vgh = function() ext_call(b5, X, dX, matrix(0), entry, logt, ev, 0L, w1, bh0, TRUE, FALSE),
    vgh_rows = function() rows_call(b5, rd, ev, 0L, numeric(0), numeric(0), TRUE, FALSE)),
    rounds = if (quick) 5L else 9L, reps = c(1L, 1L, 10L, 10L))
  own <- median((own_t$times[, "fit"] - own_t$times[, "frame"]) / own_t$times[, "vgh"])
  rm(X, dX, Z, d, rd)
  emit(sprintf(paste0("The fit's own cost at n = %s, df = 5 (medians of %d interleaved rounds): ",
                      "rp_fit() %.3f s; model.frame() + model.matrix() %.3f s; one all-threads ",
                      "evaluation with the Hessian %.1f ms on the design matrices, %.1f ms ",
                      "building the rows; (rp_fit() - model.frame() - model.matrix()) / one ",
                      "evaluation on the matrices %.2f."),
               format(ref_n), nrow(own_t$times), own_t$median[["fit"]],
               own_t$median[["frame"]], 1000 * own_t$median[["vgh"]],
               1000 * own_t$median[["vgh_rows"]], own))
  emit("")

  # Small data for bootstrap and simulation users: rp_fit(df = 3) and
  # rp_fitter() on prebuilt matrices against survreg's Weibull fit.
  emit("### Small data: n = 1000, interleaved rounds")
  emit("")
  emit("Medians over rounds of the mean time of a batch of back-to-back calls; in each ",
       "round the tools run in random order. \"survreg/time\" is the median over rounds ",
       "of survreg's time over the tool's in the same round.")
  emit("")
  d <- make_surv(1000)
  fit3 <- rp_fit(fml, data = d, df = 3)
  Z <- as.matrix(d[c("x1", "x2", "x3")])
  logt <- log(d$time)
  X <- tavrel:::rp_design(fit3$basis, logt, Z)
  dX <- tavrel:::rp_design(fit3$basis, logt, Z, deriv = TRUE)
  ev <- as.double(d$status)
  entry <- numeric(1000)
  small <- interleaved(list(
    survreg = function() survreg(fml, data = d, dist = "weibull"),
    `rp_fit(df = 3)` = function() rp_fit(fml, data = d, df = 3),
    `rp_fitter()` = function() rp_fitter(X, dX, matrix(0), entry, logt, ev)),
    rounds = if (quick) 5L else 15L, reps = rep(if (quick) 20L else 40L, 3L))
  small_t <- small$median
  small_ratio <- c(1, median(small$times[, 1] / small$times[, 2]),
                   median(small$times[, 1] / small$times[, 3]))
  table_md(data.frame(tool = names(small_t), `time ms` = fmt_ms(small_t),
                      `survreg/time` = fmt_x(small_ratio),
                      check.names = FALSE))

  # Where the time of a fit goes (bench/fit_profile.R).
  emit("### Where a fit's time goes (df = 5, all threads)")
  emit("")
  emit("Mean wall time of back-to-back calls, split by an `Rprof` profile of further calls ",
       "into the fit's steps, in ms: the model frame (`model.frame()`), the covariate ",
       "matrix (`model.matrix()`), the response and its checks, knots and the design ",
       "matrices `X`, `dX`, `X0`, the conditioning of the design, the starting values ",
       "(with the sample fit for large data and the first evaluation), the optimiser's ",
       "evaluations and steps, the checks and the variance after convergence, R's ",
       "garbage collections during the fit (whichever step allocated), and the rest ",
       "(argument checks, vector work in `rp_fit()`, the fitted object). \"evals\" is the ",
       "number of likelihood evaluations on all rows.")
  emit("")
  prof_ns <- if (quick) c(1e4, 1e5) else c(1e4, 1e6, 1e7)
  prof_rows <- list()
  for (n in prof_ns) {
    d <- make_surv(n)
    prof_rows[[length(prof_rows) + 1L]] <- fit_profile_row(
      function() rp_fit(fml, data = d, df = 5), n, 5,
      reps_time = if (n >= 1e7) 2L else if (n >= 1e6) 3L else 20L,
      reps_prof = if (n >= 1e7) 2L else if (n >= 1e6) 5L else 100L)$row
    rm(d)
    cat(sprintf("  [profile n = %g done; load %s]\n", n, loadavg()))
  }
  table_md(do.call(rbind, prof_rows))

  # rp_fit() on small data: all threads against one, both backends.
  emit("### rp_fit() on small data, all threads against one")
  emit("")
  small_fit_rows <- list()
  for (be in c("tbb", "tinythread")) {
    Sys.setenv(RCPP_PARALLEL_BACKEND = be)
    for (n in c(1e3, 1e4)) {
      d <- make_surv(n)
      tt <- time_threads(list(fit = function() rp_fit(Surv(time, status) ~ x1 + x2 + x3,
                                                      data = d, df = 5)),
                         ths = c(1L, all_threads), rounds = rounds_small, batch_time = 0.1)
      worst <- attr(tt, "ratio")[1, 2]
      small_fit_rows[[length(small_fit_rows) + 1L]] <- list(
        backend = be, worst = worst,
        row = data.frame(backend = be, n = format(n, scientific = TRUE), df = 5,
                         `1 thr` = fmt_ms(tt[1, 1]), `all thr` = fmt_ms(tt[1, 2]),
                         `all/1` = fmt_x(worst), check.names = FALSE))
    }
  }
  Sys.setenv(RCPP_PARALLEL_BACKEND = backend)
  table_md(do.call(rbind, lapply(small_fit_rows, `[[`, "row")))
} else {
  emit("## Full fits")
  emit("")
  emit(if (run_fits) "rp_fit() is not in this build of tavrel; fits were not run."
       else "Fits not run (BENCH_FITS=0).")
  emit("")
}

# --- summary --------------------------------------------------------------
# The figures that matter most, as measured; what they are compared with is
# for the reader (bench/NOTES.md, bench/NOTES-fit.md).

emit("## Summary")
emit("")
ratio_ceiling <- kernel$speedup / kernel$ceiling
emit(sprintf("- n = %s, p = 9, all %d threads: speed-up x%.2f over one thread; the compute-ceiling loop's speed-up in the same rounds x%.2f (ratio %.2f).",
             format(big), all_threads, kernel$speedup, kernel$ceiling, ratio_ceiling))
fl <- kernel$all / kernel$floor_all
emit(sprintf("- n = %s, p = 9, all threads: %.2f times the all-threads memory-read floor.",
             format(big), fl))
fl1 <- kernel$one / kernel$floor_one
emit(sprintf("- n = %s, p = 9, one thread: %.2f times the one-thread memory-read floor.",
             format(big), fl1))
emit(sprintf("- Fixed order of the sums against running sums: %s (one thread, all threads).",
             paste(sprintf("%+.1f%%", 100 * kernel$sum_cost), collapse = ", ")))
emit(sprintf("- Results over %d thread, backend and grain settings: %s.",
             repro_n, if (repro_ok) "identical to the last bit" else "not all identical"))
emit(sprintf("- The Hessian pass: `rp_negloglik_ext(hessian = TRUE)` takes %s times the time without it (one thread, all threads).",
             paste(sprintf("%.2f", kernel$hess_cost), collapse = ", ")))
pick <- Filter(function(r) r$n == big && r$p == 9 && r$scale == "hazard" && !r$delayed,
               lik_rows)[[1]]
worst_small <- vapply(c("tbb", "tinythread"), function(be) {
  max(vapply(Filter(function(r) r$backend == be, small_rows), `[[`, 0, "worst"))
}, 0)
emit(sprintf("- n <= 10^4 through rp_negloglik(): largest ratio of the time with 2, 4 or all threads to the time with one thread %.2f (TBB), %.2f (TinyThread).",
             worst_small[1], worst_small[2]))
if (has_fit) {
  wf <- vapply(c("tbb", "tinythread"), function(be) {
    max(vapply(Filter(function(r) r$backend == be, small_fit_rows), `[[`, 0, "worst"))
  }, 0)
  emit(sprintf("- n <= 10^4 through rp_fit(): largest ratio of the time with all threads to the time with one thread %.2f (TBB), %.2f (TinyThread).",
               wf[1], wf[2]))
}
rx <- pick$r / pick$one
emit(sprintf("- One thread against vectorised R at n = %s: x%.1f.", format(big), rx))
if (has_fit) {
  top <- max(setdiff(fit_ns, 1e7))
  get_fit <- function(tool, df, n = top) {
    Filter(function(r) r$n == n && r$df == df && r$tool == tool, fit_res)
  }
  emit(sprintf("- The fit's own cost at n = %s, df = 5 (its time less model.frame() and model.matrix()): %.2f times one all-threads evaluation with the Hessian.",
               format(ref_n), own))
  sr <- get_fit("survreg", 1)
  if (length(sr)) {
    sr <- sr[[1]]
    rel <- abs(sr$dll) / abs(sr$ours_ll)
    emit(sprintf("- rp_fit(df = 1) at n = %s: survreg takes x%.1f its time; log-likelihoods differ by %.1e (relative).",
                 format(top), sr$ratio, rel))
  }
  for (peer in c("flexsurvspline", "stpm2")) {
    for (n in intersect(if (peer == "stpm2") 1e6 else c(1e5, 1e6), fit_ns)) {
      r <- get_fit(peer, 5, n)
      if (length(r)) {
        rel <- abs(r[[1]]$dll) / abs(r[[1]]$ours_ll)
        emit(sprintf("- rp_fit(df = 5) at n = %s: %s takes x%.1f its time; log-likelihoods differ by %.1e (relative).",
                     format(n), peer, r[[1]]$ratio, rel))
      } else {
        emit(sprintf("- rp_fit(df = 5) against %s at n = %s: not measured (%s).",
                     peer, format(n),
                     if (quick) "not run in a quick run"
                     else paste(if (peer == "flexsurvspline") "flexsurv" else "rstpm2",
                                "not installed")))
      }
    }
  }
  if (length(mem_ratio) && any(is.finite(mem_ratio))) {
    emit(sprintf("- Peak memory of rp_fit() in child processes: at most %.2f times the bytes of the model frame plus X and dX (n = %s, df = 1, 5, 10).",
                 max(mem_ratio, na.rm = TRUE), if (quick) "1e5" else "1e6 and 1e7"))
  }
  big_fit <- get_fit("rp_fit", 5, 1e7)
  if (length(big_fit)) {
    r10 <- big_fit[[1]]$time / get_fit("rp_fit", 5, 1e6)[[1]]$time
    emit(sprintf("- rp_fit(df = 5) at n = 1e+07: %.1f times the n = 1e+06 time.", r10))
  }
  ours <- Filter(function(r) r$tool == "rp_fit", fit_res)
  ratios <- vapply(ours, function(r) r$peak / r$data_bytes, 0)
  worst <- ours[[which.max(ratios)]]
  big_ones <- ours[vapply(ours, function(r) r$n >= 1e6, TRUE)]
  mm <- if (length(big_ones)) max(vapply(big_ones, function(r) r$peak / r$data_bytes, 0)) else NA
  emit(sprintf("- Peak memory of rp_fit(): at most %.2f times the bytes of X, dX and X0 at 10^6 rows and more (every df); over all sizes at most %.2f (n = %s, df = %d), where R's fixed allocations dominate.",
               mm, max(ratios), format(worst$n), worst$df))
  emit(sprintf("- n = 1000: survreg takes x%.2f the time of rp_fit(df = 3) and x%.2f that of rp_fitter().",
               small_ratio[2], small_ratio[3]))
}
emit("")
emit("Load average at the end: ", loadavg(), ".")

# Standardisation and per-row restricted means (bench/standardise.R, in
# processes of its own; BENCH_STANDARDISE=0 leaves it out, and its own
# settings, such as BENCH_BEFORE for a second build, pass through).
if (!quick && !Sys.getenv("BENCH_STANDARDISE") %in% c("0", "false", "FALSE")) {
  std_file <- file.path(bench_dir, "RESULTS-standardise.md")
  unlink(std_file)
  status <- system2(file.path(R.home("bin"), "Rscript"),
                    c("--vanilla", shQuote(file.path(bench_dir, "standardise.R"))),
                    env = sprintf("R_LIBS=%s", paste(.libPaths(), collapse = .Platform$path.sep)))
  emit("")
  if (status == 0 && file.exists(std_file)) {
    for (line in readLines(std_file)) emit(line)
  } else {
    emit("## Standardisation and per-row restricted means")
    emit("")
    emit("`bench/standardise.R` failed in this run.")
  }
}

for (notes in file.path(bench_dir, c("NOTES.md", "NOTES-fit.md", "NOTES-standardise.md"))) {
  if (file.exists(notes)) {
    emit("")
    for (line in readLines(notes)) emit(line)
  }
}

restore()
out_file <- file.path(bench_dir, if (quick) "RESULTS-quick.md"
                      else if (!run_fits) "RESULTS-likelihood.md" else "RESULTS.md")
writeLines(lines, out_file)
cat("Wrote ", out_file, "\n", sep = "")
