# The progress bar of long fits: shown only when asked outside interactive
# sessions, for fits expected to take long, with the fit's steps.

progress_messages <- function(code) {
  msgs <- character()
  withCallingHandlers(code, cliMessage = function(m) {
    msgs <<- c(msgs, conditionMessage(m))
    invokeRestart("cli_message_handled")
  })
  msgs
}

test_that("a fit shows its steps only when asked, and a long one only", {
  d <- lung_data()
  fit <- function() rp_fit(survival::Surv(time, status) ~ age, data = d, threads = 1)
  old <- options(cli.progress_show_after = 0, tavrel.progress = NULL,
                 tavrel.progress_after = NULL)
  on.exit(options(old))
  # Tests are not interactive: no bar by default, even for a "long" fit.
  options(tavrel.progress_after = 0)
  expect_identical(progress_messages(fit()), character())
  options(tavrel.progress = TRUE)
  msgs <- progress_messages(fit())
  for (step in c("the model frame", "the knots", "the design", "likelihood evaluation 1",
                 "the variance and the checks")) {
    expect_true(any(grepl(step, msgs, fixed = TRUE)), info = step)
  }
  # rp_fitter() shows the same evaluations.
  X <- cbind(1, log(d$time), d$age)
  dX <- cbind(0, 1, 0 * d$age)
  msgs <- progress_messages(rp_fitter(X, dX, matrix(0), numeric(nrow(d)), log(d$time),
                                      d$status - 1))
  expect_true(any(grepl("likelihood evaluation", msgs)))
  # A fit expected to be short, or progress turned off: no bar.
  options(tavrel.progress_after = NULL)
  expect_identical(progress_messages(fit()), character())
  options(tavrel.progress_after = 0, tavrel.progress = FALSE)
  expect_identical(progress_messages(fit()), character())
})

test_that("the expected time grows with the rows and crosses two seconds for large data", {
  ns <- asNamespace("tavrel")
  small <- ns$expected_fit_seconds(1e4, 9, "hazard", threads = 2)
  big <- ns$expected_fit_seconds(1e8, 13, "hazard", threads = 2)
  expect_lt(small, 0.1)
  expect_gt(big, 2)
  expect_gt(ns$expected_fit_seconds(1e6, 9, "normal", 2),
            ns$expected_fit_seconds(1e6, 9, "hazard", 2))
  expect_identical(ns$expected_fit_seconds(NA, 9), 0)
})
