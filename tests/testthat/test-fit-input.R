# Bad data given to rp_fit(): each case is a clear error that says what is
# wrong, or a fit that handles the data as documented (missing values are
# dropped by `na.action`, unused factor levels are dropped), and then the
# fit must equal the fit of the data it was meant to use. Never a crash:
# the cases run in this process only because the front end validates
# everything before a native call, which the fuzz test covers on its own.

Surv <- survival::Surv

fit_input_data <- function() {
  set.seed(2)
  n <- 60
  d <- data.frame(time = rexp(n, 0.1) + 0.1, status = rbinom(n, 1, 0.7), x = rnorm(n),
                  g = factor(sample(c("a", "b"), n, TRUE), levels = c("a", "b", "c")))
  d$start <- d$time * runif(n, 0, 0.5)
  d
}

test_that("bad survival data gives a clear error or a documented result", {
  d <- fit_input_data()
  edit <- function(...) {
    e <- substitute(list(...))
    within(d, eval(e[[2]]))
  }
  fit <- function(formula, data, ...) {
    rp_fit(formula, data = data, threads = 1, ...)
  }
  f_right <- Surv(time, status) ~ x
  f_count <- Surv(start, time, status) ~ x
  one_event <- transform(d, status = replace(numeric(nrow(d)), 5, 1))
  tied <- d
  tied$time[tied$status == 1] <- rep(c(1, 2, 3), length.out = sum(tied$status))

  # error: a regular expression the message must match; same: the data the
  # fit must reproduce exactly (tolerance 0 is too strict across row orders,
  # 1e-6 relative is far below any change a wrongly kept row would make).
  cases <- list(
    list("infinite time", f_right, edit(time[3] <- Inf), error = "positive and finite.*row 3"),
    list("zero time", f_right, edit(time[3] <- 0), error = "positive and finite.*row 3"),
    list("negative time", f_right, edit(time[3] <- -1), error = "positive and finite.*row 3"),
    list("negative start", f_count, edit(start[3] <- -1), error = "Entry \\(start\\) times.*row 3"),
    list("start equal to stop", f_count, edit(start[3] <- time[3]), error = "start time must be smaller"),
    list("start after stop", f_count, edit(start[3] <- time[3] + 1), error = "start time must be smaller"),
    list("all censored", f_right, edit(status <- 0 * status), error = "no events"),
    list("a single event", f_right, one_event, error = "boundary knots must be increasing"),
    list("a single event, df = 1", f_right, one_event, df = 1, error = "boundary knots must be increasing"),
    list("fewer distinct event times than knots", f_right, tied, df = 5,
         error = "`df = 5` is too large .* 3 distinct event times.*largest df that works is 2;"),
    list("df too large for the data", f_right, d, df = 45,
         error = "`df = 45` is too large .* collinear.*largest df that works is"),
    list("a constant covariate", Surv(time, status) ~ x + k, transform(d, k = 2),
         error = "collinear: k is"),
    # survival's Surv() warns about the maximum of nothing: not shown.
    list("no rows", f_right, d[0, ], error = "no observations to fit: `data`"),
    list("no complete row", f_right, edit(x <- NA), error = "all 60 rows have a missing"),
    list("status as a factor", Surv(time, factor(status)) ~ x, d,
         error = "multi-state .* type \"mright\", with the events \"1\".*status == \"1\""),
    list("infinite covariate", f_right, edit(x[7] <- -Inf), error = "column x is -Inf in row 7"),
    list("missing time", f_right, edit(time[3] <- NA), same = d[-3, ]),
    list("missing time and na.fail", f_right, edit(time[3] <- NA), na.action = na.fail,
         error = "missing values"),
    list("missing status", f_right, edit(status[4] <- NA), same = d[-4, ]),
    list("missing covariate", f_right, edit(x[7] <- NaN), same = d[-7, ]),
    list("factor with an empty level", Surv(time, status) ~ x + g, d,
         same = transform(d, g = droplevels(g)))
  )
  for (case in cases) {
    label <- case[[1]]
    args <- case[-(1:3)]
    args$error <- args$same <- args$warning <- NULL
    warned <- character()
    res <- withCallingHandlers(
      tryCatch(do.call(fit, c(list(case[[2]], case[[3]]), args)), error = function(e) e),
      warning = function(w) {
        warned <<- c(warned, conditionMessage(w))
        invokeRestart("muffleWarning")
      })
    if (is.null(case$warning)) {
      expect_identical(warned, character(), info = label)
    } else {
      expect_match(warned, case$warning, all = FALSE, info = label)
    }
    if (!is.null(case$error)) {
      expect(inherits(res, "error"), sprintf("%s: fitted, but an error was due", label))
      if (inherits(res, "error")) {
        expect_match(conditionMessage(res), case$error, info = label)
        # A message for the user, not an internal one of R or of the compiled code.
        expect_false(grepl("Not compatible|subscript|NA/NaN|non-finite", conditionMessage(res)),
                     info = label)
      }
    } else {
      expect(!inherits(res, "error"),
             sprintf("%s: %s", label, if (inherits(res, "error")) conditionMessage(res) else ""))
      if (!inherits(res, "error")) {
        ref <- do.call(fit, c(list(case[[2]], case$same), args))
        expect_equal(coef(res), coef(ref), tolerance = 1e-6, info = label)
        expect_equal(res$loglik, ref$loglik, tolerance = 1e-8, info = label)
        expect_identical(res$n, ref$n, info = label)
      }
    }
  }
})

test_that("the friction messages read as they should", {
  d <- fit_input_data()
  S <- Surv(d$time, d$status)
  fit <- function(...) rp_fit(..., threads = 1)
  expect_snapshot(error = TRUE, {
    fit(Surv(time, status) ~ x, data = d, df = 45)
    fit(Surv(time, status) ~ x, data = d, knots = c(5, 20))
    fit(Surv(time, status) ~ x, data = d, bknots = c(0.5, 1))
    fit(Surv(time, factor(status, 0:1, c("alive", "dead"))) ~ x, data = d)
    fit(Surv(time, status) ~ x, data = d[0, ])
    fit(Surv(time, status) ~ x + strata(g), data = d)
    fit(S ~ x, data = d[1:10, ])
  })
})

test_that("the largest df that the message offers is the largest that fits", {
  d <- fit_input_data()
  msg <- tryCatch(rp_fit(Surv(time, status) ~ x, data = d, df = 45, threads = 1),
                  error = conditionMessage)
  best <- as.integer(sub(".*largest df that works is ([0-9]+);.*", "\\1", msg))
  expect_true(best > 1L && best < 45L)
  expect_s3_class(suppressWarnings(rp_fit(Surv(time, status) ~ x, data = d, df = best,
                                          threads = 1)), "rp_fit")
  expect_error(rp_fit(Surv(time, status) ~ x, data = d, df = best + 1L, threads = 1),
               "too large for these data")
  # User knots that are too close: no df to offer, the knots are named.
  expect_error(rp_fit(Surv(time, status) ~ x, data = d, threads = 1,
                      knots = log(c(3, 3 + 1e-9))),
               "spline columns are collinear .* too close together")
})

test_that("the factor's empty level is dropped from the stored levels", {
  fit <- rp_fit(Surv(time, status) ~ x + g, data = fit_input_data(), threads = 1)
  expect_identical(fit$xlevels$g, c("a", "b"))
  expect_false(any(grepl("gc", names(coef(fit)))))
})
