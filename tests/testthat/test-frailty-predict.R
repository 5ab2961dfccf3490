# Predictions of frailty models: conditional ones are those of the
# coefficients; marginal ones average the survival over the frailty
# distribution, checked against the closed form (gamma) and a numerical
# integral (gaussian), with delta-method errors against a numerical
# Jacobian in the coefficients and the log frailty variance.

old_threads <- options(tavrel.threads = 1)

rats <- survival::rats
gam <- rp_fit(survival::Surv(time, status) ~ rx + frailty(litter), data = rats, df = 2)
gau <- rp_fit(survival::Surv(time, status) ~ rx + frailty(litter, distribution = "gaussian"),
              data = rats, df = 2)
nd <- data.frame(rx = 0:1)
tt <- c(40, 80, 100)

# The prediction as a function of the coefficients and the log variance.
perturbed <- function(fit, par) {
  p <- length(fit$coefficients)
  fit$coefficients[] <- par[seq_len(p)]
  fit$frailty$log_variance <- par[p + 1L]
  fit
}
jacobian_se <- function(fit, f, h = 1e-6) {
  par <- c(fit$coefficients, fit$frailty$log_variance)
  J <- vapply(seq_along(par), function(k) {
    e <- replace(numeric(length(par)), k, h)
    (f(perturbed(fit, par + e)) - f(perturbed(fit, par - e))) / (2 * h)
  }, numeric(length(f(fit))))
  sqrt(rowSums((J %*% fit$frailty$var) * J))
}

test_that("marginal gamma-frailty predictions are the Laplace transform of the conditional ones", {
  th <- gam$frailty$variance
  H <- predict(gam, nd, type = "cumhaz", times = tt)
  h <- predict(gam, nd, type = "hazard", times = tt)
  S_m <- predict(gam, nd, times = tt, frailty = "marginal")
  expect_equal(S_m, (1 + th * H)^(-1 / th), tolerance = 1e-12)
  expect_equal(predict(gam, nd, type = "hazard", times = tt, frailty = "marginal"),
               h / (1 + th * H), tolerance = 1e-12)
  # Restricted means and quantiles of the marginal survival.
  r <- predict(gam, nd, type = "rmst", times = 100, frailty = "marginal")
  for (i in 1:2) {
    ref <- integrate(function(t) predict(gam, nd[i, , drop = FALSE], times = t,
                                         frailty = "marginal")[1, ], 0, 100,
                     rel.tol = 1e-11)$value
    expect_equal(r[i, 1], ref, tolerance = 1e-8)
  }
  expect_warning(q <- predict(gam, nd, type = "quantile", p = 0.2, frailty = "marginal"),
                 "beyond the last event time")
  expect_equal(diag(predict(gam, nd, times = q[, 1], frailty = "marginal")), c(0.8, 0.8),
               tolerance = 1e-10)
  # Standard errors include the variance of the log frailty variance.
  for (type in c("surv", "hazard", "cumhaz")) {
    se <- predict(gam, nd, type = type, times = tt, frailty = "marginal", se.fit = TRUE)$se.fit
    f <- function(fit) as.vector(predict(fit, nd, type = type, times = tt, frailty = "marginal"))
    expect_equal(as.vector(se), jacobian_se(gam, f), tolerance = 1e-5, info = type)
  }
  se <- suppressWarnings(predict(gam, nd, type = "quantile", p = 0.2,
                                 frailty = "marginal", se.fit = TRUE))$se.fit
  f <- function(fit) as.vector(suppressWarnings(
    predict(fit, nd, type = "quantile", p = 0.2, frailty = "marginal")))
  expect_equal(as.vector(se), jacobian_se(gam, f), tolerance = 1e-5)
})

test_that("marginal gaussian-frailty survival is the integral over the random effect", {
  th <- gau$frailty$variance
  H <- predict(gau, nd, type = "cumhaz", times = 80)
  ref <- vapply(H, function(Hc) {
    integrate(function(b) exp(-Hc * exp(b)) * dnorm(b, 0, sqrt(th)), -Inf, Inf,
              rel.tol = 1e-12)$value
  }, numeric(1))
  expect_equal(as.vector(predict(gau, nd, times = 80, frailty = "marginal")), ref,
               tolerance = 1e-8)
})

test_that("standardisation is marginal by default; contrasts and the boundary", {
  st <- rp_standardise(gam, times = tt)
  S_m <- predict(gam, times = rep(tt, each = 1), frailty = "marginal")
  expect_equal(st$estimate, unname(colMeans(S_m)), tolerance = 1e-12)
  cond <- rp_standardise(gam, times = tt, frailty = "conditional")
  expect_equal(cond$estimate, unname(colMeans(predict(gam, times = tt))), tolerance = 1e-12)
  f <- function(fit) rp_standardise(fit, times = tt)$estimate
  expect_equal(st$std.error, jacobian_se(gam, f), tolerance = 1e-5)
  q <- suppressWarnings(rp_standardise(gam, type = "quantile", p = 0.3))
  expect_equal(rp_standardise(gam, times = q$estimate)$estimate, 0.7, tolerance = 1e-10)
  # Within a cluster the hazard ratio is exp(coef); averaged over the
  # frailty it is attenuated towards 1 as the frailer die first.
  hr <- rp_contrast(gam, nd[1, , drop = FALSE], nd[2, , drop = FALSE], times = tt)
  expect_equal(as.vector(hr), rep(exp(unname(coef(gam)["rx"])), 3), tolerance = 1e-12)
  hm <- rp_contrast(gam, nd[1, , drop = FALSE], nd[2, , drop = FALSE], times = tt,
                    frailty = "marginal", se.fit = TRUE)
  expect_true(all(abs(log(hm$fit)) < abs(log(hr))))
  expect_true(all(is.finite(hm$se.fit)))
  # At a variance of 0 the two are the same.
  b <- gam
  b$frailty$boundary <- TRUE
  expect_equal(predict(b, nd, times = tt, frailty = "marginal"), predict(b, nd, times = tt))
  expect_error(predict(gam, nd, times = tt, frailty = "population"), "`frailty` must be one of")
})

test_that("tidy(), glance() and residuals of frailty and interval-censored fits", {
  td <- tidy(gam)
  expect_equal(td$role[nrow(td)], "frailty")
  expect_equal(glance(gam)$df, attr(logLik(gam), "df"))
  expect_equal(glance(gam)$df, length(coef(gam)) + 1L)
  expect_error(residuals(gam, "score"), "not defined per row for a frailty model")
  expect_length(residuals(gam), nrow(rats))
  d <- data.frame(l = c(1, 2, NA, 4, 2, 3, 1, 5, 2, 3),
                  r = c(3, 2, 5, NA, 6, 3.5, 2, NA, 4, 3), x = rep(0:1, 5))
  fit <- rp_fit(survival::Surv(l, r, type = "interval2") ~ x, data = d, df = 1)
  cs <- residuals(fit, "coxsnell")
  # Defined for the exact and right-censored rows only.
  known <- !is.na(d$l) & (is.na(d$r) | d$l == d$r)
  expect_identical(unname(!is.na(cs)), known)
  expect_equal(unname(colSums(residuals(fit, "score"))), rep(0, 3), tolerance = 1e-5)
  # Over the Turnbull estimate of survfit().
  fit1 <- rp_fit(survival::Surv(l, r, type = "interval2") ~ 1, data = d, df = 1)
  pd <- plot(fit1)
  tb <- interval_turnbull(fit1)
  expect_equal(pd$empirical$estimate, tb$surv)
  expect_equal(legend_items(plot_data(fit1, NULL, "surv", NULL, 0.95),
                            curve_style(list(), 1L), "surv")$labels[2], "Turnbull")
})

options(old_threads)
