# Plain-R versions of the basis and the likelihood, written from the
# formulas rather than from the compiled code, used as oracles.

# Truncated-power natural cubic spline basis (Royston & Parmar 2002).
oracle_basis <- function(x, knots, deriv = FALSE) {
  K <- length(knots)
  kmin <- knots[1]
  kmax <- knots[K]
  pos <- function(u, k) ifelse(!is.na(u) & u > 0, u^k, 0)
  B <- matrix(if (deriv) 1 else x, length(x), K - 1)
  for (c in seq_len(K - 2)) {
    lam <- (kmax - knots[c + 1]) / (kmax - kmin)
    B[, c + 1] <- if (deriv) {
      3 * pos(x - knots[c + 1], 2) - 3 * lam * pos(x - kmin, 2) -
        3 * (1 - lam) * pos(x - kmax, 2)
    } else {
      pos(x - knots[c + 1], 3) - lam * pos(x - kmin, 3) -
        (1 - lam) * pos(x - kmax, 3)
    }
  }
  B
}

# log S(eta) and its derivatives on each link scale.
oracle_link <- function(eta, scale) {
  switch(scale,
    hazard = list(
      log_surv = -exp(eta), dlog_surv = -exp(eta),
      log_hslope = eta, dlog_hslope = rep(1, length(eta))
    ),
    odds = {
      S <- 1 / (1 + exp(eta))
      list(log_surv = log(S), dlog_surv = -(1 - S),
           log_hslope = eta + log(S), dlog_hslope = S)
    },
    normal = {
      ls <- pnorm(eta, lower.tail = FALSE, log.p = TRUE)
      mills <- exp(dnorm(eta, log = TRUE) - ls)
      list(log_surv = ls, dlog_surv = -mills,
           log_hslope = log(mills), dlog_hslope = mills - eta)
    }
  )
}

# Negative log-likelihood and gradient, one observation at a time.
oracle_negloglik <- function(beta, X, dX, X0, entry, logt, event, scale) {
  p <- length(beta)
  value <- 0
  grad <- numeric(p)
  for (i in seq_len(nrow(X))) {
    x <- X[i, seq_len(p)]
    dx <- dX[i, seq_len(p)]
    eta <- sum(x * beta)
    etap <- sum(dx * beta)
    L <- oracle_link(eta, scale)
    delayed <- entry[i] > 0
    ls0 <- 0
    g0 <- numeric(p)
    if (delayed) {
      x0 <- X0[i, seq_len(p)]
      L0 <- oracle_link(sum(x0 * beta), scale)
      ls0 <- L0$log_surv
      g0 <- x0 * L0$dlog_surv
      if (L$log_surv - ls0 > 1e-8) {
        value <- value + 1e10
        next
      }
    }
    d <- event[i]
    if (!is.na(d) && d > 0) {
      if (etap <= 0) {
        value <- value + 1e10
        next
      }
      c <- d * (log(etap) - logt[i] + L$log_hslope) + L$log_surv - ls0
      g <- d * (dx / etap + x * L$dlog_hslope) + x * L$dlog_surv - g0
    } else {
      c <- L$log_surv - ls0
      g <- x * L$dlog_surv - g0
    }
    value <- value - c
    grad <- grad - g
  }
  list(value = value, gradient = grad)
}

# A random problem with delayed entry, event weights 0/1/2/-1 and, through
# the choice of beta, some penalised rows.
random_problem <- function(n = 60, p = 4, seed = 1) {
  set.seed(seed)
  X <- matrix(rnorm(n * p, sd = 0.5), n, p)
  dX <- matrix(runif(n * p, 0.1, 1), n, p)
  X0 <- X - matrix(runif(n * p, 0, 0.5), n, p)
  list(
    beta = runif(p, -0.3, 0.6), X = X, dX = dX, X0 = X0,
    entry = sample(c(0, 0, 1, 2.5, -1), n, replace = TRUE),
    logt = rnorm(n),
    event = sample(c(0, 1, 1, 2, -1), n, replace = TRUE)
  )
}

call_negloglik <- function(prob, scale, beta = prob$beta) {
  rp_negloglik(beta, prob$X, prob$dX, prob$X0, prob$entry, prob$logt,
               prob$event, scale)
}

# Runs R code in a fresh R process with the given environment variables and
# a time limit; returns the process's standard output (status attribute set
# by system2 on failure or time-out). With `mem_mb`, the child's address
# space is limited (where a POSIX shell is available), so that a runaway
# allocation fails the child rather than exhausting the machine.
run_child <- function(code, env = character(), timeout = 60, mem_mb = NULL) {
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c(
    sprintf(".libPaths(c(%s))", paste(deparse(.libPaths()), collapse = "")),
    code
  ), script)
  rscript <- file.path(R.home("bin"), "Rscript")
  cmd <- rscript
  args <- c("--vanilla", shQuote(script))
  if (!is.null(mem_mb) && .Platform$OS.type == "unix") {
    cmd <- "sh"
    args <- c("-c", shQuote(sprintf("ulimit -v %d && exec %s --vanilla %s",
                                    as.integer(mem_mb * 1024), shQuote(rscript),
                                    shQuote(script))))
  }
  suppressWarnings(system2(cmd, args, stdout = TRUE, stderr = TRUE, env = env,
                           timeout = timeout))
}
