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
# for a scalar), every size what the routine reads (at least, or exactly
# where it requires that), and every value within what the routine
# accepts. A call that succeeds must return a result of the documented
# shape, and it must succeed exactly when predicted. Its numbers are then
# checked a second way: a likelihood (plain, extended, interval-censored,
# frailty, mixture cure) must agree with the same call on arguments cut to
# exactly the rows and columns it may read; the life-table walk of a few
# rows walked alone must give their rows of the whole call; the row-wise
# restricted means of the rows in reverse order must be the same numbers
# in reverse order; the population sums and the row-wise quadratic forms
# must agree with their definitions written in plain R (the sums where
# every term is finite); the front end's passes (missing values, matrix
# columns, order statistics, event sums, the Nelson-Aalen estimate) must
# give what their definitions in R give; the compiled design must be the
# design written column by column in R, and the row-built likelihood the
# extended likelihood on the matrices of the compiled design; the
# population sums through a life table must be the population sums with
# the expected survival walked by the life-table routine as cell weights;
# the measures' own-node and tail integrals of the rows in reverse order
# must be the same numbers in reverse order. Case i is generated from seed
# SEED + i, so a failing or crashing case can be replayed alone.
#
# THREADS is the largest thread count drawn (default 2). The environment
# variable FUZZ_ONLY (names of `routines` below, separated by commas)
# restricts the calls to those routines.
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

trimmed_interval_rel <- function(a) {
  p <- length(a$beta); n <- nrow(a$X)
  cut <- function(M) matrix(as_dbl(M[seq_len(n), seq_len(p), drop = FALSE]), n, p)
  need <- interval_needs(a, n)
  v <- function(x) as_dbl(x[seq_len(n)])
  .Call("_tavrel_rp_negloglik_interval_rel_cpp", as_dbl(a$beta), cut(a$X),
        if (need$exact) cut(a$dX) else matrix(0), if (need$interval) cut(a$XL) else matrix(0),
        if (need$delayed) cut(a$X0) else matrix(0), v(a$entry), v(a$logt), v(a$status),
        a$scale, v(a$weights), v(a$bhazard), v(a$cumhaz_left), v(a$cumhaz_exit),
        as_flag(a$hessian), as_flag(a$scores), PACKAGE = "tavrel")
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
  x <- as.double(unlist(x)); y <- as.double(unlist(y))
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

# The interval routine with a life table: the same rows, and the expected
# hazard and cumulative hazards (sometimes short or not numbers).
gen_interval_rel <- function() {
  a <- gen_interval()
  n <- if (is.matrix(a$X)) nrow(a$X) else 1L
  bg <- function() if (runif(1) >= mut) runif(n, 0, 0.5) else rvector(rsize(n))
  c(a[c("beta", "X", "dX", "XL", "X0", "entry", "logt", "status", "scale", "weights")],
    list(bhazard = bg(), cumhaz_left = bg(), cumhaz_exit = bg()),
    a[c("hessian", "scores")])
}

predict_interval_rel <- function(a) {
  n <- nrow(a$X)
  bg <- a[c("bhazard", "cumhaz_left", "cumhaz_exit")]
  predict_interval(a) && all(vapply(bg, numeric_like, logical(1))) &&
    all(lengths(bg) >= n)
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

# --- the mixture cure likelihood, the life-table walk, the population sums,
# --- the row-wise restricted means and the row-wise quadratic forms ---------

# Values for the routines whose results are checked against a plain-R
# formula: in half of the cases free of special values, so that the formula
# is checked often.
clean <- FALSE
rval <- function(k) if (clean) rnorm(k) else rnum(k)

# The elements of x after Rcpp's conversion to an integer vector.
as_int_vec <- function(x) {
  v <- as_dbl(if (is.raw(x)) as.integer(x) else x)
  ifelse(is.na(v) | abs(v) >= 2^31, NA_integer_, trunc(v))
}

# The rows of the mixture likelihood with delayed entry that are read
# (entry > 0 and a weight that is not 0).
mixture_delayed <- function(a) {
  e <- as_dbl(a$entry); w <- as_dbl(a$weights)
  isTRUE(any(!is.na(e) & e > 0 & !(!is.na(w) & w == 0)))
}

predict_mixture <- function(a) {
  vec <- c("theta", "entry", "logt", "event", "weights", "bhazard")
  mat <- c("X", "dX", "X0", "W")
  if (!all(vapply(a[vec], numeric_like, logical(1)))) return(FALSE)
  if (!all(vapply(a[mat], as_matrix_ok, logical(1)))) return(FALSE)
  if (!as_scalar_ok(a$scale) || !as_scalar_ok(a$hessian) || !as_scalar_ok(a$scores)) return(FALSE)
  n <- nrow(a$X); p <- ncol(a$X); pw <- ncol(a$W)
  sc <- as_int_value(a$scale)
  if (is.na(sc) || !sc %in% 0:2 || pw < 1L || length(a$theta) != p + pw) return(FALSE)
  if (!identical(dim(a$dX), c(n, p)) || nrow(a$W) != n) return(FALSE)
  if (!all(lengths(a[c("entry", "logt", "event", "weights", "bhazard")]) == n)) return(FALSE)
  !mixture_delayed(a) || (nrow(a$X0) >= n && ncol(a$X0) >= p)
}

check_mixture <- function(r, a) {
  P <- length(a$theta); n <- nrow(a$X)
  is.list(r) && identical(names(r), c("value", "gradient", "hessian", "scores", "penalised")) &&
    is.double(r$value) && length(r$value) == 1L &&
    is.double(r$gradient) && length(r$gradient) == P &&
    (if (as_flag(a$hessian)) is.double(r$hessian) && identical(dim(r$hessian), c(P, P))
     else is.null(r$hessian)) &&
    (if (as_flag(a$scores)) is.double(r$scores) && identical(dim(r$scores), c(n, P))
     else is.null(r$scores)) &&
    is.double(r$penalised) && length(r$penalised) == 1L && r$penalised >= 0 &&
    r$penalised <= n && r$penalised == round(r$penalised)
}

trimmed_mixture <- function(a) {
  n <- nrow(a$X); p <- ncol(a$X)
  dbl <- function(M) matrix(as_dbl(M), nrow(M), ncol(M))
  X0 <- if (mixture_delayed(a)) {
    matrix(as_dbl(a$X0[seq_len(n), seq_len(p), drop = FALSE]), n, p)
  } else matrix(0)
  .Call("_tavrel_rp_negloglik_mixture_cpp", as_dbl(a$theta), dbl(a$X), dbl(a$dX), X0,
        dbl(a$W), as_dbl(a$entry), as_dbl(a$logt), as_dbl(a$event), a$scale,
        as_dbl(a$weights), as_dbl(a$bhazard), as_flag(a$hessian), as_flag(a$scores),
        PACKAGE = "tavrel")
}

# Cure rows: an intercept and covariates for logit(pi) in W, sometimes no
# column at all; the rest as for the extended likelihood, with the sizes
# required exactly.
gen_mixture <- function() {
  n <- sample(c(0L, 1L, 2L, 3L, 7L, 10L, 64L, 1500L, 3000L), 1L,
              prob = c(1, 2, 2, 2, 2, 2, 2, 1, 0.25))
  p <- sample(c(0:4, 8L), 1L, prob = c(1, 3, 3, 3, 3, 1))
  pw <- sample(0:3, 1L, prob = c(0.5, 3, 3, 2))
  delayed <- runif(1) < 0.5
  entry <- if (delayed) sample(c(0, 0, 1, 2.5, -1, NA, NaN, Inf), n, TRUE) else numeric(n)
  if (runif(1) < mut) entry <- rvector(rsize(n))
  list(theta = rvector(rsize(p + pw)),
       X = rmatrix(rsize(n), rsize(p)),
       dX = rmatrix(rsize(n), rsize(p)),
       X0 = if (delayed || runif(1) < 0.5) rmatrix(rsize(n, n + 3L), rsize(p, p + 2L)) else matrix(0),
       W = rmatrix(rsize(n), rsize(pw)),
       entry = entry,
       logt = rvector(rsize(n)),
       event = if (runif(1) >= mut) sample(c(0, 1, 1, 2, -1, NA), n, TRUE) else rvector(rsize(n)),
       scale = rscalar(list(0L, 1L, 2L)),
       weights = if (runif(1) >= mut) sample(c(0, 1, 1, 2.5, 0.3), n, TRUE) else rvector(rsize(n)),
       bhazard = if (runif(1) >= mut) ifelse(runif(n) < 0.5, 0, rexp(n)) else rvector(rsize(n)),
       hessian = rscalar(list(TRUE, FALSE)),
       scores = rscalar(list(TRUE, FALSE)))
}

# The life-table walk: the dimensions' extents and kinds, the cutpoints of
# the continuous ones (non-decreasing and finite), a positive finite scale,
# times shared (one row) or one row per row of coords.
predict_ratetable <- function(a) {
  if (!all(vapply(a[c("rates", "dims", "factor", "cuts")], numeric_like, logical(1)))) return(FALSE)
  if (!as_matrix_ok(a$coords) || !as_matrix_ok(a$times)) return(FALSE)
  if (!as_scalar_ok(a$scale) || !as_scalar_ok(a$cumhaz) || !as_scalar_ok(a$hazard)) return(FALSE)
  d <- ncol(a$coords); n <- nrow(a$coords)
  if (length(a$dims) != d || length(a$factor) != d) return(FALSE)
  dims <- as_int_vec(a$dims)
  if (anyNA(dims) || any(dims < 1)) return(FALSE)
  if (prod(dims) != length(a$rates)) return(FALSE)
  fac <- as_int_vec(a$factor)
  cont <- is.na(fac) | fac != 1L
  if (sum(dims[cont]) != length(a$cuts)) return(FALSE)
  cuts <- split(as_dbl(a$cuts), rep(seq_along(dims[cont]), dims[cont]))
  if (!all(vapply(cuts, function(k) all(is.finite(k)) && !is.unsorted(k), logical(1)))) return(FALSE)
  sc <- as_dbl(a$scale)
  if (is.na(sc) || !(sc > 0) || !is.finite(sc)) return(FALSE)
  nrow(a$times) %in% c(1L, n)
}

check_ratetable <- function(r, a) {
  d <- c(nrow(a$coords), ncol(a$times))
  part <- function(m, want) if (want) is.double(m) && identical(dim(m), d) else is.null(m)
  is.list(r) && identical(names(r), c("cumhaz", "hazard")) &&
    part(r$cumhaz, as_flag(a$cumhaz)) && part(r$hazard, as_flag(a$hazard))
}

# Rows are walked independently: a few rows walked alone must give their
# rows of the whole call.
alone_ratetable <- function(r, a) {
  n <- nrow(a$coords)
  if (n == 0L) return(TRUE)
  coords <- matrix(as_dbl(a$coords), n)
  times <- matrix(as_dbl(a$times), nrow(a$times))
  for (i in sample.int(n, min(n, 3L))) {
    ti <- if (nrow(times) == 1L) times else times[i, , drop = FALSE]
    one <- .Call("_tavrel_ratetable_cumhaz_cpp", as_dbl(a$rates), as_int_vec(a$dims),
                 as_int_vec(a$factor), as_dbl(a$cuts), coords[i, , drop = FALSE], ti,
                 as_dbl(a$scale), as_flag(a$cumhaz), as_flag(a$hazard), PACKAGE = "tavrel")
    whole <- lapply(r, function(m) if (is.null(m)) NULL else m[i, , drop = FALSE])
    if (!same_sums(one, whole)) return(FALSE)
  }
  TRUE
}

gen_ratetable <- function() {
  n <- sample(c(0L, 1L, 2L, 5L, 40L, 300L, 2000L), 1L, prob = c(1, 2, 2, 2, 2, 1, 0.5))
  d <- sample(0:4, 1L, prob = c(0.5, 2, 3, 3, 1))
  m <- sample(c(0L, 1L, 3L, 10L), 1L, prob = c(0.5, 2, 2, 1))
  factor <- as.integer(runif(d) < 0.4)
  dims <- sample(1:6, d, TRUE)
  cont <- factor != 1L
  cuts <- unlist(lapply(dims[cont], function(k) {
    cu <- cumsum(c(runif(1, -5, 5), sample(c(0, 0.5, 1, 3), k - 1L, TRUE)))
    if (runif(1) < mut) cu[sample.int(k, 1L)] <- sample(special, 1L)
    if (runif(1) < mut / 2 && k > 1L) cu <- rev(cu)
    cu
  }))
  if (is.null(cuts)) cuts <- numeric()
  coords <- matrix(0, n, d)
  for (k in seq_len(d)) {
    coords[, k] <- if (cont[k]) {
      v <- rnorm(n, 2, 5)
      if (runif(1) < mut) v[sample.int(n, min(n, 3L))] <- sample(special, min(n, 3L), TRUE)
      v
    } else {
      sample(c(seq_len(dims[k]), if (runif(1) < mut) c(0, dims[k] + 1, 1.5, NA)), n, TRUE)
    }
  }
  tn <- if (runif(1) < 0.5) 1L else n
  times <- matrix(rexp(tn * m), tn, m)
  for (j in seq_len(m)[-1L]) times[, j] <- times[, j - 1L] + times[, j]
  if (runif(1) < 0.2 && length(times)) times[sample.int(length(times), 1L)] <- sample(special, 1L)
  if (runif(1) < 0.1 && m > 1L) times <- times[, m:1, drop = FALSE]
  rates <- rexp(prod(dims), 1e2)
  if (runif(1) < mut && length(rates)) rates[sample.int(length(rates), 1L)] <- sample(special, 1L)
  if (runif(1) < mut) { factor[sample.int(max(d, 1L), 1L)] <- sample(c(2L, NA, -1L), 1L) }
  if (runif(1) < mut && d > 0) dims[sample.int(d, 1L)] <- sample(c(0L, NA, -3L, 7L), 1L)
  list(rates = if (runif(1) >= mut) rates else rvector(rsize(length(rates))),
       dims = if (runif(1) >= mut) dims else rtyped(as.double(dims)),
       factor = if (runif(1) >= mut) factor[seq_len(d)] else rvector(rsize(d)),
       cuts = if (runif(1) >= mut) cuts else rvector(rsize(length(cuts))),
       coords = if (runif(1) >= mut) coords else rmatrix(rsize(n), rsize(d)),
       times = if (runif(1) >= mut) times else rmatrix(rsize(tn), rsize(m)),
       scale = rscalar(list(1, 365.241, 0.5)),
       cumhaz = rscalar(list(TRUE, FALSE)),
       hazard = rscalar(list(TRUE, FALSE)))
}

# Population sums: the sizes are all exact (cellw may also be 0 x 0), the
# time-varying columns 0-based columns of Z.
predict_population <- function(a) {
  vec <- c("w", "beta", "base", "dbase", "tvc_col")
  mat <- c("Z", "cellw", "tvc_lp", "tvc_dlp")
  if (!all(vapply(a[vec], numeric_like, logical(1)))) return(FALSE)
  if (!all(vapply(a[mat], as_matrix_ok, logical(1)))) return(FALSE)
  if (!all(vapply(a[c("scale", "gradient", "deta", "curvature")], as_scalar_ok, logical(1)))) return(FALSE)
  n <- nrow(a$Z); q <- ncol(a$Z); k <- length(a$base); nt <- length(a$tvc_col)
  sc <- as_int_value(a$scale)
  if (is.na(sc) || !sc %in% 0:2) return(FALSE)
  if (length(a$w) != n || length(a$beta) != q || length(a$dbase) != k) return(FALSE)
  if (any(dim(a$cellw) != 0L) && !identical(dim(a$cellw), c(n, k))) return(FALSE)
  if (!identical(dim(a$tvc_lp), c(nt, k)) || !identical(dim(a$tvc_dlp), c(nt, k))) return(FALSE)
  col <- as_int_vec(a$tvc_col)
  !anyNA(col) && all(col >= 0 & col < q)
}

check_population <- function(r, a) {
  k <- length(a$base); q1 <- ncol(a$Z) + 1L
  is.list(r) && identical(names(r), c("S", "Q", "QD", "QR")) &&
    is.double(r$S) && length(r$S) == k &&
    is.double(r$Q) && identical(dim(r$Q), c(if (as_flag(a$gradient)) q1 else 0L, k)) &&
    is.double(r$QD) && length(r$QD) == (if (as_flag(a$deta)) k else 0L) &&
    is.double(r$QR) && identical(dim(r$QR), c(if (as_flag(a$curvature)) q1 else 0L, k))
}

# The sums from their definitions, when every term is finite; TRUE (no
# check) otherwise.
formula_population <- function(r, a) {
  n <- nrow(a$Z); q <- ncol(a$Z); k <- length(a$base)
  if (n == 0L || k == 0L) return(all(unlist(r) == 0))
  Z <- matrix(as_dbl(a$Z), n, q)
  col <- as_int_vec(a$tvc_col) + 1L
  eta <- outer(drop(Z %*% as_dbl(a$beta)), as_dbl(a$base), "+")
  deta <- matrix(as_dbl(a$dbase), n, k, byrow = TRUE)
  for (v in seq_along(col)) {
    eta <- eta + outer(Z[, col[v]], as_dbl(a$tvc_lp)[v + length(col) * (seq_len(k) - 1L)])
    deta <- deta + outer(Z[, col[v]], as_dbl(a$tvc_dlp)[v + length(col) * (seq_len(k) - 1L)])
  }
  A <- matrix(as_dbl(a$w), n, k)
  if (length(a$cellw)) A <- A * matrix(as_dbl(a$cellw), n, k)
  sc <- as_int_value(a$scale)
  e <- exp(eta)
  S <- switch(sc + 1L, exp(-e), 1 / (1 + e), pnorm(-eta))
  qq <- switch(sc + 1L, e * exp(-e), e / (1 + e)^2, dnorm(eta))
  rr <- switch(sc + 1L, 1 - e, 2 * S - 1, -eta)
  qr <- ifelse(qq == 0, 0, qq * rr)
  Z1 <- cbind(1, Z)
  terms <- list(S = A * S, Q = lapply(seq_len(q + 1L), function(c) A * qq * Z1[, c]),
                QD = A * qq * deta,
                QR = lapply(seq_len(q + 1L), function(c) A * qr * deta * Z1[, c]))
  if (!all(is.finite(unlist(terms)))) return(TRUE)
  near <- function(got, tm) {
    tm <- if (is.list(tm)) tm else list(tm)
    want <- t(vapply(tm, colSums, numeric(k)))
    size <- t(vapply(tm, function(x) colSums(abs(x)), numeric(k)))
    fin <- is.finite(size)   # sums of finite terms may still overflow
    all(abs(as.vector(got) - as.vector(want))[fin] <= 1e-9 * pmax(1, as.vector(size))[fin])
  }
  near(r$S, terms$S) &&
    (!as_flag(a$gradient) || near(r$Q, terms$Q)) &&
    (!as_flag(a$deta) || near(r$QD, terms$QD)) &&
    (!as_flag(a$curvature) || near(r$QR, terms$QR))
}

gen_population <- function() {
  clean <<- runif(1) < 0.5
  n <- sample(c(0L, 1L, 2L, 3L, 10L, 64L, 700L, 2100L), 1L, prob = c(1, 2, 2, 2, 2, 2, 1, 0.3))
  q <- sample(0:4, 1L, prob = c(1, 3, 3, 2, 1))
  k <- sample(c(0L, 1L, 2L, 5L, 17L, 40L), 1L, prob = c(0.5, 2, 2, 2, 1, 0.3))
  nt <- if (q == 0L) 0L else sample(0:2, 1L, prob = c(3, 2, 1))
  tvc_col <- sample.int(q, nt, TRUE) - 1L
  if (runif(1) < mut) tvc_col <- c(tvc_col, sample(c(q, -1L, NA), 1L))
  nt2 <- length(tvc_col)
  cw <- runif(1)
  cellw <- if (cw < 0.5) matrix(0, 0, 0) else matrix(runif(n * k), n, k)
  list(Z = rmatrix(rsize(n), rsize(q)),
       w = if (runif(1) >= mut) runif(n) else rvector(rsize(n)),
       cellw = if (runif(1) >= mut) cellw else rmatrix(rsize(n), rsize(k)),
       beta = if (runif(1) >= mut) rval(q) / 2 else rvector(rsize(q)),
       base = if (runif(1) >= mut) sort(rval(k)) else rvector(rsize(k)),
       dbase = if (runif(1) >= mut) abs(rval(k)) else rvector(rsize(k)),
       tvc_col = if (runif(1) >= mut) tvc_col else rvector(rsize(nt2)),
       tvc_lp = if (runif(1) >= mut) matrix(rval(nt2 * k) / 3, nt2, k) else rmatrix(rsize(nt2), rsize(k)),
       tvc_dlp = if (runif(1) >= mut) matrix(rval(nt2 * k) / 3, nt2, k) else rmatrix(rsize(nt2), rsize(k)),
       scale = rscalar(list(0L, 1L, 2L)),
       gradient = rscalar(list(TRUE, FALSE)),
       deta = rscalar(list(TRUE, FALSE)),
       curvature = rscalar(list(TRUE, FALSE)))
}

# Row-wise restricted means. The panels are laid out from all rows' ranges;
# a layout of more than this many panels per row is refused.
rmst_max_panels <- 1e5

# Panels per row of the layout (Inf where it cannot be laid out).
rmst_panels <- function(upper, lower, qk, depth, width) {
  from0 <- is.infinite(lower)
  start <- ifelse(from0, pmin(qk[1L], upper), lower)
  bottom <- ifelse(from0, start - depth, start)
  span <- max(c(0, start - bottom))
  ngeo <- if (span > 0) max(1, ceiling(log2(span / width + 1) - 1e-12)) else 0
  if (!is.finite(ngeo) || ngeo > rmst_max_panels) return(Inf)
  B <- cbind(start, vapply(qk, function(k) pmin(pmax(k, start), upper), numeric(length(upper))),
             upper)
  widest <- apply(B[, -1L, drop = FALSE] - B[, -ncol(B), drop = FALSE], 2L, max)
  ngeo + sum(pmax(1, ceiling(widest / width - 1e-12)))
}

rmst_list_ok <- function(x, nt) {
  # Rcpp converts what is not a list with as.list().
  l <- if (is.list(x)) x else tryCatch(as.list(x), error = function(e) NULL)
  if (is.null(l)) return(FALSE)
  length(l) == nt && all(vapply(l, function(k) numeric_like(k) && length(k) >= 2L, logical(1)))
}

predict_rmst <- function(a) {
  vec <- c("beta", "knots", "tvc_col", "upper", "lower", "quad_knots", "gx", "gw")
  if (!all(vapply(a[vec], numeric_like, logical(1)))) return(FALSE)
  if (!as_matrix_ok(a$Z)) return(FALSE)
  if (!all(vapply(a[c("depth", "width", "scale", "gradient")], as_scalar_ok, logical(1)))) return(FALSE)
  m <- nrow(a$Z); q <- ncol(a$Z); nt <- length(a$tvc_col)
  if (!rmst_list_ok(a$tvc_knots, nt) || length(a$knots) < 2L) return(FALSE)
  col <- as_int_vec(a$tvc_col)
  if (anyNA(col) || any(col < 0 | col >= q)) return(FALSE)
  tk <- if (nt) (if (is.list(a$tvc_knots)) a$tvc_knots else as.list(a$tvc_knots)) else list()
  p <- 1 + length(a$knots) - 1 + q + sum(lengths(tk) - 1L)
  if (length(a$beta) != p || length(a$upper) != m || length(a$lower) != m) return(FALSE)
  up <- as_dbl(a$upper); lo <- as_dbl(a$lower)
  if (any(!is.finite(up) | is.na(lo) | lo == Inf | lo > up)) return(FALSE)
  qk <- as_dbl(a$quad_knots)
  if (length(qk) < 1L || !all(is.finite(qk)) || any(diff(qk) <= 0)) return(FALSE)
  depth <- as_dbl(a$depth); width <- as_dbl(a$width)
  if (is.na(depth) || is.na(width) || !(depth >= 0) || !is.finite(depth) || !(width > 0) ||
      !is.finite(width)) return(FALSE)
  gx <- as_dbl(a$gx)
  if (length(gx) != length(a$gw) || length(gx) < 1L || length(gx) > 64L) return(FALSE)
  if (length(gx) > 1L && !isTRUE(all(diff(gx) > 0))) return(FALSE)
  sc <- as_int_value(a$scale)
  if (is.na(sc) || !sc %in% 0:2) return(FALSE)
  m == 0L || rmst_panels(up, lo, qk, depth, width) <= rmst_max_panels
}

check_rmst <- function(r, a) {
  m <- nrow(a$Z)
  tk <- if (length(a$tvc_col)) (if (is.list(a$tvc_knots)) a$tvc_knots else as.list(a$tvc_knots)) else list()
  p <- length(a$knots) + ncol(a$Z) + sum(lengths(tk) - 1L)
  is.list(r) && identical(names(r), c("area", "G")) &&
    is.double(r$area) && length(r$area) == m &&
    is.double(r$G) && identical(dim(r$G), if (as_flag(a$gradient)) c(m, p) else c(0L, 0L))
}

# The layout depends on the set of rows, not on their order: the rows in
# reverse order give the results in reverse order.
reversed_rmst <- function(r, a) {
  m <- nrow(a$Z)
  if (m < 2L) return(TRUE)
  rev_rows <- m:1
  Z <- matrix(as_dbl(a$Z), m)[rev_rows, , drop = FALSE]
  b <- .Call("_tavrel_rp_row_rmst_cpp", Z, as_dbl(a$beta), as_dbl(a$knots),
             as_int_vec(a$tvc_col), a$tvc_knots, as_dbl(a$upper)[rev_rows],
             as_dbl(a$lower)[rev_rows], as_dbl(a$quad_knots), as_dbl(a$depth),
             as_dbl(a$width), as_dbl(a$gx), as_dbl(a$gw), a$scale, as_flag(a$gradient),
             PACKAGE = "tavrel")
  same_sums(list(r$area, r$G),
            list(rev(b$area), if (nrow(b$G)) b$G[rev_rows, , drop = FALSE] else b$G))
}

sorted_knots <- function(k) {
  v <- sort(rnorm(k, 1, 1.5))
  if (runif(1) < mut && k > 0) v[sample.int(k, 1L)] <- sample(special, 1L)
  v
}

gen_rmst <- function() {
  m <- sample(c(0L, 1L, 2L, 5L, 40L, 300L), 1L, prob = c(1, 2, 2, 2, 2, 0.5))
  q <- sample(0:3, 1L, prob = c(1, 3, 2, 1))
  K <- sample(c(2L, 3L, 5L, if (runif(1) < mut) c(0L, 1L)), 1L)
  nt <- if (q == 0L) 0L else sample(0:2, 1L, prob = c(3, 2, 1))
  tvc_col <- sample.int(max(q, 1L), nt, TRUE) - 1L
  tvc_knots <- lapply(seq_len(nt), function(v) sorted_knots(sample(2:4, 1L)))
  p <- 1L + (K - 1L) + q + sum(lengths(tvc_knots) - 1L)
  upper <- runif(m, -2, 3)
  lower <- ifelse(runif(m) < 0.6, -Inf, upper - rexp(m))
  if (runif(1) < mut && m > 0) upper[sample.int(m, 1L)] <- sample(special, 1L)
  if (runif(1) < mut && m > 0) lower[sample.int(m, 1L)] <- sample(special, 1L)
  ng <- sample(c(1L, 2L, 5L, 16L, 64L, if (runif(1) < mut) c(0L, 65L)), 1L)
  gx <- sort(runif(ng))
  gw <- rep(1 / max(ng, 1L), ng)
  if (runif(1) < mut && ng > 1L) gx <- rev(gx)
  tvk <- tvc_knots
  if (runif(1) < mut) {
    tvk <- switch(sample.int(4L, 1L), rforeign(nt), c(tvc_knots, list(1:3)),
                  lapply(tvc_knots, function(k) k[1L]), as.list(rnum(nt)))
  }
  list(Z = rmatrix(rsize(m), rsize(q)),
       beta = if (runif(1) >= mut) rnorm(p) / 2 else rvector(rsize(p, p + 1L)),
       knots = if (runif(1) >= mut) sorted_knots(K) else rvector(rsize(K)),
       tvc_col = if (runif(1) >= mut) tvc_col else rvector(rsize(nt)),
       tvc_knots = tvk,
       upper = if (runif(1) >= mut) upper else rvector(rsize(m)),
       lower = if (runif(1) >= mut) lower else rvector(rsize(m)),
       quad_knots = if (runif(1) >= mut) sorted_knots(sample(1:4, 1L)) else rvector(rsize(3L)),
       depth = rscalar(list(20, 5, 0)),
       width = rscalar(list(1.5, 0.7, 3)),
       gx = gx, gw = if (runif(1) >= mut) gw else rvector(rsize(ng)),
       scale = rscalar(list(0L, 1L, 2L)),
       gradient = rscalar(list(TRUE, FALSE)))
}

# Row-wise quadratic forms g_i' V g_i.
predict_quadform <- function(a) {
  as_matrix_ok(a$G) && as_matrix_ok(a$V) && nrow(a$V) == ncol(a$G) && ncol(a$V) == ncol(a$G)
}

check_quadform <- function(r, a) is.double(r) && is.null(dim(r)) && length(r) == nrow(a$G)

# The forms added up in the order the routine documents.
formula_quadform <- function(r, a) {
  G <- matrix(as_dbl(a$G), nrow(a$G)); V <- matrix(as_dbl(a$V), nrow(a$V))
  s <- numeric(nrow(G))
  for (j in seq_len(ncol(G))) {
    t <- numeric(nrow(G))
    for (k in seq_len(ncol(G))) t <- t + G[, k] * V[k, j]
    s <- s + t * G[, j]
  }
  # Where the products of the definition overflow (its form is Inf or NaN)
  # the routine may give another non-finite value, or a finite one: with
  # fused multiply-adds an Inf product need not be rounded before it is
  # added. Where the definition is finite the two agree.
  fin <- is.finite(s)
  length(r) == length(s) && same_sums(r[fin], s[fin])
}

gen_quadform <- function() {
  m <- sample(c(0L, 1L, 2L, 7L, 255L, 256L, 257L, 3000L), 1L, prob = c(1, 2, 2, 2, 1, 1, 1, 1))
  p <- sample(c(0L, 1L, 2L, 3L, 6L, 12L), 1L, prob = c(1, 2, 2, 2, 2, 1))
  V <- crossprod(matrix(rnorm(p * p), p))
  list(G = rmatrix(rsize(m), rsize(p)),
       V = if (runif(1) >= mut) V else rmatrix(rsize(p), rsize(p)))
}

# --- the thread policy's reports -------------------------------------------

# The limit now: one whole number of at least 1, whatever the environment
# set_threading() drew.
gen_limit <- function() list()
predict_limit <- function(a) TRUE
check_limit <- function(r, a) is.integer(r) && length(r) == 1L && !is.na(r) && r >= 1L

# The plan of a call: scalars that convert to counts from 0 to 2^52 and a
# non-negative work estimate give c(threads, grain), anything else an error.
gen_plan <- function() {
  list(units = rscalar(list(0, 1, 3, 7, 1000, 1e6, 2^52)),
       work_ns = rscalar(list(0, 1e3, 2e5, 1e9, Inf)),
       min_chunk = rscalar(list(0, 1, 2, 64, 1e6)),
       rows_per_unit = rscalar(list(0, 1, 1024)))
}

predict_plan <- function(a) {
  if (!all(vapply(a, as_scalar_ok, logical(1)))) return(FALSE)
  v <- vapply(a, as_dbl, double(1))
  counts <- v[c("units", "min_chunk", "rows_per_unit")]
  all(!is.na(counts) & counts >= 0 & counts <= 2^52) && !is.na(v[["work_ns"]]) &&
    v[["work_ns"]] >= 0
}

check_plan <- function(r, a) {
  is.double(r) && identical(names(r), c("threads", "grain")) && all(is.finite(r))
}

# At most the limit's threads; one thread takes every unit, several take
# chunks of at least max(2, min_chunk) units.
sane_plan <- function(r, a) {
  v <- vapply(a, as_dbl, double(1))
  units <- floor(v[["units"]])
  limit <- .Call("_tavrel_thread_limit_cpp", PACKAGE = "tavrel")
  if (r[["threads"]] == 1) return(r[["grain"]] == units)
  r[["threads"]] >= 2 && r[["threads"]] <= limit &&
    r[["grain"]] >= max(2, floor(v[["min_chunk"]]))
}

# --- the front end's compiled passes ----------------------------------------

# Whether a vector holds a missing value: double, integer or logical data
# only (a Surv-like classed matrix is one too), anyNA() as the reference.
predict_any_missing <- function(a) typeof(a$x) %in% c("double", "integer", "logical")

check_any_missing <- function(r, a) is.logical(r) && length(r) == 1L && !is.na(r)

gen_any_missing <- function() {
  n <- sample(c(0L, 1L, 2L, 9L, 1000L), 1L)
  x <- rvector(n, foreign = 0.2)
  if (numeric_like(x) && runif(1) < 0.3) {
    x <- matrix(x, ncol = 1L)
    if (runif(1) < 0.5) class(x) <- "Surv"
  }
  list(x = x)
}

# The columns of a double matrix as plain vectors.
predict_matrix_columns <- function(a) is.double(a$x) && length(dim(a$x)) == 2L

check_matrix_columns <- function(r, a) {
  is.list(r) && is.null(names(r)) && length(r) == ncol(a$x) &&
    all(vapply(r, function(v) is.double(v) && is.null(attributes(v)) && length(v) == nrow(a$x),
               logical(1)))
}

same_columns <- function(r, a) {
  identical(r, lapply(seq_len(ncol(a$x)), function(j) as.vector(unclass(a$x)[, j])))
}

gen_matrix_columns <- function() {
  x <- rmatrix(sample(c(0L, 1L, 3L, 50L), 1L), sample(0:4, 1L), foreign = 0.15)
  if (is.matrix(x) && runif(1) < 0.3) class(x) <- "Surv"
  list(x = x)
}

# Order statistics: positions 1 .. length(x) (after Rcpp's conversion to
# integers) of a vector without missing values.
predict_order_stats <- function(a) {
  if (!numeric_like(a$x) || !numeric_like(a$k)) return(FALSE)
  k <- as_int_vec(a$k)
  !anyNA(k) && all(k >= 1 & k <= length(a$x)) && !anyNA(as_dbl(a$x))
}

check_order_stats <- function(r, a) is.double(r) && is.null(attributes(r)) && length(r) == length(a$k)

sorted_order_stats <- function(r, a) identical(r, sort(as_dbl(a$x))[as_int_vec(a$k)])

gen_order_stats <- function() {
  n <- sample(c(0L, 1L, 2L, 3L, 10L, 101L, 5000L), 1L)
  x <- if (runif(1) < 0.5) rnorm(n) else sample(c(-Inf, Inf, 0, -0, 1, 1e308, 5e-324), n, TRUE)
  if (runif(1) < 0.3) x <- round(x, 1)   # ties
  k <- sample.int(max(n, 1L), sample(0:6, 1L), TRUE)
  if (runif(1) < mut) k[sample.int(length(k) + 1L, 1L)] <- sample(c(0L, n + 1L, NA, -1L), 1L)
  list(x = if (runif(1) >= mut) rtyped(x) else rvector(rsize(n)),
       k = if (runif(1) >= mut) rtyped(k) else rvector(rsize(length(k))))
}

# Sums over the event rows: weights of length 0 (none) or one per event,
# logt and time exactly one per event.
predict_event_sums <- function(a) {
  if (!all(vapply(a, numeric_like, logical(1)))) return(FALSE)
  n <- length(a$event)
  length(a$weights) %in% c(0L, n) && length(a$logt) == n && length(a$time) == n
}

check_event_sums <- function(r, a) {
  is.list(r) && identical(names(r), c("count", "last", "wlogt")) &&
    all(vapply(r, function(v) is.double(v) && length(v) == 1L, logical(1)))
}

formula_event_sums <- function(r, a) {
  ev <- as_dbl(a$event); w <- as_dbl(a$weights); lt <- as_dbl(a$logt); tm <- as_dbl(a$time)
  weighted <- length(w) > 0L
  use <- !is.na(ev) & ev > 0
  if (weighted) use <- use & !is.na(w) & w > 0
  tl <- tm[use]
  last <- max(c(-Inf, tl[!is.na(tl)]))
  wl <- sum((if (weighted) w[use] * ev[use] else ev[use]) * lt[use])
  same_sums(r, list(sum(use), last, wl))
}

gen_event_sums <- function() {
  n <- sample(c(0L, 1L, 2L, 7L, 300L, 4000L), 1L)
  ev <- sample(c(0, 1, 1, 2, -1, NA, NaN, 0.5), n, TRUE)
  w <- if (runif(1) < 0.3) numeric() else sample(c(0, 1, 2.5, -1, NA, 1e-300), n, TRUE)
  list(event = if (runif(1) >= mut) ev else rvector(rsize(n)),
       weights = if (runif(1) >= mut) w else rvector(rsize(length(w))),
       logt = rvector(rsize(n)),
       time = rvector(rsize(n)))
}

# The Nelson-Aalen estimate: logt0 and event exactly one per row.
predict_nelson_aalen <- function(a) {
  all(vapply(a, numeric_like, logical(1))) && length(a$logt0) == length(a$logt) &&
    length(a$event) == length(a$logt)
}

check_nelson_aalen <- function(r, a) {
  is.list(r) && identical(names(r), c("u", "d", "H")) && is.double(r$u) &&
    is.integer(r$d) && is.double(r$H) && length(r$d) == length(r$u) &&
    length(r$H) == length(r$u)
}

# The estimate from its definition, counting rows at risk row by row (on
# data without missing times, where the order of the times is defined).
formula_nelson_aalen <- function(r, a) {
  lt <- as_dbl(a$logt); l0 <- as_dbl(a$logt0); ev <- as_dbl(a$event)
  if (anyNA(lt) || anyNA(l0) || length(lt) > 500L) return(TRUE)
  u <- sort(unique(lt[!is.na(ev) & ev > 0]))
  d <- vapply(u, function(x) sum(lt == x & !is.na(ev) & ev > 0), numeric(1))
  delayed <- any(l0 != -Inf)
  at_risk <- vapply(u, function(x) (if (delayed) sum(l0 < x) else length(lt)) - sum(lt < x),
                    numeric(1))
  isTRUE(all(r$u == u)) && identical(as.double(r$d), d) && same_sums(r$H, cumsum(d / at_risk))
}

gen_nelson_aalen <- function() {
  n <- sample(c(0L, 1L, 2L, 5L, 60L, 400L, 5000L), 1L, prob = c(1, 2, 2, 2, 2, 2, 0.5))
  lt <- round(rnorm(n), sample(c(1L, 8L), 1L))
  if (runif(1) < mut && n) lt[sample.int(n, 1L)] <- sample(special, 1L)
  l0 <- if (runif(1) < 0.5) rep(-Inf, n) else ifelse(runif(n) < 0.5, -Inf, lt - rexp(n))
  if (runif(1) < mut && n) l0[sample.int(n, 1L)] <- sample(special, 1L)
  ev <- sample(c(0, 1, 1, 2, -1, NA), n, TRUE)
  list(logt = if (runif(1) >= mut) lt else rvector(rsize(n)),
       logt0 = if (runif(1) >= mut) l0 else rvector(rsize(n)),
       event = if (runif(1) >= mut) ev else rvector(rsize(n)))
}

# --- the compiled design and the row-built likelihood -----------------------

# The knot sets as Rcpp converts them (as.list() of what is not a list);
# NULL when the conversion fails.
as_rcpp_list <- function(x) if (is.list(x)) x else tryCatch(as.list(x), error = function(e) NULL)

# Z as the routines read it: its columns and the rows every column has, or
# NULL for a Z they refuse.
design_z_cols <- function(Z) {
  if (is.double(Z) && length(dim(Z)) == 2L) {
    return(list(cols = lapply(seq_len(ncol(Z)), function(j) as.vector(Z[, j])), rows = nrow(Z)))
  }
  if (typeof(Z) != "list") return(NULL)
  cols <- unclass(Z)
  attributes(cols) <- NULL
  if (!all(vapply(cols, function(v) typeof(v) %in% c("double", "integer"), logical(1)))) return(NULL)
  list(cols = cols, rows = if (length(cols)) min(lengths(cols)) else 0L)
}

# The design's inputs checked as the routines check them; the number of
# columns p, or NA for inputs they refuse. n is the number of log times.
design_table_p <- function(a, n) {
  z <- design_z_cols(a$Z)
  if (is.null(z)) return(NA)
  ks <- as_rcpp_list(a$knots)
  if (is.null(ks)) return(NA)
  ok_set <- function(k) is.double(k) && length(k) >= 2L && all(is.finite(k)) && all(diff(k) > 0)
  if (!all(vapply(ks, ok_set, logical(1)))) return(NA)
  if (!as_matrix_ok(a$columns) || ncol(a$columns) != 4L) return(NA)
  cm <- matrix(as_int_vec(a$columns), nrow(a$columns))
  for (j in seq_len(nrow(cm))) {
    kind <- cm[j, 1L]; set <- cm[j, 2L]; bcol <- cm[j, 3L]; zcol <- cm[j, 4L]
    if (is.na(kind) || !kind %in% 0:3) return(NA)
    if (kind %in% c(1L, 3L) &&
        (is.na(set) || set < 0 || set >= length(ks) || is.na(bcol) || bcol < 0 ||
         bcol >= length(ks[[set + 1L]]) - 1L)) return(NA)
    if (kind %in% 2:3 && (is.na(zcol) || zcol < 0 || zcol >= length(z$cols))) return(NA)
    if (kind %in% 2:3 && z$rows < n) return(NA)
  }
  nrow(cm)
}

# The flags of a logical vector after Rcpp's conversion: TRUE only for TRUE.
as_true <- function(x) {
  v <- suppressWarnings(as.logical(if (is.raw(x)) as.integer(x) else x))
  !is.na(v) & v
}

predict_design <- function(a) {
  if (!numeric_like(a$logt) || !numeric_like(a$entry) || !numeric_like(a$rows) ||
      !numeric_like(a$which)) return(FALSE)
  n <- length(a$logt)
  p <- design_table_p(a, n)
  if (is.na(p) || length(a$which) != 3L || !length(a$entry) %in% c(0L, n)) return(FALSE)
  rows <- as_int_vec(a$rows)
  if (anyNA(rows) || any(rows < 1 | rows > n)) return(FALSE)
  is.null(a$names) || (is.character(a$names) && length(a$names) == p)
}

check_design <- function(r, a) {
  n <- length(a$logt)
  m <- if (length(a$rows)) length(a$rows) else n
  p <- nrow(a$columns)
  want <- as_true(a$which)
  # No column names are dimnames of NULLs.
  dn <- if (length(a$names) == 0L) list(NULL, NULL) else list(NULL, a$names)
  part <- function(M, w) {
    if (!w) return(is.null(M))
    is.double(M) && identical(dim(M), c(m, p)) &&
      (identical(dimnames(M), dn) || (is.null(a$names) && is.null(dimnames(M))))
  }
  is.list(r) && identical(names(r), c("X", "dX", "X0")) &&
    part(r$X, want[1L]) && part(r$dX, want[2L]) && part(r$X0, want[3L])
}

# X, dX and X0 of all n rows written column by column in R, the splines
# from the registered basis routine (covariates of integer columns as the
# routine converts them: the front end passes none that are missing).
design_in_r <- function(a) {
  n <- length(a$logt)
  z <- design_z_cols(a$Z)
  zc <- lapply(z$cols, function(v) {
    v <- v[seq_len(min(length(v), n))]
    if (is.integer(v)) ifelse(is.na(v), -2^31, as.double(v)) else v
  })
  ks <- as_rcpp_list(a$knots)
  cm <- matrix(as_int_vec(a$columns), nrow(a$columns))
  logt <- as_dbl(a$logt)
  entry <- as_dbl(a$entry)
  u0 <- if (length(entry)) ifelse(!is.na(entry) & entry > 0, log(entry), logt) else logt
  build <- function(u, deriv) {
    B <- lapply(ks, function(k) .Call("_tavrel_rcs_basis_cpp", u, k, deriv, PACKAGE = "tavrel"))
    out <- matrix(0, n, nrow(cm))
    for (j in seq_len(nrow(cm))) {
      out[, j] <- switch(cm[j, 1L] + 1L,
                         rep(if (deriv) 0 else 1, n),
                         B[[cm[j, 2L] + 1L]][, cm[j, 3L] + 1L],
                         if (deriv) numeric(n) else zc[[cm[j, 4L] + 1L]],
                         zc[[cm[j, 4L] + 1L]] * B[[cm[j, 2L] + 1L]][, cm[j, 3L] + 1L])
    }
    out
  }
  list(X = build(logt, FALSE), dX = build(logt, TRUE), X0 = build(u0, FALSE))
}

formula_design <- function(r, a) {
  full <- design_in_r(a)
  rows <- as_int_vec(a$rows)
  if (!length(rows)) rows <- seq_len(length(a$logt))
  want <- as_true(a$which)
  all(vapply(1:3, function(k) {
    !want[k] || same_sums(unname(r[[k]]), full[[k]][rows, , drop = FALSE])
  }, logical(1)))
}

# Knot sets, a covariate matrix (or list of columns, or data frame) and the
# column table of a fit: the intercept, the baseline spline, covariates and
# time-varying effects, sometimes in another order or with broken rows.
gen_design_table <- function(n) {
  q <- sample(0:3, 1L, prob = c(1, 3, 2, 1))
  nt <- if (q == 0L) 0L else sample(0:2, 1L, prob = c(3, 2, 1))
  knots <- lapply(c(sample(2:6, 1L), sample(2:4, nt, TRUE)), function(k) sort(rnorm(k, 0, 1.5)))
  df <- lengths(knots) - 1L
  tz <- sample.int(max(q, 1L), nt, TRUE) - 1L
  tdf <- df[-1L]
  columns <- cbind(rep.int(0:3, c(1L, df[1L], q, sum(tdf))),
                   c(integer(1L + df[1L] + q), rep.int(seq_len(nt), tdf)),
                   c(0L, seq_len(df[1L]) - 1L, integer(q), sequence(tdf) - 1L),
                   c(integer(1L + df[1L]), seq_len(q) - 1L, rep.int(tz, tdf)))
  if (runif(1) < 0.2) columns <- columns[sample.int(nrow(columns), sample(0:nrow(columns), 1L)), , drop = FALSE]
  if (runif(1) < mut && nrow(columns)) {
    columns[sample.int(nrow(columns), 1L), sample.int(4L, 1L)] <- sample(c(-1L, 4L, 9L, NA), 1L)
  }
  if (runif(1) < mut) {
    at <- sample.int(length(knots), 1L)
    knots[[at]] <- switch(sample.int(4L, 1L), rev(knots[[at]]), knots[[at]][1L],
                          as.integer(round(knots[[at]])), replace(knots[[at]], 1L, NaN))
  }
  zn <- rsize(n)
  Zm <- matrix(rval(zn * q), zn, q)
  Z <- switch(sample(c(1L, 1L, 2L, 3L), 1L),
              Zm,
              lapply(seq_len(q), function(j) if (runif(1) < 0.5) Zm[, j] else sample(-3:3, zn, TRUE)),
              as.data.frame(Zm))
  if (runif(1) < mut) Z <- rmatrix(zn, q)
  list(Z = Z,
       knots = if (runif(1) >= mut / 2) knots else rforeign(2L),
       columns = if (runif(1) >= mut / 2) columns else rmatrix(nrow(columns), rsize(4L)))
}

gen_design_times <- function() {
  n <- sample(c(0L, 1L, 2L, 5L, 40L, 300L, 1500L), 1L, prob = c(1, 2, 2, 2, 2, 1, 1))
  clean <<- runif(1) < 0.5
  logt <- rval(n)
  entry <- if (runif(1) < 0.5) numeric() else ifelse(runif(n) < 0.5, 0, exp(logt - rexp(n)))
  list(n = n, logt = logt, entry = entry)
}

gen_design <- function() {
  tm <- gen_design_times()
  n <- tm$n
  tab <- gen_design_table(n)
  p <- if (length(dim(tab$columns)) == 2L) nrow(tab$columns) else 3L
  rows <- if (runif(1) < 0.4) integer() else sample.int(max(n, 1L), sample(c(1L, 3L, 300L), 1L), TRUE)
  if (runif(1) < mut) rows[sample.int(length(rows) + 1L, 1L)] <- sample(c(0L, n + 1L, NA), 1L)
  list(logt = if (runif(1) >= mut) tm$logt else rvector(rsize(n)),
       entry = if (runif(1) >= mut) tm$entry else rvector(rsize(length(tm$entry))),
       Z = tab$Z, knots = tab$knots, columns = tab$columns,
       rows = if (runif(1) >= mut) rows else rvector(length(rows)),
       which = if (runif(1) >= mut) runif(3) < 0.7 else rvector(rsize(3L)),
       names = switch(sample(c(1L, 1L, 2L, 3L), 1L), NULL, paste0("c", seq_len(p)),
                      rforeign(rsize(p))))
}

# The likelihood built row by row: beta one per column of the table,
# event at least one per log time, entry, weights and bhazard none or at
# least one per log time.
predict_rows <- function(a) {
  vec <- c("beta", "logt", "entry", "event", "weights", "bhazard")
  if (!all(vapply(a[vec], numeric_like, logical(1)))) return(FALSE)
  if (!all(vapply(a[c("scale", "hessian", "scores")], as_scalar_ok, logical(1)))) return(FALSE)
  n <- length(a$logt)
  p <- design_table_p(a, n)
  if (is.na(p) || length(a$beta) != p || length(a$event) < n) return(FALSE)
  opt <- function(v) length(v) == 0L || length(v) >= n
  opt(a$entry) && opt(a$weights) && opt(a$bhazard)
}

check_rows <- function(r, a) {
  check_ext(r, list(beta = a$beta, X = matrix(0, length(a$logt), 0), hessian = a$hessian,
                    scores = a$scores))
}

# The extended likelihood on the matrices the compiled design builds from
# the same inputs (all weights 1 and no background hazard for none).
design_ext <- function(a) {
  n <- length(a$logt)
  v <- function(x, none) if (length(x)) as_dbl(x[seq_len(n)]) else rep(none, n)
  entry <- if (length(a$entry)) as_dbl(a$entry[seq_len(n)]) else numeric()
  d <- .Call("_tavrel_rp_design_cpp", as_dbl(a$logt), entry, a$Z, a$knots, a$columns,
             integer(), c(TRUE, TRUE, length(entry) > 0L), NULL, PACKAGE = "tavrel")
  .Call("_tavrel_rp_negloglik_ext_cpp", as_dbl(a$beta), d$X, d$dX,
        if (is.null(d$X0)) matrix(0) else d$X0, v(a$entry, 0), as_dbl(a$logt),
        as_dbl(a$event[seq_len(n)]), a$scale, v(a$weights, 1), v(a$bhazard, 0),
        as_flag(a$hessian), as_flag(a$scores), PACKAGE = "tavrel")
}

gen_rows <- function() {
  tm <- gen_design_times()
  n <- tm$n
  tab <- gen_design_table(n)
  p <- if (length(dim(tab$columns)) == 2L) nrow(tab$columns) else 3L
  opt <- function(full) {
    u <- runif(1)
    if (u < 0.3) numeric() else if (u >= mut) full else rvector(rsize(n, n + 2L))
  }
  list(beta = if (runif(1) >= mut) rnorm(p) / 3 else rvector(rsize(p, p + 1L)),
       logt = if (runif(1) >= mut) tm$logt else rvector(rsize(n)),
       entry = if (runif(1) >= mut) tm$entry else rvector(rsize(n, n + 3L)),
       event = if (runif(1) >= mut) sample(c(0, 1, 1, 2, -1, NA), n, TRUE) else rvector(rsize(n, n + 1L)),
       Z = tab$Z, knots = tab$knots, columns = tab$columns,
       scale = rscalar(list(0L, 1L, 2L)),
       weights = opt(sample(c(0, 1, 1, 2.5, 0.3), n, TRUE)),
       bhazard = opt(ifelse(runif(n) < 0.5, 0, rexp(n))),
       hessian = rscalar(list(TRUE, FALSE)),
       scores = rscalar(list(TRUE, FALSE)))
}

# --- the registry measures: population sums through a life table, each
# --- row's integrals on its own nodes, and the linear tails ----------------

# The life table and the rows' coordinates as the walk accepts them (see
# predict_ratetable()): n rows of coordinates.
predict_table <- function(a, n) {
  if (!all(vapply(a[c("rates", "dims", "factor", "cuts")], numeric_like, logical(1)))) return(FALSE)
  if (!as_matrix_ok(a$coords) || nrow(a$coords) != n) return(FALSE)
  d <- ncol(a$coords)
  if (length(a$dims) != d || length(a$factor) != d) return(FALSE)
  dims <- as_int_vec(a$dims)
  if (anyNA(dims) || any(dims < 1) || prod(dims) != length(a$rates)) return(FALSE)
  fac <- as_int_vec(a$factor)
  cont <- is.na(fac) | fac != 1L
  if (sum(dims[cont]) != length(a$cuts)) return(FALSE)
  cuts <- split(as_dbl(a$cuts), rep(seq_along(dims[cont]), dims[cont]))
  if (!all(vapply(cuts, function(k) all(is.finite(k)) && !is.unsorted(k), logical(1)))) return(FALSE)
  sc <- if (as_scalar_ok(a$rt_scale)) as_dbl(a$rt_scale) else NA
  !is.na(sc) && sc > 0 && is.finite(sc)
}

# A life table of up to four dimensions (categorical and continuous) and
# the coordinates of n rows in it, sometimes broken.
gen_table <- function(n) {
  d <- sample(0:3, 1L, prob = c(0.5, 2, 3, 2))
  factor <- as.integer(runif(d) < 0.4)
  dims <- sample(1:5, d, TRUE)
  cont <- factor != 1L
  cuts <- unlist(lapply(dims[cont], function(k) {
    cu <- cumsum(c(runif(1, -5, 5), sample(c(0, 0.5, 1, 3), k - 1L, TRUE)))
    if (runif(1) < mut) cu[sample.int(k, 1L)] <- sample(special, 1L)
    cu
  }))
  if (is.null(cuts)) cuts <- numeric()
  coords <- matrix(0, n, d)
  for (k in seq_len(d)) {
    coords[, k] <- if (cont[k]) rnorm(n, 2, 5) else
      sample(c(seq_len(dims[k]), if (runif(1) < mut) c(0, dims[k] + 1, NA)), n, TRUE)
  }
  if (runif(1) < mut && n * d > 0) coords[sample.int(n * d, 1L)] <- sample(special, 1L)
  rates <- rexp(prod(dims), 1e2)
  if (runif(1) < mut && length(rates)) rates[sample.int(length(rates), 1L)] <- sample(special, 1L)
  list(rates = if (runif(1) >= mut) rates else rvector(rsize(length(rates))),
       dims = if (runif(1) >= mut) dims else rtyped(as.double(dims)),
       factor = if (runif(1) >= mut) factor else rvector(rsize(d)),
       cuts = if (runif(1) >= mut) cuts else rvector(rsize(length(cuts))),
       coords = if (runif(1) >= mut) coords else rmatrix(rsize(n), rsize(d)),
       rt_scale = rscalar(list(1, 365.241, 0.5)))
}

table_args <- c("rates", "dims", "factor", "cuts", "coords")

# Population sums with the cell weights walked through the table.
predict_table_sums <- function(a) {
  pop <- c(a[c("Z", "w", "beta", "base", "dbase", "tvc_col", "tvc_lp", "tvc_dlp", "scale")],
           list(cellw = matrix(0, 0, 0), gradient = TRUE, deta = TRUE, curvature = TRUE))
  if (!predict_population(pop) || !numeric_like(a$times) || !numeric_like(a$parts)) return(FALSE)
  parts <- suppressWarnings(as.logical(if (is.raw(a$parts)) as.integer(a$parts) else a$parts))
  length(parts) == 7L && !anyNA(parts) && length(a$times) == length(a$base) &&
    predict_table(a, nrow(a$Z))
}

table_parts <- function(a) {
  v <- suppressWarnings(as.logical(if (is.raw(a$parts)) as.integer(a$parts) else a$parts))
  v[2:4] <- v[2:4] & v[1L]
  v[7L] <- v[7L] & v[1L]
  v
}

check_table_sums <- function(r, a) {
  k <- length(a$base); q1 <- ncol(a$Z) + 1L
  pt <- table_parts(a)
  col <- function(x, want) is.double(x) && is.null(dim(x)) && length(x) == (if (want) k else 0L)
  blk <- function(x, want) is.double(x) && identical(dim(x), c(if (want) q1 else 0L, k))
  is.list(r) && identical(names(r), c("S", "Q", "QD", "QR", "E", "EC", "F")) &&
    col(r$S, pt[1L]) && blk(r$Q, pt[2L]) && col(r$QD, pt[3L]) && blk(r$QR, pt[4L]) &&
    col(r$E, pt[5L]) && col(r$EC, pt[6L]) && col(r$F, pt[7L])
}

# The same sums with the expected survival walked by the life-table routine
# and passed as cell weights to the population sums; E, EC and F from
# their definitions. Checked where every cell weight and sum is finite.
walked_table_sums <- function(r, a) {
  n <- nrow(a$Z); k <- length(a$base)
  if (n == 0L || k == 0L) return(all(unlist(r) == 0))
  times <- as_dbl(a$times)
  if (any(!is.finite(times) | times < 0)) return(TRUE)
  L <- .Call("_tavrel_ratetable_cumhaz_cpp", as_dbl(a$rates), as_int_vec(a$dims),
             as_int_vec(a$factor), as_dbl(a$cuts), matrix(as_dbl(a$coords), n),
             matrix(times, 1L), as_dbl(a$rt_scale), TRUE, FALSE, PACKAGE = "tavrel")$cumhaz
  Sst <- exp(-L)
  w <- as_dbl(a$w)
  if (!all(is.finite(Sst)) || !all(is.finite(w))) return(TRUE)
  pt <- table_parts(a)
  pop <- .Call("_tavrel_rp_population_sums_cpp", matrix(as_dbl(a$Z), n), w, Sst,
               as_dbl(a$beta), as_dbl(a$base), as_dbl(a$dbase), as_int_vec(a$tvc_col),
               matrix(as_dbl(a$tvc_lp), nrow(a$tvc_lp), k), matrix(as_dbl(a$tvc_dlp), nrow(a$tvc_dlp), k),
               a$scale, pt[2L], pt[3L], pt[4L], PACKAGE = "tavrel")
  if (!all(is.finite(unlist(pop)))) return(TRUE)
  # The size of the terms: weights times covariates (and slopes) at most.
  big <- abs(c(1, as_dbl(a$Z), as_dbl(a$dbase), as_dbl(a$tvc_dlp)))
  big <- max(big[is.finite(big)])
  size <- sum(abs(w)) * max(1, Sst) * big^3
  if (!is.finite(size)) return(TRUE)
  near <- function(x, y) all(abs(as.vector(x) - as.vector(y)) <= 1e-9 * pmax(1, size))
  E <- colSums(w * Sst)
  (!pt[1L] || near(r$S, pop$S)) && (!pt[2L] || near(r$Q, pop$Q)) &&
    (!pt[3L] || near(r$QD, pop$QD)) && (!pt[4L] || near(r$QR, pop$QR)) &&
    (!pt[5L] || near(r$E, E)) && (!pt[6L] || near(r$EC, colSums(w * (1 - Sst)))) &&
    (!pt[7L] || near(r$F, E - pop$S))
}

gen_table_sums <- function() {
  a <- gen_population()
  n <- if (is.matrix(a$Z)) nrow(a$Z) else length(a$w)
  k <- length(a$base)
  times <- cumsum(rexp(k)) * sample(c(1, 1, 20), 1L)
  if (runif(1) < mut && k) times[sample.int(k, 1L)] <- sample(special, 1L)
  parts <- runif(7) < 0.6
  if (runif(1) < mut) parts <- switch(sample.int(3L, 1L), c(parts, NA)[-1L], parts[-1L],
                                      rtyped(rnum(7L)))
  c(a[c("Z", "w", "beta", "base", "dbase", "tvc_col", "tvc_lp", "tvc_dlp", "scale")],
    gen_table(n)[c(table_args)],
    list(times = if (runif(1) >= mut) times else rvector(rsize(k)),
         rt_scale = rscalar(list(1, 365.241, 0.5)),
         parts = parts))
}

# Quadrature rules: the nodes mapped to (0, 1), half the weights and the
# Legendre table of the nodes on [-1, 1].
rules <- lapply(c(1L, 2L, 5L, 16L), function(k) {
  gl <- tavrel:::gauss_legendre(k)
  Pn <- if (k == 1L) matrix(1, 1L, 1L) else tavrel:::legendre_table(gl$x, k - 1L)
  list(gx = (gl$x + 1) / 2, gw = gl$w / 2, Pn = Pn)
})

# The most panels the routines lay out for one row.
max_row_panels <- 1e5

# Panels of each row on its own nodes (Inf where a count is not finite or
# beyond the cap), as the rows' ranges and the rule's width lay them out.
own_panels <- function(up, lo, ff, qk, depth, width) {
  from0 <- is.infinite(lo)
  ngeo <- 0
  if (any(from0) && depth > 0) {
    ngeo <- max(1, ceiling(log2(depth / width + 1) - 1e-12))
    if (!(ngeo <= max_row_panels)) return(Inf)
  }
  vapply(seq_along(up), function(i) {
    start <- if (from0[i]) min(qk[1L], ff[i]) else lo[i]
    bottom <- if (from0[i]) start - depth else start
    geo <- c(pmax(start - width * (2^rev(seq_len(ngeo)) - 1), bottom), start)
    B <- c(start, pmin(pmax(qk, start), up[i]), up[i])
    W <- diff(B)
    k <- pmax(1, ceiling(W / width - 1e-12))
    if (any(!is.finite(k))) return(Inf)
    sum(diff(geo) > 0, na.rm = TRUE) + sum(k[W / k > 0])
  }, numeric(1))
}

predict_own <- function(a) {
  vec <- c("beta", "knots", "tvc_col", "quad_knots", "gx", "gw", "lower", "upper", "fine_from")
  if (!all(vapply(a[vec], numeric_like, logical(1)))) return(FALSE)
  if (!as_matrix_ok(a$Z) || !as_matrix_ok(a$Pn) || !as_matrix_ok(a$T)) return(FALSE)
  sc <- c("depth", "width", "from", "mode", "scale", "gradient")
  if (!all(vapply(a[sc], as_scalar_ok, logical(1)))) return(FALSE)
  m <- nrow(a$Z); q <- ncol(a$Z); nt <- length(a$tvc_col)
  if (!rmst_list_ok(a$tvc_knots, nt) || length(a$knots) < 2L) return(FALSE)
  col <- as_int_vec(a$tvc_col)
  if (anyNA(col) || any(col < 0 | col >= q)) return(FALSE)
  tk <- if (nt) as_rcpp_list(a$tvc_knots) else list()
  if (length(a$beta) != length(a$knots) + q + sum(lengths(tk) - 1L)) return(FALSE)
  if (length(a$lower) != m || length(a$upper) != m || length(a$fine_from) != m ||
      nrow(a$T) != m) return(FALSE)
  up <- as_dbl(a$upper); lo <- as_dbl(a$lower); ff <- as_dbl(a$fine_from)
  if (any(!is.finite(up) | is.na(lo) | lo == Inf | lo > up | (lo == -Inf & !is.finite(ff)))) return(FALSE)
  qk <- as_dbl(a$quad_knots)
  if (length(qk) < 1L || !all(is.finite(qk)) || any(diff(qk) <= 0)) return(FALSE)
  depth <- as_dbl(a$depth); width <- as_dbl(a$width)
  if (is.na(depth) || is.na(width) || !(depth >= 0) || !is.finite(depth) || !(width > 0) ||
      !is.finite(width)) return(FALSE)
  ng <- length(a$gx)
  if (length(a$gw) != ng || ng < 1L || !identical(dim(a$Pn), c(ng, ng))) return(FALSE)
  if (!as_int_value(a$scale) %in% 0:2 || !as_int_value(a$mode) %in% 0:2) return(FALSE)
  predict_table(a, m) && (m == 0L || all(own_panels(up, lo, ff, qk, depth, width) <= max_row_panels))
}

check_own <- function(r, a) {
  m <- nrow(a$Z); k <- ncol(a$T)
  tk <- if (length(a$tvc_col)) as_rcpp_list(a$tvc_knots) else list()
  p <- length(a$knots) + ncol(a$Z) + sum(lengths(tk) - 1L)
  grad <- as_flag(a$gradient) && as_int_value(a$mode) != 2L
  is.list(r) && identical(names(r), c("value", "expected", "G")) &&
    is.double(r$value) && identical(dim(r$value), c(m, k)) &&
    is.double(r$expected) && identical(dim(r$expected), c(m, k)) &&
    is.double(r$G) && identical(dim(r$G), if (grad) c(m * k, p) else c(0L, 0L))
}

# Each row is laid out and integrated alone: the rows in reverse order give
# the results in reverse order.
reversed_own <- function(r, a) {
  m <- nrow(a$Z)
  if (m < 2L) return(TRUE)
  rv <- m:1
  rows <- function(M) matrix(as_dbl(M), nrow(M))[rv, , drop = FALSE]
  b <- .Call("_tavrel_rp_measure_own_cpp", rows(a$Z), as_dbl(a$beta), as_dbl(a$knots),
             as_int_vec(a$tvc_col), a$tvc_knots, as_dbl(a$quad_knots), as_dbl(a$depth),
             as_dbl(a$width), as_dbl(a$gx), as_dbl(a$gw), a$Pn, as_dbl(a$lower)[rv],
             as_dbl(a$upper)[rv], as_dbl(a$fine_from)[rv], rows(a$T), a$from, a$mode,
             as_dbl(a$rates), as_int_vec(a$dims), as_int_vec(a$factor), as_dbl(a$cuts),
             rows(a$coords), as_dbl(a$rt_scale), a$scale, a$gradient, PACKAGE = "tavrel")
  k <- ncol(a$T)
  back <- function(M) M[rv, , drop = FALSE]
  G <- if (nrow(b$G)) b$G[as.vector(outer(rv, m * (seq_len(k) - 1L), "+")), , drop = FALSE] else b$G
  same_sums(r, list(back(b$value), back(b$expected), G))
}

gen_own <- function() {
  clean <<- runif(1) < 0.5
  m <- sample(c(0L, 1L, 2L, 5L, 40L, 200L), 1L, prob = c(1, 2, 2, 2, 2, 0.5))
  q <- sample(0:3, 1L, prob = c(1, 3, 2, 1))
  K <- sample(c(2L, 3L, 5L, if (runif(1) < mut) c(0L, 1L)), 1L)
  nt <- if (q == 0L) 0L else sample(0:2, 1L, prob = c(3, 2, 1))
  tvc_col <- sample.int(max(q, 1L), nt, TRUE) - 1L
  tvc_knots <- lapply(seq_len(nt), function(v) sorted_knots(sample(2:4, 1L)))
  p <- 1L + (K - 1L) + q + sum(lengths(tvc_knots) - 1L)
  upper <- runif(m, -2, 4)
  lower <- ifelse(runif(m) < 0.6, -Inf, upper - rexp(m))
  fine_from <- upper - rexp(m)
  if (runif(1) < mut && m > 0) upper[sample.int(m, 1L)] <- sample(special, 1L)
  if (runif(1) < mut && m > 0) lower[sample.int(m, 1L)] <- sample(special, 1L)
  if (runif(1) < mut && m > 0) fine_from[sample.int(m, 1L)] <- sample(special, 1L)
  k <- sample(c(0L, 1L, 3L), 1L, prob = c(1, 3, 2))
  T <- matrix(exp(runif(m * k, -3, 4.5)), m, k)
  if (runif(1) < 0.3 && length(T)) T[sample.int(length(T), 1L)] <- sample(c(0, NA, -1, Inf, 1e300), 1L)
  rule <- rules[[sample.int(length(rules), 1L)]]
  tvk <- tvc_knots
  if (runif(1) < mut) {
    tvk <- switch(sample.int(3L, 1L), rforeign(nt), c(tvc_knots, list(1:3)),
                  lapply(tvc_knots, function(k) k[1L]))
  }
  c(list(Z = rmatrix(rsize(m), rsize(q)),
         beta = if (runif(1) >= mut) rnorm(p) / 2 else rvector(rsize(p, p + 1L)),
         knots = if (runif(1) >= mut) sorted_knots(K) else rvector(rsize(K)),
         tvc_col = if (runif(1) >= mut) tvc_col else rvector(rsize(nt)),
         tvc_knots = tvk,
         quad_knots = if (runif(1) >= mut) sorted_knots(sample(1:4, 1L)) else rvector(rsize(3L)),
         depth = rscalar(list(20, 5, 0)),
         width = rscalar(list(1.5, 0.7, 3, 0.05, 1e-7)),
         gx = rule$gx,
         gw = if (runif(1) >= mut) rule$gw else rvector(rsize(length(rule$gw))),
         Pn = if (runif(1) >= mut) rule$Pn else rmatrix(rsize(nrow(rule$Pn)), rsize(ncol(rule$Pn))),
         lower = if (runif(1) >= mut) lower else rvector(rsize(m)),
         upper = if (runif(1) >= mut) upper else rvector(rsize(m)),
         fine_from = if (runif(1) >= mut) fine_from else rvector(rsize(m)),
         T = if (runif(1) >= mut) T else rmatrix(rsize(m), k),
         from = rscalar(list(TRUE, FALSE)),
         mode = rscalar(list(0L, 1L, 2L))),
    gen_table(m)[table_args],
    list(rt_scale = rscalar(list(1, 365.241, 0.5)),
         scale = rscalar(list(0L, 1L, 2L)),
         gradient = rscalar(list(TRUE, FALSE))))
}

# The linear tails: a, b and log_upper one per row, a rule, a finite lower
# end and last knot, panels of at most `width`.
predict_tail <- function(a) {
  vec <- c("a", "b", "log_upper", "gx", "gw")
  if (!all(vapply(a[vec], numeric_like, logical(1)))) return(FALSE)
  sc <- c("log_lower", "kmax", "width", "scale")
  if (!all(vapply(a[sc], as_scalar_ok, logical(1)))) return(FALSE)
  m <- length(a$a)
  if (length(a$b) != m || length(a$log_upper) != m) return(FALSE)
  if (length(a$gx) != length(a$gw) || length(a$gx) < 1L) return(FALSE)
  lo <- as_dbl(a$log_lower); km <- as_dbl(a$kmax); width <- as_dbl(a$width)
  if (!is.finite(lo) || !is.finite(km) || is.na(width) || !(width > 0)) return(FALSE)
  if (!as_int_value(a$scale) %in% 0:2) return(FALSE)
  W <- as_dbl(a$log_upper) - lo
  W <- W[!is.na(W) & W > 0 & is.finite(W)]
  predict_table(a, m) && all(ceiling(W / width - 1e-12) <= max_row_panels)
}

check_tail <- function(r, a) {
  m <- length(a$a)
  is.list(r) && identical(names(r), c("value", "expected", "c0", "c1")) &&
    all(vapply(r, function(v) is.double(v) && is.null(dim(v)) && length(v) == m, logical(1)))
}

reversed_tail <- function(r, a) {
  m <- length(a$a)
  if (m < 2L) return(TRUE)
  rv <- m:1
  b <- .Call("_tavrel_rp_measure_tail_cpp", as_dbl(a$a)[rv], as_dbl(a$b)[rv], as_dbl(a$rates),
             as_int_vec(a$dims), as_int_vec(a$factor), as_dbl(a$cuts),
             matrix(as_dbl(a$coords), m)[rv, , drop = FALSE], as_dbl(a$rt_scale),
             as_dbl(a$log_lower), as_dbl(a$log_upper)[rv], as_dbl(a$kmax), as_dbl(a$width),
             as_dbl(a$gx), as_dbl(a$gw), a$scale, PACKAGE = "tavrel")
  same_sums(r, lapply(b, rev))
}

gen_tail <- function() {
  clean <<- runif(1) < 0.5
  m <- sample(c(0L, 1L, 2L, 5L, 40L, 400L), 1L, prob = c(1, 2, 2, 2, 2, 0.5))
  kmax <- runif(1, 0, 3)
  lower <- kmax + runif(1)
  upper <- lower + ifelse(runif(m) < 0.1, -runif(m), rexp(m, 0.5))
  if (runif(1) < mut && m) upper[sample.int(m, 1L)] <- sample(special, 1L)
  rule <- rules[[sample.int(length(rules), 1L)]]
  c(list(a = if (runif(1) >= mut) rval(m) else rvector(rsize(m)),
         b = if (runif(1) >= mut) abs(rval(m)) + 0.5 else rvector(rsize(m))),
    gen_table(m)[c("rates", "dims", "factor", "cuts", "coords", "rt_scale")],
    list(log_lower = rscalar(list(lower)),
         log_upper = if (runif(1) >= mut) upper else rvector(rsize(m)),
         kmax = rscalar(list(kmax)),
         width = rscalar(list(1.5, 0.7, 3, 0.05, 1e-7)),
         gx = rule$gx, gw = if (runif(1) >= mut) rule$gw else rvector(rsize(length(rule$gw))),
         scale = rscalar(list(0L, 1L, 2L))))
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

# Each routine: its generator, its prediction, the shape check of its
# result and a second check of the numbers (FALSE when they disagree).
routines <- list(
  basis = list("_tavrel_rcs_basis_cpp", gen_basis, predict_basis, check_basis,
               function(r, a) TRUE),
  negloglik = list("_tavrel_rp_negloglik_grad_cpp", gen_negloglik, predict_negloglik,
                   check_negloglik,
                   function(r, a) same_sums(r, suppressWarnings(trimmed_negloglik(a)))),
  ext = list("_tavrel_rp_negloglik_ext_cpp", gen_ext, predict_ext, check_ext,
             function(r, a) same_sums(r, suppressWarnings(trimmed_negloglik(a)))),
  interval = list("_tavrel_rp_negloglik_interval_cpp", gen_interval, predict_interval,
                  check_interval,
                  function(r, a) same_sums(r, suppressWarnings(trimmed_interval(a)))),
  interval_rel = list("_tavrel_rp_negloglik_interval_rel_cpp", gen_interval_rel,
                      predict_interval_rel, check_interval,
                      function(r, a) same_sums(r, suppressWarnings(trimmed_interval_rel(a)))),
  frailty = list("_tavrel_rp_frailty_negloglik_cpp", gen_frailty, predict_frailty,
                 check_frailty,
                 function(r, a) same_sums(r, suppressWarnings(trimmed_frailty(a)))),
  mixture = list("_tavrel_rp_negloglik_mixture_cpp", gen_mixture, predict_mixture,
                 check_mixture,
                 function(r, a) same_sums(r, suppressWarnings(trimmed_mixture(a)))),
  ratetable = list("_tavrel_ratetable_cumhaz_cpp", gen_ratetable, predict_ratetable,
                   check_ratetable, function(r, a) suppressWarnings(alone_ratetable(r, a))),
  population = list("_tavrel_rp_population_sums_cpp", gen_population, predict_population,
                    check_population, function(r, a) suppressWarnings(formula_population(r, a))),
  rmst = list("_tavrel_rp_row_rmst_cpp", gen_rmst, predict_rmst, check_rmst,
              function(r, a) suppressWarnings(reversed_rmst(r, a))),
  quadform = list("_tavrel_rp_row_quadform_cpp", gen_quadform, predict_quadform,
                  check_quadform, function(r, a) suppressWarnings(formula_quadform(r, a))),
  any_missing = list("_tavrel_any_missing_cpp", gen_any_missing, predict_any_missing,
                     check_any_missing, function(r, a) identical(r, anyNA(unclass(a$x)))),
  matrix_columns = list("_tavrel_matrix_columns_cpp", gen_matrix_columns,
                        predict_matrix_columns, check_matrix_columns, same_columns),
  order_stats = list("_tavrel_order_stats_cpp", gen_order_stats, predict_order_stats,
                     check_order_stats, function(r, a) suppressWarnings(sorted_order_stats(r, a))),
  event_sums = list("_tavrel_event_sums_cpp", gen_event_sums, predict_event_sums,
                    check_event_sums, function(r, a) suppressWarnings(formula_event_sums(r, a))),
  nelson_aalen = list("_tavrel_nelson_aalen_cpp", gen_nelson_aalen, predict_nelson_aalen,
                      check_nelson_aalen,
                      function(r, a) suppressWarnings(formula_nelson_aalen(r, a))),
  design = list("_tavrel_rp_design_cpp", gen_design, predict_design, check_design,
                function(r, a) suppressWarnings(formula_design(r, a))),
  rows = list("_tavrel_rp_negloglik_rows_cpp", gen_rows, predict_rows, check_rows,
              function(r, a) same_sums(r, suppressWarnings(design_ext(a)))),
  table_sums = list("_tavrel_rp_population_table_sums_cpp", gen_table_sums, predict_table_sums,
                    check_table_sums, function(r, a) suppressWarnings(walked_table_sums(r, a))),
  own = list("_tavrel_rp_measure_own_cpp", gen_own, predict_own, check_own,
             function(r, a) suppressWarnings(reversed_own(r, a))),
  tail = list("_tavrel_rp_measure_tail_cpp", gen_tail, predict_tail, check_tail,
              function(r, a) suppressWarnings(reversed_tail(r, a))),
  limit = list("_tavrel_thread_limit_cpp", gen_limit, predict_limit, check_limit,
               function(r, a) TRUE),
  plan = list("_tavrel_thread_plan_cpp", gen_plan, predict_plan, check_plan, sane_plan))

# What the second check compares the result with.
second_check <- c(
  basis = "", negloglik = "the same call with the arguments cut to size",
  ext = "the same call with the arguments cut to size",
  interval = "the same call with the arguments cut to size",
  interval_rel = "the same call with the arguments cut to size",
  frailty = "the same call with the arguments cut to size",
  mixture = "the same call with the arguments cut to size",
  ratetable = "the same rows walked alone",
  population = "the sums from their definitions",
  rmst = "the same call with the rows in reverse order",
  quadform = "the forms from their definition",
  any_missing = "anyNA()", matrix_columns = "the columns taken in R",
  order_stats = "the sorted vector", event_sums = "the sums from their definitions",
  nelson_aalen = "the estimate from its definition",
  design = "the design written in R",
  rows = "the extended likelihood on the compiled design",
  table_sums = "the population sums with the walked expected survival as cell weights",
  own = "the same call with the rows in reverse order",
  tail = "the same call with the rows in reverse order",
  limit = "", plan = "the policy's bounds")

# FUZZ_ONLY (comma-separated names of `routines`) restricts the draws.
only <- strsplit(Sys.getenv("FUZZ_ONLY"), ",", fixed = TRUE)[[1L]]
kinds <- if (length(only)) intersect(names(routines), only) else names(routines)
stopifnot(length(kinds) > 0L)

run_case <- function(i) {
  set.seed(seed + i)
  set_threading()
  mut <<- sample(c(0, 0.03, 0.1, 0.3), 1L)
  clean <<- FALSE
  kind <- sample(kinds, 1L)
  rt <- routines[[kind]]
  routine <- rt[[1L]]
  a <- suppressWarnings(rt[[2L]]())
  expect_ok <- rt[[3L]](a)
  check <- rt[[4L]]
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
  } else if (!failed && !isTRUE(rt[[5L]](r, a))) {
    paste("result differs from", second_check[[kind]])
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
