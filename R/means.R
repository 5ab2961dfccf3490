# Averages over a population of rows of survival and density, with their
# gradients in the coefficients, for rp_standardise(). population_means()
# at the end of the file computes them in compiled code; grid_means() and
# its helpers are the same averages in vectorised R, kept as the reference
# the tests hold the compiled sums to.
#
# The linear predictor of covariate row z_i at log time u is
#   eta_i(u) = b(u)'gamma + z_i'beta + sum_v z_iv s_v(u)'delta_v,
# with b(u) = (1, s(u)) the intercept and the baseline spline, the same for
# every row, and s_v the spline of the time-varying effect of column v. A
# sum over rows of a_i X_i(u) + c_i dX_i(u), the form of every gradient of
# an average of a function of eta and eta' = d eta / du, is therefore
#   [ b(u) sum(a) + b'(u) sum(c),  Z'a,  s_v(u) z_v'a + s_v'(u) z_v'c ]
# and needs only column sums and one cross-product with Z: averages over a
# million rows never form a design matrix. Averages of S and of the density
# f = (eta'/t) q need, from the link table, S, q = -dS/deta and
# r = d log q / deta: dS/deta = -q, df/deta = f r, df/deta' = q / t.

# The parts of eta and eta' that depend on time only: b(u)'gamma and
# b'(u)'gamma, and s_v(u)'delta_v and s_v'(u)'delta_v of each time-varying
# effect, at the log times u (length k).
time_parts <- function(basis, beta, logt) {
  role <- basis$role
  sp <- role == "spline"
  B <- spline_basis(basis$spline, logt, basis$knots)
  dB <- spline_basis(basis$spline, logt, basis$knots, deriv = TRUE)
  out <- list(B = B, dB = dB,
              base = beta[role == "intercept"] + as.vector(B %*% beta[sp]),
              dbase = as.vector(dB %*% beta[sp]), tvc = list())
  for (v in basis_tvc(basis)) {
    cols <- which(basis$tvc_of == v)
    Bv <- spline_basis(basis$spline, logt, basis$tvc_knots[[v]])
    dBv <- spline_basis(basis$spline, logt, basis$tvc_knots[[v]], deriv = TRUE)
    out$tvc[[v]] <- list(col = match(v, basis$covariates), cols = cols,
                         B = Bv, dB = dBv,
                         lp = as.vector(Bv %*% beta[cols]),
                         dlp = as.vector(dBv %*% beta[cols]))
  }
  out
}

# S, q and (when `need_r`) r of the rows at the times of `tp` as n x k
# matrices, and, when `need_deta`, eta' as an n x k matrix if there are
# time-varying effects (NULL otherwise: eta' is then tp$dbase, the same for
# every row). `rows` holds the row parts of the linear predictor: `L` =
# cbind(Z beta, 1, the covariates with time-varying effects) and `D` =
# cbind(1, those covariates), so that eta and eta' are each one matrix
# product; `shift`, when not NULL, holds exp(Z beta - c) and c for the
# product form of exp(eta).
grid_link <- function(scale, tp, rows, shift, need_r, need_deta) {
  if (!length(tp$tvc) && !is.null(shift) && scale != "normal") {
    # exp(eta) = exp(lp - c) exp(base + c): a product per cell, no
    # exponential, on the scales whose survival is a function of exp(eta).
    # exp(lp - c) <= 1, so exp(eta) overflows only where exp(base + c) does.
    eb <- exp(tp$base + shift$c)
    e <- tcrossprod(shift$elp, eb)
    if (scale == "hazard") {
      S <- exp(-e)
      q <- S * e
      r <- if (need_r) 1 - e
    } else {
      S <- 1 / (1 + e)
      q <- S * S * e
      r <- if (need_r) 2 * S - 1
    }
    # Beyond the largest double: S = 0 and q = 0, not Inf * 0, and q r = 0.
    if (any(is.infinite(eb))) {
      q[is.infinite(e)] <- 0
      if (need_r) r[is.infinite(e)] <- 0
    }
    return(list(S = S, q = q, r = r, deta = NULL))
  }
  # One row per time-varying effect, one column per time.
  tv_lp <- do.call(rbind, lapply(tp$tvc, function(tv) tv$lp))
  eta <- rows$L %*% rbind(1, tp$base, tv_lp)
  deta <- NULL
  if (need_deta && length(tp$tvc)) {
    tv_dlp <- do.call(rbind, lapply(tp$tvc, function(tv) tv$dlp))
    deta <- rows$D %*% rbind(tp$dbase, tv_dlp)
  }
  link <- rp_link(scale)
  S <- link$surv(eta)
  q <- link$dens(eta)
  r <- if (need_r) link$dlog_dens(eta)
  # q r -> 0 where q underflows and r = 1 - e^eta overflows.
  if (need_r) r[q == 0] <- 0
  d <- dim(eta)
  if (need_r) dim(r) <- d
  dim(S) <- dim(q) <- d
  list(S = S, q = q, r = r, deta = deta)
}

# The p x k matrix whose column j is sum_i A[i, j] X_i(u_j) + C[i, j]
# dX_i(u_j), with the design at the times of `tp`, from the sums over rows
# that it needs: MA = crossprod(M, A) and MC = crossprod(M, C) with M =
# cbind(1, Z) (MC = NULL for C = 0), so row 1 holds the column sums and the
# other rows Z'A.
grid_gradient <- function(basis, tp, MA, MC = NULL) {
  role <- basis$role
  sp <- role == "spline"
  G <- matrix(0, length(role), ncol(MA))
  G[role == "intercept", ] <- MA[1L, ]
  G[sp, ] <- t(tp$B * MA[1L, ])
  if (!is.null(MC)) G[sp, ] <- G[sp, , drop = FALSE] + t(tp$dB * MC[1L, ])
  if (nrow(MA) > 1L) {
    G[role == "covariate", ] <- MA[-1L, ]
    for (tv in tp$tvc) {
      g <- t(tv$B * MA[1L + tv$col, ])
      if (!is.null(MC)) g <- g + t(tv$dB * MC[1L + tv$col, ])
      G[tv$cols, ] <- g
    }
  }
  G
}

# The row parts of grid_means() in chunks of `chunk` rows: weights, M =
# cbind(w, w Z) (when `need_M`), the matrices L and D of grid_link() and the
# product form of exp(eta). A population with fewer rows is one chunk, not
# copied. Built once for the repeated calls of a root search.
grid_rows <- function(object, Z, w, need_M, chunk) {
  beta <- object$coefficients
  basis <- object$basis
  n <- nrow(Z)
  lp <- if (ncol(Z)) as.vector(Z %*% beta[basis$role == "covariate"]) else numeric(n)
  shift <- NULL
  if (!length(basis$tvc_knots) && n && diff(range(lp)) < 300) {
    shift <- list(c = max(lp), elp = exp(lp - max(lp)))
  }
  tv_cols <- match(basis_tvc(basis), basis$covariates)
  part <- function(i) {
    Zi <- if (is.null(i)) Z else Z[i, , drop = FALSE]
    wi <- if (is.null(i)) w else w[i]
    list(w = wi, M = if (need_M) cbind(wi, wi * Zi),
         rows = list(L = cbind(if (is.null(i)) lp else lp[i], 1,
                               Zi[, tv_cols, drop = FALSE]),
                     D = cbind(1, Zi[, tv_cols, drop = FALSE])),
         shift = if (!is.null(shift)) {
           list(c = shift$c, elp = if (is.null(i)) shift$elp else shift$elp[i])
         })
  }
  parts <- if (n <= chunk) {
    if (n) list(part(NULL)) else list()
  } else {
    lapply(seq(1L, n, by = chunk), function(s) part(s:min(n, s + chunk - 1L)))
  }
  list(parts = parts, chunk = min(max(n, 1L), chunk), tvc = length(tv_cols) > 0L)
}

# Weighted averages over the rows of Z (weights w summing to one) at the
# log times logt: the mean survival `S`, and, as asked, the mean density
# `f`, the derivative `dS_du` of the mean survival in log time, and the
# gradients `gS` and `gf` (p x k) in the coefficients. Every sum over rows
# is a cross-product with cbind(w, w Z), so no weighted copy is made. The
# rows are taken in chunks of `chunk` and the times in blocks of at most
# `cells` / `chunk`: the sums over rows add up over the chunks, and a chunk
# small enough to stay in cache makes the cross-products (one pass of the
# reference BLAS over its first operand per column of the second) about
# half as dear as over all rows at once. `rows` may hold the chunks from
# grid_rows(), made with M when any of the gradients, density or slope is
# asked for.
grid_means <- function(object, Z, w, logt, density = FALSE, slope = FALSE,
                       gradient = TRUE, cells = 2^18, chunk = 2^12, rows = NULL) {
  beta <- object$coefficients
  basis <- object$basis
  k <- length(logt)
  p <- length(beta)
  need_M <- gradient || density || slope
  # Few times (the steps of a root search) get longer chunks, so that
  # the working blocks keep about `cells` cells.
  if (is.null(rows)) {
    rows <- grid_rows(object, Z, w, need_M, max(chunk, floor(cells / max(k, 1L))))
  }
  parts <- rows$parts
  # Without time-varying effects eta' is b'(u)'gamma, the same for every
  # row; with them it is a row-time matrix.
  has_deta <- (density || slope) && rows$tvc
  out <- list(S = numeric(k))
  if (density) out$f <- numeric(k)
  if (slope) out$dS_du <- numeric(k)
  if (gradient) {
    out$gS <- matrix(0, p, k)
    if (density) out$gf <- matrix(0, p, k)
  }
  pM <- ncol(Z) + 1L
  step <- max(1L, floor(cells / max(1L, rows$chunk)))
  for (s in seq(1L, k, by = step)) {
    j <- s:min(k, s + step - 1L)
    kb <- length(j)
    tp <- time_parts(basis, beta, logt[j])
    sS <- numeric(kb)
    Mq <- Mqr <- if (need_M) matrix(0, pM, kb)
    sqd <- numeric(kb)
    for (pt in parts) {
      g <- grid_link(object$scale, tp, pt$rows, pt$shift, need_r = density && gradient,
                     need_deta = density || slope)
      sS <- sS + crossprod(pt$w, g$S)
      if (!need_M) next
      if (gradient || !has_deta) Mq <- Mq + crossprod(pt$M, g$q)
      if (has_deta) {
        qd <- g$q * g$deta
        sqd <- sqd + crossprod(pt$w, qd)
        if (density && gradient) Mqr <- Mqr + crossprod(pt$M, qd * g$r)
      } else if (density && gradient) {
        Mqr <- Mqr + crossprod(pt$M, g$q * g$r)
      }
    }
    out$S[j] <- sS
    if (!need_M) next
    if (gradient) out$gS[, j] <- -grid_gradient(basis, tp, Mq)
    inv_t <- exp(-logt[j])
    if (!has_deta) sqd <- Mq[1L, ] * tp$dbase
    if (slope) out$dS_du[j] <- -sqd
    if (!density) next
    out$f[j] <- sqd * inv_t
    if (!gradient) next
    if (!has_deta) {
      # f_i = q_i eta'/t; df/deta = f r; df/deta' = q / t, and dX is the
      # derivative of the baseline spline alone.
      G <- grid_gradient(basis, tp, Mqr) * rep(tp$dbase * inv_t, each = p)
      sp <- basis$role == "spline"
      G[sp, ] <- G[sp, , drop = FALSE] + t(tp$dB * (Mq[1L, ] * inv_t))
      out$gf[, j] <- G
    } else {
      out$gf[, j] <- grid_gradient(basis, tp, Mqr * rep(inv_t, each = pM),
                                   Mq * rep(inv_t, each = pM))
    }
  }
  out
}

# --- the compiled sums ----------------------------------------------------------

# The averages of grid_means(), and optionally weights per row and time,
# from the compiled sums over rows (src/population.cpp): the mean survival
# `S` and, as asked, the mean density `f`, the derivative `dS_du` of the
# mean survival in log time, and the gradients `gS` and `gf` (p x k). With
# `cellw` every average is sum_i w_i c_ij (.), with c_ij a weight per row
# and time: an n x k matrix, or a function of log times u returning the
# n x length(u) matrix of their weights, which is then called for groups of
# times small enough that a group's matrix stays below 2^24 cells. Averages
# of survival times a function of row and time (the expected survival of
# each row from a life table, say) take this path. The results do not
# depend on the threads, and groups of times give the same bits as one
# call.
population_means <- function(object, Z, w, logt, density = FALSE, slope = FALSE,
                             gradient = TRUE, cellw = NULL, tick = NULL) {
  beta <- object$coefficients
  basis <- object$basis
  tp <- time_parts(basis, beta, logt)
  s <- population_sums(Z, w, cellw, beta[basis$role == "covariate"], tp,
                       object$scale, gradient = gradient, deta = density || slope,
                       curvature = density && gradient, tick = tick, logt = logt)
  out <- list(S = s$S)
  inv_t <- exp(-logt)
  if (density) out$f <- s$QD * inv_t
  if (slope) out$dS_du <- -s$QD
  if (gradient) {
    # dS/dbeta = -q X; the density f = q eta' / t has df/dbeta =
    # (q r eta' X + q dX) / t, with r = d log q / deta.
    out$gS <- -grid_gradient(basis, tp, s$Q)
    if (density) {
      per_t <- rep(inv_t, each = nrow(s$Q))
      out$gf <- grid_gradient(basis, tp, s$QR * per_t, s$Q * per_t)
    }
  }
  out
}

# The compiled sums over the rows of Z at the times of the time parts `tp`
# (time_parts()) at log times logt: S = sum_i a_ij S_ij and, as asked, Q =
# sum_i a_ij q_ij (1, z_i) ((q + 1) x k), QD = sum_i a_ij q_ij eta'_ij and
# QR = sum_i a_ij q_ij eta'_ij r_ij (1, z_i), with a_ij = w_i c_ij and c_ij
# from `cellw` (NULL for 1, a matrix, or a function of log times; see
# population_means()). The times are taken in groups, one call each, of
# at most 2^26 cells, and smaller when `cellw` is a function or `tick` (a
# function of the number of cells done, called after each group) is given;
# the groups give the same bits as one call.
population_sums <- function(Z, w, cellw, beta_cov, tp, scale, gradient, deta,
                            curvature, tick = NULL, logt = NULL) {
  k <- length(tp$base)
  n <- nrow(Z)
  tv_col <- vapply(tp$tvc, `[[`, integer(1), "col") - 1L
  tv_rows <- function(part, j) {
    if (!length(tp$tvc)) return(matrix(0, 0L, length(j)))
    do.call(rbind, lapply(tp$tvc, function(tv) tv[[part]][j]))
  }
  storage.mode(Z) <- "double"
  w <- as.double(w)
  code <- scale_code(scale)
  cell_weights <- function(j) {
    if (is.null(cellw)) return(matrix(0, 0L, 0L))
    cw <- if (is.function(cellw)) cellw(logt[j]) else cellw[, j, drop = FALSE]
    if (!is.matrix(cw) || nrow(cw) != n || ncol(cw) != length(j)) {
      stop(sprintf("The weights per row and time must be a %d x %d matrix.", n,
                   length(j)), call. = FALSE)
    }
    storage.mode(cw) <- "double"
    cw
  }
  call <- function(j) {
    .Call("_tavrel_rp_population_sums_cpp", Z, w, cell_weights(j), as.double(beta_cov),
          tp$base[j], tp$dbase[j], tv_col, tv_rows("lp", j), tv_rows("dlp", j),
          code, gradient, deta, curvature, PACKAGE = "tavrel")
  }
  # Calls of at most 2^26 cells (well under a second on a few threads), so
  # that an interrupt is noticed between them, and fewer when asked.
  size <- min(k, max(1L, floor(2^26 / max(n, 1L))))
  if (!is.null(tick)) size <- min(size, ceiling(k / 20))
  if (is.function(cellw)) size <- min(size, max(1L, floor(2^24 / max(n, 1L))))
  if (size >= k) {
    out <- call(seq_len(k))
    if (!is.null(tick)) tick(n * k)
    return(out)
  }
  groups <- split(seq_len(k), ceiling(seq_len(k) / max(1L, size)))
  parts <- lapply(groups, function(j) {
    r <- call(j)
    if (!is.null(tick)) tick(n * length(j))
    r
  })
  list(S = unlist(lapply(parts, `[[`, "S"), use.names = FALSE),
       Q = do.call(cbind, lapply(parts, `[[`, "Q")),
       QD = unlist(lapply(parts, `[[`, "QD"), use.names = FALSE),
       QR = do.call(cbind, lapply(parts, `[[`, "QR")))
}
