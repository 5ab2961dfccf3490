# Tolerances: the fits stop when the Newton decrement is below 1e-10, so the
# maximised log-likelihood is within about 1e-10 of the maximum; survreg is
# run with rel.tolerance = 1e-12. Log-likelihoods (about -1000 here) are
# compared to 1e-6 absolute, coefficients to 1e-5 relative, which leaves
# room for the condition of the problem but not for a wrong likelihood.

test_that("df = 1 fits equal survreg's Weibull, log-logistic and log-normal fits", {
  d <- lung_data()
  cases <- data.frame(scale = c("hazard", "odds", "normal"),
                      dist = c("weibull", "loglogistic", "lognormal"))
  for (i in seq_len(nrow(cases))) {
    fit <- rp_fit(survival::Surv(time, status) ~ age + ecog, data = d, df = 1,
                  scale = cases$scale[i], threads = 1)
    sr <- survival::survreg(survival::Surv(time, status) ~ age + ecog, data = d,
                            dist = cases$dist[i],
                            control = survival::survreg.control(rel.tolerance = 1e-12))
    expect_equal(fit$loglik, as.numeric(logLik(sr)), tolerance = 1e-6 / 1000,
                 label = cases$scale[i])
    # eta = (log t - lp) / sigma on all three scales.
    b <- coef(sr)
    expected <- c(-b[1], 1, -b[-1]) / sr$scale
    expect_equal(unname(coef(fit)), unname(expected), tolerance = 1e-5,
                 label = cases$scale[i])
    # survreg's variance of (log sigma, b) is another parameterisation; the
    # standard errors of the covariate effects relative to their estimates
    # (z values) are invariant up to the delta method, so compare those.
    z_fit <- coef(fit)[c("age", "ecogfair", "ecogpoor")] /
      sqrt(diag(vcov(fit)))[c("age", "ecogfair", "ecogpoor")]
    expect_equal(unname(abs(z_fit)),
                 unname(abs(summary(sr)$table[c("age", "ecogfair", "ecogpoor"), "z"])),
                 tolerance = 0.02, label = cases$scale[i])
  }
})

test_that("the fitted objective is stationary and the fit reports convergence", {
  d <- lung_data()
  for (scale in c("hazard", "odds", "normal")) {
    fit <- rp_fit(survival::Surv(time, status) ~ age + ecog, data = d, df = 4,
                  scale = scale, threads = 1)
    expect_identical(fit$convergence$code, 0L)
    chk <- fitted_decrement(fit, d)
    expect_lt(chk$decrement, 1e-8)
    expect_equal(-chk$value, fit$loglik, tolerance = 1e-12)
    expect_equal(fit$loglik_logtime, fit$loglik + sum(log(d$time[d$status == 2])))
  }
})

test_that("a time-varying effect of a binary covariate equals separate Weibull fits", {
  # With df = 1 and tvc = list(female = 1) each sex has its own Weibull
  # intercept and shape, so the likelihood is the sum of two survreg fits.
  d <- lung_data()
  fit <- rp_fit(survival::Surv(time, status) ~ female, data = d, df = 1,
                tvc = list(female = 1), threads = 1)
  ll <- vapply(0:1, function(g) {
    as.numeric(logLik(survival::survreg(
      survival::Surv(time, status) ~ 1, data = d[d$female == g, ],
      control = survival::survreg.control(rel.tolerance = 1e-12))))
  }, numeric(1))
  expect_equal(fit$loglik, sum(ll), tolerance = 1e-9)
  expect_named(coef(fit), c("(Intercept)", "rcs1", "female", "female:rcs1"))
  expect_equal(fit$tvc_knots, list(female = fit$knots))
  expect_identical(fit$basis$role, c("intercept", "spline", "covariate", "tvc"))
  expect_identical(fit$basis$tvc_of, c(NA, NA, NA, "female"))
})

test_that("a factor in tvc means all its columns: a baseline per stratum", {
  # ~ ecog with tvc = list(ecog = df) and the baseline df gives each level
  # its own spline on common knots, so the likelihood is the sum of the
  # fits to each level with those knots.
  d <- lung_data()
  fit <- rp_fit(survival::Surv(time, status) ~ ecog, data = d, df = 2,
                tvc = list(ecog = 2), threads = 1)
  k <- fit$knots
  ll <- vapply(split(d, d$ecog), function(dl) {
    rp_fit(survival::Surv(time, status) ~ 1, data = dl, knots = k[2],
           bknots = k[c(1, 3)], threads = 1)$loglik
  }, numeric(1))
  expect_equal(fit$loglik, sum(ll), tolerance = 1e-9)
  expect_identical(basis_tvc(fit$basis), c("ecogfair", "ecogpoor"))
  by_column <- rp_fit(survival::Surv(time, status) ~ ecog, data = d, df = 2,
                      tvc = list(ecogfair = 2, ecogpoor = 2), threads = 1)
  expect_equal(coef(fit), coef(by_column))
  # A one-variable term is found by its variable too; a column named twice
  # is an error.
  f2 <- rp_fit(survival::Surv(time, status) ~ age + factor(sex), data = d, df = 1,
               tvc = list(sex = 1), threads = 1)
  expect_identical(basis_tvc(f2$basis), "factor(sex)2")
  expect_error(rp_fit(survival::Surv(time, status) ~ ecog, data = d,
                      tvc = list(ecog = 1, ecogpoor = 2)),
               "gives the column ecogpoor twice \\(through ecog and ecogpoor\\)")
})

test_that("delayed entry with start = 0 is the right-censored model", {
  d <- lung_data()
  d$start <- 0
  for (scale in c("hazard", "normal")) {
    right <- rp_fit(survival::Surv(time, status) ~ age + ecog, data = d,
                    scale = scale, threads = 1)
    counting <- rp_fit(survival::Surv(start, time, status) ~ age + ecog, data = d,
                       scale = scale, threads = 1)
    expect_equal(counting$loglik, right$loglik, tolerance = 1e-12)
    expect_equal(coef(counting), coef(right), tolerance = 1e-8)
    expect_equal(counting$knots, right$knots)
  }
})

test_that("delayed entry on an age scale starts finite and maximises the truncated likelihood", {
  d <- age_scale_data()
  for (scale in c("hazard", "odds", "normal")) {
    fit <- rp_fit(survival::Surv(age0, age, died) ~ x, data = d, df = 4,
                  scale = scale, threads = 1)
    expect_identical(fit$convergence$code, 0L)
    expect_lt(fitted_decrement(fit, d)$decrement, 1e-8)
  }
  # Weibull with left truncation by hand: log h + log S(t) - log S(t0).
  wei <- rp_fit(survival::Surv(age0, age, died) ~ x, data = d, df = 1, threads = 1)
  nll <- function(b) {
    H <- function(t) exp(b[1] + b[2] * log(t) + b[3] * d$x)
    -sum(d$died * (log(b[2]) - log(d$age) + log(H(d$age))) - H(d$age) + H(d$age0))
  }
  expect_equal(-nll(coef(wei)), wei$loglik, tolerance = 1e-12)
  # Its central-difference gradient vanishes at the estimates: with about
  # 1000 events the curvature is of order 1000, so a gradient below 1e-4
  # puts the estimates within about 1e-7 of the maximum.
  h <- 1e-5
  numgrad <- vapply(1:3, function(j) {
    e <- replace(numeric(3), j, h)
    (nll(coef(wei) + e) - nll(coef(wei) - e)) / (2 * h)
  }, numeric(1))
  expect_lt(max(abs(numgrad)), 1e-4)
})

test_that("factors, interactions, subset and na.action work as in glm()", {
  d <- lung_data()
  d$ecog_fair <- as.numeric(d$ecog == "fair")
  d$ecog_poor <- as.numeric(d$ecog == "poor")
  by_factor <- rp_fit(survival::Surv(time, status) ~ age * ecog, data = d, threads = 1)
  by_hand <- rp_fit(survival::Surv(time, status) ~ age + ecog_fair + ecog_poor +
                      age:ecog_fair + age:ecog_poor, data = d, threads = 1)
  expect_equal(unname(coef(by_factor)), unname(coef(by_hand)), tolerance = 1e-6)
  expect_equal(by_factor$loglik, by_hand$loglik, tolerance = 1e-10)
  expect_named(coef(by_factor)[5:9],
               c("age", "ecogfair", "ecogpoor", "age:ecogfair", "age:ecogpoor"))
  expect_equal(by_factor$xlevels, list(ecog = c("good", "fair", "poor")))
  expect_equal(by_factor$contrasts, list(ecog = "contr.treatment"))

  sub <- rp_fit(survival::Surv(time, status) ~ age, data = d, subset = sex == 1,
                threads = 1)
  direct <- rp_fit(survival::Surv(time, status) ~ age, data = d[d$sex == 1, ],
                   threads = 1)
  expect_equal(coef(sub), coef(direct))
  expect_identical(sub$n, sum(d$sex == 1))

  dm <- survival::lung
  miss <- rp_fit(survival::Surv(time, status) ~ age + ph.karno, data = dm,
                 na.action = na.exclude, threads = 1)
  expect_s3_class(miss$na.action, "exclude")
  expect_identical(miss$n, sum(!is.na(dm$ph.karno)))
  expect_identical(miss$events, sum(dm$status[!is.na(dm$ph.karno)] == 2))
  expect_equal(miss$time_range, range(dm$time[!is.na(dm$ph.karno)]))
})

test_that("columns named like survival's specials are covariates; the specials but cluster() and frailty() are refused", {
  d <- lung_data()
  ref <- rp_fit(survival::Surv(time, status) ~ age + female, data = d, threads = 1)
  for (name in c("cluster", "tt", "strata")) {
    d2 <- d
    d2[[name]] <- d2$female
    f <- stats::as.formula(paste("survival::Surv(time, status) ~ age +", name))
    fit <- rp_fit(f, data = d2, threads = 1)
    expect_equal(unname(coef(fit)), unname(coef(ref)), info = name)
  }
  S <- survival::Surv
  expect_error(rp_fit(S(time, status) ~ age + strata(ecog), data = d),
               "strata\\(\\) terms are not supported.*`~ \\.\\.\\. \\+ ecog`.*`tvc = list\\(ecog = 3\\)`")
  expect_error(rp_fit(S(time, status) ~ age + tt(age), data = d),
               "tt\\(\\) terms are not supported")
})

test_that("a covariate column that repeats a time-varying column is an error naming it", {
  d <- transform(lung_data(), rcs1 = female)
  expect_error(rp_fit(survival::Surv(time, status) ~ age + age:rcs1, data = d,
                      tvc = list(age = 1)),
               "design column age:rcs1 is both a covariate column")
})

test_that("init is used, checked and gives the same maximum", {
  d <- lung_data()
  fit <- rp_fit(survival::Surv(time, status) ~ age, data = d, threads = 1)
  again <- rp_fit(survival::Surv(time, status) ~ age, data = d,
                  init = rev(coef(fit)), threads = 1)
  expect_equal(again$loglik, fit$loglik, tolerance = 1e-10)
  expect_error(rp_fit(survival::Surv(time, status) ~ age, data = d, init = 1:3),
               "`init` must be 5 finite numbers")
  # A falling spline makes the hazard negative at some event times.
  expect_error(rp_fit(survival::Surv(time, status) ~ age, data = d,
                      init = c(0, -1, 0, 0, 0)),
               "undefined at `init`")
})

test_that("bad input gives errors that name the problem", {
  d <- lung_data()
  d$zero <- d$time
  d$zero[3] <- 0
  d$start <- d$time / 2
  d$late <- d$time
  d$none <- 0
  S <- survival::Surv
  cases <- list(
    list(quote(rp_fit(S(zero, status) ~ age, data = d)),
         "must be positive and finite, but 1 is not \\(first: row 3"),
    list(quote(rp_fit(S(late, time, status) ~ age, data = d)),
         "every start time must be smaller than its stop time"),
    list(quote(rp_fit(S(time, none) ~ age, data = d)), "no events"),
    list(quote(rp_fit(time ~ age, data = d)), "must be a survival object"),
    list(quote(rp_fit(S(time, status) ~ age, data = d, df = 0.5)),
         "`df` must be a whole number of at least 1, not 0.5"),
    list(quote(rp_fit(S(time, status) ~ age, data = d, df = 3, knots = 5)),
         "does not match `knots`"),
    list(quote(rp_fit(S(time, status) ~ age, data = d, knots = c(6, 5))),
         "`knots` must be strictly increasing, not 6, 5"),
    list(quote(rp_fit(S(time, status) ~ age, data = d, bknots = 1)),
         "`bknots` must be two finite"),
    list(quote(rp_fit(S(time, status) ~ age, data = d, scale = "logit")),
         "`scale` must be one of"),
    list(quote(rp_fit(S(time, status) ~ age, data = d, tvc = list(sex = 1))),
         "`tvc` names sex, which is neither a term nor a covariate column"),
    list(quote(rp_fit(S(time, status) ~ age, data = d, tvc = list(age = 0))),
         "`tvc\\$age` must be a whole number"),
    list(quote(rp_fit(S(time, status) ~ age + survival::strata(sex), data = d)),
         "strata\\(\\) terms are not supported"),
    list(quote(rp_fit(S(time, status) ~ age - 1, data = d)), "always has an intercept"),
    list(quote(rp_fit(S(time, status) ~ age + I(2 * age), data = d)),
         "collinear: I\\(2 \\* age\\) is a linear combination"),
    list(quote(rp_fit(S(time, status) ~ age, data = d, threads = 0)),
         "`threads` must be a whole number of at least 1, not 0"),
    list(quote(rp_fit(S(time, status) ~ age, data = d, control = list())),
         "`control` must be made by rp_control"),
    list(quote(rp_fit(S(time, status) ~ age + rcs1, data = transform(d, rcs1 = sex))),
         "covariate column rcs1 has the name of a spline term"),
    list(quote(rp_control(tol = -1)), "`tol` must be a positive number"),
    list(quote(rp_control(knot_rule = "stpm2")), "`knot_rule` must be one of")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], label = deparse(case[[1]])[1])
  }
})

test_that("threads apply to the fit only and are restored, also on error", {
  d <- lung_data()
  old <- Sys.getenv("RCPP_PARALLEL_NUM_THREADS", unset = NA)
  on.exit(if (is.na(old)) Sys.unsetenv("RCPP_PARALLEL_NUM_THREADS")
          else Sys.setenv(RCPP_PARALLEL_NUM_THREADS = old))
  rec <- new.env()
  record <- function() {
    rec$seen <- c(rec$seen, Sys.getenv("RCPP_PARALLEL_NUM_THREADS"))
  }
  # Record the setting each time the fit hands its design to the driver's
  # steps.
  suppressMessages(trace("fit_steps", as.call(list(record)),
                         where = asNamespace("tavrel"), print = FALSE))
  on.exit(suppressMessages(untrace("fit_steps", where = asNamespace("tavrel"))),
          add = TRUE)

  Sys.unsetenv("RCPP_PARALLEL_NUM_THREADS")
  rp_fit(survival::Surv(time, status) ~ age, data = d, threads = 2)
  expect_true(length(rec$seen) > 0 && all(rec$seen == "2"))
  expect_true(is.na(Sys.getenv("RCPP_PARALLEL_NUM_THREADS", unset = NA)))

  Sys.setenv(RCPP_PARALLEL_NUM_THREADS = "1")
  rec$seen <- NULL
  withr_opt <- options(tavrel.threads = 2)
  on.exit(options(withr_opt), add = TRUE)
  rp_fit(survival::Surv(time, status) ~ age, data = d)
  expect_true(all(rec$seen == "2"))
  expect_identical(Sys.getenv("RCPP_PARALLEL_NUM_THREADS"), "1")
  expect_error(rp_fit(survival::Surv(time, status) ~ age, data = d,
                      init = c(0, -1, 0, 0, 0), threads = 2), "init")
  expect_identical(Sys.getenv("RCPP_PARALLEL_NUM_THREADS"), "1")
  options(tavrel.threads = NULL)
  rec$seen <- NULL
  rp_fit(survival::Surv(time, status) ~ age, data = d)
  expect_true(all(rec$seen == "1"))
})

test_that("a coefficient that runs off to infinity gives a warning that names it", {
  # A covariate level without events: the likelihood keeps rising as its
  # coefficient falls, as in coxph's "coefficient may be infinite".
  d <- lung_data()
  d$grp <- factor(ifelse(seq_len(nrow(d)) %% 7 == 0, "b", "a"))
  d$status[d$grp == "b"] <- 1
  expect_warning(
    fit <- rp_fit(survival::Surv(time, status) ~ grp + age, data = d, threads = 1),
    "estimate of grpb may be infinite"
  )
  expect_identical(fit$convergence$infinite, "grpb")
  expect_lt(coef(fit)[["grpb"]], -10)
})

test_that("a converged fit with an infinite estimate warns and names the coefficients", {
  # pbc, second arm: no deaths among the 4 patients in stage 1 (the
  # reference level), so the intercept and the stage effects run off
  # together while the fit converges in the usual sense.
  d <- subset(survival::pbc, trt == 2 & !is.na(stage))
  d$dead <- as.numeric(d$status == 2)
  d$stage <- factor(d$stage)
  expect_warning(
    fit <- rp_fit(survival::Surv(time, dead) ~ stage + age, data = d, threads = 1),
    "converged.*estimates of \\(Intercept\\), stage2, stage3, stage4 may be infinite"
  )
  expect_identical(fit$convergence$infinite,
                   c("(Intercept)", "stage2", "stage3", "stage4"))
  expect_match(capture.output(print(fit)), "Warning: converged, but", all = FALSE)
  # Both arms: every stage has deaths and nothing is flagged.
  both <- transform(subset(survival::pbc, !is.na(stage)), dead = as.numeric(status == 2),
                    stage = factor(stage))
  expect_no_warning(fit <- rp_fit(survival::Surv(time, dead) ~ stage + age,
                                  data = both, threads = 1))
  expect_identical(fit$convergence$infinite, character())
})

test_that("infinite estimates are found when Newton steps alone converge", {
  # With enough Newton steps the pbc fit converges (linearly) without the
  # quasi-Newton fallback; the check then evaluates only the directions whose
  # curvature changed over the last step, on every link scale.
  d <- subset(survival::pbc, trt == 2 & !is.na(stage))
  d$dead <- as.numeric(d$status == 2)
  d$stage <- factor(d$stage)
  for (scale in c("hazard", "odds", "normal")) {
    fit <- suppressWarnings(rp_fit(survival::Surv(time, dead) ~ stage + age, data = d,
                                   scale = scale, threads = 1,
                                   control = rp_control(newton_steps = 200)))
    expect_match(fit$convergence$message, "^converged, but", info = scale)
    expect_identical(fit$convergence$infinite,
                     c("(Intercept)", "stage2", "stage3", "stage4"), info = scale)
  }
})

test_that("hitting the iteration limits is a warning and code 1, not a silent fit", {
  d <- lung_data()
  expect_warning(
    fit <- rp_fit(survival::Surv(time, status) ~ age + ecog, data = d, threads = 1,
                  control = rp_control(iter_max = 2, newton_steps = 0)),
    "did not converge: not converged .* after 2 iterations"
  )
  expect_identical(fit$convergence$code, 1L)
  expect_match(capture.output(print(fit)), "Warning: not converged", all = FALSE)
})

test_that("fits to large data, conditioned and started on a sample of rows, reach the optimum", {
  # Above 2e5 rows the conditioning and a first Newton fit use a sample of
  # 5e4 rows. Delayed entry reads X0 of the sample; the rows of the rare
  # level b are all outside the sample (its column is zero there), so both
  # the sampled conditioning and the sample fit must fall back. The
  # decrement at the estimates is computed from all rows, independently of
  # the optimiser.
  d <- age_scale_data(n = 2.2e5, seed = 5)
  d$g <- factor(ifelse(seq_len(nrow(d)) %in% c(2, 3, 6), "b", "a"))
  d$died[2] <- 1L
  for (f in list(survival::Surv(age0, age, died) ~ x,
                 survival::Surv(age0, age, died) ~ x + g)) {
    fit <- rp_fit(f, data = d, df = 3, threads = 2)
    expect_identical(fit$convergence$code, 0L)
    expect_lt(fitted_decrement(fit, d)$decrement, 1e-8)
  }
})
