# Contrasts of covariate patterns against the same quantities from
# predict(), their standard errors against numerical Jacobians, exp(coef)
# for proportional hazards, and stpm2's hazard ratio of a time-varying
# effect.

old_threads <- options(tavrel.threads = 1)

con_data <- lung_data()
con_fits <- list(
  hazard_tvc = rp_fit(survival::Surv(time, status) ~ age + female + ecog,
                      data = con_data, df = 3, tvc = list(female = 1)),
  odds = rp_fit(survival::Surv(time, status) ~ age + female, data = con_data,
                df = 2, scale = "odds"),
  normal_entry = rp_fit(survival::Surv(age0, age, died) ~ x,
                        data = age_scale_data(n = 600, seed = 5), df = 3,
                        scale = "normal", tvc = list(x = 1))
)
con_new <- list(
  hazard_tvc = data.frame(age = c(50, 70), female = 0, ecog = c("good", "poor")),
  odds = data.frame(age = c(50, 70), female = 0),
  normal_entry = data.frame(x = c(0, 0))
)
con_times <- list(hazard_tvc = c(60, 300, 700), odds = c(60, 300, 700),
                  normal_entry = c(55, 70, 85))
exposed_of <- function(nd) {
  if ("female" %in% names(nd)) transform(nd, female = 1) else transform(nd, x = 1)
}

test_that("contrasts are the same functions of predict()", {
  for (nm in names(con_fits)) {
    fit <- con_fits[[nm]]
    nd <- con_new[[nm]]
    ex <- exposed_of(nd)
    tt <- con_times[[nm]]
    P <- function(type, d) unname(predict(fit, d, type = type, times = tt))
    want <- list(
      hr = P("hazard", ex) / P("hazard", nd),
      hdiff = P("hazard", ex) - P("hazard", nd),
      sdiff = P("surv", ex) - P("surv", nd),
      sratio = P("surv", ex) / P("surv", nd),
      rmstdiff = P("rmst", ex) - P("rmst", nd),
      cumhazratio = P("cumhaz", ex) / P("cumhaz", nd))
    for (type in names(want)) {
      got <- rp_contrast(fit, nd, exposed_of, type = type, times = tt)
      expect_equal(dim(got), c(nrow(nd), length(tt)))
      expect_equal(unname(got), want[[type]], tolerance = 1e-12,
                   info = paste(nm, type))
    }
  }
})

test_that("standard errors equal those of a numerical Jacobian", {
  for (nm in names(con_fits)) {
    fit <- con_fits[[nm]]
    nd <- con_new[[nm]]
    ex <- exposed_of(nd)
    for (type in c("hr", "hdiff", "sdiff", "sratio", "rmstdiff", "cumhazratio")) {
      run <- function(f) rp_contrast(f, nd, ex, type = type, times = con_times[[nm]],
                                     se.fit = TRUE)
      r <- run(fit)
      expect_equal(as.vector(r$se.fit),
                   numeric_se(fit, function(f) as.vector(run(f)$fit)),
                   tolerance = 1e-6, info = paste(nm, type))
    }
  }
})

test_that("robust, weighted and excess-hazard fits: identities and standard errors", {
  d <- extended_data()
  fits <- extended_fits(d)
  nd <- data.frame(age = c(50, 70), female = 0)
  ex <- exposed_of(nd)
  tt <- c(60, 300, 700)
  for (nm in names(fits)) {
    fit <- fits[[nm]]
    P <- function(type, x) unname(predict(fit, x, type = type, times = tt))
    want <- list(hr = P("hazard", ex) / P("hazard", nd),
                 sdiff = P("surv", ex) - P("surv", nd),
                 rmstdiff = P("rmst", ex) - P("rmst", nd))
    for (type in names(want)) {
      run <- function(f) rp_contrast(f, nd, ex, type = type, times = tt, se.fit = TRUE)
      r <- run(fit)
      expect_equal(unname(r$fit), want[[type]], tolerance = 1e-12, info = paste(nm, type))
      expect_equal(as.vector(r$se.fit),
                   numeric_se(fit, function(f) as.vector(run(f)$fit)),
                   tolerance = 1e-6, info = paste(nm, type))
    }
  }
})

test_that("proportional hazards give exp(coef) with its Wald interval at every time", {
  fit <- rp_fit(survival::Surv(time, status) ~ age + female, data = con_data, df = 3)
  nd <- data.frame(age = c(45, 60, 75), female = 0)
  r <- rp_contrast(fit, nd, exposed_of, type = "hr", times = c(10, 200, 800),
                   se.fit = TRUE, level = 0.9)
  b <- coef(fit)[["female"]]
  se <- sqrt(vcov(fit)["female", "female"])
  z <- stats::qnorm(0.95)
  expect_equal(unname(r$fit), matrix(exp(b), 3, 3), tolerance = 1e-12)
  expect_equal(unname(r$se.fit), matrix(exp(b) * se, 3, 3), tolerance = 1e-10)
  expect_equal(unname(r$lower), matrix(exp(b - z * se), 3, 3), tolerance = 1e-10)
  expect_equal(unname(r$upper), matrix(exp(b + z * se), 3, 3), tolerance = 1e-10)
  # Differences have natural-scale intervals.
  d <- rp_contrast(fit, nd, exposed_of, type = "sdiff", times = 200, se.fit = TRUE)
  expect_equal(d$upper - d$fit, stats::qnorm(0.975) * d$se.fit, tolerance = 1e-12)
})

test_that("stpm2's hazard ratio of a time-varying effect on the same model and knots", {
  fx <- eval(parse(test_path("fixtures", "peer-standardise.R")))
  d <- eval(parse(text = fx$data_code))
  h <- fx$hr
  fit <- rp_fit(peer_formula(h$formula), data = d, knots = h$knots$internal,
                bknots = h$knots$boundary, tvc = h$tvc)
  expect_equal(unname(fit$tvc_knots$hormon),
               c(h$tvc_knots$boundary[1], h$tvc_knots$internal, h$tvc_knots$boundary[2]))
  expect_equal(fit$loglik, h$reference$loglik, tolerance = 1e-9)
  r <- rp_contrast(fit, as.data.frame(h$pattern), function(x) transform(x, hormon = 1),
                   times = h$times, format = "long")
  expect_equal(r$estimate, h$reference$estimate, tolerance = 1e-7)
  # Different variance matrices (see the standardisation test): about 3e-6
  # apart, 1e-4 asserted.
  expect_equal(r$std.error / r$estimate, h$reference$se_log, tolerance = 1e-4)
  expect_equal(r$std.error / r$estimate, h$se_log, tolerance = 1e-4)
  eta <- function(hv) {
    predict(fit, data.frame(hormon = hv, age = h$pattern$age), type = "lp",
            times = h$times)[1, ]
  }
  expect_equal(unname(eta(1) - eta(0)), h$reference$eta_diff, tolerance = 1e-7)
})

test_that("the long form, printing and plotting", {
  fit <- con_fits$hazard_tvc
  nd <- con_new$hazard_tvc
  tt <- c(60, 300)
  w <- rp_contrast(fit, nd, exposed_of, type = "sratio", times = tt, se.fit = TRUE)
  l <- rp_contrast(fit, nd, exposed_of, type = "sratio", times = tt, format = "long")
  expect_s3_class(l, c("rp_contrast", "data.frame"))
  # The long form of predict(): the same columns, types and order of rows.
  p <- predict(fit, nd, times = tt, se.fit = TRUE, format = "long")
  expect_identical(names(l), names(p))
  expect_identical(l$row, p$row)
  expect_identical(l$time, p$time)
  expect_identical(l$row, c(1L, 1L, 2L, 2L))
  expect_equal(l$estimate, as.vector(t(w$fit)))
  expect_equal(l$conf.low, as.vector(t(w$lower)))
  expect_equal(attr(l, "contrast"), "ratio")
  expect_equal(attr(l, "null"), 1)
  # Each row's legend names its exposed pattern and its reference.
  expect_equal(unname(attr(l, "labels")),
               c("female = 1 vs female = 0 (age = 50, ecog = good)",
                 "female = 1 vs female = 0 (age = 70, ecog = poor)"))
  expect_equal(tidy(l), unclass_df(l))
  expect_s3_class(l[l$time == 60, ], "rp_contrast")
  expect_error(rp_contrast(fit, nd, exposed_of, times = tt, long = TRUE),
               "unused argument")
  expect_output(print(l), "Contrast \"sratio\" \\(ratio of exposed against unexposed\\)")
  expect_identical(plot(l), l)
  hd <- rp_contrast(fit, nd, exposed_of, type = "hdiff", times = tt, format = "long")
  expect_equal(attr(hd, "null"), 0)
  expect_identical(plot(hd, col = c("red", "blue"), main = "hazard difference"), hd)
})

test_that("bad arguments are errors that name them", {
  fit <- con_fits$odds
  nd <- con_new$odds
  # Each message says what is wrong with which argument; the key phrase of
  # each is checked (fixed strings).
  cases <- list(
    list(quote(rp_contrast(fit, nd, nd[1, ], times = 100)),
         "`exposed` must have as many rows as `newdata` (2), not 1."),
    list(quote(rp_contrast(fit, nd, function(d) 1, times = 100)),
         "The function `exposed` must return a data frame, not 1."),
    list(quote(rp_contrast(fit, nd, function(d) stop("no such column"), times = 100)),
         "The function `exposed` failed on `newdata`: no such column"),
    list(quote(rp_contrast(fit, nd, "female", times = 100)),
         "`exposed` must be a function or a data frame, not \"female\"."),
    list(quote(rp_contrast(fit, nd, exposed_of)),
         "`times` is missing: give the times of the contrast."),
    list(quote(rp_contrast(fit, nd, exposed_of, type = "rmst", times = 100)),
         "`type` must be one of \"hr\", \"hdiff\", \"sdiff\", \"sratio\", \"rmstdiff\" or \"cumhazratio\", not \"rmst\"."),
    list(quote(rp_contrast(fit, exposed = nd, times = 100)),
         "`newdata` is missing: give a data frame of the unexposed covariate patterns."),
    list(quote(rp_contrast(list(), nd, nd, times = 100)),
         "`object` must be a fit from rp_fit(), not an object of class list")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, info = deparse1(case[[1]]))
  }
})

options(old_threads)
