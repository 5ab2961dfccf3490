# What combines with what (the table in ?rp_fit): every family with the
# features it takes, each cell held by an oracle that does not use the
# fitter. The fitted model's own predictions (net survival and excess
# hazard per row, at the estimate and at coefficients moved by a small
# step) give a plain-R log-likelihood; at the fit's estimate its central
# differences must vanish. A fit that leaves out a term of its likelihood
# (a background hazard ignored, say) is off its maximum there by far more
# than the tolerance. The cells a family cannot take are refused with a
# message that names both parts.

combo_data <- function(n = 400, seed = 11, cure = 0) {
  set.seed(seed)
  d <- data.frame(x = rnorm(n), age = runif(n, 50, 80), sex = sample(1:2, n, TRUE),
                  id = rep(seq_len(n / 5), each = 5))
  z <- rgamma(n / 5, shape = 2, rate = 2)[d$id]
  excess <- (-log(runif(n)) / (0.3 * exp(0.4 * d$x) * z))^(1 / 1.2)
  excess[runif(n) < cure] <- Inf
  other <- rexp(n, 0.03 * exp(0.08 * (d$age - 65)))
  cens <- runif(n, 2, 12)
  d$time <- pmin(excess, other, cens)
  d$status <- as.integer(pmin(excess, other) <= cens)
  d$dx <- as.Date("1990-01-01") + sample(0:5000, n, TRUE)
  d$agedays <- d$age * 365.241
  d$sexc <- c("male", "female")[d$sex]
  d$entry <- ifelse(runif(n) < 0.3, d$time * runif(n, 0, 0.5), 0)
  d$w <- sample(1:3, n, TRUE)
  d$wc <- (d$id %% 3) + 1
  d$bh <- 0.002 + 0.0005 * (d$age - 50)
  d$l <- ifelse(d$status == 1, d$time * 0.8, d$time)
  d$r <- ifelse(d$status == 1, d$time * 1.25, NA)
  d
}

# Per-row net survival and excess hazard of `fit` with coefficients `beta`
# at `times` (one per row), conditional on frailty 1 for a frailty fit.
# (Each row at every time, of which the diagonal is kept: the fits'
# response variables differ by family.)
combo_rows <- function(fit, beta, data, times) {
  fit$coefficients[] <- beta
  at <- function(type) diag(predict(fit, data, type = type, times = times))
  list(S = at("surv"), h = at("hazard"))
}

combo_surv <- function(fit, beta, data, times) {
  S <- rep(1, length(times))
  pos <- times > 0
  if (any(pos)) S[pos] <- combo_rows(fit, beta, data[pos, , drop = FALSE], times[pos])$S
  S
}

# The log-likelihood contributions of right-censored rows with delayed
# entry and a background hazard `bh` (0 for none), leaving out the expected
# cumulative hazard, as the fits report it; weighted.
combo_rows_loglik <- function(fit, beta, data, w, bh, entry) {
  ex <- combo_rows(fit, beta, data, data$time)
  S0 <- combo_surv(fit, beta, data, entry)
  ev <- data$status == 1
  w * (ifelse(ev, log(ifelse(ev, bh + ex$h, 1)), 0) + log(ex$S) - log(S0))
}

combo_loglik <- function(...) sum(combo_rows_loglik(...))

# The marginal log-likelihood of a shared gamma or log-normal frailty that
# multiplies the excess hazard, by integrate() per cluster; with delayed
# entry, conditional on every row of the cluster surviving to its entry.
combo_frailty_loglik <- function(fit, beta, data, bh, dist, theta,
                                 entry = numeric(nrow(data))) {
  ex <- combo_rows(fit, beta, data, data$time)
  H <- -log(ex$S)
  H0 <- -log(combo_surv(fit, beta, data, entry))
  # Over s = log Z, on the log scale: smooth, and finite at both ends.
  marginal <- function(logf) {
    g <- function(s) vapply(s, function(ss) {
      dens <- if (dist == "gamma") {
        stats::dgamma(exp(ss), shape = 1 / theta, rate = 1 / theta, log = TRUE) + ss
      } else stats::dnorm(ss, sd = sqrt(theta), log = TRUE)
      exp(logf(exp(ss)) + dens)
    }, numeric(1))
    log(stats::integrate(g, -60, 8, rel.tol = 1e-11, subdivisions = 1000L)$value)
  }
  cl <- split(seq_len(nrow(data)), data$id)
  sum(vapply(cl, function(i) {
    ev <- i[data$status[i] == 1]
    marginal(function(z) sum(log(bh[ev] + z * ex$h[ev])) - z * sum(H[i])) -
      if (any(entry[i] > 0)) marginal(function(z) -z * sum(H0[i])) else 0
  }, numeric(1)))
}

# The log-likelihood contributions of interval-censored rows from the
# total survival S*(t) R(t), conditional on survival to entry, with S* from
# survival::survexp() along each row's own ages and calendar times (`life`
# FALSE: no table); weighted.
combo_interval_rows <- function(fit, beta, data, life, w = rep(1, nrow(data)),
                                entry = numeric(nrow(data))) {
  star <- function(t, i = seq_len(nrow(data))) {
    if (!life) return(rep(1, length(t)))
    rows <- data[i, , drop = FALSE]
    rows$t_days <- t * 365.241
    survival::survexp(t_days ~ 1, data = rows, ratetable = survival::survexp.us,
                      rmap = list(age = agedays, sex = sexc, year = dx), cohort = FALSE)
  }
  right <- is.na(data$r)
  Rl <- combo_surv(fit, beta, data, data$l)
  Rr <- rep(0, nrow(data))
  Rr[!right] <- combo_surv(fit, beta, data[!right, ], data$r[!right])
  Sl <- star(data$l)
  Sr <- rep(0, nrow(data))
  Sr[!right] <- star(data$r[!right], which(!right))
  S0 <- combo_surv(fit, beta, data, entry)
  if (any(entry > 0)) S0[entry > 0] <- S0[entry > 0] * star(entry[entry > 0], which(entry > 0))
  w * (log(Sl * Rl - Sr * Rr) - log(S0))
}

combo_interval_loglik <- function(...) sum(combo_interval_rows(...))

# The sandwich V (sum_c U_c U_c') V of per-row contributions `rows(beta)`,
# with U_c the central-difference scores summed within clusters `cl` and V
# the model-based variance.
combo_sandwich <- function(rows, beta, V, cl, h = 1e-5) {
  U <- vapply(seq_along(beta), function(j) {
    e <- replace(numeric(length(beta)), j, h)
    (rows(beta + e) - rows(beta - e)) / (2 * h)
  }, numeric(length(cl)))
  U <- rowsum(U, cl)
  V %*% crossprod(U) %*% V
}

# The Newton decrement g' V g of the plain-R log-likelihood at the fit's
# estimate, with g its central differences and V the fit's variance: the
# squared distance, in standard errors, from the estimate to the maximum
# of the oracle's likelihood. Scale-free: 1e-4 is a hundredth of a
# standard error.
combo_decrement <- function(f, beta, V, h = 1e-5) {
  g <- vapply(seq_along(beta), function(j) {
    e <- replace(numeric(length(beta)), j, h)
    (f(beta + e) - f(beta - e)) / (2 * h)
  }, numeric(1))
  V <- V[seq_along(beta), seq_along(beta), drop = FALSE]
  sum(g * (V %*% g))
}

combo_rmap <- quote(list(age = agedays, sex = sexc, year = dx))

# rp_fit() called as a user would, with the columns of `data` named in the
# call (`bhazard = bh`), and the extra arguments given as a list.
combo_fit <- function(formula, data, ...) {
  cl <- as.call(c(list(quote(rp_fit), formula = formula, data = quote(dat), df = 2,
                       threads = 1), list(...)))
  eval(cl, list(dat = data), environment())
}

test_that("every family with each feature it takes maximises its own likelihood", {
  d <- combo_data()
  dc <- combo_data(seed = 12, cure = 0.35)
  life <- list(ratetable = survival::survexp.us, rmap = combo_rmap)
  cells <- list(
    list("ordinary, life table", survival::Surv(time, status) ~ x, d, life, "table"),
    list("ordinary, bhazard, weights, entry, tvc", survival::Surv(time, status) ~ x, d,
         list(bhazard = quote(bh), weights = quote(w), entry = quote(entry),
              tvc = list(x = 1)), "bh"),
    list("non-mixture cure, life table", survival::Surv(time, status) ~ x, dc,
         c(life, cure = TRUE), "table"),
    list("non-mixture cure, bhazard, weights, entry", survival::Surv(time, status) ~ x, dc,
         list(cure = TRUE, bhazard = quote(bh), weights = quote(w), entry = quote(entry)), "bh"),
    list("mixture cure, life table, cure_formula", survival::Surv(time, status) ~ x, dc,
         c(life, cure = "mixture", cure_formula = ~ x), "table"),
    list("mixture cure, bhazard, weights, entry, tvc", survival::Surv(time, status) ~ x, dc,
         list(cure = "mixture", bhazard = quote(bh), weights = quote(w), entry = quote(entry),
              tvc = list(x = 1)), "bh"))
  for (cell in cells) {
    fit <- suppressWarnings(do.call(combo_fit, c(list(cell[[2]], cell[[3]]), cell[[4]]), quote = TRUE))
    dat <- cell[[3]]
    w <- if (is.null(cell[[4]]$weights)) rep(1, nrow(dat)) else dat$w
    entry <- if (is.null(cell[[4]]$entry)) numeric(nrow(dat)) else dat$entry
    bh <- if (cell[[5]] == "bh") dat$bh else fit$bhazard
    expect_true(isTRUE(fit$relative), info = cell[[1]])
    ll <- function(b) combo_loglik(fit, b, dat, w, bh, entry)
    beta <- coef(fit)
    expect_equal(ll(beta), fit$loglik, tolerance = 1e-9, info = cell[[1]])
    expect_lt(combo_decrement(ll, beta, vcov(fit)), 1e-4)
  }
})

test_that("a life table changes a fit of every family, and a table of old ages more", {
  d <- combo_data()
  rmap95 <- quote(list(age = 0 * agedays + 95 * 365.241, sex = sexc, year = dx))
  forms <- list(ordinary = list(survival::Surv(time, status) ~ x),
                interval = list(survival::Surv(l, r, type = "interval2") ~ x),
                gamma = list(survival::Surv(time, status) ~ x + frailty(id)),
                gaussian = list(survival::Surv(time, status) ~ x + frailty(id, distribution = "gaussian")))
  for (nm in names(forms)) {
    plain <- suppressWarnings(combo_fit(forms[[nm]][[1]], d))
    rel <- suppressWarnings(combo_fit(forms[[nm]][[1]], d, ratetable = survival::survexp.us,
                                      rmap = combo_rmap))
    old <- suppressWarnings(combo_fit(forms[[nm]][[1]], d, ratetable = survival::survexp.us,
                                      rmap = rmap95))
    expect_gt(max(abs(coef(rel) - coef(plain))), 1e-3, label = nm)
    expect_gt(max(abs(coef(old) - coef(rel))), 1e-2, label = nm)
  }
})

test_that("a shared frailty with a background hazard maximises the marginal likelihood", {
  d <- combo_data()
  cells <- list(
    list("gamma", "bhazard", list(bhazard = quote(bh))),
    list("gamma", "table", list(ratetable = survival::survexp.us, rmap = combo_rmap)),
    list("gamma", "bhazard, entry, tvc",
         list(bhazard = quote(bh), entry = quote(entry), tvc = list(x = 1))),
    list("gaussian", "bhazard", list(bhazard = quote(bh))),
    list("gaussian", "table, entry",
         list(ratetable = survival::survexp.us, rmap = combo_rmap, entry = quote(entry))))
  for (cell in cells) {
    dist <- cell[[1]]
    f <- if (dist == "gamma") survival::Surv(time, status) ~ x + frailty(id) else
      survival::Surv(time, status) ~ x + frailty(id, distribution = "gaussian")
    fit <- do.call(combo_fit, c(list(f, d), cell[[3]]), quote = TRUE)
    bh <- if (is.null(cell[[3]]$bhazard)) fit$bhazard else d$bh
    entry <- if (is.null(cell[[3]]$entry)) numeric(nrow(d)) else d$entry
    theta <- fit$frailty$variance
    info <- paste(dist, cell[[2]])
    expect_gt(theta, 0)
    ll <- function(b) combo_frailty_loglik(fit, b, d, bh, dist, theta, entry)
    beta <- coef(fit)
    expect_equal(ll(beta), fit$loglik, tolerance = 1e-7, info = info)
    expect_lt(combo_decrement(ll, beta, vcov(fit), h = 1e-4), 1e-4)
  }
})

test_that("interval-censored rows with a life table maximise the probability of the total survival", {
  d <- combo_data()
  cells <- list(
    list("table", list(ratetable = survival::survexp.us, rmap = combo_rmap), TRUE),
    list("table, weights, entry, tvc, odds",
         list(ratetable = survival::survexp.us, rmap = combo_rmap, weights = quote(w),
              entry = quote(entry), tvc = list(x = 1), scale = "odds"), TRUE),
    list("no table", list(), FALSE))
  for (cell in cells) {
    fit <- do.call(combo_fit, c(list(survival::Surv(l, r, type = "interval2") ~ x, d),
                                cell[[2]]), quote = TRUE)
    w <- if (is.null(cell[[2]]$weights)) rep(1, nrow(d)) else d$w
    entry <- if (is.null(cell[[2]]$entry)) numeric(nrow(d)) else d$entry
    ll <- function(b) combo_interval_loglik(fit, b, d, life = cell[[3]], w = w, entry = entry)
    if (!cell[[3]]) expect_equal(ll(coef(fit)), fit$loglik, tolerance = 1e-9)
    expect_lt(combo_decrement(ll, coef(fit), vcov(fit)), 1e-4)
  }
})

test_that("the robust and cluster variances of every family are the sandwich of its own scores", {
  d <- combo_data()
  dc <- combo_data(seed = 12, cure = 0.35)
  life <- list(ratetable = survival::survexp.us, rmap = combo_rmap)
  cells <- list(
    list("ordinary, life table, robust", survival::Surv(time, status) ~ x, d,
         c(life, robust = TRUE), "rows"),
    list("non-mixture cure, bhazard, weights, cluster", survival::Surv(time, status) ~ x, dc,
         list(cure = TRUE, bhazard = quote(bh), weights = quote(w), cluster = quote(id)), "rows"),
    list("mixture cure, entry, cluster", survival::Surv(time, status) ~ x, dc,
         list(cure = "mixture", entry = quote(entry), cluster = quote(id)), "rows"),
    list("interval, life table, weights, cluster", survival::Surv(l, r, type = "interval2") ~ x, d,
         c(life, weights = quote(w), cluster = quote(id)), "interval"))
  for (cell in cells) {
    fit <- suppressWarnings(do.call(combo_fit, c(list(cell[[2]], cell[[3]]), cell[[4]]),
                                    quote = TRUE))
    dat <- cell[[3]]
    a <- cell[[4]]
    w <- if (is.null(a$weights)) rep(1, nrow(dat)) else dat$w
    entry <- if (is.null(a$entry)) numeric(nrow(dat)) else dat$entry
    cl <- if (is.null(a$cluster)) seq_len(nrow(dat)) else dat$id
    rows <- if (cell[[5]] == "interval") {
      function(b) combo_interval_rows(fit, b, dat, life = TRUE, w = w, entry = entry)
    } else {
      bh <- if (is.null(a$bhazard)) (if (is.null(a$ratetable)) 0 else fit$bhazard) else dat$bh
      function(b) combo_rows_loglik(fit, b, dat, w, bh, entry)
    }
    want <- combo_sandwich(rows, coef(fit), fit$naive.var, cl)
    expect_equal(unname(fit$var), unname(want), tolerance = 1e-5, info = cell[[1]])
  }
})

test_that("the combinations a family cannot take are refused, naming both parts", {
  d <- combo_data()
  refused <- list(
    list(survival::Surv(l, r, type = "interval2") ~ x, list(bhazard = quote(bh)), "bhazard.*interval"),
    list(survival::Surv(l, r, type = "interval2") ~ x, list(cure = TRUE), "[Cc]ure.*interval"),
    list(survival::Surv(l, r, type = "interval2") ~ x + frailty(id), list(), "frailty.*interval"),
    list(survival::Surv(time, status) ~ x + frailty(id), list(cure = "mixture"), "[Cc]ure.*frailty"),
    list(survival::Surv(time, status) ~ x + frailty(id), list(robust = TRUE), "frailty.*robust"),
    list(survival::Surv(time, status) ~ x + frailty(id), list(cluster = quote(id)), "frailty.*cluster"),
    list(survival::Surv(time, status) ~ x + frailty(id), list(scale = "odds"), "frailty.*scale"),
    list(survival::Surv(time, status) ~ x + frailty(id), list(weights = quote(w)), "frailty.*weights"),
    list(survival::Surv(time, status) ~ x, list(cure = TRUE, scale = "odds"), "cure.*odds|odds.*cure"))
  for (cell in refused) {
    expect_error(do.call(combo_fit, c(list(cell[[1]], d), cell[[2]]), quote = TRUE), cell[[3]])
  }
})

# Gauss-Legendre nodes and weights on [-1, 1] (Golub-Welsch).
combo_gl <- function(k) {
  b <- seq_len(k - 1) / sqrt(4 * seq_len(k - 1)^2 - 1)
  J <- matrix(0, k, k)
  J[cbind(seq_len(k - 1), 2:k)] <- b
  J[cbind(2:k, seq_len(k - 1))] <- b
  e <- eigen(J, symmetric = TRUE)
  list(x = e$values, w = 2 * e$vectors[1, ]^2)
}

# A row's registry measures by plain-R quadrature: the follow-up from 0 to
# `upper` (years) split where the row's age or calendar time crosses a cell
# of survexp.us, so that S* is smooth on every piece, 20 Gauss nodes a
# piece; S* from survival::survexp(), R and lambda from the fit's own
# predictions. The first piece is cut in halves down to 2^-40 of it: near 0
# the density is a power of time (the spline is linear in log time there),
# which one Gauss piece from 0 integrates only to about 1e-5.
combo_measures <- function(fit, row, upper) {
  cuts <- attr(survival::survexp.us, "cutpoints")
  age_b <- (cuts[[1]] - row$agedays) / 365.241
  cal_b <- as.numeric(cuts[[3]] - row$dx) / 365.241
  br <- sort(unique(c(0, upper, age_b[age_b > 0 & age_b < upper],
                      cal_b[cal_b > 0 & cal_b < upper])))
  br <- sort(c(br, br[2] * 2^-(1:40)))
  gl <- combo_gl(20)
  a <- head(br, -1)
  h <- diff(br) / 2
  u <- as.vector(outer(gl$x, h) + rep(a + h, each = 20))
  wt <- as.vector(outer(gl$w, h))
  rows <- row[rep(1, length(u)), ]
  rows$t_days <- u * 365.241
  star <- survival::survexp(t_days ~ 1, data = rows, ratetable = survival::survexp.us,
                            rmap = list(age = agedays, sex = sexc, year = dx), cohort = FALSE)
  R <- as.vector(predict(fit, row, type = "surv", times = u))
  lam <- as.vector(predict(fit, row, type = "hazard", times = u))
  list(crude_disease = sum(wt * star * R * lam), lifeexp = sum(wt * star * R),
       lifeexp_expected = sum(wt * star))
}

test_that("the registry measures of every family with a life table are its own integrals", {
  d <- combo_data(seed = 12, cure = 0.35)
  life <- list(ratetable = survival::survexp.us, rmap = combo_rmap)
  fams <- list(ordinary = list(survival::Surv(time, status) ~ x),
               nonmixture = list(survival::Surv(time, status) ~ x, cure = TRUE),
               mixture = list(survival::Surv(time, status) ~ x, cure = "mixture",
                              cure_formula = ~ x),
               interval = list(survival::Surv(l, r, type = "interval2") ~ x))
  rows <- d[c(3, 8), ]
  for (nm in names(fams)) {
    fit <- suppressWarnings(do.call(combo_fit, c(list(fams[[nm]][[1]], d), fams[[nm]][-1], life),
                                    quote = TRUE))
    for (i in seq_len(nrow(rows))) {
      row <- rows[i, ]
      horizon <- (110 * 365.241 - row$agedays) / 365.241
      at5 <- combo_measures(fit, row, 5)
      whole <- combo_measures(fit, row, horizon)
      got <- vapply(c("crude_disease", "lifeexp", "lifeexp_expected"), function(ty) {
        as.vector(predict(fit, row, type = ty, times = if (ty == "crude_disease") 5 else 0,
                          threads = 1))
      }, numeric(1))
      # Life expectancies to 1e-6 relative, as the measures promise; crude
      # probabilities to 1e-7 absolute, not the promised 1e-8: survexp.us
      # moves its calendar cells with each row's birthday, which this
      # oracle's pieces do not follow (test-measures.R holds the 1e-8).
      expect_lt(abs(got[["crude_disease"]] - at5$crude_disease), 1e-7, label = paste(nm, i))
      expect_equal(got[["lifeexp"]], whole$lifeexp, tolerance = 1e-6, info = paste(nm, i))
      expect_equal(got[["lifeexp_expected"]], whole$lifeexp_expected, tolerance = 1e-6,
                   info = paste(nm, i))
    }
  }
})
