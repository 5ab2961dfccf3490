# plot() draws what plot_data() computes; the curves are checked against
# predict() and the Kaplan-Meier estimate against survfit().

old_threads <- options(tavrel.threads = 1)

lung3 <- stats::na.omit(within(survival::lung[, c("time", "status", "age", "sex")], {
  sex <- factor(sex, levels = 1:2, labels = c("male", "female"))
}))
fit_sex <- rp_fit(survival::Surv(time, status) ~ sex, data = lung3, df = 2)
fit_two <- rp_fit(survival::Surv(time, status) ~ age + sex, data = lung3, df = 2)
fit_none <- rp_fit(survival::Surv(time, status) ~ 1, data = lung3, df = 2)

test_that("the curves are the predictions of the patterns they label", {
  tt <- c(100, 300, 600)
  pd <- plot_data(fit_sex, NULL, "surv", tt, 0.95)
  ref <- predict(fit_sex, data.frame(sex = c("male", "female")), times = tt,
                 se.fit = TRUE)
  expect_equal(pd$labels, c("sex = male", "sex = female"))
  expect_equal(pd$times, c(0, tt))
  expect_equal(pd$fit, rbind(1, t(unname(ref$fit))))
  expect_equal(pd$lower, rbind(1, t(unname(ref$lower))))
  # Kaplan-Meier by the levels of the factor.
  expect_equal(pd$km$n, as.vector(table(lung3$sex)))
  km <- survival::survfit(survival::Surv(time, status) ~ sex, data = lung3)
  expect_equal(pd$km$surv, km$surv)

  # Reference pattern: mean age, first level of sex; no Kaplan-Meier.
  pd <- plot_data(fit_two, NULL, "hazard", tt, 0.9)
  nd <- data.frame(age = mean(lung3$age), sex = "male")
  expect_equal(pd$fit[, 1], unname(predict(fit_two, nd, type = "hazard", times = tt)[1, ]))
  expect_match(pd$labels, "^age = 62.*, sex = male$")
  expect_true(pd$reference)
  expect_null(pd$km)

  pd <- plot_data(fit_none, NULL, "cumhaz", tt, 0.95)
  expect_equal(pd$fit[-1, 1], unname(predict(fit_none, type = "cumhaz", times = tt)[1, ]))
  expect_equal(pd$km_values, survival::survfit(fit_none$y ~ 1)$cumhaz)

  pd <- plot_data(fit_two, data.frame(age = c(50, 70), sex = "female"), "surv", tt, 0.95)
  expect_equal(pd$labels, c("age = 50, sex = female", "age = 70, sex = female"))
  expect_equal(ncol(pd$fit), 2L)
})

test_that("plot() draws every kind of plot and returns its data invisibly", {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  for (type in c("surv", "cumhaz", "hazard")) {
    expect_invisible(plot(fit_sex, type = type))
    expect_named(plot(fit_two, type = type, ci = FALSE), c("curves", "empirical", "type"))
    expect_invisible(plot(fit_none, type = type, main = "no covariates",
                          ylab = "y", legend = "topright"))
  }
  plot(fit_two, newdata = data.frame(age = c(50, 70), sex = "female"),
       col = c("red", "blue"), lwd = 1)
  expect_invisible(plot(fit_two, newdata = data.frame(age = 60, sex = "male"),
                        add = TRUE, col = "black", times = c(10, 500)))
})

test_that("bad arguments to plot() give informative errors", {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  bad <- fit_sex
  bad$var[] <- NA
  cases <- list(
    list(quote(plot(fit_sex, type = "density")), '`type` must be one of "surv"'),
    list(quote(plot(fit_sex, ci = NA)), "`ci` must be TRUE or FALSE"),
    list(quote(plot(fit_sex, col = c("red", "blue", "green"))),
         "`col` must have 1 or 2 elements"),
    list(quote(plot(fit_sex, add = TRUE, xlab = "t")),
         "only col, lty and lwd are used, not xlab"),
    list(quote(plot(fit_sex, times = -1)), "`times` must be positive"),
    list(quote(plot(fit_two, newdata = data.frame(age = 1))), "lacks the variable sex"),
    list(quote(plot(bad)), "use `ci = FALSE`")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE,
                 info = deparse(case[[1]]))
  }
  expect_invisible(plot(bad, ci = FALSE))
})

options(old_threads)
