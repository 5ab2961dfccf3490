# The optimiser: maxima on the boundary of the region where the likelihood
# with delayed entry is defined.

# Period analysis: diagnoses spread over 20 years, follow-up only in the
# last three (delayed entry at the start of that window for those diagnosed
# before it, administrative censoring at its end), five age groups with
# excess hazards of different shapes and cured fractions, and a Gompertz
# background hazard in attained age. The youngest groups have few events
# late in follow-up, where many of their rows are censored.
period_data <- function(n = 3000, seed = 6) {
  set.seed(seed)
  grp <- sample(1:5, n, replace = TRUE, prob = c(0.06, 0.14, 0.25, 0.28, 0.27))
  age <- c(35, 50, 60, 70, 80)[grp] + stats::runif(n, 0, 10)
  dx <- stats::runif(n, 0, 20)
  shape <- c(0.5, 0.7, 0.9, 1.1, 1.3)[grp]
  rate <- c(0.03, 0.05, 0.08, 0.12, 0.2)[grp]
  cure <- c(0.7, 0.5, 0.3, 0.15, 0.05)[grp]
  u <- stats::runif(n)
  t_exc <- ifelse(u < cure, Inf,
                  (-log(pmax(u - cure, 1e-300) / (1 - cure)) / rate)^(1 / shape))
  a <- 5e-5
  b <- 0.09
  t_pop <- log(-log(stats::runif(n)) * b / (a * exp(b * age)) + 1) / b
  t_die <- pmin(t_exc, t_pop)
  entry <- pmax(0, 17 - dx)
  time <- pmin(t_die, 20 - dx)
  d <- data.frame(entry = entry, time = time, status = as.integer(t_die <= 20 - dx),
                  agegrp = factor(grp, labels = c("<45", "45-54", "55-64", "65-74", "75+")),
                  age = age, sex = 1, dx = as.Date("1990-01-01") + round(365.241 * dx))
  d <- d[time > entry, ]
  # The fits take half the background rates (here and in the life table
  # below): with the full rates the youngest group's excess hazard is
  # estimated at 0 (infinite estimates, whatever the optimiser).
  d$bh <- 0.5 * a * exp(b * (d$age + d$time))
  d
}

# The rows of a fit's design at exit and entry, rebuilt from its descriptor.
refit_design <- function(fit, d) {
  Z <- stats::model.matrix(~agegrp, d)[, -1, drop = FALSE]
  logt <- log(d$time)
  list(X = tavrel:::rp_design(fit$basis, logt, Z),
       dX = tavrel:::rp_design(fit$basis, logt, Z, deriv = TRUE),
       X0 = tavrel:::rp_design(fit$basis, log(ifelse(d$entry > 0, d$entry, d$time)), Z),
       logt = logt)
}

# The plain-R likelihood at the estimates of `fit` (hazard scale, background
# hazard `bh` at the events): defined on every row, equal to the fit's, and
# its gradient in the cone of the constraints that hold with equality
# (Karush-Kuhn-Tucker): g = sum lambda_j (x_j(t) - x_j(t0)) with lambda > 0
# over the delayed rows (events with a background hazard included) whose
# linear predictor is the same at entry and exit; moving off one of them into the
# region lowers the log-likelihood, and the variance is zero across them.
expect_boundary_maximum <- function(fit, d, bh, label, tol = 1e-6) {
  des <- refit_design(fit, d)
  beta <- coef(fit)
  ref <- oracle_negloglik(beta, des$X, des$dX, des$X0, d$entry, des$logt, d$status,
                          "hazard", bhazard = bh, details = TRUE)
  expect_identical(ref$penalised, 0)
  expect_equal(-ref$value, fit$loglik, tolerance = 1e-12, label = label)
  A <- (des$X - des$X0)[d$entry > 0, , drop = FALSE]
  slack <- drop(A %*% beta)
  expect_gte(min(slack), -1e-12)
  act <- A[slack < 1e-9, , drop = FALSE]
  expect_gt(nrow(act), 0L)
  q <- qr(t(act))
  act <- act[q$pivot[seq_len(q$rank)], , drop = FALSE]
  lambda <- qr.coef(qr(t(act)), ref$gradient)
  expect_true(all(lambda > 0), label = label)
  # The gradient is of order 1e2 here; what the cone leaves is rounding
  # and what the convergence test (a decrement below 1e-10) leaves along
  # the boundary.
  expect_lt(max(abs(ref$gradient - drop(t(act) %*% lambda))), tol, label = label)
  nll <- function(b) oracle_negloglik(b, des$X, des$dX, des$X0, d$entry, des$logt,
                                      d$status, "hazard", bhazard = bh)$value
  off <- t(act) %*% solve(tcrossprod(act))
  for (j in seq_len(nrow(act))) expect_gt(nll(beta + 1e-5 * off[, j]), ref$value)
  expect_lt(max(abs(act %*% vcov(fit))), 1e-8 * max(abs(vcov(fit))))
}

test_that("period analysis with a time-varying effect reaches its maximum on the boundary", {
  d <- period_data()
  tab <- as_ratetable(data.frame(age = rep(0:110, 2), year = rep(c(1980, 2020), each = 111),
                                 rate = 0.5 * 5e-5 * exp(0.09 * rep(0:110, 2))))
  fits <- list(
    all = function(...) rp_fit(survival::Surv(entry, time, status) ~ agegrp, data = d,
                               df = 3, threads = 1, ...),
    bhazard = function(...) rp_fit(survival::Surv(entry, time, status) ~ agegrp, data = d,
                                   df = 3, bhazard = bh, threads = 1, ...),
    ratetable = function(...) rp_fit(survival::Surv(entry, time, status) ~ agegrp,
                                     data = d, df = 3, ratetable = tab,
                                     rmap = list(age = age * 365.241, year = dx),
                                     threads = 1, ...)
  )
  for (kind in names(fits)) {
    ph <- fits[[kind]]()
    tvc1 <- fits[[kind]](tvc = list(agegrp = 1))
    # Before, Newton steps and nlminb stopped short on the edge of the
    # defined region, below the nested models.
    fit <- expect_silent(fits[[kind]](tvc = list(agegrp = 2)))
    expect_identical(fit$convergence$code, 0L, label = kind)
    expect_match(fit$convergence$message, "with survival constant from entry to exit")
    expect_gt(fit$loglik, tvc1$loglik)
    expect_gt(tvc1$loglik, ph$loglik)

    bh <- if (kind == "all") numeric(nrow(d)) else fit$bhazard
    expect_boundary_maximum(fit, d, bh, kind)
  }
  # The bounds of a row design (built in compiled code, row by row) are the
  # matrices' rows: the same fit to the last bit, also on two threads.
  rows <- rp_fit(survival::Surv(entry, time, status) ~ agegrp, data = d, df = 3,
                 tvc = list(agegrp = 2), bhazard = bh, threads = 2,
                 control = rp_control(design = "rows"))
  mats <- fits$bhazard(tvc = list(agegrp = 2))
  expect_identical(coef(rows), coef(mats))
  expect_identical(vcov(rows), vcov(mats))
})

test_that("relative fits with every row delayed end at a finite maximum", {
  # Period analysis without new diagnoses: every row has delayed entry and
  # a background hazard. While an event with a background hazard could
  # have net survival rising from entry to exit, the log-likelihood rose
  # without bound along the intercept and spline (fits ended near 1e306
  # with a warning). Now every row's net survival may not rise, and each
  # fit reaches a maximum, on the boundary or inside. The youngest group,
  # with one or two events that the background explains, is left out: its
  # excess hazard is estimated at 0 (infinite estimates, a finite supremum).
  for (seed in 1:5) {
    d <- period_data(seed = seed)
    d <- d[d$entry > 0 & d$agegrp != "<45", ]
    d$agegrp <- droplevels(d$agegrp)
    fit <- expect_silent(rp_fit(survival::Surv(entry, time, status) ~ agegrp, data = d,
                                df = 3, tvc = list(agegrp = 1), bhazard = bh,
                                threads = 1))
    label <- paste("seed", seed)
    expect_identical(fit$convergence$code, 0L, label = label)
    if (grepl("constant from entry to exit", fit$convergence$message)) {
      # (A decrement of 1e-10 along the boundary leaves a gradient there of
      # up to about 1e-5 on these data.)
      expect_boundary_maximum(fit, d, d$bh, label, tol = 1e-5)
    } else {
      # An interior maximum: the plain-R likelihood agrees, with a gradient of 0.
      des <- refit_design(fit, d)
      ref <- oracle_negloglik(coef(fit), des$X, des$dX, des$X0, d$entry, des$logt,
                              d$status, "hazard", bhazard = d$bh, details = TRUE)
      expect_identical(ref$penalised, 0)
      expect_equal(-ref$value, fit$loglik, tolerance = 1e-12, label = label)
      expect_lt(max(abs(ref$gradient)), 1e-4)
    }
  }
  # With the youngest group the supremum is approached as its excess
  # hazard goes to 0: the log-likelihood stays finite and of the order of
  # the fit without it.
  d <- period_data(seed = 1)
  d <- d[d$entry > 0, ]
  fit <- suppressWarnings(rp_fit(survival::Surv(entry, time, status) ~ agegrp, data = d,
                                 df = 3, tvc = list(agegrp = 1), bhazard = bh, threads = 1))
  expect_true(fit$loglik < 0 && fit$loglik > -1000)
})

test_that("an optimiser stopped by a gradient that is not a number hands back its start", {
  # A log-likelihood rising without bound overflows its gradient; nlminb()
  # then stops with an error, which the fit turns into its own message and
  # goes on from the start. (The relative fits above used to end so.)
  obj <- list(fn = function(th) -sum(th),
              gr = function(th) if (any(th > 3)) NaN * th else -rep(1, length(th)))
  r <- tavrel:::run_optimiser(obj, c(0, 0), rp_control(), "nlminb")
  expect_identical(r$theta, c(0, 0))
  expect_identical(r$message, "nlminb stopped: NA/NaN gradient evaluation")
})

test_that("a fit that fails from the automatic start starts again from the fit without time-varying effects", {
  # Every row with delayed entry (no diagnoses in the window): from the
  # start without covariate effects, Newton steps ended in a region where
  # the log-likelihood is not concave (Hessian not positive definite).
  d <- period_data()
  d <- d[d$entry > 0, ]
  fit_k <- function(...) rp_fit(survival::Surv(entry, time, status) ~ agegrp, data = d,
                                df = 3, threads = 1, ...)
  ph <- fit_k()
  tvc1 <- fit_k(tvc = list(agegrp = 1))
  fit <- expect_silent(fit_k(tvc = list(agegrp = 2)))
  expect_identical(fit$convergence$code, 0L)
  expect_match(fit$convergence$message, "from the fit without time-varying effects")
  expect_gt(fit$loglik, tvc1$loglik)
  expect_gt(tvc1$loglik, ph$loglik)
  expect_boundary_maximum(fit, d, numeric(nrow(d)), "all rows delayed")
})

test_that("bounded Newton steps project onto a cone of linear constraints", {
  # min |theta - c|^2 / 2 subject to A theta >= 0 (undefined, with the
  # likelihood's penalty, beyond it): the solution is (1, 0, 0), with the
  # bounds theta2 >= 0 (given twice, once scaled) and theta3 <= 0 active,
  # theta1 + theta2 >= 0 inactive, and a row of zeros that constrains nothing.
  cc <- c(1, -2, 0.5)
  A <- rbind(c(0, 1, 0), c(0, 2, 0), c(0, 0, 0), c(1, 1, 0), c(0, 0, -1))
  obj <- list(eval = function(theta, hessian = FALSE) {
    out <- any(A %*% theta < -1e-8)
    list(value = if (out) 1e10 else sum((theta - cc)^2) / 2,
         gradient = if (out) numeric(3) else theta - cc, beta_gradient = theta - cc,
         penalised = as.numeric(out), H = diag(3))
  })
  for (start in list(c(0.5, 0.5, -0.5), c(3, 1e-12, 0), c(-0.5, 1, -2))) {
    bn <- tavrel:::bounded_newton(obj, start, A, rp_control())
    expect_true(bn$converged)
    expect_equal(bn$theta, c(1, 0, 0), tolerance = 1e-12)
    expect_identical(bn$active, 4L)   # the two bounds on theta2, the zero row, theta3
    # The variance of the fit with the active bounds held: only theta1 varies.
    expect_equal(bn$Hinv, diag(c(1, 0, 0)), tolerance = 1e-12)
  }
})
