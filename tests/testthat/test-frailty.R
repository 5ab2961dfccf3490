# Shared frailty models: the likelihood routine, the fit and its peers.
#
# Tolerances: the routine and the plain-R oracles add the same terms in a
# different order (1e-10 relative for the gamma frailty; the gaussian
# oracle's integrate() is good to about 1e-11, and the routine's quadrature
# with 64 nodes to 1e-9 here); central differences with a step of 1e-5 are
# compared at 1e-6. The stored references were polished to gradients below
# 1e-7: log-likelihoods agree to 1e-8, estimates and standard errors to
# 1e-5 (parfm's own estimates stop about 1e-6 short).

# Plain-R marginal log-likelihood, cluster by cluster: gamma in closed form,
# gaussian by integrate() around each cluster's mode. Returns the negative.
frailty_oracle <- function(par, X, dX, X0, entry, logt, event, id, dist, w = NULL) {
  p <- ncol(X)
  beta <- par[seq_len(p)]
  th <- exp(par[p + 1L])
  total <- 0
  for (c in unique(id)) {
    r <- which(id == c)
    eta <- as.vector(X[r, , drop = FALSE] %*% beta)
    d <- event[r] > 0
    lh <- sum(log(as.vector(dX[r, , drop = FALSE] %*% beta))[d] - logt[r][d] + eta[d])
    D <- sum(d)
    A <- sum(exp(eta))
    A0 <- sum(ifelse(entry[r] > 0, exp(as.vector(X0[r, , drop = FALSE] %*% beta)), 0))
    li <- function(Di, Ai) {
      if (dist == "gamma") {
        return(sum(log1p((seq_len(Di) - 1) * th)) - (1 / th + Di) * log1p(th * Ai))
      }
      g <- function(b) Di * b - Ai * exp(b) + stats::dnorm(b, 0, sqrt(th), log = TRUE)
      m <- stats::optimize(g, c(-30, 30), maximum = TRUE, tol = 1e-12)$maximum
      s <- 1 / sqrt(Ai * exp(m) + 1 / th)
      g(m) + log(stats::integrate(function(b) exp(g(b) - g(m)), m - 40 * s, m + 40 * s,
                                  rel.tol = 1e-13)$value)
    }
    ww <- if (is.null(w)) 1 else w[r[1L]]
    total <- total + ww * (lh + li(D, A) - if (A0 > 0) li(0, A0) else 0)
  }
  -total
}

# Clusters of 1 to 5 rows in random order, events, delayed entry for some
# rows (with survival falling after entry), weights constant per cluster.
frailty_problem <- function(K = 40, seed = 2) {
  set.seed(seed)
  size <- sample(1:5, K, TRUE)
  id <- sample(rep(seq_len(K), size))
  n <- length(id)
  X <- cbind(1, rnorm(n, sd = 0.5), rnorm(n, sd = 0.5))
  dX <- cbind(0, runif(n, 0.5, 1), 0)
  X0 <- X
  X0[, 2] <- X0[, 2] - 0.7
  list(par = c(-0.3, 0.9, 0.4, log(0.7)), X = X, dX = dX, X0 = X0,
       entry = ifelse(runif(n) < 0.3, 1, 0), logt = rnorm(n),
       event = rbinom(n, 1, 0.6), id = id, w = c(1, 2, 0.5)[id %% 3 + 1])
}

call_fr <- function(pr, dist, par = pr$par, hessian = TRUE, nodes = 64) {
  rp_negloglik_frailty(par, pr$X, pr$dX, pr$X0, pr$entry, pr$logt, pr$event, pr$id,
                       dist, weights = pr$w, nodes = nodes, hessian = hessian)
}

test_that("value, gradient and Hessian match the plain-R marginal likelihood", {
  pr <- frailty_problem()
  for (dist in c("gamma", "gaussian")) {
    r <- call_fr(pr, dist)
    expect_named(r, c("value", "gradient", "hessian", "penalised"))
    ref <- function(p) with(pr, frailty_oracle(p, X, dX, X0, entry, logt, event, id, dist, w))
    expect_equal(r$value, ref(pr$par), tolerance = 1e-10, info = dist)
    expect_equal(r$gradient, as.vector(central_jacobian(ref, pr$par)), tolerance = 1e-6,
                 info = dist)
    H <- central_jacobian(function(p) call_fr(pr, dist, p, FALSE)$gradient, pr$par)
    expect_equal(r$hessian, H, tolerance = 1e-6, info = dist)
  }
  # Small and large variances, where the closed form's terms cancel.
  for (lv in c(-12, -3, 3)) {
    p <- replace(pr$par, 4, lv)
    ref <- function(q) with(pr, frailty_oracle(q, X, dX, X0, entry, logt, event, id, "gamma", w))
    expect_equal(call_fr(pr, "gamma", p)$value, ref(p), tolerance = 1e-12, info = lv)
    expect_equal(call_fr(pr, "gamma", p)$gradient, as.vector(central_jacobian(ref, p)),
                 tolerance = 1e-6, info = lv)
  }
})

test_that("a vanishing variance gives the likelihood without frailty, and undefined rows are counted", {
  pr <- frailty_problem(seed = 4)
  beta <- pr$par[1:3]
  ext <- rp_negloglik_ext(beta, pr$X, pr$dX, pr$X0, pr$entry, pr$logt, pr$event,
                          weights = pr$w, hessian = TRUE)
  for (dist in c("gamma", "gaussian")) {
    for (lv in c(-40, -800)) {   # exp(-800) underflows to 0
      r <- call_fr(pr, dist, c(beta, lv))
      expect_equal(r$value, ext$value, tolerance = 1e-12, info = paste(dist, lv))
      expect_equal(r$gradient[1:3], ext$gradient, tolerance = 1e-12, info = paste(dist, lv))
      expect_equal(r$hessian[1:3, 1:3], ext$hessian, tolerance = 1e-10, info = paste(dist, lv))
    }
  }
  # Events with eta' <= 0 and rows whose survival rises after entry.
  pr$dX[1:3, ] <- -pr$dX[1:3, ]
  pr$event[1:3] <- 1
  pr$entry[4] <- 1
  pr$X0[4, ] <- pr$X[4, ] + 1
  r <- call_fr(pr, "gamma")
  expect_identical(r$penalised, 4)
  expect_gt(r$value, 4e10 - 1)
})

test_that("the sums do not depend on the threads, the grain or the order of the clusters", {
  skip_on_cran()
  set.seed(9)
  K <- 3000
  id <- rep(seq_len(K), sample(1:7, K, TRUE))
  n <- length(id)
  X <- cbind(1, log(rexp(n)) , rnorm(n))
  dX <- cbind(0, 1, 0)[rep(1, n), ]
  args <- list(c(-0.5, 1.1, 0.3, log(0.8)), X, dX, matrix(0), numeric(n), X[, 2],
               rbinom(n, 1, 0.7), id)
  old <- Sys.getenv(c("RCPP_PARALLEL_NUM_THREADS", "RCPP_PARALLEL_GRAIN_SIZE"), unset = NA)
  on.exit(for (v in names(old)) {
    if (is.na(old[[v]])) Sys.unsetenv(v) else do.call(Sys.setenv, as.list(old[v]))
  })
  run <- function(threads, grain, dist) {
    Sys.setenv(RCPP_PARALLEL_NUM_THREADS = threads, RCPP_PARALLEL_GRAIN_SIZE = grain)
    do.call(rp_negloglik_frailty, c(args, list(distribution = dist, hessian = TRUE)))
  }
  for (dist in c("gamma", "gaussian")) {
    one <- run(1, "", dist)
    expect_identical(run(2, "", dist), one)
    expect_identical(run(2, "2048", dist), one)
  }
  # The interval routine too.
  st <- sample(0:3, n, TRUE)
  ic <- function() rp_negloglik_interval(c(-0.5, 1.1, 0.3), X, dX, X - c(0, 0.3, 0), matrix(0),
                                         numeric(n), X[, 2], st, hessian = TRUE, scores = TRUE)
  Sys.setenv(RCPP_PARALLEL_NUM_THREADS = 1, RCPP_PARALLEL_GRAIN_SIZE = "")
  a <- ic()
  Sys.setenv(RCPP_PARALLEL_NUM_THREADS = 2, RCPP_PARALLEL_GRAIN_SIZE = "3000")
  expect_identical(ic(), a)
  # Rows in another order, clusters in another order: the same up to the
  # order of the sums.
  o <- sample(n)
  re <- rp_negloglik_frailty(args[[1]], X[o, ], dX[o, ], matrix(0), numeric(n), X[o, 2],
                             args[[7]][o], id[o], hessian = TRUE)
  expect_equal(re, run(1, "", "gamma"), tolerance = 1e-12)
})

# --- fits ----------------------------------------------------------------------

frailty_fixture <- function() {
  eval(parse(test_path("fixtures", "peer-frailty.R"), keep.source = FALSE))
}

test_that("fits of rats, kidney, diabetic and simulated data agree with parfm, stpm2 and the plain-R references", {
  fx <- frailty_fixture()
  for (nm in names(fx$fits)) {
    f <- fx$fits[[nm]]
    d <- eval(parse(text = fx$data_code[[f$data]]))
    fit <- rp_fit(peer_formula(f$formula), data = d, df = f$df, threads = 1)
    ref <- f$reference
    expect_identical(fit$convergence$code, 0L, label = nm)
    expect_equal(fit$knots, f$knots, tolerance = 1e-14, info = nm)
    # The reference integrates exactly; 64 nodes are within 1e-8 on these data.
    expect_equal(fit$loglik, ref$loglik, tolerance = 1e-8 / abs(ref$loglik), info = nm)
    est <- c(coef(fit), fit$frailty$log_variance)
    expect_equal(unname(est), unname(ref$par), tolerance = 1e-5, info = nm)
    expect_equal(unname(sqrt(diag(fit$frailty$var))), unname(ref$se), tolerance = 1e-4,
                 info = nm)
    expect_equal(fit$frailty$se, unname(ref$se[length(ref$se)]), tolerance = 1e-4, info = nm)
    expect_false(fit$frailty$boundary)
    if (!is.null(f$parfm)) {
      expect_equal(fit$loglik, f$parfm$loglik, tolerance = 1e-8 / abs(ref$loglik), info = nm)
      expect_equal(fit$frailty$variance, f$parfm$theta, tolerance = 1e-5, info = nm)
      expect_equal(coef(fit)[names(f$parfm$coef)], f$parfm$coef, tolerance = 1e-5, info = nm)
      expect_equal(coef(fit)[["rcs1"]], f$parfm$rho, tolerance = 1e-5, info = nm)
    }
    if (!is.null(f$stpm2) && is.finite(f$stpm2$se_log_theta)) {
      expect_equal(fit$loglik, f$stpm2$loglik, tolerance = 1e-7 / abs(ref$loglik), info = nm)
      expect_equal(coef(fit)[names(f$stpm2$coef)], f$stpm2$coef, tolerance = 1e-4, info = nm)
      expect_equal(fit$frailty$log_variance, f$stpm2$log_theta, tolerance = 1e-4, info = nm)
    }
  }
})

# Clustered Weibull data with a known frailty variance: H(t | Z) =
# Z exp(-1.5 + 0.7 x) t^1.2.
clustered_data <- function(K, size, dist, theta, seed) {
  set.seed(seed)
  id <- rep(seq_len(K), size)
  n <- length(id)
  z <- if (dist == "gamma") stats::rgamma(K, 1 / theta, 1 / theta) else
    exp(stats::rnorm(K, 0, sqrt(theta)))
  x <- stats::rnorm(n)
  t <- (-log(stats::runif(n)) / (z[id] * exp(-1.5 + 0.7 * x)))^(1 / 1.2)
  cens <- stats::rexp(n, 0.1)
  data.frame(id = id, x = x, time = pmin(t, cens), status = as.numeric(t <= cens))
}

test_that("simulated clustered data recover the true frailty variance", {
  for (dist in c("gamma", "gaussian")) {
    d <- clustered_data(400, sample(c(1, 3, 6), 400, TRUE), dist, 0.5, 8)
    fit <- rp_fit(stats::as.formula(sprintf(
      "survival::Surv(time, status) ~ x + frailty(id, distribution = \"%s\")", dist)),
      data = d, df = 2, threads = 2)
    fr <- fit$frailty
    expect_lt(abs(fr$log_variance - log(0.5)), 3 * fr$se, label = dist)
    expect_lt(abs(coef(fit)[["x"]] - 0.7), 3 * sqrt(vcov(fit)["x", "x"]), label = dist)
    expect_lt(fr$lrt[["p.value"]], 1e-6)
    # The likelihood-ratio test compares with the fit without frailty.
    no <- rp_fit(survival::Surv(time, status) ~ x, data = d, df = 2, threads = 2)
    expect_equal(fr$loglik_null, no$loglik, tolerance = 1e-12)
    expect_equal(fr$lrt[["statistic"]], 2 * (fit$loglik - no$loglik), tolerance = 1e-12)
    expect_equal(fr$lrt[["p.value"]],
                 stats::pchisq(fr$lrt[["statistic"]], 1, lower.tail = FALSE) / 2)
    # logLik counts the variance: one more parameter than the coefficients.
    expect_equal(attr(logLik(fit), "df"), length(coef(fit)) + 1)
    expect_equal(AIC(fit), -2 * fit$loglik + 2 * (length(coef(fit)) + 1))
  }
})

test_that("a variance at the boundary is reported as 0 with the fit without frailty", {
  # Less alike within clusters than between them: each pair has one event
  # and one row censored just after it, so the score at a variance of 0 is
  # negative.
  set.seed(5)
  K <- 150
  t <- stats::rexp(K)
  d <- data.frame(id = rep(seq_len(K), each = 2), time = rep(t, each = 2) * c(1, 1.05),
                  status = rep(c(1, 0), K), x = stats::rnorm(2 * K))
  no <- rp_fit(survival::Surv(time, status) ~ x, data = d, df = 2, threads = 1)
  for (dist in c("gamma", "gaussian")) {
    f <- stats::as.formula(sprintf(
      "survival::Surv(time, status) ~ x + frailty(id, distribution = \"%s\")", dist))
    fit <- rp_fit(f, data = d, df = 2, threads = 1)
    fr <- fit$frailty
    expect_true(fr$boundary, label = dist)
    expect_lt(fr$score_zero, 0)
    expect_identical(fr$variance, 0)
    expect_identical(fr$lrt[["p.value"]], 1)
    expect_equal(coef(fit), coef(no), tolerance = 1e-12)
    expect_equal(fit$loglik, no$loglik, tolerance = 1e-12)
    expect_true(is.na(fr$se))
    expect_match(paste(capture.output(print(fit)), collapse = "\n"),
                 "variance 0 \\(at the boundary: no frailty\\)")
  }
  # Clusters of one row throughout are allowed.
  one <- rp_fit(survival::Surv(time, status) ~ x + frailty(seq_along(x)), data = d, df = 2,
                threads = 1)
  expect_identical(one$frailty$clusters, nrow(d))
})

test_that("rp_fitter() fits the frailty model of rp_fit(), and print and summary show it", {
  d <- eval(parse(text = frailty_fixture()$data_code$simulated))
  fit <- rp_fit(survival::Surv(entry, time, status) ~ x + frailty(id), data = d, df = 2,
                threads = 1)
  y <- d$time
  X <- tavrel:::rp_design(fit$basis, log(y), cbind(x = d$x))
  dX <- tavrel:::rp_design(fit$basis, log(y), cbind(x = d$x), deriv = TRUE)
  X0 <- tavrel:::rp_design(fit$basis, log(ifelse(d$entry > 0, d$entry, y)), cbind(x = d$x))
  f2 <- rp_fitter(X, dX, X0, d$entry, log(y), d$status, frailty = d$id)
  expect_equal(f2$coefficients, coef(fit), tolerance = 1e-7)
  expect_equal(f2$frailty$log_variance, fit$frailty$log_variance, tolerance = 1e-7)
  expect_equal(f2$loglik, fit$loglik, tolerance = 1e-12)
  out <- paste(capture.output(print(fit), summary(fit)), collapse = "\n")
  expect_match(out, "Shared gamma frailty \\(mean 1\\) over 268 clusters: variance")
  expect_match(out, "Likelihood-ratio test against no frailty")
  expect_match(out, "df = 5\\)")
  # Weights constant within clusters act as repeated clusters (with the
  # same knots: the default ones are unweighted quantiles).
  d2 <- rbind(d, d[d$id <= 20, ])
  d2$id[seq(nrow(d) + 1, nrow(d2))] <- d2$id[seq(nrow(d) + 1, nrow(d2))] + 1000
  d$w <- ifelse(d$id <= 20, 2, 1)
  a <- rp_fit(survival::Surv(entry, time, status) ~ x + frailty(id), data = d, df = 2,
              weights = w, threads = 1)
  b <- rp_fit(survival::Surv(entry, time, status) ~ x + frailty(id), data = d2,
              knots = a$knots[2], bknots = a$knots[c(1, 3)], threads = 1)
  expect_equal(a$loglik, b$loglik, tolerance = 1e-10)
  expect_equal(coef(a), coef(b), tolerance = 1e-6)
})

test_that("the frailty row for tidy() has the log variance and its limits, glance() the test", {
  fit <- rp_fit(survival::Surv(time, status) ~ rx + frailty(litter), data = survival::rats,
                df = 1, threads = 1)
  row <- tavrel:::frailty_tidy_row(fit, conf.int = TRUE)
  fr <- fit$frailty
  expect_identical(row$role, "frailty")
  expect_equal(row$estimate, fr$log_variance)
  expect_equal(c(row$conf.low, row$conf.high), fr$log_variance + c(-1, 1) * qnorm(0.975) * fr$se)
  # No Wald test of the log variance (no frailty is on the boundary): the
  # likelihood-ratio test against no frailty is glance()'s.
  expect_identical(c(row$statistic, row$p.value), c(NA_real_, NA_real_))
  gl <- glance(fit)
  expect_equal(c(gl$statistic.frailty, gl$p.value.frailty),
               unname(fr$lrt[c("statistic", "p.value")]))
  expect_false("statistic.frailty" %in% names(glance(rp_fit(
    survival::Surv(time, status) ~ rx, data = survival::rats, df = 1, threads = 1))))
  ex <- tavrel:::frailty_tidy_row(fit, conf.int = TRUE, exponentiate = TRUE)
  expect_equal(c(ex$estimate, ex$conf.low, ex$conf.high),
               exp(c(row$estimate, row$conf.low, row$conf.high)))
  expect_null(tavrel:::frailty_tidy_row(rp_fit(survival::Surv(time, status) ~ rx,
                                               data = survival::rats, df = 1, threads = 1)))
})

test_that("posterior frailties of the clusters match integrals over the posterior", {
  set.seed(3)
  id <- rep(c("a", "b", "c"), c(1, 4, 9))
  eta <- rnorm(14, -1)
  event <- rbinom(14, 1, 0.6)
  for (dist in c("gamma", "gaussian")) {
    post <- tavrel:::frailty_posterior(eta, event, id, log(0.7), dist)
    expect_identical(post$cluster, c("a", "b", "c"))
    for (k in 1:3) {
      D <- post$events[k]
      A <- post$cumhaz[k]
      prior <- if (dist == "gamma") function(z) dgamma(z, 1 / 0.7, 1 / 0.7) else
        function(z) dlnorm(z, 0, sqrt(0.7))
      f <- function(z, m) z^m * z^D * exp(-z * A) * prior(z)
      EZ <- integrate(f, 0, Inf, m = 1, rel.tol = 1e-12)$value /
        integrate(f, 0, Inf, m = 0, rel.tol = 1e-12)$value
      expect_equal(post$frailty[k], EZ, tolerance = 1e-8, info = paste(dist, k))
    }
  }
  at0 <- tavrel:::frailty_posterior(eta, event, id, -Inf, "gaussian")
  expect_equal(at0$frailty, rep(1, 3))
  expect_equal(at0$effect, rep(0, 3))
})

test_that("frailty terms refuse what they cannot have, saying why", {
  d <- clustered_data(30, 2, "gamma", 0.5, 1)
  d$w <- runif(nrow(d))
  S <- survival::Surv
  cases <- list(
    list(quote(rp_fit(S(time, status) ~ x + frailty(id), data = d, scale = "odds")),
         "needs scale = \"hazard\""),
    list(quote(rp_fit(S(time, status) ~ x + frailty(id), data = d, robust = TRUE)),
         "cannot be combined with `cluster`, a cluster\\(\\) term or `robust = TRUE`: the frailty models the correlation"),
    list(quote(rp_fit(S(time, status) ~ x + frailty(id) + cluster(id), data = d)),
         "cannot be combined with `cluster`"),
    list(quote(rp_fit(S(time, status) ~ x + frailty(id), data = d, cluster = id)),
         "cannot be combined with `cluster`"),
    list(quote(rp_fit(S(time, status) ~ x + frailty(id), data = d, weights = w)),
         "`weights` must be the same for all rows of a cluster"),
    list(quote(rp_fit(S(time, status) ~ x + frailty(id) + frailty(x), data = d)),
         "only one frailty\\(\\) term"),
    list(quote(rp_fit(S(time, status) ~ x * frailty(id), data = d)),
         "must be a term of its own"),
    list(quote(rp_fit(S(time, status) ~ x + frailty(id, theta = 1), data = d)),
         "`theta` belongs to the penalised partial likelihood of coxph\\(\\)"),
    list(quote(rp_fit(S(time, status) ~ x + frailty(id, distribution = "t"), data = d)),
         "`distribution` must be one of \"gamma\" or \"gaussian\""),
    list(quote(rp_fit(S(time, status) ~ x + frailty(ifelse(id == 3, NA, id)), data = d)),
         "The cluster identifiers of frailty\\(\\) must not be missing"),
    list(quote(rp_negloglik_frailty(numeric(0), cbind(1), cbind(1), matrix(0), 0, 0, 1, 1)),
         "`par` must hold the coefficients and then the log frailty variance")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], label = deparse(case[[1]])[1])
  }
  # The other spellings of the term.
  a <- rp_fit(S(time, status) ~ x + frailty.gaussian(id), data = d, df = 1, threads = 1)
  b <- rp_fit(S(time, status) ~ x + survival::frailty(id, "gaussian"), data = d, df = 1,
              threads = 1)
  expect_identical(a$frailty$distribution, "gaussian")
  expect_equal(a$loglik, b$loglik)
})

test_that("marginal survival and hazard match integrals over the frailty, with their derivatives", {
  eta <- c(-4, -1, 0.5, 2)
  for (dist in c("gamma", "gaussian")) {
    lv <- log(0.8)
    m <- frailty_marginal(eta, lv, dist)
    dens <- if (dist == "gamma") {
      function(z) stats::dgamma(z, 1 / 0.8, 1 / 0.8)
    } else function(z) stats::dlnorm(z, 0, sqrt(0.8))
    S <- vapply(exp(eta), function(H) {
      stats::integrate(function(z) exp(-z * H) * dens(z), 0, Inf, rel.tol = 1e-12)$value
    }, 0)
    EZ <- vapply(exp(eta), function(H) {
      stats::integrate(function(z) z * exp(-z * H) * dens(z), 0, Inf, rel.tol = 1e-12)$value
    }, 0) / S
    expect_equal(exp(m$log_surv), S, tolerance = 1e-9, info = dist)
    expect_equal(exp(m$log_hazard_factor), EZ, tolerance = 1e-8, info = dist)
    h <- 1e-5
    up <- frailty_marginal(eta + h, lv, dist)
    dn <- frailty_marginal(eta - h, lv, dist)
    expect_equal(m$dlog_surv_deta, (up$log_surv - dn$log_surv) / (2 * h), tolerance = 1e-7)
    expect_equal(m$dlog_hazard_factor_deta,
                 (up$log_hazard_factor - dn$log_hazard_factor) / (2 * h), tolerance = 1e-7)
    up <- frailty_marginal(eta, lv + h, dist)
    dn <- frailty_marginal(eta, lv - h, dist)
    expect_equal(m$dlog_surv_dphi, (up$log_surv - dn$log_surv) / (2 * h), tolerance = 1e-7)
    expect_equal(m$dlog_hazard_factor_dphi,
                 (up$log_hazard_factor - dn$log_hazard_factor) / (2 * h), tolerance = 1e-7)
  }
  # The limits at H = 0 and H = Inf.
  for (dist in c("gamma", "gaussian")) {
    ends <- frailty_marginal(c(-Inf, Inf), log(0.8), dist)
    expect_identical(ends$log_surv, c(0, -Inf), info = dist)
    expect_equal(ends$log_hazard_factor[1], if (dist == "gamma") 0 else 0.4, info = dist)
  }
  none <- frailty_marginal(eta, -Inf)
  expect_equal(none$log_surv, -exp(eta))
  expect_error(frailty_marginal(eta, NA), "`log_variance` must be one number")
})
