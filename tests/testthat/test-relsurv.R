# Relative survival (excess hazard) fits against flexsurvspline's and
# stpm2's fits of the same models with the same knots, stored in the
# fixture with a plain-R reference optimum. The peers' log-likelihoods are
# within 2e-12 relative of the reference; their coefficients within 1e-8
# (stpm2 differentiates its design numerically) and their standard errors
# within about 1e-6 (finite-difference Hessians), so ours are held to the
# reference at those tolerances and to the peers at 1e-7 and 1e-5.

relsurv_fixture <- function() {
  eval(parse(test_path("fixtures", "peer-relsurv.R"), keep.source = FALSE))
}

test_that("excess-hazard fits equal flexsurvspline's and stpm2's", {
  fx <- relsurv_fixture()
  d <- eval(parse(text = fx$data_code))
  for (name in names(fx$fits)) {
    f <- fx$fits[[name]]
    formula <- stats::as.formula(f$formula, env = asNamespace("survival"))
    args <- list(formula, data = d, knots = f$knots$internal,
                 bknots = f$knots$boundary, scale = f$scale, threads = 1)
    if (!is.null(f$bhazard)) args$bhazard <- d[[f$bhazard]]
    fit <- do.call(rp_fit, args)
    cf <- names(f$reference$coef)
    expect_equal(fit$loglik, f$reference$loglik, tolerance = 1e-12, info = name)
    expect_equal(coef(fit)[cf], f$reference$coef, tolerance = 1e-8, info = name)
    expect_equal(sqrt(diag(vcov(fit)))[cf], f$reference$se, tolerance = 1e-7,
                 info = name)
    for (peer in c("flexsurv", "stpm2")) {
      expect_equal(fit$loglik, f[[peer]]$loglik, tolerance = 1e-11, info = name)
      expect_equal(coef(fit)[cf], f[[peer]]$coef, tolerance = 1e-7, info = name)
      expect_equal(sqrt(diag(vcov(fit)))[cf], f[[peer]]$se, tolerance = 1e-5,
                   info = name)
    }
    expect_identical(fit$relative, !is.null(f$bhazard))
  }
})

test_that("a zero background hazard is the all-cause fit; NA on censored rows is not used", {
  d <- lung_data()
  S <- survival::Surv
  plain <- rp_fit(S(time, status) ~ age + ecog, data = d, threads = 1)
  zero <- rp_fit(S(time, status) ~ age + ecog, data = d, bhazard = rep(0, nrow(d)),
                 threads = 1)
  expect_identical(coef(zero), coef(plain))
  expect_identical(zero$loglik, plain$loglik)
  expect_true(zero$relative)

  d$bh <- 2e-4 * exp(0.05 * (d$age - 60))
  ref <- rp_fit(S(time, status) ~ age + ecog, data = d, bhazard = bh, threads = 1)
  d$bh_na <- ifelse(d$status == 2, d$bh, NA)
  na <- rp_fit(S(time, status) ~ age + ecog, data = d, bhazard = bh_na, threads = 1)
  expect_identical(nobs(na), nrow(d))
  expect_identical(coef(na), coef(ref))
  # Under na.exclude the censored rows with NA stay too.
  ex <- rp_fit(S(time, status) ~ age + ecog, data = d, bhazard = bh_na,
               na.action = na.exclude, threads = 1)
  expect_null(ex$na.action)
  # rp_fitter() on the same design gives the same fit.
  y <- tavrel:::surv_parts(ref$y)
  Z <- stats::model.matrix(~ age + ecog, d)[, -1]
  X <- tavrel:::rp_design(ref$basis, log(y$stop), Z)
  dX <- tavrel:::rp_design(ref$basis, log(y$stop), Z, deriv = TRUE)
  m <- rp_fitter(X, dX, matrix(0), y$start, log(y$stop), y$status, bhazard = d$bh_na)
  expect_equal(m$coefficients, coef(ref), tolerance = 1e-8)
  expect_equal(m$loglik, ref$loglik, tolerance = 1e-12)
  # The output calls the model and its ratios what they are.
  s <- capture.output(summary(ref))
  expect_match(s, "excess-hazard \\(relative survival\\) model", all = FALSE)
  expect_match(s, "excess hazard ratio", all = FALSE)
  odds <- summary(update(ref, scale = "odds"))
  expect_identical(odds$ratio_label, "excess odds ratio")
})

test_that("registry fits with time-varying effects converge to at least stpm2's maximum", {
  # The simulated registry with poprates' expected hazard at exit, and
  # stpm2's fits with its knots (tools/make-fixtures-colon.R). At the
  # maximum of the registry model the excess hazard is negative at some
  # events of old patients late in follow-up, where the expected hazard
  # outweighs it: a valid likelihood, whose maximum our fit must reach,
  # converged and without warnings (an earlier rule called such events
  # undefined and the fit stopped short, warning of a category without
  # events).
  d <- registry_10y_data()
  fx <- eval(parse(test_path("fixtures", "peer-colon.R"), keep.source = FALSE))
  expect_identical(c(nrow(d), sum(d$died)), c(fx$n, fx$events))
  logt <- log(d$years)
  full <- function(k) c(k$boundary[1], k$internal, k$boundary[2])
  for (name in names(fx$fits)) {
    f <- fx$fits[[name]]
    warned <- character()
    fit <- withCallingHandlers(
      rp_fit(stats::as.formula(f$formula, env = asNamespace("survival")), data = d,
             tvc = f$tvc, bhazard = rate,
             knots = f$knots$baseline$internal, bknots = f$knots$baseline$boundary,
             threads = 1),
      warning = function(w) {
        warned <<- c(warned, conditionMessage(w))
        invokeRestart("muffleWarning")
      })
    expect_identical(warned, character(), info = name)
    expect_identical(fit$convergence$code, 0L, info = name)
    expect_identical(fit$convergence$infinite, character(), info = name)
    expect_identical(length(coef(fit)), f$npar, info = name)
    # stpm2 differentiates its design numerically, so its reported value and
    # the value from its predictions differ by up to 0.03: ours must reach both.
    expect_gte(fit$loglik, max(f$loglik, f$loglik_from_predictions) - 1e-6)
    for (v in names(fit$tvc_knots)) {
      k <- f$knots[[sprintf("tvc_df%d", length(fit$tvc_knots[[v]]) - 1L)]]
      expect_equal(fit$tvc_knots[[v]], full(k), tolerance = 1e-12, info = v)
    }
    # The events with a negative excess hazard, counted from eta' of a
    # plain-R basis at the estimates.
    b <- coef(fit)
    Z <- stats::model.matrix(fit$terms, d)[, -1, drop = FALSE]
    spline_d <- function(k, prefix) {
      oracle_basis(logt, k, deriv = TRUE) %*% b[paste0(prefix, "rcs", seq_len(length(k) - 1L))]
    }
    etap <- drop(spline_d(fit$knots, ""))
    for (v in names(fit$tvc_knots)) {
      etap <- etap + Z[, v] * drop(spline_d(fit$tvc_knots[[v]], paste0(v, ":")))
    }
    neg <- sum(d$died == 1 & etap <= 0)
    expect_identical(fit$convergence$negative_excess, neg, info = name)
    expect_identical(fit$convergence$undefined, 0L, info = name)
    # The age model's excess hazard stays positive at its events.
    if (name == "age") next
    expect_gt(neg, 0)
    note <- sprintf("negative at %d of %s events \\(the total hazard", neg,
                    format(fx$events, big.mark = ","))
    expect_match(capture.output(print(fit)), note, all = FALSE, info = name)
    expect_match(capture.output(summary(fit)), note, all = FALSE, info = name)
  }
})

test_that("an excess-hazard fit still names a category without events", {
  # The rule for events with a background hazard changes nothing for a
  # category whose estimate runs off to minus infinity.
  d <- lung_data()
  d$g <- factor(ifelse(seq_len(nrow(d)) %% 7 == 0, "none", ifelse(d$female == 1, "f", "m")))
  d$status[d$g == "none"] <- 1
  d$bh <- 1e-4 * exp(0.05 * (d$age - 60))
  expect_warning(fit <- rp_fit(survival::Surv(time, status) ~ age + g, data = d,
                               bhazard = bh, threads = 1),
                 "estimate of gnone may be infinite")
  expect_identical(fit$convergence$infinite, "gnone")
  expect_identical(fit$convergence$negative_excess, 0L)
  expect_false(any(grepl("negative", capture.output(print(fit)))))
})
