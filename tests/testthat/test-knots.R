test_that("default knots are type-7 quantiles j/df of the log event times", {
  d <- lung_data()
  lt <- log(d$time[d$status == 2])
  for (df in c(1, 2, 5)) {
    fit <- rp_fit(survival::Surv(time, status) ~ age, data = d, df = df, threads = 1)
    expect_equal(fit$knots, c(min(lt), quantile(lt, seq_len(df - 1) / df, names = FALSE),
                              max(lt)))
    expect_identical(fit$df, as.integer(df))
  }
})

test_that("the Stata rule rounds centiles half up and uses quantile type 2", {
  lt <- log(c(3, 5, 8, 13, 21, 34, 55, 89, 144, 233, 377, 610))
  # df = 8: 12.5, 37.5, 62.5, 87.5 percent round up to 13, 38, 63, 88.
  expect_equal(tavrel:::interior_knots(lt, 8, "stata"),
               quantile(lt, c(13, 25, 38, 50, 63, 75, 88) / 100, type = 2, names = FALSE))
  # Type 2 averages at discontinuities: the median of 12 values.
  expect_equal(tavrel:::interior_knots(lt, 2, "stata"), mean(lt[6:7]))
  d <- lung_data()
  fit <- rp_fit(survival::Surv(time, status) ~ age, data = d, df = 4,
                control = rp_control(knot_rule = "stata"), threads = 1)
  lt <- log(d$time[d$status == 2])
  expect_equal(fit$knots, c(min(lt), quantile(lt, c(25, 50, 75) / 100, type = 2,
                                              names = FALSE), max(lt)))
})

test_that("knots and bknots override the rule and are stored for prediction", {
  d <- lung_data()
  fit <- rp_fit(survival::Surv(time, status) ~ age, data = d, knots = c(5, 6),
                bknots = c(1, 7), threads = 1)
  expect_equal(fit$knots, c(1, 5, 6, 7))
  expect_identical(fit$df, 3L)
  none <- rp_fit(survival::Surv(time, status) ~ age, data = d, knots = numeric(0),
                 threads = 1)
  expect_identical(none$df, 1L)
  # Out of range, and more than the log of the largest time: given as a time.
  expect_error(rp_fit(survival::Surv(time, status) ~ age, data = d, knots = 8),
               "between the boundary knots.*but 8 is outside.*`knots = log\\(c\\(8\\)\\)`")
  expect_error(rp_fit(survival::Surv(time, status) ~ age, data = d, knots = c(1, 6)),
               "but 1 is outside\\.$")
  expect_error(rp_fit(survival::Surv(time, status) ~ age, data = d, bknots = c(2, 5)),
               "The interior knots for `df` .* are not strictly inside `bknots`")
})

test_that("tied event times that collapse the knots are an error, not a singular fit", {
  d <- data.frame(time = c(rep(10, 20), 5, 30), status = 1)
  expect_error(rp_fit(survival::Surv(time, status) ~ 1, data = d, df = 3),
               "`df = 3` is too large .* 3 distinct event times, .* coincide. The largest df that works is 2;")
  expect_error(rp_fit(survival::Surv(time, status) ~ x, data = transform(d, x = seq_along(time)),
                      tvc = list(x = 3), df = 2),
               "event times are tied, so reduce `tvc\\$x`")
  d1 <- data.frame(time = rep(10, 5), status = 1)
  expect_error(rp_fit(survival::Surv(time, status) ~ 1, data = d1, df = 1),
               "all events happen at the same time")
})
