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
  expect_error(anova(f$small, other), "same observations")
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
  mf <- model.frame(f$big)
  expect_identical(nrow(mf), nrow(d))
  expect_identical(levels(mf$ecog), c("good", "fair", "poor"))
  expect_equal(mf[[1]], survival::Surv(d$time, d$status), ignore_attr = TRUE)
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
