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
