# rp_fitter() on designs built by hand from the exported rcs_basis(): the
# same numbers as rp_fit() from a formula, and survreg's for df = 1.

# The design of rp_fit()'s documented columns: intercept, spline, covariates.
hand_design <- function(logt, knots, Z) {
  list(X = cbind("(Intercept)" = 1, rcs_basis(logt, knots), Z),
       dX = cbind(0, rcs_basis(logt, knots, deriv = TRUE), 0 * Z))
}

test_that("rp_fitter() on a hand-built design gives rp_fit()'s estimates", {
  d <- age_scale_data(n = 600)
  fit <- rp_fit(survival::Surv(age0, age, died) ~ x, data = d, df = 3,
                scale = "odds", threads = 1)
  des <- hand_design(log(d$age), fit$knots, cbind(x = d$x))
  X0 <- hand_design(log(d$age0), fit$knots, cbind(x = d$x))$X
  colnames(des$X)[2:4] <- paste0("rcs", 1:3)
  # From the same start the two follow the same path to the same bits.
  start <- round(coef(fit), 1)
  a <- rp_fit(survival::Surv(age0, age, died) ~ x, data = d, df = 3,
              scale = "odds", init = start, threads = 1)
  b <- rp_fitter(des$X, des$dX, X0, d$age0, log(d$age), d$died, "odds",
                 init = unname(start))
  expect_identical(b$coefficients, a$coefficients)
  expect_identical(b$var, a$var)
  expect_identical(b$loglik, a$loglik)
  expect_identical(b$convergence$code, 0L)
  # From its own default start it reaches the same maximum.
  c <- rp_fitter(des$X, des$dX, X0, d$age0, log(d$age), d$died, "odds")
  expect_equal(c$coefficients, fit$coefficients, tolerance = 1e-6)
  expect_equal(c$loglik_logtime, fit$loglik_logtime, tolerance = 1e-10)
})

test_that("rp_fitter() with a linear spline is survreg's model on every scale", {
  d <- lung_data()
  logt <- log(d$time)
  des <- hand_design(logt, range(logt), cbind(age = d$age, female = d$female))
  event <- as.numeric(d$status == 2)
  dists <- c(hazard = "weibull", odds = "loglogistic", normal = "lognormal")
  for (s in names(dists)) {
    fit <- rp_fitter(des$X, des$dX, matrix(0), numeric(nrow(d)), logt, event, s)
    sr <- survival::survreg(survival::Surv(time, status) ~ age + female, data = d,
                            dist = dists[[s]],
                            control = survival::survreg.control(rel.tolerance = 1e-12))
    expect_equal(fit$loglik, as.numeric(logLik(sr)), tolerance = 1e-9, info = s)
    b <- coef(sr)
    expect_equal(unname(fit$coefficients), unname(c(-b[1], 1, -b[-1]) / sr$scale),
                 tolerance = 1e-5, info = s)
    expect_equal(fit$loglik_logtime, fit$loglik + sum(logt[event > 0]), info = s)
  }
})

test_that("rp_fitter() needs init for a design without intercept or log time", {
  d <- lung_data()
  logt <- log(d$time)
  X <- cbind(a = 1 + 0 * logt, b = logt^2)
  expect_error(rp_fitter(X, cbind(0, 2 * logt), matrix(0), numeric(nrow(d)), logt,
                         as.numeric(d$status == 2)),
               "no default start; give `init`")
})
