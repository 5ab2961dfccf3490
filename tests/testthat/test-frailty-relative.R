# Shared frailty with a background hazard: the frailty multiplies the
# excess hazard, h*_i + Z h_i(t). The likelihood routine and the fits are
# checked against a plain-R marginal likelihood by integrate() over the
# frailty, cluster by cluster; the limits (no background hazard, a
# vanishing variance) against the fits they must reduce to.
#
# Tolerances: integrate() with rel.tol 1e-12 agrees with the closed form
# (gamma) and the 64-node rule (gaussian, variances below 1) to about
# 1e-10; central differences with a step of 1e-5 are compared at 1e-6;
# a fit's log-likelihood at its own estimate against the oracle at 1e-8
# (the predictions that feed the oracle carry rounding of 1e-14).

old_threads <- options(tavrel.threads = 1)

# The negative marginal log-likelihood: per cluster, the log of the integral
# over the frailty of prod_i (h*_i + Z h_i)^d_i exp(-Z A) (A the cluster's
# cumulative hazard at exit) less that of exp(-Z A0) (delayed entry),
# integrated in b = log Z around the integrand's mode. `h`, `H`, `H0`:
# excess hazard at exit (events), cumulative hazards at exit and entry.
excess_oracle <- function(h, H, H0, event, bh, id, theta, dist, w = NULL) {
  total <- 0
  for (c in unique(id)) {
    r <- which(id == c)
    d <- event[r] > 0
    hc <- h[r][d]
    hs <- bh[r][d]
    lg <- function(b, A, events) {
      z <- exp(b)
      s <- if (dist == "gamma") {
        stats::dgamma(z, 1 / theta, 1 / theta, log = TRUE) + b
      } else stats::dnorm(b, 0, sqrt(theta), log = TRUE)
      s <- s - z * A
      if (events) s <- s + vapply(z, function(zz) sum(log(hs + zz * hc)), 0)
      s
    }
    # In pieces around the mode m, scaled by the curvature there; the
    # gamma's left tail in b decays only like exp(b / theta), the gaussian's
    # like its density (a range of 60 theta left integrate() 1e-8 short at
    # theta = e^4).
    li <- function(A, events) {
      f <- function(b) lg(b, A, events)
      m <- stats::optimize(f, c(-40, 20), maximum = TRUE, tol = 1e-12)$maximum
      e <- 1e-4
      s <- 1 / sqrt(max(-(f(m + e) - 2 * f(m) + f(m - e)) / e^2, 1e-8))
      left <- if (dist == "gamma") 60 * max(1, theta) else 40 * sqrt(theta)
      br <- c(m - left - 40 * s, m - 10 * s, m + 10 * s, m + 15 + 10 * s)
      top <- f(m)
      top + log(sum(vapply(1:3, function(i) {
        stats::integrate(function(b) exp(f(b) - top), br[i], br[i + 1L], rel.tol = 1e-12,
                         subdivisions = 1000L)$value
      }, 0)))
    }
    ww <- if (is.null(w)) 1 else w[r[1L]]
    A0 <- sum(H0[r])
    total <- total + ww * (li(sum(H[r]), TRUE) - if (A0 > 0) li(A0, FALSE) else 0)
  }
  -total
}

# The routine's arguments for clusters of 1 to 5 rows in random order (and
# one cluster of 40 rows, many of them events, which the recursion over
# events must carry), delayed entry for some rows, weights per cluster and
# a background hazard on most events.
excess_problem <- function(seed = 2, K = 30) {
  set.seed(seed)
  size <- c(sample(1:5, K, TRUE), 40)
  id <- sample(rep(seq_along(size), size))
  n <- length(id)
  X <- cbind(1, rnorm(n, sd = 0.5), rnorm(n, sd = 0.5))
  dX <- cbind(0, runif(n, 0.5, 1), 0)
  X0 <- X
  X0[, 2] <- X0[, 2] - 0.7
  list(par = c(-0.3, 0.9, 0.4, log(0.7)), X = X, dX = dX, X0 = X0,
       entry = ifelse(runif(n) < 0.3, 1, 0), logt = rnorm(n),
       event = rbinom(n, 1, 0.6), id = id, w = c(1, 2, 0.5)[id %% 3 + 1],
       bh = ifelse(runif(n) < 0.75, rexp(n) * 0.5, 0))
}

call_ex <- function(pr, dist, par = pr$par, bh = pr$bh, hessian = TRUE) {
  rp_negloglik_frailty(par, pr$X, pr$dX, pr$X0, pr$entry, pr$logt, pr$event, pr$id,
                       dist, weights = pr$w, bhazard = bh, hessian = hessian)
}

# The oracle at par for the routine's problem.
problem_oracle <- function(pr, par, dist) {
  beta <- par[1:3]
  eta <- as.vector(pr$X %*% beta)
  h <- as.vector(pr$dX %*% beta) / exp(pr$logt) * exp(eta)
  H0 <- ifelse(pr$entry > 0, exp(as.vector(pr$X0 %*% beta)), 0)
  excess_oracle(h, exp(eta), H0, pr$event, pr$bh, pr$id, exp(par[4]), dist, pr$w)
}

test_that("value, gradient and Hessian with a background hazard match the plain-R marginal likelihood", {
  pr <- excess_problem()
  for (dist in c("gamma", "gaussian")) {
    r <- call_ex(pr, dist)
    expect_equal(r$value, problem_oracle(pr, pr$par, dist), tolerance = 1e-10, info = dist)
    g <- central_jacobian(function(p) call_ex(pr, dist, p, hessian = FALSE)$value, pr$par)
    expect_equal(r$gradient, as.vector(g), tolerance = 1e-6, info = dist)
    H <- central_jacobian(function(p) call_ex(pr, dist, p, hessian = FALSE)$gradient, pr$par)
    expect_equal(r$hessian, H, tolerance = 1e-6, info = dist)
  }
  # A small and a large variance.
  for (lv in c(-6, 2)) {
    p <- replace(pr$par, 4, lv)
    expect_equal(call_ex(pr, "gamma", p)$value, problem_oracle(pr, p, "gamma"),
                 tolerance = 1e-10, info = format(lv))
  }
})

test_that("the gaussian frailty's likelihood stays exact at large variances", {
  # Above a log variance of about 1 the integrand in b is a wide gaussian
  # cut off by the cliff exp(-e^b A): 64 adaptive Gauss-Hermite nodes were
  # 2e-6 off at log variance 2 and 2e-3 at 4 in a cluster without events.
  # With and without the background hazard (the second takes the routine
  # without it); the oracle's integrate() is good to about 1e-11 here.
  pr <- excess_problem(seed = 3)
  none <- numeric(length(pr$id))
  oracle_bh <- function(p, bh) {
    q <- pr
    q$bh <- bh
    problem_oracle(q, p, "gaussian")
  }
  for (lv in 0:4) {
    p <- replace(pr$par, 4, lv)
    for (bh in list(pr$bh, NULL)) {
      info <- paste(lv, if (is.null(bh)) "no background" else "background")
      r <- call_ex(pr, "gaussian", p, bh = bh, hessian = lv %in% c(2, 4))
      expect_equal(r$value, oracle_bh(p, if (is.null(bh)) none else bh), tolerance = 1e-11,
                   info = info)
      if (lv %in% c(2, 4)) {
        # The derivatives are those of the same integrals.
        g <- central_jacobian(function(q) call_ex(pr, "gaussian", q, bh = bh,
                                                  hessian = FALSE)$value, p)
        expect_equal(r$gradient, as.vector(g), tolerance = 1e-6, info = info)
        H <- central_jacobian(function(q) call_ex(pr, "gaussian", q, bh = bh,
                                                  hessian = FALSE)$gradient, p)
        expect_equal(r$hessian, H, tolerance = 1e-6, info = info)
      }
    }
  }
})

test_that("the gaussian frailty's likelihood stays exact at huge variances", {
  # At log variances of 20 and 50 the panel before the cliff is some 1e5
  # and 1e11 times narrower than those of the wide gaussian to its left,
  # which the placement of the panels must find (it once stopped there and
  # was 0.2 off at 50). Clusters of three rows, a third of them events,
  # some delayed; the plain-R integrals in pieces at the mode, 50 from it
  # and 40 standard deviations of the frailty out.
  set.seed(1)
  id <- rep(1:50, each = 3)
  n <- length(id)
  X <- cbind(1, rnorm(n))
  ev <- rbinom(n, 1, 0.3)
  entry <- ifelse(runif(n) < 0.3, exp(X[, 2] - 0.5), 0)
  X0 <- cbind(1, ifelse(entry > 0, log(pmax(entry, 1e-300)), 0))
  beta <- c(-1, 1)
  oracle <- function(lv) {
    th <- exp(lv)
    li <- function(D, A) {
      g <- function(b) D * b - A * exp(b) + stats::dnorm(b, 0, sqrt(th), log = TRUE)
      m <- stats::optimize(g, c(-200, 60), maximum = TRUE, tol = 1e-12)$maximum
      f <- function(b) exp(g(b) - g(m))
      br <- c(m - 40 * sqrt(th), m - 50, m, m + 40)
      g(m) + log(sum(vapply(1:3, function(i) {
        stats::integrate(f, br[i], br[i + 1L], rel.tol = 1e-12, subdivisions = 2000L)$value
      }, 0)))
    }
    -sum(vapply(unique(id), function(c) {
      r <- which(id == c)
      eta <- drop(X[r, ] %*% beta)
      d <- ev[r] > 0
      A0 <- sum(ifelse(entry[r] > 0, exp(drop(X0[r, ] %*% beta)), 0))
      sum(eta[d] - X[r, 2][d]) + li(sum(d), sum(exp(eta))) - if (A0 > 0) li(0, A0) else 0
    }, 0))
  }
  for (lv in c(20, 50)) {
    r <- rp_negloglik_frailty(c(beta, lv), X, cbind(0, rep(1, n)), X0, entry, X[, 2], ev, id,
                              "gaussian")
    expect_equal(r$value, oracle(lv), tolerance = 1e-10, info = format(lv))
    # As the variance grows the gradient in the intercept vanishes: each
    # cluster's D log A cancels its events' log hazards.
    expect_lt(abs(r$gradient[1]), 1e-3)
  }
})

test_that("without a background hazard, or as the variance vanishes, the likelihood is the known one", {
  pr <- excess_problem(seed = 5)
  for (dist in c("gamma", "gaussian")) {
    # Zero background hazard takes the code path of no background hazard.
    expect_identical(call_ex(pr, dist, bh = numeric(length(pr$id))),
                     call_ex(pr, dist, bh = NULL), info = dist)
    # theta -> 0: the ordinary excess-hazard likelihood.
    beta <- pr$par[1:3]
    ext <- rp_negloglik_ext(beta, pr$X, pr$dX, pr$X0, pr$entry, pr$logt, pr$event,
                            weights = pr$w, bhazard = pr$bh, hessian = TRUE)
    for (lv in c(-30, -800)) {
      r <- call_ex(pr, dist, c(beta, lv))
      expect_equal(r$value, ext$value, tolerance = 1e-10, info = paste(dist, lv))
      expect_equal(r$gradient[1:3], ext$gradient, tolerance = 1e-10, info = paste(dist, lv))
      expect_equal(r$hessian[1:3, 1:3], ext$hessian, tolerance = 1e-10, info = paste(dist, lv))
    }
  }
})

test_that("the sums with a background hazard do not depend on the threads", {
  skip_on_cran()
  pr <- excess_problem(seed = 7, K = 900)
  old <- Sys.getenv(c("RCPP_PARALLEL_NUM_THREADS", "RCPP_PARALLEL_GRAIN_SIZE"), unset = NA)
  on.exit({
    for (v in names(old)) {
      if (is.na(old[[v]])) Sys.unsetenv(v) else do.call(Sys.setenv, as.list(old[v]))
    }
  })
  for (dist in c("gamma", "gaussian")) {
    Sys.setenv(RCPP_PARALLEL_NUM_THREADS = 1, RCPP_PARALLEL_GRAIN_SIZE = "")
    a <- call_ex(pr, dist)
    Sys.setenv(RCPP_PARALLEL_NUM_THREADS = 2, RCPP_PARALLEL_GRAIN_SIZE = "1")
    expect_identical(call_ex(pr, dist), a, info = dist)
  }
})

# Clustered relative-survival data: ages 50-85 at diagnosis, dates in the
# 1990s, a cluster frailty on the excess hazard, deaths from other causes
# at a rate rising with age, time in years.
relative_data <- function(K = 60, seed = 1, theta = 0.6) {
  set.seed(seed)
  size <- sample(2:5, K, TRUE)
  id <- rep(seq_len(K), size)
  n <- length(id)
  z <- stats::rgamma(K, 1 / theta, 1 / theta)
  x <- stats::rbinom(n, 1, 0.5)
  age <- stats::runif(n, 50, 85)
  te <- (-log(stats::runif(n)) / (z[id] * exp(-1.8 + 0.6 * x)))^(1 / 1.1)
  tb <- stats::rexp(n, 0.01 * exp(0.09 * (age - 60)))
  cens <- stats::runif(n, 1, 12)
  t <- pmin(te, tb, cens)
  data.frame(id = id, x = x, age = age, sex = sample(c("male", "female"), n, TRUE),
             year = as.Date("1990-01-01") + stats::runif(n, 0, 3650),
             time = t, status = as.numeric(t < cens))
}

rel_d <- relative_data()
us_fit <- function(f, data, ...) {
  rp_fit(f, data = data, df = 2, ratetable = survival::survexp.us,
         rmap = list(age = age * 365.241, sex = sex, year = year), ...)
}
f_gamma <- survival::Surv(time, status) ~ x + frailty(id)
f_gauss <- survival::Surv(time, status) ~ x + frailty(id, distribution = "gaussian")
rel_gamma <- us_fit(f_gamma, rel_d)
rel_gauss <- us_fit(f_gauss, rel_d)

test_that("frailty fits with a life table maximise the marginal excess-hazard likelihood", {
  for (case in list(list(rel_gamma, f_gamma), list(rel_gauss, f_gauss))) {
    fit <- case[[1]]
    dist <- fit$frailty$distribution
    expect_true(fit$relative)
    expect_false(fit$frailty$boundary)
    h <- predict(fit, rel_d, type = "hazard")
    H <- predict(fit, rel_d, type = "cumhaz")
    ref <- -excess_oracle(h, H, numeric(nrow(rel_d)), rel_d$status, fit$bhazard, rel_d$id,
                          fit$frailty$variance, dist)
    expect_equal(fit$loglik, ref, tolerance = 1e-8, info = dist)
    expect_lt(fit$convergence$max_abs_gradient, 1e-4)
    # The table's rates given as `bhazard` give the same fit.
    same <- rp_fit(case[[2]], data = transform(rel_d, bh = fit$bhazard), df = 2,
                   bhazard = bh)
    expect_equal(coef(same), coef(fit), tolerance = 1e-10, info = dist)
    expect_equal(same$frailty$log_variance, fit$frailty$log_variance, tolerance = 1e-10)
  }
  # rp_fitter() on the fit's design and background hazard, and delayed
  # entry (the cluster conditioned on its survival to its entry times).
  fit <- rel_gamma
  y <- rel_d$time
  X <- tavrel:::rp_design(fit$basis, log(y), cbind(x = rel_d$x))
  dX <- tavrel:::rp_design(fit$basis, log(y), cbind(x = rel_d$x), deriv = TRUE)
  f2 <- rp_fitter(X, dX, matrix(0), numeric(nrow(rel_d)), log(y), rel_d$status,
                  bhazard = fit$bhazard, frailty = rel_d$id)
  expect_equal(f2$coefficients, coef(fit), tolerance = 1e-8)
  expect_equal(f2$loglik, fit$loglik, tolerance = 1e-12)
  late <- transform(rel_d, entry = ifelse(seq_along(time) %% 3 == 0, time / 2, 0))
  fl <- us_fit(survival::Surv(entry, time, status) ~ x + frailty(id), late)
  at_entry <- transform(late, time = pmax(entry, 1e-3), entry = 0)
  H0 <- ifelse(late$entry > 0, predict(fl, at_entry, type = "cumhaz"), 0)
  ref <- -excess_oracle(predict(fl, late, type = "hazard"), predict(fl, late, type = "cumhaz"),
                        H0, late$status, fl$bhazard, late$id, fl$frailty$variance, "gamma")
  expect_equal(fl$loglik, ref, tolerance = 1e-8)
  # The table matters: everyone aged 95 explains more deaths by the background.
  old <- transform(rel_d, age = 95)
  fit95 <- suppressWarnings(us_fit(survival::Surv(time, status) ~ x + frailty(id), old))
  expect_gt(abs(fit95$loglik - rel_gamma$loglik), 10)
  expect_gt(max(abs(coef(fit95) - coef(rel_gamma))), 0.1)
})

test_that("a zero background hazard gives the fit without it, and no frailty the ordinary relative fit", {
  f <- survival::Surv(time, status) ~ x + frailty(id)
  none <- rp_fit(f, data = rel_d, df = 2)
  zero <- rp_fit(f, data = rel_d, df = 2, bhazard = rep(0, nrow(rel_d)))
  expect_identical(coef(zero), coef(none))
  expect_identical(zero$loglik, none$loglik)
  expect_identical(zero$frailty$log_variance, none$frailty$log_variance)
  # Without correlation in the clusters the variance goes to its boundary:
  # the fit is then the ordinary excess-hazard fit, whose log-likelihood the
  # frailty likelihood approaches as the variance vanishes.
  ind <- relative_data(K = 60, seed = 3, theta = 1e-8)
  ind$id <- seq_len(nrow(ind))
  ord <- us_fit(survival::Surv(time, status) ~ x, ind)
  fr <- us_fit(survival::Surv(time, status) ~ x + frailty(id), ind)
  expect_true(fr$frailty$boundary)
  expect_equal(fr$loglik, ord$loglik, tolerance = 1e-12)
  expect_equal(coef(fr), coef(ord), tolerance = 1e-10)
  expect_equal(fr$frailty$loglik_null, ord$loglik, tolerance = 1e-12)
})

test_that("predictions of frailty fits with a life table are of net survival, measures of frailty 1", {
  fit <- rel_gamma
  nd <- rel_d[1:3, ]
  tt <- c(1, 5)
  th <- fit$frailty$variance
  H <- predict(fit, nd, type = "cumhaz", times = tt)
  # Conditional net survival exp(-H); marginal net survival its Laplace
  # transform over the gamma frailty.
  expect_equal(predict(fit, nd, times = tt), exp(-H), tolerance = 1e-12)
  expect_equal(predict(fit, nd, times = tt, frailty = "marginal"), (1 + th * H)^(-1 / th),
               tolerance = 1e-12)
  # The measures are those of a cluster with frailty 1: all-cause survival
  # is expected survival times conditional net survival.
  ex <- predict(fit, nd, type = "expected", times = tt)
  expect_equal(predict(fit, nd, type = "allcause", times = tt), ex * exp(-H),
               tolerance = 1e-10)
  expect_equal(predict(fit, nd, type = "expected", times = tt, frailty = "marginal"), ex)
  # The crude probability of death from the disease by time 5, the integral
  # of S* S h over (0, 5], by Simpson's rule on 20000 intervals (the kinks of
  # S* at the table's cells make it converge like h^2: about 2e-6 here).
  u <- seq(0, 5, length.out = 20001)
  v <- u[-1]
  f <- c(0, predict(fit, nd[1, ], type = "expected", times = v) *
           predict(fit, nd[1, ], times = v) * predict(fit, nd[1, ], type = "hazard", times = v))
  simpson <- sum(f * c(1, rep(c(4, 2), 9999), 4, 1)) * (u[2] - u[1]) / 3
  expect_equal(predict(fit, nd[1, ], type = "crude_disease", times = 5)[[1]], simpson,
               tolerance = 1e-5)
  msg <- "type = \"allcause\" of a shared frailty model is available for a cluster with frailty 1 only: give frailty = \"conditional\""
  expect_error(predict(fit, nd, type = "allcause", times = tt, frailty = "marginal"), msg)
  expect_error(rp_standardise(fit, nd, type = "allcause", times = tt), msg)
  expect_error(rp_standardise(fit, nd, type = "lifeexp", times = 1),
               "type = \"lifeexp\" of a shared frailty model")
  std <- rp_standardise(fit, nd, type = "allcause", times = tt, frailty = "conditional")
  expect_equal(std$estimate, unname(colMeans(ex * exp(-H))), tolerance = 1e-10)
  expect_equal(rp_standardise(fit, nd, type = "expected", times = tt)$estimate,
               unname(colMeans(ex)), tolerance = 1e-12)
})

test_that("gamma frailty fits of tiny data give a fit or the package's own warning, never an optimiser's", {
  # On these data the optimisers met NaN gradients (an infinite variance
  # and sums that overflowed) and nlminb stopped with "NA/NaN gradient
  # evaluation", and a nearly singular Hessian made sqrt() warn.
  cases <- list(
    data.frame(id = rep(1:2, each = 3), x = c(0, 1, 0, 1, 0, 0),
               t = c(9.9535, 2.6892, 6.0041, 6.0313, 11.3669, 1.4632),
               st = c(1, 1, 0, 1, 0, 0)),
    data.frame(id = c(1, 1, 1, 2, 2, 3), x = c(1, 0, 0, 0, 0, 0),
               t = c(11789.94, 2027.763, 2863.838, 3.097233, 0.9228325, 0.1025719),
               st = c(0, 1, 1, 1, 1, 1)))
  for (d in cases) {
    for (df in 2:3) {
      warned <- character()
      fit <- withCallingHandlers(
        rp_fit(survival::Surv(t, st) ~ x + frailty(id), data = d, df = df),
        warning = function(w) {
          warned <<- c(warned, conditionMessage(w))
          invokeRestart("muffleWarning")
        })
      expect_s3_class(fit, "rp_fit")
      expect_true(all(startsWith(warned, "The ")), label = paste(warned, collapse = "; "))
    }
  }
})

test_that("frailty_marginal() gives NA for NA and the right limits at extreme values", {
  for (dist in c("gamma", "gaussian")) {
    m <- frailty_marginal(c(0, NA, NaN), log(0.5), dist)
    for (v in m) expect_identical(is.na(v), c(FALSE, TRUE, TRUE), info = dist)
    expect_true(all(is.na(unlist(frailty_marginal(NA, log(0.5), dist)))))
  }
  # Gamma: log S = -log(1 + theta H) / theta, on the log scale at any eta
  # and variance; at H = Inf survival is 0, as theta grows it tends to 1.
  g <- frailty_marginal(c(-700, 30, 700, Inf), 10, "gamma")
  th <- exp(10)
  expect_equal(g$log_surv[1:2], -log1p(th * exp(c(-700, 30))) / th, tolerance = 1e-14)
  expect_equal(g$log_surv[3], -(10 + 700 + log1p(exp(-710))) / th, tolerance = 1e-14)
  expect_identical(g$log_surv[4], -Inf)
  expect_equal(g$dlog_surv_deta[3:4], rep(-1 / th, 2), tolerance = 1e-12)
  expect_equal(g$log_hazard_factor[2], -log1p(th * exp(30)), tolerance = 1e-14)
  big <- frailty_marginal(0, 720, "gamma")
  expect_true(all(vapply(big, is.finite, NA)))
  expect_equal(big$log_surv, 0, tolerance = 1e-300)
  # Gaussian, large variances: against integrate() over b, with the
  # derivatives against central differences.
  ref <- function(eta, lv, pw) {
    sig <- exp(lv / 2)
    f <- function(z) exp(pw * (eta + sig * z) - exp(eta + sig * z)) * stats::dnorm(z)
    zc <- -eta / sig
    br <- sort(unique(pmin(40, pmax(-40, c(-40, zc - 60 / sig, zc - 5 / sig, zc,
                                             zc + 5 / sig, 40)))))
    sum(vapply(seq_len(length(br) - 1L), function(i) {
      stats::integrate(f, br[i], br[i + 1L], rel.tol = 1e-13, abs.tol = 0,
                       subdivisions = 2000L)$value
    }, 0))
  }
  # (The differences carry rounding of about 1e-11 against derivatives as
  # small as 4e-5, hence 1e-6.)
  eta <- c(-30, -5, 0, 3, 10)
  for (lv in c(1, 3, 10, 20)) {
    m <- frailty_marginal(eta, lv, "gaussian")
    S <- vapply(eta, ref, 0, lv = lv, pw = 0)
    N <- vapply(eta, ref, 0, lv = lv, pw = 1)
    expect_equal(m$log_surv, log(S), tolerance = 1e-10, info = format(lv))
    expect_equal(m$log_hazard_factor, log(N) - eta - log(S), tolerance = 1e-10,
                 info = format(lv))
    h <- 1e-5
    up <- frailty_marginal(eta + h, lv, "gaussian")
    dn <- frailty_marginal(eta - h, lv, "gaussian")
    expect_equal(m$dlog_surv_deta, (up$log_surv - dn$log_surv) / (2 * h), tolerance = 1e-6)
    expect_equal(m$dlog_hazard_factor_deta,
                 (up$log_hazard_factor - dn$log_hazard_factor) / (2 * h), tolerance = 1e-6)
    up <- frailty_marginal(eta, lv + h, "gaussian")
    dn <- frailty_marginal(eta, lv - h, "gaussian")
    expect_equal(m$dlog_surv_dphi, (up$log_surv - dn$log_surv) / (2 * h), tolerance = 1e-6)
    expect_equal(m$dlog_hazard_factor_dphi,
                 (up$log_hazard_factor - dn$log_hazard_factor) / (2 * h), tolerance = 1e-6)
  }
  # Extreme eta with a moderate variance: the adaptive rule at its mode.
  x <- frailty_marginal(c(700, Inf, -Inf), log(0.5), "gaussian")
  b <- stats::optimize(function(b) -exp(700 + b) - b^2, c(-800, 0), maximum = TRUE,
                       tol = 1e-12)
  expect_equal(x$log_surv[1], b$objective, tolerance = 1e-4)
  expect_identical(x$log_surv[2:3], c(-Inf, 0))
  expect_identical(frailty_marginal(0, 800, "gaussian")$log_surv, -log(2))
})

options(old_threads)
