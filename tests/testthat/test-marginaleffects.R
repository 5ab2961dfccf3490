# marginaleffects drives the fit through get_predict() and set_coef(); its
# numerical delta method must reproduce predict()'s analytic standard
# errors, and its averaged contrasts the standardised contrast computed here
# from the design and the coefficients.

skip_if_not_installed("marginaleffects", "1.0.0")
old_threads <- options(tavrel.threads = 1)

test_that("tavrel leaves marginaleffects' options alone and says how to name the class", {
  loadNamespace("marginaleffects")
  expect_false("rp_fit" %in% getOption("marginaleffects_model_classes"))
  fit <- rp_fit(survival::Surv(time, status) ~ age, data = lung_data(), df = 1)
  expect_error(marginaleffects::predictions(fit), "marginaleffects_model_classes")
})
old_classes <- options(marginaleffects_model_classes =
                         union(getOption("marginaleffects_model_classes"), "rp_fit"))

lung_m <- lung_data()
lung_m$sex <- factor(lung_m$female, 0:1, c("male", "female"))
fit_m <- rp_fit(survival::Surv(time, status) ~ age + sex, data = lung_m, df = 2)

test_that("predictions() gives predict()'s values and standard errors", {
  nd <- data.frame(age = c(50, 70), sex = c("female", "male"), time = c(200, 500),
                   status = 1)
  for (type in c("surv", "hazard", "rmst", "cumhaz")) {
    me <- marginaleffects::predictions(fit_m, newdata = nd, type = type)
    ref <- predict(fit_m, nd, type = type, se.fit = TRUE)
    expect_equal(me$estimate, unname(ref$fit), tolerance = 1e-10, info = type)
    # marginaleffects differentiates numerically: agreement to about 1e-7.
    expect_equal(me$std.error, unname(ref$se.fit), tolerance = 1e-5, info = type)
  }
  # marginaleffects' default type is the survival probability.
  me <- marginaleffects::predictions(fit_m, newdata = nd)
  expect_equal(me$estimate, unname(predict(fit_m, nd)), tolerance = 1e-10)
})

test_that("averaged predictions and comparisons are the standardised ones", {
  tt <- c(365, 730)
  grid <- marginaleffects::datagrid(model = fit_m, time = tt,
                                    grid_type = "counterfactual")
  avg <- marginaleffects::avg_predictions(fit_m, newdata = grid, by = "time",
                                          type = "surv")
  cmp <- marginaleffects::avg_comparisons(fit_m, variables = "sex", newdata = grid,
                                          by = "time", type = "surv")
  # Standardised survival of everyone as male and as female, and the
  # gradient of its mean, from eta = X beta on the hazard scale:
  # dS/dbeta = -S exp(eta) X.
  b <- coef(fit_m)
  V <- vcov(fit_m)
  standardised <- function(t, female) {
    X <- cbind(1, rcs_basis(rep(log(t), nrow(lung_m)), fit_m$knots),
               lung_m$age, female)
    S <- exp(-exp(drop(X %*% b)))
    list(S = mean(S), grad = colMeans(-S * exp(drop(X %*% b)) * X))
  }
  for (j in seq_along(tt)) {
    m <- standardised(tt[j], 0)
    f <- standardised(tt[j], 1)
    p <- standardised(tt[j], lung_m$female)
    expect_equal(avg$estimate[j], p$S, tolerance = 1e-10)
    expect_equal(avg$std.error[j], sqrt(drop(p$grad %*% V %*% p$grad)),
                 tolerance = 1e-5)
    g <- f$grad - m$grad
    expect_equal(cmp$estimate[j], f$S - m$S, tolerance = 1e-10)
    expect_equal(cmp$std.error[j], sqrt(drop(g %*% V %*% g)), tolerance = 1e-5)
  }
})

test_that("averaged comparisons agree with rp_standardise() and rp_contrast()", {
  tt <- c(200, 600)
  grid <- marginaleffects::datagrid(model = fit_m, time = tt,
                                    grid_type = "counterfactual")
  for (type in c("surv", "rmst")) {
    cmp <- marginaleffects::avg_comparisons(fit_m, variables = "sex", newdata = grid,
                                            by = "time", type = type)
    st <- rp_standardise(fit_m, lung_m, at = list(sex = c("male", "female")),
                         type = type, times = tt, contrast = "difference")
    expect_equal(cmp$estimate, st$estimate, tolerance = 1e-8, info = type)
    expect_equal(cmp$std.error, st$std.error, tolerance = 1e-5, info = type)
  }
  # Unit-level hazard differences of two patterns.
  nd <- data.frame(age = c(50, 70), sex = factor("male", levels(lung_m$sex)),
                   time = 300, status = 1)
  cmp <- marginaleffects::comparisons(fit_m, variables = list(sex = c("male", "female")),
                                      newdata = nd, type = "hazard")
  ref <- rp_contrast(fit_m, nd, function(d) transform(d, sex = "female"),
                     type = "hdiff", times = 300, se.fit = TRUE)
  expect_equal(cmp$estimate, unname(ref$fit[, 1]), tolerance = 1e-8)
  expect_equal(cmp$std.error, unname(ref$se.fit[, 1]), tolerance = 1e-5)
})

test_that("times through `...` and quantiles are refused clearly", {
  nd <- data.frame(age = 60, sex = "male", time = 100, status = 1)
  expect_error(suppressWarnings(
    marginaleffects::predictions(fit_m, newdata = nd, times = 365)),
    "exit-time variable of `newdata`")
  expect_error(marginaleffects::predictions(fit_m, newdata = nd, type = "quantile"),
               "not available through marginaleffects")
  expect_error(marginaleffects::predictions(fit_m, newdata = nd, vcov = "HC0"),
               'vcov = "HC0" is not available')
})

test_that("frailty = \"marginal\" reaches predict(), with the variance of the log variance", {
  d <- survival::kidney
  fit <- rp_fit(survival::Surv(time, status) ~ age + sex + frailty(id), data = d, df = 2)
  nd <- data.frame(age = c(30, 50), sex = c(1, 2), time = c(50, 200), status = 1)
  for (fr in c("conditional", "marginal")) {
    me <- suppressWarnings(marginaleffects::predictions(fit, newdata = nd, frailty = fr))
    ref <- predict(fit, nd, frailty = fr, se.fit = TRUE)
    expect_equal(me$estimate, unname(ref$fit), tolerance = 1e-10, info = fr)
    expect_equal(me$std.error, unname(ref$se.fit), tolerance = 1e-5, info = fr)
  }
  grid <- marginaleffects::datagrid(model = fit, time = 100, grid_type = "counterfactual")
  avg <- suppressWarnings(marginaleffects::avg_predictions(fit, newdata = grid,
                                                           frailty = "marginal"))
  st <- rp_standardise(fit, d, times = 100, frailty = "marginal")
  expect_equal(avg$estimate, st$estimate, tolerance = 1e-10)
  expect_equal(avg$std.error, st$std.error, tolerance = 1e-5)
  # The marginal survival is not the conditional one.
  expect_gt(abs(avg$estimate - mean(predict(fit, d, times = 100))), 0.01)
})

test_that("datagrid() keeps the variables of cure_formula and rmap", {
  d <- lung_m
  d$dx <- as.Date("1975-01-01") + 10 * seq_len(nrow(d))
  cure <- rp_fit(survival::Surv(time, status) ~ age, data = d, cure = "mixture",
                 cure_formula = ~ sex, df = 2)
  g <- marginaleffects::datagrid(model = cure, time = 365, sex = c("male", "female"))
  expect_true(all(c("age", "sex", "time") %in% names(g)))
  me <- marginaleffects::predictions(cure, newdata = g, type = "cure")
  expect_equal(me$estimate, unname(predict(cure, g, type = "cure")), tolerance = 1e-12)
  expect_false(isTRUE(all.equal(me$estimate[1], me$estimate[2])))
  rel <- rp_fit(survival::Surv(time, status) ~ age, data = d, df = 2,
                ratetable = survival::survexp.us,
                rmap = list(age = age * 365.25, sex = female + 1, year = dx))
  g <- marginaleffects::datagrid(model = rel, time = 365, female = 0:1)
  expect_true(all(c("age", "female", "dx") %in% names(g)))
  me <- marginaleffects::predictions(rel, newdata = g, type = "allcause")
  expect_equal(me$estimate, unname(predict(rel, g, type = "allcause")), tolerance = 1e-12)
  # Women of the same age have the higher expected survival.
  expect_gt(me$estimate[2], me$estimate[1])
})

test_that("an unconverged fit warns once per call, not per numerical derivative", {
  bad <- suppressWarnings(rp_fit(survival::Surv(time, status) ~ age + sex, data = lung_m,
                                 df = 3, control = rp_control(newton_steps = 1, iter_max = 1)))
  expect_false(glance(bad)$converged)
  nd <- data.frame(age = c(50, 70), sex = "male", time = 300, status = 1)
  count <- function(expr) {
    n <- 0L
    withCallingHandlers(expr, warning = function(w) {
      if (grepl("^marginaleffects: the fit did not converge", conditionMessage(w))) {
        n <<- n + 1L
      }
      invokeRestart("muffleWarning")
    })
    n
  }
  expect_identical(count(marginaleffects::predictions(bad, newdata = nd)), 1L)
  expect_identical(count(marginaleffects::avg_comparisons(bad, variables = "sex",
                                                          newdata = nd)), 1L)
  expect_identical(count(marginaleffects::predictions(fit_m, newdata = nd)), 0L)
})

options(old_classes)
options(old_threads)
