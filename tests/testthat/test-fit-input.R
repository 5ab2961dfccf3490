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
  # The key phrase of each message is checked (fixed strings): what is
  # wrong, and what to do instead.
  cases <- list(
    list(quote(fit(Surv(time, status) ~ x, data = d, df = 45)),
         c("`df = 45` is too large for these data: with 41 distinct event times",
           "the spline columns are collinear. The largest df that works is")),
    list(quote(fit(Surv(time, status) ~ x, data = d, knots = c(5, 20))),
         c("`knots` must lie strictly between the boundary knots, -1.97 and 3.886 on the log-time scale (times 0.1394 and 48.72), but 5, 20 are outside.",
           "for knots at times 5, 20, give `knots = log(c(5, 20))`.")),
    list(quote(fit(Surv(time, status) ~ x, data = d, bknots = c(0.5, 1))),
         c("The interior knots for `df` (log-time scale: 1.675, 2.388) are not strictly inside `bknots` (0.5 and 1).",
           "Widen `bknots` or give the interior knots with `knots`.")),
    list(quote(fit(Surv(time, factor(status, 0:1, c("alive", "dead"))) ~ x, data = d)),
         c("The response of `formula` is a multi-state (competing risks) Surv object of type \"mright\", with the events \"dead\"",
           "give Surv() an event indicator (0/1, FALSE/TRUE or 1/2), such as Surv(time, status == \"dead\").")),
    list(quote(fit(Surv(time, status) ~ x, data = d[0, ])),
         "There are no observations to fit: `data` (after `subset`) has no rows."),
    list(quote(fit(Surv(time, status) ~ x + strata(g), data = d)),
         c("strata() terms are not supported in `formula`.",
           "put the stratum in `formula` as a factor, `~ ... + g`, and give it time-varying effects, `tvc = list(g = 3)`")),
    list(quote(fit(S ~ x, data = d[1:10, ])),
         c("The variables of `formula` have different lengths (found for 'x')",
           "Build them from the columns of `data`: Surv(time, status) ~ x, data = d."))
  )
  for (case in cases) {
    msg <- tryCatch({
      eval(case[[1]])
      "no error"
    }, error = conditionMessage)
    for (phrase in case[[2]]) {
      expect_true(grepl(phrase, msg, fixed = TRUE),
                  info = paste0(deparse1(case[[1]]), " gave: ", msg))
    }
  }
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

test_that("whole-number arguments out of range, subsets and na.action get messages naming them", {
  d <- fit_input_data()
  f <- Surv(time, status) ~ x
  fit <- function(...) rp_fit(f, data = d, threads = 1, ...)
  beyond <- "must be a whole number from %d to 2147483647 \\(the largest integer\\), not 1e\\+10"
  cases <- list(
    list(quote(fit(df = 1e10)), sprintf(paste0("`df` ", beyond), 1)),
    list(quote(fit(tvc = list(x = 1e10))), sprintf(paste0("`tvc\\$x` ", beyond), 1)),
    list(quote(rp_fit(f, data = d, threads = 1e10)), sprintf(paste0("`threads` ", beyond), 1)),
    list(quote(rp_control(iter_max = 1e10)), sprintf(paste0("`iter_max` ", beyond), 1)),
    list(quote(rp_control(eval_max = 1e10)), sprintf(paste0("`eval_max` ", beyond), 1)),
    list(quote(rp_control(newton_steps = 1e10)), sprintf(paste0("`newton_steps` ", beyond), 0)),
    # Within the integer range, a df the data cannot carry, before any knot is placed.
    list(quote(fit(df = 1e9)), "`df = 1000000000` is too large: .* and there are 60"),
    list(quote(fit(tvc = list(x = 60))), "`tvc\\$x = 60` is too large: .* and there are 60"),
    list(quote(fit(subset = 50:70)), "`subset` must be row numbers of `data`, from 1 to 60 .* has 61"),
    list(quote(fit(subset = -(1:61))), "`subset` must be row numbers .* has -61"),
    list(quote(fit(subset = c(1, -2))), "`subset` mixes positive and negative"),
    list(quote(fit(subset = c(TRUE, FALSE))), "logical vector of 2 values, but `data` has 60 rows"),
    list(quote(fit(na.action = 3)), "`na.action` must be a function such as na.omit .* not 3"),
    list(quote(fit(na.action = "no_such_function")), "`na.action` must be a function .* \"no_such_function\"")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], label = deparse(case[[1]])[1])
  }
  old <- options(tavrel.threads = 1e10)
  on.exit(options(old))
  expect_error(rp_fit(f, data = d), "from `getOption\\(\"tavrel.threads\"\\)`\\) must be a whole number from 1")
  options(old)
  # Subsets that are fine: the rows they name.
  expect_identical(coef(fit(subset = -(1:5))), coef(rp_fit(f, data = d[-(1:5), ], threads = 1)))
  expect_identical(coef(rp_fit(f, data = d, subset = x > -1, threads = 1)),
                   coef(rp_fit(f, data = d[d$x > -1, ], threads = 1)))
  expect_identical(coef(fit(na.action = "na.omit")), coef(fit()))
})

test_that("a covariate far from zero is not collinear with the intercept", {
  # Collinearity is judged on centred columns: age + 1e7 is age (survreg
  # fits it), whereas a column constant to 1e-7 of its size is aliased, as
  # lm() aliases it.
  d <- lung_data()
  S <- Surv
  shifted <- rp_fit(S(time, status) ~ I(age + 1e7) + female, data = d, threads = 1)
  plain <- rp_fit(S(time, status) ~ age + female, data = d, threads = 1)
  expect_identical(shifted$convergence$code, 0L)
  expect_equal(shifted$loglik, plain$loglik, tolerance = 1e-10)
  expect_equal(unname(coef(shifted)[-1]), unname(coef(plain)[-1]), tolerance = 1e-6)
  expect_equal(unname(sqrt(diag(vcov(shifted)))[-1]), unname(sqrt(diag(vcov(plain)))[-1]),
               tolerance = 1e-5)
  sr <- survival::survreg(S(time, status) ~ I(age + 1e7) + female, data = d)
  weibull <- rp_fit(S(time, status) ~ I(age + 1e7) + female, data = d, df = 1, threads = 1)
  expect_equal(weibull$loglik, sr$loglik[2], tolerance = 1e-9)
  expect_error(rp_fit(S(time, status) ~ I(age + 1e9) + female, data = d, threads = 1),
               "collinear: I\\(age \\+ 1e\\+09\\) is")
  d$k <- 2 + c(1e-12, numeric(nrow(d) - 1))
  expect_error(rp_fit(S(time, status) ~ age + k, data = d, threads = 1), "collinear: k is")
  # The transform of the fitter's coordinates stays exact: beta = T theta.
  X <- cbind("(Intercept)" = 1, a = d$age + 1e7, b = d$female)
  tr <- tavrel:::conditioning(X)
  # (to the rounding of the intercept's entries, of the order of the shift 1e7)
  expect_equal(tr$T %*% tr$Tinv, diag(3), tolerance = 1e-10, ignore_attr = TRUE)
  expect_equal(crossprod(X %*% tr$T) / nrow(X), diag(3), tolerance = 1e-8)
})
