# Restricted means against the Weibull integral in closed form, far beyond
# the knots too, and the root search.

old_threads <- options(tavrel.threads = 1)

test_that("restricted means stay right for horizons far beyond the knots", {
  set.seed(4)
  n <- 400
  t <- stats::rweibull(n, shape = 1.5, scale = 2)
  d <- data.frame(time = pmin(t, 4), status = as.integer(t <= 4))
  fit <- rp_fit(survival::Surv(time, status) ~ 1, data = d, df = 1)
  g <- unname(coef(fit))
  # S(t) = exp(-lambda t^k), so RMST(tau) = lambda^(-1/k) gamma(1/k, lambda tau^k) / k.
  lambda <- exp(g[1L])
  k <- g[2L]
  rmst <- function(tau) {
    lambda^(-1 / k) * gamma(1 / k) * stats::pgamma(lambda * tau^k, 1 / k) / k
  }
  # Up to and far beyond exp(20) times the lowest knot (the first event).
  tau <- c(1, 3, 50, exp(fit$knots[1L] + c(19, 21, 30)))
  got <- predict(fit, data.frame(x = 1), type = "rmst", times = tau)[1, ]
  expect_true(all(is.finite(got)))
  expect_equal(unname(got), rmst(tau), tolerance = 1e-8)
  st <- rp_standardise(fit, type = "rmst", times = tau)
  expect_equal(st$estimate, rmst(tau), tolerance = 1e-8)
  # Given survival to 1: the mean time lived from 1 to tau, over S(1).
  cond <- predict(fit, data.frame(x = 1), type = "rmst", times = tau[-1], start = 1)
  S1 <- exp(-lambda)
  expect_equal(unname(cond[1, ]), (rmst(tau[-1]) - rmst(1)) / S1, tolerance = 1e-8)
})

test_that("quantiles say when they lie beyond the last event", {
  d <- lung_data()
  fit <- rp_fit(survival::Surv(time, status) ~ age, data = d, df = 2)
  old <- data.frame(age = 40)
  expect_warning(q <- predict(fit, old, type = "quantile", p = c(0.5, 0.99)),
                 "1 of 2 quantiles lie beyond the last event time")
  expect_gt(q[1, 2], fit$last_event)
  expect_silent(predict(fit, old, type = "quantile", p = 0.5))
  expect_warning(rp_standardise(fit, type = "quantile", p = 0.995),
                 "standardised quantiles lie beyond the last event time")
  # The root search finds each root of an increasing function to rounding.
  f <- function(u, rows) u^3 - c(-8, 1, 27)[rows]
  df <- function(u, rows) 3 * u^2
  expect_equal(log_time_roots(f, df, 3L, 0, 1), c(-2, 1, 3), tolerance = 1e-12)
  expect_true(is.na(log_time_roots(function(u, rows) rep(-1, length(u)), df, 1L, 0, 1)))
})

options(old_threads)
