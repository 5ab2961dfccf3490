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
