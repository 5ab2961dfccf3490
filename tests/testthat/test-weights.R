# Case weights. Tolerances: fits stop at a Newton decrement below 1e-10 and
# take one more step, so estimates agree with another exact fit of the same
# likelihood to about 1e-8 relative (the spline coefficients, which are
# ill-conditioned, to about 1e-6); survreg runs with rel.tolerance = 1e-12.

test_that("integer weights give the fit of the data with rows repeated", {
  d <- age_scale_data(n = 500)
  set.seed(11)
  d$w <- sample(0:3, nrow(d), replace = TRUE)
  long <- d[rep(seq_len(nrow(d)), d$w), ]
  S <- survival::Surv
  # The default knots are unweighted quantiles, so they are given.
  for (scale in c("hazard", "odds")) {
    fl <- rp_fit(S(age0, age, died) ~ x, data = long, df = 3, scale = scale,
                 threads = 1)
    k <- fl$knots
    fw <- rp_fit(S(age0, age, died) ~ x, data = d, weights = w, scale = scale,
                 knots = k[2:3], bknots = k[c(1, 4)], threads = 1)
    expect_equal(fw$loglik, fl$loglik, tolerance = 1e-12, info = scale)
    expect_equal(fw$loglik_logtime, fl$loglik_logtime, tolerance = 1e-12, info = scale)
    expect_equal(coef(fw), coef(fl), tolerance = 1e-6, info = scale)
    expect_equal(vcov(fw), vcov(fl), tolerance = 1e-6, info = scale)
  }
  # Rows of weight zero are not counted (as for lm()), and not used for the
  # knots: the fit is that of the other rows.
  fw <- rp_fit(S(age0, age, died) ~ x, data = d, weights = w, df = 3, threads = 1)
  sub <- rp_fit(S(age0, age, died) ~ x, data = d[d$w > 0, ], weights = w, df = 3,
                threads = 1)
  expect_identical(nobs(fw), sum(d$w > 0))
  expect_identical(fw$events, sum(d$w > 0 & d$died > 0))
  expect_equal(BIC(fw), -2 * fw$loglik + log(sum(d$w > 0)) * 5)
  expect_equal(sub$knots, fw$knots)
  expect_equal(coef(sub), coef(fw), tolerance = 1e-8)
  expect_identical(fw$weights, d$w)
  # Weights of 1 are no weights.
  one <- rp_fit(S(age0, age, died) ~ x, data = d, weights = rep(1, nrow(d)),
                threads = 1)
  none <- rp_fit(S(age0, age, died) ~ x, data = d, threads = 1)
  expect_identical(coef(one), coef(none))
})

test_that("the default knots of integer weights are those of the repeated rows", {
  # survival's lung with weights 1 to 3: with unweighted quantiles the
  # coefficients differed from the fit to the repeated rows by 0.03.
  S <- survival::Surv
  d <- survival::lung[, c("time", "status", "age", "sex")]
  d$w <- rep(1:3, length.out = nrow(d))
  long <- d[rep(seq_len(nrow(d)), d$w), ]
  for (rule in c("quantile", "stata")) {
    ctl <- rp_control(knot_rule = rule)
    fw <- rp_fit(S(time, status) ~ age + sex, data = d, weights = w, df = 4,
                 tvc = list(age = 2), control = ctl, threads = 1)
    fl <- rp_fit(S(time, status) ~ age + sex, data = long, df = 4, tvc = list(age = 2),
                 control = ctl, threads = 1)
    expect_identical(fw$knots, fl$knots, info = rule)
    expect_identical(fw$tvc_knots, fl$tvc_knots, info = rule)
    expect_equal(coef(fw), coef(fl), tolerance = 1e-8, info = rule)
    expect_equal(fw$loglik, fl$loglik, tolerance = 1e-12, info = rule)
  }
  # The cure model's knot at the 95th centile too.
  fw <- rp_fit(S(time, status) ~ age, data = d, weights = w, df = 3, cure = TRUE,
               threads = 1)
  fl <- rp_fit(S(time, status) ~ age, data = long, df = 3, cure = TRUE, threads = 1)
  expect_identical(fw$knots, fl$knots)
  # Interval-censored rows: the knots at the weighted quantiles of the midpoints.
  d$l <- ifelse(d$status == 2, d$time * 0.8, d$time)
  d$r <- ifelse(d$status == 2, d$time, NA)
  long <- d[rep(seq_len(nrow(d)), d$w), ]
  iw <- rp_fit(S(l, r, type = "interval2") ~ age, data = d, weights = w, df = 3,
               threads = 1)
  il <- rp_fit(S(l, r, type = "interval2") ~ age, data = long, df = 3, threads = 1)
  expect_identical(iw$knots, il$knots)
  expect_equal(coef(iw), coef(il), tolerance = 1e-8)
  # Other weights: multiplying them by a constant leaves the knots, and
  # equal weights give the unweighted knots.
  set.seed(4)
  d$u <- runif(nrow(d), 0.2, 3)
  a <- rp_fit(S(time, status) ~ age, data = d, weights = u, df = 4, threads = 1)
  b <- rp_fit(S(time, status) ~ age, data = d, weights = u / 7, df = 4, threads = 1)
  expect_equal(a$knots, b$knots, tolerance = 1e-14)
  expect_false(isTRUE(all.equal(a$knots, rp_fit(S(time, status) ~ age, data = d, df = 4,
                                                threads = 1)$knots)))
  expect_identical(rp_fit(S(time, status) ~ age, data = d, weights = rep(0.3, nrow(d)),
                          df = 4, threads = 1)$knots,
                   rp_fit(S(time, status) ~ age, data = d, df = 4, threads = 1)$knots)
})

test_that("weighted quantiles are those of the repeated values, or of rescaled weights", {
  set.seed(9)
  for (trial in 1:50) {
    n <- sample(1:30, 1)
    x <- round(stats::rnorm(n), sample(0:2, 1))   # ties, sometimes many
    w <- sample(1:4, n, replace = TRUE)
    probs <- c(stats::runif(3), 1 / 3, 0.5, 0.95)
    for (type in c(7L, 2L)) {
      expect_identical(tavrel:::weighted_quantile(x, w, probs, type == 2L),
                       unname(stats::quantile(rep(x, w), probs, type = type)),
                       info = paste(trial, type))
    }
    u <- w + stats::runif(n)
    expect_equal(tavrel:::weighted_quantile(x, u, probs),
                 tavrel:::weighted_quantile(x, u * 0.37, probs), tolerance = 1e-12)
  }
})

test_that("weighted df = 1 fits equal survreg's on every scale", {
  d <- lung_data()
  set.seed(2)
  d$w <- runif(nrow(d), 0.2, 3)
  dists <- c(hazard = "weibull", odds = "loglogistic", normal = "lognormal")
  for (s in names(dists)) {
    fit <- rp_fit(survival::Surv(time, status) ~ age + ecog, data = d, df = 1,
                  scale = s, weights = w, threads = 1)
    sr <- survival::survreg(survival::Surv(time, status) ~ age + ecog, data = d,
                            weights = w, dist = dists[[s]], control = survreg_tight)
    ref <- survreg_as_rp(sr)
    expect_equal(fit$loglik, as.numeric(logLik(sr)), tolerance = 1e-10, info = s)
    expect_equal(unname(coef(fit)), ref$coefficients, tolerance = 1e-7, info = s)
    expect_equal(unname(vcov(fit)), ref$var, tolerance = 1e-6, info = s)
  }
  # rp_fitter() on the same design: the same fit.
  logt <- log(d$time)
  Z <- stats::model.matrix(~ age + ecog, d)[, -1]
  X <- cbind("(Intercept)" = 1, rcs1 = logt, Z)
  dX <- cbind(0, 1, 0 * Z)
  m <- rp_fitter(X, dX, matrix(0), numeric(nrow(d)), logt, d$status == 2,
                 "normal", weights = d$w)
  expect_equal(m$coefficients, coef(fit), tolerance = 1e-8)
  expect_equal(m$loglik, fit$loglik, tolerance = 1e-12)
})

test_that("the analytic variance matches central differences of the gradient", {
  # A weighted excess-hazard fit with delayed entry, so that every term of
  # the Hessian is used. The step, 1e-4 standard errors, leaves a
  # truncation error of order 1e-8 and a rounding error of order 1e-9 in
  # the Hessian; 1e-5 relative is the accuracy of the finite-difference
  # variance the fitter used to report.
  d <- age_scale_data(n = 1500)
  set.seed(4)
  d$w <- runif(nrow(d), 0.5, 2)
  d$bh <- 1e-3 * exp(0.05 * (d$age - 60))
  for (scale in c("odds", "normal")) {
    fit <- rp_fit(survival::Surv(age0, age, died) ~ x, data = d, df = 3,
                  scale = scale, weights = w, bhazard = bh, threads = 1)
    logt <- log(d$age)
    Z <- cbind(x = d$x)
    X <- tavrel:::rp_design(fit$basis, logt, Z)
    dX <- tavrel:::rp_design(fit$basis, logt, Z, deriv = TRUE)
    X0 <- tavrel:::rp_design(fit$basis, log(d$age0), Z)
    grad <- function(b) {
      rp_negloglik_ext(b, X, dX, X0, d$age0, logt, d$died, scale,
                       weights = d$w, bhazard = d$bh)$gradient
    }
    b <- coef(fit)
    h <- 1e-4 * sqrt(diag(vcov(fit)))
    H <- vapply(seq_along(b), function(j) {
      e <- replace(numeric(length(b)), j, h[j])
      (grad(b + e) - grad(b - e)) / (2 * h[j])
    }, numeric(length(b)))
    V <- solve((H + t(H)) / 2)
    expect_equal(unname(vcov(fit)), V, tolerance = 1e-5, info = scale)
    expect_lt(max(abs(grad(b) * sqrt(diag(vcov(fit))))), 1e-6)
  }
})

test_that("bad weights, bhazard, cluster and robust are errors naming the argument", {
  d <- lung_data()
  n <- nrow(d)
  d$wneg <- replace(rep(1, n), 3, -1)
  d$winf <- replace(rep(1, n), 3, Inf)
  d$wna <- replace(rep(1, n), 3, NA)
  d$wzero <- 0
  d$bneg <- replace(rep(0.01, n), which(d$status == 2)[1], -0.1)
  d$bna <- replace(rep(0.01, n), which(d$status == 2)[1], NA)
  d$cna <- replace(seq_len(n), 4, NA)
  d$wnoev <- as.numeric(d$status != 2)
  S <- survival::Surv
  logt <- log(d$time)
  X <- cbind("(Intercept)" = 1, rcs1 = logt)
  dX <- cbind(0, rep(1, n))
  ev <- as.numeric(d$status == 2)
  fitter <- function(...) rp_fitter(X, dX, matrix(0), numeric(n), logt, ev, ...)
  cases <- list(
    list(quote(rp_fit(S(time, status) ~ age, data = d, weights = wneg)),
         "`weights` must be non-negative and finite, but 1 is not \\(first: row 3"),
    list(quote(rp_fit(S(time, status) ~ age, data = d, weights = winf)),
         "`weights` must be non-negative and finite"),
    list(quote(rp_fit(S(time, status) ~ age, data = d, weights = wna)),
         "`weights` must not be missing, but 1 is \\(first: row 3"),
    list(quote(rp_fit(S(time, status) ~ age, data = d, weights = wzero)),
         "`weights` are all zero"),
    list(quote(rp_fit(S(time, status) ~ age, data = d, weights = rep(1, 3))),
         "`weights` must have one value per row of `data`"),
    list(quote(rp_fit(S(time, status) ~ age, data = d, bhazard = bneg)),
         "`bhazard` must be non-negative and finite on every event, but 1 is not"),
    list(quote(rp_fit(S(time, status) ~ age, data = d, bhazard = bna)),
         "`bhazard` must not be missing on an event of positive weight, but 1 is \\(first: row 1\\)"),
    list(quote(rp_fit(S(time, status) ~ age, data = d, cluster = cna)),
         "`cluster` must not be missing, but 1 is \\(first: row 4"),
    list(quote(rp_fit(S(time, status) ~ age, data = d, robust = "yes")),
         "`robust` must be TRUE or FALSE"),
    list(quote(rp_fit(S(time, status) ~ age + survival::cluster(sex), data = d, cluster = sex)),
         "either as a cluster\\(\\) term in `formula` or as `cluster`"),
    list(quote(rp_fit(S(time, status) ~ age + survival::cluster(sex) + survival::cluster(ph.ecog), data = d)),
         "only one cluster\\(\\) term"),
    list(quote(fitter(weights = d$wneg)), "`weights` must be non-negative"),
    list(quote(fitter(weights = d$wna)), "`weights` must be non-negative and finite, but 1 is not"),
    list(quote(fitter(weights = 1:3)), "`weights` must be a numeric vector of 226"),
    list(quote(fitter(weights = d$wzero)), "`weights` are all zero"),
    list(quote(fitter(bhazard = d$bna)),
         "`bhazard` must not be missing on an event of positive weight, but 1 is \\(first: row 1\\)"),
    list(quote(fitter(bhazard = d$bneg)), "`bhazard` must be non-negative and finite on every event"),
    # Weights whose sum overflows the weighted sums, or that leave no event.
    list(quote(rp_fit(S(time, status) ~ age, data = d, weights = rep(1e300, n))),
         "`weights` sum to 2.26e\\+302, more than 1e\\+15.*Divide the weights by a constant"),
    list(quote(fitter(weights = rep(1e13, n))), "`weights` sum to 2.26e\\+15, more than 1e\\+15"),
    list(quote(rp_fit(S(time, status) ~ age, data = d, weights = wnoev)),
         "No event has a positive weight"),
    list(quote(fitter(weights = d$wnoev)), "No event has a positive weight"),
    list(quote(fitter(bhazard = "a")), "`bhazard` must be a numeric vector of 226"),
    list(quote(fitter(bhazard = numeric(2))), "`bhazard` must be a numeric vector of 226"),
    list(quote(fitter(cluster = d$cna)), "`cluster` must not have missing values"),
    list(quote(fitter(cluster = 1:2)), "`cluster` must be a vector of 226"),
    list(quote(fitter(robust = NA)), "`robust` must be TRUE or FALSE")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], label = deparse(case[[1]])[1])
  }
})

test_that("rp_fit() and rp_fitter() apply one rule to bhazard: used on events of positive weight", {
  d <- lung_data()
  S <- survival::Surv
  first <- which(d$status == 2)[1:2]
  d$w <- replace(rep(1, nrow(d)), first[1], 0)
  d$bh <- 2e-4 * exp(0.05 * (d$age - 60))
  # Not read where the weight is 0 (or the row censored): NA, negative or
  # infinite values there change nothing.
  ref <- rp_fit(S(time, status) ~ age, data = d, weights = w, bhazard = bh, threads = 1)
  logt <- log(d$time)
  X <- tavrel:::rp_design(ref$basis, logt, cbind(age = d$age))
  dX <- tavrel:::rp_design(ref$basis, logt, cbind(age = d$age), deriv = TRUE)
  fitter <- function(bh, w = d$w) {
    rp_fitter(X, dX, matrix(0), numeric(nrow(d)), logt, as.numeric(d$status == 2),
              weights = w, bhazard = bh)
  }
  for (odd in list(NA, -1, Inf)) {
    d$odd <- replace(d$bh, c(first[1], which(d$status == 1)[1]), odd)
    a <- rp_fit(S(time, status) ~ age, data = d, weights = w, bhazard = odd, threads = 1)
    expect_identical(coef(a), coef(ref), info = format(odd))
    expect_identical(nobs(a), nobs(ref))
    expect_equal(fitter(d$odd)$coefficients, coef(ref), tolerance = 1e-8, info = format(odd))
  }
  # On an event of positive weight each is refused, by both, in the same words.
  for (odd in list(NA, -1, Inf)) {
    d$odd <- replace(d$bh, first[2], odd)
    msg <- tryCatch(rp_fit(S(time, status) ~ age, data = d, weights = w, bhazard = odd,
                           threads = 1), error = conditionMessage)
    expect_match(msg, sprintf("`bhazard` must .* on (an|every) event.*first: row %d", first[2]))
    expect_error(fitter(d$odd), msg, fixed = TRUE)
  }
})
