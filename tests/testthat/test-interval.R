# Interval-censored data: the likelihood routine, the fit and its peers.
#
# Tolerances: the routine and the plain-R oracle add the same terms in a
# different order (1e-10 relative); central differences with a step of
# 1e-5 are good to about 1e-8 here and are compared at 1e-6; survreg fits
# the df = 1 models exactly (1e-8 on the log-likelihood, 1e-6 on the
# coefficients); the flexsurv references were polished to a gradient below
# 1e-7 (1e-7 on the log-likelihood, 1e-4 on coefficients and standard
# errors, 1e-3 on those of df = 3, whose numerical Hessian is good to about
# 5e-4).

# Plain-R log-likelihood of rows with status codes 0 (right), 1 (exact),
# 2 (left) and 3 (interval), delayed entry and weights, written from the
# probabilities: log{S(l) - S(t)} directly where it is representable.
ic_oracle <- function(beta, X, dX, XL, X0, entry, logt, status, scale, w = NULL) {
  n <- nrow(X)
  if (is.null(w)) w <- rep(1, n)
  ls <- function(M, i) oracle_link(sum(M[i, ] * beta), scale)
  total <- 0
  for (i in seq_len(n)) {
    if (w[i] == 0) next
    v <- ls(X, i)$log_surv
    u0 <- if (entry[i] > 0) ls(X0, i)$log_surv else 0
    c <- switch(status[i] + 1,
      v,
      {
        L <- ls(X, i)
        log(sum(dX[i, ] * beta)) - logt[i] + L$log_hslope + v
      },
      log(exp(u0) - exp(v)),
      log(exp(ls(XL, i)$log_surv) - exp(v)))
    total <- total + w[i] * (c - u0)
  }
  -total
}

# Every kind of row, delayed entry for some, weights 0, 1 and 2.5; well
# inside the region where every row is defined.
ic_problem <- function(n = 200, p = 4, seed = 1) {
  set.seed(seed)
  X <- cbind(1, matrix(rnorm(n * (p - 1), sd = 0.5), n))
  XL <- X
  XL[, -1] <- XL[, -1] - runif(n * (p - 1), 0.2, 0.8)
  dX <- cbind(0, matrix(runif(n * (p - 1), 0.3, 1), n))
  X0 <- XL
  X0[, -1] <- X0[, -1] - 0.5
  list(beta = c(-0.5, 0.8, 0.6, 0.4), X = X, dX = dX, XL = XL, X0 = X0,
       entry = ifelse(runif(n) < 0.3, 1, 0), logt = rnorm(n),
       status = sample(0:3, n, TRUE), w = sample(c(0, 1, 2.5), n, TRUE))
}

call_ic <- function(pr, scale, beta = pr$beta, hessian = TRUE, scores = TRUE) {
  rp_negloglik_interval(beta, pr$X, pr$dX, pr$XL, pr$X0, pr$entry, pr$logt,
                        pr$status, scale, weights = pr$w, hessian = hessian,
                        scores = scores)
}

test_that("value, gradient, Hessian and scores match the plain-R likelihood on every scale", {
  pr <- ic_problem()
  for (scale in c("hazard", "odds", "normal")) {
    r <- call_ic(pr, scale)
    expect_named(r, c("value", "gradient", "hessian", "scores", "penalised"))
    expect_identical(r$penalised, 0)
    ref <- function(b) with(pr, ic_oracle(b, X, dX, XL, X0, entry, logt, status, scale, w))
    expect_equal(r$value, ref(pr$beta), tolerance = 1e-10, info = scale)
    g <- central_jacobian(function(b) ref(b), pr$beta)
    expect_equal(r$gradient, as.vector(g), tolerance = 1e-6, info = scale)
    expect_equal(-colSums(r$scores), r$gradient, tolerance = 1e-12, info = scale)
    expect_true(all(r$scores[pr$w == 0, ] == 0))
    H <- central_jacobian(function(b) call_ic(pr, scale, b, FALSE, FALSE)$gradient, pr$beta)
    expect_equal(r$hessian, H, tolerance = 1e-6, info = scale)
  }
})

test_that("exact and right-censored rows give the extended routine's likelihood", {
  pr <- ext_like <- block_problem(3000, 5)
  pr$event[pr$event < 0] <- 0
  pr$event[pr$event > 0] <- 1
  keep <- which(pr$dX %*% pr$beta > 0 | pr$event == 0)
  pr <- lapply(pr, function(a) if (is.matrix(a)) a[keep, ] else if (length(a) == 3000) a[keep] else a)
  w <- runif(length(keep), 0.5, 2)
  for (scale in c("hazard", "odds", "normal")) {
    a <- rp_negloglik_ext(pr$beta, pr$X, pr$dX, pr$X0, pr$entry, pr$logt, pr$event,
                          scale, weights = w, hessian = TRUE, scores = TRUE)
    b <- rp_negloglik_interval(pr$beta, pr$X, pr$dX, matrix(0), pr$X0, pr$entry,
                               pr$logt, pr$event, scale, weights = w, hessian = TRUE,
                               scores = TRUE)
    expect_identical(b$penalised, a$penalised)
    expect_equal(b$value, a$value, tolerance = 1e-12, info = scale)
    expect_equal(b$gradient, a$gradient, tolerance = 1e-11, info = scale)
    expect_equal(b$hessian, a$hessian, tolerance = 1e-11, info = scale)
    expect_equal(b$scores, a$scores, tolerance = 1e-12, info = scale)
  }
})

test_that("log{S(l) - S(r)} keeps its precision in the tails and for narrow intervals", {
  # One interval row, Weibull-type eta = b0 + b1 log t.
  one <- function(l, r, beta, scale) {
    rp_negloglik_interval(beta, cbind(1, log(r)), matrix(0), cbind(1, log(l)), matrix(0),
                          0, log(r), 3, scale)$value
  }
  # Far in the right tail on the hazard scale S(l) and S(r) underflow
  # (H = e^7 and e^7.1), yet log{S(l) - S(r)} = -H(l) + log(1 - exp(-(H(r) - H(l)))).
  Hl <- exp(7)
  Hr <- exp(7.1)
  expect_equal(-one(exp(7), exp(7.1), c(0, 1), "hazard"),
               -Hl + log(-expm1(-(Hr - Hl))), tolerance = 1e-14)
  # Normal scale, both ends beyond eta = 30, where 1 - Phi is about 1e-197.
  lS <- function(e) pnorm(e, lower.tail = FALSE, log.p = TRUE)
  expect_equal(-one(exp(30), exp(30.5), c(0, 1), "normal"),
               lS(30) + log(-expm1(lS(30.5) - lS(30))), tolerance = 1e-13)
  # A narrow interval (t, t (1 + 1e-9)]: its probability is the density
  # times the width, to a relative error of about the width.
  t <- 1.3
  for (scale in c("hazard", "odds", "normal")) {
    beta <- c(-0.2, 1.4)
    dens <- -rp_negloglik(beta, cbind(1, log(t)), cbind(0, 1), matrix(0), 0, log(t), 1,
                          scale)$value
    expect_equal(-one(t, t * (1 + 1e-9), beta, scale), dens + log(t * 1e-9),
                 tolerance = 1e-8, info = scale)
  }
})

test_that("undefined rows are penalised and counted, and shapes are checked", {
  X <- cbind(1, log(c(1, 2, 3, 4)))
  XL <- cbind(1, log(c(2, 1, 1, 1)))
  dX <- cbind(0, rep(1, 4))
  # Row 1 has its left end after its right end (S(l) < S(r)); row 3 is an
  # event with eta' < 0 under a negative slope; row 4 is interval-censored
  # with l = r: S(l) - S(r) = 0.
  XL[4, ] <- X[4, ]
  r <- rp_negloglik_interval(c(0, 1), X, dX, XL, matrix(0), numeric(4), X[, 2],
                             c(3, 0, 0, 3))
  expect_identical(r$penalised, 2)
  expect_gt(r$value, 2e10 - 1)
  r <- rp_negloglik_interval(c(0, -1), X, dX, XL, matrix(0), numeric(4), X[, 2],
                             c(0, 0, 1, 0))
  expect_identical(r$penalised, 1)
  # XL and dX are read only where a row needs them.
  expect_error(rp_negloglik_interval(c(0, 1), X, dX, matrix(0), matrix(0), numeric(4),
                                     X[, 2], c(3, 0, 0, 0)),
               "`XL` has 1 rows; it needs at least 4, .*interval-censored")
  expect_error(rp_negloglik_interval(c(0, 1), X, matrix(0), matrix(0), matrix(0), numeric(4),
                                     X[, 2], c(1, 0, 0, 0)),
               "`dX` has 1 rows.*events")
  expect_error(rp_negloglik_interval(c(0, 1), X, dX, XL, matrix(0), c(0, 1, 0, 0),
                                     X[, 2], numeric(4)),
               "`X0` has 1 rows.*delayed entry")
  expect_silent(rp_negloglik_interval(c(0, 1), X, matrix(0), matrix(0), matrix(0),
                                      numeric(4), X[, 2], c(0, 2, 2, 0)))
})

# --- fits ----------------------------------------------------------------------

# Simulated visits of the shape of the breast cosmesis data
# (cosmesis_data() of helper-registry-data.R), with flexsurvspline's fits
# of them.
cosmesis_fixture <- function() {
  fx <- eval(parse(test_path("fixtures", "peer-interval.R"), keep.source = FALSE))
  fx$d <- cosmesis_data()
  fx
}

test_that("df = 1 fits of cosmesis-like visits equal survreg's Weibull, log-logistic and log-normal fits", {
  d <- cosmesis_data()
  dists <- c(hazard = "weibull", odds = "loglogistic", normal = "lognormal")
  for (scale in names(dists)) {
    sr <- survival::survreg(survival::Surv(ifelse(l == 0, NA, l), r, type = "interval2") ~ tr,
                            data = d, dist = dists[[scale]], control = survreg_tight)
    fit <- rp_fit(survival::Surv(l, r, type = "interval2") ~ tr, data = d, df = 1,
                  scale = scale, threads = 1)
    ll <- as.numeric(logLik(sr))
    expect_equal(fit$loglik, ll, tolerance = 1e-8 / abs(ll), info = scale)
    mapped <- survreg_as_rp(sr)
    expect_equal(unname(coef(fit)), mapped$coefficients, tolerance = 1e-6, info = scale)
    expect_equal(unname(vcov(fit)), mapped$var, tolerance = 1e-5, info = scale)
    expect_equal(fit$events, 69L)
    expect_identical(fit$interval, c(exact = 0L, interval = 60L, left = 9L, right = 25L))
  }
})

test_that("df = 2 and 3 fits of the cosmesis-like visits agree with flexsurvspline on its knots", {
  fx <- cosmesis_fixture()
  for (f in fx$splines) {
    info <- sprintf("%s df %d", f$scale, f$df)
    fit <- rp_fit(survival::Surv(l, r, type = "interval2") ~ tr, data = fx$d, df = f$df,
                  scale = f$scale, threads = 1)
    # The default knots are the quantiles of the log midpoints.
    expect_equal(fit$knots, c(f$knots$boundary[1], f$knots$internal, f$knots$boundary[2]),
                 tolerance = 1e-14, info = info)
    expect_equal(fit$loglik, f$reference$loglik, tolerance = 1e-7 / 150, info = info)
    expect_gte(fit$loglik, f$flexsurv$loglik - 1e-9)
    expect_equal(coef(fit), f$reference$coef, tolerance = 1e-4, info = info)
    # The df = 3 splines of these 94 rows are nearly collinear (the
    # intercept's se is above 1), where the reference's numerical Hessian
    # is good to about 5e-4.
    expect_equal(sqrt(diag(vcov(fit))), f$reference$se,
                 tolerance = if (f$df == 3) 1e-3 else 1e-4, info = info)
  }
})

# Simulated visits: an event time known to lie between the last visit
# before it and the first after it (left-censored before the first visit,
# right-censored after the last), exact for a fifth of the rows; delayed
# entry at the first visit for a third of the rows that survive to it.
visit_data <- function(n, seed, beta = 0.6, shape = 1.5, entry = TRUE) {
  set.seed(seed)
  x <- stats::rbinom(n, 1, 0.5)
  t <- stats::rweibull(n, shape, 4 * exp(-beta * x / shape))
  v <- t(apply(matrix(stats::runif(4 * n, 0.5, 2.5), n), 1, cumsum))
  k <- rowSums(v < t)
  l <- ifelse(k == 0, NA, v[cbind(seq_len(n), pmax(k, 1))])
  r <- ifelse(k == 4, NA, v[cbind(seq_len(n), pmin(k + 1, 4))])
  exact <- stats::runif(n) < 0.2
  l[exact] <- r[exact] <- t[exact]
  e <- if (entry) ifelse(stats::runif(n) < 1 / 3 & t > v[, 1] & !exact & k >= 1, v[, 1], 0) else 0
  data.frame(l = l, r = r, x = x, e = e, w = stats::runif(n, 0.5, 2))
}

test_that("a fit with delayed entry, weights and a time-varying effect maximises the plain-R likelihood", {
  d <- visit_data(300, 11)
  expect_true(any(d$e > 0) && any(is.na(d$l)) && any(is.na(d$r)) && any(d$l == d$r, na.rm = TRUE))
  fit <- rp_fit(survival::Surv(l, r, type = "interval2") ~ x, data = d, df = 3,
                entry = e, weights = w, tvc = list(x = 1), threads = 1)
  expect_identical(fit$convergence$code, 0L)
  expect_equal(fit$entry, d$e)
  # The likelihood from the times by the oracle, with the fit's basis.
  y <- fit$y
  status <- y[, 3]
  tt <- ifelse(status == 3, y[, 2], y[, 1])
  lo <- ifelse(status == 3, y[, 1], tt)
  Z <- cbind(x = d$x)
  X <- tavrel:::rp_design(fit$basis, log(tt), Z)
  dX <- tavrel:::rp_design(fit$basis, log(tt), Z, deriv = TRUE)
  XL <- tavrel:::rp_design(fit$basis, log(lo), Z)
  X0 <- tavrel:::rp_design(fit$basis, log(ifelse(d$e > 0, d$e, tt)), Z)
  ref <- function(b) ic_oracle(b, X, dX, XL, X0, d$e, log(tt), status, "hazard", d$w)
  expect_equal(-fit$loglik, ref(coef(fit)), tolerance = 1e-10)
  # At the maximum the oracle's gradient g vanishes: g' V g (twice the
  # possible further gain) is far below the differences' error.
  g <- as.vector(central_jacobian(ref, coef(fit)))
  expect_lt(sum(g * (vcov(fit) %*% g)), 1e-8)
  # The log-time scale adds the weighted log times of the exact events only.
  ex <- status == 1
  expect_equal(fit$loglik_logtime - fit$loglik, sum(d$w[ex] * log(tt[ex])), tolerance = 1e-12)
})

test_that("the forms of interval data give the same fit, and exact times the right-censored one", {
  d <- visit_data(250, 5, entry = FALSE)
  S <- survival::Surv
  ref <- rp_fit(S(l, r, type = "interval2") ~ x, data = d, df = 2, threads = 1)
  # Surv(time, time2, event, type = "interval") with survival's codes.
  d$status <- ifelse(is.na(d$r), 0, ifelse(is.na(d$l), 2, ifelse(d$l == d$r, 1, 3)))
  d$t1 <- ifelse(is.na(d$l), d$r, d$l)
  d$t2 <- ifelse(is.na(d$r), d$l, d$r)
  alt <- rp_fit(S(t1, t2, status, type = "interval") ~ x, data = d, df = 2, threads = 1)
  expect_equal(coef(alt), coef(ref), tolerance = 1e-10)
  expect_equal(alt$loglik, ref$loglik, tolerance = 1e-12)
  # l = 0 is a left-censored row, as l = NA is.
  zero <- rp_fit(S(ifelse(is.na(l), 0, l), r, type = "interval2") ~ x, data = d, df = 2,
                 threads = 1)
  expect_equal(zero$loglik, ref$loglik, tolerance = 1e-12)
  # Exact and right-censored rows only: the right-censored fit, with entry
  # given both ways.
  e <- data.frame(time = c(d$t1[d$status < 2], 3), x = c(d$x[d$status < 2], 1))
  e$status <- c(d$status[d$status < 2], 1)
  e$e <- ifelse(seq_len(nrow(e)) %% 4 == 0, e$time / 2, 0)
  right <- rp_fit(S(e, time, status) ~ x, data = e, df = 3, threads = 1)
  as_ic <- rp_fit(S(time, ifelse(status == 1, time, NA), type = "interval2") ~ x,
                  data = e, df = 3, entry = e, threads = 1)
  as_entry <- rp_fit(S(time, status) ~ x, data = e, df = 3, entry = e, threads = 1)
  expect_equal(as_ic$knots, right$knots)
  expect_equal(coef(as_ic), coef(right), tolerance = 1e-8)
  expect_equal(as_ic$loglik, right$loglik, tolerance = 1e-12)
  expect_equal(as_ic$loglik_logtime, right$loglik_logtime, tolerance = 1e-12)
  expect_equal(coef(as_entry), coef(right), tolerance = 1e-10)
  # Surv(type = "left"): status 0 is left-censored.
  lf <- data.frame(time = ifelse(d$status == 2, d$t1, d$t1), x = d$x)
  lf <- lf[d$status %in% 1:2, ]
  lf$st <- as.numeric(d$status[d$status %in% 1:2] == 1)
  a <- rp_fit(S(time, st, type = "left") ~ x, data = lf, df = 1, threads = 1)
  b <- rp_fit(S(ifelse(st == 1, time, NA), time, type = "interval2") ~ x, data = lf,
              df = 1, threads = 1)
  expect_equal(a$loglik, b$loglik, tolerance = 1e-12)
})

test_that("simulated interval-censored data recover the true effect", {
  d <- visit_data(3000, 2, beta = 0.6, entry = FALSE)
  fit <- rp_fit(survival::Surv(l, r, type = "interval2") ~ x, data = d, df = 3, threads = 2)
  # Weibull shape 1.5 with scale 4 exp(-0.6 x / 1.5): log H = 1.5 log t - 1.5 log 4 + 0.6 x.
  se <- sqrt(vcov(fit)["x", "x"])
  expect_lt(abs(coef(fit)[["x"]] - 0.6), 4 * se)
  expect_lt(se, 0.06)
})

test_that("the robust variance of a weighted interval-censored fit counts rows of positive weight", {
  d <- cosmesis_data()
  d$w <- rep(c(0, 1, 2), length.out = nrow(d))
  fit <- rp_fit(survival::Surv(l, r, type = "interval2") ~ tr, data = d, df = 1,
                weights = w, robust = TRUE, threads = 1)
  expect_identical(fit$clusters, sum(d$w > 0))
  expect_match(paste(capture.output(print(fit)), collapse = "\n"),
               sprintf("sandwich over %d observations", sum(d$w > 0)))
})

test_that("rp_fitter() with the design at both ends gives rp_fit()'s fit, also robust", {
  fx <- cosmesis_fixture()
  d <- fx$d
  d$id <- rep(seq_len(47), 2)
  fit <- rp_fit(survival::Surv(l, r, type = "interval2") ~ tr, data = d, df = 3,
                cluster = id, threads = 1)
  y <- fit$y
  st <- y[, 3]
  tt <- ifelse(st == 3, y[, 2], y[, 1])
  Z <- cbind(tr = d$tr)
  X <- tavrel:::rp_design(fit$basis, log(tt), Z)
  XL <- tavrel:::rp_design(fit$basis, log(ifelse(st == 3, y[, 1], tt)), Z)
  # An interval from 0 has no design at its left end: it is left-censored.
  expect_error(rp_fitter(X, matrix(0), matrix(0), numeric(nrow(d)), log(tt), st, XL = XL),
               "`XL` must be finite on the interval-censored rows")
  st[st == 3 & y[, 1] == 0] <- 2
  f2 <- rp_fitter(X, matrix(0), matrix(0), numeric(nrow(d)), log(tt), st, XL = XL,
                  cluster = d$id)
  # Different starts (rp_fitter() knows no covariates): the same maximum to
  # well within the convergence tolerance.
  expect_equal(f2$coefficients, coef(fit), tolerance = 1e-6)
  expect_equal(f2$var, vcov(fit), tolerance = 1e-6)
  expect_true(f2$robust)
  # The sandwich from the rows' scores by central differences of their
  # plain-R log-likelihoods, summed over the clusters.
  rows <- function(b) {
    v <- oracle_link(as.vector(X %*% b), "hazard")$log_surv
    u <- ifelse(st == 3, oracle_link(as.vector(XL %*% b), "hazard")$log_surv, 0)
    ifelse(st == 0, v, log(exp(u) - exp(v)))
  }
  U <- central_jacobian(rows, coef(fit))
  B <- crossprod(rowsum(U, d$id))
  V <- fit$naive.var %*% B %*% fit$naive.var
  expect_equal(unname(vcov(fit)), unname(V), tolerance = 1e-6)
})

test_that("interval data refuse what they cannot have, naming it", {
  d <- visit_data(100, 3)
  S <- survival::Surv
  cases <- list(
    list(quote(rp_fit(S(l, r, type = "interval2") ~ x, data = d, bhazard = rep(0.1, 100))),
         "`bhazard` cannot be used with an interval-censored response"),
    list(quote(rp_fit(S(l, r, type = "interval2") ~ x + frailty(x), data = d)),
         "frailty\\(\\) term cannot be combined with an interval-censored"),
    list(quote(rp_fit(S(l, r, type = "interval2") ~ x, data = d, entry = rep(50, 100))),
         "`entry` must not be later than the start of a row's interval"),
    list(quote(rp_fit(S(l, r, type = "interval2") ~ x, data = d, entry = -e)),
         "`entry` must be 0 \\(no delayed entry\\) or a positive"),
    list(quote(rp_fit(S(l, r, type = "interval2") ~ x, data = transform(d, e = NA), entry = e)),
         "`entry` must not be missing"),
    list(quote(rp_fit(S(r + 1, r, type = "interval2") ~ x, data = d)),
         "every left end l must be at most its right end r"),
    list(quote(rp_fit(S(e, e + 1, rep(1, 100)) ~ x, data = d, entry = e)),
         "either as Surv\\(start, stop, event\\) or as `entry`"),
    list(quote(rp_fit(S(l, l + 1, rep(0, 100), type = "interval") ~ x, data = d)),
         "no events"),
    list(quote(rp_fitter(cbind(1, 1:3), matrix(0), matrix(0), numeric(3), log(1:3),
                         c(3, 0, 0), XL = matrix(0))),
         "`XL` must be a 3 x 2 matrix")
  )
  for (case in cases) {
    expect_error(suppressWarnings(eval(case[[1]])), case[[2]], label = deparse(case[[1]])[1])
  }
})

test_that("a likelihood that rises without bound ends in a warning, not an error", {
  # With x = 1 a point mass at 3 explains the interval (2, 5], the
  # left-censored time 3 and the event at 3, whose density then grows
  # without bound.
  d <- data.frame(l = c(1, NA, 2, 3, 1, 2), r = c(2, 3, NA, 3, 4, 5), x = c(0, 1, 0, 1, 0, 1))
  expect_warning(fit <- rp_fit(survival::Surv(l, r, type = "interval2") ~ x, data = d,
                               df = 1, threads = 1),
                 "did not converge.*may be infinite|not positive definite")
  expect_false(fit$convergence$code == 0L)
})

test_that("the rows' times are read back from any response", {
  fx <- cosmesis_fixture()
  fit <- rp_fit(survival::Surv(l, r, type = "interval2") ~ tr, data = fx$d, df = 1,
                entry = ifelse(is.na(r), 0, pmin(l, 1)), threads = 1)
  pt <- tavrel:::fit_response_parts(fit)
  right <- is.na(fx$d$r)
  expect_true(pt$interval)
  expect_equal(pt$stop, ifelse(right, fx$d$l, fx$d$r))
  expect_equal(pt$status, ifelse(right, 0, ifelse(fx$d$l == 0, 2, 3)))
  expect_equal(pt$lower, ifelse(!right & fx$d$l > 0, fx$d$l, NA))
  expect_equal(pt$start, ifelse(right, 0, pmin(fx$d$l, 1)))
  lf <- rp_fit(survival::Surv(time, status) ~ 1, data = survival::lung, df = 1,
               entry = time / 2, threads = 1)
  pl <- tavrel:::fit_response_parts(lf)
  expect_false(pl$interval)
  expect_equal(pl$start, survival::lung$time / 2)
  expect_equal(pl$status, survival::lung$status - 1)
})

test_that("the Turnbull estimate of a fit's data is survfit()'s", {
  fx <- cosmesis_fixture()
  fit <- rp_fit(survival::Surv(l, r, type = "interval2") ~ tr, data = fx$d, df = 2,
                threads = 1)
  tb <- interval_turnbull(fit)
  sf <- survival::survfit(survival::Surv(ifelse(l == 0, NA, l), r, type = "interval2") ~ 1,
                          data = fx$d)
  expect_equal(tb$time, c(0, sf$time))
  expect_equal(tb$surv, c(1, sf$surv))
  by <- interval_turnbull(fit, group = fx$d$tr)
  expect_setequal(unique(by$group), c("0", "1"))
  expect_error(interval_turnbull(rp_fit(survival::Surv(time, status) ~ 1,
                                        data = survival::lung, df = 1, threads = 1)),
               "interval-censored response")
})
