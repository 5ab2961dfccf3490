# Residuals from plain-R formulas: survreg's Weibull cumulative hazard for
# the Cox-Snell residuals, the gradient of rp_negloglik() for the score
# residuals and leave-one-out refits for dfbeta.

old_threads <- options(tavrel.threads = 1)

lung_r <- lung_data()
delayed <- age_scale_data(n = 300, seed = 11)

test_that("Cox-Snell, martingale and deviance residuals of the Weibull model", {
  fit <- rp_fit(survival::Surv(time, status) ~ age + female, data = lung_r, df = 1)
  sr <- survival::survreg(survival::Surv(time, status) ~ age + female, data = lung_r)
  H <- exp((log(lung_r$time) - predict(sr, type = "lp")) / sr$scale)
  d <- as.numeric(lung_r$status == 2)
  # The optimisers agree to about 1e-7 in the coefficients.
  expect_equal(unname(residuals(fit, "coxsnell")), unname(H), tolerance = 1e-6)
  m <- unname(d - H)
  expect_equal(unname(residuals(fit)), m, tolerance = 1e-6)
  # coxph's deviance residuals: the signed root of the row's deviance.
  dev <- sign(m) * sqrt(-2 * (m + ifelse(d == 0, 0, d * log(d - m))))
  expect_equal(unname(residuals(fit, "deviance")), dev, tolerance = 1e-6)
  expect_equal(names(residuals(fit)), rownames(lung_r))
  # fitted() is the linear predictor at each row's own time: on the hazard
  # scale the log of the Cox-Snell residual without delayed entry.
  expect_equal(fitted(fit), log(residuals(fit, "coxsnell")))
  expect_equal(fitted(fit), predict(fit, type = "lp"))
})

test_that("Cox-Snell residuals with delayed entry cover the time at risk", {
  fit <- rp_fit(survival::Surv(age0, age, died) ~ x, data = delayed, df = 1)
  b <- coef(fit)
  H <- function(t) exp(b[1] + b[2] * log(t) + b[3] * delayed$x)
  expect_equal(unname(residuals(fit, "coxsnell")),
               unname(H(delayed$age) - H(delayed$age0)), tolerance = 1e-12)
  expect_equal(unname(model.matrix(fit)),
               cbind(1, log(delayed$age), delayed$x), tolerance = 1e-14)
})

test_that("score residuals sum to the gradient of the log-likelihood", {
  # At coefficients away from the estimates, so that the sum is not zero.
  cases <- list(
    list(f = survival::Surv(time, status) ~ age + ecog, data = lung_r,
         scale = "hazard", tvc = list(age = 1)),
    list(f = survival::Surv(time, status) ~ age + ecog, data = lung_r,
         scale = "odds", tvc = NULL),
    list(f = survival::Surv(age0, age, died) ~ x, data = delayed,
         scale = "normal", tvc = NULL),
    list(f = survival::Surv(age0, age, died) ~ x, data = delayed,
         scale = "hazard", tvc = list(x = 1))
  )
  for (cs in cases) {
    fit <- rp_fit(cs$f, data = cs$data, df = 2, scale = cs$scale, tvc = cs$tvc)
    set.seed(1)
    fit$coefficients <- coef(fit) + stats::rnorm(length(coef(fit)), sd = 0.01)
    U <- residuals(fit, "score")
    expect_equal(colnames(U), names(coef(fit)))
    ref <- fitted_decrement(fit, cs$data)$gradient
    expect_equal(unname(colSums(U)), -ref, tolerance = 1e-8, info = cs$scale)
  }
})

test_that("dfbeta approximates the change from leaving a row out", {
  fit <- rp_fit(survival::Surv(time, status) ~ age + female, data = lung_r, df = 2)
  k <- fit$knots
  db <- residuals(fit, "dfbeta")
  expect_equal(db, residuals(fit, "score") %*% vcov(fit))
  for (i in c(1, 5, 50)) {
    refit <- rp_fit(survival::Surv(time, status) ~ age + female,
                    data = lung_r[-i, ], knots = k[2], bknots = k[c(1, 3)])
    # A one-step approximation: within about 10% of the exact change for
    # rows of this influence.
    expect_equal(db[i, ], coef(fit) - coef(refit), tolerance = 0.1, info = i)
  }
})

test_that("na.exclude pads the residuals and fitted values", {
  d <- lung_r[1:80, ]
  d$age[c(2, 7)] <- NA
  fit <- rp_fit(survival::Surv(time, status) ~ age, data = d, df = 2,
                na.action = na.exclude)
  omit <- rp_fit(survival::Surv(time, status) ~ age, data = d, df = 2)
  for (type in c("martingale", "deviance")) {
    r <- residuals(fit, type)
    expect_length(r, 80L)
    expect_equal(unname(r[-c(2, 7)]), unname(residuals(omit, type)), info = type)
    expect_true(all(is.na(r[c(2, 7)])), info = type)
  }
  U <- residuals(fit, "score")
  expect_equal(dim(U), c(80L, 4L))
  expect_true(all(is.na(U[c(2, 7), ])))
  expect_length(fitted(fit), 80L)
  expect_equal(nrow(model.matrix(fit)), 78L)
})

test_that("deviance(), df.residual() and bad types are clear errors", {
  fit <- rp_fit(survival::Surv(time, status) ~ age, data = lung_r, df = 1)
  expect_error(deviance(fit), "no saturated model")
  expect_error(df.residual(fit), "not defined")
  expect_error(residuals(fit, "pearson"), "`type` must be one of")
  # Intercept-only model: residuals need no covariate data.
  fit0 <- rp_fit(survival::Surv(time, status) ~ 1, data = lung_r, df = 1)
  expect_length(residuals(fit0, "dfbeta"), 2L * nrow(lung_r))
})


test_that("score residuals of an excess-hazard model are its gradient", {
  # The log-likelihood with a background hazard b at the events, in plain
  # R from the design, differentiated by central differences.
  fit <- rp_fit(survival::Surv(time, status) ~ age, data = lung_r, df = 2)
  set.seed(2)
  fit$bhazard <- ifelse(lung_r$status == 2, stats::runif(nrow(lung_r), 0, 2e-3), 0)
  X <- model.matrix(fit)
  dX <- tavrel:::rp_design(fit$basis, log(lung_r$time), cbind(age = lung_r$age),
                           deriv = TRUE)
  d <- as.numeric(lung_r$status == 2)
  loglik <- function(b) {
    eta <- drop(X %*% b)
    h <- drop(dX %*% b) / lung_r$time * exp(eta)
    sum(d * log(fit$bhazard + h) - exp(eta))
  }
  b <- coef(fit)
  grad <- vapply(seq_along(b), function(j) {
    e <- replace(numeric(length(b)), j, 1e-6)
    (loglik(b + e) - loglik(b - e)) / 2e-6
  }, numeric(1))
  # Central differences: error about 1e-6 relative to the gradient's scale.
  expect_equal(unname(colSums(residuals(fit, "score"))), grad, tolerance = 1e-5)
  expect_error(residuals(fit), "relative-survival fit")
})

test_that("dfbeta uses the model-based variance; collapsed, it gives the sandwich", {
  d <- subset(survival::lung, !is.na(inst) & !is.na(ph.ecog))
  d$w <- ifelse(d$sex == 2, 2, 1)
  naive <- rp_fit(survival::Surv(time, status) ~ age + sex, data = d, df = 2,
                  weights = w)
  rob <- rp_fit(survival::Surv(time, status) ~ age + sex, data = d, df = 2,
                weights = w, cluster = inst)
  # The same model: the robust fit's dfbeta are the model-based ones, as in coxph().
  expect_equal(residuals(rob, "dfbeta"), residuals(naive, "dfbeta"), tolerance = 1e-8)
  expect_equal(unname(residuals(rob, "dfbeta")),
               unname(residuals(rob, "score", weighted = TRUE) %*% rob$naive.var))
  db <- residuals(rob, "dfbeta", collapse = TRUE)
  expect_equal(nrow(db), length(unique(d$inst)))
  expect_equal(crossprod(db), vcov(rob), ignore_attr = TRUE, tolerance = 1e-10)
  expect_equal(residuals(rob, "dfbeta", collapse = d$inst), db)
  rob_rows <- rp_fit(survival::Surv(time, status) ~ age + sex, data = d, df = 2,
                     weights = w, robust = TRUE)
  expect_equal(crossprod(residuals(rob_rows, "dfbeta")), vcov(rob_rows),
               ignore_attr = TRUE, tolerance = 1e-10)
  expect_error(residuals(naive, "dfbeta", collapse = TRUE), "has no clusters")
  expect_error(residuals(rob, "dfbeta", collapse = 1:3), "group identifiers")
  expect_error(residuals(rob, "martingale", collapse = TRUE), "not of \"martingale\"")
})

options(old_threads)
