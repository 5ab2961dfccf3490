# The fitted rows come from the model frame kept with the fit, never from
# the data of the call.

old_threads <- options(tavrel.threads = 1)

test_that("a fit gives the same numbers after its data changed or went", {
  d <- lung_data()
  d$w <- ifelse(d$female == 1, 2, 1)
  fit <- rp_fit(survival::Surv(time, status) ~ age + ecog, data = d, df = 2,
                weights = w)
  fit_factor <- rp_fit(survival::Surv(time, status) ~ ecog, data = d, df = 2)
  numbers <- function() {
    list(predict(fit), predict(fit, type = "rmst", times = 300),
         residuals(fit), residuals(fit, "dfbeta"), fitted(fit),
         model.matrix(fit),
         rp_standardise(fit, at = list(ecog = c("good", "poor")), times = 300),
         augment(fit)$.fitted, plot(fit)$curves, plot(fit_factor)$empirical)
  }
  before <- numbers()
  d$age <- d$age + 30
  d$ecog <- rev(d$ecog)
  expect_identical(numbers(), before)
  d <- d[1:10, ]
  expect_identical(numbers(), before)
  rm(d)
  expect_identical(numbers(), before)
})

test_that("without the model frame the fitted rows need newdata or x", {
  d <- lung_data()
  lean <- rp_fit(survival::Surv(time, status) ~ age, data = d, model = FALSE)
  full <- rp_fit(survival::Surv(time, status) ~ age, data = d)
  expect_null(lean$model)
  expect_error(predict(lean), "was made with `model = FALSE`")
  expect_error(residuals(lean), "give `newdata`, or fit with `model = TRUE`")
  expect_equal(predict(lean, d[1:3, ]), predict(full, d[1:3, ]))
  with_x <- rp_fit(survival::Surv(time, status) ~ age, data = d, model = FALSE,
                   x = TRUE)
  expect_equal(residuals(with_x), residuals(full), ignore_attr = TRUE)
  expect_equal(with_x$x, full$x %||% model.matrix(~ age, d)[, -1, drop = FALSE],
               ignore_attr = TRUE)
  expect_identical(model.frame(full), full$model)
  expect_error(rp_fit(survival::Surv(time, status) ~ age, data = d, model = NA),
               "`model` must be TRUE or FALSE")
})

options(old_threads)
