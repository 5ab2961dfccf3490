# Survival, hazard and restricted mean survival with their gradients in the
# coefficients: per row (for rp_contrast()) and averaged over rows (for
# rp_standardise()).
#
# The linear predictor of covariate row z_i at log time u is
#   eta_i(u) = b(u)'gamma + z_i'beta + sum_v z_iv s_v(u)'delta_v,
# with b(u) = (1, s(u)) the intercept and the baseline spline, the same for
# every row, and s_v the spline of the time-varying effect of column v. A
# sum over rows of a_i X_i(u) + c_i dX_i(u), the form of every gradient of
# an average of a function of eta and eta' = d eta / du, is therefore
#   [ b(u) sum(a) + b'(u) sum(c),  Z'a,  s_v(u) z_v'a + s_v'(u) z_v'c ]
# and needs only column sums and one cross-product with Z: averages over a
# million rows never form a design matrix. The per-row functions, used for
# a few covariate patterns at a time, build the design rows with
# rp_design() instead.

# --- link scales ---------------------------------------------------------------

# S(eta), q = -dS/deta and r = d log q / deta on each scale. These are what
# averages of S and of the density f = (eta'/t) q, and their gradients,
# need: dS/deta = -q, df/deta = f r, df/deta' = q / t.
link_surv <- function(eta, scale) {
  switch(scale,
    hazard = {
      H <- exp(eta)
      S <- exp(-H)
      list(S = S, q = S * H, r = 1 - H)
    },
    odds = {
      S <- stats::plogis(-eta)
      list(S = S, q = S * (1 - S), r = 2 * S - 1)
    },
    normal = list(S = stats::pnorm(-eta), q = stats::dnorm(eta), r = -eta))
}

# --- averages over rows ----------------------------------------------------------

# The parts of eta and eta' that depend on time only: b(u)'gamma and
# b'(u)'gamma, and s_v(u)'delta_v and s_v'(u)'delta_v of each time-varying
# effect, at the log times u (length k).
time_parts <- function(basis, beta, logt) {
  role <- basis$role
  sp <- role == "spline"
  B <- rcs_basis(logt, basis$knots)
  dB <- rcs_basis(logt, basis$knots, deriv = TRUE)
  out <- list(B = B, dB = dB,
              base = beta[role == "intercept"] + as.vector(B %*% beta[sp]),
              dbase = as.vector(dB %*% beta[sp]), tvc = list())
  for (v in basis_tvc(basis)) {
    cols <- which(basis$tvc_of == v)
    Bv <- rcs_basis(logt, basis$tvc_knots[[v]])
    dBv <- rcs_basis(logt, basis$tvc_knots[[v]], deriv = TRUE)
    out$tvc[[v]] <- list(col = match(v, basis$covariates), cols = cols,
                         B = Bv, dB = dBv,
                         lp = as.vector(Bv %*% beta[cols]),
                         dlp = as.vector(dBv %*% beta[cols]))
  }
  out
}

# eta and eta' (n x k matrices) of the rows of Z at the times of `tp`;
# lp = Z beta.
grid_eta <- function(tp, lp, Z) {
  n <- length(lp)
  k <- length(tp$base)
  eta <- matrix(lp, n, k) + rep(tp$base, each = n)
  deta <- matrix(rep(tp$dbase, each = n), n, k)
  for (tv in tp$tvc) {
    z <- Z[, tv$col]
    eta <- eta + outer(z, tv$lp)
    deta <- deta + outer(z, tv$dlp)
  }
  list(eta = eta, deta = deta)
}

# The p x k matrix whose column j is sum_i A[i, j] X_i(u_j) + C[i, j]
# dX_i(u_j), with the design at the times of `tp` (C = NULL for none).
grid_gradient <- function(basis, tp, Z, A, C = NULL) {
  k <- ncol(A)
  role <- basis$role
  G <- matrix(0, length(role), k)
  sA <- colSums(A)
  G[role == "intercept", ] <- sA
  G[role == "spline", ] <- t(tp$B * sA)
  if (!is.null(C)) {
    G[role == "spline", ] <- G[role == "spline", , drop = FALSE] + t(tp$dB * colSums(C))
  }
  if (ncol(Z)) {
    ZA <- crossprod(Z, A)
    G[role == "covariate", ] <- ZA
    for (tv in tp$tvc) {
      g <- t(tv$B * ZA[tv$col, ])
      if (!is.null(C)) g <- g + t(tv$dB * as.vector(crossprod(Z[, tv$col], C)))
      G[tv$cols, ] <- g
    }
  }
  G
}

# Weighted averages over the rows of Z (weights w summing to one) at the
# log times logt: the mean survival `S`, and, as asked, the mean density
# `f`, the derivative `dS_du` of the mean survival in log time, and the
# gradients `gS` and `gf` (p x k) in the coefficients. The times are taken
# in blocks of at most about `cells` row-time pairs.
grid_means <- function(object, Z, w, logt, density = FALSE, slope = FALSE,
                       gradient = TRUE, cells = 2^22) {
  beta <- object$coefficients
  basis <- object$basis
  n <- nrow(Z)
  k <- length(logt)
  p <- length(beta)
  lp <- if (ncol(Z)) as.vector(Z %*% beta[basis$role == "covariate"]) else numeric(n)
  out <- list(S = numeric(k))
  if (density) out$f <- numeric(k)
  if (slope) out$dS_du <- numeric(k)
  if (gradient) {
    out$gS <- matrix(0, p, k)
    if (density) out$gf <- matrix(0, p, k)
  }
  step <- max(1L, floor(cells / max(n, 1L)))
  for (s in seq(1L, k, by = step)) {
    j <- s:min(k, s + step - 1L)
    tp <- time_parts(basis, beta, logt[j])
    e <- grid_eta(tp, lp, Z)
    L <- link_surv(e$eta, object$scale)
    dim(L$S) <- dim(L$q) <- dim(e$eta)
    out$S[j] <- colSums(w * L$S)
    wq <- w * L$q
    if (slope) out$dS_du[j] <- -colSums(wq * e$deta)
    if (gradient) out$gS[, j] <- -grid_gradient(basis, tp, Z, wq)
    if (density) {
      inv_t <- rep(exp(-logt[j]), each = n)
      wf <- wq * e$deta * inv_t
      out$f[j] <- colSums(wf)
      if (gradient) {
        out$gf[, j] <- grid_gradient(basis, tp, Z, wf * L$r, wq * inv_t)
      }
    }
  }
  out
}

# Quadrature of the mean survival over log time up to each horizon: the
# integral to the smallest horizon as predict() takes it (from 20 log units
# below, with the constant part beneath), then the pieces between
# consecutive horizons, each cut at the knots into Gauss-Legendre panels.
# Returns the distinct nodes `u` and the matrix `W` (nodes x horizons) with
# rmst(tau_j) = sum_i W[i, j] S(exp(u_i)).
rmst_grid <- function(tau, knots) {
  gl <- gauss_legendre(8L)
  lt <- sort(unique(log(tau)))
  first <- rmst_nodes(lt[1L], knots, gl)
  u <- c(first$lower, as.vector(first$u))
  wt <- c(exp(first$lower), as.vector(first$w * exp(first$u)))
  seg <- rep(1L, length(u))
  if (length(lt) > 1L) {
    gaps <- rmst_nodes(lt[-1L], knots, gl, span = diff(lt))
    keep <- gaps$w > 0
    u <- c(u, gaps$u[keep])
    wt <- c(wt, (gaps$w * exp(gaps$u))[keep])
    seg <- c(seg, (row(gaps$u) + 1L)[keep])
  }
  # Node i counts towards every horizon at or above its segment.
  W <- outer(seg, seq_along(lt), "<=") * wt
  list(u = u, W = W[, match(log(tau), lt), drop = FALSE])
}

# --- per-row quantities -------------------------------------------------------

# Survival, cumulative hazard and hazard of the rows of Z, row i at log time
# logt[i], with the gradients of S, log H and log h in the coefficients
# (m x p matrices).
row_parts <- function(object, Z, logt) {
  beta <- object$coefficients
  X <- design_rows(object, logt, Z)
  dX <- design_rows(object, logt, Z, deriv = TRUE)
  eta <- as.vector(X %*% beta)
  deta <- as.vector(dX %*% beta)
  L <- link_parts(eta, object$scale)
  list(S = L$S, H = L$H, h = deta * exp(-logt) * L$dH,
       gS = -X * (L$S * L$dH),
       glogH = X * (L$dH / L$H),
       glogh = dX / deta + X * L$dlog_dH)
}

# Restricted mean survival of the rows of Z to the horizons tau (one per
# row) and its gradient (m x p), by the quadrature of predict().
row_rmst <- function(object, Z, tau) {
  beta <- object$coefficients
  gl <- gauss_legendre(8L)
  knots <- sort(unique(c(object$knots, unlist(object$tvc_knots))))
  m <- length(tau)
  nodes <- rmst_nodes(log(tau), knots, gl)
  U <- cbind(nodes$u, nodes$lower)
  Wt <- cbind(nodes$w * exp(nodes$u), exp(nodes$lower))
  nn <- ncol(U)
  fit <- numeric(m)
  G <- matrix(0, m, length(beta))
  chunk <- max(1L, floor(2e5 / nn))
  for (s in seq(1L, m, by = chunk)) {
    rows <- s:min(m, s + chunk - 1L)
    nr <- length(rows)
    X <- design_rows(object, as.vector(U[rows, , drop = FALSE]),
                     Z[rep(rows, times = nn), , drop = FALSE])
    L <- link_parts(as.vector(X %*% beta), object$scale)
    wt <- as.vector(Wt[rows, , drop = FALSE])
    grp <- rep(seq_len(nr), times = nn)
    fit[rows] <- rowsum(wt * L$S, grp, reorder = TRUE)[, 1L]
    G[rows, ] <- -rowsum(X * (wt * L$S * L$dH), grp, reorder = TRUE)
  }
  list(fit = fit, G = G)
}

# --- intervals -------------------------------------------------------------------

# Estimates `fit` with gradients G (m x p, natural scale) to standard
# errors and limits. The interval is taken on the scale g = trans(fit) and
# mapped back: "identity", "log" or "cloglog" (log(-log S), which keeps a
# survival probability in (0, 1)). V = NULL gives NA standard errors.
interval_table <- function(fit, G, V, trans, z) {
  na <- rep(NA_real_, length(fit))
  if (is.null(V)) return(list(fit = fit, se.fit = na, lower = na, upper = na))
  se <- delta_se(G, V)
  tr <- switch(trans,
    identity = list(g = fit, dg = 1, back = identity),
    log = list(g = log(fit), dg = 1 / fit, back = exp),
    cloglog = list(g = log(-log(fit)), dg = 1 / (fit * log(fit)),
                   back = function(g) exp(-exp(g))))
  se_g <- abs(tr$dg) * se
  lo <- tr$back(tr$g - z * se_g)
  hi <- tr$back(tr$g + z * se_g)
  list(fit = fit, se.fit = se, lower = pmin(lo, hi), upper = pmax(lo, hi))
}
