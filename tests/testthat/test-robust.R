# Robust and cluster-robust variances. survreg() computes the same sandwich
# H^-1 B H^-1 (no small-sample factor) in its parameterisation; at the
# optimum it maps to ours by the Jacobian exactly, so the two agree to the
# accuracy of the two optima (1e-6 relative here).

test_that("robust and clustered df = 1 variances equal survreg's", {
  d <- na.omit(survival::lung[, c("time", "status", "age", "sex", "inst")])
  set.seed(7)
  d$w <- runif(nrow(d), 0.5, 2)
  S <- survival::Surv
  cases <- list(
    list(rp = quote(rp_fit(S(time, status) ~ age + sex, data = d, df = 1,
                           robust = TRUE, threads = 1)),
         sr = quote(survival::survreg(S(time, status) ~ age + sex, data = d,
                                      robust = TRUE, control = survreg_tight))),
    list(rp = quote(rp_fit(S(time, status) ~ age + sex, data = d, df = 1,
                           cluster = inst, scale = "odds", threads = 1)),
         sr = quote(survival::survreg(S(time, status) ~ age + sex, data = d,
                                      cluster = inst, dist = "loglogistic",
                                      control = survreg_tight))),
    list(rp = quote(rp_fit(S(time, status) ~ age + sex + survival::cluster(inst),
                           data = d, df = 1, weights = w, scale = "normal",
                           threads = 1)),
         sr = quote(survival::survreg(S(time, status) ~ age + sex, data = d,
                                      cluster = inst, weights = w,
                                      dist = "lognormal", control = survreg_tight)))
  )
  for (case in cases) {
    fit <- eval(case$rp)
    sr <- eval(case$sr)
    lab <- deparse(case$rp)[1]
    expect_true(fit$robust, label = lab)
    # survreg's own sandwich leaves the case weights out of the scores; the
    # sandwich of the weighted likelihood (coxph's) has them, and survreg
    # gives its parts.
    V <- if (is.null(sr$weights)) sr$var else {
      crossprod(rowsum(residuals(sr, "dfbeta", weighted = TRUE), d$inst))
    }
    expect_equal(unname(vcov(fit)), survreg_as_rp(sr, V)$var, tolerance = 1e-6, label = lab)
    expect_equal(unname(fit$naive.var), survreg_as_rp(sr, sr$naive.var)$var,
                 tolerance = 1e-6, label = lab)
    expect_equal(unname(coef(fit)), survreg_as_rp(sr)$coefficients, tolerance = 1e-7,
                 label = lab)
  }
  # The cluster() term is the `cluster` argument; it leaves the design.
  a <- rp_fit(S(time, status) ~ age + survival::cluster(inst), data = d, threads = 1)
  b <- rp_fit(S(time, status) ~ age, data = d, cluster = inst, threads = 1)
  expect_identical(coef(a), coef(b))
  expect_identical(vcov(a), vcov(b))
  expect_identical(a$clusters, length(unique(d$inst)))
  expect_identical(formula(a), formula(b))
  expect_equal(predict(a, d[1:3, ], times = 100), predict(b, d[1:3, ], times = 100))
  # robust = FALSE keeps the naive variance, with the clusters recorded.
  naive <- rp_fit(S(time, status) ~ age, data = d, cluster = inst, robust = FALSE,
                  threads = 1)
  expect_identical(vcov(naive), naive$naive.var)
  expect_equal(vcov(naive), b$naive.var, tolerance = 1e-12)
  expect_match(capture.output(summary(b)),
               sprintf("robust \\(sandwich over %d clusters\\)", length(unique(d$inst))),
               all = FALSE)
  expect_match(capture.output(summary(naive)), "Standard errors: model-based",
               all = FALSE)
})

test_that("the fitter's sandwich is built from its stored scores by clusters", {
  # Scores summed within clusters, by hand: B = G'G with G the cluster sums.
  d <- age_scale_data(n = 400)
  id <- rep(seq_len(100), each = 4)
  logt <- log(d$age)
  X <- cbind("(Intercept)" = 1, rcs1 = logt, x = d$x)
  dX <- cbind(0, 1, 0 * d$x)
  X0 <- cbind(1, log(d$age0), d$x)
  fit <- rp_fitter(X, dX, X0, d$age0, logt, d$died, "hazard", cluster = id)
  G <- rowsum(fit$scores, id)
  expect_equal(fit$var, fit$naive.var %*% crossprod(G) %*% fit$naive.var,
               tolerance = 1e-12, ignore_attr = TRUE)
  expect_identical(fit$clusters, 100L)
  each <- rp_fitter(X, dX, X0, d$age0, logt, d$died, "hazard", robust = TRUE)
  expect_equal(each$var, each$naive.var %*% crossprod(each$scores) %*% each$naive.var,
               tolerance = 1e-12, ignore_attr = TRUE)
})

test_that("the sandwich counts the observations and clusters of positive weight", {
  d <- na.omit(survival::lung[, c("time", "status", "age", "sex", "inst")])
  S <- survival::Surv
  d$w <- replace(rep(1, nrow(d)), seq(1, nrow(d), by = 3), 0)
  # Institutions whose rows all have weight 0 are not clusters of the fit.
  d$w[d$inst %in% c(1, 2)] <- 0
  pos <- d[d$w > 0, ]
  for (by in list(NULL, quote(inst))) {
    args <- list(S(time, status) ~ age + sex, robust = TRUE, threads = 1)
    args$cluster <- by
    fit <- do.call(rp_fit, c(args, list(data = d, weights = quote(w))))
    sub <- do.call(rp_fit, c(args, list(data = pos)))
    expect_identical(fit$clusters, if (is.null(by)) nobs(fit) else length(unique(pos$inst)))
    expect_identical(fit$clusters, sub$clusters)
    # Rows of weight zero have no scores: the same sandwich as without them.
    expect_equal(vcov(fit), vcov(sub), tolerance = 1e-8)
    expect_match(capture.output(summary(fit)),
                 sprintf("sandwich over %d %s", sub$clusters,
                         if (is.null(by)) "observations" else "clusters"),
                 all = FALSE)
  }
})

test_that("a single cluster, or fewer clusters than coefficients, gives a warning", {
  d <- na.omit(survival::lung[, c("time", "status", "age", "sex", "inst")])
  S <- survival::Surv
  fit <- function(...) rp_fit(S(time, status) ~ age + sex, data = d, threads = 1, ...)
  # The fit, with its warnings.
  warned <- function(expr) {
    msgs <- character()
    value <- withCallingHandlers(expr, warning = function(w) {
      msgs <<- c(msgs, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
    list(fit = value, warnings = msgs)
  }
  one <- warned(fit(cluster = rep(1, nrow(d))))
  expect_match(one$warnings, "single cluster of positive weight")
  # The sandwich of one cluster is rounding noise: the reason for the warning.
  expect_lt(max(sqrt(diag(vcov(one$fit)) / diag(one$fit$naive.var))), 1e-6)
  # One cluster of positive weight among others of weight zero.
  d$w <- as.numeric(d$inst == 1)
  expect_match(warned(rp_fit(S(time, status) ~ age + sex, data = d, cluster = inst,
                             weights = w, threads = 1))$warnings, "single cluster")
  d$three <- d$inst %% 3
  few <- warned(fit(cluster = d$three))
  expect_match(few$warnings, "from 3 clusters has rank at most 2, below the 6")
  few <- few$fit
  expect_lt(min(eigen(vcov(few), only.values = TRUE)$values /
                  eigen(few$naive.var, only.values = TRUE)$values), 1e-8)
  expect_silent(fit(cluster = d$inst))
})
