# Cure models: the non-mixture model's constrained spline, the mixture
# model's likelihood routine, fits against stored peer fits (rstpm2,
# flexsurvcure, cuRe) and plain-R references, and the predictions.
#
# Tolerances: the plain-R references of the fixture are maximised to a
# gradient below 1e-6 and differentiated in orthonormal coordinates, so
# ours are held to them at 1e-8 (coefficients) and 1e-5 (standard errors:
# on the registry's rows the references' numerical Hessians of the
# non-mixture fits are good to about 3e-6).
# The peers' log-likelihoods are within 3e-12 (rstpm2, flexsurvcure;
# 8e-9 for rstpm2 with a time-varying effect) and 1e-9 (cuRe, whose
# optim() stops short) of the references; their coefficients within 4e-7
# (stpm2 differentiates its design in time numerically; flexsurv's BFGS)
# and 7e-4 (cuRe), their standard errors within 7e-6 (stpm2), 2e-7
# (flexsurvcure's Weibull), 5e-3 (flexsurvcure's finite-difference Hessian
# of the spline distribution) and 2e-3 (cuRe).

S <- survival::Surv

fit_nonmixture <- function(d, A, ...) {
  k <- A$knots
  rp_fit(S(years, dead) ~ stage + age, data = d, knots = k[-c(1, length(k))],
         bknots = k[c(1, length(k))], cure = TRUE, bhazard = rate, threads = 1, ...)
}

test_that("the cure spline is the reversed restricted cubic spline, flat from the last knot on", {
  k <- c(-2, -0.5, 0.4, 1.1, 2.5)
  x <- seq(-4, 4, by = 0.25)
  B <- tavrel:::cure_basis(x, k)
  dB <- tavrel:::cure_basis(x, k, deriv = TRUE)
  # The oracle's restricted cubic spline of -x on the reversed knots,
  # without its linear column.
  expect_equal(B, oracle_basis(-x, rev(-k))[, -1], tolerance = 1e-14)
  expect_equal(ncol(B), length(k) - 2L)
  flat <- x >= k[length(k)]
  expect_true(all(B[flat, ] == 0) && all(dB[flat, ] == 0))
  # Its derivative is the derivative in x, and the curvature vanishes at
  # the last knot from below too: no kink where the spline turns flat.
  h <- 1e-6
  expect_equal(dB, (tavrel:::cure_basis(x + h, k) - tavrel:::cure_basis(x - h, k)) / (2 * h),
               tolerance = 1e-7)
  below <- tavrel:::cure_basis(k[5] - 1e-4, k, deriv = TRUE)
  expect_lt(max(abs(below)), 1e-6)
  # Linear below the first knot.
  lo <- tavrel:::cure_basis(c(-6, -5, -4), k)
  expect_equal(lo[3, ] - lo[2, ], lo[2, ] - lo[1, ], tolerance = 1e-12)
})

test_that("non-mixture fits equal rstpm2's and flexsurvcure's", {
  fx <- cure_fixture()
  d <- cure_data()
  A <- fx$nonmixture
  fit <- fit_nonmixture(d, A)
  ref <- A$reference
  expect_equal(fit$loglik, ref$loglik, tolerance = 1e-12)
  expect_equal(coef(fit), ref$coef, tolerance = 1e-8)
  expect_equal(sqrt(diag(vcov(fit))), ref$se, tolerance = 1e-5)
  for (peer in c("rstpm2", "flexsurvcure")) {
    P <- A[[peer]]
    cf <- names(P$coef)
    expect_equal(fit$loglik, P$loglik, tolerance = 1e-11, info = peer)
    expect_equal(coef(fit)[cf], P$coef, tolerance = 1e-6, info = peer)
    expect_equal(sqrt(diag(vcov(fit)))[cf], P$se,
                 tolerance = if (peer == "rstpm2") 1e-5 else 1e-2, info = peer)
  }
  # flexsurvcure's theta is log(-log pi) at z = 0: the intercept.
  expect_equal(coef(fit)[["(Intercept)"]], A$flexsurvcure$intercept, tolerance = 1e-6)
  expect_equal(A$flexsurvcure$loglik_at_reference, ref$loglik, tolerance = 1e-12)
  nd <- as.data.frame(fx$newdata)
  pi <- predict(fit, nd, type = "cure", times = 1)[, 1]
  for (peer in c("rstpm2", "flexsurvcure")) {
    expect_equal(unname(pi), A[[peer]]$cure, tolerance = 1e-6, info = peer)
  }
  # rstpm2's probcure and uncured take pi as the survival at the last
  # event time, which is the cure proportion only when the last knot is
  # there (its default); here the last knot is the last exit time.
  tt <- A$rstpm2$times
  s_last <- predict(fit, nd, times = max(d$years[d$dead == 1]))[, 1]
  surv <- predict(fit, nd, times = tt)
  expect_equal(unname(s_last / surv), A$rstpm2$cure_conditional, tolerance = 1e-6)
  expect_equal(unname((surv - s_last) / (1 - s_last)), A$rstpm2$surv_uncured,
               tolerance = 1e-5)
})

test_that("cure knots by default are rstpm2's; a time-varying effect is constrained too", {
  fx <- cure_fixture()
  d <- cure_data()
  # Relative survival: the last knot at the last event, where that event
  # has only its background hazard.
  fit <- rp_fit(S(years, dead) ~ 1, data = d, df = 4, cure = TRUE, bhazard = rate,
                threads = 1)
  expect_equal(fit$knots, fx$nonmixture$rstpm2_default_knots, tolerance = 1e-14)
  expect_identical(fit$convergence$code, 0L)
  B <- fx$nonmixture_tvc
  tv <- fit_nonmixture(d, B, tvc = list(age = 1))
  expect_equal(tv$tvc_knots$age, B$tvc_knots, tolerance = 1e-14)
  expect_equal(tv$loglik, B$reference$loglik, tolerance = 1e-12)
  expect_equal(coef(tv), B$reference$coef, tolerance = 1e-8)
  expect_equal(sqrt(diag(vcov(tv))), B$reference$se, tolerance = 1e-5)
  # stpm2 differentiates its design in time numerically: its value at the
  # same coefficients is 2e-5 below the exact one.
  expect_gte(tv$loglik, B$rstpm2$loglik)
  expect_equal(tv$loglik, B$rstpm2$loglik, tolerance = 1e-8)
  expect_equal(coef(tv)[names(B$rstpm2$coef)], B$rstpm2$coef, tolerance = 1e-6)
  # log H is constant, and the hazard exactly 0, from the last knot on;
  # the survival there is the cure proportion; the uncured all die by it.
  nd <- data.frame(stage = c("Localised", "Distant"), age = c(55, 80))
  kmax <- exp(max(tv$knots))
  late <- kmax * c(1, 1.5, 40)
  H <- predict(tv, nd, type = "cumhaz", times = late)
  expect_true(all(H == H[, 1]))
  hz <- predict(tv, nd, type = "hazard", times = late, se.fit = TRUE)
  expect_true(all(hz$fit == 0 & hz$se.fit == 0 & hz$upper == 0))
  expect_equal(predict(tv, nd, times = 40 * kmax)[, 1],
               predict(tv, nd, type = "cure", times = 1)[, 1], tolerance = 1e-14)
  su <- predict(tv, nd, type = "surv_uncured", times = c(1e-3, 1, 5, kmax, 2 * kmax))
  expect_equal(unname(su[, 1]), c(1, 1), tolerance = 1e-3)
  expect_true(all(diff(t(su)) <= 0) && all(su[, 4:5] == 0))
})

test_that("an all-cause cure fit puts its last knot at the last exit, after every event", {
  d <- cure_data()
  fit <- rp_fit(S(years, dead) ~ stage, data = d, df = 2, cure = TRUE, threads = 1)
  expect_equal(max(fit$knots), log(max(d$years)))
  expect_identical(fit$convergence$code, 0L)
  # The survival levels off at the plateau, with no background hazard.
  expect_equal(predict(fit, data.frame(stage = "Distant"), times = 1e3)[1, 1],
               predict(fit, data.frame(stage = "Distant"), type = "cure", times = 1)[1, 1])
  last <- log(max(d$years[d$dead == 1]))
  expect_error(rp_fit(S(years, dead) ~ 1, data = d, df = 2, cure = TRUE,
                      bknots = c(-3, last)),
               "hazard is 0 from the last knot on.*needs a positive background hazard")
})

test_that("cure arguments are checked", {
  d <- cure_data()
  f <- S(years, dead) ~ stage
  cases <- list(
    list(quote(rp_fit(f, data = d, cure = TRUE, scale = "odds")),
         'needs scale = "hazard", not "odds"'),
    list(quote(rp_fit(f, data = d, cure = "yes")), "`cure` must be FALSE, TRUE"),
    list(quote(rp_fit(f, data = d, cure_formula = ~ age)), 'cure = "mixture"'),
    list(quote(rp_fit(f, data = d, cure = "mixture", cure_formula = y ~ age)),
         "one-sided formula"),
    list(quote(rp_fit(f, data = d, cure = "mixture", cure_formula = ~ strata(sex))),
         "strata\\(\\) terms are not supported in `cure_formula`"),
    list(quote(rp_fit(f, data = d, cure = TRUE, knots = numeric(0))),
         "at least one"),
    list(quote(rp_fit(f, data = d, cure = TRUE, knots = c(-1, 1), df = 3)),
         "give df = 2 in a cure model"),
    list(quote(rp_fit(f, data = d, cure = "mixture", cure_formula = ~ age + I(2 * age))),
         "collinear.*cure_formula"),
    list(quote(rp_fit(S(years, dead) ~ stage + frailty(sex), data = d, cure = TRUE)),
         "cannot be fitted with a frailty term"),
    list(quote(rp_fit(S(years / 2, years, type = "interval2") ~ stage, data = d,
                      cure = "mixture")),
         "cannot be fitted with an interval-censored response")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], label = deparse(case[[1]])[1])
  }
  plain <- rp_fit(f, data = d, bhazard = rate, threads = 1)
  expect_error(predict(plain, type = "cure"), "is a quantity of a cure model")
  expect_error(rp_standardise(plain, type = "surv_uncured", times = 1),
               "is a quantity of a cure model")
  expect_error(plot(plain, type = "cure_conditional"), "is a quantity of a cure model")
  nm <- rp_fit(f, data = d, cure = TRUE, bhazard = rate, threads = 1)
  expect_error(predict(nm, type = "surv_uncured", times = 2, start = 1),
               "does not apply")
  mx <- rp_fit(f, data = d, cure = "mixture", cure_formula = ~ age, bhazard = rate,
               threads = 1)
  expect_error(predict(mx, data.frame(stage = "Distant"), times = 1),
               "lacks the variable age")
})

test_that("cure models take a life table for their background hazard", {
  cc <- subset(survival::colon, etype == 2)
  cc$years <- cc$time / 365.25
  cc$dx <- as.Date("1985-07-01")
  cc$sexf <- ifelse(cc$sex == 1, "male", "female")
  for (cure in list(TRUE, "mixture")) {
    cf <- if (isTRUE(cure)) NULL else ~ rx
    lt <- rp_fit(S(years, status) ~ rx, data = cc, cure = cure, cure_formula = cf,
                 ratetable = survival::survexp.us,
                 rmap = list(age = age * 365.241, sex = sexf, year = dx), threads = 1)
    cc$bh <- lt$bhazard
    bh <- rp_fit(S(years, status) ~ rx, data = cc, cure = cure, cure_formula = cf,
                 bhazard = bh, threads = 1)
    expect_true(lt$relative)
    expect_equal(coef(lt), coef(bh), tolerance = 1e-10)
    expect_equal(lt$loglik, bh$loglik, tolerance = 1e-12)
  }
})

# --- the mixture routine --------------------------------------------------------

mixture_problem <- function(n = 400, seed = 1) {
  set.seed(seed)
  t <- stats::rexp(n, 0.3)
  d <- stats::rbinom(n, 1, 0.7)
  t0 <- ifelse(stats::runif(n) < 0.3, t * stats::runif(n), 0)
  x <- stats::rnorm(n)
  k <- stats::quantile(log(t[d == 1]), c(0, 0.5, 1), names = FALSE)
  X <- cbind(1, rcs_basis(log(t), k), x)
  list(X = X, dX = cbind(0, rcs_basis(log(t), k, TRUE), 0),
       X0 = cbind(1, rcs_basis(log(pmax(t0, 1e-8)), k), x),
       W = cbind(1, stats::rbinom(n, 1, 0.5)), entry = t0, logt = log(t), event = d,
       weights = stats::runif(n, 0.5, 2),
       bhazard = ifelse(stats::runif(n) < 0.5, stats::runif(n, 0, 0.05), 0),
       theta = c(-1, 1, 0.005, 0.3, 0.2, -0.4))
}

test_that("the mixture likelihood, its gradient and Hessian are those of the plain-R formula", {
  pr <- mixture_problem()
  for (scale in c("hazard", "odds", "normal")) {
    args <- pr[c("X", "dX", "X0", "W", "entry", "logt", "event")]
    r <- do.call(rp_negloglik_mixture,
                 c(list(pr$theta), args, list(scale = scale, weights = pr$weights,
                                              bhazard = pr$bhazard, hessian = TRUE,
                                              scores = TRUE)))
    oracle <- function(th) {
      do.call(oracle_mixture, c(list(th), args, list(scale = scale,
                                                   weights = pr$weights,
                                                   bhazard = pr$bhazard)))
    }
    grad <- function(th) {
      do.call(rp_negloglik_mixture, c(list(th), args, list(scale = scale,
        weights = pr$weights, bhazard = pr$bhazard)))$gradient
    }
    expect_equal(r$value, oracle(pr$theta), tolerance = 1e-12, info = scale)
    expect_equal(r$gradient, drop(central_jacobian(oracle, pr$theta)),
                 tolerance = 1e-6, info = scale)
    expect_equal(r$hessian, central_jacobian(grad, pr$theta), tolerance = 1e-7,
                 info = scale)
    expect_equal(-colSums(r$scores), r$gradient, tolerance = 1e-12, info = scale)
    expect_identical(r$penalised, 0)
  }
})

test_that("mixture rows follow the extended routine's conventions", {
  pr <- mixture_problem(n = 40, seed = 2)
  ev <- which(pr$event == 1)[1:2]
  # A falling eta at two events: with a background hazard the row is
  # defined while the total hazard is positive, without it penalised.
  dX <- pr$dX
  dX[ev, ] <- -dX[ev, ]
  bh <- numeric(40)
  call <- function(bh, w = rep(1, 40), dX_ = dX) {
    rp_negloglik_mixture(pr$theta, pr$X, dX_, matrix(0), pr$W, numeric(40), pr$logt,
                         pr$event, weights = w, bhazard = bh, scores = TRUE)
  }
  expect_identical(call(bh)$penalised, 2)
  bh[ev] <- 5
  r <- call(bh)
  expect_identical(r$penalised, 0)
  expect_equal(r$value, oracle_mixture(pr$theta, pr$X, dX, matrix(0), pr$W, numeric(40),
                                       pr$logt, pr$event, "hazard", bhazard = bh),
               tolerance = 1e-12)
  # A row of weight 0 adds nothing, not even its penalty.
  w <- rep(1, 40)
  w[ev] <- 0
  r0 <- call(numeric(40), w)
  expect_identical(r0$penalised, 0)
  expect_true(all(r0$scores[ev, ] == 0))
  expect_equal(r0$value, call(numeric(40), rep(1, 40), pr$dX)$value -
                 (call(numeric(40), replace(rep(0, 40), ev, 1), pr$dX)$value),
               tolerance = 1e-12)
  # Sizes are checked before any row is read.
  expect_error(rp_negloglik_mixture(pr$theta[-1], pr$X, pr$dX, matrix(0), pr$W,
                                    numeric(40), pr$logt, pr$event),
               "`theta` has 5 elements; it needs 6")
  expect_error(rp_negloglik_mixture(pr$theta, pr$X, pr$dX, matrix(0), pr$W[-1, ],
                                    numeric(40), pr$logt, pr$event), "`W` has 39 rows")
  expect_error(rp_negloglik_mixture(pr$theta, pr$X, pr$dX, matrix(0), pr$W,
                                    pr$entry + 1, pr$logt, pr$event), "`X0` has 1 rows")
})

test_that("the mixture routine gives the same bits for every split of the rows", {
  pr <- mixture_problem(n = 6000, seed = 3)
  run <- function(threads, grain = NULL) {
    old <- Sys.getenv(c("RCPP_PARALLEL_NUM_THREADS", "RCPP_PARALLEL_GRAIN_SIZE"),
                      unset = NA, names = TRUE)
    on.exit({
      for (v in names(old)) {
        if (is.na(old[[v]])) Sys.unsetenv(v) else do.call(Sys.setenv, as.list(old[v]))
      }
    })
    Sys.setenv(RCPP_PARALLEL_NUM_THREADS = threads)
    if (!is.null(grain)) Sys.setenv(RCPP_PARALLEL_GRAIN_SIZE = grain)
    rp_negloglik_mixture(pr$theta, pr$X, pr$dX, pr$X0, pr$W, pr$entry, pr$logt,
                         pr$event, weights = pr$weights, bhazard = pr$bhazard,
                         hessian = TRUE, scores = TRUE)
  }
  one <- run("1")
  expect_identical(run("2"), one)
  expect_identical(run("2", "0"), one)
  expect_identical(run("2", "1"), one)
})

# --- mixture fits -----------------------------------------------------------------

test_that("mixture fits equal flexsurvcure's Weibull and cuRe's spline mixture cure models", {
  fx <- cure_fixture()
  d <- cure_data()
  A <- fx$mixture_weibull
  fit <- rp_fit(S(years, dead) ~ stage, data = d, df = 1, cure = "mixture",
                cure_formula = ~ stage, bhazard = rate, threads = 1)
  expect_equal(fit$loglik, A$reference$loglik, tolerance = 1e-12)
  expect_equal(coef(fit), A$reference$coef, tolerance = 1e-8)
  expect_equal(sqrt(diag(vcov(fit))), A$reference$se, tolerance = 1e-7)
  expect_equal(fit$loglik, A$flexsurvcure$loglik, tolerance = 1e-11)
  expect_equal(coef(fit), A$flexsurvcure$coef, tolerance = 1e-6)
  se <- sqrt(diag(vcov(fit)))
  expect_equal(unname(se[c("cure:(Intercept)", "cure:stageLocalised", "cure:stageRegional",
                           "cure:stageDistant")]), unname(A$flexsurvcure$se_cure),
               tolerance = 1e-5)
  expect_equal(unname(se[c("stageLocalised", "stageRegional", "stageDistant")]),
               unname(A$flexsurvcure$se_uncured), tolerance = 1e-5)
  expect_identical(tidy(fit)$role[6:9], rep("cure", 4))
  # Without cure_formula the cure proportion is the same in every row.
  ic <- rp_fit(S(years, dead) ~ stage, data = d, df = 1, cure = "mixture",
               bhazard = rate, threads = 1)
  expect_equal(unname(predict(ic, data.frame(stage = levels(d$stage)), type = "cure",
                              times = 1)[, 1]),
               rep(stats::plogis(coef(ic)[["cure:(Intercept)"]]), 4), tolerance = 1e-14)

  B <- fx$mixture_spline
  sp <- rp_fit(S(years, dead) ~ stage, data = d, df = 3, cure = "mixture",
               cure_formula = ~ stage + age, bhazard = rate, threads = 1)
  expect_equal(sp$knots, B$knots, tolerance = 1e-14)
  expect_equal(sp$loglik, B$reference$loglik, tolerance = 1e-12)
  expect_equal(coef(sp), B$reference$coef, tolerance = 1e-8)
  expect_equal(sqrt(diag(vcov(sp))), B$reference$se, tolerance = 1e-7)
  nd <- as.data.frame(fx$newdata)
  pred <- B$reference$predictions
  expect_equal(unname(predict(sp, nd, type = "cure", times = 1)[, 1]), unname(pred$cure),
               tolerance = 1e-8)
  expect_equal(unname(predict(sp, nd, type = "surv_uncured", times = pred$times)),
               unname(pred$surv_uncured), tolerance = 1e-8)
  if (!is.null(B$cuRe)) {
    # cuRe's optim() stops 1e-6 short of the maximum.
    expect_gte(sp$loglik, B$cuRe$loglik)
    expect_equal(sp$loglik, B$cuRe$loglik, tolerance = 1e-8)
    expect_equal(coef(sp)[names(B$cuRe$cure_coef)], B$cuRe$cure_coef, tolerance = 1e-2)
    expect_equal(sqrt(diag(vcov(sp)))[names(B$cuRe$cure_se)], B$cuRe$cure_se,
                 tolerance = 1e-3)
    expect_equal(unname(predict(sp, nd, type = "cure", times = 1)[, 1]), B$cuRe$cure,
                 tolerance = 1e-3)
  }
})

test_that("mixture fits take delayed entry, case weights and a robust variance", {
  d <- cure_data()
  f <- S(years, dead) ~ stage
  fit <- function(formula, data, ...) {
    rp_fit(formula, data = data, df = 2, cure = "mixture", cure_formula = ~ age,
           bhazard = rate, threads = 1, ...)
  }
  base <- fit(f, d)
  # Entry at 0 is no delayed entry.
  d$t0 <- 0
  expect_equal(coef(fit(S(t0, years, dead) ~ stage, d)), coef(base), tolerance = 1e-10)
  # Integer weights are repeated rows.
  d$w <- rep(1:3, length.out = nrow(d))
  k <- base$knots
  wfit <- rp_fit(f, data = d, knots = k[2], bknots = range(k), cure = "mixture",
                 cure_formula = ~ age, bhazard = rate, weights = w, threads = 1)
  rfit <- fit(f, d[rep(seq_len(nrow(d)), d$w), ], knots = k[2], bknots = range(k))
  expect_equal(wfit$loglik, rfit$loglik, tolerance = 1e-10)
  expect_equal(coef(wfit), coef(rfit), tolerance = 1e-7)
  expect_equal(vcov(wfit), vcov(rfit), tolerance = 1e-6)
  # Delayed entry of 40% of the rows at 0.3 years: the estimates maximise
  # the plain-R likelihood.
  set.seed(4)
  d$t0 <- ifelse(stats::runif(nrow(d)) < 0.4, 0.3, 0)
  d <- d[d$years > d$t0, ]
  del <- fit(S(t0, years, dead) ~ stage, d)
  expect_identical(del$convergence$code, 0L)
  Z <- stats::model.matrix(~ stage, d)[, -1]
  k <- del$knots
  X <- cbind(1, rcs_basis(log(d$years), k), Z)
  dX <- cbind(0, rcs_basis(log(d$years), k, TRUE), 0 * Z)
  X0 <- cbind(1, rcs_basis(log(pmax(d$t0, 1e-8)), k), Z)
  W <- cbind(1, d$age)
  bh <- ifelse(d$dead == 1, d$rate, 0)
  ll <- function(th) {
    -oracle_mixture(th, X, dX, X0, W, d$t0, log(d$years), d$dead, "hazard",
                    bhazard = bh)
  }
  expect_equal(del$loglik, ll(unname(coef(del))), tolerance = 1e-12)
  expect_lt(max(abs(central_jacobian(ll, unname(coef(del)), h = 1e-7))), 1e-3)
  # The robust variance is the sandwich of the rows' scores.
  rob <- fit(f, d, robust = TRUE)
  U <- residuals(rob, type = "score")
  expect_equal(vcov(rob), rob$naive.var %*% crossprod(U) %*% rob$naive.var,
               tolerance = 1e-10, ignore_attr = TRUE)
  expect_equal(colSums(U), rep(0, ncol(U)), tolerance = 1e-6, ignore_attr = TRUE)
})

# --- predictions ---------------------------------------------------------------

cure_fits <- function() {
  d <- cure_data()
  list(
    # With df = 3 or 4 the fitted excess hazard is slightly negative at
    # some late times and S(t) dips below the cure proportion; with df = 5
    # it does not, and the identities below hold exactly.
    nonmixture = rp_fit(S(years, dead) ~ stage + age, data = d, df = 5, cure = TRUE,
                        bhazard = rate, tvc = list(age = 1), threads = 1),
    mixture = rp_fit(S(years, dead) ~ stage, data = d, df = 3, cure = "mixture",
                     cure_formula = ~ stage + age, bhazard = rate, threads = 1)
  )
}

test_that("per-row predictions of cure fits have exact delta-method standard errors", {
  d <- cure_data()
  d$distant <- as.numeric(d$stage == "Distant")
  # The mixture's uncured model on the odds scale, with a time-varying effect.
  odds <- rp_fit(S(years, dead) ~ distant + age, data = d, df = 3, cure = "mixture",
                 cure_formula = ~ stage, bhazard = rate, scale = "odds",
                 tvc = list(distant = 1), threads = 1)
  fits <- c(cure_fits(), list(odds = odds))
  nd <- data.frame(stage = c("Localised", "Distant", "Regional"), age = c(60, 75, 50),
                   distant = c(0, 1, 0))
  tt <- c(0.5, 2, 8, 15)
  cases <- list(
    list(type = "surv"), list(type = "cumhaz"), list(type = "hazard"),
    list(type = "density"), list(type = "rmst"), list(type = "cure"),
    list(type = "surv_uncured"), list(type = "cure_conditional"),
    list(type = "surv", start = 1, times = tt[-1]),
    list(type = "density", start = 1, times = tt[-1]),
    list(type = "rmst", start = 1, times = tt[-1]),
    list(type = "quantile", p = c(0.2, 0.3)), list(type = "quantile", p = 0.3, start = 1),
    list(type = "quantile_uncured", p = c(0.2, 0.6))
  )
  for (fit in fits) {
    for (case in cases) {
      args <- c(list(nd), case)
      if (is.null(case$p) && is.null(case$times)) args$times <- tt
      # Quantiles of the long-lived uncured extrapolate beyond the last event.
      pred <- function(f, ...) suppressWarnings(do.call(predict, c(list(f), args, list(...))))
      pr <- pred(fit, se.fit = TRUE)
      num <- numeric_se(fit, function(f) as.vector(pred(f)))
      expect_equal(as.vector(pr$se.fit), num, tolerance = 1e-5,
                   info = paste(fit$cure$type, fit$scale, case$type, case$start))
    }
  }
})

test_that("mixture survival is pi + (1 - pi) S_u, and the cure quantities are its parts", {
  fits <- cure_fits()
  nd <- data.frame(stage = c("Localised", "Distant"), age = c(60, 75))
  tt <- c(0.5, 3, 12)
  for (fit in fits) {
    pi <- predict(fit, nd, type = "cure", times = tt)
    # The cure proportion needs no time: without `times` (and without the
    # response in newdata) one per row, the same at every time.
    no_time <- predict(fit, nd, type = "cure", se.fit = TRUE)
    expect_identical(no_time$fit, pi[, 1L])
    expect_identical(no_time$upper,
                     predict(fit, nd, type = "cure", times = 1, se.fit = TRUE)$upper[, 1L])
    expect_equal(unname(pi[, 1L]), unname(pi[, 3L]), tolerance = 0)
    long <- predict(fit, nd, type = "cure", format = "long")
    expect_identical(long$estimate, unname(no_time$fit))
    expect_true(all(is.na(long$time)))
    s <- predict(fit, nd, times = tt)
    su <- predict(fit, nd, type = "surv_uncured", times = tt)
    expect_equal(s, pi + (1 - pi) * su, tolerance = 1e-12, info = fit$cure$type)
    expect_equal(predict(fit, nd, type = "cure_conditional", times = tt), pi / s,
                 tolerance = 1e-12)
    # The uncured quantile solves S_u(t) = 1 - p; the quantile S(t) = 1 - p,
    # which has no solution below the cure proportion.
    q <- suppressWarnings(predict(fit, nd, type = "quantile_uncured", p = 0.4))[, 1]
    expect_equal(diag(predict(fit, nd, type = "surv_uncured", times = q)), c(0.6, 0.6),
                 tolerance = 1e-9)
    warned <- character()
    qq <- withCallingHandlers(predict(fit, nd, type = "quantile", p = 0.5),
                              warning = function(w) {
                                warned <<- c(warned, conditionMessage(w))
                                invokeRestart("muffleWarning")
                              })
    expect_match(warned, "levels off at the cure proportion", all = FALSE)
    expect_true(is.na(qq[1, 1]) && is.finite(qq[2, 1]))
  }
  # For the mixture fit, cumhaz, hazard and density are those of S.
  mx <- fits$mixture
  h <- 1e-6
  H <- predict(mx, nd, type = "cumhaz", times = tt)
  dH <- (predict(mx, nd, type = "cumhaz", times = tt + h) -
           predict(mx, nd, type = "cumhaz", times = tt - h)) / (2 * h)
  expect_equal(predict(mx, nd, type = "hazard", times = tt), dH, tolerance = 1e-6,
               ignore_attr = TRUE)
  expect_equal(predict(mx, nd, type = "density", times = tt), dH * exp(-H),
               tolerance = 1e-6, ignore_attr = TRUE)
  # The probability of cure given survival rises to 1.
  cc <- predict(mx, nd, type = "cure_conditional", times = c(1, 5, 20, 200))
  expect_true(all(diff(t(cc)) >= 0) && all(cc[, 2] > cc[, 1]) && all(cc[, 4] > 0.999))
})

test_that("standardised cure quantities are the population's, with exact gradients", {
  fits <- cure_fits()
  d <- cure_data()
  pop <- d[1:300, ]
  tt <- c(0.5, 3, 12)
  for (fit in fits) {
    rows <- predict(fit, pop, times = tt)
    pis <- predict(fit, pop, type = "cure", times = 1)[, 1]
    S <- colMeans(rows)
    pi <- mean(pis)
    st <- function(type, ...) rp_standardise(fit, pop, type = type, ...)$estimate
    expect_equal(st("surv", times = tt), unname(S), tolerance = 1e-12)
    expect_equal(st("cure", times = 1), pi, tolerance = 1e-12)
    expect_equal(st("surv_uncured", times = tt), unname((S - pi) / (1 - pi)),
                 tolerance = 1e-12)
    expect_equal(st("cure_conditional", times = tt), unname(pi / S), tolerance = 1e-12)
    qu <- st("quantile_uncured", p = 0.5)
    expect_equal(st("surv_uncured", times = qu), 0.5, tolerance = 1e-9)
    for (type in c("surv", "hazard", "rmst", "cure", "surv_uncured", "cure_conditional")) {
      res <- rp_standardise(fit, pop, at = list(stage = c("Localised", "Distant")),
                            type = type, times = tt)
      num <- numeric_se(fit, function(f) {
        rp_standardise(f, pop, at = list(stage = c("Localised", "Distant")), type = type,
                       times = tt)$estimate
      })
      expect_equal(res$std.error, num, tolerance = 1e-5, info = paste(fit$cure$type, type))
    }
    res <- rp_standardise(fit, pop, type = "quantile_uncured", p = c(0.3, 0.6))
    num <- numeric_se(fit, function(f) {
      rp_standardise(f, pop, type = "quantile_uncured", p = c(0.3, 0.6))$estimate
    })
    expect_equal(res$std.error, num, tolerance = 1e-5, info = fit$cure$type)
  }
})

test_that("plot() draws the cure proportions and the probability of cure; summary() prints the cure proportion", {
  fits <- cure_fits()
  nd <- data.frame(stage = c("Localised", "Distant"), age = 70)
  for (fit in fits) {
    pd <- plot(fit, newdata = nd, ci = FALSE)
    expect_equal(pd$cure$estimate, unname(predict(fit, nd, type = "cure", times = 1)[, 1]))
    cc <- plot(fit, newdata = nd, type = "cure_conditional")
    expect_true(all(cc$curves$estimate > 0 & cc$curves$estimate <= 1))
    expect_null(cc$cure)
    out <- utils::capture.output(summary(fit))
    expect_true(any(grepl("^Cure proportion at the reference pattern \\(stage = Unknown, age = ",
                          out)))
  }
  expect_true(any(grepl("mixture cure model \\(relative survival\\)",
                        utils::capture.output(print(fits$mixture)))))
})
