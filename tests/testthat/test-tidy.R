# tidy(), glance() and augment() follow broom's column conventions and
# return the numbers of coef(), vcov(), logLik() and predict(); the
# one-degree-of-freedom fit is checked against survreg() through broom.

old_threads <- options(tavrel.threads = 1)

lung_t <- lung_data()
fit_tvc <- rp_fit(survival::Surv(time, status) ~ age + ecog, data = lung_t,
                  df = 3, tvc = list(age = 1))
fit_wei <- rp_fit(survival::Surv(time, status) ~ age + female, data = lung_t,
                  df = 1)

test_that("tidy() gives the coefficients, their roles and Wald limits", {
  td <- tidy(fit_tvc, conf.int = TRUE, conf.level = 0.9)
  expect_named(td, c("term", "role", "estimate", "std.error", "statistic",
                     "p.value", "conf.low", "conf.high"))
  expect_equal(td$term, names(coef(fit_tvc)))
  expect_equal(td$role, c("intercept", rep("spline", 3), rep("covariate", 3), "tvc"))
  expect_equal(td$estimate, unname(coef(fit_tvc)))
  expect_equal(td$std.error, unname(sqrt(diag(vcov(fit_tvc)))))
  expect_equal(td$p.value, unname(summary(fit_tvc)$coefficients[, 4]))
  ci <- unname(stats::confint.default(fit_tvc, level = 0.9))
  expect_equal(cbind(td$conf.low, td$conf.high), ci)

  # broom's convention: estimates and limits exponentiated, std.error not.
  te <- tidy(fit_tvc, conf.int = TRUE, conf.level = 0.9, exponentiate = TRUE)
  expect_equal(te$estimate, exp(td$estimate))
  expect_equal(te$conf.high, exp(td$conf.high))
  expect_equal(te$std.error, td$std.error)
  expect_false("conf.low" %in% names(tidy(fit_tvc)))

  fit_norm <- update(fit_wei, scale = "normal")
  expect_warning(tidy(fit_norm, exponentiate = TRUE), "not a ratio")
  expect_error(tidy(fit_tvc, conf.level = 95), "`conf.level` must be a number")
})

test_that("glance() agrees with survreg() for the Weibull model", {
  gl <- glance(fit_wei)
  expect_equal(nrow(gl), 1L)
  expect_equal(gl$nevent, sum(lung_t$status == 2))
  expect_equal(gl[c("scale", "spline.df", "converged")],
               data.frame(scale = "hazard", spline.df = 1L, converged = TRUE))
  sr <- survival::survreg(survival::Surv(time, status) ~ age + female,
                          data = lung_t)
  # survreg's df counts its scale parameter, ours the spline's slope.
  ref <- data.frame(nobs = nobs(sr), df = attr(logLik(sr), "df"),
                    logLik = as.numeric(logLik(sr)),
                    AIC = AIC(sr), BIC = BIC(sr))
  # Both optimisers stop within about 1e-8 of the maximum.
  expect_equal(gl[names(ref)], ref, tolerance = 1e-8)
})

test_that("the methods use broom's column names and are found by broom", {
  skip_if_not_installed("broom")
  cox <- survival::coxph(survival::Surv(time, status) ~ age + female, data = lung_t)
  expect_identical(broom::tidy(fit_wei), tidy(fit_wei))
  expect_identical(broom::glance(fit_wei), glance(fit_wei))
  expect_true(all(names(broom::tidy(cox, conf.int = TRUE)) %in%
                    names(tidy(fit_wei, conf.int = TRUE))))
  expect_true(all(c("logLik", "AIC", "BIC", "nobs", "nevent") %in%
                    names(glance(fit_wei))))
  aug_cox <- broom::augment(cox, data = lung_t, se_fit = TRUE)
  aug <- augment(fit_wei, data = lung_t, se_fit = TRUE)
  expect_true(all(setdiff(names(aug_cox), names(lung_t)) %in% names(aug)))
})

test_that("augment() gives predictions in long form when there are times", {
  nd <- data.frame(age = c(50, 70), ecog = c("good", "poor"))
  tt <- c(100, 400, 800)
  aug <- augment(fit_tvc, newdata = nd, type.predict = "hazard", times = tt,
                 se_fit = TRUE)
  ref <- predict(fit_tvc, nd, type = "hazard", times = tt, se.fit = TRUE)
  expect_named(aug, c("age", "ecog", ".time", ".fitted", ".se.fit", ".lower", ".upper"))
  # One row per row of newdata and time, ordered by row and then time.
  expect_equal(aug$age, rep(nd$age, each = 3))
  expect_equal(aug$.time, rep(tt, 2))
  expect_equal(aug$.fitted, as.vector(t(ref$fit)))
  expect_equal(aug$.se.fit, as.vector(t(ref$se.fit)))
  expect_equal(aug$.upper, as.vector(t(ref$upper)))

  # Quantiles: the probabilities in place of the times.
  aq <- augment(fit_tvc, newdata = nd, type.predict = "quantile", p = c(0.25, 0.5))
  expect_equal(aq$.p, c(0.25, 0.5, 0.25, 0.5))
  expect_equal(aq$.fitted, as.vector(t(predict(fit_tvc, nd, type = "quantile",
                                                p = c(0.25, 0.5)))))
  expect_error(augment(fit_tvc, newdata = as.matrix(nd)), "`newdata` must be a data frame")
})

test_that("augment() of the fitted data lines up with the original rows", {
  d <- lung_t[1:60, ]
  d$age[c(3, 10)] <- NA
  for (action in c("na.omit", "na.exclude")) {
    fit <- rp_fit(survival::Surv(time, status) ~ age, data = d, df = 2,
                  na.action = action)
    aug <- augment(fit, data = d)
    keep <- if (action == "na.omit") -c(3, 10) else seq_len(60)
    expect_equal(aug$time, d$time[keep], info = action)
    own <- predict(fit, newdata = d[keep, ])
    expect_equal(aug$.fitted, unname(own), info = action)
    expect_equal(aug$.resid, unname(residuals(fit)), info = action)
    expect_equal(aug$.rownames, rownames(d)[keep], info = action)
  }
  expect_true(all(is.na(aug[c(3, 10), c(".fitted", ".resid")])))
  # The default data is the rebuilt model frame, one row per fitted row.
  aug <- augment(fit)
  expect_equal(aug$.fitted, unname(predict(fit, newdata = d[-c(3, 10), ])))
  expect_error(augment(fit, data = d[1:50, ]), "`data` has 50 rows")
  expect_error(augment(fit, type.residuals = "score"), "one residual per row")
})

test_that("augment() of zero-weight rows and of relative-survival fits", {
  d <- lung_data()
  d$w <- rep(c(1, 0, 2), length.out = nrow(d))
  fit <- rp_fit(survival::Surv(time, status) ~ age, data = d, weights = w, df = 2)
  a <- augment(fit)
  expect_equal(nrow(a), nrow(d))
  expect_equal(a$.resid, unname(residuals(fit)))
  expect_equal(nrow(augment(fit, data = d)), nrow(d))
  d$rate <- 1e-4
  rel <- rp_fit(survival::Surv(time, status) ~ age, data = d, bhazard = rate, df = 2)
  a <- augment(rel)
  expect_false(".resid" %in% names(a))
  expect_equal(a$.fitted, unname(predict(rel)))
  expect_error(augment(rel, type.residuals = "martingale"), "relative-survival fit")
})

options(old_threads)

test_that("predict(format = \"long\") holds the wide predictions row by row", {
  nd <- data.frame(age = c(50, 70, 60), ecog = c("good", "poor", "fair"))
  cases <- list(
    list(type = "surv", times = c(100, 400), p = NULL),
    list(type = "rmst", times = c(365, 730, 1000), p = NULL),
    list(type = "quantile", times = NULL, p = c(0.25, 0.5))
  )
  for (cs in cases) {
    args <- list(fit_tvc, nd, type = cs$type, se.fit = TRUE, level = 0.9)
    if (!is.null(cs$times)) args$times <- cs$times
    if (!is.null(cs$p)) args$p <- cs$p
    wide <- do.call(predict, args)
    long <- do.call(predict, c(args, format = "long"))
    at <- if (is.null(cs$p)) "time" else "p"
    expect_named(long, c("row", at, "estimate", "std.error", "conf.low", "conf.high"))
    k <- length(c(cs$times, cs$p))
    expect_equal(long$row, rep(1:3, each = k), info = cs$type)
    expect_equal(long[[at]], rep(c(cs$times, cs$p), 3), info = cs$type)
    expect_equal(long$estimate, as.vector(t(wide$fit)), info = cs$type)
    expect_equal(long$conf.low, as.vector(t(wide$lower)), info = cs$type)
  }
  # Each fitted row at its own time; na.exclude rows come back as NA.
  d <- lung_t[1:40, ]
  d$age[5] <- NA
  fit <- rp_fit(survival::Surv(time, status) ~ age, data = d, df = 2,
                na.action = na.exclude)
  long <- predict(fit, type = "cumhaz", format = "long")
  # The columns of the long form do not depend on se.fit.
  expect_named(long, c("row", "time", "estimate", "std.error", "conf.low", "conf.high"))
  expect_true(all(is.na(long$std.error)))
  # newdata = NULL means the fitted rows, as a missing newdata does, and a
  # start per row of the original data is taken as predict() gives them.
  expect_identical(predict(fit, newdata = NULL, type = "cumhaz"),
                   predict(fit, type = "cumhaz"))
  cond <- predict(fit, times = 1000, start = rep(10, 40))
  expect_equal(cond, predict(fit, times = 1000, start = 10))
  expect_length(cond, 40)
  expect_equal(long$time, replace(d$time, 5, NA))
  expect_equal(long$estimate, unname(predict(fit, type = "cumhaz")))
  expect_error(predict(fit, format = "tall"), "`format` must be one of")
})
