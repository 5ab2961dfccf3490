# Predictions are checked against each other (identities between types),
# against finite differences and integrate(), and against survreg() for the
# one-degree-of-freedom models, which survreg fits exactly.

old_threads <- options(tavrel.threads = 1)


lung2 <- within(survival::lung[, c("time", "status", "age", "sex", "ph.ecog")], {
  sex <- factor(sex, levels = 1:2, labels = c("male", "female"))
})
lung2 <- stats::na.omit(lung2)

fits <- list(
  hazard = rp_fit(survival::Surv(time, status) ~ age + sex, data = lung2,
                  df = 3, tvc = list(age = 1)),
  odds = rp_fit(survival::Surv(time, status) ~ age + sex, data = lung2,
                df = 3, scale = "odds"),
  normal = rp_fit(survival::Surv(time, status) ~ age + sex, data = lung2,
                  df = 2, scale = "normal")
)
nd <- data.frame(age = c(45, 62, 75), sex = factor(c("female", "male", "male")))
tt <- c(30, 200, 450, 900)  # 900 is beyond the last event time

test_that("types agree with each other on every scale", {
  for (s in names(fits)) {
    fit <- fits[[s]]
    S <- predict(fit, nd, times = tt)
    H <- predict(fit, nd, type = "cumhaz", times = tt)
    h <- predict(fit, nd, type = "hazard", times = tt)
    f <- predict(fit, nd, type = "density", times = tt)
    expect_equal(dim(S), c(3L, 4L))
    expect_equal(H, -log(S), tolerance = 1e-12, info = s)
    expect_equal(f, h * S, tolerance = 1e-12, info = s)
    # Central differences in t: relative error O(eps^2) with eps = 1e-4 t.
    dH <- sapply(seq_along(tt), function(j) {
      e <- 1e-4 * tt[j]
      (predict(fit, nd, type = "cumhaz", times = tt[j] + e) -
         predict(fit, nd, type = "cumhaz", times = tt[j] - e)) / (2 * e)
    })
    expect_equal(unname(h), dH, tolerance = 1e-6, info = s)
    # The linear predictor on the link scale gives the survival.
    eta <- predict(fit, nd, type = "lp", times = tt)
    S_eta <- switch(s, hazard = exp(-exp(eta)), odds = plogis(-eta),
                    normal = pnorm(-eta))
    expect_equal(S, S_eta, tolerance = 1e-12, info = s)
  }
})

test_that("rmst is the integral of the survival and quantiles invert it", {
  for (s in names(fits)) {
    fit <- fits[[s]]
    r <- predict(fit, nd, type = "rmst", times = c(365, 2000))
    # One row and one horizon: the same value as within the block.
    expect_equal(predict(fit, nd[3, ], type = "rmst", times = 2000)[1, 1],
                 r[3, 2], info = s)
    for (i in seq_len(nrow(nd))) {
      surv_i <- function(t) predict(fit, nd[i, ], times = t)[1, ]
      for (j in 1:2) {
        tau <- c(365, 2000)[j]
        ref <- stats::integrate(surv_i, 0, tau, rel.tol = 1e-11,
                                subdivisions = 500L)$value
        expect_equal(r[i, j], ref, tolerance = 1e-8, info = paste(s, i, tau))
      }
    }
    probs <- c(0.1, 0.5, 0.9)
    q <- predict(fit, nd, type = "quantile", p = probs)
    expect_equal(dim(q), c(3L, 3L))
    for (i in seq_len(nrow(nd))) {
      expect_equal(predict(fit, nd[i, ], times = q[i, ])[1, ], 1 - probs,
                   tolerance = 1e-10, ignore_attr = TRUE, info = paste(s, i))
    }
  }
})

test_that("each single-row quantile solves S(q) = 1 - p", {
  # Every row on its own, as a one-row newdata: a Newton iterate that lands
  # on the root must be kept, not replaced by the bracket's midpoint. The
  # survival at the returned time is computed without the root finder.
  pbc <- transform(survival::pbc, dead = as.numeric(status == 2))
  vet <- survival::veteran
  cases <- list(
    list(data = pbc, formula = survival::Surv(time, dead) ~ age + edema + log(bili) +
           log(albumin) + log(protime), scale = "odds"),
    list(data = pbc, formula = survival::Surv(time, dead) ~ age + edema + log(bili) +
           log(albumin) + log(protime), scale = "normal"),
    list(data = vet, formula = survival::Surv(time, status) ~ karno + celltype + age,
         scale = "odds"),
    list(data = vet, formula = survival::Surv(time, status) ~ karno + celltype + age,
         scale = "normal"),
    list(data = vet, formula = survival::Surv(time, status) ~ karno + celltype + age,
         scale = "hazard")
  )
  for (case in cases) {
    fit <- rp_fit(case$formula, data = case$data, df = 3, scale = case$scale)
    rows <- case$data[round(seq(1, nrow(case$data), length.out = 25)), ]
    rows <- rows[stats::complete.cases(rows[all.vars(case$formula)]), ]
    for (p in c(0.5, 0.2)) {
      q <- vapply(seq_len(nrow(rows)), function(i) {
        predict(fit, rows[i, ], type = "quantile", p = p)[1, 1]
      }, numeric(1))
      S <- vapply(seq_len(nrow(rows)), function(i) {
        predict(fit, rows[i, ], times = q[i])[1, 1]
      }, numeric(1))
      expect_equal(S, rep(1 - p, nrow(rows)), tolerance = 1e-9,
                   info = paste(case$scale, p))
    }
  }
  # The example of the report: flexsurv's and rstpm2's median is 5044.2.
  fit <- rp_fit(cases[[1]]$formula, data = pbc, df = 3, scale = "odds")
  nd <- data.frame(age = 50, edema = 0, bili = 1, albumin = 3.5, protime = 10)
  expect_equal(predict(fit, nd, type = "quantile")[1, 1], 5044.2, tolerance = 1e-5)
})

test_that("na.exclude pads the predictions of the fitted rows with NA", {
  d <- survival::lung
  fit <- rp_fit(survival::Surv(time, status) ~ age + ph.karno, data = d,
                na.action = na.exclude)
  gone <- which(is.na(d$ph.karno))
  own <- predict(fit)
  expect_length(own, nrow(d))
  expect_true(all(is.na(own[gone])) && !anyNA(own[-gone]))
  expect_equal(unname(own[-gone]),
               unname(diag(predict(fit, d[-gone, ], times = d$time[-gone]))))
  res <- predict(fit, type = "hazard", times = c(100, 300), se.fit = TRUE)
  for (part in res) {
    expect_identical(dim(part), c(nrow(d), 2L))
    expect_true(all(is.na(part[gone, ])))
  }
  omitted <- update(fit, na.action = na.omit)
  expect_length(predict(omitted), nrow(d) - length(gone))
})

test_that("df = 1 predictions equal survreg's Weibull, log-logistic and log-normal", {
  cases <- list(hazard = "weibull", odds = "loglogistic", normal = "lognormal")
  t0 <- c(50, 300, 800)
  for (s in names(cases)) {
    fit <- rp_fit(survival::Surv(time, status) ~ age + sex, data = lung2,
                  df = 1, scale = s)
    sr <- survival::survreg(survival::Surv(time, status) ~ age + sex,
                            data = lung2, dist = cases[[s]])
    mu <- predict(sr, nd, type = "lp")
    z <- outer(mu, log(t0), function(m, u) (u - m) / sr$scale)
    S_ref <- switch(s, hazard = exp(-exp(z)), odds = plogis(-z),
                    normal = pnorm(-z))
    # Both maximise the same likelihood; the optima agree to about 1e-6.
    expect_equal(unname(predict(fit, nd, times = t0)), unname(S_ref),
                 tolerance = 1e-5, info = s)
    # The Weibull median from survreg's own quantile prediction.
    if (s == "hazard") {
      med <- predict(sr, nd, type = "quantile", p = 0.5)
      expect_equal(predict(fit, nd, type = "quantile")[, 1], med,
                   tolerance = 1e-5, ignore_attr = TRUE)
    }
  }
})

test_that("delta-method standard errors match a numerical gradient", {
  types <- c("surv", "cumhaz", "hazard", "density", "lp", "rmst", "quantile")
  # Transform that makes the interval symmetric, for each type.
  to_g <- list(surv = function(x) log(-log(x)), cumhaz = log, hazard = log,
               density = log, lp = identity, rmst = log, quantile = log)
  for (s in c("hazard", "normal")) {
    fit <- fits[[s]]
    V <- vcov(fit)
    beta <- coef(fit)
    for (type in types) {
      pr <- function(b) {
        f <- fit
        f$coefficients <- stats::setNames(b, names(beta))
        if (type == "quantile") {
          predict(f, nd, type = type, p = c(0.3, 0.6))
        } else {
          predict(f, nd, type = type, times = c(100, 500))
        }
      }
      res <- if (type == "quantile") {
        predict(fit, nd, type = type, p = c(0.3, 0.6), se.fit = TRUE)
      } else {
        predict(fit, nd, type = type, times = c(100, 500), se.fit = TRUE)
      }
      expect_named(res, c("fit", "se.fit", "lower", "upper"))
      expect_equal(res$fit, pr(beta))
      # Central differences. Design columns reach several hundred (cubes of
      # log time, age times log time), so the step is small: truncation
      # error (300 h)^2 ~ 1e-9, rounding error ~ 1e-16 / h ~ 1e-9.
      G <- sapply(seq_along(beta), function(j) {
        h <- 1e-7 * max(1, abs(beta[j]))
        up <- beta
        dn <- beta
        up[j] <- up[j] + h
        dn[j] <- dn[j] - h
        as.vector(pr(up) - pr(dn)) / (2 * h)
      })
      se_num <- sqrt(rowSums((G %*% V) * G))
      expect_equal(as.vector(res$se.fit), se_num, tolerance = 1e-5,
                   info = paste(s, type))
      g <- to_g[[type]]
      expect_equal(g(res$upper) - g(res$fit), g(res$fit) - g(res$lower),
                   tolerance = 1e-8, info = paste(s, type))
      expect_true(all(res$lower < res$fit & res$fit < res$upper))
    }
  }
})

test_that("predictions given survival to `start` are flexsurv's summary(start = )", {
  # flexsurv 2.3.2: flexsurvspline(Surv(time, status) ~ age, k = 2) on the
  # complete rows of lung (the same knots and maximum, log-likelihood
  # -1151.47), summary(type =, t = c(300, 600), start = 200) for ages 50
  # and 70. The maxima agree to about 1e-6, so predictions to 1e-5. (The
  # hazard given survival to s is h(t) itself; flexsurv's summary rescales
  # it by S(s), so it is not compared.)
  d <- stats::na.omit(survival::lung[, c("time", "status", "age")])
  fit <- rp_fit(survival::Surv(time, status) ~ age, data = d, df = 3)
  nd2 <- data.frame(age = c(50, 70))
  peer <- list(
    surv = rbind(c(0.8023170, 0.3645704), c(0.7299794, 0.2364756)),
    cumhaz = rbind(c(0.2202515, 1.0090357), c(0.3147390, 1.4419101)),
    rmst = rbind(c(90.01195, 258.50992), c(86.14549, 219.74766)))
  for (type in names(peer)) {
    expect_equal(unname(predict(fit, nd2, type = type, times = c(300, 600), start = 200)),
                 peer[[type]], tolerance = 1e-5, info = type)
  }
  expect_equal(unname(predict(fit, nd2, type = "quantile", start = 200)[, 1]),
               c(486.1632, 407.1451), tolerance = 1e-5)
})

test_that("conditional predictions are ratios of unconditional ones, with delta-method errors", {
  fit <- fits$odds
  V <- vcov(fit)
  beta <- coef(fit)
  s0 <- c(50, 0, 120)          # one start per row of nd; 0 is unconditional
  times <- c(150, 400)
  un <- function(type, t) predict(fit, nd, type = type, times = t)
  # Unconditional values at each row's start; at start 0, S = 1, H = 0, RMST = 0.
  at_start <- function(type, none) {
    ifelse(s0 > 0, diag(un(type, replace(s0, s0 == 0, 1))), none)
  }
  S_s <- at_start("surv", 1)
  expect_equal(predict(fit, nd, times = times, start = s0), un("surv", times) / S_s)
  expect_equal(predict(fit, nd, type = "cumhaz", times = times, start = s0),
               un("cumhaz", times) - at_start("cumhaz", 0))
  expect_equal(predict(fit, nd, type = "hazard", times = times, start = s0),
               un("hazard", times))
  expect_equal(predict(fit, nd, type = "density", times = times, start = s0),
               un("density", times) / S_s)
  expect_equal(predict(fit, nd, type = "rmst", times = times, start = s0),
               (un("rmst", times) - at_start("rmst", 0)) / S_s, tolerance = 1e-8)
  q <- predict(fit, nd, type = "quantile", p = c(0.2, 0.7), start = s0)
  for (j in 1:2) {
    expect_equal(diag(un("surv", q[, j])) / S_s, rep(1 - c(0.2, 0.7)[j], 3),
                 tolerance = 1e-8)
  }
  expect_equal(unname(predict(fit, nd, times = s0[1], start = s0[1], se.fit = TRUE)$upper[, 1]),
               rep(1, 3))

  # Standard errors by central differences, as for the unconditional ones.
  for (type in c("surv", "cumhaz", "density", "rmst", "quantile")) {
    pr <- function(b, se.fit = FALSE) {
      f <- fit
      f$coefficients <- stats::setNames(b, names(beta))
      if (type == "quantile") {
        predict(f, nd, type = type, p = c(0.3, 0.6), start = s0, se.fit = se.fit)
      } else {
        predict(f, nd, type = type, times = times, start = s0, se.fit = se.fit)
      }
    }
    G <- sapply(seq_along(beta), function(j) {
      h <- 1e-7 * max(1, abs(beta[j]))
      e <- replace(numeric(length(beta)), j, h)
      as.vector(pr(beta + e) - pr(beta - e)) / (2 * h)
    })
    res <- pr(beta, se.fit = TRUE)
    expect_equal(as.vector(res$se.fit), sqrt(rowSums((G %*% V) * G)),
                 tolerance = 1e-5, info = type)
    expect_true(all(res$lower < res$fit & res$fit < res$upper), info = type)
  }

  expect_error(predict(fit, nd, times = 100, start = 120), "a time 100 is before its start 120")
  expect_error(predict(fit, nd, type = "lp", times = 200, start = 100), 'type = "lp"')
  expect_error(predict(fit, nd, times = 200, start = c(1, 2)), "one per row of the predictions \\(3\\)")
  expect_error(predict(fit, nd, times = 200, start = -1), "`start` must be times of 0 or more")
})

test_that("the interval's half-width on the transformed scale follows `level`", {
  fit <- fits$hazard
  r90 <- predict(fit, nd, type = "hazard", times = 200, se.fit = TRUE, level = 0.9)
  r99 <- predict(fit, nd, type = "hazard", times = 200, se.fit = TRUE, level = 0.99)
  # se of log h is se.fit / h; half-width is z * se.
  expect_equal(log(r90$upper / r90$fit), qnorm(0.95) * r90$se.fit / r90$fit)
  expect_equal(log(r99$upper / r99$fit), qnorm(0.995) * r99$se.fit / r99$fit)
})

test_that("factor levels are matched by name, in any order or as characters", {
  fit <- fits$odds
  ref <- predict(fit, nd, times = tt)
  nd_rev <- nd
  nd_rev$sex <- factor(as.character(nd$sex), levels = c("female", "male", "other"))
  expect_equal(predict(fit, nd_rev, times = tt), ref)
  nd_chr <- nd
  nd_chr$sex <- as.character(nd$sex)
  expect_equal(predict(fit, nd_chr, times = tt), ref)
  # A one-row newdata with a single level present; no rows at all.
  expect_equal(predict(fit, nd_chr[2, ], times = tt), ref[2, , drop = FALSE])
  expect_equal(dim(predict(fit, nd[0, ], times = tt, se.fit = TRUE)$upper),
               c(0L, 4L))
})

test_that("without times each row is predicted at its own exit time", {
  fit <- fits$hazard
  own <- predict(fit)
  expect_length(own, nrow(lung2))
  i <- c(1, 50, 120)
  full <- predict(fit, lung2[i, ], times = lung2$time[i])
  expect_equal(unname(own[i]), unname(diag(full)))
  expect_equal(predict(fit, lung2[i, ]), own[i], ignore_attr = TRUE)
  expect_equal(predict(fit, lung2[i, ], type = "rmst"),
               diag(predict(fit, lung2[i, ], type = "rmst",
                            times = lung2$time[i])),
               ignore_attr = TRUE)
  # Delayed entry: prediction at the stop time, unconditional on entry.
  d <- lung2
  d$start <- 0
  fit_ct <- rp_fit(survival::Surv(start, time, status) ~ age + sex, data = d,
                   df = 3, tvc = list(age = 1))
  expect_equal(predict(fit_ct, d[i, ]), predict(fit, lung2[i, ]),
               tolerance = 1e-6)
  # Only the time is read, not the event indicator; times = NULL is no times.
  no_status <- lung2[i, c("time", "age", "sex")]
  for (type in c("surv", "hazard", "rmst")) {
    expect_identical(predict(fit, no_status, type = type),
                     predict(fit, lung2[i, ], type = type), info = type)
  }
  expect_identical(predict(fit, no_status, times = NULL), predict(fit, lung2[i, ]))
  expect_identical(predict(fit, times = NULL, se.fit = TRUE), predict(fit, se.fit = TRUE))
  expect_identical(predict(fit_ct, d[i, c("time", "age", "sex")]), predict(fit_ct, d[i, ]))
  # A time transformed in the response is read as it was fitted.
  fit_y <- rp_fit(survival::Surv(time / 365.25, status == 2) ~ age + sex, data = lung2,
                  df = 3)
  expect_equal(predict(fit_y, no_status, type = "cumhaz"),
               diag(predict(fit_y, no_status, type = "cumhaz", times = lung2$time[i] / 365.25)),
               ignore_attr = TRUE)
  # No covariates: the fitted data are not needed again.
  fit0 <- rp_fit(survival::Surv(time, status) ~ 1, data = lung2, df = 2)
  expect_length(predict(fit0), nrow(lung2))
  expect_equal(dim(predict(fit0, times = c(1, 2))), c(nrow(lung2), 2L))
})

test_that("rows with missing covariates or times give NA", {
  fit <- fits$hazard
  nd_na <- rbind(nd, data.frame(age = NA, sex = "male"))
  res <- predict(fit, nd_na, times = tt, se.fit = TRUE)
  expect_true(all(is.na(res$fit[4, ])) && all(is.na(res$upper[4, ])))
  expect_equal(res$fit[1:3, ], predict(fit, nd, times = tt))
  d <- lung2[1:3, ]
  d$time[2] <- NA
  expect_equal(is.na(predict(fit, d, type = "quantile")[, 1]), rep(FALSE, 3),
               ignore_attr = TRUE)
  expect_equal(is.na(predict(fit, d)), c(FALSE, TRUE, FALSE), ignore_attr = TRUE)
})

test_that("a model without covariates predicts for any newdata", {
  f0 <- rp_fit(survival::Surv(time, status) ~ 1, data = lung2, df = 2)
  at <- predict(f0, data.frame(z = 1:2), times = tt, se.fit = TRUE)
  ref <- predict(f0, times = tt, se.fit = TRUE)
  expect_equal(dim(at$fit), c(2L, length(tt)))
  expect_equal(at$fit[2, ], ref$fit[1, ])
  expect_equal(at$upper[1, ], ref$upper[1, ])
  own <- predict(f0, lung2[1:3, ])
  expect_equal(unname(own), unname(predict(f0, times = lung2$time[1:3])[1, ]))
})

test_that("a missing covariate named like a function is missing, not the function", {
  # exists() would find base::t() for a column t that newdata lacks.
  d <- transform(lung2, t = age, c = sex)
  fit_t <- rp_fit(survival::Surv(time, status) ~ t + c, data = d, df = 1)
  expect_error(predict(fit_t, data.frame(age = 50, c = "male"), times = 100),
               "`newdata` lacks the variable t used by the model.", fixed = TRUE)
  expect_error(predict(fit_t, data.frame(age = 50), times = 100),
               "`newdata` lacks the variables t, c used by the model.", fixed = TRUE)
  # A constant of the formula's environment is still found there.
  centre <- 60
  fit_c <- rp_fit(survival::Surv(time, status) ~ I(age - centre), data = lung2, df = 1)
  expect_equal(predict(fit_c, data.frame(age = 60), times = 100),
               predict(fit_c, data.frame(age = 60, centre = 60), times = 100))
})

test_that("variables found outside newdata are an error, not a wrong-length result", {
  S <- survival::Surv(lung2$time, lung2$status)
  age <- lung2$age
  f <- rp_fit(S ~ age + lung2$sex, data = lung2, df = 1)
  expect_error(predict(f, lung2[1:3, ], times = 100),
               "give other numbers of rows for the 3 rows of `newdata`")
  f <- rp_fit(S ~ lung2$age, df = 1)
  expect_error(predict(f, lung2[1:3, ], times = 100),
               sprintf("give %d rows for the 3 rows of `newdata`", nrow(lung2)))
  expect_error(predict(f, lung2[1:3, ]),
               "read from the response S of the model, so `newdata` needs the variable S")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_error(plot(f, newdata = lung2[1:2, ]), "rows of `newdata`")
})

test_that("bad arguments give informative errors", {
  fit <- fits$hazard
  cases <- list(
    list(quote(predict(fit, nd, type = "survival")), "`type` must be one of"),
    list(quote(predict(fit, nd, times = c(1, 0))), "`times` must be positive"),
    list(quote(predict(fit, nd, times = "a")), "`times` must be a numeric vector"),
    list(quote(predict(fit, nd, type = "rmst", times = -1)), "horizons"),
    list(quote(predict(fit, nd, type = "quantile", p = c(0.5, 1))),
         "`p` must be probabilities"),
    list(quote(predict(fit, nd, type = "quantile", times = 1)),
         "`times` is not used"),
    list(quote(predict(fit, nd, times = 1, p = 0.2)), "`p` is used only"),
    list(quote(predict(fit, nd, times = 1, level = 95)), "`level` must be"),
    list(quote(predict(fit, nd, times = 1, se.fit = "yes")), "`se.fit` must be"),
    list(quote(predict(fit, nd, times = 1, interval = "confidence")),
         "no argument interval"),
    list(quote(predict(fit, nd["age"], times = 1)), "lacks the variable sex"),
    list(quote(predict(fit, nd)), "read from time in the response survival::Surv(time, status) of the model, so `newdata` needs the variable time;"),
    list(quote(predict(fit, data.frame(age = 50, sex = "unknown"), times = 1)),
         "new level"),
    list(quote(predict(fit, data.frame(age = "50", sex = "male"), times = 1)),
         "In `newdata`, variable 'age' was fitted with type"),
    list(quote(predict(fit, 1:3, times = 1)), "`newdata` must be a data frame")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE,
                 info = deparse(case[[1]]))
  }
  bad <- fit
  bad$var[] <- NA
  # Without a usable variance: the estimates, NA limits and one warning.
  expect_warning(r <- predict(bad, nd, times = 1, se.fit = TRUE),
                 "no usable variance matrix")
  expect_equal(r$fit, predict(fit, nd, times = 1))
  expect_true(all(is.na(c(r$se.fit, r$lower, r$upper))))
})

options(old_threads)
