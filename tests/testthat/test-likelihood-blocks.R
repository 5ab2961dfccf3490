# The compiled worker takes rows in blocks and groups and accumulates the
# gradient in local tiles, but every sum (each row's eta, eta' and eta0, the
# log-likelihood, each gradient element) still receives its terms in the
# order of a plain loop over rows and columns. Within one chunk its result
# is therefore the same double, bit for bit, as this scalar loop, which
# performs the same IEEE operations in the same order. R's `+`, `*`, `/`,
# `exp`, `log`, `log1p` and the normal functions called below are the same
# C library and Rmath routines, so identical() is the right comparison;
# `sum()` is avoided because it accumulates in long double.
scalar_negloglik <- function(beta, X, dX, X0, entry, logt, event, scale) {
  code <- match(scale, c("hazard", "odds", "normal")) - 1L
  log1pexp <- function(x) if (x > 0) log1p(exp(-x)) + x else log1p(exp(x))
  dot <- function(M, i) {
    s <- 0
    for (k in seq_along(beta)) s <- s + M[i, k] * beta[k]
    s
  }
  link <- function(eta) {
    if (code == 0L) {
      h <- exp(eta)
      c(log_surv = -h, dlog_surv = -h, log_hslope = eta, dlog_hslope = 1)
    } else if (code == 1L) {
      L <- log1pexp(eta)
      S <- exp(-L)
      c(log_surv = -L, dlog_surv = -(1 - S), log_hslope = eta - L, dlog_hslope = S)
    } else {
      ls <- pnorm(eta, lower.tail = FALSE, log.p = TRUE)
      r <- dnorm(eta, log = TRUE) - ls
      c(log_surv = ls, dlog_surv = -exp(r), log_hslope = r, dlog_hslope = exp(r) - eta)
    }
  }
  entry_link <- function(eta0) {
    if (code == 0L) {
      c(ls0 = -exp(eta0), q = -exp(eta0))
    } else if (code == 1L) {
      ls0 <- -log1pexp(eta0)
      c(ls0 = ls0, q = -(1 - exp(ls0)))
    } else {
      ls0 <- pnorm(eta0, lower.tail = FALSE, log.p = TRUE)
      c(ls0 = ls0, q = -exp(dnorm(eta0, log = TRUE) - ls0))
    }
  }
  p <- length(beta)
  loglik <- 0
  grad <- numeric(p)
  for (i in seq_len(nrow(X))) {
    eta <- dot(X, i)
    etap <- dot(dX, i)
    T <- link(eta)
    delayed <- isTRUE(entry[i] > 0)
    if (delayed) {
      E <- entry_link(dot(X0, i))
      if (isTRUE(T[["log_surv"]] - E[["ls0"]] > 1e-8)) {
        loglik <- -1e10 + loglik
        next
      }
    }
    if (isTRUE(event[i] > 0)) {
      delta <- event[i]
      if (etap <= 0) {
        loglik <- -1e10 + loglik
        next
      }
      c <- ((log(etap) - logt[i]) + T[["log_hslope"]]) * delta + T[["log_surv"]]
      if (delayed) c <- c - E[["ls0"]]
      for (k in seq_len(p)) {
        g <- (dX[i, k] / etap + X[i, k] * T[["dlog_hslope"]]) * delta +
          X[i, k] * T[["dlog_surv"]]
        if (delayed) g <- g - X0[i, k] * E[["q"]]
        grad[k] <- g + grad[k]
      }
    } else {
      c <- if (delayed) T[["log_surv"]] - E[["ls0"]] else T[["log_surv"]]
      for (k in seq_len(p)) {
        g <- X[i, k] * T[["dlog_surv"]]
        if (delayed) g <- g - X0[i, k] * E[["q"]]
        grad[k] <- g + grad[k]
      }
    }
    loglik <- c + loglik
  }
  list(value = -loglik, gradient = -grad)
}

with_env <- function(vars, code) {
  old <- Sys.getenv(names(vars), unset = NA, names = TRUE)
  on.exit({
    set <- !is.na(old)
    if (any(set)) do.call(Sys.setenv, as.list(old[set]))
    if (any(!set)) Sys.unsetenv(names(old)[!set])
  })
  do.call(Sys.setenv, as.list(vars))
  force(code)
}

test_that("one chunk gives exactly the bits of the scalar loop", {
  cases <- expand.grid(scale = c("hazard", "odds", "normal"),
                       shape = c("n613_p3", "n300_p35", "n23_p1"),
                       stringsAsFactors = FALSE)
  dims <- list(n613_p3 = c(613, 3), n300_p35 = c(300, 35), n23_p1 = c(23, 1))
  for (j in seq_len(nrow(cases))) {
    d <- dims[[cases$shape[j]]]
    pr <- block_problem(d[1], d[2], seed = j)
    want <- scalar_negloglik(pr$beta, pr$X, pr$dX, pr$X0, pr$entry, pr$logt,
                             pr$event, cases$scale[j])
    expect_true(want$value > 1e10, info = "the fixture has penalised rows")
    call <- function() {
      rp_negloglik(pr$beta, pr$X, pr$dX, pr$X0, pr$entry, pr$logt, pr$event,
                   cases$scale[j])
    }
    info <- paste(cases$scale[j], cases$shape[j])
    # Small enough to be summed on the calling thread.
    expect_identical(with_env(c(RCPP_PARALLEL_NUM_THREADS = "2"), call()), want,
                     info = info)
    # One chunk through the parallel reduction, both backends.
    for (backend in c("tbb", "tinythread")) {
      got <- with_env(c(RCPP_PARALLEL_NUM_THREADS = "2",
                        RCPP_PARALLEL_GRAIN_SIZE = "1000000000",
                        RCPP_PARALLEL_BACKEND = backend), call())
      expect_identical(got, want, info = paste(info, backend))
    }
  }
})

test_that("rows without delayed entry never read X0, in any block", {
  pr <- block_problem(613, 3)
  pr$entry[] <- 0
  pr$entry[c(1, 300, 613)] <- c(-1, NaN, 0)
  want <- scalar_negloglik(pr$beta, pr$X, pr$dX, pr$X0, pr$entry, pr$logt,
                           pr$event, "odds")
  got <- with_env(c(RCPP_PARALLEL_NUM_THREADS = "2"),
                  rp_negloglik(pr$beta, pr$X, pr$dX, matrix(0), pr$entry, pr$logt,
                               pr$event, "odds"))
  expect_identical(got, want)
})

test_that("calls large enough to be split agree with one thread", {
  # Large enough for the policy to use two threads: the sums are then split
  # in two, so they agree with one chunk to rounding only.
  pr <- block_problem(60000, 5)
  call <- function() {
    rp_negloglik(pr$beta, pr$X, pr$dX, pr$X0, pr$entry, pr$logt, pr$event, "normal")
  }
  set.seed(1)
  w <- sample(c(0, 1, 2.5), 60000, TRUE)
  bh <- runif(60000, 0, 0.1)
  call_ext <- function() {
    rp_negloglik_ext(pr$beta, pr$X, pr$dX, pr$X0, pr$entry, pr$logt, pr$event, "normal",
                     weights = w, bhazard = bh, hessian = TRUE, scores = TRUE)
  }
  one <- with_env(c(RCPP_PARALLEL_NUM_THREADS = "1"), call())
  one_ext <- with_env(c(RCPP_PARALLEL_NUM_THREADS = "1"), call_ext())
  for (backend in c("tbb", "tinythread")) {
    env <- c(RCPP_PARALLEL_NUM_THREADS = "2", RCPP_PARALLEL_BACKEND = backend)
    expect_equal(with_env(env, call()), one, tolerance = 1e-12, info = backend)
    two <- with_env(env, call_ext())
    expect_equal(two, one_ext, tolerance = 1e-12, info = backend)
    # Each row's score is computed by one thread, whole.
    expect_identical(two$scores, one_ext$scores, info = backend)
  }
})
