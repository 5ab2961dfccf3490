# Shared frailty models: the likelihood wrapper, the frailty() term of the
# formula, the fitter, and the marginal quantities that predictions need.
#
# Given its cluster's frailty, a row has the hazard Z h(t) (gamma, Z with
# mean 1 and variance theta) or exp(b) h(t) (gaussian, b ~ N(0, theta)),
# h the Royston-Parmar hazard on the hazard scale. The likelihood is
# marginal over the frailty; theta is estimated on the log scale with the
# coefficients.

frailty_distributions <- c("gamma", "gaussian")

# The name of the frailty parameter among the estimates.
frailty_par_name <- "log(frailty variance)"

#' Marginal negative log-likelihood of a shared frailty model
#'
#' Evaluates, in parallel over clusters, the negative log-likelihood of a
#' proportional-hazards Royston-Parmar model with a shared frailty,
#' marginal over the frailty, with its gradient and analytic Hessian in the
#' coefficients and the log frailty variance. This is the objective that
#' [rp_fit()] minimises for a formula with a `frailty()` term.
#'
#' Given the frailty of its cluster, row \eqn{j} has the hazard
#' \eqn{Z h_j(t)} (`"gamma"`: \eqn{Z} gamma with mean 1 and variance
#' \eqn{\theta}) or \eqn{e^b h_j(t)} (`"gaussian"`: \eqn{b \sim N(0,
#' \theta)}), \eqn{h_j} the hazard of the model with the linear predictor
#' \eqn{\eta_j = X_j\beta} on the hazard scale (\eqn{H_j = e^{\eta_j}}).
#' With \eqn{D} the number of events of a cluster, \eqn{A = \sum_j H_j(t_j)}
#' and \eqn{A_0 = \sum_j H_j(t_{0j})} over its rows with delayed entry, the
#' cluster contributes
#' \deqn{\sum_j d_j \log h_j(t_j) + \log E[Z^D e^{-Z A}] - \log E[e^{-Z A_0}],}
#' the likelihood conditional on the survival of the whole cluster to its
#' entry times. For the gamma frailty the expectations are in closed form,
#' \eqn{\sum_{k<D}\log(1 + k\theta) - (1/\theta + D)\log(1 + \theta A) +
#' \log(1 + \theta A_0)/\theta}; for the gaussian frailty they are integrals
#' over \eqn{b} computed by adaptive Gauss-Hermite quadrature with `nodes`
#' nodes, centred at the mode of each cluster's integrand and scaled by its
#' curvature there, for \eqn{\log\theta \le 0.5}; for larger variances,
#' where the integrand is a wide gaussian cut off by the cliff \eqn{e^{-Z
#' A}}, by composite 10-point Gauss-Legendre sums over the range where the
#' integrand is above \eqn{e^{-45}} of its top, in panels as wide as its
#' local scale allows (as [frailty_marginal()] switches to its own wide-variance
#' scheme there); `nodes` is then not used. The derivatives are moments
#' under the same nodes. Each cluster's contribution is multiplied by its weight.
#'
#' With `bhazard` (the expected hazard \eqn{h^*_j} at each row's exit)
#' the frailty multiplies the excess hazard: an event contributes
#' \eqn{\log(h^*_j + Z h_j)} inside the expectation instead of
#' \eqn{\log Z + \log h_j}. Expanding the product over a cluster's events
#' into a sum over the ways they split into background and excess deaths
#' gives \eqn{\sum_j \log(h^*_j + h_j) + \log \sum_k \alpha_k E[Z^{D_0 + k}
#' e^{-Z A}] - \log E[e^{-Z A_0}]}, \eqn{\alpha_k} the probability that
#' \eqn{k} of the events with \eqn{h^* > 0} are excess deaths when each is
#' with probability \eqn{h_j / (h^*_j + h_j)} and \eqn{D_0} the events
#' without background hazard; the moments are those above. Its cost is
#' quadratic in the number of events with \eqn{h^* > 0} in a cluster. The
#' expected cumulative hazard is left out, as in [rp_negloglik_ext()];
#' clusters without background hazard take the formulas above unchanged.
#'
#' Events are the rows with `event > 0` (each counts as one event). Rows
#' whose contribution is undefined (an event with \eqn{\eta' \le 0}, or
#' survival that rises between entry and exit by more than `1e-8` on the
#' log scale) add the penalty `1e10` and are left out of their cluster;
#' `penalised` counts them.
#'
#' The clusters are summed in blocks of whole clusters (at least 1024 rows
#' each) fixed by the data, so the result does not depend on the number of
#' threads, which are chosen as for [rp_negloglik()].
#'
#' @inheritParams rp_negloglik
#' @param par The `p` coefficients, then the log frailty variance
#'   \eqn{\log\theta}.
#' @param X,dX,X0 The design at exit, its derivative in log time (read for
#'   events only) and the design at entry (read for rows with `entry > 0`
#'   only; `1 x 1` when there are none), at least `p` columns each.
#' @param event Event indicators: positive for an event.
#' @param cluster Cluster identifiers, one per row of `X` (any vector
#'   without missing values); the rows need not be sorted.
#' @param distribution `"gamma"` or `"gaussian"`.
#' @param weights `NULL`, or one weight per row, equal within each cluster
#'   (the cluster's weight).
#' @param bhazard `NULL`, or the expected (background) hazard at each row's
#'   exit time, as for [rp_negloglik_ext()]: finite and non-negative on the
#'   events, not read elsewhere.
#' @param nodes Number of nodes of the adaptive Gauss-Hermite quadrature
#'   of the gaussian frailty at log variances up to 0.5; default 64 (see
#'   [rp_control()]).
#' @param hessian `TRUE` to return the Hessian.
#' @return A list with `value`, `gradient` and `hessian` (with `hessian =
#'   TRUE`, else `NULL`) in `par`, and `penalised`.
#' @seealso [rp_fit()] with a `frailty()` term; [frailty_marginal()].
#' @examples
#' set.seed(1)
#' id <- rep(1:20, each = 3)
#' t <- rexp(60)
#' X <- cbind(1, log(t))
#' dX <- cbind(0, rep(1, 60))
#' rp_negloglik_frailty(c(0, 1, log(0.5)), X, dX, X0 = matrix(0),
#'                      entry = numeric(60), logt = log(t),
#'                      event = rbinom(60, 1, 0.7), cluster = id)
#' @export
rp_negloglik_frailty <- function(par, X, dX, X0, entry, logt, event, cluster,
                                 distribution = "gamma", weights = NULL,
                                 bhazard = NULL, nodes = 64, hessian = FALSE) {
  dist <- match_choice(distribution, frailty_distributions, "distribution")
  check_flag(hessian, "hessian")
  nodes <- check_whole(nodes, "nodes", 1)
  check_not_missing(entry, "entry")
  check_not_missing(event, "event")
  n <- if (is.matrix(X)) nrow(X) else length(logt)
  cluster <- check_cluster(cluster, n)
  bhazard <- check_bhazard(bhazard, event, weights, n)
  rp_family_get("frailty")$check(list(frailty = TRUE, weights = weights,
                                      frailty_id = cluster))
  cl <- frailty_clusters(cluster, weights)
  o <- cl$order
  rows <- function(M) if (is.matrix(M) && nrow(M) >= n) M[o, , drop = FALSE] else M
  gh <- gauss_hermite(nodes)
  frailty_call(double_storage(par), double_storage(rows(X)), double_storage(rows(dX)),
               double_storage(rows(X0)), as.double(entry)[o], as.double(logt)[o],
               as.double(event)[o], cl$start, cl$weights,
               match(dist, frailty_distributions) - 1L, gh$x, gh$lw, hessian,
               if (!is.null(bhazard)) bhazard[o])
}

# The routine without a background hazard, or the one with (`bhazard`, one
# per row in the rows' order).
frailty_call <- function(par, X, dX, X0, entry, logt, event, start, weights,
                         distribution, nodes, log_weights, hessian, bhazard = NULL) {
  if (is.null(bhazard)) {
    return(.Call("_tavrel_rp_frailty_negloglik_cpp", par, X, dX, X0, entry, logt, event,
                 start, weights, distribution, nodes, log_weights, hessian,
                 PACKAGE = "tavrel"))
  }
  .Call("_tavrel_rp_frailty_excess_negloglik_cpp", par, X, dX, X0, entry, logt, event,
        start, weights, bhazard, distribution, nodes, log_weights, hessian,
        PACKAGE = "tavrel")
}

# The rows in cluster order (by first appearance of each cluster, the rows
# of a cluster in their order), the start of each cluster among them
# (0-based, with n at the end), each cluster's weight (the weight of its
# rows, which the frailty family's check has found to agree) and the
# cluster of each row as an index.
frailty_clusters <- function(cluster, weights = NULL) {
  id <- match(cluster, unique(cluster))
  o <- if (is.unsorted(id)) order(id, method = "radix") else seq_along(id)
  size <- tabulate(id, max(id, 0L))
  K <- length(size)
  w <- if (is.null(weights)) rep(1, K) else as.double(weights[match(seq_len(K), id)])
  list(order = o, start = as.double(c(0, cumsum(size))), weights = w, id = id,
       n = K, size = size)
}

#' Gauss-Hermite quadrature
#'
#' Nodes and weights of the `n`-point Gauss-Hermite rule for integrals
#' \eqn{\int f(x) e^{-x^2} dx \approx \sum_k w_k f(x_k)}: nodes from the
#' eigenvalues of the Jacobi matrix (Golub and Welsch 1969), refined by
#' Newton steps on the Hermite polynomial, weights from the normalised
#' three-term recurrence, which keeps their relative precision in the tails.
#' @noRd
gauss_hermite <- function(n) {
  if (n == 1L) return(list(x = 0, w = sqrt(pi), logw = log(sqrt(pi)), lw = log(sqrt(pi))))
  J <- matrix(0, n, n)
  off <- sqrt(seq_len(n - 1L) / 2)
  J[cbind(seq_len(n - 1L), 2:n)] <- off
  J[cbind(2:n, seq_len(n - 1L))] <- off
  x <- sort(eigen(J, symmetric = TRUE, only.values = TRUE)$values)
  # psi_k, the normalised Hermite functions without exp(-x^2/2):
  # psi_0 = pi^-1/4, psi_k = sqrt(2/k) x psi_{k-1} - sqrt((k-1)/k) psi_{k-2}.
  psi <- function(x) {
    p0 <- rep(pi^-0.25, length(x))
    p1 <- sqrt(2) * x * p0
    for (k in 2:n) {
      p2 <- sqrt(2 / k) * x * p1 - sqrt((k - 1) / k) * p0
      p0 <- p1
      p1 <- p2
    }
    list(n = p1, n1 = p0)
  }
  for (it in 1:3) {
    ps <- psi(x)
    x <- x - ps$n / (sqrt(2 * n) * ps$n1)
  }
  ps <- psi(x)
  logw <- -log(n) - 2 * log(abs(ps$n1))
  # lw: the log weights of the rule for f(x) dx, log w + x^2, which the
  # adaptive rule uses.
  list(x = x, w = exp(logw), logw = logw, lw = logw + x^2)
}

# --- the frailty() term ----------------------------------------------------------

# The frailty() term of `formula` (survival's frailty(), frailty.gamma() or
# frailty.gaussian(), also written survival::frailty()), taken out of the
# formula as coxph() takes it: NULL when there is none, else the formula
# without it, the expression of the cluster identifiers and the
# distribution. Only `distribution` is read from the call; survival's
# other arguments (a fixed theta, df, method, ...) belong to its penalised
# partial likelihood and are refused.
frailty_term <- function(formula) {
  if (!inherits(formula, "formula") || length(formula) < 3L) return(NULL)
  found <- list()
  strip <- function(e) {
    if (is.call(e) && identical(e[[1L]], as.name("+")) && length(e) == 3L) {
      l <- strip(e[[2L]])
      r <- strip(e[[3L]])
      if (is.null(l)) return(r)
      if (is.null(r)) return(l)
      e[[2L]] <- l
      e[[3L]] <- r
      return(e)
    }
    if (is.call(e) && identical(e[[1L]], as.name("(")) && length(e) == 2L) {
      inner <- strip(e[[2L]])
      if (is.null(inner)) return(NULL)
      e[[2L]] <- inner
      return(e)
    }
    if (frailty_call_name(e) != "") {
      found[[length(found) + 1L]] <<- e
      return(NULL)
    }
    if (contains_frailty(e)) {
      stop(paste0("A frailty() term must be a term of its own in `formula`, ",
                  "not part of an interaction or a function."), call. = FALSE)
    }
    e
  }
  rhs <- strip(formula[[3L]])
  if (!length(found)) return(NULL)
  if (length(found) > 1L) {
    stop("`formula` may have only one frailty() term.", call. = FALSE)
  }
  term <- found[[1L]]
  fname <- frailty_call_name(term)
  args <- as.list(term)[-1L]
  nm <- names(args)
  if (is.null(nm)) nm <- rep("", length(args))
  first <- which(nm == "" | nm == "x")
  if (!length(first)) {
    stop("frailty() needs the cluster identifiers as its first argument, as in frailty(id).",
         call. = FALSE)
  }
  id <- args[[first[1L]]]
  rest <- args[-first[1L]]
  rnm <- nm[-first[1L]]
  dist <- switch(fname, frailty.gamma = "gamma", frailty.gaussian = "gaussian", NULL)
  is_dist <- rnm != "" & startsWith("distribution", rnm)
  if (any(is_dist)) {
    if (!is.null(dist)) {
      stop(sprintf("%s() has its distribution in its name; drop `distribution`.", fname),
           call. = FALSE)
    }
    dist <- eval(rest[[which(is_dist)[1L]]], environment(formula))
    rest <- rest[!is_dist]
    rnm <- rnm[!is_dist]
  } else if (length(rest) && rnm[1L] == "") {
    dist <- eval(rest[[1L]], environment(formula))
    rest <- rest[-1L]
    rnm <- rnm[-1L]
  }
  if (length(rest)) {
    stop(sprintf(paste0("frailty() takes the cluster identifiers and `distribution` ",
                        "only; %s %s the penalised partial likelihood of coxph(), ",
                        "while here the frailty variance is estimated by maximum ",
                        "likelihood with the other parameters."),
                 if (any(rnm != "")) paste0("`", rnm[rnm != ""][1L], "`") else "a further argument",
                 "belongs to"), call. = FALSE)
  }
  if (is.null(dist)) dist <- "gamma"
  dist <- match_choice(dist, frailty_distributions, "distribution")
  f <- formula
  f[[3L]] <- if (is.null(rhs)) 1 else rhs
  list(formula = f, id = id, distribution = dist)
}

frailty_names <- c("frailty", "frailty.gamma", "frailty.gaussian")

# "frailty", "frailty.gamma" or "frailty.gaussian" for a call of one of
# them (also pkg::f()), else "".
frailty_call_name <- function(e) {
  f <- special_name(e)
  if (f %in% frailty_names) f else ""
}

contains_frailty <- function(e) {
  if (!is.call(e)) return(FALSE)
  if (frailty_call_name(e) != "") return(TRUE)
  any(vapply(as.list(e)[-1L], contains_frailty, logical(1)))
}

# The call that builds the model frame: the formula without the frailty()
# term, and the cluster identifiers evaluated in `data` as an extra column.
frailty_frame_call <- function(call, fr) {
  call$formula <- fr$formula
  call$frailty <- fr$id
  call
}

# --- fitting ---------------------------------------------------------------------

# The likelihood in (coefficients, log variance) of the frailty family's
# problem, whose rows are in cluster order, for conditioned_objective().
frailty_objective <- function(prob) {
  X <- prob$X
  dX <- prob$dX
  X0 <- prob$X0
  cl <- prob$cl
  gh <- prob$gh
  function(par, hessian, scores) {
    r <- frailty_call(par, X, dX, X0, prob$entry, prob$logt, prob$event, cl$start,
                      cl$weights, prob$dist, gh$x, gh$lw, hessian, prob$bhazard)
    # An undefined value (coefficients far out, where sums overflow) counts
    # as infinitely bad, so that the optimisers step back from it rather
    # than ask for its gradient.
    if (is.na(r$value)) r$value <- Inf
    r
  }
}

# Frailty variances at which the start is sought, and the smallest variance
# that counts as away from the boundary.
frailty_grid <- c(0.01, 0.05, 0.2, 0.5, 1, 2)
frailty_min_variance <- 1e-6

# The derivative in theta of the log-likelihood at theta = 0, at the
# coefficients of the model without frailty: per cluster
# ((D - A)^2 - D - A0^2) / 2 for the gamma frailty (Commenges and Andersen
# 1995) and ((D - A)^2 - A - A0^2 + A0) / 2 for the gaussian one (the second
# derivative of the integrand at b = 0), summed with the cluster weights.
# With a background hazard the events count by their excess share
# q = h / (h* + h): with f(Z) = sum log(h* + Z h) - Z A, (f'' + f'^2) / 2 at
# Z = 1 for the gamma frailty and (f'' + f' + f'^2) / 2 for the gaussian
# one, f' = Q1 - A, f'' = -Q2, Q1 and Q2 the sums of q and q^2 (D and D
# without background hazard).
frailty_score_zero <- function(beta, X, X0, entry, event, cl, dist, dX = NULL,
                               logt = NULL, bhazard = NULL) {
  H <- exp(as.vector(X %*% beta))
  H0 <- numeric(length(H))
  d <- entry > 0
  if (any(d)) H0[d] <- exp(as.vector(X0[d, , drop = FALSE] %*% beta))
  A <- rowsum(H, cl$id_sorted, reorder = TRUE)[, 1L]
  A0 <- rowsum(H0, cl$id_sorted, reorder = TRUE)[, 1L]
  if (!is.null(bhazard)) {
    ev <- event > 0
    q <- as.double(ev)
    h <- as.vector(dX[ev, , drop = FALSE] %*% beta) / exp(logt[ev]) * H[ev]
    q[ev] <- h / (bhazard[ev] + h)
    Q1 <- rowsum(q, cl$id_sorted, reorder = TRUE)[, 1L]
    Q2 <- rowsum(q^2, cl$id_sorted, reorder = TRUE)[, 1L]
    u <- if (dist == 0L) (Q1 - A)^2 - Q2 - A0^2 else (Q1 - A)^2 - Q2 + Q1 - A - A0^2 + A0
    return(sum(cl$weights * u / 2))
  }
  D <- rowsum(as.double(event > 0), cl$id_sorted, reorder = TRUE)[, 1L]
  u <- if (dist == 0L) (D - A)^2 - D - A0^2 else (D - A)^2 - A - A0^2 + A0
  sum(cl$weights * u / 2)
}

# The frailty family's problem: X, dX, X0, the entry and exit times and
# the events as for the ordinary family (hazard scale), `fd$frailty_id` the
# clusters of the rows, `fd$frailty$distribution` "gamma" or "gaussian",
# and the quadrature nodes of rp_control().
#
# The model without frailty is fitted first (it is the limit theta -> 0,
# and the likelihood-ratio test compares with it); its estimates start the
# coefficients, and the log variance starts at the best of a grid of
# values (frailty_starts()). When the log-likelihood does not rise from
# theta = 0 (the score there is not positive) and no variance of the grid
# improves on the model without frailty, or the fit takes the variance
# below 1e-6 (frailty_after()), the estimate is at the boundary: theta = 0,
# the coefficients those of the model without frailty (frailty_boundary()).
frailty_prepare <- function(design, init, fd) {
  X <- design$X
  dX <- design$dX
  X0 <- design$X0
  distribution <- fd$frailty$distribution
  weights <- fd$weights
  bhazard <- fd$bhazard
  control <- fd$control
  dist <- match(distribution, frailty_distributions) - 1L
  n <- length(fd$logt)
  entry <- as.double(fd$resp$start)
  logt <- as.double(fd$logt)
  event <- as.double(fd$resp$status)
  cols <- colnames(X)
  p <- length(cols)
  nodes <- control$frailty_nodes
  if (is.null(nodes)) nodes <- default_frailty_nodes
  null_fit <- fitter_core(X, dX, X0, entry, logt, event, "hazard", init, control,
                          weights, bhazard)
  cl <- frailty_clusters(fd$frailty_id, weights)
  o <- cl$order
  cl$id_sorted <- cl$id[o]
  sorted <- !identical(o, seq_len(n))
  rows <- function(M) if (sorted && nrow(M) >= n) M[o, , drop = FALSE] else M
  Xs <- rows(X)
  dXs <- rows(dX)
  X0s <- rows(X0)
  entry <- entry[o]
  logt <- logt[o]
  event <- event[o]
  if (!is.null(bhazard)) bhazard <- as.double(bhazard)[o]
  trans <- conditioning(Xs, weights)
  beta0 <- null_fit$coefficients
  ev <- event > 0
  w_rows <- if (is.null(weights)) 1 else cl$weights[cl$id_sorted[ev]]
  list(X = Xs, dX = dXs, X0 = X0s, entry = entry, logt = logt, event = event,
       bhazard = bhazard, cl = cl, dist = dist, distribution = distribution,
       nodes = nodes, gh = gauss_hermite(nodes),
       T = rbind(cbind(trans$T, 0), c(numeric(p), 1)),
       Tinv = rbind(cbind(trans$Tinv, 0), c(numeric(p), 1)), sampled = FALSE,
       cols = c(cols, frailty_par_name), p = p, keep = seq_len(p), scores = FALSE,
       null_fit = null_fit, beta0 = beta0, ll0 = null_fit$loglik,
       score0 = frailty_score_zero(beta0, Xs, X0s, entry, event, cl, dist, dXs, logt,
                                   bhazard),
       evaluations = null_fit$evaluations, wlogt = sum(w_rows * logt[ev]))
}

# The start: the coefficients of the model without frailty and the best
# log variance of the grid; none when the estimate is at the boundary.
frailty_starts <- function(obj, prob, init) {
  grid <- vapply(log(frailty_grid), function(phi) {
    -obj$negloglik(c(prob$beta0, phi))
  }, numeric(1))
  best <- which.max(grid)
  if (!(prob$score0 > 0) && !(grid[best] > prob$ll0)) return(NULL)
  as.vector(prob$Tinv %*% c(prob$beta0, log(frailty_grid[best])))
}

# A variance below 1e-6, or a fit no better than the one without frailty,
# is the boundary.
frailty_after <- function(obj, est, theta0, prob) {
  if (is.null(est)) return(NULL)
  phi <- est$theta[prob$p + 1L]
  if (!is.finite(phi) || phi < log(frailty_min_variance) || !(-est$value > prob$ll0)) {
    return(NULL)
  }
  est
}

# The fit at the boundary: the model without frailty, with the frailty
# record of a variance of 0.
frailty_boundary <- function(prob) {
  p <- prob$p
  V <- matrix(NA_real_, p + 1L, p + 1L, dimnames = list(prob$cols, prob$cols))
  V[seq_len(p), seq_len(p)] <- prob$null_fit$naive.var
  out <- prob$null_fit
  out$frailty <- frailty_info(prob$distribution, -Inf, V, prob$ll0, prob$ll0, prob$cl,
                              prob$nodes, prob$score0, TRUE)
  out
}

frailty_finish <- function(fit, opt, prob) {
  p <- prob$p
  fit$frailty <- frailty_info(prob$distribution, opt$beta[[p + 1L]], opt$V, fit$loglik,
                              prob$ll0, prob$cl, prob$nodes, prob$score0, FALSE,
                              opt$gradient[p + 1L])
  fit
}

# The frailty part of a fit: the estimate of theta and of its log, the
# standard error of the log, the variance matrix of all estimates (the
# coefficients and the log variance), the likelihood-ratio test against the
# model without frailty (theta = 0 lies on the boundary, so the statistic
# is referred to a 50:50 mixture of chi-squared distributions with 0 and 1
# degrees of freedom: p = P(chi2_1 > stat) / 2, 1 for a statistic of 0;
# Self and Liang 1987).
frailty_info <- function(distribution, log_var, V, loglik, loglik_null, cl,
                         nodes, score0, boundary, gradient = NA_real_) {
  stat <- max(0, 2 * (loglik - loglik_null))
  k <- nrow(V)
  list(distribution = distribution, variance = exp(log_var),
       log_variance = log_var,
       se = if (boundary) NA_real_ else sqrt(V[k, k]),
       var = V, boundary = boundary,
       lrt = c(statistic = stat,
               p.value = if (stat > 0) stats::pchisq(stat, 1, lower.tail = FALSE) / 2 else 1),
       loglik_null = loglik_null, score_zero = score0,
       clusters = cl$n, nodes = if (distribution == "gaussian") nodes else NULL)
}

# Nodes of the adaptive Gauss-Hermite rule of the gaussian frailty (at log
# variances up to 0.5; above, the routine takes a composite rule of its
# own). Doubling them from 64 changed the log-likelihood by less than 1e-6
# on the test data when this rule was used at every variance: by 3e-10 on
# rats (variance 1.8, three rats a litter), 1e-13 on kidney and simulated
# clusters of 1 to 6 rows, and 4e-7 on 500 simulated pairs with variance
# 4.4: clusters with few events and a large variance have a skewed
# integrand, on which the rule converges slowly (32 nodes were 1e-4 off
# there).
default_frailty_nodes <- 64L

# --- marginal quantities for predictions -------------------------------------------

#' Marginal survival and hazard of a shared frailty model
#'
#' Turns a conditional prediction of a frailty model (the hazard scale, with
#' frailty 1 for the gamma frailty and random effect 0 for the gaussian
#' one) into the marginal one, averaged over the frailty distribution, with
#' the derivatives that delta-method standard errors need.
#'
#' With the conditional cumulative hazard \eqn{H = e^\eta} and variance
#' \eqn{\theta = e^\phi}, the marginal survival is
#' \eqn{S_m = E[\exp(-Z H)]}, \eqn{(1 + \theta H)^{-1/\theta}} for the gamma
#' frailty and \eqn{\int \exp(-e^b H) \phi(b; 0, \theta) db} for the gaussian
#' one (adaptive Gauss-Hermite quadrature; for a log variance above 0.5,
#' where that integrand is a wide gaussian cut off by a cliff, composite
#' Gauss-Legendre sums in \eqn{\eta + b} with the normal tails in closed
#' form). Everything is computed on the log scale, so any finite \eqn{\eta}
#' and log variance give finite results; `eta` of `Inf` and `-Inf` give
#' the limits (survival 0 and 1), and `NA` or `NaN` in `eta` give `NA`.
#' The marginal hazard is the
#' conditional hazard times \eqn{E[Z \mid T > t]}: \eqn{1 / (1 + \theta H)}
#' for the gamma frailty. A marginal hazard ratio between two covariate
#' patterns at time \eqn{t} is the ratio of their marginal hazards; it
#' approaches 1 as \eqn{t} grows even when the conditional hazards are
#' proportional.
#'
#' @param eta The conditional linear predictor \eqn{\eta = \log H} at the
#'   times of interest.
#' @param log_variance The log frailty variance \eqn{\phi}; `-Inf` (no
#'   frailty) gives the conditional quantities.
#' @param distribution `"gamma"` or `"gaussian"`.
#' @param nodes Number of quadrature nodes (gaussian only).
#' @return A list of vectors along `eta`: `log_surv`, the marginal
#'   \eqn{\log S_m}, and its derivatives `dlog_surv_deta` and
#'   `dlog_surv_dphi`; `log_hazard_factor`, the log of the marginal hazard
#'   over the conditional one, and its derivatives `dlog_hazard_factor_deta`
#'   and `dlog_hazard_factor_dphi`.
#' @examples
#' # The marginal survival of a gamma frailty model with variance 0.5 at
#' # conditional cumulative hazards 0.1, 1 and 5.
#' m <- frailty_marginal(log(c(0.1, 1, 5)), log(0.5), "gamma")
#' exp(m$log_surv)
#' (1 + 0.5 * c(0.1, 1, 5))^(-1 / 0.5)
#' @export
frailty_marginal <- function(eta, log_variance, distribution = "gamma", nodes = 64) {
  distribution <- match_choice(distribution, frailty_distributions, "distribution")
  if (is.logical(eta) && all(is.na(eta))) eta <- as.double(eta)
  if (!is.numeric(eta)) {
    stop(sprintf("`eta` must be numeric, not %s.", describe(eta)), call. = FALSE)
  }
  if (!is.numeric(log_variance) || length(log_variance) != 1L || is.na(log_variance) ||
      log_variance == Inf) {
    stop(sprintf("`log_variance` must be one number below Inf (or -Inf), not %s.",
                 describe(log_variance)), call. = FALSE)
  }
  eta <- as.double(eta)
  H <- exp(eta)
  k <- length(eta)
  if (log_variance == -Inf) {
    return(list(log_surv = -H, dlog_surv_deta = -H, dlog_surv_dphi = numeric(k),
                log_hazard_factor = numeric(k), dlog_hazard_factor_deta = numeric(k),
                dlog_hazard_factor_dphi = numeric(k)))
  }
  phi <- as.double(log_variance)
  out <- list(log_surv = numeric(k), dlog_surv_deta = numeric(k), dlog_surv_dphi = numeric(k),
              log_hazard_factor = numeric(k), dlog_hazard_factor_deta = numeric(k),
              dlog_hazard_factor_dphi = numeric(k))
  bad <- is.na(eta)
  ok <- !bad
  if (distribution == "gamma") {
    if (any(ok)) {
      m <- marginal_gamma(eta[ok], phi)
      for (v in names(out)) out[[v]][ok] <- m[[v]]
    }
  } else {
    nodes <- check_whole(nodes, "nodes", 1)
    gh <- gauss_hermite(nodes)
    th <- exp(phi)
    fin <- ok & is.finite(eta)
    if (any(fin)) {
      m <- if (phi <= wide_log_variance) {
        marginal_gaussian(eta[fin], phi, gh)
      } else if (th < Inf) {
        marginal_gaussian_wide(eta[fin], phi)
      } else {
        # An infinite variance: half of the frailty mass at 0, half at
        # infinity, so survival is 1/2 and the survivors' frailty 0.
        list(log_surv = rep(-log(2), sum(fin)), log_hazard_factor = rep(-Inf, sum(fin)))
      }
      for (v in names(m)) out[[v]][fin] <- m[[v]]
    }
    # The limits: at H = 0 the frailty is that of the population, E[e^b] =
    # exp(theta / 2); as H grows without bound survival and the surviving
    # frailty go to 0, log S like -(log H)^2 / (2 theta).
    zero <- ok & eta == -Inf
    out$log_hazard_factor[zero] <- th / 2
    out$dlog_hazard_factor_dphi[zero] <- th / 2
    inf <- ok & eta == Inf
    out$log_surv[inf] <- -Inf
    out$dlog_surv_deta[inf] <- -Inf
    out$log_hazard_factor[inf] <- -Inf
  }
  for (v in names(out)) out[[v]][bad] <- NA_real_
  out
}

# The gamma frailty's marginal quantities on the log scale, so that they
# hold for any eta and phi: with x = theta H, L = log(1 + x) computed as
# log(1 + exp(phi + eta)) and r = x / (1 + x), log S = -L / theta, its
# derivatives -r / theta in eta and (L - r) / theta = theta H^2 q(x) in phi
# (by the series of q for small x), and the log hazard factor -L with
# derivative -r in both.
marginal_gamma <- function(eta, phi) {
  y <- phi + eta
  L <- ifelse(y > 0, y + log1p(exp(-y)), log1p(exp(y)))
  r <- ifelse(y > 0, 1 / (1 + exp(-y)), exp(y) / (1 + exp(y)))
  inv <- exp(-phi)
  x <- exp(y)
  small <- x < 0.05
  dphi <- inv * (L - r)
  # theta H^2 q(x) = H x q(x), where L - r cancels.
  if (any(small)) dphi[small] <- exp(eta[small]) * x[small] * q_ratio(x[small])
  # At H = Inf survival is 0 whatever theta: no derivative in phi.
  dphi[eta == Inf] <- 0
  list(log_surv = -inv * L, dlog_surv_deta = -inv * r, dlog_surv_dphi = dphi,
       log_hazard_factor = -L, dlog_hazard_factor_deta = -r,
       dlog_hazard_factor_dphi = -r)
}

# (log(1 + x) - x / (1 + x)) / x^2, by its series for small x.
q_ratio <- function(x) {
  out <- numeric(length(x))
  small <- abs(x) < 0.05
  if (any(small)) {
    k <- 0:15
    xs <- x[small]
    out[small] <- vapply(xs, function(v) sum((-1)^k * (k + 1) / (k + 2) * v^k), 0)
  }
  xl <- x[!small]
  out[!small] <- (log1p(xl) - xl / (1 + xl)) / xl^2
  out
}

# Marginal log survival and log hazard factor of the gaussian frailty with
# their derivatives, by adaptive Gauss-Hermite quadrature of
# E[exp(-A e^b)], b ~ N(0, theta), for each finite eta = log A, vectorised,
# on the log scale (A e^b = exp(eta + b), 1 / theta = exp(-phi)), so that
# neither a large A nor a large theta overflows.
marginal_gaussian <- function(eta, phi, gh) {
  k <- length(eta)
  inv <- exp(-phi)
  # The mode of -A e^b - b^2 / (2 theta) is -W(A theta) (Lambert's W).
  # Newton steps from the right of the root decrease to it; W(y) >= log y -
  # log log y for y >= e gives such a start, 0 otherwise.
  ly <- eta + phi
  b <- ifelse(ly > 1, -(ly - log(pmax(ly, 1))), 0)
  for (it in 1:200) {
    e <- exp(eta + b)
    step <- (-e - b * inv) / (e + inv)
    b <- b + step
    if (all(abs(step) <= 1e-13 * (1 + abs(b)))) break
  }
  s <- sqrt(2) / sqrt(exp(eta + b) + inv)
  B <- outer(b, rep(1, length(gh$x))) + outer(s, gh$x)
  lv <- outer(rep(1, k), gh$lw) - exp(eta + B) - B^2 * (inv / 2)
  top <- apply(lv, 1L, max)
  W <- exp(lv - top)
  sw <- rowSums(W)
  log_surv <- top + log(sw) + log(s) - 0.5 * (log(2 * pi) + phi)
  P <- W / sw
  # log E[e^b | survival], the log hazard factor, by log-sum-exp over the
  # nodes of positive weight (e^b may overflow where the weight is 0).
  lP <- log(P) + B
  lmax <- apply(lP, 1L, max)
  lm1 <- lmax + log(rowSums(exp(lP - lmax)))
  R <- ifelse(P > 0, exp(B - lm1), 0) - 1      # e^b / E[e^b] - 1
  S <- (B^2 * inv - 1) / 2
  ms <- rowSums(P * S)
  # The posterior of b among the survivors moves with eta and phi: d/d eta
  # E[g] = -A Cov(g, e^b) and d/d phi E[g] = Cov(g, s), s the derivative in
  # phi of the log density of b.
  Am1 <- exp(eta + lm1)
  list(log_surv = log_surv, dlog_surv_deta = -Am1, dlog_surv_dphi = ms,
       log_hazard_factor = lm1, dlog_hazard_factor_deta = -Am1 * rowSums(P * R^2),
       dlog_hazard_factor_dphi = rowSums(P * R * (S - ms)))
}

# Above this log variance the gaussian frailty's marginal quantities are
# integrals on the scale of u = eta + b (marginal_gaussian_wide()): there
# the integrand in b is a wide gaussian cut off by a cliff, which a
# gaussian rule centred at its mode does not fit.
wide_log_variance <- 0.5

# Nodes and weights of the n-point Gauss-Legendre rule on [-1, 1] (Golub
# and Welsch 1969).
gauss_legendre <- function(n) {
  k <- seq_len(n - 1L)
  J <- matrix(0, n, n)
  J[cbind(k, k + 1L)] <- J[cbind(k + 1L, k)] <- k / sqrt(4 * k^2 - 1)
  e <- eigen(J, symmetric = TRUE)
  o <- order(e$values)
  list(x = e$values[o], w = 2 * e$vectors[1L, o]^2)
}

# The gaussian frailty's marginal quantities for a large variance, on the
# scale of u = eta + b ~ N(eta, sigma^2): with g(u) = exp(-e^u) and k(u) =
# e^u g(u), S = E[g], N = E[k] = H E[e^b g] (so that log of the hazard
# factor is log N - eta - log S), dS/d eta = -N, dS/d phi = -E[k (u -
# eta)] / 2, dN/d eta = E[k (1 - e^u)] and dN/d phi = E[k (1 - e^u) (u -
# eta)] / 2. The expectations are sums over u < a = -40, where g = 1 to
# within e^-40 and the normal moments are closed forms, and composite
# Gauss-Legendre sums over [a, U] in panels of width 1 (below 0) and 1/2
# (above), U past the cliff of g; all on the log scale.
marginal_gaussian_wide <- function(eta, phi) {
  sig <- exp(phi / 2)
  s2 <- exp(phi)
  a <- -40
  U <- max(5, log(max(eta, 1)) - phi + 4)
  # Above 0 the integrand of S peaks where e^u = (eta - u) / sigma^2, with
  # curvature about e^u there: the panels are made narrow enough for it.
  step <- 0.5 / sqrt(max(1, max(eta, 0) / s2))
  gl <- gauss_legendre(10L)
  edges <- c(seq(a, 0, by = 1), seq(step, ceiling(U / step) * step, by = step))
  lo <- edges[-length(edges)]
  hw <- diff(edges) / 2
  u <- as.vector(outer(gl$x, hw) + rep(lo + hw, each = length(gl$x)))
  lc <- log(as.vector(outer(gl$w, hw)))
  # Rows: eta; columns: nodes.
  lw <- outer(-eta, u, "+")
  lw <- -lw^2 / (2 * s2) - 0.5 * (log(2 * pi) + phi) + rep(lc, each = length(eta))
  d <- outer(-eta, u, "+")                    # u - eta
  eu <- rep(exp(u), each = length(eta))
  lg <- -rep(exp(u), each = length(eta))
  lse <- function(...) {
    parts <- cbind(...)
    top <- apply(parts, 1L, max)
    ok <- is.finite(top)
    out <- top
    out[ok] <- top[ok] + log(rowSums(exp(parts[ok, , drop = FALSE] - top[ok])))
    out
  }
  # The tails below a: E[e^(t u) 1{u < a}] = exp(t eta + t^2 s2 / 2) Phi(al)
  # and E[(u - eta) e^(t u) 1{u < a}] = exp(...) (t s2 Phi(al) - sig phi(al)),
  # al = (a - eta - t s2) / sig.
  tail0 <- stats::pnorm(a, eta, sig, log.p = TRUE)
  al1 <- (a - eta - s2) / sig
  al2 <- (a - eta - 2 * s2) / sig
  lT0 <- eta + s2 / 2 + stats::pnorm(al1, log.p = TRUE)
  lT2 <- 2 * eta + 2 * s2 + stats::pnorm(al2, log.p = TRUE)
  # Mills-ratio forms of t s2 Phi(al) - sig phi(al) = sig phi(al) (t sig r - 1).
  mills <- function(al) exp(stats::pnorm(al, log.p = TRUE) - stats::dnorm(al, log = TRUE))
  lT1 <- eta + s2 / 2 + stats::dnorm(al1, log = TRUE) + phi / 2
  fT1 <- sig * mills(al1) - 1
  lT3 <- 2 * eta + 2 * s2 + stats::dnorm(al2, log = TRUE) + phi / 2
  fT3 <- 2 * sig * mills(al2) - 1
  lk <- lw + log(eu) + lg
  lS <- lse(tail0, lw + lg)
  lN <- lse(lT0, lk)
  lN2 <- lse(lT2, lk + log(eu))
  # M1 = E[k (u - eta)], M2 = E[e^(2u) g (u - eta)], as ratios to S and N.
  ratio <- function(lterms, ltail, ftail, lref) {
    rowSums(exp(lterms - lref) * d) + ifelse(is.finite(ltail), exp(ltail - lref) * ftail, 0)
  }
  M1S <- ratio(lk, lT1, fT1, lS)
  M1N <- ratio(lk, lT1, fT1, lN)
  M2N <- ratio(lk + log(eu), lT3, fT3, lN)
  NS <- exp(lN - lS)
  list(log_surv = lS, dlog_surv_deta = -NS, dlog_surv_dphi = -M1S / 2,
       log_hazard_factor = lN - eta - lS,
       dlog_hazard_factor_deta = NS - exp(lN2 - lN),
       dlog_hazard_factor_dphi = (M1N - M2N) / 2 + M1S / 2)
}

# --- the front end and the fitted object -------------------------------------------

# Registry measures of a frailty fit are those of a cluster with frailty 1
# (the conditional model); averaged over the frailty they would need the
# marginal net survival and excess hazard inside the life-table integrals,
# which the measures do not take. Refused for frailty = "marginal", since
# they would silently be the conditional ones. The measures of the table
# alone do not involve the model.
check_frailty_measure <- function(object, type, frailty) {
  # (A fit without background hazard has no measures: its own check says so.)
  if (is.null(object$frailty) || !isTRUE(object$relative) || frailty != "marginal" ||
      !type %in% setdiff(measure_types, table_only_types)) {
    return(invisible())
  }
  stop(sprintf(paste0("The registry measure type = \"%s\" of a shared frailty model ",
                      "is available for a cluster with frailty 1 only: give ",
                      "frailty = \"conditional\". Its average over the frailty ",
                      "(frailty = \"marginal\") is not computed."), type),
       call. = FALSE)
}

# The frailty part of the fitted object: the fitter's record with the
# clusters of the rows.
frailty_object <- function(info, id) {
  if (is.null(info)) return(NULL)
  info$id <- id
  info
}

# Print lines of the frailty of a fit.
frailty_lines <- function(fr, digits = 4L) {
  what <- if (fr$distribution == "gamma") {
    "Shared gamma frailty (mean 1)"
  } else "Shared gaussian frailty (random intercept of the log hazard)"
  est <- if (fr$boundary) {
    "variance 0 (at the boundary: no frailty)"
  } else {
    sprintf("variance %s (log variance %s, SE %s)",
            format(fr$variance, digits = digits),
            format(fr$log_variance, digits = digits), format(fr$se, digits = digits))
  }
  lrt <- sprintf(paste0("Likelihood-ratio test against no frailty: chi-squared %s, ",
                        "p = %s (50:50 mixture of chi-squared(0) and chi-squared(1))"),
                 format(fr$lrt[["statistic"]], digits = digits),
                 format.pval(fr$lrt[["p.value"]], digits = digits))
  c(sprintf("%s over %d clusters: %s", what, fr$clusters, est),
    if (!is.null(fr$nodes)) sprintf("(%d-node adaptive Gauss-Hermite quadrature)", fr$nodes),
    lrt)
}

# The row of tidy() for the frailty parameter, in the columns of the
# coefficients' rows: the log variance with its standard error, and neither
# statistic nor p-value: a Wald test of the log variance has no null value
# (no frailty is a variance of 0, on the boundary, at log variance -Inf),
# and the likelihood-ratio test against no frailty is a test of the model,
# in glance() (statistic.frailty, p.value.frailty), as broom puts the
# likelihood-ratio test of a Cox model there. With `exponentiate` the
# variance and limits exp() of the log-scale ones. At the boundary the
# estimate is -Inf (0 exponentiated) without standard error or limits.
frailty_tidy_row <- function(x, conf.int = FALSE, conf.level = 0.95,
                             exponentiate = FALSE) {
  fr <- x$frailty
  if (is.null(fr)) return(NULL)
  est <- fr$log_variance
  se <- fr$se
  row <- data.frame(term = frailty_par_name, role = "frailty", estimate = est,
                    std.error = se, statistic = NA_real_,
                    p.value = NA_real_, stringsAsFactors = FALSE)
  if (conf.int) {
    q <- stats::qnorm((1 + conf.level) / 2)
    row$conf.low <- est - q * se
    row$conf.high <- est + q * se
  }
  if (exponentiate) {
    row$estimate <- exp(row$estimate)
    if (conf.int) {
      row$conf.low <- exp(row$conf.low)
      row$conf.high <- exp(row$conf.high)
    }
  }
  row
}

# Posterior means of the frailty of each cluster of a fit, for cluster-
# specific predictions: given its D events and cumulative hazards A
# (exit) at the estimates, E[Z | data] = (1 + theta D) / (1 + theta A) for
# the gamma frailty, and E[e^b | data] and E[b | data] for the gaussian one
# (posterior proportional to exp(D b - A e^b) times the N(0, theta)
# density; the cluster's survival to its entry does not change it). `eta`
# is X beta at the rows' exit times, `event` the event indicators and `id`
# the clusters of the rows. Returns a data frame, one row per cluster in
# order of first appearance: cluster, events, cumhaz, frailty (E[Z]) and,
# for the gaussian frailty, effect (E[b]). At the boundary every frailty
# is 1 (effect 0). For fits without a background hazard: with one, an
# event counts towards D by its posterior excess share, not 1.
frailty_posterior <- function(eta, event, id, log_variance, distribution,
                              nodes = default_frailty_nodes) {
  key <- unique(id)
  g <- match(id, key)
  D <- as.vector(rowsum(as.double(event > 0), g, reorder = TRUE))
  A <- as.vector(rowsum(exp(eta), g, reorder = TRUE))
  out <- data.frame(cluster = key, events = D, cumhaz = A)
  th <- exp(log_variance)
  if (th == 0) {
    out$frailty <- 1
    if (distribution == "gaussian") out$effect <- 0
    return(out)
  }
  if (distribution == "gamma") {
    out$frailty <- (1 + th * D) / (1 + th * A)
    return(out)
  }
  gh <- gauss_hermite(nodes)
  b <- numeric(length(D))
  # The mode of D b - A e^b - b^2 / (2 theta), from the right of the root.
  start <- pmax(0, pmin(ifelse(A > 0, log(pmax(D, 1e-300) / A), Inf), D * th))
  b[D > 0] <- start[D > 0]
  for (it in 1:200) {
    e <- A * exp(b)
    step <- (D - e - b / th) / (e + 1 / th)
    b <- b + step
    if (all(abs(step) <= 1e-13 * (1 + abs(b)))) break
  }
  s <- sqrt(2) / sqrt(A * exp(b) + 1 / th)
  B <- outer(b, rep(1, length(gh$x))) + outer(s, gh$x)
  lv <- outer(rep(1, length(b)), gh$lw) + D * B - A * exp(B) - B^2 / (2 * th)
  W <- exp(lv - apply(lv, 1L, max))
  P <- W / rowSums(W)
  out$frailty <- rowSums(P * exp(B))
  out$effect <- rowSums(P * B)
  out
}
