# The extended likelihood: case weights, a background hazard at events, the
# analytic Hessian and the per-row scores.
#
# Tolerances: the compiled sums and the plain-R oracle add the same terms in
# a different order, so 1e-10 relative is ample. Central differences with a
# step of 1e-5 are accurate to about 1e-9 relative here (a truncation error
# of h^2 times the third derivative, and rounding of 1e-16 / h of the
# gradient), so they are compared at 1e-6.

# A problem with every kind of row and margins wide enough that no row
# changes between penalised and not within a finite-difference step: eta' is
# well above 0 at the ordinary events; rows 1-6 have eta' < 0, and rows 1-3
# are events (penalised), 4-6 censored; survival falls clearly between entry
# and exit for the delayed rows except rows 7-10, where it rises
# (penalised). Weights are 0, 1 or 2.5 (rows 1 and 9, penalised with weight
# 1, have weight 0, so they add nothing), and the background hazard is 0 on
# half of the rows and on rows 1-10. Rows 11-14 are events with a background
# hazard, whose event term needs only a positive total hazard: 11 has a
# negative model hazard (eta' < 0) outweighed by h*, 12 one that outweighs
# it (penalised), 13 has eta' = 0, and 14 has net survival rising after
# entry (penalised, as on any row).
ext_problem <- function(n = 150, p = 4, seed = 1) {
  set.seed(seed)
  X <- cbind(1, matrix(rnorm(n * (p - 1), sd = 0.5), n))
  dX <- cbind(0, matrix(runif(n * (p - 1), 0.3, 1), n))
  dX[1:6, ] <- -dX[1:6, ]
  dX[11:12, ] <- -0.2 * dX[11:12, ]
  dX[13, ] <- 0
  entry <- ifelse(seq_len(n) %in% c(7:10, 14) | runif(n) < 0.3, runif(n, 0.1, 1), 0)
  X0 <- X
  X0[, -1] <- X0[, -1] - 1
  X0[c(7:10, 14), ] <- X[c(7:10, 14), ] + 1
  event <- sample(c(0, 1, 1, 2, -1), n, replace = TRUE)
  event[1:14] <- c(1, 2, 1, 0, -1, 0, event[7:10], 1, 2, 1, 1)
  weights <- sample(c(0, 1, 2.5), n, replace = TRUE)
  weights[1:14] <- c(0, 1, 2.5, 1, 0, 2.5, 2.5, 1, 0, 1, 1, 2.5, 1, 2.5)
  bhazard <- ifelse(runif(n) < 0.5, 0, runif(n, 0.01, 2))
  bhazard[1:14] <- c(numeric(10), 1, 1e-4, 0.5, 0.5)
  list(beta = c(-1, seq(0.6, 0.3, length.out = p - 1)), X = X, dX = dX, X0 = X0,
       entry = entry, logt = rnorm(n, sd = 0.5), event = event, weights = weights,
       bhazard = bhazard)
}

drop_rows <- function(pr, rows) {
  n <- nrow(pr$X)
  lapply(pr, function(a) {
    if (is.matrix(a)) a[-rows, , drop = FALSE] else if (length(a) == n) a[-rows] else a
  })
}

call_ext <- function(pr, scale, beta = pr$beta, weights = pr$weights,
                     bhazard = pr$bhazard, hessian = TRUE, scores = TRUE) {
  rp_negloglik_ext(beta, pr$X, pr$dX, pr$X0, pr$entry, pr$logt, pr$event, scale,
                   weights = weights, bhazard = bhazard, hessian = hessian,
                   scores = scores)
}

test_that("value, gradient, scores and penalty count match the plain-R likelihood", {
  for (seed in 1:2) {
    pr <- ext_problem(seed = seed)
    for (scale in c("hazard", "odds", "normal")) {
      info <- paste(scale, seed)
      res <- call_ext(pr, scale)
      expect_named(res, c("value", "gradient", "hessian", "scores", "penalised"))
      ref <- with(pr, oracle_negloglik(beta, X, dX, X0, entry, logt, event, scale,
                                       weights, bhazard, details = TRUE))
      # Rows 2, 3, 7, 8, 10, 12 and 14 are penalised; 1 and 9 would be, but
      # have weight 0; 11 and 13 are events defined by their total hazard.
      expect_identical(res$penalised, 7)
      expect_identical(ref$penalised, 7)
      expect_equal(res$value, ref$value, tolerance = 1e-10, info = info)
      expect_equal(res$gradient, ref$gradient, tolerance = 1e-10, info = info)
      expect_equal(res$scores, ref$scores, tolerance = 1e-10, info = info)
      expect_equal(-colSums(res$scores), res$gradient, tolerance = 1e-12, info = info)
      expect_true(all(res$scores[pr$weights == 0, ] == 0))
    }
  }
})

test_that("the Hessian is the derivative of the gradient on all scales", {
  pr <- ext_problem(seed = 3)
  for (scale in c("hazard", "odds", "normal")) {
    res <- call_ext(pr, scale)
    expect_identical(res$hessian, t(res$hessian))
    compiled <- function(b) call_ext(pr, scale, beta = b, hessian = FALSE,
                                     scores = FALSE)$gradient
    oracle <- function(b) {
      with(pr, oracle_negloglik(b, X, dX, X0, entry, logt, event, scale, weights,
                                bhazard)$gradient)
    }
    expect_equal(res$hessian, central_jacobian(compiled, pr$beta), tolerance = 1e-6,
                 info = scale)
    expect_equal(res$hessian, central_jacobian(oracle, pr$beta), tolerance = 1e-6,
                 info = scale)
    # and the gradient the derivative of the value, without the penalised
    # rows (the rounding of a sum of order 1e10 would swamp the differences)
    ok <- drop_rows(pr, c(1:10, 12, 14))
    value <- function(b) call_ext(ok, scale, beta = b, hessian = FALSE)$value
    expect_equal(call_ext(ok, scale)$gradient, drop(central_jacobian(value, ok$beta)),
                 tolerance = 1e-6, info = scale)
  }
})

test_that("with a background hazard an event is undefined only where h* + h <= 0", {
  # One event on the hazard scale at t = 1 with eta = b0 and eta' = s, so
  # that h = s exp(b0), log S = -exp(b0); with delayed entry at eta0 = 2 b0.
  # With b0 < 0 survival falls from entry to exit, with b0 > 0 it rises.
  one <- function(s, hstar, b0 = 0.2, delayed = FALSE, hessian = FALSE) {
    rp_negloglik_ext(c(b0, s), cbind(1, 0), cbind(0, 1), cbind(2, 0),
                     as.numeric(delayed), 0, 1, bhazard = hstar, hessian = hessian)
  }
  e <- exp(0.2)
  cases <- list(
    # s, h*, delayed entry, value (NA: penalised)[, b0]
    list(-0.1, 0.5, FALSE, -(log(0.5 - 0.1 * e) - e)),
    list(0, 0.5, FALSE, -(log(0.5) - e)),
    list(0.3, 0.5, FALSE, -(log(0.5 + 0.3 * e) - e)),
    list(-0.5 / e, 0.5, FALSE, NA),   # h* + h = 0
    list(-1, 0.5, FALSE, NA),
    list(-0.1, 0, FALSE, NA),         # no background: eta' > 0 is needed
    list(0, 0, FALSE, NA),
    # Net survival rising from entry to exit (eta0 > eta) is undefined with
    # h* > 0 too: a negative excess hazard is allowed at the event, not a
    # falling cumulative hazard over the follow-up.
    list(-0.1, 0.5, TRUE, NA),
    list(0.3, 0.5, TRUE, NA),
    list(0.3, 0, TRUE, NA),
    # Falling from entry (eta0 = -0.4 < eta = -0.2), with a negative excess
    # hazard at the event: defined.
    list(-0.1, 0.5, TRUE, -(log(0.5 - 0.1 * exp(-0.2)) - exp(-0.2) + exp(-0.4)), -0.2)
  )
  for (case in cases) {
    b0 <- if (length(case) > 4) case[[5]] else 0.2
    r <- one(case[[1]], case[[2]], b0 = b0, delayed = case[[3]])
    info <- paste(case[1:3], collapse = " ")
    if (is.na(case[[4]])) {
      expect_identical(c(r$value, r$penalised, r$gradient), c(1e10, 1, 0, 0), info = info)
    } else {
      expect_identical(r$penalised, 0, info = info)
      expect_equal(r$value, case[[4]], tolerance = 1e-14, info = info)
    }
  }
  # Exact derivatives where the excess hazard is negative or zero, and no
  # step in value or gradient where eta' crosses 0.
  for (s in c(-0.1, 0)) {
    r <- one(s, 0.5, hessian = TRUE)
    value <- function(b) one(b[2], 0.5, b0 = b[1])$value
    grad <- function(b) one(b[2], 0.5, b0 = b[1])$gradient
    expect_equal(r$gradient, drop(central_jacobian(value, c(0.2, s))), tolerance = 1e-8)
    expect_equal(r$hessian, central_jacobian(grad, c(0.2, s)), tolerance = 1e-8)
  }
  near <- lapply(c(-1e-9, 1e-9), one, hstar = 0.5, hessian = TRUE)
  at0 <- one(0, 0.5, hessian = TRUE)
  for (r in near) {
    expect_equal(r[c("value", "gradient", "hessian")], at0[c("value", "gradient", "hessian")],
                 tolerance = 1e-8)
  }
})

test_that("weights 1 and no background hazard give the plain routine's bits", {
  for (scale in c("hazard", "odds", "normal")) {
    pr <- ext_problem(seed = 4)
    plain <- call_negloglik(pr, scale)
    expect_gt(plain$value, 1e10)
    for (flags in list(c(FALSE, FALSE), c(TRUE, TRUE))) {
      ext <- call_ext(pr, scale, weights = NULL, bhazard = NULL,
                      hessian = flags[1], scores = flags[2])
      expect_identical(ext[c("value", "gradient")], plain, info = scale)
      ext <- call_ext(pr, scale, weights = rep(1, 150), bhazard = numeric(150),
                      hessian = flags[1], scores = flags[2])
      expect_identical(ext[c("value", "gradient")], plain, info = scale)
    }
    # Without weights or background hazard, rows 1-3 and 7-14 take the penalty.
    expect_identical(ext$penalised, 11)
    # Split over blocks of the worker, with every kind of row.
    big <- block_problem(613, 3, seed = 2)
    expect_identical(
      rp_negloglik_ext(big$beta, big$X, big$dX, big$X0, big$entry, big$logt, big$event,
                       scale, hessian = TRUE, scores = TRUE)[c("value", "gradient")],
      rp_negloglik(big$beta, big$X, big$dX, big$X0, big$entry, big$logt, big$event, scale),
      info = scale)
  }
})

test_that("integer weights are repeated rows", {
  pr <- ext_problem(seed = 5)
  pr$weights <- rep_len(c(0, 1, 2, 3), 150)
  repeated <- function(pr, rows) {
    rp_negloglik_ext(pr$beta, pr$X[rows, ], pr$dX[rows, ], pr$X0[rows, ], pr$entry[rows],
                     pr$logt[rows], pr$event[rows], "odds", bhazard = pr$bhazard[rows],
                     hessian = TRUE, scores = TRUE)
  }
  # The penalty is per row, not per unit of weight: rows 1-3, 7-10, 12 and 14
  # are penalised where their weight is positive.
  pen_w <- pr$weights[c(1:3, 7:10, 12, 14)]
  expect_identical(c(call_ext(pr, "odds")$penalised,
                     repeated(pr, rep(seq_len(150), pr$weights))$penalised),
                   c(sum(pen_w > 0), sum(pen_w)))
  # Without the penalised rows (whose 1e10 would swamp the comparison):
  pr <- drop_rows(pr, c(1:10, 12, 14))
  rows <- rep(seq_len(138), pr$weights)
  long <- lapply(pr[c("X", "dX", "X0")], function(m) m[rows, , drop = FALSE])
  for (scale in c("hazard", "odds", "normal")) {
    res <- call_ext(pr, scale)
    rep_res <- rp_negloglik_ext(pr$beta, long$X, long$dX, long$X0, pr$entry[rows],
                                pr$logt[rows], pr$event[rows], scale,
                                bhazard = pr$bhazard[rows], hessian = TRUE, scores = TRUE)
    expect_identical(c(res$penalised, rep_res$penalised), c(0, 0))
    expect_equal(res$value, rep_res$value, tolerance = 1e-12, info = scale)
    expect_equal(res$gradient, rep_res$gradient, tolerance = 1e-12, info = scale)
    expect_equal(res$hessian, rep_res$hessian, tolerance = 1e-12, info = scale)
    expect_equal(res$scores[pr$weights > 0, ],
                 rowsum(rep_res$scores, rows, reorder = TRUE), tolerance = 1e-12,
                 ignore_attr = TRUE, info = scale)
  }
})

test_that("the background hazard is read on events only and handles extremes", {
  pr <- ext_problem(seed = 6)
  ref <- call_ext(pr, "odds")
  cens <- !(pr$event > 0)
  bh <- pr$bhazard
  bh[cens] <- NA
  expect_identical(call_ext(pr, "odds", bhazard = bh), ref)
  # A background hazard that dwarfs the model's: the event term tends to
  # log h*, and the event's derivatives in beta vanish except through S.
  one <- function(bh, logt = 0) {
    rp_negloglik_ext(c(0.2, 1), cbind(1, 0), cbind(0, 1), matrix(0), 0, logt, 1, "odds",
                     bhazard = bh, hessian = TRUE)
  }
  huge <- one(1e200)
  cens <- rp_negloglik_ext(c(0.2, 1), cbind(1, 0), cbind(0, 1), matrix(0), 0, 0, 0,
                           "odds", hessian = TRUE)
  expect_equal(huge$value, cens$value - log(1e200), tolerance = 1e-14)
  expect_equal(huge$gradient, cens$gradient, tolerance = 1e-14)
  expect_equal(huge$hessian, cens$hessian, tolerance = 1e-14)
  # A model hazard too large for exp(): h* is negligible beside it.
  expect_equal(one(0.5, logt = -800)$value, one(0, logt = -800)$value, tolerance = 1e-15)
  expect_true(all(is.finite(unlist(one(0.5, logt = -800)))))
})

test_that("sizes and flags of the new arguments are checked", {
  pr <- ext_problem(n = 16, seed = 7)
  call <- function(weights = pr$weights, bhazard = pr$bhazard, hessian = FALSE,
                   scores = FALSE) {
    rp_negloglik_ext(pr$beta, pr$X, pr$dX, pr$X0, pr$entry, pr$logt, pr$event,
                     weights = weights, bhazard = bhazard, hessian = hessian,
                     scores = scores)
  }
  cases <- list(
    list(quote(call(weights = c(1, 1))),
         "`weights` has 2 elements; it needs at least 16, one per row of `X`."),
    list(quote(call(bhazard = numeric(0))),
         "`bhazard` has 0 elements; it needs at least 16, one per row of `X`."),
    list(quote(call(weights = "a")), "Not compatible with requested type"),
    list(quote(call(hessian = NA)), "`hessian` must be TRUE or FALSE, not NA."),
    list(quote(call(scores = c(TRUE, FALSE))), "`scores` must be TRUE or FALSE, not an object")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
  # Integer and logical storage is converted; longer vectors are allowed.
  expect_identical(call(weights = c(pr$weights, 9), bhazard = c(pr$bhazard, 1)), call())
  expect_identical(call(weights = rep(TRUE, 16)), call(weights = rep(1, 16)))
  # The routine itself: the existing shape checks, and its argument count.
  expect_error(.Call("_tavrel_rp_negloglik_ext_cpp", 1, cbind(1), cbind(1), matrix(0), 0,
                     0, 1, 0L, 1, 0, TRUE, PACKAGE = "tavrel"),
               "Incorrect number of arguments")
  expect_error(negloglik_ext_call(c(1, 2), cbind(1), cbind(1, 1), matrix(0), 0, 0, 1,
                                  0L, 1, 0, TRUE, TRUE),
               "`X` has 1 columns; it needs at least 2")
})

test_that("empty problems", {
  r <- rp_negloglik_ext(c(1, 2), matrix(0, 0, 2), matrix(0, 0, 2), matrix(0),
                        numeric(0), numeric(0), numeric(0), hessian = TRUE, scores = TRUE)
  expect_identical(dim(r$hessian), c(2L, 2L))
  expect_identical(dim(r$scores), c(0L, 2L))
  expect_identical(r$penalised, 0)
  r <- rp_negloglik_ext(numeric(0), matrix(0, 3, 0), matrix(0, 3, 0), matrix(0, 3, 0),
                        c(0, 0, 1), c(0, 0, 0), c(1, 0, 0), weights = c(2, 2, 2),
                        hessian = TRUE, scores = TRUE)
  expect_identical(r$value, 1e10 + 2)   # the event is penalised, once
  expect_identical(dim(r$hessian), c(0L, 0L))
  expect_identical(dim(r$scores), c(3L, 0L))
  r <- call_ext(ext_problem(seed = 8), "normal", hessian = FALSE, scores = FALSE)
  expect_null(r$hessian)
  expect_null(r$scores)
})

test_that("the Hessian is the information of survreg's weighted Weibull fit", {
  # log H = gamma0 + gamma1 log t + z'b is survreg's Weibull model
  # log T = mu0 + z'c + sigma W with gamma0 = -mu0 / sigma, gamma1 = 1 / sigma,
  # b = -c / sigma. At survreg's estimate our inverse Hessian is its variance
  # carried over by the Jacobian J of that map from (mu0, c, log sigma).
  d <- survival::lung[stats::complete.cases(survival::lung[, c("age", "sex")]), ]
  set.seed(2)
  w <- sample(c(0.5, 1, 2), nrow(d), replace = TRUE)
  fit <- survival::survreg(survival::Surv(time, status) ~ age + sex, data = d,
                           dist = "weibull", weights = w)
  mu <- coef(fit)
  sigma <- fit$scale
  beta <- c(-mu[1], 1, -mu[-1]) / sigma
  J <- matrix(0, 4, 4)   # rows: gamma0, gamma1, b_age, b_sex; columns: mu0, c, log sigma
  J[1, 1] <- J[3, 2] <- J[4, 3] <- -1 / sigma
  J[, 4] <- c(mu[1], -1, mu[-1]) / sigma
  logt <- log(d$time)
  X <- cbind(1, logt, d$age, d$sex)
  dX <- cbind(0, rep(1, nrow(d)), 0, 0)
  r <- rp_negloglik_ext(beta, X, dX, matrix(0), numeric(nrow(d)), logt,
                        as.numeric(d$status == 2), weights = w, hessian = TRUE)
  expect_equal(solve(r$hessian), J %*% vcov(fit) %*% t(J), tolerance = 1e-6,
               ignore_attr = TRUE)
  # and survreg's log-likelihood, which is on the time scale like ours
  expect_equal(-r$value, fit$loglik[2], tolerance = 1e-10)
})
