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

# Negative log-likelihood and gradient, one observation at a time, with
# case weights w and a background hazard h* at events: row i adds
# w_i [d_i log(h*_i + h_i) + log S(t_i) - log S(t0_i)], h_i the model's
# hazard at t_i. An event with h*_i > 0 is undefined only when h*_i + h_i
# <= 0 (h_i may be negative), and survival rising after entry does not make
# it undefined. Also returns the rows' scores (w_i times the gradient of the
# row's log-likelihood) and the number of penalised rows; rows of weight 0
# add nothing.
oracle_negloglik <- function(beta, X, dX, X0, entry, logt, event, scale,
                             weights = NULL, bhazard = NULL, details = FALSE) {
  p <- length(beta)
  n <- nrow(X)
  if (is.null(weights)) weights <- rep(1, n)
  if (is.null(bhazard)) bhazard <- numeric(n)
  value <- 0
  grad <- numeric(p)
  scores <- matrix(0, n, p)
  penalised <- 0
  for (i in seq_len(n)) {
    w <- weights[i]
    if (w == 0) next
    x <- X[i, seq_len(p)]
    dx <- dX[i, seq_len(p)]
    eta <- sum(x * beta)
    etap <- sum(dx * beta)
    L <- oracle_link(eta, scale)
    delayed <- entry[i] > 0
    d <- event[i]
    event_i <- !is.na(d) && d > 0
    # An event with a background hazard needs only a positive total hazard
    # at its exit time.
    hs <- if (event_i && bhazard[i] > 0) bhazard[i] else 0
    ls0 <- 0
    g0 <- numeric(p)
    if (delayed) {
      x0 <- X0[i, seq_len(p)]
      L0 <- oracle_link(sum(x0 * beta), scale)
      ls0 <- L0$log_surv
      g0 <- x0 * L0$dlog_surv
      # Net survival may not rise from entry to exit, on any row.
      if (L$log_surv - ls0 > 1e-8) {
        value <- value + 1e10
        penalised <- penalised + 1
        next
      }
    }
    if (event_i) {
      # h = eta' e is the model's hazard, which may be negative when hs > 0.
      e <- exp(L$log_hslope - logt[i])
      total <- hs + etap * e
      if (if (hs > 0) total <= 0 else etap <= 0) {
        value <- value + 1e10
        penalised <- penalised + 1
        next
      }
      c <- d * log(total) + L$log_surv - ls0
      g <- d * (e * dx + etap * e * L$dlog_hslope * x) / total + x * L$dlog_surv - g0
    } else {
      c <- L$log_surv - ls0
      g <- x * L$dlog_surv - g0
    }
    value <- value - w * c
    grad <- grad - w * g
    scores[i, ] <- w * g
  }
  if (!details) return(list(value = value, gradient = grad))
  list(value = value, gradient = grad, scores = scores, penalised = penalised)
}

# Central differences of a vector function f of beta: column k is
# (f(beta + h e_k) - f(beta - h e_k)) / 2h.
central_jacobian <- function(f, beta, h = 1e-5) {
  cols <- lapply(seq_along(beta), function(k) {
    e <- replace(numeric(length(beta)), k, h)
    (f(beta + e) - f(beta - e)) / (2 * h)
  })
  matrix(unlist(cols), ncol = length(beta))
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

# A problem with every kind of row, in random order so that blocks mix them:
# events of weight 1 and 2, censored rows with weight 0 and -1, delayed
# entry (some of it with survival rising after entry: penalised), events
# with eta' <= 0 (penalised). n is not a multiple of the block or group size.
block_problem <- function(n, p, seed = 7) {
  set.seed(seed)
  X <- matrix(rnorm(n * p, sd = 0.4), n)
  dX <- matrix(runif(n * p, 0.05, 1), n)
  bad_slope <- sample(n, max(1, n %/% 20))
  dX[bad_slope, ] <- -dX[bad_slope, ]
  entry <- ifelse(runif(n) < 0.3, runif(n, 0.1, 1), 0)
  X0 <- X - matrix(runif(n * p, 0, 0.3), n)
  delayed <- which(entry > 0)
  rising <- delayed[sample.int(length(delayed), max(1, length(delayed) %/% 5))]
  X0[rising, ] <- X[rising, ] + 0.5
  list(beta = seq(0.4, -0.2, length.out = p) / sqrt(p), X = X, dX = dX, X0 = X0,
       entry = entry, logt = rnorm(n), event = sample(c(0, 1, 2, -1), n, TRUE))
}

call_negloglik <- function(prob, scale, beta = prob$beta) {
  rp_negloglik(beta, prob$X, prob$dX, prob$X0, prob$entry, prob$logt,
               prob$event, scale)
}

# Runs R code in a fresh R process with the given environment variables and
# a time limit; returns the process's standard output (status attribute set
# by system2 on failure or time-out). With `mem_mb`, the child's memory is
# limited, so that a runaway allocation fails the child rather than
# exhausting the machine: its address space through the shell's ulimit, or
# under AddressSanitizer (which maps a vast shadow space) its resident size
# through ASan's own limit.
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
  if (!is.null(mem_mb) && grepl("asan", Sys.getenv("LD_PRELOAD"))) {
    env <- c(env, sprintf("ASAN_OPTIONS=%s:hard_rss_limit_mb=%d",
                          shQuote(Sys.getenv("ASAN_OPTIONS")), as.integer(mem_mb)))
  } else if (!is.null(mem_mb) && .Platform$OS.type == "unix") {
    cmd <- "sh"
    args <- c("-c", shQuote(sprintf("ulimit -v %d && exec %s --vanilla %s",
                                    as.integer(mem_mb * 1024), shQuote(rscript),
                                    shQuote(script))))
  }
  suppressWarnings(system2(cmd, args, stdout = TRUE, stderr = TRUE, env = env,
                           timeout = timeout))
}
