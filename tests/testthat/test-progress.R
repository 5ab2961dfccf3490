# Progress bars of long standardisations: shown only when asked for outside
# interactive sessions, and never changing the results.

test_that("the tavrel.progress option decides when a bar is shown", {
  old <- options(tavrel.progress = NULL)
  on.exit(options(old), add = TRUE)
  # Tests are not interactive sessions: no bar however long the work.
  expect_identical(tavrel:::progress_after(), Inf)
  expect_null(tavrel:::progress_ticker("x", 10, 1e6))
  options(tavrel.progress = TRUE)
  expect_identical(tavrel:::progress_after(), 2)
  expect_null(tavrel:::progress_ticker("x", 10, 1))
  options(tavrel.progress = FALSE)
  expect_identical(tavrel:::progress_after(), Inf)
  options(tavrel.progress = 0.5)
  expect_identical(tavrel:::progress_after(), 0.5)
  options(tavrel.progress = "yes")
  expect_error(tavrel:::progress_after(), 'option "tavrel.progress" must be TRUE, FALSE')
})

test_that("a standardisation shows its progress when asked and gives the same bits", {
  fit <- rp_fit(survival::Surv(time, status) ~ age + female, data = lung_data(), df = 3,
                threads = 1)
  run <- function(...) {
    rp_standardise(fit, at = list(female = 0:1), times = seq(30, 900, by = 30), ...)
  }
  old <- options(tavrel.progress = FALSE)
  on.exit(options(old), add = TRUE)
  quiet <- run()
  old_cli <- options(tavrel.progress = 0, cli.progress_show_after = 0)
  on.exit(options(old_cli), add = TRUE)
  shown <- character()
  res <- withCallingHandlers(run(), message = function(m) {
    shown <<- c(shown, conditionMessage(m))
    invokeRestart("muffleMessage")
  })
  expect_identical(res, quiet)
  expect_true(any(grepl("Standardising (surv)", shown, fixed = TRUE)))
  # A quantile search has no known length: a bar without a total.
  expect_no_error(suppressMessages(
    rp_standardise(fit, type = "quantile", p = 0.5, threads = 1)))
})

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
  old <- options(cli.progress_show_after = 0, tavrel.progress = NULL)
  on.exit(options(old))
  # Tests are not interactive: no bar by default.
  expect_identical(progress_messages(fit()), character())
  # Any fit expected to take longer than 0 seconds shows its steps.
  options(tavrel.progress = 0)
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
  options(tavrel.progress = TRUE)
  expect_identical(progress_messages(fit()), character())
  options(tavrel.progress = FALSE)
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
