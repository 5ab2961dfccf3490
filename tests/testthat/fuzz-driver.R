# Random calls of the registered routines, run in a process of its own
# (a crash must end this process, not the caller's). Used by test-fuzz.R
# and by tools/fuzz.sh.
#
#   Rscript fuzz-driver.R SEED CALLS [PROGRESS_FILE [THREADS]]
#   Rscript fuzz-driver.R SEED replay CASE     # print the arguments of one case
#
# Every call gets arguments of random types (numeric-like, character, list,
# NULL, environment, function, symbol), lengths and shapes (0, 1, too few
# rows or columns, longer than needed) and values (NaN, +-Inf, +-1e308, NA,
# subnormals), and random RcppParallel settings (backend, grain size,
# thread count). The driver predicts from the arguments alone whether the
# call must succeed: every argument convertible (double, integer, logical,
# complex or raw data; a matrix where a matrix is expected; a single value
# for a scalar) and every size at least what the routine reads. A call that
# succeeds must return a result of the documented shape, and it must
# succeed exactly when predicted; a likelihood result must also agree with
# the same call on arguments cut to exactly the rows and columns it may
# read. Case i is generated from seed SEED + i, so a failing or crashing
# case can be replayed alone.
#
# THREADS is the largest thread count drawn (default 2).
args <- commandArgs(trailingOnly = TRUE)
seed <- as.integer(args[1L])
replay <- identical(args[2L], "replay")
calls <- if (replay) 1L else as.integer(args[2L])
first <- if (replay) as.integer(args[3L]) else 1L
progress <- if (!replay && length(args) >= 3L && nzchar(args[3L])) args[3L] else ""
max_threads <- if (!replay && length(args) >= 4L) as.integer(args[4L]) else 2L
stopifnot(!is.na(seed), !is.na(calls), !is.na(first))
suppressPackageStartupMessages(library(tavrel))

special <- c(NaN, Inf, -Inf, 1e308, -1e308, NA, 0, -0, 5e-324, 1, -1, 2.5)

rnum <- function(k) {
  v <- rnorm(k)
  if (k > 0 && runif(1) < 0.4) {
    at <- sample.int(k, sample.int(k, 1L))
    v[at] <- special[sample.int(length(special), length(at), replace = TRUE)]
  }
  v
}

# A non-numeric object, of a type no routine accepts.
rforeign <- function(k) {
  switch(sample.int(7L, 1L),
         NULL,
         as.character(rnum(k)),
         as.list(rnum(k)),
         new.env(),
         function(x) x,
         sum,
         quote(a_symbol))
}

# Numeric-like data of a random storage mode (all accepted by the routines).
rtyped <- function(v) {
  switch(sample(c("double", "double", "integer", "logical", "complex", "raw"), 1L),
         double = v,
         integer = suppressWarnings(as.integer(v)),
         logical = v > 0,
         complex = complex(real = v, imaginary = rep(if (runif(1) < 0.5) 0 else 1, length(v))),
         raw = as.raw(ifelse(is.finite(v), abs(v) %% 256, 0)))
}

# A size near `m`: mostly m, sometimes one of the sizes that break things.
# `mut` is the chance, drawn once per case, that any one size or type is
# broken, so that some cases are valid calls and others break one or many
# arguments.
mut <- 0.1
rsize <- function(m, extra = integer()) {
  if (runif(1) >= mut) return(m)
  max(0L, sample(c(0L, 1L, 2L, m - 1L, m + 1L, m + 5L, extra), 1L))
}

rvector <- function(len, foreign = mut / 3) {
  if (runif(1) < foreign) return(rforeign(len))
  v <- rtyped(rnum(len))
  if (runif(1) < mut / 3) v <- matrix(v, nrow = 1L)   # a matrix is a vector too
  v
}

rmatrix <- function(nr, nc, foreign = mut / 3) {
  u <- runif(1)
  if (u < foreign) return(rforeign(nr * nc))
  if (u < 2 * foreign) return(rtyped(rnum(nr * nc)))            # not a matrix
  if (u < 2.5 * foreign) return(as.data.frame(matrix(rnum(nr * nc), nr, nc)))
  if (u < 3 * foreign && nr * nc > 0) return(matrix(as.list(rnum(nr * nc)), nr, nc))
  if (u < 3.2 * foreign) return(array(rnum(nr * nc * 2L), c(nr, nc, 2L)))
  v <- rtyped(rnum(nr * nc))
  dim(v) <- c(nr, nc)
  v
}

rscalar <- function(valid) {
  u <- runif(1)
  if (u >= mut) return(valid[[sample.int(length(valid), 1L)]])
  u <- runif(1)
  if (u < 0.5) return(rtyped(sample(c(NA, NaN, 1e300, -7, 2.7, -1e10, 3, 0), 1L)))
  if (u < 0.8) return(rtyped(rnum(sample(c(0L, 2L, 3L), 1L))))
  rforeign(1L)
}

# --- prediction -------------------------------------------------------------

numeric_like <- function(x) typeof(x) %in% c("double", "integer", "logical", "complex", "raw")
as_matrix_ok <- function(x) numeric_like(x) && length(dim(x)) == 2L
as_scalar_ok <- function(x) numeric_like(x) && length(x) == 1L
as_dbl <- function(x) suppressWarnings(as.double(if (is.complex(x)) Re(x) else x))

predict_basis <- function(a) {
  numeric_like(a$x) && numeric_like(a$knots) && as_scalar_ok(a$deriv) &&
    length(a$knots) >= 2L
}

predict_negloglik <- function(a) {
  vec <- c("beta", "entry", "logt", "event")
  mat <- c("X", "dX", "X0")
  if (!all(vapply(a[vec], numeric_like, logical(1)))) return(FALSE)
  if (!all(vapply(a[mat], as_matrix_ok, logical(1)))) return(FALSE)
  if (!as_scalar_ok(a$scale)) return(FALSE)
  p <- length(a$beta); n <- nrow(a$X)
  if (ncol(a$X) < p || ncol(a$dX) < p || nrow(a$dX) < n) return(FALSE)
  if (length(a$entry) < n || length(a$logt) < n || length(a$event) < n) return(FALSE)
  delayed <- isTRUE(any(as_dbl(a$entry[seq_len(n)]) > 0, na.rm = TRUE))
  !delayed || (nrow(a$X0) >= n && ncol(a$X0) >= p)
}

predict_ext <- function(a) {
  predict_negloglik(a) && numeric_like(a$weights) && numeric_like(a$bhazard) &&
    length(a$weights) >= nrow(a$X) && length(a$bhazard) >= nrow(a$X) &&
    as_scalar_ok(a$hessian) && as_scalar_ok(a$scores)
}

# The interval routine reads dX for events (status 1), XL for
# interval-censored rows (status 3) and X0 for delayed rows, each only when
# some row of the n needs it.
interval_needs <- function(a, n) {
  st <- as_dbl(a$status[seq_len(n)])
  list(exact = isTRUE(any(st == 1, na.rm = TRUE)),
       interval = isTRUE(any(st == 3, na.rm = TRUE)),
       delayed = isTRUE(any(as_dbl(a$entry[seq_len(n)]) > 0, na.rm = TRUE)))
}

predict_interval <- function(a) {
  vec <- c("beta", "entry", "logt", "status", "weights")
  mat <- c("X", "dX", "XL", "X0")
  if (!all(vapply(a[vec], numeric_like, logical(1)))) return(FALSE)
  if (!all(vapply(a[mat], as_matrix_ok, logical(1)))) return(FALSE)
  if (!as_scalar_ok(a$scale) || !as_scalar_ok(a$hessian) || !as_scalar_ok(a$scores)) return(FALSE)
  p <- length(a$beta); n <- nrow(a$X)
  if (ncol(a$X) < p) return(FALSE)
  if (length(a$entry) < n || length(a$logt) < n || length(a$status) < n ||
      length(a$weights) < n) return(FALSE)
  need <- interval_needs(a, n)
  big <- function(M) nrow(M) >= n && ncol(M) >= p
  (!need$exact || big(a$dX)) && (!need$interval || big(a$XL)) && (!need$delayed || big(a$X0))
}

# The frailty routine: par holds p coefficients and a log variance; the
# cluster starts rise from 0 to n in whole numbers; one weight per
# cluster; for the gaussian frailty (distribution 1) one log weight per
# node; distribution 0 or 1 after Rcpp's conversion to int.
frailty_shape <- function(a) {
  cs <- as_dbl(a$cluster_start)
  n <- nrow(a$X)
  K <- length(cs) - 1L
  ok <- length(cs) >= 1L && !anyNA(cs) && all(is.finite(cs)) && all(cs == floor(cs)) &&
    cs[1L] == 0 && cs[K + 1L] == n && !is.unsorted(cs)
  list(ok = ok, K = K)
}

as_int_value <- function(x) {
  v <- as_dbl(if (is.raw(x)) as.integer(x) else x)
  if (is.na(v) || abs(v) >= 2^31) NA_integer_ else as.integer(trunc(v))
}

predict_frailty <- function(a) {
  vec <- c("par", "entry", "logt", "event", "cluster_start", "weights", "nodes", "log_weights")
  mat <- c("X", "dX", "X0")
  if (!all(vapply(a[vec], numeric_like, logical(1)))) return(FALSE)
  if (!all(vapply(a[mat], as_matrix_ok, logical(1)))) return(FALSE)
  if (!as_scalar_ok(a$distribution) || !as_scalar_ok(a$hessian)) return(FALSE)
  if (length(a$par) < 1L) return(FALSE)
  p <- length(a$par) - 1L; n <- nrow(a$X)
  if (ncol(a$X) < p) return(FALSE)
  if (length(a$entry) < n || length(a$logt) < n || length(a$event) < n) return(FALSE)
  dist <- as_int_value(a$distribution)
  if (is.na(dist) || !dist %in% 0:1) return(FALSE)
  if (dist == 1L && (length(a$nodes) < 1L || length(a$log_weights) != length(a$nodes))) return(FALSE)
  sh <- frailty_shape(a)
  if (length(a$cluster_start) < 1L || !sh$ok) return(FALSE)
  if (length(a$weights) < sh$K) return(FALSE)
  big <- function(M) nrow(M) >= n && ncol(M) >= p
  events <- isTRUE(any(as_dbl(a$event[seq_len(n)]) > 0, na.rm = TRUE))
  delayed <- isTRUE(any(as_dbl(a$entry[seq_len(n)]) > 0, na.rm = TRUE))
  (!events || big(a$dX)) && (!delayed || big(a$X0))
}

# What Rcpp's conversion to bool makes of a flag: NA is true.
as_flag <- function(x) {
  v <- suppressWarnings(as.logical(if (is.raw(x)) as.integer(x) else x))
  is.na(v) || v
}

check_basis <- function(r, a) {
  is.double(r) && is.matrix(r) && is.null(dimnames(r)) &&
    identical(dim(r), c(length(a$x), length(a$knots) - 1L))
}

check_negloglik <- function(r, a) {
  is.list(r) && identical(names(r), c("value", "gradient")) &&
    is.double(r$value) && length(r$value) == 1L &&
    is.double(r$gradient) && length(r$gradient) == length(a$beta)
}

check_ext <- function(r, a) {
  p <- length(a$beta); n <- nrow(a$X)
  dims_ok <- function(m, want, d) {
    if (want) is.double(m) && identical(dim(m), d) else is.null(m)
  }
  is.list(r) && identical(names(r), c("value", "gradient", "hessian", "scores", "penalised")) &&
    check_negloglik(r[c("value", "gradient")], a) &&
    dims_ok(r$hessian, as_flag(a$hessian), c(p, p)) &&
    dims_ok(r$scores, as_flag(a$scores), c(n, p)) &&
    is.double(r$penalised) && length(r$penalised) == 1L &&
    r$penalised >= 0 && r$penalised <= n && r$penalised == round(r$penalised)
}

check_interval <- function(r, a) check_ext(r, a)

check_frailty <- function(r, a) {
  q <- length(a$par)
  is.list(r) && identical(names(r), c("value", "gradient", "hessian", "penalised")) &&
    is.double(r$value) && length(r$value) == 1L &&
    is.double(r$gradient) && length(r$gradient) == q &&
    (if (as_flag(a$hessian)) is.double(r$hessian) && identical(dim(r$hessian), c(q, q))
     else is.null(r$hessian)) &&
    is.double(r$penalised) && length(r$penalised) == 1L && r$penalised >= 0 &&
    r$penalised <= nrow(a$X) && r$penalised == round(r$penalised)
}

# The interval and frailty calls cut to what they may read.
trimmed_interval <- function(a) {
  p <- length(a$beta); n <- nrow(a$X)
  cut <- function(M) matrix(as_dbl(M[seq_len(n), seq_len(p), drop = FALSE]), n, p)
  need <- interval_needs(a, n)
  v <- function(x) as_dbl(x[seq_len(n)])
  .Call("_tavrel_rp_negloglik_interval_cpp", as_dbl(a$beta), cut(a$X),
        if (need$exact) cut(a$dX) else matrix(0), if (need$interval) cut(a$XL) else matrix(0),
        if (need$delayed) cut(a$X0) else matrix(0), v(a$entry), v(a$logt), v(a$status),
        a$scale, v(a$weights), as_flag(a$hessian), as_flag(a$scores), PACKAGE = "tavrel")
}

trimmed_frailty <- function(a) {
  p <- length(a$par) - 1L; n <- nrow(a$X)
  cut <- function(M) matrix(as_dbl(M[seq_len(n), seq_len(p), drop = FALSE]), n, p)
  v <- function(x) as_dbl(x[seq_len(n)])
  events <- isTRUE(any(v(a$event) > 0, na.rm = TRUE))
  delayed <- isTRUE(any(v(a$entry) > 0, na.rm = TRUE))
  K <- frailty_shape(a)$K
  .Call("_tavrel_rp_frailty_negloglik_cpp", as_dbl(a$par), cut(a$X),
        if (events) cut(a$dX) else matrix(0), if (delayed) cut(a$X0) else matrix(0),
        v(a$entry), v(a$logt), v(a$event), as_dbl(a$cluster_start),
        as_dbl(a$weights[seq_len(K)]), a$distribution, as_dbl(a$nodes),
        as_dbl(a$log_weights), as_flag(a$hessian), PACKAGE = "tavrel")
}

# The same call with every argument cut to what the routine may read, as
# plain doubles (X0 replaced by a 1 x 1 matrix when no row has delayed
# entry). Its result must agree: a routine that reads a column, a row or an
# X0 it should not, or uses the wrong stride, gives a different answer.
trimmed_negloglik <- function(a) {
  p <- length(a$beta); n <- nrow(a$X)
  cut <- function(M) matrix(as_dbl(M[seq_len(n), seq_len(p), drop = FALSE]), n, p)
  entry <- as_dbl(a$entry[seq_len(n)])
  delayed <- isTRUE(any(entry > 0, na.rm = TRUE))
  args <- list(as_dbl(a$beta), cut(a$X), cut(a$dX),
               if (delayed) cut(a$X0) else matrix(0), entry, as_dbl(a$logt[seq_len(n)]),
               as_dbl(a$event[seq_len(n)]), a$scale)
  if (is.null(a$weights)) {
    return(do.call(.Call, c("_tavrel_rp_negloglik_grad_cpp", args, PACKAGE = "tavrel")))
  }
  do.call(.Call, c("_tavrel_rp_negloglik_ext_cpp", args,
                   list(as_dbl(a$weights[seq_len(n)]), as_dbl(a$bhazard[seq_len(n)]),
                        as_flag(a$hessian), as_flag(a$scores)),
                   PACKAGE = "tavrel"))
}

# Equal up to the order of summation (thread counts and chunks differ
# between the two calls); non-finite elements must match, NA and NaN
# counting as the same (which of the two an operation propagates is up to
# the hardware and the order of operations).
same_sums <- function(x, y) {
  x <- unlist(x); y <- unlist(y)
  fin <- is.finite(x) & is.finite(y)
  nonfinite <- function(v) ifelse(is.na(v), "NaN", as.character(v))
  identical(is.finite(x), is.finite(y)) &&
    identical(nonfinite(x[!fin]), nonfinite(y[!fin])) &&
    all(abs(x[fin] - y[fin]) <= 1e-9 * pmax(1, abs(x[fin]), abs(y[fin])))
}

# --- cases ------------------------------------------------------------------

gen_basis <- function() {
  n <- sample(c(0L, 1L, 2L, 5L, 40L, 300L), 1L)
  K <- sample(c(0L, 1L, 2L, 3L, 4L, 6L, 12L), 1L)
  knots <- sort(rnorm(K))
  if (runif(1) < 0.2) knots <- rev(knots)
  if (runif(1) < 0.3 && K > 0) knots[sample.int(K, 1L)] <- sample(special, 1L)
  list(x = rvector(n),
       knots = if (runif(1) >= mut) rtyped(knots) else rvector(K),
       deriv = rscalar(list(TRUE, FALSE)))
}

gen_negloglik <- function() {
  n <- sample(c(0L, 1L, 2L, 3L, 7L, 10L, 64L, 1500L, 3000L), 1L,
              prob = c(1, 2, 2, 2, 2, 2, 2, 1, 0.5))
  p <- sample(c(0:5, 8L, 13L, 33L), 1L, prob = c(1, 3, 3, 3, 3, 3, 1, 1, 0.5))
  delayed <- runif(1) < 0.5
  entry <- if (delayed) sample(c(0, 0, 1, 2.5, -1, NA, NaN, Inf), n, TRUE) else numeric(n)
  if (runif(1) < mut) entry <- rtyped(entry)
  else if (runif(1) < mut) entry <- rvector(rsize(n))
  list(beta = rvector(rsize(p, 9L)),
       X = rmatrix(rsize(n), rsize(p)),
       dX = rmatrix(rsize(n), rsize(p)),
       X0 = if (delayed || runif(1) < 0.5) rmatrix(rsize(n), rsize(p)) else matrix(0),
       entry = entry,
       logt = rvector(rsize(n)),
       event = if (runif(1) >= mut) sample(c(0, 1, 1, 2, -1, NA), n, TRUE) else rvector(rsize(n)),
       scale = rscalar(list(0L, 1L, 2L)))
}

# The extended routine: the same eight arguments, then case weights (0 and
# non-integer values among them), a background hazard, and the two flags.
gen_ext <- function() {
  a <- gen_negloglik()
  n <- if (is.matrix(a$X) || is.data.frame(a$X)) nrow(a$X) else length(a$entry)
  w <- sample(c(0, 1, 1, 2.5, 0.3), n, TRUE)
  bh <- ifelse(runif(n) < 0.5, 0, rexp(n))
  c(a, list(
    weights = if (runif(1) >= mut) w else rvector(rsize(n)),
    bhazard = if (runif(1) >= mut) bh else rvector(rsize(n)),
    hessian = rscalar(list(TRUE, FALSE)),
    scores = rscalar(list(TRUE, FALSE))))
}

# Interval-censored rows: status codes of every kind (and values that mean
# right-censored), the design at the left ends, entry, weights, flags.
gen_interval <- function() {
  n <- sample(c(0L, 1L, 2L, 3L, 7L, 10L, 64L, 1500L, 3000L), 1L,
              prob = c(1, 2, 2, 2, 2, 2, 2, 1, 0.5))
  p <- sample(c(0:5, 8L, 13L), 1L, prob = c(1, 3, 3, 3, 3, 3, 1, 1))
  status <- sample(c(0, 1, 2, 3, 3, NA, 4, -1, 2.5), n, TRUE)
  if (runif(1) < 0.3) status[status == 1] <- 0
  if (runif(1) < 0.3) status[status == 3] <- 2
  if (runif(1) < mut) status <- rvector(rsize(n))
  delayed <- runif(1) < 0.5
  entry <- if (delayed) sample(c(0, 0, 1, 2.5, -1, NA, NaN, Inf), n, TRUE) else numeric(n)
  if (runif(1) < mut) entry <- rvector(rsize(n))
  small <- function() if (runif(1) < 0.5) matrix(0) else rmatrix(rsize(n), rsize(p))
  list(beta = rvector(rsize(p, 9L)),
       X = rmatrix(rsize(n), rsize(p)),
       dX = if (runif(1) < 0.7) rmatrix(rsize(n), rsize(p)) else small(),
       XL = if (runif(1) < 0.7) rmatrix(rsize(n), rsize(p)) else small(),
       X0 = if (delayed || runif(1) < 0.5) rmatrix(rsize(n), rsize(p)) else matrix(0),
       entry = entry,
       logt = rvector(rsize(n)),
       status = status,
       scale = rscalar(list(0L, 1L, 2L)),
       weights = if (runif(1) >= mut) sample(c(0, 1, 1, 2.5, 0.3), n, TRUE) else rvector(rsize(n)),
       hessian = rscalar(list(TRUE, FALSE)),
       scores = rscalar(list(TRUE, FALSE)))
}

# Clustered rows: cluster starts (sometimes broken: unsorted, short, not
# whole, not ending at n), one weight per cluster, the gaussian frailty's
# nodes and log weights (sometimes of different lengths), a log variance
# from tiny to large.
gen_frailty <- function() {
  n <- sample(c(0L, 1L, 2L, 3L, 7L, 10L, 64L, 1500L, 3000L), 1L,
              prob = c(1, 2, 2, 2, 2, 2, 2, 1, 0.5))
  p <- sample(c(0:5, 8L), 1L, prob = c(1, 3, 3, 3, 3, 3, 1))
  K <- if (n == 0L) 0L else sample.int(n, 1L)
  starts <- if (n == 0L) 0 else
    c(0, sort(sample(seq_len(max(n - 1L, 1L)), min(K - 1L, n - 1L))), n)
  if (runif(1) < 0.1) starts[1L] <- 1
  if (runif(1) < 0.1) starts <- rev(starts)
  if (runif(1) < 0.1 && length(starts) > 1L) starts[2L] <- starts[2L] + 0.5
  if (runif(1) < mut) starts <- rvector(rsize(length(starts)))
  K <- length(starts) - 1L
  m <- sample(c(1L, 4L, 20L, 64L), 1L)
  x <- sort(rnorm(m))
  delayed <- runif(1) < 0.5
  entry <- if (delayed) sample(c(0, 0, 1, 2.5, -1, NA, NaN, Inf), n, TRUE) else numeric(n)
  if (runif(1) < mut) entry <- rvector(rsize(n))
  lv <- sample(c(-800, -30, -2, 0, 1, 4, NA, Inf, -Inf), 1L)
  par <- rvector(rsize(p, 9L) + 1L)
  if (length(par) && is.numeric(par) && runif(1) < 0.7) par[length(par)] <- lv
  list(par = par,
       X = rmatrix(rsize(n), rsize(p)),
       dX = rmatrix(rsize(n), rsize(p)),
       X0 = if (delayed || runif(1) < 0.5) rmatrix(rsize(n), rsize(p)) else matrix(0),
       entry = entry,
       logt = rvector(rsize(n)),
       event = if (runif(1) >= mut) sample(c(0, 1, 1, 2, -1, NA), n, TRUE) else rvector(rsize(n)),
       cluster_start = starts,
       weights = if (runif(1) >= mut) sample(c(0, 1, 2.5), max(K, 0L), TRUE) else rvector(rsize(max(K, 0L))),
       distribution = rscalar(list(0L, 1L)),
       nodes = if (runif(1) >= mut) x else rvector(rsize(m)),
       log_weights = if (runif(1) >= mut) -x^2 / 2 else rvector(rsize(m)),
       hessian = rscalar(list(TRUE, FALSE)))
}

backends <- c("tbb", "tinythread")
grains <- c("0", "-1", "abc", "99999999999999999999", "1", "3", "")
set_threading <- function() {
  if (runif(1) < 0.4) {
    Sys.unsetenv(c("RCPP_PARALLEL_BACKEND", "RCPP_PARALLEL_GRAIN_SIZE"))
    Sys.setenv(RCPP_PARALLEL_NUM_THREADS = "2")
  } else {
    Sys.setenv(RCPP_PARALLEL_BACKEND = sample(backends, 1L),
               RCPP_PARALLEL_GRAIN_SIZE = sample(grains, 1L),
               RCPP_PARALLEL_NUM_THREADS = sample(unique(c(1L, 2L, max_threads)), 1L))
  }
}

run_case <- function(i) {
  set.seed(seed + i)
  set_threading()
  mut <<- sample(c(0, 0.03, 0.1, 0.3), 1L)
  kind <- sample(c("basis", "negloglik", "ext", "interval", "frailty"), 1L,
                 prob = c(0.2, 0.2, 0.2, 0.2, 0.2))
  basis <- kind == "basis"
  a <- suppressWarnings(switch(kind, basis = gen_basis(), negloglik = gen_negloglik(),
                               ext = gen_ext(), interval = gen_interval(),
                               frailty = gen_frailty()))
  expect_ok <- switch(kind, basis = predict_basis(a), negloglik = predict_negloglik(a),
                      ext = predict_ext(a), interval = predict_interval(a),
                      frailty = predict_frailty(a))
  routine <- switch(kind, basis = "_tavrel_rcs_basis_cpp",
                    negloglik = "_tavrel_rp_negloglik_grad_cpp",
                    ext = "_tavrel_rp_negloglik_ext_cpp",
                    interval = "_tavrel_rp_negloglik_interval_cpp",
                    frailty = "_tavrel_rp_frailty_negloglik_cpp")
  check <- switch(kind, basis = check_basis, negloglik = check_negloglik, ext = check_ext,
                  interval = check_interval, frailty = check_frailty)
  trimmed <- switch(kind, interval = trimmed_interval, frailty = trimmed_frailty,
                    trimmed_negloglik)
  r <- withCallingHandlers(
    tryCatch(do.call(.Call, c(list(routine), unname(a), list(PACKAGE = "tavrel")), quote = TRUE),
             error = function(e) e),
    warning = function(w) invokeRestart("muffleWarning"))
  failed <- inherits(r, "error")
  problem <- if (failed && expect_ok) {
    paste("unexpected error:", conditionMessage(r))
  } else if (!failed && !expect_ok) {
    "returned a result where an error was due"
  } else if (!failed && !check(r, a)) {
    "result of the wrong shape"
  } else if (failed && !nzchar(conditionMessage(r))) {
    "error without a message"
  } else if (!failed && !basis &&
             !same_sums(r, suppressWarnings(trimmed(a)))) {
    "result differs from the same call with the arguments cut to size"
  }
  list(a = a, routine = routine, failed = failed, problem = problem)
}

if (replay) {
  res <- run_case(first)
  cat("case", first, "routine", res$routine, "\n")
  str(res$a)
  print(Sys.getenv(c("RCPP_PARALLEL_BACKEND", "RCPP_PARALLEL_GRAIN_SIZE",
                     "RCPP_PARALLEL_NUM_THREADS")))
  cat("error:", res$failed, "problem:", if (is.null(res$problem)) "none" else res$problem, "\n")
  quit(status = 0)
}

con <- if (nzchar(progress)) file(progress, open = "w") else NULL
n_err <- 0L
problems <- character()
for (i in seq.int(first, length.out = calls)) {
  if (!is.null(con)) { writeLines(as.character(i), con); flush(con) }
  res <- run_case(i)
  n_err <- n_err + res$failed
  if (!is.null(res$problem)) {
    problems <- c(problems, sprintf("case %d (%s): %s", i, res$routine, res$problem))
  }
}
if (!is.null(con)) close(con)
cat(sprintf("fuzz: %d calls, %d returned a result, %d raised an R error, %d problems\n",
            calls, calls - n_err, n_err, length(problems)))
if (length(problems)) {
  cat(head(problems, 20L), sep = "\n")
  quit(status = 1)
}
