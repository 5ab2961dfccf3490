# Shared pieces of the cure-model tests: the peer fixture (its data are
# cure_data() of helper-registry-data.R), and a
# plain-R mixture cure likelihood written from the formulas.

cure_fixture <- function() {
  eval(parse(test_path("fixtures", "peer-cure.R"), keep.source = FALSE))
}

cure_formula_of <- function(text) {
  stats::as.formula(text, env = asNamespace("survival"))
}

# The negative log-likelihood of the mixture cure model, row by row in
# plain R: S = pi + (1 - pi) S_u(eta), h = (1 - pi) q(eta) eta' / (t S),
# w [d log(h* + h) + log S(t) - log S(t0)].
oracle_mixture <- function(theta, X, dX, X0, W, entry, logt, event, scale,
                           weights = rep(1, nrow(X)), bhazard = numeric(nrow(X))) {
  p <- ncol(X)
  b <- theta[seq_len(p)]
  a <- theta[-seq_len(p)]
  Su <- function(e) switch(scale, hazard = exp(-exp(e)), odds = stats::plogis(-e),
                           normal = stats::pnorm(-e))
  q <- function(e) switch(scale, hazard = exp(e - exp(e)), odds = stats::dlogis(e),
                          normal = stats::dnorm(e))
  pi <- stats::plogis(drop(W %*% a))
  eta <- drop(X %*% b)
  S <- pi + (1 - pi) * Su(eta)
  h <- (1 - pi) * q(eta) * drop(dX %*% b) / exp(logt) / S
  ll <- log(S)
  ev <- event > 0
  ll[ev] <- ll[ev] + event[ev] * log(bhazard[ev] + h[ev])
  del <- entry > 0
  if (any(del)) ll[del] <- ll[del] - log(pi[del] + (1 - pi[del]) * Su(drop(X0[del, , drop = FALSE] %*% b)))
  -sum(weights * ll)
}

# Central differences of a vector function f at x (step h, relative for
# elements above 1): the Jacobian, one column per element of x.
central_jacobian <- function(f, x, h = 1e-5) {
  cols <- lapply(seq_along(x), function(j) {
    e <- h * max(1, abs(x[j]))
    up <- x
    dn <- x
    up[j] <- x[j] + e
    dn[j] <- x[j] - e
    (f(up) - f(dn)) / (2 * e)
  })
  matrix(unlist(cols), ncol = length(x))
}
