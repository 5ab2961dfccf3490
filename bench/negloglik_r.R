# The same negative log-likelihood and gradient as rp_negloglik(), written
# as plain vectorised R (matrix products for the linear predictors and the
# gradient, elementwise link functions): the baseline that the compiled
# routine is compared with in the benchmark. Not part of the package.
negloglik_r <- function(beta, X, dX, X0, entry, logt, event,
                        scale = c("hazard", "odds", "normal")) {
  scale <- match.arg(scale)
  p <- length(beta)
  X <- X[, seq_len(p), drop = FALSE]
  dX <- dX[, seq_len(p), drop = FALSE]
  eta <- drop(X %*% beta)
  etap <- drop(dX %*% beta)
  link <- link_terms_r(eta, scale)

  delayed <- which(entry > 0)
  log_surv0 <- numeric(length(eta))
  q <- numeric(length(eta))
  if (length(delayed)) {
    X0d <- X0[delayed, seq_len(p), drop = FALSE]
    entry_link <- link_terms_r(drop(X0d %*% beta), scale)
    log_surv0[delayed] <- entry_link$log_surv
    q[delayed] <- entry_link$dlog_surv
  }
  rising <- link$log_surv - log_surv0 > 1e-8
  rising[is.na(rising)] <- FALSE
  is_event <- !is.na(event) & event > 0
  flat <- is_event & !rising & etap <= 0
  penalised <- rising | flat
  ok_event <- is_event & !penalised
  ok <- !penalised

  delta <- ifelse(ok_event, event, 0)
  c <- link$log_surv - log_surv0
  c[ok_event] <- c[ok_event] +
    delta[ok_event] * (log(etap[ok_event]) - logt[ok_event] + link$log_hslope[ok_event])
  loglik <- sum(c[ok]) - 1e10 * sum(penalised)

  w_dx <- numeric(length(eta))
  w_dx[ok_event] <- delta[ok_event] / etap[ok_event]
  w_x <- numeric(length(eta))
  w_x[ok] <- link$dlog_surv[ok] + delta[ok] * link$dlog_hslope[ok]
  grad <- drop(crossprod(X, w_x)) + drop(crossprod(dX, w_dx))
  if (length(delayed)) {
    w0 <- ifelse(ok[delayed], q[delayed], 0)
    grad <- grad - drop(crossprod(X0d, w0))
  }
  list(value = -loglik, gradient = -grad)
}

link_terms_r <- function(eta, scale) {
  switch(scale,
    hazard = {
      h <- exp(eta)
      list(log_surv = -h, dlog_surv = -h, log_hslope = eta,
           dlog_hslope = rep(1, length(eta)))
    },
    odds = {
      L <- ifelse(eta > 0, log1p(exp(-eta)) + eta, log1p(exp(eta)))
      S <- exp(-L)
      list(log_surv = -L, dlog_surv = -(1 - S), log_hslope = eta - L, dlog_hslope = S)
    },
    normal = {
      ls <- pnorm(eta, lower.tail = FALSE, log.p = TRUE)
      r <- dnorm(eta, log = TRUE) - ls
      list(log_surv = ls, dlog_surv = -exp(r), log_hslope = r, dlog_hslope = exp(r) - eta)
    }
  )
}
