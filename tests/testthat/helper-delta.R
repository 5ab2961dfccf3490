# Delta-method standard errors from a numerical Jacobian: central
# differences of f(fit), a numeric vector, in each coefficient, combined
# with the fit's variance. With steps of 1e-6 (relative for coefficients
# above 1) the truncation error, O(h^2) times a third derivative, stays
# below 1e-8 relative in the tests (at 1e-5 it reached 7e-7 for the
# density of models on a time scale in days), and the rounding error is
# about 1e-10, so agreement to 1e-6 tests the analytic gradients.
numeric_se <- function(fit, f, h = 1e-6) {
  b <- coef(fit)
  J <- sapply(seq_along(b), function(j) {
    e <- h * max(1, abs(b[[j]]))
    up <- fit
    dn <- fit
    up$coefficients[j] <- b[[j]] + e
    dn$coefficients[j] <- b[[j]] - e
    (f(up) - f(dn)) / (2 * e)
  })
  J <- matrix(J, ncol = length(b))
  sqrt(rowSums((J %*% vcov(fit)) * J))
}

# A peer fixture's formula text, with survival's Surv().
peer_formula <- function(text) {
  stats::as.formula(sub("Surv(", "survival::Surv(", text, fixed = TRUE))
}

# Fits whose variance or likelihood differs from the plain one: a
# cluster-robust variance (clusters of three consecutive rows), case
# weights, and an excess-hazard model with an age-dependent expected
# hazard (per day). All on the lung rows with `female` to contrast.
extended_data <- function() {
  d <- lung_data()
  set.seed(21)
  d$w <- stats::runif(nrow(d), 0.2, 3)
  d$id <- ceiling(seq_len(nrow(d)) / 3)
  d$bh <- 1e-4 * exp(0.06 * (d$age - 60))
  d
}
extended_fits <- function(d) {
  f <- survival::Surv(time, status) ~ age + female
  list(
    robust = rp_fit(f, data = d, df = 3, cluster = id),
    weighted = rp_fit(f, data = d, df = 3, weights = w),
    relative = rp_fit(f, data = d, df = 3, bhazard = bh, tvc = list(female = 1))
  )
}
