# Interval-censored data with a life table, narrow intervals, and the
# convergence checks on interval fits.
#
# Tolerances: the routine and the plain-R oracles add the same terms in a
# different order (1e-10 relative); central differences with a step of
# 1e-5 are compared at 1e-6; survexp() walks the same table cells as the
# fit (1e-9 on a log-likelihood of some hundreds).

# Plain-R log-likelihood of the total survival S*(t) S(t) of rows with
# status codes 0-3, delayed entry and weights: `at` and `al` the expected
# cumulative hazards from entry to t and to l, `hs` the expected hazard at
# t. The expected cumulative hazard from entry to each row's left end (t
# for events and right-censored rows, l for intervals) is added back, as
# the fit leaves it out.
ic_total_oracle <- function(beta, X, dX, XL, X0, entry, logt, status, scale, w, hs, al, at) {
  total <- 0
  for (i in seq_len(nrow(X))) {
    if (w[i] == 0) next
    ls <- function(M) oracle_link(sum(M[i, ] * beta), scale)
    v <- ls(X)$log_surv
    u0 <- if (entry[i] > 0) ls(X0)$log_surv else 0
    c <- switch(status[i] + 1,
      v - at[i] + at[i],
      {
        h <- sum(dX[i, ] * beta) / exp(logt[i]) * exp(ls(X)$log_hslope)
        log(hs[i] + h) + v - at[i] + at[i]
      },
      log(exp(u0) - exp(v - at[i])),
      log(exp(ls(XL)$log_surv - al[i]) - exp(v - at[i])) + al[i])
    total <- total + w[i] * (c - u0)
  }
  -total
}

test_that("the interval routine with a life table matches the total-survival likelihood and its derivatives", {
  set.seed(4)
  n <- 120
  X <- cbind(1, matrix(rnorm(n * 2, sd = 0.4), n))
  XL <- X
  XL[, -1] <- XL[, -1] - runif(n * 2, 0.2, 0.6)
  dX <- cbind(0, matrix(runif(n * 2, 0.3, 1), n))
  X0 <- XL
  X0[, -1] <- X0[, -1] - 0.4
  entry <- ifelse(runif(n) < 0.3, 1, 0)
  status <- rep(0:3, length.out = n)
  w <- sample(c(0, 1, 2.5), n, TRUE)
  al <- ifelse(status == 3, runif(n, 0, 0.3), 0)
  at <- al + runif(n, 0, 0.4)
  hs <- ifelse(status == 1, runif(n, 0, 0.5), 0)
  # One event with a negative excess hazard that the background keeps defined.
  dX[2, ] <- c(0, -0.05, 0)
  hs[2] <- 2
  beta <- c(-0.5, 0.8, 0.6)
  logt <- rnorm(n, sd = 0.3)
  for (scale in c("hazard", "odds", "normal")) {
    call <- function(b, hessian = TRUE) {
      rp_negloglik_interval(b, X, dX, XL, X0, entry, logt, status, scale, weights = w,
                            hessian = hessian, scores = hessian, bhazard = hs,
                            cumhaz_left = al, cumhaz_exit = at)
    }
    r <- call(beta)
    expect_identical(r$penalised, 0)
    ref <- function(b) ic_total_oracle(b, X, dX, XL, X0, entry, logt, status, scale, w, hs, al, at)
    expect_equal(r$value, ref(beta), tolerance = 1e-10, info = scale)
    expect_equal(r$gradient, as.vector(central_jacobian(ref, beta)), tolerance = 1e-6, info = scale)
    expect_equal(r$hessian, central_jacobian(function(b) call(b, FALSE)$gradient, beta),
                 tolerance = 1e-6, info = scale)
    expect_equal(-colSums(r$scores), r$gradient, tolerance = 1e-12, info = scale)
    # A table of zero rates is the likelihood without one, to the bit.
    z <- rp_negloglik_interval(beta, X, dX, XL, X0, entry, logt, status, scale, weights = w,
                               hessian = TRUE, scores = TRUE, bhazard = 0 * hs,
                               cumhaz_left = 0 * al, cumhaz_exit = 0 * at)
    expect_identical(z, rp_negloglik_interval(beta, X, dX, XL, X0, entry, logt, status,
                                              scale, weights = w, hessian = TRUE,
                                              scores = TRUE), info = scale)
  }
  # The sums do not depend on the threads (3000 rows, three blocks).
  big <- rep(seq_len(n), 25)
  on_threads <- function(k) {
    tavrel:::with_threads(k, rp_negloglik_interval(
      beta, X[big, ], dX[big, ], XL[big, ], X0[big, ], entry[big], logt[big], status[big],
      weights = w[big], hessian = TRUE, scores = TRUE, bhazard = hs[big],
      cumhaz_left = al[big], cumhaz_exit = at[big]))
  }
  expect_identical(on_threads(2), on_threads(1))
  # An interval whose total survival does not fall is undefined: here the
  # net survival rises by more than the expected survival falls.
  r <- rp_negloglik_interval(c(0, -1), cbind(1, 0), matrix(0), cbind(1, -0.5), matrix(0), 0,
                             0, 3, cumhaz_left = 0, cumhaz_exit = 0.1)
  expect_identical(r$penalised, 1)
  expect_error(rp_negloglik_interval(beta, X, dX, XL, X0, entry, logt, status,
                                     cumhaz_exit = at[1:3]),
               "`cumhaz_exit` has 3 elements; it needs at least 120")
})

# Simulated visits of patients aged 50-80 at diagnosis, a fifth of the
# events exact, and a life table of rates rising 8.5% a year of age, 30%
# higher for men.
life_data <- function(n = 300, seed = 2) {
  set.seed(seed)
  x <- stats::rbinom(n, 1, 0.5)
  t <- stats::rweibull(n, 1.5, 6 * exp(-0.5 * x / 1.5))
  v <- t(apply(matrix(stats::runif(4 * n, 0.5, 2.5), n), 1, cumsum))
  k <- rowSums(v < t)
  l <- ifelse(k == 0, NA, v[cbind(seq_len(n), pmax(k, 1))])
  r <- ifelse(k == 4, NA, v[cbind(seq_len(n), pmin(k + 1, 4))])
  ex <- stats::runif(n) < 0.2
  l[ex] <- r[ex] <- t[ex]
  data.frame(l = l, r = r, x = x, age = stats::runif(n, 50, 80),
             dx = as.Date("2001-01-01") + floor(stats::runif(n, 0, 1000)),
             sex = sample(1:2, n, TRUE),
             e = ifelse(!is.na(l) & stats::runif(n) < 0.3, pmin(l / 2, 0.5), 0))
}

life_table_fixture <- function(zero = FALSE) {
  rates <- expand.grid(age = 0:110, year = 1990:2020, sex = 1:2)
  rates$rate <- if (zero) 0 else with(rates, 1e-4 * exp(0.085 * age) * ifelse(sex == 1, 1.3, 1))
  as_ratetable(rates, by = "sex")
}

test_that("an interval-censored fit with a life table maximises the likelihood of the total survival", {
  d <- life_data()
  S <- survival::Surv
  tab <- life_table_fixture()
  fit_with <- function(data, table) {
    rp_fit(S(l, r, type = "interval2") ~ x, data = data, df = 2, threads = 1, entry = e,
           ratetable = table, rmap = list(age = age * 365.241, year = dx, sex = sex))
  }
  fit <- fit_with(d, tab)
  expect_identical(fit$convergence$code, 0L)
  expect_true(fit$relative)
  # The oracle: S* at entry, l and r of each row from survexp().
  y <- fit$y
  st <- y[, 3]
  tt <- ifelse(st == 3, y[, 2], y[, 1])
  lo <- ifelse(st == 3, y[, 1], tt)
  st[st == 3 & lo == 0] <- 2
  lstar <- function(time) {
    dd <- transform(d, time = time * 365.241)
    out <- log(survival::survexp(time ~ 1, data = dd, ratetable = tab, method = "individual.s",
                                 rmap = list(age = age * 365.241, year = dx, sex = sex)))
    ifelse(time > 0, out, 0)
  }
  A0 <- -lstar(d$e)
  at <- -lstar(tt) - A0
  al <- ifelse(st == 3, -lstar(lo) - A0, 0)
  # The expected hazard at the exact events, from the table's rate.
  attained <- (d$age + tt) * 365.241
  year <- as.numeric(format(d$dx + tt * 365.241, "%Y"))
  hs <- ifelse(st == 1, 1e-4 * exp(0.085 * pmin(floor(attained / 365.241), 110)) *
                 ifelse(d$sex == 1, 1.3, 1), 0)
  Z <- cbind(x = d$x)
  X <- tavrel:::rp_design(fit$basis, log(tt), Z)
  dX <- tavrel:::rp_design(fit$basis, log(tt), Z, deriv = TRUE)
  XL <- tavrel:::rp_design(fit$basis, log(lo), Z)
  X0 <- tavrel:::rp_design(fit$basis, log(ifelse(d$e > 0, d$e, tt)), Z)
  ref <- function(b) ic_total_oracle(b, X, dX, XL, X0, d$e, log(tt), st, "hazard",
                                     rep(1, nrow(d)), hs, al, at)
  expect_equal(-fit$loglik, ref(coef(fit)), tolerance = 1e-9)
  g <- as.vector(central_jacobian(ref, coef(fit)))
  expect_lt(sum(g * (vcov(fit) %*% g)), 1e-8)
  # The table matters: at age 95 the background explains most deaths.
  old <- suppressWarnings(fit_with(transform(d, age = 95), tab))
  expect_gt(max(abs(coef(old) - coef(fit))), 0.5)
  # A table of zero rates gives the fit without a table.
  none <- rp_fit(S(l, r, type = "interval2") ~ x, data = d, df = 2, entry = e, threads = 1)
  zero <- fit_with(d, life_table_fixture(zero = TRUE))
  expect_identical(coef(zero), coef(none))
  expect_identical(zero$loglik, none$loglik)
  expect_identical(vcov(zero), vcov(none))
  # bhazard stays refused: it is the hazard at one time.
  expect_error(rp_fit(S(l, r, type = "interval2") ~ x, data = d, bhazard = rep(0.01, nrow(d))),
               "`bhazard` cannot be used with an interval-censored response")
})

test_that("intervals a few ulp wide are fitted as the events they are", {
  ulp <- function(v) 2^floor(log2(v)) * .Machine$double.eps
  set.seed(3)
  n <- 100
  x <- stats::rbinom(n, 1, 0.5)
  t <- 1 + stats::runif(n) * 0.99
  d <- data.frame(l = t, r = t + ulp(t), x = x, status = 1)
  d$r[1:10] <- NA
  d$status[1:10] <- 0
  S <- survival::Surv
  exact <- rp_fit(S(l, status) ~ x, data = d, df = 1, scale = "normal", threads = 1)
  fit <- rp_fit(S(l, r, type = "interval2") ~ x, data = d, df = 1, scale = "normal", threads = 1)
  expect_identical(fit$convergence$code, 0L)
  # The midpoints are the times to within an ulp: the exact fit.
  expect_equal(coef(fit), coef(exact), tolerance = 1e-9)
  # The log-likelihood is the intervals' probabilities: the density times
  # the width.
  ev <- !is.na(d$r)
  expect_equal(fit$loglik, exact$loglik + sum(log(d$r[ev] - d$l[ev])), tolerance = 1e-12)
  # At the widest intervals fitted so (9e-6 relative), the midpoint rule
  # agrees with the probabilities computed as differences of survival, which
  # keep about eleven digits there.
  d$r <- ifelse(ev, t * (1 + 9e-6), NA)
  near <- rp_fit(S(l, r, type = "interval2") ~ x, data = d, df = 1, scale = "normal", threads = 1)
  tt <- ifelse(ev, d$r, d$l)
  Z <- cbind(x = d$x)
  direct <- rp_negloglik_interval(coef(near), tavrel:::rp_design(near$basis, log(tt), Z),
                                  matrix(0), tavrel:::rp_design(near$basis, log(d$l), Z),
                                  matrix(0), numeric(n), log(tt), ifelse(ev, 3, 0), "normal")
  expect_equal(near$loglik, -direct$value, tolerance = 1e-9 / abs(near$loglik))
  # The design matrices of such intervals fitted directly cannot be
  # evaluated precisely: rp_fitter() then says it did not converge (as the
  # gradient shows, where the decrement is tiny), instead of reporting
  # estimates far from the maximum. Where it stops depends on the rounding
  # (a build with fused multiply-adds ends on an indefinite Hessian).
  d$r <- ifelse(ev, t + ulp(t), NA)
  fx <- rp_fit(S(l, r, type = "interval2") ~ x, data = d, df = 1, scale = "normal",
               threads = 1)
  st <- ifelse(ev, 3, 0)
  tt <- ifelse(ev, d$r, d$l)
  Z <- cbind(x = d$x)
  X <- tavrel:::rp_design(fx$basis, log(tt), Z)
  XL <- tavrel:::rp_design(fx$basis, log(d$l), Z)
  expect_warning(direct <- rp_fitter(X, matrix(0), matrix(0), numeric(n), log(tt), st,
                                     scale = "normal", XL = XL),
                 "did not converge.*gradient|not positive definite")
  expect_false(direct$convergence$code == 0L)
  if (direct$convergence$hessian) {
    expect_match(direct$convergence$message, "but a gradient of")
  }
})

test_that("a point mass between right- and left-censored times is reported as infinite", {
  # Every left-censored time after every right-censored one: the
  # likelihood rises towards a step of survival from 1 to 0 between them.
  set.seed(1)
  d <- data.frame(l = c(1.5, rep(NA, 49)), r = c(NA, stats::runif(49, 2, 10)))
  S <- survival::Surv
  for (case in list(list("hazard", 1), list("hazard", 2), list("odds", 2), list("normal", 2))) {
    expect_warning(fit <- rp_fit(S(l, r, type = "interval2") ~ 1, data = d, df = case[[2]],
                                 scale = case[[1]], threads = 1),
                   "may be infinite", info = paste(case, collapse = " "))
    expect_gt(length(fit$convergence$infinite), 0L)
  }
})

test_that("the methods of an interval-censored fit with a life table use its expected survival", {
  d <- life_data(200, 7)
  S <- survival::Surv
  fit <- rp_fit(S(l, r, type = "interval2") ~ x, data = d, df = 2, threads = 1,
                ratetable = life_table_fixture(), rmap = list(age = age * 365.241, year = dx, sex = sex))
  # The rows' scores are those of the likelihood with the table: they sum
  # to the gradient, 0 at the estimates.
  U <- residuals(fit, type = "score")
  expect_lt(max(abs(colSums(U))), 1e-6)
  # The registry measures compose the fitted net survival with the table.
  nd <- d[1:4, ]
  p <- function(type) predict(fit, nd, type = type, times = c(1, 3))
  expect_equal(p("allcause"), p("expected") * p("surv"), tolerance = 1e-6)
  expect_equal(p("crude_disease") + p("crude_other"), 1 - p("allcause"), tolerance = 1e-6)
  expect_match(paste(capture.output(print(fit)), collapse = " "),
               "life table .* along each row's follow-up")
  # No Pohar Perme estimate of interval-censored times under the curves.
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  byx <- rp_fit(S(l, r, type = "interval2") ~ factor(x), data = d, df = 2, threads = 1,
                ratetable = life_table_fixture(),
                rmap = list(age = age * 365.241, year = dx, sex = sex))
  expect_message(plot(byx), "Pohar Perme estimate of net survival needs exact")
  # A likelihood-ratio test needs the same expected survival in both fits,
  # also where no exact event has an expected hazard to compare.
  none <- rp_fit(S(l, r, type = "interval2") ~ x, data = d, df = 2, threads = 1)
  expect_error(anova(fit, none), "excess-hazard model")
  d2 <- d[is.na(d$l) | is.na(d$r) | d$l != d$r, ]
  with_table <- rp_fit(S(l, r, type = "interval2") ~ x, data = d2, df = 2, threads = 1,
                       ratetable = life_table_fixture(),
                       rmap = list(age = age * 365.241, year = dx, sex = sex))
  without <- rp_fit(S(l, r, type = "interval2") ~ 1, data = d2, df = 2, threads = 1)
  expect_error(anova(without, with_table), "different life tables")
  small <- rp_fit(S(l, r, type = "interval2") ~ 1, data = d, df = 2, threads = 1,
                  ratetable = life_table_fixture(), rmap = list(age = age * 365.241, year = dx, sex = sex))
  expect_equal(anova(small, fit)$Chisq[2], 2 * (fit$loglik - small$loglik))
})
