fit_pair <- function() {
  d <- lung_data()
  list(
    d = d,
    small = rp_fit(survival::Surv(time, status) ~ age, data = d, df = 1, threads = 1),
    big = rp_fit(survival::Surv(time, status) ~ age + ecog, data = d, df = 3,
                 threads = 1)
  )
}

test_that("logLik, AIC, BIC, nobs, vcov and confint agree with their definitions", {
  f <- fit_pair()$big
  ll <- logLik(f)
  expect_equal(as.numeric(ll), f$loglik)
  expect_identical(attr(ll, "df"), 7L)
  expect_identical(nobs(f), nrow(lung_data()))
  expect_equal(AIC(f), -2 * f$loglik + 2 * 7)
  expect_equal(BIC(f), -2 * f$loglik + log(nobs(f)) * 7)
  expect_identical(dimnames(vcov(f)), list(names(coef(f)), names(coef(f))))
  expect_equal(confint(f)[, 2], coef(f) + qnorm(0.975) * sqrt(diag(vcov(f))))
})

test_that("summary shows z tests and ratios labelled by the scale", {
  d <- lung_data()
  for (scale in c("hazard", "odds", "normal")) {
    f <- rp_fit(survival::Surv(time, status) ~ age + ecog, data = d, scale = scale,
                tvc = list(age = 1), threads = 1)
    s <- summary(f, conf.int = 0.9)
    tab <- s$coefficients
    expect_equal(tab[, "z value"], coef(f) / sqrt(diag(vcov(f))))
    expect_equal(tab[, "Pr(>|z|)"], 2 * pnorm(-abs(tab[, "z value"])))
    out <- paste(capture.output(print(s)), collapse = "\n")
    expect_match(out, "on the log-time scale")
    if (scale == "normal") {
      expect_null(s$ratios)
      expect_match(out, "exp(coef) is not a ratio", fixed = TRUE)
    } else {
      label <- c(hazard = "hazard ratio", odds = "odds ratio")[[scale]]
      # age has a time-varying effect and no single ratio.
      expect_identical(rownames(s$ratios), c("ecogfair", "ecogpoor"))
      expect_identical(colnames(s$ratios), c(label, "lower 90%", "upper 90%"))
      b <- coef(f)["ecogpoor"]
      se <- sqrt(vcov(f)["ecogpoor", "ecogpoor"])
      expect_equal(unname(s$ratios["ecogpoor", ]),
                   unname(exp(b + c(0, -1, 1) * qnorm(0.95) * se)))
      expect_match(out, label)
    }
  }
  small <- fit_pair()$small
  capture.output(shown <- withVisible(print(small)))
  expect_false(shown$visible)
  expect_identical(shown$value, small)
})

test_that("anova gives likelihood-ratio tests of nested fits in order of size", {
  f <- fit_pair()
  d <- f$d
  a <- anova(f$big, f$small)
  expect_s3_class(a, "anova")
  expect_equal(a$npar, c(3L, 7L))
  expect_equal(a$Chisq[2], 2 * (f$big$loglik - f$small$loglik))
  expect_equal(a$`Pr(>Chisq)`[2], pchisq(a$Chisq[2], 4, lower.tail = FALSE))
  other <- rp_fit(survival::Surv(time, status) ~ age, data = f$d[-1, ], threads = 1)
  expect_error(anova(f$small, other), "of different observations")
  expect_error(anova(f$small), "at least two fits")
  expect_warning(anova(f$small, update(f$big, scale = "odds")), "different scales")
})

test_that("update, formula and model.frame rebuild the fit from its call", {
  f <- fit_pair()
  d <- f$d
  up <- update(f$small, . ~ . + ecog, df = 3)
  expect_equal(coef(up), coef(f$big))
  expect_equal(formula(up), survival::Surv(time, status) ~ age + ecog,
               ignore_attr = TRUE)
  # update() keeps the frailty() and cluster() terms of the call, which
  # formula() leaves out.
  k <- survival::kidney
  fr <- rp_fit(survival::Surv(time, status) ~ age + frailty(id), data = k, df = 2,
               threads = 1)
  up <- update(fr, . ~ . + sex)
  direct <- rp_fit(survival::Surv(time, status) ~ age + sex + frailty(id), data = k,
                   df = 2, threads = 1)
  expect_identical(up$frailty$clusters, direct$frailty$clusters)
  expect_equal(up$loglik, direct$loglik)
  l <- survival::lung[!is.na(survival::lung$inst), ]
  cl <- rp_fit(survival::Surv(time, status) ~ age + survival::cluster(inst), data = l,
               threads = 1)
  robust <- rp_fit(survival::Surv(time, status) ~ age + sex, data = l, cluster = inst,
                   threads = 1)
  # The updated formula has the cluster() term before sex.
  up <- update(cl, . ~ . + sex)
  expect_equal(coef(up), coef(robust))
  expect_equal(vcov(up), vcov(robust))
  expect_identical(update(cl, df = 2, evaluate = FALSE)$df, 2)
  mf <- model.frame(f$big)
  expect_identical(nrow(mf), nrow(d))
  expect_identical(levels(mf$ecog), c("good", "fair", "poor"))
  expect_equal(mf[[1]], survival::Surv(d$time, d$status), ignore_attr = TRUE)
})

test_that("model.frame() of a fit without its frame rebuilds the frame it would have kept", {
  d <- lung_data()
  S <- survival::Surv
  set.seed(5)
  n <- nrow(d)
  d$w <- sample(1:3, n, TRUE)
  d$bh <- runif(n, 1e-5, 1e-4)
  d$entry <- ifelse(seq_len(n) %% 4 == 0, d$time / 3, 0)
  d$id <- rep(seq_len(ceiling(n / 3)), each = 3)[seq_len(n)]
  d$dx <- as.Date("1980-01-01") + 7 * seq_len(n)
  d$age[c(3, 8)] <- NA
  d$w[5] <- NA   # with a missing age too: left out, not an error
  d$age[5] <- NA
  fits <- list(
    quote(rp_fit(S(time, status) ~ age + ecog, data = d, weights = w, subset = time > 20,
                 na.action = na.exclude, df = 2)),
    quote(rp_fit(S(time, status) ~ age, data = d, bhazard = bh / 365, entry = entry,
                 cluster = id, df = 2)),
    quote(rp_fit(S(time, status) ~ age + survival::cluster(id), data = d, df = 2)),
    quote(rp_fit(S(time, status) ~ age + frailty(id), data = d, df = 2)),
    quote(rp_fit(S(time, status) ~ age, data = d, cure = "mixture", cure_formula = ~ ecog,
                 df = 2, bhazard = bh)),
    quote(rp_fit(S(time, status) ~ age, data = d, df = 2, ratetable = survival::survexp.us,
                 ratetable_scale = 1, rmap = list(age = age * 365.25, year = dx)))
  )
  for (call in fits) {
    full <- suppressWarnings(eval(call))
    call$model <- FALSE
    lean <- suppressWarnings(eval(call))
    expect_null(lean$model)
    expect_identical(model.frame(lean), model.frame(full), info = deparse(call)[1])
  }
})

test_that("print and summary output is stable", {
  d <- lung_data()
  fit <- rp_fit(survival::Surv(time, status) ~ age + ecog, data = d, df = 2,
                threads = 1)
  expect_snapshot({
    fit
    summary(fit)
  })
})

test_that("anova refuses fits of different weights or background hazards, and says which", {
  d <- lung_data()
  S <- survival::Surv
  set.seed(3)
  d$w <- runif(nrow(d), 0.5, 2)
  d$w2 <- replace(d$w, 1, 3)
  d$bh <- 1e-4
  d$bh2 <- 2e-4
  plain <- rp_fit(S(time, status) ~ age, data = d, threads = 1)
  big <- rp_fit(S(time, status) ~ age + ecog, data = d, threads = 1)
  weighted <- rp_fit(S(time, status) ~ age + ecog, data = d, weights = w, threads = 1)
  cases <- list(
    list(plain, weighted, "fit 2 has case weights and fit 1 has none"),
    list(weighted, plain, "fit 1 has case weights and fit 2 has none"),
    list(rp_fit(S(time, status) ~ age, data = d, weights = w2, threads = 1), weighted,
         "fit 2 and fit 1 have different case weights"),
    list(plain, rp_fit(S(time, status) ~ age + ecog, data = d, bhazard = bh, threads = 1),
         "fit 2 is an excess-hazard model .* and fit 1 is not"),
    list(rp_fit(S(time, status) ~ age, data = d, bhazard = bh2, threads = 1),
         rp_fit(S(time, status) ~ age + ecog, data = d, bhazard = bh, threads = 1),
         "fit 2 and fit 1 have different background hazards")
  )
  for (case in cases) {
    expect_error(anova(case[[1]], case[[2]]), case[[3]])
  }
  # Weights of 1 are no weights, and a zero background hazard none.
  expect_s3_class(anova(plain, rp_fit(S(time, status) ~ age + ecog, data = d,
                                      weights = rep(1, nrow(d)), threads = 1)), "anova")
  expect_s3_class(anova(plain, rp_fit(S(time, status) ~ age + ecog, data = d,
                                      bhazard = rep(0, nrow(d)), threads = 1)), "anova")
  expect_equal(anova(plain, big)$Chisq[2], 2 * (big$loglik - plain$loglik))
})

test_that("anova() names each family's kind of model in its lines and warns across kinds", {
  d <- lung_data()
  d$id <- rep_len(1:20, nrow(d))
  S <- survival::Surv
  plain <- rp_fit(S(time, status) ~ age, data = d, df = 2, threads = 1)
  mix <- rp_fit(S(time, status) ~ age, data = d, df = 2, cure = "mixture",
                cure_formula = ~ female, threads = 1)
  nonmix <- rp_fit(S(time, status) ~ age, data = d, df = 2, cure = TRUE, threads = 1)
  fr <- rp_fit(S(time, status) ~ age + frailty(id, "gaussian"), data = d, df = 2,
               threads = 1)
  # The pairs of fits, the kinds the warning names (NA: none) and the
  # second fit's model line (anova() orders the fits by their parameters).
  cases <- list(
    list(plain, mix, "no cure and mixture cure",
         "~ age, scale = hazard, df = 2, mixture cure, cure_formula = ~female$"),
    list(mix, nonmix, "mixture cure and non-mixture cure",
         "~ age, scale = hazard, df = 2, non-mixture cure$"),
    list(plain, fr, NA,
         "~ age \\+ frailty\\(id, \"gaussian\"\\), gaussian frailty, scale = hazard, df = 2$"))
  for (case in cases) {
    warned <- character()
    a <- withCallingHandlers(anova(case[[1]], case[[2]]), warning = function(w) {
      warned <<- c(warned, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
    if (is.na(case[[3]])) {
      expect_length(warned, 0)
    } else {
      expect_match(warned, sprintf("of different kinds \\(%s\\)", case[[3]]), all = FALSE)
    }
    expect_match(strsplit(attr(a, "heading")[2], "\n")[[1]], case[[4]], all = FALSE)
  }
})

# The warnings of `expr` that match `pattern`, counted; the value is dropped.
count_warnings <- function(expr, pattern) {
  n <- 0L
  withCallingHandlers(expr, warning = function(w) {
    if (grepl(pattern, conditionMessage(w))) n <<- n + 1L
    invokeRestart("muffleWarning")
  })
  n
}

test_that("every method that uses the estimates of an unconverged fit says so, once", {
  d <- lung_data()
  d$years <- d$time / 365.25
  d$dx <- as.Date("1975-01-01") + 10 * seq_len(nrow(d))
  ctl <- rp_control(newton_steps = 1, iter_max = 1)
  expect_warning(
    bad <- rp_fit(survival::Surv(years, status) ~ age + ecog, data = d, df = 3,
                  ratetable = survival::survexp.us, ratetable_scale = 365.25,
                  rmap = list(age = age * 365.25, sex = sex, year = dx),
                  control = ctl, threads = 1),
    "did not converge")
  expect_false(glance(bad)$converged)
  good <- rp_fit(survival::Surv(years, status) ~ age + ecog, data = d, df = 3,
                 ratetable = survival::survexp.us, ratetable_scale = 365.25,
                 rmap = list(age = age * 365.25, sex = sex, year = dx), threads = 1)
  nd <- data.frame(age = 60, ecog = "good", sex = 1, dx = as.Date("1980-01-01"))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  calls <- list(
    predict = function(f) predict(f, nd, times = 1, se.fit = TRUE),
    lifeexp = function(f) predict(f, nd, type = "lel", times = 0, threads = 1),
    standardise = function(f) rp_standardise(f, at = list(ecog = c("good", "poor")),
                                             times = 1, threads = 1),
    crude = function(f) rp_standardise(f, type = "crude_disease", times = 1, threads = 1),
    contrast = function(f) rp_contrast(f, nd, transform(nd, ecog = "poor"), times = 1),
    plot = function(f) plot(f, newdata = nd),
    plot_crude = function(f) plot(f, newdata = nd, type = "crude", times = 1:2),
    tidy = function(f) tidy(f),
    augment = function(f) augment(f, newdata = nd, times = 1)
  )
  if (requireNamespace("ggplot2", quietly = TRUE)) {
    calls$autoplot <- function(f) ggplot2::autoplot(f, newdata = nd)
  }
  for (nm in names(calls)) {
    expect_identical(count_warnings(calls[[nm]](bad), "the fit did not converge \\(Newton"),
                     1L, info = nm)
    expect_identical(count_warnings(calls[[nm]](good), "converge"), 0L, info = nm)
  }
  # The warning names the method and what is wrong.
  expect_warning(predict(bad, nd, times = 1),
                 "^predict\\(\\): the fit did not converge .*not be at the maximum")
})

test_that("estimates that may be infinite are flagged by the methods that use them", {
  d <- lung_data()
  d$none <- factor(ifelse(d$status == 1 & seq_len(nrow(d)) %% 3 == 0, "b", "a"))
  f <- suppressWarnings(rp_fit(survival::Surv(time, status) ~ age + none, data = d,
                               df = 1, threads = 1))
  skip_if(!length(f$convergence$infinite), "no infinite estimate in this fit")
  expect_warning(predict(f, d[1:2, ], times = 100), "noneb may be infinite")
})

test_that("anova shows frailty and cure terms, tests a frailty on the boundary, flags non-nested kinds", {
  d <- survival::kidney
  S <- survival::Surv
  none <- rp_fit(S(time, status) ~ age + sex, data = d, df = 2, threads = 1)
  gam <- rp_fit(S(time, status) ~ age + sex + frailty(id), data = d, df = 2, threads = 1)
  gau <- rp_fit(S(time, status) ~ age + sex + frailty(id, distribution = "gaussian"),
                data = d, df = 2, threads = 1)
  a <- anova(none, gam)
  out <- paste(capture.output(print(a)), collapse = "\n")
  expect_match(out, "age + sex + frailty(id), gamma frailty, scale = hazard, df = 2",
               fixed = TRUE)
  expect_match(out, "50:50 mixture")
  # The mixture halves the chi-squared(1) p-value: the fit's own test.
  stat <- 2 * (gam$loglik - none$loglik)
  expect_equal(a$Chisq[2], stat)
  expect_equal(a[["Pr(>Chisq)"]][2], pchisq(stat, 1, lower.tail = FALSE) / 2)
  expect_equal(a[["Pr(>Chisq)"]][2], unname(gam$frailty$lrt[["p.value"]]), tolerance = 1e-6)
  # With covariates added as well: the mixture of chi-squared(Df - 1) and (Df).
  big <- rp_fit(S(time, status) ~ age + sex + disease + frailty(id), data = d, df = 2,
                threads = 1)
  b <- anova(none, big)
  k <- b$Df[2]
  expect_gt(k, 1)
  expect_equal(b[["Pr(>Chisq)"]][2],
               (pchisq(b$Chisq[2], k - 1, lower.tail = FALSE) +
                  pchisq(b$Chisq[2], b$Df[2], lower.tail = FALSE)) / 2)
  expect_warning(g <- anova(gam, gau), "different distributions \\(gamma and gaussian\\)")
  expect_match(paste(capture.output(print(g)), collapse = "\n"),
               'frailty(id, distribution = "gaussian"), gaussian frailty, scale = hazard',
               fixed = TRUE)
  # Mixture cure models that differ only in their cure formula print apart.
  l <- lung_data()
  c0 <- rp_fit(S(time, status) ~ age, data = l, cure = "mixture", df = 2, threads = 1)
  c1 <- rp_fit(S(time, status) ~ age, data = l, cure = "mixture", cure_formula = ~ female,
               df = 2, threads = 1)
  out <- capture.output(print(anova(c0, c1)))
  expect_true(any(grepl("mixture cure, cure_formula = ~1$", out)))
  expect_true(any(grepl("mixture cure, cure_formula = ~female$", out)))
  plain <- rp_fit(S(time, status) ~ age, data = l, df = 2, threads = 1)
  expect_warning(anova(plain, c0), "different kinds \\(no cure and mixture cure\\)")
})
