# Standardised estimates against plain averages of predict(), their
# standard errors against numerical Jacobians, and stpm2's meansurv on the
# same model and knots.

old_threads <- options(tavrel.threads = 1)

std_data <- local({
  d <- lung_data()
  set.seed(11)
  d$w <- stats::runif(nrow(d), 0.2, 3)
  d
})
entry_data <- local({
  d <- age_scale_data(n = 600, seed = 5)
  set.seed(12)
  d$w <- stats::runif(nrow(d), 0.2, 3)
  d
})

# One case per code path: hazards and odds without time-varying effects
# (exp(eta) as a product of a row part and a time part), the normal scale,
# time-varying effects, and delayed entry.
std_cases <- list(
  hazard = list(fit = rp_fit(survival::Surv(time, status) ~ age + female + ecog,
                             data = std_data, df = 3),
                data = std_data, var = "female", times = c(60, 300, 700)),
  odds = list(fit = rp_fit(survival::Surv(time, status) ~ age + female,
                           data = std_data, df = 2, scale = "odds"),
              data = std_data, var = "female", times = c(60, 300, 700)),
  odds_tvc = list(fit = rp_fit(survival::Surv(time, status) ~ age + female,
                               data = std_data, df = 3, scale = "odds",
                               tvc = list(female = 1)),
                  data = std_data, var = "female", times = c(60, 300, 700)),
  normal = list(fit = rp_fit(survival::Surv(time, status) ~ age + female + ecog,
                             data = std_data, df = 2, scale = "normal"),
                data = std_data, var = "female", times = c(60, 300, 700)),
  entry_tvc = list(fit = rp_fit(survival::Surv(age0, age, died) ~ x,
                                data = entry_data, df = 3, tvc = list(x = 1)),
                   data = entry_data, var = "x", times = c(55, 70, 85))
)

# Weighted mean over the rows of `data` with `var` set to `value` of a
# matrix of per-row predictions.
wmean <- function(M, w) colSums(M * w) / sum(w)

test_that("standardised estimates are averages of the rows' predictions", {
  for (nm in names(std_cases)) {
    cs <- std_cases[[nm]]
    fit <- cs$fit
    w <- cs$data$w
    at <- stats::setNames(list(c(0, 1)), cs$var)
    for (v in 0:1) {
      nd <- cs$data
      nd[[cs$var]] <- v
      std <- function(type, ...) {
        r <- rp_standardise(fit, cs$data, at = at, type = type, weights = w, ...)
        r$estimate[r[[cs$var]] == v]
      }
      S <- predict(fit, nd, times = cs$times)
      h <- predict(fit, nd, type = "hazard", times = cs$times)
      f <- predict(fit, nd, type = "density", times = cs$times)
      # Sums of the same numbers in another order: rounding only.
      expect_equal(std("surv", times = cs$times), unname(wmean(S, w)),
                   tolerance = 1e-12, info = nm)
      expect_equal(std("cumhaz", times = cs$times), unname(-log(wmean(S, w))),
                   tolerance = 1e-12, info = nm)
      expect_equal(std("density", times = cs$times), unname(wmean(f, w)),
                   tolerance = 1e-12, info = nm)
      expect_equal(std("hazard", times = cs$times),
                   unname(wmean(S * h, w) / wmean(S, w)), tolerance = 1e-12, info = nm)
      # The first horizon has predict()'s nodes; the others share nodes
      # between horizons, which changes the quadrature error only (< 1e-9).
      rm <- predict(fit, nd, type = "rmst", times = cs$times)
      expect_equal(std("rmst", times = cs$times), unname(wmean(rm, w)),
                   tolerance = 1e-9, info = nm)
      expect_equal(std("rmst", times = cs$times[1]), unname(wmean(rm, w))[1],
                   tolerance = 1e-12, info = nm)
      tq <- std("quantile", p = c(0.2, 0.5))
      expect_equal(vapply(tq, function(t) wmean(predict(fit, nd, times = t), w),
                          numeric(1)), c(0.8, 0.5), tolerance = 1e-10, info = nm)
    }
  }
})

test_that("the restricted mean of many horizons is the Weibull integral", {
  # With df = 1 on the hazard scale S(t) = exp(-lambda t^k), and
  # int_0^tau S = lambda^(-1/k) Gamma(1/k) P(1/k, lambda tau^k) / k. Dense
  # horizons from below the first event to beyond the last fall inside the
  # shared panels, where the integral comes from the interpolating
  # polynomial.
  d <- std_data
  fit <- rp_fit(survival::Surv(time, status) ~ age + female, data = d, df = 1)
  b <- coef(fit)
  tau <- exp(seq(log(0.5), log(3000), length.out = 40))
  k <- b[["rcs1"]]
  lambda <- exp(b[["(Intercept)"]] + b[["age"]] * d$age + b[["female"]] * d$female)
  exact <- vapply(tau, function(t) {
    mean(lambda^(-1 / k) * gamma(1 / k) * stats::pgamma(lambda * t^k, 1 / k) / k)
  }, numeric(1))
  r <- rp_standardise(fit, d, type = "rmst", times = tau)
  expect_equal(r$estimate, exact, tolerance = 1e-10)
  expect_equal(unname(colMeans(predict(fit, d, type = "rmst", times = tau[c(1, 25, 40)]))),
               exact[c(1, 25, 40)], tolerance = 1e-10)
})

test_that("sums over chunks of rows and blocks of times are the sums over all", {
  # The test populations fit in one chunk; chunks of 37 rows and blocks of
  # a few times take the other path through every kind of sum.
  for (nm in names(std_cases)) {
    cs <- std_cases[[nm]]
    fit <- cs$fit
    Z <- tavrel:::prediction_data(fit, cs$data, need_time = FALSE)$Z
    w <- cs$data$w / sum(cs$data$w)
    u <- log(seq(min(cs$times), max(cs$times), length.out = 11))
    means <- function(...) {
      tavrel:::grid_means(fit, Z, w, u, density = TRUE, slope = TRUE, ...)
    }
    expect_equal(means(chunk = 37L, cells = 150), means(), tolerance = 1e-13,
                 info = nm)
  }
})

test_that("standard errors equal those of a numerical Jacobian", {
  types <- c("surv", "hazard", "cumhaz", "density", "rmst", "quantile")
  for (nm in names(std_cases)) {
    cs <- std_cases[[nm]]
    at <- stats::setNames(list(c(0, 1)), cs$var)
    for (type in types) {
      for (contrast in c("none", "difference", "ratio")) {
        run <- function(fit) {
          args <- list(fit, cs$data, at = at, type = type, contrast = contrast,
                       weights = cs$data$w)
          if (type == "quantile") args$p <- c(0.3, 0.6) else args$times <- cs$times
          do.call(rp_standardise, args)
        }
        r <- run(cs$fit)
        expect_equal(r$std.error, numeric_se(cs$fit, function(f) run(f)$estimate),
                     tolerance = 1e-6, info = paste(nm, type, contrast))
      }
    }
  }
})

test_that("intervals are on the scales that keep them in range", {
  cs <- std_cases$hazard
  at <- list(female = c(0, 1))
  z <- stats::qnorm(0.95)
  s <- rp_standardise(cs$fit, at = at, times = cs$times, level = 0.9)
  g <- log(-log(s$estimate))
  se_g <- s$std.error / abs(s$estimate * log(s$estimate))
  expect_equal(s$conf.low, exp(-exp(g + z * se_g)), tolerance = 1e-12)
  expect_equal(s$conf.high, exp(-exp(g - z * se_g)), tolerance = 1e-12)
  r <- rp_standardise(cs$fit, at = at, type = "rmst", times = cs$times,
                      contrast = "ratio", level = 0.9)
  se_log <- r$std.error / r$estimate
  expect_equal(r$conf.low, r$estimate * exp(-z * se_log), tolerance = 1e-12)
  d <- rp_standardise(cs$fit, at = at, times = cs$times, contrast = "difference",
                      level = 0.9)
  expect_equal(d$conf.high - d$estimate, z * d$std.error, tolerance = 1e-12)
  # The reference level is left out and named.
  expect_equal(d$female, rep(1, 3))
  expect_equal(unique(d$reference), "female = 0")
})

test_that("the fitted data are the default population, levels combine, at = NULL is the data as they are", {
  fit <- std_cases$hazard$fit
  d <- std_data
  tt <- c(100, 500)
  at <- list(female = c(0, 1), ecog = c("good", "poor"))
  a <- rp_standardise(fit, at = at, times = tt)
  b <- rp_standardise(fit, newdata = d, at = at, times = tt)
  expect_equal(a$estimate, b$estimate, tolerance = 1e-14)
  expect_equal(a$std.error, b$std.error, tolerance = 1e-14)
  # Four levels, the first variable varying fastest, times within levels.
  expect_equal(a$female, rep(c(0, 1, 0, 1), each = 2))
  expect_equal(a$ecog, rep(c("good", "poor"), each = 4))
  nd <- transform(d, female = 1, ecog = factor("poor", levels(d$ecog)))
  expect_equal(a$estimate[7:8], unname(colMeans(predict(fit, nd, times = tt))),
               tolerance = 1e-12)
  asis <- rp_standardise(fit, times = tt)
  expect_equal(names(asis)[1:2], c("time", "estimate"))
  expect_equal(asis$estimate, unname(colMeans(predict(fit, d, times = tt))),
               tolerance = 1e-12)
  # A contrast against the last level.
  r <- rp_standardise(fit, at = at, times = tt, contrast = "ratio", reference = 4)
  expect_equal(r$estimate[1:2], a$estimate[1:2] / a$estimate[7:8], tolerance = 1e-12)
  expect_equal(unique(r$reference), "female = 1, ecog = poor")
})

test_that("stpm2's meansurv and meansurvdiff on the same model and knots", {
  fx <- eval(parse(test_path("fixtures", "peer-standardise.R")))
  d <- eval(parse(text = fx$data_code))
  m <- fx$meansurv
  fit <- rp_fit(peer_formula(m$formula), data = d, knots = m$knots$internal,
                bknots = m$knots$boundary)
  expect_equal(fit$loglik, m$reference$loglik, tolerance = 1e-9)
  s <- rp_standardise(fit, d, at = list(hormon = c(0, 1)), times = m$times)
  dd <- rp_standardise(fit, d, at = list(hormon = c(0, 1)), times = m$times,
                       contrast = "difference")
  est <- c(m$reference$hormon0$estimate, m$reference$hormon1$estimate)
  expect_equal(s$estimate, est, tolerance = 1e-8)
  expect_equal(dd$estimate, m$reference$diff$estimate, tolerance = 1e-7)
  # The variance matrices come from different Hessians (ours from
  # differences of the analytic gradient at our optimum, stpm2's and the
  # reference's likewise at theirs): agreement to about 1e-6 is measured,
  # 1e-4 asserted.
  for (ref in list(m, m$reference)) {
    expect_equal(s$std.error, c(ref$hormon0$se, ref$hormon1$se), tolerance = 1e-4)
    expect_equal(dd$std.error, ref$diff$se, tolerance = 1e-4)
  }
})

test_that("robust, weighted and excess-hazard fits", {
  d <- extended_data()
  fits <- extended_fits(d)
  # The robust variance is what vcov() gives and what is used.
  expect_gt(max(abs(vcov(fits$robust) / fits$robust$naive.var - 1)), 0.05)
  at <- list(female = c(0, 1))
  tt <- c(60, 300, 700)
  for (nm in names(fits)) {
    fit <- fits[[nm]]
    for (v in 0:1) {
      nd <- transform(d, female = v)
      # The population is the rows as given, unweighted, with newdata; for
      # an excess-hazard fit predict() and the average are net survival.
      s <- rp_standardise(fit, d, at = at, times = tt)
      expect_equal(s$estimate[s$female == v],
                   unname(colMeans(predict(fit, nd, times = tt))),
                   tolerance = 1e-12, info = nm)
    }
    for (type in c("surv", "rmst")) {
      run <- function(f) rp_standardise(f, d, at = at, type = type, times = tt,
                                        contrast = "difference")
      expect_equal(run(fit)$std.error, numeric_se(fit, function(f) run(f)$estimate),
                   tolerance = 1e-6, info = paste(nm, type))
    }
  }
  # Without newdata a weighted fit is standardised over its weighted rows;
  # `weights` overrides.
  fit <- fits$weighted
  dflt <- rp_standardise(fit, at = at, times = tt)
  expect_equal(dflt$estimate,
               rp_standardise(fit, d, at = at, times = tt, weights = d$w)$estimate,
               tolerance = 1e-14)
  S1 <- predict(fit, transform(d, female = 1), times = tt)
  expect_equal(dflt$estimate[dflt$female == 1], unname(wmean(S1, d$w)),
               tolerance = 1e-12)
  flat <- rp_standardise(fit, at = at, times = tt, weights = rep(2, nrow(d)))
  expect_equal(flat$estimate, rp_standardise(fit, d, at = at, times = tt)$estimate,
               tolerance = 1e-14)
})

test_that("bad arguments are errors that name them", {
  fit <- std_cases$hazard$fit
  d <- std_data
  # Each message says what is wrong with which argument; the key phrase of
  # each is checked (fixed strings).
  cases <- list(
    list(quote(rp_standardise(fit, at = list(sex2 = 1), times = 100)),
         "`at` sets sex2, which is not a variable of the model; the variables are: age, female, ecog."),
    list(quote(rp_standardise(fit, at = list(female = c(0, NA)), times = 100)),
         "`at$female` must be distinct values without NA"),
    list(quote(rp_standardise(fit, at = list(ecog = "bad"), times = 100)),
         "`at$ecog` has the value bad, which is not a level of ecog: good, fair, poor."),
    list(quote(rp_standardise(fit, times = 100, contrast = "difference")),
         "A contrast needs at least two levels: give `at` with two or more values"),
    list(quote(rp_standardise(fit, at = list(female = 0:1), times = 100, contrast = "ratio",
                              reference = 3)),
         "`reference` must be the number of a level, at most 2, not 3."),
    list(quote(rp_standardise(fit, d, times = 100, weights = rep(-1, nrow(d)))),
         "`weights` must be finite and 0 or more, but 226 are not (first: row 1, weight -1)"),
    list(quote(rp_standardise(fit, d, times = 100, weights = 1:3)),
         "`weights` must be 226 numbers, one per row of the population"),
    list(quote(rp_standardise(fit, type = "quantile", times = 100)),
         "`times` is not used when type = \"quantile\": give the probabilities in `p`."),
    list(quote(rp_standardise(fit, p = 0.5, times = 100)),
         "`p` is used only when type = \"quantile\", not \"surv\"."),
    list(quote(rp_standardise(fit)),
         "`times` is missing: give the times to standardise at."),
    list(quote(rp_standardise(fit, transform(d, age = NA_real_), times = 100)),
         "`newdata` has missing covariate values in 226 rows (the first is row 1)")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, info = deparse1(case[[1]]))
  }
  lfit <- rp_fit(survival::Surv(time, status) ~ log(age), data = d)
  expect_error(rp_standardise(lfit, at = list(age = 60), times = 100),
               "only inside a function")
  # With newdata the variable can be set.
  expect_equal(rp_standardise(lfit, d, at = list(age = 60), times = 100)$estimate,
               unname(predict(lfit, data.frame(age = 60), times = 100)[1, 1]),
               tolerance = 1e-12)
})

test_that("print and plot methods", {
  fit <- std_cases$hazard$fit
  r <- rp_standardise(fit, at = list(female = c(0, 1)), times = c(100, 300))
  expect_output(print(r), "Standardised survival, 95% confidence limits")
  expect_equal(attr(r, "type"), "surv")
  expect_equal(attr(r, "at"), "female")
  expect_s3_class(r, "data.frame")
  expect_identical(plot(r), r)
  q <- rp_standardise(fit, at = list(female = c(0, 1)), type = "quantile",
                      p = c(0.25, 0.5), contrast = "ratio")
  expect_named(q, c("female", "p", "estimate", "std.error", "conf.low",
                    "conf.high", "reference"))
  expect_output(print(q), "Ratios of standardised survival-time quantiles against female = 0")
  expect_identical(plot(q), q)
})

test_that("subsets print and plot; tidy; bad populations and weights are errors", {
  fit <- std_cases$hazard$fit
  d <- std_cases$hazard$data
  r <- rp_standardise(fit, at = list(female = c(0, 1)), times = c(100, 300))
  sub <- r[r$time == 300, ]
  expect_s3_class(sub, "rp_standardise")
  expect_output(print(sub), "Standardised survival")
  expect_identical(plot(sub), sub)
  expect_false(inherits(r[, c("female", "time")], "rp_standardise"))
  expect_equal(tidy(r), unclass_df(r))
  expect_false(inherits(tidy(r), "rp_standardise"))
  expect_error(rp_standardise(fit, d[0, ], times = 100), "has no rows")
  expect_error(rp_standardise(fit, d, times = 100, weights = rep(1e308, nrow(d))),
               "sum of `weights` is not finite")
  expect_error(rp_standardise(fit, d, times = 100, weights = rep(-1, nrow(d))),
               "finite and 0 or more")
  expect_error(rp_standardise(fit, at = list(age = "50"), times = 100),
               "`at\\$age` must be numeric, as age is in the data")
  # Without a usable variance: estimates with NA limits and one warning.
  bad <- fit
  bad$var[] <- NA
  expect_warning(b <- rp_standardise(bad, times = 100), "no usable variance")
  expect_equal(b$estimate, rp_standardise(fit, times = 100)$estimate)
  expect_true(is.na(b$conf.low))
  expect_warning(rp_contrast(bad, d[1:2, ], d[2:1, ], times = 100, se.fit = TRUE),
                 "no usable variance")
})

options(old_threads)

test_that("the standardised cure proportion needs no times, as predict()'s does not", {
  set.seed(3)
  n <- 400
  x <- rbinom(n, 1, 0.5)
  t <- ifelse(runif(n) < plogis(-0.5 + x), Inf, rweibull(n, 1.3, 2))
  cens <- runif(n, 1, 8)
  d <- data.frame(time = pmin(t, cens), status = as.numeric(t <= cens), x = x)
  for (cure in c("mixture", "nonmixture")) {
    # (The non-mixture model's cure proportion depends on x through the
    # model's own covariates.)
    fit <- rp_fit(survival::Surv(time, status) ~ x, data = d, df = 2, cure = cure,
                  cure_formula = if (cure == "mixture") ~x, threads = 1)
    at <- list(x = c(0, 1))
    free <- rp_standardise(fit, at = at, type = "cure")
    timed <- rp_standardise(fit, at = at, type = "cure", times = c(1, 5))
    expect_identical(nrow(free), 2L)
    expect_true(all(is.na(free$time)))
    cols <- c("x", "estimate", "std.error", "conf.low", "conf.high")
    expect_identical(unclass_df(free)[cols], unclass_df(timed)[c(1, 3), cols],
                     ignore_attr = "row.names", info = cure)
    expect_identical(unclass_df(rp_standardise(fit, at = at, type = "cure", times = NULL)),
                     unclass_df(free))
    # The mean of the rows' cure proportions, from predict() without times.
    expect_equal(free$estimate[2], mean(predict(fit, transform(d, x = 1), type = "cure")),
                 tolerance = 1e-12)
    diff <- rp_standardise(fit, at = at, type = "cure", contrast = "difference")
    expect_equal(diff$estimate, free$estimate[2] - free$estimate[1], tolerance = 1e-12)
    expect_error(rp_standardise(fit, type = "cure", p = 0.5), "`p` is used only when")
    # The other types still need times.
    expect_error(rp_standardise(fit, type = "surv_uncured"), "`times` is missing")
  }
})
