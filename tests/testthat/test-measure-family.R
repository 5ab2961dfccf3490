# The registry measures of cure fits (mixture and non-mixture) with a life
# table, against plain-R integrate() of S* R lambda (death from the
# disease), S* R (all-cause survival) and int S* R / S* R (life
# expectancy), with R and lambda the fit's predict() of net survival and
# excess hazard. The table has one constant rate per sex, so that S*(t) =
# exp(-c t) in closed form and smooth: the measures' quadrature is then
# accurate to about 1e-12, and 1e-6 leaves room for any change of its
# panels while a cure proportion left out (a difference of 0.01 to 0.1)
# fails. Standard errors against numerical Jacobians (1e-6, see
# helper-delta.R), standardised measures against the rows' measures, and
# the non-mixture model's restricted cubic spline form, on which its
# measures are computed, against its own design.

old_threads <- options(tavrel.threads = 1)

family_rates <- c(0.02, 0.035)

family_data <- local({
  d <- cure_data()
  set.seed(3)
  d <- d[sample(nrow(d), 600), ]
  d$dx <- as.Date("2001-03-01") + round(stats::runif(nrow(d), 0, 700))
  # A covariate of the cure proportion with negative values.
  d$agec <- d$age - 75
  d
})

family_table <- local({
  rates <- expand.grid(age = 0:100, year = 2000:2030, sex = 1:2)
  rates$rate <- family_rates[rates$sex]
  as_ratetable(rates, by = "sex")
})

# One fit per path: a mixture without and with covariates of the cure
# proportion (a factor shared with eta, and one of its own), a mixture on
# the odds scale with a time-varying effect, and the non-mixture model with
# and without one.
family_fits <- local({
  S <- survival::Surv
  fit <- function(f, ...) {
    rp_fit(f, data = family_data, df = 3, ratetable = family_table,
           rmap = list(age = age * 365.241, year = dx, sex = sex), ...)
  }
  list(
    mixture = fit(S(years, dead) ~ stage, cure = "mixture"),
    mixture_cov = fit(S(years, dead) ~ stage + age, cure = "mixture",
                      cure_formula = ~ stage + agec),
    mixture_odds_tvc = fit(S(years, dead) ~ stage + age, scale = "odds",
                           tvc = list(age = 1), cure = "mixture", cure_formula = ~ agec),
    nonmixture = fit(S(years, dead) ~ stage + age, cure = TRUE),
    nonmixture_tvc = fit(S(years, dead) ~ stage + age, cure = TRUE, tvc = list(age = 1))
  )
})

# Rows to predict: their ends of the table (age 101) come after 41, 23 and
# 6 years.
family_rows <- function() {
  data.frame(stage = factor(c("Localised", "Distant", "Regional"),
                            levels(family_data$stage)),
             age = c(60, 78, 95), agec = c(60, 78, 95) - 75, sex = c(1L, 2L, 2L),
             dx = as.Date("2001-06-01"))
}

# The oracle of one row `r` (a one-row data frame): the measures at
# `times` (increasing) given survival to `start` (0: from diagnosis), and
# the life expectancies from each of `from` (increasing; NULL for none).
family_oracle <- function(fit, r, times, start, from = NULL) {
  c0 <- family_rates[r$sex]
  end <- 101 - r$age
  Sst <- function(t) exp(-c0 * t)
  R <- function(t) as.vector(predict(fit, r, times = pmax(t, 1e-300)))
  lambda <- function(t) {
    as.vector(predict(fit, r, type = "hazard", times = pmax(t, 1e-300)))
  }
  # The integrals over consecutive pieces between the points `at`, split at
  # the last knot, where a non-mixture hazard reaches 0.
  pieces <- function(f, at) {
    k <- exp(max(fit$knots))
    vapply(seq_len(length(at) - 1L), function(j) {
      br <- sort(unique(c(at[j], at[j + 1L], k[k > at[j] & k < at[j + 1L]])))
      sum(vapply(seq_len(length(br) - 1L), function(i) {
        stats::integrate(f, br[i], br[i + 1L], rel.tol = 1e-12, abs.tol = 0,
                         subdivisions = 500L)$value
      }, numeric(1)))
    }, numeric(1))
  }
  s0 <- if (start > 0) Sst(start) * R(start) else 1
  allcause <- vapply(times, function(t) Sst(t) * R(t), numeric(1)) / s0
  disease <- cumsum(pieces(function(u) Sst(u) * R(u) * lambda(u), c(start, times))) / s0
  out <- list(allcause = allcause, crude_disease = disease,
              crude_other = 1 - allcause - disease)
  if (is.null(from)) return(out)
  inside <- from < end
  tail <- rev(cumsum(rev(pieces(function(u) Sst(u) * R(u), c(from[inside], end)))))
  at_from <- Sst(from[inside]) * ifelse(from[inside] > 0, R(from[inside]), 1)
  le <- numeric(length(from))
  le[inside] <- tail / at_from
  le_expected <- ifelse(inside, -expm1(-c0 * (end - from)) / c0, 0)
  c(out, list(lifeexp = le, lifeexp_expected = le_expected, lel = le_expected - le))
}

test_that("a non-mixture fit is the same model on the restricted cubic spline", {
  # Log times below, between and beyond the knots (eta constant from the
  # last on); the design, its derivative and eta of the link model with the
  # coefficients J theta are those of the cure basis.
  for (name in c("nonmixture", "nonmixture_tvc")) {
    fit <- family_fits[[name]]
    link <- tavrel:::rcs_link_model(fit)
    Z <- tavrel:::prediction_data(fit, family_rows(), FALSE)$Z
    u <- seq(min(fit$knots) - 2, max(fit$knots) + 3, length.out = 60)
    Zu <- Z[rep(1:3, each = length(u)), , drop = FALSE]
    uu <- rep(u, 3)
    for (deriv in c(FALSE, TRUE)) {
      X <- tavrel:::rp_design(fit$basis, uu, Zu, deriv = deriv)
      XJ <- tavrel:::rp_design(link$model$basis, uu, Zu, deriv = deriv) %*% link$J
      expect_equal(unname(XJ), unname(X), tolerance = 1e-12, info = paste(name, deriv))
    }
    expect_equal(tavrel:::rp_evaluate(link$model, Zu, uu)$eta,
                 tavrel:::rp_evaluate(fit, Zu, uu)$eta, tolerance = 1e-12, info = name)
  }
})

test_that("cure fits' measures of a row integrate their net survival and excess hazard", {
  nd <- family_rows()
  times <- c(0.5, 2, 8)
  from <- c(0, 3, 10)
  for (name in names(family_fits)) {
    fit <- family_fits[[name]]
    for (start in c(0, 0.3)) {
      oracle <- lapply(seq_len(nrow(nd)), function(i) {
        family_oracle(fit, nd[i, ], times, start, if (start == 0) from)
      })
      for (type in c("allcause", "crude_disease", "crude_other", "lifeexp",
                     "lifeexp_expected", "lel")) {
        life <- type %in% c("lifeexp", "lifeexp_expected", "lel")
        if (life && start > 0) next
        got <- predict(fit, nd, type = type, times = if (life) from else times,
                       start = start)
        want <- do.call(rbind, lapply(oracle, `[[`, type))
        expect_equal(unname(got), want, tolerance = 1e-6,
                     info = paste(name, type, "start", start))
      }
    }
  }
})

test_that("standard errors of cure fits' measures equal numerical ones", {
  nd <- family_rows()
  pop <- family_data[1:40, ]
  w <- seq(0.5, 2, length.out = nrow(pop))
  # The paths with the most parts: covariates of the cure proportion,
  # time-varying effects, the odds scale.
  for (name in c("mixture_cov", "mixture_odds_tvc", "nonmixture_tvc")) {
    fit <- family_fits[[name]]
    for (type in c("allcause", "crude_disease", "crude_other", "lifeexp", "lel")) {
      life <- type %in% c("lifeexp", "lel")
      times <- if (life) c(0, 3) else c(0.5, 4)
      start <- if (life) 0 else 0.3
      info <- paste(name, type)
      p <- predict(fit, nd, type = type, times = times, start = start, se.fit = TRUE)
      num <- numeric_se(fit, function(f) {
        as.vector(predict(f, nd, type = type, times = times, start = start))
      })
      expect_equal(as.vector(p$se.fit), num, tolerance = 1e-6, info = info)
      st <- rp_standardise(fit, pop, type = type, times = times, weights = w)
      num <- numeric_se(fit, function(f) {
        rp_standardise(f, pop, type = type, times = times, weights = w)$estimate
      })
      expect_equal(st$std.error, num, tolerance = 1e-6, info = info)
    }
  }
})

test_that("cure fits' standardised measures are the population's averages of the rows'", {
  nd <- family_rows()
  w <- c(0.2, 0.5, 0.3)
  times <- c(0.5, 2, 8)
  from <- c(0, 3, 10)
  c0 <- family_rates[nd$sex]
  for (name in names(family_fits)) {
    fit <- family_fits[[name]]
    std <- function(type, t, at = NULL) {
      st <- rp_standardise(fit, nd, at = at, type = type, times = t, weights = w)
      unname(st$estimate)
    }
    mean_of <- function(type, t, data = nd) {
      unname(colSums(w * predict(fit, data, type = type, times = t)))
    }
    # The standardised measures' shared nodes are not the rows' own, which
    # split at the table's cells: the crude probabilities of these rows,
    # whose distant stage's excess density is steep early on, differ by up
    # to about 1e-7 relative (held to the 1e-6 of the header).
    for (type in c("allcause", "crude_disease", "crude_other")) {
      expect_equal(std(type, times), mean_of(type, times), tolerance = 1e-6,
                   info = paste(name, type))
    }
    expect_equal(std("expected", times), colSums(w * exp(-outer(c0, times))),
                 tolerance = 1e-12, info = name)
    # Life expectancies: the integrals of the mean all-cause survival from
    # each time on, over its value there. The standardised measures
    # integrate on shared nodes and the rows' measures on their own, two
    # quadratures each within about 1e-9 relative of the rows' integrate()
    # oracle (held to 1e-8 here), so they are held to each other at 1e-8.
    A <- unname(cbind(1, predict(fit, nd, type = "allcause", times = from[-1])))
    le <- unname(predict(fit, nd, type = "lifeexp", times = from))
    ors <- lapply(seq_len(nrow(nd)), function(i) family_oracle(fit, nd[i, ], from[-1], 0, from))
    oA <- cbind(1, do.call(rbind, lapply(ors, `[[`, "allcause")))
    ole <- do.call(rbind, lapply(ors, `[[`, "lifeexp"))
    E <- exp(-outer(c0, from))
    lee <- unname(predict(fit, nd, type = "lifeexp_expected", times = from))
    std_le <- colSums(w * ole * oA) / colSums(w * oA)
    std_lel <- colSums(w * lee * E) / colSums(w * E) - std_le
    expect_equal(std("lifeexp", from), std_le, tolerance = 1e-8, info = name)
    expect_equal(colSums(w * le * A) / colSums(w * A), std_le, tolerance = 1e-8, info = name)
    expect_equal(std("lel", from), std_lel, tolerance = 1e-8, info = name)
    expect_equal(std("lifeexp", from), colSums(w * le * A) / colSums(w * A),
                 tolerance = 1e-8, info = name)
    expect_equal(std("lel", from), colSums(w * lee * E) / colSums(w * E) -
                   colSums(w * le * A) / colSums(w * A), tolerance = 1e-8, info = name)
    # Levels of `at` set the covariates of eta and of the cure proportion
    # (agec is one of the cure proportion's only).
    ats <- list(list(stage = "Distant"))
    if ("agec" %in% all.vars(fit$call$cure_formula)) {
      ats <- c(ats, list(list(agec = -10)))
    }
    for (at in ats) {
      set <- nd
      set[[names(at)]] <- if (is.factor(nd[[names(at)]])) {
        factor(at[[1]], levels(nd[[names(at)]]))
      } else at[[1]]
      expect_equal(std("crude_disease", times, at), mean_of("crude_disease", times, set),
                   tolerance = 1e-6, info = paste(name, names(at)))
    }
  }
})

test_that("cure fits' compiled sums equal the R reference sums", {
  nd <- family_rows()
  for (name in c("mixture_cov", "mixture_odds_tvc", "nonmixture_tvc")) {
    fit <- family_fits[[name]]
    Z <- tavrel:::prediction_data(fit, nd, FALSE)$Z
    life <- tavrel:::measure_life(fit, "allcause")
    life$threads <- 1L
    co <- tavrel:::measure_coords(fit, life, nd)
    for (type in c("allcause", "crude_disease", "crude_other", "lifeexp", "lel")) {
      t <- if (type %in% c("lifeexp", "lel")) c(0, 3, 10) else c(0.5, 2, 8)
      sm <- function(reference) {
        tavrel:::standardised_measure(fit, type, list(Z), list(co), c(0.2, 0.5, 0.3), t,
                                      TRUE, life, reference = reference)[[1]]
      }
      own <- sm(FALSE)
      ref <- sm(TRUE)
      expect_equal(own$fit, ref$fit, tolerance = 1e-12, info = paste(name, type))
      expect_equal(own$G, ref$G, tolerance = 1e-12, info = paste(name, type))
    }
  }
  # The mixture's several sums over a population split between threads:
  # the same bits.
  fit <- family_fits$mixture_cov
  for (type in c("crude_disease", "lel")) {
    t <- if (type == "lel") c(0, 5) else c(1, 5)
    st <- function(threads) {
      rp_standardise(fit, family_data[rep(1:600, 4), ], type = type, times = t,
                     threads = threads)
    }
    expect_identical(st(2L), st(1L), info = type)
  }
})

test_that("crude probabilities of cure fits stack to one and are the rows' measures", {
  nd <- family_rows()[1:2, ]
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  for (name in c("mixture_cov", "nonmixture")) {
    fit <- family_fits[[name]]
    cd <- plot(fit, nd, type = "crude", times = c(1, 5))
    expect_equal(cd$disease + cd$other + cd$alive, rep(1, nrow(cd)), tolerance = 1e-14)
    late <- cd$time > 0
    expect_equal(cd$disease[late],
                 as.vector(t(predict(fit, nd, type = "crude_disease", times = c(1, 5)))),
                 tolerance = 1e-8, info = name)
    expect_equal(cd$alive[late],
                 as.vector(t(predict(fit, nd, type = "allcause", times = c(1, 5)))),
                 tolerance = 1e-10, info = name)
    all <- plot(fit, type = "crude", times = 5)
    st <- rp_standardise(fit, type = "crude_disease", times = 5)
    expect_equal(all$disease[2], st$estimate, tolerance = 1e-12, info = name)
  }
})

options(old_threads)
