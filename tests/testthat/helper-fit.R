# Shared fixtures of the fitting tests.

# Complete cases of survival::lung with a 0/1 sex and a three-level ECOG
# score, small enough that a fit takes a few milliseconds.
lung_data <- function() {
  d <- survival::lung[, c("time", "status", "age", "sex", "ph.ecog")]
  d <- d[stats::complete.cases(d) & d$ph.ecog < 3, ]
  d$female <- as.numeric(d$sex == 2)
  d$ecog <- factor(d$ph.ecog, levels = 0:2, labels = c("good", "fair", "poor"))
  d
}

# Delayed entry on an age time scale: entry between ages 40 and 80, a
# Gompertz hazard in age and a binary covariate; about half are censored.
age_scale_data <- function(n = 2000, seed = 3) {
  set.seed(seed)
  age0 <- stats::runif(n, 40, 80)
  x <- stats::rbinom(n, 1, 0.5)
  a <- 1e-4
  b <- 0.08
  H0 <- a / b * (exp(b * age0) - 1)
  Ht <- H0 - log(stats::runif(n)) / exp(0.5 * x)
  age_event <- log(Ht * b / a + 1) / b
  age_cens <- age0 + stats::runif(n, 0, 15)
  data.frame(age0 = age0, age = pmin(age_event, age_cens),
             died = as.integer(age_event <= age_cens), x = x)
}

# The Newton decrement g' V g of the fitted objective at the estimates,
# computed from the fit's design descriptor by rp_negloglik(), independently
# of the optimiser.
fitted_decrement <- function(fit, data) {
  y <- tavrel:::surv_parts(fit$y)
  mf <- stats::model.frame(fit$terms, data)
  Z <- stats::model.matrix(fit$terms, mf)[, -1, drop = FALSE]
  logt <- log(y$stop)
  X <- tavrel:::rp_design(fit$basis, logt, Z)
  dX <- tavrel:::rp_design(fit$basis, logt, Z, deriv = TRUE)
  X0 <- if (any(y$start > 0)) {
    tavrel:::rp_design(fit$basis, log(ifelse(y$start > 0, y$start, y$stop)), Z)
  } else matrix(0)
  r <- rp_negloglik(coef(fit), X, dX, X0, y$start, logt, y$status, fit$scale)
  list(value = r$value, gradient = r$gradient,
       decrement = sum(r$gradient * (vcov(fit) %*% r$gradient)))
}

# survreg() parameterises log T = mu + sigma W with parameters (b, log sigma);
# the df = 1 Royston-Parmar model has eta = (log t - x'b) / sigma, that is
# (Intercept) = -b0 / sigma, rcs1 = 1 / sigma and covariate effects
# -b / sigma. Returns survreg's estimates and the variance `var` (robust
# when survreg's is) mapped to that parameterisation by the Jacobian.
survreg_as_rp <- function(sr, var = sr$var) {
  b <- coef(sr)
  sigma <- sr$scale
  k <- length(b)
  beta <- c(-b[1L], 1, -b[-1L]) / sigma
  # Rows: (Intercept), rcs1, covariates; columns: b, log sigma.
  J <- matrix(0, k + 1L, k + 1L)
  J[1L, 1L] <- -1 / sigma
  J[1L, k + 1L] <- b[1L] / sigma
  J[2L, k + 1L] <- -1 / sigma
  for (j in seq_len(k - 1L)) {
    J[j + 2L, j + 1L] <- -1 / sigma
    J[j + 2L, k + 1L] <- b[j + 1L] / sigma
  }
  list(coefficients = unname(beta), var = J %*% var %*% t(J))
}

survreg_tight <- survival::survreg.control(rel.tolerance = 1e-12, iter.max = 100)
