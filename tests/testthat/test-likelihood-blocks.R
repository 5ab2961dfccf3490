# The compiled worker takes rows in blocks and pairs, but every sum still
# receives its terms in a fixed order: the rows are summed in blocks of 1024.
# Within a block each row's eta, eta' and eta0 adds the columns in order;
# the log-likelihood adds the rows in order; for each gradient element the
# X and dX terms of the rows at even and at odd offsets from the block's
# start are summed in two lanes, the X0 terms of rows with delayed entry in
# a third, each in row order, and the block's element is (even + odd) -
# entry. The blocks' sums are then added in block order. The result is
# therefore the same double, bit for bit, as this scalar loop, which
# performs the same IEEE operations in the same order, whatever the threads
# and chunks. R's `+`, `*`, `/`, `exp`, `log`, `log1p` and the normal
# functions called below are the same C library and Rmath routines, and
# `sum()` is avoided because it accumulates in long double. The compiled
# code may still round less often than this loop: a build with fused
# multiply-adds (the default of compilers for arm64, or -ffp-contract=fast
# with -mfma) rounds x * y + z once, which moves each term by up to half an
# ulp, and more where the fixture has events with eta' near 0 (a dot
# product of terms of both signs, whose rounding 1 / eta' magnifies). So the
# loop is held to 1e-13 of the sum of the terms' absolute values (`size`,
# which the loop returns too: a sum of terms of both signs may be much
# smaller than its terms; 4e-14 was seen), while every thread count, grain
# and backend must give the bits of one thread: the same code.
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
  n <- nrow(X)
  total_ll <- 0
  total_grad <- numeric(p)
  size_ll <- 0
  size_grad <- numeric(p)
  for (b0 in if (n > 0) seq(1, n, by = 1024)) {
    loglik <- 0
    lanes <- matrix(0, 2, p)   # rows: even and odd offsets
    entry_sum <- numeric(p)
    for (i in b0:min(n, b0 + 1023)) {
      lane <- (i - b0) %% 2 + 1
      eta <- dot(X, i)
      etap <- dot(dX, i)
      T <- link(eta)
      delayed <- isTRUE(entry[i] > 0)
      if (delayed) {
        E <- entry_link(dot(X0, i))
        if (isTRUE(T[["log_surv"]] - E[["ls0"]] > 1e-8)) {
          loglik <- -1e10 + loglik
          size_ll <- size_ll + 1e10
          next
        }
      }
      if (isTRUE(event[i] > 0)) {
        delta <- event[i]
        if (etap <= 0) {
          loglik <- -1e10 + loglik
          size_ll <- size_ll + 1e10
          next
        }
        c <- ((log(etap) - logt[i]) + T[["log_hslope"]]) * delta + T[["log_surv"]]
        if (delayed) c <- c - E[["ls0"]]
        # One division per row: g = X (delta dlog_hslope + dlog_surv) + dX (delta / eta').
        gd <- delta * (1 / etap)
        gx <- delta * T[["dlog_hslope"]] + T[["dlog_surv"]]
        for (k in seq_len(p)) {
          lanes[lane, k] <- lanes[lane, k] + (X[i, k] * gx + dX[i, k] * gd)
        }
        size_grad <- size_grad + abs(X[i, ] * gx) + abs(dX[i, ] * gd)
      } else {
        c <- if (delayed) T[["log_surv"]] - E[["ls0"]] else T[["log_surv"]]
        for (k in seq_len(p)) {
          lanes[lane, k] <- lanes[lane, k] + (X[i, k] * T[["dlog_surv"]] + 0)
        }
        size_grad <- size_grad + abs(X[i, ] * T[["dlog_surv"]])
      }
      if (delayed) {
        for (k in seq_len(p)) entry_sum[k] <- X0[i, k] * E[["q"]] + entry_sum[k]
        size_grad <- size_grad + abs(X0[i, ] * E[["q"]])
      }
      loglik <- c + loglik
      size_ll <- size_ll + abs(c)
    }
    total_ll <- total_ll + loglik
    total_grad <- total_grad + ((lanes[1, ] + lanes[2, ]) - entry_sum)
  }
  list(value = -total_ll, gradient = -total_grad,
       size = list(value = size_ll, gradient = size_grad))
}

# got is want to within 1e-13 of the size of each sum (see above).
expect_sums_close <- function(got, want, info = NULL) {
  size <- want$size
  expect_lte(abs(got$value - want$value), 1e-13 * size$value + 1e-300)
  expect_true(all(abs(got$gradient - want$gradient) <= 1e-13 * size$gradient), info = info)
  expect_identical(length(got$gradient), length(want$gradient))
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

test_that("every split of the rows gives exactly the bits of the scalar loop", {
  cases <- expand.grid(scale = c("hazard", "odds", "normal"),
                       shape = c("n4700_p3", "n300_p35", "n23_p1"),
                       stringsAsFactors = FALSE)
  dims <- list(n4700_p3 = c(4700, 3), n300_p35 = c(300, 35), n23_p1 = c(23, 1))
  # Thread settings: on the calling thread; one chunk through the reduction;
  # chunks of 1024 rows (the smallest), which spread the first case's blocks
  # over chunks and threads; and a grain that is not a multiple of it.
  settings <- list(
    c(RCPP_PARALLEL_NUM_THREADS = "1"),
    c(RCPP_PARALLEL_NUM_THREADS = "2", RCPP_PARALLEL_GRAIN_SIZE = "1000000000"),
    c(RCPP_PARALLEL_NUM_THREADS = "2", RCPP_PARALLEL_GRAIN_SIZE = "1"),
    c(RCPP_PARALLEL_NUM_THREADS = "2", RCPP_PARALLEL_GRAIN_SIZE = "3001")
  )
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
    call_ext <- function() {
      r <- rp_negloglik_ext(pr$beta, pr$X, pr$dX, pr$X0, pr$entry, pr$logt, pr$event,
                            cases$scale[j], hessian = TRUE, scores = TRUE)
      r[c("value", "gradient")]
    }
    one <- with_env(settings[[1]], call())
    expect_sums_close(one, want, info = cases$shape[j])
    expect_identical(with_env(settings[[1]], call_ext()), one, info = cases$shape[j])
    for (backend in c("tbb", "tinythread")) {
      for (env in settings) {
        info <- paste(cases$scale[j], cases$shape[j], backend, toString(env))
        env <- c(env, RCPP_PARALLEL_BACKEND = backend)
        expect_identical(with_env(env, call()), one, info = info)
        expect_identical(with_env(env, call_ext()), one, info = info)
      }
    }
  }
})

test_that("the order of the sums moves the last bits only", {
  # Against one running sum over all rows with a division per gradient
  # element, the order of an earlier build, whose results for this fixture
  # (no penalised rows) are stored here: relative differences of about 1e-15.
  pr <- block_problem(4700, 3, seed = 1)
  pr$dX <- abs(pr$dX)
  pr$X0 <- pr$X - 0.3
  pr$beta <- c(0.3, 0.2, 0.1)
  running <- list(
    hazard = c(7935.1772395226735, -5130.3971405703905, -5520.5242319199233, -5987.8302656290807),
    odds = c(9245.3112032435529, -5389.8206012840838, -5754.626977760583, -6172.3637440233306),
    normal = c(7678.1551065051772, -5201.9281586919769, -5593.2507585673948, -6051.701866760799)
  )
  for (scale in names(running)) {
    got <- rp_negloglik(pr$beta, pr$X, pr$dX, pr$X0, pr$entry, pr$logt, pr$event, scale)
    expect_equal(c(got$value, got$gradient), running[[scale]], tolerance = 1e-13,
                 info = scale)
  }
})

test_that("rows without delayed entry never read X0, in any block", {
  pr <- block_problem(613, 3)
  pr$entry[] <- 0
  pr$entry[c(1, 300, 613)] <- c(-1, NaN, 0)
  want <- scalar_negloglik(pr$beta, pr$X, pr$dX, pr$X0, pr$entry, pr$logt,
                           pr$event, "odds")
  # The routine itself: rp_negloglik() refuses the NaN entry.
  got <- with_env(c(RCPP_PARALLEL_NUM_THREADS = "2"),
                  .Call("_tavrel_rp_negloglik_grad_cpp", pr$beta, pr$X, pr$dX, matrix(0),
                        pr$entry, pr$logt, pr$event, 1L, PACKAGE = "tavrel"))
  expect_sums_close(got, want)
  # With X0 full of NaN the same bits: its rows are never read.
  expect_identical(.Call("_tavrel_rp_negloglik_grad_cpp", pr$beta, pr$X, pr$dX, pr$X * NaN,
                         pr$entry, pr$logt, pr$event, 1L, PACKAGE = "tavrel"), got)
})

test_that("calls large enough to be split give the bits of one thread", {
  # Large enough for the policy to use two threads.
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
    expect_identical(with_env(env, call()), one, info = backend)
    expect_identical(with_env(env, call_ext()), one_ext, info = backend)
  }
})

test_that("beyond 2^22 rows the blocks grow, and the sums still ignore the threads", {
  # Blocks of 1024 rows up to 4096 blocks, then blocks of a multiple of 1024
  # rows (2048 here): the buffer of the blocks' sums (and of the Hessian's)
  # never holds more than 4096 of them.
  n <- 2^22 + 3001
  set.seed(5)
  x <- runif(n, -1, 1)
  X <- cbind(1, x)
  dX <- cbind(0, rep(1, n))
  beta <- c(-0.5, 0.3)
  call <- function() {
    rp_negloglik_ext(beta, X, dX, matrix(0), numeric(n), numeric(n), numeric(n), "hazard")
  }
  one <- with_env(c(RCPP_PARALLEL_NUM_THREADS = "1"), call())
  expect_identical(with_env(c(RCPP_PARALLEL_NUM_THREADS = "2"), call()), one)
  # All censored on the hazard scale: the value is sum(exp(eta)) and the
  # gradient sum(X exp(eta)); R's sum() accumulates in long double, so the
  # compiled sums in blocks agree to about 1e-15.
  h <- exp(-0.5 + 0.3 * x)
  expect_equal(c(one$value, one$gradient), c(sum(h), sum(h), sum(x * h)), tolerance = 1e-13)
  expect_identical(tavrel:::sum_block_rows(c(2^22, 2^22 + 1, 1e8)), c(1024, 2048, 24576))
  expect_equal(tavrel:::hessian_bytes(1e8, 40), 8 * (4070 * (40^2 + 42) + 2 * 40^2))
})
