test_that("the Nelson-Aalen estimate respects delayed entry", {
  # Risk set at u: entry < u <= exit. By hand for four subjects.
  logt <- log(c(2, 3, 5, 6))
  logt0 <- c(-Inf, log(2.5), -Inf, log(4))
  na <- tavrel:::nelson_aalen(logt, logt0, event = c(1, 1, 0, 1))
  expect_equal(na$u, log(c(2, 3, 6)))
  # At 2: subjects 1 and 3 at risk; at 3: 2 and 3; at 6: 4 only.
  expect_equal(na$H, cumsum(c(1 / 2, 1 / 2, 1 / 1)))
  # It matches survfit's Nelson-Aalen on data with ties and delayed entry.
  d <- age_scale_data(300)
  na <- tavrel:::nelson_aalen(log(d$age), log(d$age0), d$died)
  sf <- survival::survfit(survival::Surv(age0, age, died) ~ 1, data = d, ctype = 1)
  at <- sf$n.event > 0
  expect_equal(na$H, sf$cumhaz[at], tolerance = 1e-12)
})

test_that("entry long before the first event falls back to a finite Weibull-type start", {
  # Entry ages from 0 to 90, events concentrated late: the least-squares
  # spline on the hazard scale with df = 3 makes the likelihood undefined.
  set.seed(5)
  n <- 3000
  a0 <- runif(n, 0, 90)
  ex <- a0 + rexp(n, 1 / 10)
  d <- data.frame(a0 = a0, ex = ex, ev = rbinom(n, 1, plogis((ex - 70) / 5)))
  ns <- asNamespace("tavrel")
  logt <- log(d$ex)
  logt0 <- log(d$a0)
  knots <- ns$make_knots(logt[d$ev > 0], 3L, "quantile")
  basis <- ns$rp_basis(knots)
  X <- ns$rp_design(basis, logt)
  dX <- ns$rp_design(basis, logt, deriv = TRUE)
  X0 <- ns$rp_design(basis, logt0)
  na <- ns$nelson_aalen(logt, logt0, d$ev)
  undefined_rows <- function(type) {
    b <- ns$spline_start(na, knots, "hazard", ncol(X), type)
    count <- rp_negloglik_ext(b, X, dX, X0, d$a0, logt, d$ev)$penalised
    # The compiled routine adds 1e10 for each such row; the rest of the
    # value is far smaller.
    value <- rp_negloglik(b, X, dX, X0, d$a0, logt, d$ev)$value
    expect_equal(round(value / 1e10), count)
    count
  }
  expect_gt(undefined_rows("spline"), 0)
  expect_equal(undefined_rows("weibull"), 0)
  fit <- rp_fit(survival::Surv(a0, ex, ev) ~ 1, data = d, df = 3, threads = 1)
  expect_identical(fit$convergence$code, 0L)
  expect_lt(fitted_decrement(fit, d)$decrement, 1e-8)
})
